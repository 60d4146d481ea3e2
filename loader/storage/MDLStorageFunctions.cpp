#include "loader/storage/MDLStorageFunctions.h"

#include <atomic>

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

namespace {
std::atomic<MDLStorageMemoryInfo*> gInfo{nullptr};
} // namespace

MDLStorageMemoryInfo::~MDLStorageMemoryInfo() = default;

void setStorageMemoryInfo(MDLStorageMemoryInfo* info) { gInfo.store(info, std::memory_order_release); }

int64_t getBufferedSize(const char* fileKey) { return getBufferedSize(fileKey, 0); }

int64_t getBufferedSize(const char* fileKey, int64_t off) {
    if (!fileKey || !*fileKey || off < 0) return 0;
    MDLStorageMemoryInfo* info = gInfo.load(std::memory_order_acquire);
    return info ? info->bufferedSize(fileKey, off) : 0;
}

int64_t getTotalMemSize() {
    MDLStorageMemoryInfo* info = gInfo.load(std::memory_order_acquire);
    return info ? info->totalMemSize() : 0;
}

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
