#pragma once

#include <cstdint>

namespace com {
namespace xq {
namespace yqbkit {
class BaseRef;
} // namespace yqbkit
namespace zvm {

// What the demuxing layer needs of player control, which sits above it: the
// bitrate callback tables handed to the adaptive demuxers, the socket pool's
// table, the player holder (pointer key 909) that the demuxer and the reader
// stage report format, bitrates, cache figures and events to. Player control installs one implementation for the process
// before its first player opens media; without one, the tables are null and
// reports go nowhere.
//
// `holder` is the value of pointer key 909 (an address the link knows how to
// use); the link does nothing for 0.
class AVPlayerLink {
public:
    virtual ~AVPlayerLink() = default;

    // The VOD ABR callback table; the dummy live ABR table (null when none).
    virtual const void* abrTable() const = 0;
    virtual const void* liveAbrDummyTable() const = 0;

    virtual void holderSendEvent(long holder, int type, int64_t a, int64_t b, void* p, const char* text) const = 0;
    virtual void holderSetVideoFrameRate(long holder, float frameRate) const = 0;
    virtual void holderUpdatePlaybackState(long holder, int state) const = 0;
    virtual void holderSetBitrate(long holder, int stream, int bitrate) const = 0;
    virtual void holderSetFormat(long holder, const char* name) const = 0;
    // The holder's context service (key 8001: a new Json::Value the caller
    // deletes, or null); the default answers null.
    virtual void* holderGetContextValue(long holder, int key, void* p) const;
    // The reader stage's cache figures for a stream slot; the defaults do nothing.
    virtual void holderSetMaxCacheDurationSecs(long holder, int slot, int64_t seconds) const;
    virtual void holderSetCurCache(long holder, int slot, int64_t durationMs, int64_t bytes, int64_t position) const;

    // The plain table through which an FFmpeg build reaches the socket pool
    // of the player it works for (handed over as the option "gsc"); null
    // when player control offers none.
    virtual const void* socketPoolTable() const { return nullptr; }

    // The installed link, or null. The link must live until the process ends;
    // installing another replaces it for later calls.
    static const AVPlayerLink* get();
    static void install(const AVPlayerLink* link);
};

} // namespace zvm
} // namespace xq
} // namespace com
