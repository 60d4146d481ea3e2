#pragma once

#include <string>

#include <json/json.h>

namespace com {
namespace xq {
namespace zvm {
namespace utils {

// The compact JsonCpp text of a value: no indentation, no line feed at the
// end. Each thread keeps one writer, so texts made per frame cost no
// writer set-up.
std::string compactJsonText(const Json::Value& value);

} // namespace utils
} // namespace zvm
} // namespace xq
} // namespace com
