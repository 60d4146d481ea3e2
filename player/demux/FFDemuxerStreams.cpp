// Stream discovery: the chosen video and audio streams described as stream
// parameters, the streams that will not be delivered discarded.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
}

#include "core/utils/AVJson.h"
#include "core/zvm/Strong.h"
#include "player/demux/FFDemuxerPrivate.h"
#include "player/demux/FFDemuxer.h"
#include "player/formats/FFmpegConvert.h"
#include "player/formats/QashApi.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace {

// Picks the best video and audio stream of an opened input, records their properties under numeric
// keys in stream parameters, and marks streams that should not be read. initMediaInfo drives this:
// findStream chooses and discards, the duration is worked out, then initStream fills the
// parameter, which may need that duration. Segment inputs are recognised afterwards and skip the
// second round of discarding. What is stored here is used later, such as the stream start that
// calibrates seeks. The remaining methods turn stored properties and program metadata into JSON
// for callers.
constexpr const char* kLogFile = "FFDemuxerStreams.cpp";

// Milliseconds of a stream time, truncated.
int64_t toMs(int64_t t, AVRational base) { return static_cast<int64_t>(static_cast<double>(t) * av_q2d(base) * 1000.0); }

// Frame duration in ms of a rate num/den, computed in floating point and
// truncated (30000/1001 gives 33); 0 when either part is 0.
int64_t frameDurationMs(int num, int den) {
    if (num == 0 || den == 0) return 0;
    return static_cast<int64_t>(static_cast<double>(den) / static_cast<double>(num) * 1000.0);
}

// Stores the pair as raw bytes, so getPair must read the same key with the same type.
void setPair(StreamParameter* parameter, int key, int num, int den) {
    const AVIntPair pair{num, den};
    parameter->setValue(key, &pair, sizeof(pair));
}

AVIntPair getPair(const StreamParameter* parameter, int key) {
    // Zeros remain if the key yields nothing, which callers can tell by the zero denominator.
    AVIntPair pair{0, 0};
    parameter->getValue(key, &pair, sizeof(pair));
    return pair;
}

// Both 0/1 and 1/1 count as unset, so square pixels never override another source and are not
// stored.
bool unsetAspect(AVRational r) { return (r.num == 0 || r.num == 1) && r.den == 1; }

// The rotation the player expects (key 35): a "rotate" tag when the demuxer
// wrote one, else the display matrix read the way such a tag was made
// (clockwise degrees in [0, 360)).
bool rotationOf(const AVStream* stream, int& rotation) {
    if (const AVDictionaryEntry* tag = av_dict_get(stream->metadata, "rotate", nullptr, 0)) {
        rotation = std::atoi(tag->value ? tag->value : "0");
        return true;
    }
    const auto* matrix =
        reinterpret_cast<const int32_t*>(av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr));
    if (!matrix) return false;
    // FFmpeg gives counterclockwise degrees from -180 to 180, hence the sign change: -90 becomes
    // 90, and 90 becomes -90 and then 270. A matrix without a valid rotation gives NaN and is
    // treated as having none.
    double angle = av_display_rotation_get(matrix);
    if (std::isnan(angle)) return false;
    angle = -angle;
    if (angle < 0) angle += 360;
    rotation = static_cast<int>(angle);
    return true;
}

} // namespace

// Leaves index and stream untouched when it returns -1. No decoder is asked for, so the chosen
// stream may be one that cannot be decoded; initMediaInfo checks that for video.
int FFDemuxer::findStream(int& index, int mediaType, AVStream*& stream) {
    const int found = av_find_best_stream(mContext, static_cast<AVMediaType>(mediaType), -1, -1, nullptr, 0);
    if (found < 0) return -1;
    stream = mContext->streams[found];
    // Undoes an earlier discard, so a stream that was switched off can be chosen again.
    stream->discard = AVDISCARD_DEFAULT;
    index = found;
    // Segment inputs keep the other streams of the type, and setting 42017 does the same for
    // audio.
    if (mSegmentProtocol) return 0;
    const bool keepAudio = mediaType == AVMEDIA_TYPE_AUDIO && parentInt(42017, 0) != 0;
    if (keepAudio) return 0;
    for (unsigned i = 0; i < mContext->nb_streams; ++i) {
        AVStream* other = mContext->streams[i];
        if (static_cast<int>(i) != found && other->codecpar->codec_type == mediaType) other->discard = AVDISCARD_ALL;
    }
    return 0;
}

