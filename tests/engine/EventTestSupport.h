#pragma once

// Helpers of the event logger tests: a host uploader that keeps every event
// (parsed back from its JSON text), a settable clock and a fake engine for
// the data source.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include "logger/ZVVideoEngineThreadPool.h"
#include "logger/ZVVideoEventLoggerDataSource.h"
#include "logger/ZVVideoEventUploadManager.h"
#include "logger/ZVVideoEventUtil.h"

namespace zvtest {

// The event clock of the records, set by the tests (ms).
class EventClock {
public:
    static void install(long long start) {
        ms().store(start);
        ondrix::zvvideoengine::ZVVideoEventUtil::setClockForTesting(&EventClock::now);
    }
    static void uninstall() { ondrix::zvvideoengine::ZVVideoEventUtil::setClockForTesting(nullptr); }
    static void advance(long long delta) { ms().fetch_add(delta); }
    static long long now() { return ms().load(); }

private:
    static std::atomic<long long>& ms() {
        static std::atomic<long long> value{0};
        return value;
    }
};

// Returns once every task queued on the process pool before it has run:
// both workers wait in a barrier task at the same time only when each has
// finished what it took earlier.
inline bool drainPool() {
    struct Barrier {
        std::mutex mutex;
        std::condition_variable cv;
        int arrived = 0;
        int left = 0;
    };
    auto b = std::make_shared<Barrier>();
    for (int i = 0; i < ondrix::zvvideoengine::ZVVideoEngineThreadPool::kWorkerCount; ++i) {
        ondrix::zvvideoengine::ZVVideoEngineThreadPool::getInstance()->addTask([b] {
            std::unique_lock<std::mutex> lock(b->mutex);
            b->arrived += 1;
            b->cv.notify_all();
            b->cv.wait_for(lock, std::chrono::seconds(30),
                           [&] { return b->arrived >= ondrix::zvvideoengine::ZVVideoEngineThreadPool::kWorkerCount; });
            b->left += 1;
            b->cv.notify_all();
        });
    }
    std::unique_lock<std::mutex> lock(b->mutex);
    return b->cv.wait_for(lock, std::chrono::seconds(30),
                          [&] { return b->left >= ondrix::zvvideoengine::ZVVideoEngineThreadPool::kWorkerCount; });
}

// Keeps every event as the uploader receives it, re-read from its compact
// JSON text (what a host would send).
class RecordingUploader : public ondrix::zvvideoengine::IZVVideoEventUploader {
public:
    struct Event {
        std::string name;
        Json::Value json;
    };

    void addEvent(const std::string& name, const Json::Value& event) override {
        Json::StreamWriterBuilder w;
        w["indentation"] = "";
        const std::string text = Json::writeString(w, event);
        Json::CharReaderBuilder r;
        std::unique_ptr<Json::CharReader> reader(r.newCharReader());
        Json::Value parsed;
        std::string errors;
        const bool ok = reader->parse(text.data(), text.data() + text.size(), &parsed, &errors);
        std::lock_guard<std::mutex> lock(mMutex);
        if (!ok) ++mBadTexts;
        mEvents.push_back(Event{name, parsed});
        mChanged.notify_all();
    }
    // Waits (generously) until n events arrived.
    bool waitFor(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, timeout, [&] { return mEvents.size() >= n; });
    }
    std::vector<Event> events() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mEvents;
    }
    int badTexts() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mBadTexts;
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<Event> mEvents;
    int mBadTexts = 0;
};

// An engine with a media player whose answers the test sets by query id.
class FakeLoggerEngine : public ondrix::zvvideoengine::ZVVideoEventLoggerEngine {
public:
    bool eventLoggerHasPlayer() override { return hasPlayer; }
    int eventLoggerStoredDuration() override { return storedDuration; }
    int eventLoggerPlayerPosition() override { return position; }
    int eventLoggerPlayerDuration() override { return playerDuration; }
    int eventLoggerPlayerInt32(int id, int def) override {
        auto it = int32s.find(id);
        return it != int32s.end() ? it->second : def;
    }
    int64_t eventLoggerPlayerInt64(int id, int64_t def) override {
        auto it = int64s.find(id);
        return it != int64s.end() ? it->second : def;
    }
    std::string eventLoggerPlayerString(int id) override {
        auto it = strings.find(id);
        return it != strings.end() ? it->second : std::string();
    }

    bool hasPlayer = true;
    int storedDuration = 0;
    int position = 0;
    int playerDuration = 0;
    std::map<int, int> int32s;
    std::map<int, int64_t> int64s;
    std::map<int, std::string> strings;
};

} // namespace zvtest
