// The mask file reader: header, offset table, and fragments decompressed
// once and searched by time.

#include "player/demux/MaskStream.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include "core/utils/AVUrlLog.h"
#include "platform/ffext/FFAvio.h"
#include "platform/ffext/FFExtensions.h"
#include "player/demux/FFPktBuffer.h"
#include "player/demux/SideStreamPrivate.h"
#include "player/formats/FFmpegConvert.h"
#include "player/formats/FFmpegInit.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace {

constexpr const char* kLogFile = "MaskStream.cpp";
constexpr int kMaskKind = 11;
constexpr size_t kTextBuffer = 1024;
// Goes to setRefData() in read() in the place of a byte length, together with an AVPacket pointer.
// It is no length, so nothing may copy or allocate by it.
constexpr unsigned long kPacketMarkerSize = 0x1ffffff4;
// Floor, in microseconds, of the value open() derives its pause between tries from. A third of it
// is waited, so the shortest pause is about one second.
constexpr int64_t kMinWaitBaseUs = 3000000;
constexpr int64_t kWaitStepUs = 10000;
// One version byte, four bytes of big-endian table size, and four more bytes that are read but not
// interpreted. The offset table follows directly.
constexpr int64_t kHeaderSize = 9;
// Milliseconds one fragment covers. It has to agree with the 10 second steps readMaskHeader()
// writes into startTime and endTime, because read() picks the fragment by this constant and ends
// the last entry by endTime.
constexpr int64_t kFragmentMs = 10000;
constexpr int64_t kMinCompressed = 9;
// Ten times this is 2147483640, which still fits a signed 32-bit integer; the first output guess
// in parseSvgData() is ten times the compressed size, and the size itself is cast to int for the
// read.
constexpr int64_t kMaxCompressed = 214748364;
constexpr uLongf kMinOutput = 524288;
constexpr int kShortEntry = -5; // an entry longer than what is left

// Each byte is widened to unsigned before the shift; a plain promotion to int would overflow for a
// first byte of 0x80 or more. Bytes 00 00 01 10 give 272.
uint32_t be32(const unsigned char* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

uint64_t be64(const unsigned char* p) { return (static_cast<uint64_t>(be32(p)) << 32) | be32(p + 4); }

// Codes for which open() gives up at once: another try would meet the same bad data or HTTP
// answer.
bool isOpenFatal(int code) { return code == AVERROR_INVALIDDATA || side::isHttpError(code); }

} // namespace

// ---- AVMaskIO ----

AVMaskIO::~AVMaskIO() { close(); }

// Opens into a local pointer and takes the guard just to publish the result, because the open may
// block and stop() needs the same mutex. On failure both pointers become null. The I/O context is
// given the address of mInterrupt, so this object has to outlive it.
int AVMaskIO::open(MaskContext* context, std::mutex* guard) {
    av_logger_cprintf(AV_LOG_LEVEL_INFO, "didi", this, kLogFile, __func__, __LINE__, "open path:%s",
                      utils::av_url_for_log(context->path).c_str());
    AVDictionary* options = nullptr;
    // Works on a copy, since FFmpeg replaces the dictionary it is given with the options it did
    // not use. The context's own dictionary stays whole and remains the owner's to free.
    av_dict_copy(&options, context->options, 0);
    // Kept in the context too, so that MaskStream::interrupted() can ask the same callback after
    // the open has failed.
    context->interrupt = mInterrupt;
    AVIOContext* pb = nullptr;
    int result;
    if (zvplatform::ffext::zv_find_url_protocol(context->path)) {
        result = zvplatform::ffext::zv_avio_open(&pb, context->path, AVIO_FLAG_READ, &mInterrupt, &options);
    } else {
        result = avio_open2(&pb, context->path, AVIO_FLAG_READ, &mInterrupt, &options);
    }
    av_dict_free(&options);
    if (result < 0) pb = nullptr;
    if (guard) guard->lock();
    context->pb = pb;
    mIo = pb;
    if (guard) guard->unlock();
    return result;
}

// A count below size means the end of the data or an error came first. The callers in MaskStream
// compare the count with what they asked for and treat a short read as failure; the bytes that did
// arrive are still counted.
int AVMaskIO::read(unsigned char* data, int size) {
    if (!mIo) return AVERROR(EINVAL);
    const int count = avio_read(mIo, data, size);
    if (count > 0) mRead.fetch_add(count, std::memory_order_relaxed);
    return count;
}

