#pragma once

#include "core/zvm/AVFactory.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

// The player's module factory (see AVFactory): holds the decision tables
// that map each pipeline role to a concrete class. Roles whose classes are
// not built yet make nothing: codecers and audio effects answer -1 with the
// holder empty, voices 305 and 308 likewise; renders outside the table answer
// 0 with the holder unchanged. Renders: 10 the pixel-buffer callback render,
// 100 the texture-out render (any media type), 6 with media type 0 the render
// that draws nothing; 3 (Metal) makes nothing yet.
//
// Ownership: counted (starts at 1); the player's option store takes the
// creator's reference.
class AVFactoryImpl : public AVFactory {
public:
    // The owner is the player (not counted). With an owner, the first
    // factory of the process runs the FFmpeg set-up (ff_onload); null makes
    // a factory that initialises nothing.
    explicit AVFactoryImpl(AVSource* owner);
    ~AVFactoryImpl() override;

    // Nothing to do: 0.
    int init() override;
    // A new GcdLooper.
    yqbkit::RefPtr<AVLooper2> createLooper2() override;
    int createCodecer(int kind, AVSource* decoder, Light<AVCodecer>& out, int codecId, int flags) override;
    int createVoicer(int type, AVSource* outlet, Light<AVVoice>& out) override;
    int createRender(int mediaType, int renderType, AVSource* outlet, Light<AVRender>& out) override;
    int createAudioEffect(int effectType, AVSource* graph, Light<AVFilter>& out) override;

    AVSource* owner() const { return mOwner; }

private:
    AVSource* const mOwner;
};

}  // namespace player
}  // namespace zvm
}  // namespace xq
}  // namespace com
