#pragma once

// The server of a direct https play that FFmpeg's TLS refused without
// naming the check (platform/certverify/CertificateFault.h names it).

#include <string>

namespace ondrix {
namespace zvvideoengine {

// The host and port of an https URL; false for any other URL.
bool httpsHostPort(const std::string& url, std::string& host, int& port);

} // namespace zvvideoengine
} // namespace ondrix
