#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "loader/core/MDLValue.h"

// Sorted, merged lists of byte ranges. The lists do not lock: their owner
// serialises access.

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

// One range. The first 48 bytes are exactly the range record of the node
// file, so records are copied into nodes and out of them unchanged.
struct MDLRangeNode {
    int64_t offset = 0; // first byte of the range
    int64_t start = 0;  // the offset the range was created at (kept, not used)
    int64_t length = 0;
    int64_t size = 0; // the length at the last save (MDLRangeUtil: the range's size)
    uint8_t reserved[16] = {};
    MDLRangeNode* next = nullptr;
    MDLRangeNode* prev = nullptr;

    int64_t end() const { return offset + length; }
};
static_assert(offsetof(MDLRangeNode, next) == 48, "the record part of a node is 48 bytes");

// The cache file's range node has the same layout.
using MDLFileNode = MDLRangeNode;

constexpr int kRangeRecordSize = 48;

// A list of [offset, offset + length) ranges: sorted by offset, no two
// overlapping or touching, the count equal to the number of nodes.
class MDLRangeBase {
public:
    MDLRangeBase() = default;
    virtual ~MDLRangeBase();
    MDLRangeBase(const MDLRangeBase&) = delete;
    MDLRangeBase& operator=(const MDLRangeBase&) = delete;

    // Appends the nodes of `count` serialised records. 0.
    virtual int ConstructRangeList(const uint8_t* records, int count) = 0;
    // Writes every range as a record; -1 when the buffer is too small.
    virtual int GetRangeBinaryMem(uint8_t* buffer, int bufferLength) = 0;
    // A zeroed node at the offset; null when it cannot be made.
    virtual MDLRangeNode* createNode(int64_t offset);

    // Adds [offset, offset + length); false only when no node could be made.
    bool AddRange(int64_t offset, int64_t length);
    // Removes [offset, offset + length). Always true.
    bool DelRange(int64_t offset, int64_t length);
    int GetRangeCnt() const { return mCount; }
    void FreeRangeList();
    // Bytes from the offset to the end of the range holding it; 0 when none does.
    int64_t GetContinueLength(int64_t offset) const;
    // Start of the first range that starts after the offset; -1 when none.
    int64_t GetNextUnConnRangePos(int64_t offset) const;
    // Appends (offset, length) pairs with asLength, else (offset, end) pairs.
    void GetRanges(std::vector<MDLPairValue>& out, bool asLength) const;
    // Overwrites the vector with one (offset, end) pair per range.
    void AdjustRanges(std::vector<MDLPairValue>& out) const;
    // end: end of the last range; holeBytes: the first range's offset plus
    // every gap. -1 without ranges (outputs untouched), else 0.
    int GetDiskStoInfo(int64_t& holeBytes, int64_t& end) const;
    // Some range is longer than 0.
    bool HaveValidRange() const;
    void PrintLog(int) const {}

    MDLRangeNode* head() const { return mHead; }
    // The range holding the offset (offset <= o < end), or with includeEnd
    // also one ending exactly at it; null when none.
    MDLRangeNode* findNode(int64_t offset, bool includeEnd) const;
    // Links a node in by its offset.
    void insertNode(MDLRangeNode* node);
    // Unlinks and frees a node.
    void deleteNode(MDLRangeNode* node);
    // Absorbs the next node when it touches or overlaps this one.
    void tryToMergerNextNode(MDLRangeNode* node);
    // The last node of the list from this node on.
    MDLRangeNode* findNextNode(MDLRangeNode* node) const;
    // The end of the run of ranges that follow each other without a gap,
    // starting with the range that holds the offset; the offset itself when
    // no range holds it.
    int64_t runEnd(int64_t offset) const;

protected:
    MDLRangeNode* mHead = nullptr;
    int mCount = 0;
};

// A whole resource's ranges, serialised as 48-byte records.
class MDLFileRange : public MDLRangeBase {
public:
    int ConstructRangeList(const uint8_t* records, int count) override;
    int GetRangeBinaryMem(uint8_t* buffer, int bufferLength) override;
    void GetBitmapFromRangeList() {}
};

// The ranges inside one block, serialised as pairs of 32-bit offset and length.
class MDLBlockRange : public MDLRangeBase {
public:
    ~MDLBlockRange() override;
    int ConstructRangeList(const uint8_t* pairs, int count) override;
    int GetRangeBinaryMem(uint8_t* buffer, int bufferLength) override;
    MDLRangeNode* GetAllBlockRanges() const { return mHead; }
};

// Plain operations over raw node lists whose range is (start, size).
class MDLRangeUtil {
public:
    // Null when start < 0 or size <= 0.
    static MDLRangeNode* GenerateRangeNode(int64_t start, int64_t size);
    // Inserts before the first node with a larger start.
    static void AddRangeTo(MDLRangeNode** list, MDLRangeNode* node);
    // From the node on, absorbs every following node that starts at or before its end.
    static void TryMergeNode(MDLRangeNode* node);
    static int CheckRangeCnt(MDLRangeNode* list);
    static void ReleaseNodeList(MDLRangeNode* list);
};

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
