/*
 * Creates the threads that modules run on and recycles some of them through a pool. startThread()
 * gets a factory from the module's source; createThread() works out stack size, priority and name
 * from configuration, then builds either a plain PThread2 or, for main modules with pooling on, a
 * PoolThread. A PoolThread has no system thread of its own: start() borrows a PThread2Ext carrier
 * from AVThread2Pool, which runs the PoolThread as its processor, and release() gives it back. The
 * pool parks idle carriers by stack size, up to a maximum, and can close those idle too long.
 */
#include "core/zvm/AVThread2Factory.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/utils/AVLogger.h"
#include "core/yqbkit/MsgLoop.h"
#include "core/yqbkit/Time.h"
#include "core/zvm/AVConfig.h"
#include "core/zvm/AVOsWrapper.h"
#include "core/zvm/AVSource.h"
#include "core/zvm/ZVGlobalConfig.h"

namespace com {
namespace xq {
namespace zvm {

namespace {

constexpr const char* kTag = "didi";
constexpr const char* kFile = "AVThread2Factory.cpp";
constexpr const char* kIdleName = "zvmp-idle";

// Option keys asked of the module's source.
constexpr int kKeyOsWrapper = 178;
constexpr int kKeyConfig = 179;
// The source hands out the factory itself under this key, so startThread() depends on the source
// answering it.
constexpr int kKeyThreadFactory = 226;
// Two sets of priority keys exist. createThread() looks at kKeyPriorityAlt first and turns to
// kKeyPriorityApply and this word only when that one is not above zero.
constexpr int kKeyPriorityWord = 927;
constexpr int kKeyPriorityAlt = 1017;
constexpr int kKeyPriorityAltWord = 1018;
constexpr int kKeyPriorityLite = 1054;
constexpr int kKeyPlayerIdentity = 25202;
constexpr int kKeyPriorityApply = 25252;
// AVConfig key whose bit 2 switches priorities on.
constexpr int kKeyConfigPriority = 49019;

// ZVGlobalConfig keys.
constexpr int kGlobalStackDefaultOn = 19;
// Taken as it stands, whereas the per-module stack fields are multiplied by 1024.
constexpr int kGlobalStackDefault = 20;
constexpr int kGlobalThreadOptions = 30;
constexpr int kGlobalPoolMaximum = 31;
constexpr int kGlobalPoolInterval = 40;
constexpr int kGlobalStackOther = 55;

// Bits of the word under kGlobalThreadOptions, tested separately: 9 (1 + 8) turns on both the pool
// and the expiry check.
constexpr int kOptionPool = 1;
constexpr int kOptionExpire = 8;

constexpr int32_t kDefaultPoolMaximum = 3;
constexpr int64_t kDefaultIntervalMs = 30000;
constexpr int64_t kNsPerMs = 1000000;

ZVGlobalConfig* globalConfig() { return ZVGlobalConfig::singleton(); }

int threadOptions() { return globalConfig()->getIntValue(kGlobalThreadOptions, 0); }

// The per-module stack word of a source id.
int stackKeyOf(int sourceId) {
    // The result is a ZVGlobalConfig key, not a size; threadStackSize() reads the word stored
    // under it. Source 203, for example, leads to key 45.
    switch (sourceId) {
    case 2: return 44;   // video decoder
    case 7: return 46;
    case 101: return 42; // video outlet
    case 202: return 54; // audio graph
    case 203: return 45; // audio decoder
    case 301: return 43; // audio outlet
    case 402: return 48; // formater
    case 700: return 47; // base player
    case 800: return 49; // the player's setting and wrapper module
    default: return kGlobalStackOther;
    }
}

// Formater, decoders, player modules, audio graph, outlets, demuxers.
bool isMainModule(int features) {
    // Decides which modules may use the pool: createThread() gives any other module a thread of
    // its own even when pooling is on.
    switch (features) {
    case 1:
    case 3:
    case 4:
    case 5:
    case 6:
    case 10:
        return true;
    default:
        return false;
    }
}

char sceneLetter(int scene) {
    switch (scene) {
    case 0: return 'L';
    case 1: return 'V';
    case 2: return 'R';
    default: return 'N';
    }
}

// Default clock of the pool. It is a steady clock, so a change of the wall time neither expires
// idle carriers early nor keeps them longer.
int64_t steadyNow() { return yqbkit::SteadyTime::now().nanoseconds(); }

} // namespace

// ---- AVThread2Factory ----

AVThread2Factory::~AVThread2Factory() = default;

// Returns -1 without touching the thread slot when there is no source or no factory. Otherwise the
// old thread is replaced, and if the start fails the slot still holds the new, unstarted thread.
int AVThread2Factory::startThread(Light<Thread2>& thread, AVSource* source, const Light<AVBaseProcessor>& processor,
                                  const char* name) {
    if (!source) return -1;
    yqbkit::RefDyn<AVThread2Factory> factory;
    source->getRefDyn(kKeyThreadFactory, factory);
    if (!factory.get()) return -1;
    // Waits for the previous run to end before the slot is reused, so two runs started through the
    // same slot do not overlap.
    if (thread) thread->join();
    Light<Thread2> created = factory.get()->createThread(processor, source, name);
    thread = created;
    if (!created) return -1;
    return created->start();
}

// Gives 1 when the level was applied, 0 when the thread refused it and -1 when there is nothing to
// apply. Passing 0 for lite lets player modules of any source id take their level.
int AVThread2Factory::setThreadPriority(Light<Thread2>& thread, AVSource* source, int word) {
    if (!source || !thread) return -1;
    const ThreadPriority level = getThreadPriority(source, word, 0);
    if (level < kThreadPriorityMin || level > kThreadPriorityMax) return -1;
    return thread->setThreadPriority(level) ? 1 : 0;
}

// Picks the four-bit field that belongs to the module's kind out of a packed word. Modules without
// a field, and sources whose configuration does not switch priorities on, get kThreadPriorityNone.
ThreadPriority AVThread2Factory::getThreadPriority(AVSource* source, int word, int lite) {
    if (!source) return kThreadPriorityNone;
    yqbkit::RefDyn<AVConfig> config;
    source->getRefDyn(kKeyConfig, config);
    if (!config.get() || (config.get()->getIntValue(kKeyConfigPriority, 0) & 4) == 0) return kThreadPriorityNone;

    int shift;
    switch (source->features()) {
    case 1: // formater
        shift = 24;
        break;
    case 4: // player modules; with lite only the wrapper module
        if (lite > 0 && source->sourceId() != 800) return kThreadPriorityNone;
        shift = 20;
        break;
    case 3: // decoders
        switch (source->getType()) {
        case kSourceVideo: shift = 16; break;
        case kSourceAudio: shift = 12; break;
        default: return kThreadPriorityNone;
        }
        break;
    case 5: // audio graph
        shift = 8;
        break;
    case 6: // outlets
        switch (source->getType()) {
        case kSourceVideo: shift = 4; break;
        case kSourceAudio: shift = 0; break;
        default: return kThreadPriorityNone;
        }
        break;
    default:
        return kThreadPriorityNone;
    }
    // The word is made unsigned so that a negative one shifts in zeros. In 0x1234567 the formater
    // reads 1 and gets level 0, the audio graph reads 5 and gets level 4, and the video outlet
    // reads 6, which is out of range, so it gets none.
    const int field = static_cast<int>((static_cast<uint32_t>(word) >> shift) & 0xF);
    // Field 0 means nothing was set, which is why levels are stored one higher than they are. A
    // word of -1 gives 15 in each field and so no priority.
    return field >= 1 && field <= 5 ? field - 1 : kThreadPriorityNone;
}

// Each stack word holds two sizes in units of 1024 bytes: the low 12 bits for VOD, the next 12 for
// other players. With 0x200100, VOD gets 256 * 1024 = 262144 bytes and the others 512 * 1024 =
// 524288. A zero field falls back to the general default, and the result is 0 when that is off as
// well.
int AVThread2Factory::threadStackSize(AVSource* source) {
    ZVGlobalConfig* config = globalConfig();
    int defaultSize = 0;
    if (config->getIntValue(kGlobalStackDefaultOn, 0) > 0) {
        // A negative configured size is treated as none.
        defaultSize = std::max(config->getIntValue(kGlobalStackDefault, 0), 0);
    }
    const int sourceId = source ? source->sourceId() : 0;
    const int key = source ? stackKeyOf(sourceId) : kGlobalStackOther;
    const uint32_t word = static_cast<uint32_t>(config->getIntValue(key, 0));
    // No source counts as a VOD player.
    const bool vod = source ? source->getIntValue(kKeyPlayerIdentity, 1) == 1 : true;
    const int specified = static_cast<int>((vod ? word : word >> 12) & 0xFFF) * 1024;
    const int size = specified != 0 ? specified : defaultSize;
    av_logger_cprintf(AV_LOG_LEVEL_INFO, kTag, nullptr, kFile, __func__, __LINE__,
                      "isVodPlayer:%d, sourceId:%d, specified_stack_size:%d, stack_size:%d", vod ? 1 : 0, sourceId,
                      specified, size);
    return size;
}

// Runs outside the pool and without a Thread2Env. Unlike startThread(), it does not join a thread
// already in the slot, so the caller has to deal with that one first.
int AVThread2Factory::startGlobalThread(Light<Thread2>& thread, const Light<AVBaseProcessor>& processor,
                                        const char* name) {
    Light<Thread2> created = Light<Thread2>::makeNew<PThread2>(
        processor, Thread2Attr(threadStackSize(nullptr), kThreadPriorityNone, name), yqbkit::RefPtr<Thread2Env>());
    thread = created;
    return created->start();
}

// The carriers are parked under the stack size for modules without a source. Reuse needs an exact
// match, so only threads asking for that same size will pick them up.
void AVThread2Factory::fillThreadPoolToSize(int count) {
    AVThread2Pool::getThread2Pool()->fillThreadsToSize(
        count, Thread2Attr(threadStackSize(nullptr), kThreadPriorityNone, kIdleName));
}

// ---- AVThread2FactoryImpl ----

AVThread2FactoryImpl::AVThread2FactoryImpl(AVSource* source)
    : AVThread2FactoryImpl(source, (threadOptions() & kOptionPool) != 0, yqbkit::RefPtr<AVThread2Pool>()) {}

// An empty pool is allowed and means the shared one, looked up when a pooled thread is created.
// Without a source there is no wrapper: setup() then does nothing and thread names get no player
// suffix.
AVThread2FactoryImpl::AVThread2FactoryImpl(AVSource* source, bool enableThreadPool,
                                           const yqbkit::RefPtr<AVThread2Pool>& pool)
    : mEnableThreadPool(enableThreadPool), mPool(pool) {
    if (source) {
        yqbkit::RefDyn<AVOsWrapper> wrapper;
        source->getRefDyn(kKeyOsWrapper, wrapper);
        mOsWrapper = wrapper.toRefPtr();
    }
    av_logger_cprintf(AV_LOG_LEVEL_INFO, kTag, this, kFile, __func__, __LINE__, "mEnableThreadPool: %d",
                      mEnableThreadPool ? 1 : 0);
}

AVThread2FactoryImpl::~AVThread2FactoryImpl() = default;

void AVThread2FactoryImpl::setup(const Thread2Attr&) {
    if (!mOsWrapper) return;
    mOsWrapper->tls_register();
    AVBaseThread::setTlsOsWrapper(mOsWrapper);
}

// Undoes the setting made in setup(). A pool carrier lives on after the run, so a wrapper left
// behind would carry over from one player to the next.
void AVThread2FactoryImpl::cleanup(const Thread2Attr&) { AVBaseThread::setTlsOsWrapper(yqbkit::RefPtr<AVOsWrapper>()); }

// Marks the name with scene, player index and suffix: "adec" in scene 1 for player 2 with suffix
// 'a', 'b' becomes "adec-V2ab". The suffix is added only when both characters are non-zero.
std::string AVThread2FactoryImpl::threadName(const char* name) const {
    std::string full = name ? name : Thread2Attr::kDefaultName;
    if (!mOsWrapper) return full;
    full += '-';
    full += sceneLetter(mOsWrapper->scene());
    full += std::to_string(mOsWrapper->playerIndex());
    const char first = mOsWrapper->suffix(0);
    const char second = mOsWrapper->suffix(1);
    if (first != 0 && second != 0) {
        full += first;
        full += second;
    }
    return full;
}

Light<Thread2> AVThread2FactoryImpl::createThread(const Light<AVBaseProcessor>& processor, AVSource* source,
                                                  const char* name) {
    utils::ScopeTrackLog track(2, 0x28f0000, 0, reinterpret_cast<unsigned long long>(this), kFile, __func__,
                               __LINE__, "createThread");
    const int stackSize = threadStackSize(source);

    ThreadPriority priority = kThreadPriorityNone;
    if (source) {
        // Once this key is above zero its own word decides alone: if that word yields no priority,
        // the older pair of keys is not consulted. The word's default of -1 yields none.
        const int enable = source->getIntValue(kKeyPriorityAlt, 0);
        if (enable > 0) {
            const int word = source->getIntValue(kKeyPriorityAltWord, -1);
            const int lite = source->getIntValue(kKeyPriorityLite, -1);
            track.addMessage("yq2ThreadPriority enable:%d,value:%x,lite:%d", enable, static_cast<unsigned>(word),
                             lite);
            priority = getThreadPriority(source, word, lite);
        } else if (source->getIntValue(kKeyPriorityApply, 0) > 0) {
            const int word = source->getIntValue(kKeyPriorityWord, 0);
            track.addMessage("yq2ThreadPriority value:%x", static_cast<unsigned>(word));
            priority = getThreadPriority(source, word, 0);
        }
    }

    // Without a source the module cannot be classed, so its thread is not taken from the pool.
    const bool critical = source && isMainModule(source->features());
    track.addMessage("stack size:%d, thread priority:%d, name:%s, critical:%d", stackSize, priority,
                     name ? name : "", critical ? 1 : 0);

    Thread2Attr attr(stackSize, priority, threadName(name).c_str());
    // The factory itself is the environment of its threads; the counted reference lets it outlive
    // its other holders while a thread still needs it.
    const yqbkit::RefPtr<Thread2Env> env(this);
    if (mEnableThreadPool && critical) {
        // A pool given at construction takes precedence over the shared one.
        const yqbkit::RefPtr<AVThread2Pool> pool = mPool ? mPool : AVThread2Pool::getThread2Pool();
        return Light<Thread2>::makeNew<PoolThread>(processor, std::move(attr), env, pool);
    }
    return Light<Thread2>::makeNew<PThread2>(processor, std::move(attr), env);
}

// With no source the stack size comes from the general key, no priority is set and the thread is a
// PThread2 of its own.
Light<Thread2> AVThread2FactoryImpl::createThread(const Light<AVBaseProcessor>& processor, const char* name) {
    return createThread(processor, nullptr, name);
}

// ---- PThread2Ext ----

PThread2Ext::PThread2Ext(const Light<AVBaseProcessor>& processor, Thread2Attr attr)
    : PThread2(processor, std::move(attr), yqbkit::RefPtr<Thread2Env>()) {}

PThread2Ext::~PThread2Ext() = default;

// Loop of a carrier: run the processor at hand, then sleep until setArgs() or close() wakes it.
// Work is looked for before mAlive is tested, so a processor set before close() still runs, and
// the loop ends only when idle.
int PThread2Ext::process() {
    for (;;) {
        if (!hasProcessor()) {
            yqbkit::ScopedLock lock(mWakeLock);
            if (!mAlive) break;
            while (!mWake) mWakeCond.wait(mWakeLock);
            // Taken: a wake with nothing to run must not make the loop spin.
            mWake = false;
            continue;
        }
        // The loop relies on this emptying the slot; otherwise hasProcessor() would stay true and
        // the same module would run again.
        Light<AVBaseProcessor> processor = takeProcessor();
        if (!processor) continue;
        // Must precede the run, because a reused carrier still bears the idle name it got in
        // reset().
        updateAttr();
        processor->process();
        // Lets go of the finished module before the carrier sleeps, so an idle carrier keeps no
        // module alive.
        processor.reset();
    }
    release();
    return 0;
}

void PThread2Ext::setArgs(const Light<AVBaseProcessor>& processor, Thread2Attr attr) {
    // The processor is stored before the wake flag is raised, so the woken loop finds it. The
    // flag, unlike a bare signal, also holds a wake sent before the loop has begun to wait.
    setProcessor(processor, attr);
    yqbkit::ScopedLock lock(mWakeLock);
    mWake = true;
    mWakeCond.signal();
}

void PThread2Ext::reset() {
    set_thread_name(kIdleName);
    yqbkit::ScopedLock lock(mWakeLock);
    mWake = false;
}

// Only asks the loop to end and does not wait for it. The wake flag is needed too, since a
// sleeping loop leaves its wait only when that is set.
void PThread2Ext::close() {
    yqbkit::ScopedLock lock(mWakeLock);
    mAlive = false;
    mWake = true;
    mWakeCond.signal();
}

void PThread2Ext::updateAttr() {
    const Thread2Attr attr = attributes();
    set_thread_name(attr.name.c_str());
    if (attr.priority != kThreadPriorityNone) setThreadPriority(attr.priority);
}

// ---- PoolThread ----

PoolThread::PoolThread(const Light<AVBaseProcessor>& processor, Thread2Attr attr,
                       const yqbkit::RefPtr<Thread2Env>& env, const yqbkit::RefPtr<AVThread2Pool>& pool)
    : Thread2(processor, std::move(attr), env), mPool(pool) {}

PoolThread::~PoolThread() = default;

// False before a carrier is borrowed and after release() has given it up.
bool PoolThread::isCurrent() const {
    yqbkit::ScopedLock lock(mCarrierLock);
    return mCarrier && mCarrier->isCurrent();
}

bool PoolThread::setThreadPriority(ThreadPriority level) {
    // Under the carrier lock: release() can't hand the carrier to another
    // module while the level is being applied.
    yqbkit::ScopedLock lock(mCarrierLock);
    return mCarrier && mCarrier->setThreadPriority(level);
}

// Taking the carrier out under the lock means it goes back once: a second call finds the slot
// empty. The attributes carry the stack size that chooses the list it is parked in.
void PoolThread::release() {
    Light<PThread2Ext> carrier;
    {
        yqbkit::ScopedLock lock(mCarrierLock);
        carrier = std::move(mCarrier);
    }
    if (carrier && mPool) mPool->pushThreadBack(carrier, attributes());
}

int PoolThread::start() {
    // The counter is not set back, so a PoolThread starts once; a further call gets -1, even after
    // a failed start.
    if (mStartCount.fetch_add(1, std::memory_order_acq_rel) != 0) return -1;
    // Marked before a carrier is asked for, because the run may be over before getReusedThread()
    // returns. Paths on which nothing will run balance it with markFinished().
    markStarted();
    if (!mPool) {
        markFinished();
        return -1;
    }
    int result;
    {
        // Held until the carrier is in its slot: the run's release() waits for it.
        yqbkit::ScopedLock lock(mCarrierLock);
        // Passing this object as the processor gives the carrier a counted reference, which keeps
        // the PoolThread alive until the carrier lets go of it.
        result = mPool->getReusedThread(mCarrier, Light<AVBaseProcessor>(this), attributes());
    }
    if (result != 0) markFinished();
    return result;
}

// ---- AVThread2Buffer ----

AVThread2Buffer::~AVThread2Buffer() {
    // Closes only a carrier still held here. After getThread() the buffer is empty, so destroying
    // it leaves the reused carrier running.
    if (mThread) mThread->close();
}

// Takes over the caller's reference; an empty carrier is refused with -1.
int AVThread2Buffer::setThread(Light<PThread2Ext>& carrier) {
    if (!carrier) return -1;
    mThread = std::move(carrier);
    return 0;
}

void AVThread2Buffer::getThread(Light<PThread2Ext>& carrier) { carrier = std::move(mThread); }

void AVThread2Buffer::resetFreeTimePoint() { mFreePoint = steadyNow(); }

// The pool uses this form with its own clock, so that the free point and the time compared with it
// in expireThreads() share one time base.
void AVThread2Buffer::resetFreeTimePoint(int64_t steadyNs) { mFreePoint = steadyNs; }

// ---- AVThread2Pool ----

AVThread2Pool::Options AVThread2Pool::configuredOptions() {
    ZVGlobalConfig* config = globalConfig();
    Options options;
    // Only zero means not configured. A negative maximum is kept, and with it pushThreadBack()
    // parks nothing, since even a count of 0 is not below it.
    const int maximum = config->getIntValue(kGlobalPoolMaximum, 0);
    options.maximumSize = maximum != 0 ? maximum : kDefaultPoolMaximum;
    const int intervalMs = config->getIntValue(kGlobalPoolInterval, 0);
    options.checkIntervalMs = intervalMs != 0 ? intervalMs : kDefaultIntervalMs;
    options.checkExpire = (threadOptions() & kOptionExpire) != 0;
    return options;
}

yqbkit::RefPtr<AVThread2Pool> AVThread2Pool::getThread2Pool() {
    // Never destroyed: carriers of any player may come back to it until exit.
    static AVThread2Pool* const pool = new AVThread2Pool();
    return yqbkit::RefPtr<AVThread2Pool>(pool);
}

AVThread2Pool::AVThread2Pool() : AVThread2Pool(configuredOptions()) {}

// The interval comes in milliseconds and is kept in nanoseconds: 30000 becomes 30000000000, which
// needs 64 bits. Zero or a negative interval falls back to the default, and a missing clock to
// steadyNow().
AVThread2Pool::AVThread2Pool(const Options& options)
    : mMaximumSize(options.maximumSize),
      mIntervalNs((options.checkIntervalMs > 0 ? options.checkIntervalMs : kDefaultIntervalMs) * kNsPerMs),
      mCheckExpire(options.checkExpire),
      mClock(options.clock ? options.clock : &steadyNow) {
    av_logger_cprintf(AV_LOG_LEVEL_INFO, kTag, this, kFile, __func__, __LINE__,
                      "thread2 pool log: mMaximumSize: %d, needCheckExpire: %d, checkIntervalMs: %d", mMaximumSize,
                      mCheckExpire ? 1 : 0, static_cast<int>(mIntervalNs / kNsPerMs));
    if (mCheckExpire) postExpireCheck();
}

AVThread2Pool::~AVThread2Pool() = default; // the buffers close what is still parked

int64_t AVThread2Pool::now() const { return mClock(); }

int32_t AVThread2Pool::parkedCount(int32_t stackSize) const {
    yqbkit::ScopedLock lock(mLock);
    // Uses find() so that asking about an unknown stack size creates no list.
    const auto it = mParked.find(stackSize);
    return it == mParked.end() ? 0 : static_cast<int32_t>(it->second.size());
}

int AVThread2Pool::getReusedThread(Light<PThread2Ext>& carrier, const Light<AVBaseProcessor>& processor,
                                   Thread2Attr attr) {
    std::unique_ptr<AVThread2Buffer> buffer;
    int32_t count = 0;
    {
        yqbkit::ScopedLock lock(mLock);
        // Only an exact stack size will do, as a running thread cannot change its stack.
        const auto it = mParked.find(attr.stackSize);
        if (it != mParked.end() && !it->second.empty()) {
            // Taking from the back leaves the longest idle carrier at the front, where
            // expireThreads() looks first.
            buffer = std::move(it->second.back()); // last parked, first reused
            it->second.pop_back();
            count = mCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
        }
    }
    if (buffer) {
        // The caller's slot is filled before the carrier is woken, so the run can find its carrier
        // there.
        buffer->getThread(carrier);
        carrier->setArgs(processor, std::move(attr));
        buffer.reset();
        av_logger_cprintf(AV_LOG_LEVEL_INFO, kTag, this, kFile, __func__, __LINE__,
                          "thread2 pool log: got a thread from pool: %p, current size: %d",
                          static_cast<void*>(carrier.get()), count);
        return 0;
    }

    // A copy is needed because attr is moved into the new carrier, while the failure path still
    // has to pass attributes.
    const Thread2Attr kept = attr;
    // Gets its processor at construction, so it can begin work without a wake. It is not in
    // mCount, which covers parked carriers only.
    carrier = Light<PThread2Ext>::makeNew<PThread2Ext>(processor, std::move(attr));
    av_logger_cprintf(AV_LOG_LEVEL_INFO, kTag, this, kFile, __func__, __LINE__,
                      "thread2 pool log: empty queue, create a new thread: %p", static_cast<void*>(carrier.get()));
    const int err = carrier->start();
    if (err != 0) {
        // Never ran: let go of the processor, which may hold the carrier slot itself.
        carrier->setArgs(Light<AVBaseProcessor>(), kept);
        carrier.reset();
    }
    return err;
}

int AVThread2Pool::pushThreadBack(Light<PThread2Ext>& carrier, const Thread2Attr& attr) {
    if (!carrier) return -1;
    // Must be done before the carrier is parked: from then on another thread may take it and call
    // setArgs(), whose wake a later reset() would wipe out.
    carrier->reset();
    PThread2Ext* const raw = carrier.get();
    Light<PThread2Ext> surplus;
    int32_t count = 0;
    {
        yqbkit::ScopedLock lock(mLock);
        // The maximum limits parked carriers, not running ones. With a maximum of 3, five modules
        // can run on five carriers; if none is reused, three are parked as they finish and two are
        // closed.
        if (mCount.load(std::memory_order_acquire) >= mMaximumSize) {
            surplus = std::move(carrier);
        } else {
            std::unique_ptr<AVThread2Buffer> buffer(new AVThread2Buffer());
            buffer->setThread(carrier);
            // Stamped under the lock, so each list stays ordered by free point, oldest in front,
            // as expireThreads() requires.
            buffer->resetFreeTimePoint(now());
            mParked[attr.stackSize].push_back(std::move(buffer));
            count = mCount.fetch_add(1, std::memory_order_acq_rel) + 1;
        }
    }
    // The surplus carrier is closed after mLock is released, so the pool is not held up by the
    // carrier's own lock.
    if (surplus) {
        surplus->close();
        return 0;
    }
    av_logger_cprintf(AV_LOG_LEVEL_INFO, kTag, this, kFile, __func__, __LINE__,
                      "thread2 pool log: push a new thread: %p, current size: %d", static_cast<void*>(raw), count);
    return 0;
}

// The count covers parked carriers of any stack size, not just the one in attr. With a maximum of
// 3, a count of 5 and one already parked, the target is 3 and two are started.
void AVThread2Pool::fillThreadsToSize(int count, const Thread2Attr& attr) {
    const int target = std::min(mMaximumSize, count);
    int need = target - mCount.load(std::memory_order_acquire);
    av_logger_cprintf(AV_LOG_LEVEL_INFO, kTag, this, kFile, __func__, __LINE__,
                      "thread2 pool log: fillThreadsToSize: %d, need fill: %d", target, need);
    while (need > 0) {
        if (mCount.load(std::memory_order_acquire) >= mMaximumSize) {
            av_logger_cprintf(AV_LOG_LEVEL_INFO, kTag, this, kFile, __func__, __LINE__,
                              "thread2 pool log: fillThreads full");
            return;
        }
        // Started without a processor, so it goes to sleep until setArgs() brings one.
        Light<PThread2Ext> carrier = Light<PThread2Ext>::makeNew<PThread2Ext>(Light<AVBaseProcessor>(), attr);
        const int err = carrier->start();
        if (err != 0) {
            av_logger_cprintf(AV_LOG_LEVEL_INFO, kTag, this, kFile, __func__, __LINE__,
                              "thread2 pool log: fillThreads start error: %d", err);
            carrier->close();
            // A failed start uses up its turn, so repeated failures cannot keep the loop going.
            --need;
            continue;
        }
        PThread2Ext* const raw = carrier.get();
        // Stands for not parked; a real count after adding is at least 1.
        int32_t parked = -1;
        {
            yqbkit::ScopedLock lock(mLock);
            // Tested again under the lock, because carriers may have come back and filled the pool
            // while this one was starting.
            if (mCount.load(std::memory_order_acquire) < mMaximumSize) {
                std::unique_ptr<AVThread2Buffer> buffer(new AVThread2Buffer());
                buffer->setThread(carrier);
                buffer->resetFreeTimePoint(now());
                mParked[attr.stackSize].push_back(std::move(buffer));
                parked = mCount.fetch_add(1, std::memory_order_acq_rel) + 1;
            }
        }
        if (parked < 0) {
            carrier->close();
            av_logger_cprintf(AV_LOG_LEVEL_INFO, kTag, this, kFile, __func__, __LINE__,
                              "thread2 pool log: fillThreads full");
            return;
        }
        av_logger_cprintf(AV_LOG_LEVEL_INFO, kTag, this, kFile, __func__, __LINE__,
                          "thread2 pool log: fill a new thread: %p, current size: %d", static_cast<void*>(raw),
                          parked);
        --need;
    }
}

int AVThread2Pool::expireThreads() {
    std::vector<std::unique_ptr<AVThread2Buffer>> expired;
    int32_t left;
    {
        yqbkit::ScopedLock lock(mLock);
        const int64_t current = now();
        for (auto& entry : mParked) { // ascending stack sizes; emptied lists stay
            Parked& parked = entry.second;
            // The front is the oldest, so the walk stops at the first carrier that is young
            // enough. With a 30 s interval and carriers parked at 10 s and 25 s, a check at 41 s
            // takes the first (31 s idle) and leaves the second (16 s); exactly 30 s still stays.
            while (!parked.empty() && current - parked.front()->getFreePoint() > mIntervalNs) {
                expired.push_back(std::move(parked.front()));
                parked.pop_front();
                mCount.fetch_sub(1, std::memory_order_acq_rel);
            }
        }
        left = mCount.load(std::memory_order_acquire);
    }
    av_logger_cprintf(AV_LOG_LEVEL_INFO, kTag, this, kFile, __func__, __LINE__,
                      "thread2 pool log: exist threads after check expire: %d", left);
    // Closing is left until the lock is free, so modules can get and return carriers meanwhile.
    for (std::unique_ptr<AVThread2Buffer>& buffer : expired) {
        Light<PThread2Ext> carrier;
        buffer->getThread(carrier);
        if (!carrier) continue;
        carrier->close();
        av_logger_cprintf(AV_LOG_LEVEL_INFO, kTag, this, kFile, __func__, __LINE__,
                          "thread2 pool log: expire thread: %p", static_cast<void*>(carrier.get()));
    }
    return static_cast<int>(expired.size());
}

// Posts the next check only after this one is finished, so two checks of the chain do not overlap.
void AVThread2Pool::checkExpireThreadPeriod() {
    expireThreads();
    postExpireCheck();
}

void AVThread2Pool::postExpireCheck() {
    // The pending task holds this reference, so the pool stays valid until the task runs. A pool
    // its users have dropped may therefore last up to about one more interval, and its parked
    // carriers are closed when it goes.
    yqbkit::RefPtr<AVThread2Pool> self(this);
    yqbkit::Daemon::instance().postTask(
        [self]() {
            // Held by this task alone: nobody can reach the pool any more, so let it go.
            if (self->refCount() <= 1) return;
            self->checkExpireThreadPeriod();
        },
        yqbkit::TimeDelta(mIntervalNs));
}

} // namespace zvm
} // namespace xq
} // namespace com
