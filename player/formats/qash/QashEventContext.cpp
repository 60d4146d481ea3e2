/*
 * Runs range downloads and representation opens as timed events on one background thread and hands
 * their results to callers on other threads. A put call wraps the work in an event and inserts it
 * into a queue ordered by target time; process() picks the first waiting event that is due, runs
 * its task with the mutex released, then stores the result in the event. Callers find an event by
 * comparing it with a probe or by media type, wait if it is executing, and take the result, which
 * makes them its owner. Queue, states and results are shared under mQueueMutex. The thread must be
 * opened before events can run, and closing it cancels, joins and then frees what is left.
 */
#include "player/formats/qash/QashEventContext.h"

#include <chrono>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/mem.h>
}

#include "core/zvm/AVHandler.h"
#include "core/zvm/AVSource.h"
#include "core/zvm/AVThread2Factory.h"
#include "platform/ffext/FFAvio.h"
#include "platform/ffext/FFExtensions.h"
#include "player/formats/qash/Qash.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace {

constexpr int kKeyHandler = 228;
constexpr int kKeyDownloadPriority = 1201;

// Makes a deep copy, so the event does not depend on the caller's fragment or url. A null source
// gives the range 0 to -1 without a url. The memory comes from the av_ allocator and must go back
// through av_freep, as ~AVIODownloadEvent() does.
fragment* copyOf(const fragment* src) {
    auto* f = static_cast<fragment*>(av_mallocz(sizeof(fragment)));
    if (!f) return nullptr;
    f->start_offset = src ? src->start_offset : 0;
    f->end_offset = src ? src->end_offset : -1;
    if (src && src->url) f->url = av_strdup(src->url);
    return f;
}

// Publishes the event about to run in the record behind the callback's opaque pointer.
// EventCheckInterrupted() reads it there, which is how one callback shared by many events finds
// the right cancel flag.
void markRunning(void* args, const BaseEvent* event) {
    auto* cb = static_cast<AVIOInterruptCB*>(args);
    if (cb && cb->opaque) static_cast<QashEventContext::InterruptRecord*>(cb->opaque)->running = event;
}

// On false the buffer is left as it was, so the caller must fill in a default name first.
bool threadName(AVSource* source, char* name) {
    if (!source) return false;
    yqbkit::RefDyn<AVHandler> handler;
    source->getRefDyn(kKeyHandler, handler);
    if (!handler.get()) return false;
    handler.get()->getIdentityThreadName(name, "ALoader");
    return true;
}

} // namespace

// ---- events ----

BaseEvent::~BaseEvent() = default;
void BaseEvent::beforeProcess() const {}
// Only forgets the pointer, because the base does not know the result's type. A subclass whose
// result owns something has to override this and also call it from its own destructor: by the time
// ~BaseEvent() runs, a virtual call no longer reaches the override.
void BaseEvent::freeResult() { result = nullptr; }

AVIODownloadEvent::AVIODownloadEvent(int media, int64_t time, const fragment* f, AVDictionary* opts)
    : BaseEvent(kEventAvio), media(media), time(time), frag(copyOf(f)) {
    // The dictionary is copied, so the caller keeps ownership of the one it passed.
    av_dict_copy(&options, opts, 0);
}

AVIODownloadEvent::~AVIODownloadEvent() {
    freeResult();
    av_dict_free(&options);
    if (frag) av_freep(&frag->url);
    av_freep(&frag);
}

// Only the fragment decides; media, time and options are ignored. That lets a probe built with
// time -1 and no options match the queued download. An event whose fragment copy failed matches
// nothing.
bool AVIODownloadEvent::compare(const Light<BaseEvent>& other) const {
    if (!other || other->type != type) return false;
    const auto* o = dynamic_cast<const AVIODownloadEvent*>(other.get());
    return o && frag && o->frag && qash_fragment_same(frag, o->frag);
}

void AVIODownloadEvent::beforeProcess() const { markRunning(args, this); }

// The pointer is cleared before closing, so a second call, such as the one from the destructor,
// finds null and does nothing. A caller that takes the result nulls it for the same reason.
void AVIODownloadEvent::freeResult() {
    auto* io = static_cast<AVIOContext*>(result);
    result = nullptr;
    if (io) avio_closep(&io);
}

