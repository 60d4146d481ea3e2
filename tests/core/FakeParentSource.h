#pragma once

#include <cstring>
#include <map>

#include "core/yqbkit/RefPtr.h"
#include "core/zvm/AVConfig.h"
#include "core/zvm/AVMetrics.h"
#include "core/zvm/AVSource.h"

namespace zvtest {

// A parent module that answers the keys a test configures (matched on their
// low 16 bits, as forwarded keys carry hop bits): ints, int64s, pointers,
// floats (through getValue), and the configuration (179) and metrics (180)
// as counted objects. Everything else gets the caller's default or -1.
class FakeParentSource : public com::xq::zvm::AVSource {
public:
    FakeParentSource() : AVSource(0, 0, 0, nullptr) {}

    int getIntValue(int key, int defaultValue) const override {
        const auto it = ints.find(com::xq::zvm::valueKey(key));
        return it == ints.end() ? defaultValue : it->second;
    }
    unsigned long long getInt64Value(int key, unsigned long long defaultValue) const override {
        const auto it = int64s.find(com::xq::zvm::valueKey(key));
        return it == int64s.end() ? defaultValue : static_cast<unsigned long long>(it->second);
    }
    long getPtrValue(int key) const override {
        const auto it = ptrs.find(com::xq::zvm::valueKey(key));
        return it == ptrs.end() ? 0 : it->second;
    }
    int getValue(int key, void* out, unsigned long size) const override {
        const auto it = floats.find(com::xq::zvm::valueKey(key));
        if (it == floats.end() || size != sizeof(float) || !out) return -1;
        std::memcpy(out, &it->second, sizeof(float));
        return 0;
    }
    int getRefDyn(int key, com::xq::yqbkit::RefDyn<com::xq::yqbkit::BaseRef>& out) const override {
        using com::xq::yqbkit::RefDyn;
        switch (com::xq::zvm::valueKey(key)) {
        case 179:
            if (!config) return -1;
            out.reset(RefDyn<com::xq::zvm::AVConfig>(config.get()));
            return 0;
        case 180:
            if (!metrics) return -1;
            out.reset(RefDyn<com::xq::zvm::AVMetrics>(metrics.get()));
            return 0;
        default:
            return -1;
        }
    }

    std::map<int, int> ints;
    std::map<int, long long> int64s;
    std::map<int, long> ptrs;
    std::map<int, float> floats;
    com::xq::yqbkit::RefPtr<com::xq::zvm::AVConfig> config;
    com::xq::yqbkit::RefPtr<com::xq::zvm::AVMetrics> metrics;
};

} // namespace zvtest
