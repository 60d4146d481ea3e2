/*
 * Plugs a scripted host resolver into FFmpeg and gives the avph tests helpers to open a context
 * and drain its packets. Each look-up is recorded when it starts and counts as open until its
 * handle is freed. One mutex guards both the record and the count, so tests can read them while
 * look-ups run on other threads.
 */
#include "tests/formats/avph/AvphTestSupport.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/ffext/FFPacketMarks.h"
#include "player/formats/FFmpegInit.h"
#include "player/formats/avph/Avph.h"

namespace avphtest {

namespace {

struct Lookup {
    std::string host;
};

std::mutex gMutex;
std::vector<std::pair<long, std::string>> gLookups;
int gOpen = 0;

void* fakeStart(long opaque, const char* host, int) {
    std::lock_guard<std::mutex> lock(gMutex);
    gLookups.emplace_back(opaque, host ? host : "");
    ++gOpen;
    return new Lookup{host ? host : ""};
}

// Returns 1 with the address written to out, -1 for the failing host, and 0 while there is no
// answer, which for an unknown name is on every call. For kV6Host, out becomes "::1".
int fakeResult(void* handle, char* out, int size) {
    const std::string& host = static_cast<Lookup*>(handle)->host;
    const char* answer = nullptr;
    if (host == kV4Host) answer = "127.0.0.1";
    if (host == kV6Host) answer = "::1";
    if (host == kFailHost) return -1;
    if (!answer) return 0;
    std::snprintf(out, static_cast<size_t>(size), "%s", answer);
    return 1;
}

void fakeFree(void* handle) {
    std::lock_guard<std::mutex> lock(gMutex);
    --gOpen;
    delete static_cast<Lookup*>(handle);
}

} // namespace

void setUpFFmpeg() {
    com::xq::zvm::ffmpeg::ff_onload(fakeStart, fakeResult, fakeFree, nullptr, nullptr, nullptr, nullptr);
}

std::vector<std::pair<long, std::string>> lookups() {
    std::lock_guard<std::mutex> lock(gMutex);
    return gLookups;
}

int openLookups() {
    std::lock_guard<std::mutex> lock(gMutex);
    return gOpen;
}

int interruptFlag(void* opaque) { return static_cast<std::atomic<int>*>(opaque)->load(); }

int openAvph(AVFormatContext** ctx, const std::string& url, const std::map<std::string, std::string>& options,
             std::atomic<int>* interrupt) {
    setUpFFmpeg();
    *ctx = avformat_alloc_context();
    if (!*ctx) return AVERROR(ENOMEM);
    if (interrupt) {
        (*ctx)->interrupt_callback.callback = interruptFlag;
        (*ctx)->interrupt_callback.opaque = interrupt;
    }
    AVDictionary* opts = nullptr;
    for (const auto& o : options) av_dict_set(&opts, o.first.c_str(), o.second.c_str(), 0);
    // On failure avformat_open_input frees the context and sets *ctx to null, so the caller has
    // nothing to close. Options that were not consumed stay in opts and are freed below.
    const int ret = avformat_open_input(ctx, url.c_str(), com::xq::zvm::player::avph_input_format(), &opts);
    av_dict_free(&opts);
    return ret;
}

int readPackets(AVFormatContext* ctx, std::vector<Packet>* out, size_t limit) {
    AVPacket* pkt = av_packet_alloc();
    int ret = 0;
    // The limit counts what out already holds: with a limit of 3 and one packet there on entry, at
    // most two more are read.
    while (out->size() < limit) {
        ret = av_read_frame(ctx, pkt);
        if (ret < 0) break;
        const AVStream* st = ctx->streams[pkt->stream_index];
        out->push_back(Packet{pkt->stream_index, st->codecpar->codec_type, pkt->dts,
                              (pkt->flags & AV_PKT_FLAG_KEY) != 0,
                              zvplatform::ffext::zv_packet_has_discontinuity(pkt)});
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    return out->size() >= limit ? 0 : ret;
}

} // namespace avphtest
