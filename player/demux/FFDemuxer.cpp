/*
 * Opens a medium through FFmpeg and keeps the pools of packet buffers that reading draws from.
 * open() runs attempts until one yields a context, settles the format type, probes the streams
 * where needed and collects the media information; start() then fills and opens the pools, stop()
 * interrupts and closes them, and close() releases everything. The context is shared through
 * mContextLock: the write lock covers replacing or closing it, the read lock covers using it.
 * Blocking FFmpeg calls poll abortRequest(), so a state change has to come before waiting for the
 * write lock.
 */
#include "player/demux/FFDemuxer.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include "core/utils/AVTime.h"
#include "core/utils/AVUrlLog.h"
#include "core/zvm/AVPlayerLink.h"
#include "core/zvm/AVOsWrapper.h"
#include "core/zvm/Thread2.h"
#include "core/zvm/ZVGlobalConfig.h"
#include "platform/ffext/FFAvio.h"
#include "platform/ffext/FFExtLog.h"
#include "platform/ffext/FFExtensions.h"
#include "platform/ffext/FFInputFormat.h"
#include "player/demux/FFDemuxerPrivate.h"
#include "player/demux/FFCheckInfo.h"
#include "player/formats/FFmpegConvert.h"
#include "player/formats/QashApi.h"
#include "player/formats/qash/QashEventContext.h"
#include "player/formats/qash/QashFmtContext.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace {

constexpr const char* kLogFile = "FFDemuxer.cpp";

constexpr int kStateStarted = utils::AVState::kStarted;
constexpr int kStateStopped = utils::AVState::kStopped;

// Errors from the I/O layer below FFmpeg.
constexpr int kErrorNotRetried = -499495;
// Spends its own allowance, key 25210, besides the common budget. With the default of 1 the first
// such error may be retried and the second ends the opening.
constexpr int kErrorRetryAllowance = -499494;
constexpr int kErrorBuild59978 = -59978;

// Lowered before each attempt while mRetryEnabled is nonzero, and a retry needs a value of at
// least 0. The attempts see 2, 1, 0 and -1, so the fourth is the last.
constexpr int kRetryBudget = 3;
// Floor for the open timeout from which the wait is taken; the wait is a third of it. A timeout of
// 1000000 still waits one second, the usual 5000000 waits 1666666 microseconds.
constexpr int64_t kMinRetryWaitUs = 3000000;
// The wait is cut into steps of 10 ms so that a stop is noticed between two of them instead of
// after the whole wait.
constexpr int64_t kRetryStepUs = 10000;
constexpr int kChunkSize = 60;

// Measures how long an attempt has been running, while the recorded opening times use wallMs().
// Values of the two clocks must not be subtracted from each other.
int64_t monotonicMs() { return utils::AVTime::getSystemTime(); }
int64_t wallMs() { return utils::AVTime::getCurrentTimeOfDay(); }

// A null text matches no prefix, so mUrl may be passed unchecked; the prefix itself must not be
// null.
bool startsWith(const char* text, const char* prefix) {
    return text && std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// FFmpeg gives some formats a list of names, such as "mov,mp4,m4a,3gp,3g2,mj2", so comparing the
// beginning is enough to recognise them.
bool startsWithNoCase(const char* text, const char* prefix) {
    return text && strncasecmp(text, prefix, std::strlen(prefix)) == 0;
}

// FFmpeg options are texts, so addresses that a demuxer takes as an option travel as decimal
// numbers.
std::string numberText(unsigned long long value) { return std::to_string(value); }

// Opens nothing: the engine's live demuxers open their own I/O.
int nestedIoOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return 0; }

// The default stands for a missing entry. An entry that is present but holds no number gives 0,
// because strtoll finds no digits.
int64_t metadataInt64(const AVDictionary* metadata, const char* key, int64_t defaultValue) {
    const AVDictionaryEntry* e = av_dict_get(metadata, key, nullptr, 0);
    return e && e->value ? std::strtoll(e->value, nullptr, 10) : defaultValue;
}

// Selects what runAttempts() remembers in mAttemptHttpError. These codes are also in
// checkErrorCode(), so a remembered one always ends the retries.
bool isHttpError(int error) {
    switch (error) {
    case AVERROR_HTTP_BAD_REQUEST:
    case AVERROR_HTTP_UNAUTHORIZED:
    case AVERROR_HTTP_FORBIDDEN:
    case AVERROR_HTTP_NOT_FOUND:
    case AVERROR_HTTP_OTHER_4XX:
    case AVERROR_HTTP_SERVER_ERROR:
        return true;
    default:
        return false;
    }
}

} // namespace

// ------------------------------------------------------------------ lifecycle

FFDemuxer::FFDemuxer(int ownerId, AVSource* parent)
    : AVDemuxer(0, ownerId, parent), mPacket(av_packet_alloc()), mReadPts(AV_NOPTS_VALUE) {
    mDisablePosGap = config(42156, 0) != 0;
}

// The context is closed before the pools, parameters and mAppEnv go, since FFmpeg holds this
// object as its interrupt opaque until then.
FFDemuxer::~FFDemuxer() {
    // An owner that never closed still leaks nothing.
    closeContext();
    stopAudioStreamCtx(true);
    clearPools();
    // The exchange takes the request out atomically, so no other thread can pick up the same
    // pointer; deleting null does nothing.
    delete mPendingSeek.exchange(nullptr);
    av_packet_free(&mPacket);
    deleteParameters();
    delete mAppEnv;
    mAppEnv = nullptr;
}

// Empties each slot before giving up the reference, so the array does not keep a pointer to an
// object that may just have been deleted.
void FFDemuxer::deleteParameters() {
    for (StreamParameter*& parameter : mParameters) {
        StreamParameter* old = parameter;
        parameter = nullptr;
        if (old) old->giveBack(); // deleted unless a holder keeps it
    }
}

// The default passes through an unsigned type and comes back unchanged: -1 becomes the value with
// all bits set and the cast turns it into -1 again.
int64_t FFDemuxer::parentInt64(int key, int64_t defaultValue) const {
    return static_cast<int64_t>(AVSource::getInt64Value(key, static_cast<unsigned long long>(defaultValue)));
}

std::string FFDemuxer::parentString(int key) const {
    const yqbkit::String text = AVSource::getString(key);
    return std::string(text.c_str(), text.size());
}

// A demuxer without a parent counts as closed. abortRequest() then answers true, so its FFmpeg
// calls are interrupted.
int FFDemuxer::parentState() const { return parent() ? parent()->getState() : utils::AVState::kClosed; }

bool FFDemuxer::bothStarted() const { return getState() == kStateStarted && parentState() == kStateStarted; }

