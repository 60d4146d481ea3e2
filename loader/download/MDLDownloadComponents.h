#pragma once

// The download subsystem's components for the loader's singletons holder.

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

// Hands the network manager's and the socket-training centre's creators to
// the singletons holder; call it before the holder exists. False once it exists.
bool installNetworkComponents();

// Hands every creator of the download subsystem to the singletons holder:
// the network manager's, the socket-training centre's and the task factory's.
// Call it before the holder exists. False once it exists.
bool installDownloadComponents();

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