int64_t AVMaskIO::size() { return mIo ? avio_size(mIo) : AVERROR(EINVAL); }

// Clearing the pointer lets the destructor follow an explicit close. The context's pb still holds
// the old address afterwards, so a caller that keeps the context must clear it, as reopenRange()
// does.
void AVMaskIO::close() {
    if (mIo) avio_close(mIo);
    mIo = nullptr;
}

// ---- MaskStream ----

MaskStream::MaskStream(int id, const yqbkit::String& address)
    : AVSource(0, kMaskKind, id, nullptr), mPacket(av_packet_alloc()), mAddress(address) {}

MaskStream::~MaskStream() {
    SIDE_LOGI("~~~");
    close();
    releaseContext();
    av_packet_free(&mPacket);
}

int MaskStream::parentState() const { return side::stateOf(parent()); }

// Key 809 is answered from the reader, under the mutex because releaseContext() may detach and
// delete the reader on another thread. Without a reader the default is returned.
unsigned long long MaskStream::getInt64Value(int key, unsigned long long defaultValue) const {
    if (valueKey(key) == 809) {
        std::lock_guard<std::mutex> lock(mIoMutex);
        return mReader ? static_cast<unsigned long long>(mReader->getDownloadSize()) : defaultValue;
    }
    return AVSource::getInt64Value(key, defaultValue);
}

int64_t MaskStream::getDownloadSize() const { return static_cast<int64_t>(getInt64Value(809, 0)); }

// Without a context or an open file the answer is 0, not the default. With one, a value of 0 is
// replaced by the default, while negative error codes pass through: a size of 0 with default 7
// gives 7, AVERROR(EINVAL) stays as it is.
int64_t MaskStream::getSize(int key, int64_t defaultValue) const {
    std::lock_guard<std::mutex> lock(mIoMutex);
    if (!mContext) return 0;
    AVIOContext* pb = mContext->pb;
    if (!pb) return 0;
    int64_t value;
    switch (key) {
    case 163: value = zvplatform::ffext::avio_recved(pb); break;
    case 254: value = avio_size(pb); break;
    case 162: value = AVERROR(EINVAL); break; // the transport answers no position query
    default: return defaultValue;
    }
    return value == 0 ? defaultValue : value;
}

// Null for an index outside the table. The pointer leads into the context's vector and dies with
// the next header read or releaseContext().
const MaskFragment* MaskStream::fragment(int i) const {
    if (!mContext || i < 0 || i >= mContext->nb_frag_items) return nullptr;
    return &mContext->frag_items[static_cast<size_t>(i)];
}

// Milliseconds, or -1 while no clock can be had. The clock is looked up until it is found once and
// kept from then on; read() treats -1 as "nothing to show yet".
int64_t MaskStream::getPlayTimestamp() {
    if (!mClock) {
        yqbkit::RefDyn<AVClock> clock;
        if (AVSource::getRefDyn(93, clock) == 0) mClock = clock.toRefPtr();
    }
    return mClock ? mClock->getTimestamp() : -1;
}

// FFmpeg polls this during blocking I/O; 1 makes the operation give up.
int MaskStream::interrupt_cb(void* opaque) {
    const auto* stream = static_cast<const MaskStream*>(opaque);
    return stream && stream->abortRequest() ? 1 : 0;
}

// The deadline counts just while an open is under way: openOnce() sets mOpenStart and open()
// zeroes it after each try, so later reads are bound by the states alone. With a limit of 6000 ms,
// 6000 elapsed goes on and 6001 aborts. Either this stream or its parent leaving the started state
// aborts as well.
bool MaskStream::abortRequest() const {
    const int timeoutMs = mOpenTimeoutMs.load(std::memory_order_relaxed);
    const int64_t start = mOpenStart.load(std::memory_order_relaxed);
    if (timeoutMs > 0 && start != 0 && side::monotonicMs() - start > timeoutMs) return true;
    return getState() != utils::AVState::kStarted || parentState() != utils::AVState::kStarted;
}

bool MaskStream::interrupted() const {
    return mContext && zvplatform::ffext::zv_check_interrupt(&mContext->interrupt) != 0;
}

