/*
 * Makes the concrete codecers, voices, renders and audio filters the pipeline asks for, and hooks
 * the player's callbacks into the FFmpeg layer when a factory with an owner is built. A create
 * call picks a class from its type number, from options of the owner or from the asking module's
 * configuration, and puts the result in the caller's holder. For codecers and audio effects the
 * choice is split from the making, which goes through the virtual makeCodecer and makeLoudness.
 * Holders are emptied first except in createRender.
 */
#include "player/AVFactoryImpl.h"

#include "core/utils/AVDnsResolver.h"
#include "core/utils/AVLogger.h"
#include "core/zvm/AVCodecer.h"
#include "core/zvm/AVConfig.h"
#include "core/zvm/FFioCallback.h"
#include "core/zvm/AVFilter.h"
#include "core/zvm/AVRender.h"
#include "core/zvm/AVSource.h"
#include "core/zvm/GcdLooper.h"
#include "core/zvm/AVDummyRender.h"
#include "player/AVAbrTables.h"
#include "player/AVPlayerHolder.h"
#include "player/audio/AGVoice.h"
#include "player/audio/ALVoice.h"
#include "player/audio/AQVoice.h"
#include "player/codec/AVVCodecerEx.h"
#include "player/codec/AtbCodec.h"
#include "player/codec/FFACodecer.h"
#include "player/codec/FFVCodecer.h"
#include "player/codec/VtbCodec.h"
#include "player/audio/AUVoice.h"
#include "player/audio/AVDummyVoice.h"
#include "player/audio/AVExternVoice.h"
#include "player/audio/LoudnessFilter.h"
#include "player/codec/AVSEIParser.h"
#include "player/formats/FFmpegInit.h"
#include "player/video/APCVPixelBufferRender.h"
#include "player/video/APOutRender.h"
#include "player/video/MetalRender.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace {

const char* const kTag = "didi";
const char* const kFile = "AVFactory.cpp";

// The loader bridge's view of the outside module's context.
bool scValueQuery(const char* fileKey, int key, int64_t value, int64_t* out) {
    // The context is fetched on each query, not kept from registration. Without one the answer is
    // false and *out stays untouched.
    ondrix::zvplayer::ISCContext* context = getSCContext();
    if (!context) return false;
    *out = context->queryValue(fileKey, key, value);
    return true;
}

// The FFmpeg layer's network events go to the player's static entries.
void saveIp(long opaque, const char* ip, int index) { FFioCallback::sSaveIpCallBack(opaque, ip, index); }
void socketLog(long opaque, int type, int flag) { FFioCallback::sSocketLogCallback(opaque, type, flag); }
void ioRead(long opaque, int type, int bytes) { FFioCallback::sNetworkIOReadCallback(opaque, type, bytes); }
void networkInfo(long opaque, int type, int64_t value, const char* text) {
    FFioCallback::sNetworkInfoCallBack(opaque, type, value, text);
}
// This set carries its handle as uint64_t where the set above uses long, so the two kinds of
// function pointer cannot stand in for each other.
void saveIpVesnix(uint64_t opaque, const char* ip, int index) {
    FFioCallback::sSaveIpCallBack_vesnix(opaque, ip, index);
}
void socketLogVesnix(uint64_t opaque, int type, int flag) { FFioCallback::sSocketLogCallback_vesnix(opaque, type, flag); }
void ioReadVesnix(uint64_t opaque, int type, int bytes) {
    FFioCallback::sNetworkIOReadCallback_vesnix(opaque, type, bytes);
}
void networkInfoVesnix(uint64_t opaque, int type, int64_t value, const char* text) {
    FFioCallback::sNetworkInfoCallBack_vesnix(opaque, type, value, text);
}

// Value of the module's configuration (its object 179).
int configInt(AVSource* module, int key, int defaultValue) {
    // A null module gives the default, which is why createCodecer may ask with a null decoder.
    if (module == nullptr) return defaultValue;
    yqbkit::RefDyn<AVConfig> config;
    // Both tests are needed: AVBasePlayer::getRefDyn returns 0 for 179 without looking at whether
    // it holds a configuration.
    if (module->getRefDyn(179, config) != 0 || !config) return defaultValue;
    return config->getIntValue(key, defaultValue);
}

} // namespace

