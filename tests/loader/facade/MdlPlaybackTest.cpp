#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cctype>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <iterator>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/crc.h>
}

#include "loader/AVMDLDataLoader.h"
#include "loader/AVMDLDataLoaderConfigure.h"
#include "loader/core/MDLConfigCenter.h"
#include "loader/core/MDLLog.h"
#include "loader/core/MDLSingletonsHolder.h"
#include "loader/storage/filemanager/MDLFileManagerNg.h"
#include "loader/storage/holder/MDLStorageMgr.h"
#include "platform/ffext/FFAvio.h"
#include "platform/ffext/FFExtensions.h"
#include "player/formats/MdlProtocol.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestMedia.h"

namespace {

using com::xq::zvm::dizozevaver::AVMDLDataLoader;
using com::xq::zvm::dizozevaver::AVMDLDataLoaderConfigure;
using Clock = std::chrono::steady_clock;

constexpr const char* kClip = "mdl-play-3s.mp4";

struct Deadline {
    Clock::time_point end;
};

int pastDeadline(void* opaque) { return Clock::now() > static_cast<Deadline*>(opaque)->end ? 1 : 0; }

// Every packet as "stream pts size crc".
std::vector<std::string> packetsOf(const std::string& url, AVDictionary* options = nullptr, int64_t seekUs = -1,
                                   std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::vector<std::string> out;
    AVFormatContext* ctx = avformat_alloc_context();
    Deadline deadline{Clock::now() + limit};
    ctx->interrupt_callback.callback = pastDeadline;
    ctx->interrupt_callback.opaque = &deadline;
    const int r = zvplatform::ffext::zv_avformat_open_input(&ctx, url.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (r < 0) {
        out.push_back("open failed " + std::to_string(r));
        return out;
    }
    if (avformat_find_stream_info(ctx, nullptr) < 0) out.push_back("no stream info");
    if (seekUs >= 0 && av_seek_frame(ctx, -1, seekUs, AVSEEK_FLAG_BACKWARD) < 0) out.push_back("seek failed");
    AVPacket* pkt = av_packet_alloc();
    int e;
    while ((e = av_read_frame(ctx, pkt)) >= 0) {
        const uint32_t crc = av_crc(av_crc_get_table(AV_CRC_32_IEEE), 0, pkt->data, pkt->size);
        out.push_back(std::to_string(pkt->stream_index) + " " + std::to_string(pkt->pts) + " " +
                      std::to_string(pkt->size) + " " + std::to_string(crc));
        av_packet_unref(pkt);
    }
    if (e != AVERROR_EOF) out.push_back("read ended with " + std::to_string(e));
    av_packet_free(&pkt);
    avformat_close_input(&ctx);
    return out;
}

AVDictionary* autoRange() {
    AVDictionary* options = nullptr;
    av_dict_set(&options, "r_auto_range", "1", 0);
    av_dict_set(&options, "auto_range_offset", "1048576", 0);
    return options;
}

// The process-wide loader's cache directory, which outlives it.
const std::string& cacheDirectory() {
    static zvtest::TempDir dir("zv-mdl-cache");
    return dir.path();
}

// The directory the loader was configured with (another suite of this
// process may have configured it first).
std::string loaderCacheDirectory() { return AVMDLDataLoader::shareInstance()->configureForTesting().cacheDir; }

// Names in a directory.
std::vector<std::string> namesIn(const std::string& path) {
    std::vector<std::string> names;
    if (DIR* d = opendir(path.c_str())) {
        while (dirent* e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
        }
        closedir(d);
    }
    return names;
}

// The process-wide loader, configured once with its cache directory, and the
// mdl protocol registered with its table (0 when done).
int configureLoaderOnce() {
    static const int registered = [] {
        AVMDLDataLoaderConfigure record;
        record.cacheDir = cacheDirectory();
        AVMDLDataLoader* loader = AVMDLDataLoader::shareInstance();
        loader->setConfigure(record);
        return zvmp_register_mdl_protocol(loader->getMdlProtocolHandle().first);
    }();
    return registered;
}

// The whole road: a loader address made by the facade, opened by FFmpeg
// through the mdl protocol, served from ranges downloaded from the loopback
// server into the cache, and read again from disk.
class MdlPlaybackConcurrency : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        registered = configureLoaderOnce();
        AVMDLDataLoader::shareInstance()->start();
    }
    static void TearDownTestSuite() { AVMDLDataLoader::shareInstance()->stop(); }
    void SetUp() override {
        if (!zvtest::mediaReady(kClip)) GTEST_SKIP() << "test media missing";
        ASSERT_EQ(registered, 0);
        ASSERT_TRUE(server.listening());
        ASSERT_TRUE(server.setBodyFromFile("/v.mp4", zvtest::mediaPath(kClip), "video/mp4"));
        // The loader does not serve loopback addresses by number: name the host.
        cdnUrl = "http://localhost:" + std::to_string(server.port()) + "/v.mp4";
        run = ++runs;
    }
    // Keys are made unique per test run, so that nothing was cached before.
    std::string loaderUrl(const std::string& key) {
        const std::string fileKey = key + "-" + std::to_string(run);
        return AVMDLDataLoader::shareInstance()->proxyUrlByKey(fileKey, fileKey, 0, {cdnUrl}, "", 0);
    }

