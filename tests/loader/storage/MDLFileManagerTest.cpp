/*
 * Exercises the file manager that hands out shared MDLFileReadWrite objects by key, places their
 * files in a main, a manual, a download and custom directories, and deletes them by request or in
 * bulk. A typical test opens a manager through the fixture, puts resources on disk with helpers,
 * calls the manager and then looks at the directories themselves. Bulk clearing and cleaning go
 * through a queue, so those tests call drain() between a request and the check. Config overrides
 * are scoped objects and are declared before open(), so the manager starts under them. The final
 * tests reach the file manager through MDLManager and from eight threads at once.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "loader/core/MDLLogBase.h"
#include "loader/core/MDLManager.h"
#include "loader/core/MDLSingletonsHolder.h"
#include "loader/storage/MDLStorageComponents.h"
#include "loader/storage/file/MDLFileCacheMgr.h"
#include "loader/storage/filemanager/MDLFileManagerV2.h"
#include "tests/loader/storage/FileManagerTestUtil.h"

using namespace com::xq::zvm::mdlv2;
using namespace zvtest;

namespace {

using Bytes = std::vector<uint8_t>;
using IntSlot = SlotOverride<MDLIntSlot, int>;

// Initialised before main() and so before gtest runs a test. The value itself is read by the
// loader manager test, which fails if neither this call nor anything before it provided a buffer
// pool.
const bool gInstalled = installStorageComponents();

class MDLFileManagerTest : public FileManagerFixture {};

// Takes over a string the manager allocated with malloc and frees it. Null turns into an empty
// string, so tests that must tell null from empty compare the pointer itself instead.
std::string readText(char* text) {
    std::string out = text ? text : "";
    std::free(text);
    return out;
}

// --- keys and paths

TEST_F(MDLFileManagerTest, UnsafeKeysAreRefusedAndTouchNothing) {
    MDLFileManager& files = open();
    // Lets the work queued by the open finish before the listings are taken, so nothing it does
    // can show up later as a difference.
    drain();
    const std::set<std::string> parentBefore = listDir(mTemp.path());
    const std::set<std::string> cacheBefore = listDir(mCacheDir);
    const std::string longKey(3000, 'k');
    // A key that passes every character rule but makes the node path too long.
    const std::string nearLimit(1024 - mCacheDir.size() - std::string("/.mdlnodeconf").size(), 'n');
    // The last length is worked out from the node path. With a cache directory of 30 characters
    // the key gets 1024 - 30 - 13 = 981, and 30 + 1 + 981 + 12 for ".mdlnodeconf" makes exactly
    // 1024 characters, which is refused.
    for (const std::string& key : {std::string("../x"), std::string("a/b"), std::string(""), std::string("."),
                                   std::string(".."), longKey, nearLimit, std::string("../cache/x")}) {
        // Shortened so that the 3000-character key does not flood a failure message.
        SCOPED_TRACE(key.substr(0, 20));
        EXPECT_EQ(files.getFileReadWrite(key.c_str(), nullptr, 1, true, 0, 0), nullptr);
        char buffer[MDLFileManager::kPathCapacity];
        int64_t freed = 0;
        EXPECT_EQ(files.removeFileByKey(key.c_str(), mCacheDir.c_str(), freed, buffer, sizeof(buffer), 0, true, true),
                  -1);
        EXPECT_EQ(files.copyFile(key.c_str(), nullptr, (mTemp.path() + "/copy").c_str(), 1), -1);
        EXPECT_EQ(files.getCacheFileInfo(key.c_str()), nullptr);
        EXPECT_EQ(files.getFileCacheSize(key.c_str(), nullptr), -1);
        // With nothing cached under a key the answer is the offset passed in, so a refused key
        // looks like an uncached one here and not like an error.
        EXPECT_EQ(files.getCacheEndOff(key.c_str(), 7), 7);
        // These three return nothing, so the directory listings after the loop are what proves
        // they had no effect.
        files.removeCacheFile(key.c_str());
        files.forceRemoveCacheFile(key.c_str());
        files.makeFileAutoDeleteFlag(key.c_str(), 1);
    }
    // The outer directory is compared too, because a key with ".." would leave its file outside
    // the cache directory.
    EXPECT_EQ(listDir(mTemp.path()), parentBefore);
    EXPECT_EQ(listDir(mCacheDir), cacheBefore);
    // One character shorter fits.
    const std::string fits = nearLimit.substr(1);
    // One character less gives a node path of 1023 characters. This shows that the refusal above
    // came from the length and not from another rule.
    MDLFileReadWrite* file = files.getFileReadWrite(fits.c_str(), nullptr, 1, true, 0, 0);
    ASSERT_NE(file, nullptr);
    files.releaseFileReadWrite(file, true);
}

TEST_F(MDLFileManagerTest, PathsAndNamesAreFormedAndChecked) {
    // The directory may or may not end in a slash and the result has exactly one. An empty
    // directory gives an empty path, not one that starts at the root.
    EXPECT_EQ(MDLFileManager::generateFilePath("/a/", "k", ".mdl"), "/a/k.mdl");
    EXPECT_EQ(MDLFileManager::generateFilePath("/a", "k", ".mdl"), "/a/k.mdl");
    EXPECT_EQ(MDLFileManager::generateFilePath("", "k", ".mdl"), "");
    // "/dir/key.mdl" needs 12 characters and a terminating zero, so it cannot fit in 8. The buffer
    // is left as an empty string and not as a shortened path that might name another file.
    char small[8];
    EXPECT_EQ(MDLFileManager::getFilePathFromName(small, "/dir", sizeof(small), "key", ".mdl"), -1)
        << "a path that does not fit is refused";
    EXPECT_EQ(small[0], '\0');
    char buffer[64];
    EXPECT_EQ(MDLFileManager::getFilePathFromName(buffer, "/dir/", sizeof(buffer), "key", ".mdl"), 0);
    EXPECT_STREQ(buffer, "/dir/key.mdl");
    EXPECT_EQ(MDLFileManager::getFilePathFromName(buffer, "/dir", 0, "key", ".mdl"), -1);
    // The key comes from new[] and belongs to the caller, unlike the information strings of the
    // manager, which are released with free().
    char* key = MDLFileManager::getFileKeyFromName("abc.mdl");
    EXPECT_STREQ(key, "abc");
    delete[] key;
    // With nothing in front of the extension there is no key, and the answer is null instead of an
    // empty string.
    EXPECT_EQ(MDLFileManager::getFileKeyFromName(".mdl"), nullptr);
}

TEST_F(MDLFileManagerTest, CustomDirectoryListsKeepOnlyPathWithSize) {
    // Entries are split at '|' and need a path, one '$' and a size. In the first row "b" has no
    // '$' and "c$" has no size, which leaves a with 10. In the third "$5" lacks the path and
    // "d$$6" has two '$', which leaves e with 7.
    const struct {
        const char* text;
        std::vector<std::string> dirs;
        std::vector<int64_t> sizes;
    } cases[] = {
        {"a$10|b|c$", {"a"}, {10}},
        {"/a$100|/b$200", {"/a", "/b"}, {100, 200}},
        {"$5|d$$6|e$7", {"e"}, {7}},
    };
    for (const auto& c : cases) {
        // The lists start with old values to show that parsing replaces their content and does not
        // append to it.
        std::vector<std::string> dirs{"stale"};
        std::vector<int64_t> sizes{1};
        MDLFileManager::parseDirListsStr(c.text, dirs, sizes);
        EXPECT_EQ(dirs, c.dirs) << c.text;
        EXPECT_EQ(sizes, c.sizes) << c.text;
    }
}

// --- open, directories, objects

TEST_F(MDLFileManagerTest, OpenNeedsTheMainDirectoryAndCreatesPrivateDirectories) {
    {
        // The override ends with this block, so the open further down sees the fixture's directory
        // again.
        TextOverride noDir(MDLConfigKey::cfg_cache_dir, "");
        MDLFileManager files;
        EXPECT_EQ(files.open_l(), -1);
        EXPECT_EQ(files.getFileReadWrite("k", nullptr, 1, true, 0, 0), nullptr) << "not open";
    }
    const std::string custom = mTemp.path() + "/custom";
    // The number after '$' is the size limit of that directory and is read back from its directory
    // record below.
    TextOverride customDirs(MDLConfigKey::cfg_custom_cache_dirs, custom + "$1000");
    MDLFileManager& files = open();
    EXPECT_EQ(files.open_l(), 0) << "again while open";
    // Main, manual, download and the one custom directory. Other tests rely on this order:
    // downloads report index 2 and the first custom directory is index 3.
    EXPECT_EQ(files.dirCount(), 4);
    for (const std::string& dir : {manualDir(), downloadDir(), custom}) {
        // Access for the owner alone, with no rights for group or others.
        EXPECT_EQ(fileMode(dir), 0700u) << dir;
    }
    EXPECT_EQ(files.getDirInfo(3)->sizeLimit.load(), 1000);
    EXPECT_EQ(files.close_l(), 0);
    // Closing a manager that is not open is reported as an error, while opening one that is
    // already open succeeds.
    EXPECT_EQ(files.close_l(), -1);
    EXPECT_EQ(files.open_l(), 0) << "a reopened manager";
    EXPECT_EQ(files.dirCount(), 4) << "custom directories are not added twice";
}

TEST_F(MDLFileManagerTest, AKeyRequestedTwiceSharesOneObjectThatStaysRecent) {
    MDLFileManager& files = open();
    // The fourth argument allows creation. Without it an unknown key gives null and leaves no file
    // behind.
    EXPECT_EQ(files.getFileReadWrite("missing", nullptr, 1, false, 0, 0), nullptr);
    EXPECT_FALSE(fileExists(dataPath("missing")));

    MDLFileReadWrite* first = files.getFileReadWrite("k", nullptr, 1, true, 0, 0);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(fileExists(dataPath("k"))) << "created by its open";
    // The node file lies beside the data file and has the same name with "nodeconf" appended, here
    // k.mdlnodeconf.
    EXPECT_TRUE(fileExists(dataPath("k") + "nodeconf"));
    MDLFileReadWrite* second = files.getFileReadWrite("k", nullptr, 1, false, 0, 0);
    EXPECT_EQ(second, first);
    // A get adds one reference even when the object is already open, so the two gets above need
    // the two releases below.
    EXPECT_EQ(first->getRefCount(), 2);
    const Bytes bytes = pattern(0, 5000);
    first->setOriginalFileSize(5000);
    ASSERT_EQ(first->write_l(bytes.data(), 0, 5000), 5000);
    files.releaseFileReadWrite(second, true);
    files.releaseFileReadWrite(first, true);
    // The object moves to the recent list once the last user has released it, and stays usable
    // there.
    EXPECT_EQ(files.recentKeys(), std::vector<std::string>{"k"});

    // The recent object is handed out again as it is, still open: its files
    // on disk are not read again.
    unlink((dataPath("k") + "nodeconf").c_str());
    MDLFileReadWrite* again = files.getFileReadWrite("k", nullptr, 1, false, 0, 0);
    EXPECT_EQ(again, first);
    Bytes got(5000);
    EXPECT_EQ(again->read_l(got.data(), 0, 5000), 5000);
    EXPECT_EQ(got, bytes);
    files.releaseFileReadWrite(again, true);
}

TEST_F(MDLFileManagerTest, TheRecentListKeepsElevenAndReleasesTheOldest) {
    MDLFileManager& files = open();
    // The limit is 10 but the list settles at 11. Twelve keys r0 to r11 are released in turn, and
    // the twelfth pushes out r0.
    ASSERT_EQ(config().max_recent_file_cnt.get(), 10);
    for (int i = 0; i < 12; ++i) {
        const std::string key = "r" + std::to_string(i);
        MDLFileReadWrite* file = files.getFileReadWrite(key.c_str(), nullptr, 1, true, 0, 0);
        ASSERT_NE(file, nullptr);
        files.releaseFileReadWrite(file, true);
    }
    EXPECT_EQ(files.recentFileCount(), 11);
    EXPECT_FALSE(files.isKeyProtected("r0")) << "the oldest left and lost its protection";
    EXPECT_TRUE(files.isKeyProtected("r1"));

    char buffer[MDLFileManager::kPathCapacity];
    int64_t freed = 0;
    // The argument after the 0 says whether the removal was requested. With false a key that is
    // still in the recent list is refused, and -1 is returned.
    EXPECT_EQ(files.removeFileByKey("r1", mCacheDir.c_str(), freed, buffer, sizeof(buffer), 0, false, true), -1);
    EXPECT_TRUE(fileExists(dataPath("r1"))) << "a recent key is not deleted";
    EXPECT_EQ(files.removeFileByKey("r0", mCacheDir.c_str(), freed, buffer, sizeof(buffer), 0, false, true), 0);
    EXPECT_FALSE(fileExists(dataPath("r0")));
    EXPECT_FALSE(fileExists(dataPath("r0") + "nodeconf"));
    // By request a recent object is closed first; an open one stays.
    MDLFileReadWrite* open = files.getFileReadWrite("r2", nullptr, 1, false, 0, 0);
    // r2 was taken from the recent list by the get and has a user now, so even a requested removal
    // is refused.
    EXPECT_EQ(files.removeFileByKey("r2", mCacheDir.c_str(), freed, buffer, sizeof(buffer), 0, true, true), -1);
    EXPECT_EQ(files.removeFileByKey("r3", mCacheDir.c_str(), freed, buffer, sizeof(buffer), 0, true, true), 0);
    EXPECT_FALSE(fileExists(dataPath("r3")));
    // Of the eleven recent objects r2 left when it was handed out and r3 when it was removed.
    EXPECT_EQ(files.recentFileCount(), 9);
    files.releaseFileReadWrite(open, true);
}

TEST_F(MDLFileManagerTest, FreedBytesCountOnlyRemovedDataFiles) {
    MDLFileManager& files = open();
    char buffer[MDLFileManager::kPathCapacity];
    // A data path that cannot be removed: a directory with something in it.
    makeDir(dataPath("stuck"));
    writeFileBytes(dataPath("stuck") + "/inside", Bytes(10, 1));
    int64_t freed = 0;
    EXPECT_EQ(files.removeFileByKey("stuck", mCacheDir.c_str(), freed, buffer, sizeof(buffer), 0, false, true), 0);
    EXPECT_EQ(freed, 0) << "nothing was removed";
    // The file is sparse, so it has a length of 3 MiB without filling that much disk. The count
    // goes by the length.
    makeSparseCacheFile(mCacheDir, "gone", 3 * kMiB, 0);
    EXPECT_EQ(files.removeFileByKey("gone", mCacheDir.c_str(), freed, buffer, sizeof(buffer), 0, false, true), 0);
    EXPECT_EQ(freed, 3 * kMiB);
    // The count is added to and not reset by a call: it stays at 3 MiB after a removal that found
    // nothing.
    EXPECT_EQ(files.removeFileByKey("gone", mCacheDir.c_str(), freed, buffer, sizeof(buffer), 0, false, true), 0)
        << "already gone";
    EXPECT_EQ(freed, 3 * kMiB);
}

TEST_F(MDLFileManagerTest, KeepFlagsMoveFilesToTheManualDirectoryAndBack) {
    for (const bool deferred : {false, true}) {
        SCOPED_TRACE(deferred ? "deferred" : "at once");
        // With 1 the move is queued and needs the drain below before it can be seen. With 0 it has
        // happened when the call returns.
        IntSlot deferredFlags(config().tmp_enable_asyn_file_auot_del, deferred ? 1 : 0);
        MDLFileManager& files = open();
        makeCachedResource(mCacheDir, "kept", 4096);
        // The flag 1 moves both files to the manual directory and 0 moves them back. The pair has
        // to travel together, because the node file says which bytes of the data file are valid.
        files.makeFileAutoDeleteFlag("kept", 1);
        if (deferred) drain();
        EXPECT_FALSE(fileExists(dataPath("kept")));
        EXPECT_TRUE(fileExists(dataPath("kept", manualDir())));
        EXPECT_TRUE(fileExists(dataPath("kept", manualDir()) + "nodeconf"));
        files.makeFileAutoDeleteFlag("kept", 0);
        if (deferred) drain();
        EXPECT_TRUE(fileExists(dataPath("kept")));
        EXPECT_TRUE(fileExists(dataPath("kept") + "nodeconf"));
        EXPECT_FALSE(fileExists(dataPath("kept", manualDir())));
        // The size covers the data file and its node file, so it is more than the 4096 bytes of
        // content.
        EXPECT_EQ(files.getFileCacheSize("kept", nullptr), 4096 + getFileSize((dataPath("kept") + "nodeconf").c_str()));
        // Closed before the loop goes on, so that the next open() starts under the other setting.
        files.close_l();
    }
}

TEST_F(MDLFileManagerTest, DownloadsLiveInTheDownloadDirectory) {
    MDLFileManager& files = open();
    // Task type 3 is a download. The type picks the directory when the file is created, and the
    // object then reports index 2 and mode 2.
    MDLFileReadWrite* file = files.getFileReadWrite("dl", nullptr, 3, true, 0, 0);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->getCacheDirIndex(), 2);
    EXPECT_EQ(static_cast<int>(file->getCacheFileMode()), 2);
    files.releaseFileReadWrite(file, true);
    EXPECT_TRUE(fileExists(dataPath("dl", downloadDir())));
    // The search finds it there.
    MDLFileReadWrite* found = files.getFileReadWrite("dl", nullptr, 1, false, 0, 0);
    // A request of type 1 gets the download object too, so a later request does not need to know
    // which type created the file.
    EXPECT_EQ(found, file);
    files.releaseFileReadWrite(found, true);
}

TEST_F(MDLFileManagerTest, EmptyCustomDirectoriesAreSkippedWhenAsked) {
    const std::string custom = mTemp.path() + "/custom";
    TextOverride customDirs(MDLConfigKey::cfg_custom_cache_dirs, custom + "$100000000");
    for (const bool skip : {true, false}) {
        SCOPED_TRACE(skip ? "skip" : "search");
        IntSlot skipEmpty(config().sto_skip_empty_dir, skip ? 1 : 0);
        MDLFileManager& files = open();
        drain(); // the initial scan finds the custom directory empty
        EXPECT_TRUE(files.getDirInfo(3)->empty.load());
        // The resource appears after the scan has marked the directory empty, so that mark is out
        // of date. With skipping on the lookup trusts it and misses the file; with skipping off it
        // looks at the disk and finds it.
        makeCachedResource(custom, "late", 100);
        MDLFileReadWrite* file = files.getFileReadWrite("late", nullptr, 1, false, 0, 0);
        EXPECT_EQ(file != nullptr, !skip);
        if (file) {
            EXPECT_EQ(file->getCacheDirIndex(), 3);
            files.releaseFileReadWrite(file, true);
        }
        files.close_l();
        // Removed for the second round, whose initial scan must find the directory empty again.
        unlink(dataPath("late", custom).c_str());
        unlink((dataPath("late", custom) + "nodeconf").c_str());
    }
}

TEST_F(MDLFileManagerTest, ATaskOpenMarksTheDataFileAsUsedAndKeepsItsModificationTime) {
    MDLFileManager& files = open();
    makeCachedResource(mCacheDir, "used", 100);
    const std::string data = dataPath("used");
    // The data file gets an access time 10 days back and a modification time 20 days back, so that
    // a change to either one can be told apart.
    ageFile(data, 10 * kDay, 20 * kDay);
    const int64_t mtime = modifyTimeOf(data);

    // Task type 0 is a query. It opens the file but does not count as use, so asking about a
    // resource does not make it look recently used.
    MDLFileReadWrite* query = files.getFileReadWrite("used", nullptr, 0, false, 0, 0);
    ASSERT_NE(query, nullptr);
    files.releaseFileReadWrite(query, true);
    EXPECT_LT(accessTimeOf(data), time(nullptr) - 9 * kDay) << "a query is no use";

    MDLFileReadWrite* task = files.getFileReadWrite("used", nullptr, 1, false, 0, 0);
    ASSERT_NE(task, nullptr);
    // The open sets the access time explicitly and puts the modification time back as it was. The
    // 60 seconds leave room for a slow run.
    EXPECT_GE(accessTimeOf(data), time(nullptr) - 60);
    EXPECT_EQ(modifyTimeOf(data), mtime);
    files.releaseFileReadWrite(task, true);
}

TEST_F(MDLFileManagerTest, WithTheProtectMapFixALookupThatFindsNothingLeavesNoProtection) {
    for (const bool fix : {false, true}) {
        IntSlot protectFix(config().tmp_enable_fix_protect_map, fix ? 1 : 0);
        MDLFileManager& files = open();
        EXPECT_EQ(files.getFileReadWrite("nothing", nullptr, 1, false, 0, 0), nullptr);
        // Without the fix a failed lookup leaves the key marked as protected although no object
        // exists for it. With the fix the mark is taken back.
        EXPECT_EQ(files.isKeyProtected("nothing"), !fix);
        MDLFileReadWrite* file = files.getFileReadWrite("some", nullptr, 1, true, 0, 0);
        EXPECT_TRUE(files.isKeyProtected("some"));
        files.releaseFileReadWrite(file, true);
        files.close_l();
    }
}

// --- worker requests

TEST_F(MDLFileManagerTest, ClearAllWaitsForTheWorkerAndSparesDownloadsAndOpenFiles) {
    MDLFileManager& files = open();
    makeCachedResource(mCacheDir, "main", 100);
    makeCachedResource(manualDir(), "manual", 100);
    makeCachedResource(downloadDir(), "download", 100);
    makeCachedResource(mCacheDir, "busy", 100);
    // The worker has not started yet, and until it has, a clear request deletes nothing, even when
    // forced.
    files.clearAllCache_l(true);
    drain();
    EXPECT_TRUE(fileExists(dataPath("main"))) << "no message processed yet";

    MDLFileReadWrite* busy = files.getFileReadWrite("busy", nullptr, 1, false, 0, 0);
    files.CleanCacheDir(-1); // posts nothing, but any message would start the worker
    // A message of any kind starts the worker. This one also has it write ioStatInfo.json, which
    // is looked for below.
    MDLPipeMessage flush(6, MDLFileManager::kMsgSaveStat, 0, 0, 0, 0);
    files.PostPipeMsg(flush);
    drain();
    ASSERT_TRUE(files.workerStarted());
    // The object for "busy" is held across this request, so its files have to survive while "main"
    // and "manual" go. The download stays although nobody has it open.
    files.clearAllCache_l(false);
    drain();
    EXPECT_FALSE(fileExists(dataPath("main")));
    EXPECT_FALSE(fileExists(dataPath("main") + "nodeconf"));
    EXPECT_FALSE(fileExists(dataPath("manual", manualDir())));
    EXPECT_TRUE(fileExists(dataPath("download", downloadDir())));
    EXPECT_TRUE(fileExists(dataPath("busy")));
    EXPECT_TRUE(fileExists(mCacheDir + "/ioStatInfo.json"));
    files.releaseFileReadWrite(busy, true);
}

TEST_F(MDLFileManagerTest, ProtectedDirectoriesAreNotCleared) {
    TextOverride protect(MDLConfigKey::cfg_protect_dirs, manualDir());
    MDLFileManager& files = open();
    makeCachedResource(manualDir(), "manual", 100);
    // Posted to get the worker started. Without it the clear would do nothing and the test would
    // pass even if the protection were broken.
    MDLPipeMessage start(6, 99, 0, 0, 0, 0);
    files.PostPipeMsg(start);
    drain();
    files.clearAllCache_l(false);
    drain();
    EXPECT_TRUE(fileExists(dataPath("manual", manualDir())));
    // The estimate leaves out protected directories as well, so it agrees with what a clear would
    // really delete.
    EXPECT_EQ(files.calcCleanSizeByCleanAll(), 0);
}

TEST_F(MDLFileManagerTest, CleanRequestsTruncateToSizeOrEmptyADirectory) {
    MDLFileManager& files = open();
    drain();
    // The ages run from 10 hours for c0 down to 7 hours for c3, so the order of deletion can be
    // predicted.
    for (int i = 0; i < 4; ++i) makeSparseCacheFile(mCacheDir, "c" + std::to_string(i), kMiB, (10 - i) * 3600);
    files.CleanCacheDir(-1);
    drain();
    EXPECT_EQ(dirDataBytes(mCacheDir), 4 * kMiB);
    // A positive value is the size to shrink to: from 4 MiB the two oldest files go and 2 MiB
    // remain. A value of 0 empties the directory, and -1 above did nothing.
    files.CleanCacheDir(2 * kMiB);
    drain();
    EXPECT_EQ(listDir(mCacheDir).count("c0.mdl"), 0u) << "oldest first";
    EXPECT_EQ(listDir(mCacheDir).count("c1.mdl"), 0u);
    EXPECT_EQ(dirDataBytes(mCacheDir), 2 * kMiB);
    files.CleanCacheDir(0);
    drain();
    EXPECT_EQ(dirDataBytes(mCacheDir), 0);

    // Any directory: its cache files go, other files stay; two requests, one pass.
    const std::string other = mTemp.path() + "/other";
    makeDir(other);
    makeCachedResource(other, "x", 10);
    makeCachedResource(other, "y", 10);
    writeFileBytes(other + "/notes.txt", Bytes(5, 1));
    // This overload takes a path and works on a directory the manager does not own. It goes by
    // file type, so notes.txt is left alone.
    files.CleanCacheDir(other.c_str(), false);
    files.CleanCacheDir(other.c_str(), false);
    drain();
    EXPECT_EQ(listDir(other), std::set<std::string>{"notes.txt"});
}

TEST_F(MDLFileManagerTest, OwnDiskDataIsClearedOnce) {
    MDLFileManager& files = open();
    const std::string own = mTemp.path() + "/own";
    makeDir(own);
    // Files ending in .data and .tdi are the ones to go. The cache file and the hidden file show
    // that neither another extension nor a leading dot is matched.
    for (const char* name : {"a.data", "b.tdi", "c.mdl", ".hidden.data"}) writeFileBytes(own + "/" + name, Bytes(3, 1));
    files.ClearOwnVdpDiskData(own);
    drain();
    EXPECT_EQ(listDir(own), (std::set<std::string>{"c.mdl", ".hidden.data"}));
}

// --- queries

TEST_F(MDLFileManagerTest, QueriesAnswerFromTheCacheAndCreateNothing) {
    MDLFileManager& files = open();
    // The first size is what is cached and the second the full length. Without a second size the
    // resource counts as complete.
    makeCachedResource(mCacheDir, "part", 3000, 10000);
    makeCachedResource(mCacheDir, "whole", 2000);
    const std::set<std::string> before = listDir(mCacheDir);

    EXPECT_EQ(files.getCacheEndOff("none", 123), 123);
    EXPECT_EQ(files.getCacheEndOff("part", 0), 3000);
    // The cached range ends at 3000, so an offset of 5000 lies outside it and comes back
    // unchanged.
    EXPECT_EQ(files.getCacheEndOff("part", 5000), 5000);
    EXPECT_EQ(files.getCacheContentLength("part"), 10000);
    EXPECT_EQ(files.getCacheContentLength("none"), -1);
    EXPECT_EQ(files.isFileCacheComplete("part"), 0);
    EXPECT_EQ(files.isFileCacheComplete("whole"), 1);
    // An unknown key and an incomplete one both give 0. A caller that must tell them apart can ask
    // for the content length, which is -1 for an unknown key.
    EXPECT_EQ(files.isFileCacheComplete("none"), 0);
    // The fields are the cached end, the full length, the key and the path of the data file.
    EXPECT_EQ(readText(files.getCacheFileInfo("part")), "3000,10000,part," + dataPath("part"));
    EXPECT_EQ(files.getCacheFileInfo("none"), nullptr);
    EXPECT_EQ(files.getFileCacheSize("none", nullptr), 0);
    EXPECT_EQ(files.getDiskEmptyHoleInfo("part"), nullptr) << "disk-usage reports are off";
    EXPECT_EQ(listDir(mCacheDir), before);

    const std::string copy = mTemp.path() + "/copy";
    // The last argument permits a partial copy. With 0 an incomplete resource is refused before
    // the target is created.
    EXPECT_EQ(files.copyFile("part", nullptr, copy.c_str(), 0), -1);
    EXPECT_FALSE(fileExists(copy));
    EXPECT_EQ(files.copyFile("part", nullptr, copy.c_str(), 1), 3000);
    EXPECT_EQ(readFileBytes(copy), pattern(0, 3000));
    EXPECT_EQ(files.copyFile("whole", nullptr, copy.c_str(), 0), 2000);
}

TEST_F(MDLFileManagerTest, QuickSizesComeFromTheRegistryAndFallBackToTheDisk) {
    IntSlot quick(config().tmp_enable_quick_cache_size, 1);
    MDLFileManager& files = open();
    auto registry = std::make_shared<CFileCacheMgr>(0);
    files.setFileCacheMgrPtr(registry);
    makeCachedResource(mCacheDir, "q", 1000);
    const int64_t onDisk = files.getFileCacheSize("q", nullptr);
    // The size from disk includes the node file and is therefore above 1000.
    EXPECT_GT(onDisk, 1000);
    auto entry = std::make_shared<SFileCache>("q", dataPath("q"));
    registry->AddFileCache("q", entry);
    // A registered entry starts at 0, while an unknown key gives -1. The full query treats 0 as
    // not known yet and measures the files.
    EXPECT_EQ(files.quickQueryCacheSize("q"), 0);
    EXPECT_EQ(files.getFileCacheSize("q"), onDisk) << "a registry size of 0 falls back";
    // The value differs from the 1000 bytes on disk on purpose, so the result shows which source
    // answered.
    entry->setCacheEnd(777);
    EXPECT_EQ(files.getFileCacheSize("q"), 777);
    EXPECT_EQ(files.quickQueryCacheEndOff("q", 0), 777);
    EXPECT_EQ(files.quickQueryCacheSize("none"), -1);
}

TEST_F(MDLFileManagerTest, TheAgeDistributionReportsRequestedDays) {
    MDLFileManager& files = open();
    char* none = files.getExpiredFileStatInfo("7|30");
    Json::Value empty;
    ASSERT_TRUE(mdlParseJson(readText(none), empty));
    EXPECT_TRUE(empty["distStat"].isNull()) << "no directory holds a cache file";

    makeCachedResource(mCacheDir, "fresh", 1000);
    makeCachedResource(mCacheDir, "tenDays", 2000);
    ageFile(dataPath("tenDays"), 10 * kDay, -1);
    // None of the three parts is a usable day count: one is no number, one is zero and one is far
    // too large. With nothing left to report the answer is null.
    EXPECT_EQ(files.getExpiredFileStatInfo("abc|0|100000"), nullptr);
    Json::Value report;
    // Unusable parts are dropped one by one, so 7 and 30 are still reported.
    ASSERT_TRUE(mdlParseJson(readText(files.getExpiredFileStatInfo("7|30|abc|0")), report));
    ASSERT_TRUE(report["distStat"].isArray());
    ASSERT_EQ(report["distStat"].size(), 1u) << "only the main directory has files";
    const Json::Value& dir = report["distStat"][0];
    const int64_t fresh = 1000 + getFileSize((dataPath("fresh") + "nodeconf").c_str());
    const int64_t old = 2000 + getFileSize((dataPath("tenDays") + "nodeconf").c_str());
    EXPECT_EQ(dir["dirPath"].asString(), mCacheDir + "/");
    EXPECT_EQ(dir["totalSize"].asInt64(), fresh + old);
    // The groups are cumulative. The file used 10 days ago is outside the 7-day group but inside
    // the 30-day one, which therefore holds both files.
    EXPECT_EQ(dir["7"].asInt64(), fresh);
    EXPECT_EQ(dir["30"].asInt64(), fresh + old);
    EXPECT_FALSE(dir.isMember("0"));
    EXPECT_EQ(files.calcCleanSizeByCleanAll(), fresh + old);
}

TEST_F(MDLFileManagerTest, DiskUsageReportsComeFromTheFile) {
    IntSlot usage(config().sto_enable_stat_disk_usage, 1);
    MDLFileManager& files = open();
    // The 1000 cached bytes start at 0, so there is no gap below the cached end. The 4000 bytes
    // after it are not cached yet and do not count as a hole.
    makeCachedResource(mCacheDir, "holes", 1000, 5000);
    Json::Value report;
    ASSERT_TRUE(mdlParseJson(readText(files.getDiskEmptyHoleInfo("holes")), report));
    EXPECT_EQ(report["diskEmptyInfo"]["fileDiskSize"].asInt64(), 1000);
    EXPECT_EQ(report["diskEmptyInfo"]["emptyHoleSize"].asInt64(), 0);
    EXPECT_EQ(files.getDiskEmptyHoleInfo("none"), nullptr);
}

// --- V2

class TimedManager : public MDLFileManagerV2 {
public:
    // Gives the test the manager's own mutex, so that it can play a thread that keeps the manager
    // busy.
    std::timed_mutex& mainMutex() { return mMutex; }
};

TEST_F(MDLFileManagerTest, V2GivesUpOnABusyManagerOnlyWithLockOptionTwo) {
    IntSlot timeout(config().tmp_filemanager_mutex_lick_timeout, 1);
    for (const int option : {2, 3}) {
        SCOPED_TRACE(option);
        IntSlot lockOption(config().tmp_filemanager_mutex_opt_type, option);
        TimedManager& files = open<TimedManager>();
        EXPECT_EQ(files.lockOption(), option);
        EXPECT_EQ(files.lockTimeoutSeconds(), 1);
        makeCachedResource(mCacheDir, "v2", 100);

        // One promise tells the test that the mutex is held, the other tells the busy thread that
        // the request has returned.
        std::promise<void> locked;
        std::promise<void> done;
        std::shared_future<void> doneFuture = done.get_future().share();
        std::thread busy([&] {
            std::lock_guard<std::timed_mutex> hold(files.mainMutex());
            locked.set_value();
            // Option 2 keeps the manager busy until the request gave up;
            // option 3 releases it after a while and the request goes on.
            if (option == 2) {
                // Waiting for the request instead of sleeping makes sure that the mutex stays
                // taken for the whole time-out on a slow machine too.
                doneFuture.wait();
            } else {
                // Longer than the one-second time-out, so a request that gave up with option 3
                // would be caught.
                std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            }
        });
        // Without this wait the request could take the mutex before the busy thread does.
        locked.get_future().wait();
        const auto started = std::chrono::steady_clock::now();
        MDLFileReadWrite* file = files.getFileReadWrite("v2", nullptr, 1, false, 0, 0);
        const auto waited = std::chrono::steady_clock::now() - started;
        // Has to come before the join, because with option 2 the busy thread ends only after this
        // signal.
        done.set_value();
        busy.join();
        if (option == 2) {
            EXPECT_EQ(file, nullptr);
            EXPECT_GE(waited, std::chrono::milliseconds(900)) << "it tried for the time-out";
        } else {
            // The thread is joined by now. A failed assertion leaves the function, and destroying
            // a thread that can still be joined would end the process.
            ASSERT_NE(file, nullptr);
            files.releaseFileReadWrite(file, true);
        }
        files.close_l();
    }
}

TEST_F(MDLFileManagerTest, V2ClearsRecentFilesWhenForcedAndAnswersNoDiskUsage) {
    // Disk-usage reports are on, so the null below is V2's own answer. The base manager gives a
    // report under the same setting.
    IntSlot usage(config().sto_enable_stat_disk_usage, 1);
    MDLFileManagerV2& files = open<MDLFileManagerV2>();
    makeCachedResource(mCacheDir, "recent", 100);
    MDLFileReadWrite* file = files.getFileReadWrite("recent", nullptr, 1, false, 0, 0);
    files.releaseFileReadWrite(file, true);
    EXPECT_EQ(files.getDiskEmptyHoleInfo("recent"), nullptr);
    MDLPipeMessage start(6, 99, 0, 0, 0, 0);
    files.PostPipeMsg(start);
    drain();
    // Unforced, the clear respects the protection of recent keys. Forced, V2 closes the recent
    // objects first and then deletes their files.
    files.clearAllCache_l(false);
    drain();
    EXPECT_TRUE(fileExists(dataPath("recent"))) << "a recent key is protected";
    files.clearAllCache_l(true);
    drain();
    EXPECT_FALSE(fileExists(dataPath("recent")));
    EXPECT_EQ(files.recentFileCount(), 0);
}

// --- the loader's manager drives the process's file manager

TEST_F(MDLFileManagerTest, TheLoaderManagerStartsStopsAndForwardsToTheFileManager) {
    ASSERT_TRUE(gInstalled || MDLSingletonsHolder::getInstance()->getBufferPool());
    MDLManager manager(nullptr);
    ASSERT_EQ(manager.start(), 0);
    // The holder hands out an interface pointer and keeps the ownership. The object is still there
    // after stop(), which the checks at the end of the test depend on.
    auto* files = dynamic_cast<MDLFileManager*>(MDLSingletonsHolder::getInstance()->getFileManager());
    ASSERT_NE(files, nullptr);
    EXPECT_TRUE(files->isOpen());
    EXPECT_STREQ(files->getCacheFileDirectory(), mCacheDir.c_str());
    EXPECT_NE(files->fileCacheMgr(), nullptr) << "the registry from the storage module";

    makeCachedResource(mCacheDir, "fwd", 4000, 8000);
    EXPECT_EQ(manager.getCacheEndoff("fwd", 0), 4000);
    EXPECT_EQ(readText(manager.getFileCacheInfo("fwd")), "4000,8000,fwd," + dataPath("fwd"));
    EXPECT_EQ(manager.isFileCacheComplete("fwd"), 0);
    // This removal is done when the call returns, so no drain is needed before looking at the
    // disk.
    manager.removeCacheFile("fwd");
    EXPECT_FALSE(fileExists(dataPath("fwd")));
    manager.stop();
    EXPECT_FALSE(files->isOpen());
    // After the stop a query is still allowed and answers as if nothing were cached: the offset
    // comes back.
    EXPECT_EQ(manager.getCacheEndoff("fwd", 9), 9);
}

// --- threads

TEST(MDLFileManagerConcurrency, ManyThreadsGetAndReleaseSharedKeys) {
    TempDir temp;
    // Declared between the directory and the manager, so on the way out the manager goes first,
    // then the override, then the directory.
    TextOverride dir(MDLConfigKey::cfg_cache_dir, temp.path());
    MDLFileManager files;
    ASSERT_EQ(files.open_l(), 0);
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                // Thread t uses key (i + t) % 13 in round i. Thread 0 in round 1 and thread 1 in
                // round 0 both want key1, so threads that drift apart meet on the same objects.
                const std::string key = "key" + std::to_string((i + t) % 13);
                MDLFileReadWrite* file = files.getFileReadWrite(key.c_str(), nullptr, 1 + i % 2, true, 0, 0);
                if (!file) {
                    // Counted and checked after the joins, so a failure in a thread does not stop
                    // the others.
                    ++failures;
                    continue;
                }
                // The bytes depend on their offset alone, so overlapping writes from several
                // threads put the same values in place.
                const Bytes bytes = pattern(i, 64);
                file->write_l(bytes.data(), i, 64);
                if (i % 17 == 0) files.getCacheEndOff(key.c_str(), 0);
                files.releaseFileReadWrite(file, i % 5 != 0);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    // The gets and releases are balanced, so no object may still count as open here. The recent
    // list must have kept to its limit of eleven as well.
    EXPECT_EQ(files.openFileCount(), 0);
    EXPECT_LE(files.recentFileCount(), 11);
    EXPECT_EQ(files.close_l(), 0);
}

} // namespace
