#pragma once

// The host's entry point: one ZVVideoEngine plays one medium at a time.
//
// A host includes this header and platform/corevideo/PixelBuffer.h (for the
// frames) from the engine's public include folder and links
// libZVVideoEngine.so; apps/host/ is a complete host of that kind.
//
// The smallest working play of a local file:
//
//   struct Host : IZVVideoEngineListener {   // every notification overridden
//       void notifyCompletion(ZVVideoEngine*) override { /* signal: done */ }
//       void notifyError(ZVVideoEngine*, const char* domain, int code, const char*) override {
//           /* signal: failed with code, words from playerErrorToString(code) */
//       }
//       ...                                  // the others may do nothing
//   };
//   void onFrame(void* userData, void*, void* pixelBuffer, int, unsigned int width, unsigned int height, int,
//                ZVVideoFrameReleaseCallback) {
//       auto* frame = static_cast<zvplatform::corevideo::PixelBuffer*>(pixelBuffer);
//       /* read it (lock, planes, attachments), or retain it for later */
//       zvplatform::corevideo::PixelBufferRelease(frame);   // always: it came retained for the host
//   }
//
//   Host host;
//   ZVVideoEngine engine;
//   engine.setListener(&host);
//   engine.setVideoWindow(nullptr, 640, 360, 5, &myFrames, &onFrame);   // see setVideoWindow
//   engine.setIntOption(ZVVideoEngineOptionPlayType, ZVVideoEnginePlayTypeOnDemand);
//   engine.setDirectUrl("/absolute/path/to/file.mp4");
//   engine.play();                       // prepares and plays
//   ... wait for notifyCompletion or notifyError (they come on the engine's thread) ...
//   engine.stop();
//   engine.close();                      // the engine may be destroyed, or play the next item
//
// The next item on the same engine: setDirectUrl(next), then prepare()
// followed by play(). After close() a play() alone does nothing at all (no
// notification; the engine logs "play after close does nothing"): close()
// keeps the record that the last item was prepared, and play() only resumes
// a prepared player, which close() destroyed. prepare() alone prepares
// without playing.
//
// Defaults a host may rely on (left unset, they play right):
// - the sound: the default voice (setIntOption 0 unset) plays at the media's
//   speed through OpenAL's default device; when no device opens, on a silent
//   output paced by the monotonic clock, said once per process by a warning
//   among the player's log lines (see setPlayerLogToCallback);
// - volume 1, not muted, no loop, speed 1, software decoding
//   (setHardwareDecode for the decoder stand-in), no media data loader
//   (setEnableMdl; its cache folder: setLoaderCacheDir), no event logger,
//   no bitrate switching, no position updates
//   (ZVVideoEngineOptionPositionUpdateInterval);
// - frames of a stream stored turned come upright
//   (ZVVideoEngineOptionAutoRotation);
// - trust: https sources, direct or through the loader, are verified
//   against the same certificates: the bundle the environment variable
//   SSL_CERT_FILE names when it is set before the first play, else the
//   system bundle (/etc/ssl/certs/ca-certificates.crt);
// - logs: printed on stdout until setLogCallback gives them a callback.
// Not a default to rely on: the play type is live (ZVVideoEnginePlayTypeLive),
// where one packet the decoder refuses ends the play; files and other media
// played on demand set ZVVideoEnginePlayTypeOnDemand.
//
// Errors: a failed play reaches notifyError with the domain
// "kZVVideoErrorDomainVideoOwnPlayer", the player's code and a description
// of the cause the engine knows, in words (empty when it knows none). The
// codes are negative: the player's own -499999 to -499496 (decoder and
// output stages, input, network, HTTP answers as -4998xx, host names as
// -4997xx); playerErrorToString gives the words of each. Codes a host
// meets first: -499989 the video output could not be opened (an invalid
// window, see setVideoWindow), -499988 no source, -499987 a source name
// shorter than 6 characters, -499975 the input could not be opened,
// -499977 / -499978 the video / audio could not be decoded, -499959 a
// decoded picture could not be converted for the window. Other negative
// numbers can arrive unconverted from a failed read during the play:
// negative errno values and FFmpeg's AVERROR codes; for those
// playerErrorToString answers "". The media data loader's own codes
// (-(30000 + HTTP status) and the like) never reach notifyError: a failed
// open through the loader is -499975 like a direct one.
// A source that cannot be opened is -499975 whatever the cause; the
// description tells the causes apart:
//   a missing or unreadable file   the system error's words ("No such file
//                                  or directory")
//   content no format reads        "Invalid data found when processing input"
//   an HTTP error answer           the status: "HTTP error 404 Not Found"
//                                  (direct), "the server answered HTTP 404"
//                                  (through the loader)
//   a connection that fails        the system error's words ("Connection
//                                  refused"), with the address when direct
//   a certificate refused          the check that failed ("... the
//                                  certificate is self-signed")
//   pictures without a decoder     "no decoder for the video codec ffv1"
// The description is for people and logs: its words may change; decide on
// the code.
//
// Threads: the host calls an engine from a thread of its own. The listener
// is called on the engine's looper thread for what the player reports, and
// on the calling thread for what a call itself changes (for example the
// playback state from pause and stop, notifyWillPrepare from prepare, a
// refused seek). The engine holds none of its locks while it calls the
// listener, so a listener may call the engine back. Destroying the engine
// from inside a listener call is outside the contract. Frames reach the
// render callback on the video output's thread (see ZVVideoRenderCallback).

