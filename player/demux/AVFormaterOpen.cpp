// The reader stage: opening the medium, the loop open and the cache sizing
// done at open.

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/zvm/AVControlBuffer.h"
#include "core/zvm/AVMessageIds.h"
#include "core/zvm/AVPlayerLink.h"
#include "player/demux/AVFormater.h"
#include "player/demux/AVFormaterPrivate.h"
#include "player/demux/FFDemuxer.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

using namespace formater;

namespace {

constexpr const char* kLogFile = "AVFormaterOpen.cpp";
constexpr auto kRelaxed = std::memory_order_relaxed;

constexpr int kStreamMaskAll = 0x0fffffff;
constexpr int kNotifyStartBeyondDuration = 61;

} // namespace

// Opens the medium for a reader run. process() calls it before its first read and again when a
// loop or reopen is due. Non-zero from openMedia() puts the state at kEnded and comes back as
// kStepOpenFailed, which ends process().
int AVFormater::openPlayingMedia() {
    FMT_LOGI("will again open play file.");
    // openLooped() reuses the demuxer and does not pass through openDemuxer(), which also clears
    // these flags. Marks left from the previous pass would stop writePacket() from testing for the
    // stream's end again.
    for (auto& ending : mParameter.mStreamEnding) ending.store(0, kRelaxed);
    mInfo->startPlayTime = 0;
    mInfo->seekResult = 0;
    const int result = openMedia(*mInfo);
    if (result != 0) {
        setState(kEnded);
        FMT_LOGE("open file fail %d", result);
        return kStepOpenFailed;
    }
    return 0;
}

// Gives back the buffer still held from the previous run, then picks the way to open by open_type:
// 0 builds a new demuxer, 1 seeks, 2 loops on the present demuxer, 3 switches stream. Other values
// do nothing and count as success.
int AVFormater::openMedia(AVFormaterInfo& info) {
    {
        AVBuffer* held = nullptr;
        {
            // The pointer is taken out under the mutex and given back after it is released, so
            // giveBack() does not run with mHeldMutex locked.
            yqbkit::ScopedLock lock(mHeldMutex);
            held = mHeldBuffer;
            mHeldBuffer = nullptr;
        }
        if (held) held->giveBack();
    }
    switch (info.open_type) {
    case 0: return openInit(info);
    case 1: return openSeek(info);
    // A failed loop is not an error yet: the medium is opened afresh, and open_type is still 2
    // while openInit() runs.
    case 2: return openLooped(info) == 0 ? 0 : openInit(info);
    case 3: return openSwitchStream(info);
    default: return 0;
    }
}

// Takes ownership of text, which must come from new char[], or be null. A replaced text is kept in
// mRetiredMetaData instead of being freed, so a pointer read earlier stays valid.
void AVFormater::takeMetaData(AVFmtParameter& param, char* text) {
    std::unique_ptr<char[]> owned(text);
    yqbkit::ScopedLock lock(mMetaDataMutex);
    char* current = param.mMetaData;
    // Equal texts, or two nulls, leave the current pointer in place and the new copy is freed on
    // return. With just one of them null the pointers differ, so the change goes through and a
    // null text clears the entry.
    if (current && text ? std::strcmp(current, text) == 0 : current == text) return;
    if (current) mRetiredMetaData.emplace_back(current);
    param.mMetaData = owned.release();
}