// True when the code under key 191 is one a new try would not cure; open() then stops retrying
// even if the open's own result looked temporary.
bool MaskStream::checkErrorCode() const {
    const int code = side::intOf(*this, 191, -1);
    if (side::isHttpError(code)) return true;
    switch (code) {
    case -59978:
    case ffmpeg::kErrHijackVideo:
    case ffmpeg::kErrDof:
    case ffmpeg::kErrDdf:
        return true;
    default:
        return false;
    }
}

// Builds a fresh dictionary that the caller must free. The first open and each range request go
// through here, so they carry the same options. av_dict_set() copies its strings, which lets the
// stack buffer and the temporaries be passed.
AVDictionary* MaskStream::setOptions() const {
    AVDictionary* options = nullptr;
    char text[kTextBuffer];
    av_dict_set(&options, "tls_verify", "1", 0);
    av_dict_set(&options, "ca_file", ffmpeg::ff_trusted_ca_file(), 0);
    if (side::intOf(*this, 152, 0) != 0 || side::intOf(*this, 25233, 0) != 0) {
        av_dict_set(&options, "reconnect", "false", 0);
        SIDE_LOGI("reconnect:%d", 0);
    } else {
        // An unset key (-1) counts as true; 0 gives false and 1 true. Other values leave the
        // option out, so the protocol's own default holds.
        const int reconnect = side::intOf(*this, 135, -1);
        if (reconnect >= -1 && reconnect <= 1) {
            av_dict_set(&options, "reconnect", reconnect != 0 ? "true" : "false", 0);
            SIDE_LOGI("reconnect:%d", reconnect);
        }
    }
    // Unset becomes 30. An explicit 0 is passed on, and other negative values leave the option
    // out.
    int delayMax = side::intOf(*this, 136, -1);
    if (delayMax == -1) delayMax = 30;
    if (delayMax >= 0) {
        av_dict_set_int(&options, "reconnect_delay_max", delayMax, 0);
        SIDE_LOGI("reconnect_delay_max:%d", delayMax);
    }
    // Microseconds. The default of 6000000 reaches the protocol alone: open() reads the same key,
    // and when it is unset leaves the deadline of abortRequest() off.
    int timeout = side::intOf(*this, 25003, -1);
    if (timeout == -1) timeout = 6000000;
    if (timeout > 0) {
        av_dict_set_int(&options, "timeout", timeout, 0);
        SIDE_LOGI("timeout:%d", timeout);
    }
    const int fastOpen = side::intOf(*this, 25168, 0);
    if (fastOpen == 1) {
        av_dict_set(&options, "fastopen", "1", 0);
        SIDE_LOGI("fastopen:%d", fastOpen);
    }
    if (side::intOf(*this, 190, 0) == 0) av_dict_set(&options, "is_redirect", "false", 0);
    const std::string contentType = side::stringOf(*this, 30009);
    if (!contentType.empty()) av_dict_set(&options, "valid_http_content_type", contentType.c_str(), 0);
    av_dict_set(&options, "aptr", side::addressText(reinterpret_cast<const void*>(getPtrValue(177))).c_str(), 0);
    av_dict_set_int(&options, "user_flag", side::kUserFlag, 0);
    // Header values may carry credentials: never logged.
    const std::string headers = side::stringOf(*this, 30003);
    // The separating line break is added just when there are headers before it, as a leading one
    // would put an empty line into the request.
    const std::string allHeaders = headers.empty() ? "X-Zv-Format: 20" : headers + "\r\nX-Zv-Format: 20";
    av_dict_set(&options, "headers", allHeaders.c_str(), 0);
    const std::string agent = side::stringOf(*this, 30021);
    if (agent.empty()) {
        std::snprintf(text, sizeof(text), "mask(version:%s)", side::kPlayerVersion);
    } else {
        std::snprintf(text, sizeof(text), "mask(version:%s,%s)", side::kPlayerVersion, agent.c_str());
    }
    av_dict_set(&options, "user_agent", text, 0);
    return options;
}

// Detaches both pointers under the lock, so that getters and stop() on other threads see null, and
// deletes outside it, where a slow close holds nobody up. The fragment table and its texts go with
// the context, so packets that point at them must be done with by then.
void MaskStream::releaseContext() {
    AVMaskIO* reader;
    MaskContext* context;
    {
        std::lock_guard<std::mutex> lock(mIoMutex);
        reader = mReader;
        mReader = nullptr;
        context = mContext;
        mContext = nullptr;
    }
    delete reader; // closes the I/O context
    if (context) {
        av_dict_free(&context->options);
        delete context;
    }
    mHeaderReady = false;
}

