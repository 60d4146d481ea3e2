// The drevo manifest: read whole through a byte input of unknown size (as a
// manifest URL without a size reaches the demuxer), tokenised into its
// entries, and each entry's request URL built as a switch would, with the
// nearest-bitrate choice over the entries. The input is the manifest text.

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/avutil.h>
#include <libavutil/mem.h>
}

#include "fuzz/FuzzSupport.h"
#include "player/formats/drevo/Drevo.h"
#include "player/formats/drevo/DrevoPrivate.h"

namespace ff = com::xq::zvm::ffmpeg;

namespace {

// The input is pushed through the reading path in stages: readSource hands its bytes piece by
// piece to an AVIOContext, drevo_read_all gathers them into one allocated text, and
// drevo_parse_manifest turns that text into entries. Each stage runs only when the one before it
// returned 0, and the clean-up at the end runs either way. The context keeps a bare pointer to the
// Source, so the Source has to outlive it.
struct Source {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
};

// Hands out at most the bytes that are left and reports the end as AVERROR_EOF, since a plain 0 is
// not AVIO's end mark. With requests of 1024, a 2500-byte input comes as 1024, 1024 and 452 bytes,
// then the end.
int readSource(void* opaque, uint8_t* buf, int size) {
    auto* s = static_cast<Source*>(opaque);
    const size_t n = std::min<size_t>(static_cast<size_t>(size), s->size - s->at);
    if (n == 0) return AVERROR_EOF;
    std::memcpy(buf, s->data + s->at, n);
    s->at += n;
    return static_cast<int>(n);
}

} // namespace

std::vector<std::string> zvfuzz::seeds() {
    return {
        "mem://drevo{\"gopDuration\":2,\"defaultIndex\":1,\"curPlayCount\":3,\"defaultAbrPts\":1000,"
        "\"representation\":[{\"id\":0,\"bitrate\":300,\"qualityType\":\"ld\",\"codec\":\"h264\",\"format\":\"flv\","
        "\"url\":\"http:\\/\\/127.0.0.1\\/live\\/a.flv?k=v\"},{\"id\":1,\"bitrate\":800,\"defaultSelect\":1,"
        "\"url\":\"http://h/b.flv\",\"hidden\":0,\"enableAdaptive\":1}]}",
        "mem://drevo{\"representation\":[]}",
        "mem://drevo{\"representation\":[{\"bitrate\":1}]}",
        "mem://drevo{\"defaultAbrPts\":\"\",\"representation\":[ {\n\"url\" : \"http://h/stream\" } ] }",
        "mem://drevo{\"representation\":[{\"url\":\"x.flv\"}],\"gopDuration\":-9}",
    };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Source source{data, size};
    const int bufferSize = 1024;
    // The buffer must come from av_malloc, because AVIO may free it and put another in its place.
    auto* buffer = static_cast<unsigned char*>(av_malloc(bufferSize));
    // No seek callback is given, so the reader cannot ask for a length and has to go on until the
    // end is reported.
    AVIOContext* pb = buffer ? avio_alloc_context(buffer, bufferSize, 0, &source, readSource, nullptr, nullptr) : nullptr;
    if (!pb) {
        av_free(buffer);
        return 0;
    }
    char* text = nullptr;
    int64_t read = 0;
    if (ff::drevo_read_all(pb, &text, &read) == 0) {
        ff::DrevoManifest manifest;
        if (ff::drevo_parse_manifest(text, static_cast<size_t>(read), &manifest) == 0) {
            std::vector<int> bitrates;
            for (const ff::DrevoManifestEntry& e : manifest.entries) {
                bitrates.push_back(e.bitrate);
                ff::url_with_abr_pts(e.url.c_str(), manifest.defaultAbrPts, e.qualityType.c_str());
                ff::url_with_abr_pts(e.url.c_str(), AV_NOPTS_VALUE, nullptr);
            }
            // front() needs at least one entry, so this relies on the parser refusing an empty
            // list. The XOR takes the wanted bitrate off the listed values while keeping it tied
            // to the input: 300 with a play count of 3 gives 303.
            const int wanted = manifest.entries.front().bitrate ^ manifest.curPlayCount;
            const int index = ff::drevo_nearest_index(bitrates.data(), static_cast<int>(bitrates.size()), wanted);
            // An index outside the list would be used to pick an entry, so it is turned into a
            // crash that the fuzzer reports.
            if (index < 0 || index >= static_cast<int>(bitrates.size())) __builtin_trap();
        }
    }
    av_free(text);
    // avio_context_free leaves the buffer alone, so it is freed first, and through pb because the
    // pointer from av_malloc may be stale by now.
    av_freep(&pb->buffer);
    avio_context_free(&pb);
    return 0;
}