// Creates and opens the demuxer, copies the medium's figures into param, then opens the streams
// slot by slot. It returns open()'s result, kErrorNoStream when no slot opened, or -1 when the
// formater is not in kStarted. out is filled before the streams are counted, so it is set with
// kErrorNoStream too.
int AVFormater::openDemuxer(AVFormaterInfo& info, AVFmtParameter& param, Light<AVSource>& out) {
    FMT_SCOPE(track, "openDemuxer");
    Light<AVSource> demuxer = Light<AVSource>::makeNew<FFDemuxer>(sourceId(), this);
    if (mEnableOptDemuxerOpen) {
        if (getState() != kStarted) return -1;
        // Installed before it opens, so that stop and seek can reach it.
        setDemuxerRefactor(demuxer);
    }
    // Options, URL and start time have to be on the demuxer before open(), which is called just
    // after them.
    demuxer->setIntValue(25151, optInt(25151, -1));
    const auto* url = reinterpret_cast<const char*>(panelPtr(151));
    if (url) demuxer->setValue(151, url, std::strlen(url));
    demuxer->setIntValue(25001, static_cast<int>(info.startPlayTime));
    const int result = demuxer->open();

    // open() can take long, so the state is read again: a stop in the meantime must not fill param
    // or announce streams.
    if (result >= 0 && getState() == kStarted) {
        if (mMediaKind.load(kRelaxed) == 6) {
            float loudness = 0.0f;
            float peak = 0.0f;
            demuxer->getValue(37002, &loudness, sizeof(loudness));
            demuxer->getValue(37003, &peak, sizeof(peak));
            // Both figures start at zero, and a pair of zeros counts as no figures, so it does not
            // overwrite what the panel holds.
            if ((loudness != 0.0f || peak != 0.0f) && mPanel) {
                mPanel->setValue(37002, &loudness, sizeof(loudness));
                mPanel->setValue(37003, &peak, sizeof(peak));
            }
        }
        notifyVideoCodecParameterSetReceived();
        param.mFileSize.store(static_cast<int64_t>(demuxer->getInt64Value(254, 0)), kRelaxed);
        param.mBitrate.store(static_cast<int64_t>(demuxer->getInt64Value(161, 0)), kRelaxed);
        // The smallest step updatePercent() reports for a file measured by bytes. The division
        // truncates: 12345 bytes give 123, and a file below 100 bytes gives 0.
        param.mOnePercentSize.store(param.mFileSize.load(kRelaxed) / 100, kRelaxed);
        param.mDuration.store(demuxer->getIntValue(105, 0), kRelaxed);
        param.mSegmented.store(demuxer->getIntValue(106, 0) != 0 ? 1 : 0, kRelaxed);
        // The demuxer hands out a new text.
        takeMetaData(param, reinterpret_cast<char*>(demuxer->getPtrValue(520)));

        // Has to stand between the two: it derives the seconds per slot from mDuration stored
        // above, and openStream() below sizes the queues from those seconds.
        settingCacheSeconds(param);
        param.mStreamCount.store(0, kRelaxed);
        const int mask = optInt(280, kStreamMaskAll);
        static const struct {
            int slot, bit, type;
        } kSlotTable[] = {{0, 1, 0}, {1, 2, 1}, {2, 4, 2}};
        for (const auto& entry : kSlotTable) {
            // One bit of option 280 admits one slot. Mask 5 tries slots 0 and 2 and clears slot 1.
            // A slot that fails to open is cleared as well and does not fail the whole open, as
            // long as another one opens.
            if ((mask & entry.bit) != 0 && openStream(info, param, demuxer, entry.slot, entry.type) == 0) {
                param.mStreamCount.fetch_add(1, kRelaxed);
                // Set after openStream() has put the record in place. The release order lets a
                // thread that acquires the flag see that record too.
                param.mHasStream[entry.slot].store(1, std::memory_order_release);
                param.mStreamEnding[entry.slot].store(0, kRelaxed);
            } else {
                // The flag goes down before the record is dropped. A reader can still fall between
                // the two, so code that has seen the flag must also check the record for null.
                param.mHasStream[entry.slot].store(0, std::memory_order_release);
                yqbkit::ScopedLock lock(mStreamsMutex);
                param.mStreams[entry.slot].drop();
            }
        }
        // In radio mode updatePercent() starts from slot 1, the audio slot, so the mode cannot
        // stay on without that stream.
        if (!hasStream(1)) mRadioMode.store(0, kRelaxed);
        // A start time of zero keeps testNetSpeed() idle. A later open leaves a measurement that
        // is already running alone.
        if (param.mStreamCount.load(kRelaxed) > 0 && mNetSpeedStartTime.load(kRelaxed) == 0) {
            mNetSpeedStartTime.store(systemTime(), kRelaxed);
            mNetSpeedLastBytes.store(0, kRelaxed);
        }
        if (optInt(498, 0) > 0) {
            const int rotation = parentInt(35, 0);
            if (rotation == 90 || rotation == 180 || rotation == 270) notifySampleBufferDisplayLayerRotation(rotation);
        }
        if (optInt(925, 0) > 0 && parentInt(206, 0) == 12) notifyVideoColorPrimaries(12);
        if (hasStream(0) && hasStream(1) && param.mStreams[0] && param.mStreams[1]) {
            const auto v = static_cast<int64_t>(param.mStreams[0]->getInt64Value(51, 0));
            const auto a = static_cast<int64_t>(param.mStreams[1]->getInt64Value(51, 0));
            const int64_t gap = std::llabs(v - a);
            const int64_t longer = v > a ? v : a;
            // Durations are in milliseconds. A gap above 5000 counts at once, a smaller one when
            // it exceeds both 100 and 2% of the longer stream. 60000 against 58500 is a gap of
            // 1500 over a limit of 1200, so it counts; 100000 against 98500 has a limit of 2000
            // and does not. The flag turns on the end-of-stream test in writePacket().
            if (gap > 5000 || (gap > 100 && gap > longer / 50)) {
                mAvGapTooLarge.store(1, kRelaxed);
                FMT_LOGI("av gap two large: %lld, %lld", static_cast<long long>(a), static_cast<long long>(v));
            }
        }
        FMT_LOGI("bitrate is:%lld", static_cast<long long>(param.mBitrate.load(kRelaxed)));
        out = demuxer;
        // The media duration, which the player reports and the engine keeps.
        if (mMetrics) {
            int64_t duration = param.mDuration.load(kRelaxed);
            // When the container gives no duration, the longest stream duration stands in for it,
            // in the metrics only; param.mDuration stays 0.
            if (duration == 0) {
                for (const auto& stream : param.mStreams) {
                    if (stream) duration = std::max<int64_t>(duration, static_cast<int64_t>(stream->getInt64Value(51, 0)));
                }
            }
            mMetrics->value10000.store(static_cast<int32_t>(duration), kRelaxed);
        }
        return param.mStreamCount.load(kRelaxed) > 0 ? result : kErrorNoStream;
    }
    if (result >= 0) {
        // Stopped while it opened.
        demuxer->close();
        return -1;
    }
    // Takes back the demuxer installed before open(), so that other threads do not reach one that
    // failed to open.
    if (mEnableOptDemuxerOpen) {
        Light<AVSource> none;
        setDemuxerRefactor(none);
    }
    return result;
}