// One attempt. On failure the context stays in place on purpose: open() still asks its interrupt
// callback what ended the attempt and then releases it.
int MaskStream::openOnce() {
    releaseContext();
    {
        std::lock_guard<std::mutex> lock(mIoMutex);
        mContext = new MaskContext();
    }
    // Must come before the open: abortRequest() aborts whenever the state is not started, so the
    // first poll would otherwise end the attempt.
    setState(utils::AVState::kStarted);
    mRangeMode = side::intOf(*this, 25143, 0);
    mHeaderEnd = side::intOf(*this, 25144, 0);
    auto* reader = new AVMaskIO();
    reader->setInterruptCB(AVMaskInterruptCB{&MaskStream::interrupt_cb, this});
    {
        std::lock_guard<std::mutex> lock(mIoMutex);
        mReader = reader;
    }
    AVDictionary* options = setOptions();
    avformat_network_init();
    mContext->options = options;
    // In range mode the first request covers just the bytes before mHeaderEnd; each fragment is
    // fetched later by its own request in reopenRange().
    if (mRangeMode && mHeaderEnd != 0) {
        av_dict_set_int(&mContext->options, "offset", 0, 0);
        av_dict_set_int(&mContext->options, "end_offset", mHeaderEnd, 0);
    }
    if (mAddress.size() == 0) {
        SIDE_LOGE("set url error.path is null");
        return -1;
    }
    if (mAddress.size() >= sizeof(mContext->path) - 1) {
        SIDE_LOGE("set url error.path len error.");
        return -1;
    }
    SIDE_LOGI("mask path:%s", utils::av_url_for_log(mAddress.c_str()).c_str());
    // Copies no terminator: the zero after the address must already be in the new context's path,
    // and the length check above keeps room for it.
    std::memcpy(mContext->path, mAddress.c_str(), mAddress.size());
    mOpenStart.store(side::monotonicMs(), std::memory_order_relaxed);
    // The open may block: stop() reaches it through the interrupt alone.
    return reader->open(mContext, &mIoMutex);
}

// Makes up to four attempts, one plus three retries, with a pause between them. Returns 0 with the
// file open and the state started, AVERROR_EXIT when the interrupt or the deadline ended the
// attempt, -1 if the state changed during a successful open, or else the error of the last
// attempt. Each failing return has released the context. start() reads the header next.
int MaskStream::open() {
    SIDE_LOGI("start");
    const int networkTimeout = side::intOf(*this, 25003, -1);
    const int retry = side::intOf(*this, 25151, -1);
    // Microseconds to milliseconds: 6000000 gives 6000. Zero switches the deadline off.
    mOpenTimeoutMs.store(networkTimeout > 0 ? networkTimeout / 1000 : 0, std::memory_order_relaxed);
    const int64_t waitBase = networkTimeout > kMinWaitBaseUs ? networkTimeout : kMinWaitBaseUs;
    int retriesLeft = 3;
    for (;;) {
        const int result = openOnce();
        if (result >= 0) {
            mOpenStart.store(0, std::memory_order_relaxed);
            // The open used a copy, so these have served their purpose; reopenRange() builds new
            // ones.
            av_dict_free(&mContext->options);
            // read() takes this flag for the end of the mask, so one left over from the open would
            // end it before the first entry.
            if (mContext->pb) mContext->pb->eof_reached = 0;
            SIDE_LOGI("end");
            // The state may have changed while the open blocked; the file is then dropped again
            // instead of being handed on.
            if (getState() == utils::AVState::kStarted) {
                SIDE_LOGI("open file end.ret:%d", 0);
                return 0;
            }
            SIDE_LOGE("Could not open input file '%s'", utils::av_url_for_log(mAddress.c_str()).c_str());
            releaseContext();
            return -1;
        }
        // Has to be asked before mOpenStart is zeroed. The callback recomputes the elapsed time,
        // so after the reset a timeout would no longer show and would be retried as an ordinary
        // error.
        if (interrupted()) {
            mOpenStart.store(0, std::memory_order_relaxed);
            releaseContext();
            return AVERROR_EXIT;
        }
        mOpenStart.store(0, std::memory_order_relaxed);
        if (isOpenFatal(result)) {
            releaseContext();
            setState(utils::AVState::kEnded);
            SIDE_LOGE("ffmpeg format error.code:%d,message:%s", result, side::errorText(result).c_str());
            return result;
        }
        releaseContext();
        bool again = false;
        if (retry != 0 && !checkErrorCode()) {
            if (parentState() == utils::AVState::kStarted && retriesLeft > 0) {
                // Waits a third of the base in 10 ms steps, so that a state change is noticed
                // soon. The smallest base gives a budget of 1000000, which runs down to 20000: 99
                // steps, about 990 ms. A timeout of 6000000 gives 199 steps.
                for (int64_t budget = waitBase / 3; budget > kWaitStepUs; budget -= kWaitStepUs) {
                    if (getState() != utils::AVState::kStarted || parentState() != utils::AVState::kStarted) break;
                    mSleep.sleep(kWaitStepUs / 1000, parent());
                }
            }
            // The states are checked again because the wait may have ended early through one of
            // them.
            again = retriesLeft > 0 && getState() == utils::AVState::kStarted &&
                    parentState() == utils::AVState::kStarted;
        }
        if (!again) {
            setState(utils::AVState::kEnded);
            SIDE_LOGE("ffmpeg format error.code:%d,message:%s", result, side::errorText(result).c_str());
            return result;
        }
        --retriesLeft;
        SIDE_LOGI("try reset to open");
    }
}

