/*
 * Tests a 24-byte string that stores its text in one of three ways: up to 23 characters inside the
 * object, then in a buffer of its own, and from 64 characters in a block that copies share until
 * one of them changes. Most tests build strings with text() and make(), then compare content,
 * category, capacity and sharing with expected values; expectLayout() checks the raw bytes against
 * what the accessors say. Capacity and category depend on how a string came about, not just on its
 * length, so the order of the building calls matters. Later parts use std::string as the model for
 * append and find, then cover moves, comparison and threads.
 */
#include "core/yqbkit/String.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using com::xq::yqbkit::String;
using com::xq::yqbkit::StringCore;
using com::xq::yqbkit::StringView;
using Category = StringCore::Category;

// The two highest bits of the third word tell the category, and the 62 bits below them hold the
// capacity. In little-endian memory the top byte of that word is byte 23, which is also the last
// byte of a small string.
constexpr uint64_t kMediumFlag = uint64_t{1} << 63;
constexpr uint64_t kLargeFlag = uint64_t{1} << 62;
constexpr uint64_t kCapacityMask = kLargeFlag - 1;

// Repeats 26 letters from first on, so text(28) ends in "zab". Neighbouring characters differ, so
// a copy shifted by a few places shows up. Passing 'A' gives a second text that cannot be mistaken
// for the first.
std::string text(size_t n, char first = 'a') {
    std::string s(n, ' ');
    for (size_t i = 0; i < n; ++i) {
        s[i] = static_cast<char>(first + i % 26);
    }
    return s;
}

// Passes the length along, so that zero bytes inside the text survive. str() does the same on the
// way back.
String make(const std::string& s) { return String(s.data(), s.size()); }

std::string str(const String& s) { return std::string(s.c_str(), s.size()); }

struct Raw {
    uint8_t bytes[24];
    uint64_t words[3];
};

// Copies the object's bytes twice, once for single bytes and once for whole words. The result is a
// snapshot: its pointer word owns nothing and is good only while s lives unchanged.
Raw raw(const String& s) {
    Raw r;
    std::memcpy(r.bytes, &s, 24);
    std::memcpy(r.words, &s, 24);
    return r;
}

// Checks the documented object layout against what the accessors report.
void expectLayout(const String& s) {
    const Raw r = raw(s);
    const uint8_t tag = r.bytes[23];
    // Holds for all three categories, and is what lets c_str() be passed on as a C string.
    EXPECT_EQ(s.c_str()[s.size()], '\0');
    switch (s.core().category()) {
    case Category::Small:
        EXPECT_LT(tag, 24);
        // The last byte counts the free places: 13 for 10 characters, 0 for 23. It stays below 24,
        // so it can never look like one of the two flags.
        EXPECT_EQ(tag, 23 - s.size());
        // Small characters start at the object's own address, so they move whenever the object
        // does.
        EXPECT_EQ(s.c_str(), reinterpret_cast<const char*>(&s));
        break;
    case Category::Medium:
        // The flag bit alone gives 0x80, and the top capacity bits may fill the byte up to 0xBF.
        // The large flag gives 0x40 to 0x7F in the same way, so the three ranges never meet.
        EXPECT_GE(tag, 0x80);
        EXPECT_LE(tag, 0xBF);
        EXPECT_EQ(r.words[0], reinterpret_cast<uintptr_t>(s.c_str()));
        EXPECT_EQ(r.words[1], s.size());
        EXPECT_EQ(r.words[2], s.capacity() | kMediumFlag);
        break;
    case Category::Large:
        EXPECT_GE(tag, 0x40);
        EXPECT_LE(tag, 0x7F);
        EXPECT_EQ(r.words[0], reinterpret_cast<uintptr_t>(s.c_str()));
        EXPECT_EQ(r.words[1], s.size());
        EXPECT_EQ(r.words[2] & ~kCapacityMask, kLargeFlag);
        // Only a sole owner reports the capacity stored in the word. While the block is shared,
        // capacity() answers the length, as no holder may write into the spare room.
        if (!s.core().isShared()) {
            EXPECT_EQ(r.words[2] & kCapacityMask, s.capacity());
        } else {
            EXPECT_EQ(s.capacity(), s.size());
        }
        break;
    }
}

