#pragma once

#include <memory>
#include <string>
#include <vector>

#include "loader/core/MDLValue.h"

// What strategies and data filters see of a download task: its state by key,
// the network and storage states, and the handler they post events through.

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

struct MDLDownloadContext;
class MDLNetworkState;
class MDLStorageState;
class MDLTaskConfig;
class MDLTaskLogHolder;

using MDLTaskStateKey = int;

// One merged run of download sessions [off, off + size); a list, freed by the caller.
struct MDLSessionRange {
    long long off = 0;
    long long size = 0;
    long long session = -1;
    MDLSessionRange* next = nullptr;
};
void freeSessionRanges(MDLSessionRange* head);
int countSessionRanges(const MDLSessionRange* head);

class MDLTaskState {
public:
    virtual ~MDLTaskState();
    virtual bool completed() = 0;
    virtual long long currentReadOff() = 0;
    virtual long long currentWriteOff() = 0;
    virtual MDLSessionRange* getAllSessions() = 0;
    virtual MDLSessionRange* getAllSessionsAfter(long long off) = 0;
    virtual int queryTaskValueI32(MDLTaskStateKey key, const char* extra) = 0;
    virtual long long queryTaskValueI(MDLTaskStateKey key, const char* extra) = 0;
    // malloc'd copy, or null.
    virtual char* queryTaskValueS(MDLTaskStateKey key, const char* extra) = 0;
    virtual const std::string& queryTaskValueStr(MDLTaskStateKey key, const char* extra) = 0;
    virtual int queryTaskValueStrs(MDLTaskStateKey key, std::vector<std::string>& out) = 0;
    virtual long long querySessionValueI(long long session, int key, const char* extra) = 0;
    virtual char* querySessionValueS(long long session, int key, const char* extra) = 0;
    virtual MDLPairValue sessionRange(long long session) = 0;
    virtual void setLog(MDLTaskLogHolder* holder) = 0;
    virtual void startDownload(long long session, long long off, long long size, int downloaderId) = 0;
    virtual void stopDownload(long long session) = 0;
    virtual void clearDownload(long long session) = 0;
    virtual void updateTaskState(int key, const MDLValue& value) = 0;
    virtual void updateSessionState(long long session, int key, const MDLValue& value) = 0;
    virtual void updateTaskConfig(std::shared_ptr<MDLTaskConfig> config) = 0;
};

// Borrowed views of a task's three states.
struct MDLStateHolder {
    MDLTaskState* taskState = nullptr;
    MDLNetworkState* networkState = nullptr;
    MDLStorageState* storageState = nullptr;
};

// Posts work to a download task's queue.
class MDLEventHandler {
public:
    using EventFn = int (*)(void* user, const MDLValue& value);
    virtual ~MDLEventHandler();
    virtual int postEvent(int what, const MDLValue& value) = 0;
    virtual int postEventDelay(int what, int delayMs, const MDLValue& value) = 0;
    virtual int postEventDelayIfNotExist(int eventId, int what, int delayMs, const MDLValue& value) = 0;
    virtual int postEvent(EventFn fn, void* user, const MDLValue& value) = 0;
    virtual int postEventDelay(int delayMs, EventFn fn, void* user, const MDLValue& value) = 0;
    virtual int sendEvent(int what, const MDLValue& value) = 0;
    virtual int eraseEvent(int eventId) = 0;
};

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