AVFactoryImpl::AVFactoryImpl(AVSource* owner) : mOwner(owner) {
    if (owner == nullptr) return;
    // None of these functions is bound to this factory; the events carry an opaque handle instead.
    // The name lookup is passed as a start, result and free trio.
    ffmpeg::ff_onload(&utils::av_getaddrinfo_a_start, &utils::av_getaddrinfo_a_result, &utils::av_getaddrinfo_a_free,
                      &saveIp, &socketLog, &ioRead, &networkInfo);
    ffmpeg::ff_vesnix_onload(&saveIpVesnix, &socketLogVesnix, &ioReadVesnix, &networkInfoVesnix);
    ffmpeg::ff_onload_mdl_info_context(ffmpeg::getMDLInfoCallbackContext());
    ffmpeg::setSCValueQuery(&scValueQuery);
    setAbrSeiParser(&AVSEIParser::parse);
}

AVFactoryImpl::~AVFactoryImpl() { ffmpeg::ff_unload(); }

int AVFactoryImpl::init() { return 0; }

yqbkit::RefPtr<AVLooper2> AVFactoryImpl::createLooper2() {
    return yqbkit::RefPtr<AVLooper2>::makeNew<GcdLooper>();
}

int AVFactoryImpl::createCodecer(int kind, AVSource* decoder, Light<AVCodecer>& out, int codecId, int flags) {
    out.reset();
    // Only bit 0 counts: flags 3 forces software, flags 2 does not.
    const bool forceSoftware = (flags & 1) != 0;
    CodecEngine engine;
    bool seiWrap = false;
    if (kind == 1) {
        // The configuration is tested last, so it is read only for codec id 2 without forced
        // software.
        const bool platform = !forceSoftware && codecId == 2 && configInt(decoder, 42002, 0) != 0;
        engine = platform ? CodecEngine::kPlatformAudio : CodecEngine::kFFAudio;
    } else if (kind == 0) {
        // Without an owner both options read -1, which means software decoding and no SEI
        // wrapping.
        const int hardware = mOwner ? mOwner->getIntValue(25002, -1) : -1;
        const int sei = mOwner ? mOwner->getIntValue(25017, -1) : -1;
        av_logger_cprintf(AV_LOG_LEVEL_INFO, kTag, this, kFile, __func__, __LINE__, "isHWDecode enable %d", hardware);
        // Clearing bit 0x10 folds two ids into one test: 49 & ~16 is 33, and 33 stays 33.
        const bool software = (codecId & ~0x10) == 33 || forceSoftware || hardware != 1;
        engine = software ? CodecEngine::kFFVideo : CodecEngine::kHardwareVideo;
        seiWrap = sei >= 1;
    } else {
        return -1;
    }
    // A null decoder gives owner id -1. The result stays local until it is checked, so a failure
    // leaves the caller's holder empty.
    Light<AVCodecer> codecer = makeCodecer(engine, seiWrap, decoder ? decoder->ownerId() : -1, codecId);
    if (!codecer) {
        av_logger_cprintf(AV_LOG_LEVEL_ERROR, kTag, this, kFile, __func__, __LINE__,
                          "codecer %d not available, kind:%d, codecId:%d", static_cast<int>(engine), kind, codecId);
        return -1;
    }
    out = codecer;
    out->addSource(decoder);
    return 0;
}

namespace {

// A video codecer that also hands the stream's SEI messages on.
template <class Engine>
Light<AVCodecer> makeSeiCodecer(int codecId, int ownerId) {
    // The order flips here: this helper takes the codec id first, while makeNew gets the owner id.
    // Both are ints, so a mix-up would still compile.
    Light<AVVCodecerEx<Engine>> codecer = Light<AVVCodecerEx<Engine>>::makeNew(ownerId);
    codecer->setCodecId(codecId);
    return Light<AVCodecer>(codecer.get());
}

}  // namespace

