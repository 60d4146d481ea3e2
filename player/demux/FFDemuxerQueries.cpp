// The demuxer's value queries. Keys are matched on their low 16 bits; for
// keys 17, 18, 45 and 934 bits 16-19 carry a stream index, for key 372 a
// media type. Keys not listed go to AVDemuxer and then up the parent chain.
//
// getIntValue: 17/18 width/height of a stream (the default when parent key
// 609 is 1 or the index is out of range), 105 duration (ms), 106 segment
// protocol, 107 qash format flag, 200 socket receive buffer size (the
// default: stock FFmpeg keeps the short-seek callback to itself), 524 live
// ABR current bitrate (-1 when absent), 905 live HLS with video.
//
// getInt64Value: 44/161 bit rate (or "hls_first_ts_bitrate"), 162 the I/O
// context's answer to whence 20480 (-22: refused), 163 bytes received, 254
// input size (these five: the default without a context or for 0), 45
// "variant_bitrate" and 934 "info_id" of a stream, 372 cached time of a
// media type's stream, 373/407/408/409 the default, 474 open time, 493
// largest position gap, 494/495 moov/mdat positions, 497 first open start,
// 525/988/1100 live ABR costs, 803 stream-info time, 812/813 first video/
// audio byte position, 814/815 their raw presentation times, 955
// "max_pos_back_diff", 1064 end of the third audio packet, 1073 player
// request offset, 1204 accurate-seek time.
//
// getValue: 582 segment switch time (out is the address of an AVValue),
// 37002/37003 loudness/peak as a 4-byte float (0 when unavailable; -1 for
// a smaller buffer).
//
// getPtrValue: 520 metadata as compact JSON, 651/652/653 metadata texts and
// 1071 the preload gear text are new C strings the caller frees with
// delete[]; 521 track information and 552 format name belong to the demuxer.
//
// getStrong: counted texts (RefStr): 522 stream descriptions (JSON array),
// 523/989 live ABR texts, 1086/1087 video/audio codec name, 1089 metadata
// (JSON), 1185 qash offset information; -1 and nothing when absent.

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <json/json.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

#include "core/utils/AVJson.h"
#include "platform/ffext/FFExtensions.h"
#include "platform/ffext/FFInputFormat.h"
#include "player/demux/FFDemuxer.h"
#include "player/demux/FFDemuxerPrivate.h"
#include "player/formats/QashApi.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace {

// Whence values that the I/O layer refuses (the answer of key 162).
constexpr int kWhenceRecvBuffer = 20480;

char* newText(const std::string& text) {
    if (text.empty()) return nullptr;
    char* copy = new char[text.size() + 1];
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// A whole decimal number, or false.
bool parseInt64(const char* text, int64_t& value) {
    if (!text || !*text) return false;
    char* end = nullptr;
    errno = 0;
    const long long parsed = std::strtoll(text, &end, 10);
    if (errno != 0 || !end || *end != '\0') return false;
    value = parsed;
    return true;
}

int64_t dictInt64(const AVDictionary* dict, const char* key, int64_t defaultValue) {
    const AVDictionaryEntry* e = av_dict_get(dict, key, nullptr, 0);
    int64_t value = 0;
    return e && parseInt64(e->value, value) ? value : defaultValue;
}

void putText(Strong<BaseRef>& out, const std::string& text) {
    out.reset(Strong<RefStr>(new RefStr(text.c_str())));
}

// Whether two dictionaries hold the same entries in the same order.
bool sameEntries(const AVDictionary* a, const AVDictionary* b) {
    if (av_dict_count(a) != av_dict_count(b)) return false;
    const AVDictionaryEntry* x = nullptr;
    const AVDictionaryEntry* y = nullptr;
    while ((x = av_dict_get(a, "", x, AV_DICT_IGNORE_SUFFIX))) {
        y = av_dict_get(b, "", y, AV_DICT_IGNORE_SUFFIX);
        if (!y || std::strcmp(x->key, y->key) != 0) return false;
        if ((x->value == nullptr) != (y->value == nullptr)) return false;
        if (x->value && std::strcmp(x->value, y->value) != 0) return false;
    }
    return true;
}

} // namespace

