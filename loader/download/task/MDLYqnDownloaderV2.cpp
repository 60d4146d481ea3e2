/*
 * Downloads one range of a URL over HTTP on an event queue of its own and hands the bytes, timings
 * and errors to a listener. start() prepares the HTTP context and queues httpOpen, which reports
 * the answer's head and queues the first httpRead; a read delivers one block and queues the next
 * until the range ends, fails or is stopped. mState steers this chain, as a read does nothing
 * unless it is kReading. The listener is called under mMutex. The transport's own events arrive
 * through notify and onNetInfo and are passed on as numbered infos.
 */
#include "loader/download/task/MDLYqnDownloaderV2.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include "loader/core/MDLConfigCenter.h"
#include "loader/core/MDLErrorConvert.h"
#include "loader/core/MDLLog.h"
#include "loader/core/MDLSingletonsHolder.h"
#include "loader/core/MDLTimedEventQueue.h"
#include "loader/core/MDLUrlUtils.h"
#include "loader/download/net/MDLDNSParserImplement.h"
#include "loader/download/net/MDLNetWorkManager.h"
#include "loader/download/net/MDLSessionCacheManager.h"
#include "network/libyqn/libutil/YQNLog.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

using mediakit::yqn::YQNHttpParserHelperKey;
using mediakit::yqn::YQNHttpParserNotifyKey;

namespace {
constexpr int kResponseTimeout = -1330467922; // the transport's "RTMO"
constexpr int kReadSize = 32768;
constexpr int kDefaultReadTimeoutSec = 5;
// The most bytes handed to the listener at once. One read asks for all the
// room there is and takes what has arrived; reads are joined only while
// their bytes are already there, so that nothing received waits for the
// network.
constexpr int kBlockSize = 8 * kReadSize;

MDLConfigCenter* center() { return MDLSingletonsHolder::getInstance()->getConfigCenter(); }
MDLNetWorkManager* netManager() {
    return dynamic_cast<MDLNetWorkManager*>(MDLSingletonsHolder::getInstance()->getNetWorkManager());
}
// Tested before any cast to a signed type, where the marker would no longer be recognised as
// unknown.
bool isUnknown(uint64_t v) { return v == mediakit::yqn::kYQNUnknownSize; }

// The resource's whole size the answer announced: its Content-Range total
// (whatever the transfer coding), else the parser's file size.
uint64_t announcedSize(const mediakit::yqn::YQNHttpContext* http) {
    // For an answer that carries bytes 0 to 99 of 5000, the total gives 5000 while the body is
    // just 100 long.
    return isUnknown(http->content_range_total) ? http->filesize : http->content_range_total;
}

// The value of the first header line of that name in a response head, its
// surrounding blanks dropped; empty when there is none.
std::string headerValue(const std::string& head, const char* name) {
    const size_t nameLength = strlen(name);
    size_t at = 0;
    while (at < head.size()) {
        size_t end = head.find("\r\n", at);
        if (end == std::string::npos) end = head.size();
        // The length test keeps the colon's index inside the line, and the colon keeps a longer
        // name that merely begins with this one from matching. In a line ETag: "abc" the colon is
        // at 4, the value starts at 5, and trimming the blank leaves the five characters from 6
        // on.
        if (end - at > nameLength && head[at + nameLength] == ':' &&
            strncasecmp(head.c_str() + at, name, nameLength) == 0) {
            size_t from = at + nameLength + 1;
            size_t to = end;
            while (from < to && (head[from] == ' ' || head[from] == '\t')) ++from;
            while (to > from && (head[to - 1] == ' ' || head[to - 1] == '\t')) --to;
            return head.substr(from, to - from);
        }
        // Steps over the line's CR LF. After a last line without one, this lies past the end and
        // ends the loop.
        at = end + 2;
    }
    return std::string();
}

// The downloader that owns a URL context, through its interrupt record.
MDLYqnDownloaderV2* ownerOf(YQNURLContext* h) {
    // The callback's address proves that opaque is a downloader; a context with another callback
    // may keep something else there, and the cast would be wrong.
    if (!h || h->interrupt_callback.callback != &MDLYqnDownloaderV2::interruptCb) return nullptr;
    return static_cast<MDLYqnDownloaderV2*>(h->interrupt_callback.opaque);
}
} // namespace

void mdlNetErrCallBack(YQNURLContext* handle, int code, int64_t value, const char* text) {
    if (MDLYqnDownloaderV2* d = ownerOf(handle)) d->onNetInfo(code, value, text);
}

// Installed by the constructor; it discards what it is given.
void mdlErrorInfoCallBack(uint64_t, int, int64_t, const char*, int64_t, int64_t) {}