    static int registered;
    zvtest::LoopbackHttpServer server;
    std::string cdnUrl;
    static int runs;
    int run = 0;
};

int MdlPlaybackConcurrency::runs = 0;

int MdlPlaybackConcurrency::registered = -1;

TEST_F(MdlPlaybackConcurrency, PacketsEqualADirectOpenAndTheReplayComesFromDisk) {
    const std::vector<std::string> direct = packetsOf(zvtest::mediaPath(kClip));
    ASSERT_GT(direct.size(), 100u);

    const std::string url = loaderUrl("play-key");
    ASSERT_EQ(url.rfind("mdl://id", 0), 0u) << url;
    EXPECT_EQ(packetsOf(url, autoRange()), direct);
    const size_t requests = server.requestCount();
    EXPECT_GT(requests, 0u);
    bool ranged = false;
    for (const auto& request : server.requests()) ranged |= request.headers.count("range") != 0;
    EXPECT_TRUE(ranged) << "the loader downloads by ranges";

    EXPECT_EQ(packetsOf(loaderUrl("play-key")), direct) << "second play";
    EXPECT_EQ(server.requestCount(), requests) << "the replay reads the cache only";
}

// A signed CDN URL reaches the server with every parameter, and parameters
// named like the loader's own (cache path, file key, header lines) stay the
// server's: the cache is written under the request's key in the cache folder.
TEST_F(MdlPlaybackConcurrency, ACdnUrlArrivesWholeAndItsParametersNeverSteerTheCache) {
    const std::vector<std::string> direct = packetsOf(zvtest::mediaPath(kClip));
    ASSERT_GT(direct.size(), 100u);
    zvtest::TempDir elsewhere("zv-mdl-elsewhere");
    std::string encodedPath;
    for (char c : elsewhere.path()) {
        char hex[4];
        std::snprintf(hex, sizeof(hex), "%%%02X", static_cast<unsigned char>(c));
        const bool plain = std::isalnum(static_cast<unsigned char>(c)) || std::strchr("-._~", c) != nullptr;
        encodedPath += plain ? std::string(1, c) : std::string(hex);
    }
    const std::string fileKey = "signed-key-" + std::to_string(run);
    const std::string otherKey = "other-key-" + std::to_string(run);
    const std::string query = "?token=SECRET&sig=ab%2Bc%2F%3D&p=" + encodedPath + "&k=" + otherKey +
                              "&h=X-Injected%3A%201&expires=1700000000";
    const std::string url =
        AVMDLDataLoader::shareInstance()->proxyUrlByKey(fileKey, fileKey, 0, {cdnUrl + query}, "", 0);
    EXPECT_EQ(packetsOf(url, autoRange()), direct);
    ASSERT_GT(server.requestCount(), 0u);
    for (const auto& request : server.requests()) {
        EXPECT_EQ(request.path, "/v.mp4" + query);
        EXPECT_EQ(request.headers.count("x-injected"), 0u);
    }
    EXPECT_TRUE(namesIn(elsewhere.path()).empty()) << "nothing was written outside the cache folder";
    bool underItsKey = false;
    for (const std::string& name : namesIn(loaderCacheDirectory())) {
        EXPECT_EQ(name.find(otherKey), std::string::npos) << name;
        underItsKey |= name.find(fileKey) != std::string::npos;
    }
    EXPECT_TRUE(underItsKey) << "the bytes are cached under the request's own key";
}