ParseHeaderEvent::~ParseHeaderEvent() { freeResult(); }

bool ParseHeaderEvent::compare(const Light<BaseEvent>& other) const {
    if (!other || other->type != type) return false;
    const auto* o = dynamic_cast<const ParseHeaderEvent*>(other.get());
    return o && o->infoId == infoId;
}

void ParseHeaderEvent::beforeProcess() const { markRunning(args, this); }

void ParseHeaderEvent::freeResult() {
    auto* ctx = static_cast<AVFormatContext*>(result);
    result = nullptr;
    if (ctx) avformat_close_input(&ctx);
}

// ---- the event thread ----

BaseEventThread::BaseEventThread(AVSource* source) : mEventSource(source) {
    // The source is kept as a raw pointer, so this reference keeps it alive until the matching
    // decRef() in the destructor.
    if (mEventSource) mEventSource->incRef();
}

// Does not set mStop, so it does not end the loop in process(); closeThread() does that and
// belongs before destruction.
BaseEventThread::~BaseEventThread() {
    mQueue.clear();
    mEventThread = nullptr;
    if (mEventSource) mEventSource->decRef();
}

// Uses the monotonic clock, so changes to the wall clock do not move target times. waitEvent()
// turns these milliseconds back into a steady_clock time point, so both must stay on the same
// clock.
int64_t BaseEventThread::nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int BaseEventThread::openThread() {
    {
        std::lock_guard<std::mutex> lock(mQueueMutex);
        mQueue.clear();
        // Reset so that the thread can be opened again after closeThread() left the flag set.
        mStop = false;
    }
    char name[64] = "ALoader";
    threadName(mEventSource, name);
    const int ret = AVThread2Factory::startThread(mEventThread, mEventSource,
                                                  Light<AVBaseProcessor>(static_cast<AVBaseProcessor*>(this)), name);
    if (ret == 0) mOpened = true;
    const int p = mEventSource ? mEventSource->getIntValue(kKeyDownloadPriority, -1) : -1;
    // The default of -1 and values outside 0 to 4 leave the thread's priority alone.
    if (p >= 0 && p <= 4) setThreadPriority(p);
    av_log(nullptr, AV_LOG_INFO, "open event thread %d\n", ret);
    return ret == 0 ? 0 : -1;
}

int BaseEventThread::setThreadPriority(int priority) {
    if (!mEventThread || priority < 0 || priority > 4) return -1;
    return mEventThread->setThreadPriority(static_cast<ThreadPriority>(priority)) ? 0 : -1;
}

int BaseEventThread::postTask(const Light<BaseEvent>& event, int delayMs) {
    if (!event) return -1;
    event->targetTime = nowMs() + delayMs;
    return insertQueue(event);
}

int BaseEventThread::postTaskTargetTime(const Light<BaseEvent>& event, int64_t targetMs) {
    if (!event) return -1;
    // Zero or a negative target means now; getTaskTargetTime() relies on this when it returns -1.
    event->targetTime = targetMs <= 0 ? nowMs() : targetMs;
    return insertQueue(event);
}

// Walks back from the tail to the earliest waiting event with a later target and inserts before
// it. With waiting targets 100, 200 and 300, a new 200 lands after the existing 200, so equal
// targets keep their posting order, while 199 lands before it.
int BaseEventThread::insertQueue(const Light<BaseEvent>& event) {
    if (!event) return -1;
    {
        std::lock_guard<std::mutex> lock(mQueueMutex);
        auto pos = mQueue.end();
        for (auto it = mQueue.end(); it != mQueue.begin();) {
            --it;
            // Started and finished events form the front of the queue and are never overtaken,
            // even by an earlier target.
            if ((*it)->state == kDownloadExecuting || (*it)->state == kDownloadFinish) break;
            if ((*it)->targetTime > event->targetTime) pos = it;
        }
        mQueue.insert(pos, event);
    }
    // The thread may be sleeping until a later event is due, so it has to wake and choose its
    // front again.
    mQueueCond.notify_all();
    return 0;
}

