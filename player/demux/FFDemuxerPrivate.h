#pragma once

// Shared by the demuxer's source files only.

#include "core/utils/AVLogger.h"
#include "core/yqbkit/Lock.h"

// The demuxer's log lines: "<object,file,function,line>text" under tag "didi";
// each source file names itself in kLogFile.
#define DEMUX_LOG(level, ...) av_logger_cprintf(level, "didi", this, kLogFile, __func__, __LINE__, __VA_ARGS__)
#define DEMUX_LOGI(...) DEMUX_LOG(AV_LOG_LEVEL_INFO, __VA_ARGS__)
#define DEMUX_LOGW(...) DEMUX_LOG(AV_LOG_LEVEL_WARN, __VA_ARGS__)
#define DEMUX_LOGE(...) DEMUX_LOG(AV_LOG_LEVEL_ERROR, __VA_ARGS__)

namespace com {
namespace xq {
namespace zvm {
namespace player {

// The read and write sides of the demuxer's context lock for one scope.
class DemuxReadLock {
public:
    explicit DemuxReadLock(yqbkit::SharedMutex& lock) : mLock(lock) { mLock.lockShared(); }
    ~DemuxReadLock() { mLock.unlockShared(); }
    DemuxReadLock(const DemuxReadLock&) = delete;
    DemuxReadLock& operator=(const DemuxReadLock&) = delete;

private:
    yqbkit::SharedMutex& mLock;
};

class DemuxWriteLock {
public:
    explicit DemuxWriteLock(yqbkit::SharedMutex& lock) : mLock(lock) { mLock.lock(); }
    ~DemuxWriteLock() { mLock.unlock(); }
    DemuxWriteLock(const DemuxWriteLock&) = delete;
    DemuxWriteLock& operator=(const DemuxWriteLock&) = delete;

private:
    yqbkit::SharedMutex& mLock;
};

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