MDLYqnDownloaderV2::MDLYqnDownloaderV2(unsigned long long taskId)
    : mTaskId(taskId), mBuffer(new unsigned char[kBlockSize]) {
    // ownerOf relies on these two fields together: the callback identifies the record as a
    // downloader's, and opaque says which one.
    mInterrupt.callback = &MDLYqnDownloaderV2::interruptCb;
    mInterrupt.opaque = this;
    mInterrupt.net_info = &mdlNetErrCallBack;
    yqn_av_info_set_callback(&mdlErrorInfoCallBack);
}

MDLYqnDownloaderV2::~MDLYqnDownloaderV2() {
    if (mQueue) {
        MDLEvent last;
        last.func = [](void*) { return 0; };
        mQueue->sendEvent(last);
        mQueue->endQueue();
    }
    if (mHttp) {
        // doAfterStop may have closed the parser already; mClosed keeps it from being closed
        // twice, while the context is still to be released.
        if (!mClosed) mediakit::yqn::httpParserClose(mHttp);
        mediakit::yqn::releaseHttpContext(&mHttp);
    }
    delete mQueue;
}

MDLDownloader* MDLYqnDownloaderV2::Create(unsigned long long taskId) { return new MDLYqnDownloaderV2(taskId); }
void MDLYqnDownloaderV2::Delete(MDLDownloader* downloader) { delete downloader; }

// For keys other than 7 a null text leaves the setting as it is, while an empty one clears it. An
// unlisted key is ignored and also returns 0.
int MDLYqnDownloaderV2::config(int key, const char* text) {
    if (key == 7) {
        mHelper.setTraceId(text ? text : "");
        return 0;
    }
    if (!text) return 0;
    char** slot = key == 0 ? &mContext.url : key == 2 ? &mContext.text2 : key == 6 ? &mContext.headers : nullptr;
    if (slot) MDLDownloadContext::setText(*slot, *text ? text : nullptr);
    return 0;
}

int MDLYqnDownloaderV2::config(int key, long long value) {
    int v = static_cast<int>(value);
    switch (key) {
    case 1: mContext.downloaderId = v; break;
    case 3: mContext.int3 = v; break;
    // Both timeouts are in seconds; generateOptions turns them into microseconds.
    case 4: mContext.openTimeout = v; break;
    case 5: mContext.readTimeout = v; break;
    case 20: mContext.dnsType = v; break;
    default: break;
    }
    return 0;
}

// The listener is tested and called with this lock held, so once another thread has set null here,
// the old listener gets no further call. The wait for the lock can be long, because httpRead holds
// it during reserveData, which may itself wait for room.
int MDLYqnDownloaderV2::setListener(MDLDownloaderListener* listener) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mListener = listener;
    return 0;
}

// The pointer leads into mConnText and holds until notify stores a new text.
const char* MDLYqnDownloaderV2::queryString(int key) { return key == 1 ? mConnText.c_str() : nullptr; }

int MDLYqnDownloaderV2::interruptCb(void* opaque) {
    if (!opaque) return 0;
    return static_cast<MDLYqnDownloaderV2*>(opaque)->interrupted() ? 1 : 0;
}

void MDLYqnDownloaderV2::onNetInfoCallBack(void* opaque, int code, long long value, const char* text) {
    if (opaque) static_cast<MDLYqnDownloaderV2*>(opaque)->onNetInfo(code, value, text);
}

// The second argument of onInfo tells how to read the third: 0 an int, 1 a 64-bit number, 2 a
// text.
void MDLYqnDownloaderV2::info(int code, int value) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (mListener) mListener->onInfo(code, 0, value);
}
void MDLYqnDownloaderV2::info64(int code, long long value) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (mListener) mListener->onInfo(code, 1, value);
}
void MDLYqnDownloaderV2::infoText(int code, const char* text) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (mListener) mListener->onInfo(code, 2, text ? text : "");
}

// A second start returns 0 and changes nothing. Without a URL the flag is taken back, so that
// start can be called again once config has set one. A size of 0 or less asks for everything from
// the offset on.
int MDLYqnDownloaderV2::start(long long offset, long long size) {
    if (mStarted.exchange(true)) return 0;
    if (!mContext.url) {
        mStarted = false;
        return -1;
    }
    mContext.off = offset;
    mContext.size = size;
    mPosition = offset;
    // The context and the flags below are set before the open is queued, since httpOpen reads them
    // on the queue's thread.
    initIoContext();
    MDLConfigCenter* c = center();
    mNetPointLog = c && c->tmp_enable_net_point_log > 0;
    mDynRecvBuf = c && c->tmp_en_dyn_rb > 0;
    delete mQueue;
    mQueue = new MDLTimedEventQueue(false, nullptr);
    MDLEvent open;
    open.func = [this](void*) {
        httpOpen();
        return 0;
    };
    mQueue->postEvent(open);
    return 0;
}

