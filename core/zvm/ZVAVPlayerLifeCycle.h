#pragma once

namespace com {
namespace xq {
namespace zvm {

// The application's termination notice. Once the host has called
// willTerminate, the flag stays set for the life of the process and audio
// voices refuse to open. Both operations are safe from any thread.
class ZVAVPlayerLifeCycle {
public:
    ZVAVPlayerLifeCycle() = delete;

    // Sets the flag, then logs the notice.
    static void willTerminate();
    static bool isTerminal();
};

namespace detail {
// Clears the flag again; for tests only.
void resetPlayerLifeCycle();
} // namespace detail

} // namespace zvm
} // namespace xq
} // namespace com
