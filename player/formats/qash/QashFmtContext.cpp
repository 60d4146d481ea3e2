/*
 * Runs a worker thread that opens media ranges and representations ahead of the reader. The reader
 * puts a range into its media's slot; process() opens it with the lock released and stores the
 * input, which getDownloadTask hands over, or closes when another range is wanted. Representation
 * tasks queue in a list and are collected through getFormatContext; ahead ranges are opened when
 * neither slot nor list has work waiting. While the worker runs, mMutex guards this state, and
 * mCond wakes the worker and readers waiting for a job to end. closeDownloadThread joins the
 * worker before it empties the slots.
 */
#include "player/formats/qash/QashFmtContext.h"

#include <chrono>

#include <json/json.h>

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

fragment* emptyFragment() {
    auto* f = static_cast<fragment*>(av_mallocz(sizeof(fragment)));
    if (f) f->end_offset = -1;
    return f;
}

// Takes the pointer by reference because av_freep clears it: the owner's field reads null
// afterwards, and freeing it again does nothing.
void freeFragment(fragment*& f) {
    if (!f) return;
    av_freep(&f->url);
    av_freep(&f);
}

// Copies `src` into `dst` (URL duplicated, the old one freed).
void copyFragment(fragment*& dst, const fragment* src) {
    if (!dst) dst = emptyFragment();
    if (!dst || !src) return;
    // Duplicated before the old URL is freed, so copying a fragment onto itself works. A failed
    // duplicate leaves a null URL, which the worker treats as nothing to open.
    char* url = src->url ? av_strdup(src->url) : nullptr;
    av_freep(&dst->url);
    dst->start_offset = src->start_offset;
    dst->end_offset = src->end_offset;
    dst->url = url;
}

} // namespace

// Closes only a context nobody collected: getFormatContext nulls the field when it hands the
// context over.
QashFmtContext::DownloadTask::~DownloadTask() {
    if (formatContext) avformat_close_input(&formatContext);
}

QashFmtContext::QashFmtContext(AVFormatContext* ctx, AVSource* source) : FmtContext(ctx, source) {
    mAbort[0] = false;
    mAbort[1] = false;
}

QashFmtContext::~QashFmtContext() {
    mTasks.clear();
    for (Slot& s : mSlots) freeSlot(s);
    for (Ahead& a : mAhead) dropAhead(a);
    mThread = nullptr;
    // Its interrupt callback reads this object: no input opened with it is
    // left open by now.
    zvplatform::ffext::zv_avio_release_reports(this);
}

void QashFmtContext::freeSlot(Slot& s) {
    freeFragment(s.frag);
    av_dict_free(&s.options);
    if (s.io) avio_closep(&s.io);
    s.state = kDownloadIdle;
}

void QashFmtContext::dropAhead(Ahead& a) {
    // While it opens, the worker holds its own copies: it closes the result.
    freeSlot(a);
    // openAhead notes the serial before it releases the lock and compares it afterwards. If it
    // noted 4 and a drop made it 5, the result no longer belongs here and is closed instead of
    // stored.
    ++a.serial;
}

void QashFmtContext::resetPb() { qash_reset_pb(formatContext()); }

// The caller holds mMutex. An ahead open is not counted; a put made during one may notify
// needlessly, which does no harm because the worker rechecks its state on each pass.
bool QashFmtContext::somethingExecuting() const {
    if (mSlots[0].state == kDownloadExecuting || mSlots[1].state == kDownloadExecuting) return true;
    for (const auto& t : mTasks) {
        if (t->state == kDownloadExecuting) return true;
    }
    return false;
}

bool QashFmtContext::downloadThreadRunning() const {
    auto* self = const_cast<QashFmtContext*>(this);
    std::lock_guard<std::mutex> lock(self->mMutex);
    return mOpened && !mClosed;
}

