/*
 * Tests the buffers that carry downloaded bytes from a receiver to a reader and to a cache file:
 * the memory ring, its pool, and the file-backed buffer with a ring in front. Test bytes come from
 * pattern(offset, count), so data that lands at a wrong stream offset shows up in a comparison.
 * The in-place path lends a span with reserve, ends it with fill, hands the bytes to a file writer
 * through unwritten and frees them with markWritten, while reads advance on their own. An epoch
 * ties the later calls to the state in which the bytes were handed out. The first tests pin down
 * offsets step by step, and the last ones run the same calls from several threads.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "loader/core/MDLSingletonsHolder.h"
#include "loader/storage/MDLStorageComponents.h"
#include "loader/storage/file/MDLFileCacheMgr.h"
#include "loader/storage/file/MDLFileReadWrite.h"
#include "loader/storage/file/MDLStorageStatistics.h"
#include "loader/storage/holder/MDLRingBuffer.h"
#include "tests/loader/storage/StorageTestUtil.h"

using namespace com::xq::zvm::mdlv2;
using zvtest::pattern;
using zvtest::TempDir;

namespace {

using Bytes = std::vector<uint8_t>;
// Unsigned, so results are cast to int64_t where they are compared with the signed offsets and
// sizes of the buffers.
constexpr unsigned long kMiB = 1048576;

// Before main, as the engine does before the loader starts.
const bool gInstalled = installStorageComponents();

TEST(MDLStorageComponents, TheHolderKeepsAPoolOfSixRingBuffers) {
    EXPECT_TRUE(gInstalled);
    MDLRingBufferPool* pool = getRingBufferPool();
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(static_cast<IMDLRingBufferPool*>(pool), MDLSingletonsHolder::getInstance()->getBufferPool());
    EXPECT_EQ(pool->limit(), 6);
    // gInstalled was set during static initialisation, before this body could run, so this second
    // call comes after the holder was created and must be refused.
    EXPECT_FALSE(installStorageComponents()) << "too late once the holder exists";
}

TEST(MDLRingBuffer, WritesClipToTheFreeSpaceAndWrapAround) {
    MDLRingBuffer ring(kMiB, 4000);
    const Bytes data = pattern(4000, kMiB);
    EXPECT_EQ(ring.write(data.data(), kMiB - 576), static_cast<int64_t>(kMiB - 576));
    // 576 bytes are free, so only 576 of the 1000 offered are taken. The caller has to look at the
    // return value and offer the rest again.
    EXPECT_EQ(ring.write(data.data() + kMiB - 576, 1000), 576);
    EXPECT_EQ(ring.getFreeSize(), 0);
    EXPECT_EQ(ring.write(data.data(), 10), 0);
    // Offsets count positions in the stream, not indices in the array: 4000 + 1048576, although
    // the write index has reached the end of the array.
    EXPECT_EQ(ring.getWriteOff(), static_cast<int64_t>(4000 + kMiB));

    Bytes got(300000);
    EXPECT_EQ(ring.readWithOutFlush(got.data(), 10), 10);
    EXPECT_EQ(ring.getReadOff(), 4000) << "not consumed";
    EXPECT_EQ(ring.readWithFlush(got.data(), 300000), 300000);
    EXPECT_EQ(got, pattern(4000, 300000));
    // Exactly the free space: the write index passes the end and comes back to 0.
    const Bytes more = pattern(4000 + kMiB, 300000);
    EXPECT_EQ(ring.write(more.data(), 300000), 300000);
    EXPECT_EQ(ring.getFreeSize(), 0);
    // Drops the 748576 older bytes still unread, so that the next read starts exactly at the bytes
    // that wrapped.
    ring.flushReadOff(kMiB - 300000);
    EXPECT_EQ(ring.readWithFlush(got.data(), 300000), 300000);
    EXPECT_EQ(got, more) << "the wrapped bytes come back in order";
    EXPECT_EQ(ring.getSize(), 0);
}

// In skip mode a write reports the full length and advances the write offset, but there is nothing
// to read afterwards and the read offset stays where it was.
TEST(MDLRingBuffer, SkipModeOnlyMovesTheWriteOffset) {
    MDLRingBuffer ring(1000, 0);
    ring.setMode(MDLBuffer::kModeSkip);
    const Bytes data(100, 1);
    EXPECT_EQ(ring.write(data.data(), 100), 100);
    EXPECT_EQ(ring.getWriteOff(), 100);
    Bytes got(100);
    EXPECT_EQ(ring.readWithFlush(got.data(), 100), 0);
    EXPECT_EQ(ring.getReadOff(), 0);
}

// A sink that accepts at most mLimit bytes per call. It shows both how readBy splits the unread
// bytes and how it reacts when a piece is taken only in part.
class TakingWriter : public MDLDataWriter {
public:
    explicit TakingWriter(int limit) : mLimit(limit) {}
    int writeData(unsigned char* data, int len, long long off) override {
        const int n = std::min(len, mLimit);
        // Records the length offered, not the length accepted, so a test can see the split even
        // when the limit cuts a piece short.
        pieces.push_back({off, len});
        taken.insert(taken.end(), data, data + n);
        return n;
    }
    std::vector<std::pair<long long, int>> pieces;
    Bytes taken;

private:
    int mLimit;
};

TEST(MDLRingBuffer, ReadByHandsOutAtMostTwoPieces) {
    MDLRingBuffer ring(100, 0);
    const Bytes data = pattern(0, 200);
    ring.write(data.data(), 80);
    // Leaves 20 unread bytes at indices 60-79 and 80 bytes free. The next write puts 20 bytes at
    // 80-99 and 40 at 0-39, which makes 80 unread bytes in two runs of 40.
    ring.flushReadOff(60);
    ring.write(data.data() + 80, 20 + 40); // wraps: 40 bytes at the start of the array
    TakingWriter all(1000);
    EXPECT_EQ(ring.readBy(&all), 80);
    ASSERT_EQ(all.pieces.size(), 2u);
    EXPECT_EQ(all.pieces[0], (std::pair<long long, int>{60, 40}));
    // The second piece lies at index 0 of the array but carries stream offset 100, following on
    // from the first.
    EXPECT_EQ(all.pieces[1], (std::pair<long long, int>{100, 40}));
    EXPECT_EQ(all.taken, Bytes(data.begin() + 60, data.begin() + 140));
    EXPECT_EQ(ring.getSize(), 0);

    // The ring is empty at offset 140, index 40, so these 90 bytes split into 60 up to the end of
    // the array and 30 at its start. The sink takes 30 of the first 60, and the read offset stops
    // at 140 + 30 = 170.
    ring.write(data.data(), 90);
    TakingWriter some(30);
    EXPECT_EQ(ring.readBy(&some), 30);
    EXPECT_EQ(some.pieces.size(), 1u) << "the second piece only after the first was taken whole";
    EXPECT_EQ(ring.getReadOff(), 170);
}

// Receives n bytes of the pattern into a lent span.
uint64_t receive(MDLRingBuffer& ring, uint64_t maxLen, uint64_t n, MDLRingBuffer::Span* out = nullptr) {
    MDLRingBuffer::Span span;
    // Zero means that nothing was stored, either because no span was lent or because fill refused
    // it; callers treat it as no room.
    if (!ring.reserve(maxLen, &span)) return 0;
    // The span may be shorter than maxLen, for instance near the end of the array, so the count is
    // cut to what was really lent.
    n = std::min(n, span.len);
    // The bytes are derived from the span's own stream offset, which lets a later read be checked
    // without remembering what was sent.
    const Bytes data = pattern(static_cast<int64_t>(span.off), n);
    std::memcpy(span.data, data.data(), n);
    if (out) *out = span;
    return ring.fill(span, n) ? n : 0;
}

// The unwritten bytes as one run, checked against the pattern at their offset.
bool unwrittenMatch(MDLRingBuffer& ring, uint64_t expectedOff, uint64_t expectedCount) {
    MDLRingBuffer::Piece pieces[2];
    uint64_t off = 0;
    uint64_t epoch = 0;
    // Shared ownership of the byte vector, held until the pieces have been copied out below.
    std::shared_ptr<std::vector<unsigned char>> keep;
    // ~0ULL sets no limit, so the call reports every byte that still waits for the file.
    const uint64_t count = ring.unwritten(~0ULL, pieces, &off, &epoch, &keep);
    Bytes got(pieces[0].data, pieces[0].data + pieces[0].len);
    // The second piece has bytes only when the run wraps; appended after the first, it restores
    // stream order.
    if (pieces[1].len) got.insert(got.end(), pieces[1].data, pieces[1].data + pieces[1].len);
    return count == expectedCount && off == expectedOff && got == pattern(static_cast<int64_t>(off), count);
}

TEST(MDLRingBuffer, InPlaceBytesAreReadableAtOnceAndHoldTheirRoomUntilWritten) {
    MDLRingBuffer ring(1000, 5000);
    ASSERT_EQ(receive(ring, 600, 600), 600u);
    EXPECT_EQ(ring.getWriteOff(), 5600);
    EXPECT_EQ(ring.getSize(), 600);
    EXPECT_TRUE(unwrittenMatch(ring, 5000, 600));
    const Bytes other(10, 1);
    EXPECT_EQ(ring.write(other.data(), 10), 0) << "nothing is taken while bytes wait for the file";

    Bytes got(600);
    EXPECT_EQ(ring.readWithFlush(got.data(), 600), 600);
    EXPECT_EQ(got, pattern(5000, 600)) << "readable before they are written";
    // Reading alone frees nothing here: 1000 - 600 unwritten bytes leaves 400.
    EXPECT_EQ(ring.getFreeSize(), 400) << "read but not written: the room is still held";

    MDLRingBuffer::Piece pieces[2];
    uint64_t off = 0;
    uint64_t epoch = 0;
    std::shared_ptr<std::vector<unsigned char>> keep;
    ASSERT_EQ(ring.unwritten(250, pieces, &off, &epoch, &keep), 250u) << "a block at most";
    // The count runs from the oldest unwritten byte, so this releases 5000-5250 and the free room
    // grows from 400 to 650.
    EXPECT_TRUE(ring.markWritten(epoch, 250));
    EXPECT_EQ(ring.getFreeSize(), 650);
    EXPECT_TRUE(unwrittenMatch(ring, 5250, 350));
    ASSERT_EQ(ring.unwritten(~0ULL, pieces, &off, &epoch, &keep), 350u);
    EXPECT_TRUE(ring.markWritten(epoch, 350));
    EXPECT_EQ(ring.getFreeSize(), 1000);

    // The next span runs only to the end of the array; the one after it wraps.
    MDLRingBuffer::Span span;
    // Offset 5600 is index 600, so only 400 contiguous bytes are left before the end of the array,
    // even though the whole ring is free.
    ASSERT_EQ(receive(ring, 1000, 1000, &span), 400u);
    EXPECT_EQ(span.off, 5600u);
    ASSERT_EQ(receive(ring, 1000, 1000, &span), 600u);
    EXPECT_EQ(span.off, 6000u);
    EXPECT_EQ(ring.getFreeSize(), 0);
    EXPECT_FALSE(ring.reserve(1, &span)) << "full";
    EXPECT_TRUE(unwrittenMatch(ring, 5600, 1000)) << "two pieces, in order";
    // Moves the read offset to 6200 while the oldest unwritten byte is still 5600, so the reader
    // is ahead of the file here.
    EXPECT_EQ(ring.readWithFlush(got.data(), 600), 600);
    EXPECT_EQ(got, pattern(5600, 600));

    // A write that lands after a read that consumed some bytes: the room opens
    // only up to the oldest of the unread and the unwritten bytes.
    ASSERT_EQ(ring.unwritten(700, pieces, &off, &epoch, &keep), 700u);
    ASSERT_TRUE(ring.markWritten(epoch, 700));
    EXPECT_EQ(ring.getFreeSize(), 600) << "400 unread bytes hold their room";
    ASSERT_EQ(receive(ring, 1000, 1000, &span), 400u) << "to the end of the array";
    EXPECT_EQ(span.off, 6600u);
    // The write index is back at 0 and the oldest unread byte, 6200, sits at index 200, so 200
    // bytes is the longest span that overwrites nothing.
    ASSERT_EQ(receive(ring, 1000, 1000, &span), 200u) << "then up to the oldest unread byte";
    EXPECT_EQ(span.off, 7000u);
    EXPECT_FALSE(ring.reserve(1, &span)) << "full again";
    EXPECT_EQ(ring.readWithFlush(got.data(), 600), 600);
    EXPECT_EQ(got, pattern(6200, 600));
}

// Bytes the reader took may wait for the file beyond the capacity, up to the
// write-behind depth; the reader still sees at most the capacity.
TEST(MDLRingBuffer, AWriteBehindDepthLetsReadBytesWaitForTheFileBeyondTheCapacity) {
    MDLRingBuffer ring(1000, 0);
    // The array becomes 1000 + 1500 = 2500 bytes long, while the reader's share remains 1000.
    ring.setWriteBehind(1500);
    ASSERT_EQ(receive(ring, 2000, 2000), 1000u) << "the reader's share is the capacity";
    MDLRingBuffer::Span span;
    EXPECT_FALSE(ring.reserve(1, &span)) << "full of unread bytes";
    Bytes got(1000);
    ASSERT_EQ(ring.readWithFlush(got.data(), 1000), 1000);
    EXPECT_EQ(got, pattern(0, 1000));
    // The room is the smaller of two limits: capacity less unread bytes, 1000 - 0, and array less
    // unwritten bytes, 2500 - 1000 = 1500.
    EXPECT_EQ(ring.getFreeSize(), 1000) << "read, unwritten, and yet room";
    ASSERT_EQ(receive(ring, 2000, 2000), 1000u);
    ASSERT_EQ(ring.readWithFlush(got.data(), 1000), 1000);
    EXPECT_EQ(got, pattern(1000, 1000));
    // With 2000 bytes unwritten the array limit is the smaller one: 2500 - 2000 = 500.
    ASSERT_EQ(receive(ring, 2000, 2000), 500u) << "up to the depth";
    EXPECT_EQ(ring.getFreeSize(), 0);
    EXPECT_FALSE(ring.reserve(1, &span)) << "full of unwritten bytes";
    EXPECT_TRUE(unwrittenMatch(ring, 0, 2500));

    MDLRingBuffer::Piece pieces[2];
    uint64_t off = 0;
    uint64_t epoch = 0;
    std::shared_ptr<std::vector<unsigned char>> keep;
    ASSERT_EQ(ring.unwritten(1200, pieces, &off, &epoch, &keep), 1200u);
    ASSERT_TRUE(ring.markWritten(epoch, 1200));
    // Now 1300 bytes are unwritten and 500 unread, so the limits are 2500 - 1300 = 1200 and 1000 -
    // 500 = 500.
    EXPECT_EQ(ring.getFreeSize(), 500) << "500 unread bytes: the reader's share again";
    ASSERT_EQ(ring.readWithFlush(got.data(), 500), 500);
    ASSERT_EQ(receive(ring, 2000, 2000, &span), 1000u) << "wraps to the start of the array";
    EXPECT_EQ(span.off, 2500u);
    // Offsets 1200-2500 lie at the tail of the array and 2500-3500 at its start.
    EXPECT_TRUE(unwrittenMatch(ring, 1200, 2300)) << "two pieces, in order";
    ASSERT_EQ(ring.readWithFlush(got.data(), 1000), 1000);
    EXPECT_EQ(got, pattern(2500, 1000));

    // The depth changes the array only while nothing is in it.
    ring.setWriteBehind(0);
    EXPECT_EQ(ring.getFreeSize(), 200) << "2300 unwritten bytes keep the long array";
    ASSERT_EQ(ring.unwritten(~0ULL, pieces, &off, &epoch, &keep), 2300u);
    ASSERT_TRUE(ring.markWritten(epoch, 2300));
    ASSERT_EQ(receive(ring, 2000, 2000), 1000u) << "empty: back to the capacity";
    EXPECT_EQ(ring.getFreeSize(), 0);
    ASSERT_EQ(ring.readWithFlush(got.data(), 1000), 1000);
    EXPECT_EQ(got, pattern(3500, 1000));
    EXPECT_EQ(ring.getFreeSize(), 0) << "no depth: read bytes hold their room until written";
}

TEST(MDLRingBuffer, AResetWhileASpanIsOutLeavesItsBytesToIt) {
    MDLRingBuffer ring(1000, 0);
    MDLRingBuffer::Span old;
    ASSERT_TRUE(ring.reserve(500, &old));
    // The reset ends the loan and moves both offsets to 9000, but a receiver may still be copying
    // into the old span, so that memory has to outlive the reset.
    ring.reset(9000);
    // Bytes still arriving in the old span: memory that stays valid, and
    // that the ring no longer uses.
    std::memset(old.data, 0xEE, old.len);
    EXPECT_FALSE(ring.fill(old, old.len)) << "the span ended with the reset";
    EXPECT_EQ(ring.getWriteOff(), 9000);

    ASSERT_EQ(receive(ring, 500, 500), 500u);
    // Scribbles over the old span once more, now that new bytes are stored. The read below would
    // show 0xDD if both shared memory.
    std::memset(old.data, 0xDD, old.len);
    Bytes got(500);
    EXPECT_EQ(ring.readWithFlush(got.data(), 500), 500);
    EXPECT_EQ(got, pattern(9000, 500));

    MDLRingBuffer::Span late;
    ASSERT_TRUE(ring.reserve(100, &late));
    // Closing ends a loan just as a reset does: the fill that follows is refused.
    ring.close();
    EXPECT_FALSE(ring.fill(late, 100));
    EXPECT_FALSE(ring.reserve(100, &late)) << "closed";
}

TEST(MDLRingBuffer, ACloseWaitsForTheUnwrittenBytes) {
    MDLRingBuffer ring(1000, 0);
    ASSERT_EQ(receive(ring, 300, 300), 300u);
    // Only requests the close. The ring stays available so that the writer can still fetch its
    // bytes and mark them.
    ring.closeWhenWritten();
    EXPECT_TRUE(ring.available()) << "open while bytes wait for the file";
    EXPECT_TRUE(unwrittenMatch(ring, 0, 300));
    MDLRingBuffer::Piece pieces[2];
    uint64_t off = 0;
    uint64_t epoch = 0;
    std::shared_ptr<std::vector<unsigned char>> keep;
    ASSERT_EQ(ring.unwritten(~0ULL, pieces, &off, &epoch, &keep), 300u);
    // Marking the last unwritten byte completes the close. The 300 bytes were never read, so the
    // close waits for the file and not for the reader.
    EXPECT_TRUE(ring.markWritten(epoch, 300));
    EXPECT_FALSE(ring.available());

    MDLRingBuffer empty(1000, 0);
    empty.closeWhenWritten();
    EXPECT_FALSE(empty.available()) << "nothing to wait for: closed at once";
}

TEST(MDLRingBuffer, AReadCopiedOutsideTheLockIsVoidWhenTheReadOffsetMoved) {
    MDLRingBuffer ring(1000, 100);
    const Bytes data = pattern(100, 800);
    ASSERT_EQ(ring.write(data.data(), 800), 800);
    MDLRingBuffer::Piece pieces[2];
    uint64_t off = 0;
    uint64_t epoch = 0;
    std::shared_ptr<std::vector<unsigned char>> keep;
    // A peek hands out pointers, so the copy can be made without holding the lock. Only
    // consumeRead moves the read offset, and it has to be given the epoch and offset that the peek
    // returned.
    ASSERT_EQ(ring.peek(300, pieces, &off, &epoch, &keep), 300u);
    EXPECT_EQ(off, 100u);
    EXPECT_EQ(Bytes(pieces[0].data, pieces[0].data + pieces[0].len), pattern(100, 300));
    EXPECT_EQ(ring.getReadOff(), 100) << "a peek consumes nothing";
    // The read offset is now 150, while the peek was made at 100. Consuming on the strength of the
    // old peek would skip 300 bytes that the reader never received in the right place.
    ring.flushReadOff(50);
    EXPECT_FALSE(ring.consumeRead(epoch, off, 300)) << "a seek's flush came first";
    EXPECT_EQ(ring.getReadOff(), 150);
    ASSERT_EQ(ring.peek(300, pieces, &off, &epoch, &keep), 300u);
    EXPECT_TRUE(ring.consumeRead(epoch, off, 300));
    EXPECT_EQ(ring.getReadOff(), 450);
    ring.reset(0);
    EXPECT_FALSE(ring.consumeRead(epoch, 450, 1)) << "a reset ends the epoch";
}

// Each refusal of the in-place calls, one state at a time, and what it
// leaves: nothing lent, nothing stored, the offsets where they were.
TEST(MDLRingBuffer, InPlaceCallsRefuseOutsideTheirState) {
    // One refusal to provoke. The lambda drives a fresh ring of 1000 bytes at offset 0, and size
    // is checked afterwards to show what the refused call left behind.
    struct Case {
        const char* name;
        std::function<bool(MDLRingBuffer&)> answers; // true when each call answered as it should
        int64_t size;                                // readable bytes afterwards
    };
    const Case cases[] = {
        {"reserve without a span", [](MDLRingBuffer& r) { return !r.reserve(10, nullptr); }, 0},
        {"reserve of no bytes",
         [](MDLRingBuffer& r) {
             MDLRingBuffer::Span span;
             return !r.reserve(0, &span);
         },
         0},
        {"reserve when closed",
         [](MDLRingBuffer& r) {
             r.close();
             MDLRingBuffer::Span span;
             return !r.reserve(10, &span);
         },
         0},
        {"reserve in skip mode",
         [](MDLRingBuffer& r) {
             r.setMode(MDLBuffer::kModeSkip);
             MDLRingBuffer::Span span;
             return !r.reserve(10, &span);
         },
         0},
        {"a second reserve while a span is out",
         [](MDLRingBuffer& r) {
             MDLRingBuffer::Span a, b;
             // A fill of 0 is accepted and gives the span back without storing anything, which
             // leaves the ring empty.
             return r.reserve(10, &a) && !r.reserve(10, &b) && r.fill(a, 0);
         },
         0},
        {"reserve on a full ring",
         [](MDLRingBuffer& r) {
             const Bytes data(1000, 1);
             MDLRingBuffer::Span span;
             return r.write(data.data(), 1000) == 1000 && !r.reserve(1, &span);
         },
         1000},
        {"reserve one byte short of full",
         [](MDLRingBuffer& r) {
             const Bytes data(999, 1);
             MDLRingBuffer::Span span;
             // Five bytes are asked for but one is free, so the span is cut to 1 and filling it
             // makes the ring exactly full.
             return r.write(data.data(), 999) == 999 && r.reserve(5, &span) && span.len == 1 && r.fill(span, 1);
         },
         1000},
        {"write while a span is out",
         [](MDLRingBuffer& r) {
             MDLRingBuffer::Span span;
             const Bytes data(10, 1);
             return r.reserve(10, &span) && r.write(data.data(), 10) == 0 && r.fill(span, 0);
         },
         0},
        {"write while bytes are unwritten",
         [](MDLRingBuffer& r) {
             const Bytes data(10, 1);
             // Plain writes are refused as long as in-place bytes wait for the file, even with 990
             // bytes free.
             return receive(r, 10, 10) == 10 && r.write(data.data(), 10) == 0;
         },
         10},
        {"a span filled twice",
         [](MDLRingBuffer& r) {
             MDLRingBuffer::Span span;
             // The first fill ends the span although only 4 of its 10 bytes were used; the other 6
             // need a new reserve.
             return r.reserve(10, &span) && r.fill(span, 4) && !r.fill(span, 4);
         },
         4},
        {"a span filled after a reset",
         [](MDLRingBuffer& r) {
             MDLRingBuffer::Span span;
             if (!r.reserve(10, &span)) return false;
             r.reset(0);
             return !r.fill(span, 10);
         },
         0},
        {"written bytes marked in another epoch",
         [](MDLRingBuffer& r) {
             MDLRingBuffer::Span span;
             if (receive(r, 10, 10, &span) != 10) return false;
             return !r.markWritten(span.epoch + 1000000, 10);
         },
         10},
        {"a consume of more than is readable",
         [](MDLRingBuffer& r) {
             const Bytes data(10, 1);
             r.write(data.data(), 10);
             MDLRingBuffer::Piece pieces[2];
             uint64_t off = 0, epoch = 0;
             r.peek(100, pieces, &off, &epoch, nullptr);
             // Asking for 11 of 10 bytes must consume none of them, otherwise the correct request
             // right after it would fail.
             return !r.consumeRead(epoch, off, 11) && r.consumeRead(epoch, off, 10);
         },
         0},
        {"a peek in skip mode",
         [](MDLRingBuffer& r) {
             const Bytes data(10, 1);
             r.write(data.data(), 10);
             // The 10 bytes were stored before the mode changed. They still count as readable in
             // getSize, but neither peek nor a read hands them out.
             r.setMode(MDLBuffer::kModeSkip);
             MDLRingBuffer::Piece pieces[2];
             Bytes got(10);
             return r.peek(10, pieces, nullptr, nullptr, nullptr) == 0 && pieces[0].len == 0 &&
                    r.readWithOutFlush(got.data(), 10) == 0;
         },
         10},
        {"readBy without a writer", [](MDLRingBuffer& r) {
             const Bytes data(10, 1);
             r.write(data.data(), 10);
             // Without a writer nothing is consumed, so the 10 bytes remain for a later call.
             return r.readBy(nullptr) == 0;
         },
         10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new ring for each case, so a close, a reset or a mode change cannot reach the next
        // one.
        MDLRingBuffer ring(1000, 0);
        EXPECT_TRUE(c.answers(ring));
        EXPECT_EQ(ring.getSize(), c.size);
    }
    MDLRingBuffer empty(0, 0); // no array at all
    MDLRingBuffer::Span span;
    EXPECT_FALSE(empty.reserve(10, &span));
    EXPECT_EQ(empty.getFreeSize(), 0);
}

// The dummy accepts everything and only advances its write offset, 500 + 10 = 510. It reports a
// capacity of 1 MiB although it was made with 0, and it is never available here, not even before a
// close.
TEST(MDLDummyRingBuffer, CountsWithoutStoring) {
    MDLDummyRingBuffer dummy(0, 500);
    EXPECT_EQ(dummy.type(), MDLBuffer::kDummy);
    const Bytes data(10);
    EXPECT_EQ(dummy.write(data.data(), 10), 10);
    EXPECT_EQ(dummy.getWriteOff(), 510);
    EXPECT_EQ(dummy.getCapacity(), 1048576);
    EXPECT_FALSE(dummy.available());
    dummy.reset(7);
    EXPECT_EQ(dummy.getWriteOff(), 7);
}

TEST(MDLRingBufferPool, KeepsSixAndEvictsAnotherCapacityFirst) {
    {
        // A limit of 0 selects the default of six buffers, as the counts below show.
        MDLRingBufferPool pool(0);
        std::vector<MDLRingBuffer*> held;
        for (int i = 0; i < 7; ++i) held.push_back(new MDLRingBuffer(kMiB, 0));
        for (int i = 0; i < 6; ++i) pool.releaseRingBuffer(held[i]);
        // The pool owns what is released to it and may delete it at once, as it does here, so
        // held[6] must not be used after this line.
        pool.releaseRingBuffer(held[6]);
        EXPECT_EQ(pool.count(), 6) << "a seventh of the same capacity is deleted";
        // The pool is full with six 1 MiB buffers. A buffer of a capacity it lacks is let in and
        // the oldest, held[0], goes, which leaves five and one.
        pool.releaseRingBuffer(new MDLRingBuffer(2 * kMiB, 0));
        EXPECT_EQ(pool.counts(), (std::map<int, int>{{static_cast<int>(kMiB), 5}, {static_cast<int>(2 * kMiB), 1}}));
        pool.releaseRingBuffer(new MDLRingBuffer(kMiB, 0));
        EXPECT_EQ(pool.counts(), (std::map<int, int>{{static_cast<int>(kMiB), 6}}))
            << "with five 1 MiB and one 2 MiB pooled, a 1 MiB buffer evicts the 2 MiB one";
        EXPECT_EQ(pool.getRingBuffer(1024), held[1]) << "the oldest went; the next oldest is handed out first";
        // Handed back so that the pool owns it again; a buffer taken out belongs to the caller.
        pool.releaseRingBuffer(held[1]);
        pool.releaseRingBuffer(nullptr);
    }
    {
        // A task's ring goes back with unread bytes in its longer array: the
        // pool keeps only the capacity.
        MDLRingBufferPool pool(0);
        auto* ring = new MDLRingBuffer(1000, 0);
        ring->setWriteBehind(1500);
        ASSERT_EQ(receive(*ring, 2000, 2000), 1000u);
        Bytes got(400);
        ASSERT_EQ(ring->readWithFlush(got.data(), 400), 400);
        // 1000 bytes of capacity plus the 1500 of depth.
        ASSERT_EQ(ring->arrayBytesForTesting(), 2500u);
        ring->close();
        pool.releaseRingBuffer(ring);
        // The ring may still be looked at after its release only because this pool has room and
        // keeps it; a full pool could have deleted it.
        EXPECT_EQ(ring->arrayBytesForTesting(), 1000u);
    }
    MDLRingBufferPool pool(0);
    // Both 0 and 1024 yield a 1 MiB buffer: the size is given in KiB, and 0 selects the default.
    MDLRingBuffer* a = pool.getRingBuffer(0);
    MDLRingBuffer* b = pool.getRingBuffer(1024);
    EXPECT_EQ(a->getCapacity(), static_cast<int64_t>(kMiB));
    EXPECT_EQ(b->getCapacity(), static_cast<int64_t>(kMiB));
    pool.releaseRingBuffer(a);
    EXPECT_EQ(pool.getRingBuffer(0), a);
    pool.releaseRingBuffer(a);
    pool.releaseRingBuffer(b);
    MDLRingBufferPool pre(3);
    // Fills the pool up to its limit, here 3, with buffers of the default size.
    pre.preAllocBuffers(0);
    EXPECT_EQ(pre.count(), 3);
}

// Gives each test its own opened cache file in a temporary directory and an empty pool. Statistics
// are switched on before the file opens, because the first test measures the bytes read from disk.
class FileRingFixture : public ::testing::Test {
protected:
    void SetUp() override {
        file.setStatEnabled(true);
        ASSERT_EQ(file.open_l(), 0);
    }
    // The order of these members matters: path is built from dir and file from path. They are
    // destroyed in reverse, so the file goes before its directory.
    TempDir dir;
    std::string path = dir.file("ring.mdl");
    MDLFileReadWrite file{path.c_str(), "ring-key", 0, 0, false, 0, 0};
    MDLRingBufferPool pool{0};
};

TEST_F(FileRingFixture, FrontRingServesTheFirstMegabyteAndTheFileTheRest) {
    MDLFileRingBuffer buffer(0, 0, 0, MDLBuffer::kModeStore);
    // Until the first reset the buffer has no position, and its size reads as -1.
    EXPECT_EQ(buffer.getSize(), -1);
    // The two zeros select the default sizes; the front ring then takes 1 MiB, as ringEnd shows
    // below.
    ASSERT_EQ(buffer.init(&file, &pool, 0, 0), 0);
    buffer.reset(5000);
    const Bytes data = pattern(5000, kMiB + kMiB / 2);
    EXPECT_EQ(buffer.write(data.data(), data.size()), static_cast<int64_t>(data.size()));
    EXPECT_EQ(buffer.ringEnd(), static_cast<int64_t>(5000 + kMiB));
    EXPECT_EQ(file.queryCacheEnd(5000), static_cast<int64_t>(5000 + data.size())) << "everything went to the file";
    // Taken before the read, so that the difference counts only the bytes this read fetched from
    // disk.
    const uint64_t readBefore = file.fileStat()->rd_disk_size.load();
    Bytes got(2 * kMiB);
    // Asks for 2 MiB and gets the 1.5 MiB that are held, the first 1 MiB from the ring and the
    // rest from the file in the same call.
    EXPECT_EQ(buffer.readWithFlush(got.data(), got.size()), static_cast<int64_t>(data.size()));
    got.resize(data.size());
    EXPECT_EQ(got, data);
    EXPECT_EQ(file.fileStat()->rd_disk_size.load() - readBefore, kMiB / 2) << "only the part past the ring from the file";
    EXPECT_EQ(buffer.getReadOff(), static_cast<int64_t>(5000 + data.size()));
    EXPECT_EQ(buffer.readWithFlush(got.data(), 10), 0) << "nothing left";
}

// Sizes are given in KiB: the window takes capacityKb * 1024 bytes, the
// last byte included; the front ring ringKb * 1024.
TEST_F(FileRingFixture, TheWindowAndTheRingAreSizedInKiB) {
    MDLFileRingBuffer buffer(0, 0, 0, MDLBuffer::kModeStore);
    ASSERT_EQ(buffer.init(&file, &pool, 3, 2), 0);
    EXPECT_EQ(buffer.getCapacity(), 3 * 1024);
    const Bytes data = pattern(0, 4000);
    EXPECT_EQ(buffer.write(data.data(), 10), 0) << "nothing before the first reset";
    buffer.reset(0);
    // Fills 3071 of the 3072 bytes, so the next write tests the boundary with a single free byte.
    EXPECT_EQ(buffer.write(data.data(), 3 * 1024 - 1), 3 * 1024 - 1);
    EXPECT_EQ(buffer.getFreeSize(), 1);
    EXPECT_EQ(buffer.write(data.data() + 3 * 1024 - 1, 10), 1) << "clipped to the last free byte";
    EXPECT_EQ(buffer.write(data.data(), 10), 0) << "full";
    EXPECT_EQ(buffer.ringEnd(), 2 * 1024) << "the ring took its 2 KiB";
    EXPECT_EQ(buffer.waitForWrite(-1), 0) << "room above a need of -1 even when full";

    // A read without flush leaves the bytes; a flush past the ring moves both.
    Bytes got(100);
    EXPECT_EQ(buffer.readWithOutFlush(got.data(), 100), 100);
    EXPECT_EQ(got, pattern(0, 100));
    EXPECT_EQ(buffer.getReadOff(), 0);
    // The ring covers offsets 0-2048, so this flush empties it and also skips 52 bytes that only
    // the file holds. 3072 - 2100 = 972 bytes stay readable.
    buffer.flushReadOff(2100); // past the ring's 2048
    EXPECT_EQ(buffer.getReadOff(), 2100);
    EXPECT_EQ(buffer.getSize(), 3 * 1024 - 2100);
    EXPECT_EQ(buffer.readWithFlush(got.data(), 100), 100);
    EXPECT_EQ(got, pattern(2100, 100)) << "from the file";
    buffer.flushReadOff(1 << 20); // more than is held: what is held
    EXPECT_EQ(buffer.getSize(), 0);
    EXPECT_EQ(buffer.getReadOff(), 3 * 1024);
    buffer.flushReadOff(10); // nothing held: nothing moves
    EXPECT_EQ(buffer.getReadOff(), 3 * 1024);

    // The window grows only with a file and a positive length.
    buffer.increaseCapacity(0);
    buffer.increaseCapacity(-5);
    EXPECT_EQ(buffer.getCapacity(), 3 * 1024);
    // Unlike the sizes given to init, this length is in bytes: 3072 + 5 = 3077.
    buffer.increaseCapacity(5);
    EXPECT_EQ(buffer.getCapacity(), 3 * 1024 + 5);
    EXPECT_EQ(buffer.getFreeSize(), 3 * 1024 + 5) << "everything was read";
}

// Skip mode moves both offsets by the whole length and stores nothing; a
// reset stores again. Without a pool there is no ring: every byte is the file's.
TEST_F(FileRingFixture, SkipModeAndARingOfNone) {
    MDLFileRingBuffer buffer(0, 0, 0, MDLBuffer::kModeStore);
    ASSERT_EQ(buffer.init(&file, nullptr, 1, 0), 0);
    buffer.reset(100);
    EXPECT_EQ(buffer.ringEnd(), 100) << "no ring";
    buffer.setMode(MDLBuffer::kModeSkip);
    const Bytes data = pattern(100, 5000);
    // The window is 1024 bytes, but skipping does not clip: both offsets move from 100 to 5100 and
    // the size stays 0.
    EXPECT_EQ(buffer.write(data.data(), 5000), 5000) << "more than the window: all skipped";
    EXPECT_EQ(buffer.getReadOff(), 5100);
    EXPECT_EQ(buffer.getWriteOff(), 5100);
    EXPECT_EQ(buffer.getSize(), 0);
    Bytes got(10);
    EXPECT_EQ(buffer.readWithFlush(got.data(), 10), 0);
    EXPECT_EQ(buffer.readWithOutFlush(got.data(), 10), 0);
    EXPECT_EQ(file.queryCacheEnd(100), 100) << "nothing went to the file";
    buffer.reset(100);
    // After the reset the window applies again and takes 1024 of the 5000 bytes. With no ring, the
    // read that follows is served by the file.
    EXPECT_EQ(buffer.write(data.data(), 5000), 1024);
    EXPECT_EQ(buffer.readWithFlush(got.data(), 10), 10);
    EXPECT_EQ(got, pattern(100, 10));
    MDLFileRingBuffer without(0, 0, 0, MDLBuffer::kModeStore); // neither file nor pool
    without.init(nullptr, nullptr, 1, 0);
    without.flushReadOff(10); // never reset: nothing held, nothing moves
    EXPECT_EQ(without.getReadOff(), -1);
    EXPECT_EQ(without.getSize(), -1);
    without.reset(0);
    // With neither ring nor file the bytes are counted but kept nowhere, so the read reports
    // kErrNotReadable rather than 0, which would mean that nothing is held.
    EXPECT_EQ(without.write(data.data(), 10), 10);
    EXPECT_EQ(without.readWithFlush(got.data(), 10), MDLFileRingBuffer::kErrNotReadable);
    without.increaseCapacity(10);
    EXPECT_EQ(without.getCapacity(), 1024) << "no file: the window stays";
}

TEST(MDLFileRingBuffer, FailedFileWriteFallsBackToMemoryOnce) {
    TempDir dir;
    const std::string path = dir.file("never-opened.mdl");
    // Never opened, so the buffer's first write to it fails and the fallback setting decides what
    // happens next.
    MDLFileReadWrite closed(path.c_str(), "k", 0, 0, false, 0, 0); // refuses writes
    MDLRingBufferPool pool(0);
    // Runs once with the fallback and once without it, each time on a fresh buffer because
    // writeFailed and the capacity belong to the buffer.
    for (int fallBack : {1, 0}) {
        SCOPED_TRACE(fallBack);
        MDLFileRingBuffer buffer(0, 0, fallBack, MDLBuffer::kModeStore);
        buffer.init(&closed, &pool, 0, 0);
        buffer.reset(0);
        const Bytes data = pattern(0, kMiB + kMiB / 2);
        // With the fallback the window shrinks to the 1 MiB ring and the write is cut to that.
        // Without it all 1.5 MiB are counted, although the last 0.5 MiB exist neither in the ring
        // nor in the file.
        const int64_t written = buffer.write(data.data(), data.size());
        EXPECT_TRUE(buffer.writeFailed());
        Bytes got(kMiB);
        if (fallBack) {
            EXPECT_EQ(buffer.getCapacity(), static_cast<int64_t>(kMiB)) << "the ring's capacity";
            EXPECT_EQ(written, static_cast<int64_t>(kMiB));
            EXPECT_EQ(buffer.readWithFlush(got.data(), kMiB), static_cast<int64_t>(kMiB));
            EXPECT_EQ(got, pattern(0, kMiB));
        } else {
            EXPECT_EQ(written, static_cast<int64_t>(data.size()));
            // The first 1 MiB is still readable without the fallback, because it also went into
            // the front ring.
            EXPECT_EQ(buffer.readWithFlush(got.data(), kMiB), static_cast<int64_t>(kMiB));
            EXPECT_EQ(buffer.readWithFlush(got.data(), kMiB), MDLFileRingBuffer::kErrNotReadable)
                << "bytes expected past the ring, but the file does not have them";
        }
    }
}

TEST(MDLRingBufferConcurrency, WaitingWriterWakesOnlyWhenItsNeedFits) {
    MDLRingBuffer ring(kMiB, 0);
    const Bytes data(kMiB, 7);
    ring.write(data.data(), kMiB);
    // std::launch::async forces a separate thread; a deferred task would only start at get(),
    // after both flushes.
    auto waiter = std::async(std::launch::async, [&] {
        const int result = ring.waitForWrite(576);
        return std::make_pair(result, ring.getFreeSize());
    });
    // The wait needs strictly more room than its argument, so 576 free bytes do not end it and the
    // 577th does. The checks also hold when the waiter starts late, since it then finds 577 free.
    ring.flushReadOff(576); // free 576: not more than the need
    ring.flushReadOff(1);
    const auto woken = waiter.get();
    EXPECT_EQ(woken.first, 0);
    EXPECT_GT(woken.second, 576);

    // Fills the ring again, 577 bytes into 577 free, so that the second waiter has no room and can
    // only end through the close.
    ring.write(data.data(), 577);
    auto closed = std::async(std::launch::async, [&] { return ring.waitForWrite(10); });
    ring.close();
    EXPECT_EQ(closed.get(), -1);
    EXPECT_EQ(ring.waitForWrite(0), -1) << "a closed buffer refuses at once";
}

// Read but not yet written, the bytes still hold the whole ring: the receiver
// waiting for room is woken by the write, not by the end of its wait.
TEST(MDLRingBufferConcurrency, AReceiverWaitingForRoomWakesWhenTheBytesAreWritten) {
    MDLRingBuffer ring(1000, 0);
    ASSERT_EQ(receive(ring, 1000, 1000), 1000u);
    Bytes got(1000);
    ASSERT_EQ(ring.readWithFlush(got.data(), 1000), 1000);
    // Confirms that reading freed nothing; otherwise the waiter would return at once and prove
    // nothing about markWritten.
    ASSERT_EQ(ring.getFreeSize(), 0);
    // The wait given here is meant to outlast the 30 seconds allowed below, so a future that is
    // ready in time was woken by the write.
    auto waiter = std::async(std::launch::async, [&] { return ring.waitForRoom(120000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // let it wait
    MDLRingBuffer::Piece pieces[2];
    uint64_t off = 0;
    uint64_t epoch = 0;
    std::shared_ptr<std::vector<unsigned char>> keep;
    ASSERT_EQ(ring.unwritten(~0ULL, pieces, &off, &epoch, &keep), 1000u);
    ASSERT_TRUE(ring.markWritten(epoch, 1000));
    const bool woken = waiter.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(woken) << "still waiting after its bytes were written";
    // If the wake-up did not come, closing the ring ends the wait so that get() cannot hang the
    // test. The result is then false, which matches woken.
    if (!woken) ring.close();
    EXPECT_EQ(waiter.get(), woken);
}

// Receiver, writer and reader threads through a ring; with a depth, the
// writer lags behind the reader. Both copies are checked byte by byte.
void inPlaceThreads(uint64_t depth) {
    MDLRingBuffer ring(100000, 42);
    ring.setWriteBehind(depth);
    const uint64_t total = 3 * kMiB;
    // Every loop below checks this deadline, so a stall ends in a failed comparison instead of a
    // test that hangs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto late = [&] { return std::chrono::steady_clock::now() > deadline; };
    std::thread receiver([&] {
        uint64_t got = 0;
        while (got < total && !late()) {
            const uint64_t n = receive(ring, std::min<uint64_t>(total - got, 30000), total - got);
            // A short wait followed by another try, so the loop returns to its deadline check even
            // if no room ever opens.
            if (n == 0) ring.waitForRoom(100);
            got += n;
        }
    });
    Bytes file;
    std::thread writer([&] {
        while (file.size() < total && !late()) {
            MDLRingBuffer::Piece pieces[2];
            uint64_t off = 0;
            uint64_t epoch = 0;
            std::shared_ptr<std::vector<unsigned char>> keep;
            const uint64_t n = ring.unwritten(25000, pieces, &off, &epoch, &keep);
            if (n == 0) {
                std::this_thread::yield();
                continue;
            }
            // Each run must start where the last one ended, 42 plus the bytes copied so far. A gap
            // or a repeat stops the writer, and the short copy then fails the final comparison.
            if (off != 42 + file.size()) break;
            // Slows the writer down so that the reader gets ahead and the write-behind depth is
            // really used.
            if (depth > 0) std::this_thread::sleep_for(std::chrono::microseconds(500));
            // Both pieces are copied before markWritten, because marking them gives their room
            // back and the receiver may overwrite it at once.
            file.insert(file.end(), pieces[0].data, pieces[0].data + pieces[0].len);
            file.insert(file.end(), pieces[1].data, pieces[1].data + pieces[1].len);
            if (!ring.markWritten(epoch, n)) break;
        }
    });
    Bytes got;
    Bytes chunk(40000);
    while (got.size() < total && !late()) {
        const int64_t n = ring.readWithFlush(chunk.data(), chunk.size());
        if (n > 0) got.insert(got.end(), chunk.begin(), chunk.begin() + n);
        else std::this_thread::yield();
    }
    // Both threads must have ended before file is compared, as the writer thread fills it without
    // a lock.
    receiver.join();
    writer.join();
    // A plain bool comparison keeps a failure from printing megabytes of data.
    EXPECT_TRUE(got == pattern(42, total)) << "the read copy";
    EXPECT_TRUE(file == pattern(42, total)) << "the written copy";
}

// A receiver fills spans in place, a writer marks them written and a reader
// reads them, each on its own thread: the receiver waits only for room. With
// a write-behind depth, a writer slower than the reader.
TEST(MDLRingBufferConcurrency, InPlaceReceiverWriterAndReaderThreads) {
    // With 0 the read bytes hold their room until they are written; 250000 lets them wait for the
    // file beyond the 100000 byte capacity.
    for (const uint64_t depth : {0, 250000}) {
        SCOPED_TRACE(depth);
        inPlaceThreads(depth);
    }
}

// A downloader thread and a reader thread stream bytes through a buffer.
template <class Buffer>
void streamThrough(Buffer& buffer, int64_t start, size_t total) {
    // Atomic because the downloader thread sets it while the reader polls it.
    std::atomic<bool> writerDone{false};
    std::thread writer([&] {
        const Bytes data = pattern(start, total);
        size_t done = 0;
        while (done < total) {
            // Blocks until at least one byte is free; a nonzero result means that the buffer will
            // take no more, so the loop ends.
            if (buffer.waitForWrite(0) != 0) break;
            const size_t piece = std::min<size_t>(total - done, 70000);
            // A write may take less than the piece offered, so done advances by the returned count
            // and the rest is offered again.
            done += static_cast<size_t>(buffer.write(data.data() + done, piece));
        }
        writerDone = true;
    });
    Bytes got;
    Bytes chunk(50000);
    while (got.size() < total) {
        const int64_t n = buffer.readWithFlush(chunk.data(), chunk.size());
        if (n > 0) {
            got.insert(got.end(), chunk.begin(), chunk.begin() + n);
        } else {
            // An empty read is normal while the writer is still running. Once it has finished and
            // nothing is held, the missing bytes can no longer arrive, and the test fails instead
            // of spinning forever.
            ASSERT_FALSE(writerDone && buffer.getSize() <= 0 && got.size() < total) << "the writer stopped early";
            std::this_thread::yield();
        }
    }
    writer.join();
    EXPECT_TRUE(got == pattern(start, total));
}

TEST(MDLRingBufferConcurrency, WriterAndReaderThreadsThroughAMemoryRing) {
    // The stream is over thirty times the capacity, so both sides wrap repeatedly. Starting at 123
    // keeps stream offsets and array indices apart.
    MDLRingBuffer ring(100000, 123);
    streamThrough(ring, 123, 3 * kMiB);
}

TEST(MDLRingBufferConcurrency, WriterAndReaderThreadsThroughAFileRing) {
    TempDir dir;
    const std::string path = dir.file("stream.mdl");
    MDLFileReadWrite file(path.c_str(), "stream", 0, 0, false, 0, 0);
    ASSERT_EQ(file.open_l(), 0);
    MDLRingBufferPool pool(0);
    MDLFileRingBuffer buffer(0, 0, 0, MDLBuffer::kModeStore);
    // A 256 KiB window with a 64 KiB front ring. The 2 MiB stream is eight times the window, so
    // the writer has to wait for the reader again and again.
    buffer.init(&file, &pool, 256, 64);
    buffer.reset(777);
    streamThrough(buffer, 777, 2 * kMiB);
    EXPECT_FALSE(buffer.writeFailed());
}

TEST(MDLFileReadWriteConcurrency, WritersReadersAndQueriesShareOneFile) {
    TempDir dir;
    const std::string path = dir.file("shared.mdl");
    auto registry = std::make_shared<CFileCacheMgr>();
    auto entry = std::make_shared<SFileCache>("shared", path);
    MDLFileReadWrite file(path.c_str(), "shared", 0, 0, false, 0, 0);
    zvtest::RecordingNotifyer host;
    file.setNotifyer(&host);
    file.setTaskType(1);
    file.setStatEnabled(true);
    file.SetFileCache(entry, registry);
    ASSERT_EQ(file.open_l(), 0);
    // Sets the full size that the 128 blocks of 16 KiB below add up to, which lets
    // isCacheCompleted return 1 at the end.
    file.setOriginalFileSize(2 * kMiB);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int64_t off = 0; off < static_cast<int64_t>(2 * kMiB); off += 16384) {
            const Bytes data = pattern(off, 16384);
            EXPECT_EQ(file.write_l(data.data(), off, 16384), 16384);
        }
        done = true;
    });
    // Queries the entry and the file until the writer is done, so they run against a range list
    // that is changing. Only bounds that hold at any moment are checked.
    std::thread querier([&] {
        while (!done) {
            int64_t end = 0;
            EXPECT_FALSE(entry->GetCacheInfoStr(end).empty());
            EXPECT_LE(entry->QuickGetCacheEnd(100), static_cast<int64_t>(2 * kMiB));
            file.isCacheCompleted();
            // getInfo_l hands over an array that the caller has to free, hence the unique_ptr.
            std::unique_ptr<char[]> info(file.getInfo_l());
        }
    });
    Bytes got(16384);
    int64_t readOff = 0;
    while (readOff < static_cast<int64_t>(2 * kMiB)) {
        const long n = file.read_l(got.data(), readOff, 16384);
        // The reader may overtake the writer, and then nothing is available yet and it tries
        // again. A read may also be partial, so exactly the n bytes returned are compared and
        // readOff moves by n.
        if (n > 0) {
            ASSERT_TRUE(Bytes(got.begin(), got.begin() + n) == pattern(readOff, static_cast<size_t>(n)));
            readOff += n;
        } else {
            std::this_thread::yield();
        }
    }
    writer.join();
    querier.join();
    // Checked only after both joins, when the last block is certain to have been written.
    EXPECT_EQ(file.isCacheCompleted(), 1);
    EXPECT_FALSE(host.callsOf(52).empty());
}

} // namespace
