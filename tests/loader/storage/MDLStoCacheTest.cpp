// Memory blocks, the block pool and the storage caches.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "StoCacheTestUtil.h"
#include "loader/storage/cache/MDLStoCacheSharedPD.h"
#include "loader/storage/file/MDLStorageStatistics.h"

using namespace com::xq::zvm::mdlv2;
using zvtest::FakeOwner;
using zvtest::FakeStoHost;
using zvtest::pattern;
using zvtest::PoolScope;
using zvtest::SeamFile;
using zvtest::SeamFileManager;
using zvtest::TempDir;

namespace {

using Bytes = std::vector<uint8_t>;
using Slices = std::vector<std::pair<int, int>>;
constexpr int kPiece = kStoPieceSize;

// RangePair entries are a start and a size, not a start and an end: bytes [100, 300) come out as
// {100, 200}. The expected tables below use the same form.
Slices slicesOf(MDLStoBlock& block) {
    std::vector<RangePair> raw;
    block.getAllSlice(raw);
    Slices out;
    for (const RangePair& r : raw) out.emplace_back(r.first, r.second);
    return out;
}

// Writes the half-open range [from, to) with the pattern taken at the same offset, so any later
// read at offset n can be compared with pattern(n, length). The flag that write sets is dropped;
// tests that need it call write themselves.
int writeRange(MDLStoBlock& block, int from, int to) {
    const Bytes data = pattern(from, static_cast<size_t>(to - from));
    bool unflushed = false;
    return block.write(data.data(), to - from, from, unflushed);
}

// --- blocks

TEST(MDLStoBlockTest, SlicesMergeWhenTheyTouch) {
    PoolScope scope;
    MDLStoBlockImp block(kPiece);
    struct Step {
        int from, to;
        Slices expected;
    };
    // Each step builds on the one before. The second touches the first at 200, so {100, 100} grows
    // to {100, 200}. The third leaves [50, 100) empty and stays apart. The fourth fills that gap,
    // touches both neighbours and leaves one slice of 300 bytes.
    const Step steps[] = {
        {100, 200, {{100, 100}}},
        {200, 300, {{100, 200}}},
        {0, 50, {{0, 50}, {100, 200}}},
        {50, 100, {{0, 300}}},
    };
    for (const Step& step : steps) {
        EXPECT_EQ(writeRange(block, step.from, step.to), step.to - step.from);
        EXPECT_EQ(slicesOf(block), step.expected) << "after [" << step.from << ", " << step.to << ")";
    }
    Bytes got(1000);
    EXPECT_EQ(block.read(got.data(), 1000, 0), 300);
    got.resize(300);
    EXPECT_EQ(got, pattern(0, 300));
    bool unflushed = false;
    const Bytes data(10, 1);
    // An offset equal to the capacity and a length of zero are both refused with -1, not answered
    // with a count of 0.
    EXPECT_EQ(block.write(data.data(), 10, kPiece, unflushed), -1);
    EXPECT_EQ(block.write(data.data(), 0, 0, unflushed), -1);
}

TEST(MDLStoBlockTest, ReadStopsAtTheSliceEnd) {
    PoolScope scope;
    MDLStoBlockImp block(1000);
    writeRange(block, 0, 100);
    writeRange(block, 150, 300);
    Bytes got(1000);
    // 1000 bytes are asked for, but the slice ends at 100, so 50 come back even though more bytes
    // are stored from 150 on. A caller has to ask again behind the gap.
    EXPECT_EQ(block.read(got.data(), 1000, 50), 50);
    // Offset 120 lies in the gap [100, 150). That is a valid offset with nothing stored, so the
    // answer is 0 and not -1.
    EXPECT_EQ(block.read(got.data(), 1000, 120), 0);
    // getBufferLen counts from the offset to the end of its slice: 300 - 160 = 140.
    EXPECT_EQ(block.getBufferLen(160), 140);
}

TEST(MDLStoBlockTest, FinishedFromBaseToEndAndFlushState) {
    PoolScope scope;
    MDLStoBlockImp block(1000);
    // With the base at 400, the bytes [400, 1000) are enough for a finished block; the empty [0,
    // 400) does not count against it.
    block.setBaseOff(400);
    writeRange(block, 400, 1000);
    EXPECT_TRUE(block.getFinished());
    std::vector<RangePair> slices;
    block.getAllSlice(slices);
    // setFlushed takes the slices that were written out, and the block compares them with what it
    // holds now. Here nothing changed in between, so the block counts as flushed.
    block.setFlushed(true, slices);
    EXPECT_TRUE(block.getFlushed());
    // Bytes below the base with a gap: unfinished and no longer flushed.
    bool unflushed = false;
    const Bytes data(10, 7);
    // Adds [100, 110), below the base and apart from the slice at 400. The block has to give up
    // both states: there is now a gap before its end, and it holds bytes that no flush has
    // covered.
    block.write(data.data(), 10, 100, unflushed);
    EXPECT_TRUE(unflushed);
    EXPECT_FALSE(block.getFinished());
    EXPECT_FALSE(block.getFlushed());
    // A flush that took the slices before another write leaves it unflushed.
    block.getAllSlice(slices);
    // This write lands after the slices were taken. Were the block marked flushed from the old
    // list, the bytes [0, 50) would count as saved without having been written out.
    writeRange(block, 0, 50);
    block.setFlushed(true, slices);
    EXPECT_FALSE(block.getFlushed());
}

// Offsets and lengths at the block's edges: the last byte is in, the
// capacity and anything negative or empty is refused.
TEST(MDLStoBlockTest, OffsetsAndLengthsAtTheEdges) {
    PoolScope scope;
    constexpr int kCap = 1000;
    MDLStoBlockImp block(kCap);
    // Shared by both tables below: written is the result expected from write in the first table
    // and from read in the second.
    struct Case {
        const char* name;
        int off, len;
        int written; // -1: refused
    };
    // The rows run in order on one block. The last byte gives {999, 1}; the clipped write at 990
    // stores 10 of its 50 bytes, overlaps that slice and merges with it into {990, 10}. The
    // refused rows must leave no trace, so {0, 1} and {990, 10} remain.
    const Case writes[] = {
        {"the last byte", kCap - 1, 1, 1},
        {"past the end: clipped", kCap - 10, 50, 10},
        {"at the capacity", kCap, 1, -1},
        {"a negative offset", -1, 5, -1},
        {"no length", 0, 0, -1},
        {"a negative length", 0, -3, -1},
        {"the first byte", 0, 1, 1},
    };
    const Bytes data = pattern(0, 100);
    for (const Case& c : writes) {
        bool unflushed = false;
        EXPECT_EQ(block.write(data.data(), c.len, c.off, unflushed), c.written) << c.name;
    }
    EXPECT_EQ(slicesOf(block), (Slices{{0, 1}, {kCap - 10, 10}}));
    bool unflushed = false;
    EXPECT_EQ(block.write(nullptr, 5, 0, unflushed), -1) << "no bytes";

    // Reads tell two kinds of nothing apart: offset 989 is inside the block but holds no byte,
    // which gives 0, while an offset outside the block or an empty length gives -1. The last row
    // asks for 5 bytes and gets 1, as the slice at 0 is one byte long.
    const Case reads[] = {
        {"the last byte", kCap - 1, 10, 1},
        {"the first stored byte of the tail", kCap - 10, 100, 10},
        {"one before the tail", kCap - 11, 5, 0},
        {"at the capacity", kCap, 1, -1},
        {"a negative offset", -1, 1, -1},
        {"no length", 0, 0, -1},
        {"the first byte", 0, 5, 1},
    };
    for (const Case& c : reads) {
        Bytes got(200);
        EXPECT_EQ(block.read(got.data(), c.len, c.off), c.written) << c.name;
    }
    EXPECT_EQ(block.read(nullptr, 1, 0), -1) << "nowhere to copy";

    // The lookups: nothing at or past the capacity, the slice holding an
    // offset, the first slice from an offset on.
    int size = -1, sliceOff = -1;
    EXPECT_EQ(block.getBufferLen(kCap), 0);
    EXPECT_EQ(block.getBufferLen(kCap - 1), 1);
    EXPECT_EQ(block.getBufferLen(kCap - 11), 0);
    EXPECT_EQ(block.getLocatedSlice(kCap, size, sliceOff), nullptr);
    EXPECT_EQ(block.getFollowSlice(kCap, size, sliceOff), nullptr);
    EXPECT_EQ(block.getLocatedSlice(kCap - 11, size, sliceOff), nullptr);
    ASSERT_NE(block.getLocatedSlice(kCap - 1, size, sliceOff), nullptr);
    EXPECT_EQ(sliceOff, kCap - 10);
    EXPECT_EQ(size, 10);
    // The search from offset 1 passes over the slice {0, 1}, which starts before it, and finds the
    // one at 990.
    ASSERT_NE(block.getFollowSlice(1, size, sliceOff), nullptr);
    EXPECT_EQ(sliceOff, kCap - 10);
    ASSERT_NE(block.getFollowSlice(kCap - 10, size, sliceOff), nullptr) << "a slice starting at the offset";
    EXPECT_EQ(sliceOff, kCap - 10);
    // Offset 991 lies inside the slice at 990, so getLocatedSlice would be the call to find it.
    // getFollowSlice goes by where a slice starts, and none starts at 991 or later.
    EXPECT_EQ(block.getFollowSlice(kCap - 9, size, sliceOff), nullptr) << "no slice starts later";
}

// A slice state given from outside (a piece read back from the file): the
// block is finished when the slice reaches its end, from the slice's start.
TEST(MDLStoBlockTest, AGivenSliceStateIsFinishedWhenItReachesTheEnd) {
    PoolScope scope;
    struct Case {
        int off, size;
        bool finished;
        Slices slices;
    };
    // What decides is whether off + size reaches 1000: 400 + 600 does, 400 + 599 = 999 does not.
    // With {1000, 0} the end is reached without a single byte, so the block is finished and yet
    // lists no slice.
    const Case cases[] = {
        {0, 1000, true, {{0, 1000}}},
        {0, 999, false, {{0, 999}}},
        {400, 600, true, {{400, 600}}},
        {400, 599, false, {{400, 599}}},
        {1000, 0, true, {}},
        {0, 0, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.off << "+" << c.size);
        MDLStoBlockImp block(1000);
        writeRange(block, 0, 10); // replaced
        // The given state replaces the old one instead of being merged into it; otherwise the ten
        // bytes written above would show up as an extra slice {0, 10} in the rows that start at
        // 400.
        EXPECT_EQ(block.initSliceState(c.off, c.size), 0);
        EXPECT_EQ(block.getFinished(), c.finished);
        EXPECT_EQ(slicesOf(block), c.slices);
    }
}

// --- pool

class CountingObserver : public MDLStoBlockPoolObserver {
public:
    // Plain counters without a lock: the tests compare them right after the pool call that should
    // have raised the notice, on the same thread.
    void onBlocksAvailable() override { ++available; }
    void onBlocksExhaust() override { ++exhausted; }
    int available = 0;
    int exhausted = 0;
};

TEST(MDLStoBlockPoolTest, InvalidSizesGiveNoBlock) {
    PoolScope scope;
    MDLStoBlockPool* pool = MDLStoBlockPool::instance();
    // The largest block is one full piece. One byte more is refused just like zero and negative
    // sizes, with a null pointer that the caller has to check.
    for (int size : {0, -1, kPiece + 1}) EXPECT_EQ(pool->getBlock(size), nullptr) << size;
}

TEST(MDLStoBlockPoolTest, ExhaustionAndAvailabilityOncePerTransition) {
    // Room for one full piece and one block of 100000 bytes. Once both are handed out, the next
    // request for a piece must fail.
    PoolScope scope(kPiece + 100000);
    MDLStoBlockPool* pool = MDLStoBlockPool::instance();
    CountingObserver observer;
    pool->registerObserver(&observer);
    // If the second registration were kept as well, the first exhaustion would be counted twice
    // and the check against cycle would fail.
    pool->registerObserver(&observer); // no duplicate
    for (int cycle = 1; cycle <= 2; ++cycle) {
        auto a = pool->getBlock(kPiece);
        auto b = pool->getBlock(100000);
        ASSERT_TRUE(a);
        ASSERT_TRUE(b);
        EXPECT_EQ(pool->getBlock(kPiece), nullptr);
        // The second refusal in a row must not raise a second notice: exhausted goes up by one per
        // cycle, although two requests fail in each.
        EXPECT_EQ(pool->getBlock(kPiece), nullptr);
        EXPECT_EQ(observer.exhausted, cycle);
        EXPECT_EQ(observer.available, cycle - 1);
        // A last piece never enters the free list; its destruction returns memory.
        pool->releaseBlock(b);
        // releaseBlock leaves b pointing at the block, so the block lives until this reset. Its
        // destruction gives the 100000 bytes back, and that ends the exhausted state and raises
        // the notice.
        b.reset();
        EXPECT_EQ(observer.available, cycle);
        pool->releaseBlock(a);
        a.reset();
        // The second cycle needs the whole limit again, so whatever the free list may hold is
        // dropped here.
        pool->releaseAllFreeBlocks();
    }
    EXPECT_EQ(observer.available, 2);
    pool->unRegisterObserver(&observer);
}

TEST(MDLStoBlockPoolTest, FullBlocksAreRecycledWithoutRecount) {
    PoolScope scope;
    MDLStoBlockPool* pool = MDLStoBlockPool::instance();
    auto block = pool->getBlock(kPiece);
    ASSERT_TRUE(block);
    writeRange(*block, 0, 10);
    // Kept just to compare addresses later. It must not be dereferenced after the block is given
    // back, since it does not keep the block alive.
    MDLStoBlock* raw = block.get();
    const int64_t counted = pool->curBlocksSize();
    // The pointer is moved in so that the pool becomes the last holder; a block somebody else
    // still holds is not put in the free list.
    pool->releaseBlock(std::move(block));
    // In this counting mode a block in the free list stays in the count. Giving it back takes
    // nothing off, and handing it out again adds nothing.
    EXPECT_EQ(pool->curBlocksSize(), counted);
    EXPECT_EQ(pool->curFreeBlocksSize(), kPiece);
    auto again = pool->getBlock(kPiece);
    EXPECT_EQ(again.get(), raw);
    // A recycled block must come back with no slices, or the ten bytes of its former user would
    // pass for data of the new one.
    EXPECT_TRUE(slicesOf(*again).empty());
    EXPECT_EQ(pool->curBlocksSize(), counted);
}

// A block that a reader or writer still holds is never handed out again:
// the holder would copy another piece's bytes or land its own in it.
TEST(MDLStoBlockPoolTest, ABlockStillHeldIsNotRecycled) {
    PoolScope scope;
    MDLStoBlockPool* pool = MDLStoBlockPool::instance();
    std::shared_ptr<MDLStoBlock> block = pool->getBlock(kPiece);
    ASSERT_TRUE(block);
    std::shared_ptr<MDLStoBlock> writer = block; // a writer between finding the block and writing
    // Taken while one block is out. The second hand-out below adds a piece and the destruction of
    // the first block takes one off, so the count ends at this value again.
    const int64_t before = pool->curBlocksSize();
    pool->releaseBlock(std::move(block));
    // Two pointers share the block at the time of release, so it is not listed. The next getBlock
    // has to supply a different one.
    EXPECT_EQ(pool->curFreeBlocksSize(), 0);
    std::shared_ptr<MDLStoBlock> other = pool->getBlock(kPiece);
    ASSERT_TRUE(other);
    EXPECT_NE(other.get(), writer.get());
    bool unflushed = false;
    const Bytes mine = pattern(0, 1000);
    ASSERT_EQ(writer->write(mine.data(), 1000, 0, unflushed), 1000);
    EXPECT_TRUE(slicesOf(*other).empty()) << "the late write stays in its own block";
    writer.reset(); // its last user: destroyed, not listed
    EXPECT_EQ(pool->curBlocksSize(), before);
    EXPECT_EQ(pool->curFreeBlocksSize(), 0);
    pool->releaseBlock(std::move(other));
    EXPECT_EQ(pool->curFreeBlocksSize(), kPiece) << "the last holder's block is recycled";
}

// The free list takes full pieces while they fit in its byte limit, the
// limit included; a piece beyond it is destroyed.
TEST(MDLStoBlockPoolTest, TheFreeListHoldsPiecesUpToItsLimit) {
    struct Case {
        int64_t limit;
        int64_t listed; // of three pieces given back
    };
    const int64_t p = kPiece;
    // Pieces come back one at a time, and the third would bring the list to 3 * p. That fits a
    // limit of exactly 3 * p but not 3 * p - 1, where two stay listed and one is destroyed. With a
    // limit of 0 nothing is listed.
    const Case cases[] = {{2 * p, 2}, {2 * p + p / 2, 2}, {3 * p - 1, 2}, {3 * p, 3}, {0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        PoolScope scope;
        MDLStoBlockPool* pool = MDLStoBlockPool::instance();
        // The maximum sits ten pieces above what is already counted, so the three requests cannot
        // run into it and the free list limit is the one thing that varies.
        pool->configure(pool->curBlocksSize() + 10 * p, c.limit, false, 0);
        std::vector<std::shared_ptr<MDLStoBlock>> blocks;
        for (int i = 0; i < 3; ++i) blocks.push_back(pool->getBlock(kPiece));
        const int64_t counted = pool->curBlocksSize();
        for (auto& block : blocks) pool->releaseBlock(std::move(block));
        EXPECT_EQ(pool->curFreeBlocksSize(), c.listed * p);
        // Listed pieces stay in the count and destroyed ones leave it. With a limit of 2 * p, two
        // of three are listed and the count drops by (3 - 2) * p, one piece.
        EXPECT_EQ(pool->curBlocksSize(), counted - (3 - c.listed) * p) << "the others were destroyed";
        EXPECT_EQ(pool->getTotaMemSize(), pool->curBlocksSize() + pool->curFreeBlocksSize());
    }
}

// Counting blocks in use only: a block enters the count when handed out and
// leaves it when given back, whether listed as free or destroyed.
TEST(MDLStoBlockPoolTest, CountingInUseOnlyFollowsHandOutAndGiveBack) {
    // The second argument turns on counting of blocks in use only. A listed piece is then out of
    // the count, unlike in FullBlocksAreRecycledWithoutRecount, where it stays in.
    PoolScope scope(10 * static_cast<int64_t>(kPiece), true);
    MDLStoBlockPool* pool = MDLStoBlockPool::instance();
    const int64_t base = pool->curBlocksSize();
    auto piece = pool->getBlock(kPiece);
    auto small = pool->getBlock(100);
    ASSERT_TRUE(piece);
    ASSERT_TRUE(small);
    EXPECT_EQ(pool->curBlocksSize(), base + kPiece + 100);
    pool->releaseBlock(std::move(piece)); // listed as free: out of the count
    EXPECT_EQ(pool->curBlocksSize(), base + 100);
    EXPECT_EQ(pool->curFreeBlocksSize(), kPiece);
    pool->releaseBlock(std::move(small)); // destroyed: out of the count once
    EXPECT_EQ(pool->curBlocksSize(), base);
    auto again = pool->getBlock(kPiece); // from the free list: counted again
    EXPECT_EQ(pool->curBlocksSize(), base + kPiece);
    EXPECT_EQ(pool->curFreeBlocksSize(), 0);
    pool->releaseBlock(std::move(again));
    EXPECT_EQ(pool->curBlocksSize(), base);
}

// Memory is sufficient while the counted bytes stay below half the maximum.
TEST(MDLStoBlockPoolTest, MemoryIsSufficientBelowHalfTheMaximum) {
    PoolScope scope;
    MDLStoBlockPool* pool = MDLStoBlockPool::instance();
    const int64_t base = pool->curBlocksSize();
    // Half of this maximum is base + kPiece. A block of kPiece - 1 bytes leaves the count one byte
    // under it; a full piece lands exactly on it, which is no longer sufficient.
    pool->configure(2 * (base + kPiece), 5242880, false, 0);
    EXPECT_TRUE(pool->isMemSufficient());
    {
        auto below = pool->getBlock(kPiece - 1);
        ASSERT_TRUE(below);
        EXPECT_TRUE(pool->isMemSufficient()) << "one byte below half";
    }
    {
        auto half = pool->getBlock(kPiece);
        ASSERT_TRUE(half);
        EXPECT_FALSE(pool->isMemSufficient()) << "exactly half";
    }
    // Both blocks simply went out of scope without releaseBlock. They were destroyed rather than
    // listed, so the count is back at base.
    EXPECT_TRUE(pool->isMemSufficient());
}

TEST(MDLStoBlockPoolTest, DiskDisabledWarnsBeforeTheLimit) {
    // The third argument marks the disk as disabled. Two pieces out of a limit of margin plus one
    // piece leave the margin less one piece, so the notice is due while the pool can still hand
    // out blocks.
    PoolScope scope(kStoEarlyExhaustMargin + kPiece, false, 1);
    MDLStoBlockPool* pool = MDLStoBlockPool::instance();
    CountingObserver observer;
    pool->registerObserver(&observer);
    auto first = pool->getBlock(kPiece);
    auto second = pool->getBlock(kPiece);
    EXPECT_TRUE(first);
    EXPECT_TRUE(second); // handed out, but exhaustion is reported
    EXPECT_EQ(observer.exhausted, 1);
    pool->unRegisterObserver(&observer);
}

// --- direct cache

TEST(MDLStoCacheDirectTest, WithoutFileNothingIsStored) {
    MDLStoCacheDirect cache("key", 3, nullptr);
    EXPECT_EQ(cache.open("", false, 3, 0, 0, 0, "", 0, 0), -1);
    const Bytes data(10, 1);
    Bytes got(10);
    // Without a file the direct cache has nowhere to put bytes. It reports 0 taken and 0 read, not
    // an error, while open and the hole and range queries answer -1.
    EXPECT_EQ(cache.write(data.data(), 10, 0), 0);
    EXPECT_EQ(cache.read(got.data(), 10, 0), 0);
    int64_t start = 0, end = 0;
    EXPECT_EQ(cache.getNextHole(0, start, end, 0), -1);
    EXPECT_TRUE(cache.isFileInvalid());
    // With nothing cached, the end offset is the very offset asked about.
    EXPECT_EQ(cache.stoGetCacheEndOff(77), 77);
    std::vector<MDLPairValue> ranges;
    EXPECT_EQ(cache.queryDiskRanges(ranges), -1);
    EXPECT_TRUE(ranges.empty());
}

TEST(MDLStoCacheDirectTest, SizeMismatchDetachesFileAndCountersReset) {
    TempDir dir;
    SeamFileManager manager(dir.path());
    MDLStoCacheDirect cache("key", 3, &manager);
    ASSERT_EQ(cache.open(dir.path().c_str(), true, 3, 0, 0, 0, "", 0, 0), 0);
    cache.setOriginalFileSize(5000);
    const Bytes data = pattern(0, 1000);
    EXPECT_EQ(cache.write(data.data(), 1000, 0), 1000);
    Bytes got(1000);
    EXPECT_EQ(cache.read(got.data(), 1000, 0), 1000);
    int64_t readBytes = 0, writeBytes = 0;
    // Passing true returns the counts and then resets them, which is why the next call finds 0 for
    // both.
    cache.getIoRwInfo(readBytes, writeBytes, true);
    EXPECT_EQ(readBytes, 1000);
    EXPECT_EQ(writeBytes, 1000);
    cache.getIoRwInfo(readBytes, writeBytes, false);
    EXPECT_EQ(readBytes + writeBytes, 0);
    // Setting the same size again is harmless. A different one, as below, detaches the file, and
    // the size then reads 0 rather than the new 6000.
    cache.setOriginalFileSize(5000);
    EXPECT_EQ(cache.getOriginalFileSize(), 5000);
    cache.setOriginalFileSize(6000);
    EXPECT_EQ(cache.getOriginalFileSize(), 0);
    EXPECT_TRUE(cache.isFileInvalid());
}

// --- shared cache

class SharedCacheTest : public ::testing::Test {
protected:
    // withFile sets the mode in two places, the manager given to the constructor and the flag
    // given to open, and they have to agree. A size of 0 leaves the size unset, and the cache then
    // takes no bytes.
    std::shared_ptr<MDLStoCacheShared> make(bool withFile, int64_t size) {
        auto cache = std::make_shared<MDLStoCacheShared>("key", 1, withFile ? &mManager : nullptr, 16, false, &mHost);
        cache->open(mDir.path().c_str(), withFile, 1, 0, 0, 0, "", 0, 0);
        cache->setOriginalFileSize(size);
        return cache;
    }
    int write(MDLStoCacheShared& cache, int64_t off, int len) {
        const Bytes data = pattern(off, static_cast<size_t>(len));
        return cache.write(data.data(), len, off);
    }
    // The result is cut to the bytes really read, so a short read fails a comparison with the full
    // pattern. An error code is clamped to 0 and looks like an empty read.
    Bytes read(MDLStoCacheShared& cache, int64_t off, int len) {
        Bytes got(static_cast<size_t>(len));
        got.resize(static_cast<size_t>(std::max(0, cache.read(got.data(), len, off))));
        return got;
    }

    PoolScope mPool;
    TempDir mDir;
    // Built from the path of mDir, so it has to be declared after it: members are initialized in
    // the order of their declaration.
    SeamFileManager mManager{mDir.path()};
    FakeStoHost mHost;
};

TEST_F(SharedCacheTest, WritesNeedASizeAndPiecesFollowIt) {
    auto cache = make(false, 0);
    EXPECT_EQ(write(*cache, 0, 100), 0);
    // One full piece and a short one of 1000 bytes. The last piece gets a block of just the bytes
    // that remain.
    const int64_t size = kPiece + 1000;
    cache->setOriginalFileSize(size);
    // Covers the border between the pieces: 500 bytes go to the end of piece 0 and 1000 fill piece
    // 1. The read below asks for 2000 from the same place and gets 1500, where the resource ends.
    EXPECT_EQ(write(*cache, kPiece - 500, 1500), 1500);
    ASSERT_TRUE(cache->findBuffer(1));
    EXPECT_EQ(cache->findBuffer(0)->getCapcity(), kPiece);
    EXPECT_EQ(cache->findBuffer(1)->getCapcity(), 1000);
    EXPECT_EQ(read(*cache, kPiece - 500, 2000), pattern(kPiece - 500, 1500));
    // Contiguous from 0 only where piece 0 is full from its start.
    EXPECT_EQ(cache->getBufferedSize("key"), 0);
    EXPECT_EQ(cache->getBufferedSize("key", kPiece - 500), 1500);
    char* info = cache->packFileInfo(7);
    EXPECT_EQ(std::string(info), "7," + std::to_string(size) + ",key,");
    // The text comes in an array that belongs to the caller, who frees it with delete[].
    delete[] info;
}

TEST_F(SharedCacheTest, FlushWithConsentThenReleaseAndReadFromFile) {
    auto cache = make(true, 2 * kPiece);
    ASSERT_TRUE(cache->isFileMode());
    FakeOwner owner;
    cache->registerOwner(&owner);
    EXPECT_EQ(write(*cache, 0, kPiece), kPiece);
    // The write filled the piece, and that put it in the flush queue. Nothing reaches the file
    // until doRun has asked the owners.
    EXPECT_EQ(cache->pendingFlush(), std::set<int>{0});
    owner.flush = false;
    cache->doRun();
    EXPECT_EQ(cache->pendingFlush(), std::set<int>{0}); // refused: still queued
    EXPECT_EQ(cache->curBufNum(), 1);
    owner.flush = true;
    cache->doRun();
    EXPECT_EQ(owner.diskBytes, kPiece);
    EXPECT_EQ(cache->fileFlushMax(), kPiece);
    EXPECT_EQ(cache->curBufNum(), 0); // on disk and nobody keeps it
    // No block is left in memory at this point, so these bytes come from the file and show that
    // the flush wrote them.
    EXPECT_EQ(read(*cache, 100, 1000), pattern(100, 1000));
    cache->releaseOwner(&owner);
}

TEST_F(SharedCacheTest, ShortFileWriteIsNotAFlush) {
    auto cache = make(true, kPiece);
    FakeOwner owner;
    cache->registerOwner(&owner);
    // Keeps the piece in memory after the run, so that its block can still be inspected through
    // findBuffer and read back after the failure.
    owner.keep = true;
    ASSERT_EQ(write(*cache, 0, kPiece), kPiece);
    SeamFile& file = *mManager.files.front();
    // The file takes half of the piece. The piece must then stay queued and unflushed, for marking
    // it flushed would allow the block to be dropped while its second half exists nowhere else.
    file.mode = SeamFile::kShort;
    cache->doRun();
    EXPECT_EQ(cache->pendingFlush(), std::set<int>{0});
    EXPECT_FALSE(cache->findBuffer(0)->getFlushed());
    EXPECT_TRUE(cache->flushedPieces().empty());
    EXPECT_EQ(cache->fileFlushMax(), kPiece / 2); // only what the file took
    // The next attempt fails outright: file mode ends, the bytes stay in memory.
    file.mode = SeamFile::kFail;
    cache->doRun();
    EXPECT_FALSE(cache->isFileMode());
    EXPECT_EQ(owner.events, std::vector<StoEventType>{kStoEventIoError});
    EXPECT_EQ(read(*cache, 0, kPiece), pattern(0, kPiece));
    cache->releaseOwner(&owner);
}

TEST_F(SharedCacheTest, DiskFailureEndsFileModeAndMemoryGoesOn) {
    auto cache = make(true, 3 * kPiece);
    FakeOwner owner;
    owner.keep = true; // the reader still needs everything
    cache->registerOwner(&owner);
    mManager.files.front()->mode = SeamFile::kFail;
    ASSERT_EQ(write(*cache, 0, kPiece), kPiece);
    cache->doRun();
    EXPECT_FALSE(cache->isFileMode());
    EXPECT_TRUE(cache->isFileInvalid());
    EXPECT_EQ(owner.events, std::vector<StoEventType>{kStoEventIoError});
    // fileStat may be null; the error code is compared just when there is a record to hold it.
    ASSERT_TRUE(cache->fileStat() == nullptr || cache->fileStat()->last_mem_err_code.load() == 2166);
    EXPECT_EQ(mManager.released, 1);
    EXPECT_EQ(cache->fileFlushMax(), 0);
    // Memory mode: the next piece is still taken and read back.
    EXPECT_EQ(write(*cache, kPiece, kPiece), kPiece);
    // Crosses from the piece whose flush failed to one written after file mode ended: the failure
    // costs neither of them its bytes.
    EXPECT_EQ(read(*cache, 0, 2 * kPiece), pattern(0, 2 * kPiece));
    cache->releaseOwner(&owner);
}

TEST_F(SharedCacheTest, HoleAfterFileAndMemory) {
    auto cache = make(true, 4 * kPiece);
    FakeOwner owner;
    owner.keep = true;
    owner.flush = false;
    cache->registerOwner(&owner);
    const Bytes head = pattern(0, 100);
    // Goes straight to the file, past the cache. The file now covers [0, 100), while memory will
    // hold piece 0 and 50 bytes from 3 * kPiece + 10 on.
    ASSERT_EQ(mManager.files.front()->write_l(head.data(), 0, 100), 100);
    ASSERT_EQ(write(*cache, 0, kPiece), kPiece);
    ASSERT_EQ(write(*cache, 3 * kPiece + 10, 50), 50);
    int64_t start = -1, end = -1;
    // The search starts in the file's bytes, goes on through piece 0 in memory and finds the hole
    // at kPiece. It ends where the next bytes in memory begin, 10 bytes into piece 3, not at the
    // piece border.
    ASSERT_EQ(cache->getNextHole(0, start, end, 1), 0);
    EXPECT_EQ(start, kPiece);
    EXPECT_EQ(end, 3 * kPiece + 10);
    EXPECT_GE(end, start);
    EXPECT_EQ(cache->getNextHole(4 * kPiece, start, end, 1), -1);
    cache->releaseOwner(&owner);
}

TEST_F(SharedCacheTest, WriteLimitStates) {
    // Not built with make, which passes false as the fifth argument; here it is true, and the
    // states of the host's write limit come into play.
    auto cache = std::make_shared<MDLStoCacheShared>("key", 1, &mManager, 16, true, &mHost);
    cache->open(mDir.path().c_str(), true, 1, 0, 0, 0, "", 0, 0);
    cache->setOriginalFileSize(2 * kPiece);
    FakeOwner owner;
    owner.keep = true;
    cache->registerOwner(&owner);
    ASSERT_EQ(write(*cache, 0, kPiece), kPiece);
    mHost.ioLimitState = 2; // budget used up: nothing is written, the piece waits
    cache->doRun();
    EXPECT_EQ(mManager.files.front()->writes, 0);
    EXPECT_EQ(cache->pendingFlush(), std::set<int>{0});
    mHost.ioLimitState = 1; // below the lower limit: written without asking
    owner.flush = false;
    cache->doRun();
    // The owner would have refused, but it was not asked: in this state the piece is written
    // without consent and leaves the queue.
    EXPECT_EQ(owner.flushQuestions, 0);
    EXPECT_EQ(mHost.written, kPiece);
    EXPECT_TRUE(cache->pendingFlush().empty());
    cache->releaseOwner(&owner);
}

TEST_F(SharedCacheTest, CacheFileOfAnotherSizeIsGivenBack) {
    auto cache = make(true, 5000);
    ASSERT_TRUE(cache->isFileMode());
    cache->setOriginalFileSize(6000);
    EXPECT_FALSE(cache->isFileMode());
    EXPECT_EQ(mManager.released, 1);
    char* path = cache->getFilePath();
    EXPECT_EQ(path, nullptr);
    // The path is null in memory mode. delete[] accepts null, so a caller can free the result
    // without checking it first.
    delete[] path;
    // Memory mode goes on with the new size.
    EXPECT_EQ(write(*cache, 5500, 100), 100);
    EXPECT_EQ(read(*cache, 5500, 100), pattern(5500, 100));
}

TEST_F(SharedCacheTest, NoOwnersKeepPiecesUntilExhaustion) {
    auto cache = make(false, 3 * kPiece);
    ASSERT_EQ(write(*cache, 0, 2 * kPiece), 2 * kPiece);
    cache->doRun();
    EXPECT_EQ(cache->curBufNum(), 2);
    // With no owner registered, an ordinary run leaves finished pieces alone. The exhaustion event
    // releases them within the call itself, with no further doRun.
    cache->onEvent(kStoEventBufferExhaust);
    EXPECT_EQ(cache->curBufNum(), 0);
}

TEST_F(SharedCacheTest, PendingOwnersStopRelease) {
    auto cache = make(false, 3 * kPiece);
    FakeOwner active;
    cache->registerOwner(&active);
    // A newly registered owner is pending until this call or the next doRun. It is made active
    // here so that late is the one owner still pending below.
    cache->processPendingOwners();
    ASSERT_EQ(write(*cache, 0, 2 * kPiece), 2 * kPiece);
    FakeOwner late;
    cache->registerOwner(&late);
    // The active owner keeps nothing, so the pieces could go, but late has not been taken in yet
    // and that alone holds the release back.
    cache->releaseBufInMemMode();
    EXPECT_EQ(cache->curBufNum(), 2);
    cache->doRun(); // the late owner becomes active; neither keeps anything
    EXPECT_EQ(cache->curBufNum(), 0);
    cache->releaseOwner(&late);
    cache->releaseOwner(&active);
}

TEST_F(SharedCacheTest, BlockedWriterWokenWhenMemoryReturns) {
    // Replaces the fixture's pool limit with room for one piece. It is declared before the cache,
    // so the cache and its blocks are destroyed first.
    PoolScope small(kPiece);
    auto cache = make(false, 3 * kPiece);
    FakeOwner owner;
    cache->registerOwner(&owner);
    // Two pieces are offered and one is taken: the short count tells the caller where to go on,
    // and the cache remembers that a writer is waiting until a block becomes free.
    EXPECT_EQ(write(*cache, 0, 2 * kPiece), kPiece); // the pool gives one block only
    EXPECT_TRUE(cache->writeBlocking());
    ASSERT_TRUE(cache->fileStat() == nullptr || cache->fileStat()->last_mem_err_code.load() == 2164);
    cache->doRun(); // nobody keeps piece 0: it is released and the writer told
    EXPECT_FALSE(cache->writeBlocking());
    EXPECT_EQ(owner.events, std::vector<StoEventType>{kStoEventBufferAvailable});
    cache->releaseOwner(&owner);
}

// A piece whose block a reader or writer holds is released neither by the
// forced step nor as a flushed piece; once let go, it goes.
TEST_F(SharedCacheTest, PiecesInUseStayUntilTheirUserLetsGo) {
    for (const bool withFile : {false, true}) {
        SCOPED_TRACE(withFile ? "file mode" : "memory mode");
        auto cache = make(withFile, 2 * kPiece);
        FakeOwner owner; // keeps nothing
        cache->registerOwner(&owner);
        ASSERT_EQ(write(*cache, 0, kPiece), kPiece);
        cache->doRun(); // on disk in file mode
        // The run above may have let the piece go, as the owner keeps nothing. Writing it again
        // makes sure there is a block to hold on to.
        ASSERT_EQ(write(*cache, 0, kPiece), kPiece);
        // This second pointer is what marks the piece as in use. Both the exhaustion event and the
        // ordinary run have to leave the block in the cache while it exists.
        std::shared_ptr<MDLStoBlock> user = cache->findBuffer(0);
        ASSERT_TRUE(user);
        cache->onEvent(kStoEventBufferExhaust);
        cache->doRun();
        EXPECT_EQ(cache->curBufNum(), 1);
        EXPECT_EQ(cache->findBuffer(0), user);
        user.reset();
        cache->onEvent(kStoEventBufferExhaust);
        EXPECT_EQ(cache->curBufNum(), 0);
        cache->releaseOwner(&owner);
    }
}

// A forced release writes what the owners let go to disk before it drops
// the piece from memory: the bytes are read back from the file.
TEST_F(SharedCacheTest, AForcedReleaseWritesBeforeItDrops) {
    auto cache = make(true, 3 * kPiece);
    FakeOwner owner; // flushes everything, keeps nothing
    cache->registerOwner(&owner);
    // Makes the owner active first, since a pending owner would stop the release that the event
    // below asks for.
    cache->processPendingOwners();
    ASSERT_EQ(write(*cache, 0, kPiece), kPiece);         // finished and queued
    ASSERT_EQ(write(*cache, kPiece, kPiece / 2), kPiece / 2); // unfinished
    // The forced step also takes the unfinished piece 1. Its half piece has to reach the file too,
    // so the owner is told of one and a half pieces in total.
    cache->onEvent(kStoEventBufferExhaust);
    EXPECT_EQ(cache->curBufNum(), 0);
    EXPECT_EQ(read(*cache, 0, kPiece + kPiece / 2), pattern(0, kPiece + kPiece / 2));
    EXPECT_EQ(owner.diskBytes, kPiece + kPiece / 2);
    cache->releaseOwner(&owner);
}

// A write that the file takes none of gives the piece up, and counts it.
TEST_F(SharedCacheTest, APieceTheFileTookNoneOfIsCounted) {
    auto cache = make(true, kPiece);
    FakeOwner owner;
    cache->registerOwner(&owner);
    ASSERT_EQ(write(*cache, 0, kPiece), kPiece);
    SeamFile& file = *mManager.files.front();
    // The file's answers lead to different ends: kShort keeps the piece queued, kFail ends file
    // mode and keeps the bytes in memory, and kNothing drops the piece from memory while file mode
    // goes on.
    file.mode = SeamFile::kNothing;
    cache->doRun();
    EXPECT_EQ(cache->droppedPieces(), 1);
    EXPECT_TRUE(cache->isFileMode());
    EXPECT_EQ(cache->curBufNum(), 0);
    EXPECT_TRUE(read(*cache, 0, 100).empty()) << "nothing is claimed that the file lacks";
    cache->releaseOwner(&owner);
}

// Shared caches of several resources under real threads at once: writers
// store ranges whose bytes are a function of (resource, offset), readers
// check every byte they get back, and a worker drives the caches as the
// storage manager does (flush, release, exhaustion) while the small pool
// runs out and recycles blocks between the resources. At the end each cache
// file holds only the right bytes.
class SharedCacheConcurrency : public ::testing::Test {
protected:
    static constexpr int kResources = 3;
    static constexpr int64_t kSize = 6 * static_cast<int64_t>(kPiece) - 5000; // a short last piece
    static uint8_t byteOf(int resource, int64_t off) {
        // Offset 513 of resource 0 gives 67203 + 7 + 11 = 67221, which is 149 in one byte.
        // Resources 1 and 2 give 250 and 95 there: at any one offset the three differ, so a block
        // mixed up between them shows.
        return static_cast<uint8_t>((off * 131 + (off >> 9) * 7 + resource * 101 + 11) & 0xFF);
    }
    static Bytes bytesOf(int resource, int64_t off, int len) {
        Bytes out(static_cast<size_t>(len));
        for (int i = 0; i < len; ++i) out[static_cast<size_t>(i)] = byteOf(resource, off + i);
        return out;
    }
};

TEST_F(SharedCacheConcurrency, EveryByteReadBackBelongsToItsResourceAndOffset) {
    PoolScope pool(4 * kPiece); // fewer blocks than the writers want
    TempDir dir;
    SeamFileManager files(dir.path());
    FakeStoHost host;
    std::vector<std::shared_ptr<MDLStoCacheShared>> caches;
    // Declared after caches and so destroyed before them. The caches hold pointers to these
    // owners, which is why releaseOwner is called for each before the test ends.
    FakeOwner owners[kResources]; // flush everything, keep nothing
    for (int r = 0; r < kResources; ++r) {
        // The last one without a file: memory mode releases as well.
        const bool withFile = r != kResources - 1;
        const std::string key = "res" + std::to_string(r);
        caches.push_back(
            std::make_shared<MDLStoCacheShared>(key.c_str(), 1, withFile ? &files : nullptr, 2, false, &host));
        caches.back()->open(dir.path().c_str(), withFile, 1, 0, 0, 0, "", 0, 0);
        caches.back()->setOriginalFileSize(kSize);
        caches.back()->registerOwner(&owners[r]);
    }

    std::atomic<bool> stop{false};
    std::atomic<long long> readBytes{0};
    std::atomic<long long> wrongBytes{0};
    std::atomic<long long> writtenBytes{0};
    std::vector<std::thread> threads;
    for (int r = 0; r < kResources; ++r) {
        for (int w = 0; w < 3; ++w) {
            // r and w are captured by value because the loops change them while the threads run.
            // The rest is captured by reference and outlives the threads, which are joined below.
            threads.emplace_back([&, r, w] {
                // Seeds are fixed and differ from thread to thread, so the sequence of ranges in
                // each thread repeats from run to run; how the threads interleave does not.
                std::mt19937 rng(static_cast<unsigned>(r * 10 + w));
                while (!stop.load()) {
                    const int64_t off = std::uniform_int_distribution<int64_t>(0, kSize - 1)(rng);
                    // The first writer of a resource takes up to one and a half pieces and so
                    // often crosses a piece border; the others stay at 4096 bytes or less. The
                    // length is clipped to the bytes left, so no write goes past the end.
                    const int len = static_cast<int>(std::min<int64_t>(
                        std::uniform_int_distribution<int>(1, w == 0 ? 3 * kPiece / 2 : 4096)(rng), kSize - off));
                    const Bytes data = bytesOf(r, off, len);
                    // write may take less than it was offered when the pool has run out. That is
                    // expected here, and the rest is simply not retried.
                    writtenBytes += caches[static_cast<size_t>(r)]->write(data.data(), len, off);
                }
            });
        }
        for (int q = 0; q < 2; ++q) {
        threads.emplace_back([&, r, q] {
            std::mt19937 rng(static_cast<unsigned>(100 + r * 10 + q));
            // Sized for the longest request of the first reader. Requests are not clipped to the
            // resource, so reads near the end come back short.
            Bytes got(2 * kPiece);
            while (!stop.load()) {
                const int64_t off = std::uniform_int_distribution<int64_t>(0, kSize - 1)(rng);
                const int len = std::uniform_int_distribution<int>(1, q == 0 ? 2 * kPiece : 4096)(rng);
                const int n = caches[static_cast<size_t>(r)]->read(got.data(), len, off);
                // Checks just the n bytes returned; a result of 0 or less skips the loop, since a
                // hole is no mistake here.
                for (int i = 0; i < n; ++i) {
                    if (got[static_cast<size_t>(i)] != byteOf(r, off + i)) ++wrongBytes;
                }
                if (n > 0) readBytes += n;
            }
        });
        }
    }
    threads.emplace_back([&] {
        int round = 0;
        while (!stop.load()) {
            host.runAll();
            for (auto& cache : caches) {
                cache->doRun();
                if (++round % 3 == 0) cache->onEvent(kStoEventBufferExhaust);
                cache->onEvent(kStoEventBufferAvailable);
            }
        }
        host.runAll();
    });
    std::this_thread::sleep_for(std::chrono::seconds(3));
    stop = true;
    // After the joins one thread is left. The counters are final, and the caches can be walked
    // without anything changing under the walk.
    for (std::thread& t : threads) t.join();

    EXPECT_GT(writtenBytes.load(), 0);
    EXPECT_GT(readBytes.load(), 0);
    EXPECT_EQ(wrongBytes.load(), 0) << "bytes of another resource or offset read back";
    // What each file claims is right: every byte the caches hand out now,
    // from memory or from disk, is the resource's own.
    for (int r = 0; r < kResources; ++r) {
        caches[static_cast<size_t>(r)]->releaseOwner(&owners[r]);
        // With the owners gone, this asks the cache to let go of its blocks, so that the walk
        // below leans on the files where there is one.
        caches[static_cast<size_t>(r)]->onEvent(kStoEventBufferExhaust);
        Bytes got(static_cast<size_t>(kPiece));
        for (int64_t off = 0; off < kSize;) {
            const int n = caches[static_cast<size_t>(r)]->read(got.data(), kPiece, off);
            if (n <= 0) {
                int64_t holeStart = 0;
                int64_t holeEnd = 0;
                // A hole is skipped in one go if it starts exactly at off and is not empty. In any
                // other case off moves on by one byte, so the loop advances whatever getNextHole
                // answers and cannot hang.
                const bool inHole = caches[static_cast<size_t>(r)]->getNextHole(off, holeStart, holeEnd, kSize) == 0 &&
                                    holeStart == off && holeEnd > off;
                off = inHole ? holeEnd : off + 1;
                continue;
            }
            if (Bytes(got.begin(), got.begin() + n) != bytesOf(r, off, n)) {
                ADD_FAILURE() << "resource " << r << " holds wrong bytes in [" << off << ", " << off + n << ")";
                // One report per resource is enough; the walk then goes on with the next resource.
                break;
            }
            off += n;
        }
    }
}

// --- shared cache with save-to-disk control

class SharedPDTest : public SharedCacheTest {
protected:
    // Sets the size before open, the other way round from make. A saveDisk of 0 means that open
    // creates no file, although a manager is present.
    std::shared_ptr<MDLStoCacheSharedPD> makePD(int taskType, int saveDisk, int maxCacheBytes = 0) {
        auto cache = std::make_shared<MDLStoCacheSharedPD>("key", taskType, &mManager, 16, false, &mHost);
        cache->setNotifyer(&mNotifyer);
        cache->setOriginalFileSize(2 * kPiece);
        cache->open(mDir.path().c_str(), true, taskType, 0, 0, 0, "", saveDisk, maxCacheBytes);
        return cache;
    }
    zvtest::RecordingNotifyer mNotifyer;
};

TEST_F(SharedPDTest, BlockCountFromCacheBytes) {
    // A tiny budget still gives 4 blocks. 20 MiB gives 40, which is 524288 bytes for each block.
    EXPECT_EQ(makePD(1, 0, 1)->maxBlockNum(), 4);
    EXPECT_EQ(makePD(1, 0, 20 * 1048576)->maxBlockNum(), 40);
}

TEST_F(SharedPDTest, SaveDiskControlAttachesAFile) {
    auto cache = makePD(1, 0);
    EXPECT_FALSE(cache->isFileMode());
    EXPECT_TRUE(mManager.files.empty()); // nothing created without a save-to-disk value
    ASSERT_EQ(write(*cache, 0, kPiece), kPiece);
    EXPECT_TRUE(cache->pendingFlush().empty());
    cache->setSaveDiskCtrlParam(1, 1, 0);
    EXPECT_TRUE(cache->isFileMode());
    ASSERT_EQ(mManager.files.size(), 1u);
    // Piece 0 was finished while there was no file, and attaching one does not queue it
    // afterwards. Piece 1, finished in file mode, is therefore alone in the queue.
    ASSERT_EQ(write(*cache, kPiece, kPiece), kPiece);
    EXPECT_EQ(cache->pendingFlush(), std::set<int>{1});
}

TEST_F(SharedPDTest, PlayProgressAndCompletionNotified) {
    auto cache = makePD(1, 0);
    ASSERT_EQ(write(*cache, 0, kPiece), kPiece);
    ASSERT_EQ(write(*cache, kPiece, kPiece), kPiece);
    EXPECT_EQ(mNotifyer.callsOf(3).size(), 2u); // the first, then the one at the end
    // Notice 52 comes once, when the second piece completes the resource.
    // PreloadDestructorSavesUnsavedPieces shows the other side: with piece 1 partly filled it is
    // not sent.
    EXPECT_EQ(mNotifyer.callsOf(52).size(), 1u);
}

TEST_F(SharedPDTest, PreloadDestructorSavesUnsavedPieces) {
    {
        // The inner scope ends the cache's life before the checks. The file does not exist until
        // then; it is the destructor that creates it and writes both pieces, the unfinished one
        // included.
        auto cache = makePD(2, 0);
        ASSERT_EQ(write(*cache, 0, kPiece), kPiece);
        ASSERT_EQ(write(*cache, kPiece, 1000), 1000);
        EXPECT_TRUE(cache->hasBlockNoSaved());
        EXPECT_TRUE(mManager.files.empty());
        EXPECT_TRUE(mNotifyer.callsOf(52).empty());
    }
    ASSERT_EQ(mManager.files.size(), 1u);
    SeamFile& file = *mManager.files.front();
    Bytes got(kPiece + 1000);
    long done = 0;
    // read_l may return fewer bytes than asked for, so the loop goes on from where it stopped. It
    // ends early on 0 or an error, and the check of done then shows how much is missing.
    while (done < static_cast<long>(got.size())) {
        const long n = file.read_l(got.data() + done, done, static_cast<long>(got.size()) - done);
        if (n <= 0) break;
        done += n;
    }
    EXPECT_EQ(done, kPiece + 1000);
    EXPECT_EQ(got, pattern(0, kPiece + 1000));
}

} // namespace
