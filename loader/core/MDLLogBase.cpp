/*
 * Gives the loader's logs their shared behaviour: a list of consumers that hear a flush, an
 * exposed data lock, and string slots that do nothing until a derived class overrides them.
 * Consumers are held as plain pointers that the log does not own. JSON helpers for the records sit
 * here too.
 */
#include "loader/core/MDLLogBase.h"

#include <json/json.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <vector>

#include "core/utils/AVJson.h"
#include "loader/core/MDLTimedEventQueue.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

const char* const kMDLSdkVersion = "2.0.0.18800-localbuild";

namespace {

std::atomic<uint32_t> gSessionSerial{0};

} // namespace

MDLLogConsumer::~MDLLogConsumer() = default;

MDLLogBase::MDLLogBase(int type) : mType(type) {}

MDLLogBase::~MDLLogBase() = default;

void MDLLogBase::updateStrValue(int, const std::string&) {}

std::string MDLLogBase::getStrValue(int) { return std::string(); }

void MDLLogBase::flush() {
    std::vector<MDLLogConsumer*> consumers;
    {
        std::lock_guard<std::mutex> lock(mConsumerMutex);
        // The calls below run on a copy without the mutex, so a consumer may add or remove itself
        // while it is being flushed. One removed after the copy is still called, so it must stay
        // alive until then.
        consumers.assign(mConsumers.begin(), mConsumers.end());
    }
    for (MDLLogConsumer* consumer : consumers) consumer->flush(this, mType);
}

void MDLLogBase::addConsumer(MDLLogConsumer* consumer) {
    if (!consumer) return;
    std::lock_guard<std::mutex> lock(mConsumerMutex);
    // Adding a consumer twice keeps one entry, so a flush reports to it once.
    if (std::find(mConsumers.begin(), mConsumers.end(), consumer) == mConsumers.end()) {
        mConsumers.push_back(consumer);
    }
}

void MDLLogBase::removeConsumer(MDLLogConsumer* consumer) {
    std::lock_guard<std::mutex> lock(mConsumerMutex);
    mConsumers.remove(consumer);
}

void MDLLogBase::lock() { mDataMutex.lock(); }

void MDLLogBase::unlock() { mDataMutex.unlock(); }

void MDLLogBase::setFatherLog(MDLLogBase* father) { mFather.store(father, std::memory_order_release); }

uint64_t MDLLogBase::getLogId() {
    const uint64_t ms = static_cast<uint64_t>(getCurrentTime());
    // fetch_add returns the old value; adding 1 makes the first serial 1.
    const uint32_t serial = gSessionSerial.fetch_add(1, std::memory_order_relaxed) + 1;
    return (ms << 32) | serial;
}

std::string mdlCompactJson(const Json::Value& value) { return utils::compactJsonText(value) + '\n'; }

std::string mdlStyledJson(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    return Json::writeString(builder, value);
}

bool mdlParseJson(const std::string& text, Json::Value& out) {
    return !text.empty() && utils::av_parse_json(text, out);
}

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
