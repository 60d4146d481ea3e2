#pragma once

// What a medium holds, read with libavformat apart from the engine: the
// public API answers only the duration and the picture size, and a failed
// open only with a code. The probe names the container, each stream's codec
// (and whether the engine's decoders take it), sizes and rates, and the
// reason a source cannot be opened.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace zvplay {

struct StreamInfo {
    // kOther: a stream the engine does not play (subtitles, data,
    // attachments, a cover picture); `type` says which.
    enum class Kind { kVideo, kAudio, kOther } kind = Kind::kOther;
    std::string type;      // "video", "audio", "subtitle", "data", "attachment", "cover picture", "unknown"
    std::string codec;     // FFmpeg's short name, "h264"
    std::string codecLong; // its long name
    bool decodable = false; // one of the codecs the engine decodes
    int width = 0;
    int height = 0;
    int rotation = 0;      // the display matrix's turn, degrees clockwise in [0, 360)
    double fps = 0;        // average frame rate; 0 when unknown
    int sampleRate = 0;
    int channels = 0;
    int64_t startMs = 0;   // first timestamp, from the start of the container
};

struct MediaInfo {
    bool opened = false;
    int error = 0;              // FFmpeg's error of a failed open
    std::string recognisedAs;   // a failed open: the format the first bytes look like
    bool unrecognised = false;  // a failed open of a file: no format recognises its content
    bool network = false;       // an http(s) source
    bool certificateRejected = false; // https: the handshake fails only with verification
    std::string certificateFault; // the check the certificate fails, in the verifier's words
    std::string container;      // FFmpeg's short name, "mov,mp4,m4a,3gp,3g2,mj2"
    std::string containerLong;  // "QuickTime / MOV"
    int64_t durationMs = -1;    // -1 when unknown (a live stream)
    std::vector<StreamInfo> streams;

    // The first stream of that kind, or null.
    const StreamInfo* first(StreamInfo::Kind kind) const;
};

// Whether the engine's decoders take the FFmpeg codec id.
bool engineDecodes(int codecId);

// Opens `source` (a path or an http(s) URL), reads its stream information
// and closes it, within `timeoutMs` and until `*cancel` turns true. A failed
// open leaves `error` and what else can be learnt of the source. With a
// `loaderAddress` (the engine's mdl:// address of the URL) the bytes come
// through the engine's media data loader, from its cache where it holds
// them, and the loader must be running until the probe returns.
MediaInfo probeMedia(const std::string& source, int timeoutMs, const std::atomic<bool>* cancel,
                     const std::string& loaderAddress = std::string());

// The lines that say what a source holds ("container: ...", then one line
// per stream: "video: ...", "audio: ...", "subtitle: ...", the streams the
// engine does not play marked).
std::vector<std::string> describeMedia(const MediaInfo& info);

// Why the probe could not open the source, in words; empty when it opened.
std::string describeProbeFailure(const MediaInfo& info);

// What the probe says of a source the engine could not play: codecs the
// engine does not decode, or why the source cannot be opened.
std::vector<std::string> probeCauses(const MediaInfo& info);

// "m:ss.t", or "h:mm:ss.t" from an hour on; rounded to the nearest tenth.
std::string clockText(int64_t ms);

// Whether a play that reached `reachedMs` ended more than a second before
// the `announcedMs` its container announced (unknown: 0 or less).
bool endedShort(int64_t reachedMs, int64_t announcedMs);

} // namespace zvplay
