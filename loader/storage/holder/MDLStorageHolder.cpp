/*
 * Gives a task its storage holder and takes it back, supplies the do-nothing defaults of the
 * holder's optional calls, and offers small helpers that round block sizes and merge hole lists.
 * Selection and release both read the storage-manager switch, so a holder has to be released with
 * the switch in the state it had when the holder was obtained.
 */
#include "loader/storage/holder/MDLStorageHolder.h"

#include <sstream>

#include "loader/core/MDLTaskConfig.h"
#include "loader/storage/MDLStorageFunctions.h"
#include "loader/storage/file/MDLRange.h"
#include "loader/storage/file/MDLStorageConfig.h"
#include "loader/storage/holder/MDLStorageHolderLegacy.h"
#include "loader/storage/holder/MDLStorageHolderLegacyV3.h"
#include "loader/storage/holder/MDLStorageHolderLegacyV4.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

MDLStorageListener::~MDLStorageListener() = default;
MDLStorageState::~MDLStorageState() = default;
MDLStorageHolder::~MDLStorageHolder() = default;

MDLWriteSpan MDLStorageHolder::reserveWrite(long long, int) { return MDLWriteSpan(); }

int MDLStorageHolder::fillWrite(const MDLWriteSpan&, int) { return -1; }

int MDLStorageHolder::commitWrites(long long*) { return 0; }

bool MDLStorageHolder::getValidators(std::string&, std::string&) { return false; }

void MDLStorageHolder::setValidators(const std::string&, const std::string&) {}

bool MDLStorageHolder::dropCachedResource() { return false; }

MDLStorageHolder* storageGetStoHandler(const char* fileKey, int taskType, unsigned long long taskId) {
    if (isStorageManagerOn()) {
        MDLStorageMgrEntry* entry = storageMgrEntry();
        // No legacy holder stands in when the manager or its entry gives none, so the caller has
        // to cope with null.
        return entry ? entry->getStoHandler(fileKey, taskType, taskId) : nullptr;
    }
    switch (storageConfig().tmp_new_sto.get()) {
    case 3:
        return new MDLStorageHolderLegacyV3();
    case 4:
        return new MDLStorageHolderLegacyV4();
    default:
        return new MDLStorageHolderLegacy();
    }
}

void storageReleaseStoHandler(MDLStorageHolder* holder) {
    if (!holder) return;
    if (isStorageManagerOn()) {
        if (MDLStorageMgrEntry* entry = storageMgrEntry()) {
            entry->releaseStoHandler(holder);
            return;
        }
    }
    delete holder;
}

bool isUseMdlFileCache(const MDLTaskConfig& config) { return config.nd != 1; }

int adjustBlockSize(int size, bool small) {
    if (size <= 0) return 0;
    const int64_t unit = small ? 65536 : 262144;
    // Adding half a unit before the division rounds to the nearest multiple: with 64 KiB units,
    // 100000 gives 132768 / 65536 = 2 units, 131072, and 90000 gives 1 unit, 65536. The 64-bit sum
    // cannot overflow.
    int64_t rounded = (static_cast<int64_t>(size) + unit / 2) / unit * unit;
    if (rounded < unit) rounded = unit;
    return rounded > INT32_MAX ? static_cast<int>(INT32_MAX / unit * unit) : static_cast<int>(rounded);
}

void addHole(std::vector<MDLPairValue>& holes, MDLPairValue& range) {
    MDLFileRange ranges;
    // The pairs hold start and end, while AddRange takes start and length. Holes [0,100) and
    // [200,300) with the range [100,200) become the single hole [0,300).
    for (const MDLPairValue& hole : holes) ranges.AddRange(hole.first, hole.second - hole.first);
    ranges.AddRange(range.first, range.second - range.first);
    std::vector<MDLPairValue> merged;
    ranges.GetRanges(merged, false);
    if (!merged.empty()) holes.swap(merged);
}

std::string printHoles(const char* tag, const std::vector<MDLPairValue>& holes) {
    std::ostringstream out;
    out << (tag ? tag : "") << " hole_cnt:" << holes.size() << ",";
    for (const MDLPairValue& hole : holes) out << "[" << hole.first << ":" << hole.second << "]";
    return out.str();
}

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