bool BaseEventThread::getTask(const Light<BaseEvent>& probe, Light<BaseEvent>& out) {
    for (const auto& e : mQueue) {
        if (e->compare(probe)) {
            out = e;
            return true;
        }
    }
    return false;
}

// Returns 0 when no queued event matches, which callers read as "not put".
int BaseEventThread::getState(const Light<BaseEvent>& probe) {
    std::lock_guard<std::mutex> lock(mQueueMutex);
    Light<BaseEvent> e;
    return getTask(probe, e) ? e->state : 0;
}

// The wait releases the mutex, so the queue can change meanwhile and iterators held across this
// call are not reliable. The caller needs its own reference to the event. While the flag is set,
// process() leaves even a failed event linked, and the waiting caller unlinks it.
void BaseEventThread::waitFinished(std::unique_lock<std::mutex>& lock, const Light<BaseEvent>& event) {
    if (event->state != kDownloadExecuting) return;
    mWaitingForFinish = true;
    mFinishCond.wait(lock, [&] { return event->state != kDownloadExecuting; });
    mWaitingForFinish = false;
}

// Matches by object, not by compare(), and does nothing if the event has already left the queue.
void BaseEventThread::unlinkLocked(const Light<BaseEvent>& event) {
    for (auto it = mQueue.begin(); it != mQueue.end(); ++it) {
        if (it->get() == event.get()) {
            mQueue.erase(it);
            return;
        }
    }
}

// Returns 0 once the work has finished, even if it failed, so *out may still be null. An event
// that has not started gives -1 and stays queued. With a null out the event is still unlinked, and
// its result is freed along with it.
int BaseEventThread::getTaskResult(std::unique_lock<std::mutex>& lock, const Light<BaseEvent>& event, void** out) {
    if (event) waitFinished(lock, event);
    if (!event || event->state != kDownloadFinish) {
        av_log(nullptr, AV_LOG_WARNING, "get task result failed, task state is %d.\n", event ? event->state : 0);
        return -1;
    }
    int ret = -1;
    if (out) {
        *out = event->result;
        // Ownership moves to the caller; without this the event's destructor would close what was
        // just handed out.
        event->result = nullptr;
        ret = 0;
    }
    unlinkLocked(event);
    return ret;
}

int BaseEventThread::getResult(const Light<BaseEvent>& probe, void** out) {
    std::unique_lock<std::mutex> lock(mQueueMutex);
    Light<BaseEvent> e;
    if (!getTask(probe, e)) return -1;
    return getTaskResult(lock, e, out);
}

// Never blocks: unless the event has finished and out is given, it returns -1 and leaves the queue
// untouched.
int BaseEventThread::getResultNoWaitFinish(const Light<BaseEvent>& probe, void** out) {
    std::lock_guard<std::mutex> lock(mQueueMutex);
    Light<BaseEvent> e;
    if (!getTask(probe, e) || e->state != kDownloadFinish || !out) return -1;
    *out = e->result;
    e->result = nullptr;
    unlinkLocked(e);
    return 0;
}

// Looks for this very object, so an equal event queued separately stays. Cancelling is only a
// request to the running task, so the call still blocks until that task returns.
bool BaseEventThread::removeEventTask(const Light<BaseEvent>& event) {
    Light<BaseEvent> held;
    {
        std::unique_lock<std::mutex> lock(mQueueMutex);
        for (const auto& e : mQueue) {
            if (e.get() == event.get()) {
                held = e;
                break;
            }
        }
        if (!held) return false;
        if (held->state == kDownloadExecuting) {
            held->cancel = true;
            waitFinished(lock, held);
        }
        unlinkLocked(held);
    }
    return true; // the last reference frees its result
}

