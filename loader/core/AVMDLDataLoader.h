#pragma once

// The loader's face towards the engine: one process-wide instance.
//
// This is the part the engine uses so far, and the instance does nothing:
// it gives no protocol table and starts nothing. The loader's own facade
// replaces it.

#include <utility>

namespace com {
namespace xq {
namespace zvm {
namespace dizozevaver {

class AVMDLDataLoader {
public:
    // The process-wide instance (made on first use).
    static AVMDLDataLoader* shareInstance();
    // Replaces the instance that shareInstance() gives (not owned; null:
    // back to the process's own). For tests.
    static void setShareInstanceForTesting(AVMDLDataLoader* instance);

    AVMDLDataLoader() = default;
    virtual ~AVMDLDataLoader() = default;
    AVMDLDataLoader(const AVMDLDataLoader&) = delete;
    AVMDLDataLoader& operator=(const AVMDLDataLoader&) = delete;

    virtual void start();
    virtual void close();
    // The protocol table of the player's mdl protocol (first), null when
    // there is none.
    virtual std::pair<void*, void*> getMdlProtocolHandle();
};

} // namespace dizozevaver
} // namespace zvm
} // namespace xq
} // namespace com