void MDLYqnDownloaderV2::initIoContext() {
    using namespace mediakit::yqn;
    mHttp = createHttpContext();
    if (!mHttp) return;
    MDLConfigCenter* c = center();
    MDLNetWorkManager* net = netManager();
    mHttp->socket_info_manager = net;
    mHttp->multiple_requests = (c && c->cfg_keep_alive != 0) ? 1 : 0;
    // Without a configured callback dns_parser is not set here, which is why stop() tests it
    // before closing it.
    if (c && c->cfg_dns_parser_callback != 0)
        mHttp->dns_parser = new MDLDNSParserImplement(
            reinterpret_cast<MDLDNSParserCallback*>(c->cfg_dns_parser_callback.get()), net);
    mHttp->dns_wait_seconds = c ? c->cfg_open_timeout_sec.get() : 5;
    mHttp->offset = static_cast<uint64_t>(mContext.off);
    // The end is exclusive, and 0 stands for an open range: offset 100 with size 50 gives 150.
    mHttp->end_offset = mContext.size > 0 ? static_cast<uint64_t>(mContext.off + mContext.size) : 0;
    mHttp->flags = 3;
    mHttp->notifyer = this;
    mHttp->helper = this;
    mHttp->strategy = net;
    mHttp->helper_enabled = 1;
    if (mContext.headers) mHttp->headers = av_strdup(mContext.headers);
    // Just the lowest bit connects the session cache, while generateOptions sets session_reuse for
    // any value but 0. A value of 2 therefore turns the option on without the cache.
    if (net && c && (c->cfg_session_reuse & 1)) {
        mInterrupt.session_callback = &MDLSessionCacheManager::sessionCallBack;
        mInterrupt.session_opaque = net->sessionCache();
    }
    // The record is copied by value, so the session fields have to be filled in before this line.
    mHttp->interrupt_cb = mInterrupt;
    mHttp->dns_type = mContext.dnsType;
    mHttp->seekable = 1;
    // A server that ignores the range answers the whole resource: its bytes
    // before the range are read past, never delivered at a wrong offset.
    mHttp->skip_unranged_answer = 1;
}

// Builds the transport's options for one open and tells the listener the values chosen. The
// dictionary belongs to the caller, and httpOpen frees it.
AVDictionary* MDLYqnDownloaderV2::generateOptions() {
    AVDictionary* d = nullptr;
    MDLConfigCenter* c = center();
    MDLNetWorkManager* net = netManager();
    // av_dict_set copies key and value when the flags are 0, so the temporary string may go right
    // after the call.
    auto setInt = [&d](const char* key, long long v) { av_dict_set(&d, key, std::to_string(v).c_str(), 0); };
    av_dict_set(&d, "reconnect", "false", 0);
    // A silent server ends the download: without a read timeout of its own
    // the range takes the configured one.
    const int readTimeout = mContext.readTimeout > 0 ? mContext.readTimeout
                            : c && c->cfg_rw_timeout_sec.get() > 0 ? c->cfg_rw_timeout_sec.get()
                                                                   : kDefaultReadTimeoutSec;
    // Seconds become microseconds, 5 giving 5000000. The cast comes before the product because an
    // int would overflow from 2148 seconds on.
    setInt("open_timeout", static_cast<long long>(mContext.openTimeout) * 1000000);
    setInt("timeout", static_cast<long long>(readTimeout) * 1000000);
    setInt("log_handle", static_cast<long long>(reinterpret_cast<intptr_t>(this)));
    if (c && c->tmp_socket_recv_buffer_size > 0) setInt("recv_buffer_size", c->tmp_socket_recv_buffer_size);
    if (c && c->tmp_tcp_no_delay > 0) setInt("tcp_nodelay", c->tmp_tcp_no_delay);
    setInt("max_tls_version", c ? c->cfg_max_tls_version.get() : 2);
    av_dict_set(&d, "session_reuse", (c && c->cfg_session_reuse != 0) ? "1" : "0", 0);
    setInt("session_timeout", c ? c->cfg_session_timeout_sec.get() : 3600);
    av_dict_set(&d, "tls_false_start", (net && net->getIntValue(7) != 0) ? "1" : "0", 0);
    bool early = c && c->cfg_tls_early_data != 0;
    av_dict_set(&d, "early_data", early ? "1" : "0", 0);
    long long netId = net ? net->getInt64Value(0) : 0;
    setInt("net_id", netId);
    av_dict_set(&d, "tls_verify", "1", 0);
    info(68, mContext.openTimeout);
    info(69, readTimeout);
    info(75, c ? c->cfg_net_access_type.get() : -1);
    info64(76, netId);
    info(92, early ? 1 : 0);
    return d;
}

