/*
 * Joins the permission to start a stage early with the signal that the stage is ready. load() sets
 * input A on the latches its flags allow, the prepared callbacks set input B, and reset() puts all
 * the latches back.
 */
#include "player/PipelineLoader.h"

#include "core/utils/AVLogger.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace {
const char* const kFile = "zv_player";
}

PipelineLoader::PipelineLoader() {
    utils::ScopeTrackLog track(1, 0x28f0000, 0, reinterpret_cast<unsigned long long>(this), kFile, __func__,
                               __LINE__, "PipelineLoader");
}

PipelineLoader::~PipelineLoader() = default;

void PipelineLoader::reset() {
    for (DoubleControlSwitch& l : mLatches) l.reset();
}

int PipelineLoader::load(const PipelineLoadParams& params) {
    utils::ScopeTrackLog track(1, 0x28f0000, 0, reinterpret_cast<unsigned long long>(this), kFile, __func__,
                               __LINE__, "enableStartDecoder:%d, enableStartOutlet:%d",
                               params.enableStartDecoder ? 1 : 0, params.enableStartOutlet ? 1 : 0);
    if (params.enableStartDecoder) mLatches[kFormater].tryTriggerSwitchA();
    // One flag serves both decoders, but each latch still waits for its own prepared signal.
    if (params.enableStartOutlet) {
        mLatches[kVideoDecoder].tryTriggerSwitchA();
        mLatches[kAudioDecoder].tryTriggerSwitchA();
    }
    return 0;
}

void PipelineLoader::onFormaterPrepared() { mLatches[kFormater].tryTriggerSwitchB(); }

void PipelineLoader::onDecoderPrepared(int index) {
    if (index < 0 || index > 1) return;
    // Latch 0 is the formater's, so decoder indexes shift by one: video 0 uses latch 1, audio 1
    // uses latch 2.
    mLatches[index + 1].tryTriggerSwitchB();
}

}  // namespace player
}  // namespace zvm
}  // namespace xq
}  // namespace com
