/*
 * Keeps one process-wide atomic flag that marks the application as terminating; the functions
 * below set, read and clear it without a lock.
 */
#include "core/zvm/ZVAVPlayerLifeCycle.h"

#include <atomic>

#include "core/utils/AVLogger.h"

namespace com {
namespace xq {
namespace zvm {

namespace {

std::atomic<bool>& terminalFlag() {
    static std::atomic<bool> flag{false};
    return flag;
}

} // namespace

void ZVAVPlayerLifeCycle::willTerminate() {
    // Stored before logging, so other threads can see the notice without waiting for the logger.
    terminalFlag().store(true);
    av_logger_cprintf(0x3000000, "didi", nullptr, "ZVAVPlayerLifeCycle", "+[ZVAVPlayerLifeCycle willTerminate]", 16,
                      "ZVAVPlayerLifeCycle terminal");
}

bool ZVAVPlayerLifeCycle::isTerminal() {
    return terminalFlag().load();
}

namespace detail {

void resetPlayerLifeCycle() {
    terminalFlag().store(false);
}

} // namespace detail

} // namespace zvm
} // namespace xq
} // namespace com
