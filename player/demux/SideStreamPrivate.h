#pragma once

// Shared by the subtitle and mask stages and their streams only.

#include <cstdint>
#include <string>

#include "core/utils/AVLogger.h"
#include "core/zvm/FFioCallback.h"

struct AVDictionary;

// The side stages' log lines: "<object,file,function,line>text" under tag
// "didi"; each source file names itself in kLogFile.
#define SIDE_LOG(level, ...) av_logger_cprintf(level, "didi", this, kLogFile, __func__, __LINE__, __VA_ARGS__)
#define SIDE_LOGI(...) SIDE_LOG(AV_LOG_LEVEL_INFO, __VA_ARGS__)
#define SIDE_LOGW(...) SIDE_LOG(AV_LOG_LEVEL_WARN, __VA_ARGS__)
#define SIDE_LOGE(...) SIDE_LOG(AV_LOG_LEVEL_ERROR, __VA_ARGS__)

namespace com {
namespace xq {
namespace zvm {

class AVSource;

namespace player {
namespace side {

// The build version the side streams put into their user agents.
constexpr const char* kPlayerVersion = "2.10.42.12-xcframework";
// The "user_flag" option of every side-stream open.
constexpr int kUserFlag = 0x9fff;
// The end-of-input result of the player's reads.
constexpr int kEndOfStream = 268435455;

int64_t monotonicMs();
int64_t wallClockMs();

// Values asked of `source`'s parent chain (the source itself answers first).
int intOf(const AVSource& source, int key, int defaultValue);
std::string stringOf(const AVSource& source, int key);
int stateOf(const AVSource* source);

// An address as a decimal text (the FFmpeg layer's pointer options).
std::string addressText(const void* address);
// An FFmpeg error code's text.
std::string errorText(int code);
// Whether an FFmpeg error is an HTTP status error (4xx or 5xx).
bool isHttpError(int code);

// The player's log context copy kept by a side stage: the player's pair of
// words (notification wrapper and network-event object), or two nulls; with
// configuration 49035 equal to 3 the second word is the invalid marker, so
// that network events raised under the stage reach no player.
void copyLogContext(const AVSource& stage, int config49035, IoOpaque& out);

} // namespace side
} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