// CDN URLs with escapes, reserved characters and a URL inside a parameter go
// out on every request line byte for byte; bytes that may not stand in a URL
// go out escaped once, and a fragment not at all.
TEST_F(MdlPlaybackConcurrency, EveryRequestLineCarriesTheCdnUrlByteForByte) {
    const std::vector<std::string> direct = packetsOf(zvtest::mediaPath(kClip));
    ASSERT_GT(direct.size(), 100u);
    const struct {
        std::string given;    // path and query as the host gives them
        std::string expected; // the request target
    } rows[] = {
        {"/v.mp4?e=%26x%3Dy&f=1", ""},
        {"/v.mp4?next=http%3A%2F%2Fo.example%2Fp%3Fx%3D1%26y%3D2&z=3", ""},
        {"/v.mp4?a=b+c&d=b%2Bc&e=%2b&f=%20", ""},
        {"/v.mp4?q=a:b@c!$'()*,;/?&r=[1]&s=%zz&t=100%", ""},
        {"/a+b/c%2Fd;v=1/x%20y.mp4?sig=ab%2Bc%2F%3D", ""},
        {"/\xc3\xa9t\xc3\xa9.mp4?n=\xe6\x97\xa5&m=a b", "/%C3%A9t%C3%A9.mp4?n=%E6%97%A5&m=a%20b"},
        {"/v.mp4?q=1#frag&k=x", "/v.mp4?q=1"},
    };
    std::string body;
    {
        std::ifstream in(zvtest::mediaPath(kClip), std::ios::binary);
        body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ASSERT_FALSE(body.empty());
    int row = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.given);
        const std::string target = r.expected.empty() ? r.given : r.expected;
        server.setBody(target.substr(0, target.find('?')), body, "video/mp4");
        const size_t before = server.requestCount();
        const std::string fileKey = "cdn-url-" + std::to_string(run) + "-" + std::to_string(row++);
        const std::string cdn = "http://localhost:" + std::to_string(server.port()) + r.given;
        const std::string url = AVMDLDataLoader::shareInstance()->proxyUrlByKey(fileKey, fileKey, 0, {cdn}, "", 0);
        EXPECT_EQ(packetsOf(url, autoRange()), direct);
        const std::vector<zvtest::LoopbackHttpServer::Request> requests = server.requests();
        ASSERT_GT(requests.size(), before);
        for (size_t i = before; i < requests.size(); ++i) EXPECT_EQ(requests[i].path, target);
    }
}

TEST_F(MdlPlaybackConcurrency, SeeksLandOnTheSamePackets) {
    const int64_t at = 1500000;
    const std::vector<std::string> direct = packetsOf(zvtest::mediaPath(kClip), nullptr, at);
    ASSERT_FALSE(direct.empty());
    EXPECT_EQ(packetsOf(loaderUrl("seek-key"), nullptr, at), direct);
}

// A server that ignores ranges and sends every answer chunked, without a
// length: the play still gets every packet, through seeks to the end and
// back (the resource's size is learnt at a body's end), with a few requests
// per play (a seek that lands while a body is running takes one more), not
// one per read.
TEST_F(MdlPlaybackConcurrency, AServerThatIgnoresRangesAndSendsChunksPlaysEveryPacket) {
    server.setBehaviour(zvtest::LoopbackHttpServer::Behaviour::kWholeChunked);
    const std::vector<std::string> direct = packetsOf(zvtest::mediaPath(kClip));
    ASSERT_GT(direct.size(), 100u);
    EXPECT_EQ(packetsOf(loaderUrl("chunked-key")), direct);
    EXPECT_LE(server.requestCount(), 5u);
    EXPECT_EQ(packetsOf(loaderUrl("chunked-range-key"), autoRange()), direct);
    EXPECT_LE(server.requestCount(), 10u);
}

