#include "core/zvm/FFioCallback.h"

namespace com {
namespace xq {
namespace zvm {

namespace {
char gInvalidMarker;
} // namespace

FFioCallback::~FFioCallback() = default;

void* FFioCallback::magicInvalid() { return &gInvalidMarker; }

} // namespace zvm
} // namespace xq
} // namespace com
