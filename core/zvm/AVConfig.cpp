/*
 * Keeps integer settings in a chain of maps plus one process-wide table of slots. A root starts
 * from the defaults overlaid by the table; a child starts empty and leans on its parent, which
 * refuses writes from then on. Writes go into the configuration's own map and, for flagged values
 * in the global range, into the table as well. Reads walk from the child upwards and the nearest
 * entry wins.
 */
#include "core/zvm/AVConfig.h"

#include "core/utils/AVLogger.h"

namespace com {
namespace xq {
namespace zvm {

namespace {

constexpr const char* kTag = "didi";
constexpr const char* kFile = "AVConfig.cpp";

// Keys whose values can be made process-wide.
constexpr int kGlobalFirst = 49001;
// Key 49000 has a slot but lies outside this range, so only setGIntVale() reaches that slot.
constexpr int kGlobalLast = 49099;

} // namespace

std::atomic<int32_t> AVConfig::gCfg[AVConfig::kGlobalSlots] = {};

AVConfig::AVConfig() {
    // Defaults go first so that a table value replaces them: with slot 1 at 5, key 49001 ends as
    // 5, not 2.
    initDefault();
    applyGlobalInts();
}

AVConfig::AVConfig(const yqbkit::RefPtr<AVConfig>& parent) {
    if (!parent) {
        initDefault();
        applyGlobalInts();
        return;
    }
    parent->mCommitted = true;
    mParent = parent;
}

AVConfig::AVConfig(yqbkit::Scoped<AVConfig>&& other) {
    const AVConfig* source = other.get();
    if (!source || source == this) return;
    mEntries.max_load_factor(source->mEntries.max_load_factor());
    mEntries = source->mEntries;
    mParent = source->mParent;
}

AVConfig::~AVConfig() = default;

void AVConfig::initDefault() {
    setIntValue(42024, 99);   // subtitle formater: CPU-protection time
    setIntValue(42019, 600);  // voices: volume-fade time
    setIntValue(49001, 2);    // a started module answers a second start with "already start"
    setIntValue(49003, 4096); // module flags; bit 12: the subtitle formater's fast close
}

void AVConfig::applyGlobalInts() {
    for (int i = 0; i < kGlobalSlots; ++i) {
        const int32_t value = gCfg[i].load(std::memory_order_relaxed);
        // Zero counts as unset, and negative values are skipped too. A flagged value put there by
        // setGIntVale() is reduced on the way: slot 1 at 0x1000005 leaves 5 both in the slot and
        // under key 49001.
        if (value > 0) setIntValue(kGlobalKeyBase + i, value);
    }
}

int AVConfig::setIntValue(int key, int value) {
    const int hasNext = mParent ? 1 : 0;
    if (mCommitted) {
        av_logger_cprintf(AV_LOG_LEVEL_INFO, kTag, this, kFile, __func__, __LINE__,
                          "cc2n hasNext:%d k:%d v:%d ignored when committed", hasNext, key, value);
        return -1;
    }
    if (value >= kGlobalFlag && key >= kGlobalFirst && key <= kGlobalLast) {
        // Drops the flag bits: 0x1000005 stores 5. 0x1000000 stores 0, and roots built later skip
        // a zero slot and keep their default.
        const int32_t stored = value & 0xFFFFFF;
        gCfg[key - kGlobalKeyBase].store(stored, std::memory_order_relaxed);
        mEntries[key] = stored;
        av_logger_cprintf(AV_LOG_LEVEL_INFO, kTag, this, kFile, __func__, __LINE__, "cc2n hasNext:%d k:%d v:%d G",
                          hasNext, key, value);
        return 0;
    }
    mEntries[key] = value;
    av_logger_cprintf(AV_LOG_LEVEL_INFO, kTag, this, kFile, __func__, __LINE__, "cc2n hasNext:%d k:%d v:%d", hasNext,
                      key, value);
    return 0;
}

int AVConfig::setGIntVale(int key, int value) {
    if (key < kGlobalKeyBase || key >= kGlobalKeyBase + kGlobalSlots) return -1;
    gCfg[key - kGlobalKeyBase].store(value, std::memory_order_relaxed);
    return 0;
}

int AVConfig::getIntValue(int key, int defaultValue) const {
    const int32_t k = static_cast<int32_t>(static_cast<uint32_t>(key) & 0xFFFFu);
    for (const AVConfig* config = this; config; config = config->mParent.get()) {
        const auto it = config->mEntries.find(k);
        if (it != config->mEntries.end()) return it->second;
    }
    return defaultValue;
}

int AVConfig::depth() const {
    int count = 0;
    for (const AVConfig* config = this; config; config = config->mParent.get()) ++count;
    return count;
}

void AVConfig::flat() {
    if (!mParent) return;
    Entries merged(mParent->mEntries);
    if (const AVConfig* grandparent = mParent->mParent.get()) {
        for (const auto& entry : grandparent->mEntries) merged.insert(entry); // keeps the parent's value
    }
    // Own entries go last and overwrite: with 99 in the grandparent, 50 in the parent and 20 here
    // the result is 20; without the 20 it is 50.
    for (const auto& entry : mEntries) merged[entry.first] = entry.second;
    mEntries.swap(merged);
    // Released last: this may destroy the parent, which keeps the grandparent read above alive.
    mParent = nullptr;
}

} // namespace zvm
} // namespace xq
} // namespace com
