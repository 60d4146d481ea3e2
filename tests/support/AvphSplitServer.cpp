/*
 * Serves two FLV files over HTTP as the video and audio halves of one address, with scripted
 * misbehaviour. The constructor indexes both files into tag tables before it starts the server, so
 * connection handlers read them without a lock. For each connection, serve() reads one request,
 * picks the input from its query, takes the next scripted reply and lets send() write the tags.
 * mMutex guards the scripts, the request log and the clock, which both inputs share so that their
 * live edges agree.
 */
#include "tests/support/AvphSplitServer.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace zvtest {

namespace {

constexpr size_t kMaxRequestHead = 64 * 1024;
// Bounds how long a paced sender sleeps before it looks again at whether the server is stopping.
constexpr auto kPaceStep = std::chrono::milliseconds(5);

uint32_t be24(const uint8_t* p) { return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2]; }
uint32_t be32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | be24(p + 1); }

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return std::string();
    // Also strips the carriage return that getline() leaves at the end of an HTTP line. For a lone
    // carriage return the last position is npos, and npos + 1 wraps to a length of 0.
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// Compares whole items between the ampersands, so "only_video=10" does not match "only_video=1".
bool hasParam(const std::string& target, const std::string& param) {
    const size_t q = target.find('?');
    if (q == std::string::npos) return false;
    std::istringstream query(target.substr(q + 1));
    std::string item;
    while (std::getline(query, item, '&')) {
        if (item == param) return true;
    }
    return false;
}

} // namespace

AvphSplitServer::AvphSplitServer(const std::string& videoFlv, const std::string& audioFlv, bool live) : mLive(live) {
    // A file that fails to parse leaves mServer null: ok() is then false and port() is 0.
    if (!parse(videoFlv, &mStreams[0]) || !parse(audioFlv, &mStreams[1])) return;
    mServer.reset(new yqntest::LoopbackServer(yqntest::ServerOptions{},
                                              [this](yqntest::Connection& c) { serve(c); }));
    mOk = mServer->ok();
}

AvphSplitServer::~AvphSplitServer() { stop(); }

// Destroys the server but keeps the request log, so requests() still answers afterwards; a second
// call finds nothing to reset.
void AvphSplitServer::stop() { mServer.reset(); }

int AvphSplitServer::port() const { return mServer ? mServer->port() : 0; }

std::string AvphSplitServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port()) + path;
}

void AvphSplitServer::script(Input input, std::vector<Reply> replies) {
    std::lock_guard<std::mutex> lock(mMutex);
    auto& queue = mScripts[static_cast<int>(input)];
    queue.insert(queue.end(), replies.begin(), replies.end());
}

std::vector<AvphSplitServer::Request> AvphSplitServer::requests() const {
    std::lock_guard<std::mutex> lock(mMutex);
    // Returns a copy made under the lock, because handlers may append while the caller reads.
    return mRequests;
}

size_t AvphSplitServer::requestCount(Input input) const {
    std::lock_guard<std::mutex> lock(mMutex);
    return static_cast<size_t>(std::count_if(mRequests.begin(), mRequests.end(),
                                             [input](const Request& r) { return r.input == input; }));
}

bool AvphSplitServer::waitForRequests(Input input, size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mMutex);
    // Counts from the server's start, not from this call, so n is a total and requests that came
    // earlier satisfy it. After a timeout the result is the condition's last value.
    return mCond.wait_for(lock, timeout, [&] {
        return static_cast<size_t>(std::count_if(mRequests.begin(), mRequests.end(),
                                                 [input](const Request& r) { return r.input == input; })) >= n;
    });
}

bool AvphSplitServer::parse(const std::string& file, Stream* out) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    out->bytes = bytes.str();
    const auto* data = reinterpret_cast<const uint8_t*>(out->bytes.data());
    const size_t n = out->bytes.size();
    // 13 bytes are the 9-byte file header and the first 4-byte size word.
    if (n < 13 || out->bytes.compare(0, 3, "FLV") != 0) return false;
    // Bytes 5 to 8 hold the header's length, normally 9, which puts the first tag at 13.
    out->headerSize = be32(data + 5) + 4;
    size_t pos = out->headerSize;
    while (pos + 11 <= n) {
        Tag tag;
        tag.offset = pos;
        tag.type = data[pos] & 0x1f;
        const size_t dataSize = be24(data + pos + 1);
        // A tag with 100 data bytes takes 11 + 100 + 4 = 115 bytes.
        tag.size = 11 + dataSize + 4;
        // A tag cut off by the end of the file is left out, and the ones before it stay usable.
        if (pos + tag.size > n) break;
        // FLV stores the low 24 bits first and the top 8 bits in the byte after them.
        tag.timeMs = static_cast<int64_t>(be24(data + pos + 4) | (uint32_t(data[pos + 7]) << 24));
        const uint8_t* body = data + pos + 11;
        // The upper four bits of a video body's first byte are the frame type: 0x17 gives 1, a key
        // frame, and 0x27 gives 2.
        tag.key = tag.type == 8 || (tag.type == 9 && dataSize > 0 && (body[0] >> 4) == 1);
        // AVC and AAC configuration: packet type 0 after the first byte.
        tag.config = tag.type == 18 || (tag.type != 18 && dataSize > 1 && body[1] == 0);
        out->tags.push_back(tag);
        pos += tag.size;
    }
    return !out->tags.empty();
}

