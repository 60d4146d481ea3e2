/*
 * Exercises the data loader's facade: the loader URLs it writes, its configuration and its file
 * helpers. URL tests compare the exact text or feed it to MDLTaskConfig::parseQuery, so that
 * writer and reader are checked against each other. They use a loader of their own and, where a
 * reader is needed, a local MDLConfigCenter, so they leave the process-wide settings alone. The
 * last test calls setConfigure and then reads the process-wide centre, which keeps the first
 * record it is given; it therefore needs to be the first to configure a loader in its process.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "loader/AVMDLDataLoader.h"
#include "loader/AVMDLDataLoaderConfigure.h"
#include "loader/AVMDLFileUtils.h"
#include "loader/AVMDLManagerV2.h"
#include "loader/core/MDLConfigCenter.h"
#include "loader/core/MDLSingletonsHolder.h"
#include "loader/core/MDLTaskConfig.h"
#include "tests/support/TempDir.h"

namespace {

using namespace com::xq::zvm::dizozevaver;
using com::xq::zvm::mdlv2::MDLConfigCenter;
using com::xq::zvm::mdlv2::MDLConfigKey;
using com::xq::zvm::mdlv2::MDLSingletonsHolder;
using com::xq::zvm::mdlv2::MDLTaskConfig;

const std::string kU = "http://cdn.example/v/a.mp4?sig=1";
// kU as a loader URL carries it.
const std::string kUEntry = "http%3A%2F%2Fcdn.example%2Fv%2Fa.mp4%3Fsig%3D1";

// Dereferences the process-wide centre without a check, so it is for use after setConfigure().
MDLConfigCenter& center() { return *MDLSingletonsHolder::getInstance()->getConfigCenter(); }

TEST(AVMDLLoaderUrls, PlayAndPreloadForms) {
    AVMDLDataLoader loader;
    // rk carries the raw key and k the file key. The id comes from a counter that starts at 0 for
    // each loader.
    EXPECT_EQ(loader.proxyUrlByKey("a", "b", 0, {kU}, "", 0), "mdl://id0/?rk=b&k=a&u0=" + kUEntry);
    EXPECT_EQ(loader.proxyUrlByKey("a", "", 0, {kU}, "", 0), "mdl://id1/?rk=a&k=a&u0=" + kUEntry) << "rawKey falls back";
    // The preload form has no scheme and no id, adds the size as s, and queues a pending request
    // under the file key.
    EXPECT_EQ(loader.preloadProxyUrlByKey("a", "b", 800, {kU}, "", 0, ""), "?rk=b&k=a&s=800&u0=" + kUEntry);
    EXPECT_EQ(loader.pendingCountForTesting("a"), 1u);
    // A non-zero priority is written as l; with 0, as above, the parameter is left out.
    EXPECT_EQ(loader.preloadProxyUrlByKey("a", "b", 800, {kU}, "", 2, ""), "?rk=b&k=a&s=800&l=2&u0=" + kUEntry);
    EXPECT_EQ(loader.pendingCountForTesting("a"), 2u) << "a second request waits behind the first";
    // The id is 2 because the preloads in between used none. The URLs b, a, b come out as u0=a and
    // u1=b, and the byte 0xc3 in the raw key becomes %c3.
    EXPECT_EQ(loader.proxyUrlByKey("k", "x y\xc3", 0, {"http://h/b", "http://h/a", "http://h/b"}, "", 0),
              "mdl://id2/?rk=x%20y%c3&k=k&u0=http%3A%2F%2Fh%2Fa&u1=http%3A%2F%2Fh%2Fb")
        << "encoded keys; URLs sorted without repeats";
    // Like a preload without a size: no s is written, yet the request is queued as well.
    EXPECT_EQ(loader.downloadUrl("d", "r", {kU}), "?rk=r&k=d&u0=" + kUEntry);
    EXPECT_EQ(loader.pendingCountForTesting("d"), 1u);
}

// What the reader of a loader URL makes of a CDN URL the facade wrote into
// it: the URL whole, and nothing of it taken as the loader's own parameters.
TEST(AVMDLLoaderUrls, CdnUrlsTravelWholeAndNeverSetLoaderParameters) {
    const std::string cdn = "https://cdn.example/a%20b/v.mp4";
    // Several of these carry parameters named like the loader's own, such as k, rk, h, s and u0.
    // Written unescaped, "&k=other-key" would end the u0 entry early and be read as a second file
    // key.
    const std::vector<std::string> urls = {
        cdn + "?token=SECRET&sig=abc&expires=1700000000",
        cdn + "?sig=ab%2Bc%2F%3D&Key-Pair-Id=K1&Policy=eyJ9",
        cdn + "?x=1&p=%2Ftmp%2Felsewhere%2Ffile&k=other-key&rk=other&h=X-Injected%3A%201&s=99&l=10&pv=1&ah=z&ft=1",
        cdn + "?x=1&u0=http%3A%2F%2Fevil.example%2F&u1=http%3A%2F%2Fevil.example%2F",
        cdn + "?e=%26x%3Dy&f=1",                                 // an escaped "&" and "=" stay escaped
        cdn + "?next=http%3A%2F%2Fo.example%2Fp%3Fx%3D1%26y%3D2", // a URL inside a parameter
        cdn + "?a=b+c&d=b%2Bc&e=%2b&f=%20",                      // "+" and escapes of "+" and space
        cdn + "?q=a:b@c!$'()*,;/?&r=[1]&s=%zz&t=100%",           // reserved characters, stray "%"
        "https://cdn.example/a+b/c%2Fd;v=1/x.mp4?",              // path escapes and a bare "?"
    };
    // A centre of its own: the process-wide holder is made by the first
    // configured loader, with the loader's components.
    MDLConfigCenter settings;
    // The result has to be the same with the setting off and on.
    for (int encodeSetting : {0, 1}) {
        AVMDLDataLoader loader;
        AVMDLDataLoaderConfigure record;
        record.encodeUrlsByQueryComponent = encodeSetting;
        loader.setConfigureForTesting(record);
        for (const std::string& url : urls) {
            SCOPED_TRACE(testing::Message() << "setting " << encodeSetting << ": " << url);
            // Covers the play and the preload form, since each is written by its own method.
            for (const std::string& written :
                 {loader.proxyUrlByKey("key", "raw", 0, {url}, "", 0),
                  loader.preloadProxyUrlByKey("key", "raw", 100, {url}, "", 0, "")}) {
                MDLTaskConfig config;
                config.parseQuery(written, &settings);
                // Comparing the whole list also catches a u1 from inside the CDN URL being read as
                // a further entry.
                EXPECT_EQ(config.getUrls(), std::vector<std::string>{url}) << written;
                EXPECT_EQ(config.fileKey, "key");
                EXPECT_EQ(config.rawKey, "raw");
                EXPECT_TRUE(config.filePath.empty());
                EXPECT_TRUE(config.customHeaders.empty());
                EXPECT_TRUE(config.auth.empty());
                EXPECT_EQ(config.provider, 0);
                EXPECT_EQ(config.priorityLevel, 0);
                EXPECT_EQ(config.requestType, 2);
            }
        }
    }
}

// Bytes that may not stand in a URL are escaped once; a fragment never goes
// to the server.
TEST(AVMDLLoaderUrls, BytesNotAllowedInAUrlAreEscapedOnceOnTheWayIn) {
    // The third row mixes an existing %C3%A9 with the same character as raw bytes: the first must
    // not become %25C3, the second must be escaped. In the last row the fragment contains "&k=x",
    // so the file key check below would show it leaking.
    const struct {
        std::string given;
        std::string read;
    } rows[] = {
        {"https://cdn.example/\xc3\xa9t\xc3\xa9.mp4?n=\xe6\x97\xa5", "https://cdn.example/%C3%A9t%C3%A9.mp4?n=%E6%97%A5"},
        {"https://cdn.example/a b.mp4?q=x y&r=<\"|\">", "https://cdn.example/a%20b.mp4?q=x%20y&r=%3C%22%7C%22%3E"},
        {"https://cdn.example/v.mp4?q=%C3%A9 \xc3\xa9", "https://cdn.example/v.mp4?q=%C3%A9%20%C3%A9"},
        {"https://cdn.example/v.mp4?q=1#part&k=x", "https://cdn.example/v.mp4?q=1"},
    };
    MDLConfigCenter settings;
    AVMDLDataLoader loader;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.given);
        MDLTaskConfig config;
        config.parseQuery(loader.proxyUrlByKey("key", "raw", 0, {row.given}, "", 0), &settings);
        EXPECT_EQ(config.getUrls(), std::vector<std::string>{row.read});
        EXPECT_EQ(config.fileKey, "key");
    }
}

TEST(AVMDLLoaderUrls, UrlsTheLoaderMayNotServeComeBackUnchanged) {
    AVMDLDataLoader loader;
    // Covers loopback addresses, even inside a query, paths and schemes that are not HTTP, and
    // manifests or playlists, recognised in either case and with a query after the extension.
    for (const std::string url : {"http://127.0.0.1:8080/a.mp4", "http://x/?h=127.0.0.1", "file:///tmp/a.mp4",
                                  "/a.mp4", "http://h/a.mpd", "http://h/a.MPD?x=1", "http://h/a.m3u8",
                                  "http://h/list.m3u?x"}) {
        // One such URL decides for the whole list: it is returned itself, although kU stands
        // before it.
        EXPECT_EQ(loader.proxyUrlByKey("a", "b", 0, {kU, url}, "", 0), url);
    }
    EXPECT_EQ(loader.proxyUrlByKey("a", "b", 0, {}, "", 0), "mdl://id0/?rk=b&k=a") << "no id was used before";
}

TEST(AVMDLLoaderUrls, UrlEntriesStopAtTheBudgetWithoutGaps) {
    AVMDLDataLoader loader;
    std::vector<std::string> urls;
    // A different letter for each keeps the URLs distinct, so none is dropped as a repeat.
    for (int i = 0; i < 20; ++i) urls.push_back("http://h/" + std::string(300, static_cast<char>('a' + i)));
    const std::string url = loader.proxyUrlByKey("a", "b", 0, urls, "", 0);
    EXPECT_LE(url.size(), 3096u);
    EXPECT_GT(url.size(), 3096u - 320u);
    int count = 0;
    while (url.find("&u" + std::to_string(count) + "=") != std::string::npos) ++count;
    EXPECT_EQ(count, 9);
    // Looks one index past the first missing one, so an entry written after a skipped number would
    // be noticed.
    EXPECT_EQ(url.find("&u" + std::to_string(count + 1) + "="), std::string::npos);
}

TEST(AVMDLLoaderUrlsConcurrency, IdsAreNeverHandedOutTwice) {
    AVMDLDataLoader loader;
    std::vector<std::string> a, b;
    // Each thread fills its own vector and shares only the loader. All arguments are equal, so two
    // URLs can differ only by id, and 400 distinct strings mean 400 distinct ids.
    auto make = [&loader](std::vector<std::string>& out) {
        for (int i = 0; i < 200; ++i) out.push_back(loader.proxyUrlByKey("k", "r", 0, {kU}, "", 0));
    };
    std::thread t1(make, std::ref(a)), t2(make, std::ref(b));
    t1.join();
    t2.join();
    std::set<std::string> all(a.begin(), a.end());
    all.insert(b.begin(), b.end());
    EXPECT_EQ(all.size(), 400u);
}

TEST(AVMDLLoaderConfigure, OptionKeysAndDirectoryList) {
    struct {
        // Unmapped keys give -1. Key 20000 passes through unchanged while 19999 does not, and the
        // mapped numbers do not follow the order of the keys.
        int key, expected;
    } cases[] = {{20000, 20000}, {755, -1}, {19999, -1}, {2, 1}, {1, 67}, {0, 73}, {773, 132}, {601, 25}, {835, 149}};
    for (auto c : cases) EXPECT_EQ(convertToMDLOption(c.key), c.expected) << c.key;
    AVMDLDataLoaderConfigure record;
    // A directory with size 0 is left out of the list.
    record.customCacheDirs["d"] = 0;
    EXPECT_EQ(record.cacheDirListStr(), "");
    record.customCacheDirs["d1"] = 100;
    record.customCacheDirs["d2"] = 200;
    const std::string list = record.cacheDirListStr();
    // Either order is accepted; only the "$" before the size and the "|" between entries are
    // fixed.
    EXPECT_TRUE(list == "d1$100|d2$200" || list == "d2$200|d1$100") << list;
}

TEST(AVMDLLoaderFiles, Md5AndRemoveAllNeverFollowsLinks) {
    EXPECT_EQ(md5(""), "");
    EXPECT_EQ(md5("abc"), "90150983cd24fb0d6963f7d28e17f72"); // 0x00 written as "0"
    zvtest::TempDir dir;
    const std::string outside = dir.path() + "/outside";
    ASSERT_TRUE(create_directories(outside));
    std::ofstream(outside + "/keep") << "x";
    const std::string tree = dir.path() + "/tree";
    // The parent has to be made first, because create_directories makes a single level, as the end
    // of this test checks.
    ASSERT_TRUE(create_directories(tree));
    ASSERT_TRUE(create_directories(tree + "/sub"));
    std::ofstream(tree + "/sub/f") << "y";
    ASSERT_EQ(symlink(outside.c_str(), (tree + "/link").c_str()), 0);
    EXPECT_TRUE(remove_all(tree));
    EXPECT_FALSE(exists(tree));
    EXPECT_TRUE(exists(outside + "/keep")) << "the link was removed, not followed";
    EXPECT_TRUE(remove_all(tree)) << "a missing path counts as removed";
    EXPECT_FALSE(create_directories(dir.path() + "/a/b")) << "one level only";
}

// TEST_F takes its first argument both as fixture class and as suite name, so the alias gives the
// suite a name of its own without another class.
class AVMDLDataLoaderTest : public ::testing::Test {};
using AVMDLDataLoaderConcurrency = AVMDLDataLoaderTest;

TEST_F(AVMDLDataLoaderConcurrency, ConfigureOnceDefaultDirectoryAndPassedFields) {
    zvtest::TempDir data;
    // Must precede setConfigure(), which derives the default cache directory from this variable
    // when the record names none.
    setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    AVMDLDataLoader loader;
    EXPECT_EQ(loader.getMdlProtocolHandle().first, nullptr) << "no table before setConfigure";
    // Starting a key with no pending request, before any configuration, must be harmless.
    loader.startTaskByKey("a");
    AVMDLDataLoaderConfigure record;
    record.memBufferKb = 0;
    record.fileNotifyInterval = 700;
    loader.setConfigure(record);
    const std::string expectedDir = data.path() + "/zvvideoengine/" + md5("avmdl_default_file_dir");
    EXPECT_EQ(center().getStrValue(MDLConfigKey::cfg_cache_dir), expectedDir);
    struct stat st;
    ASSERT_EQ(stat(expectedDir.c_str(), &st), 0);
    // The mask drops the file type bits; 0700 leaves the directory to its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Defaults of a record that leaves these fields unset: 100 * 1024 * 1024 = 104857600, and 14
    // days * 86400 seconds = 1209600.
    EXPECT_EQ(center().cfg_max_cache_size.get(), 104857600);
    EXPECT_EQ(center().cfg_max_cache_age_sec.get(), 1209600);
    EXPECT_EQ(center().cfg_file_notify_interval_ms.get(), 700);
    EXPECT_EQ(center().cfg_mem_buffer_kb.get(), 0);
    EXPECT_NE(loader.getMdlProtocolHandle().first, nullptr);

    AVMDLDataLoaderConfigure other;
    other.cacheDir = data.path() + "/other";
    other.memBufferKb = 1;
    // The second record differs in directory and buffer size, so either value showing up in the
    // centre would reveal that it had been applied.
    loader.setConfigure(other);
    loader.setupAVMDLConfiger();
    EXPECT_EQ(center().getStrValue(MDLConfigKey::cfg_cache_dir), expectedDir) << "the first record stays";
    EXPECT_EQ(center().cfg_mem_buffer_kb.get(), 0) << "0 is never passed";

    EXPECT_EQ(loader.preloadProxyUrlByKey("p", "p", 100, {kU}, "", 0, ""), "?rk=p&k=p&s=100&u0=" + kUEntry);
    // Starting the task removes its pending request, so the same preload cannot be started twice.
    loader.startTaskByKey("p");
    EXPECT_EQ(loader.pendingCountForTesting("p"), 0u) << "taken once";
    loader.preloadProxyUrlByKey("q", "q", 100, {kU}, "", 0, "");
    loader.close();
    EXPECT_EQ(loader.pendingCountForTesting("q"), 0u) << "close empties the pending requests";
    unsetenv("XDG_DATA_HOME");
}

} // namespace
