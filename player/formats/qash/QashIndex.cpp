/*
 * Turns a media file's sidx box into a table of fragments, each with a byte offset and a start
 * time, and uses it to find fragments, pick seek positions, cut a download into ranges and compare
 * representations. Control starts at qash_read_fragment_info, which gets the box's bytes, has them
 * parsed and stores the table per media type; lookups by time or byte return -1 until then. Times
 * stay in time base units and are converted where milliseconds come in or go out. The table and
 * the range list are swapped under QashRecordsGuard, and the old array is freed after the guard
 * ends.
 */
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include <json/json.h>

extern "C" {
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
}

#include "core/utils/AVJson.h"
#include "player/formats/qash/Qash.h"
#include "player/formats/qash/QashPrivate.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace {

// Big-endian read: bytes 00 01 00 00 give 65536. The casts come before the shifts because a plain
// byte promotes to signed int, where a shift by 24 could reach the sign bit. There is no bounds
// check here, so callers test the length first.
uint32_t rb32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
uint64_t rb64(const uint8_t* p) { return (static_cast<uint64_t>(rb32(p)) << 32) | rb32(p + 4); }

// Parses the body of one sidx box; `end` is the file offset just after it.
int parseSidxBody(const uint8_t* p, int64_t size, int64_t end, AVFragmentInfo** out, int* count,
                  AVRational* time_base, int64_t* total) {
    // These twelve bytes hold version and flags, an ID that is skipped, and the timescale at byte
    // 8.
    if (size < 4 + 4 + 4) return AVERROR_INVALIDDATA;
    const int version = p[0];
    const uint32_t timescale = rb32(p + 8);
    int64_t pos = 12;
    uint64_t ept;
    uint64_t first;
    // Version 0 stores the earliest time and first offset in 32 bits each, later versions in 64,
    // so each branch checks its own length before reading.
    if (version == 0) {
        if (size < pos + 8) return AVERROR_INVALIDDATA;
        ept = rb32(p + pos);
        first = rb32(p + pos + 4);
        pos += 8;
    } else {
        if (size < pos + 16) return AVERROR_INVALIDDATA;
        ept = rb64(p + pos);
        first = rb64(p + pos + 8);
        pos += 16;
    }
    if (size < pos + 4) return AVERROR_INVALIDDATA;
    // The first two of these four bytes are reserved. The count is 16 bits wide, so n is at most
    // 65535.
    const int n = (p[pos + 2] << 8) | p[pos + 3];
    pos += 4;
    // A zero timescale would become a zero denominator. Checking the whole table here, for example
    // 36 bytes for 3 entries, lets the loop below read without further bounds checks.
    if (timescale == 0 || n == 0 || size - pos < static_cast<int64_t>(n) * 12) return AVERROR_INVALIDDATA;
    // Both values become signed below. Stopping at half the range leaves headroom for the sums:
    // 65535 entries of under 2^32 each add less than 2^48.
    if (ept > static_cast<uint64_t>(INT64_MAX / 2) || first > static_cast<uint64_t>(INT64_MAX / 2)) {
        return AVERROR_INVALIDDATA;
    }
    auto* entries = static_cast<AVFragmentInfo*>(av_malloc_array(n, sizeof(AVFragmentInfo)));
    if (!entries) return AVERROR(ENOMEM);
    // The first offset counts from the byte after the box, hence `end`. Each entry records the
    // running sums before its own size and duration are added: with end 800, first 0 and sizes
    // 1000 and 500, the offsets are 800 and 1800. After the loop `ts` is the end time of the last
    // fragment, earliest time included, and is returned as the total.
    int64_t offset = end + static_cast<int64_t>(first);
    int64_t ts = static_cast<int64_t>(ept);
    for (int i = 0; i < n; ++i, pos += 12) {
        entries[i].offset = offset;
        entries[i].timestamp = ts;
        // The top bit is the reference type, not part of the size, so it is masked off. The third
        // word of each 12-byte entry is passed over.
        offset += rb32(p + pos) & 0x7fffffffu;
        ts += rb32(p + pos + 4);
    }
    *out = entries;
    *count = n;
    *time_base = AVRational{1, static_cast<int>(timescale > INT_MAX ? INT_MAX : timescale)};
    *total = ts;
    return 0;
}

