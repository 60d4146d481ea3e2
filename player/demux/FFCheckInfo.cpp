/*
 * Checks an opened FFmpeg input against expectations written as text, such as "a:123|t:video". The
 * constructor splits the text at the bars and queues one item for each segment with a known
 * prefix. validate then runs the items in order under the queue's lock and returns the first error
 * tag, or 0 when none fails. The items point into mCheck, so that string must stay unchanged as
 * long as they are in use.
 */
#include "player/demux/FFCheckInfo.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
}

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace {

constexpr const char kVidPrefix[] = "vid:";
constexpr size_t kVidPrefixLength = sizeof(kVidPrefix) - 1;

// Case-insensitive equality of the first n characters, stopping at a NUL as
// strncasecmp does.
bool sameText(const char* a, const char* b, size_t n) { return strncasecmp(a, b, n) == 0; }

// A version-e entry matches when both texts are non-empty and agree over the
// shorter length.
bool versionMatches(const AVDictionaryEntry* entry, const char* text, size_t length) {
    // A missing entry counts as no match here; validateItem decides separately what it means when
    // both entries are missing.
    if (!entry || !entry->value) return false;
    const size_t valueLength = std::strlen(entry->value);
    if (valueLength == 0 || length == 0) return false;
    return sameText(entry->value, text, std::min(valueLength, length));
}

} // namespace

FFCheckInfo::Item::Item(const char* segment, size_t segmentLength) {
    if (!segment) return;
    const auto* colon = static_cast<const char*>(std::memchr(segment, ':', segmentLength));
    if (!colon) return;
    const size_t prefix = static_cast<size_t>(colon - segment);
    // Compared over the prefix's length: an empty prefix counts as "a".
    if (sameText(segment, "a", prefix)) {
        kind = kVideoId;
    } else if (sameText(segment, "t", prefix)) {
        kind = kMediaType;
    } else if (sameText(segment, "e", prefix)) {
        kind = kVersionE;
    } else {
        return;
    }
    text = colon + 1;
    // The text is not terminated at the bar, so it must be used with its length. For "a:123" the
    // segment length is 5 and the prefix 1, which leaves 5 - 1 - 1 = 3.
    length = segmentLength - prefix - 1;
}

FFCheckInfo::FFCheckInfo(yqbkit::String&& check) : mCheck(std::move(check)) {
    const char* const begin = mCheck.c_str();
    const char* const end = begin + mCheck.size();
    // Without a ":" in what is left, no further item can be parsed.
    for (const char* segment = begin; segment < end && std::memchr(segment, ':', end - segment);) {
        const auto* bar = static_cast<const char*>(std::memchr(segment, '|', end - segment));
        const char* const segmentEnd = bar ? bar : end;
        auto* item = new Item(segment, static_cast<size_t>(segmentEnd - segment));
        if (item->kind == kNone) {
            delete item;
        } else {
            if (item->kind == kVersionE) mVersionE = true;
            mItems.enqueue_l(item);
            ++mCount;
        }
        // Without a bar this lands on end + 1, and the segment < end test stops the loop before
        // memchr gets a negative length.
        segment = segmentEnd + 1;
    }
}

FFCheckInfo::~FFCheckInfo() = default;

int FFCheckInfo::kindAt(int index) {
    // An index outside the list leaves this at kNone.
    int kind = kNone;
    mItems.lock();
    int i = 0;
    for (auto* node = mItems.headNode(); node; node = node->next, ++i) {
        if (i == index) {
            kind = node->item->kind;
            break;
        }
    }
    mItems.unlock();
    return kind;
}

int FFCheckInfo::validateItem(const Item& item, AVFormatContext* ctx) const {
    switch (item.kind) {
    case kVideoId: {
        const AVDictionaryEntry* comment = av_dict_get(ctx->metadata, "comment", nullptr, AV_DICT_IGNORE_SUFFIX);
        const char* value = comment ? comment->value : nullptr;
        // The order matters: the offset behind "vid:" is only valid once the prefix has matched.
        // Comparison covers item.length characters and ignores case, so the comment "vid:AB12"
        // meets the item "a:ab12". A missing comment fails the check.
        const bool passes = value && sameText(value, kVidPrefix, kVidPrefixLength) &&
                            sameText(value + kVidPrefixLength, item.text, item.length);
        if (passes) return 0;
        av_log(nullptr, AV_LOG_ERROR, "hijack: check vid failed, check_info:%s comment:%s\n", item.text,
               value ? value : "");
        return FFERRTAG('H', 'V', 'I', 'D');
    }
    case kMediaType: {
        // Only the first stream is looked at. Without one, or when its type has no name, there is
        // nothing to compare and the item passes.
        if (ctx->nb_streams < 1 || !ctx->streams[0] || !ctx->streams[0]->codecpar) return 0;
        const char* type = av_get_media_type_string(ctx->streams[0]->codecpar->codec_type);
        if (!type || sameText(type, item.text, item.length)) return 0;
        av_log(nullptr, AV_LOG_ERROR, "hijack: check media type failed, check_info:%s type:%s\n", item.text, type);
        return FFERRTAG('H', 'T', 'Y', 'P');
    }
    case kVersionE: {
        const AVDictionaryEntry* full = av_dict_get(ctx->metadata, "hijack_version_e_result", nullptr,
                                                    AV_DICT_MATCH_CASE);
        const AVDictionaryEntry* small = av_dict_get(ctx->metadata, "hijack_version_e_small_end_result", nullptr,
                                                     AV_DICT_MATCH_CASE);
        // An input that carries neither version entry passes; if at least one is present, one
        // match is enough.
        if (!full && !small) return 0;
        if (versionMatches(full, item.text, item.length) || versionMatches(small, item.text, item.length)) return 0;
        return FFERRTAG('H', 'T', 'Y', 'P');
    }
    default:
        return 0;
    }
}

int FFCheckInfo::validate(AVFormatContext* ctx) {
    if (!ctx) return 0;
    int result = 0;
    mItems.lock();
    // The result test in the loop condition stops at the first failure, so item order decides
    // which tag is returned.
    for (auto* node = mItems.headNode(); node && result == 0; node = node->next) {
        result = validateItem(*node->item, ctx);
    }
    mItems.unlock();
    return result;
}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
