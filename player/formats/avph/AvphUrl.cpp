// Input URLs, the host look-up before opening, and the merge rules.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/log.h>
#include <libavutil/time.h>
}

#include "core/utils/AVUrlLog.h"
#include "platform/ffext/FFExtensions.h"
#include "player/formats/FFmpegInit.h"
#include "player/formats/avph/AvphInternal.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace {

// Splits an input URL, swaps its host name for a looked-up address, and holds the rules that pick
// between video and audio. avph_resolve drives the first part: avph_split_url cuts the URL up,
// avph_address_url rebuilds it around the address, and avph_host_headers carries the original name
// on in the request headers. The rules at the end are plain functions of their arguments and keep
// no state, so the caller must pass in the previous pick and the last dts.
constexpr int kDnsAnswerSize = 1024;
// Pause between two polls in avph_resolve, 30 ms. An interrupt or the timeout is noticed only
// after the current pause, so either can be late by about this much.
constexpr int64_t kDnsPollUs = 30000;

std::string logUrl(const std::string& url) { return utils::av_url_for_log(url.c_str()); }

} // namespace

// Frees the nodes and their packets but not the queue object, which is left empty and usable
// again. The head moves on before its node is deleted, since next lives in that node.
void avph_queue_free(AvphQueue* q) {
    while (q->head) {
        AvphNode* node = q->head;
        q->head = node->next;
        av_packet_free(&node->pkt);
        delete node;
    }
    q->tail = nullptr;
    q->count = 0;
}

// The joiner is "&" only when a '?' stands before the last character: "h/a?x=1" gets "&", "h/a"
// gets "?". A missing '?' gives npos, which fails the comparison.
std::string avph_stream_url(const char* base, const char* query) {
    const std::string url = base ? base : "";
    const bool hasQuery = url.size() > 1 && url.find('?') < url.size() - 1;
    return url + (hasQuery ? "&" : "?") + (query ? query : "");
}

// Unlike avph_stream_url, a '?' anywhere in the URL, even as its last character, selects "&".
std::string avph_append_param(const std::string& url, const char* param) {
    return url + (url.find('?') != std::string::npos ? "&" : "?") + (param ? param : "");
}

bool avph_split_url(const char* url, AvphUrlParts* out) {
    if (!url || !out) return false;
    const char* sep = std::strstr(url, "://");
    if (!sep || sep == url) return false;
    AvphUrlParts parts;
    parts.proto.assign(url, static_cast<size_t>(sep - url));
    const char* authority = sep + 3;
    const char* end = authority + std::strcspn(authority, "/?#");
    // User information goes before the last '@' of the authority.
    for (const char* p = authority; p < end; ++p) {
        // The bound stays fixed while authority moves past each '@' in turn, so the last one wins.
        // An '@' in the path or query lies beyond end and is not seen.
        if (*p == '@') authority = p + 1;
    }
    const char* hostEnd = end;
    const char* portText = nullptr;
    if (*authority == '[') {
        const char* close = static_cast<const char*>(std::memchr(authority, ']', static_cast<size_t>(end - authority)));
        if (close) {
            hostEnd = close + 1;
            if (hostEnd < end && *hostEnd == ':') portText = hostEnd + 1;
        }
    } else {
        const char* colon = static_cast<const char*>(std::memchr(authority, ':', static_cast<size_t>(end - authority)));
        if (colon) {
            hostEnd = colon;
            portText = colon + 1;
        }
    }
    parts.host.assign(authority, static_cast<size_t>(hostEnd - authority));
    if (parts.host.empty()) return false;
    if (portText && portText < end) {
        // Digits only, as far as they go; a port too long to be one is none.
        const std::string digits(portText, static_cast<size_t>(end - portText));
        // Nine digits are at most 999999999, which fits an int, so atoi cannot overflow. The range
        // of a port is checked later, in avph_address_url.
        if (!digits.empty() && digits.size() <= 9 && digits.find_first_not_of("0123456789") == std::string::npos) {
            parts.port = std::atoi(digits.c_str());
        }
    }
    parts.path = end;
    *out = std::move(parts);
    return true;
}

