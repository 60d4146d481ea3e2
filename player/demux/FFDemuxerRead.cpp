// Packet reading: the per-slot pools of packet buffers, the read path over
// FFmpeg, the audio stream contexts of inputs with several audio tracks, and
// the control buffers written into the demuxer.

#include <algorithm>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
}

#include "core/utils/AVTime.h"
#include "core/zvm/AVControlBuffer.h"
#include "platform/ffext/FFInputFormat.h"
#include "platform/ffext/FFPacketMarks.h"
#include "player/demux/FFDemuxer.h"
#include "player/demux/FFDemuxerPrivate.h"
#include "player/formats/FFmpegConvert.h"
#include "player/formats/QashApi.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace {

// Buffer values of a packet that brings new loudness figures (4-byte floats).
constexpr int kKeyLoudness = 37002;
constexpr int kKeyPeak = 37003;
constexpr int kKeyPtsFromDts = 669; // packet: its pts 67 is its dts, the container gave none


constexpr const char* kLogFile = "FFDemuxerRead.cpp";

constexpr int kWaitForBuffer = 0;    // until one comes back or the pool stops
// popBufferFromStack tries with this first, so an empty pool shows as a null result instead of a
// wait.
constexpr int kNoWait = 0x7fff;
constexpr int kParameterCode = 14;   // control code of stream parameters
constexpr int kCtlInterruptIO = 28;
constexpr int kCtlStopCloseIO = 62;
// Frame rates above this leave the pools as they are. 48000 Hz with 1024 samples per frame gives
// 46.9 and passes; with 64 samples it gives 750 and is refused.
constexpr double kMaxAudioFrameRate = 430.0;
constexpr double kDefaultAudioFrameRate = 43.0;
// The base size the buffer keeps for a packet swapped in.
constexpr unsigned long kSwappedPacketSize = 0x1ffffff4;

int64_t wallMs() { return utils::AVTime::getCurrentTimeOfDay(); }

int64_t presentationTime(const AVBuffer* buffer) {
    // A missing time reads as AV_NOPTS_VALUE and not as 0, which would pass for a real time at the
    // start.
    return static_cast<int64_t>(buffer->getInt64Value(67, static_cast<unsigned long long>(AV_NOPTS_VALUE)));
}

// Stream units to milliseconds; unset stays unset.
int64_t rescaleToMs(int64_t t, AVRational base) {
    if (t == AV_NOPTS_VALUE || base.den <= 0) return AV_NOPTS_VALUE;
    // With a base of 1/90000, t = 180000 gives 180000 * 1000 / 90000 = 2000 ms. The numerator is
    // widened before it is multiplied, so a large one cannot overflow an int.
    return av_rescale(t, static_cast<int64_t>(base.num) * 1000, base.den);
}

// Audio: to samples first, then milliseconds.
int64_t audioRescaleToMs(int64_t t, AVRational base, int sampleRate) {
    if (t == AV_NOPTS_VALUE) return AV_NOPTS_VALUE;
    if (sampleRate <= 0) return rescaleToMs(t, base);
    // The time is rounded to a whole sample before it becomes milliseconds. With a base of 1/44100
    // at 44100 Hz, t = 1024 stays 1024 samples and gives 23 ms. Without a sample rate the plain
    // conversion above is used.
    const int64_t samples = av_rescale_q(t, base, AVRational{1, sampleRate});
    return av_rescale(samples, 1000, sampleRate);
}

} // namespace

// ------------------------------------------------------------------- pools

AVBuffer* FFDemuxer::popBufferFromStack(int slot) {
    // Takes a buffer from the slot's pool. If none is free, key 25250 decides: at 0 or below the
    // call waits, above 0 it makes a new buffer. Null means a bad slot, a wait that brought
    // nothing or a demuxer past kLeaving, so callers must check for it.
    if (slot < 0 || slot >= kSlotCount) return nullptr;
    // A free buffer is taken the same way in every mode.
    AVBuffer* buffer = mEnableStack2 ? mStacks2[slot].pop(kNoWait) : mStacks[slot].pop_l(kNoWait);
    if (buffer) return buffer;
    if (parentInt(25250, 0) <= 0) {
        return mEnableStack2 ? mStacks2[slot].pop(kWaitForBuffer) : mStacks[slot].pop_l(kWaitForBuffer);
    }
    // Past this state no new buffers are made, so a reader that is still running gets null and
    // stops.
    if (getState() > utils::AVState::kLeaving) return nullptr;
    if (!mEnableStack2) {
        // The pool grows by the buffer made here once it comes back.
        utils::AVStack<AVBuffer*>& stack = mStacks[slot];
        // Room for one more than the larger of the limit and the current count: with a limit of 8
        // and a count of 8 the new limit is 9. Without it the extra buffer would come back to a
        // pool sized for fewer.
        const int capacity = std::max(stack.maximum(), stack.count()) + 1;
        stack.setMaximum(capacity);
        stack.allocCaches(capacity);
    }
    // The new buffer does not know its pool yet. It reaches it through the setRecycle(this) that
    // the callers make before handing it out.
    return new FFPktBuffer();
}

void FFDemuxer::expandAudioStreamStackCapacity(int capacity) {
    // The loop runs over a copy of the list, so mAudioCtxLock is not held while the pools are
    // resized.
    for (const Light<AVStreamContext>& ctx : audioStreamContexts()) {
        if (ctx->enableStack2()) {
            changeStack2Capacity(ctx->stack2(), capacity);
        } else {
            expandStackCapacity(ctx->stack(), capacity);
        }
    }
}

