#pragma once

// What the qash harnesses share: a demuxer context of the qash format as the
// demuxer makes it (options and settings, no input), and fragment indexes
// (sidx boxes) written for seeds and representations.

#include <cstdint>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

#include "player/formats/qash/Qash.h"

namespace zvfuzz {

inline void be32(std::string& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift & 0xff));
}

// A version-0 sidx with `refs` media references of 1000 bytes and 2 s each.
inline std::string sidxBox(uint16_t refs) {
    std::string body;
    be32(body, 0);          // version and flags
    be32(body, 1);          // reference id
    be32(body, 1000);       // time scale
    be32(body, 0);          // earliest presentation time
    be32(body, 0);          // first offset
    body.push_back(0);      // reserved
    body.push_back(0);
    body.push_back(static_cast<char>(refs >> 8));
    body.push_back(static_cast<char>(refs & 0xff));
    for (uint16_t i = 0; i < refs; ++i) {
        be32(body, 1000);        // reference type 0, size
        be32(body, 2000);        // duration
        be32(body, 0x90000000u); // starts with a SAP of type 1
    }
    std::string box;
    be32(box, static_cast<uint32_t>(body.size() + 8));
    box += "sidx";
    return box + body;
}

inline AVFormatContext* newQashContext() {
    using namespace com::xq::zvm::player;
    AVFormatContext* s = avformat_alloc_context();
    if (!s) return nullptr;
    s->iformat = qash_input_format();
    s->priv_data = av_mallocz(s->iformat->priv_data_size);
    *static_cast<const AVClass**>(s->priv_data) = qash_class();
    av_opt_set_defaults(s->priv_data);
    qash_load_config(s);
    return s;
}

inline void freeQashContext(AVFormatContext* s) {
    using namespace com::xq::zvm::player;
    auto* c = static_cast<QASHContext*>(s->priv_data);
    qash_free_representations(c);
    av_dict_free(&c->avio_opts);
    av_opt_free(c);
    av_freep(&s->priv_data);
    s->iformat = nullptr;
    avformat_free_context(s);
}

} // namespace zvfuzz