// Binary search for the last entry whose key is not above `value`, or -1 if all are above it. The
// keys must be ascending; among equal keys the last one wins. With offsets 800, 1800, 2300 and
// value 2000, index 1 is tried and kept, index 2 is rejected, and 1 is returned.
int lastAtOrBefore(const AVFragmentInfo* e, int n, int64_t value, bool byOffset) {
    if (!e || n <= 0) return -1;
    int lo = 0;
    int hi = n - 1;
    int found = -1;
    while (lo <= hi) {
        const int mid = lo + (hi - lo) / 2;
        const int64_t v = byOffset ? e[mid].offset : e[mid].timestamp;
        if (v <= value) {
            found = mid;
            lo = mid + 1;
        } else {
            hi = mid - 1;
        }
    }
    return found;
}

// The type indexes the two-slot arrays in a representation, so this doubles as their bounds check.
bool validType(int type) { return type == 0 || type == 1; }

} // namespace

// Walks box by box to the first sidx, so `data` must begin at a box boundary; `file_offset` is
// where that byte lies in the file. The outputs are written only on success, and the caller then
// owns the array and releases it with av_free.
int qash_parse_sidx(const uint8_t* data, int64_t size, int64_t file_offset, AVFragmentInfo** out, int* count,
                    AVRational* time_base, int64_t* total_duration) {
    if (!data || size <= 0 || !out || !count || !time_base || !total_duration) return AVERROR(EINVAL);
    int64_t pos = 0;
    while (size - pos >= 8) {
        uint64_t boxSize = rb32(data + pos);
        const uint8_t* type = data + pos + 4;
        int64_t header = 8;
        // A size of 1 means that a 64-bit size follows the type, which makes the header 16 bytes
        // long.
        if (boxSize == 1) {
            if (size - pos < 16) return AVERROR_INVALIDDATA;
            boxSize = rb64(data + pos + 8);
            header = 16;
        } else if (boxSize == 0) {
            boxSize = static_cast<uint64_t>(size - pos); // to the end
        }
        // A 64-bit size of 0 would otherwise leave `pos` where it is and the loop would never end.
        if (boxSize < static_cast<uint64_t>(header)) return AVERROR_INVALIDDATA;
        if (std::memcmp(type, "sidx", 4) == 0) {
            // A sidx cut short by the buffer is an error, not a partial table.
            // qash_read_fragment_info relies on this to move on from the head bytes to its own
            // request.
            if (boxSize > static_cast<uint64_t>(size - pos)) return AVERROR_INVALIDDATA;
            const int64_t bodySize = static_cast<int64_t>(boxSize) - header;
            return parseSidxBody(data + pos + header, bodySize, file_offset + pos + static_cast<int64_t>(boxSize),
                                 out, count, time_base, total_duration);
        }
        // The next header lies beyond the buffer, so the search ends. The comparison is made
        // unsigned, before the cast, so a huge size cannot turn negative.
        if (boxSize > static_cast<uint64_t>(size - pos)) break;
        pos += static_cast<int64_t>(boxSize);
    }
    return AVERROR_INVALIDDATA;
}