// A server that caps every ranged answer at 64 KiB: the loader asks for the
// rest from where each answer ended, and the play gets every packet.
TEST_F(MdlPlaybackConcurrency, AServerThatCapsEveryAnswerPlaysEveryPacket) {
    const size_t cap = 65536;
    server.setBehaviour(zvtest::LoopbackHttpServer::Behaviour::kCapped);
    server.setStallAfter(cap);
    const std::vector<std::string> direct = packetsOf(zvtest::mediaPath(kClip));
    ASSERT_GT(direct.size(), 100u);
    EXPECT_EQ(packetsOf(loaderUrl("capped-key")), direct);
    EXPECT_EQ(packetsOf(loaderUrl("capped-range-key"), autoRange()), direct);
    EXPECT_GT(server.requestCount(), 2u) << "the clip is larger than two answers";
}

// A server that cuts every connection after 100 kB (closed or reset): each
// retry delivers more of the range, so the play gets every packet however
// many connections that takes.
TEST_F(MdlPlaybackConcurrency, AServerThatCutsEveryConnectionAfterSomeBytesPlaysEveryPacket) {
    const std::vector<std::string> direct = packetsOf(zvtest::mediaPath(kClip));
    ASSERT_GT(direct.size(), 100u);
    const size_t cut = 100000;
    const struct {
        const char* name;
        zvtest::LoopbackHttpServer::Behaviour behaviour;
    } rows[] = {
        {"reset", zvtest::LoopbackHttpServer::Behaviour::kReset},
        {"closed", zvtest::LoopbackHttpServer::Behaviour::kShort},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        server.setBehaviour(row.behaviour);
        server.setStallAfter(cut);
        const size_t before = server.requestCount();
        EXPECT_EQ(packetsOf(loaderUrl(std::string("cut-") + row.name), autoRange()), direct);
        EXPECT_GT(server.requestCount() - before, 8u) << "more cut connections than the failure limit";
    }
}

// A server that fails every connection without a byte of the body ends the
// play with an error after a bounded number of requests.
TEST_F(MdlPlaybackConcurrency, AServerThatFailsWithoutProgressEndsThePlay) {
    const struct {
        const char* name;
        zvtest::LoopbackHttpServer::Behaviour behaviour;
    } rows[] = {
        {"dropped", zvtest::LoopbackHttpServer::Behaviour::kDrop},
        {"reset after the head", zvtest::LoopbackHttpServer::Behaviour::kReset},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        server.setBehaviour(row.behaviour);
        server.setStallAfter(0);
        const size_t before = server.requestCount();
        const std::vector<std::string> result =
            packetsOf(loaderUrl(std::string("fail-") + row.name), nullptr, -1, std::chrono::seconds(120));
        ASSERT_FALSE(result.empty());
        EXPECT_EQ(result.front().rfind("open failed ", 0), 0u) << result.front();
        EXPECT_NE(result.front(), "open failed " + std::to_string(AVERROR_EXIT)) << "the loader ended it, not the deadline";
        EXPECT_LE(server.requestCount() - before, 40u);
    }
}

TEST_F(MdlPlaybackConcurrency, AServerErrorComesBackAsItsHttpTag) {
    server.setBehaviour(zvtest::LoopbackHttpServer::Behaviour::kNotFound);
    const std::vector<std::string> result = packetsOf(loaderUrl("missing-key"));
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0], "open failed " + std::to_string(AVERROR_HTTP_NOT_FOUND));
}

TEST_F(MdlPlaybackConcurrency, TheInterruptEndsTheWaitOnAStalledServer) {
    server.setBehaviour(zvtest::LoopbackHttpServer::Behaviour::kStall);
    server.setStallAfter(1000);
    const auto t0 = Clock::now();
    const std::vector<std::string> result = packetsOf(loaderUrl("stall-key"), nullptr, -1, std::chrono::seconds(2));
    ASSERT_FALSE(result.empty());
    // The demuxer turns the interrupted read into its own failure; what
    // matters is that the open ends once the interrupt is raised.
    EXPECT_EQ(result.back().rfind("open failed", 0), 0u) << result.back();
    EXPECT_GE(Clock::now() - t0, std::chrono::seconds(2)) << "nothing ended the wait but the interrupt";
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(15));
}