int FFDemuxer::initMediaInfo() {
    if (!mContext) return -1;
    mFormatName = mContext->iformat && mContext->iformat->name ? mContext->iformat->name : "";
    mFormatNameText.set(mFormatName);
    // Reset first, so an input without these tags does not keep the positions of an earlier one.
    mMoovPos = 0;
    mMdatPos = 0;
    if (const AVDictionaryEntry* e = av_dict_get(mContext->metadata, "moov_pos", nullptr, 0)) {
        mMoovPos = std::strtoll(e->value, nullptr, 10);
    }
    if (const AVDictionaryEntry* e = av_dict_get(mContext->metadata, "mdat_pos", nullptr, 0)) {
        mMdatPos = std::strtoll(e->value, nullptr, 10);
    }
    const int64_t contextDurationMs = mContext->duration > 0 ? mContext->duration / 1000 : 0;
    // Packet times run from the context's start (getPacketInfo): the
    // duration is where the last stream ends on that timeline.
    const int64_t contextStartMs = mContext->start_time != AV_NOPTS_VALUE ? mContext->start_time / 1000 : 0;

    bool found = false;
    const int types[] = {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO, AVMEDIA_TYPE_SUBTITLE};
    for (const int type : types) {
        int index = -1;
        AVStream* stream = nullptr;
        // Subtitles go through findStream only for its effect on the discard flags: one stream
        // stays enabled and the others are dropped. They get no slot and do not count as found.
        if (findStream(index, type, stream) != 0 || type == AVMEDIA_TYPE_SUBTITLE) continue;
        const int slot = type == AVMEDIA_TYPE_VIDEO ? 0 : 1;
        found = true;
        mStreams[slot] = stream;
        mStreamIndex[slot] = index;
        if (stream->duration != AV_NOPTS_VALUE) {
            // A stream without a start is taken to begin with the container, which makes its
            // offset 0.
            const int64_t start = stream->start_time != AV_NOPTS_VALUE ? toMs(stream->start_time, stream->time_base)
                                                                         : contextStartMs;
            // With a container start of 1400 ms, a stream start of 1480 ms and a stream duration
            // of 10000 ms, the stream ends at 10080 ms. The latest end of the two streams becomes
            // the duration.
            const int64_t total = static_cast<int64_t>(static_cast<double>(stream->duration) * av_q2d(stream->time_base) *
                                                           1000.0 +
                                                       static_cast<double>(start - contextStartMs));
            if (total > mDurationMs) mDurationMs = static_cast<int>(total);
        }
        // The container's own duration serves only while no stream has given one.
        if (mDurationMs < 1 && contextDurationMs > 0) mDurationMs = static_cast<int>(contextDurationMs);

        const AVCodecParameters* par = stream->codecpar;
        // Skips a video stream FFmpeg cannot decode, unless setting 234 is 1, which is also its
        // default. mStreams[0] is already set by then, so the check after the loop can still name
        // the codec.
        if (type == AVMEDIA_TYPE_VIDEO && !avcodec_find_decoder(par->codec_id) && parentInt(234, 1) != 1) {
            stream->discard = AVDISCARD_ALL;
            continue;
        }
        // An existing parameter is kept and filled anew rather than replaced.
        if (!mParameters[slot]) {
            if (type == AVMEDIA_TYPE_AUDIO) {
                mParameters[1] = new AudioParameter();
            } else if (stream->attached_pic.data && stream->attached_pic.size > 0 && stream->nb_frames == 0) {
                // A cover picture: its bytes go to the reader stage.
                auto* cover = new AVBuffer(kBufferMediaInfo);
                cover->fill(stream->attached_pic.data, stream->attached_pic.size, 0);
                AVSource* p = parent();
                // A write that returns 0 takes over the buffer; otherwise it is still ours and is
                // given back. No video parameter is made for a cover, so the input is handled as
                // audio alone.
                if (!p || p->write(cover) != 0) cover->giveBack();
                stream->discard = AVDISCARD_ALL;
            } else if (ffmpeg::FFmpegConvert::convertFFCodecIDToZV(par->codec_id, -1) != -1) {
                mParameters[0] = new VideoParameter();
            }
        }
        // Runs after the duration update above, because initStream falls back to mDurationMs for a
        // stream without a duration of its own.
        if (mParameters[slot]) initStream(mParameters[slot], stream);
    }
    if (mStreams[0] && !mParameters[0] && !mParameters[1]) {
        // The only picture has no decoder here (none in FFmpeg, or outside
        // the codec table): the open fails without a stream.
        noteFailureCause(std::string("no decoder for the video codec ") +
                         avcodec_get_name(mStreams[0]->codecpar->codec_id));
    }
    // Subtitles alone are not enough to open an input.
    if (!found) return -1;

    if (mContext->iformat && (mFormatType == 4 || mFormatType == 5 || mFormatType == 6)) {
        DEMUX_LOGI("is segment protocol");
        mSegmentProtocol = true;
        if (mFormatType == 5) mQashFormatFlag = true;
        // Format 5 sets the flag outright, while format 6 has to ask the demuxer.
        if (mFormatType == 6) mQashFormatFlag = ffmpeg::qash_read_info(mContext, 0, 0, 0, 4) == 1;
    }
    if (!mSegmentProtocol) {
        // With no audio stream chosen, the audio streams present are switched off so that their
        // packets are not delivered.
        if (!mStreams[1]) {
            DEMUX_LOGI("discard unsupported audio stream");
            for (unsigned i = 0; i < mContext->nb_streams; ++i) {
                if (mContext->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
                    mContext->streams[i]->discard = AVDISCARD_ALL;
                }
            }
        }
        if (mStreams[0]) {
            const int videoCodec = mParameters[0] ? mParameters[0]->getIntValue(5, -1) : -1;
            bool ignored = false;
            for (unsigned i = 0; i < mContext->nb_streams; ++i) {
                AVStream* stream = mContext->streams[i];
                if (stream->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) continue;
                // Drops video streams whose codec differs from the chosen one, or all of them when
                // no video parameter exists, as with a cover picture.
                if (!mParameters[0] ||
                    ffmpeg::FFmpegConvert::convertFFCodecIDToZV(stream->codecpar->codec_id, -1) != videoCodec) {
                    stream->discard = AVDISCARD_ALL;
                    ignored = true;
                }
            }
            if (ignored) DEMUX_LOGI("ignore video stream when video stream occupied");
        }
        if (parentInt(295, 0) != 0 && mContext->pb && mContext->duration > 0) {
            const int64_t size = avio_size(mContext->pb);
            // Average rate from size and duration in microseconds: 10000000 bytes over 40000000 us
            // give 2000000 bits per second.
            if (size > 0) mContext->bit_rate = size * 8 * 1000000 / mContext->duration;
        }
    }
    // Comes after the loop because the gear thresholds are capped by the final duration.
    if (mPreloadGearEnabled) calculatePreloadGearCount();
    if (mFormatType == 5 || mFormatType == 6) {
        sendParameter(3001, 0, "dash", 0.0f);
    } else if (mFormatType == 1) {
        sendParameter(3001, 0, "mp4", 0.0f);
    }
    return 0;
}