// Builds a buffered string with no room left. The 24th character doubles 23 to a capacity of 46,
// and the 22 capitals fill it, so one more character must reallocate.
String medium46Full() {
    String s = make(text(23));
    s.push_back('#');                   // medium, capacity 46
    s.append(text(22, 'A').c_str(), 22);  // length 46
    return s;
}

struct StorageCase {
    const char* name;
    // A case that needs its block shared puts the other owner into keepAlive. Owners local to the
    // lambda die on return, and then the result is no longer shared.
    std::function<String(std::vector<String>& keepAlive)> build;
    std::string expected;
    Category category;
    size_t capacity;
};

TEST(StringStorage, CategoryAndCapacityTable) {
    const std::string t10 = text(10), t23 = text(23), t24 = text(24), t40 = text(40), t63 = text(63),
                      t64 = text(64), t100 = text(100);
    // The rows follow these rules. A new string fits exactly: 24 gives 24, 64 gives 64. Leaving
    // small storage takes the larger of 46 and the needed length: 10 + 36 gives 46, 10 + 40 gives
    // 50. After that, growth takes the larger of n * 3 / 2 + 1 and the need: 40 + 20 gives 61, 40
    // + 30 gives 70, 46 + 1 gives 70. Whether the result is medium or large depends on that
    // capacity. Shrinking in place keeps category and capacity, but shrinking a shared block makes
    // a new string sized for the new length.
    const std::vector<StorageCase> cases = {
        {"construct 0", [](auto&) { return String("abc", 0); }, "", Category::Small, 23},
        {"construct 10", [&](auto&) { return make(t10); }, t10, Category::Small, 23},
        {"construct 23", [&](auto&) { return make(t23); }, t23, Category::Small, 23},
        {"construct 24", [&](auto&) { return make(t24); }, t24, Category::Medium, 24},
        {"construct 63", [&](auto&) { return make(t63); }, t63, Category::Medium, 63},
        {"construct 64", [&](auto&) { return make(t64); }, t64, Category::Large, 64},
        {"fromChars 24", [&](auto&) { return String::fromChars(t24.c_str()); }, t24, Category::Medium, 24},
        {"small 23 + 1", [&](auto&) { String s = make(t23); s.push_back('#'); return s; }, t23 + "#",
         Category::Medium, 46},
        {"small 10 + 36 -> 46", [&](auto&) { String s = make(t10); s.append(t40.c_str(), 36); return s; },
         t10 + t40.substr(0, 36), Category::Medium, 46},
        {"small 10 + 40 -> 50", [&](auto&) { String s = make(t10); s.append(t40.c_str(), 40); return s; },
         t10 + t40, Category::Medium, 50},
        {"small 10 + 54 -> 64", [&](auto&) { String s = make(t10); s.append(t64.c_str(), 54); return s; },
         t10 + t64.substr(0, 54), Category::Large, 64},
        {"medium 46/46 + 1", [](auto&) { String s = medium46Full(); s.push_back('$'); return s; },
         text(23) + "#" + text(22, 'A') + "$", Category::Large, 70},
        {"medium 40 + 20 within 1.5x", [&](auto&) { String s = make(t40); s.append(t40.c_str(), 20); return s; },
         t40 + t40.substr(0, 20), Category::Medium, 61},
        {"medium 40 + 30 beyond 1.5x", [&](auto&) { String s = make(t40); s.append(t40.c_str(), 30); return s; },
         t40 + t40.substr(0, 30), Category::Large, 70},
        {"large 64 + 1", [&](auto&) { String s = make(t64); s.push_back('!'); return s; }, t64 + "!",
         Category::Large, 97},
        {"append to copy of large with spare room keeps the block's capacity",
         [&](auto& keep) {
             String s = make(t100);
             s.resize(64, 0);  // in place: capacity stays 100
             keep.push_back(s);
             // Now two strings own the block, so the push below cannot use its spare room and must
             // allocate.
             String copy = keep.back();
             copy.push_back('!');  // 64 * 3 / 2 + 1 = 97, below 100
             return copy;
         },
         t64 + "!", Category::Large, 100},
        {"copy of small", [&](auto&) { const String s = make(t10); return String(s); }, t10, Category::Small, 23},
        {"copy of shrunk medium is tight",
         [&](auto&) { String s = make(t40); s.resize(5, 0); return String(s); }, t40.substr(0, 5),
         Category::Medium, 5},
        {"tight medium 5 + 1",
         [&](auto&) { String s = make(t40); s.resize(5, 0); String c(s); c.push_back('+'); return c; },
         t40.substr(0, 5) + "+", Category::Medium, 8},
        {"copy of large, source alive", [&](auto& keep) { keep.push_back(make(t100)); return keep.back(); }, t100,
         Category::Large, 100},
        {"copy of large, source gone", [&](auto&) { const String s = make(t100); return String(s); }, t100,
         Category::Large, 100},
        {"resize small 5 -> 30", [&](auto&) { String s = make(t10); s.resize(5, 0); s.resize(30, 'z'); return s; },
         t10.substr(0, 5) + std::string(25, 'z'), Category::Medium, 46},
        {"resize small 5 -> 20", [&](auto&) { String s = make(t10); s.resize(20, 'z'); return s; },
         t10 + std::string(10, 'z'), Category::Small, 23},
        {"resize medium 40 -> 10", [&](auto&) { String s = make(t40); s.resize(10, 0); return s; },
         t40.substr(0, 10), Category::Medium, 40},
        {"resize unshared large 100 -> 10", [&](auto&) { String s = make(t100); s.resize(10, 0); return s; },
         t100.substr(0, 10), Category::Large, 100},
        {"resize shared large 100 -> 10",
         [&](auto& keep) { keep.push_back(make(t100)); String s = keep.back(); s.resize(10, 0); return s; },
         t100.substr(0, 10), Category::Small, 23},
        {"resize shared large 100 -> 30",
         [&](auto& keep) { keep.push_back(make(t100)); String s = keep.back(); s.resize(30, 0); return s; },
         t100.substr(0, 30), Category::Medium, 30},
        {"resize shared large 100 -> 70",
         [&](auto& keep) { keep.push_back(make(t100)); String s = keep.back(); s.resize(70, 0); return s; },
         t100.substr(0, 70), Category::Large, 70},
        {"resize shared large 100 -> 100",
         [&](auto& keep) { keep.push_back(make(t100)); String s = keep.back(); s.resize(100, 0); return s; },
         t100, Category::Large, 100},
        {"clear medium", [&](auto&) { String s = make(t40); s.clear(); return s; }, "", Category::Medium, 40},
    };
    for (const StorageCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<String> keepAlive;
        // Strings pushed by a case then stay where they are, because the vector does not have to
        // grow.
        keepAlive.reserve(4);
        const String s = c.build(keepAlive);
        EXPECT_EQ(str(s), c.expected);
        EXPECT_EQ(s.size(), c.expected.size());
        EXPECT_EQ(s.core().category(), c.category);
        EXPECT_EQ(s.capacity(), c.capacity);
        // Works out the expected sharing instead of listing it: the result is shared exactly if
        // the kept string still points to the same characters. After a resize that made a new
        // block the addresses differ.
        EXPECT_EQ(s.core().isShared(), !keepAlive.empty() && keepAlive.back().c_str() == s.c_str());
        expectLayout(s);
    }
}

