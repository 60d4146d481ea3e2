#pragma once

#include <string>

namespace zvplay {

// Which check the certificate of `host`:`port` fails, in the platform
// verifier's words ("the certificate has expired", ...): a TLS handshake
// that verifies nothing itself, then the verifier on the chain the server
// sent, against SSL_CERT_FILE or the system bundle. Empty when the chain
// verifies or the handshake does not complete within `timeoutMs`. Nothing is
// sent to the server after the handshake.
std::string certificateFault(const std::string& host, int port, int timeoutMs);

} // namespace zvplay