// -------------------------------------------------------------- read path

int FFDemuxer::readFrame(AVFormatContext* ctx, AVPacket* packet) { return av_read_frame(ctx, packet); }

// Has two uses, told apart by the argument. A buffer passed in is a request that gets filled with
// a stream's parameter; a null one asks for the next packet. With several audio tracks, audio
// packets go through per-track queues and the selected track is served from its queue, while video
// packets pass straight through.
int FFDemuxer::read(AVBuffer*& buffer, int) {
    if (buffer) {
        // A request for a stream parameter.
        if (buffer->bufType() != kBufferControl || buffer->getIntValue(kCtlKeyCode, -1) != kParameterCode) return 0;
        const int type = buffer->getIntValue(kCtlKeyStreamType, -1);
        // Requests for other stream types are answered with 0 and the buffer is left untouched.
        if (type != 0 && type != 1) return 0;
        StreamParameter* parameter = mParameters[type];
        if (!parameter) return -1;
        buffer->cloneFrom(parameter);
        return 0;
    }
    if (!mMultiAudio.load(std::memory_order_acquire)) return readFFPacket(buffer);

    // The exchange takes the request and clears it in one step, so one switch is carried out once,
    // even if another request arrives at the same moment.
    const int switchTo = mAudioSwitchIndex.exchange(-1);
    if (switchTo >= 0) {
        mStreamIndex[1] = switchTo;
        buffer = getSelectStreamParam();
        DEMUX_LOGW("select stream , return changed buffer=%p", static_cast<void*>(buffer));
        // The buffer carries the new track's parameter here although the code is kReadAgain, so
        // the caller has to look at the buffer as well as the code. It is null when the track has
        // no context.
        return kReadAgain;
    }
    if (mPendingSeek.load(std::memory_order_acquire)) {
        // Queued packets belong to the position before the seek. The last time has to go too:
        // after a seek back, the new packets would lie before it and be skipped. The request
        // itself stays for readFFPacket to take.
        mReadPts = AV_NOPTS_VALUE;
        emptyAudioStreamQueues();
    }
    // What is already queued goes out first, so the input is read only when the selected track has
    // nothing newer waiting.
    if (readBufferFromCtxQueue(buffer) == 0 && buffer) {
        mReadPts = presentationTime(buffer);
        return 0;
    }
    AVBuffer* packet = nullptr;
    const int result = readFFPacket(packet);
    if (packet) {
        // Video needs no queue and goes to the caller with its result code, which may announce a
        // renewed parameter.
        if (packet->getIntValue(kCtlKeyStreamType, -1) != 1) {
            buffer = packet;
            return result;
        }
        // The queue gets a copy in a buffer of the track's own pool, so the packet just read goes
        // back at once, also when it could not be queued.
        enqueueBufferToCtxQueue(packet);
        packet->giveBack();
    } else if (result != kReadAgain && result != kEndOfInput) {
        // Real errors end the call here. The end of the input does not, because the queue may
        // still hold audio that has to go out first.
        return result;
    }
    if (readBufferFromCtxQueue(buffer) == 0 && buffer) {
        mReadPts = presentationTime(buffer);
        return 0;
    }
    buffer = nullptr;
    // The packet may have belonged to a track that is not selected. Then there is nothing to hand
    // out yet and the caller is asked to call again.
    return result == kEndOfInput ? kEndOfInput : kReadAgain;
}