// Reading goes on by queueing one read after another, not by looping, so that a queued stop or
// pause gets its turn between two blocks.
void MDLYqnDownloaderV2::queueRead(int delayMs) {
    MDLEvent read;
    read.func = [this](void*) {
        httpRead();
        return 0;
    };
    if (delayMs > 0) mQueue->postEventDelay(read, delayMs);
    else mQueue->postEvent(read);
}

int MDLYqnDownloaderV2::openError(int r) const {
    // The client ends a chain of redirects past its limit with a plain I/O
    // error while the last answer, a redirect, is still at hand: a loop that
    // no retry leaves.
    const int status = mHttp->http_code;
    const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    // A 302 gives -30302. Without a new location at hand the I/O error takes the usual conversion.
    if (r == AVERROR(EIO) && redirect && mHttp->new_location) return -(30000 + status);
    return ff_convertFFErrToMdl(r);
}

bool MDLYqnDownloaderV2::reachedNoServer(int r) const {
    // The loader's resolver found no address, or the transport's lookup began and never ended.
    if (r == mediakit::yqn::kYQNHttpNoAddress || (mDnsStarted.load() && !mDnsEnded.load())) return true;
    // Errors of a connect, which no answer follows.
    return r == AVERROR(ECONNREFUSED) || r == AVERROR(ENETUNREACH) || r == AVERROR(EHOSTUNREACH) ||
           r == AVERROR(EADDRNOTAVAIL);
}

void MDLYqnDownloaderV2::httpOpen() {
    if (!mHttp || interrupted()) return;
    // Cleared for each open: onNetInfo sets them during the lookup, and reachedNoServer would
    // otherwise judge by the marks of an earlier one.
    mDnsStarted = false;
    mDnsEnded = false;
    AVDictionary* options = generateOptions();
    mHttp->lookup_arg = parseQueryValue(mContext.url, "dvvr=");
    // A failure before any answer then reports status 0 and not that of an earlier answer.
    mHttp->http_code = 0;
    int r = mediakit::yqn::httpParserOpen(mHttp, mContext.url, 3, &options);
    // Frees what the open left in the dictionary, whether it succeeded or not.
    av_dict_free(&options);
    long long readOff = static_cast<long long>(mHttp->offset);
    if (r < 0) {
        mdl_tracer_v2(this, "avmdl", "yqnd", "[statlog][task-%llu] http open failed: %d, url = %s", mTaskId, r,
                      mdlLogUrl(mContext.url).c_str());
        // The state changes before the listener is told, so that the download already counts as
        // finished inside its callbacks.
        mState = kFinished;
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        if (mListener) {
            mListener->onInfo(1, 0, mHttp->http_code);
            if (reachedNoServer(r)) mListener->onInfo(kInfoReachedNoServer, 0, 1);
            mListener->onError(openError(r), readOff);
            // Told after the error itself. ETIMEDOUT is reported as 70 here but as 71 in httpRead,
            // where the connection already stands.
            if (r == kResponseTimeout || r == -3000000) mListener->onInfo(71, 0, 1);
            else if (r == AVERROR(ETIMEDOUT)) mListener->onInfo(70, 0, 1);
        }
        return;
    }
    mState = kReading;
    mOpened = true;
    mRecvBufSize = 0;
    mRateStart = getCurrentTime();
    // Minus one means not measured. The values stay so unless mNetPointLog is set and the socket
    // answers, and are then left out of the reports below.
    int rcv = -1, snd = -1, nodelay = -1, service = -1;
    int fd = mediakit::yqn::httpParserGetfileHandle(mHttp);
    if (mNetPointLog) {
        if (MDLNetWorkManager* net = netManager()) net->incSockNum();
        if (fd > 0) {
            socklen_t len = sizeof(int);
            if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, &len) != 0) rcv = -1;
            // getsockopt overwrites the length with the size it stored, so it is set again before
            // the next call.
            len = sizeof(int);
            if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &snd, &len) != 0) snd = -1;
            len = sizeof(int);
            if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len) != 0) nodelay = -1;
            // Zero means unknown and keeps httpRead from working out a new buffer size.
            mRecvBufSize = rcv > 0 ? rcv : 0;
            // No network service type on this platform: left negative, not reported.
        }
    }
    bool chunked = !isUnknown(mHttp->chunksize);
    long long length = isUnknown(mHttp->content_length) ? -1 : static_cast<long long>(mHttp->content_length);
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mdl_tracer_v2(this, "avmdl", "yqnd",
                  "[statlog][task-%llu] http open success, code: %d, size: %lld, chunksize: %llu, recvbufsize:%d",
                  mTaskId, mHttp->http_code, length, static_cast<unsigned long long>(mHttp->chunksize), mRecvBufSize);
    // Without a listener the download goes no further: the first read is queued at the end of this
    // method.
    if (!mListener) return;
    mListener->onInfo(1, 0, mHttp->http_code);
    // The answer's validators, before its size: the task tests them first.
    mListener->onInfo(200, 2, headerValue(mHttp->response_text, "ETag").c_str());
    mListener->onInfo(201, 2, headerValue(mHttp->response_text, "Last-Modified").c_str());
    bool ok = true;
    // A body that is empty or of unknown length is an error here even though the open succeeded,
    // unless it is chunked, where the length shows at the end. The finished state then keeps the
    // read below from being queued.
    if (length < 1 && !chunked) {
        mState = kFinished;
        mListener->onError(ff_convertStatusCodeToMdlErr(mHttp->http_code, true), readOff);
        ok = false;
    } else {
        // The resource's whole size: a ranged answer's Content-Range total,
        // else its length (the body of a whole answer).
        const uint64_t announced = announcedSize(mHttp);
        long long fileSize = isUnknown(announced) ? length : static_cast<long long>(announced);
        // A chunked answer that announces no size tells it at its end (an
        // unknown size here would read as a changed one).
        if (fileSize >= 0 || !chunked) mListener->onInfo(0, 1, fileSize);
        mListener->onInfo(29, 0, fd);
        // The response's Content-Type (the context's content_type is the request's).
        mListener->onInfo(38, 2, mHttp->mime_type ? mHttp->mime_type : "");
        if (chunked) mListener->onInfo(79, 0, 2);
    }
    mListener->onInfo(15, 1, static_cast<long long>(getCurrentTime()));
    mListener->onInfo(39, 0, ok ? 1 : 0);
    if (rcv > 0) mListener->onInfo(83, 0, rcv);
    if (snd > 0) mListener->onInfo(84, 0, snd);
    if (nodelay >= 0) mListener->onInfo(85, 0, nodelay);
    if (service >= 0) mListener->onInfo(86, 0, service);
    if (mState.load() == kReading) queueRead(0);
}

