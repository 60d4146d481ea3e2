// DNS records, address lists, the DNS cache of the network manager, the
// persistent DNS file, the DNS filter, the hash filter and the net scheduler.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <list>
#include <set>
#include <sstream>

#include "loader/download/net/MDLDNSFilterImpl.h"
#include "loader/download/net/MDLDNSHashFilterImpl.h"
#include "loader/download/net/MDLDNSInfo.h"
#include "loader/download/net/MDLIpList.h"
#include "loader/download/net/MDLNetScheduler.h"
#include "loader/download/net/MDLNetWorkManager.h"
#include "loader/download/net/MDLPersistentDNS.h"
#include "tests/loader/download/NetTestUtil.h"

extern "C" {
#include <libavutil/mem.h>
}

using namespace com::xq::zvm::mdlv2;
using nettest::nowMs;

namespace {

TEST(DnsInfo, NetInfoGivesWeightAndIntegerTtl) {
    // The weight is taken only from a JSON string and the ttl only from a number. Record b swaps
    // the two kinds and ends with a null weight and a ttl of 0.
    MDLDNSInfo a("h", "1.1.1.1", nowMs() + 1000, "{\"weight\":\"1,2\",\"ttl\":60}", 5, 0);
    EXPECT_STREQ(a.weight, "1,2");
    EXPECT_EQ(a.ttl, 60);
    MDLDNSInfo b("h", "1.1.1.1", nowMs() + 1000, "{\"weight\":3,\"ttl\":\"60\"}", 5, 0);
    EXPECT_EQ(b.weight, nullptr);
    EXPECT_EQ(b.ttl, 0);
    // An empty address list is stored as null, and a record without addresses is not valid, even
    // with its expiry still ahead.
    MDLDNSInfo c("h", "", nowMs() + 1000, "broken{", 5, 0);
    EXPECT_EQ(c.ipList, nullptr);
    EXPECT_FALSE(c.isValid());
    MDLDNSInfo expired("h", "1.1.1.1", nowMs() - 1, nullptr, 1, 0);
    EXPECT_FALSE(expired.isValid());
    MDLDNSInfo copy(a);
    EXPECT_STREQ(copy.weight, "1,2");
    // Compares the pointers, not the text: a copy owns its own weight string, so neither record
    // depends on the other's lifetime.
    EXPECT_NE(copy.weight, a.weight);
}

TEST(DnsInfo, DeeplyNestedNetInfoIsIgnored) {
    // 5000 nested arrays are well-formed JSON but far deeper than any real answer. The extra
    // fields stay unset, while the record remains valid because its address and expiry don't come
    // from this text.
    const std::string nested = std::string(5000, '[') + std::string(5000, ']');
    MDLDNSInfo info("h", "1.1.1.1", nowMs() + 1000, nested.c_str(), 5, 0);
    EXPECT_EQ(info.weight, nullptr);
    EXPECT_EQ(info.ttl, 0);
    EXPECT_TRUE(info.isValid());
}

TEST(IpList, SplittingMembershipAndFirstAddress) {
    // A string of nothing but commas comes back whole as a single entry, whereas an empty piece
    // between two real ones is dropped.
    EXPECT_EQ(MDLIpList(",,").list(), std::vector<std::string>({",,"}));
    EXPECT_EQ(MDLIpList("a,,b").list(), std::vector<std::string>({"a", "b"}));
    EXPECT_TRUE(MDLIpList(nullptr).list().empty());
    EXPECT_TRUE(MDLIpList("a,b").isInIplist("b"));
    // Membership compares whole entries, so "ab" doesn't match across the comma, and the empty
    // string is no member.
    EXPECT_FALSE(MDLIpList("a,b").isInIplist("ab"));
    EXPECT_FALSE(MDLIpList("a,b").isInIplist(""));
    struct Row {
        const char* in;
        const char* first;
    } rows[] = {{"a1,a2", "a1"}, {"a1", ""}, {"a1,", "a1"}, {",a1", ""}};
    // The first address is the text before the first comma. Without a comma, as in "a1", or with
    // nothing before it, as in ",a1", the result is empty.
    for (const Row& r : rows) EXPECT_EQ(MDLIpList::getFirstIp(r.in), r.first) << r.in;
}

TEST(IpList, CropClassifiesNumericAddressesOnly) {
    MDLIpList list("::1,fe80::2,10.0.0.1,10.0.0.2");
    char* out = list.crop(1, 1);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, "::1,10.0.0.1");
    free(out);
    // When nothing is to be kept the result is null, not an empty string, so callers have to check
    // before reading it.
    EXPECT_EQ(list.crop(0, 0), nullptr);
    // A name is never looked up: it counts as "does not parse", the IPv4 side.
    MDLIpList names("localhost");
    char* v4 = names.crop(1, 1);
    ASSERT_NE(v4, nullptr);
    EXPECT_STREQ(v4, "localhost");
    free(v4);
    EXPECT_FALSE(MDLIpList::isIpv6("localhost"));
}

// Gives each test a fresh manager with an empty cache. The config is declared first and therefore
// destroyed last, since the manager is built with a pointer to it. The manager is not started
// here; a test that needs the scheduler calls start_l itself.
class DnsCacheTest : public ::testing::Test {
protected:
    MDLConfigCenter config;
    std::unique_ptr<MDLNetWorkManager> manager{new MDLNetWorkManager(&config)};
};

