#pragma once

#include <cstdint>

#include "loader/core/MDLValue.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

class MDLTaskEventListener;

// Hears a download task (what 0) or the task factory (what 7). A task calls
// notify on its own threads: code 0 the resource size (int64), 1 data written,
// 2 a fatal error (int32 loader code), 3 seek done (int64 seek id), 4 the task
// completed (text), 10 download progress (int64), 12 flags (int32), 13 content
// type accepted, 14 download information text.
class MDLListener {
public:
    virtual ~MDLListener() = default;
    virtual void notify(int what, int code, const MDLValue& value) = 0;
};

// A download task as its readers see it. The download subsystem implements
// it; the task factory hands tasks out (IMDLTaskFactory::obtainTask).
class MDLTask {
public:
    virtual ~MDLTask() = default;
    // Null detaches the listener.
    virtual void setListener(MDLListener* listener) = 0;
    virtual void setTaskEventListener(MDLTaskEventListener* listener) = 0;
    // Mode 1 hands the opening to the task's queue and returns at once; 0
    // waits for it. 0, or -1 when the task is not in its initialised state.
    virtual int open(int mode) = 0;
    // Bytes copied (above 0), 0 when none is available yet, or a negative error.
    virtual int read(uint8_t* buffer, int size, long long position) = 0;
    // Negative on failure; otherwise writes the seek's id, whose end comes
    // later as notification 3.
    virtual int seek(long long position, int whence, long long& seekId) = 0;
    virtual int close() = 0;
    virtual int init() = 0;
    virtual void reset(int flag) = 0;
    // 0 on success: key 5 the loader type (int32), 6 the connection
    // information text, 7 the file key.
    virtual int query(int key, MDLValue& out) = 0;
    virtual void pause() = 0;
    virtual void resume() = 0;
};

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