int QashFmtContext::openDownloadThread(int optimize, int individuallyInterrupt) {
    mOptimize = optimize != 0;
    mIndividually = individuallyInterrupt != 0;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        for (Slot& s : mSlots) {
            freeFragment(s.frag);
            // Each slot gets an empty fragment, so getDownloadFragment has something to return
            // before the first put.
            s.frag = emptyFragment();
        }
        mStop = false;
    }
    char name[64] = "ALoader";
    AVSource* src = source();
    if (src) {
        yqbkit::RefDyn<AVHandler> handler;
        src->getRefDyn(kKeyHandler, handler);
        if (handler.get()) handler.get()->getIdentityThreadName(name, "ALoader");
    }
    const int ret = AVThread2Factory::startThread(mThread, src, Light<AVBaseProcessor>(this), name);
    if (ret == 0) {
        std::lock_guard<std::mutex> lock(mMutex);
        mOpened = true;
        mClosed = false;
    }
    // An unset key gives -1, which setDownloadThreadPriority refuses, so the thread keeps its
    // priority.
    setDownloadThreadPriority(src ? src->getIntValue(kKeyDownloadPriority, -1) : -1);
    return ret == 0 ? 0 : -1;
}

int QashFmtContext::setDownloadThreadPriority(int priority) {
    if (!mThread || priority < 0 || priority > 4) return -1;
    return mThread->setThreadPriority(static_cast<ThreadPriority>(priority)) ? 0 : -1;
}

void QashFmtContext::closeDownloadThread() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // A second call finds mClosed set and returns at once, so more than one cleanup path may
        // come here.
        if (mClosed) return;
        mStop = true;
        // Raised together with mStop so that an open in progress gives up and the join below need
        // not wait for it to complete. endJob leaves these flags set once mStop is true.
        mInterrupt = true;
        mAbort[0] = true;
        mAbort[1] = true;
    }
    mCond.notify_all();
    // Joined without the lock, since the worker has to take mMutex again to store its result and
    // leave its loop.
    if (mThread) mThread->join();
    std::list<Light<DownloadTask>> tasks;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        for (Slot& s : mSlots) freeSlot(s);
        for (Ahead& a : mAhead) dropAhead(a);
        mPut[0] = mPut[1] = false;
        tasks.swap(mTasks);
        mClosed = true;
    }
    tasks.clear(); // each task closes its format context
}

int QashFmtContext::putDownloadFragment(AVMediaType media, fragment* frag, int64_t time, AVDictionary* options) {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        Slot& s = slot(media);
        // Any state but idle is busy, a finished one included: getDownloadTask has to empty the
        // slot before the next put.
        if (s.state != kDownloadIdle) return 6;
        copyFragment(s.frag, frag);
        s.time = time;
        // av_dict_copy adds to an existing dictionary, so the previous put's options have to go
        // first.
        av_dict_free(&s.options);
        av_dict_copy(&s.options, options, 0);
        s.state = kDownloadWaitToExecute;
        Ahead& a = mAhead[media == AVMEDIA_TYPE_AUDIO ? 1 : 0];
        // An ahead range that is already open moves straight into the slot. Its pointer is nulled
        // so that dropAhead below does not close the input the slot now owns.
        if (a.state == kDownloadFinish && qash_fragment_same(a.frag, frag)) {
            s.io = a.io;
            a.io = nullptr;
            s.state = kDownloadFinish;
        } else if (a.state == kDownloadExecuting && qash_fragment_same(a.frag, frag)) {
            // Still opening: the slot counts as executing although the worker runs the ahead job,
            // and `adopted` tells openAhead to deliver into the slot. The drop below changes the
            // serial, which openAhead ignores once adopted.
            s.state = kDownloadExecuting;
            mAheadRun[media == AVMEDIA_TYPE_AUDIO ? 1 : 0].adopted = true;
        }
        if (a.state != kDownloadIdle) dropAhead(a);
        mPut[media == AVMEDIA_TYPE_AUDIO ? 1 : 0] = true;
        // A busy worker looks at the slots again after its job, so it needs no wake-up.
        if (somethingExecuting()) return 0;
    }
    mCond.notify_all();
    return 0;
}

int QashFmtContext::putDownloadAhead(AVMediaType media, fragment* frag, AVDictionary* options) {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        Ahead& a = mAhead[media == AVMEDIA_TYPE_AUDIO ? 1 : 0];
        if (mClosed || !mOpened || a.state != kDownloadIdle || slot(media).state == kDownloadIdle) return 6;
        copyFragment(a.frag, frag);
        av_dict_free(&a.options);
        av_dict_copy(&a.options, options, 0);
        a.state = kDownloadWaitToExecute;
    }
    mCond.notify_all();
    return 0;
}

