#pragma once

// drevo: the input format of low-latency live streams offered in several
// bitrates. The player hands it an in-memory manifest ("mem://drevo..."),
// which lists one live FLV URL per bitrate (a representation). One
// representation is open at a time in a nested format context; its audio
// and video become the outer context's streams (each representation opened
// gets an outer video stream of its own, the audio stream is shared). The
// player's live ABR table decides switches during reading; a switch reopens
// the stream at the last key-frame time ("abr_pts" in the URL) and drops the
// overlap until audio and video are continuous again. Every switch is
// reported to the table as a DREVOSwitchInfo_t.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct AVFormatContext;
struct AVInputFormat;
struct AVPacket;
struct AVStream;

namespace com {
namespace xq {
namespace zvm {
namespace ffmpeg {

// The switch record handed to the table's switch callback, in the field
// order the player reads (player/AVAbrTables.h has the same layout).
struct DREVOSwitchInfo_t {
    int32_t identifier;           // from the probe callback
    int32_t switch_count;
    char source_resolution[16];   // old quality type, zero-terminated, cut to fit
    int32_t source_bitrate;
    char target_resolution[16];   // new quality type, zero-terminated, cut to fit
    int32_t target_bitrate;
    int32_t result;               // the open's result
    int64_t start_time;           // µs of the wall clock, 0 when not used
    int64_t switch_cost;          // ms
    int64_t close_io_cost;        // ms, -1 when not measured
    int64_t find_stream_info_cost; // ms, -1 when the open failed
    int64_t video_pts_gap;        // ms
};
static_assert(offsetof(DREVOSwitchInfo_t, start_time) == 56, "the player's record layout");
static_assert(offsetof(DREVOSwitchInfo_t, switch_cost) == 64, "the player's record layout");
static_assert(sizeof(DREVOSwitchInfo_t) == 96, "the player's record layout");

// The live ABR decision record of the predicted-bitrate callback.
struct DrevoAbrResult {
    int bitrate;
    int flag; // 1: switch now, also outside a key frame
};

// The live ABR callback table as the player lays it out ("abr" option).
struct DrevoLiveAbrTable {
    // Answers a bitrate; may write an identifier and a new parameter text
    // (av_malloc'd, the demuxer frees it). Stream and packet may be null.
    int (*probeBitrate)(uint64_t handle, const AVStream* stream, const AVPacket* packet, int current, int* outValue,
                        char** outParams);
    int (*probeStartupBitrate)(uint64_t handle, int current);
    void (*updateInfo)(uint64_t handle, int* bitrates, int count, int segmentMs);
    void (*getPredictedBitrate)(uint64_t handle, const AVStream* stream, const AVPacket* packet, int current,
                                int mode, int64_t timeMs, DrevoAbrResult* result);
    void (*switchDidPerform)(uint64_t handle, DREVOSwitchInfo_t* info);
    void (*notifyPacket)(uint64_t handle, const AVStream* stream, const AVPacket* packet, int bitrate);
};

// The input format ("drevo").
const AVInputFormat* drevo_input_format();
// Makes "drevo" selectable by name and probing (once; ff_onload does it).
// 0 or the registry's error.
int registerDrevoFormat();

// One manifest entry.
struct DrevoManifestEntry {
    std::string url; // backslashes removed
    std::string qualityType;
    std::string codec;
    std::string format;
    int id = 0;
    int bitrate = 0;
    int hidden = 0;
    int adaptive = 0;
    int defaultSelect = 0;
};

// What the manifest says.
struct DrevoManifest {
    int gopDuration = 0;  // s
    int defaultIndex = 0; // an entry's "defaultSelect" overrides it
    int curPlayCount = 0;
    int64_t defaultAbrPts = 0;
    bool hasDefaultAbrPts = false; // the key was present (its value may be unset)
    std::vector<DrevoManifestEntry> entries;
};

// Parses a manifest text (any bytes; need not be terminated). 0 with at
// least one entry; AVERROR_INVALIDDATA for an empty list, no entries or an
// entry without a URL.
int drevo_parse_manifest(const char* text, size_t size, DrevoManifest* out);

// The request URL: "abr_pts=<pts>" (and "&" params when not empty), or the
// params alone for AV_NOPTS_VALUE, joined with "?" when ".flv" ends the URL
// and with "&" otherwise. A URL without ".flv" (or with no suffix to add)
// stays unchanged.
std::string url_with_abr_pts(const char* url, int64_t pts, const char* params);

// The index of the bitrate nearest `wanted` (the first on ties), -1 for none.
int drevo_nearest_index(const int* bitrates, int count, int wanted);

} // namespace ffmpeg
} // namespace zvm
} // namespace xq
} // namespace com