// Fills a new or reused parameter, so values that may be absent are mostly written as defaults. A
// null argument is ignored and still returns 0.
int FFDemuxer::initStream(StreamParameter* parameter, AVStream* stream) {
    if (!parameter || !stream) return 0;
    const AVCodecParameters* par = stream->codecpar;
    const bool audio = par->codec_type == AVMEDIA_TYPE_AUDIO;
    const bool video = par->codec_type == AVMEDIA_TYPE_VIDEO;

    parameter->setIntValue(5, ffmpeg::FFmpegConvert::convertFFCodecIDToZV(par->codec_id, -1));
    parameter->setIntValue(3, stream->index);
    parameter->setStrong(1085, Strong<RefStr>(new RefStr(avcodec_get_name(par->codec_id))));
    if (par->extradata && par->extradata_size > 0) {
        parameter->fill(par->extradata, par->extradata_size, 0);
    } else {
        // Clears the codec data left from an earlier fill of the same parameter.
        parameter->setSize(0);
    }

    // 1024 samples stand in when the codec gives no frame size; the AAC and FLAC steps below may
    // correct that.
    int frameSize = par->frame_size > 0 ? par->frame_size : 1024;
    AVRational frameRate{0, 0};
    if (audio) {
        parameter->setIntValue(52, par->format);
        parameter->setIntValue(65, par->sample_rate);
        parameter->setIntValue(54, par->ch_layout.nb_channels);
        // Audio keeps its frame rate as sample rate over samples per frame: 48000/1024, which
        // gives a duration of 21 ms after truncation.
        setPair(parameter, 39, par->sample_rate, frameSize);
        parameter->setInt64Value(76, static_cast<unsigned long long>(frameDurationMs(par->sample_rate, frameSize)));
    } else if (video) {
        parameter->setIntValue(15, par->width);
        parameter->setIntValue(16, par->height);
        parameter->setIntValue(34, ffmpeg::FFmpegConvert::convertFFPixToZV(par->format, -1));
        parameter->setIntValue(205, par->color_space);
        parameter->setIntValue(206, par->color_primaries);
        parameter->setIntValue(207, par->color_trc);
        // Any order other than progressive gives 1, an unknown one included.
        parameter->setIntValue(25270, par->field_order != AV_FIELD_PROGRESSIVE ? 1 : 0);
        // The container's aspect ratio goes first and the codec's is the fallback. If both are
        // unset, key 241 is not written.
        AVRational aspect = stream->sample_aspect_ratio;
        if (unsetAspect(aspect)) aspect = par->sample_aspect_ratio;
        if (!unsetAspect(aspect)) setPair(parameter, 241, aspect.num, aspect.den);
        frameRate = av_guess_frame_rate(mContext, stream, nullptr);
        setPair(parameter, 39, frameRate.num, frameRate.den);
        parameter->setInt64Value(76, static_cast<unsigned long long>(frameDurationMs(frameRate.num, frameRate.den)));
        const int spherical = parentInt(25018, 3);
        // The default of 3 leaves the choice to the "spherical" tag; any other value overrides the
        // file.
        if (spherical != 3) {
            parameter->setIntValue(144, spherical);
        } else if (mContext) {
            const AVDictionaryEntry* e = av_dict_get(mContext->metadata, "spherical", nullptr, 0);
            if (e && e->value && (std::strcmp(e->value, "true") == 0 || std::strcmp(e->value, "1") == 0)) {
                parameter->setIntValue(144, 1);
            }
        }
        int rotation = 0;
        if (rotationOf(stream, rotation)) parameter->setIntValue(35, rotation);
    }

    int profile = par->profile;
    const bool aac = par->codec_id == AV_CODEC_ID_AAC || par->codec_id == AV_CODEC_ID_AAC_LATM;
    if (aac && profile <= FF_PROFILE_UNKNOWN && par->extradata && par->extradata_size > 0) {
        // The first five bits of the AAC configuration hold the object type, and FFmpeg's profile
        // numbers are one lower: 0x12 >> 3 is 2, giving 1 for AAC LC, and type 5 gives 4 for
        // HE-AAC.
        profile = (par->extradata[0] >> 3) - 1;
        DEMUX_LOGI("audio obj type : %d", profile);
        if ((profile == FF_PROFILE_AAC_HE || profile == FF_PROFILE_AAC_HE_V2) && parentInt(25105, 0) != 0 &&
            parentInt(25022, 0) == 0) {
            DEMUX_LOGI("enable he aac ffmpeg codec workaround");
            if (AVSource* p = parent()) p->setIntValue(837, 1);
        }
        if (mEnableVC2HEAACV2SampleNumberAdapter && profile == FF_PROFILE_AAC_HE_V2 && par->frame_size <= 0) {
            // An HE-AAC v2 frame comes out as 2048 samples, so the rate and duration written above
            // with 1024 are replaced: at 44100 Hz, 46 ms in place of 23.
            frameSize = 2048;
            setPair(parameter, 39, par->sample_rate, frameSize);
            parameter->setInt64Value(76, static_cast<unsigned long long>(frameDurationMs(par->sample_rate, frameSize)));
        }
    }
    if (par->codec_id == AV_CODEC_ID_FLAC && par->frame_size == 0 && par->extradata && par->extradata_size >= 2) {
        // The minimum block size opens the stream information block.
        frameSize = std::max(1024, (par->extradata[0] << 8) | par->extradata[1]);
        DEMUX_LOGI("flac min frame size:%d", frameSize);
        setPair(parameter, 39, par->sample_rate, frameSize);
        parameter->setInt64Value(76, static_cast<unsigned long long>(frameDurationMs(par->sample_rate, frameSize)));
    }

    parameter->setIntValue(139, par->bits_per_raw_sample);
    parameter->setIntValue(140, par->bits_per_coded_sample);
    parameter->setIntValue(43, par->level);
    parameter->setIntValue(36, profile);
    // The codec's own value, which may be 0, and not the substitute used for the duration.
    parameter->setIntValue(74, par->frame_size);
    parameter->setIntValue(265, static_cast<int>(stream->nb_frames));
    parameter->setIntValue(141, par->block_align);
    parameter->setInt64Value(44, static_cast<unsigned long long>(par->bit_rate));
    setPair(parameter, 41, stream->time_base.num, stream->time_base.den);
    // getCalibrationSeekTime reads this start back from key 48 and adds it to seek times. An
    // unknown or negative start becomes 0 and so shifts nothing.
    const int64_t startMs =
        stream->start_time != AV_NOPTS_VALUE && stream->start_time > 0 ? toMs(stream->start_time, stream->time_base) : 0;
    parameter->setInt64Value(48, static_cast<unsigned long long>(startMs));
    // Without a duration of its own, the stream gets the one known so far for the whole input.
    const int64_t durationMs = stream->duration != AV_NOPTS_VALUE && stream->duration > 0
                                   ? toMs(stream->duration, stream->time_base)
                                   : mDurationMs;
    parameter->setInt64Value(51, static_cast<unsigned long long>(durationMs));

    if (audio) {
        sendParameter(6, static_cast<int>(par->bit_rate), nullptr, 0.0f);
    } else if (video) {
        // Passes the codec setup data to the parent only when setting 25202 is 0; the default of 1
        // skips it.
        if (parentInt(25202, 1) == 0 && par->extradata && par->extradata_size > 0) {
            AVSource* p = parent();
            if (p && p->setValue(551, par->extradata, static_cast<unsigned long>(par->extradata_size)) == 0) {
                DEMUX_LOGI("initStream set spsppsInfo");
            }
        }
        // Stays 0 when FFmpeg cannot tell the frame rate, which also avoids a division by zero.
        const float fps = frameRate.num != 0 && frameRate.den != 0
                              ? static_cast<float>(frameRate.num) / static_cast<float>(frameRate.den)
                              : 0.0f;
        sendParameter(3, 0, nullptr, fps);
        // Stores the bare pointer, null when there is no such data. The memory belongs to the
        // stream, so the value must not be used after the context is closed.
        parameter->setPtrValue(
            799, reinterpret_cast<long>(av_stream_get_side_data(stream, AV_PKT_DATA_DOVI_CONF, nullptr)));
        sendParameter(5, static_cast<int>(par->bit_rate), nullptr, 0.0f);
        if (parentInt(1207, 0) == 1) {
            if (par->extradata && par->extradata_size > 0) {
                // Looks for the literal letters "hvcC" at the start of the codec data. If setting
                // 1207 is 1 but there is no codec data, key 1206 keeps its former value.
                const bool hvcc = par->codec_id == AV_CODEC_ID_HEVC && par->extradata_size >= 4 &&
                                  std::memcmp(par->extradata, "hvcC", 4) == 0;
                if (AVSource* p = parent()) p->setIntValue(1206, hvcc ? 1 : 0);
            }
        } else if (AVSource* p = parent()) {
            p->setIntValue(1206, 0);
        }
        DEMUX_LOGI("initStream width:%d, height:%d, color_space:%d color_primaries:%d color_trc:%d", par->width,
                   par->height, par->color_space, par->color_primaries, par->color_trc);
    }
    return 0;
}

