#pragma once

#include "core/zvm/AVFactory.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

// The player's module factory (see AVFactory): holds the decision tables
// that map each pipeline role to a concrete class.
//
// Codecers (kind 0 video, 1 audio): audio takes the platform AAC codecer
// for AAC (id 2) with configuration 42002 of the decoder unless software is
// forced (flags bit 0), else the FFmpeg one; video takes the FFmpeg codecer
// for PexaVC2 and VVC (ids 33 and 49), when forced, or unless option 25002
// is exactly 1, else the hardware one; option 25017 >= 1 wraps a video
// codecer for SEI extraction. Renders: 10 the pixel-buffer callback render,
// 100 the texture-out render (any media type), 6 with media type 0 the
// render that draws nothing; 3 (Metal) makes nothing yet. Audio effects: the
// effect type maps to a loudness factory type (loudnessFactoryType), and the
// filter comes from the loudness registry, which is empty unless a host
// installed a factory.
//
// The classes are made through makeCodecer and makeLoudness, which a test
// may replace to see the decisions.
//
// Ownership: counted (starts at 1); the player's option store takes the
// creator's reference.
class AVFactoryImpl : public AVFactory {
public:
    // The codecers of the table.
    enum class CodecEngine { kFFVideo, kFFAudio, kHardwareVideo, kPlatformAudio };

    // The owner is the player (not counted). With an owner the FFmpeg layer
    // is set up (once per process) and the live-stream callbacks and the
    // loader information context are registered (on every construction);
    // null makes a factory that initialises nothing.
    explicit AVFactoryImpl(AVSource* owner);
    ~AVFactoryImpl() override;

    // Nothing to do: 0.
    int init() override;
    // A new GcdLooper.
    yqbkit::RefPtr<AVLooper2> createLooper2() override;
    // The holder is emptied first; the new codecer gets the decoder's owner
    // id and the decoder as its value parent. -1 for another kind, or when
    // the chosen codecer is not available.
    int createCodecer(int kind, AVSource* decoder, Light<AVCodecer>& out, int codecId, int flags) override;
    int createVoicer(int type, AVSource* outlet, Light<AVVoice>& out) override;
    int createRender(int mediaType, int renderType, AVSource* outlet, Light<AVRender>& out) override;
    int createAudioEffect(int effectType, AVSource* graph, Light<AVFilter>& out) override;

    // Effect types 0..10 map to 1, 2, 2, 2, 5, 2, 2, 3, 4, 4, 4; others to 0.
    static int loudnessFactoryType(int effectType);

    AVSource* owner() const { return mOwner; }

protected:
    // The codecer, wrapped for SEI extraction when seiWrap (video only);
    // null when its class is not available.
    virtual Light<AVCodecer> makeCodecer(CodecEngine engine, bool seiWrap, int ownerId, int codecId);
    // LoudnessRegistry's filter; null for factory type 0 or without a
    // factory.
    virtual Light<AVFilter> makeLoudness(int factoryType, AVSource* graph, int effectType);

private:
    AVSource* const mOwner;
};

}  // namespace player
}  // namespace zvm
}  // namespace xq
}  // namespace com