TEST_F(DnsCacheTest, EvictsTheOldestAndMovesUpdatedHostsBack) {
    const int64_t e = nowMs() + 600000;
    // Fills the cache exactly to its capacity of 20, with h0 the oldest entry and h19 the newest.
    for (int i = 0; i < 20; ++i) manager->setDNSInfo(("h" + std::to_string(i)).c_str(), "1.1.1.1", e, 1);
    EXPECT_EQ(manager->getDnsCacheSize(), 20);
    manager->setDNSInfo("h0", "2.2.2.2", e + 1, 1); // newer answer: h0 moves to the back
    manager->setDNSInfo("new", "3.3.3.3", e, 1);    // evicts h1, the oldest now
    EXPECT_EQ(manager->getDnsCacheSize(), 20);
    // The returned record belongs to the caller, hence the unique_ptr around the results that are
    // kept.
    std::unique_ptr<MDLDNSInfo> h0(manager->getDNSInfo("h0", 0, nullptr));
    ASSERT_TRUE(h0);
    EXPECT_STREQ(h0->ipList, "2.2.2.2");
    EXPECT_EQ(std::unique_ptr<MDLDNSInfo>(manager->getDNSInfo("h1", 0, nullptr)), nullptr);
}

TEST_F(DnsCacheTest, MergeRules) {
    const int64_t e = nowMs() + 600000;
    // Reads the cached addresses of a host and gives "" both for a host that isn't cached and for
    // a record without addresses, so a refused entry compares equal to "".
    auto ips = [&](const char* host) {
        std::unique_ptr<MDLDNSInfo> info(manager->getDNSInfo(host, 0, nullptr));
        return std::string(info && info->ipList ? info->ipList : "");
    };
    manager->setDNSInfo("h", "1.1.1.1", e, 2);
    manager->setDNSInfo("h", "2.2.2.2", e - 1000, 2); // earlier, same type: kept
    EXPECT_EQ(ips("h"), "1.1.1.1");
    manager->setDNSInfo("h", "3.3.3.3", e, 3); // same expiry, greater type: replaces
    EXPECT_EQ(ips("h"), "3.3.3.3");
    // Marked as loaded from the file. The later answer has an earlier expiry and a smaller type,
    // so by the rules above it would lose; only the file mark lets it replace this one.
    MDLDNSInfo fromFile("f", "4.4.4.4", e, nullptr, 2, 0);
    fromFile.fromFile = true;
    manager->setDNSInfo("f", &fromFile);
    manager->setDNSInfo("f", "5.5.5.5", e - 5000, 1); // a fresh answer beats the file's
    EXPECT_EQ(ips("f"), "5.5.5.5");
    manager->setDNSInfo("x", "6.6.6.6", nowMs() - 1, 2); // expired: refused
    EXPECT_EQ(ips("x"), "");
}

TEST_F(DnsCacheTest, ExpiredEntryIsDroppedOnRead) {
    // The entry has to be fresh when it is set, or it would be refused at once, and must then
    // expire quickly: 30 ms leaves room for both.
    MDLDNSInfo soon("h", "1.1.1.1", nowMs() + 30, nullptr, 1, 0);
    manager->setDNSInfo("h", &soon);
    ASSERT_EQ(manager->getDnsCacheSize(), 1);
    ASSERT_TRUE(zvtest::waitUntil([&] { return nowMs() >= soon.expireMs; }));
    // The read itself removes the expired entry. The size was 1 before the call and is 0 after it,
    // with no separate clean-up step.
    EXPECT_EQ(manager->getDNSInfo("h", 0, nullptr), nullptr);
    EXPECT_EQ(manager->getDnsCacheSize(), 0);
}

TEST_F(DnsCacheTest, CapacityZeroCachesNothingAndDvvrLimitFilters) {
    config.tmp_dnsinfo_cache_cnt.set(0);
    manager->setDNSInfo("h", "1.1.1.1", nowMs() + 60000, 1);
    EXPECT_EQ(manager->getDnsCacheSize(), 0);
    config.tmp_dnsinfo_cache_cnt.set(20);
    // The limit is inclusive: the record with 3 in its last argument is kept out, the one with 2
    // goes in, which leaves one entry.
    config.tmp_dnsinfo_cache_dvvr.set(2);
    MDLDNSInfo high("a", "1.1.1.1", nowMs() + 60000, nullptr, 1, 3);
    MDLDNSInfo ok("b", "1.1.1.1", nowMs() + 60000, nullptr, 1, 2);
    manager->setDNSInfo("a", &high);
    manager->setDNSInfo("b", &ok);
    EXPECT_EQ(manager->getDnsCacheSize(), 1);
    manager->clearNetinfoCache();
    EXPECT_EQ(manager->getDnsCacheSize(), 0);
}

TEST_F(DnsCacheTest, ReadsAreFilteredCopies) {
    config.cfg_enable_net_scheduler.set(1);
    // With a limit of 0 a single error is enough to block an address. The settings are made before
    // start_l, after which the scheduler is there to be used.
    config.config(122, MDLValue("{\"block_err_cnt\":0}"));
    config.tmp_enable_httpdns.set(1);
    manager->start_l();
    ASSERT_TRUE(manager->netScheduler());
    manager->netScheduler()->filter().onError("h", "2.2.2.2", -1);
    manager->setDNSInfo("h", "1.1.1.1,2.2.2.2,3.3.3.3", nowMs() + 60000, 1);
    std::unique_ptr<MDLDNSInfo> info(manager->getDNSInfo("h", 0, nullptr));
    ASSERT_TRUE(info);
    // The blocked middle address is missing from the copy handed out. Filtering happens on the
    // read, not when the answer is stored.
    EXPECT_STREQ(info->ipList, "1.1.1.1,3.3.3.3");
    // The cached entry itself is untouched: with the block gone the list is whole again.
    manager->netScheduler()->filter().onSocketInfo("h", "2.2.2.2", MDLSocketOpt());
    info.reset(manager->getDNSInfo("h", 0, nullptr));
    EXPECT_STREQ(info->ipList, "1.1.1.1,2.2.2.2,3.3.3.3");
    manager->close_l();
}

