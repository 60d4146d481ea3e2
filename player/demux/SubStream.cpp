// The subtitle stage's file reader: one FFmpeg format context per file.

#include "player/demux/SubStream.h"

#include <cstdio>
#include <cstring>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

#include "core/utils/AVUrlLog.h"
#include "core/zvm/Strong.h"
#include "platform/ffext/FFAvio.h"
#include "platform/ffext/FFInputFormat.h"
#include "player/demux/FFPktBuffer.h"
#include "player/demux/SideStreamPrivate.h"
#include "player/formats/FFmpegConvert.h"
#include "player/formats/FFmpegInit.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace {

constexpr const char* kLogFile = "SubStream.cpp";
constexpr size_t kTextBuffer = 256;
constexpr int kSubtitleKind = 12;
// Goes in as the size when a packet is put into an FFPktBuffer. It marks the data pointer as an
// AVPacket and is not a count of bytes behind that pointer.
constexpr unsigned long kPacketMarkerSize = 0x1ffffff4;
// Both values are microseconds. The wait between two attempts lasts a third of its base, so this
// minimum gives about one second, slept in steps of 10 ms.
constexpr int64_t kMinWaitBaseUs = 3000000;
constexpr int64_t kWaitStepUs = 10000;

} // namespace

SubStream::SubStream(int id)
    : AVSource(0, kSubtitleKind, id, nullptr), mPacket(av_packet_alloc()), mOpenStart(side::monotonicMs()) {}

SubStream::~SubStream() {
    SIDE_LOGI("~~~");
    // The context goes first, while the object is still whole, because closing it can do I/O that
    // calls interrupt_cb with this object.
    closeContext();
    zvplatform::ffext::zv_avio_release_reports(this); // the interrupt opaque of its inputs
    av_packet_free(&mPacket);
    delete[] mUrl;
    mUrl = nullptr;
}

// Takes its own copy and adds the terminator, so the data need not end in a zero byte. The old url
// is freed before the copy is made: data must not point into url(), and a call with empty data
// clears the url and still returns -1.
int SubStream::setValue(int key, const void* data, unsigned long size) {
    if (valueKey(key) != 834) return -1;
    delete[] mUrl;
    mUrl = nullptr;
    if (size == 0 || data == nullptr) return -1;
    mUrl = new char[size + 1];
    std::memcpy(mUrl, data, size);
    mUrl[size] = '\0';
    return 0;
}

int SubStream::parentState() const { return side::stateOf(parent()); }

// Builds a fresh dictionary for each attempt, because FFmpeg's open call takes out the entries it
// uses and leaves the rest.
AVDictionary* SubStream::setOptions() const {
    AVDictionary* options = nullptr;
    av_dict_set(&options, "tls_verify", "1", 0);
    av_dict_set(&options, "ca_file", ffmpeg::ff_trusted_ca_file(), 0);
    const int reconnect = side::intOf(*this, 135, -1);
    // Only an explicit 0 turns reconnecting off. An unset key reads as -1, which passes the range
    // test and gives "true"; a value outside -1 to 1 leaves the option out.
    if (reconnect >= -1 && reconnect <= 1) {
        av_dict_set(&options, "reconnect", reconnect != 0 ? "true" : "false", 0);
        SIDE_LOGI("reconnect:%d", reconnect);
    }
    int delayMax = side::intOf(*this, 136, -1);
    if (delayMax == -1) delayMax = 30;
    if (delayMax >= 0) {
        av_dict_set_int(&options, "reconnect_delay_max", delayMax, 0);
        SIDE_LOGI("reconnect_delay_max:%d", delayMax);
    }
    int timeout = side::intOf(*this, 25003, -1);
    // Microseconds, so an unset key means 6 seconds here. A value of 0, or one below -1, leaves
    // the option out.
    if (timeout == -1) timeout = 6000000;
    if (timeout > 0) {
        av_dict_set_int(&options, "timeout", timeout, 0);
        SIDE_LOGI("timeout:%d", timeout);
    }
    if (side::intOf(*this, 190, 0) == 0) av_dict_set(&options, "is_redirect", "false", 0);
    const std::string contentType = side::stringOf(*this, 30009);
    if (!contentType.empty()) av_dict_set(&options, "valid_http_content_type", contentType.c_str(), 0);
    av_dict_set(&options, "aptr", side::addressText(reinterpret_cast<const void*>(getPtrValue(177))).c_str(), 0);
    av_dict_set_int(&options, "user_flag", side::kUserFlag, 0);
    char userAgent[kTextBuffer];
    const std::string agent = side::stringOf(*this, 30021);
    if (agent.empty()) {
        std::snprintf(userAgent, sizeof(userAgent), "subtitle(version:%s)", side::kPlayerVersion);
    } else {
        // snprintf cuts a long agent text so that the whole string fits 255 characters plus the
        // terminator.
        std::snprintf(userAgent, sizeof(userAgent), "subtitle(version:%s,%s)", side::kPlayerVersion, agent.c_str());
    }
    av_dict_set(&options, "user_agent", userAgent, 0);
    return options;
}

