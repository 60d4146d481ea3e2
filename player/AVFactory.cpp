#include "core/zvm/AVFactory.h"

#include "core/utils/AVDnsResolver.h"
#include "core/zvm/AVSource.h"
#include "core/zvm/GcdLooper.h"
#include "platform/ffext/FFOnload.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

AVFactory::AVFactory(AVSource* owner) : mOwner(owner) {
    if (owner == nullptr) return;
    zvplatform::ffext::ff_onload(&utils::av_getaddrinfo_a_start, &utils::av_getaddrinfo_a_result,
                                  &utils::av_getaddrinfo_a_free);
}

AVFactory::~AVFactory() = default;

int AVFactory::init() { return 0; }

yqbkit::RefPtr<AVLooper2> AVFactory::createLooper2() {
    return yqbkit::RefPtr<AVLooper2>::makeNew<GcdLooper>();
}

}  // namespace player
}  // namespace zvm
}  // namespace xq
}  // namespace com
