// A cached resource that changed on its server, and a cache file damaged on
// disk, read through the real loader from a loopback server: every read is
// checked byte for byte against the version the server held.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avio.h>
}

#include "loader/AVMDLDataLoader.h"
#include "loader/AVMDLDataLoaderConfigure.h"
#include "loader/storage/file/MDLNodeFile.h"
#include "platform/ffext/FFAvio.h"
#include "player/formats/MdlProtocol.h"
#include "tests/support/TempDir.h"
#include "tests/support/net/HttpTestServer.h"

namespace {

using com::xq::zvm::dizozevaver::AVMDLDataLoader;
using com::xq::zvm::dizozevaver::AVMDLDataLoaderConfigure;
namespace nodefile = com::xq::zvm::mdlv2::nodefile;

// The process-wide loader (configured here unless a test did before) and
// the mdl protocol over its table; 0 when done.
int loaderReady() {
    static zvtest::TempDir dir("zv-validators-cache");
    static const int registered = [] {
        AVMDLDataLoader* loader = AVMDLDataLoader::shareInstance();
        if (!loader->getMdlProtocolHandle().first) {
            AVMDLDataLoaderConfigure record;
            record.cacheDir = dir.path();
            loader->setConfigure(record);
        }
        return zvmp_register_mdl_protocol(loader->getMdlProtocolHandle().first);
    }();
    return registered;
}

std::string cacheDir() { return AVMDLDataLoader::shareInstance()->configureForTesting().cacheDir; }

std::string bytesOf(uint32_t seed, size_t size) {
    std::string out(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<char>(x);
    }
    return out;
}

std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Version {
    std::string body;
    std::string etag;
    std::string lastModified;
};

// Serves one resource whose version the test replaces, honouring If-Range as
// a server does (a validator that does not match gets the whole resource,
// 200). With a stop offset, an answer ends there and a range starting there
// never comes.
class ChangingServer {
public:
    ChangingServer() : server([this](const yqntest::HttpRequest& r) { return answer(r); }) {}

    void set(const Version& v, int64_t stopAt = -1) {
        std::lock_guard<std::mutex> lock(mutex);
        version = v;
        stop = stopAt;
    }
    std::vector<std::string> ifRanges() const {
        std::lock_guard<std::mutex> lock(mutex);
        return sentIfRanges;
    }
    std::string url(const std::string& path) const {
        return "http://localhost:" + std::to_string(server.port()) + path;
    }

    yqntest::HttpServer server;

private:
    yqntest::HttpReply answer(const yqntest::HttpRequest& r) {
        std::lock_guard<std::mutex> lock(mutex);
        yqntest::HttpReply reply;
        reply.body = version.body;
        reply.headers.emplace_back("Content-Type", "application/octet-stream");
        if (!version.etag.empty()) reply.headers.emplace_back("ETag", version.etag);
        if (!version.lastModified.empty()) reply.headers.emplace_back("Last-Modified", version.lastModified);
        int64_t start = 0, end = -1;
        const bool ranged = r.range(&start, &end);
        const std::string ifRange = r.header("If-Range");
        if (!ifRange.empty()) sentIfRanges.push_back(ifRange);
        const bool strongEtag = !version.etag.empty() && version.etag.compare(0, 2, "W/") != 0;
        const bool matches = (strongEtag && ifRange == version.etag) ||
                             (!version.lastModified.empty() && ifRange == version.lastModified);
        if (ranged && !ifRange.empty() && !matches) {
            reply.range = yqntest::HttpReply::Range::Ignore;
            start = 0;
        }
        if (stop >= 0) {
            if (start >= stop) return yqntest::HttpReply::stall("");
            reply.dropAfter = stop - start;
        }
        return reply;
    }

