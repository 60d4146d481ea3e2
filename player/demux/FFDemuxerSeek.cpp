// Seeking (immediate or deferred to the next read) with calibrated times,
// the key-frame time of accurate seeks, representation switching, and the
// bookkeeping of the read path: the audio/video position gap and the preload
// gears.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
}

#include "core/utils/AVTime.h"
#include "core/zvm/AVControlBuffer.h"
#include "platform/ffext/FFExtensions.h"
#include "player/demux/FFDemuxer.h"
#include "player/demux/FFDemuxerPrivate.h"
#include "player/formats/QashApi.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace {

// Turns a playback time in milliseconds into a microsecond target on the input's own timeline and
// moves the demuxer there, or leaves the target in mPendingSeek. The same calibration serves plain
// seeks, accurate start times and segment switches. For inputs that FFmpeg searches by packet
// time, seekFile reads on from the landing point to find a key frame, then returns to it by byte
// position. The format context is used under mContextLock, taken in short scopes; seekFile and
// scanKeyFrame rely on their caller for it. The gap and gear code keeps running results, fed one
// packet at a time.
constexpr const char* kLogFile = "FFDemuxerSeek.cpp";

// The next key frame at or after a time: neither AVSEEK_FLAG_BACKWARD nor
// AVSEEK_FLAG_ANY set (the value the qash demuxer takes for the same search).
constexpr int kSeekForwardKeyFrame = 64;
// Packet times less than this far apart count as the same moment when byte positions are compared:
// 49 ms matches, 50 ms does not.
constexpr int64_t kPosGapWindowMs = 50;
constexpr int kGearCount = 3;

int64_t wallMs() { return utils::AVTime::getCurrentTimeOfDay(); }

// Nominal seconds of gear i: 6, 11 and 16. They set the thresholds and also label the gears in
// getPreloadGearInfo.
int64_t gearNominal(int i) { return 6 + 5 * static_cast<int64_t>(i); }

} // namespace

// ------------------------------------------------------------------ seeking

int64_t FFDemuxer::getCalibrationSeekTime(int64_t startTimeUs, int64_t time) const {
    // An unknown start, or one below a millisecond, counts as 0.
    int64_t startMs = startTimeUs != AV_NOPTS_VALUE && startTimeUs >= 1000 ? startTimeUs / 1000 : 0;
    // The latest start among the container and its streams wins. With a container start of 1400000
    // us, a stream start (key 48) of 1480 ms and a time of 2000 ms, the result is (2000 + 1480) *
    // 1000 = 3480000 us.
    for (const StreamParameter* parameter : mParameters) {
        if (!parameter) continue;
        startMs = std::max(startMs, static_cast<int64_t>(parameter->getInt64Value(48, 0)));
    }
    int64_t result = (time + startMs) * 1000;
    // Dividing to milliseconds drops the fraction, so time 0 with a start of 1400700 us would give
    // 1400000, before the first data; it is raised to 1400700.
    if (startTimeUs != AV_NOPTS_VALUE && result < startTimeUs) result = startTimeUs;
    return result;
}

// The lock covers just the copy of start_time. The callers here call this before they take
// mContextLock themselves, so one thread does not take the lock twice.
int64_t FFDemuxer::getCalibrationSeekTimeOriginal(int64_t time) const {
    int64_t start = AV_NOPTS_VALUE;
    {
        DemuxReadLock lock(mContextLock);
        if (mContext) start = mContext->start_time;
    }
    return getCalibrationSeekTime(start, time);
}

