#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>

#include "core/zvm/AVProcessor.h"
#include "core/zvm/Light.h"
#include "core/zvm/Thread2.h"
#include "player/formats/qash/FmtContext.h"
#include "player/formats/qash/QashTypes.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

// States of a download slot, an event and a representation-open task.
enum DownloadState { kDownloadIdle = 0, kDownloadWaitToExecute = 1, kDownloadExecuting = 2, kDownloadFinish = 3 };

// Two fragments are the same when their URLs match ignoring case and both
// offsets are equal.
bool qash_fragment_same(const fragment* a, const fragment* b);

// One media's download as the reading thread may see it, copied under the
// service's lock: nothing in it points into a slot or event that the worker
// may free meanwhile.
struct DownloadSnapshot {
    bool put = false;               // a download was put and not yet taken
    int state = kDownloadIdle;      // of that download
    int64_t start = -1;             // its range: start offset (-1 none)
    int64_t end = -1;               // end offset (-1 open-ended or none)
    bool same = false;              // its range is the fragment asked about
    bool finished = false;          // it finished with an input
    int64_t inputDownloadOffset = -1; // that input's avio_get_download_offset
};

// The qash download service: one download slot per media type (video,
// audio) and a list of representation-open tasks, served by one worker
// thread ("ALoader") in a fixed order. The reading thread puts and takes;
// the worker opens. One mutex guards the slots and tasks; the flags the
// interrupt callbacks read are atomics. Opens run outside the lock.
class QashFmtContext : public FmtContext, public AVBaseProcessor {
public:
    // A representation opened ahead on the worker.
    class DownloadTask : public virtual BaseRef {
    public:
        ~DownloadTask() override;
        int infoId = -1;
        DownloadState state = kDownloadIdle;
        AVFormatContext* formatContext = nullptr; // owned until taken
    };

    QashFmtContext(AVFormatContext* ctx, AVSource* source);
    ~QashFmtContext() override;

    void resetPb() override;

    virtual int openDownloadThread(int optimize, int individuallyInterrupt);
    virtual void closeDownloadThread();
    virtual int setDownloadThreadPriority(int priority);
    // 6 when the media's slot is busy (nothing changes), else 0.
    virtual int putDownloadFragment(AVMediaType media, fragment* frag, int64_t time, AVDictionary* options);
    // The range after the one just put, opened once the put one is: a later
    // put of the same fragment takes it over (opened or still opening); any
    // other put or task drops it. 6 when one is already held, or nothing was put.
    virtual int putDownloadAhead(AVMediaType media, fragment* frag, AVDictionary* options);
    virtual void getDownloadTask(AVMediaType media, fragment* frag, AVIOContext** out);
    virtual int getDownloadTaskState(AVMediaType media, fragment* frag);
    virtual bool hasPutDownloadTask(AVMediaType media);
    virtual AVIOContext* getIOContext(AVMediaType media);
    virtual fragment* getDownloadFragment(AVMediaType media);
    virtual int getDownloadState(AVMediaType media);
    virtual void getDownloadInfos(AVMediaType media, AsyncDownloadInfo* info);
    // The media's download now; `compare` (may be null) fills `same`.
    virtual DownloadSnapshot downloadSnapshot(AVMediaType media, const fragment* compare);
    virtual int putOpenRepresentationTask(int infoId);
    virtual bool isOpenRepresentationTaskAvabiable(int infoId);
    virtual void getFormatContext(int infoId, AVFormatContext** out);
    virtual void clearAvioDownloadTasks();
    int process() override;

    void updateAbrVideoReadSwitchCnt(bool flag);
    // With configuration key 42605 at least 1: {name: wall-clock ms} joins
    // the metrics' DASH cost events, {name: value} its data events (both
    // reported as metric 583). Otherwise nothing.
    void reCordEventTime(const char* name);
    // An event that happened at `timeMs` (ms since the epoch, system clock).
    void reCordEventTime(const char* name, int64_t timeMs);
    void reCordReadDate(const char* name, int64_t value);
    // Whether the worker runs (open and not closed).
    virtual bool downloadThreadRunning() const;

    // The worker's next slot: 0 video, 1 audio, -1 neither waits. Without
    // the optimize flag video goes first; with it, audio goes first only
    // when the video range does not start at byte 0 and the audio time is
    // the smaller one.
    static int chooseSlot(bool optimize, bool videoWaits, bool audioWaits, int64_t videoStart, int64_t videoTime,
                          int64_t audioTime);

    static int CheckInterrupted(void* opaque);
    static int VideoCheckInterrupted(void* opaque);
    static int AudioCheckInterrupted(void* opaque);

protected:
    int checkOwn(bool abortFlag) const;

private:
    struct Slot {
        DownloadState state = kDownloadIdle;
        fragment* frag = nullptr;
        AVDictionary* options = nullptr;
        AVIOContext* io = nullptr;
        int64_t time = 0;
    };
    struct Ahead : Slot {
        uint64_t serial = 0; // changes whenever the slot is emptied
    };
    // The worker's open of an ahead range: its slot's serial then, and
    // whether the main slot took it over meanwhile.
    struct AheadRun {
        uint64_t serial = 0;
        bool adopted = false;
    };
    Slot& slot(AVMediaType media) { return mSlots[media == AVMEDIA_TYPE_AUDIO ? 1 : 0]; }
    bool somethingExecuting() const;
    void freeSlot(Slot& s);
    void dropAhead(Ahead& a);
    bool openAhead(std::unique_lock<std::mutex>& lock);
    void endJob(int media);

    std::atomic<bool> mOptimize{false};
    std::atomic<bool> mIndividually{false};
    Light<Thread2> mThread;
    std::mutex mMutex;
    std::condition_variable mCond;
    bool mOpened = false;
    bool mClosed = false;
    bool mStop = false;
    std::atomic<bool> mInterrupt{false};
    std::atomic<bool> mAbort[2];
    bool mPut[2] = {false, false};
    Slot mSlots[2];
    Ahead mAhead[2];
    AheadRun mAheadRun[2];
    std::list<Light<DownloadTask>> mTasks;
};

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
