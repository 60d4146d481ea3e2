/*
 * Exercises reference-counted holders by giving them objects whose destructor adds one to a
 * counter, then comparing reference counts and deaths after each handover. An object starts at
 * zero references, the holders add and release them, and the release that reaches zero deletes it.
 * Tests on Strong go through its Strong<BaseRef> form, where the static class is lost and a
 * mismatch has to be caught at run time. The death counters are declared outside the scopes of the
 * holders, so they can be read after the last holder is gone.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/zvm/Strong.h"

namespace {

using namespace com::xq::zvm;

// Counts destructions; BaseRef is a virtual base, as for modules.
struct Obj : virtual BaseRef {
    explicit Obj(std::atomic<int>* deaths) : mDeaths(deaths) {}
    // Writes through the pointer given at construction, so the counter must outlive the object,
    // also when a holder deletes it at the end of a scope.
    ~Obj() override { mDeaths->fetch_add(1); }
    std::atomic<int>* mDeaths;
};
struct Sub : Obj {
    using Obj::Obj;
};
struct Unrelated : virtual BaseRef {};

TEST(MediaBaseRef, StartsAtZeroAndDeletesWhenTheLastHolderGoes) {
    std::atomic<int> deaths{0};
    auto* o = new Obj(&deaths);
    EXPECT_EQ(o->refCount(), 0);
    {
        Strong<Obj> s(o);
        EXPECT_EQ(o->refCount(), 1);
    }
    EXPECT_EQ(deaths.load(), 1);

    auto* kept = new Obj(&deaths);
    // Without a holder the count is driven by hand: incRef returns the new count 1, and decRef
    // returns 0 while the object stays allocated.
    EXPECT_EQ(kept->incRef(true), 1);
    EXPECT_EQ(kept->decRef(false, false), 0); // no delete flag: stays alive
    EXPECT_EQ(deaths.load(), 1);
    delete kept; // its owner deletes it explicitly
    EXPECT_EQ(deaths.load(), 2);
}

TEST(Strong, ResetDropAndMoveEdgeCases) {
    std::atomic<int> deaths{0};
    Strong<Obj> a(new Obj(&deaths));
    Obj* object = a.get();
    // A holder handed to itself, by copy and then by move, must keep its one reference. Releasing
    // before taking would bring the count from 1 to 0 and delete the object.
    a.reset(static_cast<const Strong<BaseRef>&>(a));
    a.reset(static_cast<Strong<BaseRef>&&>(a));
    EXPECT_EQ(object->refCount(), 1);
    Strong<Obj> empty;
    empty.drop();
    EXPECT_FALSE(empty);

    // Copy through the erased form adds one; move leaves the source empty.
    Strong<Obj> copy;
    Strong<BaseRef>& erasedCopy = copy;
    erasedCopy.reset(static_cast<const Strong<BaseRef>&>(a));
    EXPECT_EQ(object->refCount(), 2);
    Strong<Obj> moved;
    // The move hands over the reference of copy, so the count stays at 2: one for a and one for
    // moved.
    static_cast<Strong<BaseRef>&>(moved).reset(static_cast<Strong<BaseRef>&&>(copy));
    EXPECT_FALSE(copy);
    EXPECT_EQ(moved.get(), object);
    EXPECT_EQ(object->refCount(), 2);

    // A holder of a base class takes a derived object through the erased form.
    Strong<Sub> sub(new Sub(&deaths));
    Strong<Obj> asBase;
    asBase.reset(static_cast<const Strong<BaseRef>&>(sub));
    EXPECT_EQ(asBase.get(), sub.get());
    EXPECT_EQ(sub->refCount(), 2);

    // The last two holders of the first object let go, giving one death. The Sub object then needs
    // both sub and asBase to let go before the second.
    a.drop();
    moved.drop();
    EXPECT_EQ(deaths.load(), 1);
    sub.drop();
    asBase.drop();
    EXPECT_EQ(deaths.load(), 2);
}

#ifdef NDEBUG
TEST(Strong, ObjectOfAnotherClassIsRefused) {
    Strong<Unrelated> other(new Unrelated);
    Strong<Obj> target;
    // The copy form leaves the source untouched, so other still has its single reference. The move
    // form below empties the source even though the target refuses the object.
    target.reset(static_cast<const Strong<BaseRef>&>(other));
    EXPECT_FALSE(target);
    EXPECT_EQ(other->refCount(), 1);
    target.reset(static_cast<Strong<BaseRef>&&>(other));
    EXPECT_FALSE(target);
    EXPECT_FALSE(other); // its reference was released, not leaked
}
#else
TEST(StrongDeathTest, ObjectOfAnotherClassAssertsInDebugBuilds) {
    Strong<Unrelated> other(new Unrelated);
    Strong<Obj> target;
    // The statement runs in a child process, which is expected to abort, and the text is matched
    // against what that child writes to stderr.
    EXPECT_DEATH(target.reset(static_cast<const Strong<BaseRef>&>(other)), "another class");
}
#endif

TEST(Box, StrongResetAndDestruction) {
    std::atomic<int> deaths{0};
    {
        Box<Obj> box;
        EXPECT_FALSE(box.strong());
        Strong<Obj> first(new Obj(&deaths));
        box.reset(first);
        // The tally runs: first 1, box 2, got 3, light 4. Each strong() or light() call hands out
        // a reference of its own.
        EXPECT_EQ(first->refCount(), 2);
        Strong<Obj> got = box.strong();
        EXPECT_EQ(got.get(), first.get());
        EXPECT_EQ(first->refCount(), 3);
        Light<Obj> light = box.light();
        EXPECT_EQ(first->refCount(), 4);
        light.reset();
        got.drop();

        // The plain pointer stays usable after first lets go because the box still has a
        // reference.
        Obj* raw = first.get();
        first.drop();
        EXPECT_EQ(raw->refCount(), 1); // only the box holds it
        box.reset(Strong<Obj>());      // emptied: the old object goes
        EXPECT_EQ(deaths.load(), 1);

        box.reset(new Obj(&deaths)); // the box's reference is the only one
    }
    EXPECT_EQ(deaths.load(), 2);
}

TEST(CachedBox, KeepsThePreviousObjectUntilTheNextChange) {
    std::atomic<int> deaths{0};
    Obj* mirror = nullptr;
    // Created with no references, so the box is the only owner and deaths follow its changes
    // alone.
    Obj* a = new Obj(&deaths);
    Obj* b = new Obj(&deaths);
    Obj* c = new Obj(&deaths);
    {
        CachedBox<Obj> box(&mirror);
        box.reset(a);
        EXPECT_EQ(mirror, a);
        box.reset(b);
        EXPECT_EQ(mirror, b);
        EXPECT_EQ(box.previous(), a);
        EXPECT_EQ(deaths.load(), 0); // a stays alive as the previous object
        box.reset(c);
        EXPECT_EQ(mirror, c);
        EXPECT_EQ(box.previous(), b);
        EXPECT_EQ(deaths.load(), 1); // a released
        EXPECT_EQ(box.light().get(), c);
        // Clearing is a change like the others: c moves to the previous place and b, which was
        // there, is deleted.
        box.reset(nullptr);
        EXPECT_EQ(mirror, nullptr);
        EXPECT_EQ(box.previous(), c);
        EXPECT_EQ(deaths.load(), 2);
    }
    EXPECT_EQ(deaths.load(), 3);
    EXPECT_EQ(mirror, nullptr);
}

TEST(CachedBox, DestructorReleasesCurrentAndPrevious) {
    std::atomic<int> deaths{0};
    Obj* mirror = nullptr;
    {
        CachedBox<Obj> box(&mirror);
        box.reset(new Obj(&deaths));
        box.reset(new Obj(&deaths));
    }
    EXPECT_EQ(deaths.load(), 2);
    // The box still had a current object when it was destroyed, so a null mirror here shows that
    // the destructor clears it.
    EXPECT_EQ(mirror, nullptr);
}

TEST(RefStr, EmptyTextHoldsNoArray) {
    Strong<RefStr> empty(new RefStr(""));
    Strong<RefStr> null(new RefStr(nullptr));
    Strong<RefStr> text(new RefStr("h264"));
    // Both an empty and a null source give a null pointer and not "", so users of text() must
    // check for null.
    EXPECT_EQ(empty->text(), nullptr);
    EXPECT_EQ(null->text(), nullptr);
    EXPECT_STREQ(text->text(), "h264");
}

TEST(Light, AssignsAndReleases) {
    std::atomic<int> deaths{0};
    Light<Obj> a = Light<Obj>::makeNew(&deaths);
    EXPECT_EQ(a->refCount(), 1);
    Light<Obj> b = a;
    EXPECT_EQ(a->refCount(), 2);
    const Light<Obj>& self = b;
    b = self; // assignment to itself
    EXPECT_EQ(a->refCount(), 2);
    b = Light<Obj>::makeNew(&deaths);
    EXPECT_EQ(a->refCount(), 1);
    a = b; // the first object goes
    EXPECT_EQ(deaths.load(), 1);
    a.reset();
    b.reset();
    EXPECT_EQ(deaths.load(), 2);
}

TEST(BoxConcurrency, ResetAgainstStrongFromTwoThreads) {
    std::atomic<int> deaths{0};
    constexpr int kRounds = 20000;
    {
        Box<Obj> box;
        box.reset(new Obj(&deaths));
        std::atomic<bool> stop{false};
        std::atomic<int> taken{0};
        std::thread reader([&] {
            while (!stop.load()) {
                Strong<Obj> s = box.strong();
                ASSERT_TRUE(s); // never empty: every reset puts a live object in
                // The reader's own reference keeps the object alive even if the box has already
                // replaced it.
                EXPECT_GE(s->refCount(), 1);
                taken.fetch_add(1);
            }
        });
        while (taken.load() == 0) std::this_thread::yield();
        // Starts only after the reader has taken its first reference, so the replacements run
        // against a reader that is already looping.
        for (int i = 0; i < kRounds; ++i) box.reset(new Obj(&deaths));
        stop = true;
        reader.join();
    }
    // The first object plus 20000 replacements make 20001. The last one dies with the box, hence
    // the check after the scope.
    EXPECT_EQ(deaths.load(), kRounds + 1); // every object freed exactly once
}

} // namespace
