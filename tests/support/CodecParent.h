/*
 * Stands in for the codecer's parent source, so a test can feed a codecer and inspect what it
 * wrote back. The test fills the value maps and the two public objects, the codecer reads them
 * through the AVSource getters, and its writes go into logs that the test queries by key. One
 * mutex guards the maps and logs, which both sides share. Because getters and logs work with
 * reduced keys, the test has to pass keys that already fit in the low 16 bits.
 */
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "core/yqbkit/RefPtr.h"
#include "core/zvm/AVConfig.h"
#include "core/zvm/AVParameter.h"
#include "core/zvm/AVSource.h"
#include "core/zvm/Strong.h"

namespace zvtest {

// The decoder module as a codecer sees it: answers the keys a test sets
// (matched on their low 16 bits), the stream parameter (240) and the
// configuration (179), and records every int and 64-bit value the codecer
// writes (a written int is also answered afterwards). Safe to use from the
// decode thread while the test thread reads it.
class CodecParent : public com::xq::zvm::AVSource {
public:
    CodecParent() : AVSource(0, 0, 0, nullptr), config(com::xq::yqbkit::RefPtr<com::xq::zvm::AVConfig>::makeNew()) {}

    // Stores the key as given, while getIntValue searches for the reduced key. A key with higher
    // bits set, such as 0x10005, would be stored but not found, since the lookup asks for 5.
    void setInt(int key, int value) {
        std::lock_guard<std::mutex> lock(mMutex);
        mInts[key] = value;
    }
    void setInt64(int key, int64_t value) {
        std::lock_guard<std::mutex> lock(mMutex);
        mInt64s[key] = value;
    }
    void setPtr(int key, long value) {
        std::lock_guard<std::mutex> lock(mMutex);
        mPtrs[key] = value;
    }

    int getIntValue(int key, int defaultValue) const override {
        std::lock_guard<std::mutex> lock(mMutex);
        const auto it = mInts.find(com::xq::zvm::valueKey(key));
        return it == mInts.end() ? defaultValue : it->second;
    }
    unsigned long long getInt64Value(int key, unsigned long long defaultValue) const override {
        std::lock_guard<std::mutex> lock(mMutex);
        const auto it = mInt64s.find(com::xq::zvm::valueKey(key));
        return it == mInt64s.end() ? defaultValue : static_cast<unsigned long long>(it->second);
    }
    long getPtrValue(int key) const override {
        std::lock_guard<std::mutex> lock(mMutex);
        const auto it = mPtrs.find(com::xq::zvm::valueKey(key));
        return it == mPtrs.end() ? 0 : it->second;
    }
    // Updates the answer map as well as the log, so a later getIntValue returns the codecer's own
    // value in place of the one the test set.
    int setIntValue(int key, int value) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mInts[com::xq::zvm::valueKey(key)] = value;
        mIntWrites.emplace_back(com::xq::zvm::valueKey(key), value);
        return 0;
    }
    int setInt64Value(int key, unsigned long long value) override {
        std::lock_guard<std::mutex> lock(mMutex);
        // Only the log changes here: getInt64Value goes on answering what setInt64 stored, unlike
        // the int variant above.
        mInt64Writes.emplace_back(com::xq::zvm::valueKey(key), static_cast<int64_t>(value));
        return 0;
    }
    int getStrong(int key, com::xq::zvm::Strong<com::xq::zvm::BaseRef>& out) const override {
        if (com::xq::zvm::valueKey(key) != 240 || !parameter) {
            // Empties the caller's handle on failure, so no earlier object stays in it beside the
            // -1.
            out.drop();
            return -1;
        }
        out.reset(static_cast<const com::xq::zvm::Strong<com::xq::zvm::BaseRef>&>(parameter));
        return 0;
    }
    int getRefDyn(int key, com::xq::yqbkit::RefDyn<com::xq::yqbkit::BaseRef>& out) const override {
        // Leaves out untouched on failure, so the caller must check the result before using it.
        if (com::xq::zvm::valueKey(key) != 179 || !config) return -1;
        out.reset(com::xq::yqbkit::RefDyn<com::xq::zvm::AVConfig>(config.get()));
        return 0;
    }

    // The values written under a key, oldest first.
    std::vector<int> intWrites(int key) const {
        std::lock_guard<std::mutex> lock(mMutex);
        std::vector<int> values;
        for (const auto& w : mIntWrites) {
            // Compares against the reduced key that was logged, so the argument must be the low 16
            // bits too.
            if (w.first == key) values.push_back(w.second);
        }
        return values;
    }
    std::vector<int64_t> int64Writes(int key) const {
        std::lock_guard<std::mutex> lock(mMutex);
        std::vector<int64_t> values;
        for (const auto& w : mInt64Writes) {
            if (w.first == key) values.push_back(w.second);
        }
        return values;
    }
    void clearWrites() {
        std::lock_guard<std::mutex> lock(mMutex);
        mIntWrites.clear();
        mInt64Writes.clear();
    }

    // Read by getStrong without mMutex, so assign it before another thread starts asking; while it
    // is empty, key 240 answers -1.
    com::xq::zvm::Strong<com::xq::zvm::StreamParameter> parameter;
    com::xq::yqbkit::RefPtr<com::xq::zvm::AVConfig> config;

private:
    mutable std::mutex mMutex;
    std::map<int, int> mInts;
    std::map<int, int64_t> mInt64s;
    std::map<int, long> mPtrs;
    std::vector<std::pair<int, int>> mIntWrites;
    std::vector<std::pair<int, int64_t>> mInt64Writes;
};

}  // namespace zvtest