TEST(PersistentDns, SerialisesOneLinePerAnswer) {
    MDLDNSInfo a("h", "a1,a2", 1234567890123LL, nullptr, 2, 0);
    // A line is host, "#", addresses, expiry in milliseconds and type, the last three parted by
    // "|". The net info follows as a further field only if there is one, as record b shows.
    EXPECT_EQ(MDLPersistentDNS::serializeToString(&a), "h#a1,a2|1234567890123|2\n");
    MDLDNSInfo b("h", "a1", 5, "{\"x\":1}", 5, 0);
    EXPECT_EQ(MDLPersistentDNS::serializeToString(&b), "h#a1|5|5|{\"x\":1}\n");
    // An empty field in the middle is kept, so later fields hold their positions, but a closing
    // "|" adds no empty field at the end.
    EXPECT_EQ(MDLPersistentDNS::deserializeFromString("a||b|"), std::vector<std::string>({"a", "", "b"}));
    EXPECT_EQ(MDLPersistentDNS::deserializeFromString("a|b"), std::vector<std::string>({"a", "b"}));
    EXPECT_TRUE(MDLPersistentDNS::deserializeFromString("").empty());
}

TEST(PersistentDns, EmptyCacheDirectoryMeansNoFile) {
    MDLConfigCenter config;
    MDLPersistentDNS store(&config);
    EXPECT_EQ(store.path(), "");
    nettest::TempDir dir;
    config.config(73, MDLValue(dir.path().c_str()));
    // A second store is built once the directory is known; the first was made without one and has
    // an empty path.
    MDLPersistentDNS withDir(&config);
    EXPECT_EQ(withDir.path(), dir.path() + "/host_dns_cache");
}

// Receives what a store loads and counts finished jobs. It copies the records, so a test can look
// at them after the load without relying on the pointers it was passed. The counter is atomic
// because a queued save can finish on another thread while the test polls it.
class CollectingDnsNotifyer : public MDLPersistentDNSNotifyer {
public:
    void onNotifyFinish() override { ++finishes; }
    int notifyLocalCacheDns(const std::list<MDLDNSInfo*>& records) override {
        for (const MDLDNSInfo* r : records) loaded.push_back(*r);
        return 0;
    }
    std::atomic<int> finishes{0};
    std::vector<MDLDNSInfo> loaded;
};

TEST(PersistentDns, LoadKeepsWellFormedFreshLinesUpToTheLimit) {
    nettest::TempDir dir;
    MDLConfigCenter config;
    config.config(73, MDLValue(dir.path().c_str()));
    const int64_t now = nowMs();
    std::ofstream f(dir.path() + "/host_dns_cache");
    f << "nohash|1.1.1.1|" << now + 60000 << "|1\n";                  // no "#": skipped
    f << "short#1.1.1.1|" << now + 60000 << "\n";                     // two pieces: skipped
    f << "stale#1.1.1.1|" << now - 2 * 3600 * 1000 << "|1\n";         // beyond tmp_stale_timeS
    f << "recent#1.1.1.1|" << now - 10 * 60 * 1000 << "|1\n";         // read (the cache refuses it later)
    f << "net#2.2.2.2|" << now + 60000 << "|5|{\"weight\":\"1\"}|tail\n"; // cut at the "|"
    // Brings the file to 30 lines, ten more than are read. Dropped lines count towards the limit
    // too, so h15 to h24 don't get in.
    for (int i = 0; i < 25; ++i) f << "h" << i << "#3.3.3.3|" << now + 60000 << "|1\n";
    // Closing flushes the buffered lines to disk; without it the load could see a file that is cut
    // short or empty.
    f.close();
    MDLPersistentDNS store(&config);
    CollectingDnsNotifyer sink;
    // Must come before the load, which delivers its records through this object. They are there
    // when the call returns, so no waiting is needed.
    store.setNotifyer(&sink);
    store.loadDNSCacheFromFile();
    std::vector<std::string> hosts;
    for (const MDLDNSInfo& r : sink.loaded) hosts.push_back(r.host);
    // 20 lines read: 5 scripted ones and h0..h14; 3 of the scripted are dropped.
    ASSERT_EQ(hosts.size(), 17u);
    EXPECT_EQ(hosts[0], "recent");
    EXPECT_EQ(hosts[1], "net");
    EXPECT_EQ(hosts.back(), "h14");
    // The "tail" field is gone, since the net info ends at the next "|". What remains is still
    // complete JSON, from which the weight is read.
    EXPECT_STREQ(sink.loaded[1].netInfo, "{\"weight\":\"1\"}");
    EXPECT_STREQ(sink.loaded[1].weight, "1");
    EXPECT_TRUE(sink.loaded[1].fromFile);
    EXPECT_EQ(sink.loaded[1].dnsType, 5);
}