bool avph_host_is_address(const char* host) {
    if (!host) return false;
    const size_t n = std::strlen(host);
    if ((n <= 6 || n >= 16) && n > 0 && host[0] == '[' && host[n - 1] == ']') return true;
    in_addr v4{};
    return inet_pton(AF_INET, host, &v4) == 1;
}

std::string avph_address_url(const AvphUrlParts& parts, const char* address) {
    std::string host = address ? address : "";
    in6_addr v6{};
    // The colons of an IPv6 address would read as a port separator, so "2001:db8::1" becomes
    // "[2001:db8::1]".
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) host = "[" + host + "]";
    std::string url = parts.proto + "://" + host;
    // A port outside 1 to 65535 is left out, which leaves the choice to the protocol's default.
    if (parts.port >= 1 && parts.port <= 65535) url += ":" + std::to_string(parts.port);
    return url + parts.path;
}

std::string avph_host_headers(const char* oldHeaders, const char* host) {
    std::string headers = oldHeaders ? oldHeaders : "";
    // A block without its final line end would run into the new line.
    if (!headers.empty() && (headers.size() < 2 || headers.compare(headers.size() - 2, 2, "\r\n") != 0)) {
        headers += "\r\n";
    }
    return headers + "Host: " + (host ? host : "") + "\r\n";
}

// Lets the log show which headers are set without their values: "Cookie: a\r\nRange: b\r\n" gives
// "Cookie, Range". Blank lines add nothing.
std::string avph_header_names(const char* headers) {
    std::string names;
    if (!headers) return names;
    const std::string block = headers;
    size_t start = 0;
    while (start < block.size()) {
        size_t end = block.find('\n', start);
        if (end == std::string::npos) end = block.size();
        std::string line = block.substr(start, end - start);
        start = end + 1;
        const size_t colon = line.find(':');
        std::string name = line.substr(0, colon);
        const size_t first = name.find_first_not_of(" \t\r");
        if (first == std::string::npos) continue;
        name = name.substr(first, name.find_last_not_of(" \t\r") - first + 1);
        if (!names.empty()) names += ", ";
        names += name;
    }
    return names;
}

// Returns a positive value when newUrl and the options were rewritten. With 0 (no look-up needed
// or possible, or interrupted) or a negative value both stay untouched, and the caller still has
// its original URL.
int avph_resolve(void* logctx, const char* url, uint64_t aptr, int64_t timeoutUs, const AVIOInterruptCB* cb,
                 std::string* newUrl, AVDictionary** opts) {
    av_log(logctx, AV_LOG_DEBUG, "origin url : %s\n", logUrl(url ? url : "").c_str());
    AvphUrlParts parts;
    if (!avph_split_url(url, &parts)) return 0;
    av_log(logctx, AV_LOG_DEBUG, "[proto : %s], [hostname : %s], [port : %d], [path : %s]\n", parts.proto.c_str(),
           parts.host.c_str(), parts.port, logUrl(parts.path).c_str());
    if (avph_host_is_address(parts.host.c_str())) {
        av_log(logctx, AV_LOG_DEBUG, "hostname is ip\n");
        return 0;
    }

    int ret = 0;
    char answer[kDnsAnswerSize] = {};
    void* handle = ffmpeg::ffp_dns_start(static_cast<long>(aptr), parts.host.c_str(), 0);
    if (!handle) {
        av_log(logctx, AV_LOG_WARNING, "get dns parser context error!\n");
    } else {
        const int64_t start = av_gettime_relative();
        for (;;) {
            // The result is asked for before the interrupt and the clock are checked, so an answer
            // that is already there wins even with a timeout of 0.
            ret = ffmpeg::ffp_dns_result(handle, answer, sizeof(answer));
            if (ret != 0) {
                answer[sizeof(answer) - 1] = '\0';
                av_log(logctx, AV_LOG_DEBUG, "hostname : %s, ret = %d\n", parts.host.c_str(), ret);
                break;
            }
            if (cb && zvplatform::ffext::zv_check_interrupt(cb)) break;
            if (av_gettime_relative() - start >= timeoutUs) {
                ret = kAvphDnsTimedOut;
                break;
            }
            av_usleep(kDnsPollUs);
        }
        av_log(logctx, AV_LOG_DEBUG, "dns parse cost time = %lld\n",
               static_cast<long long>(av_gettime_relative() - start));
        ffmpeg::ffp_dns_free(handle);
    }
    if (ret <= 0) return ret;

    *newUrl = avph_address_url(parts, answer);
    av_log(logctx, AV_LOG_DEBUG, "new url : %s\n", logUrl(*newUrl).c_str());
    const AVDictionaryEntry* old = av_dict_get(*opts, "headers", nullptr, 0);
    const char* oldHeaders = old ? old->value : nullptr;
    if (oldHeaders) av_log(logctx, AV_LOG_DEBUG, "[old_http_headers] %s\n", avph_header_names(oldHeaders).c_str());
    // The old value belongs to the dictionary entry that the next call replaces, so the new block
    // is built as a separate string first. The Host line is needed because the URL now names only
    // an address.
    const std::string headers = avph_host_headers(oldHeaders, parts.host.c_str());
    av_dict_set(opts, "headers", headers.c_str(), 0);
    av_log(logctx, AV_LOG_DEBUG, "[http_headers] %s\n", avph_header_names(headers.c_str()).c_str());
    av_dict_set(opts, "verifyhost", parts.host.c_str(), 0);
    return ret;
}