// Reads one stream's parameters from the demuxer and publishes them in the slot. The return is 0
// or the read's result; on a failed read the slot ends up empty and does not keep the record of an
// earlier open.
int AVFormater::openStream(AVFormaterInfo& info, AVFmtParameter& param, Light<AVSource>& demuxer, int slot,
                           int mediaType) {
    // Other threads copy the records under mStreamsMutex: a reopen reads into
    // a new record and swaps it in, so a record handed out stays whole.
    if (param.mMediaType[slot] != mediaType) {
        yqbkit::ScopedLock lock(mStreamsMutex);
        param.mMediaType[slot] = mediaType;
    }
    Strong<StreamParameter> parameter;
    if (param.mStreams[slot]) {
        parameter = Strong<StreamParameter>(static_cast<StreamParameter*>(param.mStreams[slot]->clone()));
    } else {
        if (mediaType == 1) {
            parameter = Strong<StreamParameter>(new AudioParameter());
        } else if (mediaType == 0) {
            parameter = Strong<StreamParameter>(new VideoParameter());
        } else {
            // Records are created for types 0 and 1 alone. Slot 2, which asks for type 2, can
            // therefore open only if it already has a record to clone.
            return -1;
        }
    }
    // A borrowed pointer: parameter keeps the record alive during the read. Since it is not null,
    // the read is given this record to fill, where recive() passes null to get a packet.
    AVBuffer* request = parameter.get();
    const int result = demuxerRead(demuxer, request, -1);
    if (result != 0) {
        yqbkit::ScopedLock lock(mStreamsMutex);
        param.mStreams[slot].drop();
        return result;
    }
    if (mediaType == 0 && parameter->getIntValue(144, 0) == 1) notifyMediaType(1);
    // A count of 1 marks a single-frame stream, for which writePacket() sends the end of stream
    // right after the packet.
    param.mStreamFrames[slot].store(parameter->getIntValue(265, 0), kRelaxed);
    {
        yqbkit::ScopedLock lock(mStreamsMutex);
        param.mStreams[slot] = parameter;
    }
    // Queue sizes are set on a fresh open. When a failed loop falls back to openInit(), the type
    // is still 2 and the sizes stay as they were.
    if (info.open_type == 0) settingStreamCache(slot);
    return 0;
}