#include <cstdint>
#include <string>

#include "base/BaseLog.h"
#include "base/ZVVideoEngineAppInfo.h"
#include "core/ZVExport.h"
#include "zvvideoengine/api/ZVVideoEngineTypes.h"

namespace ondrix {
namespace zvvideoengine {

class ZVVideoEngine;
class ZVVideoEngineOpaque;

enum ZVVideoEngineState : int { ZVVideoEngineStateInit = 0, ZVVideoEngineStateRunning = 1, ZVVideoEngineStateError = 2 };
enum ZVVideoEnginePlaybackState : int {
    ZVVideoEnginePlaybackStateStopped = 0,
    ZVVideoEnginePlaybackStatePlaying = 1,
    ZVVideoEnginePlaybackStatePaused = 2,
    ZVVideoEnginePlaybackStateError = 3,
};
enum ZVVideoEngineLoadState : int {
    ZVVideoEngineLoadStateUnknown = 0,
    ZVVideoEngineLoadStatePlayable = 1,
    ZVVideoEngineLoadStateStalled = 2,
    ZVVideoEngineLoadStateError = 3,
};
enum ZVVideoEngineLastUserAction : int {
    ZVVideoEngineLastUserActionInit = 0,
    ZVVideoEngineLastUserActionPrepare = 1,
    ZVVideoEngineLastUserActionPlay = 2,
    ZVVideoEngineLastUserActionPause = 3,
    ZVVideoEngineLastUserActionStop = 4,
    ZVVideoEngineLastUserActionClose = 5,
};

// Option ids of setIntOption with a meaning the host relies on (the other
// ids are the player client's own).
enum ZVVideoEngineOption : int {
    // The kind of play (ZVVideoEnginePlayType). It reaches the player when
    // the play is prepared, before the medium is opened; a change takes
    // effect at the next prepare.
    ZVVideoEngineOptionPlayType = 28,
    // Bitrate switches of adaptive on-demand (qash) plays: 1 lets the host's
    // bitrate strategy (setAbrStrategy) choose the video rendition at every
    // segment boundary; 0 (the default) keeps the rendition the play started
    // with. Takes effect at the next prepare.
    ZVVideoEngineOptionAdaptiveSwitch = 29,
    // The least milliseconds between notifyPositionUpdate calls (see
    // there); 0, the default, sends none. Takes effect at the next prepare.
    ZVVideoEngineOptionPositionUpdateInterval = 2,
    // Non-zero: unpaced play, for measuring. Frames reach the render callback
    // as soon as they are decoded (none waits for its time or is dropped as
    // late) and the sound is consumed by no device, as fast as it comes.
    // With pictures, the position is the last frame's time (the sound runs
    // ahead of it). Takes effect at the next prepare.
    ZVVideoEngineOptionUnpaced = 1001,
    // Auto rotation, for a video stream whose display matrix turns it by
    // 90, 180 or 270 degrees (a phone's portrait recording): 1 (the
    // default) turns each frame upright before a window of kind 5 or 4 gets
    // it, as FFmpeg's own decode applies the matrix, and notifyVideoSize /
    // getVideoWidth / getVideoHeight announce the upright size (width and
    // height exchanged for 90 and 270); 0 hands the frames over as stored,
    // and the announced size is the stored one. No frame carries the angle.
    // Takes effect at the next prepare.
    ZVVideoEngineOptionAutoRotation = 1002,
};
enum ZVVideoEnginePlayType : int {
    // The default: a live stream, where a packet the decoder refuses ends
    // the play.
    ZVVideoEnginePlayTypeLive = 0,
    // Files and other media played on demand: a bad packet is skipped.
    ZVVideoEnginePlayTypeOnDemand = 1,
};

// Words for a code of the player's error domain (see "Errors" above); ""
// for a code it has no words for. The text is static.
ZV_EXPORT const char* playerErrorToString(int code);

// Names of the values; "Undefine" for any other.
ZV_EXPORT const char* engineStateToString(int state);
ZV_EXPORT const char* playbackStateToString(int state);
ZV_EXPORT const char* loadStateToString(int state);
ZV_EXPORT const char* lastUserActionToString(int action);

// What the engine reports to the host. Not owned by the engine.
class ZV_EXPORT IZVVideoEngineListener {
public:
    virtual ~IZVVideoEngineListener();
    virtual void notifyPlaybackState(ZVVideoEngine* engine, int state) = 0;
    virtual void notifyLoadState(ZVVideoEngine* engine, int state) = 0;
    virtual void notifyVideoSize(ZVVideoEngine* engine, int width, int height) = 0;
    virtual void notifyBufferingProgress(ZVVideoEngine* engine, int progress) = 0;
    // Each time the engine prepares its player: for prepare(), and for a
    // play() that finds the item not prepared yet (play() alone, or play()
    // right after prepare() before notifyPrepared came, which prepares again
    // and sends it a second time); a play() after notifyPrepared sends none.
    virtual void notifyWillPrepare(ZVVideoEngine* engine) = 0;
    virtual void notifyPrepared(ZVVideoEngine* engine) = 0;
    virtual void notifyRenderStart(ZVVideoEngine* engine) = 0;
    virtual void notifyReadyToPlay(ZVVideoEngine* engine) = 0;
    virtual void notifySeekStart(ZVVideoEngine* engine) = 0;
    virtual void notifySeekComplete(ZVVideoEngine* engine, bool success) = 0;
    virtual void notifyRenderSeekComplete(ZVVideoEngine* engine, bool inCache) = 0;
    // Never called; keeps its place.
    virtual void notifyReserved(ZVVideoEngine* engine);
    // The end of the medium; with setLoop(true), at the end of every pass
    // (the play goes on from the start and stays Playing).
    virtual void notifyCompletion(ZVVideoEngine* engine) = 0;
    virtual void notifyError(ZVVideoEngine* engine, const char* domain, int code, const char* description) = 0;
    virtual void notifyBufferingStart(ZVVideoEngine* engine, int value) = 0;
    virtual void notifyBufferingEnd(ZVVideoEngine* engine, int value) = 0;
    virtual void notifyFirstAVSyncFrame(ZVVideoEngine* engine) = 0;
    // The position, at most every ZVVideoEngineOptionPositionUpdateInterval
    // milliseconds, while the player reads the medium: it reads a few
    // seconds ahead, so the last seconds of a play (and a short medium once
    // read whole) bring none. Never while that option is 0 (the default).
    // getCurrentPosition answers at any time.
    virtual void notifyPositionUpdate(ZVVideoEngine* engine, int positionMs) = 0;
    virtual void notifyPlayerPaused(ZVVideoEngine* engine) = 0;
};

// The host's bitrate strategy of adaptive on-demand plays, asked at every
// video segment boundary while ZVVideoEngineOptionAdaptiveSwitch is 1.
// Called on the player's threads, never under a lock of the engine; it must
// not call the engine back.
class ZV_EXPORT IZVVideoEngineAbrStrategy {
public:
    virtual ~IZVVideoEngineAbrStrategy();
    // `probe` is a compact JSON object: "bitrate" the current video bitrate
    // (bit/s), "download_speed" the player's measured network download speed
    // (bytes per second, 0 before a measurement), "player_read_timestamp" and
    // "mdl_read_timestamp" how far (ms) the media is read and fetched, and the
    // demuxer's other figures. Answers the video bitrate to play next (the
    // rendition of the nearest bitrate is taken), or -1 to keep the current.
    virtual int probeBitrate(const char* probe) = 0;
};

// A preload request. The item owns every text (deep copies).
struct ZV_EXPORT ZVVideoEnginePreloadUrlItem {
    char* key = nullptr;
    char** urls = nullptr;
    uint32_t urlCount = 0;
    char* filePath = nullptr;
    uint32_t preloadSize = 0;
    uint32_t preloadReserved = 0;
    int32_t preloadFlag = 0;
    char* extraInfo = nullptr;