// The player measures its download speed with the network-read callback:
// reads through the loader report the bytes the loader received from the
// network for them, with the open's "aptr" as FFmpeg's own http connections
// report their reads; a replay from the loader's cache reports nothing.
std::mutex gReadMutex;
std::vector<std::pair<long, int>> gReads; // opaque, bytes

void recordRead(long opaque, int type, int bytes) {
    std::lock_guard<std::mutex> lock(gReadMutex);
    gReads.emplace_back(type == zvplatform::ffext::kZvNetworkReadType ? opaque : -1, bytes);
}

// Records the network reads from its making on, and gives the read
// callback back however the test ends.
class ReadRecorder {
public:
    ReadRecorder() : mSaved(zvplatform::ffext::zv_io_callbacks()) {
        clear();
        zvplatform::ffext::zv_register_io_callback(mSaved.saveIp, mSaved.socketLog, recordRead, mSaved.networkInfo);
    }
    ~ReadRecorder() {
        zvplatform::ffext::zv_register_io_callback(mSaved.saveIp, mSaved.socketLog, mSaved.ioRead, mSaved.networkInfo);
    }
    ReadRecorder(const ReadRecorder&) = delete;
    ReadRecorder& operator=(const ReadRecorder&) = delete;
    void clear() {
        std::lock_guard<std::mutex> lock(gReadMutex);
        gReads.clear();
    }
    // The bytes reported, each report checked for the open's opaque.
    int64_t reported(long opaque) {
        std::lock_guard<std::mutex> lock(gReadMutex);
        int64_t total = 0;
        for (const auto& r : gReads) {
            EXPECT_EQ(r.first, opaque) << "a network read of the open's opaque";
            EXPECT_GT(r.second, 0);
            total += r.second;
        }
        return total;
    }

private:
    const zvplatform::ffext::ZvIoCallbacks mSaved;
};

TEST_F(MdlPlaybackConcurrency, ReadsReportTheBytesTheLoaderDownloadsNotThoseItsCacheServes) {
    ReadRecorder recorder;
    std::ifstream in(zvtest::mediaPath(kClip), std::ios::binary);
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(file.size(), 100000u);
    const std::string url = loaderUrl("network-bytes");
    for (const bool replay : {false, true}) {
        SCOPED_TRACE(replay ? "from the cache" : "from the network");
        recorder.clear();
        AVDictionary* options = nullptr;
        av_dict_set(&options, "aptr", "4660", 0);
        AVIOContext* pb = nullptr;
        ASSERT_EQ(zvplatform::ffext::zv_avio_open(&pb, url.c_str(), AVIO_FLAG_READ, nullptr, &options), 0);
        av_dict_free(&options);
        std::string got;
        uint8_t buf[20000];
        int n;
        while ((n = avio_read(pb, buf, sizeof(buf))) > 0) got.append(reinterpret_cast<char*>(buf), n);
        avio_closep(&pb);
        EXPECT_TRUE(got == file) << got.size() << " bytes of " << file.size();
        EXPECT_EQ(recorder.reported(4660), replay ? 0 : static_cast<int64_t>(file.size()));
    }
}

