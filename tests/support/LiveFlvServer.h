#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/net/LoopbackServer.h"

namespace zvtest {

// A live FLV server for tests on 127.0.0.1: each rendition is an FLV file
// (H.264 and AAC, GOPs of gopMs) that plays as an endless live stream, the
// file repeated with its timestamps continued. "/live/<name>.flv" answers
// from the key frame at or before the query's "abr_pts" (ms of the live
// timeline; from its start without one), cut at tag boundaries (chunked;
// the end of a stream is the last chunk), with the
// codec headers first, paced at `pace` times real time (0: as fast as the
// client reads). "only_video=1" and "only_audio=1" serve one kind of tags.
// Per-request faults are queued by rendition. Every response closes its
// connection; stop() (or the destructor) ends all of them.
class LiveFlvServer {
public:
    struct Fault {
        enum Kind {
            kNotFound,   // 404
            kSilent,     // reads the request, never answers
            kCloseAfter, // 200 and `bytes` bytes of the stream, then closes
            kDelay,      // answers after `delay`
        };
        Kind kind;
        size_t bytes = 0;
        std::chrono::milliseconds delay{0};
    };

    struct Request {
        std::string rendition; // "" when the path names none
        std::string target;    // path and query
        std::map<std::string, std::string> query;
    };

    explicit LiveFlvServer(double pace = 1.0);
    ~LiveFlvServer();
    LiveFlvServer(const LiveFlvServer&) = delete;
    LiveFlvServer& operator=(const LiveFlvServer&) = delete;

    bool listening() const { return mServer && mServer->ok(); }
    // Parses the FLV file; false when it cannot be read or holds no key frame.
    bool addRendition(const std::string& name, const std::string& flvFile, int gopMs = 1000);
    // "http://127.0.0.1:<port>/live/<name>.flv".
    std::string url(const std::string& name) const;
    void setPace(double pace);
    // Responses end (the connection closes) at this live time; -1: never.
    void setEndMs(int64_t endMs);
    void queueFault(const std::string& rendition, const Fault& fault);

    std::vector<Request> requests() const;
    bool waitForRequests(size_t n, std::chrono::milliseconds timeout) const;
    // The length of one pass of a rendition's file on the live timeline.
    int64_t loopMs(const std::string& name) const;

    void stop();

private:
    struct Tag {
        uint8_t type; // 8 audio, 9 video, 18 script
        bool key;
        int64_t ts;
        std::string bytes; // tag header and data, no trailing size
    };
    struct Rendition {
        std::vector<Tag> headers; // script and codec headers
        std::vector<Tag> media;
        int64_t loopMs = 0;
    };

    void serve(yqntest::Connection& connection);
    void stream(yqntest::Connection& connection, const Rendition& rendition, int64_t abrPts, bool video,
                bool audio, size_t closeAfter);

    mutable std::mutex mMutex;
    mutable std::condition_variable mCond;
    double mPace;
    int64_t mEndMs = -1;
    std::map<std::string, std::shared_ptr<const Rendition>> mRenditions;
    std::map<std::string, std::deque<Fault>> mFaults;
    std::vector<Request> mRequests;
    std::unique_ptr<yqntest::LoopbackServer> mServer; // last: stops before the rest goes
};

} // namespace zvtest