TEST(PersistentDns, TheSavedFileIsPrivateAndALinkInItsPlaceIsNotFollowed) {
    nettest::TempDir dir;
    MDLConfigCenter config;
    config.config(73, MDLValue(dir.path().c_str()));
    MDLPersistentDNS store(&config);
    const std::string path = dir.path() + "/host_dns_cache";
    // Reads a whole file into a string. A file that can't be opened gives "", the same as an empty
    // one.
    auto contents = [](const std::string& file) {
        std::ifstream in(file);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    struct stat st {};
    store.saveDNSCacheToFile("a#1.1.1.1|5|1\n");
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask leaves just the permission bits, as st_mode also carries the file type. 0600 lets
    // only the owner read and write.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "a new file";
    EXPECT_EQ(contents(path), "a#1.1.1.1|5|1\n");

    // A mode passed to open applies only when the file is created, so tightening a file that
    // already exists takes a step of its own.
    ASSERT_EQ(chmod(path.c_str(), 0644), 0); // as an older version left it
    store.saveDNSCacheToFile("b#2.2.2.2|5|1\n");
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "an existing file";
    EXPECT_EQ(contents(path), "b#2.2.2.2|5|1\n");

    const std::string target = dir.path() + "/target";
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // link is made.
    std::ofstream(target) << "kept";
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    // If the save followed the link, it would overwrite the target, and the check for "kept" would
    // fail.
    store.saveDNSCacheToFile("c#3.3.3.3|5|1\n");
    EXPECT_EQ(contents(target), "kept");
}

TEST(PersistentDns, ExpiriesBeyondTheIntegerRangeAreReadSafely) {
    nettest::TempDir dir;
    MDLConfigCenter config;
    config.config(73, MDLValue(dir.path().c_str()));
    std::ofstream f(dir.path() + "/host_dns_cache");
    // Both numbers have 23 digits, while a signed 64-bit value holds at most 19. They saturate
    // instead of wrapping round, so the sign still decides which side of the stale limit a line
    // falls on.
    f << "low#1.1.1.1|-99999999999999999999999|1\n";  // read as the lowest value: stale
    f << "high#2.2.2.2|99999999999999999999999|1\n";  // read as the highest value: fresh
    f.close();
    MDLPersistentDNS store(&config);
    CollectingDnsNotifyer sink;
    store.setNotifyer(&sink);
    store.loadDNSCacheFromFile();
    ASSERT_EQ(sink.loaded.size(), 1u);
    EXPECT_STREQ(sink.loaded[0].host, "high");
}

TEST(PersistentDns, DueChecksFollowTheSaveIntervals) {
    MDLConfigCenter config;
    // With a first interval of 0 a save is due at once; after it the hour-long repeat interval
    // counts, and the next check says no.
    config.tmp_first_save_timeS.set(0);
    config.tmp_repeat_save_timeS.set(3600);
    nettest::TempDir dir;
    config.config(73, MDLValue(dir.path().c_str()));
    MDLPersistentDNS store(&config);
    EXPECT_TRUE(store.checkSaveDNSCache());
    store.saveDNSCacheToFile("h#1.1.1.1|1|1\n");
    EXPECT_FALSE(store.checkSaveDNSCache()); // the repeat interval now applies
    std::ifstream in(store.path());
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "h#1.1.1.1|1|1");
}

// The last line needs no newline: its last field is read whole.
TEST(PersistentDns, TheLastLineNeedsNoNewline) {
    nettest::TempDir dir;
    MDLConfigCenter config;
    config.config(73, MDLValue(dir.path().c_str()));
    const int64_t later = nowMs() + 600000;
    std::ofstream f(dir.path() + "/host_dns_cache");
    f << "a#1.1.1.1|" << later << "|1\n";
    // Two digits make a lost last character show: the type would then be read as 2 instead of 25.
    f << "b#2.2.2.2|" << later << "|25";
    f.close();
    MDLPersistentDNS store(&config);
    CollectingDnsNotifyer sink;
    store.setNotifyer(&sink);
    store.loadDNSCacheFromFile();
    ASSERT_EQ(sink.loaded.size(), 2u);
    EXPECT_EQ(sink.loaded[0].dnsType, 1);
    EXPECT_EQ(sink.loaded[1].dnsType, 25);
    EXPECT_EQ(sink.loaded[1].expireMs, later);
}

// A save writes the answers that expired less than the stale time ago (or
// not yet), skipping incomplete ones; with none of them nothing is queued.
TEST(PersistentDns, ASaveOfNothingFreshQueuesNothing) {
    nettest::TempDir dir;
    MDLConfigCenter config;
    config.config(73, MDLValue(dir.path().c_str()));
    const int64_t stale = nowMs() - 3600 * 1000; // the default stale time: an hour
    MDLDNSInfo noHost(nullptr, "1.1.1.1", nowMs() + 60000, nullptr, 1, 0);
    MDLDNSInfo noAddresses("h", nullptr, nowMs() + 60000, nullptr, 1, 0);
    // One minute beyond the limit, so that the time the test itself takes can't change the
    // outcome.
    MDLDNSInfo old("h", "1.1.1.1", stale - 60000, nullptr, 1, 0);
    struct Case {
        const char* name;
        std::list<MDLDNSInfo*> cache;
    };
    const Case cases[] = {
        {"an empty cache", {}},
        {"no host", {&noHost}},
        {"no addresses", {&noAddresses}},
        {"expired beyond the stale time", {&old}},
        {"nothing at all", {nullptr}},
    };
    MDLPersistentDNS store(&config);
    for (const Case& c : cases) {
        // -1 means that no job was queued, which busy confirms. The list holding only a null
        // pointer shows that such entries are skipped, not dereferenced.
        EXPECT_EQ(store.saveDnsCache(c.cache), -1) << c.name;
        EXPECT_FALSE(store.busy()) << c.name;
    }
}

