/*
 * Exercises how the file manager makes room in a cache directory: trimming by total size, expiry
 * by age, deletion by last use, and the smooth-LRU segments that hold closed files. The manager
 * tests build files with chosen ages in a real temporary directory, have the manager's worker act
 * on them, wait for it with drain(), and then look at what is left on disk. The segment tests
 * drive a directory record directly, without a manager, and collect evicted nodes in a list that
 * the test itself frees. Settings are overridden for a limited scope, since the configuration is
 * shared.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "loader/storage/MDLStorageComponents.h"
#include "loader/storage/file/MDLFileReadWrite.h"
#include "loader/storage/filemanager/MDLDirLRUInfo.h"
#include "tests/loader/storage/FileManagerTestUtil.h"

using namespace com::xq::zvm::mdlv2;
using namespace zvtest;

namespace {

using IntSlot = SlotOverride<MDLIntSlot, int>;
using Int64Slot = SlotOverride<MDLInt64Slot, int64_t>;
using Keys = std::vector<std::string>;

// The call is wanted for its side effect and runs before the tests of this file; nothing reads the
// result, hence maybe_unused.
[[maybe_unused]] const bool gInstalled = installStorageComponents();

class MDLFileManagerEvictionTest : public FileManagerFixture {
protected:
    // Names "f00".."fNN", the oldest first: file i was last used (count - i) hours ago.
    void makeAgedFiles(int count, int64_t size) {
        // Sparse files have the full length without the data being written, which is enough
        // because the limits are checked against file length.
        for (int i = 0; i < count; ++i) makeSparseCacheFile(mCacheDir, name(i), size, (count - i) * 3600);
    }
    static std::string name(int i) {
        char text[8];
        snprintf(text, sizeof(text), "f%02d", i);
        return text;
    }
    // listDir() returns a sorted set, so the keys come out in name order and can be compared with
    // a literal list. Node files end in .mdlnodeconf and drop out here.
    Keys dataKeys(const std::string& dir) {
        Keys keys;
        for (const std::string& file : listDir(dir)) {
            if (file.size() > 4 && file.compare(file.size() - 4, 4, ".mdl") == 0) keys.push_back(file.substr(0, file.size() - 4));
        }
        return keys;
    }
    // Runs a truncation request (worker message 0) for the main directory and waits for it.
    void requestTruncation(MDLFileManager& files, int64_t amount) {
        ASSERT_TRUE(files.runOnWorker([&] { files.doTryToTruncateFilesInernal(0, amount); }));
    }
    void startWorker(MDLFileManager& files) {
        // A posted message is what makes workerStarted() true; the tasks that drain() runs do not
        // count, as the last-use test shows.
        MDLPipeMessage message(6, 99, 0, 0, 0, 0);
        files.PostPipeMsg(message);
        drain();
        ASSERT_TRUE(files.workerStarted());
    }
};

// --- truncation by size

TEST_F(MDLFileManagerEvictionTest, AnOversizedDirectoryShrinksToTwoThirdsOldestFirstAtOpen) {
    makeAgedFiles(31, 10 * kMiB); // 310 MiB under the default 300 MiB limit
    // The files exist before open() so that the scan at opening finds them; it runs on the worker,
    // so the result is awaited.
    MDLFileManager& files = open();
    drain();
    EXPECT_LE(dirDataBytes(mCacheDir), 200 * kMiB);
    // The target is two thirds of 300 MiB: 310 - 200 leaves 110 MiB to free, which is eleven
    // files, f00 to f10.
    Keys expected;
    for (int i = 11; i < 31; ++i) expected.push_back(name(i));
    EXPECT_EQ(dataKeys(mCacheDir), expected) << "the eleven least recently used went";
    EXPECT_FALSE(fileExists(dataPath(name(0)) + "nodeconf")) << "with their node files";
    EXPECT_EQ(files.getAllCacheSize_l(), 200 * kMiB);
}

TEST_F(MDLFileManagerEvictionTest, TruncationSparesProtectedKeysAndDirectoriesBelowTheirLimit) {
    // Files are added after opening here; a short interval lets the later requests scan again and
    // see them.
    IntSlot rescanAfter(config().cfg_file_manager_interval_ms, 1);
    MDLFileManager& files = open();
    drain();
    makeAgedFiles(29, 10 * kMiB); // 290 MiB
    // The oldest is a real resource: the open below must find it valid.
    makeCachedResource(mCacheDir, name(0), 10 * kMiB);
    // Writing the resource renewed its times, so it is aged again to be the oldest candidate.
    ageFile(dataPath(name(0)), 29 * 3600, 29 * 3600);
    requestTruncation(files, 0);
    EXPECT_EQ(dirDataBytes(mCacheDir), 290 * kMiB) << "below the limit nothing goes";

    makeSparseCacheFile(mCacheDir, "f29", 10 * kMiB, 1);
    makeSparseCacheFile(mCacheDir, "f30", 10 * kMiB, 0);
    MDLFileReadWrite* held = files.getFileReadWrite(name(0).c_str(), nullptr, 0, false, 0, 0);
    ASSERT_NE(held, nullptr);
    // A scan within the rescan interval (1 ms on a millisecond clock) of the
    // last one is skipped: let it pass so that the new files are seen.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    requestTruncation(files, 0);
    const Keys left = dataKeys(mCacheDir);
    EXPECT_TRUE(std::find(left.begin(), left.end(), name(0)) != left.end()) << "the open key survives";
    // f00 is skipped, so the eleven files to go are f01 to f11 and 200 MiB stay; the bound leaves
    // one file of slack.
    EXPECT_LE(dirDataBytes(mCacheDir), 210 * kMiB);
    EXPECT_TRUE(std::find(left.begin(), left.end(), name(11)) == left.end()) << "the next oldest went instead";
    EXPECT_TRUE(std::find(left.begin(), left.end(), name(12)) != left.end());
    files.releaseFileReadWrite(held, true);
}

TEST_F(MDLFileManagerEvictionTest, ScansDropOldEmptyFilesAndLeaveForeignFiles) {
    // Both files are empty and differ only in age: two days is old enough to go, one hour is not.
    makeSparseCacheFile(mCacheDir, "emptyOld", 0, 2 * kDay);
    makeSparseCacheFile(mCacheDir, "emptyNew", 0, 3600);
    writeFileBytes(mCacheDir + "/notes.txt", std::vector<uint8_t>(100, 1));
    ageFile(mCacheDir + "/notes.txt", 2 * kDay, 2 * kDay);
    MDLFileManager& files = open();
    drain();
    EXPECT_FALSE(fileExists(dataPath("emptyOld")));
    EXPECT_FALSE(fileExists(dataPath("emptyOld") + "nodeconf"));
    EXPECT_TRUE(fileExists(dataPath("emptyNew")));
    EXPECT_EQ(files.getDirInfo(0)->getSizeByKey("emptyNew"), 0);
    EXPECT_TRUE(fileExists(mCacheDir + "/notes.txt"));
    EXPECT_EQ(files.getAllCacheSize_l(), 0) << "foreign files are not counted";
}

// --- age

TEST_F(MDLFileManagerEvictionTest, FilesOlderThanTheMaximumAgeExpire) {
    for (const int allDirs : {0, 1}) {
        SCOPED_TRACE(allDirs);
        IntSlot ageForAll(config().cfg_max_cache_for_all_dirs, allDirs);
        makeDir(manualDir());
        // The default age limit lies between 13 and 15 days. This file is expected to go in both
        // rounds, whatever its name says.
        makeSparseCacheFile(manualDir(), "kept15", 1000, 15 * kDay);
        makeSparseCacheFile(mCacheDir, "main15", 1000, 15 * kDay);
        makeSparseCacheFile(mCacheDir, "main13", 1000, 13 * kDay);
        makeSparseCacheFile(mCacheDir, "noNode", 1000, 15 * kDay, false);
        for (const char* foreign : {"host_dns_cache", "ioStatInfo.json"}) {
            writeFileBytes(mCacheDir + "/" + foreign, std::vector<uint8_t>(10, 1));
            ageFile(mCacheDir + "/" + foreign, 15 * kDay, 15 * kDay);
        }
        const std::set<std::string> foreignBefore = {"host_dns_cache", "ioStatInfo.json"};
        MDLFileManager& files = open();
        drain();
        startWorker(files);
        requestTruncation(files, 1); // a truncation request ages the manual directory
        EXPECT_FALSE(fileExists(dataPath("kept15", manualDir())));
        EXPECT_FALSE(fileExists(dataPath("kept15", manualDir()) + "nodeconf"));
        EXPECT_EQ(fileExists(dataPath("main15")), allDirs == 0) << "the main directory ages only when asked";
        EXPECT_TRUE(fileExists(dataPath("main13")));
        EXPECT_TRUE(fileExists(dataPath("noNode"))) << "an entry without node file is skipped";
        for (const std::string& foreign : foreignBefore) EXPECT_TRUE(fileExists(mCacheDir + "/" + foreign));
        // These are names a foreign file would give if it were taken for a cache entry:
        // host_dns_cache without its last four letters plus .mdl is host_dns_c.mdl.
        for (const char* created : {"host_dns_c.mdl", "host_dns_cache.mdlnodeconf", "ioStatInfo.mdl"}) {
            EXPECT_FALSE(fileExists(mCacheDir + "/" + created)) << "no file is created";
        }
        // open() builds the next manager before it destroys this one, so this one is closed first.
        files.close_l();
        // Both rounds share one temporary directory, so the files of the first are removed.
        // unlink() fails on the subdirectories, which therefore stay for the next round.
        for (const std::string& file : listDir(mCacheDir)) unlink((mCacheDir + "/" + file).c_str());
    }
}

TEST_F(MDLFileManagerEvictionTest, AnExpiryPassTakesAtMostTwoHundredEntries) {
    MDLFileManager& files = open();
    drain();
    // The manual directory is not made here; the manager creates it, which is why the files follow
    // open().
    for (int i = 0; i < 250; ++i) makeSparseCacheFile(manualDir(), "old" + std::to_string(i), 10, 20 * kDay);
    ASSERT_TRUE(files.runOnWorker([&] { files.tryToDeleteExpiredFile(1); }));
    EXPECT_EQ(dataKeys(manualDir()).size(), 50u);
    ASSERT_TRUE(files.runOnWorker([&] { files.tryToDeleteExpiredFile(1); }));
    EXPECT_EQ(dataKeys(manualDir()).size(), 50u) << "one pass per ten minutes";
}

TEST_F(MDLFileManagerEvictionTest, DeletionByLastUseRunsOncePerFiveMinutesAndReportsBytes) {
    RecordingNotifyer notifyer;
    MDLFileManager& files = open();
    files.setNotifyer_l(&notifyer);
    drain();
    makeSparseCacheFile(mCacheDir, "unused", 3000, 3 * kDay);
    makeSparseCacheFile(mCacheDir, "used", 5000, 3600);
    // The cut-off is an absolute time, one day ago: unused at three days falls before it, used at
    // one hour after it.
    const int64_t since = time(nullptr) - kDay;
    // This ignored request does not start the five-minute interval, or the next ones would be held
    // back.
    files.clearCacheByUsedTime(since);
    drain();
    EXPECT_TRUE(fileExists(dataPath("unused"))) << "nothing before the worker ran a message";
    startWorker(files);

    int64_t dryRun = 0;
    // The dry run only adds up sizes: nothing is deleted and the interval does not start, so the
    // real request after it still goes through.
    files.clearCacheByUsedTime(since, dryRun, 0);
    EXPECT_EQ(dryRun, 3000);
    files.clearCacheByUsedTime(since);
    drain();
    EXPECT_FALSE(fileExists(dataPath("unused")));
    EXPECT_TRUE(fileExists(dataPath("used")));
    ASSERT_EQ(notifyer.callsOf(902).size(), 1u);
    // The bytes reported are those of the data file alone; its 64-byte node file is not included.
    EXPECT_EQ(notifyer.callsOf(902)[0].second, 3000);

    makeSparseCacheFile(mCacheDir, "unused2", 100, 3 * kDay);
    files.clearCacheByUsedTime(since);
    drain();
    EXPECT_EQ(notifyer.callsOf(902).size(), 1u) << "a second request within five minutes posts nothing";
    EXPECT_TRUE(fileExists(dataPath("unused2")));
    int64_t gated = -7;
    files.clearCacheByUsedTime(since, gated, 0);
    EXPECT_EQ(gated, -7) << "the dry run is gated too";
}

// --- smooth-LRU segments

TEST(MDLDirLRUInfoSegments, BigFilesAreBoundedByCountAndByLaterInsertions) {
    MDLDirLRUInfo dir("/unused");
    dir.sizeLimit = 1000 * kMiB;
    // The two zeros leave the unlinked segment off, 20 is the distance in ids at which a big file
    // goes, and the last 5 is how many big files are kept.
    dir.SLRU_SetConfig_l(0, 0, 20, 10 * kMiB, 5);
    MDLDirLRUInfo::NodeList out;
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(dir.SLRU_PushClosedBigFile_l(("big" + std::to_string(i)).c_str(), nullptr, 10 * kMiB, out));
    ASSERT_EQ(out.size(), 1u) << "the sixth evicts the oldest";
    EXPECT_EQ(out.front()->key, "big0");
    EXPECT_EQ(dir.SLRU_BigClosedSize(), 50 * kMiB);
    // Evicted nodes are handed over through the list, so the test frees them and empties it before
    // the next push.
    for (auto* node : out) delete node;
    out.clear();

    dir.SLRU_Reset_l();
    EXPECT_EQ(dir.SLRU_NextId(), 0) << "a reset starts the ids again";
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(dir.SLRU_PushClosedSmallFile_l(("s" + std::to_string(i)).c_str(), nullptr, 1, out));
    ASSERT_TRUE(dir.SLRU_PushClosedBigFile_l("big5", nullptr, 10 * kMiB, out)); // id 5
    // Small and big files draw ids from the same counter, so small insertions alone age the big
    // file.
    for (int id = 6; id <= 23; ++id) ASSERT_TRUE(dir.SLRU_PushClosedSmallFile_l(("s" + std::to_string(id)).c_str(), nullptr, 1, out));
    EXPECT_TRUE(out.empty()) << "next id 24: still kept";
    ASSERT_TRUE(dir.SLRU_PushClosedSmallFile_l("s24", nullptr, 1, out));
    ASSERT_EQ(out.size(), 1u) << "next id 25: 5 + 20 <= 25";
    EXPECT_EQ(out.front()->key, "big5");
    for (auto* node : out) delete node;
}

TEST(MDLDirLRUInfoSegments, ASmallFileThatCannotFitEmptiesTheSegmentAndIsRefused) {
    MDLDirLRUInfo dir("/unused");
    dir.sizeLimit = 100;
    dir.SLRU_SetRecentSize(30);
    MDLDirLRUInfo::NodeList out;
    ASSERT_TRUE(dir.SLRU_PushClosedSmallFile_l("a", nullptr, 20, out));
    ASSERT_TRUE(dir.SLRU_PushClosedSmallFile_l("b", nullptr, 30, out));
    EXPECT_EQ(dir.currentSize.load(), 80) << "recent + small";
    // Even alone, c needs 30 + 80 = 110 against a limit of 100. a and b are popped all the same,
    // so the list has to be handled when the result is false too.
    EXPECT_FALSE(dir.SLRU_PushClosedSmallFile_l("c", nullptr, 80, out));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out.front()->key, "a");
    EXPECT_EQ(out.back()->key, "b");
    EXPECT_EQ(dir.SLRU_SmallClosedSize(), 0);
    EXPECT_EQ(dir.SLRU_GetFileSizeByKey_l("c"), -1);
    for (auto* node : out) delete node;
}

TEST(MDLDirLRUInfoSegments, PopsTakeTheOlderFrontAndLookupsRemove) {
    MDLDirLRUInfo dir("/unused");
    dir.sizeLimit = 1000;
    dir.SLRU_SetConfig_l(0, 0, 1000, 100, 5);
    MDLDirLRUInfo::NodeList out;
    dir.SLRU_PushClosedSmallFile_l("s0", nullptr, 10, out); // id 0
    dir.SLRU_PushClosedBigFile_l("b1", nullptr, 200, out);  // id 1
    dir.SLRU_PushClosedSmallFile_l("s2", nullptr, 10, out); // id 2
    EXPECT_EQ(dir.SLRU_GetRecentAndClosedFileSize_l(), 220);
    EXPECT_EQ(dir.SLRU_GetFileSizeByKey_l("b1"), 200);
    EXPECT_FALSE(dir.SLRU_PushUnlinkedFile_l("u", nullptr, 1, out)) << "no unlinked segment configured";

    // The total falls from 220 to 210 with s0, still above 15, and to 10 with b1, where it stops;
    // the result is the bytes freed.
    EXPECT_EQ(dir.SLRU_PopClosedFilesUntilBelowSize_l(15, out), 210);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out.front()->key, "s0");
    EXPECT_EQ(out.back()->key, "b1");
    for (auto* node : out) delete node;
    out.clear();

    // A hit takes the node out of its segment and passes it to the caller, who deletes it.
    MDLDirLRUInfo::SmoothLRUFileNode* node = dir.SLRU_TryToGetFile_l("s2");
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->size, 10);
    delete node;
    EXPECT_EQ(dir.SLRU_GetFileSizeByKey_l("s2"), -1);
    EXPECT_EQ(dir.SLRU_TryToGetFile_l("s2"), nullptr);
}

// The unlinked segment takes a file while both its count and byte limits
// hold, each limit included; a full segment makes room only for a file
// already unlinked or while its oldest entry is older than the closed small
// files. A file taken is unlinked from the disk at once.
TEST(MDLDirLRUInfoSegments, TheUnlinkedSegmentKeepsToItsCountAndByteLimits) {
    TempDir temp;
    std::vector<MDLFileReadWrite*> files;
    // Makes an empty file on disk and a reader for it. The sizes passed to the pushes are
    // therefore nominal: the segment counts the argument and not the file.
    auto file = [&](const std::string& key) {
        const std::string path = temp.file(key + ".mdl");
        std::FILE* f = std::fopen(path.c_str(), "w");
        if (f) std::fclose(f);
        auto* made = new MDLFileReadWrite(path.c_str(), key.c_str(), 0, 0, false, 0, 0);
        files.push_back(made);
        return made;
    };
    auto onDisk = [&](const std::string& key) { return access(temp.file(key + ".mdl").c_str(), F_OK) == 0; };
    MDLDirLRUInfo dir("/unused");
    dir.sizeLimit = 1000;
    MDLDirLRUInfo::NodeList out;
    MDLFileReadWrite* refused = file("r");
    dir.SLRU_SetConfig_l(0, 100, 1000, 500, 5);
    EXPECT_FALSE(dir.SLRU_PushUnlinkedFile_l("r", refused, 10, out)) << "a count limit of 0";
    dir.SLRU_SetConfig_l(2, 100, 1000, 500, 5);
    EXPECT_FALSE(dir.SLRU_PushUnlinkedFile_l("r", refused, 101, out)) << "larger than the byte limit";
    refused->closeUnlinkStrategy();
    EXPECT_FALSE(dir.SLRU_PushUnlinkedFile_l("r", refused, 10, out)) << "the file refuses unlinking";
    EXPECT_TRUE(onDisk("r"));

    MDLFileReadWrite* u0 = file("u0");
    ASSERT_TRUE(dir.SLRU_PushUnlinkedFile_l("u0", u0, 40, out));
    EXPECT_FALSE(onDisk("u0")) << "unlinked when taken";
    EXPECT_FALSE(dir.SLRU_PushUnlinkedFile_l("u0", file("u0b"), 10, out)) << "the key is there";
    ASSERT_TRUE(dir.SLRU_PushUnlinkedFile_l("u1", file("u1"), 60, out)) << "exactly the byte limit";
    EXPECT_EQ(dir.SLRU_UnlinkedSize(), 100);
    // Both limits are reached, two entries and 100 bytes, and no closed small file exists yet that
    // would let the oldest be pushed out.
    EXPECT_FALSE(dir.SLRU_PushUnlinkedFile_l("u2", file("u2"), 1, out)) << "full by count and bytes";
    EXPECT_TRUE(onDisk("u2"));
    EXPECT_TRUE(out.empty());

    // A closed small file newer than the oldest unlinked one: room is made.
    ASSERT_TRUE(dir.SLRU_PushClosedSmallFile_l("s", nullptr, 1, out));
    ASSERT_TRUE(dir.SLRU_PushUnlinkedFile_l("u3", file("u3"), 30, out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out.front()->key, "u0") << "the oldest went";
    // Segment 0 is the unlinked one; 1 and 2, used further down, are the closed small and closed
    // big files.
    EXPECT_EQ(dir.SLRU_Keys(0), (Keys{"u1", "u3"}));
    EXPECT_EQ(dir.SLRU_UnlinkedSize(), 90);
    for (auto* node : out) delete node; // u0's file stays in `files`
    out.clear();

    // Below the count limit, a file that does not fit in the bytes pushes out
    // the oldest until it does.
    dir.SLRU_SetConfig_l(3, 100, 1000, 500, 5);
    // 90 + 50 is over 100, so u1 goes with its 60 and 30 + 50 = 80 remain.
    ASSERT_TRUE(dir.SLRU_PushUnlinkedFile_l("u4", file("u4"), 50, out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out.front()->key, "u1");
    EXPECT_EQ(dir.SLRU_UnlinkedSize(), 80);
    for (auto* node : out) delete node;
    out.clear();
    // The segment's own files are closed and deleted with it; the rest here.
    MDLDirLRUInfo::SmoothLRUFileNode* u3 = dir.SLRU_TryToGetFile_l("u3");
    ASSERT_NE(u3, nullptr);
    delete u3;
    MDLDirLRUInfo::SmoothLRUFileNode* u4 = dir.SLRU_TryToGetFile_l("u4");
    ASSERT_NE(u4, nullptr);
    delete u4;
    // Only s, which has no file, is left by now. Resetting with u3 or u4 inside would delete files
    // that the loop below deletes again.
    dir.SLRU_Reset_l();
    for (MDLFileReadWrite* f : files) {
        f->close_l();
        delete f;
    }
}

TEST_F(MDLFileManagerEvictionTest, WithSmoothLruReleasedFilesBecomeSegmentEntriesAndOldOnesGo) {
    IntSlot smooth(config().enable_smooth_lru, 1);
    IntSlot recentLimit(config().max_recent_file_cnt, 0);
    // 2.5 MiB holds two of the 1 MiB files but not three, so a and b go in turn as later ones
    // arrive.
    Int64Slot limit(config().cfg_max_cache_size, 5 * kMiB / 2);
    MDLFileManager& files = open();
    drain();
    const std::vector<uint8_t> bytes = pattern(0, kMiB);
    for (const char* key : {"a", "b", "c", "d"}) {
        MDLFileReadWrite* file = files.getFileReadWrite(key, nullptr, 1, true, 0, 0);
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(file->write_l(bytes.data(), 0, kMiB), kMiB);
        files.releaseFileReadWrite(file, true);
    }
    EXPECT_EQ(dataKeys(mCacheDir), (Keys{"c", "d"})) << "the oldest closed files made room";
    MDLDirLRUInfo* main = files.getDirInfo(0);
    EXPECT_EQ(main->SLRU_Keys(1), Keys{"c"});
    EXPECT_EQ(files.recentKeys(), Keys{"d"});
    EXPECT_EQ(files.getFileCacheSize("c", nullptr), kMiB) << "the segment's size";
    EXPECT_FALSE(files.isKeyProtected("c"));

    MDLFileReadWrite* again = files.getFileReadWrite("c", nullptr, 1, false, 0, 0);
    ASSERT_NE(again, nullptr) << "found on disk after leaving its segment";
    EXPECT_TRUE(main->SLRU_Keys(1).empty());
    std::vector<uint8_t> got(kMiB);
    EXPECT_EQ(again->read_l(got.data(), 0, kMiB), kMiB);
    EXPECT_EQ(got, bytes);
    // A refused push leaves the file with the caller, so it still has to be released.
    EXPECT_FALSE(files.SLRU_PushFileToUnlinkedFiles(again)) << "the unlink strategy is off by default";
    files.releaseFileReadWrite(again, true);
}

TEST_F(MDLFileManagerEvictionTest, ARebuildFillsTheSegmentsFromTheDirectory) {
    IntSlot smooth(config().enable_smooth_lru, 1);
    MDLFileManager& files = open();
    drain();
    makeSparseCacheFile(mCacheDir, "small", 1000, 100);
    makeSparseCacheFile(mCacheDir, "big", 20 * kMiB, 50);
    makeSparseCacheFile(mCacheDir, "zero", 0, 10);
    MDLFileReadWrite* open = files.getFileReadWrite("small", nullptr, 1, false, 0, 0);
    MDLPipeMessage rebuild(6, MDLFileManager::kMsgRebuildSegments, 0, 0, 0, 0);
    files.PostPipeMsg(rebuild);
    drain();
    MDLDirLRUInfo* main = files.getDirInfo(0);
    EXPECT_TRUE(main->SLRU_Keys(1).empty()) << "an open key stays out";
    EXPECT_EQ(main->SLRU_Keys(2), Keys{"big"});
    EXPECT_FALSE(fileExists(dataPath("zero")));
    // Only big counts: small is open and zero was deleted.
    EXPECT_EQ(main->currentSize.load(), 20 * kMiB);
    files.releaseFileReadWrite(open, true);
}

} // namespace