// A reader closed after one read still reports the bytes the loader went on
// receiving for it until the close.
TEST_F(MdlPlaybackConcurrency, AClosedReaderReportsWhatTheLoaderReceivedAfterItsLastRead) {
    ReadRecorder recorder;
    std::string body(256 * 1024, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 131 + (i >> 9));
    server.setBody("/late.bin", body);
    // Slow enough that the first read returns long before the last byte
    // (about 0.3 s).
    server.setThrottle(16 * 1024, std::chrono::milliseconds(20));
    server.setPathBehaviour("/late.bin", zvtest::LoopbackHttpServer::Behaviour::kThrottle);
    const std::string key = "late-bytes-" + std::to_string(run);
    const std::string url = AVMDLDataLoader::shareInstance()->proxyUrlByKey(
        key, key, 0, {"http://localhost:" + std::to_string(server.port()) + "/late.bin"}, "", 0);

    AVDictionary* options = nullptr;
    av_dict_set(&options, "aptr", "4660", 0);
    AVIOContext* pb = nullptr;
    ASSERT_EQ(zvplatform::ffext::zv_avio_open(&pb, url.c_str(), AVIO_FLAG_READ, nullptr, &options), 0);
    av_dict_free(&options);
    const std::shared_ptr<void> closer(nullptr, [&pb](void*) { avio_closep(&pb); });
    uint8_t first[64];
    ASSERT_EQ(avio_read(pb, first, sizeof(first)), static_cast<int>(sizeof(first)));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(first), sizeof(first)), body.substr(0, sizeof(first)));

    // The loader goes on into its cache file while nobody reads.
    const std::string cached = loaderCacheDirectory() + "/" + key + ".mdl";
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    struct stat st {};
    auto whole = [&] { return stat(cached.c_str(), &st) == 0 && st.st_size >= static_cast<off_t>(body.size()); };
    while (!whole() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(st.st_size, static_cast<off_t>(body.size())) << "the download did not reach its end";
    avio_closep(&pb);
    EXPECT_EQ(recorder.reported(4660), static_cast<int64_t>(body.size()));
}

// The same play with the loader's other storage: the storage manager's
// shared caches (key 135), the second-generation cache files and file
// manager ("sto_disk_ng"), and both. Each runs in a process of its own, as
// the file manager's generation is taken from the first start's settings.
struct StorageMode {
    const char* name;
    int storageManager;
    const char* strategy;
};

void PrintTo(const StorageMode& mode, std::ostream* out) { *out << mode.name; }

class MdlStorageModeConcurrency : public ::testing::TestWithParam<StorageMode> {
protected:
    void SetUp() override {
        if (!zvtest::mediaReady(kClip)) GTEST_SKIP() << "test media missing";
        ASSERT_TRUE(server.listening());
        ASSERT_TRUE(server.setBodyFromFile("/v.mp4", zvtest::mediaPath(kClip), "video/mp4"));
    }

    // The checks of the play in this process; the number of failures.
    int playInThisProcess() {
        namespace mdl = com::xq::zvm::mdlv2;
        int failures = 0;
        auto check = [&failures](bool ok, const std::string& what) {
            if (ok) return;
            std::fprintf(stderr, "check failed: %s\n", what.c_str());
            ++failures;
        };
        const StorageMode& mode = GetParam();
        if (configureLoaderOnce() != 0) return 1;
        mdl::MDLConfigCenter* center = mdl::MDLSingletonsHolder::getInstance()->getConfigCenter();
        center->config(static_cast<int>(mdl::MDLConfigKey::cfg_enable_storage_manager), mdl::MDLValue(mode.storageManager));
        center->config(static_cast<int>(mdl::MDLConfigKey::cfg_storage_strategy), mdl::MDLValue(mode.strategy));
        AVMDLDataLoader* loader = AVMDLDataLoader::shareInstance();
        loader->start();

        const std::vector<std::string> direct = packetsOf(zvtest::mediaPath(kClip));
        check(direct.size() > 100, "the direct open reads the clip");
        const std::string cdnUrl = "http://localhost:" + std::to_string(server.port()) + "/v.mp4";
        const std::string url = loader->proxyUrlByKey("mode-key", "mode-key", 0, {cdnUrl}, "", 0);
        const std::vector<std::string> first = packetsOf(url, autoRange());
        check(first == direct, "the play's packets equal a direct open (" + std::to_string(first.size()) + " against " +
                                   std::to_string(direct.size()) + (first.empty() ? "" : ", last: " + first.back()) + ")");
        const size_t requests = server.requestCount();
        check(requests > 0, "the play downloads");
        const std::vector<std::string> replay = packetsOf(loader->proxyUrlByKey("mode-key", "mode-key", 0, {cdnUrl}, "", 0));
        check(replay == direct, "the replay's packets equal a direct open");
        check(server.requestCount() == requests, "the replay reads the cache only");

        const bool managerUsed = mdl::MDLStorageMgr::instance()->newStos() > 0;
        check(managerUsed == (mode.storageManager != 0), "shared storage caches made only with the storage manager on");
        const bool ng = dynamic_cast<mdl::MDLFileManagerNg*>(mdl::MDLSingletonsHolder::getInstance()->getFileManager());
        check(ng == (std::string(mode.strategy).find("\"sto_disk_ng\":1") != std::string::npos),
              "the second-generation file manager only with sto_disk_ng");
        loader->stop();
        return failures;
    }

