/*
 * Provides buffered byte streams over a network connection, caller-supplied callbacks or growing
 * memory. Readers consume the bytes between buf_ptr and buf_end, which fillBuffer refills through
 * read_packet; writers store at buf_ptr until flushBuffer passes the bytes through writeout to the
 * callback. In a reader s->pos is the source position after the buffered bytes, in a writer that
 * of the buffer's first byte, and seeking depends on this difference. Contexts over a connection
 * carry an IoHolder as their opaque, through which another thread can request a stop. The integer
 * reads and writes return no error; failures are kept in s->error.
 */
#include "network/libyqn/libnetwork/YQNAvio.h"

#include <climits>
#include <cstdarg>
#include <cstring>

#include "network/libyqn/libnetwork/YQNNetInfo.h"
#include "network/libyqn/libnetwork/YQNTls.h"
#include "network/libyqn/libutil/YQNLog.h"

extern "C" {
#include <libavutil/avassert.h>
#include <libavutil/avstring.h>
#include <libavutil/common.h>
#include <libavutil/crc.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

#define UNIT "aviobuf"

namespace {

// Default buffer size for URL contexts, and the free room fillBuffer requires behind buf_end
// before it appends when no packet size is set.
constexpr int kIoBufferSize = 32768;
// How far past the buffered bytes a forward seek may reach and still be served by reading on
// instead of calling the seek callback.
constexpr int kShortSeekThreshold = 4096;
constexpr int kDynBufferIoSize = 1024;
// Zero bytes placed after the data of a plain dynamic buffer; yqn_avio_close_dyn_buf leaves them
// out of the size it returns.
constexpr int kPaddingSize = 32;

// The opaque of a context over a URL context. When the context opened the
// connection itself, the connection's interrupt callback is the holder's,
// which answers the stop request before asking the caller's callback.
struct IoHolder {
    // Null until fdopenWith sets it. holderInterrupt may run while the connection is still being
    // opened, so it must not use this field.
    YQNURLContext* h;
    int stopped;                  // written and read atomically
    int (*callback)(void* opaque); // the caller's interrupt callback
    void* opaque;
};

// The acquire load pairs with the release store in yqn_avio_shutdown, which may run on another
// thread.
bool stopped(IoHolder* holder) { return __atomic_load_n(&holder->stopped, __ATOMIC_ACQUIRE) != 0; }

int holderInterrupt(void* opaque) {
    IoHolder* holder = static_cast<IoHolder*>(opaque);
    if (stopped(holder)) return 1;
    return holder->callback ? holder->callback(holder->opaque) : 0;
}

// The check here also serves contexts made by yqn_io_fdopen. Their connection was opened without
// the holder's interrupt, so a stop request takes effect at the next packet rather than inside a
// blocking call.
int ioReadPacket(void* opaque, uint8_t* buf, int size) {
    IoHolder* holder = static_cast<IoHolder*>(opaque);
    if (stopped(holder)) return AVERROR_EXIT;
    return yqn_url_read(holder->h, buf, size);
}

int ioWritePacket(void* opaque, uint8_t* buf, int size) {
    IoHolder* holder = static_cast<IoHolder*>(opaque);
    if (stopped(holder)) return AVERROR_EXIT;
    return yqn_url_write(holder->h, buf, size);
}

int64_t ioSeek(void* opaque, int64_t offset, int whence) {
    return yqn_url_seek(static_cast<IoHolder*>(opaque)->h, offset, whence);
}

int ioReadPause(void* opaque, int pause) {
    YQNURLContext* h = static_cast<IoHolder*>(opaque)->h;
    if (!h->prot->url_read_pause) return AVERROR(ENOSYS);
    return h->prot->url_read_pause(h, pause);
}

int64_t ioReadSeek(void* opaque, int stream_index, int64_t timestamp, int flags) {
    YQNURLContext* h = static_cast<IoHolder*>(opaque)->h;
    if (!h->prot->url_read_seek) return AVERROR(ENOSYS);
    return h->prot->url_read_seek(h, stream_index, timestamp, flags);
}

// Lets option lookups that search children go on into the URL context. There is a single child, so
// a non-null prev ends the walk.
void* avioChildNext(void* obj, void* prev) {
    YQNAVIOContext* s = static_cast<YQNAVIOContext*>(obj);
    return prev ? nullptr : static_cast<IoHolder*>(s->opaque)->h;
}

// *iter is only a "done" mark: null on the first call yields the class, and the value 1 stored
// afterwards makes the next call return null.
const AVClass* avioChildClassIterate(void** iter) {
    const AVClass* c = *iter ? nullptr : yqn_url_context_class();
    *iter = reinterpret_cast<void*>(1);
    return c;
}

#define OFFSET(x) offsetof(YQNAVIOContext, x)
#define D AV_OPT_FLAG_DECODING_PARAM
const AVOption avioOptions[] = {
    {"protocol_whitelist", "List of protocols that are allowed to be used", OFFSET(protocol_whitelist),
     AV_OPT_TYPE_STRING, {.str = nullptr}, 0, 0, D, nullptr},
    {"log_handle", "log handle", OFFSET(log_handle), AV_OPT_TYPE_UINT64, {.i64 = 0}, 0,
     static_cast<double>(UINT64_MAX), D | AV_OPT_FLAG_ENCODING_PARAM, nullptr},
    {nullptr, nullptr, 0, AV_OPT_TYPE_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef OFFSET
#undef D

uint64_t avioLogHandle(void* obj) { return static_cast<YQNAVIOContext*>(obj)->log_handle; }

const YQNAVClass avioClass = {
    {"AVIOContext", av_default_item_name, avioOptions, LIBAVUTIL_VERSION_INT, 0, 0, AV_CLASS_CATEGORY_NA, nullptr,
     nullptr, avioChildNext, avioChildClassIterate},
    avioLogHandle,
};

// fdopenWith sets this class pointer, which distinguishes a context whose opaque is an IoHolder
// from one over a DynBuffer or a caller's own opaque. The cast of opaque to IoHolder depends on
// that.
bool overUrl(const YQNAVIOContext* s) { return s && s->av_class == &avioClass.av && s->opaque; }

// A writer's buf_end marks the end of the storage, a reader's the end of the valid bytes, so an
// empty read buffer has buf_end at its start. buf_ptr is left to the caller.
void resetBuffer(YQNAVIOContext* s, bool write) {
    if (write) {
        s->buf_end = s->buffer + s->buffer_size;
        s->write_flag = 1;
    } else {
        s->buf_end = s->buffer;
        s->write_flag = 0;
    }
}

// While s->error is set the callback is skipped, but pos and writeout_count still advance, so
// positions keep matching what the writer produced.
void writeout(YQNAVIOContext* s, const uint8_t* data, int len) {
    if (!s->error) {
        int ret = 0;
        if (s->write_data_type) {
            ret = s->write_data_type(s->opaque, const_cast<uint8_t*>(data), len, s->current_type, s->last_time);
        } else if (s->write_packet) {
            ret = s->write_packet(s->opaque, const_cast<uint8_t*>(data), len);
        }
        if (ret < 0) s->error = ret;
    }
    // A sync or boundary mark and its time describe only the first chunk after the marker. A
    // header or trailer type stays until another marker replaces it.
    if (s->current_type == YQN_AVIO_DATA_MARKER_SYNC_POINT || s->current_type == YQN_AVIO_DATA_MARKER_BOUNDARY_POINT) {
        s->current_type = YQN_AVIO_DATA_MARKER_UNKNOWN;
    }
    s->last_time = AV_NOPTS_VALUE;
    ++s->writeout_count;
    s->pos += len;
}

void flushBuffer(YQNAVIOContext* s) {
    if (s->write_flag && s->buf_ptr > s->buffer) {
        writeout(s, s->buffer, static_cast<int>(s->buf_ptr - s->buffer));
        // The bytes are about to be overwritten, so they go into the checksum now. checksum_ptr
        // may lie past the buffer's start if the checksum was begun midway, and only the bytes
        // from there on count.
        if (s->update_checksum) {
            s->checksum = s->update_checksum(s->checksum, s->checksum_ptr,
                                             static_cast<unsigned>(s->buf_ptr - s->checksum_ptr));
            s->checksum_ptr = s->buffer;
        }
    }
    // A reader has nothing to write out: its unread bytes are dropped and the next fill continues
    // from s->pos.
    s->buf_ptr = s->buffer;
    if (!s->write_flag) s->buf_end = s->buffer;
}

void fillBuffer(YQNAVIOContext* s) {
    const int maxBufferSize = s->max_packet_size ? s->max_packet_size : kIoBufferSize;
    // New data is appended only if a full chunk still fits; otherwise filling restarts at the
    // beginning and the old bytes are lost. An ordinary 32768-byte buffer always restarts, since 0
    // + 32768 is not below 32768. One enlarged to 42768 appends while fewer than 10000 bytes are
    // held, which is how yqn_ffio_ensure_seekback keeps earlier bytes available.
    uint8_t* dst = s->buf_end - s->buffer + maxBufferSize < s->buffer_size ? s->buf_end : s->buffer;
    int len = s->buffer_size - static_cast<int>(dst - s->buffer);

    // Without read_packet the buffer is the whole stream, so using it up is the end.
    if (!s->read_packet && s->buf_ptr >= s->buf_end) s->eof_reached = 1;
    // An end once reached is not retried here; yqn_avio_feof clears the flag first when it wants
    // another attempt.
    if (s->eof_reached) return;

    // Restarting at the beginning overwrites bytes not yet summed, so they are added first. When
    // appending, checksum_ptr stays valid and nothing needs to be done.
    if (s->update_checksum && dst == s->buffer) {
        if (s->buf_end > s->checksum_ptr) {
            s->checksum = s->update_checksum(s->checksum, s->checksum_ptr,
                                             static_cast<unsigned>(s->buf_end - s->checksum_ptr));
        }
        s->checksum_ptr = s->buffer;
    }
    // A buffer enlarged for probing shrinks back.
    if (s->read_packet && s->orig_buffer_size && s->buffer_size > s->orig_buffer_size) {
        // The buffer can be replaced only when filling restarts; while appending it still holds
        // bytes kept for seeking back.
        if (dst == s->buffer) {
            if (yqn_io_set_buf_size(s, s->orig_buffer_size) < 0) {
                YQN_LL(s, AV_LOG_WARNING, UNIT, "Failed to decrease buffer size\n");
            }
            // Both pointers may refer to the storage just freed. If the allocation failed,
            // s->buffer is still the old block and this remains correct.
            s->checksum_ptr = dst = s->buffer;
        }
        // len was computed from the enlarged size and could overrun the buffer that has just
        // shrunk.
        len = FFMIN(len, s->orig_buffer_size);
    }
    len = s->read_packet ? s->read_packet(s->opaque, dst, len) : 0;
    if (len <= 0) {
        // The buffer stays, so that a seek back needs no re-read.
        s->eof_reached = 1;
        if (len < 0) s->error = len;
    } else {
        // pos moves to the end of the new chunk, which keeps pos - (buf_end - buffer) equal to the
        // source position of the buffer's first byte.
        s->pos += len;
        s->buf_ptr = dst;
        s->buf_end = dst + len;
        s->bytes_read += len;
    }
}

// ---- memory buffers ----

struct DynBuffer {
    // pos is where the next write goes and size the furthest end reached, so seeking back to patch
    // a field does not shorten the result.
    int pos, size, allocated_size;
    uint8_t* buffer;
    int io_buffer_size;
    // First byte of the context's I/O buffer; openDynBuf allocates the rest directly behind the
    // struct, so freeing the struct frees both.
    uint8_t io_buffer[1];
};

int dynBufWrite(void* opaque, uint8_t* buf, int buf_size) {
    DynBuffer* d = static_cast<DynBuffer*>(opaque);
    const unsigned newSize = static_cast<unsigned>(d->pos) + static_cast<unsigned>(buf_size);
    unsigned newAllocated = static_cast<unsigned>(d->allocated_size);
    // Rejects a sum that wraps around. The cap of INT_MAX / 2 also keeps the growth by half below
    // within the range of int.
    if (newSize < static_cast<unsigned>(d->pos) || newSize > INT_MAX / 2) return -1;
    while (newSize > newAllocated) {
        // Capacity grows by half plus one until the data fits: from 1024 with 2000 needed it goes
        // to 1537 and then 2306. This keeps many small appends from reallocating each time.
        if (!newAllocated) {
            newAllocated = newSize;
        } else {
            newAllocated += newAllocated / 2 + 1;
        }
    }
    if (newAllocated > static_cast<unsigned>(d->allocated_size)) {
        const int err = av_reallocp(&d->buffer, newAllocated);
        if (err < 0) {
            // av_reallocp has already freed the old block and cleared the pointer, so the counters
            // must drop to zero with it.
            d->allocated_size = 0;
            d->size = 0;
            d->pos = 0;
            return err;
        }
        d->allocated_size = static_cast<int>(newAllocated);
    }
    if (buf_size > 0) memcpy(d->buffer + d->pos, buf, buf_size);
    d->pos = static_cast<int>(newSize);
    if (d->pos > d->size) d->size = d->pos;
    return buf_size;
}

// Stores each flushed chunk as a record: its length in four big-endian bytes, then the payload. A
// 3-byte packet becomes 00 00 00 03 plus its bytes, 7 in total. The length returned is that of the
// payload alone.
int dynPacketBufWrite(void* opaque, uint8_t* buf, int buf_size) {
    unsigned char head[4];
    AV_WB32(head, buf_size);
    const int ret = dynBufWrite(opaque, head, 4);
    if (ret < 0) return ret;
    return dynBufWrite(opaque, buf, buf_size);
}

// Returns 0 on success, not the new position; yqn_avio_seek tests only the sign and reports the
// offset itself.
int64_t dynBufSeek(void* opaque, int64_t offset, int whence) {
    DynBuffer* d = static_cast<DynBuffer*>(opaque);
    if (whence == SEEK_CUR) {
        offset += d->pos;
    } else if (whence == SEEK_END) {
        offset += d->size;
    }
    if (offset < 0 || offset > 0x7fffffffLL) return -1;
    d->pos = static_cast<int>(offset);
    return 0;
}

// A nonzero maxPacketSize selects packet mode, in which every flush becomes one length-prefixed
// record. That mode gets no seek callback, because moving back would break the chain of records.
// Zero gives a plain, seekable byte buffer.
int openDynBuf(YQNAVIOContext** s, int maxPacketSize) {
    const unsigned ioSize = maxPacketSize ? static_cast<unsigned>(maxPacketSize) : kDynBufferIoSize;
    DynBuffer* d = static_cast<DynBuffer*>(av_mallocz(sizeof(DynBuffer) + ioSize));
    if (!d) return AVERROR(ENOMEM);
    d->io_buffer_size = static_cast<int>(ioSize);
    *s = yqn_avio_alloc_context(d->io_buffer, d->io_buffer_size, 1, d, nullptr,
                                maxPacketSize ? dynPacketBufWrite : dynBufWrite, maxPacketSize ? nullptr : dynBufSeek);
    if (!*s) {
        av_free(d);
        return AVERROR(ENOMEM);
    }
    (*s)->max_packet_size = maxPacketSize;
    return 0;
}

// Advances the same counters as dynBufWrite without storing anything, so the final size is known
// while d->buffer stays null.
int nullBufWrite(void* opaque, uint8_t*, int buf_size) {
    DynBuffer* d = static_cast<DynBuffer*>(opaque);
    d->pos += buf_size;
    if (d->pos > d->size) d->size = d->pos;
    return buf_size;
}

// Wraps `h` with `holder` (taken over on success).
int fdopenWith(YQNAVIOContext** s, YQNURLContext* h, IoHolder* holder) {
    *s = nullptr;
    // A buffer of exactly one packet keeps each buffered write within the connection's packet
    // limit.
    const int bufferSize = h->max_packet_size ? h->max_packet_size : kIoBufferSize;
    uint8_t* buffer = static_cast<uint8_t*>(av_malloc(bufferSize));
    if (!buffer) return AVERROR(ENOMEM);
    // On failure h and the holder both remain the caller's to release; only the buffer and the
    // context are freed here.
    holder->h = h;
    YQNAVIOContext* c = yqn_avio_alloc_context(buffer, bufferSize, h->flags & YQN_URL_WRONLY, holder, ioReadPacket,
                                               ioWritePacket, ioSeek);
    if (c) {
        c->protocol_whitelist = h->protocol_whitelist ? av_strdup(h->protocol_whitelist) : nullptr;
        c->protocol_blacklist = h->protocol_blacklist ? av_strdup(h->protocol_blacklist) : nullptr;
        // A list that could not be copied fails the whole call, so that no context exists without
        // the protocol restrictions of its connection.
        if ((h->protocol_whitelist && !c->protocol_whitelist) || (h->protocol_blacklist && !c->protocol_blacklist)) {
            av_freep(&c->protocol_whitelist);
            av_freep(&c->protocol_blacklist);
            av_freep(&c);
        }
    }
    if (!c) {
        av_free(buffer);
        return AVERROR(ENOMEM);
    }
    c->direct = h->flags & YQN_URL_DIRECT;
    // With seekable at 0, yqn_avio_seek moves forward by reading and discarding, however far the
    // target is.
    c->seekable = h->is_streamed ? 0 : YQN_AVIO_SEEKABLE_NORMAL;
    c->max_packet_size = h->max_packet_size;
    c->log_handle = h->log_handle;
    c->read_pause = ioReadPause;
    c->read_seek = ioReadSeek;
    // From here on overUrl recognises the context.
    c->av_class = &avioClass.av;
    *s = c;
    return 0;
}

void putUtf16(YQNAVIOContext* s, unsigned int unit, bool be) {
    if (be) {
        yqn_avio_wb16(s, unit);
    } else {
        yqn_avio_wl16(s, unit);
    }
}

// Converts a UTF-8 string, which must not be null, and returns the bytes written including the
// two-byte terminator: "A" gives 4, and a character needing a surrogate pair gives 6. Invalid
// sequences are left out and conversion goes on; the terminator is still written before the error
// is returned.
int putStr16(YQNAVIOContext* s, const char* str, bool be) {
    const uint8_t* q = reinterpret_cast<const uint8_t*>(str);
    int ret = 0;
    int err = 0;
    while (*q) {
        uint32_t ch;
        uint16_t tmp;
        GET_UTF8(ch, *q++, goto invalid;)
        PUT_UTF16(ch, tmp, putUtf16(s, tmp, be); ret += 2;)
        continue;
    invalid:
        YQN_LL(s, AV_LOG_ERROR, UNIT, "Invalid UTF8 sequence in avio_put_str16%s\n", be ? "be" : "le");
        err = AVERROR(EINVAL);
        // The decoder may have consumed the terminating zero as a continuation byte; going on
        // would read past the end of the string.
        if (!*(q - 1)) break;
    }
    putUtf16(s, 0, be);
    if (err) return err;
    return ret + 2;
}

// Reads UTF-16 up to a zero unit or the maxlen limit, stores it as UTF-8 and returns the bytes
// taken from the stream, not the length of the text.
int getStr16(YQNAVIOContext* pb, int maxlen, char* buf, int buflen, bool be) {
    if (buflen <= 0) return AVERROR(EINVAL);
    char* q = buf;
    int ret = 0;
    while (ret + 1 < maxlen) {
        uint8_t tmp;
        uint32_t ch;
        // A high surrogate needs a second unit; once maxlen is used up, 0 stands in for it, which
        // fails the pair check. A broken pair ends the string just as a terminator does.
        GET_UTF16(ch, (ret += 2) <= maxlen ? (be ? yqn_avio_rb16(pb) : yqn_avio_rl16(pb)) : 0, break;)
        if (!ch) break;
        // Bytes that do not fit are dropped while reading continues, so the stream position does
        // not depend on buflen. The check is made per byte, so the last character may be cut
        // short.
        PUT_UTF8(ch, tmp, if (q - buf < buflen - 1) *q++ = static_cast<char>(tmp);)
    }
    *q = '\0';
    return ret;
}

} // namespace

extern "C" {

// ---- opening and closing ----

int yqn_io_init_context(YQNAVIOContext* s, unsigned char* buffer, int buffer_size, int write_flag, void* opaque,
                        int (*read_packet)(void*, uint8_t*, int), int (*write_packet)(void*, uint8_t*, int),
                        int64_t (*seek)(void*, int64_t, int)) {
    // Fields not assigned here, such as av_class and the statistics counters, keep what the struct
    // held before. yqn_avio_alloc_context passes zeroed memory; other callers have to clear the
    // struct themselves.
    s->buffer = buffer;
    s->orig_buffer_size = s->buffer_size = buffer_size;
    s->buf_ptr = buffer;
    s->opaque = opaque;
    s->direct = 0;
    resetBuffer(s, write_flag != 0);
    s->write_packet = write_packet;
    s->read_packet = read_packet;
    s->seek = seek;
    s->pos = 0;
    s->must_flush = 0;
    s->eof_reached = 0;
    s->error = 0;
    s->seekable = seek ? YQN_AVIO_SEEKABLE_NORMAL : 0;
    s->max_packet_size = 0;
    s->update_checksum = nullptr;
    s->short_seek_threshold = kShortSeekThreshold;
    // With neither a read callback nor write mode, the buffer is the complete input. Setting pos
    // to its size makes the first byte's position 0, so seeks inside it work without a callback.
    if (!read_packet && !write_flag) {
        s->pos = buffer_size;
        s->buf_end = s->buffer + buffer_size;
    }
    s->read_pause = nullptr;
    s->read_seek = nullptr;
    s->write_data_type = nullptr;
    s->ignore_boundary_point = 0;
    s->current_type = YQN_AVIO_DATA_MARKER_UNKNOWN;
    s->last_time = AV_NOPTS_VALUE;
    return 0;
}

YQNAVIOContext* yqn_avio_alloc_context(unsigned char* buffer, int buffer_size, int write_flag, void* opaque,
                                       int (*read_packet)(void*, uint8_t*, int),
                                       int (*write_packet)(void*, uint8_t*, int),
                                       int64_t (*seek)(void*, int64_t, int)) {
    YQNAVIOContext* s = static_cast<YQNAVIOContext*>(av_mallocz(sizeof(YQNAVIOContext)));
    if (!s) return nullptr;
    yqn_io_init_context(s, buffer, buffer_size, write_flag, opaque, read_packet, write_packet, seek);
    return s;
}

// The holder gets no caller callback and is not installed as the connection's interrupt. On
// success the context owns h and yqn_avio_close will close it; on failure h stays with the caller.
int yqn_io_fdopen(YQNAVIOContext** s, YQNURLContext* h) {
    IoHolder* holder = static_cast<IoHolder*>(av_mallocz(sizeof(IoHolder)));
    if (!holder) return AVERROR(ENOMEM);
    const int ret = fdopenWith(s, h, holder);
    if (ret < 0) av_free(holder);
    return ret;
}

int yqn_io_open_whitelist(YQNAVIOContext** s, const char* url, int flags, const AVNetIOInterruptCB* int_cb,
                          AVDictionary** options, const char* whitelist, const char* blacklist) {
    *s = nullptr;
    // Side readers verify their peers even before the loader installs a verifier.
    if (av_strstart(url, "https:", nullptr) && !is_has_yqn_custom_verify_callback()) init_custom_verify();
    // Allocated on the heap because the connection's interrupt callback keeps pointing to it after
    // this call returns.
    IoHolder* holder = static_cast<IoHolder*>(av_mallocz(sizeof(IoHolder)));
    if (!holder) return AVERROR(ENOMEM);
    AVNetIOInterruptCB cb;
    if (int_cb) cb = *int_cb;
    holder->callback = cb.callback;
    holder->opaque = cb.opaque;
    cb.callback = holderInterrupt;
    cb.opaque = holder;
    YQNURLContext* h = nullptr;
    int err = yqn_url_open_whitelist(&h, url, flags, &cb, options, whitelist, blacklist, nullptr);
    if (err >= 0) {
        err = fdopenWith(s, h, holder);
        // The connection is closed while the holder still exists, since its interrupt callback
        // points there; the holder is freed afterwards.
        if (err < 0) yqn_url_closep(&h);
    }
    if (err < 0) av_free(holder);
    return err;
}

int yqn_avio_open2(YQNAVIOContext** s, const char* url, int flags, const AVNetIOInterruptCB* int_cb,
                   AVDictionary** options) {
    return yqn_io_open_whitelist(s, url, flags, int_cb, options, nullptr, nullptr);
}

int yqn_avio_open(YQNAVIOContext** s, const char* url, int flags) {
    return yqn_avio_open2(s, url, flags, nullptr, nullptr);
}

// Buffered output must go out first, while buffer and connection both exist. The context goes
// next, then the connection and last the holder. For a context not over a connection, opaque is
// left untouched and remains the caller's.
int yqn_avio_close(YQNAVIOContext* s) {
    if (!s) return 0;
    yqn_avio_flush(s);
    // Fetched now because s is freed before the connection is closed.
    IoHolder* holder = overUrl(s) ? static_cast<IoHolder*>(s->opaque) : nullptr;
    YQNURLContext* h = holder ? holder->h : nullptr;
    av_freep(&s->buffer);
    if (s->write_flag) {
        YQN_LL(s, AV_LOG_DEBUG, UNIT, "Statistics: %d seeks, %d writeouts\n", s->seek_count, s->writeout_count);
    } else {
        YQN_LL(s, AV_LOG_DEBUG, UNIT, "Statistics: %lld bytes read, %d seeks\n", static_cast<long long>(s->bytes_read),
               s->seek_count);
    }
    av_opt_free(s);
    av_free(s);
    // The connection may still ask the holder's interrupt while it closes.
    const int ret = yqn_url_closep(&h);
    av_free(holder);
    return ret;
}

int yqn_avio_closep(YQNAVIOContext** s) {
    const int ret = yqn_avio_close(*s);
    *s = nullptr;
    return ret;
}

// s must be a context over a connection, as its opaque is cast without a check. The accepted
// client belongs to the new context on success and is closed here if wrapping it fails.
int yqn_avio_accept(YQNAVIOContext* s, YQNAVIOContext** c) {
    YQNURLContext* client = nullptr;
    const int ret = yqn_url_accept(static_cast<IoHolder*>(s->opaque)->h, &client);
    if (ret < 0) return ret;
    const int err = yqn_io_fdopen(c, client);
    if (err < 0) yqn_url_closep(&client);
    return err;
}

int yqn_avio_handshake(YQNAVIOContext* c) { return yqn_url_handshake(static_cast<IoHolder*>(c->opaque)->h); }

// ---- reading ----

int yqn_avio_r8(YQNAVIOContext* s) {
    // At the end of input or after an error this returns 0, which looks like a real zero byte.
    // Callers that must tell them apart check yqn_avio_feof or s->error; the wider integer reads
    // inherit this.
    if (s->buf_ptr >= s->buf_end) fillBuffer(s);
    if (s->buf_ptr < s->buf_end) return *s->buf_ptr++;
    return 0;
}

// The two reads are separate statements because the evaluation order inside a single expression is
// not fixed, and the low byte has to be taken first.
unsigned int yqn_avio_rl16(YQNAVIOContext* s) {
    unsigned int val = yqn_avio_r8(s);
    val |= yqn_avio_r8(s) << 8;
    return val;
}

unsigned int yqn_avio_rl24(YQNAVIOContext* s) {
    unsigned int val = yqn_avio_rl16(s);
    val |= yqn_avio_r8(s) << 16;
    return val;
}

unsigned int yqn_avio_rl32(YQNAVIOContext* s) {
    unsigned int val = yqn_avio_rl16(s);
    val |= yqn_avio_rl16(s) << 16;
    return val;
}

uint64_t yqn_avio_rl64(YQNAVIOContext* s) {
    uint64_t val = yqn_avio_rl32(s);
    val |= static_cast<uint64_t>(yqn_avio_rl32(s)) << 32;
    return val;
}

unsigned int yqn_avio_rb16(YQNAVIOContext* s) {
    unsigned int val = yqn_avio_r8(s) << 8;
    val |= yqn_avio_r8(s);
    return val;
}

unsigned int yqn_avio_rb24(YQNAVIOContext* s) {
    unsigned int val = yqn_avio_rb16(s) << 8;
    val |= yqn_avio_r8(s);
    return val;
}

unsigned int yqn_avio_rb32(YQNAVIOContext* s) {
    unsigned int val = yqn_avio_rb16(s) << 16;
    val |= yqn_avio_rb16(s);
    return val;
}

uint64_t yqn_avio_rb64(YQNAVIOContext* s) {
    uint64_t val = static_cast<uint64_t>(yqn_avio_rb32(s)) << 32;
    val |= yqn_avio_rb32(s);
    return val;
}

// Loops until size bytes are delivered or the input ends. A short count is returned as it is; an
// error or AVERROR_EOF is reported only when nothing was read, so it may surface on the following
// call.
int yqn_avio_read(YQNAVIOContext* s, unsigned char* buf, int size) {
    const int size1 = size;
    while (size > 0) {
        int len = static_cast<int>(FFMIN(s->buf_end - s->buf_ptr, size));
        if (len == 0 || s->write_flag) {
            // Large or direct reads skip the buffer and save a copy. An active checksum prevents
            // this, because it is computed from bytes in the buffer.
            if ((s->direct || size > s->buffer_size) && !s->update_checksum) {
                // Straight into the caller's memory.
                if (s->read_packet) len = s->read_packet(s->opaque, buf, size);
                if (len <= 0) {
                    s->eof_reached = 1;
                    if (len < 0) s->error = len;
                    break;
                }
                s->pos += len;
                s->bytes_read += len;
                size -= len;
                buf += len;
                // The buffer no longer matches s->pos. Emptying it keeps the position calculation
                // in yqn_avio_seek correct.
                s->buf_ptr = s->buffer;
                s->buf_end = s->buffer;
            } else {
                fillBuffer(s);
                len = static_cast<int>(s->buf_end - s->buf_ptr);
                if (len == 0) break;
            }
        } else {
            memcpy(buf, s->buf_ptr, len);
            buf += len;
            s->buf_ptr += len;
            size -= len;
        }
    }
    if (size1 == size) {
        if (s->error) return s->error;
        // This check retries the source once. If data arrives after all, the function returns 0
        // instead of AVERROR_EOF.
        if (yqn_avio_feof(s)) return AVERROR_EOF;
    }
    return size1 - size;
}

// For callers that need the whole block: a short read, the end of input and an I/O error all
// become AVERROR_INVALIDDATA. The original error can still be found in s->error.
int yqn_io_read_size(YQNAVIOContext* s, unsigned char* buf, int size) {
    const int ret = yqn_avio_read(s, buf, size);
    return ret != size ? AVERROR_INVALIDDATA : ret;
}

// Returns whatever is available after at most one refill instead of waiting for the full size,
// which suits packet sources and live streams.
int yqn_io_read_partial(YQNAVIOContext* s, unsigned char* buf, int size) {
    if (size < 0) return -1;
    // In a context open for writing the buffer holds output, so input goes straight to the caller.
    if (s->read_packet && s->write_flag) {
        const int len = s->read_packet(s->opaque, buf, size);
        if (len > 0) s->pos += len;
        return len;
    }
    int len = static_cast<int>(s->buf_end - s->buf_ptr);
    if (len == 0) {
        // Refill the whole buffer, not only what follows the last read.
        s->buf_ptr = s->buf_end = s->buffer;
        fillBuffer(s);
        len = static_cast<int>(s->buf_end - s->buf_ptr);
    }
    if (len > size) len = size;
    memcpy(buf, s->buf_ptr, len);
    s->buf_ptr += len;
    if (!len) {
        if (s->error) return s->error;
        if (yqn_avio_feof(s)) return AVERROR_EOF;
    }
    return len;
}

// Avoids a copy when the bytes are already buffered: *data then points into the context's buffer
// and is valid only until the next refill, seek or close. Otherwise the data is read into buf, so
// buf must always have room for size bytes.
int yqn_io_read_indirect(YQNAVIOContext* s, unsigned char* buf, int size, const unsigned char** data) {
    if (s->buf_end - s->buf_ptr >= size && !s->write_flag) {
        *data = s->buf_ptr;
        s->buf_ptr += size;
        return size;
    }
    *data = buf;
    return yqn_avio_read(s, buf, size);
}

// Seven bits per byte, highest group first; a set top bit means more follow. The bytes 130 and 44
// give (2 << 7) + 44 = 300. At the end of input the zero from yqn_avio_r8 stops the loop.
uint64_t yqn_io_read_varlen(YQNAVIOContext* s) {
    uint64_t val = 0;
    int tmp;
    do {
        tmp = yqn_avio_r8(s);
        val = (val << 7) + (tmp & 127);
    } while (tmp & 128);
    return val;
}

// Returns the bytes consumed, at most maxlen, even if the text was cut. With maxlen 10, buflen 5
// and "abcdefg" plus its zero in the stream, buf receives "abcd" and the result is 8.
int yqn_avio_get_str(YQNAVIOContext* s, int maxlen, char* buf, int buflen) {
    if (buflen <= 0) return AVERROR(EINVAL);
    buflen = FFMIN(buflen - 1, maxlen);
    int i;
    for (i = 0; i < buflen; ++i) {
        if (!(buf[i] = static_cast<char>(yqn_avio_r8(s)))) return i + 1;
    }
    buf[i] = '\0';
    // The rest of the string is read and discarded so that the stream ends up behind it.
    for (; i < maxlen; ++i) {
        if (!yqn_avio_r8(s)) return i + 1;
    }
    return maxlen;
}

int yqn_avio_get_str16le(YQNAVIOContext* s, int maxlen, char* buf, int buflen) {
    return getStr16(s, maxlen, buf, buflen, false);
}

int yqn_avio_get_str16be(YQNAVIOContext* s, int maxlen, char* buf, int buflen) {
    return getStr16(s, maxlen, buf, buflen, true);
}

// Keeps the line ending character in buf and returns the length stored. Characters beyond maxlen -
// 1 are read but dropped, so the next call starts at the next line.
int yqn_ff_get_line(YQNAVIOContext* s, char* buf, int maxlen) {
    int i = 0;
    char c;
    do {
        c = static_cast<char>(yqn_avio_r8(s));
        if (c && i < maxlen - 1) buf[i++] = c;
    } while (c != '\n' && c != '\r' && c);
    // A carriage return may be followed by a line feed that belongs to the same line. Another byte
    // is the start of the next line and is put back, unless the input had ended and there was
    // none.
    if (c == '\r' && yqn_avio_r8(s) != '\n' && !yqn_avio_feof(s)) yqn_avio_skip(s, -1);
    buf[i] = '\0';
    return i;
}

int yqn_avio_read_to_bprint(YQNAVIOContext* s, AVBPrint* pb, size_t max_size) {
    unsigned char buf[1024];
    while (max_size) {
        const int ret = yqn_avio_read(s, buf, static_cast<int>(FFMIN(max_size, sizeof(buf))));
        // Reaching the end before max_size counts as success; other errors are passed on.
        if (ret == AVERROR_EOF) return 0;
        if (ret <= 0) return ret;
        av_bprint_append_data(pb, reinterpret_cast<const char*>(buf), ret);
        if (!av_bprint_is_complete(pb)) return AVERROR(ENOMEM);
        max_size -= ret;
    }
    return 0;
}

// The end is not final: the flag is cleared and one more fill attempted, so a source that has
// grown can continue. The call may therefore block and change the buffer.
int yqn_avio_feof(YQNAVIOContext* s) {
    if (!s) return 0;
    if (s->eof_reached) {
        s->eof_reached = 0;
        fillBuffer(s);
    }
    return s->eof_reached;
}

int yqn_avio_url_feof(YQNAVIOContext* s) { return yqn_avio_feof(s); }

// ---- positioning ----

int64_t yqn_avio_seek(YQNAVIOContext* s, int64_t offset, int whence) {
    // Tries the cheapest way first: moving inside the buffer, reading forward, refilling from
    // slightly earlier, and finally the seek callback. For a reader with s->pos 40000 and 8000
    // bytes buffered, the first byte is at 32000; with buf_ptr 1000 bytes in, the current position
    // is 33000.
    if (!s) return AVERROR(EINVAL);
    const int force = whence & YQN_SEEK_FORCE;
    whence &= ~YQN_SEEK_FORCE;
    const int64_t bufferSize = s->buf_end - s->buffer;
    // The stream position of the buffer's first byte.
    int64_t pos = s->pos - (s->write_flag ? 0 : bufferSize);
    if (whence != SEEK_CUR && whence != SEEK_SET) return AVERROR(EINVAL);
    if (whence == SEEK_CUR) {
        const int64_t current = pos + (s->buf_ptr - s->buffer);
        // Asking for the current position has no side effects, even on a context that cannot seek.
        if (offset == 0) return current;
        offset += current;
    }
    if (offset < 0) return AVERROR(EINVAL);
    const int64_t offset1 = offset - pos;
    // For writers the limit is one less, because yqn_avio_w8 stores before it checks for a full
    // buffer; buf_ptr must never rest on buf_end.
    if (!s->must_flush && (!s->direct || !s->seek) && offset1 >= 0 && offset1 <= bufferSize - s->write_flag) {
        s->buf_ptr = s->buffer + offset1;
    } else if ((!s->seekable || offset1 <= bufferSize + s->short_seek_threshold) && !s->write_flag &&
               offset1 >= 0 && (!s->direct || !s->seek) && (whence != SEEK_END || force)) {
        while (s->pos < offset && !s->eof_reached) fillBuffer(s);
        if (s->eof_reached) return AVERROR_EOF;
        // The last chunk may reach beyond the target. With s->pos at 44096 and offset 43000, the
        // target lies 1096 bytes before buf_end.
        s->buf_ptr = s->buf_end - (s->pos - offset);
    } else if (!s->write_flag && offset1 < 0 && -offset1 < (bufferSize >> 1) && s->seek && offset > 0) {
        // For a short step back, reading restarts half a buffer earlier so that further small
        // steps back stay buffered. With 8000 bytes held from 32000 and a target of 30000, the
        // refill starts at 28000.
        pos -= FFMIN(bufferSize >> 1, pos);
        const int64_t res = s->seek(s->opaque, pos, SEEK_SET);
        if (res < 0) return res;
        s->buf_end = s->buf_ptr = s->buffer;
        s->pos = pos;
        s->eof_reached = 0;
        fillBuffer(s);
        // The target now lies at or ahead of the buffer's start, so this call ends in one of the
        // cheaper branches above or at the end of input.
        return yqn_avio_seek(s, offset, SEEK_SET | force);
    } else {
        if (s->write_flag) {
            flushBuffer(s);
            // Until yqn_avio_flush clears this, later seeks may not just move buf_ptr and must
            // take this full path again.
            s->must_flush = 1;
        }
        if (!s->seek) return AVERROR(EPIPE);
        const int64_t res = s->seek(s->opaque, offset, SEEK_SET);
        if (res < 0) return res;
        ++s->seek_count;
        // A reader's bytes belong to the old position and are discarded. A writer's buf_end marks
        // the end of its storage and has to stay.
        if (!s->write_flag) s->buf_end = s->buffer;
        s->buf_ptr = s->buffer;
        s->pos = offset;
    }
    s->eof_reached = 0;
    return offset;
}

int64_t yqn_avio_skip(YQNAVIOContext* s, int64_t offset) { return yqn_avio_seek(s, offset, SEEK_CUR); }

int64_t yqn_avio_size(YQNAVIOContext* s) {
    if (!s) return AVERROR(EINVAL);
    if (!s->seek) return AVERROR(ENOSYS);
    int64_t size = s->seek(s->opaque, 0, YQN_SEEK_SIZE);
    // Without a direct size query, the position of the last byte plus one is the size: 999 gives
    // 1000. The source is then moved back to s->pos, where the next fill expects it.
    if (size < 0) {
        if ((size = s->seek(s->opaque, -1, SEEK_END)) < 0) return size;
        ++size;
        s->seek(s->opaque, s->pos, SEEK_SET);
    }
    return size;
}

int yqn_avio_pause(YQNAVIOContext* s, int pause) {
    if (!s->read_pause) return AVERROR(ENOSYS);
    return s->read_pause(s->opaque, pause);
}

int64_t yqn_avio_seek_time(YQNAVIOContext* s, int stream_index, int64_t timestamp, int flags) {
    if (!s->read_seek) return AVERROR(ENOSYS);
    int64_t ret = s->read_seek(s->opaque, stream_index, timestamp, flags);
    if (ret >= 0) {
        s->buf_ptr = s->buf_end; // drop the buffer
        const int64_t pos = s->seek(s->opaque, 0, SEEK_CUR);
        if (pos >= 0) {
            s->pos = pos;
        } else if (pos != AVERROR(ENOSYS)) {
            ret = pos;
        }
    }
    return ret;
}

// Guarantees that after reading up to buf_size further bytes, a seek back to the current position
// can be served from the buffer. Seekable contexts and those without read_packet need no
// enlargement.
int yqn_ffio_ensure_seekback(YQNAVIOContext* s, int64_t buf_size) {
    const int maxBufferSize = s->max_packet_size ? s->max_packet_size : kIoBufferSize;
    const int filled = static_cast<int>(s->buf_end - s->buffer);
    const ptrdiff_t checksumOffset = s->checksum_ptr ? s->checksum_ptr - s->buffer : -1;
    // Adds the bytes already consumed and one full chunk. The extra chunk makes fillBuffer append
    // instead of restarting at the front until buf_size bytes have been taken in.
    buf_size += s->buf_ptr - s->buffer + maxBufferSize;
    if (buf_size < filled || s->seekable || !s->read_packet) return 0;
    av_assert0(!s->write_flag);
    uint8_t* buffer = static_cast<uint8_t*>(av_malloc(buf_size));
    if (!buffer) return AVERROR(ENOMEM);
    memcpy(buffer, s->buffer, filled);
    av_free(s->buffer);
    s->buf_ptr = buffer + (s->buf_ptr - s->buffer);
    s->buf_end = buffer + (s->buf_end - s->buffer);
    s->buffer = buffer;
    // orig_buffer_size stays unchanged, which is how fillBuffer recognises the enlarged buffer and
    // later shrinks it.
    s->buffer_size = static_cast<int>(buf_size);
    if (checksumOffset >= 0) s->checksum_ptr = s->buffer + checksumOffset;
    return 0;
}

// Discards the buffered bytes without adjusting s->pos or checksum_ptr, so the content must
// already be expendable. If the allocation fails, nothing changes.
int yqn_io_set_buf_size(YQNAVIOContext* s, int buf_size) {
    uint8_t* buffer = static_cast<uint8_t*>(av_malloc(buf_size));
    if (!buffer) return AVERROR(ENOMEM);
    av_free(s->buffer);
    s->buffer = buffer;
    s->orig_buffer_size = s->buffer_size = buf_size;
    s->buf_ptr = buffer;
    resetBuffer(s, s->write_flag != 0);
    return 0;
}

// Puts probed data back in front of the buffer so that reading restarts at position 0. The context
// takes over *bufp on success, and the block is freed on failure, so the caller must not free it
// in either case.
int yqn_io_rewind_with_probe_data(YQNAVIOContext* s, unsigned char** bufp, int buf_size) {
    uint8_t* buf = *bufp;
    if (s->write_flag) {
        av_freep(bufp);
        return AVERROR(EINVAL);
    }
    const int bufferSize = static_cast<int>(s->buf_end - s->buffer);
    const int64_t bufferStart = s->pos - bufferSize;
    // The probe data and the buffered data must touch or overlap.
    if (bufferStart > buf_size) {
        av_freep(bufp);
        return AVERROR(EINVAL);
    }
    // Only the bytes behind the overlap are added. With 2048 probe bytes, s->pos 3000 and 1500
    // bytes buffered, the buffer starts at 1500, 548 bytes overlap and 952 are appended, giving
    // 3000.
    const int overlap = buf_size - static_cast<int>(bufferStart);
    const int newSize = buf_size + bufferSize - overlap;
    const int allocSize = FFMAX(s->buffer_size, newSize);
    if (allocSize > buf_size) {
        if (!(buf = *bufp = static_cast<uint8_t*>(av_realloc_f(buf, 1, allocSize)))) return AVERROR(ENOMEM);
    }
    if (newSize > buf_size) {
        memcpy(buf + buf_size, s->buffer + overlap, bufferSize - overlap);
        buf_size = newSize;
    }
    av_free(s->buffer);
    s->buf_ptr = s->buffer = buf;
    s->buffer_size = allocSize;
    s->pos = buf_size;
    s->buf_end = s->buf_ptr + buf_size;
    s->eof_reached = 0;
    s->must_flush = 0;
    return 0;
}

// ---- writing ----

void yqn_avio_w8(YQNAVIOContext* s, int b) {
    // The store comes before the check for a full buffer, so each writer must leave buf_ptr below
    // buf_end. Both signed and unsigned byte values are accepted.
    av_assert0(b >= -128 && b <= 255);
    *s->buf_ptr++ = static_cast<unsigned char>(b);
    if (s->buf_ptr >= s->buf_end) flushBuffer(s);
}

// val must fit in 16 bits: the high part is passed unmasked, so 0x12345 would hand 0x123 to
// yqn_avio_w8 and trip its assertion. The 24-bit and big-endian variants have the same rule for
// their widths.
void yqn_avio_wl16(YQNAVIOContext* s, unsigned int val) {
    yqn_avio_w8(s, static_cast<uint8_t>(val));
    yqn_avio_w8(s, static_cast<int>(val >> 8));
}

void yqn_avio_wl24(YQNAVIOContext* s, unsigned int val) {
    yqn_avio_wl16(s, val & 0xffff);
    yqn_avio_w8(s, static_cast<int>(val >> 16));
}

void yqn_avio_wl32(YQNAVIOContext* s, unsigned int val) {
    yqn_avio_w8(s, static_cast<uint8_t>(val));
    yqn_avio_w8(s, static_cast<uint8_t>(val >> 8));
    yqn_avio_w8(s, static_cast<uint8_t>(val >> 16));
    yqn_avio_w8(s, static_cast<int>(val >> 24));
}

void yqn_avio_wl64(YQNAVIOContext* s, uint64_t val) {
    yqn_avio_wl32(s, static_cast<uint32_t>(val & 0xffffffff));
    yqn_avio_wl32(s, static_cast<uint32_t>(val >> 32));
}

void yqn_avio_wb16(YQNAVIOContext* s, unsigned int val) {
    yqn_avio_w8(s, static_cast<int>(val >> 8));
    yqn_avio_w8(s, static_cast<uint8_t>(val));
}

void yqn_avio_wb24(YQNAVIOContext* s, unsigned int val) {
    yqn_avio_wb16(s, static_cast<int>(val >> 8));
    yqn_avio_w8(s, static_cast<uint8_t>(val));
}

void yqn_avio_wb32(YQNAVIOContext* s, unsigned int val) {
    yqn_avio_w8(s, static_cast<int>(val >> 24));
    yqn_avio_w8(s, static_cast<uint8_t>(val >> 16));
    yqn_avio_w8(s, static_cast<uint8_t>(val >> 8));
    yqn_avio_w8(s, static_cast<uint8_t>(val));
}

void yqn_avio_wb64(YQNAVIOContext* s, uint64_t val) {
    yqn_avio_wb32(s, static_cast<uint32_t>(val >> 32));
    yqn_avio_wb32(s, static_cast<uint32_t>(val & 0xffffffff));
}

void yqn_avio_write(YQNAVIOContext* s, const unsigned char* buf, int size) {
    if (s->direct && !s->update_checksum) {
        // Bytes buffered earlier must go out first to preserve the order.
        yqn_avio_flush(s);
        writeout(s, buf, size);
        return;
    }
    while (size > 0) {
        const int len = static_cast<int>(FFMIN(s->buf_end - s->buf_ptr, size));
        memcpy(s->buf_ptr, buf, len);
        s->buf_ptr += len;
        // Flushing as soon as the buffer is full restores free room for the next round and for
        // yqn_avio_w8.
        if (s->buf_ptr >= s->buf_end) flushBuffer(s);
        buf += len;
        size -= len;
    }
}

void yqn_io_fill(YQNAVIOContext* s, int b, int count) {
    while (count > 0) {
        const int len = static_cast<int>(FFMIN(s->buf_end - s->buf_ptr, count));
        memset(s->buf_ptr, b, len);
        s->buf_ptr += len;
        if (s->buf_ptr >= s->buf_end) flushBuffer(s);
        count -= len;
    }
}

// Returns the bytes written including the terminating zero; a null string is written as an empty
// one and returns 1.
int yqn_avio_put_str(YQNAVIOContext* s, const char* str) {
    int len = 1;
    if (str) {
        len += static_cast<int>(strlen(str));
        yqn_avio_write(s, reinterpret_cast<const unsigned char*>(str), len);
    } else {
        yqn_avio_w8(s, 0);
    }
    return len;
}

int yqn_avio_put_str16le(YQNAVIOContext* s, const char* str) { return putStr16(s, str, false); }

int yqn_avio_put_str16be(YQNAVIOContext* s, const char* str) { return putStr16(s, str, true); }

// Counts the seven-bit groups needed, at least one: 0 and 127 take 1 byte, 128 takes 2.
int yqn_ff_get_v_length(uint64_t val) {
    int i = 1;
    while (val >>= 7) ++i;
    return i;
}

// Counterpart of yqn_io_read_varlen: highest group first, with the top bit set on each byte but
// the last. 300 is written as 130 and 44.
void yqn_ff_put_v(YQNAVIOContext* s, uint64_t val) {
    int i = yqn_ff_get_v_length(val);
    while (--i > 0) yqn_avio_w8(s, 128 | static_cast<uint8_t>(val >> (7 * i)));
    yqn_avio_w8(s, static_cast<int>(val & 127));
}

// At most 4095 characters reach the stream; the return value is that of vsnprintf, which counts
// the full formatted length.
int yqn_avio_printf(YQNAVIOContext* s, const char* fmt, ...) {
    char buf[4096];
    va_list ap;
    va_start(ap, fmt);
    const int ret = vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    yqn_avio_write(s, reinterpret_cast<const unsigned char*>(buf), static_cast<int>(strlen(buf)));
    return ret;
}

void yqn_avio_flush(YQNAVIOContext* s) {
    flushBuffer(s);
    s->must_flush = 0;
}

void yqn_avio_write_marker(YQNAVIOContext* s, int64_t time, enum YQNAVIODataMarkerType type) {
    if (!s->write_data_type) return;
    if (type == YQN_AVIO_DATA_MARKER_BOUNDARY_POINT && s->ignore_boundary_point) type = YQN_AVIO_DATA_MARKER_UNKNOWN;
    // Unknown data after data that is neither header nor trailer changes nothing.
    if (type == YQN_AVIO_DATA_MARKER_UNKNOWN && s->current_type != YQN_AVIO_DATA_MARKER_HEADER &&
        s->current_type != YQN_AVIO_DATA_MARKER_TRAILER) {
        return;
    }
    // Repeated header or trailer markers continue the same section, so its data is not split.
    if ((type == YQN_AVIO_DATA_MARKER_HEADER || type == YQN_AVIO_DATA_MARKER_TRAILER) && type == s->current_type) {
        return;
    }
    // Bytes already buffered belong to the previous type and must leave before the type and time
    // change.
    yqn_avio_flush(s);
    s->current_type = type;
    s->last_time = time;
}

// ---- checksums ----

void yqn_ffio_init_checksum(YQNAVIOContext* s, unsigned long (*update_checksum)(unsigned long, const uint8_t*, unsigned int),
                            unsigned long checksum) {
    // The checksum starts at the current position, so earlier bytes in the buffer are not
    // included. Passing null turns it off.
    s->update_checksum = update_checksum;
    if (s->update_checksum) {
        s->checksum = checksum;
        s->checksum_ptr = s->buf_ptr;
    }
}

// Adds the bytes handled since the last fill or flush and ends the checksum. It needs an earlier
// yqn_ffio_init_checksum with a function, and a second call needs a new one.
unsigned long yqn_ffio_get_checksum(YQNAVIOContext* s) {
    s->checksum = s->update_checksum(s->checksum, s->checksum_ptr, static_cast<unsigned>(s->buf_ptr - s->checksum_ptr));
    s->update_checksum = nullptr;
    return s->checksum;
}

// This and the next two functions adapt av_crc to the update_checksum signature. The start value
// and any final inversion are up to the caller.
unsigned long yqn_ff_crc04C11DB7_update(unsigned long checksum, const uint8_t* buf, unsigned int len) {
    return av_crc(av_crc_get_table(AV_CRC_32_IEEE), static_cast<uint32_t>(checksum), buf, len);
}

unsigned long yqn_ff_crcEDB88320_update(unsigned long checksum, const uint8_t* buf, unsigned int len) {
    return av_crc(av_crc_get_table(AV_CRC_32_IEEE_LE), static_cast<uint32_t>(checksum), buf, len);
}

unsigned long yqn_ff_crcA001_update(unsigned long checksum, const uint8_t* buf, unsigned int len) {
    return av_crc(av_crc_get_table(AV_CRC_16_ANSI_LE), static_cast<uint32_t>(checksum), buf, len);
}

// ---- memory buffers ----

int yqn_avio_open_dyn_buf(YQNAVIOContext** s) { return openDynBuf(s, 0); }

int yqn_io_open_dyn_packet_buf(YQNAVIOContext** s, int max_packet_size) {
    if (max_packet_size <= 0) return -1;
    return openDynBuf(s, max_packet_size);
}

// Hands the memory to the caller, who releases it with av_free, and frees the context. In packet
// mode the size returned includes the length prefixes.
int yqn_avio_close_dyn_buf(YQNAVIOContext* s, uint8_t** pbuffer) {
    if (!s) {
        *pbuffer = nullptr;
        return 0;
    }
    int padding = 0;
    // Packet buffers get no padding, since it would be stored as another record.
    if (!s->max_packet_size) {
        static const unsigned char padbuf[kPaddingSize] = {0};
        yqn_avio_write(s, padbuf, sizeof(padbuf));
        padding = kPaddingSize;
    }
    yqn_avio_flush(s);
    DynBuffer* d = static_cast<DynBuffer*>(s->opaque);
    *pbuffer = d->buffer;
    const int size = d->size;
    // The context's I/O buffer lies inside d and must not be freed separately.
    av_free(d);
    av_free(s);
    return size - padding;
}

void yqn_io_free_dyn_buf(YQNAVIOContext** s) {
    if (!*s) return;
    uint8_t* data = nullptr;
    yqn_avio_close_dyn_buf(*s, &data);
    av_free(data);
    *s = nullptr;
}

// Opens a stream that only measures: the plain dynamic buffer keeps its seek callback, so seeking
// back does not reduce the size that yqn_io_close_null_buf reports.
int yqn_io_open_null_buf(YQNAVIOContext** s) {
    const int ret = openDynBuf(s, 0);
    if (ret >= 0) (*s)->write_packet = nullBufWrite;
    return ret;
}

int yqn_io_close_null_buf(YQNAVIOContext* s) {
    DynBuffer* d = static_cast<DynBuffer*>(s->opaque);
    // Bytes still in the I/O buffer are counted only once flushed, so this comes before reading
    // the size.
    yqn_avio_flush(s);
    const int size = d->size;
    av_free(d->buffer);
    av_free(d);
    av_free(s);
    return size;
}

// ---- for the player's readers ----

int yqn_avio_shutdown(YQNAVIOContext* s, int flags) {
    // Only raises the stop flag, with flags of 0 stored as 1; nothing is closed or freed. The
    // owner still calls yqn_avio_close, and the context must stay alive during this call.
    if (!overUrl(s)) return AVERROR(EINVAL);
    __atomic_store_n(&static_cast<IoHolder*>(s->opaque)->stopped, flags ? flags : 1, __ATOMIC_RELEASE);
    return 0;
}

int64_t yqn_avio_get_download_offset(YQNAVIOContext* s) {
    if (!overUrl(s) || s->write_flag) return AVERROR(ENOSYS);
    // This is the end of what has been fetched, which lies ahead of the reader by the bytes still
    // unread in the buffer.
    return s->pos;
}

int64_t yqn_avio_close_autorange(YQNAVIOContext* s, int64_t offset, int whence) {
    if (!overUrl(s)) return AVERROR(EINVAL);
    // Goes straight to the connection, leaving the context's buffer and s->pos as they were.
    return yqn_url_seek(static_cast<IoHolder*>(s->opaque)->h, offset, whence);
}

} // extern "C"
