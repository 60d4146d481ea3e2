// The loader's settings texts from the host, each read by its own parser and
// then used as the loader uses it: the net scheduler's configuration (then
// filtering an address list after errors), the socket-training
// configuration and network portrait (then a recommendation), the dynamic
// pre-connect configuration, the speed engine's settings (then samples and
// every figure), the demuxer holder's precise-preload configuration, the
// file manager's cache folder list, protected folders and folder controls,
// and the download information JSON of a peer download that the speed
// sampler reports. The first input byte picks the text; the next eight are
// numbers for the use; the rest is the text.

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "loader/core/MDLComponents.h"
#include "loader/core/MDLConfigCenter.h"
#include "loader/core/MDLDownloaderLog.h"
#include "loader/core/MDLFFDemuxerHolder.h"
#include "loader/core/MDLSpeedSampler.h"
#include "loader/core/MDLTimedEventQueue.h"
#include "loader/download/net/MDLDNSFilterImpl.h"
#include "loader/download/net/MDLDynamicPreconnectManager.h"
#include "loader/download/net/MDLNetSpeedEngine.h"
#include "loader/download/net/MDLSocketTrainingCenter.h"
#include "loader/storage/filemanager/MDLFileManager.h"

extern "C" {
#include <libavutil/log.h>
}

using namespace com::xq::zvm::mdlv2;

