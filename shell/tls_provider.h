// The TLS library's process-wide default provider, installed once. Start-up passes through the guard first and
// setup again; every websocket over TLS relies on it. Thread safety: concurrent first passes install once.
#pragma once

namespace shell {

// Installs the default provider on the first pass; later passes do nothing. True on the pass that installed.
bool install_tls_provider();

}  // namespace shell