TEST(StringStorage, EmptyStringIsSmallWithTag23) {
    // 30 characters live in a heap buffer, so the move must really reset this object for it to
    // pass as empty below.
    String moved = make(text(30));
    String sink(std::move(moved));
    // Default, null and empty sources and a copy of the moved-from string must all give the same
    // bytes: a terminator at the start and 23 free places in the last byte.
    const String empties[] = {String(), String(nullptr, 0), String::fromChars(nullptr), String::fromChars(""),
                              moved};
    for (const String& s : empties) {
        const Raw r = raw(s);
        EXPECT_EQ(r.bytes[23], 23);
        EXPECT_EQ(r.bytes[0], 0);
        EXPECT_EQ(s.size(), 0u);
        EXPECT_TRUE(s.empty());
        EXPECT_STREQ(s.c_str(), "");
        EXPECT_EQ(s.core().category(), Category::Small);
    }
}

TEST(StringStorage, TwentyThreeCharactersEndOnTheirTerminator) {
    const String s = make(text(23));
    const Raw r = raw(s);
    // With no free place left the tag is 0, and that same byte is the terminator. This is how 23
    // characters fit into 24 bytes.
    EXPECT_EQ(r.bytes[23], 0);
    EXPECT_EQ(std::strlen(s.c_str()), 23u);
}

