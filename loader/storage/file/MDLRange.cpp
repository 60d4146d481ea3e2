/*
 * Keeps sets of byte ranges as doubly linked lists sorted by position. AddRange and DelRange find
 * their place in the list and grow, join, trim or split nodes there, while the queries walk it
 * from the head; mCount must follow every insert and delete, because the serialisers check their
 * buffer size against it. The two derived classes load and store the list in different record
 * formats. MDLRangeUtil handles separate lists held by the caller, keyed by start and size instead
 * of offset and length.
 */
#include "loader/storage/file/MDLRange.h"

#include <cstring>
#include <new>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "range records are stored in host order");

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

MDLRangeBase::~MDLRangeBase() { FreeRangeList(); }

MDLRangeNode* MDLRangeBase::createNode(int64_t offset) {
    MDLRangeNode* node = new (std::nothrow) MDLRangeNode();
    if (node) node->offset = offset;
    return node;
}

void MDLRangeBase::FreeRangeList() {
    MDLRangeNode* node = mHead;
    while (node) {
        MDLRangeNode* next = node->next;
        delete node;
        node = next;
    }
    mHead = nullptr;
    mCount = 0;
}

// The early stop relies on ascending offsets. With includeEnd a position just past a range also
// matches, which lets AddRange extend that range instead of starting a new one.
MDLRangeNode* MDLRangeBase::findNode(int64_t offset, bool includeEnd) const {
    for (MDLRangeNode* node = mHead; node && node->offset <= offset; node = node->next) {
        if (offset < node->end() || (includeEnd && offset == node->end())) return node;
    }
    return nullptr;
}

void MDLRangeBase::insertNode(MDLRangeNode* node) {
    MDLRangeNode* prev = nullptr;
    MDLRangeNode* cur = mHead;
    while (cur && cur->offset <= node->offset) {
        prev = cur;
        cur = cur->next;
    }
    node->prev = prev;
    node->next = cur;
    if (prev) {
        prev->next = node;
    } else {
        mHead = node;
    }
    if (cur) cur->prev = node;
    ++mCount;
}

void MDLRangeBase::deleteNode(MDLRangeNode* node) {
    if (node->prev) {
        node->prev->next = node->next;
    } else {
        mHead = node->next;
    }
    if (node->next) node->next->prev = node->prev;
    delete node;
    --mCount;
}

void MDLRangeBase::tryToMergerNextNode(MDLRangeNode* node) {
    MDLRangeNode* next = node->next;
    if (!next || node->end() < next->offset) return;
    if (next->end() > node->end()) node->length = next->end() - node->offset;
    deleteNode(next);
}

// Walks to the last node, not just the next; the loaders use it as the tail to append to. Null for
// an empty list.
MDLRangeNode* MDLRangeBase::findNextNode(MDLRangeNode* node) const {
    if (!node) return nullptr;
    while (node->next) node = node->next;
    return node;
}

// Finds or makes the node at offset, then grows it towards end and swallows the nodes it meets.
// With [0,100) and [150,200), adding 100 bytes at 80 grows the first node to 150, joins the second
// to make [0,200), and stops because 200 is past 180. False means a new node could not be
// allocated.
bool MDLRangeBase::AddRange(int64_t offset, int64_t length) {
    if (length <= 0) return true;
    const int64_t end = offset + length;
    MDLRangeNode* node = findNode(offset, true);
    if (!node) {
        node = createNode(offset);
        if (!node) return false;
        insertNode(node);
    }
    while (node->end() < end) {
        MDLRangeNode* next = node->next;
        const int64_t limit = next && next->offset < end ? next->offset : end;
        if (limit > node->end()) node->length = limit - node->offset;
        if (!next || node->end() < next->offset) break;
        tryToMergerNextNode(node);
    }
    return true;
}