TEST(PersistentDnsConcurrency, ASaveWritesOnlyTheAnswersWithinTheStaleTime) {
    nettest::TempDir dir;
    MDLConfigCenter config;
    config.config(73, MDLValue(dir.path().c_str()));
    const int64_t stale = nowMs() - 3600 * 1000;
    MDLDNSInfo fresh("fresh", "1.1.1.1", nowMs() + 600000, nullptr, 1, 0);
    // An hour ago plus ten minutes, so it expired 50 minutes ago: too old to be used as an answer,
    // yet recent enough to be saved.
    MDLDNSInfo recent("recent", "2.2.2.2", stale + 600000, nullptr, 2, 0); // expired, within the stale time
    MDLDNSInfo old("old", "3.3.3.3", stale - 600000, nullptr, 1, 0);
    MDLDNSInfo noAddresses("none", nullptr, nowMs() + 600000, nullptr, 1, 0);
    MDLPersistentDNS store(&config);
    CollectingDnsNotifyer sink;
    store.setNotifyer(&sink);
    ASSERT_EQ(store.saveDnsCache({&old, &fresh, &noAddresses, &recent}), 0);
    // The save runs from a queue, so the file may be read only after the finish has been reported.
    ASSERT_TRUE(zvtest::waitUntil([&] { return sink.finishes.load() == 1; }));
    std::ifstream in(store.path());
    // The extra parentheses around the first iterator matter: without them this line would declare
    // a function instead of a string.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The kept answers stay in the order of the list, fresh before recent, with the two skipped
    // ones leaving no trace.
    EXPECT_EQ(text, MDLPersistentDNS::serializeToString(&fresh) + MDLPersistentDNS::serializeToString(&recent));
    // The sink is declared after the store and is destroyed before it, so the store is stopped
    // while the sink still exists.
    store.stop();
}

TEST(PersistentDnsConcurrency, SaveAndReloadThroughTheManager) {
    nettest::TempDir dir;
    MDLConfigCenter config;
    config.config(73, MDLValue(dir.path().c_str()));
    config.tmp_enable_persistent_dns.set(1);
    // Makes the first save due immediately, so the test needn't wait for an interval to pass.
    config.tmp_first_save_timeS.set(0);
    const int64_t expiry = nowMs() + 600000;
    {
        MDLNetWorkManager manager(&config);
        manager.start_l();
        ASSERT_TRUE(manager.hasPreconnQueue()); // the store is stopped on it
        ASSERT_TRUE(zvtest::waitUntil([&] { return !manager.persistentDns()->busy(); })); // the first load ran
        manager.setDNSInfo("saved.example", "9.9.9.9", expiry, 2);
        // Polls for the complete text, so a file that doesn't exist yet or is only partly written
        // just leads to another try.
        ASSERT_TRUE(zvtest::waitUntil([&] {
            std::ifstream in(dir.path() + "/host_dns_cache");
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            return text == "saved.example#9.9.9.9|" + std::to_string(expiry) + "|2\n";
        }));
        // The text can be on disk before the job has ended, so the test waits for the store to
        // become idle before closing the manager.
        ASSERT_TRUE(zvtest::waitUntil([&] { return !manager.persistentDns()->busy(); }));
        manager.close_l();
    }
    // Starts with an empty cache and the same directory, after the first manager is gone. The one
    // entry it gains can only come from the file, as the fromFile mark confirms.
    MDLNetWorkManager next(&config);
    next.start_l();
    ASSERT_TRUE(zvtest::waitUntil([&] { return next.getDnsCacheSize() == 1; }));
    std::unique_ptr<MDLDNSInfo> info(next.getDNSInfo("saved.example", 0, nullptr));
    ASSERT_TRUE(info);
    EXPECT_STREQ(info->ipList, "9.9.9.9");
    EXPECT_TRUE(info->fromFile);
    next.close_l();
}

// Builds a filter configuration from JSON text. Keys left out keep their defaults, so a test names
// only the ones it relies on.
std::shared_ptr<MDLNetSchedulerConfig> schedulerConfig(const char* json) {
    auto c = std::make_shared<MDLNetSchedulerConfig>();
    c->parseConfigStr(json);
    return c;
}

TEST(DnsFilter, BlockingRules) {
    auto c = schedulerConfig("{\"block_err_cnt\":0}");
    MDLDNSFilterImpl f(c);
    std::string out;
    // -1 means that no new list was made and the caller goes on with its own; 1 means that out
    // holds the filtered one.
    EXPECT_EQ(f.filterIpList("h", "a,b,c", out, 0), -1); // a host never seen
    // One error exceeds the limit of 0, so b is left out and "a,b,c" becomes "a,c".
    f.onError("h", "b", -5);
    ASSERT_EQ(f.filterIpList("h", "a,b,c", out, 0), 1);
    EXPECT_EQ(out, "a,c");
    f.onError("h", "a", -5);
    f.onError("h", "c", -5);
    out.clear();
    EXPECT_EQ(f.filterIpList("h", "a,b,c", out, 0), -1); // all blocked: the caller keeps its list
    // A success removes the record; a later single error counts from 1 again.
    f.onSocketInfo("h", "b", MDLSocketOpt());
    out.clear();
    ASSERT_EQ(f.filterIpList("h", "a,b,c", out, 0), 1);
    EXPECT_EQ(out, "b");
}

TEST(DnsFilter, NegativeErrorLimitStillBlocksOnTimeouts) {
    auto c = schedulerConfig("{\"block_err_cnt\":-1,\"block_timeout_cnt\":2}");
    MDLDNSFilterImpl f(c);
    std::string out;
    // A limit of -1 turns off blocking by error count: five errors leave the address in use.
    for (int i = 0; i < 5; ++i) f.onError("h", "a", -5);
    EXPECT_EQ(f.filterIpList("h", "a,b", out, 0), -1);
    f.onTimeout("h", "a", 1);
    f.onTimeout("h", "a", 1); // within 100 ms of the first: counted once
    EXPECT_EQ(f.filterIpList("h", "a,b", out, 0), -1);
    // Every poll reports another timeout. Those that come too soon after a counted one are
    // ignored, so a fixed number of calls wouldn't do; the loop runs until enough have counted.
    ASSERT_TRUE(zvtest::waitUntil([&] {
        f.onTimeout("h", "a", 1);
        return f.filterIpList("h", "a,b", out, 0) == 1;
    }));
    EXPECT_EQ(out, "b");
}