void FFDemuxer::KeptText::set(const std::string& text) {
    yqbkit::ScopedLock lock(mLock);
    if (text.empty()) {
        mCurrent.store(nullptr, std::memory_order_release);
        return;
    }
    const char* current = mCurrent.load(std::memory_order_relaxed);
    if (current && text == current) return;
    // A text kept before (texts alternating with stream switches): its copy.
    for (const auto& kept : mTexts) {
        if (text == kept.get()) {
            mCurrent.store(kept.get(), std::memory_order_release);
            return;
        }
    }
    std::unique_ptr<char[]> copy(new char[text.size() + 1]);
    std::memcpy(copy.get(), text.c_str(), text.size() + 1);
    mCurrent.store(copy.get(), std::memory_order_release);
    mTexts.push_back(std::move(copy));
}

size_t FFDemuxer::KeptText::keptCount() const {
    yqbkit::ScopedLock lock(mLock);
    return mTexts.size();
}

void FFDemuxer::updateContextFacts() {
    const AVDictionary* metadata = mContext ? mContext->metadata : nullptr;
    yqbkit::ScopedLock lock(mContextFactsLock);
    mFactBitRate = mContext ? mContext->bit_rate : 0;
    if (sameEntries(metadata, mFactMetadata)) return;
    av_dict_free(&mFactMetadata);
    if (metadata) av_dict_copy(&mFactMetadata, metadata, 0);
}

std::string FFDemuxer::metadataText(const char* key) const {
    yqbkit::ScopedLock lock(mContextFactsLock);
    const AVDictionaryEntry* e = av_dict_get(mFactMetadata, key, nullptr, 0);
    return e && e->value ? std::string(e->value) : std::string();
}

char* FFDemuxer::metadataCopy(const char* key) const { return newText(metadataText(key)); }

std::string FFDemuxer::metadataJson() const {
    yqbkit::ScopedLock lock(mContextFactsLock);
    if (!mFactMetadata) return std::string();
    Json::Value object(Json::objectValue);
    const AVDictionaryEntry* e = nullptr;
    while ((e = av_dict_get(mFactMetadata, "", e, AV_DICT_IGNORE_SUFFIX))) {
        object[e->key] = e->value ? e->value : "";
    }
    return utils::compactJsonText(object);
}

void FFDemuxer::updateStreamFacts(int index, bool all) {
    if (!mContext) {
        mFactStreamCount.store(0, std::memory_order_release);
        return;
    }
    const unsigned count = std::min<unsigned>(mContext->nb_streams, kFactStreams);
    all = all || count != mFactStreamCount.load(std::memory_order_relaxed);
    for (unsigned i = 0; i < count; ++i) {
        if (!all && static_cast<int>(i) != index) continue;
        const AVStream* stream = mContext->streams[i];
        StreamFacts& facts = mStreamFacts[i];
        facts.width.store(stream->codecpar->width, std::memory_order_relaxed);
        facts.height.store(stream->codecpar->height, std::memory_order_relaxed);
        facts.variantBitrate.store(dictInt64(stream->metadata, "variant_bitrate", INT64_MIN), std::memory_order_relaxed);
        facts.infoId.store(dictInt64(stream->metadata, "info_id", INT64_MIN), std::memory_order_relaxed);
    }
    // Published after the facts: a query that sees the count sees them.
    if (all) mFactStreamCount.store(count, std::memory_order_release);
}

int FFDemuxer::getStreamTypeByIndex(int, int index) const {
    if (index < 0) return -1;
    if (index == mStreamIndex[1]) return 1;
    if (index == mStreamIndex[0]) return 0;
    if (mMultiAudio.load(std::memory_order_acquire)) {
        if (const Light<AVStreamContext> ctx = audioStreamContext(index)) return ctx->mediaType();
    }
    return -1;
}

int FFDemuxer::getIntValue(int key, int defaultValue) const {
    const int index = (key >> 16) & 0xf;
    switch (valueKey(key)) {
    case 17:
    case 18: {
        if (parentInt(609, 0) == 1) return defaultValue;
        if (static_cast<unsigned>(index) >= mFactStreamCount.load(std::memory_order_acquire)) return defaultValue;
        const StreamFacts& facts = mStreamFacts[index];
        return (valueKey(key) == 17 ? facts.width : facts.height).load(std::memory_order_relaxed);
    }
    case 105: return mDurationMs;
    case 106: return mSegmentProtocol ? 1 : 0;
    case 107: return mQashFormatFlag ? 1 : 0;
    case 200: return defaultValue;
    case 524: {
        yqbkit::ScopedLock lock(mContextFactsLock);
        return static_cast<int>(dictInt64(mFactMetadata, "live_abr_current_bitrate", -1));
    }
    case 905: return mLiveHlsWithVideo;
    // Asked by the qash demuxer: the player's adaptation-context switch and
    // the formater's prefetch figure.
    case 1151:
    case 1203: return parentInt(valueKey(key), defaultValue);
    default: return AVDemuxer::getIntValue(key, defaultValue);
    }
}

