/*
 * Keeps two lists of format records in one process-wide table: those selectable by name or
 * probing, and those that only lend extension members to a format. Registration checks for
 * conflicts and appends under the table's mutex; records are never removed. Lookups copy a list
 * under the mutex and walk the copy unlocked. The extension queries find the record from the
 * context's input format and call its member, or answer 0.
 */
#include "platform/ffext/FFInputFormat.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

extern "C" {
#include <libavutil/error.h>
}

namespace zvplatform {
namespace ffext {

namespace {

struct Table {
    std::mutex mutex;
    std::vector<const ZvInputFormat*> records;  // selectable
    std::vector<const ZvInputFormat*> attached; // extensions only
};

Table& table() {
    static Table* instance = new Table; // outlives exit
    return *instance;
}

// Returns a copy so that callers run probes without holding the mutex: it is not recursive, and a
// probe that came back to this table would otherwise deadlock. The copied pointers stay good
// because records are kept by address and must outlive their registration.
std::vector<const ZvInputFormat*> snapshot() {
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    return t.records;
}

std::vector<const ZvInputFormat*> attachedSnapshot() {
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    return t.attached;
}

} // namespace

int zv_register_input_format(const ZvInputFormat* desc, int size) {
    if (!desc || size != kZvInputFormatSize || !desc->format || !desc->format->name || !desc->format->name[0]) {
        return AVERROR(EINVAL);
    }
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    for (const ZvInputFormat* r : t.records) {
        // Records are compared by address: a second record with the same name is refused even when
        // its contents are equal.
        if (std::strcmp(r->format->name, desc->format->name) == 0) return r == desc ? 0 : AVERROR(EEXIST);
    }
    t.records.push_back(desc);
    return 0;
}

int zv_attach_input_format_extensions(const ZvInputFormat* desc, int size) {
    if (!desc || size != kZvInputFormatSize || !desc->format) return AVERROR(EINVAL);
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    for (const ZvInputFormat* r : t.attached) {
        // Matched by format address, not by name, as an attached format is not required to have a
        // name.
        if (r->format == desc->format) return r == desc ? 0 : AVERROR(EEXIST);
    }
    // A selectable format carries its extension members in its own record, so a second source for
    // them is refused.
    for (const ZvInputFormat* r : t.records) {
        if (r->format == desc->format) return AVERROR(EEXIST);
    }
    t.attached.push_back(desc);
    return 0;
}

const AVInputFormat* zv_find_input_format(const char* name) {
    if (!name || !name[0]) return nullptr;
    // Ours come first, so a format of ours hides an FFmpeg format of the same name.
    for (const ZvInputFormat* r : snapshot()) {
        if (std::strcmp(r->format->name, name) == 0) return r->format;
    }
    return av_find_input_format(name);
}

const ZvInputFormat* zv_input_format_of(const AVInputFormat* fmt) {
    if (!fmt) return nullptr;
    for (const ZvInputFormat* r : snapshot()) {
        if (r->format == fmt) return r;
    }
    for (const ZvInputFormat* r : attachedSnapshot()) {
        if (r->format == fmt) return r;
    }
    return nullptr;
}

bool zv_input_format_has_extension(const AVInputFormat* fmt) {
    const ZvInputFormat* r = zv_input_format_of(fmt);
    // A record with both members null counts as having no extension.
    return r && (r->read_cache_timestamp || r->close_auto_range_read);
}

const AVInputFormat* zv_probe_input_format(const AVProbeData* pd, int* score) {
    const AVInputFormat* best = nullptr;
    int bestScore = 0;
    if (pd) {
        for (const ZvInputFormat* r : snapshot()) {
            if (!r->format->read_probe) continue;
            const int s = r->format->read_probe(pd);
            // Strictly greater, so a score of 0 never wins and a tie keeps the earlier
            // registration: scores 50, 100, 100 select the second format.
            if (s > bestScore) {
                bestScore = s;
                best = r->format;
            }
        }
    }
    if (score) *score = bestScore;
    return best;
}

int64_t av_read_cache_timestamp(AVFormatContext* s, int stream_index, int flag) {
    const ZvInputFormat* r = s ? zv_input_format_of(s->iformat) : nullptr;
    // A 0 can mean nothing cached as well as no such member.
    return r && r->read_cache_timestamp ? r->read_cache_timestamp(s, stream_index, flag) : 0;
}

int av_close_auto_range_read(AVFormatContext* s) {
    const ZvInputFormat* r = s ? zv_input_format_of(s->iformat) : nullptr;
    return r && r->close_auto_range_read ? r->close_auto_range_read(s) : 0;
}

} // namespace ffext
} // namespace zvplatform