// How much the next read may ask for: the room left in the block, cut at the end of the range or,
// for an open range, of the response. With range 0 to 100000 and the context at 98304, an empty
// block of 262144 bytes gets 1696. Zero means that the range is complete. A chunked body is not
// cut here, as its end is marked by its last chunk.
int MDLYqnDownloaderV2::readSize(bool chunked, int filled, int capacity) const {
    int n = capacity - filled;
    if (!chunked) {
        const long long readOff = static_cast<long long>(mHttp->offset);
        long long end = mContext.size > 0 ? mContext.off + mContext.size
                        : isUnknown(mHttp->content_length)
                            ? -1
                            : static_cast<long long>(mHttp->response_end);
        // An unknown end is -1 and leaves the room uncut. The context's offset already includes
        // the filled bytes, so they are not subtracted again; max() guards against an offset past
        // the end.
        if (end > 0 && end - readOff < n) n = static_cast<int>(std::max(0LL, end - readOff));
    }
    return n;
}

// Receives and delivers one block, then queues the next read or ends the download. The reading
// itself is done without mMutex; the lock is taken around the listener's calls.
void MDLYqnDownloaderV2::httpRead() {
    // A read that was queued before a pause, an end or a stop ends here without queueing another.
    if (mState.load() != kReading || !mHttp) return;
    bool chunked = !isUnknown(mHttp->chunksize);
    long long readOff = static_cast<long long>(mHttp->offset);
    // The bytes are received straight into the listener's storage when it
    // lends room for them (waiting there while it has none), else into this
    // downloader's buffer and pushed with onData.
    MDLWriteSpan span;
    const int want = readSize(chunked, 0, kBlockSize);
    // With nothing left to read no room is asked for, and the loop below ends at once with n and r
    // at 0.
    if (want > 0) {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        if (mListener) span = mListener->reserveData(readOff, want);
    }
    unsigned char* const block = span.data ? span.data : mBuffer.get();
    const int capacity = span.data ? span.len : kBlockSize;
    int n = 0;
    int r = 0;
    int filled = 0;
    bool finished = false;
    // The first read may wait for the network. Another is joined to it just while a full kReadSize
    // still fits and the body has bytes at hand: with 229377 of 262144 bytes filled, 32767 are
    // left and the block goes out.
    for (;;) {
        n = readSize(chunked, filled, capacity);
        mReadStart = getCurrentTime();
        r = n > 0 ? mediakit::yqn::httpParserRead(mHttp, block + filled, n) : 0;
        readOff = static_cast<long long>(mHttp->offset);
        // r keeps the failure or the empty result; it is dealt with after the bytes gathered so
        // far have been delivered.
        if (r <= 0) break;
        filled += r;
        mTotal += r;
        mPosition += r;
        if (MDLNetWorkManager* net = netManager())
            net->onTrainingData(kTrainRead, static_cast<int>(getCurrentTime() - mReadStart));
        // The end of the response counts for a body of known length, the end of the range for a
        // request with a size; either one finishes the download.
        if (!isUnknown(mHttp->content_length) && !chunked && readOff >= static_cast<long long>(mHttp->response_end))
            finished = true;
        if (mContext.size > 0 && readOff >= mContext.off + mContext.size) finished = true;
        if (finished || capacity - filled < kReadSize || interrupted()) break;
        const int next = readSize(chunked, filled, capacity);
        if (next <= 0 || !mediakit::yqn::httpParserBodyReadable(mHttp, next)) break;
    }
    // The last read's failure or empty result, unless a block came first
    // and ended the reading.
    bool lastRead = filled == 0;
    if (filled > 0) {
        // The context stands behind the block now: at 98304 with 32768 bytes filled, the block
        // began at 65536.
        const long long blockOff = readOff - filled;
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        if (finished) mState = kFinished;
        if (mListener) {
            if (mFirstBytes) {
                mFirstBytes = false;
                mListener->onInfo(14, 1, static_cast<long long>(getCurrentTime()));
            }
            mListener->onInfo(16, 1, mPosition);
            int taken = span.data ? mListener->fillData(span, filled, blockOff)
                                  : mListener->onData(mBuffer.get(), filled, blockOff);
            // A listener that takes fewer bytes than offered ends the download with an error at
            // the block's start.
            if (taken < filled) {
                mState = kFinished;
                mListener->onError(-10006, blockOff);
                finished = false;
            } else if (finished) {
                mListener->onInfo(4, 1, static_cast<long long>(getCurrentTime()));
                mListener->onDownloadEnd();
            } else if (r > 0 && mState.load() == kReading) {
                queueRead(0);
            }
        }
        // A joined read failed or came back empty behind delivered bytes. No next read was queued,
        // so its result must be handled now, unless this block has already ended the download.
        lastRead = r <= 0 && mState.load() == kReading;
    } else if (span.data) {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        // Room that was lent is handed back even when nothing arrived, with a length of 0.
        if (mListener) mListener->fillData(span, 0, readOff);
    }
    if (lastRead && r < 0) {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        mState = kFinished;
        if (mListener) {
            // The transport's end of file is a normal end, not an error.
            if (r == AVERROR_EOF) {
                mListener->onDownloadEnd();
            } else {
                mListener->onError(r, readOff);
                if (r == AVERROR(ETIMEDOUT) || r == kResponseTimeout) mListener->onInfo(71, 0, 1);
            }
        }
    } else if (lastRead && r == 0) {
        // The body's closing chunk has been seen, so the empty read is the end and not a pause in
        // the data.
        if (chunked && mHttp->last_chunk_seen) {
            std::lock_guard<std::recursive_mutex> lock(mMutex);
            mState = kStopped;
            if (mListener) {
                // An open range read to the end of a body of unknown length
                // has found the resource's size.
                if (mContext.size <= 0 && isUnknown(announcedSize(mHttp)))
                    mListener->onInfo(0, 1, static_cast<long long>(mHttp->offset));
                mListener->onInfo(4, 1, static_cast<long long>(getCurrentTime()));
                mListener->onDownloadEnd();
            }
            return;
        }
        if (n == 0) { // the range is complete
            std::lock_guard<std::recursive_mutex> lock(mMutex);
            mState = kFinished;
            if (mListener) {
                mListener->onInfo(4, 1, static_cast<long long>(getCurrentTime()));
                mListener->onDownloadEnd();
            }
        } else {
            // Nothing arrived although the range is not complete. The delay of 20 ms keeps the
            // queue from spinning on empty reads.
            queueRead(20);
            return;
        }
    }
    if (mState.load() == kFinished && mNetPointLog) {
        int fd = mediakit::yqn::httpParserGetfileHandle(mHttp);
        if (fd > 0) {
            struct tcp_info ti;
            socklen_t len = sizeof(ti);
            if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) == 0) {
                // Linux gives tcpi_rtt in microseconds: 45300 becomes 45 ms, and anything under a
                // millisecond becomes 0 and is not reported.
                long long rtt = ti.tcpi_rtt / 1000;
                if (rtt > 0) {
                    MDLNetWorkManager* net = netManager();
                    long long ms = getCurrentTime() - mRateStart;
                    // The rate is all bytes received over the time since the open, pauses
                    // included: 3000000 bytes in 1500 ms make 2000 per ms. The test on ms also
                    // avoids a division by zero, and a failed last read gives no buffer size.
                    if (mDynRecvBuf && mRecvBufSize > 0 && r >= 0 && net && ms > 0 && mHttp->peer_ip) {
                        int size = net->CaclDynamicTcpRecvBuffSize(static_cast<int>(mTotal / ms), static_cast<int>(rtt),
                                                                   mRecvBufSize);
                        int port = mHttp->peer_port;
                        net->tryUpdateTcpRecvBuffSize(mHttp->peer_ip, port, size);
                    }
                    info64(30, rtt);
                }
            }
        }
    }
}