// The mask combines EventType bits. Without wait, an executing event is only marked as cancelled
// and stays linked; process() unlinks it when its task returns.
void BaseEventThread::freeAllTasks(int mask, bool wait) {
    // Collects the removed events so that their destructors, which may close network inputs, run
    // after the mutex is released.
    std::list<Light<BaseEvent>> dropped;
    {
        std::unique_lock<std::mutex> lock(mQueueMutex);
        for (auto it = mQueue.begin(); it != mQueue.end();) {
            Light<BaseEvent> e = *it;
            if (!(e->type & mask)) {
                ++it;
                continue;
            }
            if (e->state == kDownloadExecuting) {
                e->cancel = true;
                if (!wait) {
                    ++it;
                    continue;
                }
                waitFinished(lock, e);
                it = mQueue.begin(); // the queue may have changed meanwhile
                unlinkLocked(e);
                dropped.push_back(e);
                continue;
            }
            it = mQueue.erase(it);
            dropped.push_back(e);
        }
    }
    dropped.clear();
}

void BaseEventThread::closeThread() {
    {
        std::lock_guard<std::mutex> lock(mQueueMutex);
        for (auto& e : mQueue) e->cancel = true;
        // Set under the mutex, so the thread cannot check the flag, miss the change and then sleep
        // through the notification.
        mStop = true;
    }
    mQueueCond.notify_all();
    mFinishCond.notify_all();
    if (mEventThread) {
        mEventThread->join();
        av_log(nullptr, AV_LOG_DEBUG, "event thread join\n");
    }
    av_log(nullptr, AV_LOG_DEBUG, "event thread close end\n");
    // After the join no event is executing any more, so this does not have to wait for one.
    freeAllTasks(kEventAll, true);
    std::list<Light<BaseEvent>> rest;
    {
        std::lock_guard<std::mutex> lock(mQueueMutex);
        rest.swap(mQueue);
    }
    av_log(nullptr, AV_LOG_DEBUG, "close end\n");
}

// Returns the first waiting event once it is due, or null when stopping. Finished events kept for
// their owners are skipped. The event stays in the queue, and the caller must mark it as executing
// before releasing the mutex.
Light<BaseEvent> BaseEventThread::waitEvent(std::unique_lock<std::mutex>& lock) {
    while (!mStop) {
        Light<BaseEvent> front;
        for (const auto& e : mQueue) {
            if (e->state == kDownloadWaitToExecute) {
                front = e;
                break;
            }
        }
        if (!front) {
            mQueueCond.wait(lock);
            continue;
        }
        const int64_t now = nowMs();
        if (now >= front->targetTime) return front;
        av_log(nullptr, AV_LOG_TRACE, "front event %p, need wait: %lld\n", static_cast<void*>(front.get()),
               static_cast<long long>(front->targetTime - now));
        // Waking up proves nothing, so the loop chooses again. At 1000 with a front due at 1250 it
        // sleeps until 1250, but an insert due at 1100 wakes it early and becomes the new front.
        mQueueCond.wait_until(lock, std::chrono::steady_clock::time_point(std::chrono::milliseconds(front->targetTime)));
    }
    return Light<BaseEvent>();
}

int BaseEventThread::process() {
    av_log(nullptr, AV_LOG_DEBUG, "process in\n");
    std::unique_lock<std::mutex> lock(mQueueMutex);
    while (!mStop) {
        Light<BaseEvent> e = waitEvent(lock);
        if (!e) break;
        // Set before the mutex is released, so other callers see that the event must be cancelled
        // and waited for instead of simply unlinked.
        e->state = kDownloadExecuting;
        lock.unlock();
        void* result = nullptr;
        if (e->task) {
            e->beforeProcess();
            result = e->task(e->args);
        }
        lock.lock();
        e->result = result;
        e->state = kDownloadFinish;
        // One event executes at a time, so a waiting caller is waiting for this one and will
        // unlink it. With nobody waiting, a failed or cancelled event is dropped here, which lets
        // the same work be put again.
        if (mWaitingForFinish) {
            mFinishCond.notify_all();
        } else if (!result || e->cancel) {
            unlinkLocked(e);
        }
    }
    lock.unlock();
    av_log(nullptr, AV_LOG_DEBUG, "event thread process end!\n");
    return 0;
}

// ---- the qash service over events ----

QashEventContext::QashEventContext(AVFormatContext* ctx, AVSource* source)
    : QashFmtContext(ctx, source), BaseEventThread(source) {}