// ---- Copy-on-write ----

TEST(StringCopyOnWrite, CopySharesTheBlockAndCapacityIsLength) {
    String original = make(text(80));
    // Growing past 80 takes 80 * 3 / 2 + 1 = 121, which leaves spare room to show the difference
    // below.
    original.resize(90, '.');  // capacity 121, length 90
    ASSERT_EQ(original.capacity(), 121u);
    {
        const String copy(original);
        EXPECT_EQ(copy.c_str(), original.c_str());
        EXPECT_TRUE(original.core().isShared());
        EXPECT_TRUE(copy.core().isShared());
        // Sharing hides the spare room from both owners, so each sees its length as the capacity.
        // Once the copy is gone, the original reports 121 again.
        EXPECT_EQ(original.capacity(), 90u);
        EXPECT_EQ(copy.capacity(), 90u);
    }
    EXPECT_FALSE(original.core().isShared());
    EXPECT_EQ(original.capacity(), 121u);
}

// Pairs a change to a String with the same change on a std::string, which supplies the expected
// text.
struct Mutation {
    const char* name;
    std::function<void(String&)> apply;
    std::function<std::string(const std::string&)> expected;
};

TEST(StringCopyOnWrite, ChangingACopyLeavesTheOriginal) {
    const std::vector<Mutation> mutations = {
        {"push_back", [](String& s) { s.push_back('!'); }, [](const std::string& t) { return t + "!"; }},
        {"append chars", [](String& s) { s.append("xyz", 3); }, [](const std::string& t) { return t + "xyz"; }},
        {"append own view", [](String& s) { s.append(StringView(s.c_str() + 1, 4)); },
         [](const std::string& t) { return t + t.substr(1, 4); }},
        {"resize up", [](String& s) { s.resize(s.size() + 3, 'q'); },
         [](const std::string& t) { return t + "qqq"; }},
        {"resize down", [](String& s) { s.resize(s.size() - 1, 0); },
         [](const std::string& t) { return t.substr(0, t.size() - 1); }},
        {"clear", [](String& s) { s.clear(); }, [](const std::string&) { return std::string(); }},
    };
    // 100 characters are enough for a shared block; shorter texts below 64 would simply be copied
    // and test nothing here.
    const std::string t = text(100);
    for (const Mutation& m : mutations) {
        SCOPED_TRACE(m.name);
        String original = make(t);
        // Remembered to show who moves: the changed copy must leave this address, and the original
        // must stay on it.
        const char* block = original.c_str();
        String copy(original);
        ASSERT_TRUE(original.core().isShared());
        m.apply(copy);
        EXPECT_EQ(str(copy), m.expected(t));
        EXPECT_NE(copy.c_str(), block);
        EXPECT_FALSE(copy.core().isShared());
        EXPECT_EQ(str(original), t);
        EXPECT_EQ(original.c_str(), block);
        // By leaving, the copy gave up its reference, so the original is the sole owner again and
        // shows its full capacity.
        EXPECT_FALSE(original.core().isShared());
        EXPECT_EQ(original.capacity(), 100u);
        expectLayout(copy);
    }
}

TEST(StringCopyOnWrite, AppendToCopyGetsPrivateBlockOfGrownCapacity) {
    const String original = make(text(64));
    String copy(original);
    copy.push_back('!');
    // A shared block counts as full: 64 * 3 / 2 + 1.
    EXPECT_EQ(copy.capacity(), 97u);
    EXPECT_EQ(copy.core().category(), Category::Large);
    EXPECT_EQ(original.capacity(), 64u);
}