// Ends nothing on the caller's thread itself: doAfterStop runs on the queue behind the work at
// hand, and onStopped tells when it is done. Before start() there is nothing to stop, and
// onStopped doesn't come.
int MDLYqnDownloaderV2::stop() {
    if (!mStarted.load() || !mQueue) return 0;
    MDLEvent stopWork;
    stopWork.func = [this](void*) {
        doAfterStop();
        return 0;
    };
    mQueue->postEvent(stopWork);
    mStopRequested = true;
    MDLConfigCenter* c = center();
    // Closed from the caller's thread, since a lookup in progress may be keeping the queue from
    // reaching doAfterStop. Without a config center this is done as well.
    if ((!c || c->tmp_en_interrupt_dns != 0) && mHttp && mHttp->dns_parser) mHttp->dns_parser->close();
    return 0;
}

// The last step of a stopped download. A second stop may run it again; mClosed then keeps the
// parser from being closed twice.
void MDLYqnDownloaderV2::doAfterStop() {
    mState = kStopped;
    // Asked before the close, which takes the socket away. A negative value means that there is
    // nothing to report.
    int available = mHttp ? mediakit::yqn::httpParserGetSocketBufferAvailableSize(mHttp) : -1;
    mdl_tracer_v2(this, "avmdl", "yqnd", "[statlog][task-%llu] exit yqn downloader process..., total down size: %lld",
                  mTaskId, mTotal);
    if (mHttp && !mClosed) mediakit::yqn::httpParserClose(mHttp);
    mClosed = true;
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        if (mListener) {
            if (available >= 0) mListener->onInfo(40, 0, available);
            // The bytes received, as mPosition began at the range's offset: offset 1000 and
            // position 5000 give 4000.
            mListener->onInfo(26, 1, std::max(0LL, mPosition - mContext.off));
            mListener->onInfo(16, 1, mPosition);
            mListener->onInfo(4, 1, static_cast<long long>(getCurrentTime()));
            mListener->onStopped();
        }
    }
    // Comes after onStopped, because this work itself still runs on the queue.
    mQueue->endQueue();
}