QashEventContext::~QashEventContext() {
    // Queued inputs were opened with mInterrupt, so they must be closed before it and its record
    // are deleted. The base destructor would clear the queue too late for that.
    mQueue.clear();
    zvplatform::ffext::zv_avio_release_reports(mRecord);
    delete mInterrupt;
    delete mRecord;
}

// Created on first use and then shared by every event, with the running event recorded in mRecord.
// It must outlive the inputs opened with it.
AVIOInterruptCB* QashEventContext::interruptRecord() {
    if (!mInterrupt) {
        mRecord = new InterruptRecord();
        mRecord->context = this;
        mInterrupt = new AVIOInterruptCB{EventCheckInterrupted, mRecord};
        av_log(formatContext(), AV_LOG_DEBUG, "new AVIOInterruptCB opaque:%p\n", static_cast<void*>(mRecord));
    }
    return mInterrupt;
}

// Called by the I/O layer during blocking work; a nonzero return aborts it. Without a cancelled
// event, the format context's own callback decides.
int QashEventContext::EventCheckInterrupted(void* opaque) {
    auto* record = static_cast<InterruptRecord*>(opaque);
    if (!record || !record->context) return 1;
    QashEventContext* self = record->context;
    const BaseEvent* running = record->running.load();
    // An opened input keeps this callback after its event is done and may be read on another
    // thread. The thread check stops the cancel flag of an unrelated running event from aborting
    // that read, and keeps the running pointer from being followed elsewhere.
    if (self->onThread() && running && running->cancel.load()) return 1;
    AVFormatContext* s = self->formatContext();
    return s ? zvplatform::ffext::zv_check_interrupt(&s->interrupt_callback) : 0;
}

int QashEventContext::openDownloadThread(int optimize, int individuallyInterrupt) {
    mOptimizeFlag = optimize != 0;
    mMoreIOTasks = getIntValue(42132, 0) != 0;
    av_log(formatContext(), AV_LOG_INFO,
           "openDownloadThread, mEnableOptimizeAsyncDownload:%d, individuallyInterrupt:%d, mEnableMoreIOTask:%d\n",
           optimize, individuallyInterrupt, mMoreIOTasks ? 1 : 0);
    return openThread();
}

void QashEventContext::closeDownloadThread() {
    closeThread();
    av_log(formatContext(), AV_LOG_INFO, "close end\n");
}

int QashEventContext::setDownloadThreadPriority(int priority) { return setThreadPriority(priority); }

bool QashEventContext::downloadThreadRunning() const { return threadRunning(); }

int QashEventContext::process() { return BaseEventThread::process(); }

Light<BaseEvent> QashEventContext::firstAvio(AVMediaType media) {
    for (const auto& e : mQueue) {
        const auto* a = dynamic_cast<const AVIODownloadEvent*>(e.get());
        if (a && a->media == media) return e;
    }
    return Light<BaseEvent>();
}

// Returns one millisecond before the first waiting event the new download should overtake, or -1
// for none. Video overtakes whatever waits first when optimizing is off. Otherwise a download
// overtakes non-download events and, with optimizing on, downloads of a later time. For example, a
// waiting download of time 8000 due at 5000 gives a new one of time 4000 the target 4999, and
// insertQueue() places it in front.
int64_t QashEventContext::getTaskTargetTime(AVMediaType media, int64_t time) {
    std::lock_guard<std::mutex> lock(mQueueMutex);
    for (const auto& e : mQueue) {
        if (e->state != kDownloadWaitToExecute) continue;
        const auto* a = dynamic_cast<const AVIODownloadEvent*>(e.get());
        const bool later = mOptimizeFlag && a && a->time > time;
        const bool match = media == AVMEDIA_TYPE_VIDEO ? (mOptimizeFlag ? (!a || later) : true) : (!a || later);
        if (match) return e->targetTime - 1;
    }
    return -1;
}

