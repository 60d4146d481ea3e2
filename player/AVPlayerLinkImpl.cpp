/*
 * Gives the core layer a way to reach player code through the AVPlayerLink interface. A single
 * stateless PlayerLink object answers table requests and passes holder calls on to an
 * AVPlayerHolder. Holders cross the interface as plain long values, and a zero value turns a call
 * into a no-op or a null result. installPlayerLink() has to run before core code can use the link.
 */
#include "player/AVPlayerLinkImpl.h"

#include <mutex>

#include "core/zvm/AVPlayerLink.h"
#include "player/AVAbrTables.h"
#include "player/AVPlayerHolder.h"
#include "player/SocketPool.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace {

// The cast checks nothing: a nonzero value must be the address of an AVPlayerHolder that is still
// alive, and long must be as wide as a pointer.
AVPlayerHolder* holderOf(long holder) { return reinterpret_cast<AVPlayerHolder*>(holder); }

class PlayerLink : public AVPlayerLink {
public:
    const void* abrTable() const override { return get_abr(); }
    const void* liveAbrDummyTable() const override { return get_live_abr_dummy(); }
    void holderSendEvent(long holder, int type, int64_t a, int64_t b, void* p, const char* text) const override {
        if (holder) holderOf(holder)->sendEvent(type, a, b, p, text);
    }
    void holderSetVideoFrameRate(long holder, float frameRate) const override {
        if (holder) holderOf(holder)->setVideoFrameRate(frameRate);
    }
    void holderUpdatePlaybackState(long holder, int state) const override {
        if (holder) holderOf(holder)->updatePlaybackState(state);
    }
    void holderSetBitrate(long holder, int stream, int bitrate) const override {
        if (holder) holderOf(holder)->setBitrate(stream, bitrate);
    }
    void holderSetFormat(long holder, const char* name) const override {
        if (holder) holderOf(holder)->setFormat(name);
    }
    void holderSetMaxCacheDurationSecs(long holder, int slot, int64_t seconds) const override {
        if (holder) holderOf(holder)->setMaxCacheDurationSecs(slot, seconds);
    }
    void holderSetCurCache(long holder, int slot, int64_t durationMs, int64_t bytes, int64_t position) const override {
        if (holder) holderOf(holder)->setCurCache(slot, durationMs, bytes, position);
    }
    void* holderGetContextValue(long holder, int key, void* p) const override {
        return holder ? holderOf(holder)->getContextValue(key, p) : nullptr;
    }
    const void* socketPoolTable() const override { return get_gsc(); }
};

} // namespace

// Threads that call this at the same moment wait in call_once until the first has finished, so the
// link is in place whenever the call returns.
void installPlayerLink() {
    static std::once_flag once;
    std::call_once(once, [] {
        static const PlayerLink link; // lives until the process ends
        AVPlayerLink::install(&link);
    });
}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
