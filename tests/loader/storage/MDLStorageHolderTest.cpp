/*
 * Runs the three storage holder kinds, legacy, V3 and V4, through their common interface, mostly
 * against real cache files in a temporary directory. A typical test sets a listener, calls init,
 * sets the resource size, opens a range with startDownload, and then moves bytes with writeAt or
 * with reserveWrite, fillWrite and commitWrites before reading and releasing. The test bytes are
 * computed from their absolute offset, so a piece read from the ring or the file can be checked on
 * its own. A recording listener collects the holder's callbacks under a mutex, and tests compare
 * its counts and errors with what they expect. The last tests use their own directory and run
 * receiver, writer and reader on separate threads, with a deadline that turns a stall into a
 * failure.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loader/core/MDLTaskConfig.h"
#include "loader/core/MDLTaskLog.h"
#include "loader/storage/MDLStorageComponents.h"
#include "loader/storage/MDLStorageFunctions.h"
#include "loader/storage/file/MDLFileCacheMgr.h"
#include "loader/storage/file/MDLFileReadWrite.h"
#include "loader/storage/holder/MDLHoleList.h"
#include "loader/storage/holder/MDLRingBuffer.h"
#include "loader/storage/holder/MDLStorageHolder.h"
#include "loader/storage/holder/MDLStorageHolderLegacy.h"
#include "loader/storage/holder/MDLStorageHolderLegacyV3.h"
#include "loader/storage/holder/MDLStorageHolderLegacyV4.h"
#include "tests/loader/storage/FileManagerTestUtil.h"

using namespace com::xq::zvm::mdlv2;
using namespace zvtest;

namespace {

using Bytes = std::vector<uint8_t>;
using IntSlot = SlotOverride<MDLIntSlot, int>;

// The initialiser is what matters: it runs the install call during program start, before a test
// body executes. Nothing reads the value, hence the attribute.
[[maybe_unused]] const bool gInstalled = installStorageComponents();

// Records the holder's callbacks; any thread.
class RecordingListener : public MDLStorageListener {
public:
    // The arguments of one cacheError call, kept unchanged. In the tests below kind 1 comes from a
    // failed file write and kind 0 from a failed read, with off the offset where it happened.
    struct Error {
        int kind;
        long long value;
        long long off;
    };
    void bufferUpdate(long long kb, long long bytes, long long) override {
        std::lock_guard<std::mutex> lock(mMutex);
        ++updates;
        lastUpdateBytes = bytes;
        // Integer division, so the kilobyte figure is rounded down: 1536 bytes must be announced
        // as 1.
        EXPECT_EQ(kb, bytes / 1024);
        mCond.notify_all();
    }
    void bufferExhausted() override {
        std::lock_guard<std::mutex> lock(mMutex);
        ++exhausted;
    }
    void cacheError(int kind, long long value, long long off) override {
        std::lock_guard<std::mutex> lock(mMutex);
        // Errors are appended in order of arrival and never cleared, so a test that shares the
        // listener between rounds has to remember the earlier count and index from there.
        errors.push_back(Error{kind, value, off});
    }
    int updateCount() {
        std::lock_guard<std::mutex> lock(mMutex);
        return updates;
    }
    int exhaustedCount() {
        std::lock_guard<std::mutex> lock(mMutex);
        return exhausted;
    }
    // Returns a copy made under the lock, so a test can walk the list while other threads still
    // report errors.
    std::vector<Error> errorList() {
        std::lock_guard<std::mutex> lock(mMutex);
        return errors;
    }

private:
    // Guards the counters and the error list below. Callbacks may come from a holder's worker
    // threads while the test thread reads the figures, so the getters lock too.
    std::mutex mMutex;
    std::condition_variable mCond;
    int updates = 0;
    long long lastUpdateBytes = 0;
    int exhausted = 0;
    std::vector<Error> errors;
};

// The errors a listener got, for a failure's message: their count and the
// first few (a reader that retries may get the same one thousands of times).
std::string describe(const std::vector<RecordingListener::Error>& errors) {
    std::string out = std::to_string(errors.size()) + " cache errors";
    for (size_t i = 0; i < errors.size() && i < 3; ++i) {
        const RecordingListener::Error& e = errors[i];
        // With 5 errors the text starts with "5 cache errors" and then details the first 3; the
        // count tells the reader that more followed.
        out += "; kind " + std::to_string(e.kind) + ", value " + std::to_string(e.value) + ", off " +
               std::to_string(e.off);
    }
    return out;
}

// The same text serves as file key and raw key. The type goes into requestPriority; the tests pass
// 1 for a play, 2 for a preload and 3 for a download task, and off is where the task starts.
MDLTaskConfig taskConfig(const std::string& key, int type, int64_t off = 0) {
    MDLTaskConfig config;
    config.fileKey = key;
    config.rawKey = key;
    config.requestPriority = type;
    config.off = off;
    return config;
}

// The bytes a legacy holder's cache file has from off on, up to len.
Bytes fileBytes(MDLStorageHolderLegacy& holder, int64_t off, int64_t len) {
    Bytes got(static_cast<size_t>(len));
    MDLFileReadWrite* file = holder.cacheFile();
    // A holder without a cache file counts as zero bytes read, so the result is empty and a
    // comparison with a non-empty pattern fails plainly instead of crashing here.
    const long n = file ? file->read_l(got.data(), off, static_cast<long>(len)) : 0;
    // A failed read may give a negative count, which would turn into a huge size_t; it is raised
    // to 0 first. A short read leaves just the bytes that came.
    got.resize(static_cast<size_t>(std::max<long>(n, 0)));
    return got;
}

// The numeric values 0, 1 and 2 become part of cache keys, such as "q0" and "q1", so the kinds do
// not share a file within a test unless the test wants that.
enum Kind { kLegacy, kV3, kV4 };

// The pool and the listener are fixture members, so they outlive the holders, which are locals of
// the test bodies and keep pointers to both.
class MDLStorageHolderTest : public FileManagerFixture {
protected:
    void SetUp() override {
        // The base set-up has to come first, since the file manager is opened on top of it. mFiles
        // is null until this method has run, so holders must not be made earlier.
        FileManagerFixture::SetUp();
        mFiles = &open();
        drain();
    }

    // Builds a holder without initialising it. Tests use this rather than start when something
    // else, such as a log or a listener of their own, has to be in place before init.
    std::unique_ptr<MDLStorageHolder> make(Kind kind) {
        switch (kind) {
        case kV3:
            return std::unique_ptr<MDLStorageHolder>(new MDLStorageHolderLegacyV3(mFiles, &mPool));
        case kV4:
            return std::unique_ptr<MDLStorageHolder>(new MDLStorageHolderLegacyV4(mFiles, &mPool));
        default:
            return std::unique_ptr<MDLStorageHolder>(new MDLStorageHolderLegacy(mFiles, &mPool));
        }
    }
    std::unique_ptr<MDLStorageHolder> start(Kind kind, const MDLTaskConfig& config) {
        std::unique_ptr<MDLStorageHolder> holder = make(kind);
        // The listener is set before init, so a callback raised while the holder opens its cache
        // file is recorded too.
        holder->setListener(&mListener);
        holder->init(config);
        return holder;
    }
    // A cache file of 10000 bytes that holds the pattern's [0, 2000) and
    // [5000, 6000); the caller releases it. Null when it cannot be made.
    MDLFileReadWrite* twoCachedRuns(const char* key) {
        MDLFileReadWrite* file = mFiles->getFileReadWrite(key, nullptr, 1, true, 0, 0);
        if (!file) return nullptr;
        // The total size is what makes the tail [6000, 10000) count as a hole; the two runs alone
        // end at 6000.
        file->setOriginalFileSize(10000);
        // The pairs are offset and length, not start and end: (5000, 1000) covers [5000, 6000).
        for (const auto& range : {std::make_pair(0, 2000), std::make_pair(5000, 1000)}) {
            Bytes bytes = pattern(range.first, static_cast<size_t>(range.second));
            if (file->write_l(bytes.data(), range.first, range.second) != range.second) {
                ADD_FAILURE() << "the run at " << range.first << " was not written";
                // The file is given back here because the caller gets null and has nothing left to
                // release.
                mFiles->releaseFileReadWrite(file, true);
                return nullptr;
            }
        }
        return file;
    }
    // Writes the pattern from off on in pieces; the bytes accepted.
    static int64_t writePattern(MDLStorageHolder& holder, int64_t off, int64_t len, int64_t piece = 65536) {
        // The holder may take less than a whole piece, so done grows by what it accepted and the
        // next piece starts there, with bytes made anew for that offset. The total tells the
        // caller how far the holder let it go.
        int64_t done = 0;
        while (done < len) {
            const int64_t n = std::min(piece, len - done);
            Bytes bytes = pattern(off + done, static_cast<size_t>(n));
            const int taken = holder.writeAt(bytes.data(), static_cast<unsigned long>(n), off + done);
            // A full buffer (0) and a refusal (-1) both end the loop. There is no retry, so a test
            // that expects the holder to stop gets the exact position where it did.
            if (taken <= 0) break;
            done += taken;
        }
        return done;
    }
    // Receives the pattern in place from off on, span by span, as far as the
    // holder lends room; the bytes taken.
    static int64_t fillPattern(MDLStorageHolder& holder, int64_t off, int64_t len) {
        int64_t done = 0;
        while (done < len) {
            // Capping the request at 1 MiB keeps the cast to int in range for long transfers.
            MDLWriteSpan span = holder.reserveWrite(off + done, static_cast<int>(std::min<int64_t>(len - done, kMiB)));
            // The loop ends here whether or not span.wait is set. With nobody else draining the
            // ring, waiting on one thread would never finish.
            if (!span.data) break;
            EXPECT_EQ(span.off, off + done);
            // The span may be shorter than the request, for instance up to the end of the ring or
            // the range, so the bytes are made for span.len and not for what was asked.
            const Bytes bytes = pattern(off + done, static_cast<size_t>(span.len));
            std::memcpy(span.data, bytes.data(), bytes.size());
            const int taken = holder.fillWrite(span, span.len);
            if (taken <= 0) break;
            done += taken;
        }
        return done;
    }
    // Reads from off until nothing comes; the bytes read, checked against the pattern.
    static int64_t readPattern(MDLStorageHolder& holder, int64_t off, int64_t max) {
        int64_t done = 0;
        Bytes got(65536);
        while (done < max) {
            // The last request is cut to what is left of max, so the helper never reads beyond the
            // part a test asked for.
            const int n = holder.readAt(got.data(), static_cast<unsigned long>(std::min<int64_t>(65536, max - done)),
                                        off + done);
            if (n <= 0) break;
            // The pattern is recomputed for the absolute offset of this piece, which also catches
            // right bytes delivered from a wrong position.
            EXPECT_EQ(Bytes(got.begin(), got.begin() + n), pattern(off + done, static_cast<size_t>(n)))
                << "at " << off + done;
            done += n;
        }
        return done;
    }

    // Points at the manager opened in SetUp; the tests do not delete it.
    MDLFileManager* mFiles = nullptr;
    MDLRingBufferPool mPool{0};
    RecordingListener mListener;
};

// --- selection and the storage functions

class FakeStorageManager : public MDLStorageMgrEntry {
public:
    MDLStorageHolder* getStoHandler(const char* key, int type, unsigned long long) override {
        // Accepts a key with types 1 to 3 and answers null otherwise, which lets a test see
        // whether a refusal is handed on unchanged.
        if (!key || type < 1 || type > 3) return nullptr;
        // The holder gets no file manager and no pool. That is enough because the test compares
        // its address and releases it, without calling init.
        return given = new MDLStorageHolderLegacy(nullptr, nullptr);
    }
    void releaseStoHandler(MDLStorageHolder* holder) override {
        // Kept for comparing addresses only. The object is deleted on the next line, so this
        // pointer must not be followed.
        released = holder;
        delete holder;
    }
    void start() override { ++starts; }
    void setNotifyer(MDLNotifyer*) override {}
    void setFileCacheMgrPtr(std::shared_ptr<CFileCacheMgr> r) override { registry = std::move(r); }
    // Adding 10 makes a routed call recognisable: an offset of 77 comes back as 87, while the
    // built-in answer is 77 itself.
    int64_t getCacheEndOff(const char*, const char*, int64_t off, bool) override { return off + 10; }
    int64_t getFileOriginalSize(const char*, const char*, bool) override { return 4242; }
    // Allocated with strdup because the receiver owns the text and gives it to free, as take does.
    char* getCacheInfo(const char*, const char*, bool) override { return strdup("info"); }
    char* getLiveCacheInfo(const char*) override { return strdup("live"); }

    MDLStorageHolder* given = nullptr;
    MDLStorageHolder* released = nullptr;
    int starts = 0;
    std::shared_ptr<CFileCacheMgr> registry;
};

// Takes ownership of a C string from the storage functions. Null becomes "(null)", so a mismatch
// prints readably, and free accepts null.
std::string take(char* text) {
    std::string out = text ? text : "(null)";
    std::free(text);
    return out;
}

// Options 3 and 4 pick V3 and V4; the other values tried, including 5 beyond them, must fall back
// to the legacy holder.
TEST(MDLStorageHolderSelection, TheTemporaryOptionPicksTheLegacyKind) {
    const struct {
        int option;
        Kind kind;
    } cases[] = {{0, kLegacy}, {1, kLegacy}, {2, kLegacy}, {5, kLegacy}, {3, kV3}, {4, kV4}};
    for (const auto& c : cases) {
        // The override is a local of the loop body, so it covers one case, and it has to be set
        // before the holder is requested because the choice is made in that call.
        IntSlot option(config().tmp_new_sto, c.option);
        MDLStorageHolder* holder = storageGetStoHandler("key", 1, 7);
        ASSERT_NE(holder, nullptr);
        // The three casts are compared with the expectation one by one. This also fixes that V3
        // and V4 are not derived from the legacy class, as a V3 object would otherwise pass the
        // first cast.
        EXPECT_EQ(dynamic_cast<MDLStorageHolderLegacy*>(holder) != nullptr, c.kind == kLegacy) << c.option;
        EXPECT_EQ(dynamic_cast<MDLStorageHolderLegacyV3*>(holder) != nullptr, c.kind == kV3) << c.option;
        EXPECT_EQ(dynamic_cast<MDLStorageHolderLegacyV4*>(holder) != nullptr, c.kind == kV4) << c.option;
        storageReleaseStoHandler(holder);
    }
    // Releasing null must do nothing.
    storageReleaseStoHandler(nullptr);
}

TEST(MDLStorageHolderSelection, TheStorageManagerSwitchRoutesEverythingToTheStorageManager) {
    // With the switch off, each query has a neutral answer: the offset handed in, -1 for an
    // unknown size, null for missing text and 0 for the buffered size.
    EXPECT_EQ(stoGetCacheEndOff("key", nullptr, 77, false), 77);
    EXPECT_EQ(stoGetFileOriginalSize("key", nullptr, false), -1);
    EXPECT_EQ(stoGetCacheInfo("key", nullptr, false), nullptr);
    EXPECT_EQ(storageGetCacheInfo("key"), nullptr);
    EXPECT_EQ(getBufferedSize("key"), 0);
    FakeStorageManager fake;
    setStorageMgrEntry(&fake);
    initStorageModule();
    EXPECT_EQ(fake.starts, 0) << "off: the storage manager is not started";
    {
        // The same calls are repeated with the switch on; the override ends with this block.
        IntSlot on(config().cfg_enable_storage_manager, 1);
        initStorageModule();
        EXPECT_EQ(fake.starts, 1);
        auto registry = std::make_shared<CFileCacheMgr>(1);
        setFileCacheMgrPtr(registry);
        EXPECT_EQ(fake.registry, registry);
        EXPECT_EQ(stoGetCacheEndOff("key", nullptr, 77, false), 87);
        // An empty key is answered before the manager is asked: the result is 77, not the 87 the
        // fake would give.
        EXPECT_EQ(stoGetCacheEndOff("", nullptr, 77, false), 77);
        EXPECT_EQ(stoGetFileOriginalSize("key", nullptr, false), 4242);
        EXPECT_EQ(take(stoGetCacheInfo("key", nullptr, false)), "info");
        EXPECT_EQ(take(storageGetCacheInfo("key")), "live");
        MDLStorageHolder* holder = storageGetStoHandler("key", 3, 1);
        EXPECT_EQ(holder, fake.given);
        storageReleaseStoHandler(holder);
        EXPECT_EQ(fake.released, holder);
        // The fake refuses type 4, and the null has to reach the caller. Falling back to a holder
        // built elsewhere would bypass the manager that was asked for.
        EXPECT_EQ(storageGetStoHandler("key", 4, 1), nullptr);
        EXPECT_EQ(storageGetStoHandler(nullptr, 1, 1), nullptr);
        // The entry is a plain pointer to a local object, so it is taken out again before the test
        // ends. The checks after it cover the switch being on with no manager present.
        setStorageMgrEntry(nullptr);
        EXPECT_EQ(storageGetStoHandler("key", 1, 1), nullptr) << "on without a storage manager";
        EXPECT_EQ(stoGetCacheEndOff("key", nullptr, 5, false), 5);
    }
}

TEST(MDLStorageHolderHelpers, BlockSizesHolesAndTheDiskSwitch) {
    // The rows fix rounding to the nearer multiple of 262144, or of 65536 when small is set, with
    // one block as the least for a positive size. 393216 is one and a half blocks and goes up to
    // 524288, one byte less goes down to 262144; with small blocks 100000 is about 1.53 and
    // becomes 131072.
    const struct {
        int size;
        bool small;
        int expected;
    } sizes[] = {{0, false, 0},           {-5, true, 0},          {1, false, 262144},
                 {393216, false, 524288}, {393215, false, 262144}, {100000, true, 131072},
                 {65536, true, 65536}};
    for (const auto& c : sizes) EXPECT_EQ(adjustBlockSize(c.size, c.small), c.expected) << c.size;

    // The added range [10, 20] touches both neighbours, so all three melt into [0, 30]. A merge
    // that looked at one side only would leave two entries.
    std::vector<MDLPairValue> holes{{0, 10}, {20, 30}};
    MDLPairValue bridge{10, 20};
    addHole(holes, bridge);
    ASSERT_EQ(holes.size(), 1u);
    EXPECT_EQ(holes[0].first, 0);
    EXPECT_EQ(holes[0].second, 30);
    // This one starts 10 past the end of the merged hole, so it stays an entry of its own.
    MDLPairValue apart{40, 45};
    addHole(holes, apart);
    ASSERT_EQ(holes.size(), 2u);
    EXPECT_EQ(printHoles("t", holes), "t hole_cnt:2,[0:30][40:45]");

    MDLTaskConfig config;
    EXPECT_TRUE(isUseMdlFileCache(config));
    config.nd = 1;
    EXPECT_FALSE(isUseMdlFileCache(config));
}

// --- the legacy holder

TEST_F(MDLStorageHolderTest, APlayTaskFillsTheRingThenTheFileExtendBuffer) {
    MDLTaskConfig config = taskConfig("play", 1);
    config.centerPlayOption = 1; // the extend buffer may be used
    auto holder = start(kLegacy, config);
    auto& legacy = static_cast<MDLStorageHolderLegacy&>(*holder);
    holder->setResourceSize(4 * kMiB);
    EXPECT_EQ(holder->getResourceSize(), 4 * kMiB);
    Bytes none(16);
    // A size alone does not open the holder for writing; until startDownload has given a range,
    // data is refused with -1.
    EXPECT_EQ(holder->writeAt(none.data(), 16, 0), -1) << "no download range yet";

    holder->startDownload(0, -1);
    EXPECT_EQ(holder->queryStorageStateI(kStoStateWriteOff, nullptr), 0) << "the ring was reset to 0";
    // Of these 1.5 MiB the first 1 MiB fills the ring and the other 512 KiB goes into the file
    // beyond it, so the extend part starts at 1 MiB and the buffered size stays at the ring's 1
    // MiB.
    EXPECT_EQ(writePattern(*holder, 0, kMiB + kMiB / 2), kMiB + kMiB / 2);
    EXPECT_EQ(legacy.extendStart(), kMiB) << "the bytes beyond the ring went to the file";
    EXPECT_EQ(holder->queryStorageStateI(kStoStateBufferedSize, nullptr), kMiB);
    EXPECT_EQ(holder->queryStorageStateI(kStoStateFreeSize, nullptr), 8192 * 1024);
    EXPECT_EQ(holder->findNextEmptyPosition(0), kMiB + kMiB / 2) << "ring bytes reached the file too";

    Bytes got(100);
    // The reader stands at 0. A read elsewhere gives nothing and must not move it, or the
    // sequential read on the next line would come up short.
    EXPECT_EQ(holder->readAt(got.data(), 100, 5), 0) << "only at the read offset";
    EXPECT_EQ(readPattern(*holder, 0, kMiB + kMiB / 2), kMiB + kMiB / 2) << "ring, then file";
    EXPECT_GE(mListener.updateCount(), 1) << "the full ring was drained";
    EXPECT_EQ(mListener.exhaustedCount(), 0) << "a download is running";
    // The next read finds nothing both before and after this call, but it counts as exhausted only
    // once no download is running that could still bring the bytes.
    holder->stopDownload();
    EXPECT_EQ(holder->readAt(got.data(), 100, kMiB + kMiB / 2), 0);
    EXPECT_EQ(mListener.exhaustedCount(), 1);
    EXPECT_TRUE(mListener.errorList().empty());
    holder->release();
}

// A play task's ring lends its room to the receiver: the bytes are readable
// at once and reach the cache file when written, and always before the ring
// is reset or given back.
TEST_F(MDLStorageHolderTest, InPlaceBytesAreReadableAtOnceAndReachTheFileBeforeEveryReset) {
    auto holder = start(kLegacy, taskConfig("inplace", 1));
    auto& legacy = static_cast<MDLStorageHolderLegacy&>(*holder);
    holder->setResourceSize(2 * kMiB);
    EXPECT_EQ(holder->reserveWrite(0, 1000).data, nullptr) << "no download range yet";
    holder->startDownload(0, -1);
    // The ring accepts bytes in sequence only. Its write offset is 0 here, so an offset of 5 would
    // leave a gap and gets no span.
    EXPECT_EQ(holder->reserveWrite(5, 1000).data, nullptr) << "only where the ring goes on";

    EXPECT_EQ(fillPattern(*holder, 0, kMiB), kMiB);
    EXPECT_EQ(readPattern(*holder, 0, kMiB), kMiB) << "readable before the file has them";
    const int64_t b = kMiB; // the offsets below follow the first MiB
    EXPECT_EQ(fillPattern(*holder, b, 300000), 300000);
    // More than 1 MiB has been received and partly read, yet the first missing byte of the file is
    // still 0: filling a span does not write to the file, commitWrites does.
    EXPECT_EQ(holder->findNextEmptyPosition(0), 0);
    long long end = 0;
    // One call stores at most 1 MiB and reports the end offset of what it stored. The 1348576
    // bytes waiting here therefore take a call for 1048576 and one for 300000, and a third returns
    // 0.
    EXPECT_EQ(holder->commitWrites(&end), kMiB) << "a block at a time";
    EXPECT_EQ(end, kMiB);
    EXPECT_EQ(holder->commitWrites(&end), 300000);
    EXPECT_EQ(end, b + 300000);
    EXPECT_EQ(holder->commitWrites(&end), 0);
    EXPECT_EQ(holder->findNextEmptyPosition(0), b + 300000);
    EXPECT_TRUE(fileBytes(legacy, 0, b + 300000) == pattern(0, static_cast<size_t>(b + 300000)));

    // A seek that resets the ring writes what it holds first.
    EXPECT_EQ(fillPattern(*holder, b + 300000, 200000), 200000);
    // No commitWrites call came after the last fill, so 200000 bytes exist in the ring alone. The
    // reset would lose them if the seek did not store them first.
    holder->seek(b + 150000, 1);
    EXPECT_EQ(holder->findNextEmptyPosition(0), b + 500000);
    EXPECT_TRUE(fileBytes(legacy, 0, b + 500000) == pattern(0, static_cast<size_t>(b + 500000)));
    EXPECT_EQ(holder->reserveWrite(b + 500000, 1000).data, nullptr) << "the reset ended the range";

    // So does the next range's start, and the release.
    holder->startDownload(b + 500000, -1);
    EXPECT_EQ(fillPattern(*holder, b + 500000, 100000), 100000);
    // The new range starts 200000 bytes past the last one received, which leaves [b + 600000, b +
    // 800000) without data. The 100000 bytes just filled must still be stored before the ring
    // moves.
    holder->startDownload(b + 800000, -1);
    EXPECT_TRUE(fileBytes(legacy, 0, b + 600000) == pattern(0, static_cast<size_t>(b + 600000)));
    EXPECT_EQ(fillPattern(*holder, b + 800000, 70000), 70000);
    holder->release();
    const Bytes file = readFileBytes(dataPath("inplace"));
    // Release has to store the last 70000 bytes, which no commit has touched. The file then ends
    // at b + 800000 + 70000, and the gap counts towards its size.
    ASSERT_EQ(file.size(), static_cast<size_t>(b + 870000));
    // Just the tail is compared, because the gap before it was never received and its content is
    // not fixed by this test.
    EXPECT_TRUE(Bytes(file.begin() + b + 800000, file.end()) == pattern(b + 800000, 70000));
    EXPECT_TRUE(mListener.errorList().empty());
}

// A span is lent only over bytes that have been both read and stored. The test reaches each of the
// two limits in turn, first the unread bytes and then the bytes not yet in the file.
TEST_F(MDLStorageHolderTest, AFullRingLendsRoomOnlyOnceItsBytesAreReadAndWritten) {
    auto holder = start(kLegacy, taskConfig("fullring", 1));
    holder->setResourceSize(8 * kMiB);
    holder->startDownload(0, -1);
    EXPECT_EQ(fillPattern(*holder, 0, kMiB), kMiB);
    MDLWriteSpan span = holder->reserveWrite(kMiB, 1000);
    EXPECT_EQ(span.data, nullptr);
    EXPECT_TRUE(span.wait) << "no room now: the receiver waits";
    EXPECT_EQ(readPattern(*holder, 0, kMiB), kMiB);
    EXPECT_GE(mListener.updateCount(), 1) << "the full ring's reader told the task";
    // Read bytes wait for the file beyond the ring, 3 MiB of them at most.
    for (int64_t off = kMiB; off < 4 * kMiB; off += kMiB) {
        // Each round fills 1 MiB, sees that the unread megabyte blocks more, and reads it. After
        // the rounds at 1, 2 and 3 MiB, 4 MiB have been received and read while nothing has been
        // committed.
        EXPECT_EQ(fillPattern(*holder, off, kMiB), kMiB);
        EXPECT_TRUE(holder->reserveWrite(off + kMiB, 1000).wait) << "no more unread bytes than the ring";
        EXPECT_EQ(readPattern(*holder, off, kMiB), kMiB);
    }
    // No unread bytes are left, so the wait now comes from the file side alone: 1 MiB of ring plus
    // 3 MiB of write-behind are taken up.
    EXPECT_TRUE(holder->reserveWrite(4 * kMiB, 1000).wait) << "read, but not yet in the file";
    long long end = 0;
    EXPECT_EQ(holder->commitWrites(&end), kMiB) << "a block";
    // The one commit freed 1 MiB. Asking for 2 MiB shows that the span is cut to the room there is
    // instead of being refused.
    span = holder->reserveWrite(4 * kMiB, 2 * kMiB);
    ASSERT_NE(span.data, nullptr);
    EXPECT_EQ(span.len, kMiB) << "the room up to the oldest byte still needed";
    // A receiver that got a span but no data hands it back with length 0. The same offset can be
    // reserved again afterwards, as the fill further down does.
    EXPECT_EQ(holder->fillWrite(span, 0), 0) << "given back unfilled";
    // Commits until none is left. end must still read 4 MiB after the last call, which finds
    // nothing to store.
    while (holder->commitWrites(&end) > 0) {
    }
    EXPECT_EQ(end, 4 * kMiB);
    EXPECT_EQ(fillPattern(*holder, 4 * kMiB, kMiB), kMiB);
    holder->release();
    // Release stored the fifth megabyte, which was filled after the last commit.
    EXPECT_TRUE(readFileBytes(dataPath("fullring")) == pattern(0, 5 * kMiB));

    // With the file extend buffer, bytes that do not fit go through writeAt.
    MDLTaskConfig config = taskConfig("fullext", 1);
    config.centerPlayOption = 1;
    auto extended = start(kLegacy, config);
    extended->setResourceSize(4 * kMiB);
    extended->startDownload(0, -1);
    EXPECT_EQ(fillPattern(*extended, 0, kMiB), kMiB);
    // No data with wait unset tells the receiver not to retry: with the extend buffer the bytes
    // can go on through writeAt at once.
    span = extended->reserveWrite(kMiB, 1000);
    EXPECT_EQ(span.data, nullptr);
    EXPECT_FALSE(span.wait);
    EXPECT_EQ(writePattern(*extended, kMiB, kMiB / 2), kMiB / 2) << "into the file beyond the ring";
    EXPECT_EQ(static_cast<MDLStorageHolderLegacy&>(*extended).extendStart(), kMiB);
    // One sequential read crosses from the ring into the file at 1 MiB; the reader does not notice
    // the change of source.
    EXPECT_EQ(readPattern(*extended, 0, kMiB + kMiB / 2), kMiB + kMiB / 2);
    extended->release();
    EXPECT_TRUE(mListener.errorList().empty());
}

TEST_F(MDLStorageHolderTest, AReadThatReachesTheRangeEndClosesTheRingOnceItsBytesAreWritten) {
    auto holder = start(kLegacy, taskConfig("rangeend", 1));
    holder->setResourceSize(kMiB);
    holder->startDownload(0, 300000);
    // The resource is 1 MiB long but the range ends at 300000, and the range is what limits the
    // room lent.
    EXPECT_EQ(fillPattern(*holder, 0, kMiB), 300000) << "no room past the range";
    EXPECT_EQ(readPattern(*holder, 0, 300000), 300000);
    // The ring has been read to the end of its range but still holds the only copy of these bytes,
    // so it keeps its write offset. Closing it now would leave the file without them.
    EXPECT_EQ(holder->queryStorageStateI(kStoStateWriteOff, nullptr), 300000) << "open while bytes wait";
    long long end = 0;
    while (holder->commitWrites(&end) > 0) {
    }
    EXPECT_EQ(holder->queryStorageStateI(kStoStateWriteOff, nullptr), -1) << "closed once written";
    EXPECT_EQ(holder->findNextEmptyPosition(0), 300000);
    holder->release();
}

// A play whose cache file cannot be made (its folder lies under a regular
// file, which stops root too) still takes its bytes, and says it caches none.
TEST_F(MDLStorageHolderTest, PlayWithoutItsCacheFileSaysSo) {
    const std::string blocker = mTemp.path() + "/not-a-folder";
    // The stream is a temporary, so the file is written and closed by the end of this statement,
    // before the holder tries to create a folder below it.
    std::ofstream(blocker) << "x";
    MDLTaskConfig config = taskConfig("uncached", 1);
    config.filePath = blocker + "/cache";
    auto play = start(kLegacy, config);
    play->startDownload(0, -1);
    EXPECT_EQ(writePattern(*play, 0, 1000), 1000);
    // Two separate states: the play goes on from memory, so the missing file shows up as not
    // cached and not as a write error.
    EXPECT_EQ(play->queryStorageStateI(kStoStateNotCached, nullptr), 1);
    EXPECT_EQ(play->queryStorageStateI(kStoStateWriteError, nullptr), 0) << "no failure of the play itself";
    play->release();
}

TEST_F(MDLStorageHolderTest, FreeSizeAndStateQueriesFollowTheTaskAndItsBuffer) {
    // A preload's free size stays at 1048576 whatever it has written, because its bytes go to the
    // file and no ring fills up. Three times that amount is accepted below.
    auto preload = start(kLegacy, taskConfig("pre", 2));
    EXPECT_EQ(preload->queryStorageStateI(kStoStateFreeSize, nullptr), 1048576);
    preload->startDownload(0, -1);
    EXPECT_EQ(writePattern(*preload, 0, 3 * kMiB), 3 * kMiB) << "a preload writes straight to its file";
    EXPECT_EQ(preload->queryStorageStateI(kStoStateFreeSize, nullptr), 1048576);
    preload->release();

    auto play = start(kLegacy, taskConfig("play", 1));
    EXPECT_EQ(play->queryStorageStateI(kStoStateFreeSize, nullptr), 1048576) << "no buffer yet";
    play->startDownload(0, -1);
    // For a play the free size is not the room left in the ring. It is 0 while a download runs,
    // full when stopped with an empty ring, and 0 again with 1000 bytes held, not 1047576.
    EXPECT_EQ(play->queryStorageStateI(kStoStateFreeSize, nullptr), 0) << "downloading";
    play->stopDownload();
    EXPECT_EQ(play->queryStorageStateI(kStoStateFreeSize, nullptr), 1048576) << "empty ring";
    writePattern(*play, 0, 1000);
    EXPECT_EQ(play->queryStorageStateI(kStoStateFreeSize, nullptr), 0) << "a ring holding data";
    EXPECT_EQ(play->queryStorageStateI(kStoStateCapacity, nullptr), 1048576);
    EXPECT_EQ(play->queryStorageStateI(kStoStateWriteError, nullptr), 0);
    EXPECT_EQ(play->queryStorageStateI(kStoStateNotCached, nullptr), 0) << "its file is written";
    play->release();

    for (const Kind kind : {kLegacy, kV3, kV4}) {
        auto holder = start(kind, taskConfig("q" + std::to_string(kind), 1));
        // A key outside those the holder answers gives -1, as opposed to 0, which is a real answer
        // such as an unknown file size.
        EXPECT_EQ(holder->queryStorageStateI(static_cast<MDLStorageStateKey>(6), nullptr), -1) << kind;
        EXPECT_EQ(holder->queryStorageStateI(kStoStateFileSize, nullptr), 0) << kind;
        EXPECT_EQ(holder->queryStorageStateS(kStoStateFreeSize, nullptr), nullptr);
        EXPECT_EQ(holder->getResourceDescription(1), 0);
        std::vector<MDLPairValue> ranges;
        EXPECT_EQ(holder->queryDiskRanges(ranges), -1);
        // The write error state belongs to the legacy holder. The other two answer -1, so callers
        // must not read a non-zero value as a failure.
        if (kind != kLegacy) {
            EXPECT_EQ(holder->queryStorageStateI(kStoStateWriteError, nullptr), -1) << kind;
        }
        holder->release();
    }
}

TEST_F(MDLStorageHolderTest, TheNonBlockRangeGrowsOnlyWhenSetAndNeeded) {
    auto legacy = start(kLegacy, taskConfig("nb", 1));
    // Without a range set before, the call changes nothing, and the capacity is that of a buffer
    // that does not exist yet, -1.
    legacy->configFileExtBuffer(10485760);
    EXPECT_EQ(legacy->queryStorageStateI(kStoStateCapacity, nullptr), -1) << "not set: the buffer's (none yet)";
    // A size of 0 selects the default of 8192 KiB.
    legacy->setNonBlockRange(0, 0);
    EXPECT_EQ(legacy->queryStorageStateI(kStoStateCapacity, nullptr), 8192 * 1024);
    // 5000 bytes are less than the present 8192 KiB, so nothing shrinks. The 10485760 after it are
    // 10240 KiB and do enlarge the range.
    legacy->configFileExtBuffer(5000);
    EXPECT_EQ(legacy->queryStorageStateI(kStoStateCapacity, nullptr), 8192 * 1024);
    legacy->configFileExtBuffer(10485760);
    EXPECT_EQ(legacy->queryStorageStateI(kStoStateCapacity, nullptr), 10240 * 1024);
    legacy->release();
    for (const Kind kind : {kV3, kV4}) {
        auto holder = start(kind, taskConfig("nb" + std::to_string(kind), 1));
        holder->setNonBlockRange(0, 4096);
        // V3 and V4 keep the 4096 KiB they were given; the larger extend size has no effect on
        // them.
        holder->configFileExtBuffer(10485760);
        EXPECT_EQ(holder->queryStorageStateI(kStoStateCapacity, nullptr), 4096 * 1024) << kind;
        holder->release();
    }
}

TEST_F(MDLStorageHolderTest, TheCacheLimitStopsFileWritesButNotTheRing) {
    for (const Kind kind : {kLegacy, kV3, kV4}) {
        SCOPED_TRACE(kind);
        MDLTaskConfig config = taskConfig("limit" + std::to_string(kind), 1);
        // The limit of 1000 falls inside the single 4096-byte write. The file takes the first 1000
        // bytes, while the ring and the value returned to the writer cover all 4096.
        config.cacheSize = 1000;
        auto holder = start(kind, config);
        holder->startDownload(0, -1);
        EXPECT_EQ(writePattern(*holder, 0, 4096), 4096);
        EXPECT_EQ(holder->queryStorageStateI(kStoStateBufferedSize, nullptr), 4096);
        EXPECT_EQ(holder->findNextEmptyPosition(0), 1000) << "the file holds bytes 0 to 999";
        holder->release();
    }
}

TEST_F(MDLStorageHolderTest, WritesOutsideTheRangeOrNotContinuingAreRefused) {
    for (const Kind kind : {kLegacy, kV3, kV4}) {
        SCOPED_TRACE(kind);
        auto holder = start(kind, taskConfig("range" + std::to_string(kind), 1, 1000));
        // The second argument is an end offset and is itself outside the range: a write at 2000 is
        // refused. Were it a length, the range would run to 3000 and take that write.
        holder->startDownload(1000, 2000);
        Bytes bytes = pattern(0, 600);
        EXPECT_EQ(holder->writeAt(bytes.data(), 100, 500), -1) << "below the range";
        EXPECT_EQ(holder->writeAt(bytes.data(), 100, 2000), -1) << "at its end";
        EXPECT_EQ(holder->writeAt(bytes.data(), 100, 1000), 100);
        // 1500 lies inside the range but the previous write ended at 1100. Accepting it would
        // leave a gap in a buffer that knows only one continuous run.
        EXPECT_EQ(holder->writeAt(bytes.data(), 100, 1500), -1) << "not at the write offset";
        EXPECT_EQ(holder->findNextEmptyPosition(1000), 1100) << "refused bytes were dropped";
        holder->release();
    }
}

TEST_F(MDLStorageHolderTest, AShortCacheWriteOfADownloadTaskIsACacheError) {
    for (const Kind kind : {kLegacy, kV3, kV4}) {
        SCOPED_TRACE(kind);
        MDLTaskConfig config = taskConfig("full" + std::to_string(kind), 3);
        auto holder = start(kind, config);
        holder->startDownload(0, -1);
        // cacheFile is not part of the common interface, so the holder is cast back to the class
        // that make created for this kind.
        MDLFileReadWrite* file = kind == kLegacy ? static_cast<MDLStorageHolderLegacy&>(*holder).cacheFile()
                                 : kind == kV3   ? static_cast<MDLStorageHolderLegacyV3&>(*holder).cacheFile()
                                                 : static_cast<MDLStorageHolderLegacyV4&>(*holder).cacheFile();
        ASSERT_NE(file, nullptr);
        // The query is replaced by one that reports no free bytes, which produces the out-of-space
        // error without filling a disk.
        file->setFreeSpaceQuery([](const char*) -> int64_t { return 0; });
        // The listener is shared by the three kinds, so this round's first error sits at the index
        // the list had reached before it.
        const size_t before = mListener.errorList().size();
        int64_t off = 0;
        for (int i = 0; i < 25; ++i) {
            Bytes bytes = pattern(off, 1000);
            const int n = holder->writeAt(bytes.data(), 1000, off);
            // The writer still gets a positive count when the file write fails. The failure
            // travels through the listener, which is why the loop can go on past it.
            ASSERT_GT(n, 0);
            off += n;
        }
        const auto errors = mListener.errorList();
        ASSERT_GT(errors.size(), before);
        EXPECT_EQ(errors[before].kind, 1);
        EXPECT_EQ(errors[before].value, MDLFileReadWrite::kErrNoSpace);
        // Writes are 1000 bytes each, so the twentieth, with i at 19, starts at 19 * 1000 = 19000.
        EXPECT_EQ(errors[before].off, 19000) << "the twentieth write checks the free space";
        EXPECT_EQ(holder->queryStorageStateI(kStoStateWriteError, nullptr), kind == kLegacy ? 1 : -1);
        holder->release();
    }
}

TEST_F(MDLStorageHolderTest, AChangedResourceSizeRemovesTheCacheFile) {
    for (const Kind kind : {kLegacy, kV3, kV4}) {
        SCOPED_TRACE(kind);
        const std::string key = "resize" + std::to_string(kind);
        makeCachedResource(mCacheDir, key, 1000, 5000);
        auto holder = start(kind, taskConfig(key, 1));
        // The size comes from the cache before a server has answered. Setting the same value then
        // keeps the file, while 6000 contradicts it and the cached bytes can no longer be relied
        // on.
        EXPECT_EQ(holder->getResourceSize(), 5000);
        holder->setResourceSize(5000);
        EXPECT_TRUE(fileExists(dataPath(key)));
        holder->setResourceSize(6000);
        EXPECT_FALSE(fileExists(dataPath(key)));
        EXPECT_EQ(holder->getResourceSize(), 6000);
        holder->startDownload(0, -1);
        EXPECT_EQ(writePattern(*holder, 0, 2000), 2000) << "the task goes on without the file";
        EXPECT_EQ(readPattern(*holder, 0, 2000), 2000);
        holder->release();
        // Release must not bring the removed file back, although 2000 bytes passed through the
        // holder since.
        EXPECT_FALSE(fileExists(dataPath(key)));
    }
}

TEST_F(MDLStorageHolderTest, ACachedResourceIsReplayedFromTheFileWithoutDownloading) {
    // One cached file serves all three rounds, so a holder's release must leave it whole for the
    // next kind.
    makeCachedResource(mCacheDir, "replay", 3 * kMiB);
    for (const Kind kind : {kLegacy, kV3, kV4}) {
        SCOPED_TRACE(kind);
        auto log = std::make_shared<MDLTaskLog>(nullptr);
        auto holder = make(kind);
        holder->setListener(&mListener);
        holder->setLog(log);
        holder->init(taskConfig("replay", 1));
        EXPECT_EQ(holder->getResourceSize(), 3 * kMiB);
        // With everything cached the answer is an empty hole at the end of the resource, first
        // equal to second. This differs from the -1 that stands for no hole list at all.
        const MDLPairValue hole = holder->findNextHoleFrom(0);
        EXPECT_EQ(hole.first, 3 * kMiB) << "no hole below the end";
        EXPECT_EQ(hole.second, 3 * kMiB);
        char* info = holder->queryResourceInfo(0);
        // The text starts with two numbers, both 3 * 1048576 = 3145728 for a fully cached file,
        // then key and path. The caller frees it.
        EXPECT_EQ(std::string(info ? info : ""), "3145728,3145728,replay," + dataPath("replay"));
        std::free(info);
        EXPECT_EQ(readPattern(*holder, 0, 3 * kMiB), 3 * kMiB);
        holder->seek(kMiB, 0);
        EXPECT_EQ(readPattern(*holder, kMiB, kMiB), kMiB);
        holder->release();
        // The full replay of 3 MiB and the second megabyte read again after the seek add up to 4
        // MiB of file reads. The log is shared, so it can still be read after the release.
        EXPECT_EQ(log->io_read_size.get(), 4 * kMiB);
        EXPECT_EQ(log->storage_mod.get(), 0);
        EXPECT_TRUE(mListener.errorList().empty());
    }
}

// A read that comes before the first range's data finds nothing the file
// claims: it is no damaged cache (reporting one would drop the cache file
// and download the range again) but a wake-up for the task. So is a read
// beyond the end of a data file cut short before its open, whose claims
// beyond it are dropped. A file that claims bytes it cannot give (cut short
// while open) is reported; the legacy holder says the file corrected its
// claims, so that the task keeps it.
TEST_F(MDLStorageHolderTest, OnlyBytesTheFileClaimsAndLacksAreACacheError) {
    for (const Kind kind : {kLegacy, kV3, kV4}) {
        SCOPED_TRACE(kind);
        // A fresh listener per kind, so the counts below start at 0; they then add up over the
        // three holders of this round.
        RecordingListener listener;
        const std::string fresh = "early" + std::to_string(kind);
        auto holder = make(kind);
        holder->setListener(&listener);
        holder->init(taskConfig(fresh, 1, 150000));
        Bytes got(4096);
        EXPECT_EQ(holder->readAt(got.data(), got.size(), 150000), 0);
        EXPECT_TRUE(listener.errorList().empty()) << "nothing was cached: nothing is damaged";
        EXPECT_EQ(listener.exhaustedCount(), 1) << "the task is told to fetch the bytes";
        holder->release();

        const std::string cut = "cut" + std::to_string(kind);
        makeCachedResource(mCacheDir, cut, 3 * kMiB);
        // Cutting before init lets the open compare the claims with the real length. The same cut
        // further down comes after init, when the claims have already been loaded, and that order
        // makes it an error there.
        ASSERT_EQ(truncate(dataPath(cut).c_str(), kMiB), 0); // the node file still claims 3 MiB
        auto opened = make(kind);
        opened->setListener(&listener);
        opened->init(taskConfig(cut, 1, 2 * kMiB));
        EXPECT_EQ(opened->readAt(got.data(), got.size(), 2 * kMiB), 0);
        EXPECT_TRUE(listener.errorList().empty()) << "the file claims only what it holds";
        EXPECT_EQ(listener.exhaustedCount(), 2) << "the task is told to fetch the bytes";
        opened->release();

        const std::string damaged = "damaged" + std::to_string(kind);
        makeCachedResource(mCacheDir, damaged, 3 * kMiB);
        auto reader = make(kind);
        reader->setListener(&listener);
        reader->init(taskConfig(damaged, 1, 2 * kMiB));
        ASSERT_EQ(truncate(dataPath(damaged).c_str(), kMiB), 0); // the open file still claims 3 MiB
        EXPECT_EQ(reader->readAt(got.data(), got.size(), 2 * kMiB), 0);
        const std::vector<RecordingListener::Error> errors = listener.errorList();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].kind, 0);
        EXPECT_EQ(errors[0].off, 2 * kMiB);
        if (kind == kLegacy) {
            // After the correction the holder itself lists [2 MiB, 3 MiB) as missing, so the task
            // can download that part and keep the first megabyte.
            EXPECT_EQ(errors[0].value, kCacheIndexCorrected);
            const MDLPairValue hole = reader->findNextHoleFrom(2 * kMiB);
            EXPECT_EQ(hole.first, 2 * kMiB) << "the holes follow the file";
            EXPECT_EQ(hole.second, 3 * kMiB);
        } else {
            EXPECT_EQ(errors[0].value, 0);
        }
        reader->release();
    }
}

TEST_F(MDLStorageHolderTest, HolesGuideReadsAndSeeksRebuildThem) {
    MDLFileReadWrite* file = twoCachedRuns("holes");
    ASSERT_NE(file, nullptr);
    // Given back before the holder starts, so that the holder opens the cache with both runs
    // stored.
    mFiles->releaseFileReadWrite(file, true);
    auto holder = start(kLegacy, taskConfig("holes", 1));
    MDLPairValue hole = holder->findNextHoleFrom(0);
    EXPECT_EQ(hole.first, 2000);
    EXPECT_EQ(hole.second, 5000);
    // 5500 lies in the cached run [5000, 6000), so the next hole begins where that run ends.
    hole = holder->findNextHoleFrom(5500);
    EXPECT_EQ(hole.first, 6000);
    EXPECT_EQ(hole.second, 10000);
    EXPECT_EQ(readPattern(*holder, 0, 10000), 2000) << "the file up to the hole";
    // The list is rebuilt from 5000 onwards. Asking from 0 afterwards yields the hole at 6000, and
    // [2000, 5000) is no longer in it, so the list must not be taken as complete below the seek
    // position.
    holder->seek(5000, 1);
    hole = holder->findNextHoleFrom(0);
    EXPECT_EQ(hole.first, 6000) << "rebuilt from the seek position";
    EXPECT_EQ(readPattern(*holder, 5000, 10000), 1000);
    holder->disableFileCache();
    hole = holder->findNextHoleFrom(0);
    EXPECT_EQ(hole.first, -1) << "no hole list without the file cache";
    holder->release();
}

// The hole a download from an offset fills: the first one ending past the
// offset, from the offset itself when that lies inside it (a resumed or
// seeked download never fetches again what lies before the offset asked).
TEST_F(MDLStorageHolderTest, FindFromStartsInsideAHoleAtTheOffsetAsked) {
    MDLFileReadWrite* file = twoCachedRuns("findfrom");
    ASSERT_NE(file, nullptr);
    MDLHoleList holes;
    EXPECT_EQ(holes.findFrom(0, 10000).first, -1) << "not known before it is built";
    holes.build(file, 0, 10000, false);
    // The list holds its own copy of the ranges, so the file can be released as soon as build has
    // returned.
    mFiles->releaseFileReadWrite(file, true);
    ASSERT_EQ(holes.holes().size(), 2u); // [2000, 5000) and [6000, 10000)
    // Each row gives the offset asked and the hole expected from a resource of 10000 bytes. Beyond
    // the last hole the offset comes back with the size as end, so 12000 yields (12000, 10000),
    // and a caller must treat a start at or past the end as nothing to fetch.
    const struct {
        int64_t off;
        int64_t start, end;
    } rows[] = {
        {0, 2000, 5000},      // before the first hole
        {1999, 2000, 5000},
        {2000, 2000, 5000},   // at its start
        {2001, 2001, 5000},   // inside it
        {3500, 3500, 5000},
        {4999, 4999, 5000},   // its last byte
        {5000, 6000, 10000},  // at its end: the next hole
        {5500, 6000, 10000},  // in the cached run between
        {7000, 7000, 10000},  // inside the last hole
        {9999, 9999, 10000},
        {10000, 10000, 10000}, // past the last hole: the synced size
        {12000, 12000, 10000},
    };
    for (const auto& row : rows) {
        const MDLPairValue hole = holes.findFrom(row.off, 10000);
        EXPECT_EQ(hole.first, row.start) << "from " << row.off;
        EXPECT_EQ(hole.second, row.end) << "from " << row.off;
    }

    // Each holder asked from inside a hole answers from the offset asked.
    for (const Kind kind : {kLegacy, kV3, kV4}) {
        SCOPED_TRACE(kind);
        auto holder = start(kind, taskConfig("findfrom", 1));
        const MDLPairValue hole = holder->findNextHoleFrom(3000);
        EXPECT_EQ(hole.first, 3000);
        EXPECT_EQ(hole.second, 5000);
        holder->release();
    }
}

TEST_F(MDLStorageHolderTest, ACachedRunRightAfterAHoleIsReadFromTheFile) {
    // The file holds [0, 2000) and [5000, 6000); the task starts inside the
    // hole, so its hole list ends that hole exactly where the cached run begins.
    MDLFileReadWrite* file = twoCachedRuns("hole-end");
    ASSERT_NE(file, nullptr);
    mFiles->releaseFileReadWrite(file, true);
    auto holder = start(kLegacy, taskConfig("hole-end", 1, 3000));
    holder->startDownload(3000, 5000);
    ASSERT_EQ(writePattern(*holder, 3000, 2000), 2000) << "the hole, downloaded into the ring";
    // The ring covers [3000, 5000) and the file [5000, 6000), so the read yields 2000 + 1000
    // bytes. Treating 5000 as still part of the hole would end it after 2000.
    EXPECT_EQ(readPattern(*holder, 3000, 3000), 3000) << "the ring up to the hole's end, then the file from there";
    holder->stopDownload();
    holder->release();
}

TEST_F(MDLStorageHolderTest, AReaderPastARingWaitingForTheFileFindsNoDataAndNoError) {
    // The file holds [0, 2000) and [5000, 6000) of 10000. The hole between is
    // received in place and read before any commit writes it to the file:
    // the ring, read to the range's end, waits for that commit to close. The
    // reader goes on through the cached run to the next hole meanwhile.
    MDLFileReadWrite* file = twoCachedRuns("ring-closing");
    ASSERT_NE(file, nullptr);
    mFiles->releaseFileReadWrite(file, true);
    auto holder = start(kLegacy, taskConfig("ring-closing", 1));
    holder->startDownload(2000, 5000);
    ASSERT_EQ(fillPattern(*holder, 2000, 3000), 3000) << "the hole, received into the ring";
    EXPECT_EQ(readPattern(*holder, 0, 6000), 6000) << "the file, the ring to the hole's end, the file again";
    // Earlier reads may have raised the count already, so just the increase from here on is
    // checked.
    const int exhausted = mListener.exhaustedCount();
    Bytes got(1000);
    EXPECT_EQ(holder->readAt(got.data(), 1000, 6000), 0) << "the next hole: nothing yet";
    EXPECT_TRUE(mListener.errorList().empty()) << describe(mListener.errorList());
    EXPECT_GT(mListener.exhaustedCount(), exhausted) << "the task is told to fetch more";
    long long end = -1;
    // The waiting 3000 bytes start at 2000, hence the end of 5000. Storing them also closes the
    // ring, which the write offset of -1 shows.
    EXPECT_EQ(holder->commitWrites(&end), 3000);
    EXPECT_EQ(end, 5000);
    EXPECT_EQ(holder->queryStorageStateI(kStoStateWriteOff, nullptr), -1) << "the ring closed once written";
    holder->startDownload(6000, 10000);
    ASSERT_EQ(fillPattern(*holder, 6000, 4000), 4000);
    EXPECT_EQ(readPattern(*holder, 6000, 4000), 4000) << "the next hole from the ring";
    EXPECT_TRUE(mListener.errorList().empty()) << describe(mListener.errorList());
    holder->stopDownload();
    holder->release();
    // Opened again after the release, so this reads what was really stored, including the 4000
    // bytes that only the release wrote.
    file = mFiles->getFileReadWrite("ring-closing", nullptr, 1, false, 0, 0);
    ASSERT_NE(file, nullptr);
    Bytes cached(10000);
    EXPECT_EQ(file->read_l(cached.data(), 0, 10000), 10000);
    mFiles->releaseFileReadWrite(file, true);
    EXPECT_EQ(cached, pattern(0, 10000)) << "the cache file holds the resource";
}

TEST_F(MDLStorageHolderTest, CorruptedCachesAreDroppedAsEachKindDoes) {
    for (const Kind kind : {kLegacy, kV3, kV4}) {
        SCOPED_TRACE(kind);
        MDLTaskConfig config = taskConfig("bad" + std::to_string(kind), 1);
        config.centerPlayOption = 1;
        auto holder = start(kind, config);
        holder->startDownload(0, -1);
        writePattern(*holder, 0, 1000);
        holder->cacheCorrupted();
        // Switching the cache on again right after the corruption report shows which holders let
        // go for good: the legacy one and V3 stay without a file.
        holder->enableFileCache();
        switch (kind) {
        case kLegacy:
            EXPECT_EQ(static_cast<MDLStorageHolderLegacy&>(*holder).cacheFile(), nullptr) << "released for good";
            break;
        case kV3:
            EXPECT_EQ(static_cast<MDLStorageHolderLegacyV3&>(*holder).cacheFile(), nullptr);
            EXPECT_EQ(static_cast<MDLStorageHolderLegacyV3&>(*holder).bufferType(), -1) << "its buffer went too";
            break;
        case kV4:
            EXPECT_NE(static_cast<MDLStorageHolderLegacyV4&>(*holder).cacheFile(), nullptr) << "kept attached";
            break;
        }
        // Size and holes came from the cache that was dropped, so both are unknown again for each
        // kind, even for V4, which keeps its file attached.
        EXPECT_EQ(holder->getResourceSize(), 0);
        EXPECT_EQ(holder->findNextHoleFrom(0).first, -1);
        holder->release();
    }
}

TEST_F(MDLStorageHolderTest, V3UsesAFileWindowOnlyWithTheRangeAndAFile) {
    MDLTaskConfig config = taskConfig("v3", 1);
    config.centerPlayOption = 1;
    auto holder = start(kV3, config);
    auto& v3 = static_cast<MDLStorageHolderLegacyV3&>(*holder);
    holder->startDownload(0, -1);
    EXPECT_EQ(v3.bufferType(), MDLBuffer::kFileRing);
    EXPECT_EQ(holder->queryStorageStateI(kStoStateCapacity, nullptr), 8 * kMiB);
    // The writer offers 12 MiB in pieces of 1 MiB. Nothing is read meanwhile, so the window is
    // full after 8 pieces and the helper stops; the reader then finds just those 8 MiB.
    EXPECT_EQ(writePattern(*holder, 0, 12 * kMiB, kMiB), 8 * kMiB) << "no further ahead than the window";
    EXPECT_EQ(readPattern(*holder, 0, 12 * kMiB), 8 * kMiB);
    holder->release();

    MDLTaskConfig noFile = taskConfig("v3nofile", 1);
    noFile.centerPlayOption = 1;
    noFile.nd = 1; // no disk cache and nothing cached: no file
    auto plain = start(kV3, noFile);
    plain->startDownload(0, -1);
    // The same option without a file falls back to the plain ring, yet the capacity reported stays
    // at 8 MiB.
    EXPECT_EQ(static_cast<MDLStorageHolderLegacyV3&>(*plain).bufferType(), MDLBuffer::kRing);
    EXPECT_EQ(plain->queryStorageStateI(kStoStateCapacity, nullptr), 8192 * 1024);
    plain->release();
    EXPECT_FALSE(fileExists(dataPath("v3nofile")));
}

TEST_F(MDLStorageHolderTest, V4SkipsTheStateMutexForMemoryUnlessTold) {
    EXPECT_TRUE(static_cast<MDLStorageHolderLegacyV4&>(*make(kV4)).lockFree());
    // Set before the holder is created; the holder made one line earlier saw the default and
    // reports lockFree.
    IntSlot locked(config().tmp_sto_lock_ref, 0);
    auto holder = start(kV4, taskConfig("v4locked", 1));
    EXPECT_FALSE(static_cast<MDLStorageHolderLegacyV4&>(*holder).lockFree());
    holder->startDownload(0, -1);
    EXPECT_EQ(writePattern(*holder, 0, 100000), 100000);
    EXPECT_EQ(readPattern(*holder, 0, 100000), 100000);
    holder->release();
}

// A host that calls back into the loader from inside a notification must
// not find the holder's lock taken.
class CallingBackNotifyer : public com::xq::yqbkit::MDLNotifyer {
public:
    // Destroying a std::thread that is still joinable ends the program, so leftover callers are
    // joined even when a test stops early.
    ~CallingBackNotifyer() override { joinAll(); }
    void onNotifyInfo(int what, int, int, const char*) override {
        if (what != 3 || !holder) return;
        // From another thread: a lock still held by the notifying thread would block it.
        auto done = std::make_shared<std::promise<void>>();
        // The promise is shared with the new thread because this method may give up after the
        // timeout and return while that thread is still waiting for the lock.
        std::future<void> answer = done->get_future();
        // The thread works on a copy of the pointer, since the test sets the member back to null
        // while callers may still be running.
        MDLStorageHolder* target = holder;
        threads.emplace_back([target, done] {
            target->queryStorageStateI(kStoStateFileSize, nullptr);
            done->set_value();
        });
        // The notifying thread waits here inside the callback. If it held the holder's lock, the
        // query could not finish until this method returned, so the wait would time out and count
        // as blocked.
        if (answer.wait_for(std::chrono::seconds(10)) == std::future_status::ready) {
            ++answered;
        } else {
            ++blocked;
        }
    }
    // The callers that were blocked finish once the lock is free.
    void joinAll() {
        for (std::thread& thread : threads) thread.join();
        threads.clear();
    }
    MDLStorageHolder* holder = nullptr;
    std::atomic<int> answered{0};
    std::atomic<int> blocked{0};
    std::vector<std::thread> threads; // the notifying threads are the test's own, one at a time
};

TEST_F(MDLStorageHolderTest, CacheFileNotificationsComeAfterTheHolderLockIsReleased) {
    CallingBackNotifyer host;
    mFiles->setNotifyer_l(&host);
    for (const Kind kind : {kLegacy, kV3, kV4}) {
        SCOPED_TRACE(kind);
        MDLTaskConfig config = taskConfig("notify" + std::to_string(kind), 1);
        config.centerPlayOption = 1;
        auto holder = start(kind, config);
        host.holder = holder.get();
        // The size equals the amount written below, so the single write both makes progress and
        // completes the file.
        holder->setResourceSize(2000);
        holder->startDownload(0, -1);
        const int before = host.answered.load();
        EXPECT_EQ(writePattern(*holder, 0, 2000), 2000);
        holder->tryNotifyCacheEnd();
        EXPECT_GE(host.answered.load(), before + 2) << "progress and completion were reported";
        EXPECT_EQ(host.blocked.load(), 0);
        // The order matters: first no new caller may start, then the running ones are joined, and
        // then the holder they use is released.
        host.holder = nullptr;
        host.joinAll();
        holder->release();
    }
    // The notifyer is a local of this test and the file manager outlives it, so the pointer is
    // withdrawn.
    mFiles->setNotifyer_l(nullptr);
}

// --- a writer and a reader on a real cache file

TEST(MDLStorageHolderConcurrency, AWriterAndAReaderMeetInTheHolder) {
    TempDir temp;
    // The cache directory has to be set before the manager opens. Being declared after temp and
    // before files, it also goes after the manager and before the folder is removed.
    TextOverride dir(MDLConfigKey::cfg_cache_dir, temp.path());
    MDLFileManager files;
    ASSERT_EQ(files.open_l(), 0);
    MDLRingBufferPool pool(0);
    constexpr int64_t kTotal = 6 * kMiB;
    for (const Kind kind : {kLegacy, kV3, kV4}) {
        SCOPED_TRACE(kind);
        std::unique_ptr<MDLStorageHolder> holder;
        if (kind == kLegacy) holder.reset(new MDLStorageHolderLegacy(&files, &pool));
        if (kind == kV3) holder.reset(new MDLStorageHolderLegacyV3(&files, &pool));
        if (kind == kV4) holder.reset(new MDLStorageHolderLegacyV4(&files, &pool));
        RecordingListener listener;
        holder->setListener(&listener);
        MDLTaskConfig config = taskConfig("shared" + std::to_string(kind), 1);
        config.centerPlayOption = 1;
        holder->init(config);
        holder->setResourceSize(kTotal);
        holder->startDownload(0, kTotal);
        // Both loops give up after 60 seconds. The reader then has not reached the total and sets
        // failed, so a deadlock-like stall ends as a failed test.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::atomic<bool> failed{false};
        std::thread writer([&] {
            int64_t off = 0;
            while (off < kTotal && std::chrono::steady_clock::now() < deadline) {
                // 48 * 1024 is 12 * 4096, so pieces stay at 49152 bytes while they are taken
                // whole. Once the holder accepts part of one, the remainder shifts the following
                // sizes.
                const int64_t n = std::min<int64_t>(48 * 1024 + off % 4096, kTotal - off);
                Bytes bytes = pattern(off, static_cast<size_t>(n));
                const int taken = holder->writeAt(bytes.data(), static_cast<unsigned long>(n), off);
                if (taken < 0) {
                    failed = true;
                    return;
                }
                // Nothing taken means the buffer is full until the reader moves on; the same
                // offset is offered again.
                if (taken == 0) std::this_thread::yield();
                off += taken;
            }
        });
        std::thread reader([&] {
            int64_t off = 0;
            Bytes got(40000);
            while (off < kTotal && std::chrono::steady_clock::now() < deadline) {
                const int n = holder->readAt(got.data(), static_cast<unsigned long>(got.size()), off);
                if (n < 0) {
                    failed = true;
                    return;
                }
                if (n == 0) {
                    std::this_thread::yield();
                    continue;
                }
                if (Bytes(got.begin(), got.begin() + n) != pattern(off, static_cast<size_t>(n))) {
                    failed = true;
                    return;
                }
                off += n;
            }
            if (off != kTotal) failed = true;
        });
        // Both threads use locals of this round by reference, so they are joined before the checks
        // and the release.
        writer.join();
        reader.join();
        EXPECT_FALSE(failed.load());
        holder->stopDownload();
        EXPECT_TRUE(listener.errorList().empty());
        holder->release();
    }
    EXPECT_EQ(files.close_l(), 0);
}

// A receiver fills the ring in place, the task's queue writes it to the
// file and a reader reads it, each on its own thread; midway the server's
// size differs and the cache file goes while blocks are written.
TEST(MDLStorageHolderConcurrency, AReceiverAWriterAndAReaderMeetInTheRing) {
    TempDir temp;
    TextOverride dir(MDLConfigKey::cfg_cache_dir, temp.path());
    MDLFileManager files;
    ASSERT_EQ(files.open_l(), 0);
    MDLRingBufferPool pool(0);
    constexpr int64_t kTotal = 6 * kMiB;
    // The first run checks that the file ends up complete; the second removes the file halfway and
    // asks that the reader still gets every byte.
    for (const bool dropFile : {false, true}) {
        SCOPED_TRACE(dropFile);
        MDLStorageHolderLegacy holder(&files, &pool);
        RecordingListener listener;
        holder.setListener(&listener);
        holder.init(taskConfig(dropFile ? "ringdrop" : "ring", 1));
        holder.setResourceSize(kTotal);
        holder.startDownload(0, kTotal);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        auto late = [&] { return std::chrono::steady_clock::now() > deadline; };
        std::atomic<bool> failed{false};
        std::atomic<bool> received{false};
        std::thread receiver([&] {
            int64_t off = 0;
            while (off < kTotal && !late()) {
                MDLWriteSpan span = holder.reserveWrite(off, static_cast<int>(std::min<int64_t>(kTotal - off, 100000)));
                if (!span.data) {
                    // No seek happens in this test, so a refusal that does not ask to wait is an
                    // error, unlike in the seek tests below.
                    if (!span.wait) failed = true;
                    if (!span.wait) return;
                    continue;
                }
                const Bytes bytes = pattern(off, static_cast<size_t>(span.len));
                std::memcpy(span.data, bytes.data(), bytes.size());
                if (holder.fillWrite(span, span.len) != span.len) {
                    failed = true;
                    return;
                }
                off += span.len;
                // True for the one span that crosses 3 MiB: its end is at or past the middle and
                // its start before it. The size grows by 1 byte, which is enough to make the
                // holder drop the file while the other thread may be storing a block.
                if (dropFile && off >= kTotal / 2 && off - span.len < kTotal / 2) holder.setResourceSize(kTotal + 1);
            }
            received = true;
        });
        std::thread writer([&] {
            while (!late()) {
                // Read before the commit on purpose. If the receiver had finished by then and the
                // commit finds nothing, nothing can follow; checked afterwards, a span filled in
                // between could be left behind.
                const bool last = received.load();
                long long end = 0;
                if (holder.commitWrites(&end) == 0) {
                    if (last) return;
                    std::this_thread::yield();
                }
            }
        });
        int64_t off = 0;
        Bytes got(70000);
        // The reader is the test thread itself, and failed ends its loop early when the receiver
        // has given up.
        while (off < kTotal && !late() && !failed) {
            const int n = holder.readAt(got.data(), static_cast<unsigned long>(got.size()), off);
            if (n == 0) {
                std::this_thread::yield();
                continue;
            }
            ASSERT_GT(n, 0);
            ASSERT_TRUE(Bytes(got.begin(), got.begin() + n) == pattern(off, static_cast<size_t>(n))) << "at " << off;
            off += n;
        }
        receiver.join();
        writer.join();
        EXPECT_FALSE(failed.load());
        EXPECT_EQ(off, kTotal);
        if (!dropFile) {
            // The writer leaves only after a commit that found nothing following the last fill, so
            // the file is complete once it has been joined.
            EXPECT_EQ(holder.findNextEmptyPosition(0), kTotal);
            EXPECT_TRUE(fileBytes(holder, 0, kTotal) == pattern(0, static_cast<size_t>(kTotal)));
        } else {
            EXPECT_EQ(holder.cacheFile(), nullptr) << "the cache file went with the changed size";
        }
        holder.stopDownload();
        EXPECT_TRUE(listener.errorList().empty());
        holder.release();
    }
    EXPECT_EQ(files.close_l(), 0);
}

// A play task's legacy holder over a cache directory of its own, for the
// tests with threads.
struct HolderOnDisk {
    explicit HolderOnDisk(const char* key) : dir(MDLConfigKey::cfg_cache_dir, temp.path()) {
        // Fatal gtest assertions cannot be used in a constructor, so the result is kept for the
        // test to assert. The manager has to be open before init looks for the cache file.
        opened = files.open_l() == 0;
        holder.setListener(&listener);
        holder.init(taskConfig(key, 1));
    }
    // Members are built in this order and destroyed in reverse: the folder exists before the
    // override names it, and the holder goes before the listener, pool and manager it points to.
    TempDir temp;
    TextOverride dir;
    MDLFileManager files;
    MDLRingBufferPool pool{0};
    RecordingListener listener;
    MDLStorageHolderLegacy holder{&files, &pool};
    bool opened = false;
};

// Seeks that reset the ring while a receiver fills it, the task's queue
// writes it and a reader reads it: every byte the holder took reaches the
// cache file, those filled just before the reset too.
TEST(MDLStorageHolderConcurrency, EveryByteTakenBeforeASeekReachesTheFile) {
    HolderOnDisk disk("seeks");
    ASSERT_TRUE(disk.opened);
    MDLStorageHolderLegacy& holder = disk.holder;
    // Rounds of 2 MiB lie end to end, so round 3 uses [6 MiB, 8 MiB), and no round can pass on
    // bytes stored by an earlier one.
    constexpr int64_t kRound = 2 * kMiB;
    constexpr int kRounds = 100;
    holder.setResourceSize(kRound * kRounds);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto late = [&] { return std::chrono::steady_clock::now() > deadline; };
    for (int round = 0; round < kRounds && !late(); ++round) {
        SCOPED_TRACE(round);
        const int64_t start = round * kRound;
        holder.seek(start, 1);
        holder.startDownload(start, start + kRound);
        std::atomic<bool> stop{false};
        std::atomic<int64_t> taken{0};
        std::atomic<bool> badRead{false};
        std::thread receiver([&] {
            int64_t off = start;
            while (!late()) {
                // Small spans of 1024 bytes give many reservations per round, and so more chances
                // for the seek to land between a reservation and its fill.
                MDLWriteSpan span = holder.reserveWrite(off, 1024);
                if (!span.data) {
                    if (span.wait) continue;
                    return; // the seek ended the range
                }
                const Bytes bytes = pattern(off, static_cast<size_t>(span.len));
                std::memcpy(span.data, bytes.data(), bytes.size());
                const int n = holder.fillWrite(span, span.len);
                // The seek may have reset the ring after the reservation. The holder then did not
                // take these bytes, and they are not counted.
                if (n <= 0) return;
                off += n;
                // Raised after fillWrite has accepted the bytes, so the count never includes
                // something the holder may still turn down.
                taken = off - start;
            }
        });
        std::thread writer([&] {
            while (!stop && !late()) {
                if (holder.commitWrites(nullptr) == 0) std::this_thread::yield();
            }
        });
        std::thread reader([&] {
            int64_t off = start;
            Bytes got(50000);
            // Up to the range's end: the last round's is the resource's end.
            while (!stop && !late() && off < start + kRound) {
                const int n = holder.readAt(got.data(), static_cast<unsigned long>(got.size()), off);
                if (n <= 0) {
                    std::this_thread::yield();
                    continue;
                }
                if (Bytes(got.begin(), got.begin() + n) != pattern(off, static_cast<size_t>(n))) badRead = true;
                off += n;
            }
        });
        // Some bytes first, then the reset while all three run.
        while (taken.load() < kMiB / 4 && !late()) std::this_thread::yield();
        // At least 256 KiB have been taken by now, and some may be in the ring only. The seek goes
        // to the middle of the range and resets the ring under the three threads.
        holder.seek(start + kRound / 2, 1);
        // The receiver ends by itself, as the seek closed its range. The other two run until stop
        // is set, so it has to be set before they are joined.
        receiver.join();
        stop = true;
        writer.join();
        reader.join();
        EXPECT_FALSE(badRead.load());
        const int64_t n = taken.load();
        // No commit is made after the join: with the receiver gone, the file must hold the whole
        // taken run already.
        EXPECT_TRUE(fileBytes(holder, start, n) == pattern(start, static_cast<size_t>(n))) << n << " bytes taken";
    }
    EXPECT_TRUE(disk.listener.errorList().empty()) << describe(disk.listener.errorList());
    holder.release();
    EXPECT_EQ(disk.files.close_l(), 0);
}

// Bytes that differ wherever they are moved by a whole block (the pattern
// repeats every 128 KiB).
Bytes mixed(int64_t off, size_t n) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) {
        uint64_t x = static_cast<uint64_t>(off) + i;
        // The shift folds high bits of the offset into low ones, and the multiplication, which
        // wraps as unsigned arithmetic does, carries them up to the top byte used next. The value
        // depends on the absolute offset alone, so any slice can be recomputed.
        x = (x ^ (x >> 17)) * 0x9E3779B97F4A7C15ULL;
        out[i] = static_cast<uint8_t>(x >> 56);
    }
    return out;
}

// The cache file written behind a fast reader: the receiver runs ahead of
// the file by more than the ring while the reader keeps up, and a seek in
// the middle still finds every byte taken before it in the file.
TEST(MDLStorageHolderConcurrency, AWriterSlowerThanTheReaderStoresEveryByteAcrossASeek) {
    HolderOnDisk disk("behind");
    ASSERT_TRUE(disk.opened);
    MDLStorageHolderLegacy& holder = disk.holder;
    constexpr int64_t kTotal = 12 * kMiB;
    holder.setResourceSize(kTotal);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto late = [&] { return std::chrono::steady_clock::now() > deadline; };
    // Two ranges: from 0 until a seek, then, as a task does, from the first
    // byte at or after the seek's offset that the file lacks, to the end.
    int64_t readFrom = 0;
    // Where the download of the current range begins. In the second range it can lie past
    // readFrom; the reader then gets the bytes between the two from the file.
    int64_t first = 0;
    for (int range = 0; range < 2 && !late(); ++range) {
        SCOPED_TRACE(range);
        holder.startDownload(first, kTotal);
        // These counters hold absolute offsets and start at first, so their difference, the lead
        // over the file, starts at 0.
        std::atomic<int64_t> received{first};
        std::atomic<int64_t> stored{first};
        std::atomic<int64_t> maxLead{0};
        std::atomic<bool> seeking{false};
        std::atomic<bool> stop{false};
        std::atomic<bool> badRead{false};
        std::thread receiver([&] {
            int64_t off = first;
            while (off < kTotal && !late()) {
                MDLWriteSpan span = holder.reserveWrite(off, 65536);
                if (!span.data) {
                    if (span.wait) continue;
                    return; // the seek ended the range
                }
                const Bytes bytes = mixed(off, static_cast<size_t>(span.len));
                std::memcpy(span.data, bytes.data(), bytes.size());
                const int n = holder.fillWrite(span, span.len);
                if (n <= 0) return;
                off += n;
                received = off;
            }
        });
        std::thread writer([&] {
            // Nothing stored until the receiver is three ring capacities
            // ahead, and a while more; then slowly.
            while (received.load() - first < 3 * kMiB && !stop && !late()) std::this_thread::yield();
            // The wait above ends at 3 MiB; the pause lets the receiver run on until the holder
            // makes it wait, so that the upper limit is tested too.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            while (!stop && !late()) {
                // The lead over the file, taken where only this thread has
                // stored anything: before its next store, and not once the
                // seek stores too (a value read before the seek began counts).
                if (!seeking) {
                    const int64_t now = received.load();
                    // Checked a second time because the seek may begin between the first check and
                    // the load. It stores bytes that stored does not show, and the lead would look
                    // larger than it was.
                    if (!seeking) maxLead = std::max(maxLead.load(), now - stored.load());
                }
                long long end = 0;
                if (holder.commitWrites(&end) == 0) {
                    std::this_thread::yield();
                    continue;
                }
                stored = end;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        int64_t off = readFrom;
        Bytes got(100000);
        // In the first range the reader stops at 5 MiB of 12, so the receiver is still at work
        // when the seek comes.
        const int64_t until = range == 0 ? 5 * kMiB : kTotal;
        while (off < until && !late()) {
            const int n =
                holder.readAt(got.data(), static_cast<unsigned long>(std::min<int64_t>(100000, until - off)), off);
            if (n <= 0) {
                std::this_thread::yield();
                continue;
            }
            if (Bytes(got.begin(), got.begin() + n) != mixed(off, static_cast<size_t>(n))) badRead = true;
            off += n;
        }
        EXPECT_EQ(off, until);
        if (range == 0) {
            // A seek past what the reader has, while the file lags behind.
            readFrom = off + kMiB / 2;
            // Set before the seek starts to store, so the writer stops measuring in time.
            seeking = true;
            holder.seek(readFrom, 1);
        }
        receiver.join();
        stop = true;
        writer.join();
        EXPECT_FALSE(badRead.load());
        EXPECT_GT(maxLead.load(), 2 * kMiB) << "the receiver ran ahead of the file by more than the ring";
        // 4 MiB are the 1 MiB ring plus 3 MiB of bytes read but not yet stored, the same limit the
        // single-threaded full ring test finds.
        EXPECT_LE(maxLead.load(), 4 * kMiB) << "but no further than the ring and the write-behind depth";
        // The seek stored what the first range took; the second is stored by
        // the task's last commits.
        while (holder.commitWrites(nullptr) > 0) {
        }
        const int64_t taken = received.load() - first;
        EXPECT_TRUE(fileBytes(holder, first, taken) == mixed(first, static_cast<size_t>(taken)))
            << taken << " bytes taken";
        // The file has the first range up to received. Were that 5.2 MiB, the next download would
        // start at the seek target of 5.5 MiB; were it 6 MiB, it would start there and fetch
        // nothing twice.
        first = std::max(readFrom, received.load());
    }
    // Asked from the seek target, since bytes between the end of the first range and that target
    // may never have been downloaded.
    EXPECT_EQ(holder.findNextEmptyPosition(readFrom), kTotal);
    holder.release();
    EXPECT_TRUE(disk.listener.errorList().empty()) << describe(disk.listener.errorList());
    EXPECT_EQ(disk.files.close_l(), 0);
}

} // namespace
