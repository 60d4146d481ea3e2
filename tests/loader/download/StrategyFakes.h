/*
 * Lets a test script what a strategy sees and inspect what it posts, with no real download or
 * storage behind it. Tests write the public fields of the two state fakes, and the overridden
 * queries read those fields at call time, so a change made between two requests shows up in the
 * next answer. The event handler works the other way round: calls that carry an event number and a
 * value end in one list, in call order, which last() searches from its newest entry. Nothing here
 * takes a lock.
 */
#pragma once

// Fakes for strategy tests: a task state answering from maps, a storage state
// with settable answers, and an event handler that records posted events.

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "loader/download/task/MDLTaskState.h"
#include "loader/storage/holder/MDLStorageHolder.h"

namespace strategytest {

using namespace com::xq::zvm::mdlv2;

class FakeTaskState : public MDLTaskState {
public:
    // Keyed by the numeric task state key. A missing key answers -1, so storing -1 and storing
    // nothing look the same to the caller.
    std::map<int, long long> ints;
    std::map<int, std::string> texts;
    bool isCompleted = false;
    std::vector<std::pair<long long, long long>> sessions; // [start, end)

    bool completed() override { return isCompleted; }
    long long currentReadOff() override { return -1; }
    long long currentWriteOff() override { return -1; }
    MDLSessionRange* getAllSessions() override { return nullptr; }
    // Builds a fresh list that the caller has to free. A session is kept whole if it ends past the
    // offset: for 100, [0, 100) is dropped, while [50, 150) comes back as offset 50, size 100, not
    // clipped to 100. Nodes are pushed at the head, so the list runs in reverse order of
    // `sessions`.
    MDLSessionRange* getAllSessionsAfter(long long off) override {
        MDLSessionRange* head = nullptr;
        for (auto& s : sessions) {
            if (s.second <= off) continue;
            auto* r = new MDLSessionRange;
            r->off = s.first;
            r->size = s.second - s.first;
            r->next = head;
            head = r;
        }
        return head;
    }
    // Does not look into `ints`; a value set there is only visible through queryTaskValueI.
    int queryTaskValueI32(MDLTaskStateKey, const char*) override { return -1; }
    long long queryTaskValueI(MDLTaskStateKey key, const char*) override {
        auto it = ints.find(key);
        return it == ints.end() ? -1 : it->second;
    }
    // The copy comes from strdup, so the caller releases it with free(). Missing and empty texts
    // both give null.
    char* queryTaskValueS(MDLTaskStateKey key, const char*) override {
        auto it = texts.find(key);
        return it == texts.end() || it->second.empty() ? nullptr : strdup(it->second.c_str());
    }
    // Returns a reference, so a missing key needs a string that outlives the call; mEmpty serves
    // for that.
    const std::string& queryTaskValueStr(MDLTaskStateKey key, const char*) override {
        auto it = texts.find(key);
        return it == texts.end() ? mEmpty : it->second;
    }
    int queryTaskValueStrs(MDLTaskStateKey, std::vector<std::string>&) override { return -1; }
    long long querySessionValueI(long long, int, const char*) override { return -1; }
    char* querySessionValueS(long long, int, const char*) override { return nullptr; }
    MDLPairValue sessionRange(long long) override { return {}; }
    void setLog(MDLTaskLogHolder*) override {}
    void startDownload(long long, long long, long long, int) override {}
    void stopDownload(long long) override {}
    void clearDownload(long long) override {}
    void updateTaskState(int, const MDLValue&) override {}
    void updateSessionState(long long, int, const MDLValue&) override {}
    void updateTaskConfig(std::shared_ptr<MDLTaskConfig>) override {}

private:
    std::string mEmpty;
};

class FakeStorageState : public MDLStorageState {
public:
    long long resourceSize = -1;
    long long freeSize = 1 << 20;
    long long writeOff = 0;
    MDLPairValue hole{-1, -1};
    long long nextEmpty = 0;
    std::string info = "resource-info";

    int64_t queryStorageStateI(MDLStorageStateKey key, const char*) override {
        if (key == kStoStateFreeSize) return freeSize;
        if (key == kStoStateWriteOff) return writeOff;
        return -1;
    }
    char* queryStorageStateS(MDLStorageStateKey, const char*) override { return nullptr; }
    int64_t getResourceSize() override { return resourceSize; }
    void setResourceSize(long long size) override { resourceSize = size; }
    int64_t findNextEmptyPosition(long long) override { return nextEmpty; }
    MDLPairValue findNextHoleFrom(long long) override { return hole; }
    int64_t getResourceDescription(long long) override { return 0; }
    char* queryResourceInfo(int) override { return strdup(info.c_str()); }
    int queryDiskRanges(std::vector<MDLPairValue>&) override { return -1; }
};

struct PostedEvent {
    int what;
    int type;
    long long i;
    std::string text;
};

class RecordingHandler : public MDLEventHandler {
public:
    std::vector<PostedEvent> events;

    int postEvent(int what, const MDLValue& v) override {
        // Only kInt32 is read through getI32; other types go through getI64. The text is held as a
        // string of its own, so it stays readable after the posted value is gone.
        events.push_back({what, v.type(), v.type() == MDLValue::kInt32 ? v.getI32() : v.getI64(), v.getCStr()});
        return static_cast<int>(events.size());
    }
    // The delay is dropped and the event is recorded at once, so tests need not wait.
    int postEventDelay(int what, int, const MDLValue& v) override { return postEvent(what, v); }
    int postEventDelayIfNotExist(int, int what, int, const MDLValue& v) override { return postEvent(what, v); }
    int postEvent(EventFn, void*, const MDLValue&) override { return -1; }
    int postEventDelay(int, EventFn, void*, const MDLValue&) override { return -1; }
    int sendEvent(int what, const MDLValue& v) override { return postEvent(what, v); }
    int eraseEvent(int) override { return 0; }
    // The value of the last event `what`; -999 when none.
    long long last(int what) const {
        for (auto it = events.rbegin(); it != events.rend(); ++it)
            if (it->what == what) return it->i;
        return -999;
    }
};

} // namespace strategytest
