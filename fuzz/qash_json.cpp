// The qash JSON texts: a representation's "segment_size_info" object from the
// manifest (its "p50" block size, passed to the loader with every range),
// and the player's asynchronous open and switch requests ({"infoId",
// "segmentIndex"}) checked against the representations and their fragment
// index. The first input byte picks the text: 0 the size information, 1 an
// open request, 2 a switch request; the rest is the text.

#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "fuzz/FuzzSupport.h"
#include "fuzz/QashFuzz.h"
#include "player/formats/QashApi.h"
#include "player/formats/qash/Qash.h"
#include "player/formats/qash/QashFmtContext.h"

using namespace com::xq::zvm::player;

namespace {

// The download service as the requests see it: running, taking every open
// request, and reporting every range as already on its way (nothing opens).
class Service : public QashFmtContext {
public:
    explicit Service(AVFormatContext* s) : QashFmtContext(s, nullptr) {}
    bool downloadThreadRunning() const override { return true; }
    bool isOpenRepresentationTaskAvabiable(int) override { return false; }
    int putOpenRepresentationTask(int) override { return 0; }
    int getDownloadTaskState(AVMediaType, fragment*) override { return kDownloadWaitToExecute; }
};

struct Context {
    Context() {
        av_log_set_level(AV_LOG_QUIET);
        s = zvfuzz::newQashContext();
        c = static_cast<QASHContext*>(s->priv_data);
        std::string manifest =
            "{\"dynamic_video_list\":[{\"main_url\":\"http://h/v300.mp4\",\"bitrate\":300000,\"info_id\":1},"
            "{\"main_url\":\"http://h/v800.mp4\",\"bitrate\":800000,\"info_id\":2}],"
            "\"dynamic_audio_list\":[{\"main_url\":\"http://h/a.mp4\",\"bitrate\":64000,\"info_id\":3}],"
            "\"segment_format\":1}";
        qash_parse_manifest(s, &manifest[0]);
        c->enable_async_download = 1;
        // Every representation gets a fragment index of four entries.
        const std::string index = zvfuzz::sidxBox(4);
        for (int id = 1; id <= 3; ++id) {
            representation* rep = get_representation(c, id);
            if (!rep) continue;
            const int type = rep->type == 1 ? 1 : 0;
            AVRational timeBase{0, 0};
            int64_t total = 0;
            qash_parse_sidx(reinterpret_cast<const uint8_t*>(index.data()), static_cast<int64_t>(index.size()), 4096,
                            &rep->fragment_info[type], &rep->n_fragment_infos[type], &timeBase, &total);
        }
        service = new Service(s);
    }
    AVFormatContext* s = nullptr;
    QASHContext* c = nullptr;
    Service* service = nullptr;
};

} // namespace

namespace zvfuzz {

std::vector<std::string> seeds() {
    return {
        std::string(1, '\0') + "{\"p50\":1048576,\"p90\":2097152}",
        std::string(1, '\0') + "{\"p50\":\"1048576\"}",
        std::string(1, '\0') + "{\"p50\":4294967296}",
        std::string(1, '\0') + "[" + std::string(1000, '['),
        std::string(1, '\1') + "{\"infoId\":2}",
        std::string(1, '\1') + "{\"infoId\":99}",
        std::string(1, '\1') + "{\"infoId\":2.5}",
        std::string(1, '\2') + "{\"infoId\":2,\"segmentIndex\":1}",
        std::string(1, '\2') + "{\"infoId\":3,\"segmentIndex\":3}",
        std::string(1, '\2') + "{\"infoId\":1,\"segmentIndex\":-1}",
        std::string(1, '\2') + "{\"infoId\":1,\"segmentIndex\":2147483647}",
    };
}

} // namespace zvfuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Context* ctx = new Context();
    if (size == 0) return 0;
    const int pick = data[0] % 3;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    text.resize(std::strlen(text.c_str())); // C texts: up to the first NUL
    switch (pick) {
    case 0: {
        representation rep{};
        rep.segment_size_info = &text[0];
        get_disk_block_size(&rep);
        break;
    }
    case 1:
        com::xq::zvm::ffmpeg::qash_async_open_representation(ctx->s, text.c_str());
        break;
    default:
        com::xq::zvm::ffmpeg::qash_async_switch_stream(ctx->s, text.c_str());
        break;
    }
    return 0;
}