// Expects a successful open() and the file still at its first byte, since the header is read from
// the current position.
int MaskStream::start() {
    getPlayTimestamp(); // takes the clock
    const int result = readMaskHeader();
    mHeaderReady = result == 0;
    return result;
}

// Wakes the pause between tries and shuts down the I/O of an open file, but frees nothing; that is
// left to close(). The mutex keeps releaseContext() and reopenRange() from freeing pb meanwhile.
// During an open pb is still null, and the attempt ends through the interrupt callback instead.
void MaskStream::stop() {
    if (getState() == utils::AVState::kStopped) return;
    mSleep.wakeup();
    std::lock_guard<std::mutex> lock(mIoMutex);
    if (mContext && mContext->pb) zvplatform::ffext::avio_shutdown(mContext->pb, 16);
}

void MaskStream::close() {
    SIDE_LOGI("to start");
    if (getState() == utils::AVState::kClosed && !mContext) return;
    if (!mContext) return;
    releaseContext();
    SIDE_LOGI("end");
}

void MaskStream::closeContext() { releaseContext(); }

// Reads the header and then one big-endian 64-bit file offset per fragment; each fragment runs up
// to the next one's offset. With a file of 1000 bytes and a table of 24 there are three: offsets
// 33, 400 and 700 give bytes 33-399, 400-699 and 700-999 for seconds 0-10, 10-20 and 20-30. Any
// failure leaves an empty table, which read() reports as an error.
int MaskStream::readMaskHeader() {
    if (!mContext || !mContext->pb || getState() != utils::AVState::kStarted || !mReader) return -1;
    auto fail = [this](int code) {
        mContext->frag_items.clear();
        mContext->nb_frag_items = 0;
        return code;
    };
    unsigned char header[kHeaderSize];
    if (mReader->read(header, static_cast<int>(kHeaderSize)) < kHeaderSize) {
        SIDE_LOGE("read mask header error!.");
        return fail(AVERROR_INVALIDDATA);
    }
    mContext->version = header[0];
    if (mContext->version != 1) {
        SIDE_LOGE("mask version error,version:%d", mContext->version);
        return fail(AVERROR_INVALIDDATA);
    }
    const uint32_t tableSize = be32(header + 1);
    if (tableSize == 0) {
        SIDE_LOGE("read frag items size error!.");
        return fail(AVERROR_INVALIDDATA);
    }
    const int64_t fileSize = mReader->size();
    // At most 536870911 for a 32-bit table size, so the casts to int below keep the value.
    const int64_t n = tableSize / 8;
    // The table must fit the file before anything is allocated for it.
    if (fileSize <= kHeaderSize || n > (fileSize - kHeaderSize) / 8) {
        SIDE_LOGE("read frag items size error!.");
        return fail(AVERROR_INVALIDDATA);
    }
    mContext->frag_items.assign(static_cast<size_t>(n), MaskFragment());
    mContext->nb_frag_items = static_cast<int>(n);
    unsigned char word[8];
    if (mReader->read(word, 8) < 8) {
        SIDE_LOGE("readMaskHeader error");
        return fail(AVERROR_INVALIDDATA);
    }
    // The first offset is read ahead of the loop; each pass then needs just the following one,
    // which ends the current fragment and starts the next.
    int64_t current = static_cast<int64_t>(be64(word));
    for (int i = 0; i < static_cast<int>(n); ++i) {
        int64_t next;
        if (i < n - 1) {
            if (mReader->read(word, 8) < 8) {
                SIDE_LOGE("readMaskHeader error.ret = %d,mContext->nb_frag_items:%d,i:%d", 0, static_cast<int>(n), i);
                return fail(AVERROR_INVALIDDATA);
            }
            next = static_cast<int64_t>(be64(word));
        } else {
            // No offset follows the last fragment, so it runs to the end of the file.
            next = fileSize;
        }
        // A word with its top bit set shows up as negative here. Equal offsets pass and make an
        // empty fragment, which parseSvgData() refuses by its minimum size when its time comes.
        if (current < 0 || next < 0 || current > next || next == 0 || next > fileSize) {
            SIDE_LOGE("readMaskHeader error,index:%d,readData:%lld,nextData:%lld", i, static_cast<long long>(current),
                      static_cast<long long>(next));
            return fail(AVERROR_INVALIDDATA);
        }
        MaskFragment& item = mContext->frag_items[static_cast<size_t>(i)];
        item.index = i;
        item.parsed = false;
        item.startOffset = current;
        // Inclusive, hence the + 1 wherever a length or an exclusive end is needed.
        item.endOffset = next - 1;
        // Seconds, whereas the clock and the entries' starts are in milliseconds; read()
        // multiplies by 1000.
        item.startTime = 10LL * i;
        item.endTime = 10LL * i + 10;
        current = next;
    }
    if (mContext->pb->error != 0) {
        SIDE_LOGE("pb error:%d", mContext->pb->error);
        return fail(-1);
    }
    return 0;
}