// Takes the media's download and leaves its slot idle. For a matching range `*out` receives the
// input, null when the open failed; for another range the input is closed and `*out` stays as it
// was. A put the worker has not started is simply withdrawn.
void QashFmtContext::getDownloadTask(AVMediaType media, fragment* frag, AVIOContext** out) {
    const int m = media == AVMEDIA_TYPE_AUDIO ? 1 : 0;
    AVIOContext* toClose = nullptr;
    {
        std::unique_lock<std::mutex> lock(mMutex);
        Slot& s = slot(media);
        if (s.state == kDownloadExecuting || s.state == kDownloadFinish) {
            const bool same = qash_fragment_same(s.frag, frag);
            if (s.state == kDownloadExecuting) {
                if (!same) {
                    // The running open is for a range no longer wanted, so it is aborted, not
                    // waited out. Both flags are raised because mIndividually decides which of
                    // them the callback reads.
                    mAbort[m] = true;
                    mInterrupt = true;
                }
                // The worker clears the flags as it ends the job, before it
                // can take another one.
                mCond.wait(lock, [&] { return s.state != kDownloadExecuting; });
            }
            if (out && same) {
                *out = s.io;
            } else {
                toClose = s.io;
            }
            s.io = nullptr;
            // A matching take keeps the ahead range for the next put. On a mismatch the reader has
            // gone elsewhere, and the range that followed the old one goes too.
            if (!same) dropAhead(mAhead[m]);
        } else {
            dropAhead(mAhead[m]);
        }
        s.state = kDownloadIdle;
        mPut[m] = false;
    }
    if (toClose) avio_closep(&toClose);
}

int QashFmtContext::getDownloadTaskState(AVMediaType media, fragment* frag) {
    std::lock_guard<std::mutex> lock(mMutex);
    const Slot& s = slot(media);
    if (s.state >= kDownloadWaitToExecute && qash_fragment_same(s.frag, frag)) return s.state;
    return 0;
}

bool QashFmtContext::hasPutDownloadTask(AVMediaType media) {
    std::lock_guard<std::mutex> lock(mMutex);
    return mPut[media == AVMEDIA_TYPE_AUDIO ? 1 : 0];
}

AVIOContext* QashFmtContext::getIOContext(AVMediaType media) {
    std::lock_guard<std::mutex> lock(mMutex);
    return slot(media).io;
}

fragment* QashFmtContext::getDownloadFragment(AVMediaType media) {
    std::lock_guard<std::mutex> lock(mMutex);
    return slot(media).frag;
}

int QashFmtContext::getDownloadState(AVMediaType media) {
    std::lock_guard<std::mutex> lock(mMutex);
    return slot(media).state;
}

void QashFmtContext::getDownloadInfos(AVMediaType media, AsyncDownloadInfo* info) {
    std::lock_guard<std::mutex> lock(mMutex);
    const Slot& s = slot(media);
    if (!info || s.state != kDownloadFinish) return;
    const AVDictionaryEntry* e = av_dict_get(s.options, "async_task_info_id", nullptr, 0);
    info->info_id = e && e->value ? strtoll(e->value, nullptr, 10) : -1;
    info->offset = s.frag ? s.frag->start_offset : -1;
}

DownloadSnapshot QashFmtContext::downloadSnapshot(AVMediaType media, const fragment* compare) {
    std::lock_guard<std::mutex> lock(mMutex);
    const Slot& s = slot(media);
    DownloadSnapshot out;
    out.put = mPut[media == AVMEDIA_TYPE_AUDIO ? 1 : 0];
    out.state = s.state;
    // The fragment outlives the take: after getDownloadTask the slot is idle, but start, end and
    // `same` still describe the last range put. Read them together with `put` or `state`.
    if (s.frag) {
        out.start = s.frag->start_offset;
        out.end = s.frag->end_offset;
    }
    out.same = compare && qash_fragment_same(s.frag, compare);
    out.finished = s.state == kDownloadFinish && s.io;
    if (out.finished) out.inputDownloadOffset = zvplatform::ffext::avio_get_download_offset(s.io);
    return out;
}

int QashFmtContext::putOpenRepresentationTask(int infoId) {
    Light<DownloadTask> task(new DownloadTask());
    task->infoId = infoId;
    task->state = kDownloadWaitToExecute;
    bool wake;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mTasks.push_back(task);
        wake = !somethingExecuting();
    }
    if (wake) mCond.notify_all();
    av_log(formatContext(), AV_LOG_INFO, "put open representation task infoId:%d\n", infoId);
    return 0;
}

