#pragma once

// The transport's buffered byte-stream I/O over its URL layer, with the
// behaviour of FFmpeg's buffered I/O of the 3.2 series under names of its
// own (FFmpeg's libraries are loaded in the same process): a context type of
// its own, yqn_avio_* for FFmpeg's avio_* and yqn_* for its internal helpers.
// Readers that open side resources over HTTP use this header, never
// libavformat/avio.h. Nothing here is exported from the engine library.
//
// A context belongs to one thread at a time; only yqn_avio_shutdown may be
// called from another thread while a read waits.

#include <stdint.h>

#include "network/libyqn/libnetwork/YQNURL.h"

extern "C" {
#include <libavutil/bprint.h>
#include <libavutil/log.h>
}

extern "C" {

// Kinds of data a marker-aware sink receives.
enum YQNAVIODataMarkerType {
    YQN_AVIO_DATA_MARKER_HEADER = 0,
    YQN_AVIO_DATA_MARKER_SYNC_POINT = 1,
    YQN_AVIO_DATA_MARKER_BOUNDARY_POINT = 2,
    YQN_AVIO_DATA_MARKER_UNKNOWN = 3,
    YQN_AVIO_DATA_MARKER_TRAILER = 4,
};

#define YQN_AVIO_SEEKABLE_NORMAL 1
// The end of the automatic range reading of a loader input (seek request).
#define YQN_AVIO_SEEK_CLOSE_AUTORANGE 0x7000

typedef struct YQNAVIOContext {
    const AVClass* av_class;   // "AVIOContext" after yqn_io_fdopen
    unsigned char* buffer;
    int buffer_size;
    unsigned char* buf_ptr;
    unsigned char* buf_end;    // end of valid data (reading) or of the writable area (writing)
    void* opaque;              // after yqn_io_fdopen: a holder of the URL context
    int (*read_packet)(void* opaque, uint8_t* buf, int buf_size);
    int (*write_packet)(void* opaque, uint8_t* buf, int buf_size);
    int64_t (*seek)(void* opaque, int64_t offset, int whence); // whence may carry YQN_SEEK_SIZE
    int64_t pos;               // stream position of the end of the buffered (reading) or flushed (writing) data
    int must_flush;
    int eof_reached;
    int write_flag;
    int max_packet_size;
    unsigned long checksum;
    unsigned char* checksum_ptr;
    unsigned long (*update_checksum)(unsigned long checksum, const uint8_t* buf, unsigned int size);
    int error;                 // first read or write error
    int (*read_pause)(void* opaque, int pause);
    int64_t (*read_seek)(void* opaque, int stream_index, int64_t timestamp, int flags);
    int seekable;
    int direct;
    int64_t bytes_read;
    int seek_count;
    int writeout_count;
    int orig_buffer_size;
    int short_seek_threshold;  // 4096
    char* protocol_whitelist;
    uint64_t log_handle;
    char* protocol_blacklist;
    int (*write_data_type)(void* opaque, uint8_t* buf, int buf_size, enum YQNAVIODataMarkerType type, int64_t time);
    int ignore_boundary_point;
    enum YQNAVIODataMarkerType current_type;
    int64_t last_time;         // AV_NOPTS_VALUE when none
} YQNAVIOContext;

// ---- opening and closing ----

int yqn_avio_open(YQNAVIOContext** s, const char* url, int flags);
int yqn_avio_open2(YQNAVIOContext** s, const char* url, int flags, const AVNetIOInterruptCB* int_cb,
                   AVDictionary** options);
// Opens the URL through the URL layer and wraps it; an https URL installs the
// platform certificate verifier first when none is installed.
int yqn_io_open_whitelist(YQNAVIOContext** s, const char* url, int flags, const AVNetIOInterruptCB* int_cb,
                          AVDictionary** options, const char* whitelist, const char* blacklist);
// Wraps an open URL context; on failure the URL context stays the caller's.
int yqn_io_fdopen(YQNAVIOContext** s, YQNURLContext* h);
YQNAVIOContext* yqn_avio_alloc_context(unsigned char* buffer, int buffer_size, int write_flag, void* opaque,
                                       int (*read_packet)(void* opaque, uint8_t* buf, int buf_size),
                                       int (*write_packet)(void* opaque, uint8_t* buf, int buf_size),
                                       int64_t (*seek)(void* opaque, int64_t offset, int whence));
int yqn_io_init_context(YQNAVIOContext* s, unsigned char* buffer, int buffer_size, int write_flag, void* opaque,
                        int (*read_packet)(void* opaque, uint8_t* buf, int buf_size),
                        int (*write_packet)(void* opaque, uint8_t* buf, int buf_size),
                        int64_t (*seek)(void* opaque, int64_t offset, int whence));
// Flushes, frees the context and closes its URL context (whose answer it returns).
int yqn_avio_close(YQNAVIOContext* s);
int yqn_avio_closep(YQNAVIOContext** s);
int yqn_avio_accept(YQNAVIOContext* s, YQNAVIOContext** c);
int yqn_avio_handshake(YQNAVIOContext* c);

// ---- reading ----

int yqn_avio_r8(YQNAVIOContext* s);
unsigned int yqn_avio_rl16(YQNAVIOContext* s);
unsigned int yqn_avio_rl24(YQNAVIOContext* s);
unsigned int yqn_avio_rl32(YQNAVIOContext* s);
uint64_t yqn_avio_rl64(YQNAVIOContext* s);
unsigned int yqn_avio_rb16(YQNAVIOContext* s);
unsigned int yqn_avio_rb24(YQNAVIOContext* s);
unsigned int yqn_avio_rb32(YQNAVIOContext* s);
uint64_t yqn_avio_rb64(YQNAVIOContext* s);
int yqn_avio_read(YQNAVIOContext* s, unsigned char* buf, int size);
int yqn_io_read_size(YQNAVIOContext* s, unsigned char* buf, int size);
// At most one refill: what the buffer holds, or one read.
int yqn_io_read_partial(YQNAVIOContext* s, unsigned char* buf, int size);
int yqn_io_read_indirect(YQNAVIOContext* s, unsigned char* buf, int size, const unsigned char** data);
uint64_t yqn_io_read_varlen(YQNAVIOContext* s);
int yqn_avio_get_str(YQNAVIOContext* s, int maxlen, char* buf, int buflen);
int yqn_avio_get_str16le(YQNAVIOContext* s, int maxlen, char* buf, int buflen);
int yqn_avio_get_str16be(YQNAVIOContext* s, int maxlen, char* buf, int buflen);
int yqn_ff_get_line(YQNAVIOContext* s, char* buf, int maxlen);
int yqn_avio_read_to_bprint(YQNAVIOContext* s, AVBPrint* pb, size_t max_size);
int yqn_avio_feof(YQNAVIOContext* s);
int yqn_avio_url_feof(YQNAVIOContext* s);

// ---- positioning ----

int64_t yqn_avio_seek(YQNAVIOContext* s, int64_t offset, int whence);
int64_t yqn_avio_skip(YQNAVIOContext* s, int64_t offset);
int64_t yqn_avio_size(YQNAVIOContext* s);
int yqn_avio_pause(YQNAVIOContext* s, int pause);
int64_t yqn_avio_seek_time(YQNAVIOContext* s, int stream_index, int64_t timestamp, int flags);
int yqn_ffio_ensure_seekback(YQNAVIOContext* s, int64_t buf_size);
int yqn_io_set_buf_size(YQNAVIOContext* s, int buf_size);
int yqn_io_rewind_with_probe_data(YQNAVIOContext* s, unsigned char** bufp, int buf_size);

// ---- writing ----

void yqn_avio_w8(YQNAVIOContext* s, int b);
void yqn_avio_wl16(YQNAVIOContext* s, unsigned int val);
void yqn_avio_wl24(YQNAVIOContext* s, unsigned int val);
void yqn_avio_wl32(YQNAVIOContext* s, unsigned int val);
void yqn_avio_wl64(YQNAVIOContext* s, uint64_t val);
void yqn_avio_wb16(YQNAVIOContext* s, unsigned int val);
void yqn_avio_wb24(YQNAVIOContext* s, unsigned int val);
void yqn_avio_wb32(YQNAVIOContext* s, unsigned int val);
void yqn_avio_wb64(YQNAVIOContext* s, uint64_t val);
void yqn_avio_write(YQNAVIOContext* s, const unsigned char* buf, int size);
void yqn_io_fill(YQNAVIOContext* s, int b, int count);
int yqn_avio_put_str(YQNAVIOContext* s, const char* str);
int yqn_avio_put_str16le(YQNAVIOContext* s, const char* str);
int yqn_avio_put_str16be(YQNAVIOContext* s, const char* str);
void yqn_ff_put_v(YQNAVIOContext* s, uint64_t val);
int yqn_ff_get_v_length(uint64_t val);
int yqn_avio_printf(YQNAVIOContext* s, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void yqn_avio_flush(YQNAVIOContext* s);
void yqn_avio_write_marker(YQNAVIOContext* s, int64_t time, enum YQNAVIODataMarkerType type);

// ---- checksums ----

void yqn_ffio_init_checksum(YQNAVIOContext* s,
                            unsigned long (*update_checksum)(unsigned long c, const uint8_t* p, unsigned int len),
                            unsigned long checksum);
unsigned long yqn_ffio_get_checksum(YQNAVIOContext* s);
unsigned long yqn_ff_crc04C11DB7_update(unsigned long checksum, const uint8_t* buf, unsigned int len);
unsigned long yqn_ff_crcEDB88320_update(unsigned long checksum, const uint8_t* buf, unsigned int len);
unsigned long yqn_ff_crcA001_update(unsigned long checksum, const uint8_t* buf, unsigned int len);

// ---- memory buffers ----

int yqn_avio_open_dyn_buf(YQNAVIOContext** s);
// Each write is stored as a 4-byte big-endian length and the data; -1 for a
// size of 0 or less.
int yqn_io_open_dyn_packet_buf(YQNAVIOContext** s, int max_packet_size);
// The data (freed by the caller with av_free) and its size.
int yqn_avio_close_dyn_buf(YQNAVIOContext* s, uint8_t** pbuffer);
void yqn_io_free_dyn_buf(YQNAVIOContext** s);
int yqn_io_open_null_buf(YQNAVIOContext** s);
int yqn_io_close_null_buf(YQNAVIOContext* s);

// ---- for the player's readers ----

// Stops a context opened by yqn_avio_open2 or yqn_io_open_whitelist: a read
// waiting on the network returns within one poll slice, and later reads
// return AVERROR_EXIT. `flags` (any non-zero value) is kept. Safe to call
// from another thread while the owner reads.
int yqn_avio_shutdown(YQNAVIOContext* s, int flags);
// The stream position up to which data was received (the end of the buffered
// data) of a reading context; negative when not known.
int64_t yqn_avio_get_download_offset(YQNAVIOContext* s);
// Asks the underlying protocol to end its automatic range reading; its
// answer (negative when the protocol has no such reading).
int64_t yqn_avio_close_autorange(YQNAVIOContext* s, int64_t offset, int whence);

} // extern "C"
