#include "core/utils/AVJson.h"

#include <cstring>
#include <memory>
#include <sstream>

namespace com {
namespace xq {
namespace zvm {
namespace utils {

bool av_parse_json(const char* text, size_t length, Json::Value& out) {
    if (text == nullptr) return false;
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

std::string compactJsonText(const Json::Value& value) {
    thread_local const std::unique_ptr<Json::StreamWriter> writer = [] {
        Json::StreamWriterBuilder builder;
        builder["indentation"] = "";
        return std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter());
    }();
    thread_local std::ostringstream out;
    out.str(std::string());
    out.clear();
    writer->write(value, &out);
    return out.str();
}

} // namespace utils
} // namespace zvm
} // namespace xq
} // namespace com
