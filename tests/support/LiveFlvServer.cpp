/*
 * Loads FLV files as lists of tags and replays each one over HTTP as an endless live stream.
 * addRendition splits a file into headers and media and works out how long one pass lasts; serve
 * parses a request, logs it, takes at most one queued fault and hands over to stream, which picks
 * the starting tag and sends tags with rewritten timestamps. Settings, faults, renditions and the
 * request log are shared between the test and the connection handlers under mMutex. The handlers
 * copy what they need and release the lock before any network write, so a slow client does not
 * block the test.
 */
#include "tests/support/LiveFlvServer.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace zvtest {

namespace {

// Reads n bytes at position at, most significant first: 00 01 2C gives 300. The cast to uint8_t
// keeps bytes above 0x7f from sign-extending into the result. The caller checks the bounds.
uint32_t be(const std::string& s, size_t at, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
    return v;
}

// Fills from the last byte backwards, so bits of v beyond n bytes are dropped.
void putBe(std::string& s, size_t at, uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) {
        s[at + i] = static_cast<char>(v & 0xff);
        v >>= 8;
    }
}

// FLV stores the low 24 bits of a timestamp in bytes 4 to 6 and the top 8 bits in byte 7, so
// 0x01020304 becomes 02 03 04 01. The tag's own length follows it as the previous-tag size, which
// the stored tags leave out.
std::string withTimestamp(const std::string& tag, int64_t ts) {
    std::string out = tag;
    const uint32_t t = static_cast<uint32_t>(ts);
    putBe(out, 4, t & 0xffffff, 3);
    out[7] = static_cast<char>((t >> 24) & 0xff);
    std::string size(4, '\0');
    putBe(size, 0, static_cast<uint32_t>(tag.size()), 4);
    return out + size;
}

// Splits without percent-decoding. "a=1&b" gives a as "1" and b as an empty string, and a repeated
// key keeps its last value.
std::map<std::string, std::string> parseQuery(const std::string& query) {
    std::map<std::string, std::string> out;
    std::istringstream in(query);
    std::string item;
    while (std::getline(in, item, '&')) {
        const size_t eq = item.find('=');
        if (eq == std::string::npos) {
            out[item] = "";
        } else {
            out[item.substr(0, eq)] = item.substr(eq + 1);
        }
    }
    return out;
}

} // namespace

LiveFlvServer::LiveFlvServer(double pace) : mPace(pace) {
    yqntest::ServerOptions options;
    mServer = std::make_unique<yqntest::LoopbackServer>(options, [this](yqntest::Connection& c) { serve(c); });
}

LiveFlvServer::~LiveFlvServer() { stop(); }

// Destroying the server leaves mServer null, so listening() turns false and url() reports port 0.
// A second call does nothing.
void LiveFlvServer::stop() { mServer.reset(); }

bool LiveFlvServer::addRendition(const std::string& name, const std::string& flvFile, int gopMs) {
    std::ifstream in(flvFile, std::ios::binary);
    if (!in) return false;
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // 13 bytes are the 9-byte FLV header plus the first 4-byte previous-tag size.
    if (data.size() < 13 || data.compare(0, 3, "FLV") != 0) return false;
    auto rendition = std::make_shared<Rendition>();
    size_t at = be(data, 5, 4) + 4; // header, then the first previous-tag size
    int64_t last = 0;
    bool anyKey = false;
    while (at + 11 <= data.size()) {
        // The low five bits hold the tag type; the upper bits are flags and would spoil the
        // comparisons below.
        const uint8_t type = static_cast<uint8_t>(data[at]) & 0x1f;
        const uint32_t size = be(data, at + 1, 3);
        const int64_t ts = static_cast<int64_t>(be(data, at + 4, 3) | (static_cast<uint32_t>(static_cast<uint8_t>(data[at + 7])) << 24));
        // A tag cut off by the end of the file is dropped with whatever follows it; the complete
        // tags before it stay usable.
        if (at + 11 + size + 4 > data.size()) break;
        Tag tag{type, false, ts, data.substr(at, 11 + size)};
        const uint8_t first = size > 0 ? static_cast<uint8_t>(data[at + 11]) : 0;
        // A missing second byte reads as 0xff, because 0 would make a one-byte tag look like a
        // codec header.
        const uint8_t second = size > 1 ? static_cast<uint8_t>(data[at + 12]) : 0xff;
        bool header = type == 18;
        if (type == 9) {
            // The high four bits of the first video byte are the frame type, 1 meaning key frame.
            // The low four are the codec, 7 meaning H.264, whose packet type 0 carries the decoder
            // configuration.
            tag.key = (first >> 4) == 1;
            header = (first & 0x0f) == 7 && second == 0;
        } else if (type == 8) {
            tag.key = true;
            // Sound format 10 is AAC, and packet type 0 is its decoder configuration. Such headers
            // are kept apart from the media, so each response can send them first wherever it
            // starts.
            header = (first >> 4) == 10 && second == 0;
        }
        if (type == 9 && (first & 0x0f) == 7 && second == 2) {
            // end of sequence: a live stream has none
        } else if (header) {
            rendition->headers.push_back(tag);
        } else if (type == 8 || type == 9) {
            anyKey = anyKey || (type == 9 && tag.key);
            if (type == 9 && ts > last) last = ts;
            rendition->media.push_back(tag);
        }
        at += 11 + size + 4;
    }
    // Rejecting a gopMs of zero or less also protects the division below and keeps loopMs above
    // zero, which stream relies on when it divides by it.
    if (!anyKey || gopMs <= 0) return false;
    // A pass lasts whole GOPs of video; audio past its end is left out, so
    // that the next pass continues without going back.
    rendition->loopMs = (last / gopMs + 1) * gopMs;
    std::vector<Tag> kept;
    for (Tag& t : rendition->media) {
        if (t.ts < rendition->loopMs) kept.push_back(std::move(t));
    }
    rendition->media.swap(kept);
    std::lock_guard<std::mutex> lock(mMutex);
    // Replacing a name does not disturb running responses, since each holds its own shared pointer
    // to the rendition it began with.
    mRenditions[name] = rendition;
    return true;
}