// Replaces the connection by one for the bytes from offset up to, but not including, endOffset: a
// fragment at 400-699 asks for 400 and 700. The old pb is closed and cleared in one locked step,
// so stop() and getSize() cannot meet a freed one. The lock must be gone before the open, which
// takes the same mutex to publish the new pb. The caller guarantees a context.
int MaskStream::reopenRange(int64_t offset, int64_t endOffset) {
    {
        std::lock_guard<std::mutex> lock(mIoMutex);
        if (mReader) mReader->close();
        mContext->pb = nullptr;
    }
    if (!mReader) return -1;
    AVDictionary* options = setOptions();
    av_dict_set_int(&options, "offset", offset, 0);
    av_dict_set_int(&options, "end_offset", endOffset, 0);
    av_dict_free(&mContext->options);
    mContext->options = options;
    const int result = mReader->open(mContext, &mIoMutex);
    if (result < 0) SIDE_LOGE("mask range error,ret:%d", result);
    return result;
}

// Fetches, inflates and splits one fragment, and returns 0 or a negative FFmpeg, zlib or
// kShortEntry code. Entries and the parsed flag are set after all checks on the data, so a broken
// fragment stays unparsed and is tried again by a later read(). Parsed entries are kept until the
// context is released. A missing pb is allowed in range mode, where the previous range may have
// failed to open.
int MaskStream::parseSvgData(int index) {
    if (!mContext || (!mContext->pb && !mRangeMode) || getState() != utils::AVState::kStarted || !mReader) return -1;
    if (index < 0 || index >= mContext->nb_frag_items) return -1;
    if (interrupted()) return AVERROR_EXIT;
    MaskFragment& item = mContext->frag_items[static_cast<size_t>(index)];
    if (mRangeMode) {
        const int result = reopenRange(item.startOffset, item.endOffset + 1);
        if (result < 0) return result;
    } else if (avio_seek(mContext->pb, item.startOffset, SEEK_SET) < 0) {
        SIDE_LOGE("mask seek error");
        return -1;
    }
    // Both ends are inclusive: 400-699 is 300 bytes.
    const int64_t compressed = item.endOffset - item.startOffset + 1;
    if (compressed < kMinCompressed || compressed > kMaxCompressed) return AVERROR(EINVAL);

    int result = 0;
    std::vector<unsigned char> input;
    // Not zero-filled: only the bytes inflated into it are read.
    std::unique_ptr<unsigned char[]> output;
    uLongf length = 0;
    // Runs once; it lets each failure break out to the common seek below.
    do {
        input.assign(static_cast<size_t>(compressed), 0);
        if (mReader->read(input.data(), static_cast<int>(compressed)) < compressed) {
            SIDE_LOGE("Failed to read compressed data\n");
            result = AVERROR_INVALIDDATA;
            break;
        }
        // First guess of the inflated size, bounded on both sides: 300 compressed bytes start at
        // 524288, 100000 bytes at 1000000. Each time the buffer proves too small it grows tenfold
        // up to the cap, over at most four tries.
        uLongf capacity = std::max<uLongf>(static_cast<uLongf>(compressed) * 10, kMinOutput);
        capacity = std::min<uLongf>(capacity, static_cast<uLongf>(kMaxDecompressed));
        int z = Z_BUF_ERROR;
        for (int attempt = 0; attempt <= 3; ++attempt) {
            output.reset(new (std::nothrow) unsigned char[capacity]);
            if (!output) {
                result = AVERROR(ENOMEM);
                break;
            }
            // Set anew on each try, because uncompress() takes the capacity in it and overwrites
            // it with the bytes produced.
            length = capacity;
            z = uncompress(output.get(), &length, input.data(), static_cast<uLong>(compressed));
            if (z != Z_BUF_ERROR) break;
            // A fragment beyond the cap is refused rather than inflated.
            if (capacity >= static_cast<uLongf>(kMaxDecompressed)) {
                result = AVERROR_INVALIDDATA;
                break;
            }
            capacity = std::min<uLongf>(capacity * 10, static_cast<uLongf>(kMaxDecompressed));
        }
        // The breaks inside the loop above leave just that loop; their error is picked up here.
        if (result != 0) break;
        if (z != Z_OK) {
            SIDE_LOGE("Failed to uncompress tag: %d\n", z);
            result = z;
            break;
        }
        item.decompressed = static_cast<int64_t>(length);
        // Count, checking that every entry lies within the decompressed bytes.
        int count = 0;
        size_t pos = 0;
        while (pos < length) {
            if (length - pos < 12) {
                result = kShortEntry;
                break;
            }
            // An entry is an 8-byte start time, a 4-byte text size and the text.
            const uint32_t size = be32(output.get() + pos + 8);
            // Compared by subtraction so that a huge size cannot wrap the sum; the check above
            // guarantees at least 12 bytes left. With length 100 and pos 60, 28 bytes remain for
            // text and a size of 29 is refused.
            if (size > length - pos - 12) {
                result = kShortEntry;
                break;
            }
            pos += 12 + size;
            ++count;
        }
        if (result != 0) break;
        if (count == 0) {
            result = AVERROR_INVALIDDATA;
            break;
        }
        // The second walk follows the same sizes as the first, so it needs no bounds checks of its
        // own.
        std::vector<MaskEntry> entries(static_cast<size_t>(count));
        pos = 0;
        for (MaskEntry& entry : entries) {
            entry.start = static_cast<int64_t>(be64(output.get() + pos));
            entry.size = be32(output.get() + pos + 8);
            entry.text.assign(reinterpret_cast<const char*>(output.get() + pos + 12), static_cast<size_t>(entry.size));
            pos += 12 + static_cast<size_t>(entry.size);
        }
        item.entries = std::move(entries);
        item.parsed = true;
    } while (false);
    // Runs after failures too, and a failed seek turns the result into -1 even if the fragment was
    // parsed.
    if (!mRangeMode && mContext->pb && avio_seek(mContext->pb, item.startOffset, SEEK_SET) < 0) {
        SIDE_LOGE("mask seek error.");
        result = -1;
    }
    return result;
}

