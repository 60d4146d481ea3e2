/*
 * Holds the live state of one download task and answers queries for it by numeric key. Answers
 * come from its own fields, from the task config, or from the session log holder, and fall back to
 * -1, an empty string or null when the source is absent. Sessions enter two lists in
 * startDownload; stopDownload takes them out of the active list and clearDownload out of the full
 * one, both lists guarded by mMutex. The active list is also what gets merged into ranges for
 * callers. Config-based answers need updateTaskConfig to have run first.
 */
#include "loader/download/task/MDLBaseTaskState.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>

#include "loader/core/MDLConfigCenter.h"
#include "loader/core/MDLInterfaceLog.h"
#include "loader/core/MDLLog.h"
#include "loader/core/MDLLogManager.h"
#include "loader/core/MDLSingletonsHolder.h"
#include "loader/core/MDLTaskConfig.h"
#include "loader/core/MDLTaskLog.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

MDLBaseTaskState::MDLBaseTaskState() {
    MDLConfigCenter* c = MDLSingletonsHolder::getInstance()->getConfigCenter();
    // Read once, so key 27 gives the same answer for the life of the task.
    mFeatureFlag = (c && c->cfg_task_state_flag_72 != 0) ? 1 : 0;
}

MDLBaseTaskState::~MDLBaseTaskState() = default;

long long MDLBaseTaskState::fileSize() { return mLogHolder ? mLogHolder->fileSize() : -1; }

// Complete means the position equals the file size and is above zero. Position 1000 of 1000 is
// complete; position 0 with size 0 is not, nor is any position while the size is -1.
bool MDLBaseTaskState::completed() {
    long long size = fileSize();
    mdl_tracer_v2(this, "avmdl", "notag", "mLastDownloadPos: %lld, mFileSize: %lld", mLastDownloadPos.load(), size);
    // One load serves both comparisons, so a concurrent update cannot slip between them; the
    // logged position was loaded separately and may differ.
    const long long pos = mLastDownloadPos.load();
    return pos > 0 && pos == size;
}

void MDLBaseTaskState::startDownload(long long session, long long off, long long size, int downloaderId) {
    // The log holder is called outside mMutex here and in the stop and clear calls, so its work
    // does not run with the lock held.
    if (mLogHolder) mLogHolder->sessionStart(session);
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // An end of 0 marks a session without a known end: offset 100 with size 50 gives end 150,
        // with size -1 it gives 0.
        Record r{downloaderId, session, off, size > 0 ? off + size : 0};
        auto it = mSessions.begin();
        while (it != mSessions.end() && it->start <= off) ++it;
        // Keeps mSessions sorted by start, a new session going after those with the same start;
        // mAllRecords keeps the order of the calls.
        mSessions.insert(it, r);
        mAllRecords.push_back(r);
    }
    // The position jumps to the new session's start, backwards too, until key 5 is updated again.
    mLastDownloadPos = off;
}

// Ends the active part of a session; its entry in mAllRecords stays until clearDownload. Stopping
// an unknown or already stopped session does not reach the log holder.
void MDLBaseTaskState::stopDownload(long long session) {
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        for (auto it = mSessions.begin(); it != mSessions.end(); ++it) {
            if (it->session == session) {
                mSessions.erase(it);
                found = true;
                break;
            }
        }
    }
    if (found && mLogHolder) mLogHolder->sessionStop(session);
}

void MDLBaseTaskState::clearDownload(long long session) {
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        for (auto it = mAllRecords.begin(); it != mAllRecords.end(); ++it) {
            if (it->session == session) {
                mAllRecords.erase(it);
                found = true;
                break;
            }
        }
    }
    if (found && mLogHolder) mLogHolder->sessionEnd(session);
}