// Sets how many seconds may be read ahead and at what fill level buffering ends. Requires
// param.mDuration to be stored already. Returns 0 in all cases.
int AVFormater::settingCacheSeconds(AVFmtParameter& param) {
    // The sum is -1 when option 160 is absent and the user value is below one second, since the
    // division truncates it to 0. That selects the defaults below.
    const int seconds = mUserCacheMilliSeconds.load(kRelaxed) / 1000 + parentInt(160, -1);
    if (seconds != -1) {
        FMT_LOGI("settingTimes:%d", seconds);
        mMaxCacheSeconds.store(seconds, kRelaxed);
        for (auto& s : param.mMaxCacheSeconds) s.store(seconds, kRelaxed);
    } else {
        mMaxCacheSeconds.store(30, kRelaxed);
        const int d = param.mDuration.load(kRelaxed);
        int perSlot = 30;
        // Short media get a small cache: under 20000 ms 2 seconds, then one second per full ten
        // plus one, so 45000 gives 5. From 60000 ms on, and for an unknown duration, it is 30.
        if (d <= 0) {
            perSlot = 30;
        } else if (d < 20000) {
            perSlot = 2;
        } else if (d < 60000) {
            perSlot = d / 10000 + 1;
        }
        for (auto& s : param.mMaxCacheSeconds) s.store(perSlot, kRelaxed);
    }
    // Option 829 selects watermarks in milliseconds; without it a single one in whole seconds is
    // used. Zero or negative options take the defaults: 2000, 200 and 5000 ms, or 2 seconds.
    if (optInt(829, 0) > 0) {
        const int end = optInt(25155, 0);
        mBufferingEndMilliSeconds.store(end > 0 ? end : 2000, kRelaxed);
        if (optInt(937, 0) > 0) {
            const int directly = optInt(938, 0);
            mDirectlyBufferingEndTimeMilliSeconds.store(directly > 0 ? directly : 200, kRelaxed);
            FMT_LOGI("set mDirectlyBufferingEndTimeMilliSeconds: %d",
                     mDirectlyBufferingEndTimeMilliSeconds.load(kRelaxed));
        }
        const int ceiling = optInt(25157, 0);
        mMaxBufferingEndMilliSeconds.store(ceiling > 0 ? ceiling : 5000, kRelaxed);
        // Keeps the watermark at or below its ceiling: an option of 8000 with the default ceiling
        // of 5000 ends up as 5000.
        if (mBufferingEndMilliSeconds.load(kRelaxed) > mMaxBufferingEndMilliSeconds.load(kRelaxed)) {
            mBufferingEndMilliSeconds.store(mMaxBufferingEndMilliSeconds.load(kRelaxed), kRelaxed);
        }
        FMT_LOGI("mBufferingEndMilliSeconds test: %d, mMaxBufferingEndMilliSeconds: %d",
                 mBufferingEndMilliSeconds.load(kRelaxed), mMaxBufferingEndMilliSeconds.load(kRelaxed));
    } else {
        const int end = optInt(792, 0);
        mBufferingEndSeconds.store(end > 0 ? end : 2, kRelaxed);
    }
    FMT_LOGI("max cache seconds:%d", mMaxCacheSeconds.load(kRelaxed));
    return 0;
}

