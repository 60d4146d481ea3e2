#pragma once

// The storage subsystem's components for the loader's singletons holder.

#include "loader/core/MDLComponents.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

class MDLRingBufferPool;

// Hands the storage subsystem's creators to the singletons holder; call it
// before the holder exists. False once the holder exists.
bool installStorageComponents();

// A file manager of the generation the holder asks for, not opened.
IMDLFileManager* createFileManager(IMDLFileManager::Generation generation);

// The holder's ring-buffer pool (made with limit 0, that is 6 buffers); null
// when the storage creators were not installed before the holder.
MDLRingBufferPool* getRingBufferPool();

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