// Reads one packet and moves it into a pooled buffer. The facts from the stream are gathered in
// locals under the context lock. The lock is released before a buffer is asked for, since that can
// wait, and waiting with the lock held would block whoever wants to close or replace the context.
// A result of 0 or more can still leave out null, as for an empty packet.
int FFDemuxer::readFFPacket(AVBuffer*& out) {
    ReportDeferral reports(*this); // a renewed stream parameter is reported after the lock
    out = nullptr;
    if (!mPacket && !(mPacket = av_packet_alloc())) return -1;
    AVPacket* const packet = mPacket;
    // After a swap, mPacket is the packet of a reused buffer and may still hold that buffer's old
    // data, which is released here.
    av_packet_unref(packet);

    int slot = -1;
    int info = 0;
    // Facts for the buffer and the duration, taken while the context is held.
    int codecId = -1;
    int pixelFormat = -1;
    int colorSpace = -1;
    int colorPrimaries = -1;
    int colorTransfer = -1;
    int streamIndex = -1;
    AVIntPair timeBase{0, 0};
    int64_t frameDurationMs = 0;
    bool loudnessChange = false;
    float loudness = 0.0f;
    float peak = 0.0f;
    bool ptsFromDts = false;
    {
        DemuxReadLock lock(mContextLock);
        if (!mContext) return -1;
        int result = 0;
        if (mPendingSeek.load(std::memory_order_acquire)) {
            // The exchange makes this call the owner of the request, so it has to give the buffer
            // back. A null result means another caller took it first.
            if (AVBuffer* pending = mPendingSeek.exchange(nullptr)) {
                const auto time = static_cast<int64_t>(pending->getInt64Value(113, 0));
                const auto minimum = static_cast<int64_t>(pending->getInt64Value(117, 0));
                const auto maximum = static_cast<int64_t>(pending->getInt64Value(118, 0));
                mLastSeekTime = time;
                pending->giveBack();
                if (AVSource* p = parent()) p->setInt64Value(1128, static_cast<unsigned long long>(wallMs()));
                // With video the seek goes back to a key frame at or before the target. Without
                // video, mAudioSeekInaccurate allows a landing on any frame.
                const int flags = mParameters[0] ? AVSEEK_FLAG_BACKWARD
                                                 : (mAudioSeekInaccurate ? AVSEEK_FLAG_ANY : AVSEEK_FLAG_BACKWARD);
                // Before the seek, because a representation that ended may have packets again at
                // the new position.
                restoreEndedRepresentations();
                result = seekFile(minimum, time, maximum, flags);
            }
        }
        // A failed seek skips the read, and its error goes down the same path as a read error.
        if (result >= 0) result = readFrame(mContext, packet);
        while (result == AVERROR_EOF && setAsideEndedRepresentation()) result = readFrame(mContext, packet);
        // On an error factsMayHaveChanged is not called, so event flags that are set stay set for
        // the next read.
        const bool refreshFacts = result < 0 || factsMayHaveChanged();
        if (refreshFacts) updateContextFacts();
        if (result < 0) return handleReadError(result);

        // Cleared by a read that worked. Until then handleReadError can turn failures around a
        // seek into a retry.
        mSeekInterrupt = false;
        if (refreshFacts) updateStreamFacts(packet->stream_index);
        // Must stay ahead of the stream lookup below, which uses the index unchecked.
        if (packet->stream_index < 0 || static_cast<unsigned>(packet->stream_index) >= mContext->nb_streams) {
            av_packet_unref(packet);
            return kReadAgain;
        }
        AVStream* stream = mContext->streams[packet->stream_index];
        const int64_t readTime = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
        if (readTime != AV_NOPTS_VALUE) {
            // Streams can appear while reading, so the list grows with them. INT64_MIN marks a
            // stream that has had no timed packet and makes it count as the furthest behind.
            if (mLastReadUs.size() < mContext->nb_streams) mLastReadUs.resize(mContext->nb_streams, INT64_MIN);
            // Microseconds for every stream, so that setAsideEndedRepresentation can compare
            // streams with different time bases.
            mLastReadUs[packet->stream_index] = av_rescale_q(readTime, stream->time_base, AV_TIME_BASE_Q);
        }
        const AVCodecParameters* par = stream->codecpar;
        const int type = par->codec_type;
        if (type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO) {
            const int k = type == AVMEDIA_TYPE_VIDEO ? 0 : 1;
            if (!mFirstPacketSeen[k]) {
                mFirstPacketSeen[k] = true;
                // Entries 0 and 1 take the byte positions of the first video and audio packet,
                // entries 2 and 3 their pts. The pts is still in stream units, as getPacketInfo
                // has not run yet.
                mFirstPacketValues[k] = packet->pos;
                mFirstPacketValues[k + 2] = packet->pts;
            }
        }
        if (mPreloadGearEnabled) calculatePreloadGear(stream, packet);
        // The count stops at 3, so the end position of the third audio packet is stored once per
        // count.
        if (type == AVMEDIA_TYPE_AUDIO && mAudioPacketCount < 3 && ++mAudioPacketCount == 3) {
            mThirdAudioEnd = packet->pos + packet->size;
        }
        if (packet->size <= 0) {
            av_packet_unref(packet);
            // Returns 0 with out still null: no error, but no packet either.
            return 0;
        }
        // A video packet without a pts takes its dts as its presentation
        // time here; the decoder is told the pts is a stand-in (key 669).
        ptsFromDts = type == AVMEDIA_TYPE_VIDEO && packet->pts == AV_NOPTS_VALUE && packet->dts != AV_NOPTS_VALUE;
        // Overwrites the packet's pts and dts with milliseconds and sets slot. What needs the
        // container's own times, such as ptsFromDts, has to come before it.
        info = getPacketInfo(stream, packet, slot);
        if (info < 0) {
            av_packet_unref(packet);
            return kReadAgain;
        }
        streamIndex = packet->stream_index;
        if (mFormatType == 6 && zvplatform::ffext::zv_packet_has_mark(packet, ffmpeg::kQashLoudnessKey) && mContext->priv_data) {
            double value = 0.0;
            loudnessChange = true;
            // An option that cannot be read leaves its figure at 0.
            if (av_opt_get_double(mContext->priv_data, "loudness", 0, &value) >= 0) loudness = static_cast<float>(value);
            if (av_opt_get_double(mContext->priv_data, "peak", 0, &value) >= 0) peak = static_cast<float>(value);
        }
        codecId = ffmpeg::FFmpegConvert::convertFFCodecIDToZV(par->codec_id, -1);
        if (slot == 0) {
            pixelFormat = ffmpeg::FFmpegConvert::convertFFPixToZV(par->format, -1);
            colorSpace = par->color_space;
            colorPrimaries = par->color_primaries;
            colorTransfer = par->color_trc;
        }
        if (const StreamParameter* parameter = mParameters[slot]) {
            // The parameter's time base is preferred, and the stream's own is the fallback when
            // the slot has no parameter. In that case there is no frame duration to fall back on
            // either.
            parameter->getValue(41, &timeBase, sizeof(timeBase));
            frameDurationMs = static_cast<int64_t>(parameter->getInt64Value(76, 0));
        } else {
            timeBase = AVIntPair{stream->time_base.num, stream->time_base.den};
        }
    }
    if (!mDisablePosGap) updatePosGap(slot, packet->pts, packet->pos);

    AVBuffer* buffer = popBufferFromStack(slot);
    if (!buffer) {
        av_packet_unref(packet);
        return -1;
    }
    int64_t durationMs = 0;
    if (timeBase.num > 0 && timeBase.den > 0) {
        // Cut to whole milliseconds: 3000 units of 1/90000 are 33.3 and give 33.
        durationMs = static_cast<int64_t>(static_cast<double>(timeBase.num) / static_cast<double>(timeBase.den) *
                                          static_cast<double>(packet->duration) * 1000.0);
    }
    // Used when the packet has no duration or one that comes to less than a millisecond.
    if (durationMs <= 0) durationMs = frameDurationMs;
    packet->duration = durationMs;

    // The buffer's empty packet becomes the next read packet; the read one
    // moves into the buffer.
    mPacket = reinterpret_cast<AVPacket*>(buffer->getPtrValue(79));
    // The buffer's own packet must be fetched before this call puts the read one in its place; the
    // other way round, mPacket would end up pointing at the packet just handed over.
    buffer->setRefData(reinterpret_cast<unsigned char*>(packet), kSwappedPacketSize);
    buffer->setIntValue(kCtlKeyStreamType, slot);
    buffer->setIntValue(5, codecId);
    // A reused buffer may still carry the drop level a reader gave its
    // previous packet.
    buffer->setIntValue(260, 0);
    // Written for every packet, also as 0, because a reused buffer would otherwise keep the mark
    // of an earlier one.
    buffer->setIntValue(kKeyPtsFromDts, ptsFromDts ? 1 : 0);
    if (slot == 0) {
        buffer->setIntValue(34, pixelFormat);
        buffer->setIntValue(205, colorSpace);
        buffer->setIntValue(206, colorPrimaries);
        buffer->setIntValue(207, colorTransfer);
    }
    // Sets where giveBack takes the buffer: to this demuxer's pools.
    buffer->setRecycle(this);
    if (loudnessChange) {
        // The qash demuxer's loudness change: the new figures go with the packet.
        buffer->setValue(kKeyLoudness, &loudness, sizeof(loudness));
        buffer->setValue(kKeyPeak, &peak, sizeof(peak));
    }

    if (slot == 0 && (mFormatType == 5 || mFormatType == 6) && mDurationByIdConfig > 0 && durationMs > 0 && mMetrics) {
        // The stream index sits above the low 16 bits of the key: stream 3 asks for 934 + 196608 =
        // 197542. A stream without an id reads as -1 and is not counted.
        const auto id = static_cast<int64_t>(getInt64Value(934 | (streamIndex << 16), static_cast<unsigned long long>(-1)));
        if (id >= 0) mMetrics->addDemuxReadDuration(static_cast<int>(id), durationMs);
    }
    out = buffer;
    return info;
}

