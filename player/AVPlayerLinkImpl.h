#pragma once

namespace com {
namespace xq {
namespace zvm {
namespace player {

// Installs player control's side of AVPlayerLink for the process (once; later
// calls do nothing): the ABR callback tables, the player holder behind
// pointer key 909 (an AVPlayerHolder*).
void installPlayerLink();

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
