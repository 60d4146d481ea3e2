#include "player/AVFactoryImpl.h"

#include "core/utils/AVDnsResolver.h"
#include "core/zvm/AVCodecer.h"
#include "core/zvm/AVFilter.h"
#include "core/zvm/AVRender.h"
#include "core/zvm/AVSource.h"
#include "core/zvm/GcdLooper.h"
#include "core/zvm/AVDummyRender.h"
#include "player/AVPlayerHolder.h"
#include "player/audio/ALVoice.h"
#include "player/audio/AUVoice.h"
#include "player/audio/AVDummyVoice.h"
#include "player/audio/AVExternVoice.h"
#include "player/formats/FFmpegInit.h"
#include "player/video/APCVPixelBufferRender.h"
#include "player/video/APOutRender.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace {

// The loader bridge's view of the outside module's context.
bool scValueQuery(const char* fileKey, int key, int64_t value, int64_t* out) {
    ondrix::zvplayer::ISCContext* context = getSCContext();
    if (!context) return false;
    *out = context->queryValue(fileKey, key, value);
    return true;
}

} // namespace

AVFactoryImpl::AVFactoryImpl(AVSource* owner) : mOwner(owner) {
    if (owner == nullptr) return;
    ffmpeg::ff_onload(&utils::av_getaddrinfo_a_start, &utils::av_getaddrinfo_a_result, &utils::av_getaddrinfo_a_free,
                      nullptr, nullptr, nullptr, nullptr);
    ffmpeg::ff_onload_mdl_info_context(ffmpeg::getMDLInfoCallbackContext());
    ffmpeg::setSCValueQuery(&scValueQuery);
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

// Voice types (the outlet's option 214). The AudioQueue (305) and audio-graph
// (308) voices are not built yet: like every other type they make nothing.
int AVFactoryImpl::createVoicer(int type, AVSource* outlet, Light<AVVoice>& out) {
    out.reset();
    switch (type) {
    case kVoiceOpenAL:
        out = Light<AVVoice>::makeNew<ALVoice>(outlet);
        return 0;
    case kVoiceAudioUnit:
        out = Light<AVVoice>::makeNew<AUVoice>(outlet);
        return 0;
    case kVoiceDummy:
        out = Light<AVVoice>::makeNew<AVDummyVoice>(outlet);
        return 0;
    case kVoiceExtern:
        out = Light<AVVoice>::makeNew<AVExternVoice>(outlet);
        return 0;
    default:
        return -1;
    }
}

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
        if (mediaType == 0) out = Light<AVRender>::makeNew<AVDummyRender>();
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
