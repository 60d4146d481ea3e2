#pragma once

#include <cstdint>

// The storage layer's answers about the bytes its storage manager holds in
// memory, asked by the registry, the cache files and the statistics. The
// storage manager installs its answers when it runs; without one (the
// storage-manager switch off) every answer is 0.

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

class MDLStorageMemoryInfo {
public:
    virtual ~MDLStorageMemoryInfo();
    // Bytes of the key held contiguously in memory from `off`.
    virtual int64_t bufferedSize(const char* fileKey, int64_t off) = 0;
    // Memory held by the storage manager's block pool.
    virtual int64_t totalMemSize() = 0;
};

// Installs (or with null removes) the answers; the object outlives its use.
void setStorageMemoryInfo(MDLStorageMemoryInfo* info);

// From offset 0; 0 for a null or empty key.
int64_t getBufferedSize(const char* fileKey);
// 0 for a null or empty key or a negative offset.
int64_t getBufferedSize(const char* fileKey, int64_t off);
int64_t getTotalMemSize();

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