// A null parameter gives an empty object. Numbers that were never set appear as -1, while a
// missing codec name leaves its key out.
Json::Value FFDemuxer::fillStreamInfo(const StreamParameter* parameter) const {
    Json::Value info(Json::objectValue);
    if (!parameter) return info;
    info["KeyIsStreamIndexSI"] = parameter->getIntValue(3, -1);
    info["KeyIsStreamTypeSI"] = parameter->getIntValue(2, -1);
    Strong<RefStr> name;
    if (parameter->getStrong(1085, name) == 0 && name && name->text()) info["KeyIsCodecNameSTR"] = name->text();
    info["KeyIsStreamDurtionS64I"] = static_cast<Json::Int64>(parameter->getInt64Value(51, static_cast<unsigned long long>(-1)));
    info["KeyIsRotationSI"] = parameter->getIntValue(35, -1);
    const AVIntPair rate = getPair(parameter, 39);
    // Integer division drops the fraction: 30000/1001 shows as 29, and audio at 44100/1024 as 43.
    info["KeyIsFrameRateST"] = rate.den != 0 ? rate.num / rate.den : -1;
    info["KeyIsBitrateS64I"] = static_cast<Json::Int64>(parameter->getInt64Value(44, static_cast<unsigned long long>(-1)));
    info["KeyIsWidthSI"] = parameter->getIntValue(15, -1);
    info["KeyIsHeightSI"] = parameter->getIntValue(16, -1);
    info["KeyIsSampleRateSI"] = parameter->getIntValue(65, -1);
    info["KeyIsChannelsSI"] = parameter->getIntValue(54, -1);
    return info;
}