// Opens the input again first if key 416 is nonzero and the demuxer was stopped. If that fails,
// the demuxer is closed and the error returned; otherwise the result is 0.
int FFDemuxer::start() {
    if (parentInt(416, 0) != 0 && getState() == kStateStopped) {
        deleteParameters();
        const int result = open();
        if (result < 0) {
            DEMUX_LOGE("reopen demuxer failed when config IsStopCloseIO=1");
            close();
            return result;
        }
    }
    AVSource::start();
    // open() stored the life id it ran under. A different one now means that an input opened
    // earlier is being started for another life, so its open time is taken anew.
    const int lifeId = parentInt(450, 0);
    if (lifeId != mLifeId) {
        mOpenTime = wallMs();
        DEMUX_LOGI("avformat_open_t replay:%lld, mlifeid:%d, curLifeId:%d", static_cast<long long>(mOpenTime), mLifeId,
                   lifeId);
    }
    for (int slot = 0; slot < 2; ++slot) {
        if (!mParameters[slot]) continue;
        // The slot sits in the key's bits from 16 upwards: slot 0 asks for key 174, slot 1 for 174
        // + 65536 = 65710. getStackSize() takes the slot out of its key in the same way.
        const int capacity = parentInt(174 + (slot << 16), 0);
        // A reader that opened no queue for this slot (its stream mask left it
        // out) gives it no buffers: its packets are skipped instead of waiting
        // for a buffer that never comes.
        if (capacity <= 0) discardSlot(slot);
        startPool(slot, capacity);
        DEMUX_LOGI("start stack: %d, %d", slot, capacity);
    }
    initAudioStreamCtx(parentInt(174 + (1 << 16), 0));
    getStreamTrackInfo();
    mEof = false;
    return 0;
}

// Leaves the context open and the buffers in their pools, so that a later start() can go on with
// them. A second call returns at once.
void FFDemuxer::stop() {
    if (getState() == kStateStopped) return;
    // This block is for the log and changes nothing in the course of the stop.
    if ((config(42164, 0) > 0 && mFormatType == 1) || (mFormatType == 6 && !mQashFormatFlag)) {
        const int64_t maxPts = getMetaDataInt64Value(1, -1);
        const int64_t maxPos = getMetaDataInt64Value(0, -1);
        DEMUX_LOGE("check mp4 max pts %lld max pos %lld seek count:%lld", static_cast<long long>(maxPts),
                   static_cast<long long>(maxPos), static_cast<long long>(getSocketInt64Value(0, 0)));
    }
    // The state first: an FFmpeg call blocked under the read lock is
    // interrupted (interrupt_cb) and lets the write lock through.
    AVSource::stop();
    writeWakePipe();
    {
        // The write lock waits until the calls under the read lock have returned, so the shutdown
        // does not meet one of them in the middle of its I/O and mContext cannot be replaced
        // meanwhile.
        DemuxWriteLock lock(mContextLock);
        if (mContext && mContext->pb) zvplatform::ffext::avio_shutdown(mContext->pb, 16);
    }
    // Ends the pause between two opening attempts early; its loop then finds the state changed and
    // leaves.
    mSleep.wakeup();
    stopAudioStreamCtx(false);
    stopPools();
}

// Does nothing on a closed demuxer. Otherwise the context goes first and the buffers after it.
void FFDemuxer::close() {
    if (getState() == utils::AVState::kClosed) return;
    AVSource::close();
    closeContext();
    stopAudioStreamCtx(true);
    clearPools();
    // These values mark "not recorded yet". runAttempts() and probeStreamInfo() store a time only
    // while the mark stands, so without the reset the next opening would keep the times of this
    // one.
    mOpenTime = 0;
    mFindInfoTime = 0;
    mFirstOpenStart = -1;
    av_dict_free(&mFactMetadata);
    // Every input opened with this interrupt opaque is closed by now.
    zvplatform::ffext::zv_avio_release_reports(this);
}

// May be called repeatedly: avformat_close_input() and avio_context_free() set their pointers to
// null, and the second call finds nothing to release. Every failed attempt passes through here.
int FFDemuxer::closeContext() {
    // Declared outside the locked block so that the reference taken from mFmtContext is dropped
    // after the lock is released, and a destructor it triggers does not run under the write lock.
    Light<FmtContext> fmtContext;
    {
        DemuxWriteLock lock(mContextLock);
        if (mContext) avformat_close_input(&mContext);
        // Both updates run with mContext already null and still under the write lock, so no reader
        // gets in between the closing and the updated facts.
        updateStreamFacts(-1);
        updateContextFacts();
        // Only now: the closed demuxer used it to the end.
        fmtContext = mFmtContext;
        mFmtContext = Light<FmtContext>();
    }
    if (!mNoWakePipe) closeWakePipe();
    // FFmpeg does not free an AVIOContext supplied from outside, so it is done here, after the
    // input that read from it is closed. The buffer is freed through the context's own field
    // because FFmpeg may have replaced the one first given, and avio_context_free() does not free
    // it.
    if (mCustomIO) {
        av_freep(&mCustomIO->buffer);
        avio_context_free(&mCustomIO);
    }
    return 0;
}

// Takes over ownership: closeContext() frees the context and its buffer. It has to be set before
// open(), since each attempt passes it to FFmpeg before opening the input.
void FFDemuxer::setAVIOContextPtr(AVIOContext* pb) { mCustomIO = pb; }

// ------------------------------------------------------------ wake-up pipe

void FFDemuxer::openWakePipe() {
    // Ends left from an earlier opening are closed first, otherwise a reopen would leak two
    // descriptors.
    yqbkit::ScopedLock lock(mWakeLock);
    for (int& fd : mWakeFds) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    int fds[2];
    // Non-blocking, so that a full pipe cannot hold up stop(). If the call fails, both ends stay
    // at -1 and writeWakePipe() does nothing.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        mWakeFds[0] = fds[0];
        mWakeFds[1] = fds[1];
    }
}