std::string LiveFlvServer::url(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(mServer ? mServer->port() : 0) + "/live/" + name + ".flv";
}

void LiveFlvServer::setPace(double pace) {
    std::lock_guard<std::mutex> lock(mMutex);
    mPace = pace;
}

// A response copies this value and the pace when its stream begins, so a change applies to later
// requests only.
void LiveFlvServer::setEndMs(int64_t endMs) {
    std::lock_guard<std::mutex> lock(mMutex);
    mEndMs = endMs;
}

// Each request for the rendition uses up one fault, oldest first; once the queue is empty,
// requests are answered normally.
void LiveFlvServer::queueFault(const std::string& rendition, const Fault& fault) {
    std::lock_guard<std::mutex> lock(mMutex);
    mFaults[rendition].push_back(fault);
}

std::vector<LiveFlvServer::Request> LiveFlvServer::requests() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mRequests;
}

// Counts requests since construction, so a test waiting for one more passes the current count plus
// one. Returns at once if enough have arrived, and false on timeout.
bool LiveFlvServer::waitForRequests(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mMutex);
    return mCond.wait_for(lock, timeout, [&] { return mRequests.size() >= n; });
}

int64_t LiveFlvServer::loopMs(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mMutex);
    const auto it = mRenditions.find(name);
    return it == mRenditions.end() ? 0 : it->second->loopMs;
}

