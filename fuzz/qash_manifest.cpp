// The qash readers of server bytes: the manifest text (tokenised in place
// into representations, then looked up as the demuxer does) and the
// fragment index (sidx) read from a rendition's init section. The first
// byte picks the reader: even for the manifest, odd for the index.

#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "fuzz/QashFuzz.h"

using namespace com::xq::zvm::player;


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
        index + zvfuzz::sidxBox(4),
        index + zvfuzz::sidxBox(0),
        index + std::string("\0\0\0\x08" "ftyp", 8) + zvfuzz::sidxBox(2),
        index + zvfuzz::sidxBox(3).substr(0, 40),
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
    AVFormatContext* s = zvfuzz::newQashContext();
    if (!s) return 0;
    auto* c = static_cast<QASHContext*>(s->priv_data);
    (void)qash_parse_manifest(s, &rest[0]); // a C string: it ends at the first NUL
    for (int media = 0; media <= 1; ++media) {
        (void)probe_stream_index(c, 0, media);
        (void)probe_stream_index(c, 300000, media);
    }
    for (int id = -1; id <= 4; ++id) (void)get_representation(c, id);
    zvfuzz::freeQashContext(s);
    return 0;
}