// Tries the init section buffer, then the head bytes, then a request. A parse failure in the init
// section buffer is final, while one in the head bytes falls through to the request. On any error
// the representation keeps its existing table.
int qash_read_fragment_info(QASHContext* c, representation* rep) {
    if (!rep || !validType(rep->type)) return AVERROR(EINVAL);
    const int type = rep->type;
    AVFragmentInfo* entries = nullptr;
    int n = 0;
    AVRational tb{0, 1};
    int64_t total = 0;
    int ret;
    if (rep->init_sec_buf && rep->init_sec_data_len > 0) {
        ret = qash_parse_sidx(rep->init_sec_buf, rep->init_sec_data_len, 0, &entries, &n, &tb, &total);
    } else if (rep->head_len > 0 &&
               qash_parse_sidx(rep->head_buf, rep->head_len, 0, &entries, &n, &tb, &total) >= 0) {
        ret = 0; // whole in the bytes the child has read
    } else {
        // The head of the file, through a range request of its own.
        const char* url = rep->n_fragments > 0 ? rep->fragments[0]->url : nullptr;
        if (!url) return AVERROR(EINVAL);
        // Reads up to the end of the init section, or 64 KiB if that is unknown. The 1 MiB cap
        // bounds the allocation and keeps the cast to int exact.
        int64_t want = rep->init_section && rep->init_section->end_offset > 0 ? rep->init_section->end_offset : 65536;
        if (want > 1048576) want = 1048576;
        AVDictionary* opts = nullptr;
        qash_copy_io_options(c, &opts);
        av_dict_set_int(&opts, "offset", 0, 0);
        av_dict_set_int(&opts, "end_offset", want, 0);
        AVIOContext* io = nullptr;
        ret = open_input_retry(c, url, c ? c->interrupt_callback : nullptr, &opts, &io);
        // Options that the open did not consume still belong to this function, so they are freed
        // before the result is looked at.
        av_dict_free(&opts);
        if (ret < 0) return ret;
        auto* buf = static_cast<uint8_t*>(av_malloc(static_cast<size_t>(want)));
        if (!buf) {
            avio_closep(&io);
            return AVERROR(ENOMEM);
        }
        const int got = avio_read(io, buf, static_cast<int>(want));
        avio_closep(&io);
        // A short read is still parsed, since the box may be complete within it; reading nothing
        // counts as invalid data.
        ret = got > 0 ? qash_parse_sidx(buf, got, 0, &entries, &n, &tb, &total) : (got < 0 ? got : AVERROR_INVALIDDATA);
        av_free(buf);
    }
    if (ret < 0) return ret;
    AVFragmentInfo* old = nullptr;
    {
        // Pointer and count change under one guard, so that code holding it never pairs the new
        // table with the old count. Without a context, the one belonging to the representation is
        // used.
        QashRecordsGuard records(c ? c : qash_priv(rep));
        old = rep->fragment_info[type];
        rep->fragment_info[type] = entries;
        rep->n_fragment_infos[type] = n;
        // A time base that is already valid is kept. `total` is measured in `tb`, so it can serve
        // as the duration only when the two are equal.
        if (rep->time_base[type].num <= 0 || rep->time_base[type].den <= 0) rep->time_base[type] = tb;
        if (rep->stream_duration[type] <= 0 && av_cmp_q(rep->time_base[type], tb) == 0) {
            rep->stream_duration[type] = total;
        }
    }
    // From here on, a pointer kept into the previous table is dangling.
    av_free(old);
    return 0;
}

// Computes units * num * 1000 / den, rounded to nearest: 180000 units at 1/90000 are 2000 ms. The
// numerator is widened first so that the product with 1000 does not overflow int.
int64_t qash_units_to_ms(const representation* rep, int type, int64_t units) {
    if (!rep || !validType(type)) return -1;
    const AVRational tb = rep->time_base[type];
    if (tb.num <= 0 || tb.den <= 0) return -1;
    return av_rescale(units, static_cast<int64_t>(tb.num) * 1000, tb.den);
}

int64_t qash_ms_to_units(const representation* rep, int type, int64_t ms) {
    if (!rep || !validType(type)) return -1;
    const AVRational tb = rep->time_base[type];
    if (tb.num <= 0 || tb.den <= 0) return -1;
    return av_rescale(ms, tb.den, static_cast<int64_t>(tb.num) * 1000);
}

// A time past the start of the last fragment gives the last index, however late it is; the end of
// the stream is not checked.
int get_fragment_timestamp_index(representation* rep, int type, int64_t ts) {
    if (!rep || !validType(type)) return -1;
    return lastAtOrBefore(rep->fragment_info[type], rep->n_fragment_infos[type], ts, false);
}

int get_fragment_offset_index(representation* rep, int type, int64_t offset) {
    if (!rep || !validType(type)) return -1;
    return lastAtOrBefore(rep->fragment_info[type], rep->n_fragment_infos[type], offset, true);
}

