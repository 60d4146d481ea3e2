#include "core/utils/AVJson.h"

#include <cstring>
#include <memory>
#include <sstream>

namespace com {
namespace xq {
namespace zvm {
namespace utils {

namespace {

// Whether the text's arrays and objects nest deeper than the limit (brackets
// inside strings do not count). Such a text is refused before the reader
// sees it: the reader would only throw at the limit, and a throw costs far
// more than this scan.
bool nestsTooDeep(const char* text, size_t length) {
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < length; ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxJsonDepth) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

} // namespace

bool av_parse_json(const char* text, size_t length, Json::Value& out) {
    if (text == nullptr || nestsTooDeep(text, length)) return false;
    Json::Value parsed;
    try {
        Json::CharReaderBuilder builder;
        builder["collectComments"] = false;
        builder["stackLimit"] = kMaxJsonDepth;
        const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        std::string errors;
        if (!reader->parse(text, text + length, &parsed, &errors)) return false;
    } catch (...) {
        return false; // nested too deeply, or out of memory
    }
    out.swap(parsed);
    return true;
}

bool av_parse_json(const std::string& text, Json::Value& out) { return av_parse_json(text.data(), text.size(), out); }

bool av_parse_json(const char* text, Json::Value& out) {
    return text != nullptr && av_parse_json(text, std::strlen(text), out);
}

namespace {

Json::StreamWriterBuilder compactBuilder() {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return builder;
}

// Set once this thread's writer is gone: a destructor that runs after it, at
// the thread's or the process's end, writes with a writer of its own.
thread_local bool tCompactWriterGone = false;

struct CompactWriter {
    std::unique_ptr<Json::StreamWriter> writer{compactBuilder().newStreamWriter()};
    std::ostringstream out;
    ~CompactWriter() { tCompactWriterGone = true; }
};

} // namespace

std::string compactJsonText(const Json::Value& value) {
    if (tCompactWriterGone) return Json::writeString(compactBuilder(), value);
    thread_local CompactWriter compact;
    compact.out.str(std::string());
    compact.out.clear();
    compact.writer->write(value, &compact.out);
    return compact.out.str();
}

} // namespace utils
} // namespace zvm
} // namespace xq
} // namespace com