Light<AVCodecer> AVFactoryImpl::makeCodecer(CodecEngine engine, bool seiWrap, int ownerId, int codecId) {
    // seiWrap matters only for the two video engines. The wrapper is built on the same engine
    // class that would be made unwrapped, so wrapping does not change the choice between hardware
    // and software.
    switch (engine) {
    case CodecEngine::kHardwareVideo:
        if (seiWrap) return makeSeiCodecer<VtbCodec>(codecId, ownerId);
        return Light<AVCodecer>::makeNew<VtbCodec>(ownerId);
    case CodecEngine::kPlatformAudio:
        return Light<AVCodecer>::makeNew<AtbCodec>(ownerId);
    case CodecEngine::kFFVideo:
        if (seiWrap) return makeSeiCodecer<FFVCodecer>(codecId, ownerId);
        return Light<AVCodecer>::makeNew<FFVCodecer>(ownerId);
    case CodecEngine::kFFAudio:
        return Light<AVCodecer>::makeNew<FFACodecer>(ownerId);
    }
    // Reached only by a value outside the four engines; the empty holder makes createCodecer log
    // and return -1.
    return Light<AVCodecer>();
}

// Voice types (the outlet's option 214); any other type makes nothing.
int AVFactoryImpl::createVoicer(int type, AVSource* outlet, Light<AVVoice>& out) {
    // Emptied before the choice, so an unknown type leaves no old voice behind along with its -1.
    out.reset();
    switch (type) {
    case kVoiceOpenAL:
        out = Light<AVVoice>::makeNew<ALVoice>(outlet);
        return 0;
    case kVoiceAudioQueue:
        out = Light<AVVoice>::makeNew<AQVoice>(outlet);
        return 0;
    case kVoiceAudioGraph:
        out = Light<AVVoice>::makeNew<AGVoice>(outlet);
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
// attaches itself; the Metal renders are made with the outlet as parent.
int AVFactoryImpl::createRender(int mediaType, int renderType, AVSource* outlet, Light<AVRender>& out) {
    // The result is 0 even when nothing was made, and an old render may still be in the holder, so
    // the return value does not tell whether a new one exists.
    switch (renderType) {
    case 3:
        if (configInt(outlet, 42881, 0) == 2) {
            out = Light<AVRender>::makeNew<DualMetalRender>(outlet);
        } else {
            out = Light<AVRender>::makeNew<MetalRender>(outlet);
        }
        break;
    case 10:
        out = Light<AVRender>::makeNew<APCVPixelBufferRender>();
        break;
    case 100:
        out = Light<AVRender>::makeNew<APOutRender>();
        break;
    case 6:
        // The one case where mediaType counts; for another media type the holder keeps its
        // content.
        if (mediaType == 0) out = Light<AVRender>::makeNew<AVDummyRender>();
        break;
    default:
        // Any other type is outside the table.
        break;
    }
    return 0;
}

int AVFactoryImpl::loudnessFactoryType(int effectType) {
    // Indexed by effect type, so the length and the bound 10 below must change together. Effect 4
    // gives 5, effect 7 gives 3, effect 11 gives 0.
    static const int kTable[] = {1, 2, 2, 2, 5, 2, 2, 3, 4, 4, 4};
    if (effectType < 0 || effectType > 10) return 0;
    return kTable[effectType];
}

int AVFactoryImpl::createAudioEffect(int effectType, AVSource* graph, Light<AVFilter>& out) {
    out.reset();
    // Both numbers go along because effects share factory types: 1, 2, 3, 5 and 6 map to 2, and
    // only effectType still tells them apart.
    Light<AVFilter> filter = makeLoudness(loudnessFactoryType(effectType), graph, effectType);
    if (!filter) return -1;
    out = filter;
    av_logger_cprintf(AV_LOG_LEVEL_INFO, kTag, this, kFile, __func__, __LINE__, "ae:%p, type:%d",
                      static_cast<void*>(filter.get()), effectType);
    return 0;
}

Light<AVFilter> AVFactoryImpl::makeLoudness(int factoryType, AVSource* graph, int effectType) {
    // The cast is unchecked; loudnessFactoryType yields only 0 to 5.
    Light<LoudnessFilter> filter =
        LoudnessRegistry::createLoudness(static_cast<LoudnessFactory::Type>(factoryType), graph, effectType);
    return Light<AVFilter>(filter.get());
}

}  // namespace player
}  // namespace zvm
}  // namespace xq
}  // namespace com