namespace {

// Selects one settings parser per input and then drives the object it configured, so that odd
// values are also used and not just parsed. The order of the values is part of the input format:
// moving one changes what stored inputs mean, and kPicks has to stay last because it is the
// modulus. Helpers draw loop counts and sample values from a small number reader kept apart from
// the text. Most objects are built anew for each run, but the training centre's config, the
// sampler with its queue, and the demuxer holder live on between runs.
enum Pick {
    kNetScheduler,
    kTrainingConfig,
    kTrainingPortrait,
    kPreconnect,
    kSpeedEngine,
    kDemuxerHolder,
    kCacheFolders,
    kFolderControls,
    kPeerDownloadInfo,
    kPicks
};

// Builds the pick byte, the eight number bytes and the text. The explicit length of 8 is needed
// because the last number is NUL: without it the string would stop after seven bytes and the first
// character of the text would be read as a number.
std::string input(Pick pick, const std::string& text) {
    return std::string(1, static_cast<char>(pick)) + std::string("\x07\x31\x10\x02\xff\x40\x05\x00", 8) + text;
}

class PeerDownload : public IMDLDownloadInstance {
public:
    explicit PeerDownload(std::string text) : mText(std::move(text)) {}
    // Each call returns a new heap copy, so whatever the receiver does with it leaves mText
    // intact.
    char* getDownloadInfo() override { return strdup(mText.c_str()); }

private:
    std::string mText;
};

void netScheduler(const std::string& text, zvfuzz::Reader& numbers) {
    auto config = std::make_shared<MDLNetSchedulerConfig>();
    config->parseConfigStr(text.c_str());
    MDLDNSFilterImpl filter(config);
    const char* ips[] = {"1.1.1.1", "2.2.2.2", "2001:db8::1"};
    // Even rounds report an error and odd ones a time-out, while the address cycles through the
    // three. The seeds' first number, 7, gives four errors and three time-outs, so each address
    // gets at least one of both kinds except that the first gets a second error.
    for (int i = 0, n = numbers.u8() & 15; i < n; ++i) {
        const std::string ip = ips[i % 3];
        if (i & 1) {
            filter.onTimeout("h", ip, i);
        } else {
            filter.onError("h", ip, -static_cast<int>(numbers.u8()));
        }
    }
    std::string out;
    for (int kind = 0; kind < 3; ++kind) filter.filterIpList("h", "1.1.1.1,2.2.2.2,2001:db8::1,3.3.3.3", out, kind);
    filter.isHostAvailable("h");
    MDLIPListSortInfo info;
    filter.getMDLIPListSortInfo("1.1.1.1,2.2.2.2", "http://h/v.mp4", info);
    // Sort information is asked for before and after these records, so it is computed both without
    // and with node scores. Odd rounds carry an error code, and rounds 2, 3 and 6 count as reused
    // sockets.
    for (int i = 0, n = numbers.u8() & 7; i < n; ++i) {
        SpeedRecordItem record(numbers.u16(), numbers.u8(), 0, 0, 2);
        record.firstConnectedIp = ips[i % 3];
        record.socketReused = (i & 2) != 0;
        record.errorCode = i & 1;
        record.url = "http://h/v.mp4";
        filter.updateCDNNodeScore(record);
    }
    filter.getMDLIPListSortInfo("1.1.1.1,2.2.2.2,2001:db8::1", "http://h/v.mp4", info);
}

// Only one of the two texts comes from the input; the other is a fixed, well-formed one, so that
// the code which needs both a configuration and a portrait can still be reached. Both are parsed
// before the check and the training data, and the recommendation comes last.
void training(Pick pick, const std::string& text, zvfuzz::Reader& numbers) {
    static MDLConfigCenter* config = new MDLConfigCenter();
    MDLSocketTrainingCenter center(config);
    if (pick == kTrainingConfig) {
        center.parseConfigStr(text.c_str());
        center.parsePortraitStr("{\"portrait_on\":1,\"speed\":3,\"stability\":1,\"rebuf\":2}");
    } else {
        center.parseConfigStr("{\"enable\":1,\"mode\":2,\"speed_labels\":[1,2,3]}");
        center.parsePortraitStr(text.c_str());
        center.updatePortrait(text.c_str());
    }
    center.checkEnbaleByPortrait();
    for (int i = 0, n = numbers.u8() & 7; i < n; ++i) {
        // The mask keeps the type within 0 to 3 before the cast.
        center.onTrainingData(static_cast<TrainingDataType>(numbers.u8() & 3), static_cast<int>(numbers.u16()));
    }
    SocketTrainSet set{};
    center.getRecommendConfig(set);
    // Works on the set that getRecommendConfig has just filled, so the two calls must stay in this
    // order.
    center.calibrateConfiger(set);
}

void speedEngine(const std::string& text, zvfuzz::Reader& numbers) {
    MDLNetSpeedEngine engine;
    engine.setConfig(text);
    MDLNetSpeedEngine::parseRatio(text);
    // The index stays within 0 to 6. With the seeds' numbers, 7 % 7 picks module 0 and 0x31 & 31
    // then asks for 17 samples.
    MDLNetSpeedModule& module = engine.module(numbers.u8() % 7);
    for (int i = 0, n = numbers.u8() & 31; i < n; ++i) {
        MDLNetSpeedModule::Sample sample;
        sample.size = numbers.u16();
        sample.ratioSize = numbers.u16();
        sample.cost = numbers.u8();
        sample.ratioCost = numbers.u8();
        module.insertSample(sample);
    }
    // Starts at -1 so that a negative type is tried too, each type with both values of the second
    // argument.
    for (int alg = -1; alg <= 6; ++alg) {
        module.getSpeedByType(alg, 0);
        module.getSpeedByType(alg, 1);
    }
    module.getSpeedInfoJson();
}

// The file manager's settings steps, which its opening runs.
class Folders : public MDLFileManager {
public:
    using MDLFileManager::MDLFileManager;
    using MDLFileManager::parseBusinessControlDirConfig;
    using MDLFileManager::setProtectDirs;
};

void folders(Pick pick, const std::string& text) {
    Folders manager("/fuzz/cache");
    // dirs and sizes are parallel, with one size per folder at the same index. For folder controls
    // these two presets are used as they stand, so the control text is applied to known folders.
    std::vector<std::string> dirs = {"/fuzz/a", "/fuzz/b"};
    std::vector<int64_t> sizes = {1 << 20, 1 << 21};
    if (pick == kCacheFolders) MDLFileManager::parseDirListsStr(text.c_str(), dirs, sizes);
    manager.setCustomCacheDirs(dirs, sizes);
    if (pick == kCacheFolders) {
        // The input follows two fixed entries, so there are always well-formed folders ahead of
        // whatever the text holds.
        manager.setProtectDirs("/fuzz/a|/fuzz/cache|" + text);
    } else {
        manager.parseBusinessControlDirConfig(text);
    }
    // The indexes run from below zero to past the two preset folders, so out-of-range lookups are
    // covered as well.
    for (int i = -1; i < 6; ++i) {
        manager.DirProtected(i);
        manager.DirFilesDeleteByManual(i);
    }
}

// The sampler outlives this call while peer and log are locals, so downStart must be matched by
// downEnd before they go away. Declaring peer first means it is destroyed after the log that holds
// its address.
void peerDownloadInfo(const std::string& text) {
    static MDLTimedEventQueue* queue = new MDLTimedEventQueue();
    // Reports only when asked: its timer never comes due within a run.
    static MDLMultiDimSpeedSampler* sampler = new MDLMultiDimSpeedSampler(1 << 30, queue, nullptr);
    PeerDownload peer(text);
    MDLDownloaderLog log;
    log.type = 1;
    log.updateStrValue(4, "key");
    // The address travels as a plain integer, with no conversion to the base type. Keeping
    // IMDLDownloadInstance as the only base keeps the object's address and the base's the same.
    log.setDownloadInstPtr(reinterpret_cast<intptr_t>(&peer));
    sampler->downStart(&log);
    // Asked for between start and end, while the download is still registered.
    sampler->getLog();
    sampler->downEnd(&log);
}

} // namespace