// Returns 0 for a deferred seek, which says only that the target was stored. An immediate seek
// gives -1 without a context, FFmpeg's negative error on failure and 0 otherwise.
int FFDemuxer::seek(int64_t time, int64_t replay, int64_t) {
    const int64_t target = getCalibrationSeekTimeOriginal(time);
    if (mInterruptIOEnabled && (!mSegmentProtocol || mInterruptIOConfig)) {
        mInterruptIO = false;
        mSeekInterrupt = true;
        DEMUX_LOGI("InterruptIO = %d, %d, eof: 0", mInterruptIO ? 1 : 0, mSeekInterrupt ? 1 : 0);
        DemuxReadLock lock(mContextLock);
        // FFmpeg leaves eof_reached set after a read hits the end, so the flag is cleared for the
        // reads that follow the seek.
        if (mContext && mContext->pb) mContext->pb->eof_reached = 0;
    }
    DEMUX_LOGI("haseof:%d, state:%d, isReplay:%lld", mEof ? 1 : 0, getState(), static_cast<long long>(replay));
    // A replay, or any seek after the end, can count as another loop. The count is taken from the
    // parent when setting 250 is on, else grows by one here when 353 is on; with both off it keeps
    // its value.
    if (replay != 0 || mEof) {
        if (parentInt(250, 0) != 0) {
            mLoopCount = parentInt(344, 0);
        } else if (parentInt(353, 0) != 0) {
            ++mLoopCount;
        }
        if (mLoopCount > 0) {
            const std::string headers =
                insertHeaderExtraInfo(parentString(30003).c_str(), "loopcount", std::to_string(mLoopCount));
            if (!headers.empty()) {
                DemuxReadLock lock(mContextLock);
                if (mContext) {
                    AVDictionary* options = nullptr;
                    av_dict_set(&options, "headers", headers.c_str(), 0);
                    // The child search lets the option reach a nested object that owns "headers",
                    // not just the format context. Entries that nobody took stay in the
                    // dictionary, which is why it is freed afterwards.
                    av_opt_set_dict2(mContext, &options, AV_OPT_SEARCH_CHILDREN);
                    av_dict_free(&options);
                }
            }
        }
        mEof = false;
    }
    if (parentInt(558, 0) != 0) {
        AVBuffer* pending = new AVCtl64Pack3(kCtlSeek, 113, static_cast<unsigned long long>(target), 117,
                                             static_cast<unsigned long long>(target - 1), 118,
                                             static_cast<unsigned long long>(target));
        // The exchange makes the newest target replace one not yet picked up. Whoever takes the
        // old pointer out owns it, so a displaced buffer must be given back here or it leaks.
        if (AVBuffer* old = mPendingSeek.exchange(pending)) old->giveBack();
        DEMUX_LOGI("+++++++:save seek args: seek_min:%lld,seek time:%lld,seek_max:%lld,ret:%d",
                   static_cast<long long>(target - 1), static_cast<long long>(target), static_cast<long long>(target), 0);
        return 0;
    }
    if (AVSource* p = parent()) p->setInt64Value(1128, static_cast<unsigned long long>(wallMs()));
    int result = -1;
    {
        DemuxReadLock lock(mContextLock);
        if (mContext) {
            // With video, the seek goes back to a key frame so that decoding can start. Audio
            // alone may land on any packet when mAudioSeekInaccurate is set.
            const int flags = mParameters[0] ? AVSEEK_FLAG_BACKWARD
                                             : (mAudioSeekInaccurate ? AVSEEK_FLAG_ANY : AVSEEK_FLAG_BACKWARD);
            restoreEndedRepresentations();
            // The upper bound equals the target, so the allowed range holds nothing later than the
            // request. The lower bound one microsecond earlier also tips FFmpeg's fallback for
            // demuxers without a range seek towards searching backward, as the distance below (1)
            // exceeds the one above (0).
            result = seekFile(target - 1, target, target, flags);
        }
    }
    // Only a successful seek makes the last read time and the queued audio stale; a failed one
    // leaves both untouched.
    if (result >= 0) {
        mReadPts = AV_NOPTS_VALUE;
        emptyAudioStreamQueues();
    }
    DEMUX_LOGI("+++++++:save seek args: seek_min:%lld,seek time:%lld,seek_max:%lld,ret:%d",
               static_cast<long long>(target - 1), static_cast<long long>(target), static_cast<long long>(target),
               result);
    return result < 0 ? result : 0;
}

