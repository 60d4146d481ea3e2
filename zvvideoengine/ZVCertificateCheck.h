#pragma once

// Which check a server's certificate fails, for the description of a direct
// https play that FFmpeg's TLS refused without naming the check.

#include <chrono>
#include <string>

namespace ondrix {
namespace zvvideoengine {

// The platform verifier's words for the check the certificate of
// `host`:`port` fails ("the certificate is self-signed", ...), after a TLS
// handshake that verifies nothing itself, against SSL_CERT_FILE or the system
// bundle. Empty when the chain verifies or no handshake completes by
// `deadline`. Nothing is sent to the server after the handshake.
std::string certificateFault(const std::string& host, int port, std::chrono::steady_clock::time_point deadline);

// The host and port of an https URL; false for any other URL.
bool httpsHostPort(const std::string& url, std::string& host, int& port);

} // namespace zvvideoengine
} // namespace ondrix