unsigned long long FFDemuxer::getInt64Value(int key, unsigned long long defaultValue) const {
    const int index = (key >> 16) & 0xf;
    const auto def = static_cast<int64_t>(defaultValue);
    const auto answer = [](int64_t value) { return static_cast<unsigned long long>(value); };
    const int k = valueKey(key);
    switch (k) {
    case 44:
    case 161:
    case 162:
    case 163:
    case 254: {
        int64_t value = 0;
        if (k == 44 || k == 161) {
            yqbkit::ScopedLock lock(mContextFactsLock);
            value = mFactBitRate;
            const int64_t hls = dictInt64(mFactMetadata, "hls_first_ts_bitrate", 0);
            if (hls != 0) value = hls;
        } else {
            DemuxReadLock lock(mContextLock);
            if (mContext && mContext->pb) {
                if (k == 162) value = avio_seek(mContext->pb, 0, kWhenceRecvBuffer);
                if (k == 163) value = zvplatform::ffext::avio_recved(mContext->pb);
                if (k == 254) value = avio_size(mContext->pb);
            }
        }
        return answer(value == 0 ? def : value);
    }
    case 45:
    case 934: {
        const int64_t absent = k == 45 ? def : -1;
        if (static_cast<unsigned>(index) >= mFactStreamCount.load(std::memory_order_acquire)) return answer(absent);
        const StreamFacts& facts = mStreamFacts[index];
        const int64_t value = (k == 45 ? facts.variantBitrate : facts.infoId).load(std::memory_order_relaxed);
        return answer(value == INT64_MIN ? absent : value);
    }
    case 372: {
        DemuxReadLock lock(mContextLock);
        if (!mContext || index >= kSlotCount) return defaultValue;
        return answer(zvplatform::ffext::av_read_cache_timestamp(mContext, mStreamIndex[index], 1));
    }
    case 373:
    case 407:
    case 408:
    case 409: return defaultValue;
    case 474: return answer(mOpenTime);
    case 493: return answer(mMaxPosGap);
    case 494: return answer(mMoovPos);
    case 495: return answer(mMdatPos);
    case 497: return answer(mFirstOpenStart);
    case 525:
    case 988:
    case 1100: {
        const char* name = k == 525 ? "live_abr_switch_cost" : k == 988 ? "live_abr_find_stream_info_cost"
                                                                        : "live_abr_close_io_cost";
        yqbkit::ScopedLock lock(mContextFactsLock);
        return answer(dictInt64(mFactMetadata, name, -1));
    }
    case 803: return answer(mFindInfoTime);
    case 812: return answer(mFirstPacketValues[0]);
    case 813: return answer(mFirstPacketValues[1]);
    case 814: return answer(mFirstPacketValues[2]);
    case 815: return answer(mFirstPacketValues[3]);
    case 955: {
        DemuxReadLock lock(mContextLock);
        int64_t value = 0;
        if (mContext && mContext->iformat && mContext->iformat->priv_class && mContext->priv_data &&
            av_opt_get_int(mContext->priv_data, "max_pos_back_diff", 0, &value) >= 0) {
            return answer(value);
        }
        return defaultValue;
    }
    case 1064: return answer(mThirdAudioEnd);
    case 1073: return answer(getPlayerReqeustOffset(def));
    case 1204: return answer(getIncAccurateTime(def));
    case 909: return answer(static_cast<int64_t>(AVSource::getPtrValue(909)));
    default: return AVDemuxer::getInt64Value(key, defaultValue);
    }
}

int FFDemuxer::getValue(int key, void* out, unsigned long size) const {
    switch (valueKey(key)) {
    case 582: return switchStreamBySegment(static_cast<const AVValue*>(out));
    case 37002:
    case 37003: {
        if (!out || size < sizeof(float)) return -1;
        double value = 0.0;
        {
            DemuxReadLock lock(mContextLock);
            if (mContext && mContext->iformat && mContext->iformat->priv_class && mContext->priv_data &&
                av_opt_get_double(mContext->priv_data, valueKey(key) == 37002 ? "loudness" : "peak", 0, &value) < 0) {
                value = 0.0;
            }
        }
        const auto f = static_cast<float>(value);
        std::memcpy(out, &f, sizeof(f));
        return 0;
    }
    default: return AVDemuxer::getValue(key, out, size);
    }
}

