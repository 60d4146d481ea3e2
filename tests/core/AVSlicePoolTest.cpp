/*
 * Tests a stack built from fixed-capacity slices together with the pool that keeps full slices for
 * reuse, first on one thread, then with readers, writers and the daemon running at once. Objects
 * enter a stack by push or fill and leave by pop; clear and the stack's destructor offer full
 * slices to the pool, and a later fill takes them back whole. The elements count their own
 * constructions and destructions in process-wide counters, which the fixture zeroes before a test
 * and balances after it. Pool behaviour is read largely from its log lines, matched by the pool's
 * address. A pool reads its expiry interval while it is constructed, so the configuration key must
 * be set before that.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/utils/AVSlicePool.h"
#include "core/utils/AVStack2.h"
#include "core/yqbkit/Lock.h"
#include "core/yqbkit/MsgLoop.h"
#include "core/zvm/ZVGlobalConfig.h"
#include "tests/core/LogCapture.h"
#include "tests/core/TestUtil.h"

namespace {

using namespace com::xq::yqbkit;
using com::xq::zvm::ZVGlobalConfig;
using com::xq::zvm::utils::AVSlice;
using com::xq::zvm::utils::AVSlicePool;
using com::xq::zvm::utils::AVStack2;
using Steady = TimePoint<Clock::Steady>;

// An element that counts its constructions and destructions and notices a
// second destruction. Each tag is a type of its own, with its own
// process-wide pool.
template <int Tag>
struct Tracked {
    // magic holds this value from construction until the destructor runs.
    static constexpr uint32_t kAlive = 0xA11CE;
    static constexpr uint32_t kDead = 0xDEAD;
    // Atomic because test threads and the daemon also create and destroy elements.
    static inline std::atomic<long> made{0};
    static inline std::atomic<long> gone{0};
    static inline std::atomic<long> doubleFreed{0};

    Tracked() { made.fetch_add(1); }
    ~Tracked() {
        // The check must come before the mark: the first destruction finds kAlive, while one that
        // finds kDead is counted.
        if (magic != kAlive) doubleFreed.fetch_add(1);
        magic = kDead;
        gone.fetch_add(1);
    }
    Tracked(const Tracked&) = delete;
    Tracked& operator=(const Tracked&) = delete;

    // Two separate loads, so the difference is exact only while no other thread creates or
    // destroys elements.
    static long live() { return made.load() - gone.load(); }
    // Call it while no element of this tag is alive; an element destroyed later would otherwise
    // count in gone but not in made, and live() would go negative.
    static void reset() {
        made = 0;
        gone = 0;
        doubleFreed = 0;
    }

    int value = 0;
    // volatile keeps the destructor's store of kDead, which could otherwise be dropped as a write
    // to an object about to end.
    volatile uint32_t magic = kAlive;
};

using Item = Tracked<0>;       // stacks and fresh pools
using SharedItem = Tracked<1>; // the process-wide pool
using Stack = AVStack2<Item>;
using Pool = AVSlicePool<Item>;
using Slice = AVSlice<Item>;

// The wait argument of pop on an open stack: kNoWait returns at once, 0 waits until an object or
// close arrives, and a positive number waits up to that many milliseconds.
constexpr int kNoWait = Stack::kNoWait;

// Formats an address with %p, the form in which slice addresses appear in the pool's log texts, so
// expected lines can be put together from pointers.
std::string ptr(const void* p) {
    char text[32];
    snprintf(text, sizeof(text), "%p", p);
    return text;
}

// Sets key 40 for the pools made while it lives.
class CheckIntervalKey {
public:
    // The initializer saves the old value before the body overwrites it. An unset key reads as 0.
    explicit CheckIntervalKey(int ms) : mOld(config()->getIntValue(40, 0)) { config()->setIntValue(40, ms); }
    // A key that was unset ends up stored as 0, which a pool treats the same way: it uses its
    // default interval.
    ~CheckIntervalKey() { config()->setIntValue(40, mOld); }

private:
    static ZVGlobalConfig* config() { return ZVGlobalConfig::singleton(); }
    int mOld;
};

template <class T = Item>
RefPtr<AVSlicePool<T>> makePool(int checkIntervalMs, unsigned long size) {
    // The key needs to hold only during construction, when the pool reads it, so it is restored on
    // return. With 0 the pool checks every 30 s, which keeps expiry out of the short tests.
    CheckIntervalKey key(checkIntervalMs);
    RefPtr<AVSlicePool<T>> pool = RefPtr<AVSlicePool<T>>::makeNew();
    // A new pool has size 0 and would refuse every slice. This call also logs a line, one reason
    // why tests empty the log before comparing texts.
    pool->setPoolSize(size);
    return pool;
}

// A full slice of new objects.
template <class T = Item>
AVSlice<T>* fullSlice(uint64_t capacity) {
    // The caller owns the result until it passes it to putSlice or Slice::destroy.
    AVSlice<T>* s = AVSlice<T>::create(capacity);
    while (!s->full()) s->store(new T());
    return s;
}

// Waits until the daemon has run everything due within `delay` from now.
bool daemonMarker(TimeDelta delay) {
    // The task holds its own reference to the event, so a marker that runs after this function has
    // timed out still signals a live object.
    auto done = std::make_shared<ManualWaitEvent>();
    Daemon::instance().postTask(Function<void()>([done] { done->signal(); }), delay);
    // waitTimeout returns true when the time ran out, hence the negation: false means the marker
    // did not run within 60 s.
    return !done->waitTimeout(TimeDelta::fromSeconds(60));
}

// Lets the daemon run, one marker `step` ahead at a time, until pred holds
// (or a generous limit passes).
template <class Pred>
bool runDaemonUntil(Pred pred, TimeDelta step) {
    // The deadline is looked at only between markers, and one marker can itself wait 60 s, so a
    // stuck daemon can hold a test for about two minutes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // pred is tried before the first marker, so a condition that already holds costs no wait.
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline || !daemonMarker(step)) return false;
    }
    return true;
}

// The texts of the pool lines logged for `object`, in order.
std::vector<std::string> textsOf(const std::vector<std::string>& lines, const void* object) {
    // The comma after the address is part of the match: without it, address 10 would also match a
    // line for address 10a0. The file name leaves out lines that other sources log for the same
    // object.
    char head[64];
    snprintf(head, sizeof(head), "didi:<%llx,AVSlicePool.h,",
             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(object)));
    std::vector<std::string> texts;
    for (const std::string& line : lines) {
        // Compares only the first strlen(head) characters, which makes this a prefix test.
        if (line.compare(0, strlen(head), head) != 0) continue;
        const size_t close = line.find('>');
        // Keeps what follows the first '>'. Without one, npos + 1 wraps to 0 and the whole line is
        // kept.
        std::string text = line.substr(close + 1);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        texts.push_back(text);
    }
    return texts;
}

class SliceTest : public ::testing::Test {
protected:
    // The counters are static and outlive each test, so they have to start from zero here.
    void SetUp() override { Item::reset(); }
    void TearDown() override {
        // Locals of the test body are already destroyed, so stacks and pools declared there have
        // given up their objects. What is still alive here has leaked.
        EXPECT_EQ(Item::live(), 0) << "every element is freed";
        EXPECT_EQ(Item::doubleFreed.load(), 0) << "no element is freed twice";
    }

    // A stack of slices of 10 holding at most 100.
    static void configure(Stack& stack, uint64_t capacity = 10, uint64_t max = 100) {
        stack.setSliceCapacity(capacity);
        // The maximum of a new stack is 0, so without this call every push would be refused.
        stack.setMaxCount(max);
    }

    // take() also empties the capture, so each call returns only what was logged since the last
    // one. Lines of other pools taken along with it are lost.
    std::vector<std::string> poolTexts(const void* pool) { return textsOf(mLog.take(), pool); }

    zvtest::LogCapture mLog{zvtest::LogCapture::kOutputOn};
};

using AVStack2Test = SliceTest;
using AVSlicePoolTest = SliceTest;

// ---------------------------------------------------------------- stack

TEST_F(AVStack2Test, BuiltClosedAndEmpty) {
    Stack stack;
    EXPECT_FALSE(stack.isOpen());
    EXPECT_EQ(stack.size(), 0u);
    EXPECT_EQ(stack.sliceCount(), 0u);
    EXPECT_EQ(stack.pop(kNoWait), nullptr);
    EXPECT_EQ(stack.pop(0), nullptr); // closed: no wait
    // Maximum 0 at construction: everything is refused.
    Item* item = new Item;
    // Refused without drop, the object stays with the caller, which is why the same pointer can be
    // offered again on the next line.
    EXPECT_EQ(stack.push(item, false), -1);
    EXPECT_EQ(stack.push(item, true), -1); // deleted
    EXPECT_EQ(Item::gone.load(), 1);
}

TEST_F(AVStack2Test, PushesFillSlicesAndPopsFreeEmptiedOnes) {
    Stack stack;
    configure(stack);
    std::vector<Item*> pushed;
    for (int i = 0; i < 15; ++i) {
        pushed.push_back(new Item);
        ASSERT_EQ(stack.push(pushed.back(), false), 0);
    }
    EXPECT_EQ(stack.size(), 15u);
    EXPECT_EQ(stack.sliceCount(), 2u); // 10 and 5
    // Objects 14 to 10 are the five in the second slice. Taking the last of them empties it, and
    // the slice count goes from 2 to 1.
    for (int i = 14; i >= 10; --i) {
        Item* item = stack.pop(kNoWait);
        EXPECT_EQ(item, pushed[static_cast<size_t>(i)]) << "newest first";
        delete item;
    }
    EXPECT_EQ(stack.sliceCount(), 1u) << "the emptied slice is freed";
    EXPECT_EQ(stack.size(), 10u);
    // The slice below is now the top one, and object 9 was the last stored in it. Nine objects
    // remain, so this slice stays.
    Item* item = stack.pop(kNoWait);
    EXPECT_EQ(item, pushed[9]);
    delete item;
    EXPECT_EQ(stack.sliceCount(), 1u);
}

TEST_F(AVStack2Test, PushAtTheMaximumIsRefused) {
    Stack stack;
    configure(stack);
    // The maximum counts objects, not slices: 100 objects in slices of 10 fill exactly ten slices.
    for (int i = 0; i < 100; ++i) ASSERT_EQ(stack.push(new Item, false), 0);
    EXPECT_EQ(stack.sliceCount(), 10u);

    Item* kept = new Item;
    EXPECT_EQ(stack.push(kept, false), -1);
    EXPECT_EQ(kept->magic, Item::kAlive) << "refused without drop: still the caller's";
    EXPECT_EQ(Item::gone.load(), 0);
    EXPECT_EQ(stack.push(kept, true), -1);
    EXPECT_EQ(Item::gone.load(), 1) << "refused with drop: deleted";
    EXPECT_EQ(stack.size(), 100u);

    // Goes from 100 down to 99, so the next push fits again. The stack's destructor frees the
    // rest.
    delete stack.pop(kNoWait);
    EXPECT_EQ(stack.push(new Item, false), 0) << "room again below the maximum";
}

TEST_F(AVStack2Test, NullPushIsRefused) {
    Stack stack;
    configure(stack);
    // The drop flag makes no difference for null, and no slice is allocated for a refused push.
    EXPECT_EQ(stack.push(nullptr, false), -1);
    EXPECT_EQ(stack.push(nullptr, true), -1);
    EXPECT_EQ(stack.size(), 0u);
    EXPECT_EQ(stack.sliceCount(), 0u);
}

TEST_F(AVStack2Test, PopNoWaitOnEmptyOpenStackReturnsAtOnce) {
    Stack stack;
    configure(stack);
    // A closed stack does not wait whatever the argument, so only an open one shows that kNoWait
    // itself prevents the wait.
    stack.open();
    EXPECT_TRUE(stack.isOpen());
    EXPECT_EQ(stack.pop(kNoWait), nullptr);
    EXPECT_EQ(stack.waitingReaders(), 0u);
}

TEST_F(AVStack2Test, ClosedStackNeverWaitsButHandsOutWhatItHolds) {
    Stack stack;
    configure(stack);
    EXPECT_EQ(stack.pop(0), nullptr);
    // Would take a minute if a closed stack waited.
    EXPECT_EQ(stack.pop(60000), nullptr);
    Item* item = new Item;
    // Storing needs no open stack; open and close decide whether readers may wait.
    ASSERT_EQ(stack.push(item, false), 0);
    EXPECT_EQ(stack.pop(0), item);
    delete item;
}

TEST_F(AVStack2Test, TimedPopOnEmptyOpenStackWaitsItsTime) {
    Stack stack;
    configure(stack);
    stack.open();
    // Taken before the pop so that the measured span covers the whole wait. Only the lower bound
    // is checked, since scheduling can add any amount.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(stack.pop(50), nullptr);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
}

TEST_F(AVStack2Test, FillTopsUpTheTopSliceThenAddsSlices) {
    Stack stack;
    configure(stack);
    stack.fill(0);
    EXPECT_EQ(stack.sliceCount(), 0u);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(stack.push(new Item, false), 0);
    // The argument is the number of objects to add, not the size to reach: 3 + 4 = 7, which still
    // fits the slice of 10.
    stack.fill(4);
    EXPECT_EQ(stack.sliceCount(), 1u) << "room in the top slice comes first";
    EXPECT_EQ(stack.size(), 7u);
    // Three of the five complete the first slice and two start the second, giving 12.
    stack.fill(5);
    EXPECT_EQ(stack.sliceCount(), 2u);
    EXPECT_EQ(stack.size(), 12u);
    stack.fill(25);
    EXPECT_EQ(stack.sliceCount(), 4u) << "8 tops up the second slice, then 10 and 7";
    EXPECT_EQ(stack.size(), 37u);
    EXPECT_EQ(Item::made.load(), 37);
    // No pool is set, so even the full slices are deleted along with their objects.
    stack.clear();
    EXPECT_EQ(stack.size(), 0u);
    EXPECT_EQ(stack.sliceCount(), 0u);
    EXPECT_EQ(Item::gone.load(), 37);
}

TEST_F(AVStack2Test, FillIgnoresTheMaximum) {
    Stack stack;
    // The maximum of 5 limits push only: fill goes to 12, after which a push finds the stack above
    // its maximum and is refused.
    configure(stack, 10, 5);
    stack.fill(12);
    EXPECT_EQ(stack.size(), 12u);
    Item* item = new Item;
    EXPECT_EQ(stack.push(item, true), -1);
}

TEST_F(AVStack2Test, FillTakesWholeSlicesFromThePoolNewestFirst) {
    RefPtr<Pool> pool = makePool(0, 2);
    Slice* older = fullSlice(10);
    Slice* newer = fullSlice(10);
    // putSlice takes a reference and can set the pointer to null, so copies are handed over and
    // the originals kept for comparison.
    Slice* o = older;
    Slice* n = newer;
    ASSERT_TRUE(pool->putSlice(o));
    ASSERT_TRUE(pool->putSlice(n));
    // end points at the newest object of the slice, the one a pop takes first.
    Item* const olderTop = *older->end;
    mLog.take();
    // Already 20 from the two pooled slices, so the check below looks at the difference.
    const long made = Item::made.load();

    Stack stack;
    configure(stack);
    stack.setSlicePool(pool);
    // 25 wanted: the newer pooled slice leaves 15, the older one leaves 5, and those 5 are less
    // than a slice and are newly created.
    stack.fill(25);
    EXPECT_EQ(pool->count(), 0u);
    EXPECT_EQ(stack.size(), 25u);
    EXPECT_EQ(stack.sliceCount(), 3u);
    EXPECT_EQ(Item::made.load() - made, 5) << "only the remainder is created";
    EXPECT_EQ(poolTexts(pool.get()),
              (std::vector<std::string>{"getSlice:" + ptr(newer) + ", current size:1",
                                        "getSlice:" + ptr(older) + ", current size:0"}));

    // The pooled objects come out after the 5 new ones: the newer slice
    // went in first, so the older one sits above it.
    for (int i = 0; i < 5; ++i) delete stack.pop(kNoWait);
    Item* item = stack.pop(kNoWait);
    EXPECT_EQ(item, olderTop);
    delete item;
}

TEST_F(AVStack2Test, FillBelowOneSliceTakesNothingFromThePool) {
    RefPtr<Pool> pool = makePool(0, 2);
    for (int i = 0; i < 2; ++i) {
        Slice* s = fullSlice(10);
        ASSERT_TRUE(pool->putSlice(s));
    }
    Stack stack;
    configure(stack);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(stack.push(new Item, false), 0);
    stack.setSlicePool(pool);
    const long made = Item::made.load();
    // Five is less than one slice of 10, so taking a pooled slice would overshoot to 20. Five new
    // objects go into a new slice and the pool keeps both of its own.
    stack.fill(5); // the top slice is full
    EXPECT_EQ(pool->count(), 2u);
    EXPECT_EQ(Item::made.load() - made, 5);
    EXPECT_EQ(stack.sliceCount(), 2u);
    EXPECT_EQ(stack.size(), 15u);
}

TEST_F(AVStack2Test, FillWithAnEmptyPoolCreatesObjects) {
    RefPtr<Pool> pool = makePool(0, 4);
    Stack stack;
    configure(stack);
    stack.setSlicePool(pool);
    // The pool has room for four slices but holds none, so both slices are built from new objects.
    stack.fill(20);
    EXPECT_EQ(Item::made.load(), 20);
    EXPECT_EQ(stack.sliceCount(), 2u);
}

TEST_F(AVStack2Test, ClearPoolsTheFullSliceAndFreesTheHalfFullOne) {
    RefPtr<Pool> pool = makePool(0, 1);
    Stack stack;
    configure(stack);
    stack.setSlicePool(pool);
    // Leaves a full slice of 10 with a slice of 5 on top. Only the full one qualifies for the
    // pool.
    for (int i = 0; i < 15; ++i) ASSERT_EQ(stack.push(new Item, false), 0);
    mLog.take();
    stack.clear();
    EXPECT_EQ(stack.size(), 0u);
    EXPECT_EQ(stack.sliceCount(), 0u);
    EXPECT_EQ(Item::gone.load(), 5) << "the half-full slice is freed with its objects";
    EXPECT_EQ(pool->count(), 1u);
    const std::vector<std::string> texts = poolTexts(pool.get());
    ASSERT_EQ(texts.size(), 1u);
    // A slice taken from the pool belongs to the caller, so the test must destroy it at the end.
    Slice* pooled = pool->getSlice();
    ASSERT_NE(pooled, nullptr);
    EXPECT_EQ(texts[0], "putSlice:" + ptr(pooled) + ", current size:1");
    EXPECT_TRUE(pooled->full());
    EXPECT_EQ(pooled->capacity, 10u);
    Slice::destroy(pooled);
}

TEST_F(AVStack2Test, ClearWithoutPoolOrWithAFullPoolFreesEverything) {
    {
        Stack stack;
        configure(stack);
        stack.fill(30);
        stack.clear();
        EXPECT_EQ(Item::gone.load(), 30);
    }
    RefPtr<Pool> pool = makePool(0, 1);
    Slice* s = fullSlice(10);
    // This slice takes the only place, so both slices cleared from the stack below are refused and
    // freed: 30 + 20 = 50 objects gone, with the 10 pooled ones still alive.
    ASSERT_TRUE(pool->putSlice(s));
    Stack stack;
    configure(stack);
    stack.fill(20);
    // Attached only after the fill. Attached earlier, the fill would take the pooled slice and
    // leave a place free for clear to use.
    stack.setSlicePool(pool);
    stack.clear();
    EXPECT_EQ(pool->count(), 1u);
    EXPECT_EQ(Item::gone.load(), 50);
}

TEST_F(AVStack2Test, EmptiedSlicesAreNotPooled) {
    RefPtr<Pool> pool = makePool(0, 4);
    Stack stack;
    configure(stack);
    stack.setSlicePool(pool);
    // Builds two full slices. Once popped empty they are no longer full, so they are freed instead
    // of going to the pool.
    stack.fill(20);
    while (Item* item = stack.pop(kNoWait)) delete item;
    EXPECT_EQ(stack.sliceCount(), 0u);
    EXPECT_EQ(pool->count(), 0u);
}

TEST_F(AVStack2Test, DestructorClearsIntoThePoolAndReleasesIt) {
    RefPtr<Pool> pool = makePool(0, 4);
    const int refs = pool->refCount();
    {
        Stack stack;
        configure(stack);
        stack.setSlicePool(pool);
        // The stack holds a reference of its own, which its destructor has to give back.
        EXPECT_EQ(pool->refCount(), refs + 1);
        // Gives slices of 10, 10 and 3: the destructor pools the first two and deletes the 3
        // objects of the last. The remaining 20 go when the pool itself does.
        stack.fill(23);
    }
    EXPECT_EQ(pool->refCount(), refs);
    EXPECT_EQ(pool->count(), 2u);
    EXPECT_EQ(Item::gone.load(), 3);
    pool = nullptr; // frees what it holds
    EXPECT_EQ(Item::gone.load(), 23);
}

TEST_F(AVStack2Test, StackOutlivingItsOnlyPoolReferenceKeepsItAlive) {
    Stack stack;
    configure(stack);
    // The temporary reference ends with this statement, leaving the stack's own as the one that
    // keeps the pool alive.
    stack.setSlicePool(makePool(0, 2));
    stack.fill(20);
    stack.clear(); // both slices into the pool the stack alone holds
    stack.fill(20);
    EXPECT_EQ(Item::made.load(), 20) << "taken back whole";
}

// A slice capacity left at 0 allocates slices of one object.
TEST_F(AVStack2Test, ZeroSliceCapacityAllocatesSlicesOfOne) {
    Stack stack;
    stack.setMaxCount(10);
    // With slices of one, each push needs a new slice: 3 pushes give 3 slices, fill(2) makes 5,
    // and one pop empties and frees one, leaving 4.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(stack.push(new Item, false), 0);
    EXPECT_EQ(stack.sliceCount(), 3u);
    stack.fill(2);
    EXPECT_EQ(stack.sliceCount(), 5u);
    EXPECT_EQ(stack.size(), 5u);
    delete stack.pop(kNoWait);
    EXPECT_EQ(stack.sliceCount(), 4u);
}

// A pooled slice larger than what is still wanted ends the fill.
TEST_F(AVStack2Test, LargerPooledSliceEndsTheFill) {
    RefPtr<Pool> pool = makePool(0, 1);
    {
        Stack wide;
        configure(wide, 20);
        wide.setSlicePool(pool);
        // Leaving the block runs the destructor of wide, which puts its full slice of 20 into the
        // pool.
        wide.fill(20);
    }
    ASSERT_EQ(pool->count(), 1u);
    const long made = Item::made.load();
    Stack stack;
    configure(stack, 10);
    stack.setSlicePool(pool);
    // 15 is at least one slice of 10, so the pool is asked. Its slice brings 20, more than wanted;
    // the fill accepts the overshoot and creates nothing.
    stack.fill(15);
    EXPECT_EQ(stack.size(), 20u);
    EXPECT_EQ(stack.sliceCount(), 1u);
    EXPECT_EQ(Item::made.load(), made);
    // The stack goes on over the wider slice with slices of its own capacity.
    ASSERT_EQ(stack.push(new Item, false), 0);
    // The wide slice is already full, so the pushed object opens a second one.
    EXPECT_EQ(stack.sliceCount(), 2u);
}

// ---------------------------------------------------------------- pool

TEST_F(AVSlicePoolTest, ConstructorReadsTheIntervalFromKey40) {
    {
        // A key of 0 stands for unset and gives the default of 30000 ms.
        RefPtr<Pool> pool = makePool(0, 0);
        EXPECT_EQ(pool->checkInterval(), TimeDelta::fromMilliseconds(30000));
        const std::vector<std::string> texts = poolTexts(pool.get());
        ASSERT_FALSE(texts.empty());
        // The interval is logged by the constructor, so it comes before the line from setPoolSize.
        EXPECT_EQ(texts[0], "checkIntervalMs: 30000");
    }
    {
        RefPtr<Pool> pool = makePool(0x7fffffff, 0);
        EXPECT_EQ(pool->checkInterval(), TimeDelta::fromMilliseconds(0x7fffffff)) << "no 32-bit overflow";
    }
    // A new pool can be placed at the address of one just freed. As lines are matched by address,
    // the earlier pool's lines have to go first, or index 0 below could find them.
    mLog.take();
    RefPtr<Pool> pool = makePool(250, 0);
    EXPECT_EQ(pool->checkInterval(), TimeDelta::fromMilliseconds(250));
    EXPECT_EQ(poolTexts(pool.get())[0], "checkIntervalMs: 250");
    // A negative interval would spin the daemon: it counts as unset.
    RefPtr<Pool> negative = makePool(-5, 0);
    EXPECT_EQ(negative->checkInterval(), TimeDelta::fromMilliseconds(30000));
}

TEST_F(AVSlicePoolTest, FreshPoolKeepsNothing) {
    // The pool is built without makePool here, so that its size stays at the initial 0. The key
    // still has to be set by hand.
    CheckIntervalKey key(0);
    RefPtr<Pool> pool = RefPtr<Pool>::makeNew();
    EXPECT_EQ(pool->poolSize(), 0u);
    Slice* s = fullSlice(10);
    // putSlice takes ownership even when it refuses: the slice is freed with its ten objects and
    // the caller's pointer becomes null.
    EXPECT_FALSE(pool->putSlice(s));
    EXPECT_EQ(s, nullptr) << "the pool owns what it is offered";
    EXPECT_EQ(Item::gone.load(), 10);
    EXPECT_EQ(pool->count(), 0u);
    EXPECT_EQ(pool->getSlice(), nullptr);
    Slice* none = nullptr;
    // A null slice is refused and changes nothing.
    EXPECT_FALSE(pool->putSlice(none));
}

TEST_F(AVSlicePoolTest, PutSliceStampsAndLinksNewestFirst) {
    RefPtr<Pool> pool = makePool(0, 2);
    mLog.take();
    Slice* a = fullSlice(10);
    Slice* b = fullSlice(10);
    Slice* c = fullSlice(10);
    Slice* pa = a;
    Slice* pb = b;
    Slice* pc = c;
    // before and after enclose both accepted puts, so each stamp must lie between them.
    const Steady before = Steady::now();
    EXPECT_TRUE(pool->putSlice(pa));
    EXPECT_TRUE(pool->putSlice(pb));
    const Steady after = Steady::now();
    EXPECT_FALSE(pool->putSlice(pc)) << "the pool is full";
    // The ten are the objects of c, refused because two slices are already pooled.
    EXPECT_EQ(Item::gone.load(), 10);
    EXPECT_EQ(pool->count(), 2u);
    EXPECT_EQ(poolTexts(pool.get()), (std::vector<std::string>{"putSlice:" + ptr(a) + ", current size:1",
                                                               "putSlice:" + ptr(b) + ", current size:2"}));
    Slice* first = pool->getSlice();
    Slice* second = pool->getSlice();
    // The last slice put is the first one handed out.
    EXPECT_EQ(first, b);
    EXPECT_EQ(second, a);
    EXPECT_EQ(pool->getSlice(), nullptr);
    EXPECT_EQ(poolTexts(pool.get()), (std::vector<std::string>{"getSlice:" + ptr(b) + ", current size:1",
                                                               "getSlice:" + ptr(a) + ", current size:0"}));
    for (Slice* s : {first, second}) {
        EXPECT_GE(s->time, before);
        EXPECT_LE(s->time, after);
        // A slice that leaves the pool must not keep links to its former neighbours.
        EXPECT_EQ(s->prev, nullptr);
        EXPECT_EQ(s->next, nullptr);
        Slice::destroy(s);
    }
}

// The pool takes full slices only.
TEST_F(AVSlicePoolTest, SliceThatIsNotFullIsFreed) {
    RefPtr<Pool> pool = makePool(0, 4);
    Slice* half = Slice::create(10);
    for (int i = 0; i < 5; ++i) half->store(new Item);
    EXPECT_FALSE(pool->putSlice(half));
    // A slice of capacity 0 is refused too and adds nothing to the 5 objects freed with the
    // half-full one.
    Slice* none = Slice::create(0);
    EXPECT_FALSE(pool->putSlice(none));
    EXPECT_EQ(pool->count(), 0u);
    EXPECT_EQ(Item::gone.load(), 5);
}

TEST_F(AVSlicePoolTest, SetPoolSizeKeepsTheNewestAndFreesTheOldest) {
    RefPtr<Pool> pool = makePool(0, 3);
    Slice* s[3];
    for (Slice*& slice : s) {
        slice = fullSlice(10);
        Slice* p = slice;
        ASSERT_TRUE(pool->putSlice(p));
    }
    mLog.take();
    // Three slices are pooled and one may stay: the shrink starts at the oldest, freeing s[0] and
    // then s[1], 20 objects in all. The logged current size of 3 is the one before shrinking.
    pool->setPoolSize(1);
    EXPECT_EQ(pool->count(), 1u);
    EXPECT_EQ(pool->poolSize(), 1u);
    EXPECT_EQ(Item::gone.load(), 20);
    EXPECT_EQ(poolTexts(pool.get()),
              (std::vector<std::string>{"setPoolSize, current size:3, pool size:1", "shrink slice:" + ptr(s[0]),
                                        "shrink slice:" + ptr(s[1])}));
    Slice* kept = pool->getSlice();
    EXPECT_EQ(kept, s[2]);
    Slice::destroy(kept);

    pool->setPoolSize(5);
    // The first expected line comes from the getSlice above, since the log was last read before
    // that call.
    EXPECT_EQ(poolTexts(pool.get()),
              (std::vector<std::string>{"getSlice:" + ptr(s[2]) + ", current size:0",
                                        "setPoolSize, current size:0, pool size:5"}));
    pool->setPoolSize(0);
    Slice* offered = fullSlice(4);
    EXPECT_FALSE(pool->putSlice(offered)) << "a pool of size 0 frees every slice";
}

TEST_F(AVSlicePoolTest, DestroyingAPoolFreesItsSlices) {
    RefPtr<Pool> pool = makePool(0, 4);
    for (int i = 0; i < 3; ++i) {
        Slice* s = fullSlice(7);
        ASSERT_TRUE(pool->putSlice(s));
    }
    // Pooled objects stay constructed: 3 slices of 7 are 21 living objects.
    EXPECT_EQ(Item::live(), 21);
    pool = nullptr;
    EXPECT_EQ(Item::live(), 0);
}

// With key 40 at 0 the interval is 30 s: a slice pooled at t goes with the
// first check after t + 30 s; a check while it is younger frees nothing.
TEST_F(AVSlicePoolTest, DefaultIntervalExpiresAfterThirtySeconds) {
    RefPtr<Pool> pool = makePool(0, 4);
    Slice* s = fullSlice(10);
    Slice* p = s;
    // The exact stamp is unknown but lies between before and after, so one bound serves the check
    // that must keep the slice and the other the check that must free it.
    const Steady before = Steady::now();
    ASSERT_TRUE(pool->putSlice(p));
    const Steady after = Steady::now();
    mLog.take();

    // The time is passed in, so nothing has to wait. The age here is at most 30 s, and a slice of
    // exactly 30 s is still kept.
    EXPECT_EQ(pool->checkExpireSlices(before + TimeDelta::fromSeconds(30)), 0u);
    EXPECT_EQ(pool->count(), 1u);
    EXPECT_EQ(poolTexts(pool.get()), std::vector<std::string>{"exist slices after check expire:1"});

    // Measured from after, the age is more than 30 s wherever in the span the stamp fell.
    EXPECT_EQ(pool->checkExpireSlices(after + TimeDelta::fromSeconds(30) + TimeDelta(1)), 1u);
    EXPECT_EQ(pool->count(), 0u);
    EXPECT_EQ(Item::gone.load(), 10);
    // The count is logged before the freed slices are listed and no longer includes them.
    EXPECT_EQ(poolTexts(pool.get()),
              (std::vector<std::string>{"exist slices after check expire:0", "expire slice:" + ptr(s)}));
}

TEST_F(AVSlicePoolTest, ExpiryGoesOldestFirstAndStopsAtTheFirstYoungSlice) {
    RefPtr<Pool> pool = makePool(0, 4);
    const TimeDelta interval = pool->checkInterval();
    Slice* s[3];
    Steady mark;
    for (int i = 0; i < 3; ++i) {
        if (i == 2) {
            mark = Steady::now(); // after the second stamp
            // Spins until the clock has moved past mark. On a coarse clock the third stamp could
            // otherwise equal mark, and that slice would expire with the first two.
            while (Steady::now() <= mark) {
            }
        }
        s[i] = fullSlice(5);
        Slice* p = s[i];
        ASSERT_TRUE(pool->putSlice(p));
    }
    mLog.take();
    // Slices 0 and 1 are stamped no later than mark, so they are older than the interval. Slice 2
    // is stamped after mark, so its age is at most the interval and it stays.
    EXPECT_EQ(pool->checkExpireSlices(mark + interval + TimeDelta(1)), 2u);
    EXPECT_EQ(poolTexts(pool.get()),
              (std::vector<std::string>{"exist slices after check expire:1", "expire slice:" + ptr(s[0]),
                                        "expire slice:" + ptr(s[1])}));
    EXPECT_EQ(Item::gone.load(), 10);
    EXPECT_EQ(pool->checkExpireSlices(Steady::now()), 0u);
    Slice* kept = pool->getSlice();
    EXPECT_EQ(kept, s[2]);
    Slice::destroy(kept);
}

TEST_F(AVSlicePoolTest, ProcessWidePoolIsOnePerTypeAndLivesOn) {
    // These pools live on with the process: with a far check they stay
    // silent in the other tests' log captures.
    CheckIntervalKey key(0x7fffffff);
    AVSlicePool<SharedItem>& pool = AVSlicePool<SharedItem>::getSlicePool();
    EXPECT_EQ(&AVSlicePool<SharedItem>::getSlicePool(), &pool);
    // Another tag is another element type and therefore has a pool of its own.
    EXPECT_NE(static_cast<void*>(&AVSlicePool<Tracked<2>>::getSlicePool()), static_cast<void*>(&pool));
    const int refs = pool.refCount();
    // A reference is held apart from the stacks below, so those can take and drop theirs without
    // ending the pool.
    EXPECT_GE(refs, 1);

    // The fixture resets and checks only Item, so this test does both itself for SharedItem.
    SharedItem::reset();
    {
        // Two owners in turn: the second one's fill reuses the first one's slices.
        AVStack2<SharedItem> first;
        first.setSliceCapacity(10);
        first.setMaxCount(100);
        first.setSlicePool(RefPtr<AVSlicePool<SharedItem>>(&pool));
        pool.setPoolSize(2);
        // Creates 20 objects in two full slices, which the destructor of first then puts into the
        // pool.
        first.fill(20);
    }
    EXPECT_EQ(pool.count(), 2u);
    {
        AVStack2<SharedItem> second;
        second.setSliceCapacity(10);
        second.setMaxCount(100);
        second.setSlicePool(RefPtr<AVSlicePool<SharedItem>>(&pool));
        pool.setPoolSize(2);
        second.fill(20);
        // Still 20: the second stack took both slices back and created nothing.
        EXPECT_EQ(SharedItem::made.load(), 20);
        // Drops the stack's reference to the pool, so the destructor frees the 20 objects instead
        // of pooling them.
        second.setSlicePool(nullptr);
    }
    EXPECT_EQ(pool.refCount(), refs);
    pool.setPoolSize(0);
    EXPECT_EQ(SharedItem::live(), 0);
}

// ---------------------------------------------------------------- threads

using AVStack2Concurrency = SliceTest;

// Threads working on locals of a test. Leaving the scope, also when an
// assertion ends the test early, closes the stack (releasing waiting
// readers) and joins them.
class Threads {
public:
    // Declare it after everything the threads use: locals are destroyed in reverse order, so the
    // join then happens while the stack and results still exist. Without a stack, the destructor
    // just joins.
    explicit Threads(Stack* stack = nullptr) : mStack(stack) {}
    ~Threads() {
        // Must come before the join: a reader in pop(0) on an empty stack would otherwise not
        // return, and the join would hang.
        if (mStack) mStack->close();
        join();
    }
    template <class Fn>
    void start(Fn fn) {
        mThreads.emplace_back(fn);
    }
    void join() {
        for (std::thread& t : mThreads) t.join();
        // Emptying the list lets the destructor call join() again after a test has done so;
        // joining a thread twice is an error.
        mThreads.clear();
    }

private:
    Stack* mStack;
    std::vector<std::thread> mThreads;
};

TEST_F(AVStack2Concurrency, WaitForeverPopReturnsThePushedObject) {
    Stack stack;
    configure(stack);
    stack.open();
    std::atomic<Item*> got{nullptr};
    Threads threads(&stack);
    threads.start([&] { got = stack.pop(0); });
    // Makes sure the reader is already waiting, so the push has to wake it instead of being found
    // by a late pop.
    ASSERT_TRUE(zvtest::waitUntil([&] { return stack.waitingReaders() == 1; }));
    Item* item = new Item;
    ASSERT_EQ(stack.push(item, false), 0);
    threads.join();
    EXPECT_EQ(got.load(), item);
    EXPECT_EQ(stack.waitingReaders(), 0u);
    delete item;
}

TEST_F(AVStack2Concurrency, WaitForeverPopReturnsNullOnClose) {
    Stack stack;
    configure(stack);
    stack.open();
    std::atomic<bool> done{false};
    // Starts as a non-null dummy address, so a null afterwards can come only from the pop. It is
    // never dereferenced.
    std::atomic<Item*> got{reinterpret_cast<Item*>(1)};
    Threads threads(&stack);
    threads.start([&] {
        got = stack.pop(0);
        done = true;
    });
    ASSERT_TRUE(zvtest::waitUntil([&] { return stack.waitingReaders() == 1; }));
    stack.close();
    threads.join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(got.load(), nullptr);
    EXPECT_FALSE(stack.isOpen());
}

TEST_F(AVStack2Concurrency, TimedPopReturnsTheObjectPushedMeanwhile) {
    Stack stack;
    configure(stack);
    stack.open();
    std::atomic<Item*> got{nullptr};
    Threads threads(&stack);
    // The minute is far longer than the test needs. If the push did not wake the reader, the pop
    // would run out and return null.
    threads.start([&] { got = stack.pop(60000); });
    ASSERT_TRUE(zvtest::waitUntil([&] { return stack.waitingReaders() == 1; }));
    Item* item = new Item;
    ASSERT_EQ(stack.push(item, false), 0);
    threads.join();
    EXPECT_EQ(got.load(), item);
    delete item;
}

// A timed pop waits once: woken without an object, it gives up even though
// the stack is open again.
TEST_F(AVStack2Concurrency, TimedPopWaitsOnce) {
    Stack stack;
    configure(stack);
    stack.open();
    std::atomic<Item*> got{reinterpret_cast<Item*>(1)};
    Threads threads(&stack);
    threads.start([&] { got = stack.pop(60000); });
    ASSERT_TRUE(zvtest::waitUntil([&] { return stack.waitingReaders() == 1; }));
    stack.close();
    // Reopened at once, so the reader may wake to an open, empty stack. It must still return null
    // and not begin a second wait.
    stack.open();
    threads.join();
    EXPECT_EQ(got.load(), nullptr);
    EXPECT_TRUE(stack.isOpen());
}

TEST_F(AVStack2Concurrency, CloseWakesEveryWaitingReader) {
    Stack stack;
    configure(stack);
    stack.open();
    std::atomic<int> nulls{0};
    Threads threads(&stack);
    for (int i = 0; i < 3; ++i) {
        threads.start([&] {
            if (!stack.pop(0)) nulls.fetch_add(1);
        });
    }
    ASSERT_TRUE(zvtest::waitUntil([&] { return stack.waitingReaders() == 3; }));
    // A single close has to release all three; waking one alone would leave the others blocked and
    // the join hanging.
    stack.close();
    threads.join();
    EXPECT_EQ(nulls.load(), 3);
}

// Two readers waiting at once: each push wakes one of them.
TEST_F(AVStack2Concurrency, EveryWaitingReaderIsServed) {
    Stack stack;
    configure(stack);
    stack.open();
    std::atomic<int> served{0};
    std::mutex mutex;
    std::vector<Item*> got;
    Threads threads(&stack);
    for (int i = 0; i < 2; ++i) {
        threads.start([&] {
            if (Item* item = stack.pop(0)) {
                // The readers finish on separate threads, so the shared vector needs the lock.
                std::lock_guard<std::mutex> lock(mutex);
                got.push_back(item);
                served.fetch_add(1);
            }
        });
    }
    ASSERT_TRUE(zvtest::waitUntil([&] { return stack.waitingReaders() == 2; }));
    Item* a = new Item;
    Item* b = new Item;
    ASSERT_EQ(stack.push(a, false), 0);
    ASSERT_EQ(stack.push(b, false), 0);
    // An EXPECT, so that after a failure the close, the join and the deletes below still run.
    EXPECT_TRUE(zvtest::waitUntil([&] { return served.load() == 2; }));
    stack.close(); // releases a reader left waiting, should one be
    threads.join();
    // Compared as sets because either reader may get either object.
    EXPECT_EQ(std::set<Item*>(got.begin(), got.end()), (std::set<Item*>{a, b}));
    for (Item* item : got) delete item;
    while (Item* item = stack.pop(kNoWait)) delete item;
}

TEST_F(AVStack2Concurrency, FillWakesNoWaitingReader) {
    Stack stack;
    configure(stack);
    stack.open();
    std::atomic<Item*> got{nullptr};
    Threads threads(&stack);
    threads.start([&] { got = stack.pop(0); });
    ASSERT_TRUE(zvtest::waitUntil([&] { return stack.waitingReaders() == 1; }));
    stack.fill(3);
    // Gives a reader woken by mistake time to take one of the three objects before the checks.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(stack.waitingReaders(), 1u);
    EXPECT_EQ(stack.size(), 3u);
    Item* item = new Item;
    ASSERT_EQ(stack.push(item, false), 0);
    threads.join();
    // The pushed object lies above the filled ones, so the woken reader gets exactly that one and
    // the three from fill remain.
    EXPECT_EQ(got.load(), item);
    delete item;
    EXPECT_EQ(stack.size(), 3u);
}

TEST_F(AVStack2Concurrency, ProducersAndConsumersHandEveryObjectOverOnce) {
    constexpr int kPerProducer = 3000;
    Stack stack;
    // The maximum of 1048576 is far above the 6000 objects pushed, so no push can be refused for
    // lack of room.
    configure(stack, 10, 1u << 20);
    stack.open();
    std::atomic<int> received{0};
    std::mutex mutex;
    std::vector<Item*> got;
    Threads threads(&stack);
    for (int c = 0; c < 2; ++c) {
        // c is captured by value, since the loop changes it while the threads run.
        threads.start([&, c] {
            // One reader waits until an object or close, the other in short timed waits.
            std::vector<Item*> mine;
            for (;;) {
                // A null alone does not end the loop: the second reader also gets one after 5 ms
                // without an object. Only a null with the stack closed stops it.
                if (Item* item = stack.pop(c == 0 ? 0 : 5)) {
                    mine.push_back(item);
                    received.fetch_add(1);
                } else if (!stack.isOpen()) {
                    break;
                }
            }
            // Each reader collects in its own vector and merges once, which keeps this mutex from
            // serializing the pops under test.
            std::lock_guard<std::mutex> lock(mutex);
            got.insert(got.end(), mine.begin(), mine.end());
        });
    }
    for (int p = 0; p < 2; ++p) {
        threads.start([&] {
            // A failed ASSERT ends only this producer's function. The total would then stay short,
            // and the wait below reports it.
            for (int i = 0; i < kPerProducer; ++i) ASSERT_EQ(stack.push(new Item, false), 0);
        });
    }
    ASSERT_TRUE(zvtest::waitUntil([&] { return received.load() == 2 * kPerProducer; }));
    // Closed only after all 6000 have arrived, so nothing is left behind when the readers stop.
    stack.close();
    threads.join();
    EXPECT_EQ(got.size(), static_cast<size_t>(2 * kPerProducer));
    EXPECT_EQ(std::set<Item*>(got.begin(), got.end()).size(), got.size()) << "no object handed out twice";
    // Deletion waits until after the uniqueness check. Freed earlier, an address could be used
    // again for a new object and look like a double hand-out.
    for (Item* item : got) delete item;
    EXPECT_EQ(stack.size(), 0u);
}

// Adds a record of which thread logged each line, so tests can tell the daemon's work from their
// own.
class AVSlicePoolConcurrency : public SliceTest {
protected:
    // Records the pool lines and the threads that logged them.
    void recordThreads() {
        // The callback runs on the thread that logs, so pthread_self names that thread. It can
        // arrive from the daemon and a test thread at once, hence the lock.
        mLog.onLine([this](const std::string& line) {
            char name[32] = {};
            pthread_getname_np(pthread_self(), name, sizeof(name));
            std::lock_guard<std::mutex> lock(mLinesMutex);
            mLines.push_back({line, name});
        });
    }
    struct Line {
        std::string text;
        std::string thread;
    };
    // Texts logged for `pool` with their threads.
    std::vector<Line> linesOf(const void* pool) {
        std::vector<Line> lines;
        std::lock_guard<std::mutex> lock(mLinesMutex);
        for (const Line& line : mLines) {
            // One line is passed at a time, so the result is either empty, for another object's
            // line, or a single text.
            std::vector<std::string> texts = textsOf({line.text}, pool);
            if (!texts.empty()) lines.push_back({texts[0], line.thread});
        }
        return lines;
    }
    size_t checksOf(const void* pool) {
        size_t n = 0;
        // rfind with position 0 tests for a prefix; the comparison adds 1 for a match and 0
        // otherwise.
        for (const Line& line : linesOf(pool)) n += line.text.rfind("exist slices after check expire:", 0) == 0;
        return n;
    }

    void TearDown() override {
        // The callback uses this fixture's members, so it must be detached before they are
        // destroyed.
        mLog.onLine(nullptr); // the daemon may still log for other pools
        // The override replaces the base version, so the leak checks run only through this call.
        SliceTest::TearDown();
    }

    std::mutex mLinesMutex;
    std::vector<Line> mLines;
};

TEST_F(AVSlicePoolConcurrency, ExpiryCheckRunsOnTheDaemonEveryInterval) {
    // Set up before the pool exists, so that its first lines are recorded too.
    recordThreads();
    RefPtr<Pool> pool = makePool(20, 2);
    // Three checks, not one, show that the task schedules itself again after running.
    ASSERT_TRUE(runDaemonUntil([&] { return checksOf(pool.get()) >= 3; }, TimeDelta::fromMilliseconds(20)));
    for (const Line& line : linesOf(pool.get())) {
        // The constructor and setPoolSize log from the test's own thread, so only the check lines
        // are compared.
        if (line.text.rfind("exist slices", 0) != 0) continue;
        EXPECT_EQ(line.text, "exist slices after check expire:0");
        EXPECT_EQ(line.thread, "yqbkit-daemon");
    }
}

TEST_F(AVSlicePoolConcurrency, DaemonFreesExpiredSlices) {
    recordThreads();
    RefPtr<Pool> pool = makePool(20, 4);
    Slice* a = fullSlice(10);
    Slice* b = fullSlice(10);
    Slice* pa = a;
    Slice* pb = b;
    ASSERT_TRUE(pool->putSlice(pa));
    ASSERT_TRUE(pool->putSlice(pb));
    ASSERT_TRUE(runDaemonUntil([&] { return pool->count() == 0; }, TimeDelta::fromMilliseconds(20)));
    EXPECT_EQ(Item::live(), 0);
    std::vector<std::string> expired;
    for (const Line& line : linesOf(pool.get())) {
        if (line.text.rfind("expire slice:", 0) != 0) continue;
        expired.push_back(line.text);
        EXPECT_EQ(line.thread, "yqbkit-daemon");
    }
    // The oldest goes first, whether one check frees both slices or two checks free one each.
    EXPECT_EQ(expired, (std::vector<std::string>{"expire slice:" + ptr(a), "expire slice:" + ptr(b)}));
}

// A pool made directly may go away while its check is scheduled: the check
// then does nothing and is not scheduled again.
TEST_F(AVSlicePoolConcurrency, DestroyedPoolStopsItsExpiryTask) {
    recordThreads();
    RefPtr<Pool> pool = makePool(10, 4);
    // Once the pool is gone, this serves only to match log lines and is not dereferenced.
    const void* const address = pool.get();
    // After one check has run, the expiry task is known to be active before the pool is dropped.
    ASSERT_TRUE(runDaemonUntil([&] { return checksOf(address) >= 1; }, TimeDelta::fromMilliseconds(10)));
    Slice* s = fullSlice(3);
    ASSERT_TRUE(pool->putSlice(s));
    pool = nullptr;
    EXPECT_EQ(Item::live(), 0);
    const size_t checks = checksOf(address);
    // Each marker spans about three intervals of 10 ms, so a check scheduled again would show up
    // in the count.
    ASSERT_TRUE(daemonMarker(TimeDelta::fromMilliseconds(30)));
    ASSERT_TRUE(daemonMarker(TimeDelta::fromMilliseconds(30)));
    EXPECT_EQ(checksOf(address), checks);
}

TEST_F(AVSlicePoolConcurrency, PoolsComeAndGoWhileTheDaemonChecks) {
    for (int i = 0; i < 40; ++i) {
        // With an interval of 1 ms, a check can fall due while the pool is being released at the
        // end of the round.
        RefPtr<Pool> pool = makePool(1, 2);
        Slice* s = fullSlice(2);
        ASSERT_TRUE(pool->putSlice(s));
        // Every fourth round, ten of the 40, waits for the daemon. In the others the pool may go
        // before its first check.
        if (i % 4 == 0) {
            ASSERT_TRUE(daemonMarker(TimeDelta::fromMilliseconds(1))); // lets a check run first
        }
    }
    // Lets checks still due finish. Each slice has been freed by then, either by the daemon or
    // with its pool.
    ASSERT_TRUE(daemonMarker(TimeDelta::fromMilliseconds(5)));
    EXPECT_EQ(Item::live(), 0);
}

// Several owners fill, use and clear their stacks over one pool while the
// daemon expires slices of it.
TEST_F(AVSlicePoolConcurrency, StacksShareOnePool) {
    constexpr int kRounds = 150;
    RefPtr<Pool> pool = makePool(2, 6);
    std::atomic<int> failures{0};
    Threads threads;
    for (int t = 0; t < 4; ++t) {
        threads.start([&, t] {
            Stack stack;
            // At most 44 objects are in a stack at a time, so the maximum of 1000 does not get in
            // the way.
            configure(stack, 10, 1000);
            stack.setSlicePool(pool);
            stack.open();
            for (int round = 0; round < kRounds; ++round) {
                // Varies the size from 0 to 44 by round and thread: round 5 of thread 1 gives (35
                // + 13) % 45 = 3, too few for a pooled slice, while round 0 of thread 3 gives 39,
                // room for three.
                const unsigned long n = static_cast<unsigned long>((round * 7 + t * 13) % 45);
                stack.fill(n);
                // Exact because every slice in this pool has capacity 10, so a pooled one cannot
                // overshoot the request.
                if (stack.size() != n) failures.fetch_add(1);
                std::vector<Item*> taken;
                while (taken.size() < n / 2) taken.push_back(stack.pop(kNoWait));
                for (Item* item : taken) {
                    // Objects that came from the pool must still be alive: the daemon may expire
                    // only slices that are in the pool, not those a stack has taken.
                    if (!item || item->magic != Item::kAlive) failures.fetch_add(1);
                    if (stack.push(item, true) != 0) failures.fetch_add(1);
                }
                // Every tenth round resizes the pool to 4, 5 or 6 while others use it: round 0
                // gives 4, round 10 gives 5 and round 20 gives 6.
                if (round % 10 == 0) pool->setPoolSize(static_cast<unsigned long>(4 + round % 3));
                // Leaves the stack empty, which the size check of the next round relies on.
                stack.clear();
            }
        });
    }
    threads.join();
    EXPECT_EQ(failures.load(), 0);
    // Resizing, putting and expiring from several threads must not leave more slices than the
    // pool's size allows.
    EXPECT_LE(pool->count(), pool->poolSize());
    pool = nullptr;
}

} // namespace