TEST(StringCopyOnWrite, AssignmentReleasesOldStorageAndShares) {
    const String large = make(text(100));
    String target = make(text(40));  // medium buffer, freed by the assignment
    target = large;
    EXPECT_EQ(target.c_str(), large.c_str());
    EXPECT_TRUE(large.core().isShared());

    String other = make(text(200));
    // The target shared large's block, and taking on other must release that reference, or large
    // would stay shared for good and copy itself on its next change.
    target = other;  // drops the count on large's block
    EXPECT_FALSE(large.core().isShared());
    EXPECT_TRUE(other.core().isShared());

    const String& self = target;
    // Assigning a string to itself must leave the text, the block and the sharing with other as
    // they were.
    target = self;
    EXPECT_EQ(target.c_str(), other.c_str());
    EXPECT_EQ(str(target), text(200));
}

// ---- Appending the string's own characters ----

struct SelfAppendCase {
    const char* name;
    std::function<String(std::vector<String>& keepAlive)> build;
    size_t offset;
    size_t length;  // 0: the whole string
};

// The appended characters lie in the storage that the append may be about to replace. They must be
// copied before it is released, or the result would read freed memory. The cases differ in whether
// the text stays put, moves to a larger buffer or leaves a shared block.
TEST(StringAppend, OwnCharactersAcrossReallocation) {
    const std::vector<SelfAppendCase> cases = {
        {"small stays small", [](auto&) { return make(text(10)); }, 2, 5},
        {"small to medium", [](auto&) { return make(text(20)); }, 5, 10},
        {"small to large", [](auto&) { return make(text(23)); }, 0, 0},
        {"full medium to medium", [](auto&) { return make(text(30)); }, 3, 20},
        {"full medium to large", [](auto&) { return make(text(50)); }, 0, 0},
        {"full large", [](auto&) { return make(text(64)); }, 10, 50},
        {"shared large", [](auto& keep) { keep.push_back(make(text(70))); return keep.back(); }, 0, 0},
    };
    for (const SelfAppendCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<String> keepAlive;
        keepAlive.reserve(2);
        String s = c.build(keepAlive);
        // Taken before the append, because afterwards the old characters may be gone.
        const std::string before = str(s);
        const size_t n = c.length == 0 ? s.size() : c.length;
        s.append(StringView(s.c_str() + c.offset, n));
        EXPECT_EQ(str(s), before + before.substr(c.offset, n));
        expectLayout(s);
    }
}

TEST(StringAppend, WholeSelfAndSharedSibling) {
    String s = make(text(40));
    // Goes from 40 to 80 characters and so from an own buffer to a large block, while the source
    // is the string being replaced.
    s.append(s);
    EXPECT_EQ(str(s), text(40) + text(40));

    const String a = make(text(100));
    String b = a;
    b.append(a);  // a's characters are b's own shared block
    EXPECT_EQ(str(b), text(100) + text(100));
    EXPECT_EQ(str(a), text(100));
    // b needed a private block for the longer text, so a is alone on the old one.
    EXPECT_FALSE(a.core().isShared());
}

TEST(StringAppend, EmptyAppendDoesNotUnshare) {
    const String a = make(text(100));
    String b = a;
    // A null pointer is fine with length 0. Nothing changes, so the copy must keep sharing and not
    // pay for a block of its own.
    b.append(nullptr, 0);
    b.append(String());
    EXPECT_EQ(b.c_str(), a.c_str());
    EXPECT_TRUE(a.core().isShared());
}

TEST(StringAppend, GrowsByPushBackLikeStdString) {
    String s;
    std::string expected;
    // One thousand pushes pass through all categories. The capacity goes from 23 to 46 at the 24th
    // character, to 70 at the 47th and to 106 at the 71st.
    for (int i = 0; i < 1000; ++i) {
        const char c = static_cast<char>('a' + i % 26);
        s.push_back(c);
        expected.push_back(c);
        ASSERT_EQ(s.size(), expected.size());
        ASSERT_GE(s.capacity(), s.size());
    }
    EXPECT_EQ(str(s), expected);
    expectLayout(s);
}

