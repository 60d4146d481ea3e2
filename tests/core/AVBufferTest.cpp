/*
 * Exercises a byte buffer that owns a heap block with a size, an offset and a capacity, and that
 * may be linked to a reference-counted pool. A helper writes known byte patterns, so copies,
 * padding and untouched content can be told apart by value. Giving a buffer back takes one of
 * three paths: a held counted buffer stays as it is, a linked one goes to its pool, and an
 * unlinked one is deleted. The fake pool and the destruction counters show which path ran. Several
 * tests rely on AddressSanitizer to expose a double free, a leak or a read of freed memory.
 */
#include "core/zvm/AVBuffer.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <mutex>
#include <thread>
#include <typeinfo>
#include <vector>

#include "core/zvm/Light.h"
#include "core/zvm/Strong.h"

using namespace com::xq::zvm;

namespace {

// A pool that keeps what it is given and records how each buffer arrived.
class CountingPool : public AVRecycle {
public:
    // The pool owns what sits in mKept, while a buffer handed out by take() has left the list and
    // belongs to its taker. No lock is needed here, since the last reference is already gone.
    ~CountingPool() override {
        for (AVBuffer* b : mKept) delete b;
    }
    int recycle(AVBuffer* buffer) override {
        std::lock_guard<std::mutex> lock(mMutex);
        ++mRecycled;
        // Offset and link are read before the buffer is stored, so they show the state giveBack()
        // left and not something the pool changed.
        mOffsetOnArrival = buffer->getOffset();
        mLinkOnArrival = buffer->getRecycle();
        mKept.push_back(buffer);
        return 0;
    }
    // Hands a kept buffer out again, linked to this pool.
    AVBuffer* take() {
        // Kept buffers come out last in, first out. The link must be set again because a buffer
        // arrives without one, and without it the next giveBack() would delete the buffer instead
        // of returning it here.
        std::lock_guard<std::mutex> lock(mMutex);
        if (mKept.empty()) return nullptr;
        AVBuffer* b = mKept.back();
        mKept.pop_back();
        b->setRecycle(this);
        return b;
    }
    int recycled() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mRecycled;
    }
    size_t kept() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mKept.size();
    }

    // Both start at values no correct arrival produces, so a test that expects 0 and nullptr fails
    // if recycle() never ran.
    unsigned long mOffsetOnArrival = 12345;
    AVRecycle* mLinkOnArrival = reinterpret_cast<AVRecycle*>(1);

private:
    // Mutable so that the const counters can lock too; giveBack() may run on several threads at
    // once.
    mutable std::mutex mMutex;
    int mRecycled = 0;
    std::vector<AVBuffer*> mKept;
};

// Counts destructions.
class CountingBuffer : public AVBuffer {
public:
    // The counter belongs to the test and must outlive the buffer, because the destructor writes
    // through the pointer.
    explicit CountingBuffer(int type, int* destroyed) : AVBuffer(type), mDestroyed(destroyed) {}
    ~CountingBuffer() override { ++*mDestroyed; }

private:
    int* mDestroyed;
};

// A buffer that is also counted, as parameter records are.
class CountedBuffer : public AVBuffer, public BaseRef {
public:
    explicit CountedBuffer(int* destroyed) : AVBuffer(kBufferControl), mDestroyed(destroyed) {}
    ~CountedBuffer() override { ++*mDestroyed; }

private:
    int* mDestroyed;
};

// Writes n consecutive values from start, so n = 4 gives 1, 2, 3, 4. Padding is zero, so a buffer
// without a block ends with size and capacity both n, while a larger block that is already there
// keeps its capacity.
void fillPattern(AVBuffer& b, int n, unsigned char start = 1) {
    std::vector<unsigned char> src(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) src[static_cast<size_t>(i)] = static_cast<unsigned char>(start + i);
    b.fill(src.data(), n, 0);
}

} // namespace

TEST(AVBufferTest, DefaultConstructedIsUntypedAndEmpty) {
    AVBuffer b;
    EXPECT_EQ(-1, b.bufType());
    // Pins the numeric value behind the name as well as the default; the packet type below is
    // pinned to 3 in the same way.
    EXPECT_EQ(kBufferUntyped, b.bufType());
    EXPECT_EQ(0u, b.getSize());
    EXPECT_EQ(0u, b.getOffset());
    EXPECT_EQ(0u, b.getCapacity());
    EXPECT_EQ(nullptr, b.getData());
    EXPECT_EQ(nullptr, b.getMutData());
    EXPECT_EQ(nullptr, b.getRecycle());

    AVBuffer packet(kBufferPacket);
    EXPECT_EQ(3, packet.bufType());
}

