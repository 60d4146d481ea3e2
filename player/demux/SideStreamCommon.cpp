// Helpers shared by the subtitle and mask stages and their streams.

#include <cstdio>

extern "C" {
#include <libavutil/error.h>
}

#include "core/utils/AVTime.h"
#include "core/zvm/AVSource.h"
#include "player/demux/SideStreamPrivate.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {
namespace side {

// Turns clock readings, stage lookups, pointers and FFmpeg error codes into plain values for the
// side stages. These functions keep no state, so each result depends only on the arguments and on
// what the source, its parent or the clock answers at that moment.
int64_t monotonicMs() { return utils::AVTime::getSystemTime(); }

int64_t wallClockMs() { return utils::AVTime::getCurrentTimeOfDay(); }

int intOf(const AVSource& source, int key, int defaultValue) { return source.getIntValue(key, defaultValue); }

std::string stringOf(const AVSource& source, int key) {
    const yqbkit::String text = source.getString(key);
    return std::string(text.c_str(), text.size());
}

// A null source reads as closed, so callers can pass a parent that may be absent.
int stateOf(const AVSource* source) { return source ? source->getState() : utils::AVState::kClosed; }

std::string addressText(const void* address) {
    char text[32];
    std::snprintf(text, sizeof(text), "%llu", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(address)));
    return text;
}

std::string errorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(code, text, sizeof(text));
    return text;
}

bool isHttpError(int code) {
    switch (code) {
    case AVERROR_HTTP_BAD_REQUEST:
    case AVERROR_HTTP_UNAUTHORIZED:
    case AVERROR_HTTP_FORBIDDEN:
    case AVERROR_HTTP_NOT_FOUND:
    case AVERROR_HTTP_OTHER_4XX:
    case AVERROR_HTTP_SERVER_ERROR:
        return true;
    default:
        return false;
    }
}

// Runs against the stage's parent, so the stage must already be attached. The output is cleared
// first and keeps two nulls when there is no parent or no context; the marker is written last,
// because the copy would overwrite it.
void copyLogContext(const AVSource& stage, int config49035, IoOpaque& out) {
    out = IoOpaque{nullptr, nullptr};
    const AVSource* player = stage.parent();
    if (player) {
        if (const auto* context = reinterpret_cast<const IoOpaque*>(player->getPtrValue(177))) out = *context;
    }
    if (config49035 == 3) out.callback = FFioCallback::magicInvalid();
}

} // namespace side
} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
