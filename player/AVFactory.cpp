#include "player/AVFactoryImpl.h"

#include "core/utils/AVDnsResolver.h"
#include "core/zvm/AVCodecer.h"
#include "core/zvm/AVFilter.h"
#include "core/zvm/AVRender.h"
#include "core/zvm/AVSource.h"
#include "core/zvm/GcdLooper.h"
#include "platform/ffext/FFOnload.h"
#include "player/video/APCVPixelBufferRender.h"
#include "player/video/APOutRender.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

AVFactoryImpl::AVFactoryImpl(AVSource* owner) : mOwner(owner) {
    if (owner == nullptr) return;
    zvplatform::ffext::ff_onload(&utils::av_getaddrinfo_a_start, &utils::av_getaddrinfo_a_result,
                                  &utils::av_getaddrinfo_a_free);
}

AVFactoryImpl::~AVFactoryImpl() = default;

int AVFactoryImpl::init() { return 0; }

yqbkit::RefPtr<AVLooper2> AVFactoryImpl::createLooper2() {
    return yqbkit::RefPtr<AVLooper2>::makeNew<GcdLooper>();
}

// No codec engine class exists yet: every kind is outside the table.
int AVFactoryImpl::createCodecer(int /*kind*/, AVSource* /*decoder*/, Light<AVCodecer>& out, int /*codecId*/,
                                 int /*flags*/) {
    out.reset();
    return -1;
}

// No voice class exists yet: every type is outside the table. (Nor can a
// holder hold a voice yet, so out is empty already.)
int AVFactoryImpl::createVoicer(int /*type*/, AVSource* /*outlet*/, Light<AVVoice>& /*out*/) { return -1; }

// A new render replaces the held one; when nothing is made the holder keeps
// what it held. The hand-off renders are made without parent: the outlet
// attaches itself.
int AVFactoryImpl::createRender(int mediaType, int renderType, AVSource* /*outlet*/, Light<AVRender>& out) {
    switch (renderType) {
    case 10:
        out = Light<AVRender>::makeNew<APCVPixelBufferRender>();
        break;
    case 100:
        out = Light<AVRender>::makeNew<APOutRender>();
        break;
    case 6:
        // The render that draws nothing (AVDummyRender) is not in this tree
        // yet: refuse rather than pretend a render was made.
        if (mediaType == 0) return -1;
        break;
    default:
        // 3 (Metal) makes nothing until the Metal render exists; any other
        // type is outside the table.
        break;
    }
    return 0;
}

// No loudness factory is registered yet: nothing is made.
int AVFactoryImpl::createAudioEffect(int /*effectType*/, AVSource* /*graph*/, Light<AVFilter>& out) {
    out.reset();
    return -1;
}

}  // namespace player
}  // namespace zvm
}  // namespace xq
}  // namespace com
