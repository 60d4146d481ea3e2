/*
 * Tests a single MDLFileReadWrite against real files: a data file, the node file beside it that
 * records which byte ranges are claimed, an optional memory cache and a registry entry. The
 * content comes from pattern(), whose bytes depend on their offset, so a claimed byte can be
 * checked whatever order the writes came in. Most tests make an object, open it, write pattern
 * bytes and compare the claimed ranges. What was saved is checked by opening a second object or
 * loading the node file on the same path. Two tests fork a child to provoke failing writes and
 * sudden death.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "loader/storage/file/MDLFileCacheMgr.h"
#include "loader/storage/file/MDLFileMeta.h"
#include "loader/storage/file/MDLFileReadWrite.h"
#include "loader/storage/file/MDLStorageConfig.h"
#include "loader/storage/file/MDLStorageStatistics.h"
#include "tests/loader/storage/StorageTestUtil.h"

using namespace com::xq::zvm::mdlv2;
using zvtest::pattern;
using zvtest::RecordingNotifyer;
using zvtest::TempDir;

namespace {

using Bytes = std::vector<uint8_t>;
using Pairs = std::vector<std::pair<int64_t, int64_t>>; // (offset, length)

const char* kKey = "file-key";

// Reads the ranges the object claims to have on disk, in offset order, with the second number a
// length and not an end. Bytes that are still in the memory cache do not appear here.
Pairs diskRanges(MDLFileReadWrite& file) {
    std::vector<MDLPairValue> ranges;
    file.queryDiskRanges(ranges);
    Pairs out;
    for (const MDLPairValue& r : ranges) out.emplace_back(r.first, r.second);
    return out;
}

// Passes on the result of write_l, which can be shorter than asked or negative. Tests that expect
// success compare it with the length.
long writePattern(MDLFileReadWrite& file, int64_t offset, long len) {
    const Bytes data = pattern(offset, static_cast<size_t>(len));
    return file.write_l(data.data(), offset, len);
}

// Every claimed byte read back equals the pattern; the number of claimed bytes.
int64_t checkClaimedBytes(MDLFileReadWrite& file) {
    int64_t claimed = 0;
    for (const auto& range : diskRanges(file)) {
        Bytes got(static_cast<size_t>(range.second));
        long done = 0;
        // A read may return less than asked, so it is repeated from where it stopped. It ends at 0
        // or an error, so a claimed range without bytes behind it fails the check below instead of
        // looping forever.
        while (done < range.second) {
            const long n = file.read_l(got.data() + done, range.first + done, static_cast<long>(range.second - done));
            if (n <= 0) break;
            done += n;
        }
        EXPECT_EQ(done, range.second) << "range at " << range.first;
        EXPECT_TRUE(got == pattern(range.first, got.size())) << "range at " << range.first;
        claimed += range.second;
    }
    return claimed;
}

// Holds what an object is wired to. The objects keep a plain pointer to the notifyer, and since
// tests hold them in local variables they are gone before the fixture is.
class FileFixture : public ::testing::Test {
protected:
    // Builds an object on the shared path without opening it, so a test can still change its
    // settings before open_l(). Calling it again gives a second object on the same files.
    std::unique_ptr<MDLFileReadWrite> make(int taskType = 1, int memCache = 0) {
        std::unique_ptr<MDLFileReadWrite> file(new MDLFileReadWrite(path.c_str(), kKey, 0, 0, false, memCache, 0));
        file->setTaskType(taskType);
        file->setStatEnabled(true);
        file->setStorageStat(storageStat);
        file->setIoStat(ioStat);
        file->setNotifyer(&notifyer);
        return file;
    }

    TempDir dir;
    // Built from dir, which therefore has to be declared first. It also makes the directory go
    // last, after the members that may use it.
    std::string path = dir.file("res.mdl");
    std::shared_ptr<MDLStorageStatistics> storageStat = std::make_shared<MDLStorageStatistics>();
    std::shared_ptr<MDLDiskIoStatPersist> ioStat = std::make_shared<MDLDiskIoStatPersist>();
    RecordingNotifyer notifyer;
};

TEST_F(FileFixture, WritesExtendRangesAndReadsStayInsideOne) {
    auto file = make();
    ASSERT_EQ(file->open_l(), 0);
    // Both files are readable and writable for the owner alone.
    EXPECT_EQ(zvtest::fileMode(path), 0600u);
    EXPECT_EQ(zvtest::fileMode(path + "nodeconf"), 0600u);

    EXPECT_EQ(writePattern(*file, 0, 100), 100);
    EXPECT_EQ(writePattern(*file, 100, 50), 50);
    EXPECT_EQ(diskRanges(*file), (Pairs{{0, 150}})) << "a write at the end of a range extends it";
    EXPECT_EQ(writePattern(*file, 300, 100), 100);
    EXPECT_EQ(diskRanges(*file), (Pairs{{0, 150}, {300, 100}})) << "a write into a gap makes a range";
    // The write covers 200 to 350 and runs into the range that starts at 300. Together they reach
    // from 200 to 400, one range of length 200.
    EXPECT_EQ(writePattern(*file, 200, 150), 150);
    EXPECT_EQ(diskRanges(*file), (Pairs{{0, 150}, {200, 200}})) << "a write into the next range joins it";
    // The write covers 150 to 550 and returns 400. The range from 0 grows to 200, where the next
    // one starts, and joins it up to 400. The 150 bytes after 400 are in the file but not claimed.
    EXPECT_EQ(writePattern(*file, 150, 400), 400);
    EXPECT_EQ(diskRanges(*file), (Pairs{{0, 400}}))
        << "the range stops at the next one's start, then the two join; bytes beyond stay unclaimed";

    Bytes got(1000);
    EXPECT_EQ(file->read_l(got.data(), 500, 10), 0) << "nothing cached there";
    EXPECT_EQ(file->read_l(got.data(), 380, 1000), 20) << "at most up to the end of the range";
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 20), pattern(380, 20));
    // Inside a range the answer is its end. An offset outside the ranges comes back unchanged, as
    // 450 does.
    EXPECT_EQ(file->queryCacheEnd(10), 400);
    EXPECT_EQ(file->queryCacheEnd(450), 450);

    const auto stat = file->fileStat();
    EXPECT_EQ(stat->wr_disk_cnt.load(), 5u);
    // The sum 100 + 50 + 100 + 150 + 400 counts what was written, including overwritten and
    // unclaimed bytes, so it is twice the 400 bytes claimed.
    EXPECT_EQ(stat->wr_disk_size.load(), 800u);
    EXPECT_EQ(stat->rd_disk_size.load(), 20u);
    EXPECT_EQ(ioStat->writeBytes(), 800u);
    EXPECT_EQ(ioStat->readBytes(), 20u);
    file->close_l();
    // A closed object gives an error of its own, which a caller can tell from the 0 that means
    // nothing is cached.
    EXPECT_EQ(file->read_l(got.data(), 0, 10), MDLFileReadWrite::kErrClosed);
    EXPECT_EQ(writePattern(*file, 0, 10), MDLFileReadWrite::kErrClosed);

    // A second object sees what the node file holds, which shows that the claims were saved and
    // not just kept in memory.
    auto again = make();
    ASSERT_EQ(again->open_l(), 0);
    EXPECT_EQ(diskRanges(*again), (Pairs{{0, 400}}));
    EXPECT_EQ(checkClaimedBytes(*again), 400);
}

TEST_F(FileFixture, PositionQueriesAndCompleteness) {
    auto file = make();
    ASSERT_EQ(file->open_l(), 0);
    EXPECT_EQ(file->isCacheCompleted(), 0) << "size not known";
    file->setOriginalFileSize(300);
    // The first size stays. A later and different one is ignored without an error.
    file->setOriginalFileSize(999);
    EXPECT_EQ(file->getOriginalFileSize(), 300) << "only an unknown size is set";
    writePattern(*file, 0, 100);
    writePattern(*file, 200, 100);
    // Ranges are 0 to 100 and 200 to 300 of 300 bytes. Whence 0 returns the offset if it is
    // cached, 0x7000 the end of the range around it, or the offset itself in a gap, and 0x8000 the
    // start of the next range. From 50 these give 50, 100 and 200. 0x10000 returns the full size.
    // Unknown values give -1 and a negative offset -22.
    const struct {
        int64_t offset;
        int whence;
        long expected;
    } rows[] = {
        {0, 0x10000, 300}, {-1, 0x7000, -22}, {50, 0, 50},    {150, 0, -1},    {150, 0x6000, 150},
        {99, 0, 99},       {100, 0, -1},      {200, 0, 200},  {299, 0, 299},   {300, 0, -1}, // a range's end is not cached
        {50, 0x7000, 100}, {150, 0x7000, 150}, {50, 0x8000, 200}, {250, 0x8000, -1}, {150, 0x8000, 200},
        {0, 0x1000, -1},   {0, 0x12345, -1},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(file->seek_l(row.offset, row.whence), row.expected) << row.offset << " " << std::hex << row.whence;
    }
    // The three answers are 0 for an unknown size, -1 for data behind a gap and 1 for complete, so
    // a test for non-zero would take a gap for success.
    EXPECT_EQ(file->isCacheCompleted(), -1) << "cached data beyond a gap";
    writePattern(*file, 100, 100);
    EXPECT_EQ(file->isCacheCompleted(), 1);
    file->close_l();
    EXPECT_EQ(file->seek_l(0, 0x10000), -1);
}

TEST_F(FileFixture, MemoryCacheTakesSequentialWritesAndIsDroppedAtClose) {
    auto file = make(1, 600);
    ASSERT_EQ(file->open_l(), 0);
    // These 500 bytes go to disk before the memory cache exists, and the window opened next
    // overlaps their first 100.
    writePattern(*file, 1500, 500);
    // The window covers 1000 to 1600 and is filled in order from its start.
    ASSERT_TRUE(file->openMemCache_l(1000, 600));
    EXPECT_FALSE(file->openMemCache_l(0, 10)) << "one memory cache at a time";
    EXPECT_EQ(writePattern(*file, 1000, 500), 500);
    EXPECT_EQ(diskRanges(*file), (Pairs{{1500, 500}})) << "memory bytes are not on disk";
    Bytes got(800);
    EXPECT_EQ(file->read_l(got.data(), 1200, 800), 800) << "300 from memory, then the disk from 1500";
    EXPECT_EQ(got, pattern(1200, 800));
    // The end is followed across both places: memory from 1000 to 1500, then the disk range up to
    // 2000.
    EXPECT_EQ(file->queryCacheEnd(1100), 2000);

    notifyer.clear();
    // The window has room for 100 bytes, 1500 to 1600. The other 500 go to disk from 1600 to 2100,
    // and the call still reports 600 in all.
    EXPECT_EQ(writePattern(*file, 1500, 600), 600) << "100 to memory, 500 to disk at 1600";
    // Notification 20 reports a disk error. Splitting one write between memory and disk must not
    // raise it.
    EXPECT_TRUE(notifyer.callsOf(20).empty());
    int64_t diskBytes = 0;
    int64_t memBytes = 0;
    file->getWriteSizeInfo(diskBytes, memBytes);
    EXPECT_EQ(memBytes, 600);
    EXPECT_EQ(diskBytes, 1000);

    file->close_l();
    auto again = make();
    ASSERT_EQ(again->open_l(), 0);
    // The disk held 1500 to 2000 and then got 1600 to 2100, which makes one range of 600. The
    // bytes from 1000 to 1500 were in memory alone and are lost with the close.
    EXPECT_EQ(diskRanges(*again), (Pairs{{1500, 600}})) << "the dropped memory bytes are not claimed";
    EXPECT_EQ(checkClaimedBytes(*again), 600);
}

TEST_F(FileFixture, DisabledMemoryCacheIsWrittenOut) {
    auto file = make(1, 1000);
    ASSERT_EQ(file->open_l(), 0);
    ASSERT_TRUE(file->openMemCache_l(0, 1000));
    writePattern(*file, 0, 700);
    // Option 1 set to 0 turns the memory cache off, and checkMemCache_l then moves its content to
    // disk. This is the way to keep those bytes, since a close drops them.
    file->setInt64Value_l(1, 0);
    file->checkMemCache_l();
    EXPECT_EQ(diskRanges(*file), (Pairs{{0, 700}}));
    EXPECT_EQ(checkClaimedBytes(*file), 700);
}

// A host that calls the file back from inside a notification.
class ReenteringNotifyer : public RecordingNotifyer {
public:
    // Null until the test sets it, and the callback checks for that before it uses the file.
    MDLFileReadWrite* file = nullptr;
    std::atomic<int64_t> seenSize{0};
    // The queries run while the file is still inside its own call. If the file notified while
    // holding a lock that these queries take, the test would hang here.
    void onNotifyInfo(int what, int first, int second, const char* info) override {
        if (file) seenSize = file->getOriginalFileSize() + file->queryCacheEnd(0);
        RecordingNotifyer::onNotifyInfo(what, first, second, info);
    }
};

TEST_F(FileFixture, NotificationsCarryProgressAndCompletion) {
    // Declared before the file, so it is still alive when the file is destroyed.
    ReenteringNotifyer host;
    auto file = make(1);
    file->setNotifyer(&host);
    host.file = file.get();
    ASSERT_EQ(file->open_l(), 0);
    // An hour, so after the first progress message no other one can come due by time alone.
    // Reaching the end sends one regardless.
    file->setNotifyIntervalMS(3600000);
    file->setOriginalFileSize(300);
    writePattern(*file, 0, 100);
    writePattern(*file, 100, 100); // within the interval: no progress
    writePattern(*file, 200, 100); // the end: progress and completion
    const auto progress = host.callsOf(3);
    ASSERT_EQ(progress.size(), 2u);
    EXPECT_EQ(progress[0].first, 1);
    EXPECT_EQ(progress[0].second, 1) << "the task type";
    // The fields are the cached end, the full size, the key and the path.
    EXPECT_EQ(progress[0].info, "100,300," + std::string(kKey) + "," + path);
    EXPECT_EQ(progress[1].info, "300,300," + std::string(kKey) + "," + path);
    // Notification 52 reports completion and is sent once. Progress is number 3.
    const auto done = host.callsOf(52);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].first, 2);
    // The size 300 plus the cached end 300, as seen in the last notification. After the first
    // write the sum was 300 + 100.
    EXPECT_EQ(host.seenSize.load(), 600) << "the host could call the file from inside the notification";

    // Options 4 and 5 together replace the task type in the second field, so the 2 below comes
    // from option 5 and not from the task type 1.
    file->setInt64Value_l(4, 1);
    file->setInt64Value_l(5, 2);
    EXPECT_EQ(file->tryToNotifyIfCacheEnd_l(7, nullptr), 0);
    const auto last = host.calls().back();
    EXPECT_EQ(last.what, 3);
    EXPECT_EQ(last.first, 7);
    EXPECT_EQ(last.second, 2) << "the overriding notify type";
}

// The query is set as a plain function, which cannot carry state of its own, so its answer and its
// call count are kept in globals.
int64_t gFreeBytes = 0;
std::atomic<int> gFreeQueries{0};
int64_t fakeFreeSpace(const char*) {
    ++gFreeQueries;
    return gFreeBytes;
}

TEST_F(FileFixture, DownloadsStopOnANearlyFullDisk) {
    // The limit is 524288000 bytes: exactly that much is refused, one byte more passes. The first
    // query comes with write 20. Close to the limit the next one follows 20 writes later, which
    // makes 2 queries in 40 writes. Task type 1 does not ask at all and writes even with nothing
    // free.
    const struct {
        int taskType;
        int64_t freeBytes;
        int writes;
        int queries;
        bool refused;
    } rows[] = {
        {3, 524288000, 20, 1, true},
        {3, 524288001, 40, 2, false},
        {3, 2000000000, 40, 1, false}, // plenty: the next check only after 1000 writes
        {1, 0, 40, 0, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message() << "type " << row.taskType << " free " << row.freeBytes);
        // Both files go, so that a row does not start with ranges claimed by the row before.
        unlink(path.c_str());
        unlink((path + "nodeconf").c_str());
        auto file = make(row.taskType);
        file->setFreeSpaceQuery(&fakeFreeSpace);
        gFreeBytes = row.freeBytes;
        gFreeQueries = 0;
        ASSERT_EQ(file->open_l(), 0);
        long last = 0;
        for (int i = 0; i < row.writes; ++i) {
            last = writePattern(*file, i * 10, 10);
            // Writes before the last one have to succeed. This pins the refusal to write 20 and
            // not to an earlier one.
            if (i + 1 < row.writes) {
                ASSERT_EQ(last, 10) << "write " << i;
            }
        }
        EXPECT_EQ(last, row.refused ? MDLFileReadWrite::kErrNoSpace : 10);
        EXPECT_EQ(gFreeQueries.load(), row.queries);
        // The refused write claims nothing: 20 writes with one refused leave 19 * 10 = 190 bytes.
        EXPECT_EQ(checkClaimedBytes(*file), (row.writes - (row.refused ? 1 : 0)) * 10);
    }
}

// In a child whose files may not grow beyond 64 KiB: writes that do not fit
// return short or the negative errno, notify the host, and claim nothing more.
TEST_F(FileFixture, FailedDiskWriteClaimsNothing) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The size limit holds for the whole process and the hard limit cannot be raised again without
    // privileges, so it is set in a child.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        // The default action of this signal would kill the child at the limit. Ignored, it lets
        // the write fail with EFBIG, which is the case wanted here.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {65536, 65536};
        setrlimit(RLIMIT_FSIZE, &limit);
        auto file = make(2);
        // A braced list is evaluated from left to right, so these calls run in this order. The
        // third asks for 65536 bytes at 32768, of which half fit below the limit. The fourth
        // starts at the limit and fits nothing.
        long results[4] = {file->open_l(), writePattern(*file, 0, 32768), writePattern(*file, 32768, 65536),
                           writePattern(*file, 65536, 4096)};
        // Assertions in the child would not reach the parent's test result, so the results are
        // sent as text and compared there.
        std::string report;
        for (long r : results) report += std::to_string(r) + " ";
        for (const auto& r : diskRanges(*file)) report += "[" + std::to_string(r.first) + "," + std::to_string(r.second) + "]";
        for (const auto& call : notifyer.callsOf(20)) report += " n" + std::to_string(call.first) + ":" + call.info;
        report += " e" + std::to_string(file->fileStat()->last_disk_err_code.load());
        file->close_l();
        // _exit skips destructors. A normal exit path could remove the temporary directory that
        // the parent still needs.
        if (write(fds[1], report.data(), report.size()) < 0) _exit(2);
        _exit(0);
    }
    // The parent has to close its copy of the write end, or its read loop would not see the end of
    // the report.
    close(fds[1]);
    std::string report;
    char buffer[512];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof(buffer))) > 0) report.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Open gives 0, then come a full write, a short one and the negative errno. The short write
    // and the failed one both notify the host, and the claimed range ends at the limit.
    EXPECT_EQ(report, "0 32768 32768 " + std::to_string(-EFBIG) + " [0,65536] n-5000:" + kKey + " n-5000:" + kKey +
                          " e2102");

    auto file = make();
    ASSERT_EQ(file->open_l(), 0);
    EXPECT_EQ(diskRanges(*file), (Pairs{{0, 65536}}));
    EXPECT_EQ(checkClaimedBytes(*file), 65536);
}

// A child writes pattern bytes at random offsets and is killed at random
// points; every byte a reopened file claims must be the pattern.
[[noreturn]] void writeUntilKilled(const std::string& path, int signalFd, unsigned seed, bool throttled) {
    // Has neither a memory cache nor a notifyer, so a write goes straight to the files. The loop
    // has no exit of its own, and the parent ends it with a signal.
    MDLFileReadWrite file(path.c_str(), kKey, 0, 0, false, 0, 0);
    file.setTaskType(1);
    if (file.open_l() != 0) _exit(3);
    file.setOriginalFileSize(4 << 20);
    // Option 3 is the shortest time between two saves of the node file, here 2 ms. Throttled
    // rounds are likely to be killed while written bytes are not claimed yet.
    if (throttled) file.setInt64Value_l(3, 2);
    std::mt19937 rng(seed);
    for (;;) {
        // Offsets lie in the first 4 MiB and lengths run from 1 to 65536, so writes overlap, join
        // ranges and can pass the set size.
        const int64_t offset = static_cast<int64_t>(rng() % (4 << 20));
        const long len = static_cast<long>(rng() % 65536 + 1);
        writePattern(file, offset, len);
        // One byte for a finished write lets the parent count them and choose how far the child
        // gets.
        if (write(signalFd, "w", 1) != 1) _exit(4);
    }
}

TEST(MDLFileReadWriteCrash, KilledWriterNeverLeavesWrongBytesClaimed) {
    TempDir dir;
    const std::string path = dir.file("crash.mdl");
    // The seed changes with each run and is part of a failure message, so a failing sequence of
    // writes can be set up again.
    const unsigned seed = static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    int roundsWithClaims = 0;
    for (int round = 0; round < 10; ++round) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            // Does not return, so the child cannot run on into the parent's part of the loop.
            writeUntilKilled(path, fds[1], seed + static_cast<unsigned>(round), round % 2 == 1);
        }
        close(fds[1]);
        const int writes = static_cast<int>(rng() % 60) + 1;
        char byte;
        int seen = 0;
        while (seen < writes && read(fds[0], &byte, 1) == 1) ++seen;
        // SIGKILL cannot be caught, so the child gets no chance to save or close. What it had
        // written stays visible, because the system keeps file data when a process dies.
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        close(fds[0]);
        // A smaller count means that the pipe closed early because the child left with an error of
        // its own.
        ASSERT_EQ(seen, writes) << "the writer stopped by itself: " << status;

        MDLFileReadWrite file(path.c_str(), kKey, 0, 0, false, 0, 0);
        ASSERT_EQ(file.open_l(), 0);
        if (checkClaimedBytes(file) > 0) ++roundsWithClaims;
        // Reopened without closing: the child of the next round goes on from here.
        file.close_l();
    }
    // A file that claims nothing passes the byte check trivially, so at least one round must have
    // had something to check.
    EXPECT_GT(roundsWithClaims, 0);
}

TEST_F(FileFixture, HeadRelocationWaitsForTheFirst128Bytes) {
    auto file = make();
    ASSERT_EQ(file->open_l(), 0);
    writePattern(*file, 0, 100);
    // The request is remembered in value 2 and done in value 0. With 100 bytes written the first
    // 128 are not complete, so it has to wait.
    file->encryptFile(1);
    EXPECT_EQ(file->getIntValue_l(2), 1);
    EXPECT_EQ(file->getIntValue_l(0), 0) << "pending while the first range is shorter than 128 bytes";
    writePattern(*file, 100, 100); // the node save after it moves the bytes
    EXPECT_EQ(file->getIntValue_l(0), 1);
    // In the data file the first 128 bytes are now zero and the other 72 are untouched. Reading
    // that file directly would give wrong data, so readers have to go through the object.
    EXPECT_EQ(zvtest::readFileBytes(path), [] {
        Bytes b = pattern(0, 200);
        std::fill(b.begin(), b.begin() + 128, 0);
        return b;
    }());
    EXPECT_EQ(checkClaimedBytes(*file), 200) << "reads still return the real bytes";
    // Puts the head back, after which the data file holds the plain content again.
    file->decryptFile();
    EXPECT_EQ(file->getIntValue_l(0), 0);
    EXPECT_EQ(zvtest::readFileBytes(path), pattern(0, 200));
}

TEST_F(FileFixture, ReadsOverTheRelocatedHeadFillOnlyWhatTheyAskFor) {
    auto file = make();
    ASSERT_EQ(file->open_l(), 0);
    writePattern(*file, 0, 200);
    file->encryptFile(1);
    ASSERT_EQ(file->getIntValue_l(0), 1);
    struct Read {
        int64_t offset;
        long len;
    };
    // The cases lie around the border at 128. A read of 16 bytes at 120 takes 8 from the relocated
    // head and 8 from the data file, 127 is the last relocated byte and 128 the first ordinary
    // one.
    const Read reads[] = {{0, 16}, {0, 1}, {5, 10}, {100, 20}, {127, 1}, {120, 16}, {128, 16}, {0, 200}};
    const uint8_t kGuard = 0xEE;
    for (const Read& r : reads) {
        SCOPED_TRACE("at " + std::to_string(r.offset) + ", " + std::to_string(r.len) + " bytes");
        // The bytes past the asked length stand for the caller's neighbours.
        Bytes got(static_cast<size_t>(r.len) + 256, kGuard);
        ASSERT_EQ(file->read_l(got.data(), r.offset, r.len), r.len);
        EXPECT_EQ(Bytes(got.begin(), got.begin() + r.len), pattern(r.offset, static_cast<size_t>(r.len)));
        EXPECT_TRUE(std::all_of(got.begin() + r.len, got.end(), [&](uint8_t b) { return b == kGuard; }))
            << "written past the asked length";
    }
}

TEST_F(FileFixture, RemovalAndUnlinking) {
    auto registry = std::make_shared<CFileCacheMgr>();
    auto entry = std::make_shared<SFileCache>(kKey, path);
    registry->AddFileCache(kKey, entry);
    auto file = make();
    file->SetFileCache(entry, registry);
    ASSERT_EQ(file->open_l(), 0);
    writePattern(*file, 0, 10);
    // The first argument permits removal while the file is open. Without it the call is refused
    // and both files stay.
    EXPECT_EQ(file->remove_l(false, false, true), -1) << "an open file is not removed";
    EXPECT_TRUE(zvtest::fileExists(path));
    EXPECT_EQ(file->remove_l(true, false, true), 0);
    EXPECT_FALSE(zvtest::fileExists(path));
    EXPECT_FALSE(zvtest::fileExists(path + "nodeconf"));
    EXPECT_TRUE(file->isUnlinked());
    EXPECT_TRUE(file->isRemoved());
    // The removal also takes the entry out of the registry, so nobody finds the key there
    // afterwards.
    EXPECT_EQ(registry->GetFileCache(kKey), nullptr);
    // An unlinked file lives on until its last descriptor is closed, so the object can finish its
    // work without a name on disk.
    EXPECT_EQ(writePattern(*file, 10, 10), 10) << "the nameless files stay usable";
    EXPECT_EQ(checkClaimedBytes(*file), 20);
}

TEST_F(FileFixture, RegistryEntryMirrorsTheFile) {
    auto registry = std::make_shared<CFileCacheMgr>();
    auto entry = std::make_shared<SFileCache>(kKey, path);
    auto file = make();
    file->SetFileCache(entry, registry);
    ASSERT_EQ(file->open_l(), 0);
    file->setOriginalFileSize(1000);
    writePattern(*file, 0, 100);
    writePattern(*file, 300, 100);
    EXPECT_EQ(entry->cacheEnd(), 100);
    EXPECT_EQ(entry->originalSize(), 1000);
    // The offset 350 lies in the second range, which ends at 400. The plain cached end of the
    // entry covers the range from 0 and is 100.
    EXPECT_EQ(entry->QuickGetCacheEnd(350), 400);
    int64_t holes = -1;
    int64_t end = -1;
    // The entry does not work out holes itself. It has no answer until the file has computed one,
    // and GetDiskStoInfo below passes its result on.
    EXPECT_EQ(entry->GetDiskEmptyHoleInfo(holes, end), -1);
    EXPECT_EQ(file->GetDiskStoInfo(holes, end), 0);
    // The gap between the two ranges, 300 - 100. The end is that of the last range, not the full
    // size of 1000.
    EXPECT_EQ(holes, 200);
    EXPECT_EQ(end, 400);
    // Reset so that the next values must come from the entry and not from the call above.
    holes = end = -1;
    EXPECT_EQ(entry->GetDiskEmptyHoleInfo(holes, end), 0);
    EXPECT_EQ(holes, 200);
    // The string comes from new[], which is why it is held in an array pointer and not released
    // with free().
    std::unique_ptr<char[]> info(file->getInfo_l());
    EXPECT_STREQ(info.get(), ("100,1000," + std::string(kKey) + "," + path).c_str());
    int64_t infoEnd = 0;
    EXPECT_EQ(entry->GetCacheInfoStr(infoEnd), "100,1000," + std::string(kKey) + "," + path);
}

TEST_F(FileFixture, TornForeignOrOrphanedFilesRestartEmpty) {
    // In each case the two files no longer fit together. A claim without its data would return
    // wrong bytes, so the resource starts again with no claims.
    const struct {
        const char* name;
        void (*spoil)(const std::string& path);
    } rows[] = {
        {"data file removed", [](const std::string& p) { unlink(p.c_str()); }},
        {"node file emptied", [](const std::string& p) { truncate((p + "nodeconf").c_str(), 0); }},
        {"node file torn", [](const std::string& p) {
             truncate((p + "nodeconf").c_str(), static_cast<off_t>(zvtest::readFileBytes(p + "nodeconf").size() - 3));
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        {
            auto file = make();
            ASSERT_EQ(file->open_l(), 0);
            writePattern(*file, 0, 5000);
            file->close_l();
        }
        row.spoil(path);
        auto file = make();
        ASSERT_EQ(file->open_l(), 0);
        // The open itself succeeds. The damage shows as missing ranges and in the failure count,
        // which the rows add to in the shared statistics.
        EXPECT_TRUE(diskRanges(*file).empty());
        Bytes got(10);
        EXPECT_EQ(file->read_l(got.data(), 0, 10), 0);
        EXPECT_EQ(writePattern(*file, 0, 10), 10) << "the resource starts afresh";
        file->close_l();
    }
    EXPECT_GE(storageStat->load_meta_fail_cnt.load(), 3u);
}

// What the node file on disk claims; empty for an empty node file.
Pairs savedRanges(const std::string& path) {
    // An empty node file cannot be loaded, and the expectation below would fail on it, so it is
    // answered here as claiming nothing.
    if (zvtest::readFileBytes(path + "nodeconf").empty()) return Pairs();
    // Loaded by a separate object, so the result is what stands on disk and not what the open file
    // has in memory.
    MDLFileMeta meta(path, kKey);
    EXPECT_TRUE(meta.LoadFromDisk(path));
    std::vector<MDLPairValue> ranges;
    meta.queryDiskRanges(ranges);
    Pairs out;
    for (const MDLPairValue& r : ranges) out.emplace_back(r.first, r.second);
    return out;
}

// A data file cut short behind the object's back, while it is open (a read
// finds the end) or before it opens: the ranges, in memory and in the node
// file, keep only what the data file holds, and the lost bytes written again
// are claimed again.
TEST_F(FileFixture, ADataFileCutShortLosesItsClaimsBeyondItsEnd) {
    // The cut falls inside the second range at 9000, in the gap at 6000, inside the first range at
    // 3000 and before everything at 0. At 9000 the second range keeps 9000 - 8000 = 1000 bytes.
    const struct {
        int64_t kept;
        bool whileOpen;
        Pairs expected;
    } rows[] = {
        {9000, true, {{0, 5000}, {8000, 1000}}}, {9000, false, {{0, 5000}, {8000, 1000}}},
        {6000, true, {{0, 5000}}},               {6000, false, {{0, 5000}}},
        {3000, true, {{0, 3000}}},               {3000, false, {{0, 3000}}},
        {0, true, {}},                           {0, false, {}},
    };
    const Pairs whole = {{0, 5000}, {8000, 2000}};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.kept) + (row.whileOpen ? " while open" : " before the open"));
        unlink(path.c_str());
        unlink((path + "nodeconf").c_str());
        auto file = make();
        ASSERT_EQ(file->open_l(), 0);
        file->setOriginalFileSize(10000);
        // The ranges 0 to 5000 and 8000 to 10000 add up to 7000 claimed bytes in a file of 10000.
        for (const auto& r : whole) ASSERT_EQ(writePattern(*file, r.first, static_cast<long>(r.second)), r.second);
        ASSERT_EQ(savedRanges(path), whole);
        if (!row.whileOpen) file->close_l();
        ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(row.kept)), 0);
        if (row.whileOpen) {
            EXPECT_EQ(diskRanges(*file), whole) << "nothing has looked at the data file yet";
            // A read in the last range, which the data file ends in or before.
            Bytes got(2000);
            const long n = file->read_l(got.data(), 8000, 2000);
            // What is left of the range behind 8000: 1000 bytes for a cut at 9000 and none for the
            // shorter ones. A read that finds the early end also corrects the claims and leaves
            // the error code 2103.
            EXPECT_EQ(n, std::max<int64_t>(0, row.kept - 8000));
            if (n > 0) EXPECT_TRUE(Bytes(got.begin(), got.begin() + n) == pattern(8000, static_cast<size_t>(n)));
            EXPECT_EQ(file->fileStat()->last_disk_err_code.load(), 2103);
        } else {
            // The old object was closed before the cut, so it cannot write its claims again when
            // it is replaced here.
            file = make();
            ASSERT_EQ(file->open_l(), 0);
        }
        EXPECT_EQ(diskRanges(*file), row.expected);
        EXPECT_EQ(savedRanges(path), row.expected) << "the node file says so at once";
        EXPECT_EQ(file->getLocalFileSize(), row.kept);
        // The full size of the resource is kept. What was lost is local data, which can be fetched
        // again.
        EXPECT_EQ(file->getOriginalFileSize(), 10000);
        int64_t held = 0;
        for (const auto& r : row.expected) held += r.second;
        EXPECT_EQ(checkClaimedBytes(*file), held);

        // Writes the full ranges again, including parts that are still claimed, so lost and kept
        // bytes have to join without a gap.
        for (const auto& r : whole) ASSERT_EQ(writePattern(*file, r.first, static_cast<long>(r.second)), r.second);
        EXPECT_EQ(diskRanges(*file), whole) << "the bytes written again are claimed again";
        EXPECT_EQ(savedRanges(path), whole);
        file->close_l();
        auto again = make();
        ASSERT_EQ(again->open_l(), 0);
        EXPECT_EQ(diskRanges(*again), whole);
        EXPECT_EQ(checkClaimedBytes(*again), 7000);
    }
}

TEST_F(FileFixture, ThrottledNodeSavesLeaveLaterRangesUnclaimedUntilRelease) {
    auto file = make();
    ASSERT_EQ(file->open_l(), 0);
    // An hour between saves of the node file, so the second write below cannot cause one.
    file->setInt64Value_l(3, 3600000);
    // Gives release() a reference to hand back. The release saves the node file no matter how
    // recent the last save was.
    file->retain();
    writePattern(*file, 0, 100); // saved: the first save after the interval was set
    writePattern(*file, 100, 100);
    MDLFileMeta before(path, kKey);
    ASSERT_TRUE(before.LoadFromDisk(path));
    // The delay is harmless in one direction only: bytes without a claim are written again, while
    // a claim without bytes would return wrong data. The data is therefore on disk before its
    // claim.
    EXPECT_EQ(before.GetContinueLength(0), 100) << "the second write is not claimed on disk yet";
    file->release();
    MDLFileMeta after(path, kKey);
    ASSERT_TRUE(after.LoadFromDisk(path));
    EXPECT_EQ(after.GetContinueLength(0), 200);
}

TEST_F(FileFixture, CopyToAHostPath) {
    const std::string target = dir.file("export.bin");
    {
        auto file = make();
        ASSERT_EQ(file->open_l(), 0);
        EXPECT_EQ(file->copyTo(target.c_str()), 0) << "size not known: an empty copy";
        EXPECT_EQ(zvtest::readFileBytes(target).size(), 0u);
        file->setOriginalFileSize(100000);
        writePattern(*file, 0, 100000);
        // The umask is fixed so that the mode can be predicted: 0666 without 022 is 0644. The copy
        // is meant for the host and is not private like the cache files.
        const mode_t old = umask(022);
        // An existing file would keep its old mode, so the copy has to create a new one.
        unlink(target.c_str());
        EXPECT_EQ(file->copyTo(target.c_str()), 100000);
        // The umask belongs to the whole process and is put back for the tests that follow.
        umask(old);
        EXPECT_EQ(zvtest::fileMode(target), 0644u);
        EXPECT_EQ(zvtest::readFileBytes(target), pattern(0, 100000));
        // A missing path gives -1 and a target that cannot be created gives -2.
        EXPECT_EQ(file->copyTo(nullptr), -1);
        EXPECT_EQ(file->copyTo(dir.file("missing/dir/x").c_str()), -2);
    }
}

TEST(MDLFileReadWriteMemory, MemoryOnlyWholeContent) {
    MDLFileReadWrite file(nullptr, "session", 0, 1, false, 0, 1);
    ASSERT_EQ(file.open_l(), 0) << "memory-only needs no path";
    const Bytes blob = pattern(7, 300);
    // Replaces the whole content at once. Without a path nothing is on disk, and the object
    // reports that the content is still to be flushed.
    EXPECT_EQ(file.rewrite(blob.data(), 300), 300);
    EXPECT_TRUE(file.isNeedFlushIO());
    Bytes got(300);
    EXPECT_EQ(file.readWithMemCache_l(got.data(), 0, 300), 300);
    EXPECT_EQ(got, blob);
    // The content is handed out as asked or not at all. read_l on a file instead shortens a read
    // that goes past the end.
    EXPECT_EQ(file.readWithMemCache_l(got.data(), 0, 301), 0) << "longer than the content";
    EXPECT_EQ(file.rewrite(nullptr, 3), -1);
}

TEST_F(FileFixture, RewriteOfTheKnownLengthKeepsTheFiles) {
    auto file = make();
    ASSERT_EQ(file->open_l(), 0);
    file->setOriginalFileSize(100);
    writePattern(*file, 0, 100);
    const Bytes same = pattern(0, 100);
    // The length equals the known size, so the bytes are replaced in place and the claimed range
    // stays as it is.
    EXPECT_EQ(file->rewrite(same.data(), 100), 100);
    EXPECT_EQ(diskRanges(*file), (Pairs{{0, 100}}));
    const Bytes shorter = pattern(0, 40);
    EXPECT_EQ(file->rewrite(shorter.data(), 40), 40);
    EXPECT_EQ(diskRanges(*file), (Pairs{{0, 40}})) << "another length starts the files afresh";
    // The data file is cut as well. Otherwise 60 bytes of the old content would remain behind the
    // new one.
    EXPECT_EQ(zvtest::readFileBytes(path).size(), 40u);
}

TEST_F(FileFixture, RenameMovesBothFiles) {
    auto file = make();
    ASSERT_EQ(file->open_l(), 0);
    writePattern(*file, 0, 50);
    const std::string moved = dir.file("moved.mdl");
    // An empty name is refused, and the files keep their old one for the rename that follows.
    EXPECT_FALSE(file->rename_l(""));
    EXPECT_TRUE(file->rename_l(moved.c_str()));
    EXPECT_FALSE(zvtest::fileExists(path));
    EXPECT_TRUE(zvtest::fileExists(moved + "nodeconf"));
    std::string now;
    file->getFilePath(now);
    EXPECT_EQ(now, moved);
    // The object goes on under the new name without being opened again. These 50 bytes must reach
    // the moved files, which the reopened object shows with 100 bytes in all.
    writePattern(*file, 50, 50);
    file->close_l();
    MDLFileReadWrite again(moved.c_str(), kKey, 0, 0, false, 0, 0);
    ASSERT_EQ(again.open_l(), 0);
    EXPECT_EQ(checkClaimedBytes(again), 100);
}

} // namespace