    mutable std::mutex mutex;
    Version version;
    int64_t stop = -1;
    std::vector<std::string> sentIfRanges;
};

struct ReadResult {
    std::string bytes;
    int error = 0; // the read's last result when it was an error
};

// Reads through the loader up to `limit` bytes (or the end).
ReadResult readThrough(const std::string& url, size_t limit = SIZE_MAX) {
    ReadResult out;
    AVIOContext* pb = nullptr;
    const int r = zvplatform::ffext::zv_avio_open(&pb, url.c_str(), AVIO_FLAG_READ, nullptr, nullptr);
    if (r < 0) {
        out.error = r;
        return out;
    }
    uint8_t buf[32768];
    while (out.bytes.size() < limit) {
        const int want = static_cast<int>(std::min<size_t>(sizeof(buf), limit - out.bytes.size()));
        const int n = avio_read(pb, buf, want);
        if (n <= 0) {
            if (n != AVERROR_EOF) out.error = n;
            break;
        }
        out.bytes.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
    }
    avio_closep(&pb);
    return out;
}

// Closes every task and cache file, as a new run of the application would
// find them.
void restartLoader() {
    AVMDLDataLoader::shareInstance()->stop();
    AVMDLDataLoader::shareInstance()->start();
}

class CacheValidatorsConcurrency : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(loaderReady(), 0);
        ASSERT_TRUE(server.server.ok());
        AVMDLDataLoader::shareInstance()->start();
        static int runs = 0;
        run = ++runs;
    }
    void TearDown() override { AVMDLDataLoader::shareInstance()->stop(); }

    std::string loaderUrl(const std::string& key) {
        return AVMDLDataLoader::shareInstance()->proxyUrlByKey(key, key, 0, {server.url("/r.bin")}, "", 0);
    }

    ChangingServer server;
    int run = 0;
};

struct Change {
    const char* name;
    Version before;
    Version after;
    // The If-Range a resume sends; empty: none.
    const char* ifRange;
    // The change shows in the server's answer (a validator or the size).
    bool detectable;
};

void PrintTo(const Change& c, std::ostream* out) { *out << c.name; }

class CacheValidatorsChange : public CacheValidatorsConcurrency, public ::testing::WithParamInterface<Change> {};

constexpr size_t kSize = 600 * 1024;
constexpr size_t kCachedPart = 160 * 1024;

// A first play caches the head of the resource; the server then holds
// another version. The cached resource is dropped; a play that read cached
// bytes of the old version ends with an error rather than go on with the new
// one, a play that read none goes on with the new one; every later play gets
// the new version whole, the replay from disk. Without any validator a change of the same length does not show in
// the answer (a 206 with the same total): that play splices the two, which
// is all a cache can do without validators.
TEST_P(CacheValidatorsChange, EveryPlayGetsOneVersionWhole) {
    const Change& c = GetParam();
    const std::string key = std::string("change-") + c.name + "-" + std::to_string(run);
    server.set(c.before, static_cast<int64_t>(kCachedPart));
    const ReadResult first = readThrough(loaderUrl(key), kCachedPart);
    ASSERT_EQ(first.bytes, c.before.body.substr(0, kCachedPart));
    restartLoader();

    server.set(c.after);
    const int requestsBefore = server.server.requests();
    const ReadResult second = readThrough(loaderUrl(key));
    EXPECT_GT(server.server.requests(), requestsBefore) << "the missing part is downloaded";
    const std::vector<std::string> ifRanges = server.ifRanges();
    if (*c.ifRange) {
        ASSERT_FALSE(ifRanges.empty()) << "the resume carries an If-Range";
        EXPECT_EQ(ifRanges.front(), c.ifRange);
        // A read that goes on with the new version resumes it with its own.
        const Version& now = c.after;
        const std::string newValidator =
            !now.etag.empty() && now.etag.compare(0, 2, "W/") != 0 ? now.etag : now.lastModified;
        for (const std::string& v : ifRanges) EXPECT_TRUE(v == c.ifRange || v == newValidator) << v;
    } else {
        EXPECT_TRUE(ifRanges.empty()) << ifRanges.front();
    }
    if (!c.detectable) {
        EXPECT_EQ(second.error, 0);
        EXPECT_EQ(second.bytes.size(), c.after.body.size());
        EXPECT_TRUE(second.bytes == c.before.body.substr(0, kCachedPart) + c.after.body.substr(kCachedPart))
            << "undetectable: the cached head and the new tail";
        return;
    }
    if (second.bytes != c.after.body) {
        EXPECT_NE(second.error, 0) << "a play that cannot go on ends with an error";
        EXPECT_TRUE(second.bytes == c.before.body.substr(0, second.bytes.size()))
            << "only bytes of the old version, " << second.bytes.size() << " of them";
    }
    restartLoader();
    const ReadResult third = readThrough(loaderUrl(key));
    EXPECT_EQ(third.error, 0);
    EXPECT_TRUE(third.bytes == c.after.body) << third.bytes.size() << " bytes";
    restartLoader();
    const int requestsAfter = server.server.requests();
    const ReadResult replay = readThrough(loaderUrl(key));
    EXPECT_TRUE(replay.bytes == c.after.body) << replay.bytes.size() << " bytes";
    EXPECT_EQ(server.server.requests(), requestsAfter) << "the replay comes from disk";
}