// Tells whether the copied stream facts need a refresh. The answer is yes for a new input format,
// for formats that are not known to settle at open, for a raised metadata flag and for a changed
// stream count. The context must be held, as the event flags are cleared here.
bool FFDemuxer::factsMayHaveChanged() {
    const AVInputFormat* format = mContext->iformat;
    if (format != mFactsFormat) {
        mFactsFormat = format;
        // Stock mov and mp3 inputs write their metadata while they open, and
        // later only with an event flag (they add no streams while reading).
        mFactsSetAtOpen = format && format->name &&
                          (std::strcmp(format->name, "mov,mp4,m4a,3gp,3g2,mj2") == 0 ||
                           std::strcmp(format->name, "mp3") == 0);
        return true;
    }
    if (!mFactsSetAtOpen) return true;
    // The flags are the reader's to clear; the caller refreshes every copy.
    bool changed = (mContext->event_flags & AVFMT_EVENT_FLAG_METADATA_UPDATED) != 0;
    mContext->event_flags &= ~AVFMT_EVENT_FLAG_METADATA_UPDATED;
    for (unsigned i = 0; i < mContext->nb_streams; ++i) {
        AVStream* stream = mContext->streams[i];
        // The loop does not stop at the first change: a flag left set on a later stream would
        // cause one more refresh at the next read.
        changed = changed || (stream->event_flags & AVSTREAM_EVENT_FLAG_METADATA_UPDATED) != 0;
        stream->event_flags &= ~AVSTREAM_EVENT_FLAG_METADATA_UPDATED;
    }
    // Compared up to kFactStreams, the same limit for both sides; streams beyond it do not count
    // as a change.
    const unsigned count = std::min<unsigned>(mContext->nb_streams, kFactStreams);
    return changed || count != mFactStreamCount.load(std::memory_order_relaxed);
}