void LiveFlvServer::serve(yqntest::Connection& connection) {
    const std::string head = connection.readUntil("\r\n\r\n");
    if (head.empty()) return;
    const size_t sp1 = head.find(' ');
    const size_t sp2 = head.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) return;
    Request request;
    request.target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    const size_t q = request.target.find('?');
    const std::string path = request.target.substr(0, q);
    if (q != std::string::npos) request.query = parseQuery(request.target.substr(q + 1));
    const std::string prefix = "/live/";
    // Requires at least one character between prefix and suffix: "/live/.flv" leaves the rendition
    // name empty.
    if (path.compare(0, prefix.size(), prefix) == 0 && path.size() > prefix.size() + 4 &&
        path.compare(path.size() - 4, 4, ".flv") == 0) {
        request.rendition = path.substr(prefix.size(), path.size() - prefix.size() - 4);
    }

    std::shared_ptr<const Rendition> rendition;
    bool faulted = false;
    // The initial kind is only a filler; fault is read only when faulted is true.
    Fault fault{Fault::kNotFound};
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Logged before any answer, so waitForRequests also sees requests that are then kept
        // silent or refused.
        mRequests.push_back(request);
        mCond.notify_all();
        const auto it = mRenditions.find(request.rendition);
        if (it != mRenditions.end()) rendition = it->second;
        auto& queue = mFaults[request.rendition];
        if (!queue.empty()) {
            fault = queue.front();
            queue.pop_front();
            faulted = true;
        }
    }
    if (faulted && fault.kind == Fault::kSilent) {
        connection.holdUntilClosed();
        return;
    }
    if (faulted && fault.kind == Fault::kDelay) {
        const auto until = std::chrono::steady_clock::now() + fault.delay;
        // Sleeps in 5 ms steps so that a stopping server need not wait out the whole delay.
        // Afterwards the request is answered as usual.
        while (!connection.stopping() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    if (!rendition || (faulted && fault.kind == Fault::kNotFound)) {
        connection.writeAll("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    const auto value = [&](const char* key) {
        const auto it = request.query.find(key);
        return it == request.query.end() ? std::string() : it->second;
    };
    const bool onlyVideo = value("only_video") == "1";
    const bool onlyAudio = value("only_audio") == "1";
    const std::string pts = value("abr_pts");
    // A missing, negative or non-numeric abr_pts means the start of the timeline.
    const int64_t abrPts = pts.empty() ? 0 : std::max<int64_t>(0, std::strtoll(pts.c_str(), nullptr, 10));
    if (!connection.writeAll("HTTP/1.1 200 OK\r\nContent-Type: video/x-flv\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n")) return;
    // SIZE_MAX stands for no cut. The limit covers the chunked body with its framing, not the
    // response head written above.
    stream(connection, *rendition, abrPts, !onlyAudio, !onlyVideo,
           faulted && fault.kind == Fault::kCloseAfter ? fault.bytes : SIZE_MAX);
}

void LiveFlvServer::stream(yqntest::Connection& connection, const Rendition& r, int64_t abrPts, bool video,
                           bool audio, size_t closeAfter) {
    double pace;
    int64_t endMs;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        pace = mPace;
        endMs = mEndMs;
    }
    // Chunked, so that the end of the stream is told apart from a dropped
    // connection; a close-after fault cuts the bytes on the wire.
    size_t sent = 0;
    // Returns false once the limit cuts a write, which makes the callers end the response. With
    // closeAfter 100 and 90 bytes sent, a 30-byte write puts out 10 and fails.
    const auto raw = [&](const std::string& bytes) {
        if (sent >= closeAfter) return false;
        const size_t n = std::min(bytes.size(), closeAfter - sent);
        if (!connection.writeAll(bytes.data(), n)) return false;
        sent += n;
        return n == bytes.size();
    };
    // Wraps one FLV header or tag as one chunk, with its length in hex: 13 bytes are announced as
    // "d". An empty string must not be passed, as a zero-length chunk ends the body.
    const auto send = [&](const std::string& bytes) {
        char size[24];
        std::snprintf(size, sizeof(size), "%zx\r\n", bytes.size());
        return raw(size + bytes + "\r\n");
    };

    // The tag to start from: the key frame (or, audio only, the audio tag)
    // at or before the asked time, in the pass that holds it.
    int64_t pass = abrPts / r.loopMs;
    const int64_t within = abrPts % r.loopMs;
    const auto usable = [&](const Tag& t) { return video ? (t.type == 9 && t.key) : t.type == 8; };
    size_t start = r.media.size();
    for (size_t i = 0; i < r.media.size(); ++i) {
        if (!usable(r.media[i])) continue;
        if (r.media[i].ts <= within) {
            start = i;
        } else {
            // Nothing usable lies at or before the asked time, so the first usable tag after it is
            // taken.
            if (start == r.media.size()) start = i;
            break;
        }
    }
    if (start == r.media.size()) return;
    const int64_t first = pass * r.loopMs + r.media[start].ts;

    std::string header = std::string("FLV\x01", 4);
    header += static_cast<char>((audio ? 4 : 0) | (video ? 1 : 0));
    // The explicit length is needed because the literal holds zero bytes. It is the header size,
    // 9, followed by the first previous-tag size, 0.
    header += std::string("\x00\x00\x00\x09\x00\x00\x00\x00", 8);
    if (!send(header)) return;
    for (const Tag& t : r.headers) {
        // The script tag goes out only when both kinds are served, and a codec header only with
        // its own kind.
        if ((t.type == 18 && !(audio && video)) || (t.type == 9 && !video) || (t.type == 8 && !audio)) continue;
        // Codec headers carry the time of the first media tag, so the timeline does not jump from
        // zero when joining late.
        if (!send(withTimestamp(t.bytes, t.type == 18 ? 0 : first))) return;
    }

    const auto wallStart = std::chrono::steady_clock::now();
    size_t i = start;
    for (;;) {
        const Tag& t = r.media[i];
        const int64_t ts = pass * r.loopMs + t.ts;
        // Checked before the kind filter, so a tag that would be left out can also end the stream.
        // The zero-length chunk marks a proper end.
        if (endMs >= 0 && ts >= endMs) {
            raw("0\r\n\r\n");
            return;
        }
        if ((t.type == 9 && video) || (t.type == 8 && audio)) {
            if (pace > 0) {
                // Measured from wallStart rather than from the previous tag, so small delays do
                // not add up. At pace 2, a tag 500 ms after the first is due after 250 ms.
                const auto due = wallStart + std::chrono::microseconds(static_cast<int64_t>((ts - first) * 1000 / pace));
                while (std::chrono::steady_clock::now() < due) {
                    if (connection.stopping()) return;
                    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                        due - std::chrono::steady_clock::now(), std::chrono::milliseconds(10)));
                }
            }
            if (connection.stopping() || !send(withTimestamp(t.bytes, ts))) return;
        }
        // Wrapping to the first tag moves to the next pass, so timestamps continue: with 5000 ms
        // passes, a tag at 0 in pass 3 is sent as 15000.
        if (++i == r.media.size()) {
            i = 0;
            ++pass;
        }
    }
}

} // namespace zvtest