// Takes no lock itself, so a caller with a shared context must hold it. A null context or one
// without tracks gives an empty string.
std::string FFDemuxer::trackInfoOf(const AVFormatContext* ctx) {
    Json::Value tracks(Json::arrayValue);
    for (unsigned p = 0; ctx && p < ctx->nb_programs; ++p) {
        const AVProgram* program = ctx->programs[p];
        if (program->nb_stream_indexes == 0 || !program->metadata) continue;
        const AVDictionaryEntry* total = av_dict_get(program->metadata, "mediatrack_total", nullptr, 0);
        const long count = total && total->value ? std::strtol(total->value, nullptr, 10) : 0;
        // Programs without a positive track total are passed over, and the first one that has it
        // is the only one listed.
        if (count <= 0) continue;
        for (long j = 0; j < count; ++j) {
            const std::string key = "mediatrack_" + std::to_string(j);
            const AVDictionaryEntry* entry = av_dict_get(program->metadata, key.c_str(), nullptr, 0);
            // A missing entry leaves a hole but does not renumber the rest: with a total of 3 and
            // no "mediatrack_1", the indexes are 0 and 2.
            if (!entry) continue;
            Json::Value track(Json::objectValue);
            track["index"] = static_cast<Json::Int64>(j);
            track["media_track_info"] = entry->value ? entry->value : "";
            tracks.append(track);
        }
        break;
    }
    if (tracks.empty()) return std::string();
    return utils::compactJsonText(tracks);
}

void FFDemuxer::getStreamTrackInfo() {
    std::string text;
    {
        DemuxReadLock lock(mContextLock);
        // The text is built under the lock, as it reads the context's programs, and stored after
        // the lock is released. switchStream calls this last, so the text follows the switch.
        text = trackInfoOf(mContext);
    }
    mTrackInfo = text;
    mTrackInfoText.set(mTrackInfo);
    DEMUX_LOGI("media track info:%s", mTrackInfo.c_str());
}

int FFDemuxer::streamDiscard(int index) const {
    DemuxReadLock lock(mContextLock);
    // -1 stands for no context or an index out of range. A stream picked by findStream reads 0
    // (AVDISCARD_DEFAULT), and one left out reads 48 (AVDISCARD_ALL).
    if (!mContext || index < 0 || static_cast<unsigned>(index) >= mContext->nb_streams) return -1;
    return mContext->streams[index]->discard;
}

// Hands out the text of the last refresh without touching the context; both arguments are ignored.
const char* FFDemuxer::getStreamTrackInfo(void*, int) const { return mTrackInfoText.get(); }

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