// On the end of a dash input, drops the representation that ended so that the others can read on.
// True asks the caller to read again. Each true takes one stream out of play, so the caller's loop
// ends once fewer than two are left.
bool FFDemuxer::setAsideEndedRepresentation() {
    if (!mContext || !mContext->iformat || std::strcmp(mContext->iformat->name, "dash") != 0) return false;
    // The representations still read; the one furthest behind is the one
    // that ended (the dash input always reads that one next).
    int behind = -1;
    int64_t behindUs = INT64_MAX;
    int active = 0;
    for (unsigned i = 0; i < mContext->nb_streams; ++i) {
        if (mContext->streams[i]->discard == AVDISCARD_ALL) continue;
        ++active;
        const int64_t t = i < mLastReadUs.size() ? mLastReadUs[i] : INT64_MIN;
        // With stream 0 read up to 12000000 and stream 1 up to 9500000, stream 1 is picked. On a
        // tie the lower index stays.
        if (behind < 0 || t < behindUs) {
            behind = static_cast<int>(i);
            behindUs = t;
        }
    }
    // With a single stream left, its end is the end of the input.
    if (active < 2 || behind < 0) return false;
    DEMUX_LOGI("dash representation of stream %d ended, the others read on", behind);
    mContext->streams[behind]->discard = AVDISCARD_ALL;
    // Remembered so that the next seek can bring the stream back.
    mSetAside.push_back(behind);
    return true;
}

void FFDemuxer::restoreEndedRepresentations() {
    if (!mContext) {
        // The indexes mean nothing without the context they came from.
        mSetAside.clear();
        return;
    }
    for (int index : mSetAside) {
        if (static_cast<unsigned>(index) < mContext->nb_streams) mContext->streams[index]->discard = AVDISCARD_DEFAULT;
    }
    mSetAside.clear();
}

// Turns a failed read into a result for the caller: kReadAgain for interruptions and for no data
// at present, kEndOfInput for an end, otherwise a negative code.
int FFDemuxer::handleReadError(int error) {
    // The caller holds the read side of mContextLock.
    if ((mInterruptIO || mSeekInterrupt) && !checkErrorCode2(error) && error != AVERROR_EOF) {
        // The cache interrupt works once: it clears itself and mInterruptIO, so later errors count
        // again. The end mark on the I/O context is cleared as well, since a mark left behind
        // would make later reads look like the end of the file.
        if (mCacheInterrupt) {
            const int eof = mContext && mContext->pb ? mContext->pb->eof_reached : 0;
            DEMUX_LOGI("seek cache interrupt done %d", eof);
            mCacheInterrupt = false;
            mInterruptIO = false;
            if (mContext && mContext->pb) mContext->pb->eof_reached = 0;
        }
        return kReadAgain;
    }
    if (error == AVERROR(EAGAIN)) return kReadAgain; // nothing now, not an end
    if (!mDisablePosGap) updatePosGap(-1, -1, -1);
    // An abort that was not caught as an interruption above ends the input like a regular end.
    if (error == AVERROR_EOF || error == AVERROR_EXIT) {
        DEMUX_LOGI("ffmpeg format read eof: %d", error);
        mEof = true;
        return kEndOfInput;
    }
    int converted = ffmpeg::FFmpegError::convertFFmpegErrorToZVError(error);
    // A converted value of 0 or more would look like a successful read, so the FFmpeg code, which
    // is negative, is kept instead.
    if (converted >= 0) converted = error;
    char message[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(converted, message, sizeof(message));
    DEMUX_LOGE("ffmpeg format error.code:%d,message:%s", converted, message);
    return converted;
}

// Rewrites the packet's times to milliseconds from the start of the container and renews the
// slot's parameter when the stream no longer matches it. Returns -1 for packets to drop,
// kReadRenewed when the frame rate changed and 0 otherwise. The caller must hold the context.
int FFDemuxer::getPacketInfo(AVStream* stream, AVPacket* packet, int& slot) {
    slot = -1;
    if (!stream || stream->discard == AVDISCARD_ALL) return -1;
    const AVCodecParameters* par = stream->codecpar;
    int64_t pts;
    int64_t dts;
    if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
        // Video falls back on the dts when there is no pts; audio below keeps its pts unset.
        pts = rescaleToMs(packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts, stream->time_base);
        dts = rescaleToMs(packet->dts, stream->time_base);
    } else if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
        pts = audioRescaleToMs(packet->pts, stream->time_base, par->sample_rate);
        dts = audioRescaleToMs(packet->dts, stream->time_base, par->sample_rate);
    } else {
        return -1;
    }
    if (mContext->start_time != AV_NOPTS_VALUE) {
        // FFmpeg gives the start in microseconds. A start of 1400000 is 1400 ms, so a pts of 3400
        // ms becomes 2000.
        const int64_t startMs = mContext->start_time / 1000;
        // Unset times are left alone, because subtracting from the marker would turn it into a
        // number that looks like a time.
        if (pts != AV_NOPTS_VALUE) pts -= startMs;
        if (dts != AV_NOPTS_VALUE) dts -= startMs;
    }
    packet->pts = pts;
    packet->dts = dts;
    slot = par->codec_type == AVMEDIA_TYPE_VIDEO ? 0 : 1;

    StreamParameter* parameter = mParameters[slot];
    if (!parameter) return 0;
    // Tracks that are not played describe nothing: only their queue gets them.
    if (slot == 1 && mMultiAudio.load(std::memory_order_relaxed) && stream->index != mStreamIndex[1]) return 0;

    int noted = 0;
    if (slot == 0 && mFrameRateCheck == 1) {
        AVIntPair rate{0, 0};
        parameter->getValue(39, &rate, sizeof(rate));
        const AVRational guessed = av_guess_frame_rate(mContext, stream, nullptr);
        // Cross-multiplied to compare without rounding: 50/2 and 25/1 both give 50 and are equal,
        // while 30000/1001 and 30/1 give 30000 and 30030 and differ. Rates with a zero on either
        // side are not compared.
        if (rate.num > 0 && rate.den > 0 && guessed.num > 0 && guessed.den > 0 &&
            static_cast<int64_t>(rate.num) * guessed.den != static_cast<int64_t>(guessed.num) * rate.den) {
            DEMUX_LOGI("fps changed, %f -> %f ", static_cast<double>(rate.num) / rate.den, av_q2d(guessed));
            noted = kReadRenewed;
        }
    }
    const int codec = ffmpeg::FFmpegConvert::convertFFCodecIDToZV(par->codec_id, -1);
    // Checked ahead of the picture format and the frame rate. Each of the three cases renews the
    // parameter and returns, so one packet renews it at most once. A frame rate change found above
    // still reaches the caller through noted.
    if (parameter->getIntValue(5, -1) != codec) {
        mStreams[slot] = stream;
        initStream(parameter, stream);
        DEMUX_LOGI("[idx: %d]new codec id: %d", stream->index, codec);
        return noted;
    }
    if (slot == 0 && mPictureFormatCheck > 0) {
        const bool changed = parameter->getIntValue(34, -1) != ffmpeg::FFmpegConvert::convertFFPixToZV(par->format, -1) ||
                             parameter->getIntValue(205, -1) != par->color_space ||
                             parameter->getIntValue(206, -1) != par->color_primaries ||
                             parameter->getIntValue(207, -1) != par->color_trc;
        if (changed) {
            mStreams[slot] = stream;
            initStream(parameter, stream);
            return noted;
        }
    }
    if (noted == kReadRenewed) {
        mStreams[slot] = stream;
        initStream(parameter, stream);
        DEMUX_LOGI("[idx: %d]fps changed", stream->index);
        return kReadRenewed;
    }
    return 0;
}

