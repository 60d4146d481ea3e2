/*
 * Answers metric reads by numeric key and guards the metrics that don't fit in one atomic word.
 * Module threads store scalars straight into the public fields; the getters pick a field by the
 * low 16 bits of the key and load it without a lock. The event arrays, the read-duration map and
 * the text go through methods that lock, and events and durations become JSON only when asked for.
 * A reset clears just part of the record.
 */
#include "core/zvm/AVMetrics.h"

#include <cstring>
#include <string>

#include "core/utils/AVJson.h"

namespace com {
namespace xq {
namespace zvm {

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

// Compact JsonCpp text: no indentation, no trailing newline.
yqbkit::String toCompactString(const Json::Value& value) {
    const std::string text = utils::compactJsonText(value);
    return yqbkit::String(text.data(), text.size());
}

bool hasEvents(const Json::Value& events) { return !events.isNull() && !events.empty(); }

} // namespace

AVMetrics::AVMetrics() {
    for (auto& v : values589To595) v.store(0, kRelaxed);
    for (auto& v : perStream458) v.store(0, kRelaxed);
}

AVMetrics::~AVMetrics() = default;

int AVMetrics::getIntValue(int key, int def) const {
    // The upper half of the key is dropped, so 131657 (585 + 2 * 65536) reads the same field as
    // 585.
    switch (key & 0xffff) {
    case 12: return flag12.load(kRelaxed);
    case 10006: return flag10006.load(kRelaxed);
    case 10003: return playbackStage.load(kRelaxed);
    case 10000: return value10000.load(kRelaxed);
    case 10004: return value10004.load(kRelaxed);
    case 10005: return value10005.load(kRelaxed);
    case 10002: return pair10002.load(kRelaxed);
    case 10001: return pair10001.load(kRelaxed);
    case 1148: return value1148.load(kRelaxed);
    case 584: return value584.load(kRelaxed);
    case 585: return value585.load(kRelaxed);
    case 195: return flag195.load(kRelaxed);
    case 1158: return value1158.load(kRelaxed);
    case 589:
    case 590:
    case 591:
    case 592:
    case 593:
    case 594:
    case 595: return values589To595[(key & 0xffff) - 589].load(kRelaxed);
    case 596: {
        // Loaded once, so the value tested is also the divisor, even if a frame is counted in
        // between. A sum of 50 over 4 frames gives 12, as the division truncates.
        const int32_t count = renderCount.load(kRelaxed);
        return count >= 1 ? renderTimeSumMs.load(kRelaxed) / count : 0;
    }
    case 597: return renderCount.load(kRelaxed);
    case 306: return value306.load(kRelaxed);
    case 308: return value308.load(kRelaxed);
    case 1194: return value1194.load(kRelaxed);
    case 1196: return value1196.load(kRelaxed);
    case 1195: return value1195.load(kRelaxed);
    case 1197: return value1197.load(kRelaxed);
    case 309: return value309.load(kRelaxed);
    case 310: return value310.load(kRelaxed);
    case 312: return value312.load(kRelaxed);
    case 313: return flag313.load(kRelaxed);
    default: return def;
    }
}

int64_t AVMetrics::getInt64Value(int key, int64_t def) const {
    switch (key & 0xffff) {
    case 14000: return value14000.load(kRelaxed);
    // Key 131530 is 458 + (2 << 16) and so reads stream 2; a bare 458 reads stream 0.
    case 458: {
        // Only three streams are kept: a stream field of 3..15 answers def.
        const int stream = (key >> 16) & 0xf;
        return stream <= 2 ? perStream458[stream].load(kRelaxed) : def;
    }
    case 421: return value421.load(kRelaxed);
    case 588: {
        const int32_t divisor = divisor588.load(kRelaxed);
        return divisor > 0 ? sum588.load(kRelaxed) / divisor : 0;
    }
    case 587: return value587.load(kRelaxed);
    case 1193: return value1193.load(kRelaxed);
    case 1198: return value1198.load(kRelaxed);
    case 1199: return value1199.load(kRelaxed);
    default: return def;
    }
}

int AVMetrics::getValue(int key, void* out, int size) const {
    const std::atomic<float>* field = nullptr;
    switch (key & 0xffff) {
    case 311: field = &float311; break;
    case 1159: field = &float1159; break;
    case 1160: field = &float1160; break;
    default: return -1;
    }
    if (out == nullptr || size != 4) return -1;
    const float value = field->load(kRelaxed);
    std::memcpy(out, &value, sizeof(value));
    return 0;
}

yqbkit::String AVMetrics::getString(int key) const {
    switch (key & 0xffff) {
    case 583: return getDashEventStr();
    case 586: return getDashDemuxReadDurStr();
    case 16000: {
        yqbkit::ScopedLock lock(mTextLock);
        return mText;
    }
    default: return yqbkit::String();
    }
}

yqbkit::String AVMetrics::getDashEventStr() const {
    Json::Value root(Json::objectValue);
    // Both mutexes are held while the arrays are copied, so the two parts show the same moment.
    // The other methods take these mutexes one at a time and can't cross this order; keep it if
    // another path needs both. The text is built after both are released.
    mDashCostLock.lock();
    mDashDataLock.lock();
    const bool hasCost = hasEvents(mDashCostEvents);
    const bool hasData = hasEvents(mDashDataEvents);
    if (hasCost) root["cost"] = mDashCostEvents;
    if (hasData) root["data"] = mDashDataEvents;
    mDashDataLock.unlock();
    mDashCostLock.unlock();
    if (!hasCost && !hasData) return yqbkit::String();
    return toCompactString(root);
}

yqbkit::String AVMetrics::getDashDemuxReadDurStr() const {
    mDemuxReadDurLock.lock();
    // Copied so that writers wait only for the map copy, not for the JSON work.
    const std::unordered_map<int, int64_t> copy = mDemuxReadDurations;
    mDemuxReadDurLock.unlock();
    if (copy.empty()) return yqbkit::String();
    Json::Value root(Json::objectValue);
    // JSON member names are strings, so JsonCpp orders them as text: 10 comes before 9. The cast
    // picks the 64-bit constructor whatever type int64_t is.
    for (const auto& entry : copy) root[std::to_string(entry.first)] = Json::Value(static_cast<Json::Int64>(entry.second));
    return toCompactString(root);
}

void AVMetrics::appendDashCostEvent(const Json::Value& event) {
    yqbkit::ScopedLock lock(mDashCostLock);
    // Appending to a null value turns it into an array, so the first event needs no setup.
    mDashCostEvents.append(event);
}

void AVMetrics::appendDashDataEvent(const Json::Value& event) {
    yqbkit::ScopedLock lock(mDashDataLock);
    mDashDataEvents.append(event);
}

void AVMetrics::setDemuxReadDuration(int key, int64_t duration) {
    yqbkit::ScopedLock lock(mDemuxReadDurLock);
    mDemuxReadDurations[key] = duration;
}

void AVMetrics::addDemuxReadDuration(int key, int64_t duration) {
    yqbkit::ScopedLock lock(mDemuxReadDurLock);
    // A new key starts from 0: adding 30 and then 12 leaves 42.
    mDemuxReadDurations[key] += duration;
}

void AVMetrics::setText(const yqbkit::String& text) {
    // Copied before locking, so the mutex is held only for the move.
    yqbkit::String copy(text);
    yqbkit::ScopedLock lock(mTextLock);
    mText = std::move(copy);
}

// Each part is cleared on its own, so a concurrent reader may see some parts cleared and others
// not yet.
void AVMetrics::reset() {
    pair10002.store(-1, kRelaxed);
    pair10001.store(-1, kRelaxed);
    value14000.store(0, kRelaxed);
    value1148.store(0, kRelaxed);
    {
        // Declared before the lock and so destroyed after the unlock: the old text is let go
        // outside the mutex.
        yqbkit::String old;
        yqbkit::ScopedLock lock(mTextLock);
        old = std::move(mText);
        mText = yqbkit::String();
    }
    atomicFlag.store(0, std::memory_order_seq_cst);
    for (auto& v : perStream458) v.store(0, kRelaxed);
    value421.store(0, kRelaxed);
    {
        yqbkit::ScopedLock lock(mDashCostLock);
        mDashCostEvents.clear();
    }
    {
        yqbkit::ScopedLock lock(mDashDataLock);
        mDashDataEvents.clear();
    }
}

} // namespace zvm
} // namespace xq
} // namespace com
