#pragma once

#include <string>

namespace com {
namespace xq {
namespace zvm {
namespace utils {

// A URL as it may appear in a log line: user information is replaced by
// "***@" and a query string by "?..." (the fragment goes with it). Null gives "".
std::string av_url_for_log(const char* url);

} // namespace utils
} // namespace zvm
} // namespace xq
} // namespace com
