// The process that the crash test kills: it plays a loopback URL through the
// media data loader (mdl:// read by FFmpeg) with its cache in a folder, as a
// player would.
//
//   mdl_crash_child play   CACHE_DIR URL KEY STORAGE_MANAGER STRATEGY_JSON
//     plays to the end; prints "playing" once the first packet is read.
//   mdl_crash_child verify CACHE_DIR URL KEY STORAGE_MANAGER STRATEGY_JSON MEDIA_FILE
//     first checks that every byte the cache file's index claims is there
//     and is the media file's byte, then plays and compares every packet
//     with a direct open of the media file. Exit status 0 when all holds;
//     what failed goes to stderr.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/crc.h>
}

#include "loader/AVMDLDataLoader.h"
#include "loader/AVMDLDataLoaderConfigure.h"
#include "loader/core/MDLConfigCenter.h"
#include "loader/core/MDLSingletonsHolder.h"
#include "loader/storage/file/MDLFileReadWrite.h"
#include "loader/storage/filemanager/MDLFileManager.h"
#include "platform/ffext/FFAvio.h"
#include "player/formats/MdlProtocol.h"

namespace {

namespace mdl = com::xq::zvm::mdlv2;
using com::xq::zvm::dizozevaver::AVMDLDataLoader;
using com::xq::zvm::dizozevaver::AVMDLDataLoaderConfigure;

std::vector<uint8_t> fileBytes(const std::string& path) {
    std::vector<uint8_t> out;
    FILE* file = fopen(path.c_str(), "rb");
    if (!file) return out;
    uint8_t chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), file)) > 0) out.insert(out.end(), chunk, chunk + n);
    fclose(file);
    return out;
}

// Every packet as "stream pts size crc"; announce prints "playing" after the first.
std::vector<std::string> packetsOf(const std::string& url, bool announce) {
    std::vector<std::string> out;
    AVFormatContext* ctx = avformat_alloc_context();
    const int r = zvplatform::ffext::zv_avformat_open_input(&ctx, url.c_str(), nullptr, nullptr);
    if (r < 0) {
        out.push_back("open failed " + std::to_string(r));
        return out;
    }
    if (avformat_find_stream_info(ctx, nullptr) < 0) out.push_back("no stream info");
    AVPacket* pkt = av_packet_alloc();
    int e;
    while ((e = av_read_frame(ctx, pkt)) >= 0) {
        const uint32_t crc = av_crc(av_crc_get_table(AV_CRC_32_IEEE), 0, pkt->data, static_cast<size_t>(pkt->size));
        out.push_back(std::to_string(pkt->stream_index) + " " + std::to_string(pkt->pts) + " " +
                      std::to_string(pkt->size) + " " + std::to_string(crc));
        av_packet_unref(pkt);
        if (announce && out.size() == 1) {
            std::printf("playing\n");
            std::fflush(stdout);
        }
    }
    if (e != AVERROR_EOF) out.push_back("read ended with " + std::to_string(e));
    av_packet_free(&pkt);
    avformat_close_input(&ctx);
    return out;
}

// The cache file's index against its data: every claimed range is read back
// whole and equals the media's bytes there. The number of failures.
int checkIndex(const std::string& key, const std::vector<uint8_t>& media) {
    auto* files = dynamic_cast<mdl::MDLFileManager*>(mdl::MDLSingletonsHolder::getInstance()->getFileManager());
    if (!files) {
        std::fprintf(stderr, "no file manager\n");
        return 1;
    }
    mdl::MDLFileReadWrite* file = files->getFileReadWrite(key.c_str(), nullptr, 1, false, 0, 0);
    if (!file) return 0; // nothing cached yet: nothing claimed
    int failures = 0;
    std::vector<MDLPairValue> ranges; // offset, length
    file->queryDiskRanges(ranges);
    std::vector<uint8_t> got;
    for (const MDLPairValue& range : ranges) {
        const int64_t start = range.first;
        const int64_t length = range.second;
        if (start < 0 || length < 0 || start + length > static_cast<int64_t>(media.size())) {
            std::fprintf(stderr, "index claims [%lld, +%lld) of a %zu-byte resource\n", static_cast<long long>(start),
                         static_cast<long long>(length), media.size());
            ++failures;
            continue;
        }
        got.assign(static_cast<size_t>(length), 0);
        int64_t have = 0;
        while (have < length) {
            const long n = file->read_l(got.data() + have, start + have, static_cast<long>(length - have));
            if (n <= 0) break;
            have += n;
        }
        if (have != length) {
            std::fprintf(stderr, "index claims [%lld, %lld) but only %lld bytes are there\n",
                         static_cast<long long>(start), static_cast<long long>(start + length),
                         static_cast<long long>(have));
            ++failures;
            continue;
        }
        for (int64_t i = 0; i < length; ++i) {
            if (got[static_cast<size_t>(i)] != media[static_cast<size_t>(start + i)]) {
                std::fprintf(stderr, "cached byte at %lld differs from the resource's\n",
                             static_cast<long long>(start + i));
                ++failures;
                break;
            }
        }
    }
    files->releaseFileReadWrite(file, true);
    return failures;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 7) {
        std::fprintf(stderr, "usage: %s play|verify CACHE_DIR URL KEY STORAGE_MANAGER STRATEGY_JSON [MEDIA_FILE]\n",
                     argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    const std::string cacheDir = argv[2];
    const std::string url = argv[3];
    const std::string key = argv[4];
    const int storageManager = std::atoi(argv[5]);
    const std::string strategy = argv[6];
    const bool verify = mode == "verify";
    if (verify && argc < 8) return 2;

    AVMDLDataLoaderConfigure record;
    record.cacheDir = cacheDir;
    AVMDLDataLoader* loader = AVMDLDataLoader::shareInstance();
    loader->setConfigure(record);
    if (zvmp_register_mdl_protocol(loader->getMdlProtocolHandle().first) != 0) return 3;
    mdl::MDLConfigCenter* center = mdl::MDLSingletonsHolder::getInstance()->getConfigCenter();
    center->config(static_cast<int>(mdl::MDLConfigKey::cfg_enable_storage_manager), mdl::MDLValue(storageManager));
    center->config(static_cast<int>(mdl::MDLConfigKey::cfg_storage_strategy), mdl::MDLValue(strategy.c_str()));
    loader->start();
    const std::string mdlUrl = loader->proxyUrlByKey(key, key, 0, {url}, "", 0);

    int failures = 0;
    if (verify) {
        const std::vector<uint8_t> media = fileBytes(argv[7]);
        if (media.empty()) {
            std::fprintf(stderr, "media file missing\n");
            return 4;
        }
        failures += checkIndex(key, media);
        const std::vector<std::string> direct = packetsOf(argv[7], false);
        const std::vector<std::string> played = packetsOf(mdlUrl, false);
        if (direct.size() < 10 || played != direct) {
            std::fprintf(stderr, "the play's packets differ from a direct open (%zu against %zu%s%s)\n", played.size(),
                         direct.size(), played.empty() ? "" : ", last: ", played.empty() ? "" : played.back().c_str());
            ++failures;
        }
    } else {
        packetsOf(mdlUrl, true);
    }
    loader->stop();
    std::fflush(stderr);
    // Past the checks: no need to tear the process-wide parts down.
    std::_Exit(failures == 0 ? 0 : 1);
}