TEST(DnsFilter, ProbeOrderCyclesOverTheFirstNodes) {
    auto c = schedulerConfig("{\"task_interval\":2,\"node_cnt\":3}");
    MDLDNSFilterImpl f(c);
    const std::list<std::string> four = {"a", "b", "c", "d"};
    std::vector<int> got;
    for (int i = 0; i < 7; ++i) got.push_back(f.findProbeNodeIndex("h", four, 2));
    // The position runs over 1, 2 and 3 and moves on after two calls, apart from the first, where
    // 1 comes up once. After 3 it returns to 1, so position 0 is not probed.
    EXPECT_EQ(got, std::vector<int>({1, 2, 2, 3, 3, 1, 1}));
    EXPECT_EQ(f.findProbeNodeIndex("h", four, 1), -1); // only request kind 2 probes
    EXPECT_EQ(f.findProbeNodeIndex("h", {"a"}, 2), -1);

    // Filtering moves the probe position to the front; position 1 changes nothing.
    auto c2 = schedulerConfig("{\"task_interval\":2,\"node_cnt\":3,\"block_err_cnt\":-1}");
    MDLDNSFilterImpl g(c2);
    g.onError("h", "zz", -5); // the host needs a record to be filtered at all
    std::vector<std::string> lists;
    for (int i = 0; i < 4; ++i) {
        std::string out;
        lists.push_back(g.filterIpList("h", "a,b,c,d", out, 2) == 1 ? out : "-");
    }
    // Positions count from 0, so 2 brings c to the front and 3 brings d. Each call starts from the
    // list passed in: d moves ahead of "a,b,c", not of the previous result.
    EXPECT_EQ(lists, std::vector<std::string>({"-", "c,a,b,d", "c,a,b,d", "d,a,b,c"}));
}

TEST(DnsFilter, EmptyMarkReportsOnly) {
    // One error would normally block b here, and one bad address would make the host unavailable.
    // With empty_mark set neither happens, and the report holds nothing but its own action value.
    auto c = schedulerConfig("{\"block_err_cnt\":0,\"empty_mark\":1,\"block_host_err_ip_cnt\":1}");
    MDLDNSFilterImpl f(c);
    f.onError("h", "b", -5);
    std::string out;
    EXPECT_EQ(f.filterIpList("h", "a,b", out, 0), -1);
    EXPECT_TRUE(f.isHostAvailable("h"));
    std::map<std::string, std::string> info;
    f.getBlockIpInfo("h", info);
    EXPECT_EQ(info, (std::map<std::string, std::string>{{"action", "4"}}));
}

TEST(DnsFilter, BlockReportAndHostAvailability) {
    auto c = schedulerConfig("{\"block_err_cnt\":0,\"block_host_err_ip_cnt\":2}");
    MDLDNSFilterImpl f(c);
    std::map<std::string, std::string> info;
    f.getBlockIpInfo("h", info);
    EXPECT_TRUE(info.empty());
    f.onError("h", "b", -5);
    EXPECT_TRUE(f.isHostAvailable("h"));
    f.getBlockIpInfo("h", info);
    // The error alone gives action "1"; it becomes "2" once a list has actually been filtered,
    // which the next call does.
    EXPECT_EQ(info["action"], "1");
    std::string out;
    f.filterIpList("h", "a,b", out, 0);
    // Emptied so that the values checked next can't be left over from the first report.
    info.clear();
    f.getBlockIpInfo("h", info);
    EXPECT_EQ(info["action"], "2");
    EXPECT_EQ(info["block_info"], "b_1_0");
    EXPECT_EQ(info["trigger_type"], "3");
    // Brings the host to two bad addresses, the configured limit. One was not enough above, and
    // other hosts are unaffected.
    f.onError("h", "a", -5);
    EXPECT_FALSE(f.isHostAvailable("h"));
    EXPECT_TRUE(f.isHostAvailable("other"));
}

TEST(DnsFilter, UcbScore) {
    const std::vector<double> s = {1, 2, 3, 4};
    // The second argument says how many of the latest samples are averaged: 2 takes 3 and 4,
    // giving 3.5. Asking for 10 uses the four there are, giving 2.5, and a negative count gives 0.
    EXPECT_DOUBLE_EQ(MDLDNSFilterImpl::CalculateScoreByUCB(s, 2, 0, 0, 0, 0, 0), 3.5);
    EXPECT_DOUBLE_EQ(MDLDNSFilterImpl::CalculateScoreByUCB(s, 10, 0, 0, 0, 0, 0), 2.5);
    EXPECT_DOUBLE_EQ(MDLDNSFilterImpl::CalculateScoreByUCB(s, -1, 0, 0, 0, 0, 0), 0.0);
    // Failures are punished, rarely tried nodes favoured.
    EXPECT_DOUBLE_EQ(MDLDNSFilterImpl::CalculateScoreByUCB(s, 2, 1, 0, 3, 2, 0), 3.5 - 1.0);
    // The bonus here is the square root of ln 8, about 1.442, which lifts 3.5 to about 4.942.
    EXPECT_NEAR(MDLDNSFilterImpl::CalculateScoreByUCB(s, 2, 0, 1, 0, 1, 8), 3.5 + std::sqrt(std::log(8.0)), 1e-12);
}

