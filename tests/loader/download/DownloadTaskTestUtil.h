#pragma once

// A started loader (task factory, network manager, file manager over a
// temporary cache directory) and a listener that a test waits on.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loader/core/MDLConfigCenter.h"
#include "loader/core/MDLManager.h"
#include "loader/core/MDLSingletonsHolder.h"
#include "loader/core/MDLStrategyConfig.h"
#include "loader/core/MDLTask.h"
#include "loader/core/MDLTaskConfig.h"
#include "loader/download/task/MDLDownloadTask.h"
#include "loader/download/task/MDLTaskFactory.h"
#include "tests/support/TempDir.h"

namespace dltest {

using namespace com::xq::zvm::mdlv2;

// Every notification a task or the factory sent.
class RecordingListener : public MDLListener {
public:
    struct Note {
        int what;
        int code;
        long long value;
        std::string text;
    };
    void notify(int what, int code, const MDLValue& value) override {
        std::lock_guard<std::mutex> lock(mMutex);
        Note n{what, code, -1, std::string()};
        if (value.type() == MDLValue::kInt32) n.value = value.getI32();
        else if (value.type() == MDLValue::kInt64 || value.type() == MDLValue::kUInt64) n.value = value.getI64();
        else if (value.type() == MDLValue::kText) n.text = value.getCStr();
        mNotes.push_back(n);
        mCond.notify_all();
    }
    std::vector<Note> notes() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mNotes;
    }
    std::vector<Note> of(int code) {
        std::vector<Note> out;
        for (const Note& n : notes())
            if (n.what == 0 && n.code == code) out.push_back(n);
        return out;
    }
    // Waits until a note satisfies pred; false after `ms`.
    bool waitFor(const std::function<bool(const Note&)>& pred, int ms = 30000) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mCond.wait_for(lock, std::chrono::milliseconds(ms), [&] {
            for (const Note& n : mNotes)
                if (pred(n)) return true;
            return false;
        });
    }
    bool waitCode(int code, int ms = 30000) {
        return waitFor([code](const Note& n) { return n.what == 0 && n.code == code; }, ms);
    }
    // Waits for any note after the `seen` first ones.
    bool waitMore(size_t seen, int ms) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mCond.wait_for(lock, std::chrono::milliseconds(ms), [&] { return mNotes.size() > seen; });
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mNotes.size();
    }

private:
    std::mutex mMutex;
    std::condition_variable mCond;
    std::vector<Note> mNotes;
};

// The loader, started once per test binary over one temporary cache directory.
class Loader {
public:
    static Loader& get();
    MDLTaskFactory* factory() { return MDLTaskFactory::instance(); }
    MDLConfigCenter& config() { return *MDLSingletonsHolder::getInstance()->getConfigCenter(); }
    const std::string& cacheDir() const { return mCacheDir; }
    MDLManager* manager() { return mManager.get(); }

private:
    Loader();
    zvtest::TempDir mTemp{"zv-dltask"};
    std::string mCacheDir;
    std::unique_ptr<MDLManager> mManager;
};

// A configuration for key over the URLs: a play task (priority 1) of [off, endOff).
std::shared_ptr<MDLTaskConfig> makeConfig(const std::string& key, const std::vector<std::string>& urls,
                                          int priority = 1, int64_t off = 0, int64_t endOff = 0);

// A configuration slot set for one scope.
template <class Slot>
class Override {
public:
    Override(Slot& slot, int value) : mSlot(slot), mOld(slot.get()) { slot.set(value); }
    ~Override() { mSlot.set(mOld); }
    Override(const Override&) = delete;
    Override& operator=(const Override&) = delete;

private:
    Slot& mSlot;
    int mOld;
};
using IntOverride = Override<MDLIntSlot>;

// Reads [off, off + len) through the task, waiting on the listener between
// reads; stops early at a fatal error (code 2) or after `ms` without progress.
std::string readRange(MDLTask* task, RecordingListener& listener, int64_t off, int64_t len, int ms = 30000);

// The bytes of the scripted server's pattern resource at [off, off + len).
std::string patternBytes(int64_t off, int64_t len);

// A task obtained from the factory, given back (closed and reset) at the end.
class TaskScope {
public:
    TaskScope(const std::string& key, std::shared_ptr<MDLTaskConfig> config, int reuse = 0,
              std::shared_ptr<MDLStrategyConfig> strategies = nullptr) {
        MDLTaskFactory* factory = Loader::get().factory();
        task = factory->obtainTask(key, config, strategies ? strategies : std::make_shared<MDLStrategyConfig>(), reuse);
        if (task) task->setListener(&listener);
    }
    ~TaskScope() {
        if (!task) return;
        task->setListener(nullptr);
        task->close();
        Loader::get().factory()->givebackTask(task);
    }
    TaskScope(const TaskScope&) = delete;
    TaskScope& operator=(const TaskScope&) = delete;
    MDLDownloadTask* download() { return dynamic_cast<MDLDownloadTask*>(task); }

    RecordingListener listener;
    MDLTask* task = nullptr;
};

// A cache key unique to the running test: base, suite and test name, with
// every character that is not a letter or digit made '_'.
std::string testKey(const std::string& base);

// The loader's trace lines while it lives (they still go to stderr with
// ZV_DLTASK_TRACE set). One at a time in the process.
class TraceCapture {
public:
    TraceCapture();
    ~TraceCapture();
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;
    // The lines captured so far that contain `text`.
    std::vector<std::string> linesWith(const std::string& text) const;
};

// Polls `done` until it holds or a generous limit passes.
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace dltest