// Finds the download range that contains `offset`. A list built by get_range_offsets begins at 0,
// so with one of those only a negative offset finds nothing.
int get_range_offset_index(representation* rep, int64_t offset) {
    if (!rep || !rep->range_offsets || rep->n_range_offsets <= 0) return -1;
    int lo = 0;
    int hi = rep->n_range_offsets - 1;
    int found = -1;
    while (lo <= hi) {
        const int mid = lo + (hi - lo) / 2;
        if (rep->range_offsets[mid] <= offset) {
            found = mid;
            lo = mid + 1;
        } else {
            hi = mid - 1;
        }
    }
    return found;
}

// Estimates the time by linear interpolation inside the fragment, as if its bytes were spread
// evenly. For a fragment covering bytes 1000 to 3000 and times 90000 to 270000, offset 1500 gives
// 90000 + 500 * 180000 / 2000 = 135000.
int64_t get_timestmap_by_offset(representation* rep, int type, int64_t offset) {
    if (!rep || !validType(type) || offset < 0) return -1;
    const int i = get_fragment_offset_index(rep, type, offset);
    if (i < 0) return -1;
    const AVFragmentInfo* e = rep->fragment_info[type];
    const int n = rep->n_fragment_infos[type];
    int64_t nextOffset;
    int64_t nextTs;
    if (i + 1 < n) {
        nextOffset = e[i + 1].offset;
        nextTs = e[i + 1].timestamp;
    } else {
        // The last entry runs to the file's end, which is the stream's end:
        // a download offset there (the whole file) is its duration.
        nextOffset = rep->resource_size;
        nextTs = rep->stream_duration[type];
        if (offset > nextOffset) return -1;
    }
    const int64_t size = nextOffset - e[i].offset;
    const int64_t dur = nextTs - e[i].timestamp;
    // Guards the division by `size`, and also rejects a last entry when the stream duration is not
    // known.
    if (size <= 0 || dur <= 0) return -1;
    return e[i].timestamp + av_rescale(offset - e[i].offset, dur, size);
}

// Looks up the position in both the fragment table and the demuxer's index and returns the larger
// offset, or -1 if neither has one.
int64_t get_seek_offset(QASHContext* c, representation* rep, int64_t ms, int flags) {
    if (!rep || !validType(rep->type)) return -1;
    const int type = rep->type;
    // The extra millisecond reaches a fragment that starts partway through millisecond `ms`. At
    // 1/90000, a start of 180240 is 2002.67 ms: 2002 converts to 180180 and would miss it, 2003
    // converts to 180270 and finds it.
    const int64_t t = qash_ms_to_units(rep, type, ms + 1);
    int64_t result = -1;
    if (t >= 0) {
        const int i = get_fragment_timestamp_index(rep, type, t);
        // A time inside the first fragment yields no offset from the table, so the result then
        // depends on the index alone.
        if (i >= 1) result = rep->fragment_info[type][i].offset;
    }
    if (rep->ctx && t >= 0) {
        const int si = av_find_default_stream_index(rep->ctx);
        if (si >= 0) {
            AVStream* st = rep->ctx->streams[si];
            int64_t ts = av_rescale_q(t, rep->time_base[type], st->time_base);
            const int entries = avformat_index_get_entries_count(st);
            if (entries > 0 && ((c && c->start_time == 0) || type == 0)) {
                const AVIndexEntry* first = avformat_index_get_entry(st, 0);
                // Shifts the target by the index's first timestamp, so that a time counted from
                // zero is searched on the index's own timeline.
                if (first) ts += first->timestamp;
                av_log(rep->parent, AV_LOG_VERBOSE,
                       "type:%d bitrate:%d seek_pos_msec:%" PRId64 " min_corrected_pts:%" PRId64
                       " reference_seek_timestamp:%" PRId64 "\n",
                       type, rep->bitrate, ms, first ? first->timestamp : 0, ts);
            }
            const int idx = av_index_search_timestamp(st, ts, flags);
            const AVIndexEntry* entry = idx >= 0 ? avformat_index_get_entry(st, idx) : nullptr;
            if (entry && entry->pos > result) result = entry->pos;
        }
    }
    return result;
}