// FFmpeg polls this during blocking network calls; a return of 1 makes the running call give up.
int SubStream::interrupt_cb(void* opaque) {
    const auto* stream = static_cast<const SubStream*>(opaque);
    return stream && stream->abortRequest() ? 1 : 0;
}

// Two things end a blocking call: the time limit, which counts only while mOpenStart is not 0, and
// a parent that is no longer started. Reads after a successful open are therefore bound by the
// parent's state alone.
bool SubStream::abortRequest() const {
    const int timeoutMs = mOpenTimeoutMs.load(std::memory_order_relaxed);
    const int64_t start = mOpenStart.load(std::memory_order_relaxed);
    if (timeoutMs > 0 && start != 0 && side::monotonicMs() - start > timeoutMs) return true;
    return parentState() != utils::AVState::kStarted;
}

bool SubStream::checkErrorCode() const { return side::isHttpError(side::intOf(*this, 191, -1)); }

int SubStream::openOnce(AVDictionary** options) {
    mContext = avformat_alloc_context();
    if (!mContext) return AVERROR(ENOMEM);
    // FFmpeg 5.1 keeps packet side data as it is: no flag to ask for it.
    avformat_network_init();
    // Set before the open call, so that connecting and probing can be interrupted as well.
    mContext->interrupt_callback.callback = &SubStream::interrupt_cb;
    mContext->interrupt_callback.opaque = this;
    // open() tests this state in its wait and after a successful attempt, so each attempt has to
    // set it again.
    setState(utils::AVState::kStarted);
    *options = setOptions();
    mOpenStart.store(side::monotonicMs(), std::memory_order_relaxed);
    // The format text the stage holds for the file being opened.
    Strong<RefStr> format;
    const AVSource* stage = parent();
    if (stage) stage->getStrong(656, format);
    const char* name = format ? format->text() : nullptr;
    // Without a name fmt stays null, which leaves FFmpeg to probe the format from the content.
    const AVInputFormat* fmt = name && *name ? zvplatform::ffext::zv_find_input_format(name) : nullptr;
    const int result = zvplatform::ffext::zv_avformat_open_input(&mContext, mUrl ? mUrl : "", fmt, options);
    // Ends the time limit; otherwise abortRequest() would cut off later reads once the limit had
    // passed since the open.
    mOpenStart.store(0, std::memory_order_relaxed);
    return result;
}