// Returns 6 without queueing when the work is already there: the same fragment if mMoreIOTasks is
// set, otherwise any download of this media type.
int QashEventContext::putDownloadFragment(AVMediaType media, fragment* frag, int64_t time, AVDictionary* options) {
    Light<BaseEvent> event(new AVIODownloadEvent(media, time, frag, options));
    {
        std::lock_guard<std::mutex> lock(mQueueMutex);
        if (!mMoreIOTasks) {
            if (firstAvio(media)) return 6;
        } else {
            Light<BaseEvent> same;
            if (getTask(event, same)) return 6;
        }
    }
    AVFormatContext* s = formatContext();
    auto* ev = static_cast<AVIODownloadEvent*>(event.get());
    // Captures the raw event because a counted reference inside the event's own task would form a
    // cycle and keep it alive forever. process() holds a reference while the task runs.
    event->task = [s, ev](void* arg) -> void* {
        AVIOInterruptCB* cb = arg ? static_cast<AVIOInterruptCB*>(arg) : (s ? &s->interrupt_callback : nullptr);
        AVDictionary* opts = nullptr;
        // Opening gets its own copy, as it may change the dictionary; ev->options must stay whole
        // for getDownloadInfos().
        av_dict_copy(&opts, ev->options, 0);
        AVIOContext* io = nullptr;
        if (ev->frag && ev->frag->url) open_input_extern(s, ev->frag->url, cb, &opts, &io);
        av_dict_free(&opts);
        return io;
    };
    event->args = interruptRecord();
    return postTaskTargetTime(event, getTaskTargetTime(media, time));
}

// Takes the download of this media out of the queue. If it has not started it is dropped and *out
// is left untouched. If it has, the call blocks until it ends and hands over the input, or null
// when cancelled or failed.
void QashEventContext::getDownloadTask(AVMediaType media, fragment* frag, AVIOContext** out) {
    Light<BaseEvent> event;
    {
        std::unique_lock<std::mutex> lock(mQueueMutex);
        if (mMoreIOTasks) {
            Light<BaseEvent> probe(new AVIODownloadEvent(media, -1, frag, nullptr));
            getTask(probe, event);
        } else {
            event = firstAvio(media);
        }
        if (!event) return;
        if (event->state == kDownloadWaitToExecute) {
            unlinkLocked(event);
        } else {
            const auto* a = static_cast<const AVIODownloadEvent*>(event.get());
            // A caller that wants no input, or a different fragment, cancels the download, so the
            // wait below ends sooner and the event keeps the result to close it.
            if (!out || !qash_fragment_same(a->frag, frag)) event->cancel = true;
            waitFinished(lock, event);
            if (out) {
                *out = nullptr;
                if (!event->cancel) {
                    *out = static_cast<AVIOContext*>(event->result);
                    event->result = nullptr;
                }
            }
            unlinkLocked(event);
        }
    }
    event = nullptr; // a cancelled input is closed with its event
}

int QashEventContext::getDownloadTaskState(AVMediaType media, fragment* frag) {
    Light<BaseEvent> probe(new AVIODownloadEvent(media, -1, frag, nullptr));
    return getState(probe);
}

bool QashEventContext::hasPutDownloadTask(AVMediaType media) {
    std::lock_guard<std::mutex> lock(mQueueMutex);
    return static_cast<bool>(firstAvio(media));
}

// The input is only lent: the event still owns it, so the pointer holds only while that event
// lives.
AVIOContext* QashEventContext::getIOContext(AVMediaType media) {
    std::lock_guard<std::mutex> lock(mQueueMutex);
    Light<BaseEvent> e = firstAvio(media);
    return e && e->state == kDownloadFinish ? static_cast<AVIOContext*>(e->result) : nullptr;
}

// Returns the event's own copy, which is freed with the event; the caller must not free it.
fragment* QashEventContext::getDownloadFragment(AVMediaType media) {
    std::lock_guard<std::mutex> lock(mQueueMutex);
    Light<BaseEvent> e = firstAvio(media);
    return e ? static_cast<AVIODownloadEvent*>(e.get())->frag : nullptr;
}

int QashEventContext::getDownloadState(AVMediaType media) {
    std::lock_guard<std::mutex> lock(mQueueMutex);
    Light<BaseEvent> e = firstAvio(media);
    return e ? e->state : 0;
}

