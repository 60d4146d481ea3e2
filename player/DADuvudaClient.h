#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/ZVExport.h"
#include "core/yqbkit/RefPtr.h"
#include "zvvideoengine/api/ZVVideoEngineTypes.h"

namespace com {
namespace xq {
namespace zvm {
class AVConfig;
class AVOsWrapper;
namespace player {
class AbrStrategy;
class DADuvuda;
} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com

namespace ondrix {
namespace player {

// What a client reports to the engine. Calls come on the player's threads
// (its looper and module threads), never under a lock of the player; they
// must not block.
class ZV_EXPORT DADuvudaListener {
public:
    virtual ~DADuvudaListener();
    // A notification: the listener code (see ClientOpaque::onNotifier), two
    // values and an optional text (null, or valid for the call only).
    virtual void onInfo(int code, int value1, int value2, const char* info) = 0;
    // A log report of the player: kind, value and the text (call only).
    virtual void onLog(int kind, int value, const char* text) = 0;
};

// A text handed out by the client: an owned zero-terminated copy, or null.
// It comes inside a shared pointer that frees the text with the cell.
struct ZV_EXPORT StringWrapper {
    char* str = nullptr;
    const char* get() const { return str; }
};

// The engine's handle on one player. It builds its own player at
// construction and releases it at destruction, translates the engine's
// option and query ids into player keys, and turns the player's
// notifications into the listener's codes.
//
// Every call returns at once with its neutral result (0, false, the
// default, a wrapper holding null) when the client has no player.
//
// Threads: any engine thread; the client adds no lock of its own, the
// player serialises its operations. The listener and the client state are
// atomics.
class ZV_EXPORT DADuvudaClient {
public:
    // Client states (state()).
    enum State : int32_t { kIdle = 0, kStopped = 1, kPlaying = 2, kPaused = 3, kError = 4 };

    using LogCallback = void (*)(const char* text, int level);
    // Makes the client's player from the application record (see
    // APPWRAPPER), the notification wrapper and the configuration; the
    // result carries the one reference the client takes over (null: no
    // player).
    using PlayerMaker = com::xq::zvm::player::DADuvuda* (*)(void* appWrapper, com::xq::zvm::AVOsWrapper* wrapper,
                                                            com::xq::zvm::AVConfig* config);

    // A client with a player of the default kind.
    DADuvudaClient();
    // A client whose player comes from maker (a player of a derived kind).
    explicit DADuvudaClient(PlayerMaker maker);
    // Releases the player (closes it and ends its looper) and waits until no
    // callback of another thread is inside this client any more.
    ~DADuvudaClient();

    DADuvudaClient(const DADuvudaClient&) = delete;
    DADuvudaClient& operator=(const DADuvudaClient&) = delete;

    // Ignored for a null or empty url; the state becomes idle.
    void setDataSource(const char* url);
    // Not owned; null stops the reports. Any time.
    void setListener(DADuvudaListener* listener);
    // The player log's sink and level (process-wide); null changes nothing.
    static void setLogCallback(LogCallback callback, int level);
    // The picture target: a view (texture-out windows), or user data with
    // the render callback (pixel-buffer windows); kind 1-5 selects the
    // render (5 pixel buffers, 4 textures), any other kind the dummy one.
    // Waits until the player applied it.
    void setVideoWindow(void* view, int width, int height, int kind, void* userData,
                        ondrix::zvvideoengine::ZVVideoRenderCallback callback);
    void setVolume(float volume);
    // The left volume; 0 when it cannot be read.
    float getVolume();
    void setMute(bool mute);
    bool isMute();
    void setLoop(bool loop);
    bool isLoop();
    void setSpeed(float speed);
    int getCurrentPosition();
    int getDuration();
    void setHardwareDecode(bool on);
    bool isHardwareDecode();
    void setPositionUpdateInternal(int interval);
    void seek(int msec);
    void prepare();
    // Prepares, then resumes a paused play or starts.
    void play();
    void pause(bool async);
    void pause();
    void stop();
    void close();
    void reset();
    // Hands the loader's protocol table to the player's mdl protocol: true
    // when it was taken.
    static bool registerMdlHandle(void* table);
    // Id 0: global player value 1; id 1: global value 12; others nothing.
    static void setGlobalValue(int id, int value);
    // The option of an engine id (ids 0-27, 28 the play type of key 25202
    // and 29 the on-demand bitrate switches of key 327; see the id table):
    // true with a player.
    bool setIntValue(int id, int value);
    // For measuring: frames are shown as soon as they are decoded (none waits
    // for its time or is dropped as late) and the sound goes to the dummy
    // voice without pacing. Off gives back the values unpaced play replaced.
    // True with a player.
    bool setUnpaced(bool on);
    // The player's auto rotation (key 203; on unless set): frames of a
    // rotated stream reach a pixel-buffer window upright and the announced
    // size is upright. Read when the play is prepared. True with a player.
    bool setAutoRotation(bool on);
    // Id 10: the substitution check text, id 23: the request headers (null
    // counts as empty): true with a player.
    bool setStringValue(int id, const char* text);
    // The on-demand bitrate strategy the player asks (null: none); not
    // owned, it outlives the player's plays. True with a player.
    bool setAbrStrategy(com::xq::zvm::player::AbrStrategy* strategy);
    int getInt32Value(int id, int defaultValue);
    int64_t getInt64Value(int id, int64_t defaultValue);
    // No float value is answered: the default.
    float getFloatValue(int id, float defaultValue);
    // Never null; it holds null for an unknown id or a missing or empty text.
    std::shared_ptr<StringWrapper> getStringValue(int id);

    // The client state (State).
    int state() const;

private:
    friend class ClientOpaque;
    struct Holder;

    void build(PlayerMaker maker);

    std::atomic<DADuvudaListener*> mListener{nullptr};
    Holder* mHolder = nullptr;
    // The player's values before setUnpaced(true), while it is on.
    bool mUnpaced = false;
    int mPacedValues[4] = {};
};

// The client's static callbacks and id maps.
class ClientOpaque {
public:
    // Installed into the notification wrapper: a player notification goes
    // through the code table (codes above 80 and codes outside it are
    // dropped), changes the client state, then reaches the listener.
    static void onNotifier(com::xq::yqbkit::RefPtr<com::xq::zvm::AVOsWrapper>& wrapper, int code, int value1,
                           int value2, const char* info);
    // A player log report to the listener's onLog.
    static void onLoggerInfo(com::xq::yqbkit::RefPtr<com::xq::zvm::AVOsWrapper>& wrapper, int kind, int value,
                             const char* text);
    // Engine audio kind -> player voice type (option 214): 2 -> 306,
    // 1 -> 310, else 309.
    static int getAudioDevice(int kind);
    // Engine window kind -> render type: 1 -> 7, 2 -> 8, 3 -> 9, 4 -> 100,
    // 5 -> 10, else 6.
    static int getRenderDevice(int kind);
};

} // namespace player
} // namespace ondrix
