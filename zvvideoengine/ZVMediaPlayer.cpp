/*
 * Forwards player calls to a DADuvudaClient that each ZVMediaPlayer creates in its constructor and
 * deletes in its destructor. Little is decided here: prepare may go on to play, string results are
 * copied out, and some calls return a fixed 0. The player maker is shared by the whole process and
 * is read once per player, so it has to be set before the players it should affect are
 * constructed.
 */
#include "zvvideoengine/ZVMediaPlayer.h"

#include <atomic>

namespace ondrix {
namespace zvvideoengine {
namespace {

// Atomic, so one thread may set the maker while another constructs a player.
std::atomic<ZVMediaPlayer::PlayerMaker> gMaker{nullptr};

} // namespace

using ondrix::player::DADuvudaClient;

ZVMediaPlayer::ZVMediaPlayer() {
    // Loaded once into a local, so the null test and the use see the same maker even if it is
    // changed in between.
    PlayerMaker maker = gMaker.load();
    mClient = maker != nullptr ? new DADuvudaClient(maker) : new DADuvudaClient();
}

ZVMediaPlayer::~ZVMediaPlayer() { delete mClient; }

// Players that already exist keep their client. Passing null makes later players use the client's
// default constructor again.
void ZVMediaPlayer::setPlayerMaker(PlayerMaker maker) { gMaker.store(maker); }

void ZVMediaPlayer::setDataSource(const char* url) { mClient->setDataSource(url); }
void ZVMediaPlayer::setListener(ondrix::player::DADuvudaListener* listener) { mClient->setListener(listener); }
void ZVMediaPlayer::setVideoWindow(void* view, int width, int height, int kind, void* userData,
                                   ZVVideoRenderCallback callback) {
    mClient->setVideoWindow(view, width, height, kind, userData, callback);
}
void ZVMediaPlayer::setVolume(float volume) { mClient->setVolume(volume); }
void ZVMediaPlayer::setMute(bool mute) { mClient->setMute(mute); }
void ZVMediaPlayer::setLoop(bool loop) { mClient->setLoop(loop); }
int ZVMediaPlayer::setSpeed(float speed) {
    // The client's outcome is not passed on, so the 0 returned here does not tell a caller that
    // the speed was applied.
    mClient->setSpeed(speed);
    return 0;
}
bool ZVMediaPlayer::isMute() { return mClient->isMute(); }
float ZVMediaPlayer::getVolume() { return mClient->getVolume(); }
int ZVMediaPlayer::getCurrentPosition() { return mClient->getCurrentPosition(); }
int ZVMediaPlayer::getDuration() { return mClient->getDuration(); }
bool ZVMediaPlayer::isLoop() { return mClient->isLoop(); }
bool ZVMediaPlayer::isHardwareDecode() { return mClient->isHardwareDecode(); }
int ZVMediaPlayer::setHardwareDecode(bool on) {
    mClient->setHardwareDecode(on);
    return 0;
}
void ZVMediaPlayer::setPositionUpdateInternal(int interval) { mClient->setPositionUpdateInternal(interval); }
bool ZVMediaPlayer::setAbrStrategy(com::xq::zvm::player::AbrStrategy* strategy) {
    return mClient->setAbrStrategy(strategy);
}
bool ZVMediaPlayer::setIntValue(int id, int value) { return mClient->setIntValue(id, value); }
bool ZVMediaPlayer::setStringValue(int id, const char* text) { return mClient->setStringValue(id, text); }
bool ZVMediaPlayer::setUnpaced(bool on) { return mClient->setUnpaced(on); }
bool ZVMediaPlayer::setAutoRotation(bool on) { return mClient->setAutoRotation(on); }
int ZVMediaPlayer::getInt32Value(int id, int defaultValue) { return mClient->getInt32Value(id, defaultValue); }
int64_t ZVMediaPlayer::getInt64Value(int id, int64_t defaultValue) {
    return mClient->getInt64Value(id, defaultValue);
}
float ZVMediaPlayer::getFloatValue(int id, float defaultValue) { return mClient->getFloatValue(id, defaultValue); }

std::string ZVMediaPlayer::getStringValue(int id) {
    std::shared_ptr<ondrix::player::StringWrapper> text = mClient->getStringValue(id);
    // The characters are copied while the local shared_ptr still holds the wrapper, so the result
    // doesn't depend on its lifetime. A null wrapper and null text both give an empty string,
    // which callers can't tell from a value that is really empty.
    return text != nullptr && text->get() != nullptr ? std::string(text->get()) : std::string();
}

bool ZVMediaPlayer::registerMdlHandle(void* table) { return DADuvudaClient::registerMdlHandle(table); }

int ZVMediaPlayer::prepare() {
    mClient->prepare();
    // Value 22 is read back after the client's prepare, with 0 as the default. Any non-zero value
    // starts playback within this same call, so the caller need not call play itself. Both paths
    // return 0, so the result doesn't show whether playback was started.
    const int autoStart = mClient->getInt32Value(22, 0);
    if (autoStart != 0) return play();
    return autoStart;
}

int ZVMediaPlayer::play() {
    mClient->play();
    return 0;
}
void ZVMediaPlayer::pause(bool async) { mClient->pause(async); }
void ZVMediaPlayer::pause() { mClient->pause(); }
void ZVMediaPlayer::stop() { mClient->stop(); }
void ZVMediaPlayer::close() { mClient->close(); }
void ZVMediaPlayer::seek(int ms) { mClient->seek(ms); }
void ZVMediaPlayer::reset() { mClient->reset(); }

void ZVMediaPlayer::setLogCallback(void (*callback)(const char*, int), int level) {
    // Goes to a static client function, so the callback is not tied to one player.
    DADuvudaClient::setLogCallback(callback, level);
}

} // namespace zvvideoengine
} // namespace ondrix