// Fits the end-of-buffering watermarks to the slot's cache and sizes its queue for twice the
// packets that updateStreamCache() returns. The watermarks are shared by the slots, so a later
// slot tests what an earlier one stored.
int AVFormater::settingStreamCache(int slot) {
    const int packets = updateStreamCache(slot);
    const int s = mParameter.mMaxCacheSeconds[slot].load(kRelaxed);
    if (optInt(829, 0) > 0) {
        const int half = (s / 2) * 1000;
        // A watermark above half the cache is set to the whole cache. With s = 3 the half is 1000,
        // because s / 2 truncates first, and 2000 becomes 3000; with s = 30 the half is 15000 and
        // 2000 stays.
        if (mBufferingEndMilliSeconds.load(kRelaxed) > half) mBufferingEndMilliSeconds.store(s * 1000, kRelaxed);
        if (mDirectlyBufferingEndTimeMilliSeconds.load(kRelaxed) > half) {
            mDirectlyBufferingEndTimeMilliSeconds.store(s * 1000, kRelaxed);
        }
    } else if (mBufferingEndSeconds.load(kRelaxed) > s / 2) {
        mBufferingEndSeconds.store(s, kRelaxed);
    }
    mStreamQueues[slot].setMaximum(2 * packets);
    mStreamQueues[slot].allocCaches(2 * packets);
    return packets;
}

