#pragma once

#include <memory>
#include <string>

#include "loader/core/MDLValue.h"

// The download task as the loader core drives it, and the listeners that hear
// from tasks and from the task factory. The download subsystem implements the
// task (MDLDownloadTask) and hands its factory to the singletons holder.

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

class MDLStrategyConfig;
class MDLTaskConfig;

// A task calls notify(0, code, value): 0 resource size (int64), 1 end of the
// written bytes (int64), 2 fatal error (int32), 3 seek done (int64 stamp),
// 4 completed (text), 10 download position (int64), 12 transfer mode (int32),
// 13 content accepted (int32 1), 14 download information. The task factory
// calls notify(7, code, value).
class MDLListener {
public:
    virtual ~MDLListener();
    virtual void notify(int what, int code, const MDLValue& value) = 0;
};

// The host's optional hook on task starts (event 0) and stops (event 1).
class MDLTaskEventListener {
public:
    virtual ~MDLTaskEventListener();
    virtual void onTaskEvent(int code, const std::string& fileKey, int requestPriority, int event,
                             const std::string& info) = 0;
};

class MDLTask {
public:
    virtual ~MDLTask();
    // Null detaches; taken under the task's listener lock.
    virtual void setListener(MDLListener* listener) = 0;
    virtual void setTaskEventListener(MDLTaskEventListener* listener) = 0;
    // async 1: queued; 0: waits until the open work has run. -1 unless initialised.
    virtual int open(int async) = 0;
    // Bytes copied; 0 when none are there yet; -1 unless open. Never blocks.
    virtual int read(unsigned char* buf, int size, long long offset) = 0;
    // -1 unless open; else 0 with the seek's stamp, notified later (code 3).
    virtual int seek(long long offset, int whence, long long& stamp) = 0;
    virtual int close() = 0;
    virtual int init(const std::string& fileKey, std::shared_ptr<MDLTaskConfig> config,
                     std::shared_ptr<MDLStrategyConfig> strategyConfig) = 0;
    virtual int reset(int async) = 0;
    // 5 loader state, 6 last connection text, 7 trace id, 8 buffered bytes,
    // 9 buffer capacity, 11 working (1), 12 bytes received from the network
    // so far (64-bit).
    virtual int query(int key, MDLValue& out) = 0;
    virtual int pause() = 0;
    virtual int resume() = 0;
};

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