// ------------------------------------------------------- audio stream contexts

std::vector<Light<AVStreamContext>> FFDemuxer::audioStreamContexts() const {
    // Hands out a copy of the list, so callers can lock queues and wait on pools without holding
    // mAudioCtxLock.
    yqbkit::ScopedLock lock(mAudioCtxLock);
    return mAudioStreamCtxs;
}

Light<AVStreamContext> FFDemuxer::audioStreamContext(int index) const {
    yqbkit::ScopedLock lock(mAudioCtxLock);
    for (const Light<AVStreamContext>& ctx : mAudioStreamCtxs) {
        if (ctx->streamIndex() == index) return ctx;
    }
    // An empty handle stands for an unknown index; callers test it before use.
    return Light<AVStreamContext>();
}

size_t FFDemuxer::audioStreamContextCount() const {
    yqbkit::ScopedLock lock(mAudioCtxLock);
    return mAudioStreamCtxs.size();
}

// Builds a queue, a pool and a parameter for each audio track that is not discarded, provided
// there are at least two. The old contexts go first, even when key 42017 then turns out to be off.
void FFDemuxer::initAudioStreamCtx(int capacity) {
    ReportDeferral reports(*this);
    stopAudioStreamCtx(true);
    if (parentInt(42017, 0) == 0) return;
    std::vector<Light<AVStreamContext>> built;
    int tracks = 0;
    {
        DemuxReadLock lock(mContextLock);
        if (!mContext) return;
        for (unsigned i = 0; i < mContext->nb_streams; ++i) {
            const AVStream* stream = mContext->streams[i];
            if (stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && stream->discard != AVDISCARD_ALL) ++tracks;
        }
        if (tracks >= 2) {
            for (unsigned i = 0; i < mContext->nb_streams; ++i) {
                AVStream* stream = mContext->streams[i];
                if (stream->codecpar->codec_type != AVMEDIA_TYPE_AUDIO || stream->discard == AVDISCARD_ALL) continue;
                auto ctx = Light<AVStreamContext>::makeNew(stream, static_cast<int>(i));
                ctx->setMediaType(1);
                auto* parameter = new AudioParameter();
                ctx->setParameter(parameter);
                initStream(parameter, stream);
                // Opened here, before the list is published and read() can start to fill it.
                ctx->queue().open();
                if (ctx->enableStack2()) {
                    initStack2(ctx->stack2(), capacity);
                } else {
                    initStack(ctx->stack(), capacity);
                }
                built.push_back(std::move(ctx));
            }
        }
    }
    if (tracks < 2) {
        DEMUX_LOGW("only %d audio track, disable multi Audio Track", tracks);
        // Turns the option off at the parent, so that a later switchStream is refused.
        if (AVSource* p = parent()) p->setIntValue(42017, 0);
        return;
    }
    {
        yqbkit::ScopedLock lock(mAudioCtxLock);
        mAudioStreamCtxs.swap(built);
    }
    // Set after the list is in place. read() loads the flag with acquire, so once it sees true it
    // also sees the complete list.
    mMultiAudio.store(true, std::memory_order_release);
}

// Empties the queues and stops the pools, which also ends waits for a buffer. With destroy the
// contexts leave the list and the multi-track mode goes off; without it they stay listed. The work
// is done on a local list after the lock is released.
void FFDemuxer::stopAudioStreamCtx(bool destroy) {
    std::vector<Light<AVStreamContext>> contexts;
    {
        yqbkit::ScopedLock lock(mAudioCtxLock);
        if (destroy) {
            contexts.swap(mAudioStreamCtxs);
            mMultiAudio.store(false, std::memory_order_release);
        } else {
            contexts = mAudioStreamCtxs;
        }
    }
    for (const Light<AVStreamContext>& ctx : contexts) {
        ctx->clearQueue();
        ctx->stopPool();
    }
}