// Works between two blocks, not inside a read. The exchange changes just a reading download, so a
// pause leaves a finished or stopped one as it is. Before start() there is no queue, and the call
// is forgotten.
int MDLYqnDownloaderV2::pause() {
    if (!mQueue) return 0;
    MDLEvent e;
    e.func = [this](void*) {
        int expected = kReading;
        if (mState.compare_exchange_strong(expected, kPaused)) info64(52, getCurrentTime());
        return 0;
    };
    mQueue->postEvent(e);
    return 0;
}

int MDLYqnDownloaderV2::resume() {
    if (!mQueue) return 0;
    MDLEvent e;
    e.func = [this](void*) {
        int expected = kPaused;
        if (mState.compare_exchange_strong(expected, kReading)) {
            info64(53, getCurrentTime());
            // A read that met the paused state returned without queueing a successor, so the chain
            // has to be started again.
            queueRead(0);
        }
        return 0;
    };
    mQueue->postEvent(e);
    return 0;
}

// Names are compared without regard to case, and headers outside the table are ignored. The value
// sent as 37 goes out a second time as 22.
void MDLYqnDownloaderV2::onResponseHeader(const char* name, const char* value) {
    if (!name) return;
    static const struct {
        const char* name;
        int code;
    } kHeaders[] = {{"X-Cache", 33},      {"X-M-Cache", 34},      {"x-response-cinfo", 36},
                    {"x-response-cache", 37}, {"server-timing", 21}, {"X-Akamai-Request-ID", 64},
                    {"x-zv-trace-host", 65}, {"date", 66},        {"x-zv-trace-tag", 67},
                    {"alt-svc", 59}};
    for (const auto& h : kHeaders) {
        if (strcasecmp(name, h.name) != 0) continue;
        infoText(h.code, value);
        if (h.code == 37) infoText(22, value);
        return;
    }
}

