/*
 * Checks byte-range lists that stay sorted and merged as ranges are added and deleted, along with
 * the queries, lookups and saved records built on them. The table-driven cases replay a list of
 * operations on a fresh list and compare the outcome as (offset, end) pairs, where the end is
 * exclusive. The last test covers plain node lists keyed by start and size, where inserting and
 * merging are separate calls and the caller releases the nodes.
 */
#include <gtest/gtest.h>

#include <vector>

#include "loader/storage/file/MDLRange.h"

using namespace com::xq::zvm::mdlv2;

namespace {

using Pairs = std::vector<std::pair<int64_t, int64_t>>; // (offset, end)

// The second value of each pair is an end, not a length: a list holding AddRange(100, 60) comes
// out as {100, 160}.
Pairs rangesOf(const MDLRangeBase& list) {
    std::vector<MDLPairValue> values;
    list.GetRanges(values, false);
    Pairs out;
    for (const MDLPairValue& v : values) out.emplace_back(v.first, v.second);
    return out;
}

// Operations carry a length while the expected rows carry an end, so {true, 150, 10} stands for
// 150 up to 160.
struct Op {
    bool add;
    int64_t offset;
    int64_t length;
};

TEST(MDLRangeBase, AddAndDeleteKeepTheListSortedAndMerged) {
    // In the bridge row, 0-10 and 20-30 are joined by 5-25 into 0-30. Ranges that merely touch,
    // such as 100-150 and 150-160, merge too. In the head row, deleting 50-110 from 100-160 leaves
    // 110-160.
    const struct {
        const char* name;
        std::vector<Op> ops;
        Pairs expected;
    } rows[] = {
        {"appending touches", {{true, 100, 50}, {true, 150, 10}}, {{100, 160}}},
        {"a bridge merges three", {{true, 0, 10}, {true, 20, 10}, {true, 5, 20}}, {{0, 30}}},
        {"before and after stay apart", {{true, 100, 10}, {true, 0, 10}, {true, 200, 10}}, {{0, 10}, {100, 110}, {200, 210}}},
        {"covering several", {{true, 10, 5}, {true, 20, 5}, {true, 30, 5}, {true, 0, 100}}, {{0, 100}}},
        {"inside an existing range", {{true, 0, 100}, {true, 10, 10}}, {{0, 100}}},
        {"zero length adds nothing", {{true, 50, 0}}, {}},
        {"delete a middle piece", {{true, 100, 60}, {false, 110, 20}}, {{100, 110}, {130, 160}}},
        {"delete everything", {{true, 100, 60}, {true, 300, 5}, {false, 0, 1000}}, {}},
        {"delete a head", {{true, 100, 60}, {false, 50, 60}}, {{110, 160}}},
        {"delete a tail across ranges", {{true, 0, 10}, {true, 20, 10}, {false, 5, 20}}, {{0, 5}, {25, 30}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        MDLFileRange list;
        for (const Op& op : row.ops) {
            if (op.add) {
                // Adding zero bytes is expected to succeed as well, although it leaves the list
                // empty.
                EXPECT_TRUE(list.AddRange(op.offset, op.length));
            } else {
                EXPECT_TRUE(list.DelRange(op.offset, op.length));
            }
        }
        EXPECT_EQ(rangesOf(list), row.expected);
        EXPECT_EQ(list.GetRangeCnt(), static_cast<int>(row.expected.size()));
    }
}

TEST(MDLRangeBase, Queries) {
    MDLFileRange list;
    list.AddRange(100, 60);
    // 160 - 120 = 40 bytes follow; at 160 itself nothing does, since the end is exclusive.
    EXPECT_EQ(list.GetContinueLength(120), 40);
    EXPECT_EQ(list.GetContinueLength(160), 0);
    EXPECT_EQ(list.GetNextUnConnRangePos(160), -1);
    list.AddRange(200, 10);
    EXPECT_EQ(list.GetNextUnConnRangePos(160), 200);

    MDLFileRange holes;
    // No real result is -5, so finding it again after the call proves that an empty list leaves
    // holeBytes alone.
    int64_t holeBytes = -5;
    int64_t end = -5;
    EXPECT_EQ(holes.GetDiskStoInfo(holeBytes, end), -1);
    EXPECT_EQ(holeBytes, -5);
    holes.AddRange(10, 10);
    holes.AddRange(30, 10);
    EXPECT_EQ(holes.GetDiskStoInfo(holeBytes, end), 0);
    // Holes are counted from offset 0: 0-10 and 20-30 give 10 + 10 = 20.
    EXPECT_EQ(holeBytes, 20);
    EXPECT_EQ(end, 40);

    // The seven stale entries show that AdjustRanges replaces what the vector held instead of
    // appending to it.
    std::vector<MDLPairValue> adjusted(7);
    holes.AdjustRanges(adjusted);
    ASSERT_EQ(adjusted.size(), 2u);
    EXPECT_EQ(adjusted[1].first, 30);
    EXPECT_EQ(adjusted[1].second, 40);
    holes.FreeRangeList();
    holes.AdjustRanges(adjusted);
    EXPECT_TRUE(adjusted.empty());
}

TEST(MDLRangeBase, FindNodeTakesTheEndOnlyWhenAsked) {
    MDLFileRange list;
    list.AddRange(100, 60);
    list.AddRange(200, 10);
    // The flag matters only at an exclusive end: 160 and 210 find their range with it and nothing
    // without it, while 170 lies in the gap either way.
    const struct {
        int64_t offset;
        bool includeEnd;
        int64_t expectedStart; // -1: no range
    } rows[] = {
        {99, false, -1},  {100, false, 100}, {159, false, 100}, {160, false, -1}, {170, false, -1},
        {99, true, -1},   {100, true, 100},  {159, true, 100},  {160, true, 100}, {170, true, -1},
        {210, false, -1}, {210, true, 200},  {209, false, 200}, {200, false, 200},
    };
    for (const auto& row : rows) {
        const MDLRangeNode* node = list.findNode(row.offset, row.includeEnd);
        EXPECT_EQ(node ? node->offset : -1, row.expectedStart) << row.offset << (row.includeEnd ? " with end" : "");
    }
}

TEST(MDLRangeBase, RecordsRoundTrip) {
    MDLFileRange list;
    list.AddRange(0, 10);
    list.AddRange(4096, 100);
    std::vector<uint8_t> records(2 * kRangeRecordSize);
    // A buffer one byte too small is refused; success returns 0, not the number of bytes written.
    EXPECT_EQ(list.GetRangeBinaryMem(records.data(), static_cast<int>(records.size()) - 1), -1);
    ASSERT_EQ(list.GetRangeBinaryMem(records.data(), static_cast<int>(records.size())), 0);
    MDLFileRange copy;
    copy.ConstructRangeList(records.data(), 2);
    EXPECT_EQ(rangesOf(copy), rangesOf(list));
    EXPECT_EQ(copy.head()->next->size, 100); // the length is saved into the size field

    MDLBlockRange block;
    block.AddRange(0, 5);
    block.AddRange(100, 20);
    // A block range takes 8 bytes when saved, so two fill 16 exactly and 15 are too few.
    std::vector<uint8_t> pairs(16);
    EXPECT_EQ(block.GetRangeBinaryMem(pairs.data(), 15), -1);
    ASSERT_EQ(block.GetRangeBinaryMem(pairs.data(), 16), 0);
    MDLBlockRange blockCopy;
    blockCopy.ConstructRangeList(pairs.data(), 2);
    EXPECT_EQ(rangesOf(blockCopy), rangesOf(block));
}

TEST(MDLRangeUtil, NodeListsMergeByStartAndSize) {
    EXPECT_EQ(MDLRangeUtil::GenerateRangeNode(-1, 10), nullptr);
    EXPECT_EQ(MDLRangeUtil::GenerateRangeNode(0, 0), nullptr);
    MDLRangeNode* list = nullptr;
    // The head is passed by address because a node with a lower start, like the next one, becomes
    // the new head.
    MDLRangeUtil::AddRangeTo(&list, MDLRangeUtil::GenerateRangeNode(30, 5));
    MDLRangeUtil::AddRangeTo(&list, MDLRangeUtil::GenerateRangeNode(0, 10));
    MDLRangeUtil::AddRangeTo(&list, MDLRangeUtil::GenerateRangeNode(5, 10));
    ASSERT_EQ(MDLRangeUtil::CheckRangeCnt(list), 3);
    // Insertion leaves overlaps alone, hence three nodes until this call turns 0-10 and 5-15 into
    // start 0, size 15.
    MDLRangeUtil::TryMergeNode(list);
    ASSERT_EQ(MDLRangeUtil::CheckRangeCnt(list), 2);
    EXPECT_EQ(list->start, 0);
    EXPECT_EQ(list->size, 15);
    EXPECT_EQ(list->next->start, 30);
    EXPECT_EQ(list->next->size, 5);
    MDLRangeUtil::ReleaseNodeList(list);
}

} // namespace