// Opens with a new demuxer and moves to the start position, by a blank buffer for a start at zero
// or by a seek otherwise. Failures are reported to the player here, and open_type returns to 0 so
// that the next open is a fresh one unless another type is asked for.
int AVFormater::openInit(AVFormaterInfo& info) {
    Light<AVSource> demuxer;
    int result = openDemuxer(info, mParameter, demuxer);
    if (result < 0) {
        FMT_LOGE("open meida fail.code:%d", result);
    } else {
        demuxer->start();
        // With mEnableOptDemuxerOpen the demuxer was installed before it opened. Otherwise it is
        // installed here, after start(), so other threads do not meet it before it runs.
        if (mEnableOptDemuxerOpen) {
            setRadioModeToDemuxer();
        } else {
            setDemuxer(demuxer);
        }
        // -1 by -1 matches no real frame size, so the early return in setDisplaySize() is not
        // taken and the size is reported.
        setDisplaySize(mParameter, -1, -1);
        if (!mFormaterPrepared.load(kRelaxed)) {
            if (mDemuxerCreateTime.load(kRelaxed) < 1) {
                mDemuxerCreateTime.store(timeOfDay(), kRelaxed);
                FMT_LOGI("demuxer_create_t:%lld", static_cast<long long>(mDemuxerCreateTime.load(kRelaxed)));
                if (optInt(25083, 0) != 0) notifyFormaterStart();
            }
            mFormaterPrepared.store(1, kRelaxed);
            sendFormaterPreparedMsg(0);
        }

        int64_t start = optInt(25001, 0);
        info.isLazySeekTime = 0;
        if (start == 0 && parentInt(250, 0) == 1) start = optInt(324, 0);
        info.startPlayTime = start;
        FMT_LOGI("init start time:%lld", static_cast<long long>(start));
        // The stream parameters go into the queues ahead of the blank or start-time buffer written
        // below.
        writeParameterBuffer(mParameter);

        if (start < 1) {
            writeBlankBuffer(mParameter, mSerial.load(kRelaxed), 0, false);
            mStartPlayTime.store(0, kRelaxed);
            FMT_LOGI("info.open_type:%d", info.open_type);
            // open() may return a positive value, while the caller takes anything but 0 as a
            // failure and opened is set on exactly 0.
            result = 0;
        } else {
            const Strong<StreamParameter> video = hasStream(0) ? stream(0) : Strong<StreamParameter>();
            if (mRadioMode.load(kRelaxed) == 0 && video) {
                const auto duration = static_cast<int64_t>(video->getInt64Value(51, 0));
                // A start beyond the video's end is only reported to the player; the seek below is
                // still tried.
                if (duration < start) {
                    FMT_LOGI("startPlayTime:%lld, bigger than duartion:%lld", static_cast<long long>(start),
                             static_cast<long long>(duration));
                    postMessage(kMsgIsNotify, kModulePlayerWrapper, kNotifyStartBeyondDuration,
                                static_cast<int>(duration));
                }
            }
            const long holder = playerHolder();
            const AVPlayerLink* link = AVPlayerLink::get();
            const bool reportStart = configInt(42113, 0) != 0;
            if (parentInt(42063, 0) != 0 && holder && link) {
                link->holderSendEvent(holder, 4, reportStart ? start : -1, 0, nullptr, nullptr);
            }
            const int lazyConfig = configInt(42119, 0);
            const int lazyBlock = configInt(42180, 0);
            const bool lazyAsked = optInt(25161, 0) >= 1;
            // A lazy seek leaves the start time open until writePacket() meets the first key frame
            // in slot 0 and writes it from there. Without slot 0 that would not happen, hence the
            // last condition.
            if (lazyAsked && lazyConfig == 1 && lazyBlock == 0 && hasStream(0)) info.isLazySeekTime = 1;
            // The seek is inexact in one case: option 25161 is set, 42119 is not 1 and 42180 is 0.
            // With 42119 at 1 the seek is exact, and lazy if slot 0 exists.
            const bool exact = !(lazyAsked && lazyConfig != 1 && lazyBlock == 0);
            lockStream(kAllSlots);
            result = seekInInternal(info, mParameter, start, exact, false);
            unlockStream(kAllSlots);
            if (parentInt(42063, 0) != 0 && reportStart && holder && link) {
                link->holderSendEvent(holder, 15, start, result != 0 ? -1 : 0, nullptr, nullptr);
            }
            if (!info.isLazySeekTime) writeStartTimeBuffer(mParameter, start);
            mStartPlayTime.store(static_cast<int32_t>(start), kRelaxed);
            info.startPlayTime = 0;
        }
        FMT_LOGI("info.open_type:%d", info.open_type);
    }
    // A failure after a stop is not reported, as the stop may have caused it. The two hijack codes
    // pass unchanged; the rest become kErrorOpen.
    if (result < 0 && getState() == kStarted) {
        FMT_LOGE("open input file. fail:%d", result);
        notifyReadFail(result == kErrorHijackVid || result == kErrorHijackType ? result : kErrorOpen);
    } else if (result == 0) {
        info.opened = 1;
    }
    info.open_type = 0;
    return result;
}

