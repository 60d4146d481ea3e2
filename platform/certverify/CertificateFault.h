#pragma once

#include <atomic>
#include <chrono>
#include <string>

namespace zvplatform {
namespace certverify {

// Which check the certificate of `host`:`port` fails, in the platform
// verifier's words ("the certificate has expired", ...): a TLS handshake
// that verifies nothing itself, then the verifier on the chain the server
// sent, against SSL_CERT_FILE or the system bundle. Empty when the chain
// verifies, or when the handshake does not complete by `deadline` or before
// `*cancel` (when given) turns true. Nothing is sent to the server after the
// handshake.
std::string certificateFault(const std::string& host, int port, std::chrono::steady_clock::time_point deadline,
                             const std::atomic<bool>* cancel);

} // namespace certverify
} // namespace zvplatform
