/*
 * Checks how AVSource modules answer keyed reads and writes, alone and linked to parents. A read
 * that a module cannot answer climbs to its parent with 0x100000 added to the key per hop, and
 * 0x800000 in the key ends the climb with the caller's default. Answering sits in those chains and
 * logs the keys that reach it. Later tests cover the type derived from an id, the state numbers
 * behind the lifecycle calls, and the reference counts of handler and parent.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "core/zvm/AVSource.h"

namespace {

using namespace com::xq::zvm;
using com::xq::yqbkit::RefPtr;

// A module that answers key 300 (on its low 16 bits) and records what it saw.
struct Answering : AVSource {
    // A negative answer makes the module silent: it still logs keys but leaves the reply to
    // AVSource, which the ten-module chain relies on.
    Answering(int id, AVSource* parent, int answer) : AVSource(id, 0, 0, parent), mAnswer(answer) {}
    int getIntValue(int key, int defaultValue) const override {
        // Logged before the decision, so a key that ends in the default shows up too.
        seen.push_back(key);
        if (valueKey(key) == 300 && mAnswer >= 0) return mAnswer;
        return AVSource::getIntValue(key, defaultValue);
    }
    int setPtrValue(int key, long value) override {
        // Compares the whole key, so a forwarded write of 42 is stored only if it arrives without
        // hop bits.
        if (key == 42) {
            stored = value;
            return 0;
        }
        return AVSource::setPtrValue(key, value);
    }
    int mAnswer;
    long stored = 0;
    mutable std::vector<int> seen;
};

TEST(AVValue, BaseAnswers) {
    struct Plain : AVValue {};
    Plain v;
    char blob[4] = {};
    EXPECT_EQ(v.setValue(1, blob, 4), -1);
    EXPECT_EQ(v.setIntValue(1, 2), -1);
    EXPECT_EQ(v.setInt64Value(1, 2), -1);
    EXPECT_EQ(v.setPtrValue(1, 2), -1);
    EXPECT_EQ(v.getValue(1, blob, 4), -1);
    EXPECT_EQ(v.getIntValue(1, 7), 7);
    EXPECT_EQ(v.getInt64Value(1, 9), 9u);
    EXPECT_EQ(v.getPtrValue(1), 0);
    EXPECT_EQ(v.getString(1).size(), 0u);

    // getStrong drops what the holder held; getRefDyn leaves it alone.
    struct Obj : virtual BaseRef {};
    // Starts filled, so that finding it empty afterwards proves the failed read cleared it.
    Strong<Obj> held(new Obj);
    EXPECT_EQ(v.getStrong(1, held), -1);
    EXPECT_FALSE(held);
    com::xq::yqbkit::RefDyn<com::xq::yqbkit::BaseRef> dyn;
    EXPECT_EQ(v.getRefDyn(1, dyn), -1);
}

TEST(AVSource, ForwardsUnknownKeysToItsParent) {
    Answering parent(700, nullptr, 5);
    AVSource child(101, 6, 700, &parent);
    AVSource orphan(101, 6, 700, nullptr);
    EXPECT_EQ(orphan.getIntValue(300, 7), 7);
    EXPECT_EQ(child.getIntValue(300, 7), 5);
    EXPECT_EQ(parent.seen, std::vector<int>{300 + 0x100000});
    // A stopped key is answered at once, even with a parent.
    EXPECT_EQ(child.getIntValue(0x800000 + 300, 7), 7);
    EXPECT_EQ(parent.seen.size(), 1u);
}

TEST(AVSource, TenModuleChainStopsAtTheNinth) {
    std::vector<std::unique_ptr<Answering>> chain;
    for (int i = 0; i < 10; ++i) chain.push_back(std::make_unique<Answering>(i + 1, i ? chain[i - 1].get() : nullptr, -1));
    // The last one asks; each hop adds 0x100000 until 0x800000 stops it.
    EXPECT_EQ(chain[9]->getIntValue(300, 7), 7);
    for (int hop = 0; hop <= 8; ++hop) {
        // chain[9] is hop 0 and logs 300, chain[8] logs 300 + 0x100000, and chain[1] at hop 8 logs
        // 300 + 0x800000 and does not ask chain[0].
        const auto& seen = chain[9 - hop]->seen;
        ASSERT_EQ(seen.size(), 1u) << hop;
        EXPECT_EQ(seen[0], 300 + hop * 0x100000) << hop;
    }
    EXPECT_EQ(chain[1]->seen.back(), 0x800000 + 300); // the ninth module answers the default
    EXPECT_TRUE(chain[0]->seen.empty());

    // An answering module at the top still finds the asked key in the low bits.
    Answering top(700, nullptr, 11);
    chain[0]->addSource(&top);
    chain[9]->seen.clear();
    // top is three hops up and gets 300 + 0x300000, whose low 16 bits still read 300.
    EXPECT_EQ(chain[2]->getIntValue(300, 7), 11);
}

TEST(AVSource, SettersForwardOnlyPointersAndObjects) {
    Answering parent(700, nullptr, 5);
    AVSource child(101, 6, 700, &parent);
    EXPECT_EQ(child.setIntValue(42, 1), -1);
    EXPECT_EQ(child.setInt64Value(42, 1), -1);
    EXPECT_EQ(child.setPtrValue(42, 1234), 0);
    EXPECT_EQ(parent.stored, 1234);
    EXPECT_EQ(child.setPtrValue(43, 1), -1); // the parent's parent is missing
    AVSource orphan(101, 6, 700, nullptr);
    EXPECT_EQ(orphan.setPtrValue(42, 1), -1);
}

TEST(AVSource, TypesByIdRange) {
    struct Case {
        int id;
        int type;
        bool video;
        bool audio;
    };
    // Type 0 alone does not mean video: ids 200, 400 and 700 have it too, yet are neither video
    // nor audio. The cases sit on and next to the borders, such as 199, 200 and 201.
    const Case cases[] = {{1, 0, true, false},    {101, 0, true, false},   {199, 0, true, false},
                          {200, 0, false, false}, {201, 1, false, true},   {250, 1, false, true},
                          {399, 1, false, true},  {400, 0, false, false},  {402, 2, false, false},
                          {450, 2, false, false}, {599, 2, false, false},  {700, 0, false, false},
                          {0, 0, true, false},    {-5, 0, true, false}};
    for (const Case& c : cases) {
        AVSource s(c.id, 0, 0, nullptr);
        EXPECT_EQ(s.getType(), c.type) << c.id;
        EXPECT_EQ(s.isVideo(), c.video) << c.id;
        EXPECT_EQ(s.isAudio(), c.audio) << c.id;
    }
}

TEST(AVSource, LifecycleStatesAndPlainOperations) {
    AVSource s(402, 1, 800, nullptr);
    EXPECT_EQ(s.getState(), 0);
    EXPECT_TRUE(s.isEnable());
    EXPECT_EQ(s.open(), 0);
    EXPECT_EQ(s.getState(), 2);
    EXPECT_EQ(s.start(), 0);
    EXPECT_EQ(s.getState(), 3);
    s.stop();
    EXPECT_EQ(s.getState(), 6);
    s.close();
    EXPECT_EQ(s.getState(), 0);

    // A non-null marker that the test does not dereference; a refused read must reset the caller's
    // pointer to null.
    AVBuffer* out = reinterpret_cast<AVBuffer*>(&s);
    EXPECT_EQ(s.read(out, 0), -1);
    EXPECT_EQ(out, nullptr);
    out = reinterpret_cast<AVBuffer*>(&s);
    EXPECT_EQ(s.read(out, nullptr, 0), -1);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(s.write(nullptr), -1);

    s.setName("reader");
    // A null name leaves the earlier one in place.
    s.setName(nullptr);
    EXPECT_EQ(s.name(), "reader");
}

TEST(AVSource, HandlerAndParentBoxAreReleased) {
    RefPtr<AVHandler> handler = RefPtr<AVHandler>::makeNew();
    struct Counted : AVSource {
        Counted(int* deaths) : AVSource(700, 4, 0, nullptr), mDeaths(deaths) {}
        ~Counted() override { ++*mDeaths; }
        int* mDeaths;
    };
    int deaths = 0;
    {
        Strong<AVSource> parent(new Counted(&deaths));
        AVSource module(101, 6, 700, parent.get());
        EXPECT_EQ(module.setHandler(handler), 0);
        // One count belongs to the test's holder and one to the module.
        EXPECT_EQ(handler->refCount(), 2);
        EXPECT_EQ(module.setHandler(module.handler()), 0); // its own field: nothing changes
        EXPECT_EQ(handler->refCount(), 2);
        module.parentBox().reset(parent);
        // Leaves the box with the last count. At the end of the block module is destroyed before
        // parent, being declared later, and that releases both the box and the handler.
        parent.drop();
        EXPECT_EQ(deaths, 0); // the box keeps it alive
    }
    EXPECT_EQ(deaths, 1);
    EXPECT_EQ(handler->refCount(), 1);
}

} // namespace
