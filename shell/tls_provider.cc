#include "shell/tls_provider.h"

#include <openssl/provider.h>
#include <openssl/ssl.h>

#include <mutex>

namespace shell {

bool install_tls_provider() {
  static std::once_flag once;
  bool installed = false;
  std::call_once(once, [&] {
    // Failures are ignored: a provider that is already there stays.
    (void)OPENSSL_init_ssl(0, nullptr);
    (void)OSSL_PROVIDER_try_load(nullptr, "default", 1);
    installed = true;
  });
  return installed;
}

}  // namespace shell
