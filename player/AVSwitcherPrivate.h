#pragma once

// Shared by the switcher's two source files; not part of its interface.

#include <cstdint>

#include "core/utils/AVLogger.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {
namespace switcher {

constexpr const char* kTag = "didi";
constexpr const char* kFile = "av_switcher";

// No decision is made this long after the stream was opened.
constexpr int64_t kSettleTimeMs = 4000;

inline long long ll(int64_t v) { return static_cast<long long>(v); }

} // namespace switcher
} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com

#define SWITCHER_LOG(...)                                                                                     \
    av_logger_cprintf(AV_LOG_LEVEL_INFO, ::com::xq::zvm::player::switcher::kTag, this,                        \
                      ::com::xq::zvm::player::switcher::kFile, __func__, __LINE__, __VA_ARGS__)
#define SWITCHER_LOG_AS(function, ...)                                                                        \
    av_logger_cprintf(AV_LOG_LEVEL_INFO, ::com::xq::zvm::player::switcher::kTag, this,                        \
                      ::com::xq::zvm::player::switcher::kFile, function, __LINE__, __VA_ARGS__)