// Joins overlapping or touching active sessions into a linked list that the caller owns, null when
// there are none. Sessions [0,100), [50,200) and an open one from 300 give two nodes: offset 0
// with size 200, and offset 300 with the maximum size.
MDLSessionRange* MDLBaseTaskState::merged(bool afterOnly, long long off) {
    // [start, end) by start; equal starts keep the longest.
    std::multimap<long long, std::pair<long long, long long>> runs;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        for (const auto& r : mSessions) {
            // Asking for sessions after an offset leaves out open-ended ones and those that end at
            // or before it. A session that spans the offset is kept whole: with offset 100,
            // [0,150) still starts at 0.
            if (afterOnly && (r.end == 0 || r.end <= off)) continue;
            long long end = r.end == 0 ? std::numeric_limits<long long>::max() : r.end;
            runs.emplace(r.start, std::make_pair(end, r.session));
        }
    }
    MDLSessionRange* head = nullptr;
    MDLSessionRange* tail = nullptr;
    long long curStart = 0, curEnd = 0, curSession = -1;
    bool open = false;
    auto flush = [&] {
        auto* node = new MDLSessionRange;
        node->off = curStart;
        // An open run reports the maximum value itself as its size, without subtracting the start,
        // so callers can recognise it.
        node->size = curEnd == std::numeric_limits<long long>::max() ? curEnd : curEnd - curStart;
        node->session = curSession;
        if (tail) tail->next = node;
        else head = node;
        tail = node;
    };
    for (const auto& run : runs) {
        // The joined run keeps the session id of its first member; the ids of the others do not
        // appear in the result.
        if (open && run.first <= curEnd) {
            if (run.second.first > curEnd) curEnd = run.second.first;
            continue;
        }
        if (open) flush();
        curStart = run.first;
        curEnd = run.second.first;
        curSession = run.second.second;
        open = true;
    }
    // The loop emits a run only when a gap follows it, so the last one is emitted here.
    if (open) flush();
    return head;
}

MDLSessionRange* MDLBaseTaskState::getAllSessions() { return merged(false, 0); }
MDLSessionRange* MDLBaseTaskState::getAllSessionsAfter(long long off) { return merged(true, off); }

// Keys 42 and 43 are answered only here; queryTaskValueI returns -1 for them.
int MDLBaseTaskState::queryTaskValueI32(MDLTaskStateKey key, const char*) {
    if (key == 43) return mConfig ? mConfig->up_seed : -1;
    if (key == 42) return mIgnoreBlock;
    return -1;
}

long long MDLBaseTaskState::queryTaskValueI(MDLTaskStateKey key, const char*) {
    switch (key) {
    case 5: return mLastDownloadPos;
    case 9: return mLastSessionError;
    case 12: return mStatus;
    case 24: return fileSize();
    case 27: return mFeatureFlag;
    // Reads the slot that updateTaskState writes for key 28; without a feature log the answer is
    // 0.
    case 28: return mFeatureLog ? mFeatureLog->getIntValue(3, 0) : 0;
    case 30: return mDownloadPos.load();
    case 33: return mStoredA;
    case 38: return mStoredB;
    default: break;
    }
    const MDLTaskConfig* c = mConfig.get();
    // The keys above work without a config; the ones below give -1 until one is set.
    if (!c) return -1;
    switch (key) {
    case 0: return c->off;
    case 1: return c->endOff;
    case 10: return c->srcType;
    case 11: return c->requestType;
    case 15: return c->allowFapi;
    case 19: return c->requestPriority;
    case 20: return c->forbidP2p;
    case 25: return c->ifType;
    case 26: return static_cast<long long>(c->taskId);
    case 29: return c->ue;
    case 31: return c->readSource;
    case 32: return c->playIndexGap;
    case 35: return c->bt;
    case 36: return static_cast<long long>(c->btag);
    case 37: return c->minRangeSize;
    case 39: return c->retryErrCnt;
    case 40: return c->feedId;
    case 41: return c->abr;
    default: return -1;
    }
}

// The reference points into the config or at mEmpty, so copy the text before updateTaskConfig can
// replace the config.
const std::string& MDLBaseTaskState::queryTaskValueStr(MDLTaskStateKey key, const char*) {
    const MDLTaskConfig* c = mConfig.get();
    if (!c) return mEmpty;
    switch (key) {
    case 3: return c->urls.empty() ? mEmpty : c->urls.front();
    case 6: return c->customHeaders;
    case 7: return c->tag;
    case 8: return c->extraInfo;
    case 16: return c->rawKey;
    case 17: return c->fileKey;
    case 18: return c->traceId;
    default: return mEmpty;
    }
}

