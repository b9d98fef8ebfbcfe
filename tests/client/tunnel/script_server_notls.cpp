// Builds without OpenSSL have only the plain ws side of the scripted server.
#include <stdexcept>

#include "script_conn.h"

namespace ws_test {

namespace detail {
std::unique_ptr<TlsSide> make_tls_side(const TestCert&) {
    throw std::runtime_error("built without TLS");
}
}  // namespace detail

TestCert make_test_cert(const std::string&) { throw std::runtime_error("built without TLS"); }

}  // namespace ws_test