// Starts the next pass on the demuxer that is already open, by seeking back to the start. Each
// failure returns -1 and leaves open_type and opened as they are, and openMedia() then falls back
// to openInit().
int AVFormater::openLooped(AVFormaterInfo& info) {
    FMT_LOGI("open looped --------------------------> before mFrameCount:%d", mFrameCount.load(kRelaxed));
    // writePacket() counts the buffers it queues here. A pass that queued none is not looped by a
    // seek but opened anew.
    if (mFrameCount.load(kRelaxed) == 0) return -1;
    mFrameCount.store(0, kRelaxed);

    Light<AVSource> current = demuxer();
    if (!current) return -1;
    bool replay = false;
    // A stopped demuxer has to be started again first. If it comes out of start() in kClosed, the
    // restart failed and the loop is given up.
    if (current->getState() == kStopped) {
        replay = true;
        {
            yqbkit::ScopedLock lock(mDemuxerMutex);
            current->start();
            if (current->getState() == kClosed) {
                current->close();
                return -1;
            }
        }
        writeParameterBuffer(mParameter);
    }

    int start = optInt(25001, 0);
    if (start <= 0) start = optInt(324, -1);
    const int lazyConfig = configInt(42119, 0);
    const int lazyBlock = configInt(42180, 0);
    const bool lazy = optInt(25161, 0) >= 1 && lazyConfig == 1 && lazyBlock == 0;
    info.isLazySeekTime = lazy && hasStream(0) ? 1 : 0;
    FMT_LOGI("loop start time:%d replayer:%d, isLazySeekTime:%d", start, replay ? 1 : 0, info.isLazySeekTime);

    lockStream(kAllSlots);
    const int result = seekInInternal(info, mParameter, start, true, false);
    mStartPlayTime.store(start, kRelaxed);
    unlockStream(kAllSlots);
    if (!info.isLazySeekTime) writeStartTimeBuffer(mParameter, start);

    if (result != 0) return -1;
    // After a restart the prepared message goes out again, even if an earlier pass has sent it.
    if (replay) {
        if (mDemuxerCreateTime.load(kRelaxed) <= 0) {
            mDemuxerCreateTime.store(timeOfDay(), kRelaxed);
            FMT_LOGI("demuxer_create_t:%lld", static_cast<long long>(mDemuxerCreateTime.load(kRelaxed)));
        }
        mFormaterPrepared.store(1, kRelaxed);
        sendFormaterPreparedMsg(0);
    }
    info.opened = 1;
    info.open_type = 0;
    return 0;
}

// Works out the size at which the first video stream is shown, stores it under keys 21 and 22 and
// reports it. width and height are the coded size the caller already knows; if the stream still
// has it, nothing is done.
void AVFormater::setDisplaySize(AVFmtParameter& param, int width, int height) {
    int slot = -1;
    for (int i = 0; i < kSlots; ++i) {
        if (param.mMediaType[i] == 0 && param.mStreams[i]) {
            slot = i;
            break;
        }
    }
    if (slot < 0) return;
    StreamParameter* video = param.mStreams[slot].get();
    const int w = video->getIntValue(15, 0);
    const int h = video->getIntValue(16, 0);
    if (w == width && h == height) return;
    const int rotation = video->getIntValue(35, 0);
    int displayWidth = w;
    int displayHeight = h;
    // Frames reach the host upright only while auto rotation (203) is on.
    if ((rotation == 90 || rotation == 270) && optInt(203, 1) != 0) {
        displayWidth = h;
        displayHeight = w;
    }
    // Pixel aspect ratio. The checks above zero keep out a division by zero, and 1:1 needs no
    // change.
    AVIntPair aspect{0, 0};
    if (video->getValue(241, &aspect, sizeof(aspect)) == 0 && aspect.num > 0 && aspect.den > 0 &&
        aspect.num != aspect.den && displayWidth > 0 && displayHeight > 0) {
        // width / (width / height x ratio) is height / ratio.
        const double ratio = static_cast<double>(aspect.num) / static_cast<double>(aspect.den);
        // The width is kept and the height is scaled, after any swap for rotation: 720x576 with
        // 3:2 pixels becomes 720x384. The cast drops the fraction.
        displayHeight = static_cast<int>(static_cast<double>(displayHeight) / ratio);
    }
    video->setIntValue(21, displayWidth);
    video->setIntValue(22, displayHeight);
    notifySizeChange(displayWidth, displayHeight);
}

// Runs the checks due before a read in the same order as the loop in process(): pending seek,
// stream switch, read-ahead limit. A failed seek test returns before the other two. When reading
// has to pause, mProcessResult keeps the exact step code and the caller gets kStepNoRead.
int AVFormater::calibrateStream(AVFormaterInfo& info) {
    if (info.serial != mSerial.load(kRelaxed) && testSeek(info) != 0) return kStepSeekTestFailed;
    testSwitchStream(info);
    if (optInt(376, 0) > 0) {
        const int r = testContinueRead();
        if (r != 0) {
            mProcessResult.store(r, kRelaxed);
            return kStepNoRead;
        }
    }
    return 0;
}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