namespace zvfuzz {

// Each parser gets at least one text, and several hold wrong types or extreme numbers. The folder
// list has a non-numeric size, a missing path, a missing size, a negative one, and one too large
// for 64 bits.
std::vector<std::string> seeds() {
    return {
        input(kNetScheduler, "{\"block_all_net\":1,\"block_err_cnt\":2,\"block_timeout_cnt\":1,\"block_duration\":30,"
                             "\"block_host_err_ip_cnt\":2,\"empty_mark\":1,\"node_cnt\":3,\"func_type\":1,"
                             "\"func_param\":[1.5,2,0.1]}"),
        input(kNetScheduler, "{\"node_cnt\":-1,\"func_param\":\"x\",\"block_duration\":2147483647}"),
        input(kTrainingConfig, "{\"enable\":1,\"mode\":1,\"open_timeout\":[1,10],\"rw_timeout\":[2,20],"
                               "\"speed_labels\":[1,2],\"stability_labels\":[0],\"rebuf_labels\":[3]}"),
        input(kTrainingPortrait, "{\"portrait_on\":1,\"speed\":2,\"stability\":\"1\",\"rebuf\":null}"),
        input(kPreconnect, "{\"enable\":1,\"max_count\":4,\"interval\":1000,\"hosts\":[\"a\",\"b\"]}"),
        input(kSpeedEngine, "{\"ratio\":50,\"enable_ratio_fliter\":1,\"enable_error_fliter\":1,\"max_size_thresh\":100000,"
                            "\"min_size_thresh\":0,\"min_dur_thresh\":0,\"max_dur_thresh\":1000,\"max_queue_size\":4,"
                            "\"short_term_interval\":2,\"long_term_interval\":8,\"alpha_slide\":300}"),
        input(kSpeedEngine, "{\"max_queue_size\":-5,\"short_term_interval\":-1,\"long_term_interval\":2147483647}"),
        input(kDemuxerHolder, "{\"enable\":1,\"read_data_type\":2,\"redundancy_size\":100,\"forward_size\":-1,"
                              "\"timeout\":500}"),
        input(kCacheFolders, "/fuzz/a$1048576|/fuzz/c$x|$5|/fuzz/d$|/fuzz/e$-1|/fuzz/f$99999999999999999999"),
        input(kFolderControls, "{\"dirControl\":[{\"path\":\"/fuzz/a\",\"type\":1},{\"path\":\"/fuzz/b\",\"type\":\"1\"},"
                               "{\"path\":7},3]}"),
        input(kPeerDownloadInfo, "{\"downinfo\":[{\"peer\":2,\"bytes\":100}]}"),
        input(kPeerDownloadInfo, "{\"downinfo\":\"text\"}"),
        input(kPeerDownloadInfo, std::string(1000, '[')),
    };
}

} // namespace zvfuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The log level is process-wide, so a static initialiser sets it once, on the first run.
    static const bool quiet = [] {
        av_log_set_level(AV_LOG_QUIET);
        return true;
    }();
    (void)quiet;
    // One pick byte and eight numbers are the least an input can hold; exactly nine bytes give an
    // empty text.
    if (size < 9) return 0;
    // The modulo makes every byte value a valid pick: 9 wraps round to kNetScheduler and 255 gives
    // 3, kPreconnect.
    const Pick pick = static_cast<Pick>(data[0] % kPicks);
    // The reader is limited to the eight number bytes, so the numbers cannot run on into the text.
    zvfuzz::Reader numbers(data + 1, 8);
    const std::string text(reinterpret_cast<const char*>(data + 9), size - 9);
    switch (pick) {
    case kNetScheduler:
        netScheduler(text, numbers);
        break;
    case kTrainingConfig:
    case kTrainingPortrait:
        training(pick, text, numbers);
        break;
    case kPreconnect: {
        MDLDynamicPreconnectConfig config;
        config.parseConfigStr(text.c_str());
        break;
    }
    case kSpeedEngine:
        speedEngine(text, numbers);
        break;
    case kDemuxerHolder:
        MDLFFDemuxerHolder::getInstance()->parseConfig(text);
        MDLFFDemuxerHolder::getInstance()->getRedundancySize(0);
        MDLFFDemuxerHolder::getInstance()->getForwardSize(1);
        // The holder is one shared instance, so it is reset after use; settings left behind could
        // make a run depend on the inputs before it.
        MDLFFDemuxerHolder::getInstance()->resetForTesting();
        break;
    case kCacheFolders:
    case kFolderControls:
        folders(pick, text);
        break;
    case kPeerDownloadInfo:
    default:
        peerDownloadInfo(text);
        break;
    }
    return 0;
}
