/*
 * Turns a JSON value into compact text, reusing a writer and a stream that belong to the calling
 * thread.
 */
#include "core/utils/AVJsonText.h"

#include <memory>
#include <sstream>

namespace com {
namespace xq {
namespace zvm {
namespace utils {

std::string compactJsonText(const Json::Value& value) {
    thread_local const std::unique_ptr<Json::StreamWriter> writer = [] {
        Json::StreamWriterBuilder builder;
        builder["indentation"] = "";
        return std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter());
    }();
    thread_local std::ostringstream out;
    // Drops the previous call's text; clear() resets only the stream's error flags.
    out.str(std::string());
    out.clear();
    writer->write(value, &out);
    return out.str();
}

} // namespace utils
} // namespace zvm
} // namespace xq
} // namespace com