void FFDemuxer::emptyAudioStreamQueues() {
    for (const Light<AVStreamContext>& ctx : audioStreamContexts()) ctx->clearQueue();
}

// Hands out a copy of the selected track's next entry after mReadPts. The result is 0 with a
// buffer, -1 when nothing fits, and kReadAgain when no buffer could be had.
int FFDemuxer::readBufferFromCtxQueue(AVBuffer*& buffer) {
    buffer = nullptr;
    const Light<AVStreamContext> ctx = audioStreamContext(mStreamIndex[1]);
    if (!ctx) return -1;
    AVStreamContext::PacketQueue& queue = ctx->queue();
    const int64_t readPts = mReadPts;
    // The oldest entry after the last time handed out; the caller holds the queue.
    const auto nextEntry = [&queue, readPts]() -> AVBuffer* {
        for (auto* node = queue.headNode(); node; node = node->next) {
            const int64_t pts = presentationTime(node->item);
            // With a last time of 2000 and entries at 1980, 2000 and 2021, the one at 2021 is
            // next. Entries without a time are passed over too, as they cannot be placed. When no
            // last time is set, the first entry is taken.
            if (readPts != AV_NOPTS_VALUE && (pts == AV_NOPTS_VALUE || pts <= readPts)) continue;
            return node->item;
        }
        return nullptr;
    };
    queue.lock();
    // Looked up first so that the call does not wait for a buffer it would have no use for.
    const bool available = nextEntry() != nullptr;
    queue.unlock();
    if (!available) return -1;

    // Wait for a free buffer without holding the queue, then copy the entry,
    // which stays queued.
    AVBuffer* out = popBufferFromStack(1);
    if (!out) return kReadAgain;
    queue.lock();
    // Looked up again, because the queue was unlocked during the wait and the entry found before
    // may be gone.
    AVBuffer* entry = nextEntry();
    if (entry) out->cloneFrom(entry);
    queue.unlock();
    if (!entry) {
        // No recycler has been set for this use yet, so the buffer is returned directly.
        recycle(out);
        return -1;
    }
    out->setRecycle(this);
    buffer = out;
    return 0;
}

int FFDemuxer::enqueueBufferToCtxQueue(AVBuffer* buffer) {
    if (!buffer) return -1;
    const Light<AVStreamContext> ctx = audioStreamContext(buffer->getIntValue(4, -1));
    if (!ctx) return -1;
    // Waits for the track's own pool, so the pool's size limits how much a track can queue. Since
    // reading leaves entries in place, room comes from clearAudioPkt or from emptying the queue.
    AVBuffer* copy = ctx->take(kWaitForBuffer);
    if (!copy) return -1;
    // The copy returns to the track's pool and not to the demuxer's.
    copy->setRecycle(ctx.get());
    copy->cloneFrom(buffer);
    ctx->queue().enqueue_l(copy);
    return 0;
}

AVBuffer* FFDemuxer::getSelectStreamParam() {
    const Light<AVStreamContext> ctx = audioStreamContext(mStreamIndex[1]);
    if (!ctx || !ctx->parameter()) return nullptr;
    AVBuffer* copy = ctx->parameter()->clone();
    // The code lets the reader tell this parameter from a packet. The copy belongs to the caller.
    copy->setIntValue(kCtlKeyCode, kParameterCode);
    return copy;
}

// Drops the entries of every track up to and including the given time and stops at the first later
// one. Entries at 1980, 2000 and 2021 with a time of 2000 leave the last. Entries without a time
// read as -1 and are dropped when they reach the head.
int FFDemuxer::clearAudioPkt(int, int64_t time) {
    if (time == AV_NOPTS_VALUE || !mMultiAudio.load(std::memory_order_acquire)) return 0;
    for (const Light<AVStreamContext>& ctx : audioStreamContexts()) {
        AVStreamContext::PacketQueue& queue = ctx->queue();
        queue.lock();
        while (const auto* head = queue.headNode()) {
            if (static_cast<int64_t>(head->item->getInt64Value(67, static_cast<unsigned long long>(-1))) > time) break;
            // Back to the context's pool: its lock comes after the queue's.
            queue.removeHead_r()->giveBack();
        }
        queue.unlock();
    }
    return 0;
}

// Accepted only while a switch waits to be carried out. The new track then starts with its first
// queued packet later than this time, so the caller must call switchStream first and this before
// the next read.
int FFDemuxer::changeReadPts(int, int64_t time) {
    const int pending = mAudioSwitchIndex;
    if (pending < 0 || pending == mStreamIndex[1]) return -1;
    mReadPts = time;
    return 0;
}

int FFDemuxer::switchStream(int, int index) {
    if (index == mStreamIndex[1] || index == mAudioSwitchIndex) {
        DEMUX_LOGW("same audio stream index");
        return -1;
    }
    if (parentInt(42017, 0) == 0) {
        DEMUX_LOGI("not enable multi audio stream");
        return -1;
    }
    if (!audioStreamContext(index)) {
        DEMUX_LOGI("not find target audio stream");
        return -1;
    }
    // The switch is only noted here. The next read() carries it out, so the selected track changes
    // between packets and not in the middle of a read.
    mAudioSwitchIndex = index;
    return 0;
}

// ----------------------------------------------------------- control buffers

