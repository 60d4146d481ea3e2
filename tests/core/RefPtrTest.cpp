/*
 * Pins down the ownership rules of the counted pointers: how many references a construction, move,
 * reset or drop leaves behind, and that an object dies at the moment the last one goes. Most tests
 * give a Tracked object the address of a local counter, which its destructor bumps, and compare
 * that counter and refCount() after a step. Node and Probe cover the cases where releasing an
 * object destroys or reads the very holder being changed. Later tests put RefDyn, Scoped and
 * Function on top of the same count, and the last one races eight threads over it. The counter has
 * to outlive the objects that point to it, so it is declared before them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/yqbkit/Function.h"
#include "core/yqbkit/RefPtr.h"

namespace {

using namespace com::xq::yqbkit;

// Counts destructions so tests see exactly when an object dies.
struct Tracked : BaseRef {
    explicit Tracked(std::atomic<int>* deaths) : mDeaths(deaths) {}
    ~Tracked() override { mDeaths->fetch_add(1); }
    std::atomic<int>* mDeaths;
};

// Inherits the constructor, so makeNew(&deaths) works here too. The RefDyn tests also need it as a
// type that a plain Tracked is not.
struct Derived : Tracked {
    using Tracked::Tracked;
};

// Two interfaces sharing BaseRef as a virtual base, as thread classes do.
struct Left : virtual BaseRef {
    int left = 1;
};
struct Right : virtual BaseRef {
    int right = 2;
};
// The virtual base leaves one BaseRef subobject in the whole, so references taken through Left and
// through Right land in the same count.
struct Both : Left, Right {
    explicit Both(std::atomic<int>* deaths) : mDeaths(deaths) {}
    ~Both() override { mDeaths->fetch_add(1); }
    std::atomic<int>* mDeaths;
};

TEST(BaseRef, CountsAndDeletesAtZero) {
    std::atomic<int> deaths{0};
    auto* object = new Tracked(&deaths);
    // A new object already counts its creator. From 1, two incRef calls make 3, decRefAndFetch
    // answers 2, decRef leaves 1, and the last call answers 0 and deletes, so object must not be
    // touched after it.
    EXPECT_EQ(object->refCount(), 1);
    object->incRef();
    object->incRef();
    EXPECT_EQ(object->decRefAndFetch(), 2);
    object->decRef();
    EXPECT_EQ(deaths.load(), 0);
    EXPECT_EQ(object->decRefAndFetch(), 0);
    EXPECT_EQ(deaths.load(), 1);
}

TEST(BaseRef, UnSafeToleratesNull) {
    UnSafe::incRef(nullptr);
    UnSafe::decRef(nullptr);
    EXPECT_EQ(UnSafe::decRefAndFetch(nullptr), 0);

    std::atomic<int> deaths{0};
    auto* object = new Tracked(&deaths);
    UnSafe::incRef(object);
    EXPECT_EQ(UnSafe::decRefAndFetch(object), 1);
    UnSafe::decRef(object);
    EXPECT_EQ(deaths.load(), 1);
}

TEST(RefPtr, MakeNewAdoptsAndRawConstructionAdds) {
    std::atomic<int> deaths{0};
    {
        // makeNew takes over the creator's reference instead of adding one, otherwise the count
        // would start at 2 and the object would never die.
        RefPtr<Tracked> a = RefPtr<Tracked>::makeNew(&deaths);
        EXPECT_EQ(a->refCount(), 1);
        // A raw pointer carries no reference to take over, so this holder must add its own.
        RefPtr<Tracked> b(a.get());
        EXPECT_EQ(a->refCount(), 2);
        RefPtr<Tracked> c(a);
        EXPECT_EQ(a->refCount(), 3);
        // A move hands the reference over: c ends up empty and the count stays at 3, now held by
        // a, b and d.
        RefPtr<Tracked> d(std::move(c));
        EXPECT_FALSE(c);
        EXPECT_EQ(a->refCount(), 3);
    }
    EXPECT_EQ(deaths.load(), 1);
}

TEST(RefPtr, DropAndResetEdgeCases) {
    std::atomic<int> deaths{0};
    RefPtr<Tracked> empty;
    empty.drop();
    EXPECT_FALSE(empty);

    RefPtr<Tracked> a = RefPtr<Tracked>::makeNew(&deaths);
    // With a count of 1, releasing before retaining would delete the object here. The self move
    // must likewise leave a filled.
    a.reset(a);
    a.reset(std::move(a));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->refCount(), 1);

    RefPtr<Tracked> b = RefPtr<Tracked>::makeNew(&deaths);
    b.reset(a); // b's first object dies, b shares a's
    EXPECT_EQ(deaths.load(), 1);
    EXPECT_EQ(b.get(), a.get());
    EXPECT_EQ(a->refCount(), 2);

    RefPtr<Tracked> c;
    c.reset(std::move(b));
    EXPECT_FALSE(b);
    EXPECT_EQ(a->refCount(), 2);

    // Two references are left, in a and c. The second object dies with the later of these drops,
    // which brings the counter to 2.
    a.drop();
    c.drop();
    EXPECT_EQ(deaths.load(), 2);
}

// An object that is released while a holder inside it is being read.
struct Node : BaseRef {
    RefPtr<Node> next;
};

TEST(RefPtr, ResetFromHolderOwnedByReleasedObject) {
    RefPtr<Node> head = RefPtr<Node>::makeNew();
    head->next = RefPtr<Node>::makeNew();
    Node* second = head->next.get();
    // The source holder sits inside the object this call releases. The pointer must be read and
    // its reference taken first: the second node goes from 1 to 2, and back to 1 when the dying
    // head destroys its next.
    head.reset(head->next); // the old head (owner of the source holder) dies
    ASSERT_EQ(head.get(), second);
    EXPECT_EQ(head->refCount(), 1);
}

// Records whether its holder was already empty when it died.
struct Probe : BaseRef {
    RefPtr<Probe>* holder = nullptr;
    bool* sawEmptyHolder = nullptr;
    // Looks back at the holder while the object is dying. It sees an empty one only if the holder
    // is cleared before the reference is released.
    ~Probe() override { *sawEmptyHolder = !*holder; }
};

TEST(RefPtr, DestructorSeesHolderAlreadyCleared) {
    bool sawEmpty = false;
    RefPtr<Probe> p = RefPtr<Probe>::makeNew();
    // A plain pointer back to the holder adds no reference, so the count stays at 1 and drop()
    // really destroys the probe.
    p->holder = &p;
    p->sawEmptyHolder = &sawEmpty;
    p.drop();
    EXPECT_TRUE(sawEmpty);

    // Put back to false so that the second half cannot pass on the first probe's answer.
    sawEmpty = false;
    RefPtr<Probe> q = RefPtr<Probe>::makeNew();
    q->holder = &q;
    q->sawEmptyHolder = &sawEmpty;
    q = RefPtr<Probe>(); // replaced by an empty holder
    EXPECT_TRUE(sawEmpty);
}

TEST(RefPtr, VirtualBaseSharesOneCount) {
    std::atomic<int> deaths{0};
    auto* both = new Both(&deaths);
    {
        RefPtr<Left> left(static_cast<Left*>(both));
        RefPtr<Right> right(static_cast<Right*>(both));
        // The creator's own reference plus left and right make 3. When the block ends, only the
        // creator's is left, and the decRefAndFetch below gives it up.
        EXPECT_EQ(both->refCount(), 3);
        EXPECT_EQ(left->refCount(), right->refCount());
        RefPtr<BaseRef> base(left);
        EXPECT_EQ(both->refCount(), 4);
    }
    EXPECT_EQ(both->decRefAndFetch(), 0);
    EXPECT_EQ(deaths.load(), 1);
}

TEST(RefDyn, MovesErasedReferenceIntoTypedHolder) {
    std::atomic<int> deaths{0};
    RefPtr<Derived> object = RefPtr<Derived>::makeNew(&deaths);

    // A provider answers with a local typed holder moved into the caller's.
    RefDyn<Tracked> received;
    // The caller keeps a typed holder while the provider sees only this erased reference, yet the
    // reset through it must fill received with a usable Tracked pointer.
    RefDyn<BaseRef>& erased = received;
    {
        RefDyn<Tracked> local(object.get());
        EXPECT_EQ(object->refCount(), 2);
        erased.reset(std::move(local));
        EXPECT_FALSE(local);
        EXPECT_EQ(object->refCount(), 2);
    }
    EXPECT_EQ(received.get(), object.get());
    received.reset(std::move(received));
    EXPECT_EQ(object->refCount(), 2);

    // The copy takes a reference of its own while received keeps the one it has, hence 3.
    RefPtr<Tracked> copy = received.toRefPtr();
    EXPECT_EQ(object->refCount(), 3);
    copy.drop();
    received.drop();
    EXPECT_EQ(object->refCount(), 1);
    object.drop();
    EXPECT_EQ(deaths.load(), 1);
}

TEST(RefDyn, ConstTypeAndWrongType) {
    std::atomic<int> deaths{0};
    RefPtr<Tracked> object = RefPtr<Tracked>::makeNew(&deaths);
    {
        RefDyn<const Tracked> view(object.get());
        EXPECT_EQ(view.get(), object.get());
        RefDyn<Derived> wrong;
        RefDyn<Tracked> source(object.get());
        wrong.reset(std::move(source));
        EXPECT_EQ(wrong.get(), nullptr); // not a Derived
        // The three are object, view and one more, so the refused move neither lost nor doubled a
        // reference.
        EXPECT_EQ(object->refCount(), 3);
    }
    EXPECT_EQ(object->refCount(), 1);
}

TEST(Scoped, BorrowsWithoutCounting) {
    std::atomic<int> deaths{0};
    RefPtr<Tracked> object = RefPtr<Tracked>::makeNew(&deaths);
    {
        Scoped<Tracked> borrowed(object);
        Scoped<Tracked> again(object.get());
        EXPECT_EQ(borrowed.get(), again.get());
        EXPECT_EQ(object->refCount(), 1);
    }
    EXPECT_EQ(object->refCount(), 1);
}

TEST(Function, CopiesShareOneCallable) {
    int calls = 0;
    Function<void()> f([&calls] { ++calls; });
    ASSERT_TRUE(f);
    EXPECT_EQ(f.callable()->refCount(), 1);
    Function<void()> g(f);
    EXPECT_EQ(f.callable().get(), g.callable().get());
    EXPECT_EQ(f.callable()->refCount(), 2);
    f();
    g();
    EXPECT_EQ(calls, 2);
    Function<void()> empty;
    empty(); // does nothing
    EXPECT_FALSE(empty);
}

TEST(Function, FunctorReleasesCapturesWithTheClosure) {
    std::atomic<int> deaths{0};
    RefPtr<Tracked> object = RefPtr<Tracked>::makeNew(&deaths);
    int counter = 0;
    {
        // Capturing object by value puts one reference inside the closure, which makes 2.
        Function<void()> f([object, counter]() mutable { ++counter; });
        EXPECT_EQ(object->refCount(), 2);
        // The block shares f's callable. Had the closure itself been copied, the captured object
        // would be at 3.
        RefPtr<FunBlock> block = RefPtr<FunBlock>::makeNew(f);
        EXPECT_EQ(block->run(), 0);
        EXPECT_EQ(object->refCount(), 2);
    }
    EXPECT_EQ(object->refCount(), 1);
}

TEST(AnyCall, BaseAnswersZero) {
    AnyCall call;
    // out starts at a value other than 0, so the test can tell that the base call leaves it alone.
    int in = 1, out = 2;
    EXPECT_EQ(call.anyCall(1, &in, &out), 0);
    EXPECT_EQ(out, 2);
}

// Many threads share and release one object: it is freed exactly once.
TEST(RefPtrConcurrency, EightThreadsFreeExactlyOnce) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 20000;
    for (int trial = 0; trial < 5; ++trial) {
        std::atomic<int> deaths{0};
        RefPtr<Tracked> shared = RefPtr<Tracked>::makeNew(&deaths);
        std::vector<RefPtr<Tracked>> seeds(kThreads, shared);
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // t is captured by value because the loop goes on changing it. The rest is captured by
            // reference, which holds because the threads are joined before those locals go away.
            threads.emplace_back([&, t] {
                // Each thread empties its own element only, so seeds needs no lock and holds
                // nothing once the threads have ended.
                RefPtr<Tracked> mine(std::move(seeds[t]));
                while (!go.load()) std::this_thread::yield();
                for (int i = 0; i < kRounds; ++i) {
                    RefPtr<Tracked> copy(mine);
                    Function<void()> f([copy] {});
                    f();
                }
            });
        }
        // Giving up this reference before the start signal leaves the object to the threads, so
        // whichever finishes last must free it.
        shared.drop();
        go.store(true);
        for (auto& th : threads) th.join();
        EXPECT_EQ(deaths.load(), 1);
    }
}

} // namespace
