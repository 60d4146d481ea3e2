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

// The player's module factory: the one place that decides which class
// implements a pipeline role. Each player keeps one in its option store as
// object 224; decoders, outlets and the audio graph fetch it from there, and
// the player asks it for a dispatch-queue looper. Every creation fills the
// caller's holder, which then owns the object; the factory keeps nothing of
// what it made.
//
// This is the interface the pipeline modules call. The player control
// library implements it (AVFactoryImpl, with the decision tables); a test
// puts a fake into a real pipeline by storing its own factory in the option
// store.
//
// Ownership: counted through the base kit's BaseRef (starts at 1, owned by
// its creator). Threads: called from the modules' threads; an implementation
// keeps no mutable state of its own.
class AVFactory : public yqbkit::BaseRef {
public:
    ~AVFactory() override = default;

    AVFactory(const AVFactory&) = delete;
    AVFactory& operator=(const AVFactory&) = delete;

    virtual int init() = 0;
    // A new dispatch-queue looper, not yet open.
    virtual yqbkit::RefPtr<AVLooper2> createLooper2() = 0;
    // kind 0 video, 1 audio; flags bit 0 forces the software engine. 0 with
    // out set, or -1 with out empty.
    virtual int createCodecer(int kind, AVSource* decoder, Light<AVCodecer>& out, int codecId, int flags) = 0;
    // 0 with out set, or -1 with out empty.
    virtual int createVoicer(int type, AVSource* outlet, Light<AVVoice>& out) = 0;
    // 0, also when nothing was made; a new render replaces the held one,
    // otherwise out keeps what it held.
    virtual int createRender(int mediaType, int renderType, AVSource* outlet, Light<AVRender>& out) = 0;
    // 0 with out set, or -1 with out empty.
    virtual int createAudioEffect(int effectType, AVSource* graph, Light<AVFilter>& out) = 0;

protected:
    AVFactory() = default;
};

}  // namespace player
}  // namespace zvm
}  // namespace xq
}  // namespace com
