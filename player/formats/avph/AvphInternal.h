#pragma once

// The avph demuxer's context, its inputs and the rules it decides by. The
// rules are plain functions so that they can be checked on their own.

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

namespace com {
namespace xq {
namespace zvm {
namespace player {

// ------------------------------------------------------------------ state

// The timing an input is created with; a reopened input takes over the
// values of the one it replaces.
struct AvphTiming {
    int64_t baseDts = 0;
    int64_t lastDts = 0;
    int64_t curDts = 0;
    int64_t timeMs = 0; // when the input's next packet is due
    int reopen = 0;
};

struct AvphNode {
    AVPacket* pkt;
    AvphNode* next;
};

// A packet list; every user holds the lock that guards it.
struct AvphQueue {
    AvphNode* head = nullptr;
    AvphNode* tail = nullptr;
    int count = 0;
};

// Frees every packet of the list and empties it.
void avph_queue_free(AvphQueue* q);

// One of the two inputs. Fields without a note belong to the reader thread
// (read_header, read_packet, close); the input's thread writes the open
// results before it signals the context's condition, and the first-packet
// records, which are atomic.
struct AvphInput {
    AVFormatContext* owner = nullptr;
    AVFormatContext* nested = nullptr; // the input's thread, then close after the join
    std::mutex mutex;                  // guards queue
    std::string url;
    int video = 0; // 1 video, 0 audio
    int started = 0;
    std::atomic<int> openResult{-1};
    int streamIndex = -1; // of the nested stream read
    AVRational timeBase{0, 1};
    int streamInfoLogged = 0;
    AvphTiming timing;
    int64_t openCostUs = 0;
    int64_t infoCostUs = 0;
    int consumed = 0;
    int handed = 0; // packets at the queue's head left by the input this one replaced
    std::atomic<int> firstRead{0};
    std::atomic<int64_t> firstWallUs{0};
    std::atomic<int64_t> firstDts{0};
    std::atomic<int> stop{0};
    std::atomic<int> error{0};
    std::atomic<int> queued{0}; // rises only after the packet is in the queue
    AvphQueue queue;
};

// What the context's lock guards.
struct AvphShared {
    std::mutex mutex;
    std::condition_variable cond;
    int opened = 0;
    int expected = 0;
    int abort = 0;
    // The queues of inputs closed for a reopen, handed to their replacements.
    AvphQueue handover[2]; // [1] video, [0] audio
};

struct AvphContext {
    const AVClass* av_class;
    char* base_url;
    AVIOInterruptCB interrupt;
    int stream_count;
    int video_running;
    int audio_running;
    AvphInput* video;
    AvphInput* audio;
    int video_stream_index;
    int audio_stream_index;
    pthread_t audio_thread;
    pthread_t video_thread;
    AvphShared* shared;
    // options
    char* audio_query;
    char* video_query;
    char* allowed_extensions;
    uint64_t aptr;
    uint64_t avio_opts;
    AVDictionary* open_opts;
    int timeout;
    int max_av_diff;
    int exit_when_too_large_av_diff;
    int enable_auto_reopen;
    int video_probesize;
    int video_max_analyze_duration;
    int audio_probesize;
    int audio_max_analyze_duration;
    int open_video_first;
    int reopen_video_diff_threshold;
    int read_retry_count;
    int read_error_exit;
    int read_error_reopen;
    int dns_parse_enable;
    int dns_parse_timeout;
    int closed;
};

// ------------------------------------------------------------------ URLs

// The URL of one input: the base URL, "&" when it has a '?' before its last
// character, else "?", then the query. Never cut.
std::string avph_stream_url(const char* base, const char* query);
// The URL with one more query parameter: "&" when it has a '?', else "?".
std::string avph_append_param(const std::string& url, const char* param);

struct AvphUrlParts {
    std::string proto;
    std::string host; // as written, with the brackets of an IPv6 literal
    int port = -1;    // -1 when the URL names none
    std::string path; // from the first '/', '?' or '#' after the host
};
// False for a URL without "scheme://" or without a host.
bool avph_split_url(const char* url, AvphUrlParts* out);
// Whether the host is taken as an address (no look-up): a dotted IPv4
// address, or a bracketed host of at most 6 or at least 16 characters.
bool avph_host_is_address(const char* host);
// The URL with the host replaced by the address (bracketed when it is an
// IPv6 address); the port only when it is within 1..65535.
std::string avph_address_url(const AvphUrlParts& parts, const char* address);
// The request headers with "Host: <host>" added after the old ones.
std::string avph_host_headers(const char* oldHeaders, const char* host);
// The names of the headers of a header block, for logs ("A, B").
std::string avph_header_names(const char* headers);

// What a look-up ended with: positive (the URL was rewritten), 0 (no
// look-up, no resolver, or interrupted), kAvphDnsTimedOut, or the
// resolver's failure.
constexpr int kAvphDnsTimedOut = -3;
// Resolves the URL's host through the player's resolver (polled every
// 30 ms for at most timeoutUs) unless it is an address already. On an
// answer: *newUrl is the URL with the address, and *opts gets the "Host"
// header and "verifyhost" of the host name.
int avph_resolve(void* logctx, const char* url, uint64_t aptr, int64_t timeoutUs, const AVIOInterruptCB* cb,
                 std::string* newUrl, AVDictionary** opts);

// ------------------------------------------------------------------ merge rules

enum AvphKind : int { kAvphNone = -1, kAvphAudio = 0, kAvphVideo = 1 };

struct AvphPickState {
    bool running = false;    // a thread was started for the input
    bool hasPackets = false; // its queue is not empty
    int64_t timeMs = 0;
    bool firstRead = false; // its thread has read a packet
    bool consumed = false;
};
// The input to take the next packet from. `previous` is the choice of an
// earlier pass of the same read (kAvphNone on the first).
AvphKind avph_choose(const AvphPickState& video, const AvphPickState& audio, AvphKind previous);

struct AvphLagState {
    bool started = false;
    bool consumed = false;
    int64_t baseDts = 0;
    int64_t curDts = 0;
};
// The input that lags when the distance between the inputs is beyond
// maxDiff, else kAvphNone.
AvphKind avph_lagging(const AvphLagState& video, const AvphLagState& audio, int64_t maxDiff);

enum AvphGate : int { kAvphDeliver, kAvphDrop, kAvphDeliverMarked };
// What happens to a packet of a video input that has not delivered yet.
AvphGate avph_video_gate(int64_t lastDts, int64_t dts, bool key, int64_t threshold);

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