int SubStream::open() {
    SIDE_LOGI("start");
    // Counts the retries, not the tries: the default of 3 allows up to four calls of openOnce().
    int attempts = side::intOf(*this, 25243, -1);
    if (attempts < 0) attempts = 3;
    const int networkTimeout = side::intOf(*this, 25003, -1);
    const int retry = side::intOf(*this, 25151, -1);
    // Turns microseconds into milliseconds, so 8000000 becomes 8000. An unset key gives 0, which
    // switches off the limit in abortRequest(), while setOptions() still passes its own default to
    // FFmpeg.
    mOpenTimeoutMs.store(networkTimeout > 0 ? networkTimeout / 1000 : 0, std::memory_order_relaxed);
    const int64_t waitBase = networkTimeout > kMinWaitBaseUs ? networkTimeout : kMinWaitBaseUs;
    closeContext();

    int retries = 0;
    int result = 0;
    for (;;) {
        AVDictionary* options = nullptr;
        result = openOnce(&options);
        if (result >= 0) {
            mOpened = true;
            // Probing may already have read a short file to its end; clearing the mark keeps that
            // from counting as the end before the packets are read.
            if (mContext && mContext->pb) mContext->pb->eof_reached = 0;
            av_dict_free(&options);
            if (getState() == utils::AVState::kStarted) {
                SIDE_LOGI("open file end.");
                return 0;
            }
            SIDE_LOGE("Could not open input file '%s'", utils::av_url_for_log(mUrl).c_str());
            closeContext();
            return -1;
        }
        closeContext();
        av_dict_free(&options);
        if (retry == 0) {
            SIDE_LOGE("ffmpeg format error.code:%d,message:%s", result, side::errorText(result).c_str());
            return result;
        }
        if (checkErrorCode()) break;
        if (parentState() == utils::AVState::kStarted && attempts > 0) {
            // With the minimum base of 3000000 the budget starts at 1000000 and runs 99 steps of
            // 10 ms, just under a second. A timeout of 9000000 makes it just under three.
            for (int64_t budget = waitBase / 3; budget > kWaitStepUs; budget -= kWaitStepUs) {
                // A wakeup ends only one sleep step; it is these tests that end the whole wait.
                if (getState() != utils::AVState::kStarted || parentState() != utils::AVState::kStarted) break;
                mSleep.sleep(kWaitStepUs / 1000, parent());
            }
        }
        if (attempts <= 0 || retries >= attempts || parentState() != utils::AVState::kStarted) break;
        SIDE_LOGI("subtitle try reset to open");
        ++retries;
    }
    SIDE_LOGE("ffmpeg format error.code:%d,message:%s", result, side::errorText(result).c_str());
    return result;
}

// Hands out at most one packet per call. The caller must pass a null pointer, since a buffer
// already there returns 0 without reading. A result of 0 or more with the pointer still null means
// an empty packet was skipped, and the caller has to read again.
int SubStream::read(AVBuffer*& out, int) {
    // The context is tested too because open() can close it without resetting mOpened.
    if (!mOpened || !mContext) return AVERROR(EINVAL);
    if (out != nullptr) return 0;
    av_packet_unref(mPacket);
    const int result = av_read_frame(mContext, mPacket);
    if (result == AVERROR_EOF) {
        SIDE_LOGI("ffmpeg format read eof");
        return side::kEndOfStream;
    }
    if (result < 0) {
        const int converted = ffmpeg::FFmpegError::convertFFmpegErrorToZVError(result);
        SIDE_LOGE("ffmpeg format error.code:%d,message:%s", converted, side::errorText(result).c_str());
        return converted;
    }
    if (mPacket->size <= 0) {
        av_packet_unref(mPacket);
        return result;
    }
    auto* buffer = new FFPktBuffer();
    // The new buffer's own empty packet must be fetched before setRefData replaces it. The two
    // then change places: the filled packet leaves with the buffer and the empty one serves the
    // next read, so no payload is copied.
    AVPacket* empty = reinterpret_cast<AVPacket*>(buffer->getPtrValue(79));
    buffer->setRefData(reinterpret_cast<unsigned char*>(mPacket), kPacketMarkerSize);
    mPacket = empty ? empty : av_packet_alloc();
    out = buffer;
    return result;
}

int SubStream::start() { return 0; }

void SubStream::stop() {
    if (getState() == utils::AVState::kStopped) return;
    mSleep.wakeup();
}

void SubStream::close() {
    if (getState() == utils::AVState::kClosed) return;
    mOpened = false;
    closeContext();
}

// Can be called repeatedly, with or without a context, as open() does before and after its
// attempts.
void SubStream::closeContext() {
    if (mContext) avformat_close_input(&mContext);
    mContext = nullptr;
}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