// The lock keeps a descriptor from being closed while writeWakePipe() is writing to it, when its
// number could already belong to another file. Setting -1 makes a second call harmless.
void FFDemuxer::closeWakePipe() {
    yqbkit::ScopedLock lock(mWakeLock);
    for (int& fd : mWakeFds) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

void FFDemuxer::writeWakePipe() {
    if (mNoWakePipe) return;
    yqbkit::ScopedLock lock(mWakeLock);
    if (mWakeFds[1] < 0) return;
    ssize_t n;
    // Repeats the write after a signal only. A full pipe fails with EAGAIN and ends the loop,
    // which loses nothing, as the bytes already waiting make the read end readable.
    do {
        n = ::write(mWakeFds[1], "stop", 4);
    } while (n < 0 && errno == EINTR);
}

// ------------------------------------------------------------ format choice

int FFDemuxer::setFormatType(const AVInputFormat* probed) {
    int type = 0;
    const std::string forced = parentString(30031);
    if (!forced.empty()) {
        if (forced == "avph") {
            type = 8;
        } else if (forced == "cmaf") {
            type = 3;
        } else if (forced == "drevo") {
            type = 9;
        } else if (forced == "lls") {
            type = 10;
        } else if (forced == "live") {
            type = 11;
        } else if (forced == "hls" || forced == "tsl") {
            type = 4;
        }
    } else if (startsWith(mUrl, "mem://")) {
        if (startsWith(mUrl, "mem://qash")) {
            type = 6;
        } else if (startsWith(mUrl, "mem://hls")) {
            type = 4;
        }
    } else if (probed && probed->name) {
        const char* name = probed->name;
        if (startsWithNoCase(name, "dash")) {
            type = 5;
        } else if (startsWithNoCase(name, "hls")) {
            type = 4;
        } else if (startsWithNoCase(name, "qash")) {
            type = 6;
        } else if (startsWithNoCase(name, "mov")) {
            type = 1;
        } else if (startsWithNoCase(name, "flv")) {
            type = 2;
        } else if (startsWithNoCase(name, "mp3")) {
            type = 7;
        } else if (startsWithNoCase(name, "webrtc")) {
            type = 10;
        }
    }
    // Stored at the parent too, where callers read the type back through key 243 straight after
    // this call.
    if (AVSource* p = parent()) p->setIntValue(243, type);
    return type;
}

// Null means that no particular demuxer is named. For types 6, 8 and 9 runAttempts() takes it as a
// missing demuxer and fails the attempt instead of letting FFmpeg guess.
const AVInputFormat* FFDemuxer::format_probe(int type) const {
    switch (type) {
    case 6: return ffmpeg::qash_iformat();
    case 8: return zvplatform::ffext::zv_find_input_format("avph");
    case 9: return zvplatform::ffext::zv_find_input_format("drevo");
    case 10: {
        // The key carries the address of an AVInputFormat as an integer. Both -1, the default, and
        // 0 mean that none was registered; any other value is used as a pointer and must stay
        // valid as long as the input.
        const int64_t external = parentInt64(1119, -1);
        if (external == -1 || external == 0) return nullptr;
        const auto* format = reinterpret_cast<const AVInputFormat*>(static_cast<intptr_t>(external));
        DEMUX_LOGI("VesnIX has registered external demuxer, using it(%p)", static_cast<const void*>(format));
        return format;
    }
    default: return nullptr;
    }
}

// ------------------------------------------------------------------ opening

bool FFDemuxer::checkErrorCode(int error) const {
    // The codes for which runAttempts() gives up at once instead of trying again.
    switch (error) {
    case AVERROR_HTTP_BAD_REQUEST:
    case AVERROR_HTTP_UNAUTHORIZED:
    case AVERROR_HTTP_FORBIDDEN:
    case AVERROR_HTTP_NOT_FOUND:
    case AVERROR_HTTP_OTHER_4XX:
    case AVERROR_HTTP_SERVER_ERROR:
    case AVERROR_DECODER_NOT_FOUND:
    case AVERROR_DEMUXER_NOT_FOUND:
    case AVERROR_PROTOCOL_NOT_FOUND:
    case AVERROR_PATCHWELCOME:
    case FFERRTAG('H', 'V', 'I', 'D'):
    case FFERRTAG('H', 'T', 'Y', 'P'):
    case kErrorBuild59978:
    case FFERRTAG('D', 'O', 'F', ' '):
    case FFERRTAG('D', 'D', 'F', ' '):
        return true;
    default:
        return false;
    }
}

// Asks three places: the result itself, if key 42124 allows it, the code in the parent's key 191,
// and the HTTP error of the last attempt. With key 42124 at 0 a "not found" answer still ends the
// retries through mAttemptHttpError, while a missing decoder does so only if key 191 reports a
// listed code.
bool FFDemuxer::checkErrorCode2(int error) const {
    if (config(42124, 0) != 0 && checkErrorCode(error)) return true;
    return checkErrorCode(parentInt(191, -1)) || checkErrorCode(mAttemptHttpError);
}

// FFmpeg calls this repeatedly while it blocks; a nonzero answer ends the call with AVERROR_EXIT.
// It may run while the read lock is held, so it must not take the context lock.
int FFDemuxer::interrupt_cb(void* opaque) {
    const auto* demuxer = static_cast<const FFDemuxer*>(opaque);
    return demuxer && demuxer->abortRequest() ? 1 : 0;
}

// Called from inside blocking I/O, therefore it just reads states and atomics and returns.
bool FFDemuxer::abortRequest() const {
    const int timeoutMs = mOpenTimeoutMs.load(std::memory_order_relaxed);
    const int64_t attemptStart = mAttemptStart.load(std::memory_order_relaxed);
    // The limit holds during an opening attempt only, as mAttemptStart is 0 at other times. With
    // 5000 ms the call goes on at exactly 5000 and is ended from 5001.
    if (timeoutMs > 0 && attemptStart != 0 && monotonicMs() - attemptStart > timeoutMs) return true;
    if (getState() != kStateStarted || parentState() != kStateStarted) return true;
    return mInterruptIO.load(std::memory_order_relaxed);
}

// Decides which of the two pool families the demuxer uses; startPool(), resizePool() and recycle()
// follow mEnableStack2. Settings are single bits: key 33 with the value 5 has bit 0x4 set and
// selects the second family, the value 3 does not.
void FFDemuxer::configurePools() {
    ZVGlobalConfig* global = ZVGlobalConfig::singleton();
    mEnableStack2 = (global->getIntValue(33, 0) & 0x4) != 0;
    const bool enableSlicePool = (global->getIntValue(37, 0) & 0x2) != 0;
    const int poolSize = global->getIntValue(39, 0);
    if (mEnableStack2) {
        yqbkit::RefPtr<utils::AVSlicePool<FFPktBuffer>> pool;
        if (enableSlicePool) {
            pool = &utils::AVSlicePool<FFPktBuffer>::getSlicePool();
            // A negative size would turn into a huge unsigned number, so it is passed as 0.
            pool->setPoolSize(poolSize > 0 ? static_cast<unsigned long>(poolSize) : 0);
        }
        for (utils::AVStack2<FFPktBuffer>& stack : mStacks2) {
            stack.setSliceCapacity(kChunkSize);
            if (pool) stack.setSlicePool(pool);
        }
    }
    DEMUX_LOGI("mEnableStack2:%d, enableSlicePool:%d, poolSize:%d", mEnableStack2 ? 1 : 0, enableSlicePool ? 1 : 0,
               poolSize);
    DEMUX_LOGI("Enable Audio Seeking no-accurate:%d, mEnableVC2HEAACV2SampleNumberAdapter:%d", mAudioSeekInaccurate,
               mEnableVC2HEAACV2SampleNumberAdapter);
}

// Returns 0 with the context open and the state started, or a negative error after failOpen() has
// released the context. The settings are read before the attempts because abortRequest() needs the
// time limit from the first blocking call on.
int FFDemuxer::open() {
    DEMUX_LOGI("start");
    const int allowance499494 = parentInt(25210, 1);
    int timeoutUs = parentInt(25003, 5000000);
    mInterruptIOEnabled = parentInt(25141, 0) != 0;
    mInterruptIOConfig = config(42153, 0) != 0;
    mPreloadGearEnabled = parentInt(25204, 0);
    mAudioSeekInaccurate = parentInt(25323, 0);
    mOpenTimeoutMs = timeoutUs / 1000;
    mNoWakePipe = config(49049, 0) == 2;
    // Replaces the time limit of key 25003. timeoutUs changes along with it, since runAttempts()
    // derives the wait between attempts from it.
    if (config(42011, 0) == 1) {
        timeoutUs = config(42012, 5000000);
        mOpenTimeoutMs = timeoutUs / 1000;
    }
    mEnableVC2HEAACV2SampleNumberAdapter = config(42400, 1);
    mFrameRateCheck = config(42151, 0);
    mDurationByIdConfig = config(42606, 0);
    mPictureFormatCheck = parentInt(498, 0);
    mLoopCount = 0;
    configurePools();

    mReopening = false;
    mLifeId = parentInt(450, 0);
    if (!mNoWakePipe) openWakePipe();
    {
        // A reopen (start after stop) finds the earlier input still open.
        DemuxWriteLock lock(mContextLock);
        if (mContext) avformat_close_input(&mContext);
        updateStreamFacts(-1);
        updateContextFacts();
    }

    // Passed on by reference: runAttempts() sets it for types 8 and 9, and the lines after the
    // opening may change it again.
    bool skipProbe = parentInt(295, 0) != 0;
    const int result = runAttempts(timeoutUs, allowance499494, skipProbe);
    if (result < 0) return failOpen(result);

    {
        DemuxReadLock lock(mContextLock);
        if (mContext) {
            // Reading the header may have reached the end of the data; with the mark left
            // standing, later reads could report the end without trying the input.
            if (mContext->pb) mContext->pb->eof_reached = 0;
            // With the input open the type can follow from the format FFmpeg settled on, where an
            // ordinary address gave 0 before. The value read back from key 243 is the one that
            // counts.
            setFormatType(mContext->iformat);
            mFormatType = parentInt(243, mFormatType);
            // Key 25141 takes effect for type 1 only. Types 5 and 6 take config 42153 instead, and
            // all others run without it.
            if (mFormatType != 1) mInterruptIOEnabled = false;
            if ((mFormatType == 5 || mFormatType == 6) && mContext->iformat) {
                mInterruptIOEnabled = mInterruptIOConfig;
                skipProbe = true;
            }
            // Makes FFmpeg attach each stream's global side data to the next packet of that
            // stream.
            av_format_inject_global_side_data(mContext);
        }
    }

    // These two lines overrule earlier decisions to skip the probe, so they have to come last. For
    // type 5 the probe was switched off above, and a nonzero key 498 switches it on again; type 6
    // is exempt from that key.
    if (mFormatType == 4 || mFormatType == 7) skipProbe = false;
    if (mFormatType != 6 && parentInt(498, 0) != 0) skipProbe = false;
    bool probed = false;
    if (!skipProbe && bothStarted()) {
        DEMUX_LOGI("start avformat_find_stream_info");
        const int probe = probeStreamInfo();
        probed = true;
        if (probe < 0) {
            DEMUX_LOGE("find stream info error ret: %d", probe);
            return failOpen(kErrorNoStream);
        }
    }

    DEMUX_LOGI("end");
    int discovered;
    {
        // Declared before the lock and so destroyed after it: reports made in initMediaInfo() are
        // collected and delivered once the context lock is free. Swapping the two lines would call
        // the holder under the lock.
        ReportDeferral reports(*this);
        DemuxReadLock lock(mContextLock);
        discovered = initMediaInfo();
    }
    if (discovered < 0) {
        // If the streams were already probed, a second probe would bring nothing new. If the probe
        // was skipped, it is made up for here; its result is not looked at, because the second
        // initMediaInfo() decides.
        if (probed) return failOpen(kErrorNoStream);
        if (bothStarted()) probeStreamInfo();
        {
            ReportDeferral reports(*this);
            DemuxReadLock lock(mContextLock);
            discovered = initMediaInfo();
        }
        if (discovered < 0) return failOpen(kErrorNoStream);
    }
    // Outside the context lock: the holder calls the outside module's listener.
    if (mFormatType == 1) sendEvent(1001, static_cast<long>(mMdatPos), 0, nullptr, nullptr);

    if (parentInt(25202, 1) == 0 && mFormatType == 4 && mParameters[0]) mLiveHlsWithVideo = 1;
    if (config(42710, 0) == 1) logOpenStatistics();
    if (!mSegmentProtocol && parentInt(25137, 0) != 0) {
        DemuxReadLock lock(mContextLock);
        if (mContext && mContext->pb) {
            DEMUX_LOGI("disable short seek:%d pb:%p", parentInt(25137, 0), static_cast<void*>(mContext->pb));
            // Stock FFmpeg keeps the short-seek callback inside its I/O layer:
            // the "disable_short_seek" option is what reaches it.
            DEMUX_LOGI("short seek get is null");
        }
    }

    DEMUX_LOGI("end");
    // A stop that came during the opening turns the success into a failure, so no context is left
    // open for an owner that has already given up.
    if (getState() == kStateStarted) {
        sendParameter(4, 2, nullptr, 0.0f);
        DEMUX_LOGI("open file end.");
        return 0;
    }
    DEMUX_LOGE("Could not open input file '%s'", utils::av_url_for_log(mUrl).c_str());
    return failOpen(-1);
}

// Each pass builds a new context and new options, opens without holding the lock, and then
// publishes the result in mContext. A failure is cleaned up before the decision on another pass,
// so no attempt inherits a half-open input.
int FFDemuxer::runAttempts(int timeoutUs, int allowance499494, bool& skipProbe) {
    int budget = kRetryBudget;
    const int64_t retryWaitUs = std::max<int64_t>(timeoutUs, kMinRetryWaitUs) / 3;
    const AVInputFormat* chosen = nullptr;
    const int key25138 = parentInt(25138, -1);
    std::string openCause;
    for (;;) {
        budget = mRetryEnabled != 0 ? budget - 1 : 0;
        // Has to come before the opening: abortRequest() answers true unless the state is started,
        // and would interrupt the first I/O call.
        setState(kStateStarted);

        AVFormatContext* ctx = avformat_alloc_context();
        AVDictionary* options = setOptions();
        // Stands if no context could be allocated; that case takes the same path as a failed
        // opening.
        int result = AVERROR(ENOMEM);
        if (ctx) {
            // FFmpeg 5.1 keeps packet side data as it is: no flag to ask for it.
            avformat_network_init();
            // Stock FFmpeg's interrupt record has no member for the wake-up
            // pipe: stop() ends blocked calls through interrupt_cb.
            ctx->interrupt_callback.callback = &FFDemuxer::interrupt_cb;
            ctx->interrupt_callback.opaque = this;
            if (parentInt(25202, 1) == 0) {
                DEMUX_LOGI("living mode");
                if (AVSource* p = parent()) p->setIntValue(25156, 1);
                if (key25138 == 1) ctx->fps_probe_size = parentInt(610, 3);
            }
            if (mCustomIO) {
                // FFmpeg reads from a context set before the opening and does not open the address
                // itself.
                ctx->pb = mCustomIO;
                DEMUX_LOGI("set context->bp: %p", static_cast<void*>(mCustomIO));
            }
            DEMUX_LOGI("path:%s", utils::av_url_for_log(mUrl).c_str());
            // Starts the time limit that abortRequest() applies; it is switched off again after
            // the attempt.
            mAttemptStart = monotonicMs();

            mFormatType = setFormatType(nullptr);
            mFormatType = parentInt(243, mFormatType);
            if (mFormatType == 3 || mFormatType == 8 || mFormatType == 9) {
                // The value is the address of this very dictionary and is meaningful only as long
                // as the dictionary exists.
                const std::string address = numberText(reinterpret_cast<uintptr_t>(options));
                av_dict_set(&options, "avio_opts", address.c_str(), 0);
                DEMUX_LOGI("ffmpeg set avio_opts %s", address.c_str());
            }

            const AVInputFormat* fmt = chosen;
            bool ownIo = false; // the live demuxers open their own I/O
            bool missing = false;
            if (mFormatType == 6) {
                fmt = format_probe(6);
                missing = fmt == nullptr;
                Light<FmtContext> made;
                if (config(42131, 0) != 0) {
                    DEMUX_LOGI("QashEventContext");
                    made = Light<FmtContext>(new QashEventContext(ctx, this));
                } else {
                    DEMUX_LOGI("QashFmtContext");
                    made = Light<FmtContext>(new QashFmtContext(ctx, this));
                }
                // Outlives the locked block, so the context of an earlier attempt is released
                // outside the lock.
                Light<FmtContext> earlier;
                {
                    DemuxWriteLock lock(mContextLock);
                    earlier = mFmtContext;
                    mFmtContext = made;
                }
                // The lambda captures nothing, so the callback does not depend on the lifetime of
                // this demuxer. It applies the check openContext() makes to the whole input to a
                // child context with its own check text.
                made->setContentCheck([](const char* text, AVFormatContext* child) {
                    FFCheckInfo check(text ? yqbkit::String(text, std::strlen(text)) : yqbkit::String());
                    return check.validate(child);
                });
            } else if (mFormatType == 9) {
                const AVPlayerLink* link = AVPlayerLink::get();
                const void* abr = link ? link->liveAbrDummyTable() : nullptr;
                if (parentInt(328, 0) == 1 && abr) {
                    av_dict_set(&options, "abr", numberText(reinterpret_cast<uintptr_t>(abr)).c_str(), 0);
                }
                av_dict_set(&options, "req_params", parentString(30036).c_str(), 0);
                av_dict_set_int(&options, "drevo_fast_open", parentInt(25058, 0), 0);
                av_dict_set_int(&options, "live_abr_check_enhance", parentInt(25059, 0), 0);
                av_dict_set_int(&options, "live_abr_method", parentInt(25061, 0), 0);
                av_dict_set_int(&options, "startup_abr_enabled", parentInt(25065, 0), 0);
                av_dict_set_int(&options, "close_io_immediately", parentInt(25072, 0), 0);
                av_dict_set_int(&options, "drevo_shutdown_in_stop", config(42111, 0), 0);
                av_dict_set_int(&options, "close_input_after_reopen_demuxer_failed", 0, 0);
                av_dict_set_int(&options, "pre_switch_enabled", config(42169, 0), 0);
                av_dict_set_int(&options, "pre_switch_pts_gap_upper_bound", config(42172, 0), 0);
                fmt = format_probe(9);
                DEMUX_LOGI("ffmpeg input format:%p", static_cast<const void*>(fmt));
                ownIo = true;
                DEMUX_LOGI("KeyIsPlayTypeSI:%d, KeyIsEnableFLVABRSI:%d", parentInt(25202, 1), parentInt(328, 0));
                skipProbe = true;
            } else if (mFormatType == 8) {
                struct Row {
                    const char* name;
                    int key;
                    int defaultValue;
                };
                // Option name, parent key, and the value used when the parent has no entry. All of
                // them are set at each attempt, because FFmpeg gets a new dictionary every time.
                static const Row kRows[] = {
                    {"avph_video_probesize", 25040, 4096},
                    {"avph_video_max_analyze_duration", 25041, 100000},
                    {"avph_audio_probesize", 25042, 4096},
                    {"avph_audio_max_analyze_duration", 25043, 100000},
                    {"avph_open_video_first", 25044, 1},
                    {"avph_max_av_diff", 25045, 10000},
                    {"avph_enable_auto_reopen", 25046, 0},
                    {"avph_reopen_video_diff_threshold", 25051, 15000},
                    {"avph_exit_when_too_large_av_diff", 25050, 1},
                    {"avph_read_retry_count", 25052, 100},
                    {"avph_read_error_exit", 25053, 1},
                    {"skip_find_unnecessary_stream", 25054, 0},
                    {"avph_dns_parse_enable", 25055, 0},
                    {"avph_dns_parse_timeout", 25056, 2000000},
                };
                for (const Row& row : kRows) av_dict_set_int(&options, row.name, parentInt(row.key, row.defaultValue), 0);
                fmt = format_probe(8);
                DEMUX_LOGI("ffmpeg input format:%p", static_cast<const void*>(fmt));
                ownIo = true;
                skipProbe = true;
            } else if (!chosen && startsWith(mUrl, "mem://hls")) {
                fmt = zvplatform::ffext::zv_find_input_format("hls");
                av_dict_set(&options, "correct_ts_overflow", "0", 0);
            }
            // A live demuxer that is not registered would be handed a
            // context without any input to read.
            if (ownIo && !fmt) missing = true;
            // A retry begins with the format of this attempt. Null leaves the choice to FFmpeg
            // again.
            chosen = fmt;

            // Keeps the start of the first attempt through all retries; close() sets the mark
            // back.
            if (mFirstOpenStart == -1) mFirstOpenStart = wallMs();
            if (config(42088, 0) != 0) {
                DEMUX_LOGI("ffmpeg enable fast seek");
                ctx->flags |= AVFMT_FLAG_FAST_SEEK;
            }
            setThirdPartyOptions(options);
            // Comes after the other options are complete, so the nested inputs of type 6 are given
            // the same set.
            if (mFormatType == 6 && mFmtContext) mFmtContext->setOpenOptions(options);
            if (missing) {
                // FFmpeg has not seen this context yet, so it is freed here. The null pointer is
                // then published like that of a failed opening.
                avformat_free_context(ctx);
                ctx = nullptr;
                result = AVERROR_DEMUXER_NOT_FOUND;
            } else {
                if (ownIo) {
                    // The callback reports success without opening anything. openContext() also
                    // recognises these demuxers by this pointer and calls FFmpeg directly for
                    // them.
                    ctx->io_open = nestedIoOpen;
                    ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
                }
                // Holds the id of the opening thread for exactly the duration of a type 6 opening;
                // the empty id afterwards matches no running thread.
                if (mFormatType == 6) mOpeningThread.store(std::this_thread::get_id());
                zvplatform::ffext::OpenCauseCapture capture;
                result = openContext(&ctx, fmt, &options);
                mOpeningThread.store(std::thread::id());
                if (result < 0) openCause = capture.cause();
            }
        }
        {
            // The context was a local variable until now. The opening may block for seconds, and
            // stop() could not take the write lock if it were held all that time.
            DemuxWriteLock lock(mContextLock);
            mContext = ctx;
            mLastReadUs.clear();
            mSetAside.clear();
            updateStreamFacts(-1, true);
            updateContextFacts();
        }
        // Zero ends the time limit; otherwise later reads would be interrupted once the opening's
        // time had passed.
        mAttemptStart = 0;
        // FFmpeg leaves the options it did not recognise in the dictionary, and they belong to the
        // caller.
        av_dict_free(&options);
        if (result >= 0) {
            if (mOpenTime == 0) {
                mOpenTime = wallMs();
                DEMUX_LOGI("avformat_open_t:%lld", static_cast<long long>(mOpenTime));
            }
            mReopening = false;
            return result;
        }

        // A failed attempt.
        closeContext();
        // Reset to -1 for other errors, so that the HTTP code of an earlier attempt does not end
        // the retries of this one.
        mAttemptHttpError = isHttpError(result) ? result : -1;
        // The order matters: each later condition can only withdraw the permission, and the
        // allowance is reduced only if the earlier ones have granted the retry.
        bool retry = parentInt(25151, 0) != 0 && !checkErrorCode2(result) && result != kErrorNotRetried;
        if (retry && (result == kErrorHijackVid || result == kErrorHijackType)) retry = config(42057, 0) != 0;
        if (retry && result == kErrorRetryAllowance) retry = allowance499494-- > 0;
        if (retry) {
            if (parentState() == kStateStarted && budget >= 0) {
                // From 1666666 microseconds the loop makes 166 pauses of 10 ms and leaves with
                // 6666 over. It ends sooner when the demuxer or its parent is no longer started.
                int64_t remainingUs = retryWaitUs;
                while (bothStarted() && remainingUs > kRetryStepUs) {
                    mSleep.sleep(kRetryStepUs / 1000, nullptr);
                    remainingUs -= kRetryStepUs;
                }
            }
            // Looks at the state again because a stop may have come during the wait; the loop then
            // ends with the error of the last attempt.
            if (budget >= 0 && getState() == kStateStarted) {
                DEMUX_LOGI("try reset to open");
                mReopening = true;
                continue;
            }
        }
        char message[AV_ERROR_MAX_STRING_SIZE] = {};
        av_strerror(result, message, sizeof(message));
        DEMUX_LOGE("ffmpeg format error.code:%d,message:%s", result, message);
        // After a stop the error is merely the trace of the interruption, and no cause is recorded
        // for it.
        if (getState() == kStateStarted) {
            noteFailureCause(openFailureText(result, openCause, mUrl && std::strstr(mUrl, "://") != nullptr));
        }
        return result;
    }
}

// The cause goes to the wrapper of the calling thread, so this has to run on the thread that is
// opening. Without a wrapper it is dropped.
void FFDemuxer::noteFailureCause(const std::string& cause) {
    if (cause.empty()) return;
    if (yqbkit::RefPtr<AVOsWrapper> wrapper = AVBaseThread::getTlsOsWrapper()) wrapper->noteFailureCause(cause);
}

// Joins the captured cause and FFmpeg's words for the code. For a 404 answer the cause "refused"
// becomes "refused (Server returned 404 Not Found)"; for EIO it stays "refused". A local file that
// is missing, without a cause, gives "No such file or directory". An empty text means there is
// nothing worth telling.
std::string FFDemuxer::openFailureText(int result, const std::string& cause, bool url) {
    // A bare system error of a URL's open is the protocol's own choice of
    // code (a refused range answer gives EPERM): no cause by itself. A
    // file's is the system's answer.
    if (cause.empty() && url && result < 0 && result > -4096) return std::string();
    char words[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(result, words, sizeof(words));
    // FFmpeg's words for a code it has none for, and for any I/O failure,
    // say nothing a named cause does not.
    // Nor does the interrupt that ends an open at its time limit.
    const bool plain = result == AVERROR(EIO) || result == AVERROR_EXIT || std::strncmp(words, "Error number ", 13) == 0;
    // EIO keeps its words here, since for a file they are the only hint there is; an interruption
    // or an unnamed code yields nothing.
    if (cause.empty()) return plain && result != AVERROR(EIO) ? std::string() : std::string(words);
    if (plain || cause.find(words) != std::string::npos) return cause;
    return cause + " (" + words + ")";
}

// Returns the error it was given, so that open() can release and leave in one statement. After a
// failed runAttempts() the context is already closed, and closing again has no effect.
int FFDemuxer::failOpen(int error) {
    if (!mNoWakePipe) closeWakePipe();
    closeContext();
    return error;
}

// Holds the read lock for the whole probe, which may take long; a stop gets through because
// interrupt_cb() ends the probe. The facts are updated even after an error, as the probe may have
// found some streams by then. Without a context the result is -1.
int FFDemuxer::probeStreamInfo() {
    if (mMetrics) mMetrics->playbackStage.store(5, std::memory_order_relaxed);
    int result = -1;
    {
        DemuxReadLock lock(mContextLock);
        if (mContext) result = avformat_find_stream_info(mContext, nullptr);
        updateStreamFacts(-1, true);
        updateContextFacts();
    }
    // Records the end of the first probe; a second one in the same opening does not move it.
    if (mFindInfoTime == 0) mFindInfoTime = wallMs();
    return result;
}


void FFDemuxer::logOpenStatistics() {
    if (!mMetrics) return;
    DemuxReadLock lock(mContextLock);
    if (!mContext) return;
    // The per-stream open statistics are the build's own; stock FFmpeg has none.
    mMetrics->value1193.store(mContext->start_time, std::memory_order_relaxed);
}

// Returns FFmpeg's result, or a hijack code where the conversion knows one. runAttempts() relies
// on this to recognise hijack errors and to apply their own retry setting.
int FFDemuxer::openContext(AVFormatContext** ctx, const AVInputFormat* fmt, AVDictionary** options) {
    if ((avformat_version() >> 16) == 58 && mMetrics) mMetrics->flag12.store(1, std::memory_order_relaxed);
    std::unique_ptr<FFCheckInfo> check;
    yqbkit::String checkText = AVSource::getString(30013);
    if (!checkText.empty()) {
        // Built before the opening, because the build has to be asked for the version-e result in
        // the options. The comparison itself waits until the context is open.
        check.reset(new FFCheckInfo(std::move(checkText)));
        const int length = config(46002, 0);
        if (check->isNeedtoCalcVersionE() && length > 4) {
            av_dict_set_int(options, "hijack_version_e_check_length", length, 0);
        }
    }
    const bool closeOnFailedCheck = parentInt(25164, 0) != 0;

    // Without a URL the open fails in FFmpeg, which takes no null name.
    const char* url = mUrl ? mUrl : "";
    // Read before the call, because a failed opening frees the context.
    const bool ownIo = (*ctx)->io_open == nestedIoOpen;
    const int result = ownIo ? avformat_open_input(ctx, url, fmt, options)
                             : zvplatform::ffext::zv_avformat_open_input(ctx, url, fmt, options);
    if (mMetrics) {
        const bool extended = result >= 0 && *ctx && zvplatform::ffext::zv_input_format_has_extension((*ctx)->iformat);
        mMetrics->value1148.store(extended ? 1 : 0, std::memory_order_relaxed);
    }
    if (result < 0) {
        mHijackCode = ffmpeg::FFmpegError::convertFFmpegHijackToZVHijack(result);
        if (mHijackCode != 0) {
            DEMUX_LOGE("format hijack fail");
            return mHijackCode;
        }
        return result;
    }

    // Remains usable for the check below without going through the caller's pointer.
    AVFormatContext* const opened = *ctx;
    if (mMetrics) {
        const int64_t received = mFormatType == 6 ? metadataInt64(opened->metadata, "data_read_at_open", 0)
                                                  : zvplatform::ffext::avio_recved(opened->pb);
        mMetrics->value421.store(received, std::memory_order_relaxed);
    }
    // A code that the demuxer itself put into the metadata takes precedence, and the check is not
    // run then. An entry without a value counts as 0, as no match.
    if (const AVDictionaryEntry* code = av_dict_get(opened->metadata, "hijack_code", nullptr, 0)) {
        mHijackCode = ffmpeg::FFmpegError::convertFFmpegHijackToZVHijack(std::atoi(code->value ? code->value : "0"));
    } else if (check) {
        mHijackCode = ffmpeg::FFmpegError::convertFFmpegHijackToZVHijack(check->validate(opened));
        // Only with key 25164 does a failed check fail the opening. Otherwise the code stays in
        // mHijackCode and the opening counts as successful.
        if (mHijackCode != 0 && closeOnFailedCheck) {
            DEMUX_LOGE("demuxer hijack fail");
            avformat_close_input(ctx);
            return mHijackCode;
        }
    }
    return result;
}

// -------------------------------------------------------------------- pools

void FFDemuxer::discardSlot(int slot) {
    // Slot 0 is video and slot 1 audio. All streams of the type are switched off, and
    // av_read_frame() then no longer returns their packets.
    const AVMediaType type = slot == 0 ? AVMEDIA_TYPE_VIDEO : AVMEDIA_TYPE_AUDIO;
    DemuxWriteLock lock(mContextLock); // the streams' discard flags change
    if (!mContext) return;
    for (unsigned i = 0; i < mContext->nb_streams; ++i) {
        AVStream* stream = mContext->streams[i];
        if (stream->codecpar->codec_type == type) stream->discard = AVDISCARD_ALL;
    }
    DEMUX_LOGI("stream slot %d not taken, its packets are skipped", slot);
}

void FFDemuxer::startPool(int slot, int capacity) {
    if (slot < 0 || slot >= kSlotCount) return;
    if (mEnableStack2) {
        initStack2(mStacks2[slot], capacity);
    } else {
        initStack(mStacks[slot], capacity);
    }
}

// Fills the pool up to the wanted number and never shrinks it. With a maximum of 10 and 6 buffers
// present, a wish for 8 adds 2 without new room; a wish for 12 enlarges the room and adds 6.
void FFDemuxer::initStack(utils::AVStack<AVBuffer*>& stack, int capacity) {
    const int wanted = std::max(capacity, 0);
    const int current = std::max(stack.maximum(), stack.count());
    if (current <= 0 || current < wanted) {
        stack.setMaximum(wanted);
        stack.allocCaches(wanted);
    }
    while (stack.count() < wanted) {
        AVBuffer* buffer = new FFPktBuffer();
        if (stack.push_l(buffer, true) != 0) break;
    }
    // Also needed on a restart, because stopPools() has closed the pool.
    stack.open();
}

// The limit is set before filling. With 5 buffers present and 8 wanted, 3 are added.
void FFDemuxer::initStack2(utils::AVStack2<FFPktBuffer>& stack, int capacity) {
    const uint64_t wanted = static_cast<uint64_t>(std::max(capacity, 0));
    stack.setMaxCount(wanted);
    const uint64_t held = stack.size();
    if (held < wanted) stack.fill(wanted - held);
    stack.open();
}

// Adds the difference between the old and the new size, however many buffers are present at the
// moment: those in use come back through recycle(). Growing from 10 to 16 adds 6, and a smaller
// wish changes nothing.
void FFDemuxer::expandStackCapacity(utils::AVStack<AVBuffer*>& stack, int capacity) {
    const int old = std::max(stack.maximum(), stack.count());
    if (capacity <= old) return;
    stack.setMaximum(capacity);
    stack.allocCaches(capacity);
    for (int i = old; i < capacity; ++i) {
        AVBuffer* buffer = new FFPktBuffer();
        if (stack.push_l(buffer, true) != 0) break;
    }
}

// Compares limits, where initStack2() compares with the buffers present, because this may run
// while buffers are in use. From 10 to 16 it adds 6; from 10 to 4 it just lowers the limit.
void FFDemuxer::changeStack2Capacity(utils::AVStack2<FFPktBuffer>& stack, int capacity) {
    const uint64_t wanted = static_cast<uint64_t>(std::max(capacity, 0));
    const uint64_t old = stack.maxCount();
    stack.setMaxCount(wanted);
    if (wanted > old) stack.fill(wanted - old);
}

// The slot must lie between 0 and kSlotCount - 1; it is used as an index without a check.
void FFDemuxer::resizePool(int slot, int capacity) {
    if (mEnableStack2) {
        changeStack2Capacity(mStacks2[slot], capacity);
    } else {
        expandStackCapacity(mStacks[slot], capacity);
    }
}

// Closes the pools but keeps their buffers; the next startPool() opens them again.
void FFDemuxer::stopPools() {
    for (int slot = 0; slot < kSlotCount; ++slot) {
        if (mEnableStack2) {
            mStacks2[slot].close();
        } else {
            mStacks[slot].close();
        }
    }
}

// Empties both families, as configurePools() may have chosen the other one since the buffers were
// put in.
void FFDemuxer::clearPools() {
    for (int slot = 0; slot < kSlotCount; ++slot) {
        mStacks2[slot].clear();
        mStacks[slot].clear();
    }
}

// Bits 16 to 19 of the key name the slot: 65710 >> 16 gives 1. The default is returned only for a
// slot that does not exist.
int FFDemuxer::getStackSize(int key, int defaultValue) const {
    const int slot = (key >> 16) & 0xf;
    if (slot >= kSlotCount) return defaultValue;
    if (mEnableStack2) return static_cast<int>(const_cast<utils::AVStack2<FFPktBuffer>&>(mStacks2[slot]).size());
    return mStacks[slot].count();
}

// Gives 0 if someone is waiting for a buffer while the pool is empty, and -1 if not. Both
// conditions are needed, because a waiter may not have woken yet when a buffer has just come back.
int FFDemuxer::getStackBufferBlockStatus(int key, int defaultValue) const {
    const int slot = (key >> 16) & 0xf;
    if (slot >= kSlotCount) return defaultValue;
    if (mEnableStack2) {
        auto& stack = const_cast<utils::AVStack2<FFPktBuffer>&>(mStacks2[slot]);
        return stack.waitingReaders() > 0 && stack.size() == 0 ? 0 : -1;
    }
    return mStacks[slot].isWaiting() && mStacks[slot].count() == 0 ? 0 : -1;
}

// Takes the buffer over in any case: it goes back to the pool of the slot stored under its key 3,
// or is deleted if it is no packet buffer or names no valid slot. Only null gives -1.
int FFDemuxer::recycle(AVBuffer* buffer) {
    if (!buffer) return -1;
    FFPktBuffer* packet = FFPktBuffer::from(buffer);
    const int slot = packet ? packet->getIntValue(3, -1) : -1;
    // Cleared first, so a buffer resting in the pool or being deleted does not refer back to its
    // recycler.
    buffer->setRecycle(nullptr);
    if (!packet || slot < 0 || slot >= kSlotCount) {
        delete buffer;
        return 0;
    }
    if (mEnableStack2) {
        mStacks2[slot].push(packet, true);
    } else {
        AVBuffer* item = packet;
        mStacks[slot].push_l(item, true);
    }
    return 0;
}

// ------------------------------------------------------- stream operations

int FFDemuxer::asyncOpenRepresentation(const void* data, unsigned long size) {
    if (size == 0 || !data) return -1;
    // The read lock keeps the context from being closed during the call; the same holds for the
    // two methods below.
    DemuxReadLock lock(mContextLock);
    if (!mContext) return -1;
    // The data comes with a length and need not end in a zero byte, so a terminated copy is made
    // for the C interface.
    const std::string text(static_cast<const char*>(data), size);
    return ffmpeg::qash_async_open_representation(mContext, text.c_str());
}

int FFDemuxer::asyncSwitchStream(const void* data, unsigned long size) {
    if (size == 0 || !data) return -1;
    DemuxReadLock lock(mContextLock);
    if (!mContext) return -1;
    const std::string text(static_cast<const char*>(data), size);
    return ffmpeg::qash_async_switch_stream(mContext, text.c_str());
}

int FFDemuxer::setDownloadThreadPriority(int, int priority) {
    DemuxReadLock lock(mContextLock);
    if (!mContext) return -1;
    return ffmpeg::qash_set_download_thread_priority(mContext, priority);
}

// ---------------------------------------------------- reports and callbacks

void FFDemuxer::sendEvent(int type, long a, long b, void* p, const char* text) {
    // Without a holder or a link the event is dropped. The call leaves this module, so the context
    // lock must not be held.
    const long holder = AVSource::getPtrValue(909);
    const AVPlayerLink* link = AVPlayerLink::get();
    if (holder && link) link->holderSendEvent(holder, type, a, b, p, text);
}

// The innermost deferral of the current thread; reports of other threads are not held back by it.
thread_local FFDemuxer::ReportDeferral* FFDemuxer::sDeferral = nullptr;

// Deferrals form a chain through mOuter and must end in reverse order, which local variables
// ensure.
FFDemuxer::ReportDeferral::ReportDeferral(FFDemuxer& demuxer) : mDemuxer(demuxer), mOuter(sDeferral) {
    sDeferral = this;
}

// Leaves the chain first, so a report that a listener triggers during delivery does not land in
// the list being walked. The delivery keeps the order in which the reports arrived.
FFDemuxer::ReportDeferral::~ReportDeferral() {
    sDeferral = mOuter;
    for (const Report& r : mReports) mDemuxer.deliverParameter(r.key, r.value, r.name, r.f);
}

void FFDemuxer::sendParameter(int key, int value, const char* name, float f) {
    // Searches outwards for a deferral of this very demuxer, because on the same thread one
    // belonging to another demuxer may lie further in.
    for (ReportDeferral* d = sDeferral; d; d = d->mOuter) {
        if (&d->mDemuxer == this) {
            d->mReports.push_back(ReportDeferral::Report{key, value, name, f});
            return;
        }
    }
    deliverParameter(key, value, name, f);
}

// The key decides which argument counts: f for 3, value for 4 to 6, name for 3001. Keys 5 and 6
// both set a bit rate, for index 0 and 1. Unknown keys are ignored.
void FFDemuxer::deliverParameter(int key, int value, const char* name, float f) {
    const long holder = AVSource::getPtrValue(909);
    const AVPlayerLink* link = AVPlayerLink::get();
    if (!holder || !link) return;
    switch (key) {
    case 3: link->holderSetVideoFrameRate(holder, f); break;
    case 4: link->holderUpdatePlaybackState(holder, value); break;
    case 5: link->holderSetBitrate(holder, 0, value); break;
    case 6: link->holderSetBitrate(holder, 1, value); break;
    case 3001: link->holderSetFormat(holder, name); break;
    default: break;
    }
}

// Hands out the log context itself unless config 49035 is 3. In that case a wrapper is made from
// the first pointer stored in the log context and this object as the callback. It is made once and
// kept until the destructor, so repeated calls give the same address.
void* FFDemuxer::getAppEnvPtr() {
    const long logContext = AVSource::getPtrValue(177);
    if (config(49035, 0) != 3) return reinterpret_cast<void*>(logContext);
    if (!mAppEnv && logContext) {
        mAppEnv = new IoOpaque{*reinterpret_cast<void**>(logContext), static_cast<FFioCallback*>(this)};
    }
    return mAppEnv;
}

int FFDemuxer::saveIpCallBack(const char* ip, int index) {
    if (!ip || !*ip || !mMetrics) return 0;
    uint8_t expected = 0;
    // Only the first caller changes the flag from 0 to 1 and stores its address; later addresses
    // do not replace it, even if several connections report at the same time.
    if (mMetrics->atomicFlag.compare_exchange_strong(expected, 1)) {
        const size_t length = std::strlen(ip);
        const size_t kept = length >= 133 ? 131 : length;
        mMetrics->setText(yqbkit::String(ip, kept));
    }
    const int64_t now = wallMs();
    // The time, unlike the address, is stored at each call. Index 100 has a field of its own, 0 to
    // 2 have one each, and other values are ignored, which keeps the array access in range.
    if (index == 100) {
        mMetrics->value14000.store(now, std::memory_order_relaxed);
    } else if (index >= 0 && index <= 2) {
        mMetrics->perStream458[index].store(now, std::memory_order_relaxed);
    }
    return 0;
}

// This callback and the two after it take no action of their own and answer kPassOn for any input.
int FFDemuxer::socketLogCallback(int, int) { return kPassOn; }

int FFDemuxer::networkIOReadCallback(int, int) { return kPassOn; }

int FFDemuxer::networkInfoCallBack(int, int64_t, const char*) { return kPassOn; }

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
