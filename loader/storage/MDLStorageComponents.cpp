#include "loader/storage/MDLStorageComponents.h"

#include "loader/core/MDLSingletonsHolder.h"
#include "loader/storage/holder/MDLRingBuffer.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

namespace {
IMDLRingBufferPool* createRingBufferPool(int limit) { return new MDLRingBufferPool(limit); }
} // namespace

bool installStorageComponents() {
    MDLComponentCreators creators;
    creators.createRingBufferPool = &createRingBufferPool;
    return MDLSingletonsHolder::setComponentCreators(creators);
}

MDLRingBufferPool* getRingBufferPool() {
    return dynamic_cast<MDLRingBufferPool*>(MDLSingletonsHolder::getInstance()->getBufferPool());
}

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
