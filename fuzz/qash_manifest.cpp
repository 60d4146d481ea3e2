// The qash readers of server bytes: the manifest text (tokenised in place
// into representations, then looked up as the demuxer does) and the
// fragment index (sidx) read from a rendition's init section. The first
// byte picks the reader: even for the manifest, odd for the index.

#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

#include "fuzz/FuzzSupport.h"
#include "player/formats/qash/Qash.h"

using namespace com::xq::zvm::player;

namespace {

void be32(std::string& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift & 0xff));
}

// A version-0 sidx with `refs` media references of 1000 bytes and 2 s each.
std::string sidxBox(uint16_t refs) {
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
        be32(body, 1000);   // reference type 0, size
        be32(body, 2000);   // duration
        be32(body, 0x90000000u); // starts with a SAP of type 1
    }
    std::string box;
    be32(box, static_cast<uint32_t>(body.size() + 8));
    box += "sidx";
    return box + body;
}

AVFormatContext* newContext() {
    AVFormatContext* s = avformat_alloc_context();
    if (!s) return nullptr;
    s->iformat = qash_input_format();
    s->priv_data = av_mallocz(s->iformat->priv_data_size);
    *static_cast<const AVClass**>(s->priv_data) = qash_class();
    av_opt_set_defaults(s->priv_data);
    qash_load_config(s);
    return s;
}

void freeContext(AVFormatContext* s) {
    auto* c = static_cast<QASHContext*>(s->priv_data);
    qash_free_representations(c);
    av_dict_free(&c->avio_opts);
    av_opt_free(c);
    av_freep(&s->priv_data);
    s->iformat = nullptr;
    avformat_free_context(s);
}

} // namespace

namespace zvfuzz {

std::vector<std::string> seeds() {
    const std::string manifest(1, '\0');
    const std::string index(1, '\1');
    return {
        manifest + "{\"dynamic_video_list\":[{\"main_url\":\"http://h/v300.mp4\",\"bitrate\":300000,"
                   "\"info_id\":1,\"vwidth\":640,\"vheight\":360,\"file_hash\":\"v1\",\"file_size\":1048576,"
                   "\"init_range\":\"0-799\",\"index_range\":\"800-1023\",\"first_moof_range\":\"1024-2047\","
                   "\"auto_range_offset\":\"4096,8192\",\"segment_size_info\":\"1000,1000\",\"check_info\":\"a\","
                   "\"loudness\":-14.5,\"peak\":0.9,\"pcdn_grear_key\":\"k\"},"
                   "{\"main_url\":\"http://h/v800.mp4\",\"bitrate\":800000,\"info_id\":2}],"
                   "\"dynamic_audio_list\":[{\"main_url\":\"http://h/a.mp4\",\"bitrate\":64000,\"info_id\":3}],"
                   "\"url_index\":1,\"segment_format\":1,\"check_hijack\":1}",
        manifest + "{\"dynamic_video_list\":[],\"dynamic_audio_list\":[{\"main_url\":\"u\"}]}",
        manifest + "{\"dynamic_video_list\":[{\"bitrate\":5}]}",
        manifest + "{\"dynamic_video_list\":[{\"main_url\":\"u\",\"init_range\":\"9-1\",\"index_range\":\"-\"}]",
        manifest + "{\"dynamic_video_list\":[{\"main_url\":\"\\u0041\\\"x\",\"bitrate\":-1}]}",
        manifest + "[[[[{\"dynamic_video_list\":[[{}]]}",
        index + sidxBox(4),
        index + sidxBox(0),
        index + std::string("\0\0\0\x08" "ftyp", 8) + sidxBox(2),
        index + sidxBox(3).substr(0, 40),
    };
}

} // namespace zvfuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool manifest = (data[0] & 1) == 0;
    std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    if (!manifest) {
        AVFragmentInfo* entries = nullptr;
        int count = 0;
        AVRational timeBase{0, 0};
        int64_t total = 0;
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(rest.data());
        if (qash_parse_sidx(bytes, static_cast<int64_t>(rest.size()), 4096, &entries, &count, &timeBase, &total) == 0) {
            av_free(entries);
        }
        return 0;
    }
    AVFormatContext* s = newContext();
    if (!s) return 0;
    auto* c = static_cast<QASHContext*>(s->priv_data);
    (void)qash_parse_manifest(s, &rest[0]); // a C string: it ends at the first NUL
    for (int media = 0; media <= 1; ++media) {
        (void)probe_stream_index(c, 0, media);
        (void)probe_stream_index(c, 300000, media);
    }
    for (int id = -1; id <= 4; ++id) (void)get_representation(c, id);
    freeContext(s);
    return 0;
}
