#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>

#include "core/zvm/AVProcessor.h"
#include "core/zvm/Light.h"
#include "core/zvm/Thread2.h"
#include "player/formats/qash/QashFmtContext.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

enum EventType { kEventNormal = 1, kEventAvio = 2, kEventHeader = 4, kEventAll = 7 };

// One unit of work of a BaseEventThread, run at its target time (ms on the
// monotonic clock). Its result (owned until taken) stays in the queue for
// its owner; failed and cancelled work is removed by the thread.
class BaseEvent : public virtual BaseRef {
public:
    explicit BaseEvent(EventType type) : type(type) {}
    ~BaseEvent() override;
    // Whether `other` names the same work.
    virtual bool compare(const Light<BaseEvent>& other) const = 0;
    // Called on the thread just before the task.
    virtual void beforeProcess() const;
    // Frees a result nobody took.
    virtual void freeResult();

    const EventType type;
    DownloadState state = kDownloadWaitToExecute;
    int64_t targetTime = 0;
    std::atomic<bool> cancel{false};
    void* result = nullptr;
    std::function<void*(void*)> task;
    void* args = nullptr;
};

// A plain event: the same work only as the same object.
class NormalEvent : public BaseEvent {
public:
    NormalEvent() : BaseEvent(kEventNormal) {}
    bool compare(const Light<BaseEvent>& other) const override { return other.get() == this; }
};

// A timed-event thread: a queue ordered by target time, served by one
// thread. One mutex guards the queue; the queue condition wakes the thread,
// the finish condition wakes a caller waiting for an executing event.
class BaseEventThread : public AVBaseProcessor {
public:
    explicit BaseEventThread(AVSource* source);
    ~BaseEventThread() override;

    int openThread();
    int setThreadPriority(int priority);
    int postTask(const Light<BaseEvent>& event, int delayMs);
    int postTaskTargetTime(const Light<BaseEvent>& event, int64_t targetMs);
    int insertQueue(const Light<BaseEvent>& event);
    int getState(const Light<BaseEvent>& probe);
    int getResult(const Light<BaseEvent>& probe, void** out);
    int getResultNoWaitFinish(const Light<BaseEvent>& probe, void** out);
    bool removeEventTask(const Light<BaseEvent>& event);
    void freeAllTasks(int mask, bool wait);
    void closeThread();
    int process() override;
    bool threadRunning() const { return mOpened.load() && !mStop.load(); }
    bool onThread() const { return mEventThread && mEventThread->isCurrent(); }

    // Milliseconds of the queue's clock.
    static int64_t nowMs();

protected:
    // Callers hold mQueueMutex.
    bool getTask(const Light<BaseEvent>& probe, Light<BaseEvent>& out);
    int getTaskResult(std::unique_lock<std::mutex>& lock, const Light<BaseEvent>& event, void** out);
    void waitFinished(std::unique_lock<std::mutex>& lock, const Light<BaseEvent>& event);
    void unlinkLocked(const Light<BaseEvent>& event);
    Light<BaseEvent> waitEvent(std::unique_lock<std::mutex>& lock);

    std::list<Light<BaseEvent>> mQueue;
    std::mutex mQueueMutex;
    std::condition_variable mQueueCond;
    std::condition_variable mFinishCond;
    Light<Thread2> mEventThread;
    AVSource* mEventSource;
    std::atomic<bool> mStop{false};
    std::atomic<bool> mWaitingForFinish{false};
    std::atomic<bool> mOpened{false};
};

class QashEventContext;

// A download of one range: the result is the opened input.
class AVIODownloadEvent : public BaseEvent {
public:
    AVIODownloadEvent(int media, int64_t time, const fragment* frag, AVDictionary* options);
    ~AVIODownloadEvent() override;
    bool compare(const Light<BaseEvent>& other) const override;
    void beforeProcess() const override;
    void freeResult() override;

    const int media;
    const int64_t time;
    AVDictionary* options = nullptr;
    fragment* frag = nullptr;
};

// Opening a representation ahead: the result is its format context.
class ParseHeaderEvent : public BaseEvent {
public:
    explicit ParseHeaderEvent(int infoId) : BaseEvent(kEventHeader), infoId(infoId) {}
    ~ParseHeaderEvent() override;
    bool compare(const Light<BaseEvent>& other) const override;
    void beforeProcess() const override;
    void freeResult() override;

    const int infoId;
};

// The qash download service over the timed-event thread: downloads and
// representation opens are events; the C code sees QashFmtContext's
// operations.
class QashEventContext : public QashFmtContext, public BaseEventThread {
public:
    struct InterruptRecord {
        QashEventContext* context = nullptr;
        std::atomic<const BaseEvent*> running{nullptr};
    };

    QashEventContext(AVFormatContext* ctx, AVSource* source);
    ~QashEventContext() override;

    int openDownloadThread(int optimize, int individuallyInterrupt) override;
    void closeDownloadThread() override;
    int setDownloadThreadPriority(int priority) override;
    int putDownloadFragment(AVMediaType media, fragment* frag, int64_t time, AVDictionary* options) override;
    void getDownloadTask(AVMediaType media, fragment* frag, AVIOContext** out) override;
    int getDownloadTaskState(AVMediaType media, fragment* frag) override;
    bool hasPutDownloadTask(AVMediaType media) override;
    AVIOContext* getIOContext(AVMediaType media) override;
    fragment* getDownloadFragment(AVMediaType media) override;
    int getDownloadState(AVMediaType media) override;
    void getDownloadInfos(AVMediaType media, AsyncDownloadInfo* info) override;
    DownloadSnapshot downloadSnapshot(AVMediaType media, const fragment* compare) override;
    int putOpenRepresentationTask(int infoId) override;
    bool isOpenRepresentationTaskAvabiable(int infoId) override;
    void getFormatContext(int infoId, AVFormatContext** out) override;
    void clearAvioDownloadTasks() override;
    bool downloadThreadRunning() const override;
    int process() override;

    // The target time a download of `media` starting at `time` ms is posted at.
    int64_t getTaskTargetTime(AVMediaType media, int64_t time);

    static int EventCheckInterrupted(void* opaque);

private:
    AVIOInterruptCB* interruptRecord();
    Light<BaseEvent> firstAvio(AVMediaType media);

    std::atomic<bool> mOptimizeFlag{false};
    bool mMoreIOTasks = false;
    InterruptRecord* mRecord = nullptr;
    AVIOInterruptCB* mInterrupt = nullptr;
};

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
