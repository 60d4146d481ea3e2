/*
 * Exercises small helpers for text, files, checksum descriptions, random names, session numbers,
 * pipe messages and a cache of play values. The file tests build a temporary directory of their
 * own and compare the answers with sizes and modes read from the system. Several cases pin down
 * how a helper reports failure, since this differs between them: 0, -1, false, null or an empty
 * text. Ownership differs as well: checksum and random texts are freed with delete[], cached texts
 * with free.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <list>
#include <string>
#include <vector>

#include "tests/support/TempDir.h"
#include "loader/core/MDLPlayInfoCache.h"
#include "loader/core/MDLUtils.h"

namespace {

using namespace com::xq::zvm::mdlv2;
using Pieces = std::vector<std::string>;

// A private temporary directory, removed with its content.
class TempDir : public zvtest::TempDir {
public:
    // Writes a file of `size` bytes and answers its path.
    std::string file(const std::string& name, size_t size) const { return write(name, std::string(size, 'x')); }
};

// A delimiter of several characters is matched as a whole. Empty text gives no pieces at all, not
// one empty piece.
TEST(MDLSplit, KeepsInnerEmptyPiecesAndDropsAnEmptyTail) {
    const struct {
        const char* text;
        const char* delimiter;
        Pieces pieces;
    } rows[] = {
        {"a/b/", "/", {"a", "b"}},
        {"/a", "/", {"", "a"}},
        {"a//b", "/", {"a", "", "b"}},
        {"", "/", {}},
        {"abc", "/", {"abc"}},
        {"k1=v1&&k2", "&", {"k1=v1", "", "k2"}},
        {"a--b--", "--", {"a", "b"}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(split(row.text, row.delimiter), row.pieces) << row.text;
        std::list<std::string> list;
        // This form fills the caller's list and has to agree with the one that returns its pieces.
        split(row.text, list, row.delimiter);
        EXPECT_EQ(Pieces(list.begin(), list.end()), row.pieces) << row.text;
    }
}

TEST(MDLStrings, PrefixesNumbersTrimAndTokens) {
    const char* rest = nullptr;
    EXPECT_TRUE(mdlStrStart("abc", "ab", &rest));
    // On success the pointer is set to what follows the prefix; passing null for it is allowed, as
    // below.
    EXPECT_STREQ(rest, "c");
    EXPECT_FALSE(mdlStrStart("abc", "abcd", &rest));
    EXPECT_TRUE(mdlStrStart("abc", "ab", nullptr));

    int64_t value = -9;
    EXPECT_FALSE(stringToInt("", value));
    // Reading stops at the first character that is not a digit and still counts as success.
    EXPECT_TRUE(stringToInt("12x", value));
    EXPECT_EQ(value, 12);
    // Text without a leading number succeeds with 0, so true alone does not prove that a number
    // was there.
    EXPECT_TRUE(stringToInt("x", value));
    EXPECT_EQ(value, 0);
    EXPECT_FALSE(stringToInt("99999999999999999999999", value));
    // A number out of range is reported by the false result, and errno is not left set for later
    // code.
    EXPECT_EQ(errno, 0);

    char blanks[] = "  x ";
    EXPECT_STREQ(stringTrim(blanks), "x");
    char allBlank[] = "   ";
    EXPECT_STREQ(stringTrim(allBlank), "");
    EXPECT_EQ(stringTrim(nullptr), nullptr);
    EXPECT_EQ(avMdlStrlen(nullptr), 0u);
    EXPECT_EQ(avMdlStrlen("abc"), 3u);

    char text[] = ",,a,,bc,";
    char* cursor = nullptr;
    Pieces tokens;
    // The text is passed on the first call and null afterwards, with the position kept in cursor.
    // Runs of delimiters are skipped, so no empty tokens appear.
    for (char* token = avStrtok(text, ",", &cursor); token; token = avStrtok(nullptr, ",", &cursor)) {
        tokens.push_back(token);
    }
    EXPECT_EQ(tokens, (Pieces{"a", "bc"}));
    // At the end the cursor becomes null, and a further call with it answers null again.
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(avStrtok(nullptr, ",", &cursor), nullptr);
}

TEST(MDLFiles, SizesTimesAndDirectories) {
    TempDir dir;
    const std::string file = dir.file("a.bin", 100);
    EXPECT_EQ(getFileSize(file.c_str()), 100);
    EXPECT_EQ(getFileSize(dir.file("empty", 0).c_str()), 0);
    // Missing, empty and null paths answer 0 alike, so a size of 0 does not show that the file
    // exists.
    EXPECT_EQ(getFileSize((dir.path() + "/missing").c_str()), 0);
    EXPECT_EQ(getFileSize(nullptr), 0);
    EXPECT_GT(getFileModifiyTime(file.c_str()), 0);
    EXPECT_GT(getFileAccessTime(file.c_str()), 0);
    EXPECT_EQ(getFileModifiyTime((dir.path() + "/missing").c_str()), -1);
    EXPECT_EQ(getDiskFreeSpace(nullptr), -1);
    EXPECT_GT(getDiskFreeSpace(dir.path().c_str()), 0);
    EXPECT_GT(getCurrentProcessMaxFileHandles(), 0);

    EXPECT_EQ(getDirPath("/a/b/c.txt"), "/a/b");
    // A file directly under the root gives the same empty text as a bare name.
    EXPECT_EQ(getDirPath("/c.txt"), "");
    EXPECT_EQ(getDirPath("c.txt"), "");
}

TEST(MDLFiles, DirectorySizeCountsWhatTheFlagSays) {
    TempDir dir;
    dir.file("one", 100);
    dir.file(".hidden", 1000);
    ASSERT_TRUE(makeDir((dir.path() + "/sub").c_str()));
    dir.file("sub/two", 50);
    ASSERT_EQ(symlink((dir.path() + "/one").c_str(), (dir.path() + "/link").c_str()), 0);
    struct stat link;
    // lstat reads the link itself; stat would give the size of the file it points to.
    ASSERT_EQ(lstat((dir.path() + "/link").c_str(), &link), 0);
    struct stat sub;
    ASSERT_EQ(lstat((dir.path() + "/sub").c_str(), &sub), 0);

    // Flag 0 goes down into directories and adds their files: 100 for "one", 50 for "sub/two" and
    // the link's own size. The hidden file's 1000 bytes are left out.
    EXPECT_EQ(getDirSize(dir.path().c_str(), 0), 100 + 50 + link.st_size);
    // Flag 1 stays on the top level and counts "sub" with the size of its own entry, so the 50
    // bytes inside it are missing.
    EXPECT_EQ(getDirSize(dir.path().c_str(), 1), 100 + sub.st_size + link.st_size);
    // A directory that cannot be read gives -1, which sets it apart from an empty one with 0.
    EXPECT_EQ(getDirSize((dir.path() + "/missing").c_str(), 0), -1);
    TempDir empty;
    EXPECT_EQ(getDirSize(empty.path().c_str(), 0), 0);
}

TEST(MDLFiles, MakeDirCreatesOwnerOnlyDirectories) {
    TempDir dir;
    const std::string deep = dir.path() + "/x/y/z";
    EXPECT_TRUE(makeDir(deep.c_str()));
    EXPECT_TRUE(makeDir(deep.c_str())); // already there
    for (const std::string& path : {dir.path() + "/x", dir.path() + "/x/y", deep}) {
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        // The mask keeps the permission bits only. The directories made on the way must be as
        // closed as the last one.
        EXPECT_EQ(st.st_mode & 0777, 0700u) << path;
    }
    EXPECT_FALSE(makeDir(""));
    EXPECT_FALSE(makeDir(nullptr));
    const std::string file = dir.file("plain", 1);
    // A path that exists but is a plain file is refused, unlike a directory that is already there.
    EXPECT_FALSE(makeDir(file.c_str()));
    EXPECT_FALSE(makeDir((file + "/below").c_str()));

    EXPECT_FALSE(tryCreateParentDir("bare-name"));
    EXPECT_FALSE(tryCreateParentDir("/rootfile"));
    // Creates "p" and "q" but takes the last part as a file name.
    EXPECT_TRUE(tryCreateParentDir((dir.path() + "/p/q/file.mdl").c_str()));
    struct stat st;
    EXPECT_EQ(stat((dir.path() + "/p/q").c_str(), &st), 0);
    EXPECT_TRUE(tryCreateParentDir(file.c_str()));
}

TEST(MDLChecksum, DescriptionsReadOrRefused) {
    int kind = 77;
    int64_t start = -1;
    int64_t end = -1;
    char* checksum = nullptr;
    ASSERT_TRUE(parseChecksumInfo("c:0-100-abc", kind, start, end, checksum));
    EXPECT_EQ(start, 0);
    EXPECT_EQ(end, 100);
    EXPECT_STREQ(checksum, "abc");
    // The description names no kind, and the caller's value is left as it was even on success.
    EXPECT_EQ(kind, 77);
    delete[] checksum;
    // The end must lie above the start, so 5-5 and 0-0 are refused, as are a negative start, an
    // empty checksum and a second colon. The cast gives null the type of the other entries,
    // without which the list's type could not be deduced.
    for (const char* bad : {"c:5-5-abc", "x:0-1-a", "c:0-1-", "c:0-1", "cc:0-1-a", "c:-1-5-a", "c:0-1-a:b",
                            "d:a-b-c", "c:0-0-a", static_cast<const char*>(nullptr)}) {
        // Cleared before each case, so that a text written by a refused call would show.
        checksum = nullptr;
        EXPECT_FALSE(parseChecksumInfo(bad, kind, start, end, checksum)) << (bad ? bad : "null");
        EXPECT_EQ(checksum, nullptr);
    }
}

TEST(MDLRandom, UpperCaseLettersRepeatWithinASecond) {
    EXPECT_EQ(makeRandomStr(0), nullptr);
    srand(1234);
    // Remembers the first number after this seed. Seeding again rewinds the generator, so any use
    // of it by makeRandomStr would shift the number drawn at the end.
    const int expected = rand();
    srand(1234);
    char* first = makeRandomStr(8);
    char* second = makeRandomStr(8);
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(std::strlen(first), 8u);
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(first[i] >= 'A' && first[i] <= 'Z') << first;
    // The two texts come from the same second, unless the clock turned over in between.
    if (std::strcmp(first, second) != 0) {
        delete[] second;
        // The second text came from a new second, so it is drawn again together with a third,
        // close enough in time to match.
        second = makeRandomStr(8);
        char* third = makeRandomStr(8);
        EXPECT_STREQ(second, third);
        delete[] third;
    }
    EXPECT_EQ(rand(), expected); // the process-wide generator was left alone
    delete[] first;
    delete[] second;
}

TEST(MDLSessionMaker, CountsUpFromWhereItIs) {
    // The counter belongs to the class and may have been used before, so the test fixes no first
    // number, just that it is not negative and rises by one.
    const int64_t first = MDLSessionMaker::newSession();
    EXPECT_GE(first, 0);
    EXPECT_EQ(MDLSessionMaker::newSession(), first + 1);
    EXPECT_EQ(MDLSessionMaker::newSession(), first + 2);
}

TEST(MDLPipeMessage, DefaultsAndCopies) {
    MDLPipeMessage message;
    EXPECT_EQ(message.kind, -1);
    EXPECT_EQ(message.b, 0x0FFFFFFF);
    EXPECT_EQ(message.d, 0);
    // The last value needs more than 32 bits, which shows that d keeps its full width.
    MDLPipeMessage made(1, 2, -3, 4, 5, 1LL << 40);
    EXPECT_EQ(made.a, -3);
    EXPECT_EQ(made.d, 1LL << 40);
    made.valid = 0;
    const MDLPipeMessage copy(made);
    // Copy construction makes the new message valid even from an invalid one, while assignment
    // below takes the flag over as it is.
    EXPECT_EQ(copy.valid, 1);
    EXPECT_EQ(copy.what, 2);
    MDLPipeMessage assigned;
    assigned = made;
    EXPECT_EQ(assigned.valid, 0);
}

TEST(MDLPlayInfoCache, TenKeysOldestStoredFirstOut) {
    MDLPlayInfoCache cache;
    for (int i = 0; i < 10; ++i) cache.updateInfo(("k" + std::to_string(i)).c_str(), 1, i);
    // Eviction goes by when a key was first stored, so k0 remains the oldest and the eleventh key,
    // k10, pushes it out with its fresh value.
    cache.updateInfo("k0", 1, 100); // updating does not move it
    cache.updateInfo("k10", 1, 10);
    EXPECT_EQ(cache.getI32PlayInfo("k0", 1), -1);
    EXPECT_EQ(cache.getI32PlayInfo("k1", 1), 1);
    EXPECT_EQ(cache.getI32PlayInfo("k10", 1), 10);
}

TEST(MDLPlayInfoCache, ValuesReadByTheirType) {
    MDLPlayInfoCache cache;
    cache.updateInfo("v", 1, 5LL);
    cache.updateInfo("v", 2, "text");
    cache.updateInfo("v", 3, 7);
    // The value was stored as 64 bits. Reading it as 32 bits converts nothing and answers -1, as
    // for a missing one.
    EXPECT_EQ(cache.getI32PlayInfo("v", 1), -1);
    EXPECT_EQ(cache.getI64PlayInfo("v", 1), 5);
    EXPECT_EQ(cache.getI64PlayInfo("v", 9), -1);
    char* text = cache.getCStrPlayInfo("v", 2);
    EXPECT_STREQ(text, "text");
    free(text);
    // A value of another type gives an empty text that still has to be freed, while a missing
    // value gives null.
    char* notText = cache.getCStrPlayInfo("v", 3);
    EXPECT_STREQ(notText, "");
    free(notText);
    EXPECT_EQ(cache.getCStrPlayInfo("v", 9), nullptr);
    EXPECT_EQ(cache.getCStrPlayInfo("none", 2), nullptr);

    // Storing under this key clears values held for "v": number 3, which was 7, now reads as
    // missing.
    cache.updateInfo("v", MDLPlayInfoCache::kResetValueKey, 0LL);
    EXPECT_EQ(cache.getI32PlayInfo("v", 3), -1);
    // An empty key is not stored, so reading it back gives -1 and not 1.
    cache.updateInfo("", 1, 1);
    EXPECT_EQ(cache.getI32PlayInfo("", 1), -1);
}

} // namespace
