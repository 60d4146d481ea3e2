// The HTTP client's body path (receive window, chunked coding, gzip and
// deflate, ICY metadata, reconnection), uploads, closing, socket queries and
// the small server.

#include <sys/ioctl.h>

#include <cinttypes>
#include <cstring>
#include <string>
#include <vector>

#include "network/libyqn/libnetwork/YQNHttpCommon.h"
#include "network/libyqn/libnetwork/YQNHttpParser.h"
#include "network/libyqn/libnetwork/YQNHttpParserInternal.h"
#include "network/libyqn/libutil/YQNLog.h"

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

#define UNIT "yqn_http_parser"
#define HTTP_LOG(ctx, ...) yqn_logger_nprintf(AV_LOG_INFO, "yqn", (ctx), UNIT, __func__, __LINE__, __VA_ARGS__)

namespace com {
namespace xq {
namespace mediakit {
namespace yqn {

namespace {

using detail::isExitOrEof;
using detail::reportError;

// Upper bound on the coded bytes fetched per refill. The buffer belongs to the context:
// inflateRead allocates it when it is missing and httpParserClose frees it.
constexpr int kInflateBufferSize = 256 * 1024;

// The end of the requested range: its end, or the announced size.
uint64_t targetEnd(const YQNHttpContext* ctx) { return ctx->end_offset ? ctx->end_offset : ctx->filesize; }

// The next chunk's size line (after the CR LF that ends the chunk before);
// anything else where they belong is invalid data.
int nextChunk(YQNHttpContext* ctx) {
    char line[kYQNHttpMaxChunkLine + 1];
    size_t budget = kYQNHttpMaxChunkLine;
    int ret;
    // Set by rawRead when it hands out the last byte of a chunk. For "5 CR LF hello CR LF 0 CR LF"
    // the first call reads "5"; the second first takes the empty line after "hello", then "0". The
    // flag is cleared only once the empty line was seen.
    if (ctx->chunk_crlf_due) {
        if ((ret = detail::readBoundedLine(ctx, line, sizeof(line), &budget)) < 0) return ret;
        if (*line) {
            HTTP_LOG(ctx, "chunk longer than its size");
            return AVERROR_INVALIDDATA;
        }
        ctx->chunk_crlf_due = 0;
        // The size line gets a full budget again, whatever the empty line took from it.
        budget = kYQNHttpMaxChunkLine;
    }
    if ((ret = detail::readBoundedLine(ctx, line, sizeof(line), &budget)) < 0) return ret;
    uint64_t chunk = 0;
    if ((ret = yqn_http_parse_chunk_size(line, &chunk)) < 0) {
        HTTP_LOG(ctx, "invalid chunk size line");
        return ret;
    }
    // From here chunksize counts the bytes of the chunk still to be delivered. It is stored only
    // after the line parsed, so a bad size line leaves the old value in place.
    ctx->chunksize = chunk;
    return 0;
}

// One step of the body as transferred, before inflating: buffered bytes first, otherwise one read
// from the connection. It may return fewer bytes than asked for. A positive result advances
// offset, which for a gzip or deflate body therefore counts coded bytes, not decoded ones.
int rawRead(YQNHttpContext* ctx, unsigned char* buf, int size) {
    if (!ctx->connection) return AVERROR(EIO);
    // Nothing past the range asked for is returned, whatever the server sends.
    if (ctx->end_offset) {
        if (ctx->offset >= ctx->end_offset) return AVERROR_EOF;
        // With offset 990, end_offset 1000 and size 4096, only 10 bytes are asked for. The minimum
        // is taken in 64 bits, so the cast back to int cannot overflow.
        size = static_cast<int>(FFMIN(static_cast<uint64_t>(size), ctx->end_offset - ctx->offset));
    }
    const bool chunked = ctx->chunksize != kYQNUnknownSize;
    if (chunked) {
        // A size line is read only when the chunk before is used up. After the zero-size chunk
        // last_chunk_seen stops further line reads, so repeated calls do not wait on the
        // connection for another one.
        if (!ctx->chunksize && !ctx->last_chunk_seen) {
            const int ret = nextChunk(ctx);
            if (ret < 0) return ret;
            if (!ctx->chunksize) ctx->last_chunk_seen = 1;
        }
        if (!ctx->chunksize) {
            // A ranged answer's body ends at its range's end: an earlier last
            // chunk cuts it short, it does not end the resource.
            if (ctx->content_range_end != kYQNUnknownSize && ctx->offset < ctx->content_range_end) {
                HTTP_LOG(ctx, "body ends prematurely at %" PRIu64, ctx->offset);
                return AVERROR(EIO);
            }
            return 0;
        }
        // Keeps the read inside the current chunk; otherwise the CR LF and the next size line
        // would be delivered as body bytes.
        size = static_cast<int>(FFMIN(static_cast<uint64_t>(size), ctx->chunksize));
    }
    int len;
    // Bytes already received into the context's buffer precede anything still in the connection,
    // so they must be used up before lowerRead is called. A short window is returned as it is, not
    // topped up from the connection.
    const int window = static_cast<int>(ctx->buf_end - ctx->buf_ptr);
    if (window > 0) {
        len = FFMIN(size, window);
        memcpy(buf, ctx->buf_ptr, len);
        ctx->buf_ptr += len;
    } else {
        const uint64_t end = targetEnd(ctx);
        // False only for a chunked body on a connection that will close. The announced end does
        // not stop such a body here; its zero-size chunk does.
        const bool notClosedChunked = !ctx->will_close || ctx->chunksize == kYQNUnknownSize;
        if (notClosedChunked && ctx->offset >= end) return AVERROR_EOF;
        len = detail::lowerRead(ctx, buf, size);
        // A chunked body ends with its zero-size chunk only: a close before
        // it, inside a chunk or not, cuts the body short.
        if (len == 0 && (chunked || (notClosedChunked && ctx->offset < end))) {
            // Tells a cancelled wait from a close by the server, so that the caller gets
            // AVERROR_EXIT and not an I/O error.
            if (yqn_ff_check_interrupt(&ctx->interrupt_cb)) return AVERROR_EXIT;
            HTTP_LOG(ctx, "body ends prematurely at %" PRIu64, ctx->offset);
            return AVERROR(EIO);
        }
    }
    if (len > 0) {
        ctx->offset += len;
        if (chunked) {
            ctx->chunksize -= len;
            if (!ctx->chunksize) ctx->chunk_crlf_due = 1;
        }
        // Comes after offset and chunksize are updated, so handBack sees the state including this
        // read. The connection was non-null on entry but is tested again below before onInfo is
        // called.
        detail::handBack(ctx, false);
        if (ctx->strategy && ctx->connection && detail::strategyValue(ctx, kYQNStrategyInfoAfterRead)) {
            ctx->strategy->onInfo(ctx);
        }
    }
    return len;
}

// Decoded bytes of a gzip or deflate body; 0 only at the end of the coded
// stream.
int inflateRead(YQNHttpContext* ctx, unsigned char* buf, int size) {
    if (!ctx->inflate_buffer && !(ctx->inflate_buffer = static_cast<unsigned char*>(av_malloc(kInflateBufferSize)))) {
        return AVERROR(ENOMEM);
    }
    z_stream& z = ctx->inflate_stream;
    for (;;) {
        if (ctx->inflate_done || !ctx->inflate_ready) return 0;
        // Refills only when zlib has consumed all its input: next_in points into inflate_buffer,
        // and an earlier refill would overwrite bytes not yet decoded.
        if (z.avail_in == 0) {
            const int ret = rawRead(ctx, ctx->inflate_buffer, kInflateBufferSize);
            // A body that ends before its coded stream is cut short.
            if (ret == 0 || ret == AVERROR_EOF) return AVERROR_INVALIDDATA;
            if (ret < 0) return ret;
            z.next_in = ctx->inflate_buffer;
            z.avail_in = ret;
        }
        z.next_out = buf;
        z.avail_out = size;
        const int ret = inflate(&z, Z_SYNC_FLUSH);
        const int produced = size - static_cast<int>(z.avail_out);
        if (ret == Z_STREAM_END) {
            ctx->inflate_done = 1;
            // The last decoded bytes go out with this call, and there may be none. The next call
            // returns 0 through inflate_done without reading the connection.
            return produced;
        }
        // Z_BUF_ERROR is not fatal in zlib: it means no progress was possible with the input and
        // output space given. Once the input is used up, the loop fetches more.
        if (ret != Z_OK && ret != Z_BUF_ERROR) {
            HTTP_LOG(ctx, "inflate error:%d", ret);
            return AVERROR_INVALIDDATA;
        }
        // Input can be consumed without output, for example while zlib parses a gzip header. The
        // loop then goes on, because returning 0 would signal the end of the body.
        if (produced > 0) return produced;
    }
}

// The results of openLoop after which reconnectAndRead gives up at once; other failures are
// retried as far as the reconnect settings allow.
bool isHttpStatusCode(int code) {
    return code == YQN_HTTP_ERROR_5XX || code == YQN_HTTP_ERROR_4XX || code == YQN_HTTP_ERROR_404 ||
           code == YQN_HTTP_ERROR_403 || code == YQN_HTTP_ERROR_401 || code == YQN_HTTP_ERROR_400;
}

// Replaces a broken or ended connection and returns the first read from the new one. The old
// connection, the unread window and the offset are set aside first and put back if no attempt
// succeeds; the caller then gets firstResult, or AVERROR_EXIT when the wait was interrupted. A
// streamed resource restarts at 0, others at the current offset.
int reconnectAndRead(YQNHttpContext* ctx, unsigned char* buf, int size, int firstResult) {
    const uint64_t position = ctx->is_streamed ? 0 : ctx->offset;
    const uint64_t oldOffset = ctx->offset;
    // A copy is needed because the attempts work with the same context buffer that holds these
    // bytes.
    const std::vector<unsigned char> window(ctx->buf_ptr, ctx->buf_end);
    YQNURLContext* old = ctx->connection;
    ctx->connection = nullptr;
    // With reconnect_delay_max 120 and reconnect_count 4 the wait is 30; with a count of 200 the
    // division gives 0, which is raised to 1. Without a count it is 5.
    const int delay = ctx->reconnect_count > 0 ? FFMAX(1, ctx->reconnect_delay_max / ctx->reconnect_count) : 5;
    HTTP_LOG(ctx, "reconnect at %" PRIu64 " after %d", position, firstResult);
    int result = firstResult;
    for (int attempts = 1;; ++attempts) {
        ctx->offset = position;
        AVDictionary* fresh = nullptr;
        const int ret = detail::openLoop(ctx, &fresh);
        av_dict_free(&fresh);
        if (ret == 0) {
            yqn_url_closep(&old);
            // Calls rawRead directly, not readStream, so a failure of this first read is reported
            // and returned instead of starting another round of reconnecting.
            const int n = rawRead(ctx, buf, size);
            if (n < 0 && !isExitOrEof(n)) reportError(ctx, kYQNHttpErrorOpen, n, "");
            return n;
        }
        if (isHttpStatusCode(ret)) break;
        if (!yqn_http_wait_interruptible(&ctx->interrupt_cb, delay)) {
            result = AVERROR_EXIT;
            break;
        }
        // Without reconnect, as when only reconnect_at_eof is set, there is one attempt. With
        // reconnect and a count of 3 there are up to three; with a count of 0 the loop runs until
        // an open succeeds, an HTTP error status comes or the wait is interrupted.
        if (!ctx->reconnect || (ctx->reconnect_count > 0 && attempts >= ctx->reconnect_count)) break;
    }
    // Closes whatever connection a failed attempt left in the context before the old one takes its
    // place.
    yqn_url_closep(&ctx->connection);
    ctx->connection = old;
    if (!window.empty()) memcpy(ctx->buffer, window.data(), window.size());
    ctx->buf_ptr = ctx->buffer;
    ctx->buf_end = ctx->buffer + window.size();
    ctx->offset = oldOffset;
    return result;
}

int readStream(YQNHttpContext* ctx, unsigned char* buf, int size) {
    if (!ctx->connection) return AVERROR_EOF;
    // After an upload the response header has not been read yet, so the first read fetches it
    // before any body byte.
    if (ctx->end_chunked_post && !ctx->end_header) {
        const int ret = detail::readHeader(ctx);
        if (ret < 0) return ret;
    }
    // A coded body is read without the reconnection below; its errors go straight to the caller.
    if (ctx->compressed) {
        const int ret = inflateRead(ctx, buf, size);
        if (ret < 0 && !isExitOrEof(ret)) reportError(ctx, kYQNHttpErrorOpen, ret, "");
        return ret;
    }
    const int len = rawRead(ctx, buf, size);
    if (len > 0) return len;
    // The end of the range (AVERROR_EOF) is no broken read.
    const bool brokenRead = len < 0 && !isExitOrEof(len) && ctx->reconnect && ctx->filesize > 0 &&
                            ctx->offset < ctx->filesize;
    // Since reconnecting restarts a streamed resource at 0, that needs reconnect_streamed as well.
    // An end of body (0) reconnects only with reconnect_at_eof.
    if (((len == 0 && ctx->reconnect_at_eof) || brokenRead) && (!ctx->is_streamed || ctx->reconnect_streamed)) {
        return reconnectAndRead(ctx, buf, size, len);
    }
    if (len < 0 && !isExitOrEof(len)) reportError(ctx, kYQNHttpErrorOpen, len, "");
    return len;
}

// Repeats the stream step until `size` bytes came; the end of the body
// before that is the end-of-file code.
int readStreamAll(YQNHttpContext* ctx, unsigned char* buf, int size) {
    int pos = 0;
    while (pos < size) {
        const int len = readStream(ctx, buf + pos, size - pos);
        if (len < 0) return len;
        if (len == 0) return AVERROR_EOF;
        pos += len;
    }
    return pos;
}

// The bytes that may be read before the next metadata block, which is read
// here when due.
int storeIcy(YQNHttpContext* ctx, int size) {
    if (ctx->icy_meta_interval < ctx->icy_bytes_read) return AVERROR_INVALIDDATA;
    // With an interval of 16000 and 15000 bytes read, a request for 4096 is cut to 1000, so that
    // the next call starts exactly at the metadata block.
    uint64_t remaining = ctx->icy_meta_interval - ctx->icy_bytes_read;
    if (!remaining) {
        unsigned char length = 0;
        // Read through readStream, not httpParserRead, so metadata bytes are not counted in
        // icy_bytes_read.
        int ret = readStreamAll(ctx, &length, 1);
        if (ret < 0) return ret;
        // The length byte counts units of 16 bytes: 3 means 48 bytes, and 255 gives the 4080 the
        // array is sized for. A zero length keeps the previous packet.
        if (length > 0) {
            char data[255 * 16 + 1];
            const int len = length * 16;
            ret = readStreamAll(ctx, reinterpret_cast<unsigned char*>(data), len);
            if (ret < 0) return ret;
            data[len] = '\0';
            av_freep(&ctx->icy_metadata_packet);
            if (!(ctx->icy_metadata_packet = av_strdup(data))) return AVERROR(ENOMEM);
            yqn_http_update_metadata(&ctx->metadata, data);
        }
        ctx->icy_bytes_read = 0;
        remaining = ctx->icy_meta_interval;
    }
    return static_cast<int>(FFMIN(static_cast<uint64_t>(size), remaining));
}

int writeAll(YQNHttpContext* ctx, const void* data, size_t size) {
    return yqn_url_write(ctx->connection, static_cast<const unsigned char*>(data), static_cast<int>(size));
}

} // namespace

namespace detail {

// Sends the status line and headers for a reply status, or for one of the client's negative codes
// that has a status of its own. It also settles chunked_post, which decides how httpParserWrite
// frames the body that follows. ctx->headers is inserted as it stands, so each of its lines must
// bring its own CR LF.
int httpAnswer(YQNHttpContext* ctx, int code) {
    int status = code;
    const char* reason;
    const char* type = "text/plain";
    switch (code) {
    case 200:
        reason = "OK";
        type = ctx->content_type ? ctx->content_type : "application/octet-stream";
        break;
    case 206: reason = "Partial Content"; break;
    case 400: case YQN_HTTP_ERROR_400: status = 400; reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 403: case YQN_HTTP_ERROR_403: status = 403; reason = "Forbidden"; break;
    case 404: case YQN_HTTP_ERROR_404: status = 404; reason = "Not Found"; break;
    case 408: reason = "Timeout"; break;
    case 416: reason = "Range Error"; break;
    case 429: reason = "Too Many Requests"; break;
    case 451: reason = "For Legal Reasons"; break;
    case 500: case YQN_HTTP_ERROR_5XX: status = 500; reason = "Internal server error"; break;
    default:
        // Other negative codes have no status line to give.
        if (code >= 400 && code <= 499) {
            reason = "Http Other 4XX";
        } else if (code >= 0 && code <= 599) {
            reason = "Http Server Error";
        } else {
            return AVERROR(EINVAL);
        }
        break;
    }
    const char* headers = ctx->headers ? ctx->headers : "";
    char* message;
    // Negative codes never take the chunked form; their short text body is sent whole with the
    // header.
    if (code >= 0 && ctx->chunked_reply) {
        ctx->chunked_post = 1;
        message = av_asprintf("HTTP/1.1 %03d %s\r\nContent-Type: %s\r\nTransfer-Encoding: chunked\r\n%s\r\n", status,
                              reason, type, headers);
    } else {
        ctx->chunked_post = 0;
        if (status >= 200 && status <= 299) {
            message = av_asprintf("HTTP/1.1 %03d %s\r\n%s\r\n", status, reason, headers);
        } else {
            // The 6 covers three status digits, a space and the final CR LF: "404 Not Found" with
            // its CR LF is 9 + 6 = 15 bytes.
            message = av_asprintf("HTTP/1.1 %03d %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\n%s\r\n%03d %s\r\n",
                                  status, reason, type, strlen(reason) + 6, headers, status, reason);
        }
    }
    if (!message) return AVERROR(ENOMEM);
    const int ret = writeAll(ctx, message, strlen(message));
    av_free(message);
    return ret < 0 ? ret : 0;
}

} // namespace detail

// When ICY metadata is interleaved, storeIcy first consumes a block that is due and trims the
// size, so the caller receives media bytes only. Without an interval the size passes unchanged.
int httpParserRead(YQNHttpContext* ctx, unsigned char* buf, int size) {
    if (!ctx) return kYQNHttpNullContext;
    if (ctx->icy_meta_interval) {
        size = storeIcy(ctx, size);
        if (size < 0) return size;
    }
    const int len = readStream(ctx, buf, size);
    if (len > 0) ctx->icy_bytes_read += len;
    return len;
}

int httpParserWrite(YQNHttpContext* ctx, const unsigned char* data, int size) {
    if (!ctx || !ctx->connection) return kYQNHttpNullContext;
    if (!ctx->chunked_post) return yqn_url_write(ctx->connection, data, size);
    int ret;
    // With chunked framing each call becomes one chunk. A size of 0 writes the zero-size chunk
    // that ends the body, and a negative size is returned with nothing written.
    if (size > 0) return yqn_http_write_chunk(ctx->connection, data, size);
    if (size == 0 && (ret = writeAll(ctx, "0\r\n\r\n", 5)) < 0) return ret;
    return size;
}

int httpParserClose(YQNHttpContext* ctx) {
    if (!ctx) return 0;
    if (ctx->inflate_ready) {
        inflateEnd(&ctx->inflate_stream);
        // Cleared so that a second close does not end the same zlib stream twice.
        ctx->inflate_ready = 0;
    }
    av_freep(&ctx->inflate_buffer);
    int ret = 0;
    if (!ctx->end_chunked_post) {
        if (!ctx->connection) {
            av_dict_free(&ctx->options);
            return 0;
        }
        if (((ctx->flags & YQN_URL_WRONLY) && ctx->chunked_post) ||
            ((ctx->flags & YQN_URL_RDONLY) && ctx->chunked_post && ctx->listen)) {
            const int written = writeAll(ctx, "0\r\n\r\n", 5);
            // Set even when the write failed, so the closing chunk is tried once; the error is
            // kept for the return value and the connection is closed all the same.
            ctx->end_chunked_post = 1;
            if (written < 0) ret = written;
        }
    }
    if (ctx->connection) yqn_url_closep(&ctx->connection);
    av_dict_free(&ctx->options);
    return ret;
}

int httpParserGetfileHandle(YQNHttpContext* ctx) {
    if (!ctx || !ctx->connection) return kYQNHttpNullContext;
    return yqn_url_get_file_handle(ctx->connection);
}

int httpParserGetShortSeek(YQNHttpContext* ctx) { return ctx && ctx->connection ? -1 : kYQNHttpNullContext; }

int httpParserGetSocketBufferAvailableSize(YQNHttpContext* ctx) {
    if (!ctx || !ctx->connection) return -1;
    const int fd = yqn_url_get_file_handle(ctx->connection);
    if (fd <= 0) return -1;
    int available = 0;
    // FIONREAD counts what the kernel holds for the socket: bytes already in the context's buffer
    // are not included, and on TLS the count is of encrypted bytes.
    if (ioctl(fd, FIONREAD, &available) < 0) return -1;
    HTTP_LOG(ctx, "get fioread value:%d off:%lld endoff:%lld filesize:%lld", available,
             static_cast<long long>(ctx->offset), static_cast<long long>(ctx->end_offset),
             static_cast<long long>(ctx->filesize));
    return available;
}

bool httpParserBodyReadable(YQNHttpContext* ctx, int size) {
    if (!ctx || !ctx->connection || ctx->compressed || ctx->icy_meta_interval || ctx->chunksize != kYQNUnknownSize)
        return false;
    // rawRead serves these bytes without touching the socket and accepts a short read, so a single
    // one is enough.
    if (ctx->buf_end > ctx->buf_ptr) return true;
    const int fd = yqn_url_get_file_handle(ctx->connection);
    if (fd <= 0) return false;
    int available = 0;
    return ioctl(fd, FIONREAD, &available) == 0 && available >= size;
}

int httpParserAccept(YQNURLContext* server, YQNHttpContext** client, const AVNetIOInterruptCB* callbacks,
                     AVDictionary** options) {
    if (!server || !client || !*client) return kYQNHttpNullContext;
    YQNURLContext* connection = nullptr;
    int ret = yqn_url_accept(server, &connection);
    if (ret < 0) return ret;
    if (callbacks) connection->interrupt_callback = *callbacks;
    // The new connection reaches *client only after its options were accepted; on failure it is
    // closed here and the client context stays unchanged.
    if (options && (ret = av_opt_set_dict2(connection, options, AV_OPT_SEARCH_CHILDREN)) < 0) {
        yqn_url_closep(&connection);
        return ret;
    }
    (*client)->connection = connection;
    (*client)->is_multi_client = 1;
    return ret;
}

// Advances one step per call; the caller repeats while the result is positive. Once the lower
// handshake is complete the results run 2, 1, 1, 0: connected, request header read, answer sent,
// finished.
int httpParserHandshake(YQNHttpContext* ctx) {
    if (!ctx) return kYQNHttpNullContext;
    int ret;
    switch (ctx->handshake_step) {
    case 0:
        ret = yqn_url_handshake(ctx->connection);
        // The lower handshake needs more calls. Adding 2 keeps the result above the 2 that reports
        // its completion, and the step stays 0.
        if (ret > 0) return ret + 2;
        if (ret < 0) return ret;
        ctx->handshake_step = 1;
        ctx->is_connected_server = 1;
        return 2;
    case 1:
        ctx->line_count = 0;
        ctx->end_header = 0;
        ctx->buf_ptr = ctx->buf_end = ctx->buffer;
        ret = detail::readHeader(ctx);
        if (ret < 0) {
            // The answer's own result is dropped, so the caller learns why the request header
            // failed.
            detail::httpAnswer(ctx, ret);
            return ret;
        }
        ctx->handshake_step = 2;
        return 1;
    case 2:
        // reply_code is read only here, so a caller can inspect the request after the previous
        // step and change the status or headers before this call.
        ret = detail::httpAnswer(ctx, ctx->reply_code);
        if (ret < 0) return ret;
        ctx->handshake_step = 4;
        return 1;
    case 3:
    case 4:
        return 0;
    default:
        return AVERROR(EINVAL);
    }
}

} // namespace yqn
} // namespace mediakit
} // namespace xq
} // namespace com
