/*
 * Holds one process-wide link pointer in an atomic, where the release store in install() pairs
 * with the acquire load in get(), so a thread that sees the pointer also sees the object set up
 * before it.
 */
#include "core/zvm/AVPlayerLink.h"

#include <atomic>

namespace com {
namespace xq {
namespace zvm {

namespace {
std::atomic<const AVPlayerLink*> gLink{nullptr};
}

void AVPlayerLink::holderSetMaxCacheDurationSecs(long, int, int64_t) const {}

void AVPlayerLink::holderSetCurCache(long, int, int64_t, int64_t, int64_t) const {}
void* AVPlayerLink::holderGetContextValue(long, int, void*) const { return nullptr; }


const AVPlayerLink* AVPlayerLink::get() { return gLink.load(std::memory_order_acquire); }

void AVPlayerLink::install(const AVPlayerLink* link) { gLink.store(link, std::memory_order_release); }

} // namespace zvm
} // namespace xq
} // namespace com
