#pragma once

// Shared by the formater's source files only.

#include <cstdint>

#include "core/utils/AVLogger.h"
#include "core/zvm/AVBuffer.h"

// The formater's log lines: "<object,file,function,line>text" under tag
// "didi"; each source file names itself in kLogFile. A scope trace logs at
// the scope's entry and exit with what was added to it.
#define FMT_LOG(level, ...) av_logger_cprintf(level, "didi", this, kLogFile, __func__, __LINE__, __VA_ARGS__)
#define FMT_LOGI(...) FMT_LOG(AV_LOG_LEVEL_INFO, __VA_ARGS__)
#define FMT_LOGW(...) FMT_LOG(AV_LOG_LEVEL_WARN, __VA_ARGS__)
#define FMT_LOGE(...) FMT_LOG(AV_LOG_LEVEL_ERROR, __VA_ARGS__)
#define FMT_SCOPE(name, ...)                                                                                   \
    com::xq::zvm::utils::ScopeTrackLog name(3, 0x28f0000, 0, reinterpret_cast<unsigned long long>(this), kLogFile, \
                                            __func__, __LINE__, __VA_ARGS__)

namespace com {
namespace xq {
namespace zvm {
namespace player {
namespace formater {

// Control codes and keys the formater writes or reads.
enum : int {
    kKeySlot = 3,
    kKeyStale = 202,
    kKeyEndCode = 191,
    kKeySerial = 96,
    kKeyCode = 98,
    kKeyMediaType = 2,
    kKeyCodecId = 5,
    kKeyPts = 67,
    kKeyDts = 68,
    kKeyFlags = 75,
    kKeyDuration = 76,
    kKeyPosition = 77,
    kKeyParamChange = 81,
    kKeyHint = 260,
    kKeySeekTime = 113,
    kKeySeekInCache = 115,
    kKeyInternalSeek = 353,
    kKeyStartTime = 25001,
    kKeyFlushFlag = 322,
    kKeyForceParameter = 1179,
    kKeySideData = 80,
    kKeySeekRelative = 114,
    kKeyInterrupt = 348,
    kKeySeekMode = 557,
    kKeyRefuseSeek = 559,
    kKeyLoopedCount = 344,
    kKeyTimeBase = 41,
    kKeyStreamDuration = 51,
    kKeyStartPts = 48,
    kKeySwitchBitrate = 108,
    kKeySwitchSlot = 109,
    kKeySwitchCacheTime = 110,
    kKeySwitchId = 933,
    kKeyRadioCode = 360,
};

enum : int {
    kCtlEndOfStream = 0,
    kCtlSeek = 1,
    kCtlSwitch = 2,
    kCtlFrameInfo = 7,
    kCtlSeeked = 8,
    kCtlBlank = 11,
    kCtlFlush = 12,
    kCtlParameters = 14,
    kCtlStartTime = 24,
    kCtlInterruptIo = 28,
    kCtlStopDirectly = 33,
    kCtlBufferingEnd = 16,
    kCtlBufferingStart = 26,
    kCtlBufferEndSeconds = 9,
    kCtlThreadPriority = 53,
    kCtlRadioMode = 31,
    kCtlContinueRead = 36,
    kCtlCloseIo = 62,
};

constexpr int64_t kNoTime = INT64_MIN;
// Serial of the packets a seek keeps for decoding only (not shown), and how
// far before the target audio is still decoded with player option 837.
constexpr int kPreRollSerial = -2;
constexpr int kAudioPreRollMs = 160;

inline bool isPacket(AVBuffer* b) { return b->bufType() == kBufferPacket; }
inline int controlCode(AVBuffer* b) { return b->getIntValue(kKeyCode, -1); }
inline bool isKeyFrame(AVBuffer* b) { return (b->getIntValue(kKeyFlags, 0) & 1) != 0; }
inline int64_t packetPts(AVBuffer* b) { return static_cast<int64_t>(b->getInt64Value(kKeyPts, 0)); }

} // namespace formater
} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
