/*
 * Cuts the text of a manifest in place into tokens and quoted values, and turns each list entry
 * into a representation stored in the video or audio list of the QASHContext. The top-level loop
 * stores a few settings in the context and hands each list to the list parser, which reads one
 * entry at a time into a temporary record and then builds the representation from it. All steps
 * share one cursor that only moves forward, so settings such as url_index affect only the entries
 * that come after them in the text. Representations own copies of their strings, and the functions
 * at the end free them or look them up by id or bitrate.
 */
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/mem.h>
}

#include "platform/ffext/FFAvio.h"
#include "player/formats/qash/Qash.h"
#include "player/formats/qash/QashPrivate.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace {

// Braces and brackets are not delimiters, so they stay attached to tokens: "[{" opens a list,
// "128}" ends an entry and "}]" ends a list. The parsing below depends on seeing them there.
const char kDelims[] = " \"\n\t\r,:/";

// strchr also finds the terminating zero of kDelims, so '\0' is ruled out first; otherwise
// nextToken would skip past the end of the text.
bool isDelim(char ch) { return ch != '\0' && std::strchr(kDelims, ch) != nullptr; }

// The next token at *cursor (cut in place), or null at the end of the text.
char* nextToken(AVFormatContext* s, char** cursor) {
    char* p = *cursor;
    if (!p) return nullptr;
    while (isDelim(*p)) ++p;
    if (*p == '\0') {
        *cursor = p;
        return nullptr;
    }
    char* token = p;
    while (*p != '\0' && !isDelim(*p)) ++p;
    // The cursor steps over the delimiter it cuts, but stays on the terminator at the end of the
    // text, so a further call returns null again.
    if (*p != '\0') *p++ = '\0';
    *cursor = p;
    // A token may carry the query of a URL: it is not logged.
    const char* query = std::strchr(token, '?');
    if (query) {
        av_log(s, AV_LOG_VERBOSE, "value: %.*s?...\n", static_cast<int>(query - token), token);
    } else {
        av_log(s, AV_LOG_VERBOSE, "value: %s\n", token);
    }
    return token;
}

