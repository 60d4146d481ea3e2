#include "core/zvm/AVFactory.h"

#include "core/utils/AVDnsResolver.h"
#include "core/zvm/AVSource.h"
#include "core/zvm/GcdLooper.h"
#include "player/AVAbrTables.h"
#include "player/AVPlayerHolder.h"
#include "player/codec/AVSEIParser.h"
#include "player/formats/FFmpegInit.h"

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

AVFactory::AVFactory(AVSource* owner) : mOwner(owner) {
    if (owner == nullptr) return;
    ffmpeg::ff_onload(&utils::av_getaddrinfo_a_start, &utils::av_getaddrinfo_a_result, &utils::av_getaddrinfo_a_free,
                      nullptr, nullptr, nullptr, nullptr);
    ffmpeg::ff_onload_mdl_info_context(ffmpeg::getMDLInfoCallbackContext());
    ffmpeg::setSCValueQuery(&scValueQuery);
    setAbrSeiParser(&AVSEIParser::parse);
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