// ------------------------------------------------------------------ merge rules

AvphKind avph_choose(const AvphPickState& video, const AvphPickState& audio, AvphKind previous) {
    // With packets on both sides the previous kind is kept until the other is running and strictly
    // earlier. After video at 1000 ms, audio at 980 takes over, while audio at 1000 does not.
    AvphKind pick = kAvphNone;
    if (video.hasPackets && audio.hasPackets) {
        if (previous == kAvphVideo) {
            pick = audio.running && audio.timeMs < video.timeMs ? kAvphAudio : kAvphVideo;
        } else if (previous == kAvphAudio) {
            pick = video.running && video.timeMs < audio.timeMs ? kAvphVideo : kAvphAudio;
        } else {
            // Without a previous pick audio is tried first and video must be strictly earlier, so
            // a tie goes to audio. If neither is running, nothing is picked.
            if (audio.running) pick = kAvphAudio;
            if (video.running && (pick == kAvphNone || video.timeMs < audio.timeMs)) pick = kAvphVideo;
        }
    } else if (video.hasPackets) {
        pick = kAvphVideo;
    } else if (audio.hasPackets) {
        pick = kAvphAudio;
    }
    // The first video packet goes out before any audio.
    if (video.hasPackets && video.firstRead && !video.consumed) pick = kAvphVideo;
    return pick;
}

AvphKind avph_lagging(const AvphLagState& video, const AvphLagState& audio, int64_t maxDiff) {
    int64_t distance = 0;
    if (video.started && audio.started) {
        // With both started, their distance means nothing until each side has had a packet
        // consumed.
        if (!video.consumed || !audio.consumed) return kAvphNone;
        distance = video.curDts - audio.curDts;
    } else if (video.started) {
        distance = video.curDts - video.baseDts;
    } else if (audio.started) {
        distance = audio.curDts - audio.baseDts;
    } else {
        return kAvphNone;
    }
    // A distance equal to maxDiff is still tolerated. With video at 5000, audio at 1000 and
    // maxDiff 3000, the distance 4000 exceeds it and audio is the one behind.
    if (std::llabs(distance) <= maxDiff) return kAvphNone;
    return video.curDts > audio.curDts ? kAvphAudio : kAvphVideo;
}

AvphGate avph_video_gate(int64_t lastDts, int64_t dts, bool key, int64_t threshold) {
    if (!key) return kAvphDrop;
    // This must come before the backward check. With lastDts 10000 and threshold 5000, a key frame
    // at 4000 is a jump and goes out marked, while one at 8000 is overlap and is dropped.
    if (lastDts > 0 && std::llabs(lastDts - dts) > threshold) return kAvphDeliverMarked;
    if (dts < lastDts) return kAvphDrop;
    return kAvphDeliver;
}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
