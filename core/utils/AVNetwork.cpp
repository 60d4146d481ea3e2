#include "core/utils/AVNetwork.h"

namespace com {
namespace xq {
namespace zvm {
namespace utils {

bool AVNetwork::isWifi(const yqbkit::RefPtr<AVOsWrapper>&) { return true; }

int AVNetwork::getNetworkType(const yqbkit::RefPtr<AVOsWrapper>&) { return 3; }

} // namespace utils
} // namespace zvm
} // namespace xq
} // namespace com