TEST(DnsFilter, NodeScoresAndSortInformation) {
    // Without a func_type there is no scoring, and -1 is the answer whatever the item holds.
    auto off = schedulerConfig("{}");
    MDLDNSFilterImpl none(off);
    SpeedRecordItem item(1000, 10, 0, 0, 2);
    item.firstConnectedIp = "a";
    EXPECT_DOUBLE_EQ(none.updateCDNNodeScore(item), -1.0);

    auto c = schedulerConfig("{\"func_type\":1,\"func_param\":[10,0,0]}");
    MDLDNSFilterImpl f(c);
    item.url = "http://h/video/1";
    item.errorCode = 1;
    // The score is bytes per millisecond: 1000 / 10 = 100 for a, and 1000 / 100 = 10 for b.
    EXPECT_DOUBLE_EQ(f.updateCDNNodeScore(item), 100.0); // 1000 bytes in 10 ms
    SpeedRecordItem slow(1000, 100, 0, 0, 2);
    slow.firstConnectedIp = "b";
    slow.errorCode = 1;
    slow.socketReused = true;
    EXPECT_DOUBLE_EQ(f.updateCDNNodeScore(slow), 10.0);
    SpeedRecordItem preload(1000, 10, 0, 0, 1);
    preload.firstConnectedIp = "a";
    EXPECT_DOUBLE_EQ(f.updateCDNNodeScore(preload), -1.0); // task type 2 only
    MDLIPListSortInfo info;
    // The pairs keep the order of the list passed in, not the order by score, and x is left out
    // because nothing was recorded for it.
    ASSERT_EQ(f.getMDLIPListSortInfo("b,a,x", "http://h/video/1", info), 0);
    EXPECT_EQ(info.firstDiff, 1); // the best node is not first
    // The first number of a pair is for reused sockets, the second for new ones. Node b was
    // measured on a reused socket, so it reads [10,0], while a reads [0,100].
    EXPECT_EQ(info.sortedIps, "{b:[10,0],a:[0,100]}");
    EXPECT_EQ(info.speeds, "{b:[10,0],a:[0,100]}");
    // a still counts one use, so the preload item that was turned down left no trace.
    EXPECT_EQ(info.useCounts, "{b:1,a:1}");
    MDLIPListSortInfo unknown;
    // With no record for any address in the list there is nothing to report, and the call fails.
    EXPECT_EQ(f.getMDLIPListSortInfo("x,y", "", unknown), -1);
}

// Despite its name, Murmur3Hash gives XXH64 values with a seed of 0. Changing the algorithm would
// change which node a path is sent to. The last string has 39 bytes, so it also exercises the loop
// over 32-byte blocks that the short ones skip.
TEST(NodeWeights, Xxh64ReferenceVectors) {
    EXPECT_EQ(MdlNodeWeights::Murmur3Hash(""), 0xEF46DB3751D8E999ULL);
    EXPECT_EQ(MdlNodeWeights::Murmur3Hash("a"), 0xD24EC4F1A98C6E5BULL);
    EXPECT_EQ(MdlNodeWeights::Murmur3Hash("abc"), 0x44BC2CF5AD770999ULL);
    EXPECT_EQ(MdlNodeWeights::Murmur3Hash("Nobody inspects the spammish repetition"), 0xFBCEA83C8A378BF1ULL);
}

TEST(NodeWeights, PrimitivesAndRendezvous) {
    EXPECT_EQ(MdlNodeWeights::xorshiftMult64(0), 0u);
    // Only the low 53 bits count, as many as a double holds exactly, and they are divided by 2^53.
    // Bit 53 therefore falls away and gives 0, while bit 52 gives 0.5.
    EXPECT_DOUBLE_EQ(MdlNodeWeights::normalizeToFloat(1ULL << 53), 0.0);
    EXPECT_DOUBLE_EQ(MdlNodeWeights::normalizeToFloat((1ULL << 52)), 0.5);
    const uint64_t key = MdlNodeWeights::Murmur3Hash("/video/x");
    EXPECT_LE(MdlNodeWeights::score(key, 0, "n"), 0.0); // a weight of 0 never leads
    EXPECT_GT(MdlNodeWeights::score(key, 1, "n"), 0.0);
    const auto none = MdlNodeWeights::RendezvousHash({}, {}, "k");
    // For an empty node list the index is also 0, so a caller can't take the index alone as a sign
    // that a node was found.
    EXPECT_EQ(none.first, 0);
    EXPECT_DOUBLE_EQ(none.second, 0.0);
    // The first node has weight 0 and can't score above 0, so the second wins whatever the key.
    const auto best = MdlNodeWeights::RendezvousHash({0, 1}, {"a", "b"}, "k");
    EXPECT_EQ(best.first, 1);
}

TEST(DnsHashFilter, SamePathSameOrderAndBothOrdersOccur) {
    MDLDNSHashFilterImpl f;
    std::set<std::string> orders;
    // With equal weights the hash of the path alone decides the order. The hash is fixed, so the
    // 64 paths give the same mix on each run and the check for both orders doesn't depend on luck.
    for (int i = 0; i < 64; ++i) {
        const std::string url = "http://h/video/" + std::to_string(i) + "?q=" + std::to_string(i);
        std::string out, w;
        f.filterIpListByHash("1.1.1.1,2.2.2.2", "1,1", url.c_str(), 5, out, w, true);
        std::string again, w2;
        const std::string sameUrl = "http://h/video/" + std::to_string(i) + "?other";
        f.filterIpListByHash("1.1.1.1,2.2.2.2", "1,1", sameUrl.c_str(), 5, again, w2, true);
        EXPECT_EQ(out, again) << url; // the key is the path without the query
        // The weights are written back with six decimals, so the text differs from the "1,1"
        // passed in.
        EXPECT_EQ(w, "1.000000,1.000000");
        orders.insert(out);
    }
    EXPECT_EQ(orders, (std::set<std::string>{"1.1.1.1,2.2.2.2", "2.2.2.2,1.1.1.1"}));
}