namespace {

// FFmpeg seeks these inputs by a binary search over packet times, which
// ends on a packet of any kind: a picture that needs an earlier key frame.
bool seeksByTimestampSearch(const AVFormatContext* ctx) {
    const AVInputFormat* format = ctx->iformat;
    // seekFile finishes with a byte seek, so the format must allow one and the input must be
    // seekable.
    return format && format->read_timestamp && !format->read_seek && !format->read_seek2 &&
           !(format->flags & AVFMT_NO_BYTE_SEEK) && ctx->pb && ctx->pb->seekable;
}

int64_t packetTime(const AVPacket* packet) { return packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts; }

} // namespace

// Reads from the current position up to the limit and remembers the last key frame shown at or
// before the time, not the first. It moves the read position past that frame, so the caller has to
// seek again. A read error, the end of input included, lands in scan.error, while a key frame
// found before it is kept.
FFDemuxer::KeyFrameScan FFDemuxer::scanKeyFrame(int videoIndex, int64_t time, int64_t limit) {
    KeyFrameScan scan;
    AVPacket* packet = av_packet_alloc();
    if (!packet) {
        scan.error = AVERROR(ENOMEM);
        return scan;
    }
    bool first = true;
    while (true) {
        const int result = av_read_frame(mContext, packet);
        if (result < 0) {
            scan.error = result;
            break;
        }
        const int64_t dts = packetTime(packet);
        if (packet->stream_index == videoIndex && dts != AV_NOPTS_VALUE) {
            // Packets arrive in decode order, so the stop test uses the decode time; presentation
            // times can jump back and forth between neighbouring pictures. The packet still held
            // at this break is released by av_packet_free.
            if (dts > limit) break;
            const int64_t pts = packet->pts != AV_NOPTS_VALUE ? packet->pts : dts;
            // A key frame without a byte position is of no use here, as the caller returns to it
            // by byte.
            if ((packet->flags & AV_PKT_FLAG_KEY) && pts <= time && packet->pos >= 0) {
                scan.keyPos = packet->pos;
                scan.keyFirst = first;
            }
            // Remembers where this window began, which seekFile takes as the upper limit of the
            // next, earlier one.
            if (first) scan.firstDts = dts;
            first = false;
        }
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    return scan;
}

int FFDemuxer::seekFile(int64_t minimum, int64_t time, int64_t maximum, int flags) {
    const int result = avformat_seek_file(mContext, -1, minimum, time, maximum, flags);
    const int videoIndex = mStreamIndex[0];
    // Without a video parameter, for segment protocols and for formats with a seek of their own,
    // FFmpeg's result stands as it is.
    if (!mParameters[0] || mSegmentProtocol || videoIndex < 0 ||
        static_cast<unsigned>(videoIndex) >= mContext->nb_streams || !seeksByTimestampSearch(mContext)) {
        return result;
    }
    const AVStream* video = mContext->streams[videoIndex];
    const AVRational base = video->time_base;
    // From microseconds to stream units: 10000000 us at a time base of 1/90000 is 900000.
    const int64_t target = av_rescale_q(time, AV_TIME_BASE_Q, base);
    int64_t landed = result >= 0 ? avio_tell(mContext->pb) : -1;
    KeyFrameScan scan;
    if (result >= 0) scan = scanKeyFrame(videoIndex, target, target);
    // Where the search found no key frame up to the target, earlier and
    // earlier windows, each read up to where the one after it began.
    int64_t limit = scan.firstDts != INT64_MIN && scan.firstDts <= target ? scan.firstDts : target;
    int64_t start = video->start_time;
    if (start == AV_NOPTS_VALUE && mContext->start_time != AV_NOPTS_VALUE) {
        start = av_rescale_q(mContext->start_time, AV_TIME_BASE_Q, base);
    }
    // One second in stream units, doubled after each miss. At 1/90000 with a limit of 891000, the
    // first window starts at 801000; if nothing turns up there, the next reaches 180000 units back
    // from where that one began.
    int64_t window = av_rescale_q(1, AVRational{1, 1}, base);
    // An aborted read ends the search, while other errors, such as the end of input, still allow
    // an earlier window. The limit moves down on each pass, so the loop ends at the stream start
    // at the latest.
    while (scan.keyPos < 0 && scan.error != AVERROR_EXIT && start != AV_NOPTS_VALUE && limit > start) {
        const int64_t from = std::max(limit - window, start);
        // The start by its first byte: the search would pass over the
        // pictures decoded before the first one shown.
        const bool atStart = from == start;
        const int sought = atStart ? av_seek_frame(mContext, -1, 0, AVSEEK_FLAG_BYTE)
                                   : avformat_seek_file(mContext, videoIndex, INT64_MIN, from, from,
                                                        AVSEEK_FLAG_BACKWARD);
        if (sought < 0) break;
        landed = avio_tell(mContext->pb);
        scan = scanKeyFrame(videoIndex, target, limit);
        if (atStart) break;
        limit = scan.firstDts != INT64_MIN && scan.firstDts < limit ? scan.firstDts : from;
        window *= 2;
    }
    // Checked before the byte seeks below, so that an abort is reported and no further I/O is
    // started.
    if (scan.error == AVERROR_EXIT) return scan.error;
    if (scan.keyPos < 0) {
        // No key frame before the target: the input's start.
        DEMUX_LOGI("no key frame up to %lld, from the start", static_cast<long long>(time));
        return av_seek_frame(mContext, -1, 0, AVSEEK_FLAG_BYTE);
    }
    // When the key frame was the first timed video packet read, playback restarts at the landing
    // point, so that other packets lying between it and the picture are delivered too. Otherwise
    // it restarts at the key frame itself, which skips the pictures before it.
    const int64_t position = scan.keyFirst ? landed : scan.keyPos;
    DEMUX_LOGI("key frame at byte %lld for %lld", static_cast<long long>(position), static_cast<long long>(time));
    // Needed even when the first landing was right, because the scan has already consumed packets
    // beyond it.
    return av_seek_frame(mContext, -1, position, AVSEEK_FLAG_BYTE);
}

// Takes and returns milliseconds, with AV_NOPTS_VALUE for no answer. The lookup uses the stream's
// index alone and leaves the read position to the caller; the flags choose the key frame before or
// after the time.
int64_t FFDemuxer::getMp4IncAccurateTime(AVFormatContext* ctx, int64_t time, int flags) const {
    if (!ctx) return AV_NOPTS_VALUE;
    const int index = av_find_best_stream(ctx, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (index < 0) return AV_NOPTS_VALUE;
    AVStream* stream = ctx->streams[index];
    if (stream->discard == AVDISCARD_ALL || avformat_index_get_entries_count(stream) <= 0) return AV_NOPTS_VALUE;
    const AVRational base = stream->time_base;
    if (base.num <= 0 || base.den <= 0) return AV_NOPTS_VALUE;
    const AVIndexEntry* first = avformat_index_get_entry(stream, 0);
    // The time counts from the first index entry: 2000 ms at 1/90000 adds 180000 units to its
    // timestamp.
    const int64_t ts = first->timestamp + av_rescale(time, base.den, static_cast<int64_t>(base.num) * 1000);
    const int entry = av_index_search_timestamp(stream, ts, flags);
    const int64_t answer = zvplatform::ffext::av_read_timestamp2(ctx, index, entry);
    if (answer == AV_NOPTS_VALUE) return AV_NOPTS_VALUE;
    // Rounding to the nearest millisecond can fall before the frame, and the added one makes up
    // for it: 3003 units at 1/90000 are 33.37 ms, which rounds to 33 and is returned as 34.
    return av_rescale(answer, static_cast<int64_t>(base.num) * 1000, base.den) + 1;
}

int64_t FFDemuxer::getIncAccurateTime(int64_t time) const {
    DemuxReadLock lock(mContextLock);
    AVFormatContext* ctx = mContext;
    // While a qash input opens, its context is the qash context object's:
    // only for the opening thread (the demuxer's header asks for the
    // accurate start), as a failed open frees it on that thread.
    if (!ctx && mFormatType == 6 && mFmtContext && mOpeningThread.load() == std::this_thread::get_id()) {
        ctx = reinterpret_cast<AVFormatContext*>(mFmtContext->getPtrValue(1205));
    }
    if (!ctx || time < 0) return -1;
    const int64_t start = ctx->start_time;
    // The calibrated time in milliseconds, on the same timeline as the key frame times it is
    // compared with.
    const int64_t c = getCalibrationSeekTime(start, time) / 1000;
    const int64_t backward = config(42176, 0);
    const int64_t forward = config(42177, 0);
    int64_t kb = AV_NOPTS_VALUE;
    int64_t kf = AV_NOPTS_VALUE;
    if (mFormatType == 1) {
        // For format 1, a window of zero or less turns off the search in that direction.
        if (backward > 0) kb = getMp4IncAccurateTime(ctx, time, AVSEEK_FLAG_BACKWARD);
        if (forward > 0) kf = getMp4IncAccurateTime(ctx, time, kSeekForwardKeyFrame);
    } else if (mFormatType == 6) {
        kb = ffmpeg::qash_get_key_timestamp(ctx, c, AVSEEK_FLAG_BACKWARD);
        kf = ffmpeg::qash_get_key_timestamp(ctx, c, kSeekForwardKeyFrame);
    } else {
        return -1;
    }
    int64_t candidate = AV_NOPTS_VALUE;
    // Goes back to the key frame, but no further than the backward window. With c = 10000 and a
    // window of 3000, a key frame at 8000 gives 8000, and one at 5000 gives 7000.
    if (kb != AV_NOPTS_VALUE && kb < c) candidate = c - std::min(c - kb, backward);
    int64_t choice = candidate;
    if (candidate == AV_NOPTS_VALUE || kb < candidate) {
        // The key frame lies outside the backward window: the next one, when near enough.
        const bool forwardUsable = kf != AV_NOPTS_VALUE && kf > c && kf - c <= forward;
        choice = forwardUsable ? kf : candidate;
    }
    int64_t result = -1;
    // Takes the container's start off again, so the caller gets a time counted from the beginning,
    // like the one it passed in.
    if (choice != AV_NOPTS_VALUE && choice >= 2) result = start == AV_NOPTS_VALUE ? choice : choice - start / 1000;
    DEMUX_LOGI("get inc accurate time:%lld, find time:%lld, ctx start_time:%lld, incAccBackwardTimeMs:%lld, "
               "incAccForwardTimeMs：%lld",
               static_cast<long long>(time), static_cast<long long>(result), static_cast<long long>(start),
               static_cast<long long>(kb), static_cast<long long>(kf));
    return result;
}

// -------------------------------------------------------------- switching

int FFDemuxer::switchStream(int bitrate, int id, int media, int64_t time) {
    if (getState() != utils::AVState::kStarted) return -1;
    {
        DemuxReadLock lock(mContextLock);
        // The options go to the demuxer's private data, which accepts them only if the format has
        // an option class.
        if (!mContext || !mContext->iformat || !mContext->iformat->priv_class || !mContext->priv_data) return -1;
    }
    AVDictionary* options = nullptr;
    if (id < 0 && bitrate >= 1) {
        if (media == 0) {
            av_dict_set_int(&options, "cur_video_bitrate", bitrate, 0);
            sendParameter(5, bitrate, nullptr, 0.0f);
        } else if (media == 1) {
            av_dict_set_int(&options, "cur_audio_bitrate", bitrate, 0);
            sendParameter(6, bitrate, nullptr, 0.0f);
        }
    } else if (id >= 0) {
        if (media == 0) {
            av_dict_set_int(&options, "cur_video_infoid", id, 0);
        } else if (media == 1) {
            av_dict_set_int(&options, "cur_audio_infoid", id, 0);
        }
    }
    int result = 0;
    if (options) {
        DemuxReadLock lock(mContextLock);
        // The context is tested again because the lock was released after the first check.
        result = mContext && mContext->priv_data ? av_opt_set_dict(mContext->priv_data, &options) : -1;
    }
    av_dict_free(&options);
    if (time >= 0) {
        DEMUX_LOGI("switch stream seek time:%lld", static_cast<long long>(time));
        // Runs after the options are set, so the seek already applies to the new choice, and
        // outside the lock, which seek takes itself. Its result replaces that of the option call.
        result = seek(time, 0);
    }
    getStreamTrackInfo();
    return result;
}

int FFDemuxer::switchStreamBySegment(const AVValue* value) const {
    if (!value) return -1;
    // Calibrated before the lock below is taken, since the calibration locks the context too.
    const int64_t at =
        getCalibrationSeekTimeOriginal(static_cast<int64_t>(value->getInt64Value(113, 0)));
    DemuxReadLock lock(mContextLock);
    if (!mContext) return -1;
    const int representation = static_cast<int>(value->getInt64Value(933, static_cast<unsigned long long>(-1)));
    const auto bitrate = static_cast<int64_t>(value->getInt64Value(108, 0));
    return static_cast<int>(
        ffmpeg::qash_get_switch_segment_time(mContext, 0, -1, representation, -1, static_cast<int>(bitrate), at / 1000));
}

// ------------------------------------------------------------ position gap

bool FFDemuxer::PositionMap::insert(int64_t time, int64_t pos) {
    // Keeps the entries sorted by time, so index 0 is the earliest. For a repeated time the first
    // position stays and false is returned.
    const auto at = std::lower_bound(mEntries.begin(), mEntries.end(), time,
                                     [](const Entry& e, int64_t t) { return e.time < t; });
    if (at != mEntries.end() && at->time == time) return false;
    mEntries.insert(at, Entry{time, pos});
    return true;
}

void FFDemuxer::PositionMap::eraseFront(size_t n) {
    // A count beyond the size empties the map.
    n = std::min(n, mEntries.size());
    mEntries.erase(mEntries.begin(), mEntries.begin() + static_cast<std::ptrdiff_t>(n));
}

void FFDemuxer::updatePosGap(int slot, int64_t time, int64_t pos) {
    // A gap needs both a video and an audio stream.
    if (mStreamIndex[0] < 0 || mStreamIndex[1] < 0) return;
    // Slot -1 resets the collected positions but keeps the largest gap found so far.
    if (slot == -1) {
        mAudioPos.clear();
        mVideoPos.clear();
        return;
    }
    if ((slot != 0 && slot != 1) || time == AV_NOPTS_VALUE) return;
    PositionMap& own = slot == 1 ? mAudioPos : mVideoPos;
    PositionMap& other = slot == 1 ? mVideoPos : mAudioPos;
    // Compares the oldest waiting entry of this stream, or the new packet if none waits, with the
    // other stream. With video at 1000 ms, byte 50000, and a first audio packet at 1020 ms, byte
    // 80000, the times are 20 ms apart and the gap is 30000 bytes.
    if (!other.empty()) {
        int64_t t = time;
        int64_t p = pos;
        if (!own.empty()) {
            t = own[0].time;
            p = own[0].pos;
            own.eraseFront(1);
        }
        calcPosGap(other, t, p);
    }
    own.insert(time, pos);
}

void FFDemuxer::calcPosGap(PositionMap& positions, int64_t time, int64_t pos) {
    if (positions.empty()) return;
    PositionMap::Entry last{0, 0};
    size_t walked = 0;
    for (size_t i = 0; i < positions.size(); ++i) {
        last = positions[i];
        walked = i + 1;
        if (std::llabs(last.time - time) < kPosGapWindowMs) {
            const int64_t gap = std::llabs(pos - last.pos);
            if (gap > mMaxPosGap) mMaxPosGap = gap;
            break;
        }
    }
    // Drops all entries passed on the way as well as the match. If that empties the map, the last
    // one goes back in, so the next packet of the other stream still has something to compare
    // with.
    positions.eraseFront(walked);
    if (positions.empty()) positions.insert(last.time, last.pos);
}

// ------------------------------------------------------------ preload gears

void FFDemuxer::calculatePreloadGearCount() {
    // Worked out once; a duration under one second gives a count of 0, so a later call may try
    // again.
    if (mGearCount != 0) return;
    const int64_t duration = mDurationMs / 1000;
    int count = 0;
    for (int i = 0; duration > 0 && i < kGearCount; ++i) {
        // The last gear is cut to the duration: 8 seconds give thresholds of 6 and 8 and a count
        // of 2.
        mGearThresholds[i] = std::min(gearNominal(i), duration);
        ++count;
        if (mGearThresholds[i] >= duration) break;
    }
    // Stored after the thresholds, so a count that is seen covers filled entries.
    mGearCount = count;
}

void FFDemuxer::calculatePreloadGear(const AVStream* stream, const AVPacket* packet) {
    // After a seek, byte positions no longer tell how much must load from the start.
    if (mLastSeekTime > 0 || !stream || !packet) return;
    const int count = mGearCount;
    const double seconds = packet->pts == AV_NOPTS_VALUE
                               ? -1.0
                               : static_cast<double>(packet->pts) * av_q2d(stream->time_base);
    const int64_t end = packet->pos + packet->size;
    const auto reaches = [&](int index) {
        // A packet without a time has -1 seconds and reaches no gear.
        return seconds >= 0 && seconds >= static_cast<double>(mGearThresholds[index]);
    };
    const int type = stream->codecpar->codec_type;
    if (type == AVMEDIA_TYPE_AUDIO) {
        if (!mQashFormatFlag) return;
        while (mAgtIndex < count && reaches(mAgtIndex)) mAgt[mAgtIndex++] = end;
    } else if (type == AVMEDIA_TYPE_VIDEO) {
        if (packet->flags & AV_PKT_FLAG_KEY) {
            // The first key frame only opens the count. The second stores its end as gear 0, the
            // third as gear 1, and so on up to the gear count, so these values follow key frames
            // and not seconds.
            if (mVggIndex == 0) {
                mVggIndex = 1;
            } else if (mVggIndex <= count) {
                mVgg[mVggIndex - 1] = end;
                ++mVggIndex;
            }
        }
        while (mVgtIndex < count && reaches(mVgtIndex)) mVgt[mVgtIndex++] = end;
    }
}

// Gives pairs such as "vgt6=81920;" for the gears reached so far; -1 marks one not reached. The
// label is the nominal second even where the threshold was cut to the duration. The caller owns
// the returned array and must release it with delete[]; null means there is nothing to report.
char* FFDemuxer::getPreloadGearInfo() const {
    std::string text;
    const int count = std::min(mGearCount.load(), kGearCount);
    for (int i = 0; i < count; ++i) {
        const std::string n = std::to_string(gearNominal(i));
        if (mVgg[i] != -1) text += "vgg" + n + "=" + std::to_string(mVgg[i].load()) + ";";
        if (mVgt[i] != -1) text += "vgt" + n + "=" + std::to_string(mVgt[i].load()) + ";";
        if (mQashFormatFlag && mAgt[i] != -1) text += "agt" + n + "=" + std::to_string(mAgt[i].load()) + ";";
    }
    if (text.empty()) return nullptr;
    char* copy = new char[text.size() + 1];
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

int64_t FFDemuxer::getPlayerReqeustOffset(int64_t value) const {
    if (value == -1) return -1;
    DemuxReadLock lock(mContextLock);
    if (!mContext) return value;
    // A seek by 0 from the current place moves nothing and returns the I/O context's byte
    // position. Outside format 6 the passed value matters only when there is no context or no I/O.
    if (mFormatType != 6) return mContext->pb ? avio_seek(mContext->pb, 0, SEEK_CUR) : value;
    // For format 6, just -3 and -2 are questions to the qash demuxer; other values come back
    // unchanged.
    if (value == -3 || value == -2) return ffmpeg::qash_read_info(mContext, value == -3 ? 1 : 0, 0, 0, 8);
    return value;
}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