// The base buffer knows none of these keys: getters with a fallback argument return it, setters
// return -1, and the pointer and string getters come back as zero and empty.
TEST(AVBufferTest, AnswersNoKeys) {
    AVBuffer b(kBufferVideo);
    int out = 0;
    EXPECT_EQ(42, b.getIntValue(98, 42));
    EXPECT_EQ(-1, b.setIntValue(98, 1));
    EXPECT_EQ(7u, b.getInt64Value(67, 7));
    EXPECT_EQ(-1, b.setInt64Value(67, 1));
    EXPECT_EQ(-1, b.getValue(262, &out, sizeof(out)));
    EXPECT_EQ(-1, b.setValue(262, &out, sizeof(out)));
    EXPECT_EQ(0, b.getPtrValue(266));
    EXPECT_EQ(-1, b.setPtrValue(266, 1));
    EXPECT_EQ(0u, b.getString(1085).size());
}

TEST(AVBufferTest, AllocDataZeroReturnsNullAndFillThenChangesNothing) {
    AVBuffer b(kBufferAudio);
    EXPECT_EQ(nullptr, b.allocData(0));
    const unsigned char src[1] = {9};
    b.fill(src, 0, 0);
    EXPECT_EQ(nullptr, b.getData());
    EXPECT_EQ(0u, b.getSize());
    EXPECT_EQ(0u, b.getCapacity());
}

TEST(AVBufferTest, AllocDataKeepsALargeEnoughBlockAndReplacesASmallOne) {
    AVBuffer b(kBufferAudio);
    unsigned char* first = b.allocData(200);
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(0u, b.getSize());
    EXPECT_EQ(200u, b.getCapacity());
    fillPattern(b, 50);
    EXPECT_EQ(first, b.getData());
    EXPECT_EQ(50u, b.getSize());

    // 100 fits in the 200 bytes already there, so the pointer, the size of 50 and the capacity all
    // stay. The request for 300 below does not fit, so a new block replaces the old one and the
    // size drops to 0.
    EXPECT_EQ(first, b.allocData(100));
    EXPECT_EQ(50u, b.getSize());
    EXPECT_EQ(200u, b.getCapacity());

    unsigned char* second = b.allocData(300);
    ASSERT_NE(nullptr, second);
    EXPECT_EQ(second, b.getData());
    EXPECT_EQ(0u, b.getSize());
    EXPECT_EQ(300u, b.getCapacity());
    second[299] = 1; // the whole block is writable (ASan)
}