void MDLYqnDownloaderV2::notify(YQNHttpParserNotifyKey key, int64_t value, const char* text, int64_t) {
    switch (static_cast<int>(key)) {
    // Copied, because queryString hands it out after this call has returned.
    case 10003: mConnText = text ? text : ""; break;
    case 10004: info(13, static_cast<int>(value)); break;
    case 10005: infoText(35, text); break;
    case 10006: info(41, static_cast<int>(value)); break;
    case 10007: info64(42, value); break;
    case 10009: info64(43, value); break;
    case 10012: infoText(20, text); break;
    case 10013: infoText(19, text); break;
    case 10014: info(12, static_cast<int>(value)); break;
    case 10015: info(32, static_cast<int>(value)); break;
    // onNetInfo sends 7 and 8 as well. The two cases here leave mDnsStarted and mDnsEnded alone,
    // so reachedNoServer recognises a failure of this lookup by its error code instead.
    case 10017: info64(7, getCurrentTime()); break;
    case 10018: info64(8, getCurrentTime()); break;
    case 10020: infoText(18, text); break;
    default: break;
    }
}

// Reports why a custom header was or was not available, without changing the header. A plain http
// URL with ply_type= gives 4 in mode 2, but 5 or 6 in mode 1, which doesn't ask for https. Mode 0
// reports nothing.
int MDLYqnDownloaderV2::checkGetCustomHttpHeader(const char* url, const char* header) {
    MDLConfigCenter* c = center();
    int mode = c ? c->cfg_custom_http_header.get() : 0;
    if (mode == 0) return 0;
    int status;
    if (!url || !*url) status = 2;
    else if (mode == 2 && !strstr(url, "ply_type=")) status = 3;
    else if (mode == 2 && !strstr(url, "https://")) status = 4;
    else if (mode == 1 && !strstr(url, "ply_type=")) status = 3;
    else status = (header && *header) ? 6 : 5;
    info(74, status);
    return status;
}

char* MDLYqnDownloaderV2::getStringValue(YQNHttpParserHelperKey key, int64_t value, const char* text) {
    MDLNetWorkManager* net = netManager();
    if (static_cast<int>(key) == 20001) {
        char* out = net ? net->getStringValue(key, value, text) : nullptr;
        // For this key text is the URL. The check just informs the listener; the string is
        // returned as the network manager gave it.
        checkGetCustomHttpHeader(text, out);
        return out;
    }
    if (static_cast<int>(key) == 20000) return net ? net->getStringValue(key, value, text) : nullptr;
    return nullptr;
}

// Turns the transport's events into infos. Some are stamped with the time of arrival, others pass
// on the transport's value. The times kept at 6002 and 6011 are the starting points for the
// durations worked out at 6003 and 6012, so those events have to arrive in pairs.
int MDLYqnDownloaderV2::onNetInfo(int code, long long value, const char* text) {
    MDLNetWorkManager* net = netManager();
    long long now = getCurrentTime();
    switch (code) {
    case 6000:
        // Kept besides the report: a lookup that began and did not end tells reachedNoServer that
        // no server was reached.
        mDnsStarted = true;
        info64(7, now);
        break;
    case 6001:
        mDnsEnded = true;
        info64(8, value);
        break;
    case 6002:
        mConnectStart = now;
        info64(9, now);
        break;
    case 6003:
        mConnectEnd = now;
        if (net) net->onTrainingData(kTrainTcpConnect, static_cast<int>(mConnectEnd - mConnectStart));
        info64(10, mConnectEnd);
        infoText(72, text);
        break;
    case 6004: infoText(46, text); break;
    case 6005: infoText(19, text); break;
    case 6006: info64(11, value); break;
    case 6007:
        if (mHttp) mHttp->socket_info.onNetInfo(code, value, text);
        infoText(35, text);
        break;
    case 6010: info(48, static_cast<int>(value)); break;
    case 6011:
        mRequestSent = now;
        info64(44, now);
        break;
    case 6012:
        if (net) net->onTrainingData(kTrainTlsHandshake, static_cast<int>(now - mRequestSent));
        info64(45, now);
        break;
    case 6013: info(51, static_cast<int>(value)); break;
    case 6014: info(49, static_cast<int>(value)); break;
    case 6015: info(50, static_cast<int>(value)); break;
    case 6016: info(47, static_cast<int>(value)); break;
    case 6017:
        if (value != 0 && text && net) {
            // Here text is not a string but the bytes of the socket's descriptor. They are copied
            // out with memcpy since the pointer need not be aligned for an integer.
            unsigned fd = 0;
            memcpy(&fd, text, sizeof(fd));
            return net->bindToNetId(value, static_cast<int>(fd));
        }
        break;
    default: break;
    }
    return 0;
}

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
