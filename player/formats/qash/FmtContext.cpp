/*
 * Routes value lookups made from inside the demuxer either to a configuration object or to the
 * player source. The constructor puts the object in the format context's `opaque`, and from() gets
 * it back there. Events and context queries look up the player holder through the same value path
 * on each call, then go out through the player link.
 */
#include "player/formats/qash/FmtContext.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include "core/zvm/AVPlayerLink.h"
#include "core/zvm/AVSource.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace {
constexpr int kKeyConfig = 179;
constexpr int kKeyMetrics = 180;
} // namespace

FmtContext::FmtContext(AVFormatContext* ctx, AVSource* source) : mSource(source), mFormatContext(ctx) {
    if (mSource) mSource->incRef();
    // from() casts this void pointer straight back to FmtContext, so it must be stored as exactly
    // that type, not as a base pointer.
    if (ctx) ctx->opaque = this;
    if (mSource) {
        // Fetched once here; later lookups use these references and don't ask the source for them
        // again.
        yqbkit::RefDyn<AVConfig> config;
        mSource->getRefDyn(kKeyConfig, config);
        mConfig = config.toRefPtr();
        yqbkit::RefDyn<AVMetrics> metrics;
        mSource->getRefDyn(kKeyMetrics, metrics);
        mMetrics = metrics.toRefPtr();
    }
}

FmtContext::~FmtContext() {
    av_dict_free(&mOpenOptions);
    mMetrics = nullptr;
    mConfig = nullptr;
    if (mSource) mSource->decRef();
}

int FmtContext::getIntValue(int key, int defaultValue) const {
    // Both ends are inclusive: 42096 goes to the configuration, 1151 to the source. Without a
    // configuration the default is returned; the source is not tried.
    if (key >= kConfigKeyFirst && key <= kConfigKeyLast) {
        return mConfig ? mConfig->getIntValue(key, defaultValue) : defaultValue;
    }
    return mSource ? mSource->getIntValue(key, defaultValue) : defaultValue;
}

unsigned long long FmtContext::getInt64Value(int key, unsigned long long defaultValue) const {
    return mSource ? mSource->getInt64Value(key, defaultValue) : defaultValue;
}

long FmtContext::getPtrValue(int key) const {
    // Answered before the source check, so it works without a source.
    if (key == kKeyFormatContext) return reinterpret_cast<long>(mFormatContext);
    return mSource ? mSource->getPtrValue(key) : 0;
}

int FmtContext::getStrong(int key, Strong<BaseRef>& out) const {
    return mSource ? mSource->getStrong(key, out) : -1;
}

void FmtContext::resetPb() {}

void FmtContext::setOpenOptions(const AVDictionary* options) {
    // av_dict_copy adds to an existing dictionary, so the old entries go first; null options just
    // clear them.
    av_dict_free(&mOpenOptions);
    if (options) av_dict_copy(&mOpenOptions, options, 0);
}

void FmtContext::sendEvent(int type, int64_t a, int64_t b, void* p, const char* text) const {
    const long holder = static_cast<long>(getInt64Value(kKeyPlayerHolder, 0));
    const AVPlayerLink* link = AVPlayerLink::get();
    if (holder && link) link->holderSendEvent(holder, type, a, b, p, text);
}

void* FmtContext::queryContext(int key, void* p) const {
    const long holder = static_cast<long>(getInt64Value(kKeyPlayerHolder, 0));
    const AVPlayerLink* link = AVPlayerLink::get();
    return holder && link ? link->holderGetContextValue(holder, key, p) : nullptr;
}

FmtContext* FmtContext::from(const AVFormatContext* ctx) {
    return ctx ? static_cast<FmtContext*>(ctx->opaque) : nullptr;
}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
