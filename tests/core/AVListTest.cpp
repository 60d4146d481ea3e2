/*
 * Checks the lists AVQueue, AVStack and AVSortQueue, first on one thread and then between several.
 * Ownership moves with the item: a successful insert takes it and nulls the caller's pointer, a
 * dequeue or pop hands it out, and what is left at clear() or destruction goes through
 * AVListDisposal. Reading depends on the freeze size, the open or closed state and the waiting
 * mode, so most tests vary one of these. Callback tests cover a consumer that registers instead of
 * sleeping, and the threaded tests confirm that a reader is asleep before they act on it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "core/utils/AVList.h"
#include "core/utils/AVQueue.h"
#include "core/utils/AVStack.h"
#include "core/zvm/AVBuffer.h"
#include "core/zvm/AVFrameBuffer.h"
#include "core/zvm/Strong.h"
#include "tests/core/TestUtil.h"

namespace zvtestlist {
// An item with a disposal of its own: its data array, then the block.
struct Block {
    // The destructor doesn't free the array, so a plain delete of a block would leak it. Freeing
    // both parts is the job of the disposal specialised for this type.
    explicit Block(int n) : data(new short[n]) { ++alive; }
    ~Block() { --alive; }
    short* data;
    static int alive;
    static int disposed;
};
int Block::alive = 0;
int Block::disposed = 0;

// An item whose disposal calls back into its list, as another thread may
// while a clear() is disposing.
struct Reentrant {};
} // namespace zvtestlist

namespace com {
namespace xq {
namespace zvm {
namespace utils {
// The specialisation has to be declared before any list of this item type is used; otherwise the
// general disposal would already have been instantiated.
template <>
struct AVListDisposal<zvtestlist::Reentrant*> {
    // Points at the list under test just for the clear() call being examined. While it is null, a
    // disposal simply deletes its item.
    static AVQueue<zvtestlist::Reentrant*>* list;
    static void dispose(zvtestlist::Reentrant* item) {
        delete item;
        if (list) list->allocCaches(64); // replaces the node array when the list looks empty
    }
};
AVQueue<zvtestlist::Reentrant*>* AVListDisposal<zvtestlist::Reentrant*>::list = nullptr;
} // namespace utils
} // namespace zvm
} // namespace xq
} // namespace com

namespace zvtestlist {
} // namespace zvtestlist

namespace com {
namespace xq {
namespace zvm {
namespace utils {
template <>
struct AVListDisposal<zvtestlist::Block*> {
    static void dispose(zvtestlist::Block* block) {
        // The array goes first, because its address is stored in the block that the next line
        // frees.
        delete[] block->data;
        delete block;
        ++zvtestlist::Block::disposed;
    }
};
} // namespace utils
} // namespace zvm
} // namespace xq
} // namespace com

namespace {

using namespace com::xq::zvm;
using namespace com::xq::zvm::utils;
using zvtestlist::Block;
using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time can't distort a measured wait. The result
// is cut down to whole milliseconds.
int64_t msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}
// Leaves one millisecond of slack for that rounding: a wait of 49.9 ms measures as 49 and still
// passes atLeast(50).
int64_t atLeast(int64_t ms) { return ms - 1; }
// Far above any normal wake-up delay and far below the 60000 ms that the timed readers are given.
// A reader that missed its wake-up and ran into its own limit therefore fails the check.
constexpr int64_t kWokenLimitMs = 20000;

// An item that counts the live instances.
struct Item {
    explicit Item(int v) : value(v) { alive.fetch_add(1); }
    ~Item() { alive.fetch_sub(1); }
    int value;
    static std::atomic<int> alive;
};
std::atomic<int> Item::alive{0};

class ItemTest : public ::testing::Test {
protected:
    void SetUp() override { Item::alive = 0; }
    // Runs after the test body's local lists are destroyed, so each test built on this fixture
    // also checks that its lists freed their remaining items exactly once.
    void TearDown() override { EXPECT_EQ(Item::alive.load(), 0); }
};

// A buffer with a settable time (key 67).
AVBuffer* timed(long long t) {
    // A PCMBuffer is used because it stores key 67; a bare AVBuffer doesn't answer that key. The
    // caller owns the buffer until a list takes it.
    auto* b = new PCMBuffer();
    // A negative time is stored as its unsigned bit pattern and turned back by timeOf, so -1
    // survives the trip.
    b->setInt64Value(AVSortQueue::kKeyTime, static_cast<unsigned long long>(t));
    return b;
}
long long timeOf(AVBuffer* b) { return static_cast<long long>(b->getInt64Value(AVSortQueue::kKeyTime, 0)); }

class RecordingCallback : public AVBufferCallback {
public:
    void onBufferEvent(BufferEvent event, int value) override {
        ++calls;
        lastEvent = event;
        lastValue = value;
    }
    int calls = 0;
    int lastEvent = 0;
    int lastValue = 0;
};

// Deletes what it gets instead of keeping it for reuse. The counter shows how many buffers came
// back through their pool and not by direct deletion.
class CountingPool : public AVRecycle {
public:
    int recycle(AVBuffer* buffer) override {
        ++recycled;
        delete buffer;
        return 0;
    }
    std::atomic<int> recycled{0};
};

// Walks the nodes under the list's lock and copies the numbers out, leaving the items in the list.
std::vector<int> values(AVList<Item*>& list) {
    std::vector<int> out;
    list.lock();
    for (auto* n = list.headNode(); n != nullptr; n = n->next) out.push_back(n->item->value);
    list.unlock();
    return out;
}

std::vector<long long> times(AVQueue<AVBuffer*>& q) {
    std::vector<long long> out;
    q.lock();
    for (auto* n = q.headNode(); n != nullptr; n = n->next) out.push_back(timeOf(n->item));
    q.unlock();
    return out;
}

// ---------------------------------------------------------------- construction and basics

using AVListTest = ItemTest;

TEST_F(AVListTest, BuiltClosedEmptyWithoutCacheOrFreeze) {
    AVQueue<Item*> q("stream video");
    EXPECT_TRUE(q.isClosed());
    EXPECT_EQ(q.state(), 1);
    EXPECT_EQ(q.count(), 0);
    // -1 stands for no maximum, as the unbounded stack test also relies on.
    EXPECT_EQ(q.maximum(), -1);
    EXPECT_EQ(q.freezeSize(), 0);
    EXPECT_EQ(q.cacheSize(), 0);
    EXPECT_FALSE(q.isWaiting());
    EXPECT_FALSE(q.isNotified());
    EXPECT_STREQ(q.name().c_str(), "stream video");
    EXPECT_EQ(q.headNode(), nullptr);
    EXPECT_EQ(q.front(), nullptr);
    q.open();
    EXPECT_FALSE(q.isClosed());
    EXPECT_EQ(q.state(), 0);
    q.close();
    EXPECT_TRUE(q.isClosed());
    AVQueue<Item*> unnamed;
    EXPECT_STREQ(unnamed.name().c_str(), "");
    unnamed.setName("audio queue");
    EXPECT_STREQ(unnamed.name().c_str(), "audio queue");
}

TEST_F(AVListTest, EnqueueTakesOwnershipInOrder) {
    AVQueue<Item*> q;
    q.open();
    for (int i = 1; i <= 3; ++i) {
        Item* it = new Item(i);
        EXPECT_EQ(q.enqueue_l(it), 0);
        // The insert takes the pointer by reference and nulls it, so the producer can't go on
        // using an item another thread may already be freeing.
        EXPECT_EQ(it, nullptr);
    }
    EXPECT_EQ(q.count(), 3);
    EXPECT_EQ(values(q), (std::vector<int>{1, 2, 3}));
    // front() only looks: the item stays queued and owned by the list, unlike one returned by
    // dequeue_l.
    EXPECT_EQ(q.front()->value, 1);
    for (int i = 1; i <= 3; ++i) {
        Item* it = q.dequeue_l(kAVListNoWait);
        ASSERT_NE(it, nullptr);
        EXPECT_EQ(it->value, i);
        delete it;
    }
    EXPECT_EQ(q.count(), 0);
    EXPECT_EQ(q.headNode(), nullptr);
    // The tail must be cleared along with the head; a stale tail would make the next insert link
    // behind a node no longer in the list.
    EXPECT_EQ(q.tailNode(), nullptr);
}

TEST_F(AVListTest, NullItemsAreRefused) {
    AVQueue<Item*> q;
    // A variable is needed because the inserts take the pointer by reference.
    Item* none = nullptr;
    EXPECT_EQ(q.enqueue_l(none), -1);
    EXPECT_EQ(q.addFront_l(none), -1);
    EXPECT_EQ(q.count(), 0);
}

TEST_F(AVListTest, AddFrontPutsAtHead) {
    AVQueue<Item*> q;
    Item* a = new Item(1);
    Item* b = new Item(2);
    q.enqueue_l(a);
    EXPECT_EQ(q.addFront_l(b), 0);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(values(q), (std::vector<int>{2, 1}));
    EXPECT_EQ(q.count(), 2);
}

TEST_F(AVListTest, DequeueEmptyNoWaitAndClosed) {
    AVQueue<Item*> q;
    // closed: every mode gives null without waiting (0 would wait forever)
    const auto start = Clock::now();
    EXPECT_EQ(q.dequeue_l(kAVListNoWait), nullptr);
    EXPECT_EQ(q.dequeue_l(0), nullptr);
    EXPECT_EQ(q.dequeue_l(60000), nullptr);
    // Returning before 20 s shows that the 60000 ms request didn't wait either. The untimed mode
    // would never have come back on an empty open list.
    EXPECT_LT(msSince(start), kWokenLimitMs);
    q.open();
    EXPECT_EQ(q.dequeue_l(kAVListNoWait), nullptr);
    EXPECT_FALSE(q.isWaiting());
}

TEST_F(AVListTest, TimedDequeueOnEmptyOpenQueueExpires) {
    AVQueue<Item*> q;
    q.open();
    const auto start = Clock::now();
    EXPECT_EQ(q.dequeue_l(50), nullptr);
    EXPECT_GE(msSince(start), atLeast(50));
    EXPECT_FALSE(q.isWaiting());
}

TEST_F(AVListTest, ClosedListStillHandsOutReadableItems) {
    AVQueue<Item*> q;
    Item* a = new Item(5);
    q.enqueue_l(a);
    ASSERT_TRUE(q.isClosed());
    // Mode 0 doesn't block or refuse here. Closing ends the waiting, not the reading, so a
    // consumer can still drain what was queued.
    Item* got = q.dequeue_l(0);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->value, 5);
    delete got;
}

TEST_F(AVListTest, ClearFreesItemsAndKeepsStateAndFreeze) {
    AVQueue<Item*> q;
    q.open();
    q.setFreezeSize(2);
    for (int i = 0; i < 4; ++i) {
        Item* it = new Item(i);
        q.enqueue_l(it);
    }
    EXPECT_EQ(Item::alive.load(), 4);
    // Clearing disposes of the four items but is no reset: the list stays open, keeps its freeze
    // size of 2 and takes new items.
    q.clear();
    EXPECT_EQ(Item::alive.load(), 0);
    EXPECT_EQ(q.count(), 0);
    EXPECT_EQ(q.headNode(), nullptr);
    EXPECT_FALSE(q.isClosed());
    EXPECT_EQ(q.freezeSize(), 2);
    Item* again = new Item(9);
    q.enqueue_l(again);
    EXPECT_EQ(q.count(), 1);
}

TEST_F(AVListTest, DestructionFreesItemsLeft) {
    {
        AVList<Item*> list;
        AVQueue<Item*> q;
        for (int i = 0; i < 3; ++i) {
            Item* it = new Item(i);
            q.enqueue_l(it);
        }
        // Uses the base class directly, so its own destructor is checked as well as the queue's.
        // Four items are alive: three in the queue and this one.
        Item* it = new Item(7);
        list.addFront_l(it);
        EXPECT_EQ(Item::alive.load(), 4);
    }
    EXPECT_EQ(Item::alive.load(), 0);
}

TEST(AVListDisposalTest, CharArraysAreArrayDeleted) {
    // AddressSanitizer reports a mismatched delete here otherwise.
    AVQueue<char*> q;
    char* a = new char[16];
    std::strcpy(a, "subtitle");
    q.enqueue_l(a);
    char* b = new char[4];
    q.enqueue_l(b);
    q.clear();
    // Left in the queue on purpose, so the destructor has to use the array form of delete too, not
    // just clear().
    char* c = new char[8];
    q.enqueue_l(c);
    EXPECT_EQ(q.count(), 1);
}

TEST(AVListDisposalTest, ATypeMayBringItsOwnDisposal) {
    Block::alive = 0;
    Block::disposed = 0;
    {
        AVQueue<Block*> filled;
        AVStack<Block*> spare;
        // A maximum of 0 still lets one item in. A push is refused when the count already exceeds
        // the maximum: 0 > 0 is false for the first block, 1 > 0 is true for the second.
        spare.setMaximum(0);
        Block* a = new Block(64);
        filled.enqueue_l(a);
        Block* b = new Block(64);
        spare.push_l(b, true);
        Block* c = new Block(64);
        EXPECT_EQ(spare.push_l(c, true), -1); // over the maximum: disposed
        EXPECT_EQ(Block::disposed, 1);
        filled.clear();
        EXPECT_EQ(Block::disposed, 2);
        Block* d = new Block(8);
        filled.enqueue_l(d);
    }
    // Block c was disposed of by the refused push and block a by clear(); d and b follow when the
    // queue and the stack are destroyed.
    EXPECT_EQ(Block::disposed, 4);
    EXPECT_EQ(Block::alive, 0);
}

TEST(AVListDisposalTest, BuffersGoBackToTheirPool) {
    // Lives outside the inner block, so it still exists when the queue's destructor gives its
    // buffer back.
    Strong<CountingPool> pool(new CountingPool());
    {
        AVQueue<AVBuffer*> q;
        AVBuffer* pooled = new AVBuffer(kBufferPacket);
        pooled->setRecycle(pool.get());
        q.enqueue_l(pooled);
        AVBuffer* plain = new AVBuffer(kBufferPacket);
        q.enqueue_l(plain); // no pool: deleted
        AVStack<AVBuffer*> s;
        AVBuffer* pooled2 = new AVBuffer(kBufferVideo);
        pooled2->setRecycle(pool.get());
        s.push_l(pooled2, false);
        s.clear();
        // Clearing the stack returned pooled2. The buffer in the queue follows when the queue
        // dies, which makes 2, while the plain one is deleted without being counted.
        EXPECT_EQ(pool->recycled.load(), 1);
    }
    EXPECT_EQ(pool->recycled.load(), 2);
}

// ---------------------------------------------------------------- freeze size

TEST_F(AVListTest, FreezeTable) {
    struct Case {
        int freeze;
        int items;
        bool readable;
    };
    // The rule is that the count must exceed the freeze size and the list must not be empty: 3
    // items with freeze 3 are hidden, 4 are readable. Negative sizes act like 0.
    const Case cases[] = {
        {0, 0, false}, {0, 1, true},  {-1, 1, true}, {-5, 2, true}, {1, 1, false},
        {1, 2, true},  {3, 3, false}, {3, 4, true},  {3, 2, false}, {2, 10, true},
    };
    for (const Case& c : cases) {
        AVQueue<Item*> q;
        q.open();
        q.setFreezeSize(c.freeze);
        for (int i = 0; i < c.items; ++i) {
            Item* it = new Item(i);
            q.enqueue_l(it);
        }
        // Looking and taking must agree; a front() that ignored the freeze would show an item that
        // dequeue_l then refuses.
        EXPECT_EQ(q.front() != nullptr, c.readable) << c.freeze << "/" << c.items;
        Item* got = q.dequeue_l(kAVListNoWait);
        EXPECT_EQ(got != nullptr, c.readable) << c.freeze << "/" << c.items;
        if (got != nullptr) {
            EXPECT_EQ(got->value, 0);
            delete got;
        }
    }
}

TEST_F(AVListTest, FreezeHidesUntilCountExceedsIt) {
    AVQueue<Item*> q;
    q.open();
    q.setFreezeSize(3);
    for (int i = 1; i <= 3; ++i) {
        Item* it = new Item(i);
        q.enqueue_l(it);
    }
    EXPECT_EQ(q.dequeue_l(kAVListNoWait), nullptr);
    EXPECT_EQ(q.front(), nullptr);
    const auto start = Clock::now();
    // A frozen list counts as empty for waiting too, so a timed reader sits out its full 30 ms
    // although three items are queued.
    EXPECT_EQ(q.dequeue_l(30), nullptr);
    EXPECT_GE(msSince(start), atLeast(30));
    Item* fourth = new Item(4);
    // Four items exceed the freeze size of 3, which makes the oldest one readable, not the one
    // just added.
    q.enqueue_l(fourth);
    ASSERT_NE(q.front(), nullptr);
    EXPECT_EQ(q.front()->value, 1);
    Item* got = q.dequeue_l(kAVListNoWait);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->value, 1);
    delete got;
    EXPECT_EQ(q.front(), nullptr); // 3 left, frozen again
    // Lowering the size takes effect on the items already queued.
    q.setFreezeSize(0);
    EXPECT_EQ(q.front()->value, 2);
}

TEST_F(AVListTest, NotifyWithoutReaderSetsNoFlag) {
    AVQueue<Item*> q;
    q.open();
    // With true the call is made without the lock, with false the caller holds it, as in the lines
    // below. Mixing the forms up would lock twice or touch the list unlocked.
    q.notify(true);
    EXPECT_FALSE(q.isNotified());
    q.lock();
    q.notify(false);
    q.unlock();
    EXPECT_FALSE(q.isNotified());
    // No reader went to sleep, so a later reader waits as usual.
    const auto start = Clock::now();
    // A flag left behind by the earlier calls would let this reader return at once instead of
    // after 30 ms.
    EXPECT_EQ(q.dequeue_l(30), nullptr);
    EXPECT_GE(msSince(start), atLeast(30));
}

// ---------------------------------------------------------------- node cache

TEST_F(AVListTest, AllocCachesRules) {
    AVQueue<Item*> q;
    q.allocCaches(0);
    q.allocCaches(-3);
    EXPECT_EQ(q.cacheSize(), 0);
    q.allocCaches(40);
    EXPECT_EQ(q.cacheSize(), 40);
    Item* it = new Item(1);
    q.enqueue_l(it);
    q.allocCaches(100); // not empty: nothing
    EXPECT_EQ(q.cacheSize(), 40);
    // Only an empty list may replace its node array, because linked nodes point into the old one.
    // After clear() the larger cache is accepted.
    q.clear();
    q.allocCaches(100);
    EXPECT_EQ(q.cacheSize(), 100);
    q.allocCaches(20); // not above the cache: nothing
    EXPECT_EQ(q.cacheSize(), 100);
    q.allocCaches(100);
    EXPECT_EQ(q.cacheSize(), 100);
}

TEST_F(AVListTest, CachedNodesComeFromOneArray) {
    using Node = AVQueue<Item*>::Node;
    AVQueue<Item*> q;
    q.allocCaches(40);
    for (int i = 0; i < 40; ++i) {
        Item* it = new Item(i);
        q.enqueue_l(it);
    }
    std::vector<const Node*> nodes;
    for (auto* n = q.headNode(); n != nullptr; n = n->next) nodes.push_back(n);
    ASSERT_EQ(nodes.size(), 40u);
    // std::less gives a total order for pointers from different allocations, which the plain
    // operator doesn't promise.
    const auto [lo, hi] = std::minmax_element(nodes.begin(), nodes.end(), std::less<const Node*>());
    // Forty nodes side by side lie 39 node sizes apart from first to last, whatever order they
    // were handed out in. Separate allocations would normally miss this exact distance.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(*hi) - reinterpret_cast<uintptr_t>(*lo), 39 * sizeof(Node));
    // Beyond the cache the list grows by single nodes.
    Item* extra = new Item(40);
    q.enqueue_l(extra);
    EXPECT_EQ(q.count(), 41);
    EXPECT_EQ(q.tailNode()->item->value, 40);
}

TEST_F(AVListTest, SteadyTrafficReusesNodes) {
    // Cache size 0 is included because a single node, too, is kept for reuse when its item leaves,
    // and not returned to the heap.
    for (int cache : {0, 8}) {
        AVQueue<Item*> q;
        q.allocCaches(cache);
        std::set<const void*> seen;
        for (int i = 0; i < 1000; ++i) {
            Item* it = new Item(i);
            q.enqueue_l(it);
            seen.insert(q.headNode());
            delete q.dequeue_l(kAVListNoWait);
        }
        // One node address served all 1000 items, since at no time was more than one item queued.
        EXPECT_EQ(seen.size(), 1u) << cache;
        // clear() gives the nodes back too: the next item takes one of them.
        std::set<const void*> used;
        for (int i = 0; i < 3; ++i) {
            Item* it = new Item(i);
            q.enqueue_l(it);
            used.insert(q.tailNode());
        }
        q.clear();
        Item* it = new Item(0);
        q.enqueue_l(it);
        // The new head must be one of the three nodes used before clear(), which shows they went
        // back to the free nodes.
        EXPECT_EQ(used.count(q.headNode()), 1u) << cache;
    }
}

TEST_F(AVListTest, NodesOutsideTheArraySurviveReallocation) {
    AVQueue<Item*> q;
    q.allocCaches(2);
    for (int i = 0; i < 5; ++i) { // 3 single nodes beyond the array
        Item* it = new Item(i);
        q.enqueue_l(it);
    }
    q.clear();
    q.allocCaches(4); // frees the single nodes and the old array
    EXPECT_EQ(q.cacheSize(), 4);
    // Six items on a cache of 4 take two nodes beyond the new array. The order must hold across
    // both kinds of node, and none may come from the array that was freed.
    for (int i = 0; i < 6; ++i) {
        Item* it = new Item(i);
        q.enqueue_l(it);
    }
    EXPECT_EQ(values(q), (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

// ---------------------------------------------------------------- dequeue_r

TEST(AVQueueTailTest, DequeueRTakesTheNewestWithTheLockHeld) {
    AVQueue<AVBuffer*> q;
    q.open();
    for (long long t : {1, 2, 3}) {
        AVBuffer* b = timed(t);
        q.enqueue_l(b);
    }
    // dequeue_r doesn't lock by itself, unlike the _l calls: the caller holds the lock around it,
    // so it can be combined with other steps on the list.
    q.lock();
    AVBuffer* b = q.dequeue_r(kAVListNoWait);
    q.unlock();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(timeOf(b), 3);
    // The dequeued buffer belongs to the test now. It has no pool, so giving it back deletes it.
    b->giveBack();
    q.clear();
    q.lock();
    EXPECT_EQ(q.dequeue_r(kAVListNoWait), nullptr);
    q.unlock();
    q.close();
    q.lock();
    EXPECT_EQ(q.dequeue_r(0), nullptr); // closed: no wait
    q.unlock();
    EXPECT_FALSE(q.isWaiting());
}

TEST(AVQueueTailTest, DequeueRHonoursTheFreezeSize) {
    AVQueue<AVBuffer*> q;
    q.setFreezeSize(1);
    AVBuffer* b = timed(1);
    // Stays in the queue, since one item doesn't exceed the freeze size of 1; the queue's
    // destructor frees it.
    q.enqueue_l(b);
    q.lock();
    EXPECT_EQ(q.dequeue_r(kAVListNoWait), nullptr);
    q.unlock();
}

// ---------------------------------------------------------------- callbacks

TEST(AVQueueCallbackTest, HeldCallbackFiresOnceAndIsReleased) {
    Strong<RecordingCallback> cb(new RecordingCallback());
    AVQueue<AVBuffer*> q;
    q.open();
    // With a callback given, an empty queue returns null at once and registers it together with
    // the value 7. The last argument 1 makes the queue take a reference, so the count goes from 1
    // to 2.
    EXPECT_EQ(q.dequeue_l(cb.get(), 7, 1), nullptr);
    EXPECT_EQ(cb->refCount(), 2);
    EXPECT_TRUE(q.holdsCallbacks());
    EXPECT_EQ(q.callback(), cb.get());
    AVBuffer* b = timed(1);
    EXPECT_EQ(q.enqueue_l(b), 0);
    EXPECT_EQ(cb->calls, 1);
    EXPECT_EQ(cb->lastEvent, AVBufferCallback::kBufferArrived);
    EXPECT_EQ(cb->lastValue, 7);
    // Firing ends the registration: the queue's reference is dropped, and the second buffer below
    // reaches nobody until a consumer registers again.
    EXPECT_EQ(cb->refCount(), 1);
    EXPECT_EQ(q.callback(), nullptr);
    AVBuffer* b2 = timed(2);
    q.enqueue_l(b2);
    EXPECT_EQ(cb->calls, 1);
    EXPECT_EQ(q.count(), 2);
}

TEST(AVQueueCallbackTest, UnheldCallbackTakesNoReference) {
    Strong<RecordingCallback> cb(new RecordingCallback());
    AVQueue<AVBuffer*> q;
    // With 0 the queue stores the bare pointer, so the caller has to keep the callback alive as
    // long as it is registered.
    EXPECT_EQ(q.dequeue_l(cb.get(), 3, 0), nullptr);
    EXPECT_EQ(cb->refCount(), 1);
    EXPECT_FALSE(q.holdsCallbacks());
    AVBuffer* none = nullptr;
    // The count must still be 1 afterwards: firing a callback held without a reference must not
    // release one.
    EXPECT_EQ(q.enqueue_l(none), -1); // a null item fires it too
    EXPECT_EQ(cb->calls, 1);
    EXPECT_EQ(cb->lastValue, 3);
    EXPECT_EQ(cb->refCount(), 1);
}

TEST(AVQueueCallbackTest, ReadableItemIsReturnedAndRegistrationStays) {
    Strong<RecordingCallback> first(new RecordingCallback());
    Strong<RecordingCallback> second(new RecordingCallback());
    AVQueue<AVBuffer*> q;
    q.dequeue_l(first.get(), 1, 1);
    AVBuffer* b = timed(4); // addFront_l never fires the callback
    q.addFront_l(b);
    // An item is readable, so it is returned and the second callback isn't registered. The first
    // keeps its place and its reference.
    AVBuffer* got = q.dequeue_l(second.get(), 2, 1);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(timeOf(got), 4);
    got->giveBack();
    EXPECT_EQ(q.callback(), first.get());
    EXPECT_EQ(first->refCount(), 2);
    EXPECT_EQ(second->refCount(), 1);
}

TEST(AVQueueCallbackTest, NewRegistrationReplacesTheOld) {
    Strong<RecordingCallback> first(new RecordingCallback());
    Strong<RecordingCallback> second(new RecordingCallback());
    AVQueue<AVBuffer*> q;
    q.dequeue_l(first.get(), 1, 1);
    EXPECT_EQ(first->refCount(), 2);
    // Asking to hold is remembered by the queue and not undone by a later 0, which is why the
    // second callback gets a reference here.
    q.dequeue_l(second.get(), 2, 0); // the hold flag stays set
    EXPECT_TRUE(q.holdsCallbacks());
    EXPECT_EQ(first->refCount(), 1);
    EXPECT_EQ(second->refCount(), 2);
    // Registering the same callback again takes over the new value and leaves the count at 2, not
    // 3.
    q.dequeue_l(second.get(), 5, 0); // re-registering the same one
    EXPECT_EQ(second->refCount(), 2);
    EXPECT_EQ(q.callbackValue(), 5);
    q.dequeue_l(nullptr, 0, 0); // a null callback leaves no registration
    EXPECT_EQ(q.callback(), nullptr);
    EXPECT_EQ(second->refCount(), 1);
    AVBuffer* b = timed(1);
    q.enqueue_l(b);
    EXPECT_EQ(first->calls + second->calls, 0);
}

TEST(AVQueueCallbackTest, RegistrationWithoutReferenceIsNotReleasedLater) {
    Strong<RecordingCallback> first(new RecordingCallback());
    Strong<RecordingCallback> second(new RecordingCallback());
    AVQueue<AVBuffer*> q;
    q.dequeue_l(first.get(), 1, 0); // no reference taken
    // The queue has to remember for each registration whether it took a reference. Judging by the
    // hold flag, which this very call turns on, would release a reference of the first callback
    // that was never taken.
    q.dequeue_l(second.get(), 2, 1); // sets the hold flag, replaces first
    EXPECT_EQ(first->refCount(), 1);
    EXPECT_EQ(second->refCount(), 2);
    // Passes 0 and still gets a reference, because the flag has been on since the previous call.
    q.dequeue_l(first.get(), 3, 0); // from now on every registration holds
    EXPECT_EQ(first->refCount(), 2);
    EXPECT_EQ(second->refCount(), 1);
}

TEST(AVQueueCallbackTest, QueueDeathReleasesAHeldCallback) {
    Strong<RecordingCallback> cb(new RecordingCallback());
    {
        AVQueue<AVBuffer*> q;
        q.dequeue_l(cb.get(), 1, 1);
        EXPECT_EQ(cb->refCount(), 2);
    }
    // Destroying the queue drops the reference without firing, so a callback can't take queue
    // death for an arrival.
    EXPECT_EQ(cb->refCount(), 1);
    EXPECT_EQ(cb->calls, 0);
    {
        AVQueue<AVBuffer*> q;
        q.dequeue_l(cb.get(), 1, 0);
    }
    EXPECT_EQ(cb->refCount(), 1);
}

TEST(AVQueueCallbackTest, DropCallbackEndsTheRegistrationAndKeepsTheItems) {
    Strong<RecordingCallback> held(new RecordingCallback());
    Strong<RecordingCallback> unheld(new RecordingCallback());
    AVQueue<AVBuffer*> q;
    q.dropCallback(); // nothing registered: nothing happens
    EXPECT_EQ(q.dequeue_l(held.get(), 1, 1), nullptr);
    EXPECT_EQ(held->refCount(), 2);
    q.dropCallback();
    EXPECT_EQ(held->refCount(), 1);
    EXPECT_EQ(q.callback(), nullptr);
    // Dropping removes the registration but not the hold setting, so a later one would take a
    // reference again.
    EXPECT_TRUE(q.holdsCallbacks());

    // A registration made without a reference loses none.
    AVQueue<AVBuffer*> plain;
    EXPECT_EQ(plain.dequeue_l(unheld.get(), 2, 0), nullptr);
    plain.dropCallback();
    EXPECT_EQ(unheld->refCount(), 1);
    EXPECT_EQ(plain.callback(), nullptr);

    // An arrival after the drop fires nothing; queued items stay.
    AVBuffer* b = timed(3);
    // The item is queued as usual; without a registration nobody is told, and the consumer has to
    // look for itself.
    EXPECT_EQ(q.enqueue_l(b), 0);
    EXPECT_EQ(held->calls, 0);
    q.dropCallback();
    EXPECT_EQ(q.count(), 1);
    AVBuffer* got = q.dequeue_l(kAVListNoWait);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(timeOf(got), 3);
    got->giveBack();
}

TEST(AVQueueCallbackTest, QueueMayHoldTheOnlyReference) {
    struct Counted : RecordingCallback {
        explicit Counted(int& calls, int& deaths) : mCalls(calls), mDeaths(deaths) {}
        ~Counted() override { ++mDeaths; }
        void onBufferEvent(BufferEvent event, int value) override {
            RecordingCallback::onBufferEvent(event, value);
            ++mCalls;
        }
        // References to counters in the test, which can still be read after the object itself is
        // gone.
        int& mCalls;
        int& mDeaths;
    };
    int calls = 0;
    int deaths = 0;
    auto* cb = new Counted(calls, deaths);
    AVQueue<AVBuffer*> q;
    q.dequeue_l(cb, 9, 1);
    // A fresh object counts 0 and the queue's reference makes it 1, so nothing but the queue keeps
    // it alive.
    EXPECT_EQ(cb->refCount(), 1);
    AVBuffer* b = timed(1);
    // The reference may be dropped only after onBufferEvent has returned, or the callback would
    // run on a destroyed object.
    q.enqueue_l(b); // fires, then releases the last reference
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(deaths, 1);
    EXPECT_EQ(q.callback(), nullptr);
}

// ---------------------------------------------------------------- AVStack

TEST_F(AVListTest, StackMaximumAndOrder) {
    AVStack<Item*> s;
    // A maximum of 2 holds three items: the third push finds a count of 2, which isn't above 2,
    // and the fourth finds 3 and is refused.
    s.setMaximum(2);
    s.open();
    for (int i = 1; i <= 3; ++i) {
        Item* it = new Item(i);
        EXPECT_EQ(s.push_l(it, false), 0) << i;
        EXPECT_EQ(it, nullptr);
    }
    Item* fourth = new Item(4);
    EXPECT_EQ(s.push_l(fourth, false), -1);
    // With false as second argument a refused item stays with the caller, who must free it or use
    // it elsewhere.
    ASSERT_NE(fourth, nullptr); // still the caller's
    EXPECT_EQ(Item::alive.load(), 4);
    delete fourth;
    Item* fifth = new Item(5);
    Item* caller = fifth;
    // With true the stack frees the refused item but leaves the caller's pointer set. The return
    // value alone tells the caller that the pointer is now dead.
    EXPECT_EQ(s.push_l(caller, true), -1);
    EXPECT_EQ(caller, fifth); // pointer left set, but the item was freed
    EXPECT_EQ(Item::alive.load(), 3);
    Item* none = nullptr;
    EXPECT_EQ(s.push_l(none, true), -1);
    EXPECT_EQ(s.count(), 3);
    for (int want : {3, 2, 1}) {
        Item* got = s.pop_l(kAVListNoWait);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->value, want);
        delete got;
    }
    EXPECT_EQ(s.pop_l(kAVListNoWait), nullptr);
    const auto start = Clock::now();
    EXPECT_EQ(s.pop_l(30), nullptr);
    EXPECT_GE(msSince(start), atLeast(30));
}

TEST_F(AVListTest, UnboundedStackAndFreeze) {
    AVStack<Item*> s;
    for (int i = 0; i < 100; ++i) {
        Item* it = new Item(i);
        EXPECT_EQ(s.push_l(it, true), 0);
    }
    EXPECT_EQ(s.count(), 100);
    s.setFreezeSize(100);
    EXPECT_EQ(s.pop_l(kAVListNoWait), nullptr);
    // 100 items exceed 99, so exactly one can be popped, and a stack gives the newest, 99.
    s.setFreezeSize(99);
    Item* got = s.pop_l(kAVListNoWait);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->value, 99);
    delete got;
}

// ---------------------------------------------------------------- AVSortQueue

TEST(AVSortQueueTest, InsertsByTimeInBothScanDirections) {
    for (bool fromTail : {false, true}) {
        AVSortQueue q;
        EXPECT_FALSE(q.scanFromTail());
        // The scan direction is a matter of cost: results must be the same either way, and
        // scanning from the tail is short when buffers arrive nearly in order.
        q.setScanFromTail(fromTail);
        for (long long t : {10, 20, 30}) {
            AVBuffer* b = timed(t);
            EXPECT_EQ(q.enqueue_l(b), 0);
            EXPECT_EQ(b, nullptr);
        }
        AVBuffer* b = timed(25);
        q.enqueue_l(b);
        EXPECT_EQ(times(q), (std::vector<long long>{10, 20, 25, 30})) << fromTail;
        // Stored as all ones, -1 lands behind 30 and not in front of 5: buffers with a time of -1
        // gather at the end.
        AVBuffer* late = timed(-1);
        q.enqueue_l(late);
        AVBuffer* early = timed(5);
        q.enqueue_l(early);
        EXPECT_EQ(times(q), (std::vector<long long>{5, 10, 20, 25, 30, -1})) << fromTail;
        EXPECT_EQ(q.count(), 6);
        AVBuffer* head = q.dequeue_l(kAVListNoWait);
        EXPECT_EQ(timeOf(head), 5);
        head->giveBack();
    }
}

TEST(AVSortQueueTest, EqualKeysKeepArrivalOrder) {
    for (bool fromTail : {false, true}) {
        AVSortQueue q;
        q.setScanFromTail(fromTail);
        std::vector<AVBuffer*> order;
        for (long long t : {10, 20, 30, 20, 20, 10}) {
            AVBuffer* b = timed(t);
            order.push_back(b);
            q.enqueue_l(b);
        }
        // The times 10, 20, 30, 20, 20, 10 sort to indices 0, 5, 1, 3, 4, 2. To keep arrival
        // order, a scan from the head has to step over equal times and one from the tail has to
        // stop at the first equal one.
        const std::vector<AVBuffer*> want = {order[0], order[5], order[1], order[3], order[4], order[2]};
        std::vector<AVBuffer*> got;
        q.lock();
        for (auto* n = q.headNode(); n != nullptr; n = n->next) got.push_back(n->item);
        q.unlock();
        EXPECT_EQ(got, want) << fromTail;
    }
}

TEST(AVSortQueueTest, MissingTimeSortsAsZeroAndNullIsRefused) {
    AVSortQueue q;
    AVBuffer* b = timed(3);
    q.enqueue_l(b);
    AVBuffer* plain = new AVBuffer(kBufferPacket); // answers no key 67: 0
    q.enqueue_l(plain);
    // Time 0 puts the buffer without a key at the head, in front of 3, so it would be read first.
    EXPECT_EQ(times(q), (std::vector<long long>{0, 3}));
    AVBuffer* none = nullptr;
    EXPECT_EQ(q.enqueue_l(none), -1);
    EXPECT_EQ(q.count(), 2);
}

TEST(AVSortQueueTest, InsertionFiresNoCallback) {
    Strong<RecordingCallback> cb(new RecordingCallback());
    AVSortQueue q;
    q.dequeue_l(cb.get(), 4, 1);
    AVBuffer* b = timed(1);
    q.enqueue_l(b);
    // A consumer of a sorted queue can't rely on being called: the registration stays, and the
    // buffer is found by asking again, as below.
    EXPECT_EQ(cb->calls, 0);
    EXPECT_EQ(q.callback(), cb.get());
    AVBuffer* got = q.dequeue_l(cb.get(), 4, 1);
    ASSERT_NE(got, nullptr);
    got->giveBack();
}

// ---------------------------------------------------------------- across threads

// Runs `body` on a thread and waits until it sleeps on the list's condition.
template <class List, class Body>
std::thread startReader(List& list, Body body) {
    std::thread t(body);
    // Without this wait the test's next step could run before the reader sleeps, and the reader
    // would find the item directly without any wake-up being tested. The body captures locals by
    // reference, so the caller must join the thread before they go away.
    EXPECT_TRUE(zvtest::waitUntil([&] { return list.isWaiting(); }));
    return t;
}

TEST(AVListConcurrency, UntimedReaderGetsTheEnqueuedItem) {
    AVQueue<AVBuffer*> q;
    q.open();
    AVBuffer* got = nullptr;
    std::thread t = startReader(q, [&] { got = q.dequeue_l(0); });
    AVBuffer* b = timed(8);
    q.enqueue_l(b);
    // The join also makes the reader's write to got visible here, so a plain pointer is enough.
    t.join();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(timeOf(got), 8);
    got->giveBack();
    EXPECT_FALSE(q.isWaiting());
}

TEST(AVListConcurrency, TimedReaderGetsAnItemEnqueuedMeanwhile) {
    AVQueue<AVBuffer*> q;
    q.open();
    AVBuffer* got = nullptr;
    int64_t elapsed = -1;
    std::thread t = startReader(q, [&] {
        const auto start = Clock::now();
        got = q.dequeue_l(60000);
        elapsed = msSince(start);
    });
    AVBuffer* b = timed(9);
    q.enqueue_l(b);
    t.join();
    ASSERT_NE(got, nullptr);
    got->giveBack();
    // Staying below 20 s shows that the enqueue woke the reader and its 60 s limit didn't.
    EXPECT_LT(elapsed, kWokenLimitMs);
}

TEST(AVListConcurrency, CloseReleasesEveryWaitingReader) {
    AVQueue<AVBuffer*> q;
    q.open();
    std::atomic<int> released{0};
    auto reader = [&] {
        if (q.dequeue_l(0) == nullptr) released.fetch_add(1);
    };
    std::thread a(reader);
    std::thread b(reader);
    AVStack<AVBuffer*> s;
    s.open();
    std::thread c([&] {
        if (s.pop_l(0) == nullptr) released.fetch_add(1);
    });
    ASSERT_TRUE(zvtest::waitUntil([&] { return s.isWaiting(); }));
    // isWaiting() would already be true with one reader asleep. Counting both makes sure that
    // close() has two sleepers to wake.
    ASSERT_TRUE(zvtest::waitUntil([&] { return q.waiters() == 2; }));
    // Waking a single reader wouldn't do: the other would sleep on in mode 0 and the join below
    // would never return.
    q.close();
    s.close();
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(released.load(), 3);
    EXPECT_FALSE(q.isWaiting());
}

TEST(AVListConcurrency, NotifyHandsOutTheFrozenHead) {
    AVQueue<AVBuffer*> q;
    q.open();
    q.setFreezeSize(3);
    AVBuffer* b = timed(1);
    q.enqueue_l(b);
    AVBuffer* got = nullptr;
    std::thread t = startReader(q, [&] { got = q.dequeue_l(0); });
    // One item with freeze 3 isn't readable, yet a notified reader is handed the head once,
    // regardless of the freeze.
    q.notify(true);
    t.join();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(timeOf(got), 1);
    got->giveBack();
    EXPECT_FALSE(q.isNotified());

    // On an empty queue the notified reader gives null.
    AVBuffer sentinel;
    // Starts out non-null, so the null checked later must have come from the reader.
    AVBuffer* got2 = &sentinel;
    std::thread t2 = startReader(q, [&] { got2 = q.dequeue_l(0); });
    q.lock();
    q.notify(false);
    // The lock is still held, so the woken reader can't have consumed the flag yet. It clears the
    // flag itself when it runs, as checked after the join.
    EXPECT_TRUE(q.isNotified());
    q.unlock();
    t2.join();
    EXPECT_EQ(got2, nullptr);
    EXPECT_FALSE(q.isNotified());
}

TEST(AVListConcurrency, LoweringTheFreezeWakesTheReader) {
    AVQueue<AVBuffer*> q;
    q.open();
    q.setFreezeSize(3);
    for (long long t : {1, 2, 3}) {
        AVBuffer* b = timed(t);
        q.enqueue_l(b);
    }
    AVBuffer* got = nullptr;
    std::thread t = startReader(q, [&] { got = q.dequeue_l(0); });
    // No item arrives here: three items don't exceed 3 but do exceed 0, so the change itself has
    // to wake the sleeping reader.
    q.setFreezeSize(0);
    t.join();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(timeOf(got), 1);
    got->giveBack();
}

TEST(AVListConcurrency, NullEnqueueWakesATimedReader) {
    AVQueue<AVBuffer*> q;
    q.open();
    int64_t elapsed = -1;
    AVBuffer sentinel;
    AVBuffer* got = &sentinel;
    std::thread t = startReader(q, [&] {
        const auto start = Clock::now();
        got = q.dequeue_l(60000);
        elapsed = msSince(start);
    });
    AVBuffer* none = nullptr;
    // The insert is refused, but the wake-up still happens, and the reader returns null long
    // before its limit.
    EXPECT_EQ(q.enqueue_l(none), -1);
    t.join();
    EXPECT_EQ(got, nullptr);
    EXPECT_LT(elapsed, kWokenLimitMs);
}

TEST(AVListConcurrency, WaitingReaderTakesPrecedenceOverTheCallback) {
    Strong<RecordingCallback> cb(new RecordingCallback());
    AVQueue<AVBuffer*> q;
    q.open();
    AVBuffer* got = nullptr;
    std::thread t = startReader(q, [&] { got = q.dequeue_l(0); });
    q.dequeue_l(cb.get(), 2, 1);
    AVBuffer* b = timed(6);
    // A sleeping reader gets the item, so the callback must not fire for it: its consumer would
    // come back to an empty queue. The registration is kept for the next item.
    q.enqueue_l(b);
    t.join();
    ASSERT_NE(got, nullptr);
    got->giveBack();
    EXPECT_EQ(cb->calls, 0);
    EXPECT_EQ(q.callback(), cb.get());
    AVBuffer* b2 = timed(7);
    q.enqueue_l(b2);
    EXPECT_EQ(cb->calls, 1);
    EXPECT_EQ(cb->refCount(), 1);
}

// A poll that finds nothing must not hide a sleeping reader from producers.
TEST(AVListConcurrency, PollingReaderKeepsTheSleepersWakeUp) {
    AVQueue<AVBuffer*> q;
    q.open();
    AVBuffer* got = nullptr;
    int64_t elapsed = -1;
    std::thread t = startReader(q, [&] {
        const auto start = Clock::now();
        got = q.dequeue_l(60000);
        elapsed = msSince(start);
    });
    // This poll enters and leaves without sleeping. If it cleared the waiting mark on its way out,
    // the enqueue below would see no reader to wake.
    EXPECT_EQ(q.dequeue_l(kAVListNoWait), nullptr);
    EXPECT_TRUE(q.isWaiting());
    AVBuffer* b = timed(3);
    q.enqueue_l(b);
    t.join();
    ASSERT_NE(got, nullptr);
    got->giveBack();
    EXPECT_LT(elapsed, kWokenLimitMs);
}

TEST(AVListConcurrency, DequeueRWaitsOnceWithTheCallersLock) {
    AVQueue<AVBuffer*> q;
    q.open();
    AVBuffer* got = nullptr;
    std::thread t = startReader(q, [&] {
        q.lock();
        // While waiting, dequeue_r has to give up the lock its caller holds, since the enqueue
        // below needs it, and hold it again on return for the unlock that follows.
        got = q.dequeue_r(0);
        q.unlock();
    });
    AVBuffer* b = timed(11);
    q.enqueue_l(b);
    t.join();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(timeOf(got), 11);
    got->giveBack();
    EXPECT_FALSE(q.isWaiting());
}

TEST(AVListConcurrency, StackPushWakesAPopper) {
    AVStack<AVBuffer*> s;
    s.open();
    AVBuffer* got = nullptr;
    std::thread t = startReader(s, [&] { got = s.pop_l(0); });
    AVBuffer* b = timed(12);
    EXPECT_EQ(s.push_l(b, false), 0);
    t.join();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(timeOf(got), 12);
    got->giveBack();
}

// Sorted insertion wakes nobody: a timed reader finds the buffer only when
// its wait runs out.
TEST(AVListConcurrency, SortedInsertionDoesNotWakeTheReader) {
    AVSortQueue q;
    q.open();
    AVBuffer* got = nullptr;
    int64_t elapsed = -1;
    std::thread t = startReader(q, [&] {
        const auto start = Clock::now();
        got = q.dequeue_l(150);
        elapsed = msSince(start);
    });
    AVBuffer* b = timed(13);
    q.enqueue_l(b);
    t.join();
    // The reader looks at the list once more when its time is up, which is how it gets the buffer
    // although nobody woke it.
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(timeOf(got), 13);
    got->giveBack();
    EXPECT_GE(elapsed, atLeast(150));
}

// An item for the load tests. The pool test uses the producer field differently, as a count of
// uses.
struct Tagged {
    int producer;
    int seq;
};

TEST(AVListConcurrency, ProducersAndOneConsumerKeepEachProducersOrder) {
    constexpr int kProducers = 3;
    constexpr int kItems = 3000;
    AVQueue<Tagged*> q("stress");
    q.allocCaches(64);
    q.open();
    std::vector<int> next(kProducers, 0);
    int received = 0;
    bool ordered = true;
    std::thread consumer([&] {
        for (;;) {
            Tagged* t = q.dequeue_l(0);
            if (t == nullptr) {
                // A null alone doesn't mean the end; the consumer stops when the queue is closed
                // and also empty, so nothing queued before the close is lost.
                if (q.isClosed() && q.count() == 0) break;
                continue;
            }
            // Each producer numbers its items from 0, so a lost, doubled or overtaken item breaks
            // the match. The order between producers is left open.
            if (t->seq != next[t->producer]) ordered = false;
            next[t->producer] = t->seq + 1;
            ++received;
            delete t;
        }
    });
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&q, p] {
            for (int i = 0; i < kItems; ++i) {
                Tagged* t = new Tagged{p, i};
                q.enqueue_l(t);
                if (i % 97 == 0) std::this_thread::yield();
            }
        });
    }
    for (auto& p : producers) p.join();
    // Closed after the producers have been joined: closing earlier could let the consumer find the
    // queue empty and leave while items were still to come.
    q.close();
    consumer.join();
    EXPECT_EQ(received, kProducers * kItems);
    EXPECT_TRUE(ordered);
    EXPECT_EQ(q.count(), 0);
}

TEST(AVListConcurrency, SeveralConsumersWithAllWaitingModes) {
    constexpr int kProducers = 2;
    constexpr int kItems = 3000;
    AVQueue<Tagged*> q;
    q.open();
    std::atomic<long long> sum{0};
    std::atomic<int> received{0};
    auto consume = [&](int mode) {
        for (;;) {
            Tagged* t = q.dequeue_l(mode);
            if (t == nullptr) {
                if (q.isClosed() && q.count() == 0) break;
                // A polling consumer returns at once when nothing is there, so it yields instead
                // of spinning at full speed; the other modes sleep inside dequeue_l.
                if (mode == kAVListNoWait) std::this_thread::yield();
                continue;
            }
            sum.fetch_add(t->seq);
            received.fetch_add(1);
            delete t;
        }
    };
    std::vector<std::thread> consumers;
    consumers.emplace_back(consume, 0);
    consumers.emplace_back(consume, 0);
    consumers.emplace_back(consume, 5);
    consumers.emplace_back(consume, kAVListNoWait);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&q, p] {
            for (int i = 0; i < kItems; ++i) {
                Tagged* t = new Tagged{p, i};
                if (i % 2 == 0) {
                    q.enqueue_l(t);
                } else {
                    // Inserting at both ends puts head and tail updates under load. The order is
                    // lost on purpose, so the test checks totals instead.
                    q.addFront_l(t);
                }
            }
        });
    }
    for (auto& p : producers) p.join();
    q.close();
    for (auto& c : consumers) c.join();
    EXPECT_EQ(received.load(), kProducers * kItems);
    // Each producer's numbers add up to 3000 * 2999 / 2, which makes 8997000 for two. Together
    // with the item count this catches one item read twice in place of another.
    EXPECT_EQ(sum.load(), static_cast<long long>(kProducers) * kItems * (kItems - 1) / 2);
}

// A pool: threads take buffers from a stack, use them and push them back.
TEST(AVListConcurrency, StackPoolKeepsEveryObject) {
    constexpr int kObjects = 4;
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    AVStack<Tagged*> pool;
    pool.setMaximum(kObjects);
    pool.allocCaches(kObjects);
    pool.open();
    for (int i = 0; i < kObjects; ++i) {
        Tagged* t = new Tagged{0, i};
        ASSERT_EQ(pool.push_l(t, true), 0);
    }
    std::atomic<int> inUse{0};
    std::atomic<int> maxInUse{0};
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int k = 0; k < kThreads; ++k) {
        threads.emplace_back([&] {
            for (int r = 0; r < kRounds; ++r) {
                // Every third round gives up after a short wait and the others wait until an
                // object is free. An object is put back each round, so the untimed waits come to
                // an end.
                Tagged* t = pool.pop_l(r % 3 == 0 ? 2 : 0);
                if (t == nullptr) continue; // a timed pop may give up
                const int now = inUse.fetch_add(1) + 1;
                int seen = maxInUse.load();
                // Raises the maximum without a lock: a failed exchange reloads seen, and the loop
                // ends once this thread's number is stored or another thread's is at least as
                // high.
                while (now > seen && !maxInUse.compare_exchange_weak(seen, now)) {
                }
                // Not atomic on purpose of the check: while popped, an object belongs to one
                // thread. If two threads got the same one, an increment could be lost and the
                // totals at the end would differ.
                ++t->producer;
                taken.fetch_add(1);
                inUse.fetch_sub(1);
                EXPECT_EQ(pool.push_l(t, true), 0);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(pool.count(), kObjects);
    EXPECT_LE(maxInUse.load(), kObjects);
    int uses = 0;
    for (int i = 0; i < kObjects; ++i) {
        Tagged* t = pool.pop_l(kAVListNoWait);
        ASSERT_NE(t, nullptr);
        uses += t->producer;
        delete t;
    }
    // Each successful pop added one to its object, and the objects started at 0, so their sum must
    // match the number of pops.
    EXPECT_EQ(uses, taken.load());
}

TEST(AVListConcurrency, ConcurrentSortedInsertion) {
    constexpr int kThreads = 3;
    constexpr int kItems = 500;
    AVSortQueue q;
    q.setScanFromTail(true);
    std::vector<std::thread> threads;
    for (int k = 0; k < kThreads; ++k) {
        threads.emplace_back([&q, k] {
            // Each thread starts from its own seed and unsigned arithmetic wraps by definition, so
            // each thread produces the same times in every run.
            unsigned seed = 12345u + k;
            for (int i = 0; i < kItems; ++i) {
                seed = seed * 1103515245u + 12345u;
                // Times run from 0 to 999 and 1500 buffers are inserted, so equal times are
                // certain to occur among them.
                AVBuffer* b = timed((seed >> 8) % 1000);
                q.enqueue_l(b);
            }
        });
    }
    for (auto& t : threads) t.join();
    const std::vector<long long> got = times(q);
    ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kItems));
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
}

TEST(AVList, ClearLeavesNoNodeBehindWhileItemsAreDisposed) {
    using Disposal = AVListDisposal<zvtestlist::Reentrant*>;
    AVQueue<zvtestlist::Reentrant*> q;
    q.open();
    q.allocCaches(4);
    for (int i = 0; i < 3; ++i) {
        zvtestlist::Reentrant* item = new zvtestlist::Reentrant();
        ASSERT_EQ(q.enqueue_l(item), 0);
    }
    // Set after the inserts and reset right after clear(), so only the disposals made by clear()
    // call back into the queue.
    Disposal::list = &q;
    q.clear(); // each disposal swaps the node array: nodes must already be back
    Disposal::list = nullptr;
    EXPECT_EQ(q.count(), 0);
    // 64 instead of the earlier 4 shows that a disposal did reach allocCaches and found the queue
    // already empty.
    EXPECT_EQ(q.cacheSize(), 64);
    zvtestlist::Reentrant* const again = new zvtestlist::Reentrant();
    zvtestlist::Reentrant* handed = again; // enqueue_l clears the producer's pointer
    EXPECT_EQ(q.enqueue_l(handed), 0);
    EXPECT_EQ(q.dequeue_l(kAVListNoWait), again);
    delete again;
}

TEST(AVListConcurrency, CallbackFiresOnceAcrossThreads) {
    // A consumer that never blocks: it registers when empty and is told by
    // the producer's enqueue when to come back.
    struct Wake : RecordingCallback {
        void onBufferEvent(BufferEvent event, int value) override {
            // Records the call before setting ready, so the count is up to date by the time the
            // consumer goes on.
            RecordingCallback::onBufferEvent(event, value);
            ready.store(true);
        }
        std::atomic<bool> ready{false};
    };
    Strong<Wake> cb(new Wake());
    AVQueue<AVBuffer*> q;
    q.open();
    constexpr int kItems = 500;
    std::atomic<int> received{0};
    int registrations = 0;
    std::thread consumer([&] {
        while (received.load() < kItems) {
            q.lock();
            // Reset before registering. Done afterwards, it could wipe out a call made in between,
            // and the consumer would wait for a signal already given.
            cb->ready.store(false);
            q.unlock();
            // Either an item comes back or the callback is registered, in one step: an item can't
            // slip in between a failed read and the registration.
            AVBuffer* b = q.dequeue_l(cb.get(), 1, 1);
            if (b != nullptr) {
                b->giveBack();
                received.fetch_add(1);
                continue;
            }
            ++registrations;
            ASSERT_TRUE(zvtest::waitUntil([&] { return cb->ready.load(); }));
        }
    });
    std::thread producer([&] {
        for (int i = 0; i < kItems; ++i) {
            AVBuffer* b = timed(i);
            q.enqueue_l(b);
            if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    producer.join();
    consumer.join();
    EXPECT_EQ(received.load(), kItems);
    EXPECT_EQ(cb->calls, registrations); // each registration fired exactly once
    // Passing null ends any registration, so the queue holds no reference and the count is back to
    // the test's own.
    q.dequeue_l(nullptr, 0, 0);
    EXPECT_EQ(cb->refCount(), 1);
}

} // namespace
