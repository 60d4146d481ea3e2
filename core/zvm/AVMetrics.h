#pragma once

#include <atomic>
#include <cstdint>
#include <unordered_map>

#include <json/json.h>

#include "core/yqbkit/BaseRef.h"
#include "core/yqbkit/Lock.h"
#include "core/yqbkit/String.h"

namespace com {
namespace xq {
namespace zvm {

// The per-player record of playback metrics.
//
// The player creates one and shares it (yqbkit::RefDyn / RefPtr) with the
// option store and the measuring modules. The modules write the public
// metric fields directly; the player reads them by key through
// getIntValue / getInt64Value / getValue / getString. A key is matched on its
// low 16 bits; key 458 also uses the stream field (key >> 16) & 0xf.
//
// Concurrency: the scalar fields are written by one module thread and read by
// any thread without a lock, so every scalar field is a std::atomic; writers use store()/fetch_add() and readers load() with
// std::memory_order_relaxed (same ordering guarantees as the plain words,
// none across fields). The DASH event arrays and the read-duration map are
// guarded each by its own mutex; write them only through appendDashCostEvent,
// appendDashDataEvent and set/addDemuxReadDuration. getDashEventStr takes the cost
// mutex before the data mutex. The 16000 text is not a word: it is private
// and guarded by its own mutex (setText / getString(16000)).
//
// Ownership: counted through the base kit's BaseRef (count starts at 1,
// owned by its creator).
class AVMetrics : public yqbkit::BaseRef {
public:
    AVMetrics();
    ~AVMetrics() override;

    AVMetrics(const AVMetrics&) = delete;
    AVMetrics& operator=(const AVMetrics&) = delete;

    // ---- Metric fields, with the key that reads each ----
    std::atomic<uint8_t> flag12{0};               // key 12 (flag A)
    std::atomic<uint8_t> flag10006{0};            // key 10006 (flag B)
    std::atomic<int32_t> playbackStage{0};        // key 10003 (9: the video outlet rendered the first frame)
    std::atomic<int32_t> value10000{0};           // key 10000
    std::atomic<int32_t> value10004{-1};          // key 10004
    std::atomic<int32_t> value10005{0};           // key 10005
    std::atomic<int32_t> pair10002{-1};           // key 10002 (first of the pair)
    std::atomic<int32_t> pair10001{-1};           // key 10001 (second of the pair)
    std::atomic<int32_t> value1148{0};            // key 1148
    std::atomic<int32_t> value584{0};             // key 584
    std::atomic<int32_t> value585{0};             // key 585
    std::atomic<int32_t> divisor588{0};           // divisor of int64 key 588 (not read alone)
    std::atomic<uint8_t> flag195{0};              // key 195
    std::atomic<int32_t> value1158{0};            // key 1158
    std::atomic<float> float1159{0.0f};           // key 1159 (getValue, 4 bytes)
    std::atomic<float> float1160{0.0f};           // key 1160 (getValue, 4 bytes)
    std::atomic<int32_t> values589To595[7] = {};  // keys 589..595: index = key - 589
    std::atomic<int32_t> renderTimeSumMs{0};      // (596) ms the video outlet spent writing video frames to the render
    std::atomic<int32_t> renderCount{0};          // key 597: video frames written to the render; 596 = sum / count
    std::atomic<int32_t> renderStallTimeMs{0};    // no key: ms of the video render stalls the outlet recorded
    std::atomic<int32_t> value306{-1};            // key 306
    std::atomic<int32_t> value308{0};             // key 308
    std::atomic<int32_t> value1194{0};            // key 1194
    std::atomic<int32_t> value1196{0};            // key 1196
    std::atomic<int32_t> value1195{0};            // key 1195
    std::atomic<int32_t> value1197{0};            // key 1197
    std::atomic<int32_t> value309{0};             // key 309
    std::atomic<int32_t> value310{0};             // key 310
    std::atomic<float> float311{0.0f};            // key 311 (getValue, 4 bytes)
    std::atomic<int32_t> value312{0};             // key 312
    std::atomic<uint8_t> flag313{0};              // key 313
    std::atomic<int64_t> value14000{0};           // int64 key 14000
    std::atomic<int64_t> perStream458[3] = {};    // int64 key 458 | (stream << 16), stream 0..2
    std::atomic<int64_t> value421{0};             // int64 key 421
    std::atomic<int64_t> sum588{0};               // int64 key 588 = sum588 / divisor588 (divisor > 0)
    std::atomic<int64_t> value587{0};             // int64 key 587
    std::atomic<int64_t> value1193{0};            // int64 key 1193
    std::atomic<int64_t> value1198{0};            // int64 key 1198
    std::atomic<int64_t> value1199{0};            // int64 key 1199
    std::atomic<uint8_t> atomicFlag{0};           // no key; cleared by reset

    // ---- Readers by key ----
    // The 32-bit or 8-bit field of the key (8-bit zero-extended); 596 the mean
    // render time (sum / count, 0 while count < 1); any other key def.
    int getIntValue(int key, int def) const;
    // The 64-bit field of the key; 458 the entry of the stream field (def for
    // a stream field outside 0..2); 588 sum / divisor (0 unless divisor > 0);
    // any other key def.
    int64_t getInt64Value(int key, int64_t def) const;
    // Keys 311, 1159, 1160: copies the float into out and returns 0 when out
    // is not null and size is exactly 4; otherwise -1, out untouched.
    int getValue(int key, void* out, int size) const;
    // 583 getDashEventStr(); 586 getDashDemuxReadDurStr(); 16000 a copy of the
    // text; any other key an empty string.
    yqbkit::String getString(int key) const;

    // Compact JSON {"cost":[...],"data":[...]} with the non-empty arrays only;
    // "" when both are empty. Cost mutex, then data mutex.
    yqbkit::String getDashEventStr() const;
    // Compact JSON {"<key>":<int64 duration>,...}; "" for an empty map.
    yqbkit::String getDashDemuxReadDurStr() const;

    // ---- Writers of the guarded members ----
    void appendDashCostEvent(const Json::Value& event);  // under the cost mutex
    void appendDashDataEvent(const Json::Value& event);  // under the data mutex
    void setDemuxReadDuration(int key, int64_t duration);  // insert or assign, under the map's mutex
    void addDemuxReadDuration(int key, int64_t duration);  // adds to the key's sum (0 when new), under the map's mutex
    void setText(const yqbkit::String& text);            // the key-16000 text

    // Pair (10002, 10001) to -1; 14000, 1148, the text, atomicFlag, the three
    // per-stream values and 421 to 0 / empty; then the cost events (under
    // their mutex) and the data events (under theirs) cleared. Everything
    // else, the read-duration map included, keeps its value.
    void reset();

private:
    mutable yqbkit::Mutex mTextLock;  // guards mText (a String is not one word)
    yqbkit::String mText;             // key 16000
    Json::Value mDashCostEvents;      // key 583 member "cost"; null until the first event
    mutable yqbkit::Mutex mDashCostLock;
    Json::Value mDashDataEvents;      // key 583 member "data"; null until the first event
    mutable yqbkit::Mutex mDashDataLock;
    std::unordered_map<int, int64_t> mDemuxReadDurations;  // key 586
    mutable yqbkit::Mutex mDemuxReadDurLock;
};

} // namespace zvm
} // namespace xq
} // namespace com