TEST(DnsHashFilter, InputsThatLeaveTheListAlone) {
    MDLDNSHashFilterImpl f;
    std::string out = "untouched", w;
    // The fourth argument must be 5 and the path must be of a known kind. Either condition failing
    // returns false and leaves out as it was.
    EXPECT_FALSE(f.filterIpListByHash("1.1.1.1,2.2.2.2", "1,1", "http://h/video/a", 4, out, w, true));
    EXPECT_FALSE(f.filterIpListByHash("1.1.1.1,2.2.2.2", "1,1", "http://h/audio/a", 5, out, w, true));
    EXPECT_EQ(out, "untouched");
    // The host and the query are cut away, leaving the path as the hash key. A path of another
    // kind gives "", which means no hashing.
    EXPECT_EQ(MDLDNSHashFilterImpl::getDnsHashUri("http://h/dash/x?y"), "/dash/x");
    EXPECT_EQ(MDLDNSHashFilterImpl::getDnsHashUri("/vid"), "");
    // A weight count that differs, or a weight that is not a number, drops all
    // weights: IPv6 first, then IPv4, unhashed.
    for (const char* weights : {"1", "1,abc", "1,", "1,nan"}) {
        std::string o, ow;
        EXPECT_TRUE(f.filterIpListByHash("1.1.1.1,::1", weights, "http://h/video/a", 5, o, ow, true)) << weights;
        EXPECT_EQ(o, "::1,1.1.1.1") << weights;
        // The weight text comes back exactly as it was passed in, even though it was not used.
        EXPECT_EQ(ow, weights);
    }
    std::string o, ow;
    // The addresses already stand with IPv6 first, so there is nothing to reorder and the result
    // is false.
    EXPECT_FALSE(f.filterIpListByHash("::1,1.1.1.1", "1", "http://h/video/a", 5, o, ow, true));
}

TEST(NetScheduler, StandsAsideOnAWeakNetwork) {
    MDLConfigCenter config;
    MDLNetWorkManager manager(&config);
    MDLNetScheduler s;
    MDLNetSchedulerConfig c;
    c.parseConfigStr("{\"strength_limit\":3,\"block_err_cnt\":0}");
    s.setConfig(c);
    // The manager is handed over as an integer holding its address, so no ownership goes with it.
    // It is declared before the scheduler and thus outlives it.
    s.setInt64Value(0, static_cast<long long>(reinterpret_cast<intptr_t>(&manager)));
    s.filter().onError("h", "b", -1);
    config.config(130, MDLValue(2));
    // A strength of 2 lies below the limit of 3. While that holds, the filter isn't consulted,
    // although b is already blocked.
    EXPECT_TRUE(s.needSkipByNetStatus());
    std::string out;
    EXPECT_EQ(s.filterIpList("h", "a,b", out, 0), -1);
    config.config(130, MDLValue(10));
    EXPECT_FALSE(s.needSkipByNetStatus());
    // The earlier error was kept while the scheduler stood aside: as soon as the strength is 10
    // the same list is filtered, with no new error.
    EXPECT_EQ(s.filterIpList("h", "a,b", out, 0), 1);
    EXPECT_DOUBLE_EQ(s.updateCDNNodeScore(SpeedRecordItem(1, 1, 0, 0, 2)), -1.0);
}

TEST(NetScheduler, WhichErrorsCount) {
    MDLNetScheduler s;
    auto* ctx = com::xq::mediakit::yqn::createHttpContext();
    ASSERT_NE(ctx, nullptr);
    // The context gets copies of its own from the libavutil allocator, not pointers to literals,
    // because releaseHttpContext disposes of it at the end.
    ctx->peer_host = av_strdup("h");
    ctx->peer_ip = av_strdup("1.1.1.1");
    MDLNetSchedulerConfig c;
    c.parseConfigStr("{\"block_err_cnt\":0}");
    s.setConfig(c);
    std::string out;
    struct Row {
        int type;
        int code;
        int status;
        // For type 2 the HTTP status decides: 404 counts against the address, 403 doesn't. For
        // type 1 the error code decides. Type 0 with -1 doesn't count.
        bool counts;
    } rows[] = {{2, -1, 403, false}, {2, -1, 404, true}, {1, -59988, 0, true}, {1, -59985, 0, false}, {0, -1, 0, false}};
    for (const Row& r : rows) {
        s.filter().onSocketInfo("h", "1.1.1.1", MDLSocketOpt()); // forget earlier records
        ctx->http_code = r.status;
        s.onError(ctx, static_cast<MDLNetHttpListener::ErrorType>(r.type), r.code, nullptr);
        // One counted error blocks the address, so a filtered list, shown by 1, stands for "this
        // error counted".
        EXPECT_EQ(s.filterIpList("h", "1.1.1.1,2.2.2.2", out, 0) == 1, r.counts) << r.type << " " << r.code;
    }
    // With this set, -59985, which the table shows being ignored, counts as well. The record is
    // cleared first, so the block can come only from the call below.
    c.blockAllNet = 1;
    s.setConfig(c);
    s.filter().onSocketInfo("h", "1.1.1.1", MDLSocketOpt());
    s.onError(ctx, MDLNetHttpListener::kOpen, -59985, nullptr);
    EXPECT_EQ(s.filterIpList("h", "1.1.1.1,2.2.2.2", out, 0), 1);
    com::xq::mediakit::yqn::releaseHttpContext(&ctx);
}

} // namespace