int FFDemuxer::write(AVBuffer* control) {
    // Buffers that are not control buffers, unknown codes and null are refused with -1. The other
    // cases pass on the result of their handler.
    if (!control || control->bufType() != kBufferControl) return -1;
    switch (control->getIntValue(kCtlKeyCode, -1)) {
    case kCtlSeek: {
        {
            // Held just for the check; the lock is released again before seek() is called.
            DemuxReadLock lock(mContextLock);
            if (!mContext) return -1;
        }
        const auto time = static_cast<int64_t>(control->getInt64Value(113, static_cast<unsigned long long>(-1)));
        const auto replay = static_cast<int64_t>(control->getInt64Value(353, 0));
        return seek(time, replay);
    }
    case kCtlSwitchStream: {
        const auto bitrate = static_cast<int64_t>(control->getInt64Value(108, 0));
        const auto id = static_cast<int64_t>(control->getInt64Value(933, static_cast<unsigned long long>(-1)));
        const auto media = static_cast<int64_t>(control->getInt64Value(109, static_cast<unsigned long long>(-1)));
        const auto time = static_cast<int64_t>(control->getInt64Value(113, static_cast<unsigned long long>(-1)));
        return switchStream(static_cast<int>(bitrate), static_cast<int>(id), static_cast<int>(media), time);
    }
    case kCtlFrameInfoChanged: return frameInfoControl(control);
    case kCtlInterruptIO: return interruptControl(control);
    case kCtlRadioMode: return radioModeControl(control);
    case kCtlContinue: return continueReadControl();
    case kCtlStopCloseIO:
        DEMUX_LOGI("stop close io");
        closeContext();
        return 0;
    default: return -1;
    }
}

int FFDemuxer::frameInfoControl(const AVBuffer* control) {
    const int type = control->getIntValue(kCtlKeyStreamType, -1);
    if (type == 1) {
        const int samplesPerFrame = control->getIntValue(53, 0);
        const int sampleRate = getIntValue(65, 0);
        // 44100 Hz with 1024 samples per frame gives about 43.07 frames a second.
        const double fps = samplesPerFrame > 0 ? static_cast<double>(sampleRate) / samplesPerFrame
                                               : kDefaultAudioFrameRate;
        if (fps > kMaxAudioFrameRate) {
            DEMUX_LOGW("FrameInfoCtl audio fps %f too large, keep stack capacity", fps);
            // Counts as handled, so the caller gets 0 although nothing was resized.
            return 0;
        }
        // The rate times the value under key 65810, which is 274 with 1 above the low 16 bits. The
        // product is cut to a whole number: 46.875 times 10 gives 468 buffers.
        const int capacity = static_cast<int>(fps * parentInt(274 + (1 << 16), 0));
        resizePool(1, capacity);
        expandAudioStreamStackCapacity(capacity);
    } else if (type == 0) {
        const int capacity = parentInt(174, 0);
        DEMUX_LOGI("FrameInfoCtl video expandStackCapacity :%d", capacity);
        resizePool(0, capacity);
    }
    return 0;
}

// Sets the flags that make handleReadError answer failed reads with kReadAgain. The first stays
// until another control changes it, unless the second is set too: then the next interrupted read
// clears both.
int FFDemuxer::interruptControl(const AVBuffer* control) {
    if (!mInterruptIOEnabled || (mSegmentProtocol && !mInterruptIOConfig)) return -1;
    mInterruptIO = control->getIntValue(348, 0) != 0;
    mCacheInterrupt = control->getIntValue(115, 0) != 0;
    DEMUX_LOGI("mInterruptIO = %d, %d", mInterruptIO ? 1 : 0, mCacheInterrupt ? 1 : 0);
    return 0;
}

int FFDemuxer::radioModeControl(const AVBuffer* control) {
    const auto flag = static_cast<int64_t>(control->getInt64Value(360, 0));
    const auto time = static_cast<int64_t>(control->getInt64Value(113, static_cast<unsigned long long>(-1)));
    DemuxReadLock lock(mContextLock);
    // av_opt_set_dict needs private data that begins with an AVClass pointer, and priv_class tells
    // whether the format has one.
    if (!mContext || !mContext->iformat || !mContext->iformat->priv_class || !mContext->priv_data) return -1;
    AVDictionary* options = nullptr;
    av_dict_set_int(&options, "radio_mode", flag, 0);
    // The seek time goes along only when the mode is turned off, and -1 means that none was given.
    if (flag == 0 && time != -1) av_dict_set_int(&options, "radio_mode_seek", time, 0);
    av_opt_set_dict(mContext->priv_data, &options);
    // av_opt_set_dict leaves options it does not know in the dictionary, so there may still be
    // something to free.
    av_dict_free(&options);
    return 0;
}

int FFDemuxer::continueReadControl() {
    if (parentInt(376, 0) <= 0) return -1;
    DEMUX_LOGI("continue read ctl check need close auto range");
    const int mode = parentInt(371, 0);
    // Other modes have nothing to close, which is no error.
    if (mode != 1 && mode != 2) return 0;
    DemuxReadLock lock(mContextLock);
    if (!mContext || !mContext->iformat || !mContext->iformat->priv_class) return -1;
    const int result = zvplatform::ffext::av_close_auto_range_read(mContext);
    DEMUX_LOGI("close auto range after current reading range: %d", result);
    // The outcome of the close is logged but does not change the result.
    return 0;
}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