long FFDemuxer::getPtrValue(int key) const {
    switch (valueKey(key)) {
    case 520: return reinterpret_cast<long>(newText(metadataJson()));
    case 521: return reinterpret_cast<long>(getStreamTrackInfo(nullptr, 0));
    case 552: return reinterpret_cast<long>(mFormatNameText.get());
    case 651: return reinterpret_cast<long>(metadataCopy("live_avph_stream_info"));
    case 652: return reinterpret_cast<long>(metadataCopy("cmaf_video_request_log"));
    case 653: return reinterpret_cast<long>(metadataCopy("cmaf_audio_request_log"));
    case 1071: return reinterpret_cast<long>(getPreloadGearInfo());
    default: return AVDemuxer::getPtrValue(key);
    }
}

int FFDemuxer::getStrong(int key, Strong<BaseRef>& out) const {
    switch (valueKey(key)) {
    case 522: {
        Json::Value list(Json::arrayValue);
        if (mParameters[0]) list.append(fillStreamInfo(mParameters[0]));
        if (mMultiAudio.load(std::memory_order_acquire)) {
            for (const Light<AVStreamContext>& ctx : audioStreamContexts()) {
                if (ctx->parameter()) list.append(fillStreamInfo(ctx->parameter()));
            }
        } else if (mParameters[1]) {
            list.append(fillStreamInfo(mParameters[1]));
        }
        putText(out, utils::compactJsonText(list));
        return 0;
    }
    case 523:
    case 989: {
        const std::string text = metadataText(valueKey(key) == 523 ? "live_abr_stream_info" : "live_abr_request_url");
        if (text.empty()) return -1;
        putText(out, text);
        return 0;
    }
    case 1086:
    case 1087: {
        const StreamParameter* parameter = mParameters[valueKey(key) == 1086 ? 0 : 1];
        Strong<RefStr> name;
        if (!parameter || parameter->getStrong(1085, name) != 0 || !name || !name->text()) return -1;
        out.reset(name);
        return 0;
    }
    case 1089: {
        const std::string text = metadataJson();
        if (text.empty()) return -1;
        putText(out, text);
        return 0;
    }
    case 1185: {
        char* text = nullptr;
        {
            DemuxReadLock lock(mContextLock);
            if (mContext) text = ffmpeg::qash_get_offset_info(mContext, parentInt64(1184, 0));
        }
        if (!text) return -1;
        const std::string copy(text);
        av_free(text);
        if (copy.empty()) return -1;
        putText(out, copy);
        return 0;
    }
    default: return AVDemuxer::getStrong(key, out);
    }
}

int64_t FFDemuxer::getMetaDataInt64Value(int which, int64_t defaultValue) const {
    if (which != 0 && which != 1) return defaultValue;
    yqbkit::ScopedLock lock(mContextFactsLock);
    return dictInt64(mFactMetadata, which == 0 ? "max_av_pos" : "max_av_pts", defaultValue);
}

int64_t FFDemuxer::getSocketInt64Value(int, int64_t defaultValue) const {
    // Stock FFmpeg keeps the I/O context's seek count to itself.
    return defaultValue;
}

int FFDemuxer::getFragmentInfo(zvplatform::ffext::ZvFragmentInfo** records, int* count, int mediaType) const {
    DemuxReadLock lock(mContextLock);
    if (!mContext) return -1;
    for (unsigned i = 0; i < mContext->nb_streams; ++i) {
        const AVStream* stream = mContext->streams[i];
        if (stream->codecpar->codec_type != mediaType) continue;
        const int result = zvplatform::ffext::av_read_fragment_info(mContext, static_cast<int>(i), records, count);
        if (result >= 0 && records && *records && count) {
            const AVRational base = stream->time_base;
            for (int j = 0; j < *count && base.den > 0; ++j) {
                (*records)[j].timestamp = av_rescale((*records)[j].timestamp, static_cast<int64_t>(base.num) * 1000,
                                                     base.den);
            }
        }
        return result;
    }
    return -1;
}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
