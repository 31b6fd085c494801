// The compiled part of Boost.Asio (with its TLS layer) and Boost.Beast, built once for the whole program: every
// other file is compiled with BOOST_ASIO_SEPARATE_COMPILATION and BOOST_BEAST_SEPARATE_COMPILATION.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>

#include <openssl/ssl.h>

namespace {
// OpenSSL registers its exit-time clean-up when it is first initialised. Initialising it before main makes that
// clean-up run after the exit handler that stops the process-wide runtime's workers (runtime::runtime()).
[[maybe_unused]] const int openssl_initialised = OPENSSL_init_ssl(0, nullptr);
}  // namespace