// Builds the ascending list of offsets at which a download is cut: mode 1 at a fixed byte size,
// mode 2 at fragment starts at least `size` bytes apart, modes 3 to 5 at fragment starts at least
// `time` milliseconds apart. Every early return leaves the previous list in place.
void get_range_offsets(QASHContext* c, representation* rep) {
    if (!c || !rep || !validType(rep->type)) return;
    const int type = rep->type;
    const int size = type == 0 ? c->video_range_size : c->audio_range_size;
    const int time = type == 0 ? c->video_range_time : c->audio_range_time;
    if (size <= 0 && time <= 0) {
        av_log(rep->parent, AV_LOG_WARNING, "type:%d range size:%d range time:%d not set\n", type, size, time);
        return;
    }
    int64_t* offsets = nullptr;
    int n = 0;
    switch (c->range_mode) {
    case 1: {
        if (rep->resource_size <= 0 || size <= 0) return;
        // Rounds up so that the tail gets a range of its own: 2500 bytes cut by 1000 give 3
        // ranges, at 0, 1000 and 2000.
        const int64_t count = av_rescale_rnd(rep->resource_size, 1, size, AV_ROUND_UP);
        if (count <= 0 || count > INT_MAX) {
            av_log(rep->parent, AV_LOG_WARNING, "type:%d range count:%" PRId64 " out of range\n", type, count);
            return;
        }
        offsets = static_cast<int64_t*>(av_malloc_array(static_cast<size_t>(count), sizeof(int64_t)));
        if (!offsets) {
            av_log(rep->parent, AV_LOG_WARNING, "type:%d range count:%" PRId64 " out of range\n", type, count);
            return;
        }
        for (int64_t k = 0; k < count; ++k) offsets[k] = k * size;
        n = static_cast<int>(count);
        break;
    }
    case 2: {
        // Only this mode loads a missing table; modes 3 to 5 need it to be there already. The
        // return value can be ignored because the entry count is tested next.
        if (rep->n_fragment_infos[type] < 1) qash_read_fragment_info(c, rep);
        const int entries = rep->n_fragment_infos[type];
        if (entries < 1 || size <= 0) return;
        offsets = static_cast<int64_t*>(av_malloc_array(static_cast<size_t>(entries) + 1, sizeof(int64_t)));
        if (!offsets) return;
        // Starting at 0 rather than at the first fragment puts the header bytes into the first
        // range.
        offsets[n++] = 0;
        for (int i = 1; i < entries; ++i) {
            const int64_t o = rep->fragment_info[type][i].offset;
            // The distance is measured from the last cut kept, not from the previous fragment.
            // With size 1000 and later fragments at 700, 1300, 1900 and 2400, the list becomes 0,
            // 1300, 2400.
            if (o - offsets[n - 1] >= size) offsets[n++] = o;
        }
        break;
    }
    case 3:
    case 4:
    case 5: {
        const int entries = rep->n_fragment_infos[type];
        AVRational tb = rep->time_base[type];
        // Without a time base from the table, the demuxed stream's is used, provided its index is
        // within the context's streams.
        if ((tb.num <= 0 || tb.den <= 0) && rep->ctx && rep->stream_index[type] >= 0 &&
            rep->stream_index[type] < static_cast<int>(rep->ctx->nb_streams)) {
            tb = rep->ctx->streams[rep->stream_index[type]]->time_base;
        }
        if (entries < 1 || time <= 0 || tb.num <= 0 || tb.den <= 0) return;
        // Converts the threshold to the table's units so that the loop compares like with like:
        // 5000 ms at 1/90000 is 450000.
        const int64_t f = av_rescale(time, tb.den, static_cast<int64_t>(tb.num) * 1000);
        offsets = static_cast<int64_t*>(av_malloc_array(static_cast<size_t>(entries) + 1, sizeof(int64_t)));
        if (!offsets) return;
        offsets[n++] = 0;
        int64_t lastTs = 0;
        for (int i = 1; i < entries; ++i) {
            const AVFragmentInfo& e = rep->fragment_info[type][i];
            if (e.timestamp - lastTs >= f) {
                offsets[n++] = e.offset;
                lastTs = e.timestamp;
            }
        }
        break;
    }
    default:
        return;
    }
    int64_t* previous = nullptr;
    {
        // List and count are replaced together, as with the fragment table. The representation
        // owns the new array from here.
        QashRecordsGuard records(c);
        previous = rep->range_offsets;
        rep->range_offsets = offsets;
        rep->n_range_offsets = n;
    }
    av_free(previous);
}