    ZVVideoEnginePreloadUrlItem() = default;
    ZVVideoEnginePreloadUrlItem(const char* key, const char* const* urls, uint32_t urlCount, const char* filePath,
                                uint32_t preloadSize, uint32_t preloadReserved, int32_t preloadFlag,
                                const char* extraInfo);
    ZVVideoEnginePreloadUrlItem(const ZVVideoEnginePreloadUrlItem& other);
    ZVVideoEnginePreloadUrlItem(ZVVideoEnginePreloadUrlItem&& other) noexcept;
    ZVVideoEnginePreloadUrlItem& operator=(const ZVVideoEnginePreloadUrlItem& other);
    ~ZVVideoEnginePreloadUrlItem();

private:
    void freeAll();
    void copyFrom(const ZVVideoEnginePreloadUrlItem& other);
};

class ZV_EXPORT ZVVideoEngine {
public:
    ZVVideoEngine();
    // Stops the engine's looper; the last engine of the process closes the
    // loader. Not from inside a listener call.
    ~ZVVideoEngine();
    ZVVideoEngine(const ZVVideoEngine&) = delete;
    ZVVideoEngine& operator=(const ZVVideoEngine&) = delete;

    int prepare();
    int play();
    int pause();
    void stop();
    void close();
    void seekTo(int ms);
    void setDirectUrl(const char* url);
    void mdlSetDirectURL(const char* url, const char* key, const char* rawKey);
    // The loader address of `url` under the cache key `key` (`rawKey`, or
    // the key when it is empty), as mdlSetDirectURL makes it, for a host
    // that names it inside a manifest; empty for an empty URL or key, the
    // URL itself for one the loader does not serve.
    std::string mdlProxyUrl(const char* url, const char* key, const char* rawKey);
    // Where the frames go, from the next prepare (and at once during a
    // play). `kind` chooses the render:
    //   5  pixel-buffer window: every frame shown goes to `callback` with
    //      `userData` (ZVVideoRenderCallback: a PixelBuffer retained for the
    //      host, which must release it once, on the video output's thread);
    //      `view` is not used (null). The frames come at the picture's own
    //      size, in a 4:2:0 format of PixelBuffer.h
    //      (PixelBufferGetPixelFormatType), with the picture's colour
    //      description as attachments.
    //      Every decoded picture arrives as 8-bit bi-planar 4:2:0 (NV12:
    //      plane 0 luma, plane 1 interleaved Cb/Cr), whatever the stream's
    //      format (10/12-bit, 4:2:2, 4:4:4 are converted; HDR tags stay in
    //      the attachments), labelled by its range:
    //        kPixelFormat420v ("420v")  video range: luma 16-235, chroma
    //                                   16-240, the usual case;
    //        kPixelFormat420f ("420f")  full range 0-255: the stream says
    //                                   so, or its format is a full-range
    //                                   one (JPEG-range).
    //      The samples keep the stream's levels: show them by the label.
    //      A picture that cannot be converted ends the play with error
    //      -499959 (never a play without pictures).
    //      A stream stored turned (a display matrix of 90, 180 or 270
    //      degrees) comes upright, at the size notifyVideoSize announced,
    //      while ZVVideoEngineOptionAutoRotation is on (the default); as
    //      stored when it is off. The callback's width and height are the
    //      frame's.
    //   4  texture-out window: `view` is an IZVTextureOutView* (converted to
    //      void* from exactly that type), which gets startWithRender, onFrame
    //      (the pixel buffer lent for the call; upright or as stored as for
    //      kind 5) and stop; `userData` and `callback` are not used; without
    //      a view no frame is shown.
    //   1, 2, 3  views of GPU renders this platform lacks: the play ends
    //      with -499989.
    //   any other kind: frames are consumed and shown nowhere.
    // `width` and `height` are the view's size in pixels.
    // A window is valid with a view, or with both user data and a callback.
    // An invalid window, for example kind 5 with a callback and null user
    // data, ends the play with error -499989 (the video output could not be
    // opened): give non-null user data even when the callback needs none.
    // No window at all (setVideoWindow never called) is not an error: the
    // play runs at its pace, the sound plays to the end, and each picture is
    // counted as dropped at its time; a window given during the play gets
    // the pictures from then on. A window whose user data or callback
    // differs from the last one is another window, also between two items
    // of one engine.
    // The pointers stay the host's. The engine keeps them for every later
    // play until another setVideoWindow: they must stay valid until then and
    // until close() of the last play that used them has returned (or the
    // engine is destroyed).
    void setVideoWindow(void* view, int width, int height, int kind, void* userData, ZVVideoRenderCallback callback);
    void setListener(IZVVideoEngineListener* listener);
    int setIntOption(int key, int value);
    int setStringOption(int key, const char* value);
    void setVolume(float volume);
    int setSpeed(float speed);
    void setMute(bool mute);
    void setLoop(bool loop);
    void setEnableMdl(bool enable);
    void setEnableEventLogger(bool enable);
    // The bitrate strategy of the next prepared plays (null: none); a play
    // that already asks one asks this one from now on. Not owned: it stays
    // valid until the engine is destroyed or another one is set. Returns
    // once no call of the previous one runs (so never call it from inside
    // probeBitrate).
    void setAbrStrategy(IZVVideoEngineAbrStrategy* strategy);
    bool isMute();
    bool isLoop();
    float getVolume();
    int getCurrentPosition();
    int getDuration();
    int getVideoWidth();
    int getVideoHeight();
    void setTag(const char* tag);
    void setSubTag(const char* subTag);
    bool isHardwareDecode();
    int setHardwareDecode(bool on);