// Nodes wholly inside the removed part are deleted and the others trimmed; a node that spans it is
// split. Removing 20 bytes at 40 from [0,100) leaves [0,40) and a new node [60,100).
bool MDLRangeBase::DelRange(int64_t offset, int64_t length) {
    if (length <= 0) return true;
    const int64_t end = offset + length;
    MDLRangeNode* node = mHead;
    while (node) {
        MDLRangeNode* next = node->next;
        if (node->end() <= offset) {
            node = next;
            continue;
        }
        if (node->offset >= end) break;
        if (node->offset >= offset) {
            if (node->end() > end) {
                // The length has to be set before the offset, because end() depends on both.
                node->length = node->end() - end;
                node->offset = end;
                break;
            }
            deleteNode(node);
            node = next;
            continue;
        }
        // Starts before the removed part.
        const int64_t oldEnd = node->end();
        node->length = offset - node->offset;
        if (oldEnd > end) {
            MDLRangeNode* tail = createNode(end);
            if (tail) {
                tail->length = oldEnd - end;
                insertNode(tail);
            }
            break;
        }
        node = next;
    }
    return true;
}

// Stops at the end of the one node holding offset, even when the next node touches it; runEnd
// crosses such borders.
int64_t MDLRangeBase::GetContinueLength(int64_t offset) const {
    const MDLRangeNode* node = findNode(offset, false);
    return node ? node->end() - offset : 0;
}

int64_t MDLRangeBase::GetNextUnConnRangePos(int64_t offset) const {
    for (const MDLRangeNode* node = mHead; node; node = node->next) {
        if (node->offset > offset) return node->offset;
    }
    return -1;
}

void MDLRangeBase::GetRanges(std::vector<MDLPairValue>& out, bool asLength) const {
    for (const MDLRangeNode* node = mHead; node; node = node->next) {
        out.push_back(MDLPairValue{node->offset, asLength ? node->length : node->end()});
    }
}

void MDLRangeBase::AdjustRanges(std::vector<MDLPairValue>& out) const {
    out.clear();
    out.reserve(static_cast<size_t>(mCount));
    GetRanges(out, false);
}

// Holes are counted from position 0: [10,20) and [50,60) give 10 + 30 = 40 and an end of 60. An
// empty list returns -1 and leaves both outputs untouched.
int MDLRangeBase::GetDiskStoInfo(int64_t& holeBytes, int64_t& end) const {
    if (!mHead) return -1;
    int64_t holes = mHead->offset;
    const MDLRangeNode* node = mHead;
    while (node->next) {
        holes += node->next->offset - node->end();
        node = node->next;
    }
    holeBytes = holes;
    end = node->end();
    return 0;
}

bool MDLRangeBase::HaveValidRange() const {
    // A non-empty list is not enough, since the loaders accept records of length 0.
    for (const MDLRangeNode* node = mHead; node; node = node->next) {
        if (node->length > 0) return true;
    }
    return false;
}

// A loaded list may hold touching nodes that were never joined, so the run is followed across
// them. An offset outside the ranges comes back unchanged.
int64_t MDLRangeBase::runEnd(int64_t offset) const {
    const MDLRangeNode* node = findNode(offset, false);
    if (!node) return offset;
    while (node->next && node->next->offset == node->end()) node = node->next;
    return node->end();
}

// Appends the records behind the present tail in the order given, without sorting or joining, so
// they must already be ascending and lie after the ranges in the list.
int MDLFileRange::ConstructRangeList(const uint8_t* records, int count) {
    MDLRangeNode* tail = findNextNode(mHead);
    for (int i = 0; i < count; ++i) {
        MDLRangeNode* node = new (std::nothrow) MDLRangeNode();
        if (!node) break;
        // A record is the first kRangeRecordSize bytes of a node in memory, so moving the node's
        // fields changes the stored format.
        std::memcpy(static_cast<void*>(node), records + static_cast<size_t>(i) * kRangeRecordSize, kRangeRecordSize);
        node->prev = tail;
        if (tail) {
            tail->next = node;
        } else {
            mHead = node;
        }
        tail = node;
        ++mCount;
    }
    return 0;
}

