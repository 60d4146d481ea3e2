#pragma once

// The one way outside JSON texts are read: a text that is not JSON, or that
// nests deeper than kMaxJsonDepth, is a failed parse, never an exception.

#include <json/json.h>

#include <cstddef>
#include <string>

namespace com {
namespace xq {
namespace zvm {
namespace utils {

// Arrays and objects nested deeper are refused. The reader recurses about
// 350 bytes of stack per level, and a thread may run on a stack the host
// configured small; no text of ours comes near this depth.
constexpr int kMaxJsonDepth = 128;

// Parses the bytes into out (comments are allowed and dropped). False, with
// out left as it was, when they are not one JSON value.
bool av_parse_json(const char* text, size_t length, Json::Value& out);
bool av_parse_json(const std::string& text, Json::Value& out);
// A zero-terminated text; false for null.
bool av_parse_json(const char* text, Json::Value& out);

// The compact text of a value: no indentation, no line feed at the end.
// Each thread keeps one writer, so texts made per frame cost no writer
// set-up; a destructor that runs at the thread's end after that writer is
// gone gets a writer of its own.
std::string compactJsonText(const Json::Value& value);

} // namespace utils
} // namespace zvm
} // namespace xq
} // namespace com