const std::string kA = bytesOf(1, kSize);
const std::string kB = bytesOf(2, kSize);
const std::string kLonger = bytesOf(3, kSize + 40000);
const char* const kDateA = "Tue, 01 Aug 2023 10:00:00 GMT";
const char* const kDateB = "Wed, 02 Aug 2023 11:00:00 GMT";

INSTANTIATE_TEST_SUITE_P(
    Changes, CacheValidatorsChange,
    ::testing::Values(
        Change{"EtagSameLength", {kA, "\"a1\"", ""}, {kB, "\"b2\"", ""}, "\"a1\"", true},
        Change{"EtagOtherLength", {kA, "\"a1\"", ""}, {kLonger, "\"b2\"", ""}, "\"a1\"", true},
        Change{"LastModifiedSameLength", {kA, "", kDateA}, {kB, "", kDateB}, kDateA, true},
        Change{"WeakEtagAndLastModified", {kA, "W/\"a1\"", kDateA}, {kB, "W/\"b2\"", kDateB}, kDateA, true},
        Change{"NoValidatorsOtherLength", {kA, "", ""}, {kLonger, "", ""}, "", true},
        Change{"Unchanged", {kA, "\"a1\"", kDateA}, {kA, "\"a1\"", kDateA}, "\"a1\"", true},
        Change{"NoValidatorsSameLength", {kA, "", ""}, {kB, "", ""}, "", false}),
    [](const ::testing::TestParamInfo<Change>& info) { return std::string(info.param.name); });

// A cache written before validators were kept (a node file without them)
// still plays; the resume stores the answer's validators, and the replay
// comes from disk.
TEST_F(CacheValidatorsConcurrency, ACacheWithoutValidatorsStillPlays) {
    const std::string key = "old-format-" + std::to_string(run);
    const std::string data = cacheDir() + "/" + key + ".mdl";
    {
        std::ofstream out(data, std::ios::binary);
        out.write(kA.data(), static_cast<std::streamsize>(kCachedPart));
    }
    std::vector<uint8_t> record(nodefile::kRecordSize, 0);
    const int64_t length = static_cast<int64_t>(kCachedPart);
    std::memcpy(record.data() + 16, &length, 8);
    std::memcpy(record.data() + 24, &length, 8);
    const std::vector<uint8_t> block =
        nodefile::buildNodeBlock(record.data(), 1, static_cast<int64_t>(kA.size()), 0, key.c_str(), nullptr);
    ASSERT_EQ(std::string(block.begin(), block.end()).find("vald"), std::string::npos);
    {
        std::ofstream out(data + "nodeconf", std::ios::binary);
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
    }
    server.set({kA, "\"a1\"", kDateA});
    const ReadResult play = readThrough(loaderUrl(key));
    EXPECT_EQ(play.error, 0);
    EXPECT_TRUE(play.bytes == kA) << play.bytes.size() << " bytes";
    EXPECT_TRUE(server.ifRanges().empty()) << "nothing to send before validators are known";
    restartLoader();
    EXPECT_NE(fileBytes(data + "nodeconf").find("\"a1\""), std::string::npos) << "the validators are kept";
    const int requests = server.server.requests();
    const ReadResult replay = readThrough(loaderUrl(key));
    EXPECT_TRUE(replay.bytes == kA) << replay.bytes.size() << " bytes";
    EXPECT_EQ(server.server.requests(), requests) << "the replay comes from disk";
}

