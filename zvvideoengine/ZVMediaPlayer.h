#pragma once

// The engine's media player: owns one player client and forwards to it.

#include <cstdint>
#include <string>

#include "player/DADuvudaClient.h"
#include "zvvideoengine/api/ZVVideoEngineTypes.h"

namespace ondrix {
namespace zvvideoengine {

class ZVMediaPlayer {
public:
    using PlayerMaker = ondrix::player::DADuvudaClient::PlayerMaker;

    ZVMediaPlayer();
    ~ZVMediaPlayer();
    ZVMediaPlayer(const ZVMediaPlayer&) = delete;
    ZVMediaPlayer& operator=(const ZVMediaPlayer&) = delete;

    // The player that new media players are built with (null: the
    // default). Process-wide; for tests and tools.
    static void setPlayerMaker(PlayerMaker maker);

    void setDataSource(const char* url);
    void setListener(ondrix::player::DADuvudaListener* listener);
    void setVideoWindow(void* view, int width, int height, int kind, void* userData, ZVVideoRenderCallback callback);
    void setVolume(float volume);
    void setMute(bool mute);
    void setLoop(bool loop);
    int setSpeed(float speed);
    bool isMute();
    float getVolume();
    int getCurrentPosition();
    int getDuration();
    bool isLoop();
    bool isHardwareDecode();
    int setHardwareDecode(bool on);
    void setPositionUpdateInternal(int interval);
    bool setIntValue(int id, int value);
    bool setStringValue(int id, const char* text);
    // See DADuvudaClient::setUnpaced.
    bool setUnpaced(bool on);
    // See DADuvudaClient::setAutoRotation.
    bool setAutoRotation(bool on);
    int getInt32Value(int id, int defaultValue);
    int64_t getInt64Value(int id, int64_t defaultValue);
    float getFloatValue(int id, float defaultValue);
    // A copy of the client's text; empty when it has none.
    std::string getStringValue(int id);
    bool registerMdlHandle(void* table);
    bool setAbrStrategy(com::xq::zvm::player::AbrStrategy* strategy);
    // Prepares; plays at once when the client's value 22 is not 0. 0.
    int prepare();
    int play();
    void pause(bool async);
    void pause();
    void stop();
    void close();
    void seek(int ms);
    void reset();
    static void setLogCallback(void (*callback)(const char*, int), int level);

private:
    ondrix::player::DADuvudaClient* mClient;
};

} // namespace zvvideoengine
} // namespace ondrix