    zvtest::LoopbackHttpServer server;
};

TEST_P(MdlStorageModeConcurrency, PacketsEqualADirectOpenAndTheReplayComesFromTheCache) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(playInThisProcess() == 0 ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Storage, MdlStorageModeConcurrency,
                         ::testing::Values(StorageMode{"StorageManager", 1, "{}"},
                                           StorageMode{"NgFiles", 0, "{\"sto_disk_ng\":1}"},
                                           StorageMode{"StorageManagerAndNgFiles", 1, "{\"sto_disk_ng\":1}"}),
                         [](const ::testing::TestParamInfo<StorageMode>& info) { return std::string(info.param.name); });

// Stopping the loader right after a reader let go of a download task that
// is still fetching: the task's close runs on its own queue and reads its
// cache file, which the stop must not have freed by then.
class MdlStopConcurrency : public ::testing::Test {
protected:
    void SetUp() override {
        if (!zvtest::mediaReady(kClip)) GTEST_SKIP() << "test media missing";
        ASSERT_EQ(configureLoaderOnce(), 0);
        ASSERT_TRUE(server.listening());
        ASSERT_TRUE(server.setBodyFromFile("/v.mp4", zvtest::mediaPath(kClip), "video/mp4"));
        AVMDLDataLoader::shareInstance()->start();
    }
    void TearDown() override { AVMDLDataLoader::shareInstance()->stop(); }

    std::string loaderUrl(const std::string& key) {
        static int runs = 0;
        const std::string fileKey = key + "-" + std::to_string(++runs);
        const std::string cdnUrl = "http://localhost:" + std::to_string(server.port()) + "/v.mp4";
        return AVMDLDataLoader::shareInstance()->proxyUrlByKey(fileKey, fileKey, 0, {cdnUrl}, "", 0);
    }

    zvtest::LoopbackHttpServer server;
};

TEST_F(MdlStopConcurrency, StopWhileATaskIsMidReadKeepsItsCacheFileUntilItsCloseIsDone) {
    std::string head(16384, '\0');
    {
        FILE* clip = fopen(zvtest::mediaPath(kClip).c_str(), "rb");
        ASSERT_NE(clip, nullptr);
        ASSERT_EQ(fread(&head[0], 1, head.size(), clip), head.size());
        fclose(clip);
    }
    // The body stops after 64 KiB: the task stays in the middle of its download.
    server.setBehaviour(zvtest::LoopbackHttpServer::Behaviour::kStall);
    server.setStallAfter(65536);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        AVIOContext* pb = nullptr;
        ASSERT_EQ(zvplatform::ffext::zv_avio_open(&pb, loaderUrl("stop-key").c_str(), AVIO_FLAG_READ, nullptr,
                                                  nullptr),
                  0);
        std::string got(head.size(), '\0');
        int have = 0;
        while (have < static_cast<int>(got.size())) {
            const int n = avio_read(pb, reinterpret_cast<unsigned char*>(&got[have]), static_cast<int>(got.size()) - have);
            if (n <= 0) break;
            have += n;
        }
        EXPECT_EQ(got, head) << "the first bytes come through the loader";
        avio_close(pb);
        AVMDLDataLoader::shareInstance()->stop();
        AVMDLDataLoader::shareInstance()->start();
    }
    // The loader started again serves a whole play.
    server.setBehaviour(zvtest::LoopbackHttpServer::Behaviour::kServe);
    const std::vector<std::string> direct = packetsOf(zvtest::mediaPath(kClip));
    ASSERT_GT(direct.size(), 100u);
    EXPECT_EQ(packetsOf(loaderUrl("after-stop-key")), direct);
}