// Hands out the entry of the current play time in a new buffer that the caller takes over. out
// must come in null. A return of 0 with out still null means no clock, no time or an entry without
// text. When no entry matches, the buffer carries a packet without data or pts, so callers must
// check for that. Negative results are errors or the end of the mask.
int MaskStream::read(AVBuffer*& out, int) {
    if (out != nullptr) return 0;
    const int64_t t = getPlayTimestamp();
    if (!mClock || t == -1) return 0;
    av_packet_unref(mPacket);
    mPacket->pts = AV_NOPTS_VALUE;
    if (!mContext || mContext->nb_frag_items <= 0) {
        SIDE_LOGE("mask read error!");
        return -1;
    }
    // Past the last fragment, once it has been read, the mask has ended:
    // stock FFmpeg's end flag is cleared by the seek back of each parse, so it
    // cannot tell this alone. A reopened mask waits for the clock to return.
    const MaskFragment& last = mContext->frag_items.back();
    if ((mContext->pb && mContext->pb->eof_reached) || (last.parsed && t >= last.endTime * 1000)) {
        SIDE_LOGE("mask read eof!");
        return side::kEndOfStream;
    }
    int result = 0;
    const MaskEntry* found = nullptr;
    int64_t duration = 0;
    for (int i = 0; i < mContext->nb_frag_items && !found; ++i) {
        MaskFragment& item = mContext->frag_items[static_cast<size_t>(i)];
        // One fragment at most matches: 12345 lies in 10000-20000, so i is 1.
        if (!(kFragmentMs * i <= t && t < kFragmentMs * (i + 1))) continue;
        // A fragment parsed now is looked at only after the next one has
        // been parsed ahead, or on the next call.
        bool skipLook = false;
        if (!item.parsed) {
            result = parseSvgData(i);
            skipLook = true;
        }
        // On the first read at 12345, fragment 1 is parsed, pass 0 skips the search and parses
        // fragment 2, and pass 1 finds the entry. In range mode, or when the next fragment is
        // missing or already parsed, the loop ends after pass 0 and the next call searches. A hit
        // in pass 0 still parses the next fragment ahead.
        for (int look = 0; look < 2 && !found; ++look) {
            if (!(look == 0 && skipLook) && item.parsed && !item.entries.empty()) {
                int lo = 0;
                int hi = static_cast<int>(item.entries.size()) - 1;
                const int last = hi;
                // Finds the last entry whose start is not after t, relying on entries stored in
                // ascending start order. With starts 10000, 12000 and 15000, t = 12345 stops at
                // the second. A time before the first start finds nothing.
                while (lo <= hi) {
                    const int mid = (lo + hi) / 2;
                    const MaskEntry& entry = item.entries[static_cast<size_t>(mid)];
                    if (t < entry.start) {
                        hi = mid - 1;
                    } else if (mid != last && t >= item.entries[static_cast<size_t>(mid + 1)].start) {
                        lo = mid + 1;
                    } else {
                        // Stays valid while the next fragment is parsed below: that fills another
                        // fragment's entries and does not resize the table.
                        found = &entry;
                        // An entry lasts until the next one starts, the last until its fragment
                        // ends: 15000 - 12000 = 3000, and 20 * 1000 - 15000 = 5000.
                        duration = mid != last ? item.entries[static_cast<size_t>(mid + 1)].start - entry.start
                                               : item.endTime * 1000 - entry.start;
                        break;
                    }
                }
            }
            if (look == 0 && !mRangeMode && result >= 0 && i + 1 < mContext->nb_frag_items &&
                !mContext->frag_items[static_cast<size_t>(i + 1)].parsed) {
                result = parseSvgData(i + 1);
            } else if (look == 0) {
                break;
            }
        }
    }
    // An error wins over a found entry, so a failed parse ahead also withholds the current text.
    // The upper bound is there because a packet's size is an int.
    if (result < 0 || (found && (found->size <= 0 || found->size > INT32_MAX))) {
        av_packet_unref(mPacket);
        return result < 0 ? result : 0;
    }
    if (found) {
        // The packet borrows the stored text and has no AVBufferRef, so unreferencing it frees
        // nothing. The text lives until releaseContext().
        mPacket->data = reinterpret_cast<uint8_t*>(const_cast<char*>(found->text.c_str()));
        mPacket->size = static_cast<int>(found->size);
        mPacket->pts = found->start;
        mPacket->dts = found->start;
        mPacket->duration = duration;
    }
    auto* buffer = new FFPktBuffer();
    // Swaps packets instead of copying: the filled one goes to the buffer, and the buffer's own,
    // fetched before it is replaced, serves the next read. A new one is allocated just when the
    // buffer had none.
    AVPacket* empty = reinterpret_cast<AVPacket*>(buffer->getPtrValue(79));
    buffer->setRefData(reinterpret_cast<unsigned char*>(mPacket), kPacketMarkerSize);
    mPacket = empty ? empty : av_packet_alloc();
    out = buffer;
    return result;
}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
