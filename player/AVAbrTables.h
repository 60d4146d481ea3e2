#pragma once

#include <cstdint>
#include <list>
#include <string>

#include <json/json.h>

#include "core/yqbkit/RefPtr.h"
#include "core/zvm/AVHostCallbacks.h"
#include "player/PlayerTraits.h"

struct AVStream;
struct AVPacket;

namespace com {
namespace xq {
namespace zvm {

class AVBuffer;
class AVOsWrapper;

namespace player {

// Bitrate callback tables of the adaptive demuxers.
//
// A demuxer receives the address of one table (FFmpeg option "abr", the
// address as unsigned decimal text, see abrOptionText) and an opaque 64-bit
// handle, and calls the entries from its own threads. The handle is the
// address of the player's context record (pointer key 177); the record's
// first word points to the player's AVOsWrapper, whose player box holds a
// counted reference to the owning player under the box's mutex.
//
// Every entry that takes the handle resolves the player the same way: a null
// handle or a null first word ends the call at once; otherwise a counted
// reference to the player is taken under the box's mutex and kept for the
// whole call. A player that is gone, is not a DADuvuda, is closed (state 0)
// or is closing is not touched: bitrate entries answer -1, the others do
// nothing. The context record and the wrapper must outlive the demuxer; the
// player itself may go at any time.
//
// Player keys are read and written through the player's locked accessors.
// The player's ABR mutex (a yqbkit::Mutex under pointer key 682) serialises
// one player's sequences of switcher calls; lock order: ABR mutex, then the
// process-wide switcher. Host functions (strategy, receivers, live strategy
// parameters, decision record) are never called while it is held.

// Live strategy members read from the player's live strategy parameters.
constexpr char PROBE_BANDWIDTH[] = "live_strategy_probe_bandwidth";
constexpr char PREDICT_BITRATE[] = "live_strategy_predict_bitrate";

// Current bitrate in the low 32 bits, predicted bitrate in the high 32 bits.
using AbrInfo = uint64_t;
inline AbrInfo makeAbrInfo(int current, int predicted) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(predicted)) << 32) | static_cast<uint32_t>(current);
}
inline int abrInfoCurrent(AbrInfo info) { return static_cast<int32_t>(static_cast<uint32_t>(info)); }
inline int abrInfoPredicted(AbrInfo info) { return static_cast<int32_t>(static_cast<uint32_t>(info >> 32)); }

// The live demuxer's decision record.
struct liveAbrResult_t {
    int bitrate;
    int flag; // 1: switch now, also outside a key frame
};

// The live demuxer's report of a performed switch; passed through unread.
struct DREVOSwitchInfo_t {
    int32_t identifier;
    int32_t switch_count;
    char source_resolution[16];
    int32_t source_bitrate;
    char target_resolution[16];
    int32_t target_bitrate;
    int32_t result;
    uint8_t reserved[12];
    int64_t switch_cost;
    int64_t close_io_cost;
    int64_t find_stream_info_cost;
    int64_t video_pts_gap;
};

// The on-demand bitrate strategy held (not owned) under pointer key 507.
// It receives the demuxer's probe input and may fill "bitrate" and "state".
// The on-demand strategy under player pointer key 507: `in` is the
// demuxer's probe plus "download_speed", the player's measured network
// download speed (bytes per second, 0 without a measurement).
class AbrStrategy {
public:
    virtual ~AbrStrategy();
    virtual void probeBitrateByJsonParams(const Json::Value& in, Json::Value& out) = 0;
};

// Host function under pointer key 1052: the live strategy parameters (a JSON
// object text) for a name.
using LiveStrategyFunction = std::string (*)(yqbkit::RefPtr<AVOsWrapper>& wrapper, const char* name);
// Host function under pointer key 987: one ABR decision record, with the ms
// since the stream's open time.
using AbrDecisionFunction = void (*)(yqbkit::RefPtr<AVOsWrapper>& wrapper, int64_t sinceOpenMs, const char* text);

// The SEI extraction step of dummyTryNotifyAlgoSei: (data, size, pts, hevc
// family, vvc, collect all, Annex-B, out). *out receives a heap list of new
// buffers or null; the caller owns both. Process-wide; every player's
// factory installs AVSEIParser::parse. Without one no SEI is handed on.
using SeiParseFunction = bool (*)(const unsigned char* data, unsigned long size, int64_t pts, bool hevc, bool vvc,
                                  bool collectAll, bool annexB, std::list<AVBuffer*>** out);
void setAbrSeiParser(SeiParseFunction parse);

struct AbrTable {
    int (*probeBitrate)(uint64_t handle, int bitrate);
    void (*updateInfo)(int* values, int count);
    void (*bitratePredicted)(uint64_t handle, int bitrate);
    void (*probeBitrateByJsonParams)(uint64_t handle, const Json::Value& in, Json::Value& out);
};

struct LiveAbrTable {
    int (*probeBitrate)(uint64_t handle, const AVStream* stream, const AVPacket* packet, int current, int* outValue,
                        char** outParams);
    int (*probeStartupBitrate)(uint64_t handle, int current);
    void (*updateInfo)(uint64_t handle, int* bitrates, int count, int segmentMs);
    void (*getPredictedBitrate)(uint64_t handle, const AVStream* stream, const AVPacket* packet, int current,
                                int ignored, int64_t timeMs, liveAbrResult_t* result);
    void (*switchDidPerform)(uint64_t handle, DREVOSwitchInfo_t* info);
    void (*notifyAlgoSei)(uint64_t handle, const AVStream* stream, const AVPacket* packet, int bitrate);
};

// The three tables (static storage, never null).
const AbrTable* get_abr();
const LiveAbrTable* get_live_abr();
const LiveAbrTable* get_live_abr_dummy();

// A table address as the demuxer option text: unsigned decimal.
std::string abrOptionText(const void* table);

// ---- on-demand entries ----
int probeBitrate(uint64_t handle, int bitrate);
void probeBitrateByJsonParams(uint64_t handle, const Json::Value& in, Json::Value& out);
void updateInfo(int* values, int count);
void bitratePredicted(uint64_t handle, int bitrate);

// ---- live entries ----
int liveProbeBitrate(uint64_t handle, const AVStream* stream, const AVPacket* packet, int current, int* outValue,
                     char** outParams);
int liveProbeStartupBitrate(uint64_t handle, int current);
int liveDetectNetworks(uint64_t handle, int current, int state);
void liveUpdateInfo(uint64_t handle, int* bitrates, int count, int segmentMs);
void liveGetPredictedBitrate(uint64_t handle, const AVStream* stream, const AVPacket* packet, int current, int ignored,
                             int64_t timeMs, liveAbrResult_t* result);
void liveSwitchDidPerformCallback(uint64_t handle, DREVOSwitchInfo_t* info);

// ---- dummy live entries ----
int dummyProbeBitrate(uint64_t handle, const AVStream* stream, const AVPacket* packet, int current, int* outValue,
                      char** outParams);
int dummyProbeStartupBitrate(uint64_t handle, int current);
void dummyUpdateInfo(uint64_t handle, int* bitrates, int count, int segmentMs);
void dummyGetPredictedBitrate(uint64_t handle, const AVStream* stream, const AVPacket* packet, int current,
                              int ignored, int64_t timeMs, liveAbrResult_t* result);
void dummyTryNotifyAlgoSei(uint64_t handle, const AVStream* stream, const AVPacket* packet, int bitrate);

// ---- decisions and statistics ----
// Live decision (all live probes); -1 when the player cannot be reached.
int _abrPredictBitrate(uint64_t handle, int current, int state, int switchMode, int startup);
// Running means of on-demand (updateAbrInfo) and live (liveUpdateAbrInfo)
// decisions in player keys 330..342.
void updateAbrInfo(uint64_t handle, AbrInfo info, float speed);
void liveUpdateAbrInfo(uint64_t handle, AbrInfo info, float speed);

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
