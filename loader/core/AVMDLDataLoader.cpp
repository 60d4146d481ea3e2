/*
 * Hands out one process-wide loader: a replacement, when set, wins over a static object built on
 * first use, whose own operations do nothing and give null handles.
 */
#include "loader/core/AVMDLDataLoader.h"

#include <atomic>

namespace com {
namespace xq {
namespace zvm {
namespace dizozevaver {
namespace {

std::atomic<AVMDLDataLoader*> gReplacement{nullptr};

} // namespace

AVMDLDataLoader* AVMDLDataLoader::shareInstance() {
    // Checked first, so this call does not build the static object.
    if (AVMDLDataLoader* replacement = gReplacement.load()) return replacement;
    static AVMDLDataLoader instance;
    return &instance;
}

void AVMDLDataLoader::setShareInstanceForTesting(AVMDLDataLoader* instance) { gReplacement.store(instance); }

void AVMDLDataLoader::start() {}

void AVMDLDataLoader::close() {}

std::pair<void*, void*> AVMDLDataLoader::getMdlProtocolHandle() { return {nullptr, nullptr}; }

} // namespace dizozevaver
} // namespace zvm
} // namespace xq
} // namespace com
