#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/net/LoopbackServer.h"

namespace zvtest {

// One live address whose video and audio are served as two inputs, on
// 127.0.0.1: "<path>?...only_video=1..." answers with the video FLV file and
// "...only_audio=1..." with the audio one (404 for anything else). Requests
// of each kind can be scripted to misbehave, one reply after the other.
//
// Live mode paces the FLV tags at real time on a clock that starts with the
// first request: a request gets the file's header and codec configuration
// and then the tags from the live edge on (video: from the key frame at or
// before it). Otherwise each request gets the whole file at once. Bodies
// are chunked, one chunk per tag; every answer closes its connection.
class AvphSplitServer {
public:
    enum class Input { kVideo, kAudio };

    struct Reply {
        enum class Kind {
            kServe,    // the tags to the end of the file, then the body's end
            kNotFound, // 404
            kSilent,   // reads the request, never answers
            kStall,    // the tags before untilMs, then nothing (the connection stays)
            kCut,      // the tags before untilMs, then closes without ending the body
        };
        Kind kind = Kind::kServe;
        int64_t untilMs = 0; // media time (file time) for kStall and kCut
        int64_t shiftMs = 0; // added to the timestamps of the tags sent
    };

    struct Request {
        Input input;
        std::string target;                         // path and query as requested
        std::map<std::string, std::string> headers; // names in lower case
    };

    // False from ok() when a file cannot be read as FLV or the server cannot listen.
    AvphSplitServer(const std::string& videoFlv, const std::string& audioFlv, bool live);
    ~AvphSplitServer();
    AvphSplitServer(const AvphSplitServer&) = delete;
    AvphSplitServer& operator=(const AvphSplitServer&) = delete;

    bool ok() const { return mOk; }
    int port() const;
    // "http://127.0.0.1:<port><path>".
    std::string url(const std::string& path = "/live") const;

    // The replies of the next requests of that input, in order; kServe after them.
    void script(Input input, std::vector<Reply> replies);

    std::vector<Request> requests() const;
    size_t requestCount(Input input) const;
    // Waits until at least n requests of the input arrived.
    bool waitForRequests(Input input, size_t n, std::chrono::milliseconds timeout) const;

    // Stops serving: held connections are released and every thread joined.
    void stop();

private:
    struct Tag {
        size_t offset; // of the tag header in the file
        size_t size;   // header, data and the trailing size word
        uint8_t type;  // 8 audio, 9 video, 18 script
        int64_t timeMs;
        bool key;    // a video key frame (every audio tag counts as one)
        bool config; // codec configuration or script data, sent ahead of any start
    };
    struct Stream {
        std::string bytes;
        size_t headerSize = 0; // file header and the first size word
        std::vector<Tag> tags;
    };

    static bool parse(const std::string& file, Stream* out);
    void serve(yqntest::Connection& connection);
    void send(yqntest::Connection& connection, const Stream& stream, const Reply& reply);

    const bool mLive;
    bool mOk = false;
    Stream mStreams[2]; // [Input]
    mutable std::mutex mMutex;
    mutable std::condition_variable mCond;
    std::vector<Reply> mScripts[2];
    std::vector<Request> mRequests;
    bool mClockStarted = false;
    std::chrono::steady_clock::time_point mEpoch;
    std::unique_ptr<yqntest::LoopbackServer> mServer; // last: stops before the rest goes
};

} // namespace zvtest
