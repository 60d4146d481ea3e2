#pragma once

#include "core/yqbkit/BaseRef.h"
#include "core/yqbkit/RefPtr.h"
#include "core/zvm/Light.h"

namespace com {
namespace xq {
namespace zvm {

class AVCodecer;
class AVFilter;
class AVLooper2;
class AVRender;
class AVSource;

namespace player {

class AVVoice;

// The player's module factory: decides which class implements a pipeline
// role. Each player makes one and keeps it in its option store as object
// 224. Every creation fills the caller's holder; the caller owns the object.
//
// Ownership: counted through the base kit's BaseRef (starts at 1, owned by
// its creator).
class AVFactory : public yqbkit::BaseRef {
public:
    // The owner is the player (not counted). With an owner, the first
    // factory of the process runs the FFmpeg set-up (ff_onload); null makes
    // a factory that initialises nothing.
    explicit AVFactory(AVSource* owner);
    ~AVFactory() override;

    AVFactory(const AVFactory&) = delete;
    AVFactory& operator=(const AVFactory&) = delete;

    // Nothing to do: 0.
    int init();
    // A new dispatch-queue looper (GcdLooper), not yet open.
    yqbkit::RefPtr<AVLooper2> createLooper2();
    int createCodecer(int kind, AVSource* decoder, Light<AVCodecer>& out, int codecId, int flags);
    int createVoicer(int type, AVSource* outlet, Light<AVVoice>& out);
    int createRender(int mediaType, int renderType, AVSource* outlet, Light<AVRender>& out);
    int createAudioEffect(int effectType, AVSource* graph, Light<AVFilter>& out);

    AVSource* owner() const { return mOwner; }

private:
    AVSource* const mOwner;
};

}  // namespace player
}  // namespace zvm
}  // namespace xq
}  // namespace com
