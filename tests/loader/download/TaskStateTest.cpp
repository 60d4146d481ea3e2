// The download task's state: sessions as merged ranges, keys and texts.

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

#include "loader/core/MDLTaskConfig.h"
#include "loader/download/task/MDLBaseTaskState.h"

using namespace com::xq::zvm::mdlv2;

namespace {

// Takes over the list: it copies offset and size out and then frees the nodes, so `head` must not
// be used afterwards. A null list gives an empty vector.
std::vector<std::pair<long long, long long>> ranges(MDLSessionRange* head) {
    std::vector<std::pair<long long, long long>> out;
    for (MDLSessionRange* r = head; r; r = r->next) out.emplace_back(r->off, r->size);
    freeSessionRanges(head);
    return out;
}

TEST(TaskState, SessionsMergeWhereTheyTouch) {
    MDLBaseTaskState state;
    EXPECT_EQ(state.getAllSessions(), nullptr);
    state.startDownload(1, 100, 50, 0);  // [100, 150)
    state.startDownload(2, 0, 100, 0);   // [0, 100): touches
    state.startDownload(3, 300, 10, 0);  // [300, 310)
    state.startDownload(4, 500, 0, 0);   // open end
    EXPECT_EQ(state.currentWriteOff(), 500);
    const long long kMax = std::numeric_limits<long long>::max();
    // The result is sorted by offset, not by start order. Sessions 1 and 2 meet at 100 and become
    // one range of 150 bytes. A size of 0 means no end and is reported as the largest long long,
    // not as that value less the offset.
    EXPECT_EQ(ranges(state.getAllSessions()),
              (std::vector<std::pair<long long, long long>>{{0, 150}, {300, 10}, {500, kMax}}));
    // Open-ended sessions are not "after" anything; ends at or before the offset are left out.
    EXPECT_EQ(ranges(state.getAllSessionsAfter(150)), (std::vector<std::pair<long long, long long>>{{300, 10}}));
    state.stopDownload(3);
    // A stopped session no longer counts, even before clearDownload. What is left is [0, 150),
    // which ends at the offset, and the open-ended session.
    EXPECT_EQ(ranges(state.getAllSessionsAfter(150)), (std::vector<std::pair<long long, long long>>{}));
    state.clearDownload(3);
    state.stopDownload(99); // unknown: nothing
}

TEST(TaskState, KeysAndTextsFromTheConfiguration) {
    auto config = std::make_shared<MDLTaskConfig>();
    config->off = 10;
    config->endOff = 1000;
    config->requestPriority = 2;
    config->rawKey = "raw";
    config->fileKey = "file";
    config->traceId = "trace";
    config->retryErrCnt = 3;
    config->allowFapi = 1;
    config->urls = {"http://a/1", "http://b/2"};
    MDLBaseTaskState state;
    EXPECT_EQ(state.queryTaskValueI(0, nullptr), -1); // no configuration yet
    state.updateTaskConfig(config);
    // Keys without a value do not share one fallback: 12 gives -2, 33 gives -100, and the others,
    // the unknown 99 included, give -1.
    struct {
        int key;
        long long value;
    } ints[] = {{0, 10}, {1, 1000}, {19, 2}, {39, 3}, {15, 1}, {12, -2}, {5, -1}, {30, -1}, {33, -100}, {99, -1}};
    for (auto& c : ints) EXPECT_EQ(state.queryTaskValueI(c.key, nullptr), c.value) << c.key;

    char* all = state.queryTaskValueS(2, nullptr);
    ASSERT_NE(all, nullptr);
    // Every url is followed by a semicolon, the last one too.
    EXPECT_STREQ(all, "http://a/1;http://b/2;");
    free(all);
    EXPECT_EQ(state.queryTaskValueS(7, nullptr), nullptr); // empty tag
    EXPECT_EQ(state.queryTaskValueStr(16, nullptr), "raw");
    EXPECT_EQ(state.queryTaskValueStr(18, nullptr), "trace");
    EXPECT_EQ(state.queryTaskValueStr(50, nullptr), "");
    std::vector<std::string> urls;
    EXPECT_EQ(state.queryTaskValueStrs(2, urls), 0);
    EXPECT_EQ(urls.size(), 2u);

    state.updateTaskState(21, MDLValue("http://c/3"));
    state.updateTaskState(21, MDLValue("")); // empty: ignored
    // Two urls from the configuration plus one added. The state works on the same configuration
    // object as the test, so the addition is visible through `config`.
    EXPECT_EQ(config->getUrls().size(), 3u);
    // Update and query numbers can differ: updating 23 changes what query 0 returns, from 10 to
    // 77. Keys 30 and 42 below use the same number for both.
    state.updateTaskState(23, MDLValue(77LL));
    EXPECT_EQ(state.queryTaskValueI(0, nullptr), 77);
    state.updateTaskState(30, MDLValue(500LL));
    state.updateTaskState(42, MDLValue(1));
    EXPECT_EQ(state.queryTaskValueI(30, nullptr), 500);
    EXPECT_EQ(state.queryTaskValueI32(42, nullptr), 1);
    // A code reported for a session under key 2 is read back at task level under key 9.
    state.updateSessionState(1, 2, MDLValue(-30404));
    EXPECT_EQ(state.queryTaskValueI(9, nullptr), -30404);
}

TEST(TaskState, NotCompletedWithoutAKnownSize) {
    MDLBaseTaskState state;
    // A position of 1000 on its own must not count as completion, as there is no total to compare
    // it with.
    state.updateTaskState(5, MDLValue(1000LL));
    EXPECT_FALSE(state.completed()); // no log holder: size unknown
}

} // namespace