bool QashFmtContext::isOpenRepresentationTaskAvabiable(int infoId) {
    std::lock_guard<std::mutex> lock(mMutex);
    for (const auto& t : mTasks) {
        if (t->infoId == infoId) return true;
    }
    return false;
}

void QashFmtContext::getFormatContext(int infoId, AVFormatContext** out) {
    Light<DownloadTask> task;
    {
        std::unique_lock<std::mutex> lock(mMutex);
        for (auto it = mTasks.begin(); it != mTasks.end(); ++it) {
            if ((*it)->infoId == infoId) {
                task = *it;
                // Once off the list, a waiting task is never started, since the worker picks from
                // mTasks only. One already running is kept alive by the references held here and
                // by the worker.
                mTasks.erase(it);
                break;
            }
        }
        if (!task) return;
        if (task->state == kDownloadExecuting) {
            mCond.wait(lock, [&] { return task->state != kDownloadExecuting; });
        }
        if (task->state == kDownloadFinish && task->formatContext && out) {
            *out = task->formatContext;
            task->formatContext = nullptr;
        }
    }
}

void QashFmtContext::clearAvioDownloadTasks() {}

void QashFmtContext::updateAbrVideoReadSwitchCnt(bool flag) {
    AVMetrics* m = metrics();
    if (!m) return;
    m->value584.fetch_add(1);
    if (flag) m->value585.fetch_add(1);
}

void QashFmtContext::reCordEventTime(const char* name) {
    reCordEventTime(name, std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count());
}

void QashFmtContext::reCordEventTime(const char* name, int64_t timeMs) {
    AVMetrics* m = metrics();
    if (!m || !name || getIntValue(42605, 0) < 1) return;
    Json::Value event(Json::objectValue);
    event[name] = static_cast<Json::Int64>(timeMs);
    m->appendDashCostEvent(event);
}

void QashFmtContext::reCordReadDate(const char* name, int64_t value) {
    AVMetrics* m = metrics();
    if (!m || !name || getIntValue(42605, 0) < 1) return;
    Json::Value event(Json::objectValue);
    event[name] = static_cast<Json::Int64>(value);
    m->appendDashDataEvent(event);
}

int QashFmtContext::checkOwn(bool abortFlag) const {
    if (abortFlag) return 1;
    AVFormatContext* s = formatContext();
    // The parent's own interrupt callback is asked too, so an abort of the whole demuxer also ends
    // an open on the worker.
    return s ? zvplatform::ffext::zv_check_interrupt(&s->interrupt_callback) : 0;
}

int QashFmtContext::CheckInterrupted(void* opaque) {
    auto* self = static_cast<QashFmtContext*>(opaque);
    if (!self) return 1;
    // mInterrupt counts only on the worker: an input opened there keeps this callback when another
    // thread reads it, and must not fail because the worker's current job is being aborted.
    const bool onThread = self->mThread && self->mThread->isCurrent();
    return self->checkOwn(self->mInterrupt.load() && onThread);
}

int QashFmtContext::VideoCheckInterrupted(void* opaque) {
    auto* self = static_cast<QashFmtContext*>(opaque);
    return self ? self->checkOwn(self->mAbort[0].load()) : 1;
}

int QashFmtContext::AudioCheckInterrupted(void* opaque) {
    auto* self = static_cast<QashFmtContext*>(opaque);
    return self ? self->checkOwn(self->mAbort[1].load()) : 1;
}

// With `optimize` and both waiting, a video range from byte 5000 at time 900 against audio time
// 200 picks audio (1). With the video at byte 0, or with equal times, video (0) is picked.
int QashFmtContext::chooseSlot(bool optimize, bool videoWaits, bool audioWaits, int64_t videoStart,
                               int64_t videoTime, int64_t audioTime) {
    if (optimize && videoWaits && audioWaits) return videoStart != 0 && audioTime < videoTime ? 1 : 0;
    return videoWaits ? 0 : audioWaits ? 1 : -1;
}