void AvphSplitServer::serve(yqntest::Connection& connection) {
    const std::string head = connection.readUntil("\r\n\r\n", kMaxRequestHead);
    // The result may stop short when the peer closes or the size limit is reached; such a request
    // gets no answer.
    if (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) return;
    std::istringstream lines(head.substr(0, head.size() - 4));
    std::string line;
    std::getline(lines, line);
    std::string method;
    Request request{Input::kVideo, std::string(), {}};
    std::istringstream(line) >> method >> request.target;
    while (std::getline(lines, line)) {
        const size_t colon = line.find(':');
        // Splits at the first colon, so a value such as "host:8080" keeps its port. A repeated
        // header overwrites the earlier value.
        if (colon != std::string::npos) request.headers[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
    }
    const bool video = hasParam(request.target, "only_video=1");
    const bool audio = hasParam(request.target, "only_audio=1");
    // Equal flags mean neither or both were asked for. This request is not logged, uses up no
    // scripted reply and does not start the clock.
    if (video == audio) {
        connection.writeAll("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    request.input = video ? Input::kVideo : Input::kAudio;
    Reply reply;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!mClockStarted) {
            mClockStarted = true;
            mEpoch = std::chrono::steady_clock::now();
        }
        auto& queue = mScripts[static_cast<int>(request.input)];
        // With an empty queue the default-constructed reply stays, which is kServe.
        if (!queue.empty()) {
            reply = queue.front();
            queue.erase(queue.begin());
        }
        // Logged under the same lock that takes the reply, so for each input the log order matches
        // the script order.
        mRequests.push_back(request);
    }
    // Wakes waiters before anything is sent, so they also see requests that are left unanswered or
    // refused by script.
    mCond.notify_all();

    switch (reply.kind) {
    case Reply::Kind::kNotFound:
        connection.writeAll("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    case Reply::Kind::kSilent: connection.holdUntilClosed(); return;
    default: break;
    }
    if (!connection.writeAll("HTTP/1.1 200 OK\r\nContent-Type: video/x-flv\r\nTransfer-Encoding: chunked\r\n"
                             "Connection: close\r\n\r\n")) {
        return;
    }
    send(connection, mStreams[static_cast<int>(request.input)], reply);
}

void AvphSplitServer::send(yqntest::Connection& connection, const Stream& stream, const Reply& reply) {
    std::chrono::steady_clock::time_point epoch;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        epoch = mEpoch;
    }
    // Where this request joins: the live edge, or the start of the file.
    size_t first = 0;
    if (mLive) {
        const int64_t edge = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - epoch)
                                 .count();
        // Finds the last key tag at or before the live edge: with key frames at 0, 2000 and 4000
        // ms and an edge of 3100, sending starts at 2000. The early break relies on tags being in
        // time order.
        for (size_t i = 0; i < stream.tags.size(); ++i) {
            const Tag& t = stream.tags[i];
            if (t.timeMs > edge) break;
            if (t.key && !t.config) first = i;
        }
    }
    // One chunk per write; a stream that ends well ends with the last chunk.
    auto writeChunk = [&](const char* data, size_t size) {
        char head[32];
        // The chunk size is written in hexadecimal, so 115 bytes are announced as "73". A size of
        // 0 would mean the end of the body.
        std::snprintf(head, sizeof(head), "%zx\r\n", size);
        return connection.writeAll(std::string(head) + std::string(data, size) + "\r\n");
    };
    auto writeTag = [&](const Tag& t) {
        // Works on a copy, because the stream's bytes are shared by all connections.
        std::string bytes = stream.bytes.substr(t.offset, t.size);
        const uint32_t time = static_cast<uint32_t>(t.timeMs + reply.shiftMs);
        // Writes the time back in FLV's byte order: 70000 ms is 0x00011170, stored as 01 11 70 and
        // then 00.
        bytes[4] = static_cast<char>((time >> 16) & 0xff);
        bytes[5] = static_cast<char>((time >> 8) & 0xff);
        bytes[6] = static_cast<char>(time & 0xff);
        bytes[7] = static_cast<char>((time >> 24) & 0xff);
        return writeChunk(bytes.data(), bytes.size());
    };
    if (!writeChunk(stream.bytes.data(), stream.headerSize)) return;
    // A client that joins late still needs the codec configuration from before its starting point.
    // When first is 0 this sends nothing, and the main loop delivers those tags.
    for (size_t i = 0; i < first; ++i) {
        if (stream.tags[i].config && !writeTag(stream.tags[i])) return;
    }
    const bool limited = reply.kind == Reply::Kind::kStall || reply.kind == Reply::Kind::kCut;
    for (size_t i = first; i < stream.tags.size(); ++i) {
        const Tag& t = stream.tags[i];
        // Compares the time in the file, before shiftMs is added.
        if (limited && t.timeMs >= reply.untilMs) break;
        if (mLive) {
            // Due times are counted from the shared epoch, so delays in sending do not add up.
            // Tags between the starting key frame and the live edge are already due and go out at
            // once.
            const auto due = epoch + std::chrono::milliseconds(t.timeMs);
            while (!connection.stopping() && std::chrono::steady_clock::now() < due) std::this_thread::sleep_for(kPaceStep);
            if (connection.stopping()) return;
        }
        if (!writeTag(t)) return;
    }
    // A stall keeps the connection open in silence. A cut falls through both branches and returns
    // without the final chunk, so the client can tell that the body is incomplete.
    if (reply.kind == Reply::Kind::kStall) {
        connection.holdUntilClosed();
    } else if (reply.kind == Reply::Kind::kServe) {
        connection.writeAll("0\r\n\r\n");
    }
}

} // namespace zvtest