TEST(AVBufferTest, FillCopiesAndZeroesThePadding) {
    AVBuffer b(kBufferPacket);
    const unsigned char src[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // The capacity becomes length plus padding, 10 + 6 = 16, but the size counts just the 10
    // copied bytes.
    b.fill(src, 10, 6);
    EXPECT_EQ(10u, b.getSize());
    EXPECT_EQ(16u, b.getCapacity());
    EXPECT_EQ(0, std::memcmp(src, b.getData(), 10));
    for (int i = 10; i < 16; ++i) EXPECT_EQ(0, b.getData()[i]) << i;
}

TEST(AVBufferTest, FillWithNullSourceOrNoBytesChangesNothing) {
    AVBuffer b(kBufferPacket);
    fillPattern(b, 4);
    const unsigned char* before = b.getData();
    const unsigned char src[8] = {};
    b.fill(nullptr, 10, 0);
    b.fill(src, 0, 0);
    EXPECT_EQ(before, b.getData());
    EXPECT_EQ(4u, b.getSize());
    EXPECT_EQ(4u, b.getCapacity());
    // The source is all zeros and the pattern starts at 1, so a stray copy would show up here.
    EXPECT_EQ(1, b.getData()[0]);
}

TEST(AVBufferTest, FillRefusesNegativeLengthOrPadding) {
    AVBuffer b(kBufferPacket);
    fillPattern(b, 4);
    const unsigned char src[16] = {};
    b.fill(src, -4, 10); // would copy a negative length
    b.fill(src, 10, -4); // would write 10 bytes into a block of 6
    EXPECT_EQ(4u, b.getSize());
    EXPECT_EQ(4u, b.getCapacity());
    EXPECT_EQ(1, b.getData()[0]);
}

TEST(AVBufferTest, FillPaddingOnlyGivesAZeroedBlockOfSizeZero) {
    AVBuffer b(kBufferPacket);
    const unsigned char src[1] = {7};
    // Zero length alone is a no-op, but with padding the call still allocates. The 7 in the source
    // must not appear in the block.
    b.fill(src, 0, 8);
    EXPECT_EQ(0u, b.getSize());
    EXPECT_EQ(8u, b.getCapacity());
    for (int i = 0; i < 8; ++i) EXPECT_EQ(0, b.getData()[i]);
}

TEST(AVBufferTest, FillFromItsOwnDataIntoALargerBlock) {
    AVBuffer b(kBufferPacket);
    fillPattern(b, 8, 10);
    // 8 + 100 = 108 bytes do not fit in the block of 8, so it has to be replaced while the source
    // pointer still points into it. The old bytes must be copied before that block is freed.
    b.fill(b.getData(), 8, 100); // the old block goes while copying (ASan)
    EXPECT_EQ(8u, b.getSize());
    EXPECT_EQ(108u, b.getCapacity());
    for (int i = 0; i < 8; ++i) EXPECT_EQ(10 + i, b.getData()[i]);
    EXPECT_EQ(0, b.getData()[107]);
}

TEST(AVBufferTest, FillReusesALargeEnoughBlock) {
    AVBuffer b(kBufferPacket);
    unsigned char* block = b.allocData(64);
    const unsigned char src[3] = {5, 6, 7};
    // 3 + 2 = 5 bytes fit in 64, so the block and its capacity stay. Index 3 is the first padding
    // byte and must be zero even in a reused block.
    b.fill(src, 3, 2);
    EXPECT_EQ(block, b.getData());
    EXPECT_EQ(3u, b.getSize());
    EXPECT_EQ(64u, b.getCapacity());
    EXPECT_EQ(7, b.getData()[2]);
    EXPECT_EQ(0, b.getData()[3]);
}

TEST(AVBufferTest, SetOffsetNeverPassesTheEnd) {
    AVBuffer b(kBufferAudio);
    fillPattern(b, 20);
    b.setOffset(5);
    EXPECT_EQ(5u, b.getOffset());
    b.setOffset(50);
    EXPECT_EQ(20u, b.getOffset());
    // Goes back to 0 first, so that the 20 expected next comes from clamping -1 and is not left
    // over from the call before.
    b.setOffset(0);
    b.setOffset(-1); // sign-extended, compared unsigned
    EXPECT_EQ(20u, b.getOffset());
    b.setOffset(20);
    EXPECT_EQ(20u, b.getOffset());
}

TEST(AVBufferTest, SetSizeIsCappedAtTheCapacity) {
    AVBuffer b(kBufferAudio);
    b.allocData(64);
    b.setSize(20);
    EXPECT_EQ(20u, b.getSize());
    b.setSize(100);
    EXPECT_EQ(64u, b.getSize());
    b.setSize(-1); // sign-extended: larger than any block
    EXPECT_EQ(64u, b.getSize());
    b.setSize(0);
    EXPECT_EQ(0u, b.getSize());

    // Without a block the capacity is 0, so any requested size is cut to 0.
    AVBuffer empty(kBufferAudio);
    empty.setSize(10);
    EXPECT_EQ(0u, empty.getSize());
}

TEST(AVBufferTest, ShrinkingTheSizePullsTheOffsetBack) {
    AVBuffer b(kBufferAudio);
    fillPattern(b, 20);
    b.setOffset(15);
    // The offset of 15 would lie beyond the new size of 10, so it is pulled back to 10, keeping
    // the offset at or below the size.
    b.setSize(10);
    EXPECT_EQ(10u, b.getSize());
    EXPECT_EQ(10u, b.getOffset());
}

TEST(AVBufferTest, SetRefDataAdoptsTheBlock) {
    AVBuffer b(kBufferAudio);
    unsigned char* block = new unsigned char[32];
    block[31] = 3;
    // From here the buffer owns the block, which must come from new[]. Size and capacity are both
    // set to the given length.
    EXPECT_EQ(0, b.setRefData(block, 32));
    EXPECT_EQ(block, b.getData());
    EXPECT_EQ(32u, b.getSize());
    EXPECT_EQ(32u, b.getCapacity());
    // The caller takes the old block out before handing in a new one.
    unsigned char* old = b.getMutData();
    EXPECT_EQ(0, b.setRefData(new unsigned char[8], 8));
    delete[] old;
    EXPECT_EQ(8u, b.getSize());
    // Fetched before the call, since afterwards getMutData() would return the new pointer and the
    // old block would leak. setRefData() does not free the block it replaces.
    old = b.getMutData();
    EXPECT_EQ(0, b.setRefData(nullptr, 0));
    delete[] old;
    EXPECT_EQ(nullptr, b.getData());
    EXPECT_EQ(0u, b.getCapacity());
}

TEST(AVBufferTest, SetRefDataPullsTheOffsetBack) {
    AVBuffer b(kBufferAudio);
    fillPattern(b, 20);
    b.setOffset(20);
    unsigned char* old = b.getMutData();
    // The offset of 20 was valid for the old size and is cut to the new size, 4.
    b.setRefData(new unsigned char[4], 4);
    delete[] old;
    EXPECT_EQ(4u, b.getOffset());
}

TEST(AVBufferTest, GiveBackWithAPoolRecyclesOnceWithOffsetZeroAndNoLink) {
    Light<CountingPool> pool(new CountingPool);
    ASSERT_EQ(1, pool->refCount());
    AVBuffer* b = new AVBuffer(kBufferVideo);
    fillPattern(*b, 16);
    b->setOffset(7);
    b->setRecycle(pool.get());
    // One reference is held by the Light holder and one by the buffer's link.
    EXPECT_EQ(2, pool->refCount());
    EXPECT_EQ(pool.get(), b->getRecycle());

    EXPECT_EQ(0, b->giveBack());
    EXPECT_EQ(1, pool->recycled());
    EXPECT_EQ(0u, pool->mOffsetOnArrival);
    // The link must be gone before the pool stores the buffer. A kept buffer that still held a
    // reference would keep the pool alive while the pool keeps the buffer, and neither would be
    // freed.
    EXPECT_EQ(nullptr, pool->mLinkOnArrival);
    EXPECT_EQ(1, pool->refCount()); // the buffer's reference went after recycle

    // The pool hands it out again with its block and the link restored.
    AVBuffer* again = pool->take();
    ASSERT_EQ(b, again);
    EXPECT_EQ(16u, again->getSize());
    EXPECT_EQ(16u, again->getCapacity());
    EXPECT_EQ(pool.get(), again->getRecycle());
    // take() restored the link, so the second return reaches the pool too. The list holds one
    // entry and not two, because take() removed the buffer from it.
    EXPECT_EQ(0, again->giveBack());
    EXPECT_EQ(2, pool->recycled());
    EXPECT_EQ(1u, pool->kept());
}

TEST(AVBufferTest, GiveBackWithoutAPoolDeletesTheBuffer) {
    int destroyed = 0;
    AVBuffer* b = new CountingBuffer(kBufferAudio, &destroyed);
    fillPattern(*b, 8);
    // With no link the buffer deletes itself, so b must not be used after this call.
    EXPECT_EQ(0, b->giveBack());
    EXPECT_EQ(1, destroyed);
}

TEST(AVBufferTest, APoolHeldOnlyByItsBufferOutlivesTheRecycle) {
    // The pool's last reference is the buffer's; it goes after recycle, and
    // the pool's destructor then frees the buffer it keeps.
    CountingPool* pool = new CountingPool;
    AVBuffer* b = new AVBuffer(kBufferVideo);
    b->setRecycle(pool);
    // A new object starts with a count of zero and the raw pointer adds nothing, so this single
    // reference is the buffer's link. After giveBack() both pointers are dangling.
    EXPECT_EQ(1, pool->refCount());
    EXPECT_EQ(0, b->giveBack()); // ASan: no use after free, no leak
}

TEST(AVBufferTest, SetRecycleMovesTheReference) {
    Light<CountingPool> first(new CountingPool);
    Light<CountingPool> second(new CountingPool);
    {
        AVBuffer b(kBufferAudio);
        b.setRecycle(first.get());
        // Linking to the same pool again must not add a reference, so the count stays at 2 instead
        // of reaching 3.
        b.setRecycle(first.get());
        EXPECT_EQ(2, first->refCount());
        b.setRecycle(second.get());
        EXPECT_EQ(1, first->refCount());
        EXPECT_EQ(2, second->refCount());
        b.setRecycle(nullptr);
        EXPECT_EQ(1, second->refCount());
        // Linked once more so that the destructor at the end of the scope has a reference to
        // release.
        b.setRecycle(second.get());
    }
    // Destruction released the pool without recycling.
    EXPECT_EQ(1, second->refCount());
    EXPECT_EQ(0, second->recycled());
}

TEST(AVBufferTest, CloneIsAPlainBufferWithACopyOfTheData) {
    Light<CountingPool> pool(new CountingPool);
    int destroyed = 0;
    CountingBuffer src(kBufferVideo, &destroyed);
    // The source gets spare capacity, an offset and a pool link, none of which the clone may take
    // over: its capacity is 8, not 64.
    src.allocData(64);
    fillPattern(src, 8, 40);
    src.setOffset(3);
    src.setRecycle(pool.get());

    AVBuffer* copy = src.clone();
    ASSERT_NE(nullptr, copy);
    EXPECT_EQ(typeid(AVBuffer), typeid(*copy));
    EXPECT_EQ(kBufferVideo, copy->bufType());
    EXPECT_EQ(8u, copy->getSize());
    EXPECT_EQ(8u, copy->getCapacity());
    EXPECT_NE(src.getData(), copy->getData());
    EXPECT_EQ(0, std::memcmp(src.getData(), copy->getData(), 8));
    EXPECT_EQ(nullptr, copy->getRecycle());
    EXPECT_EQ(0u, copy->getOffset());
    // The copy has no link, so this deletes it and the source's pool sees nothing.
    copy->giveBack();
    EXPECT_EQ(0, pool->recycled());
}

TEST(AVBufferTest, CloneOfABufferWithoutDataHasNone) {
    AVBuffer src(kBufferPacket);
    AVBuffer* copy = src.clone();
    EXPECT_EQ(kBufferPacket, copy->bufType());
    EXPECT_EQ(0u, copy->getSize());
    EXPECT_EQ(0u, copy->getCapacity());
    EXPECT_EQ(nullptr, copy->getData());
    copy->giveBack();
}

TEST(AVBufferTest, CloneToReplacesTheDestinationBlock) {
    AVBuffer src(kBufferAudio);
    fillPattern(src, 12, 100);
    AVBuffer dst(kBufferVideo);
    dst.allocData(500);
    Light<CountingPool> pool(new CountingPool);
    dst.setRecycle(pool.get());

    // The 500-byte block would hold 12 bytes easily, yet it is replaced by one of exactly 12.
    // cloneFrom() differs here: it keeps a block that is large enough.
    src.cloneTo(&dst);
    EXPECT_EQ(kBufferAudio, dst.bufType());
    EXPECT_EQ(12u, dst.getSize());
    EXPECT_EQ(12u, dst.getCapacity());
    EXPECT_EQ(0, std::memcmp(src.getData(), dst.getData(), 12));
    EXPECT_EQ(pool.get(), dst.getRecycle()); // the link is not touched
}

TEST(AVBufferTest, CloneToWithoutDataKeepsTheDestinationBlock) {
    AVBuffer src(kBufferAudio);
    AVBuffer dst(kBufferVideo);
    unsigned char* block = dst.allocData(32);
    fillPattern(dst, 10);
    dst.setOffset(4);

    // Type and size are still taken from the source, even though there is nothing to copy and the
    // block stays.
    src.cloneTo(&dst);
    EXPECT_EQ(kBufferAudio, dst.bufType());
    EXPECT_EQ(0u, dst.getSize());
    EXPECT_EQ(32u, dst.getCapacity());
    EXPECT_EQ(block, dst.getData());
    EXPECT_EQ(0u, dst.getOffset()); // the offset follows the size down
}

TEST(AVBufferTest, CloneToItselfAndToNullAreHarmless) {
    AVBuffer b(kBufferAudio);
    fillPattern(b, 6, 20);
    b.allocData(6);
    // Replacing the destination block here would destroy the source as well. The last byte, 20 + 5
    // = 25, shows the data survived.
    b.cloneTo(&b);
    EXPECT_EQ(6u, b.getSize());
    EXPECT_EQ(6u, b.getCapacity());
    EXPECT_EQ(25, b.getData()[5]);
    b.cloneTo(nullptr);
    EXPECT_EQ(6u, b.getSize());
}

TEST(AVBufferTest, CloneFromTheSameTypeCopiesTheData) {
    AVBuffer src(kBufferAudio);
    fillPattern(src, 24, 60);
    AVBuffer dst(kBufferAudio);
    unsigned char* block = dst.allocData(200);

    dst.cloneFrom(&src);
    EXPECT_EQ(24u, dst.getSize());
    EXPECT_EQ(200u, dst.getCapacity()); // a large enough block is kept
    EXPECT_EQ(block, dst.getData());
    EXPECT_EQ(0, std::memcmp(src.getData(), dst.getData(), 24));

    AVBuffer fresh(kBufferAudio);
    fresh.cloneFrom(&src);
    EXPECT_EQ(24u, fresh.getSize());
    EXPECT_EQ(24u, fresh.getCapacity());
}

TEST(AVBufferTest, CloneFromAnotherTypeEmptiesSizeAndCapacity) {
    AVBuffer src(kBufferVideo);
    fillPattern(src, 10);
    AVBuffer dst(kBufferAudio);
    fillPattern(dst, 30);

    // Unlike cloneTo(), this does not change the destination's type. A mismatch copies nothing and
    // sets size and capacity to 0.
    dst.cloneFrom(&src);
    EXPECT_EQ(0u, dst.getSize());
    EXPECT_EQ(0u, dst.getCapacity());
    EXPECT_EQ(kBufferAudio, dst.bufType());
    // The old block stays until the next allocation, which replaces it (ASan: no leak).
    EXPECT_NE(nullptr, dst.getData());
    dst.setSize(10);
    EXPECT_EQ(0u, dst.getSize());
    // The old block has 30 bytes, but the capacity now reads 0, so even 4 bytes count as too large
    // and force a new allocation.
    unsigned char* fresh = dst.allocData(4);
    EXPECT_EQ(fresh, dst.getData());
    EXPECT_EQ(4u, dst.getCapacity());
}

TEST(AVBufferTest, CloneFromAnEmptySourceEmptiesTheDestination) {
    AVBuffer src(kBufferAudio);
    AVBuffer dst(kBufferAudio);
    fillPattern(dst, 30);
    // The types match this time, but an empty source has the same effect as a mismatch: the
    // capacity drops to 0 too, not just the size.
    dst.cloneFrom(&src);
    EXPECT_EQ(0u, dst.getSize());
    EXPECT_EQ(0u, dst.getCapacity());
}

TEST(AVBufferTest, CloneFromNullOrItselfDoesNothing) {
    AVBuffer b(kBufferAudio);
    fillPattern(b, 9);
    b.cloneFrom(nullptr);
    b.cloneFrom(&b);
    EXPECT_EQ(9u, b.getSize());
    EXPECT_EQ(9u, b.getCapacity());
    EXPECT_EQ(1, b.getData()[0]);
}

TEST(AVBufferTest, DestructionFreesTheBlockAndReleasesThePool) {
    Light<CountingPool> pool(new CountingPool);
    {
        AVBuffer b(kBufferAudio);
        fillPattern(b, 100);
        b.setRecycle(pool.get());
        EXPECT_EQ(2, pool->refCount());
    }
    EXPECT_EQ(1, pool->refCount());
    // Destroying a buffer directly bypasses the pool; giveBack() is the call that recycles.
    EXPECT_EQ(0, pool->recycled());
}

TEST(AVBufferOwnershipTest, AHeldCountedBufferIsNotGivenBack) {
    int destroyed = 0;
    Light<CountingPool> pool(new CountingPool);
    CountedBuffer* b = new CountedBuffer(&destroyed);
    b->setRecycle(pool.get());
    b->allocData(8);
    b->setSize(8);
    b->setOffset(3);
    // Taking the raw pointer raises the count from 0 to 1, and from then on the holder decides the
    // buffer's lifetime.
    Strong<CountedBuffer> holder(b);
    ASSERT_EQ(1, b->refCount());

    // Returns 0 as a real return does, so the result does not tell the caller whether anything
    // happened.
    EXPECT_EQ(0, b->giveBack());
    EXPECT_EQ(0, destroyed);
    EXPECT_EQ(0, pool->recycled());
    EXPECT_EQ(3u, b->getOffset()); // untouched: the holders own it
    EXPECT_EQ(pool.get(), b->getRecycle());

    // b is dangling after this, so the checks below read just the counter and the pool.
    holder.drop(); // the last release deletes it, releasing its pool
    EXPECT_EQ(1, destroyed);
    EXPECT_EQ(1, pool->refCount());
}

TEST(AVBufferOwnershipTest, ACountedBufferNoHolderTookIsGivenBackAsUsual) {
    int destroyed = 0;
    CountedBuffer* plain = new CountedBuffer(&destroyed);
    // A count of zero means no holder took the buffer, so giveBack() treats it like an uncounted
    // one: deleted without a pool, recycled with one.
    EXPECT_EQ(0, plain->refCount());
    EXPECT_EQ(0, plain->giveBack());
    EXPECT_EQ(1, destroyed);

    Light<CountingPool> pool(new CountingPool);
    CountedBuffer* pooled = new CountedBuffer(&destroyed);
    pooled->setRecycle(pool.get());
    EXPECT_EQ(0, pooled->giveBack());
    EXPECT_EQ(1, pool->recycled());
    // Still 1 from the plain buffer: the pooled one is kept alive by the pool.
    EXPECT_EQ(1, destroyed);
    // Taken by a holder after the pool handed it out: the count decides again.
    {
        // The downcast is valid because the one buffer in this pool was created as a
        // CountedBuffer. It is linked to the pool again, but the holder's count makes giveBack()
        // do nothing, and leaving the scope deletes it.
        Strong<CountedBuffer> holder(static_cast<CountedBuffer*>(pool->take()));
        EXPECT_EQ(0, holder->giveBack());
        EXPECT_EQ(1, pool->recycled());
    }
    EXPECT_EQ(2, destroyed);
}

namespace {

// Records events in order and clears the inherited mFlag, which starts at 1, so a test can see
// that the callback ran.
class FlagCallback : public AVBufferCallback {
public:
    void onBufferEvent(BufferEvent event, int value) override {
        mEvents.push_back(event);
        mValues.push_back(value);
        mFlag = 0;
    }
    int flag() const { return mFlag; }
    std::vector<int> mEvents;
    std::vector<int> mValues;
};

} // namespace

TEST(AVBufferCallbackTest, StartsWithFlagOneAndIsCounted) {
    Light<FlagCallback> cb(new FlagCallback);
    EXPECT_EQ(1, cb->flag());
    EXPECT_EQ(1, cb->refCount());
    AVBufferCallback* base = cb.get();
    // Called through the base pointer to check that the override is reached. The event is stored
    // as an int, and kBufferArrived has the value 1.
    base->onBufferEvent(AVBufferCallback::kBufferArrived, 7);
    ASSERT_EQ(1u, cb->mEvents.size());
    EXPECT_EQ(1, cb->mEvents[0]);
    EXPECT_EQ(7, cb->mValues[0]);
    EXPECT_EQ(0, cb->flag());
}

TEST(AVBufferConcurrencyTest, BuffersGivenBackFromSeveralThreadsAllReachThePool) {
    Light<CountingPool> pool(new CountingPool);
    constexpr int kThreads = 4;
    constexpr int kPerThread = 200;
    std::vector<std::vector<AVBuffer*>> batches(kThreads);
    for (auto& batch : batches) {
        for (int i = 0; i < kPerThread; ++i) {
            AVBuffer* b = new AVBuffer(kBufferAudio);
            b->allocData(16);
            b->setRecycle(pool.get());
            batch.push_back(b);
        }
    }
    // 1 + 4 * 200 = 801: the holder's reference plus one for each linked buffer.
    EXPECT_EQ(1 + kThreads * kPerThread, pool->refCount());
    std::vector<std::thread> threads;
    for (auto& batch : batches) {
        // Each thread handles its own batch, so no buffer is shared; what they contend for is the
        // pool's list and its reference count. Capturing by reference works because batches is not
        // resized and outlives the joined threads.
        threads.emplace_back([&batch] {
            for (AVBuffer* b : batch) b->giveBack();
        });
    }
    // The totals are read after all threads have finished. By then 800 buffers have been recycled
    // and their references released, leaving the holder's one.
    for (auto& t : threads) t.join();
    EXPECT_EQ(kThreads * kPerThread, pool->recycled());
    EXPECT_EQ(static_cast<size_t>(kThreads * kPerThread), pool->kept());
    EXPECT_EQ(1, pool->refCount());
}