// Decimal text as an int (clamped), 0 when it is not a number.
int toInt(const char* text) {
    // Accepts null so that the result of nextToken can be passed straight in. Parsing stops at the
    // first non-digit, so "128}" gives 128.
    if (!text) return 0;
    errno = 0;
    const long long v = std::strtoll(text, nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

int64_t toInt64(const char* text) { return text ? std::strtoll(text, nullptr, 10) : 0; }

// A quoted value after *cursor: null for "" or when the text ends inside
// it. The closing quote is cut in place.
char* readString(char** cursor) {
    // The cursor stands just after the key, whose own closing quote nextToken has already cut, so
    // the next quote found is the one that opens the value.
    char* open = std::strchr(*cursor, '"');
    if (!open) {
        *cursor += std::strlen(*cursor);
        return nullptr;
    }
    char* value = open + 1;
    char* close = std::strchr(value, '"');
    if (!close) {
        *cursor = value + std::strlen(value);
        return nullptr;
    }
    *close = '\0';
    *cursor = close + 1;
    return close == value ? nullptr : value;
}

// Works in place, since the output never gets ahead of the input: "a\/b" becomes "a/b". Both
// characters of a doubled backslash are dropped.
void removeBackslashes(char* text) {
    char* out = text;
    for (char* in = text; *in; ++in) {
        if (*in != '\\') *out++ = *in;
    }
    *out = '\0';
}

// "{...}" embedded in a quoted value, copied without backslashes up to the
// brace that a quote follows; null otherwise.
char* readObject(char** cursor) {
    char* open = std::strchr(*cursor, '"');
    if (!open) {
        *cursor += std::strlen(*cursor);
        return nullptr;
    }
    // A value that is not an object is still consumed, so that its content is not read as keys
    // afterwards.
    if (open[1] != '{') {
        readString(cursor);
        return nullptr;
    }
    // Quotes inside the object are escaped, so a brace there is followed by a backslash; only the
    // last brace stands directly before a quote. In "{\"a\":{\"b\":1}}" the search passes the
    // inner brace and stops at the outer one.
    char* end = std::strstr(open + 1, "}\"");
    if (!end) {
        *cursor = open + std::strlen(open);
        return nullptr;
    }
    char* value = open + 1;
    // Overwrites the closing quote and keeps the brace, which belongs to the value.
    end[1] = '\0';
    *cursor = end + 2;
    removeBackslashes(value);
    return value;
}

// Both ends are inclusive, and they mean something only when valid is set; a missing or malformed
// range leaves it false.
struct ByteRange {
    bool valid = false;
    int64_t first = 0;
    int64_t last = 0;
};

// "a-b" (inclusive); malformed when there is no '-', a part is not a
// number, a part is negative or b < a.
ByteRange readRange(char** cursor) {
    ByteRange r;
    char* text = readString(cursor);
    if (!text) return r;
    char* dash = std::strchr(text, '-');
    // A dash in first place would be the sign of a negative number, so "-5-10" is refused here.
    if (!dash || dash == text) return r;
    char* end = nullptr;
    errno = 0;
    const long long a = std::strtoll(text, &end, 10);
    // The first number must end exactly at the dash, which rejects "1x-5" as well as an empty or
    // overflowing part.
    if (end != dash || errno == ERANGE) return r;
    const long long b = std::strtoll(dash + 1, &end, 10);
    if (end == dash + 1 || *end != '\0' || errno == ERANGE) return r;
    // Callers compute last + 1 to get an exclusive end, so LLONG_MAX is refused to keep that sum
    // from overflowing.
    if (a < 0 || b < a || b == LLONG_MAX) return r;
    r.valid = true;
    r.first = a;
    r.last = b;
    return r;
}

// What has been read of one entry so far. The char pointers point into the manifest text and are
// not owned, so they hold only as long as that buffer does; addRepresentation copies what it
// keeps. The defaults stand for keys that the entry does not have.
struct Entry {
    int type = -1;
    char* url = nullptr;
    int info_id = -1;
    int bitrate = 0;
    int width = 0;
    int height = 0;
    ByteRange init;
    ByteRange index;
    ByteRange first_moof;
    char* check_info = nullptr;
    char* file_hash = nullptr;
    char* segment_size_info = nullptr;
    char* pcdn_key = nullptr;
    double loudness = 0;
    double peak = 0;
    int64_t file_size = 0;
};

// The end offset is exclusive, or -1 when it is not known. The URL is copied, and on a failed
// allocation nothing is left behind.
fragment* newFragment(int64_t start, int64_t end, const char* url) {
    auto* f = static_cast<fragment*>(av_mallocz(sizeof(fragment)));
    if (!f) return nullptr;
    f->start_offset = start;
    f->end_offset = end;
    if (url) {
        f->url = av_strdup(url);
        if (!f->url) {
            av_free(f);
            return nullptr;
        }
    }
    return f;
}

// Absent text is no error: *out stays untouched and 0 is returned, so optional fields can be
// chained on the same result code.
int dupInto(char** out, const char* text) {
    if (!text) return 0;
    *out = av_strdup(text);
    return *out ? 0 : AVERROR(ENOMEM);
}

// Builds one representation from the entry and appends it to the list of its type. Entries of a
// disabled or unknown type return 0, so the rest of the list is still read, whereas a missing URL
// or failed allocation returns an error that ends the whole parse. The type is tested first, so a
// disabled entry without a URL does no harm.
int addRepresentation(AVFormatContext* s, const Entry& e) {
    auto* c = static_cast<QASHContext*>(s->priv_data);
    if (!((e.type == 0 && c->enable_video) || (e.type == 1 && c->enable_audio))) {
        av_log(s, AV_LOG_ERROR, "Parsing skip representation type:%d\n", e.type);
        return 0;
    }
    if (!e.url) {
        av_log(s, AV_LOG_ERROR, "type:%d bitrate:%d missing url\n", e.type, e.bitrate);
        return AVERROR_INVALIDDATA;
    }
    auto* rep = static_cast<representation*>(av_mallocz(sizeof(representation)));
    if (!rep) return AVERROR(ENOMEM);

    // 1. Flags of the entry.
    const bool radio_video =
        c->enable_optimize_radio_mode && c->radio_mode && e.type == 0 && c->segment_format == 1 && e.first_moof.valid;
    const bool header_start = c->enable_header_data_range && c->start_time > 0;
    // Stays 0 when the parent has no reader, which counts as no automatic range and so does not
    // hold back the audio prefetch.
    int64_t parent_auto_range = 0;
    if (s->pb) zvplatform::ffext::zv_avio_opt_get_int(s->pb, "auto_range_offset", &parent_auto_range);
    const bool audio_prefetch = c->prefetch_flag && c->segment_format == 1 && e.type == 1 && parent_auto_range <= 0;

    // 2, 3. The init section.
    bool build = e.init.valid && (c->enable_index_cache || c->range_mode != 0 || radio_video || audio_prefetch ||
                                  header_start);
    // For segment format 2 the conditions above are not enough; range optimization must be on too.
    if (c->segment_format == 2) build = build && c->enable_range_optimize;
    int ret = 0;
    // The section is always built from byte 0, so an init range that starts elsewhere gets none
    // and the media fragment then covers the file from its start.
    if (build && e.init.first == 0) {
        // The inclusive end becomes exclusive, and the section grows only over ranges that follow
        // without a gap. With init 0-999, index 1000-1499 and first moof 1500-1999, end goes from
        // 1000 to 1500 and, if one of the modes below is on, to 2000. With an index that starts at
        // 1001 it would stay at 1000.
        int64_t end = e.init.last + 1;
        if (e.index.valid && e.index.first == end) end = e.index.last + 1;
        if (c->enable_range_optimize || c->range_mode == 5 || radio_video || header_start) {
            if (e.first_moof.valid && e.first_moof.first == end) {
                end = e.first_moof.last + 1;
                rep->init_holds_first_fragment = 1;
            }
        }
        rep->init_section = newFragment(0, end, e.url);
        if (!rep->init_section) ret = AVERROR(ENOMEM);
        // For video of segment format 1 the length stays 0 unless the section also holds the first
        // fragment. Elsewhere it is the section's size, capped to fit the 32-bit field.
        if (!(e.type == 0 && c->segment_format == 1 && !rep->init_holds_first_fragment)) {
            rep->init_sec_data_len = end > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(end);
        }
    }

    // 4. The media fragment.
    if (ret == 0) {
        rep->fragments = static_cast<fragment**>(av_mallocz(sizeof(fragment*)));
        if (rep->fragments) {
            // Media starts where the init section stops, so the two neither overlap nor leave a
            // gap; without an init section it starts at 0. The entry gives no end, hence -1.
            rep->fragments[0] = newFragment(rep->init_section ? rep->init_section->end_offset : 0, -1, e.url);
            if (rep->fragments[0]) rep->n_fragments = 1;
        }
        // One test covers both allocations, since the count becomes 1 only after both succeeded.
        // It also keeps free_representation from looking into an empty slot.
        if (rep->n_fragments != 1) ret = AVERROR(ENOMEM);
    }

    // 5. Fields.
    rep->type = e.type;
    rep->info_id = e.info_id;
    rep->bitrate = e.bitrate < 0 ? 0 : e.bitrate;
    rep->width = e.width;
    rep->height = e.height;
    rep->loudness = e.loudness;
    rep->peak = e.peak;
    rep->file_size = e.file_size;
    rep->parent = s;
    // After an earlier failure the copies are skipped and the first error is kept for the cleanup
    // below.
    if (ret == 0) ret = dupInto(&rep->file_hash, e.file_hash);
    if (ret == 0) ret = dupInto(&rep->segment_size_info, e.segment_size_info);
    if (ret == 0) ret = dupInto(&rep->pcdn_key, e.pcdn_key);
    rep->hijack_exit = c->hijack_exit;
    // The memory is zeroed, but 0 is a valid stream, segment or range index, so "none yet" has to
    // be written as -1.
    rep->stream_index[0] = rep->stream_index[1] = -1;
    rep->cur_seg = -1;
    rep->range_index = -1;
    rep->switch_hint = -1;
    rep->seeking = 0;
    rep->seek_flags = -1;
    rep->seek_pos = -1;
    rep->switch_pos = -1;
    rep->audio_seek_timestamp = AV_NOPTS_VALUE;
    rep->audio_switch_timestamp = AV_NOPTS_VALUE;
    rep->cache_start = -1;
    // Without an init section there is nothing to read first, so that step counts as done from the
    // start.
    rep->init_done = rep->init_section ? 0 : 1;
    rep->next_range_handed = 1;

    // 6. Check information.
    if (ret == 0 && e.check_info) {
        // Segment format 1 gets the media type appended, so "abc" on an audio entry becomes
        // "abc|t:audio"; other formats keep the text as it is.
        if (c->segment_format == 1) {
            const char* name = av_get_media_type_string(static_cast<AVMediaType>(e.type));
            rep->check_info = av_asprintf("%s|t:%s", e.check_info, name ? name : "");
            if (!rep->check_info) ret = AVERROR(ENOMEM);
        } else {
            ret = dupInto(&rep->check_info, e.check_info);
        }
    }

    // 7. Appended.
    if (ret == 0) {
        representation*** list = e.type == 0 ? &c->videos : &c->audios;
        int* n = e.type == 0 ? &c->n_videos : &c->n_audios;
        // On failure this variant leaves the list and its content alone, so the representation
        // still belongs to this function and is freed below.
        ret = av_dynarray_add_nofree(list, n, rep);
    }
    // The append is the last step that can fail, so a representation freed here is never in a
    // list.
    if (ret < 0) {
        free_representation(rep);
        return ret;
    }
    av_log(s, AV_LOG_VERBOSE, "add type:%d bitrate:%d width:%d height:%d file_hash:%s init_sec_data_len:%d\n",
           rep->type, rep->bitrate, rep->width, rep->height, rep->file_hash ? rep->file_hash : "(null)",
           static_cast<int>(rep->init_sec_data_len));
    return 0;
}

enum class EntryEnd { kEntry, kList, kText };

// The list end is tested first because "}]" also contains the brace that ends an entry; "128}]"
// must give kList, not kEntry.
EntryEnd examine(const char* token) {
    if (!token) return EntryEnd::kText;
    if (std::strstr(token, "}]")) return EntryEnd::kList;
    if (std::strchr(token, '}')) return EntryEnd::kEntry;
    return EntryEnd::kText; // not an end: the caller goes on
}

// Reads one entry; *listClosed when it also closed the list.
int parseEntry(AVFormatContext* s, AVMediaType media, char** cursor, bool* listClosed) {
    auto* c = static_cast<QASHContext*>(s->priv_data);
    Entry e;
    // In format 1 the list itself tells the type, and AVMEDIA_TYPE_VIDEO and AVMEDIA_TYPE_AUDIO
    // are the 0 and 1 used here. In format 2 it stays -1 until a MediaType key sets it.
    e.type = c->list_format == 1 ? media : -1;
    for (;;) {
        char* key = nextToken(s, cursor);
        if (!key) break; // the text ended
        // The token to search for a closing brace. Unquoted values carry the brace, as in
        // "bitrate":128}, so reading one moves last to it. After a quoted value the brace comes as
        // a token of its own on the next round.
        char* last = key;
        auto intValue = [&](int missing) {
            char* v = nextToken(s, cursor);
            if (v) last = v;
            return v ? toInt(v) : missing;
        };
        if (c->list_format == 1) {
            if (!av_strcasecmp(key, "main_url")) {
                // The value is read even when url_index picks the other URL, because the cursor
                // has to move past it.
                char* v = readString(cursor);
                if (c->url_index == 0 && v) {
                    removeBackslashes(v);
                    e.url = v;
                }
            } else if (!av_strcasecmp(key, "backup_url_1")) {
                char* v = readString(cursor);
                if (c->url_index != 0 && v) {
                    removeBackslashes(v);
                    e.url = v;
                }
            } else if (!av_strcasecmp(key, "info_id")) {
                e.info_id = intValue(-1);
            } else if (!av_strcasecmp(key, "bitrate")) {
                e.bitrate = intValue(0);
            } else if (!av_strcasecmp(key, "vwidth")) {
                e.width = intValue(0);
            } else if (!av_strcasecmp(key, "vheight")) {
                e.height = intValue(0);
            } else if (!av_strcasecmp(key, "init_range")) {
                e.init = readRange(cursor);
            } else if (!av_strcasecmp(key, "index_range")) {
                e.index = readRange(cursor);
            } else if (!av_strcasecmp(key, "first_moof_range")) {
                e.first_moof = readRange(cursor);
            } else if (!av_strcasecmp(key, "check_info")) {
                if (c->check_hijack) e.check_info = readString(cursor);
            } else if (!av_strcasecmp(key, "file_hash")) {
                e.file_hash = readString(cursor);
            } else if (!av_strcasecmp(key, "segment_size_info")) {
                e.segment_size_info = readObject(cursor);
            } else if (!av_strcasecmp(key, "loudness")) {
                char* v = nextToken(s, cursor);
                if (v) last = v;
                e.loudness = v ? std::atof(v) : 0;
            } else if (!av_strcasecmp(key, "peak")) {
                char* v = nextToken(s, cursor);
                if (v) last = v;
                e.peak = v ? std::atof(v) : 0;
            } else if (!av_strcasecmp(key, "file_size")) {
                char* v = nextToken(s, cursor);
                if (v) last = v;
                e.file_size = toInt64(v);
            } else if (!av_strcasecmp(key, "pcdn_grear_key")) {
                e.pcdn_key = readString(cursor);
            }
        } else if (c->list_format == 2) {
            if (!av_strcasecmp(key, "MainPlayUrl")) {
                char* v = readString(cursor);
                if (c->url_index == 0 && v) {
                    removeBackslashes(v);
                    e.url = v;
                }
            } else if (!av_strcasecmp(key, "BackupPlayUrl")) {
                char* v = readString(cursor);
                if (c->url_index != 0 && v) {
                    removeBackslashes(v);
                    e.url = v;
                }
            } else if (!av_strcasecmp(key, "InfoId")) {
                e.info_id = intValue(-1);
            } else if (!av_strcasecmp(key, "Bitrate")) {
                e.bitrate = intValue(0);
            } else if (!av_strcasecmp(key, "Width")) {
                e.width = intValue(0);
            } else if (!av_strcasecmp(key, "Height")) {
                e.height = intValue(0);
            } else if (!av_strcasecmp(key, "InitRange")) {
                e.init = readRange(cursor);
            } else if (!av_strcasecmp(key, "IndexRange")) {
                e.index = readRange(cursor);
            } else if (!av_strcasecmp(key, "MediaType")) {
                const char* v = readString(cursor);
                // Unlike the keys, these values are matched with their case. Anything else, or no
                // value, gives -1, which addRepresentation skips.
                e.type = !v ? -1 : !std::strcmp(v, "video") ? 0 : !std::strcmp(v, "audio") ? 1 : -1;
            } else if (!av_strcasecmp(key, "CheckInfo")) {
                if (c->check_hijack) e.check_info = readString(cursor);
            } else if (!av_strcasecmp(key, "FileHash")) {
                e.file_hash = readString(cursor);
            }
        }
        const EntryEnd end = examine(last);
        if (end == EntryEnd::kList) {
            *listClosed = true;
            break;
        }
        if (end == EntryEnd::kEntry) break;
        // The text can end inside an entry. What was read until then is still added, and gives an
        // error if the URL had not been reached.
        if (**cursor == '\0') break;
    }
    return addRepresentation(s, e);
}

} // namespace

// Returns AVERROR_EOF when the list was closed, 0 when the text ended first, and another negative
// code when an entry failed. The caller sets list_format beforehand, since parseEntry picks its
// key names by it.
int parse_mem_list(AVFormatContext* s, AVMediaType media, char** cursor) {
    for (;;) {
        char* token = nextToken(s, cursor);
        if (!token) return 0;
        if (std::strstr(token, "[]")) return AVERROR_EOF;
        // Only a token that is exactly an opening brace starts an entry. Other tokens, such as the
        // "[" of a list written as "[ {", are passed over.
        if (std::strcmp(token, "[{") != 0 && std::strcmp(token, "{") != 0) continue;
        bool listClosed = false;
        const int ret = parseEntry(s, media, cursor, &listClosed);
        if (ret < 0) return ret;
        if (listClosed) return AVERROR_EOF;
    }
}

// The text must be writable and is cut up by the parse; nothing stored in the context points into
// it afterwards. Returns 0 at the end of the text, even if no representation was found. After an
// error, the representations added so far stay in the lists for qash_free_representations.
int qash_parse_manifest(AVFormatContext* s, char* text) {
    auto* c = static_cast<QASHContext*>(s->priv_data);
    char* cursor = text;
    for (;;) {
        char* token = nextToken(s, &cursor);
        if (!token) return 0;
        int ret = 0;
        if (!av_strcasecmp(token, "url_index")) {
            c->url_index = toInt(nextToken(s, &cursor));
        } else if (!av_strcasecmp(token, "check_hijack")) {
            c->check_hijack = toInt(nextToken(s, &cursor));
        } else if (!av_strcasecmp(token, "segment_format")) {
            c->segment_format = toInt(nextToken(s, &cursor));
        } else if (!av_strcasecmp(token, "dynamic_video_list") && c->enable_video) {
            c->list_format = 1;
            ret = parse_mem_list(s, AVMEDIA_TYPE_VIDEO, &cursor);
        } else if (!av_strcasecmp(token, "dynamic_audio_list") && c->enable_audio) {
            c->list_format = 1;
            ret = parse_mem_list(s, AVMEDIA_TYPE_AUDIO, &cursor);
        } else if (!av_strcasecmp(token, "PlayInfoList")) {
            c->list_format = 2;
            ret = parse_mem_list(s, AVMEDIA_TYPE_UNKNOWN, &cursor);
        }
        // AVERROR_EOF is the normal end of a list here, and parsing goes on with the keys after
        // it.
        if (ret < 0 && ret != AVERROR_EOF) return ret;
    }
}

// Takes null and also half-built representations, which addRepresentation relies on: fields not
// yet reached are still zero from the allocation. It does not remove the pointer from the
// context's lists.
void free_representation(representation* rep) {
    if (!rep) return;
    for (int i = 0; i < rep->n_fragments; ++i) {
        if (rep->fragments[i]) av_freep(&rep->fragments[i]->url);
        av_freep(&rep->fragments[i]);
    }
    av_freep(&rep->fragments);
    if (rep->init_section) av_freep(&rep->init_section->url);
    av_freep(&rep->init_section);
    av_freep(&rep->init_sec_buf);
    av_freep(&rep->head_buf);
    av_freep(&rep->file_key);
    av_freep(&rep->file_hash);
    av_freep(&rep->segment_size_info);
    av_freep(&rep->pcdn_key);
    av_freep(&rep->check_info);
    av_freep(&rep->range_offsets);
    av_freep(&rep->location);
    av_freep(&rep->headers);
    av_freep(&rep->fragment_info[0]);
    av_freep(&rep->fragment_info[1]);
    qash_close_input(rep);
    if (rep->ctx) {
        // The reader is detached first so that closing the child leaves it alone; it belongs to
        // the representation and is freed just below.
        rep->ctx->pb = nullptr;
        avformat_close_input(&rep->ctx);
    }
    if (rep->pb) {
        // avio_context_free releases only the context, so the buffer goes first, taken from the
        // context because FFmpeg may have replaced the one it was given.
        av_freep(&rep->pb->buffer);
        avio_context_free(&rep->pb);
    }
    if (rep->prerender) {
        if (rep->prerender->frag) av_freep(&rep->prerender->frag->url);
        av_freep(&rep->prerender->frag);
        av_freep(&rep->prerender);
    }
    av_free(rep);
}

// Pointers and counts are reset, so a second call does nothing. Representations obtained from the
// lists earlier are no longer valid afterwards.
void qash_free_representations(QASHContext* c) {
    if (!c) return;
    for (int i = 0; i < c->n_videos; ++i) free_representation(c->videos[i]);
    for (int i = 0; i < c->n_audios; ++i) free_representation(c->audios[i]);
    av_freep(&c->videos);
    av_freep(&c->audios);
    c->n_videos = c->n_audios = 0;
}

// Negative ids are refused because -1 marks entries that had no id. If an id occurs twice, the
// first match wins, with videos before audios. The result still belongs to the context.
representation* get_representation(QASHContext* c, int info_id) {
    if (!c || info_id < 0) return nullptr;
    for (int i = 0; i < c->n_videos; ++i) {
        if (c->videos[i]->info_id == info_id) return c->videos[i];
    }
    for (int i = 0; i < c->n_audios; ++i) {
        if (c->audios[i]->info_id == info_id) return c->audios[i];
    }
    return nullptr;
}

// Picks an index in the list of the given media: the entry with the currently selected id if there
// is one, otherwise the one closest in bitrate. It also returns 0 for bad arguments or an empty
// list, so the caller has to check the count before using the index.
int probe_stream_index(QASHContext* c, int bitrate, int media) {
    if (!c || (media != 0 && media != 1)) return 0;
    representation** list = media == 0 ? c->videos : c->audios;
    const int n = media == 0 ? c->n_videos : c->n_audios;
    if (n <= 0) return 0;
    const int wantedId = media == 0 ? c->cur_video_infoid : c->cur_audio_infoid;
    if (wantedId != -1) {
        for (int i = 0; i < n; ++i) {
            if (list[i]->info_id == wantedId) return i;
        }
    }
    int best = 0;
    int64_t bestDiff = INT64_MAX;
    for (int i = 0; i < n; ++i) {
        // Widened to 64 bits so that the difference of two ints cannot overflow.
        const int64_t diff = llabs(static_cast<int64_t>(list[i]->bitrate) - bitrate);
        // The strict comparison keeps the earlier entry on a tie: for 1000 among 500, 800 and
        // 1200, the last two both differ by 200 and index 1 is chosen.
        if (diff < bestDiff) {
            bestDiff = diff;
            best = i;
        }
    }
    return best;
}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
