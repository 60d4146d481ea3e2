#pragma once

// The table of our input formats (demuxers), by name. Stock FFmpeg cannot
// register outside demuxers: ours are AVInputFormats we define, found by
// name here before FFmpeg's and probed before FFmpeg's own probing
// (zv_avformat_open_input). Two optional members extend a format; the
// queries below answer their defaults for any other format.

#include <cstdint>

extern "C" {
#include <libavformat/avformat.h>
}

namespace zvplatform {
namespace ffext {

struct ZvInputFormat {
    const AVInputFormat* format; // ours, with a unique name
    // Milliseconds cached ahead for a stream (flag as the caller passes it).
    int64_t (*read_cache_timestamp)(AVFormatContext* s, int stream_index, int flag);
    // Ends automatic range reading after the range in progress.
    int (*close_auto_range_read)(AVFormatContext* s);
};

constexpr int kZvInputFormatSize = static_cast<int>(sizeof(ZvInputFormat));

// Makes the format selectable by name and probing. 0 when registered (also
// for the same record again); AVERROR(EINVAL) for a null record or format,
// a size other than kZvInputFormatSize or a format without a name;
// AVERROR(EEXIST) when another record holds the name. The record is kept
// by address.
int zv_register_input_format(const ZvInputFormat* desc, int size);
// Gives a format that its user names directly (not selectable by name or
// probing here) the extension members of the record: the queries below
// reach them. 0 when attached (also for the same record again);
// AVERROR(EINVAL) for a null record or format or a size other than
// kZvInputFormatSize; AVERROR(EEXIST) when another record holds the format.
// The record is kept by address.
int zv_attach_input_format_extensions(const ZvInputFormat* desc, int size);
// Ours by name, else FFmpeg's (av_find_input_format); null when neither.
const AVInputFormat* zv_find_input_format(const char* name);
// Our record of a format, null for FFmpeg's own.
const ZvInputFormat* zv_input_format_of(const AVInputFormat* fmt);
// Whether the format carries an extension member.
bool zv_input_format_has_extension(const AVInputFormat* fmt);
// Runs our formats' probes: the best positive score (into *score when not
// null), null when none scores.
const AVInputFormat* zv_probe_input_format(const AVProbeData* pd, int* score);

// The extension queries on an opened context: the format's member when it
// has one, else the default (0).
int64_t av_read_cache_timestamp(AVFormatContext* s, int stream_index, int flag);
int av_close_auto_range_read(AVFormatContext* s);

// What a demuxer of ours answers instead of 0 without a packet: FFmpeg
// reads again (libavformat's own FFERROR_REDO).
constexpr int kZvErrorRedo = FFERRTAG('R', 'E', 'D', 'O');

} // namespace ffext
} // namespace zvplatform
