/*
 * Stores marks as key and value pairs in a packet's strings metadata. Marking unpacks the existing
 * strings, sets the key, packs everything again and replaces the side data; testing unpacks the
 * strings and looks the key up. The discontinuity functions are the same two operations with a
 * fixed key.
 */
#include "platform/ffext/FFPacketMarks.h"

#include <cstring>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace zvplatform {
namespace ffext {

namespace {

// The packet's strings metadata as a dictionary (empty when it has none or
// the entry does not unpack).
AVDictionary* unpackMetadata(const AVPacket* pkt) {
    size_t size = 0;
    const uint8_t* data = av_packet_get_side_data(pkt, AV_PKT_DATA_STRINGS_METADATA, &size);
    AVDictionary* dict = nullptr;
    // A failed unpack may leave some entries behind; freeing them also resets dict to null, which
    // the callers treat as empty.
    if (data && size > 0 && av_packet_unpack_dictionary(data, size, &dict) < 0) av_dict_free(&dict);
    return dict;
}

} // namespace

int zv_packet_mark_discontinuity(AVPacket* pkt) { return zv_packet_mark(pkt, kZvPacketDiscontinuityKey); }

bool zv_packet_has_discontinuity(const AVPacket* pkt) { return zv_packet_has_mark(pkt, kZvPacketDiscontinuityKey); }

int zv_packet_mark(AVPacket* pkt, const char* key) {
    if (!pkt || !key) return AVERROR(EINVAL);
    AVDictionary* dict = unpackMetadata(pkt);
    // Setting a key that is already there overwrites its value, so marking twice leaves one entry.
    int ret = av_dict_set(&dict, key, "1", 0);
    if (ret < 0) {
        av_dict_free(&dict);
        return ret;
    }
    size_t size = 0;
    uint8_t* packed = av_packet_pack_dictionary(dict, &size);
    av_dict_free(&dict);
    if (!packed) return AVERROR(ENOMEM);
    // Replaces the strings entry alone; the other entries stay.
    ret = av_packet_add_side_data(pkt, AV_PKT_DATA_STRINGS_METADATA, packed, size);
    // On success the packet owns the buffer; only after a failure is it still ours to free.
    if (ret < 0) av_free(packed);
    return ret;
}

bool zv_packet_has_mark(const AVPacket* pkt, const char* key) {
    if (!pkt || !key) return false;
    AVDictionary* dict = unpackMetadata(pkt);
    const AVDictionaryEntry* e = av_dict_get(dict, key, nullptr, 0);
    // The key alone is not enough: a value other than 1 reads as unmarked.
    const bool marked = e && e->value && std::strcmp(e->value, "1") == 0;
    av_dict_free(&dict);
    return marked;
}

} // namespace ffext
} // namespace zvplatform