// Opens a waiting ahead range (the lock released meanwhile); false when none waits.
bool QashFmtContext::openAhead(std::unique_lock<std::mutex>& lock) {
    const int m = mAhead[0].state == kDownloadWaitToExecute ? 0 : mAhead[1].state == kDownloadWaitToExecute ? 1 : -1;
    if (m < 0) return false;
    Ahead& a = mAhead[m];
    a.state = kDownloadExecuting;
    mAheadRun[m] = AheadRun{a.serial, false};
    AVIOInterruptCB cb{CheckInterrupted, this};
    if (mIndividually) cb.callback = m == 0 ? VideoCheckInterrupted : AudioCheckInterrupted;
    // Private copies, because a put or a take may drop the ahead entry and free its fragment and
    // options while the lock is released.
    fragment* frag = nullptr;
    copyFragment(frag, a.frag);
    AVDictionary* options = nullptr;
    av_dict_copy(&options, a.options, 0);
    lock.unlock();
    AVIOContext* io = nullptr;
    if (frag && frag->url) open_input_extern(formatContext(), frag->url, &cb, &options, &io);
    av_dict_free(&options);
    lock.lock();
    Slot& s = mSlots[m];
    // Adopted means the main slot is waiting for this input. Otherwise it is stored only if serial
    // and state show that the same ahead entry is still there. In the remaining cases `io` stays
    // set and is closed below.
    if (mAheadRun[m].adopted) {
        if (s.state == kDownloadExecuting && qash_fragment_same(s.frag, frag)) {
            s.io = io;
            io = nullptr;
            s.state = kDownloadFinish;
        }
    } else if (a.serial == mAheadRun[m].serial && a.state == kDownloadExecuting) {
        a.io = io;
        io = nullptr;
        a.state = kDownloadFinish;
    }
    mAheadRun[m] = AheadRun{};
    endJob(m);
    lock.unlock();
    freeFragment(frag);
    if (io) avio_closep(&io); // dropped while it opened
    lock.lock();
    return true;
}

// The end of a job (the lock held): an abort asked for it is spent, so the
// next job starts unaborted; waiters are woken. `media` -1 for an open task.
void QashFmtContext::endJob(int media) {
    if (!mStop) {
        if (media >= 0) mAbort[media] = false;
        mInterrupt = false;
    }
    mCond.notify_all();
}

// Each pass serves one job and then starts over, so a range put meanwhile goes before the
// remaining tasks, and tasks go before ahead ranges.
int QashFmtContext::process() {
    av_log(formatContext(), AV_LOG_INFO, "async download thread start!\n");
    std::unique_lock<std::mutex> lock(mMutex);
    while (!mStop) {
        const int pick = chooseSlot(mOptimize, mSlots[0].state == kDownloadWaitToExecute,
                                    mSlots[1].state == kDownloadWaitToExecute,
                                    mSlots[0].frag ? mSlots[0].frag->start_offset : 0, mSlots[0].time, mSlots[1].time);
        if (pick >= 0) {
            Slot& s = mSlots[pick];
            s.state = kDownloadExecuting;
            AVIOInterruptCB cb{CheckInterrupted, this};
            if (mIndividually) cb.callback = pick == 0 ? VideoCheckInterrupted : AudioCheckInterrupted;
            // Copied for use outside the lock. The slot itself stays in place during the open:
            // putDownloadFragment refuses a busy slot, getDownloadTask waits and
            // closeDownloadThread joins first.
            char* url = s.frag && s.frag->url ? av_strdup(s.frag->url) : nullptr;
            AVDictionary* options = nullptr;
            av_dict_copy(&options, s.options, 0);
            lock.unlock();
            AVIOContext* io = nullptr;
            if (url) open_input_extern(formatContext(), url, &cb, &options, &io);
            av_dict_free(&options);
            av_free(url);
            lock.lock();
            // A failed open also ends as finished, with a null input; otherwise a reader waiting
            // in getDownloadTask would never wake.
            s.io = io;
            s.state = kDownloadFinish;
            endJob(pick);
            continue;
        }
        Light<DownloadTask> task;
        for (auto& t : mTasks) {
            if (t->state == kDownloadWaitToExecute) {
                task = t;
                break;
            }
        }
        if (!task) {
            // The wait needs no predicate: the loop tests mStop and the queues again after each
            // wake-up, spurious ones included.
            if (!openAhead(lock)) mCond.wait(lock);
            continue;
        }
        task->state = kDownloadExecuting;
        AVIOInterruptCB cb{CheckInterrupted, this};
        const int infoId = task->infoId;
        lock.unlock();
        AVFormatContext* opened = nullptr;
        async_open_context_for_representation(formatContext(), infoId, &cb, &opened);
        lock.lock();
        task->formatContext = opened;
        task->state = kDownloadFinish;
        endJob(-1);
    }
    lock.unlock();
    av_log(formatContext(), AV_LOG_INFO, "async download thread end!\n");
    return 0;
}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