// Returns 1 if the fragment start times of two representations of the same type agree within a
// tolerance, else 0. Index -1 compares the whole tables and demands equal counts; any other index
// compares that one entry, which both tables must have.
int check_segment_align(QASHContext* c, representation* ref, representation* other, int index) {
    if (!ref || !other || !validType(ref->type) || ref->type != other->type) return 0;
    const int type = ref->type;
    const int nr = ref->n_fragment_infos[type];
    const int no = other->n_fragment_infos[type];
    const int level = index == -1 ? AV_LOG_ERROR : AV_LOG_DEBUG;
    const bool usable = index == -1 ? (nr == no && nr > 0) : (index >= 0 && index < nr && index < no);
    if (!usable || !ref->fragment_info[type] || !other->fragment_info[type]) {
        av_log(ref->parent, level,
               "type:%d check segment align fail, bitrate:%d n_fragment_infos:%d bitrate:%d n_fragment_infos:%d, "
               "index:%d\n",
               type, ref->bitrate, nr, other->bitrate, no, index);
        return 0;
    }
    const AVRational rtb = ref->time_base[type];
    const AVRational otb = other->time_base[type];
    // When the time bases differ, the other side's values are converted to the reference's units
    // before being compared.
    const bool tbChange = av_cmp_q(rtb, otb) != 0 && otb.den > 0 && rtb.den > 0;
    int64_t otherDur = other->sample_duration[type];
    if (tbChange) otherDur = av_rescale_q(otherDur, otb, rtb);
    const int tolerance = c ? c->align_tolerance : 2;
    // The tolerance is a number of frames, scaled by the longer of the two frame durations: 2
    // frames of 3000 and 3600 units allow 7200.
    const int64_t tol = static_cast<int64_t>(tolerance) * std::max(ref->sample_duration[type], otherDur);
    // The whole-table check skips entry 0, so two tables of one entry each count as aligned.
    const int from = index == -1 ? 1 : index;
    const int to = index == -1 ? nr : index + 1;
    int64_t maxInterval = 0;
    int at = from;
    bool aligned = true;
    for (int i = from; i < to; ++i) {
        int64_t ots = other->fragment_info[type][i].timestamp;
        if (tbChange) ots = av_rescale_q(ots, otb, rtb);
        const int64_t diff = llabs(ref->fragment_info[type][i].timestamp - ots);
        if (diff > maxInterval) maxInterval = diff;
        at = i;
        if (diff > tol) {
            aligned = false;
            break;
        }
    }
    // A whole-table check that succeeds logs nothing. On failure `at` is the entry that broke the
    // tolerance.
    if (!(aligned && index == -1)) {
        int64_t ots = at < no ? other->fragment_info[type][at].timestamp : 0;
        av_log(ref->parent, level,
               "type:%d check segment align %s, index:%d bitrate:%d frame dur:%" PRId64 " timestamp:%" PRId64
               " bitrate:%d  frame dur:%" PRId64 " timestamp:%" PRId64 " timebase change %d, max seg interval:%" PRId64
               "\n",
               type, aligned ? "success" : "fail", at, ref->bitrate, ref->sample_duration[type],
               at < nr ? ref->fragment_info[type][at].timestamp : 0, other->bitrate, other->sample_duration[type], ots,
               tbChange ? 1 : 0, maxInterval);
    }
    return aligned ? 1 : 0;
}

// Returns the integer under "p50" in the representation's JSON text, or 0 if the text is absent,
// does not parse, is not an object or holds no int there. The object test must come before the
// lookup, since JsonCpp does not accept a string key on other kinds of value.
int get_disk_block_size(representation* rep) {
    if (!rep || !rep->segment_size_info) return 0;
    Json::Value root;
    if (!com::xq::zvm::utils::av_parse_json(rep->segment_size_info, root) || !root.isObject()) return 0;
    const Json::Value& p50 = root["p50"];
    return p50.isInt() ? p50.asInt() : 0;
}