// A data file cut short on disk behind the loader's back, while the loader
// keeps it open or before a new run opens it: the replay gets the resource
// whole, fetches only the bytes the file lost and stores them again, so that
// the play after it asks the server nothing.
struct CutShort {
    const char* name;
    size_t kept;  // bytes left in the data file
    bool restart; // a new run of the loader opens the cut file
};

void PrintTo(const CutShort& c, std::ostream* out) { *out << c.name; }

class CacheFileCutShortConcurrency : public CacheValidatorsConcurrency, public ::testing::WithParamInterface<CutShort> {};

constexpr size_t kLongSize = 3 * 1024 * 1024 + 4321;
const std::string kLongBody = bytesOf(4, kLongSize);

TEST_P(CacheFileCutShortConcurrency, TheReplayFetchesTheLostBytesOnceAndStoresThem) {
    const CutShort& c = GetParam();
    const std::string key = std::string("cut-") + c.name + "-" + std::to_string(run);
    const std::string data = cacheDir() + "/" + key + ".mdl";
    server.set({kLongBody, "\"l1\"", kDateA});
    ASSERT_TRUE(readThrough(loaderUrl(key)).bytes == kLongBody);
    restartLoader();
    int requests = server.server.requests();
    ASSERT_TRUE(readThrough(loaderUrl(key)).bytes == kLongBody);
    ASSERT_EQ(server.server.requests(), requests) << "the whole resource is cached";

    ASSERT_EQ(truncate(data.c_str(), static_cast<off_t>(c.kept)), 0);
    if (c.restart) restartLoader();
    requests = server.server.requests();
    const ReadResult replay = readThrough(loaderUrl(key));
    EXPECT_EQ(replay.error, 0);
    EXPECT_TRUE(replay.bytes == kLongBody) << replay.bytes.size() << " bytes";
    const std::vector<yqntest::HttpRequest> log = server.server.log();
    ASSERT_GT(log.size(), static_cast<size_t>(requests)) << "the lost bytes are downloaded";
    for (size_t i = static_cast<size_t>(requests); i < log.size(); ++i) {
        int64_t start = 0, end = -1;
        EXPECT_TRUE(log[i].range(&start, &end)) << log[i].head;
        EXPECT_GE(start, static_cast<int64_t>(c.kept)) << "only bytes the file lost: " << log[i].head;
    }

    restartLoader();
    struct stat st {};
    ASSERT_EQ(stat(data.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(kLongSize)) << "the bytes fetched are stored again";
    requests = server.server.requests();
    const ReadResult third = readThrough(loaderUrl(key));
    EXPECT_EQ(third.error, 0);
    EXPECT_TRUE(third.bytes == kLongBody) << third.bytes.size() << " bytes";
    EXPECT_EQ(server.server.requests(), requests) << "the play after the repair comes from disk";
}

INSTANTIATE_TEST_SUITE_P(Damage, CacheFileCutShortConcurrency,
                         ::testing::Values(CutShort{"CutWhileOpen", kLongSize / 3 + 7, false},
                                           CutShort{"CutBeforeARun", kLongSize / 3 + 7, true},
                                           CutShort{"ZeroedWhileOpen", 0, false},
                                           CutShort{"ZeroedBeforeARun", 0, true}),
                         [](const ::testing::TestParamInfo<CutShort>& info) { return std::string(info.param.name); });

} // namespace