// ---- find ----

TEST(StringFind, Cases) {
    constexpr size_t npos = String::npos;
    struct Case {
        const char* haystack;
        const char* needle;
        size_t pos;
        size_t n;
        size_t expected;
    };
    // An empty needle is found at any position up to the length: 4 works for "xxab", 5 does not.
    // The position -1 becomes the largest size_t. Adding the needle length 2 to it wraps to 1, so
    // a bounds check written as a sum would let it through.
    const Case cases[] = {
        {"xxab", "ab", 0, 2, 2},
        {"xxab", "", 4, 0, 4},
        {"xxab", "", 5, 0, npos},
        {"xxab", "a", 5, 1, npos},
        {"xxab", "xxabc", 0, 5, npos},
        {"xxab", "ab", 3, 2, npos},
        {"xxab", "ab", static_cast<size_t>(-1), 2, npos},
        {"", "", 0, 0, 0},
        {"abcabcabd", "abd", 0, 3, 6},
        {"aabaabaab", "aab", 1, 3, 3},
        {"abababab", "bab", 2, 3, 3},
        {"xyzxyz", "zz", 0, 2, npos},
        {"xyzxyz", "xyzxyz", 0, 6, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.haystack) + " / " + c.needle);
        EXPECT_EQ(String::fromChars(c.haystack).find(c.needle, c.pos, c.n), c.expected);
    }
}

TEST(StringFind, AgreesWithStdStringOverAllSmallInputs) {
    // Every text of up to 8 and every needle of up to 4 characters over {a, b},
    // which exercises the skip from every position of the last character.
    auto all = [](size_t maxLength) {
        std::vector<std::string> out{""};
        // The list grows while it is walked, so the loop uses an index and reads size() anew each
        // time. Texts come out by length: all(2) gives "", a, b, aa, ab, ba, bb. all(8) has 511
        // entries and all(4) has 31.
        for (size_t i = 0; i < out.size(); ++i) {
            if (out[i].size() < maxLength) {
                out.push_back(out[i] + 'a');
                out.push_back(out[i] + 'b');
            }
        }
        return out;
    };
    const std::vector<std::string> texts = all(8);
    const std::vector<std::string> needles = all(4);
    for (const std::string& t : texts) {
        const String s = make(t);
        for (const std::string& needle : needles) {
            // Goes one past the end on purpose, since there even the empty needle must not be
            // found.
            for (size_t pos = 0; pos <= t.size() + 1; ++pos) {
                ASSERT_EQ(s.find(needle.data(), pos, needle.size()), t.find(needle, pos))
                    << "text " << t << " needle " << needle << " pos " << pos;
            }
        }
    }
}

TEST(StringFind, LargeTextAgreesWithStdString) {
    std::string t(300, 'a');
    // The only b and c in the text are at 251 and 252. "abca" is found from 250 but not from 251,
    // "cab" never, and forty a's searched from 250 are first found at 253.
    t.replace(250, 4, "abca");
    const String s = make(t);
    for (const std::string& needle : {std::string("abca"), std::string("aab"), std::string("cab"),
                                      std::string(40, 'a'), t.substr(240, 30), t.substr(0, 300)}) {
        SCOPED_TRACE(needle);
        for (size_t pos : {size_t{0}, size_t{100}, size_t{250}, size_t{251}}) {
            EXPECT_EQ(s.find(needle.data(), pos, needle.size()), t.find(needle, pos));
        }
    }
}

// ---- Moves ----