// Gathers everything under one lock, so the fields describe the same moment.
DownloadSnapshot QashEventContext::downloadSnapshot(AVMediaType media, const fragment* compare) {
    std::lock_guard<std::mutex> lock(mQueueMutex);
    DownloadSnapshot out;
    Light<BaseEvent> e = firstAvio(media);
    if (!e) return out;
    const auto* a = static_cast<const AVIODownloadEvent*>(e.get());
    out.put = true;
    out.state = e->state;
    if (a->frag) {
        out.start = a->frag->start_offset;
        out.end = a->frag->end_offset;
    }
    out.same = compare && qash_fragment_same(a->frag, compare);
    auto* io = static_cast<AVIOContext*>(e->result);
    // Stricter than the state alone: a failed download has no input and a cancelled one is about
    // to be closed, so neither offers an offset to read.
    out.finished = e->state == kDownloadFinish && io && !e->cancel;
    if (out.finished) out.inputDownloadOffset = zvplatform::ffext::avio_get_download_offset(io);
    return out;
}

// Leaves info untouched unless the first download of this media has finished and was put with
// options. A missing id becomes -1, and the text "42" becomes 42.
void QashEventContext::getDownloadInfos(AVMediaType media, AsyncDownloadInfo* info) {
    std::lock_guard<std::mutex> lock(mQueueMutex);
    Light<BaseEvent> e = firstAvio(media);
    if (!info || !e || e->state != kDownloadFinish) return;
    const auto* a = static_cast<const AVIODownloadEvent*>(e.get());
    if (!a->options || !a->frag) return;
    const AVDictionaryEntry* id = av_dict_get(a->options, "async_task_info_id", nullptr, 0);
    info->info_id = id && id->value ? strtoll(id->value, nullptr, 10) : -1;
    info->offset = a->frag->start_offset;
}

// Does not look for an open already queued for this id; isOpenRepresentationTaskAvabiable()
// answers that. Posted for now, it can still be overtaken by downloads through
// getTaskTargetTime().
int QashEventContext::putOpenRepresentationTask(int infoId) {
    Light<BaseEvent> event(new ParseHeaderEvent(infoId));
    AVFormatContext* s = formatContext();
    event->task = [s, infoId](void* arg) -> void* {
        AVIOInterruptCB* cb = arg ? static_cast<AVIOInterruptCB*>(arg) : (s ? &s->interrupt_callback : nullptr);
        AVFormatContext* out = nullptr;
        if (async_open_context_for_representation(s, infoId, cb, &out) < 0) return nullptr;
        return out;
    };
    event->args = interruptRecord();
    return postTask(event, 0);
}

// True in whatever state the event is, so it does not mean that the context is ready.
bool QashEventContext::isOpenRepresentationTaskAvabiable(int infoId) {
    Light<BaseEvent> probe(new ParseHeaderEvent(infoId));
    return getState(probe) != 0;
}

// An open that has not started is withdrawn instead of awaited, and *out stays unchanged. One that
// has started is waited for, and the context then belongs to the caller.
void QashEventContext::getFormatContext(int infoId, AVFormatContext** out) {
    Light<BaseEvent> probe(new ParseHeaderEvent(infoId));
    std::unique_lock<std::mutex> lock(mQueueMutex);
    Light<BaseEvent> e;
    if (!getTask(probe, e)) return;
    if (e->state == kDownloadWaitToExecute) {
        unlinkLocked(e);
        return;
    }
    void* result = nullptr;
    if (getTaskResult(lock, e, &result) == 0 && result && out) {
        *out = static_cast<AVFormatContext*>(result);
    } else if (result) {
        AVFormatContext* ctx = static_cast<AVFormatContext*>(result);
        // With no out to receive it, the context must be closed here, since the event gave up
        // ownership.
        avformat_close_input(&ctx);
    }
}

// Header events stay queued because their bit is not in the mask (4 & 2 is 0). A running download
// is cancelled without blocking the caller.
void QashEventContext::clearAvioDownloadTasks() { freeAllTasks(kEventAvio, false); }

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
