#pragma once

// The qash adaptive demuxer: manifest, options, range requests, fragment
// index lookups and the representations' byte readers.

#include <cstdint>

#include "player/formats/qash/QashTypes.h"

namespace Json {
class Value;
}

namespace com {
namespace xq {
namespace zvm {
namespace player {

class FmtContext;

// ---- descriptor and options ----

// The qash input format. It is in the table of our formats (with its
// automatic-range member), which the demuxing stage's queries reach.
const AVInputFormat* qash_input_format();
const AVClass* qash_class();
// Reads the configuration keys the context keeps (min range sizes, the
// prefetch limits, download gate, ...) through the format context's
// FmtContext; defaults without one.
void qash_load_config(AVFormatContext* s);

// A read that gave no packet: FFmpeg calls the demuxer again.
constexpr int kQashErrorRedo = FFERRTAG('R', 'E', 'D', 'O');

// ---- header, packets, close ----

int qash_probe(const AVProbeData* p);
int qash_read_header(AVFormatContext* s);
// Options (a copy of the open options) become the I/O options of every
// range and are applied to the demuxer's own options; without them the I/O
// options come from the parent's input.
int qash_read_header2(AVFormatContext* s, AVDictionary** options);
int init_representation(AVFormatContext* s, representation* rep, int viaThread);
int qash_read_packet(AVFormatContext* s, AVPacket* pkt);
int qash_close(AVFormatContext* s);
// Seeks one representation (deferred to its next read when it was switched
// to, has no child or was never opened).
// A failed seek of the child stays pending for the next read.
int qash_seek(QASHContext* c, FmtContext* fmt, representation* rep, int64_t ms, int flags, int needOpenPreSeq);
// The format's seek: `timestamp` in the time base of stream
// `stream_index`; flag 0x20 marks a further seek of the demuxing stage.
// Lands video on the representation the adaptation wants (at its aligned
// segment start when it changes), audio on the time video lands on, and
// resets the reading state; 0 or the error of a child's seek.
int qash_read_seek(AVFormatContext* s, int stream_index, int64_t timestamp, int flags);
// Ends automatic range reading for the current representations and later
// requests; 0.
int qash_close_auto_range_read(AVFormatContext* s);

// ---- opening representations ----

int open_context_for_representation(AVFormatContext* s, representation* rep);
int reopen_context_for_representation(AVFormatContext* s, representation* rep);
int open_representation(AVFormatContext* s, representation* rep);
void copy_init_section(QASHContext* c, AVMediaType media);
// Adds the representation's parent streams to program 0 with their
// "variant_bitrate" and "info_id".
void qash_add_to_program(AVFormatContext* s, representation* rep);
void send_event(FmtContext* fmt, int type, int64_t a, int64_t b, void* p, const char* text);
// The open's timing records (through the context's download service; nothing
// without one).
void qash_record_event(AVFormatContext* s, const char* name);
void qash_record_read(AVFormatContext* s, const char* name, int64_t value);

// ---- manifest ----

int parse_mem_list(AVFormatContext* s, AVMediaType media, char** cursor);
// Tokenises a manifest text in place and builds the representations.
// 0, or the first list error (the representations built so far stay; the
// caller frees them with qash_free_representations).
int qash_parse_manifest(AVFormatContext* s, char* text);
void free_representation(representation* rep);
void qash_free_representations(QASHContext* c);
representation* get_representation(QASHContext* c, int info_id);
int probe_stream_index(QASHContext* c, int bitrate, int media);

// ---- fragment index (sidx) ----

// Parses the top-level boxes of `data`, which start at byte `file_offset`
// of the file, and builds entries from the first sidx: one per media
// reference (absolute offset, timestamp in the sidx time scale). 0 with
// *out (av_malloc'd), *count and *time_base set; AVERROR_INVALIDDATA for a
// corrupt or missing sidx (nothing allocated).
int qash_parse_sidx(const uint8_t* data, int64_t size, int64_t file_offset, AVFragmentInfo** out, int* count,
                    AVRational* time_base, int64_t* total_duration);
// The file offset where the media that the first sidx box of `data` (the
// file's first `size` bytes) indexes ends; -1 without a whole sidx box
// there, or when the box refers to further indexes.
int64_t qash_sidx_indexed_end(const uint8_t* data, int64_t size);
// Fills the representation's index of its type from its init buffer, or,
// without one, from a range request over its init section: 0, or an error.
int qash_read_fragment_info(QASHContext* c, representation* rep);

// ---- lookups ----

int get_fragment_timestamp_index(representation* rep, int type, int64_t ts);
int get_fragment_offset_index(representation* rep, int type, int64_t offset);
int get_range_offset_index(representation* rep, int64_t offset);
int64_t get_timestmap_by_offset(representation* rep, int type, int64_t offset);
int64_t get_seek_offset(QASHContext* c, representation* rep, int64_t ms, int flags);
void get_range_offsets(QASHContext* c, representation* rep);
int check_segment_align(QASHContext* c, representation* ref, representation* other, int index);
// The start (ms) in representation `to` of the segment of `from` (indexes
// in the list of `media`, 0 video, 1 audio) that holds ms + 1, when that
// segment is not the first and lines up in both; -1 otherwise.
int64_t get_segment_align_time(QASHContext* c, int media, int from, int to, int64_t ms);
int get_disk_block_size(representation* rep);
AVSidxInfo* get_sidx_info(QASHContext* c, representation* rep, int type);
AVSidxItem* av_sidx_item_allocz(int n);
AVSidxInfo* av_sidx_info_allocz();
int av_sidx_info_set_file_id(AVSidxInfo* info, const char* text);
void av_sidx_info_free(AVSidxInfo* info);
void av_sidx_item_free(AVSidxItem* items);
int64_t qash_units_to_ms(const representation* rep, int type, int64_t units);
int64_t qash_ms_to_units(const representation* rep, int type, int64_t ms);

// ---- range requests ----

int open_input2(QASHContext* c, representation* rep, fragment* frag, int force);
int open_input3(QASHContext* c, representation* rep, fragment* frag, AsyncTaskMode mode);
int open_input_retry(QASHContext* c, const char* url, AVIOInterruptCB* int_cb, AVDictionary** options,
                     AVIOContext** out);
int open_input_extern(AVFormatContext* s, const char* url, AVIOInterruptCB* int_cb, AVDictionary** options,
                      AVIOContext** out);
int async_open_context_for_representation(AVFormatContext* s, int infoId, AVIOInterruptCB* int_cb,
                                          AVFormatContext** out);
void qash_reset_pb(AVFormatContext* s);
// The range-request header text (before the IO options' own "headers").
char* qash_build_request_headers(QASHContext* c, representation* rep, int with_min_range);
// Closes the representation's input.
void qash_close_input(representation* rep);
// The input's buffer size, and setting it (data held stays valid).
int qash_io_get_buffer_size(AVIOContext* io);
void qash_io_set_buffer_size(AVIOContext* io, int size);

// ---- range reading ----

int init_io_context(QASHContext* c, representation* rep);
int read_data(void* opaque, uint8_t* buf, int len);
int64_t seek_data(void* opaque, int64_t offset, int whence);
int open_input_range(QASHContext* c, representation* rep, fragment* frag, int seek);
int read_from_url(representation* rep, int64_t end, uint8_t* buf, int len, ReadFromURLMode mode);
int init_open_range(QASHContext* c, representation* rep, fragment* frag, int64_t wanted, int& index, int seek);
bool need_range_for_sc(QASHContext* c, representation* rep, int64_t offset);
int64_t get_mdl_download_offset(AVIOContext* io, const char* key, int64_t from);
void push_async_download_task(QASHContext* c, representation* rep);
int create_download_task(representation* rep, representation* target);
int64_t get_async_download_end_timestamp(QASHContext* c, representation* rep, representation* target);
void calculate_abr_info(AVFormatContext* parent, representation* rep, int boundary, Json::Value& probe);
int qash_io_open_refused(AVFormatContext* s, AVIOContext** pb, const char* url, int flags, AVDictionary** options);
// Whether ranges are in force for the representation.
bool qash_ranges_in_force(QASHContext* c, representation* rep);

// ---- player queries (the demuxing stage, under its read lock) ----

// A new compact JSON text ending in a line feed: per video representation,
// the fragment holding ms + 1 (not the first one) with its file hash,
// start and end (ms, -1 after the last) and byte offset. Allocated with
// av_malloc, freed by the caller with av_free; null for a negative time, a
// context that is not qash, or when no representation has such a fragment.
char* qash_get_offset_info(AVFormatContext* s, int64_t ms);
// The download thread's priority; -1 for a context that is not qash.
int qash_set_download_thread_priority(AVFormatContext* s, int priority);
// Queues the opening of representation {"infoId"} on the download thread:
// its result, 6 when it is open or queued already, -1 for a bad call or
// info (asynchronous downloads off, no running download thread).
int qash_async_open_representation(AVFormatContext* s, const Json::Value* openInfo);
// Queues the range of representation {"infoId"} from segment
// {"segmentIndex"} on the download thread as a switch request: its result,
// 6 when that range is queued already, -1 for a bad call or info.
int qash_async_switch_stream(AVFormatContext* s, const Json::Value* switchInfo);
// The time (ms, less the context's start) at which a switch of `media`
// between two representations (by info id, else by bitrate) lines up after
// ms; -1 when none.
int64_t qash_get_switch_segment_time(AVFormatContext* s, int media, int fromInfoId, int toInfoId, int fromBitrate,
                                     int toBitrate, int64_t ms);
// The start (ms) of the current video segment holding ms + 1 (flags bit 0
// set) or of the next one; AV_NOPTS_VALUE inside the first or the last
// segment, or without an index.
int64_t qash_get_key_timestamp(AVFormatContext* s, int64_t ms, int flags);
// The segment window from the fragment holding ms to `count` fragments
// after the loader's fragment (one closing item after the last fragment
// carries the resource size and the duration in ms). *out gets a new record
// (av_sidx_info_free) whose item_count is its number of items; the answer
// is the first fragment index, -1 when there is no window (no fragment at
// ms, the loader behind it, segment format not 1, bad arguments) and
// nothing is allocated, or AVERROR(ENOMEM).
int qash_read_fragment_window(AVFormatContext* s, int media, int index, int count, int64_t ms, AVSidxInfo** out);

// ---- cache information ----

// The cached time (ms) ahead of the read position of the current
// representation of a type (0 video, 1 audio; segment formats other than 1
// take any), with a pending switch target's or the download thread's range
// of another representation joined in as the player's settings ask; 0 for
// a context that is not qash. The format's cache query
// (av_read_cache_timestamp) by stream index reaches it.
int64_t qash_read_cache_timestamp(AVFormatContext* s, int streamType, int flag);
// The cached time (ms) of one representation from its cache start or last
// position to the loader's cached end; 0 when never opened, without an
// answer, or in segment formats other than 1.
int64_t get_cache_timestamp(QASHContext* c, representation* rep, int streamType, int flag);
// The same as start, end and cache (ms), from `position` when it is not
// negative; all 0 when nothing is known at the position.
void get_cache_timestamp_opt(QASHContext* c, representation* rep, int streamType, int flag, IOCacheTimeInfo* info,
                             int64_t position);
// Adds "cache_info" (per opened video representation, by bitrate: the
// loader's cached part of each segment of the probe's window) to an
// adaptation probe, with "enable_cache_info" after the header. The first
// probe of another type than 2 opens the video representations the loader
// holds from their start through their init section. Reading thread.
void calculate_cache_info(AVFormatContext* s, representation* rep, int mode, Json::Value& probe);
// Gives the format its cache query (av_read_cache_timestamp); once.
void qash_attach_extensions(const AVInputFormat* fmt);

// Special whence values of the byte reader.
constexpr int kQashSeekBytesRead = 4096;
constexpr int kQashSeekCloseAutoRange = 0x7000;

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