// The text comes from strdup, so the caller must release it with free. An empty value and a
// missing config both give null.
char* MDLBaseTaskState::queryTaskValueS(MDLTaskStateKey key, const char* extra) {
    if (!mConfig) return nullptr;
    std::string text;
    if (key == 2) {
        // Each URL is followed by a semicolon, the last one included: "a" and "b" become "a;b;".
        for (const auto& u : mConfig->getUrls()) text += u + ";";
    } else if (key == 3) {
        auto urls = mConfig->getUrls();
        if (!urls.empty()) text = urls.front();
    } else if (key == 22) {
        text = mConfig->engineId;
    } else {
        text = queryTaskValueStr(key, extra);
    }
    return text.empty() ? nullptr : strdup(text.c_str());
}

// Appends to out without clearing it, and returns 0 even when the config has no URLs.
int MDLBaseTaskState::queryTaskValueStrs(MDLTaskStateKey key, std::vector<std::string>& out) {
    if (key != 2 || !mConfig) return -1;
    for (const auto& u : mConfig->getUrls()) out.push_back(u);
    return 0;
}

long long MDLBaseTaskState::querySessionValueI(long long session, int key, const char* extra) {
    return mLogHolder ? mLogHolder->querySessionValueI(session, key, extra) : -1;
}

char* MDLBaseTaskState::querySessionValueS(long long session, int key, const char* extra) {
    return mLogHolder ? mLogHolder->querySessionValueS(session, key, extra) : nullptr;
}

void MDLBaseTaskState::setFeature(int index, int value) {
    if (mFeatureLog) mFeatureLog->setIntValue(index, value);
}

void MDLBaseTaskState::updateTaskState(int key, const MDLValue& value) {
    // The value is read as a 64-bit number unless it is a 32-bit one; key 21 ignores v and takes
    // the text.
    long long v = value.type() == MDLValue::kInt32 ? value.getI32() : value.getI64();
    switch (key) {
    case 4: mReadOff = v; break;
    case 5: mLastDownloadPos = v; break;
    case 12: mStatus = static_cast<int>(v); break;
    case 21:
        // Empty text is skipped, so no blank entry joins the URL list.
        if (value.type() == MDLValue::kText && mConfig && *value.getCStr()) mConfig->appendUrl(value.getCStr());
        break;
    case 23:
        // This changes the shared config object itself, so other holders of it see the new offset,
        // and key 0 answers with it.
        if (mConfig) mConfig->off = v;
        break;
    case 28: setFeature(3, static_cast<int>(v)); break;
    case 30: mDownloadPos = v; break;
    case 33: mStoredA = static_cast<int>(v); break;
    case 34: setFeature(4, static_cast<int>(v)); break;
    case 38: mStoredB = static_cast<int>(v); break;
    case 42: mIgnoreBlock = static_cast<int>(v); break;
    default: break;
    }
}

// The log holder gets every update, then three keys are mirrored into task state. Session keys are
// numbered apart from task keys: session key 28 sets the status read by task key 12, and session
// key 2 sets the error read by task key 9.
void MDLBaseTaskState::updateSessionState(long long session, int key, const MDLValue& value) {
    if (mLogHolder) mLogHolder->updateSessionState(session, key, value);
    int v = value.type() == MDLValue::kInt32 ? value.getI32() : static_cast<int>(value.getI64());
    if (key == 81) setFeature(5, v);
    if (key == 28) {
        setFeature(1, v);
        mStatus = v;
    }
    if (key == 2) mLastSessionError = v;
}

void MDLBaseTaskState::updateTaskConfig(std::shared_ptr<MDLTaskConfig> config) {
    mConfig = std::move(config);
    // The feature log is looked up only for a config with request priority 1 and a trace id. Once
    // found it is kept, so a later config with another trace id does not switch it; if none was
    // found, the next config tries again.
    if (!mFeatureLog && mConfig && mConfig->requestPriority == 1 && !mConfig->traceId.empty()) {
        MDLLogManager* manager = MDLSingletonsHolder::getInstance()->getLogManager();
        if (manager) mFeatureLog = manager->getFeatureLog(mConfig->traceId.c_str());
        // Slot 0 records the flag read at construction; setFeature does nothing if no feature log
        // was obtained.
        setFeature(0, mFeatureFlag);
    }
}

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