// Counts the loader's trace lines that say the file manager closed a cache
// file someone still used, while it is installed.
class InUseAtCloseTraces {
public:
    InUseAtCloseTraces() {
        sCount = 0;
        set_varn_callback_v2(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&trace)));
        set_varn_enable_v2(1);
    }
    ~InUseAtCloseTraces() {
        set_varn_enable_v2(0);
        set_varn_callback_v2(0);
    }
    int count() const { return sCount.load(); }

private:
    static void trace(const char*, const char*, unsigned, const char*, unsigned, const char* format, ...) {
        if (!format || std::strcmp(format, "%s") != 0) return; // the loader passes "%s" and its line
        va_list args;
        va_start(args, format);
        const char* text = va_arg(args, const char*);
        va_end(args);
        if (text && std::strstr(text, "file still in use at close")) ++sCount;
    }
    static std::atomic<int> sCount;
};

std::atomic<int> InUseAtCloseTraces::sCount{0};

// The stop comes while a reader still holds its task open; the reader
// reads and closes only afterwards. The stop has the task give its cache
// file back before the file manager closes: the reader's later calls fail
// or give bytes it had buffered, and its close frees the task.
TEST_F(MdlStopConcurrency, AReaderOpenAcrossTheStopClosesAfterItSafely) {
    InUseAtCloseTraces inUse;
    std::string clip;
    {
        FILE* file = fopen(zvtest::mediaPath(kClip).c_str(), "rb");
        ASSERT_NE(file, nullptr);
        char chunk[65536];
        size_t n;
        while ((n = fread(chunk, 1, sizeof(chunk), file)) > 0) clip.append(chunk, n);
        fclose(file);
    }
    const size_t headSize = 16384;
    ASSERT_GT(clip.size(), headSize + 4096);
    // The body stops after 64 KiB: the task still holds its cache file.
    server.setBehaviour(zvtest::LoopbackHttpServer::Behaviour::kStall);
    server.setStallAfter(65536);
    // Two readers of one resource: their two tasks share its cache file.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const std::string url = loaderUrl("open-across-stop");
        AVIOContext* readers[2] = {nullptr, nullptr};
        for (AVIOContext*& pb : readers) {
            ASSERT_EQ(zvplatform::ffext::zv_avio_open(&pb, url.c_str(), AVIO_FLAG_READ, nullptr, nullptr), 0);
            std::string got(headSize, '\0');
            int have = 0;
            while (have < static_cast<int>(got.size())) {
                const int n =
                    avio_read(pb, reinterpret_cast<unsigned char*>(&got[have]), static_cast<int>(got.size()) - have);
                if (n <= 0) break;
                have += n;
            }
            EXPECT_EQ(got, clip.substr(0, headSize)) << "the first bytes come through the loader";
        }
        AVMDLDataLoader::shareInstance()->stop();
        // A read after the stop gives no bytes or bytes the reader had
        // buffered; the close after it frees its task.
        for (AVIOContext* pb : readers) {
            unsigned char more[4096];
            const int n = avio_read(pb, more, sizeof(more));
            if (n > 0) {
                EXPECT_EQ(std::string(reinterpret_cast<char*>(more), static_cast<size_t>(n)),
                          clip.substr(headSize, static_cast<size_t>(n)));
            }
            avio_close(pb);
        }
        AVMDLDataLoader::shareInstance()->start();
    }
    EXPECT_EQ(inUse.count(), 0) << "the file manager closed a cache file still in use";
    // The loader started again serves a whole play.
    server.setBehaviour(zvtest::LoopbackHttpServer::Behaviour::kServe);
    const std::vector<std::string> direct = packetsOf(zvtest::mediaPath(kClip));
    ASSERT_GT(direct.size(), 100u);
    EXPECT_EQ(packetsOf(loaderUrl("after-open-stop")), direct);
}

} // namespace