AVSidxItem* av_sidx_item_allocz(int n) {
    if (n <= 0) return nullptr;
    return static_cast<AVSidxItem*>(av_calloc(static_cast<size_t>(n), sizeof(AVSidxItem)));
}

AVSidxInfo* av_sidx_info_allocz() { return static_cast<AVSidxInfo*>(av_mallocz(sizeof(AVSidxInfo))); }

// Copies before freeing, so a failed allocation leaves the old ID intact and `text` may even be
// the current ID.
int av_sidx_info_set_file_id(AVSidxInfo* info, const char* text) {
    if (!info || !text) return -1;
    char* copy = av_strdup(text);
    if (!copy) return -1;
    av_free(info->file_id);
    info->file_id = copy;
    return 0;
}

void av_sidx_item_free(AVSidxItem* items) { av_free(items); }

// Releases the ID and the items along with the struct, which owns both. It also works on a
// half-built struct, because allocation zeroes the pointers and av_free accepts null.
void av_sidx_info_free(AVSidxInfo* info) {
    if (!info) return;
    av_free(info->file_id);
    av_sidx_item_free(info->items);
    av_free(info);
}

// Makes a copy of the table in milliseconds, which the caller releases with av_sidx_info_free.
// Slot 0 stays zeroed and readers go from first_index to last_index, which is why at least two
// entries are needed.
AVSidxInfo* get_sidx_info(QASHContext*, representation* rep, int type) {
    if (!rep || !validType(type)) return nullptr;
    const int n = rep->n_fragment_infos[type];
    const AVFragmentInfo* e = rep->fragment_info[type];
    if (n < 2 || !e) return nullptr;
    AVSidxInfo* info = av_sidx_info_allocz();
    if (!info) return nullptr;
    info->items = av_sidx_item_allocz(n);
    if (!info->items) {
        av_sidx_info_free(info);
        return nullptr;
    }
    info->media_type = type;
    info->item_count = n;
    info->first_index = 1;
    info->last_index = n - 1;
    info->bitrate = rep->bitrate;
    const char* id = rep->file_key ? rep->file_key : rep->file_hash;
    if (id && av_sidx_info_set_file_id(info, id) < 0) {
        av_sidx_info_free(info);
        return nullptr;
    }
    char invalid[256];
    invalid[0] = '\0';
    size_t used = 0;
    int invalidCount = 0;
    for (int i = 1; i < n; ++i) {
        AVSidxItem& item = info->items[i];
        item.index = i;
        item.offset = e[i].offset;
        item.timestamp = qash_units_to_ms(rep, type, e[i].timestamp);
        if (i + 1 < n) {
            // Subtracting converted start times, instead of converting each duration, keeps
            // rounding errors from adding up: each item ends exactly where the next one starts.
            item.duration = qash_units_to_ms(rep, type, e[i + 1].timestamp) - item.timestamp;
            item.size = e[i + 1].offset - e[i].offset;
        } else {
            // The last item has no successor, so it runs to the representation's duration, divided
            // by 1000 to get milliseconds, and to the end of the file.
            item.duration = rep->duration / 1000 - item.timestamp;
            item.size = rep->resource_size - e[i].offset;
        }
        // Items with no positive size are reported in the log but stay in the result.
        if (item.size < 1) {
            ++invalidCount;
            // snprintf returns the length it wanted to write, so `used` can pass the buffer's size
            // once the text is cut off. This test then stops further writes and keeps the unsigned
            // subtraction from wrapping.
            if (used < sizeof(invalid)) {
                const int w = snprintf(invalid + used, sizeof(invalid) - used, "[%d,%" PRId64 ",%" PRId64 ",%" PRId64 "]",
                                       i, item.duration, item.size, item.offset);
                if (w > 0) used += static_cast<size_t>(w);
            }
        }
    }
    if (invalidCount > 0) {
        av_log(rep->parent, AV_LOG_ERROR, " invalid seg size num:%d, nb:%d,type:%d,bitrate:%d,fileSize:%" PRId64 ",%s\n",
               invalidCount, n, type, rep->bitrate, rep->resource_size, invalid);
    }
    return info;
}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
