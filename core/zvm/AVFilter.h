#pragma once

#include <cstdint>

#include "core/zvm/AVSource.h"

namespace com {
namespace xq {
namespace zvm {

// The base of the filter elements. Implementations set the type and may
// install a filter object, which the base owns and deletes.
class AVFilter : public AVSource {
public:
    // The filter object an implementation installs.
    class FilterObject {
    public:
        virtual ~FilterObject();
    };

    AVFilter(int sourceId, int features, int ownerId);
    ~AVFilter() override;

    int getType() const override;
    // The base open; returns 0.
    int open() override;
    void close() override;

protected:
    int32_t mType = 0;
    FilterObject* mFilter = nullptr; // owned
};

} // namespace zvm
} // namespace xq
} // namespace com
