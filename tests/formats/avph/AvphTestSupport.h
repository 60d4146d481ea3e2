#pragma once

// What the avph tests share: FFmpeg set up once for this process with a
// scripted resolver, and opening and reading an avph context.

#include <atomic>
#include <map>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

namespace avphtest {

// Host names the scripted resolver knows: an IPv4 answer, an IPv6 answer,
// a failure; any other name never gets an answer.
constexpr const char* kV4Host = "v4.avph.test";   // 127.0.0.1
constexpr const char* kV6Host = "v6.avph.test";   // ::1
constexpr const char* kFailHost = "fail.avph.test";

// Runs ff_onload with the scripted resolver (once per process).
void setUpFFmpeg();

// Every look-up started so far: (opaque, host).
std::vector<std::pair<long, std::string>> lookups();
// Look-ups started and not yet freed.
int openLookups();

// An interrupt callback over a flag.
int interruptFlag(void* opaque);

// One packet as read from the merged context.
struct Packet {
    int stream;
    AVMediaType type;
    int64_t dts;
    bool key;
    bool discontinuity;
};

// Opens the URL with the avph format and the options; the context (or
// null) in *ctx. `interrupt` (may be null) becomes the interrupt flag.
int openAvph(AVFormatContext** ctx, const std::string& url, const std::map<std::string, std::string>& options,
             std::atomic<int>* interrupt = nullptr);
// Reads until an error or `limit` packets; the error that ended it (0 at the limit).
int readPackets(AVFormatContext* ctx, std::vector<Packet>* out, size_t limit = 1u << 20);

} // namespace avphtest
