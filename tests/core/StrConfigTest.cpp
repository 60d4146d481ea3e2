/*
 * Checks a store that maps int keys to String texts, above all its reset: reset(false) keeps a
 * fixed set of keys and reset(true) empties the store. A key that was never set, or was cleared,
 * reads as an empty string, so the tests use size() to tell how many entries there really are. The
 * store is itself reference counted and is held through RefPtr. The last two tests use one store
 * from several threads and check that readers see whole texts and that the count returns to 1.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/yqbkit/RefPtr.h"
#include "core/yqbkit/String.h"
#include "core/zvm/StrConfig.h"

namespace {

using com::xq::yqbkit::RefPtr;
using com::xq::yqbkit::String;
using com::xq::zvm::StrConfig;

String str(const char* s) { return String::fromChars(s); }

RefPtr<StrConfig> makeStore() { return RefPtr<StrConfig>::makeNew(); }

TEST(StrConfigTest, NewStoreIsEmptyAndCountsFromOne) {
    StrConfig* raw = new StrConfig();
    EXPECT_EQ(raw->refCount(), 1);
    RefPtr<StrConfig> store;
    // The temporary's reference moves into store, so the count stays at 1. The raw object is
    // separate and dies with its own decRef below.
    store.reset(RefPtr<StrConfig>::makeNew());
    raw->decRef();
    EXPECT_EQ(store->refCount(), 1);
    EXPECT_EQ(store->size(), 0u);
    EXPECT_TRUE(store->getString(30005).empty());
}

TEST(StrConfigTest, KeyNeverSetReadsEmpty) {
    auto store = makeStore();
    store->setString(30005, str("a"));
    EXPECT_TRUE(store->getString(30006).empty());
    // Zero and negative keys get no special treatment: they read as missing keys.
    EXPECT_TRUE(store->getString(0).empty());
    EXPECT_TRUE(store->getString(-1).empty());
}

TEST(StrConfigTest, KeySetTwiceHoldsSecondText) {
    auto store = makeStore();
    store->setString(30100, str("first"));
    store->setString(30100, str("second"));
    EXPECT_EQ(store->getString(30100), "second");
    // The second write replaces the entry instead of adding another.
    EXPECT_EQ(store->size(), 1u);
}

TEST(StrConfigTest, GetStringReturnsCopy) {
    auto store = makeStore();
    store->setString(1, str("a long text that lives on the heap, well past the small size"));
    // The copy must own or share its characters. If it only pointed into the entry, overwriting
    // the key below would change or free them.
    String copy = store->getString(1);
    store->setString(1, str("other"));
    EXPECT_EQ(copy, "a long text that lives on the heap, well past the small size");
    EXPECT_EQ(store->getString(1), "other");
}

TEST(StrConfigTest, ResetFalseKeepsOnlyKeptKeys) {
    auto store = makeStore();
    store->setString(30005, str("loudness"));
    store->setString(30100, str("dropped"));
    store->reset(false);
    EXPECT_EQ(store->getString(30005), "loudness");
    EXPECT_TRUE(store->getString(30100).empty());
    EXPECT_EQ(store->size(), 1u);
}

TEST(StrConfigTest, ResetFalseKeepsEveryKeptKeyAndNothingElse) {
    auto store = makeStore();
    const int kept[] = {30005, 30006, 30007, 30008, 30009, 30022, 30029, 30030};
    for (int key : kept) store->setString(key, str(std::to_string(key).c_str()));
    // These sit right beside the kept keys, such as 30004 and 30010 around 30005 to 30009, to
    // catch a range that is one too wide. The last is 95541, whose low 16 bits equal 30005, so
    // comparing keys cut to 16 bits would wrongly keep it.
    const int dropped[] = {30000, 30004, 30010, 30021, 30023, 30031, 12, 0x10000 + 30005};
    for (int key : dropped) store->setString(key, str("x"));
    store->reset(false);
    // Sixteen entries went in, and the eight kept ones remain.
    EXPECT_EQ(store->size(), 8u);
    for (int key : kept) EXPECT_EQ(store->getString(key), std::to_string(key).c_str()) << key;
    for (int key : dropped) EXPECT_TRUE(store->getString(key).empty()) << key;
}

TEST(StrConfigTest, ResetTrueClearsEverything) {
    auto store = makeStore();
    store->setString(30005, str("loudness"));
    store->setString(30100, str("dropped"));
    store->reset(true);
    EXPECT_EQ(store->size(), 0u);
    EXPECT_TRUE(store->getString(30005).empty());
    EXPECT_TRUE(store->getString(30100).empty());
    store->setString(30005, str("again"));
    EXPECT_EQ(store->getString(30005), "again");
}

TEST(StrConfigTest, ResetOfEmptyStoreStaysEmpty) {
    auto store = makeStore();
    store->reset(false);
    EXPECT_EQ(store->size(), 0u);
    store->reset(true);
    EXPECT_EQ(store->size(), 0u);
}

TEST(StrConfigTest, CopyConstructorCopiesEntriesIndependently) {
    auto source = makeStore();
    source->setString(30005, str("a"));
    source->setString(42, str("b"));
    // The new store copies the entries, not a link to the source: later writes on either side stay
    // there, and the source's count is still 1 at the end.
    auto copy = RefPtr<StrConfig>::makeNew(source);
    EXPECT_EQ(copy->size(), 2u);
    EXPECT_EQ(copy->getString(30005), "a");
    EXPECT_EQ(copy->getString(42), "b");
    source->setString(42, str("changed"));
    source->reset(true);
    EXPECT_EQ(copy->getString(42), "b");
    copy->setString(7, str("c"));
    EXPECT_TRUE(source->getString(7).empty());
    EXPECT_EQ(source->refCount(), 1);
}

TEST(StrConfigTest, CopyOfNullIsEmpty) {
    // An empty holder is a valid source and must not be dereferenced.
    auto copy = RefPtr<StrConfig>::makeNew(RefPtr<StrConfig>());
    EXPECT_EQ(copy->size(), 0u);
}

TEST(StrConfigTest, ManyKeysWithIdentityHash) {
    auto store = makeStore();
    // The keys run from 0 to 33983 in steps of 17. All are distinct, so 2000 entries must remain
    // and none may answer with another's text.
    for (int key = 0; key < 2000; ++key) store->setString(key * 17, str(std::to_string(key).c_str()));
    for (int key = 0; key < 2000; ++key) EXPECT_EQ(store->getString(key * 17), std::to_string(key).c_str());
    EXPECT_EQ(store->size(), 2000u);
}

TEST(StrConfigConcurrencyTest, ReadersWritersAndResetsOnThreads) {
    auto store = makeStore();
    store->setString(30005, str("kept-0"));
    std::atomic<int> badReads{0};
    std::vector<std::thread> threads;
    // Writers: one on a kept key, one on a dropped key; texts long enough to live on the heap.
    threads.emplace_back([&] {
        for (int i = 0; i < 3000; ++i)
            store->setString(30005, str(("kept-" + std::to_string(i) + "-padding-padding-padding").c_str()));
    });
    threads.emplace_back([&] {
        // Spreads the writes over the keys 30100 to 30107, so the table keeps gaining entries
        // again after resets. Readers watch 30103, written when i % 8 is 3.
        for (int i = 0; i < 3000; ++i)
            store->setString(30100 + (i % 8), str(("dropped-" + std::to_string(i) + "-padding-padding").c_str()));
    });
    // Resetter.
    threads.emplace_back([&] {
        // One reset in ten is a full one, at i = 9, 19 and so on. The others spare 30005.
        for (int i = 0; i < 300; ++i) store->reset(i % 10 == 9);
    });
    // Readers: every text they see is one a writer wrote. A fixed number of
    // reads each: the lock prefers readers, so readers that spun until the
    // writers finished would starve them.
    for (int r = 0; r < 3; ++r) {
        threads.emplace_back([&] {
            for (int i = 0; i < 3000; ++i) {
                String kept = store->getString(30005);
                // Empty is a fair answer, since a full reset may have just run. Otherwise rfind
                // with position 0 matches only at the very start, so the text must begin with the
                // writer's prefix.
                if (!kept.empty() && std::string(kept.c_str(), kept.size()).rfind("kept-", 0) != 0) ++badReads;
                String dropped = store->getString(30103);
                if (!dropped.empty() && std::string(dropped.c_str(), dropped.size()).rfind("dropped-", 0) != 0)
                    ++badReads;
                (void)store->size();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(badReads.load(), 0);
    store->reset(false);
    // What is left depends on how the threads interleaved. 30005 is the only kept key written
    // here, so after reset(false) there are 0 or 1 entries.
    EXPECT_LE(store->size(), 1u);
    store->setString(30005, str("final"));
    store->reset(false);
    EXPECT_EQ(store->getString(30005), "final");
}

TEST(StrConfigConcurrencyTest, CopySharedAcrossThreadsIsReleasedOnce) {
    auto store = makeStore();
    store->setString(30009, str("text/html"));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Capturing by value gives each closure its own reference, and local adds another for each
        // round. All are gone after the joins, leaving only the test's.
        threads.emplace_back([store] {
            for (int i = 0; i < 200; ++i) {
                RefPtr<StrConfig> local = store;
                EXPECT_EQ(local->getString(30009), "text/html");
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(store->refCount(), 1);
}

} // namespace
