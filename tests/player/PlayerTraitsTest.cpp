/*
 * Checks how PlayerTraits keeps one reference-counted object per integer type, and what set, get,
 * replace, null and clear do to an object's reference count and lifetime. CountedTrait reports
 * lifetimes through a counter owned by the test, while ReentrantTrait calls back into the
 * container from its destructor. adopt() hands over new objects so that the returned holder has
 * the sole reference, which makes exact refCount() checks possible. The concurrency test runs
 * setters, a getter and a clearer on one container and looks at the counter after joining them.
 */
#include "player/PlayerTraits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using com::xq::yqbkit::RefPtr;
using com::xq::zvm::player::PlayerTraits;
using ondrix::zvplayer::TraitObject;

// Counts live instances, so tests can see every reference dropped.
class CountedTrait : public TraitObject {
public:
    // The counter is borrowed and must outlive the object, so the tests declare it before their
    // containers and holders.
    explicit CountedTrait(std::atomic<int>* live) : mLive(live) { mLive->fetch_add(1); }
    ~CountedTrait() override { mLive->fetch_sub(1); }

private:
    std::atomic<int>* mLive;
};

// Asks its container for a trait while being destroyed: only works when the
// container releases it outside its mutex.
class ReentrantTrait : public TraitObject {
public:
    ReentrantTrait(PlayerTraits* traits, bool* asked) : mTraits(traits), mAsked(asked) {}
    ~ReentrantTrait() override {
        // Type 99 is not set by the test; the call matters because it needs the container's mutex.
        // The flag is written after it returns, so a true flag proves that the call came back.
        mTraits->getTrait(99);
        *mAsked = true;
    }

private:
    // A raw pointer: a RefPtr here would form a cycle, with container and trait keeping each other
    // alive.
    PlayerTraits* mTraits;
    bool* mAsked;
};

RefPtr<TraitObject> adopt(TraitObject* object) {
    // A new object already counts one reference and RefPtr adds a second, so the count goes 1, 2
    // and back to 1 at decRef(). Without that step the object would outlive its last holder.
    RefPtr<TraitObject> ref(object);
    object->decRef(); // the holder keeps the only reference
    return ref;
}

TEST(PlayerTraits, UnsetTypeAnswersNull) {
    RefPtr<PlayerTraits> traits = RefPtr<PlayerTraits>::makeNew();
    EXPECT_FALSE(traits->getTrait(2));
    EXPECT_FALSE(traits->getTrait(1001));
}

TEST(PlayerTraits, SetGetReplaceAndNullObject) {
    std::atomic<int> live{0};
    RefPtr<PlayerTraits> traits = RefPtr<PlayerTraits>::makeNew();
    RefPtr<TraitObject> first = adopt(new CountedTrait(&live));
    RefPtr<TraitObject> second = adopt(new CountedTrait(&live));

    EXPECT_EQ(traits->setTrait(2, first), 0);
    // One reference is held by first and one by the container; got below makes it three.
    EXPECT_EQ(first->refCount(), 2);
    RefPtr<TraitObject> got = traits->getTrait(2);
    EXPECT_EQ(got.get(), first.get());
    EXPECT_EQ(first->refCount(), 3);
    got = nullptr;
    EXPECT_FALSE(traits->getTrait(3));

    EXPECT_EQ(traits->setTrait(2, second), 0);
    EXPECT_EQ(traits->getTrait(2).get(), second.get());
    EXPECT_EQ(first->refCount(), 1); // the replaced object is released

    // Setting a null object empties the slot and still answers 0.
    EXPECT_EQ(traits->setTrait(2, RefPtr<TraitObject>()), 0);
    EXPECT_FALSE(traits->getTrait(2));
    EXPECT_EQ(second->refCount(), 1);

    first = nullptr;
    second = nullptr;
    EXPECT_EQ(live.load(), 0);
}

TEST(PlayerTraits, ClearDropsEveryObjectAndStaysUsable) {
    std::atomic<int> live{0};
    RefPtr<PlayerTraits> traits = RefPtr<PlayerTraits>::makeNew();
    // Each temporary holder dies at the end of its statement, which leaves the container with the
    // sole reference.
    for (int type : {2, 3, 4, 1001}) traits->setTrait(type, adopt(new CountedTrait(&live)));
    EXPECT_EQ(live.load(), 4);

    traits->clear();
    EXPECT_EQ(live.load(), 0);
    for (int type : {2, 3, 4, 1001}) EXPECT_FALSE(traits->getTrait(type)) << type;

    RefPtr<TraitObject> again = adopt(new CountedTrait(&live));
    traits->setTrait(4, again);
    EXPECT_EQ(traits->getTrait(4).get(), again.get());
}

TEST(PlayerTraits, ObjectsOutliveTheContainerWhileReferenced) {
    std::atomic<int> live{0};
    // Declared outside the block so that it outlives the container and becomes the last reference.
    RefPtr<TraitObject> held;
    {
        RefPtr<PlayerTraits> traits = RefPtr<PlayerTraits>::makeNew();
        traits->setTrait(5, adopt(new CountedTrait(&live)));
        held = traits->getTrait(5);
    }
    EXPECT_EQ(live.load(), 1);
    held = nullptr;
    EXPECT_EQ(live.load(), 0);
}

TEST(PlayerTraits, ReleasesOutsideItsMutex) {
    RefPtr<PlayerTraits> traits = RefPtr<PlayerTraits>::makeNew();
    bool askedInClear = false;
    traits->setTrait(1, adopt(new ReentrantTrait(traits.get(), &askedInClear)));
    traits->clear();
    EXPECT_TRUE(askedInClear);

    bool askedInReplace = false;
    // Covers the other release path: here the object goes because its slot is overwritten, not
    // because of clear().
    traits->setTrait(1, adopt(new ReentrantTrait(traits.get(), &askedInReplace)));
    traits->setTrait(1, RefPtr<TraitObject>());
    EXPECT_TRUE(askedInReplace);
}

TEST(PlayerTraitsConcurrency, SetGetAndClearFromManyThreads) {
    std::atomic<int> live{0};
    {
        RefPtr<PlayerTraits> traits = RefPtr<PlayerTraits>::makeNew();
        constexpr int kRounds = 2000;
        std::vector<std::thread> threads;
        for (int t = 0; t < 3; ++t) {
            // t is captured by value because it changes with the loop. The three setters walk the
            // same six types one step apart: at i = 5 they write types 5, 0 and 1.
            threads.emplace_back([&traits, &live, t] {
                for (int i = 0; i < kRounds; ++i) traits->setTrait((i + t) % 6, adopt(new CountedTrait(&live)));
            });
        }
        threads.emplace_back([&traits] {
            for (int i = 0; i < kRounds; ++i) {
                // Holding a reference while other threads replace and clear
                // the slot must keep the object alive (ASan sees a use after free).
                RefPtr<TraitObject> got = traits->getTrait(i % 6);
                if (got) static_cast<void>(got->refCount());
            }
        });
        threads.emplace_back([&traits] {
            for (int i = 0; i < kRounds / 10; ++i) traits->clear();
        });
        for (std::thread& thread : threads) thread.join();
        // Six types leave at most six objects; a late clear() may leave fewer, so the exact count
        // is checked after the clear() below.
        EXPECT_LE(live.load(), 6);
        traits->clear();
        EXPECT_EQ(live.load(), 0);
        for (int type = 0; type < 6; ++type) EXPECT_FALSE(traits->getTrait(type));
    }
    EXPECT_EQ(live.load(), 0);
}

} // namespace