TEST(StringMove, MovedFromIsEmptyAndReusable) {
    // One length for each category: inside the object, in an own buffer and in a shareable block.
    for (size_t length : {5, 40, 100}) {
        SCOPED_TRACE(length);
        String source = make(text(length));
        const char* chars = source.c_str();
        String target(std::move(source));
        EXPECT_EQ(str(target), text(length));
        // Heap characters are handed over with their pointer, so the address stays the same. Small
        // ones live in the object and have to be copied.
        if (length > 23) {
            EXPECT_EQ(target.c_str(), chars);
        }
        // The source must be a proper empty string and not just have length 0. If it kept its
        // pointer, both objects would release the same storage.
        EXPECT_EQ(raw(source).bytes[23], 23);
        EXPECT_TRUE(source.empty());

        // A moved-from string is an ordinary empty one: it can be appended to, and assigned to by
        // move or by copy.
        source.append("reuse", 5);
        EXPECT_EQ(str(source), "reuse");
        source = std::move(target);  // releases the reused small storage
        EXPECT_EQ(str(source), text(length));
        EXPECT_TRUE(target.empty());
        target = source;
        EXPECT_EQ(target, source);
    }
}

TEST(StringMove, MoveAssignReleasesTargetAndIgnoresSelf) {
    const String keeper = make(text(100));
    String target = keeper;
    ASSERT_TRUE(keeper.core().isShared());
    // The target must give up its share of keeper's block here, or keeper would still count a
    // second owner.
    target = String::fromChars("short");
    EXPECT_FALSE(keeper.core().isShared());
    EXPECT_EQ(target, "short");

    String& alias = target;
    // A move that empties its source after taking the value would wipe the string here, so moving
    // onto itself has to change nothing.
    target = std::move(alias);
    EXPECT_EQ(target, "short");
}

// ---- Conveniences ----

TEST(StringCompare, EqualityWithStringsAndCStrings) {
    const String a = String::fromChars("hello");
    EXPECT_EQ(a, String("hello", 5));
    EXPECT_NE(a, String("hello!", 6));
    EXPECT_TRUE(a == "hello");
    EXPECT_TRUE("hello" == a);
    EXPECT_TRUE(a != "hell");
    // A null C string equals an empty String and differs from one with text.
    EXPECT_TRUE(String() == static_cast<const char*>(nullptr));
    EXPECT_TRUE(a != static_cast<const char*>(nullptr));
    // Comparison goes by length and bytes, so a zero byte does not end it. The next line differs
    // only after the zero.
    EXPECT_EQ(String("a\0b", 3), String("a\0b", 3));
    EXPECT_NE(String("a\0b", 3), String("a\0c", 3));
    EXPECT_EQ(a.data(), a.c_str());
}

// ---- Concurrency ----

TEST(StringConcurrency, CopiesOfOneLargeStringAcrossThreads) {
    const std::string expected = text(200);
    const String original = make(expected);
    const char* block = original.c_str();
    constexpr int kThreads = 8;
    constexpr int kRounds = 2000;
    // Each thread writes only its own element, so counting needs no lock, and the checks run after
    // the joins.
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                String copy = original;
                String second = copy;
                // Copying from several threads at once must share the one block and not duplicate
                // it.
                if (second.c_str() != block) {
                    ++failures[t];
                }
                // The block has other owners, so this push must write into a private one. The
                // thread's own digit makes a write into a common block visible.
                second.push_back(static_cast<char>('0' + t));
                String third(std::move(copy));
                // third took over copy's reference without its characters moving. The append reads
                // its first ten characters from the shared block and must write the result
                // elsewhere.
                third.append(StringView(third.c_str(), 10));
                // Checks all three strings: second ends in this thread's digit at index 200, third
                // repeats the first ten characters from there on, and the original still reads as
                // it did.
                if (second.size() != 201 || second.c_str()[200] != '0' + t ||
                    std::memcmp(third.c_str() + 200, expected.data(), 10) != 0 ||
                    std::memcmp(original.c_str(), expected.data(), expected.size()) != 0) {
                    ++failures[t];
                }
            }
        });
    }
    for (std::thread& th : threads) {
        th.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[t], 0) << "thread " << t;
    }
    EXPECT_EQ(original.c_str(), block);
    EXPECT_EQ(str(original), expected);
    // With the copies gone the count must be back to one owner. A reference lost in the race would
    // have freed the block early, and an extra one would still show as shared.
    EXPECT_FALSE(original.core().isShared());
    EXPECT_EQ(original.capacity(), 200u);
}

}  // namespace
