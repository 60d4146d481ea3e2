/*
 * Base for filter elements that ties an optional filter object to the element's lifetime. Opening
 * and closing only run the AVSource steps, so an installed object outlives close() and is freed by
 * the destructor.
 */
#include "core/zvm/AVFilter.h"

#include "core/utils/AVLogger.h"

namespace com {
namespace xq {
namespace zvm {

namespace {
constexpr const char* kFile = "AVFilter.cpp";
constexpr int kScopeLevel = 0x28f0000;
} // namespace

AVFilter::FilterObject::~FilterObject() = default;

AVFilter::AVFilter(int sourceId, int features, int ownerId) : AVSource(sourceId, features, ownerId, nullptr) {
    utils::ScopeTrackLog track(1, kScopeLevel, 0, reinterpret_cast<unsigned long long>(this), kFile, __func__,
                               __LINE__, "id:%d", sourceId);
}

AVFilter::~AVFilter() {
    utils::ScopeTrackLog track(1, kScopeLevel, 0, reinterpret_cast<unsigned long long>(this), kFile, __func__,
                               __LINE__, "filter:%p", static_cast<void*>(mFilter));
    FilterObject* filter = mFilter;
    // Cleared before the delete, so mFilter never points at an object being destroyed; a null one
    // is fine to delete.
    mFilter = nullptr;
    delete filter;
}

int AVFilter::getType() const { return mType; }

int AVFilter::open() {
    AVSource::open();
    return 0;
}

void AVFilter::close() { AVSource::close(); }

} // namespace zvm
} // namespace xq
} // namespace com