    static void setAppInfo(ZVVideoEngineAppInfo& info);
    static void enableUploadPlayEventByEngine(bool enable);
    static void enableGetDeviceIdByEngine(void (*getter)(unsigned long long));
    static void enableVarnByEngine(bool enable);
    // The engine's log lines of `level` and above (without a callback they
    // are printed on stdout). The callback is called on any thread, also
    // while the engine or the player holds a lock of its own: it must not
    // call the engine.
    static void setLogCallback(void (*callback)(const char*, int), int level);
    // The player's own log lines go to the system log; on: they go to the
    // engine's log sink instead (the callback of setLogCallback, at the
    // information level). Process-wide; off restores the system log.
    // Player lines (a host's callback sees them only after this) are,
    // among others: the warning that no sound device opened and the sound
    // goes to the silent sink, the loader's certificate check
    // ("certificate verification failed for host:port: <the check>"),
    // FFmpeg's lines of a failing open (an HTTP error, a failed connection)
    // and "play failed: <code>, <cause>". The engine's own lines ("set
    // directUrl", "error <code>: <cause>") always go to setLogCallback.
    static void setPlayerLogToCallback(bool on);
    // The folder the media data loader keeps its cache in, for the whole
    // process; it must be writable (the loader makes it, 0700, when it is
    // missing; a cache it cannot write leaves plays right but uncached).
    // Takes effect only before the loader starts (the first prepare of an
    // engine with setEnableMdl(true), startDataLoader or a preload). Unset, the cache goes to a private
    // folder of the user's: $XDG_DATA_HOME/zvvideoengine/<hex name>, or
    // ~/.local/share/zvvideoengine/<hex name> without XDG_DATA_HOME, never
    // the current folder or /tmp.
    static void setLoaderCacheDir(const char* dir);
    // The media data loader is one per process. startDataLoader starts it,
    // set up with the engine's defaults when no engine prepared a play yet
    // (the first set-up of the process holds for its life; its cache folder
    // as setLoaderCacheDir says). closeDataLoader stops its work; a later
    // start or preload starts it again.
    static void startDataLoader();
    static void closeDataLoader();
    // Fetches the first item.preloadSize bytes (0: the loader's default,
    // 512 KiB) of the item's URL into the loader's cache under item.key, in
    // the background; nothing is reported when it ends. It needs no prior
    // step: it starts the loader itself as startDataLoader does. A later
    // play of the same key through the loader (setEnableMdl(true), then
    // mdlSetDirectURL(url, key, "")) reads those bytes from the cache and
    // asks the server only for the rest. A preload that cannot start (no
    // key, no URL, a URL the loader does not serve: one that is not http or
    // https, a numeric 127.0.0.1 address, a DASH manifest) logs why as a
    // warning and fetches nothing; one that starts logs "preload of KEY
    // started".
    // preloadReserved is not used.
    static void requestDataPreload(const ZVVideoEnginePreloadUrlItem& item);
    // Stops the preload of `key` (an empty key does nothing).
    static void cancelDataPreload(const char* key);

    // The implementation (for the engine's own tools and tests).
    ZVVideoEngineOpaque* opaque() const { return mOpaque; }

private:
    ZVVideoEngineOpaque* mOpaque;
};

} // namespace zvvideoengine
} // namespace ondrix