int MDLFileRange::GetRangeBinaryMem(uint8_t* buffer, int bufferLength) {
    if (bufferLength < 0 || static_cast<int64_t>(bufferLength) < static_cast<int64_t>(kRangeRecordSize) * mCount) {
        return -1;
    }
    uint8_t* out = buffer;
    for (MDLRangeNode* node = mHead; node; node = node->next) {
        // AddRange and DelRange update length alone, so size is brought in line before the node is
        // copied out.
        node->size = node->length;
        std::memcpy(out, node, kRangeRecordSize);
        out += kRangeRecordSize;
    }
    return 0;
}

MDLBlockRange::~MDLBlockRange() = default;

int MDLBlockRange::ConstructRangeList(const uint8_t* pairs, int count) {
    MDLRangeNode* tail = findNextNode(mHead);
    for (int i = 0; i < count; ++i) {
        int32_t offset = 0;
        int32_t length = 0;
        std::memcpy(&offset, pairs + static_cast<size_t>(i) * 8, 4);
        std::memcpy(&length, pairs + static_cast<size_t>(i) * 8 + 4, 4);
        MDLRangeNode* node = createNode(offset);
        if (!node) break;
        node->length = length;
        node->prev = tail;
        if (tail) {
            tail->next = node;
        } else {
            mHead = node;
        }
        tail = node;
        ++mCount;
    }
    return 0;
}

int MDLBlockRange::GetRangeBinaryMem(uint8_t* buffer, int bufferLength) {
    if (bufferLength < 0 || static_cast<int64_t>(bufferLength) < 8LL * mCount) return -1;
    uint8_t* out = buffer;
    for (const MDLRangeNode* node = mHead; node; node = node->next) {
        // The stored pair has 32 bits for each value, so offsets and lengths in a block range must
        // fit int32_t.
        const int32_t offset = static_cast<int32_t>(node->offset);
        const int32_t length = static_cast<int32_t>(node->length);
        std::memcpy(out, &offset, 4);
        std::memcpy(out + 4, &length, 4);
        out += 8;
    }
    return 0;
}

// Sets start and size, which the list functions below work on, and leaves length alone. Null for a
// negative start, a size of 0 or less, or a failed allocation.
MDLRangeNode* MDLRangeUtil::GenerateRangeNode(int64_t start, int64_t size) {
    if (start < 0 || size <= 0) return nullptr;
    MDLRangeNode* node = new (std::nothrow) MDLRangeNode();
    if (!node) return nullptr;
    node->offset = start;
    node->start = start;
    node->size = size;
    return node;
}

// Links by start and joins nothing, so overlaps stay until TryMergeNode runs. The caller's head
// pointer changes when the node comes first.
void MDLRangeUtil::AddRangeTo(MDLRangeNode** list, MDLRangeNode* node) {
    if (!list || !node) return;
    MDLRangeNode* prev = nullptr;
    MDLRangeNode* cur = *list;
    while (cur && cur->start <= node->start) {
        prev = cur;
        cur = cur->next;
    }
    node->prev = prev;
    node->next = cur;
    if (prev) {
        prev->next = node;
    } else {
        *list = node;
    }
    if (cur) cur->prev = node;
}

// Joins touching or overlapping nodes from node onward, testing again with the grown size each
// time: [0,10), [10,15) and [12,20) become one node of size 20. Only followers are freed, so a
// head pointer passed in stays valid.
void MDLRangeUtil::TryMergeNode(MDLRangeNode* node) {
    while (node) {
        while (node->next && node->next->start <= node->start + node->size) {
            MDLRangeNode* next = node->next;
            const int64_t end = next->start + next->size;
            if (end - node->start > node->size) node->size = end - node->start;
            node->next = next->next;
            if (next->next) next->next->prev = node;
            delete next;
        }
        node = node->next;
    }
}

int MDLRangeUtil::CheckRangeCnt(MDLRangeNode* list) {
    int count = 0;
    for (; list; list = list->next) ++count;
    return count;
}

// The next pointer is read before each delete; the caller's own pointer must not be used
// afterwards.
void MDLRangeUtil::ReleaseNodeList(MDLRangeNode* list) {
    while (list) {
        MDLRangeNode* next = list->next;
        delete list;
        list = next;
    }
}

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
