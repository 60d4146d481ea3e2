#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "core/yqbkit/BaseRef.h"
#include "core/yqbkit/RefPtr.h"

namespace com {
namespace xq {
namespace zvm {

// A player's store of integer settings: 32-bit values by key, created once
// per player and read by every module of it.
//
// A configuration may be built over a parent: lookups that miss fall through
// to the parent, which is frozen ("committed") for good by that, and flat()
// folds the chain into one map. Keys 49001..49099 can be made process-wide:
// a value of 0x1000000 or more written to one of them is also kept, in its
// low 24 bits, in gCfg, and every configuration built afterwards without a
// parent starts with it.
//
// No lock: the owner serialises writes and writes before readers are built.
// gCfg slots are atomic words read and written with relaxed order; a
// process-wide value takes effect for configurations built after the write.
//
// Ownership: counted (BaseRef); a child holds one reference to its parent.
class AVConfig : public yqbkit::BaseRef {
public:
    // Slot i of gCfg stands for key kGlobalKeyBase + i.
    static constexpr int kGlobalKeyBase = 49000;
    static constexpr int kGlobalSlots = 100;
    // A value at or above this marks a write to the global range as process-wide.
    static constexpr int32_t kGlobalFlag = 0x1000000;

    // The defaults, then every positive gCfg slot.
    AVConfig();
    // Commits a non-null parent and refers to it; no defaults, no process-wide
    // values (lookups reach them through the parent). Null: as AVConfig().
    explicit AVConfig(const yqbkit::RefPtr<AVConfig>& parent);
    // Copies the other's entries and refers to its parent; not its committed
    // flag. Built from itself (or from null) it stays empty.
    explicit AVConfig(yqbkit::Scoped<AVConfig>&& other);
    ~AVConfig() override;

    AVConfig(const AVConfig&) = delete;
    AVConfig& operator=(const AVConfig&) = delete;

    // 0 when stored; -1, with a log line, while committed.
    int setIntValue(int key, int value);
    // Writes the value unchanged into the slot of a key in 49000..49099 and
    // returns 0; any other key changes nothing and returns -1.
    static int setGIntVale(int key, int value);
    // Looks up the low 16 bits of the key along the chain; the default when
    // no configuration of the chain holds it.
    int getIntValue(int key, int defaultValue) const;
    // Freezes this configuration for good: later writes are refused.
    void commit() { mCommitted = true; }
    // The number of configurations in the chain, this one included.
    int depth() const;
    // Folds this, the parent and the grandparent (nothing further up) into
    // this configuration's own entries and releases the parent.
    void flat();

    // Process-wide values of keys 49000..49099; 0 at load.
    static std::atomic<int32_t> gCfg[kGlobalSlots];

private:
    struct KeyHash {
        size_t operator()(int32_t key) const noexcept { return static_cast<size_t>(key); }
    };
    using Entries = std::unordered_map<int32_t, int32_t, KeyHash>;

    void initDefault();
    void applyGlobalInts();

    bool mCommitted = false;
    Entries mEntries;
    yqbkit::RefPtr<AVConfig> mParent;
};

} // namespace zvm
} // namespace xq
} // namespace com
