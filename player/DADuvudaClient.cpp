/*
 * Carries the engine's calls to one player and the player's notifications back to the engine's
 * listener. A call checks that a player exists, turns an engine id into a player key where ids are
 * used, and forwards the value. Notifications arrive through the wrapper on the player's threads,
 * are looked up in a table, change the atomic client state and then go to the listener. The Holder
 * joins both directions: it keeps the player, the state and the wrapper. Construction needs the
 * wrapper before the player, and destruction must release the player and detach the wrapper before
 * the Holder goes.
 */
#include "player/DADuvudaClient.h"

#include <cstdlib>
#include <cstring>

#include "core/utils/AVLogger.h"
#include "core/yqbkit/String.h"
#include "core/zvm/AVConfig.h"
#include "core/zvm/Strong.h"
#include "core/zvm/ZVGlobalConfig.h"
#include "player/DADuvuda.h"
#include "player/ShellWrapper.h"
#include "player/formats/MdlProtocol.h"
#include "player/video/ShellWindow.h"

namespace ondrix {
namespace player {

using com::xq::yqbkit::RefPtr;
using com::xq::zvm::APPWRAPPER;
using com::xq::zvm::AVConfig;
using com::xq::zvm::AVOsWrapper;
using com::xq::zvm::RefStr;
using com::xq::zvm::StrConfig;
using com::xq::zvm::Strong;
using com::xq::zvm::player::DADuvuda;
using com::xq::zvm::player::FrameOutputSink;
using com::xq::zvm::player::SeekMode;
using com::xq::zvm::player::ShellWindow;
using com::xq::zvm::player::ShellWrapper;

namespace {

// Enough for reading the state here: the number stands alone, and the code that loads it reads no
// other data on the strength of it.
constexpr auto kRelaxed = std::memory_order_relaxed;

// The player's option keys that the client sets at construction.
constexpr int kKeyTargetWindow = 42001;
constexpr int kKeySeekEnd = 555;
constexpr int kKeyAbrStrategy = 507;
constexpr int kKeyAutoRotation = 203;

// Engine option ids of setIntValue -> player keys (-1: not an option).
constexpr int kIntOptionKeys[] = {
    214,   444,   25237, 25002, 25298, 981,   25139, 558, 972, 25164, -1,    40099, 231,   25326,
    324,   325,   25001, 25300, 88,    377,   410,   61,  554, -1,    25003, 25004, 25155, 598,
    25202, 327,
};
// The position in the table is the engine id, so a key inserted in the middle would shift the ids
// after it. 30 entries accept ids 0 to 29; id 3, for example, is key 25002.
constexpr int kIntOptionCount = static_cast<int>(sizeof(kIntOptionKeys) / sizeof(int));

// Engine query ids of getInt64Value -> player keys (-1: none).
constexpr int kInt64QueryKeys[] = {
    163, 166, 167, 164, 254, -1,  44,  47,  483, 485, -1,  -1,  -1,  -1,  -1,  -1,  -1,  -1,
    -1,  -1,  432, 434, 433, 435, 470, 474, 471, 475, 477, 479, 479, 480, 480, 469, 478, 476,
};
// 36 entries, ids 0 to 35. Different ids may share a key: 29 and 30 both read 479, 31 and 32 both
// read 480.
constexpr int kInt64QueryCount = static_cast<int>(sizeof(kInt64QueryKeys) / sizeof(int));

// State changes of a notification.
enum : int {
    // Both markers are negative so that they cannot collide with a State value, which runs from 0
    // to 4.
    kNoChange = -1,
    kStoppedUnlessLooping = -2,
};

// Player notification code -> listener code (-1: no listener call) and
// the state it sets.
struct NoticeRow {
    // The lookup compares this field row by row, so the table's order has no effect on the result,
    // but a code must appear once: the first match wins.
    int code;
    int listenerCode;
    int state;
};
constexpr NoticeRow kNotices[] = {
    {0, 0, DADuvudaClient::kError},
    {2, 1, kNoChange},
    {3, 2, kNoChange},
    {4, 3, kNoChange},
    {5, 4, kNoChange},
    {6, 20, kNoChange},
    {7, 5, DADuvudaClient::kPlaying},
    {9, 6, kNoChange},
    {11, 11, DADuvudaClient::kPaused},
    {12, 8, kNoChange},
    {13, 9, kStoppedUnlessLooping},
    {24, 15, kNoChange},
    {28, 12, kNoChange},
    {29, 13, kNoChange},
    {34, 19, kNoChange},
    {38, 14, kNoChange},
    {51, 24, kNoChange},
    {52, 25, kNoChange},
    {57, 26, kNoChange},
    {58, 27, kNoChange},
    {64, 21, kNoChange},
    {65, -1, DADuvudaClient::kPaused},
    {72, 18, kNoChange},
    {74, 16, kNoChange},
    {75, 7, kNoChange},
    {76, 10, kNoChange},
    {77, 17, kNoChange},
    {79, 22, kNoChange},
    {80, 23, kNoChange},
};
// Must be raised together with a new row of a higher code; otherwise noticeRow rejects that code
// before it searches the table.
constexpr int kLastNotice = 80;

// Returns a pointer into the constant table, so nobody frees it. Gaps give null: code 8 is within
// the range but has no row.
const NoticeRow* noticeRow(int code) {
    if (code < 0 || code > kLastNotice) return nullptr;
    for (const NoticeRow& row : kNotices) {
        if (row.code == code) return &row;
    }
    return nullptr;
}

// The shared text cell: the text and the cell go together.
std::shared_ptr<StringWrapper> makeText(const char* text) {
    // The cell exists even for a null or empty text; only its str stays null. Callers can
    // therefore dereference the result without a check.
    StringWrapper* cell = new StringWrapper;
    if (text != nullptr && text[0] != '\0') cell->str = strdup(text);
    // The deleter mirrors the two allocations: strdup's memory goes to free, the cell from new
    // goes to delete. A null str is fine, since free ignores it.
    return std::shared_ptr<StringWrapper>(cell, [](StringWrapper* w) {
        std::free(w->str);
        delete w;
    });
}

DADuvuda* makeDefaultPlayer(void* appWrapper, AVOsWrapper* wrapper, AVConfig* config) {
    return new DADuvuda(appWrapper, RefPtr<AVOsWrapper>(wrapper), nullptr, RefPtr<AVConfig>(config),
                        RefPtr<StrConfig>());
}

} // namespace

// Defined out of line because it is the class's only virtual function that is not pure, which
// gives the vtable one home.
DADuvudaListener::~DADuvudaListener() = default;

// The client's player record. The player pointer carries the client's one
// reference; the wrapper is shared with the player.
struct DADuvudaClient::Holder {
    // Null until the maker has returned, and for good if it returned null, which is why the
    // methods test it before use.
    DADuvuda* player = nullptr;
    // Written both by control calls and by notifications on the player's threads, hence atomic.
    std::atomic<int32_t> state{kIdle};
    RefPtr<ShellWrapper> wrapper;
};

// ---- construction ----

DADuvudaClient::DADuvudaClient() { build(&makeDefaultPlayer); }

DADuvudaClient::DADuvudaClient(PlayerMaker maker) { build(maker); }

// The Holder and the wrapper are made first because the maker needs the wrapper, and notifications
// can refer to the client from then on. When the maker yields nothing the Holder stays, with a
// null player, so the other methods and the destructor still work.
void DADuvudaClient::build(PlayerMaker maker) {
    mHolder = new Holder;
    mHolder->wrapper =
        RefPtr<ShellWrapper>::makeNew(this, &ClientOpaque::onLoggerInfo, &ClientOpaque::onNotifier);
    // The player's option store frees the record with free().
    auto* app = static_cast<APPWRAPPER*>(std::malloc(sizeof(APPWRAPPER)));
    if (app != nullptr) {
        // A plain pointer. The Holder's reference keeps the wrapper alive until after the
        // destructor has dropped the player.
        app->wrapper = mHolder->wrapper.get();
        app->reserved = nullptr;
    }
    RefPtr<AVConfig> config = RefPtr<AVConfig>::makeNew();
    DADuvuda* player = maker != nullptr ? maker(app, mHolder->wrapper.get(), config.get()) : nullptr;
    if (player == nullptr) {
        // Without a player the record still belongs to the client, so a maker that returns null
        // must not have freed it. After a failed malloc this is a free of null, which does
        // nothing.
        std::free(app);
        return;
    }
    mHolder->player = player;
    player->setIntValue_l(25265, 1);
    player->setIntValue_l(kKeyTargetWindow, 3);
    player->setIntValue_l(kKeySeekEnd, 1);
}

// The release comes before the detach, so notifications raised while the player closes can still
// reach the listener. The listener must therefore be valid, or already set to null, when
// destruction starts.
DADuvudaClient::~DADuvudaClient() {
    DADuvuda* player = mHolder->player;
    if (player != nullptr) player->release_l(false);
    // From here on no callback reaches this client.
    mHolder->wrapper->detach();
    mHolder->player = nullptr;
    if (player != nullptr) player->decRef();
    // Callbacks write the state through the Holder, so it may go only after detach has returned.
    delete mHolder;
}

int DADuvudaClient::state() const { return mHolder->state.load(kRelaxed); }

// ---- source, listener, log ----

void DADuvudaClient::setDataSource(const char* url) {
    DADuvuda* p = mHolder->player;
    if (p == nullptr || url == nullptr || url[0] == '\0') return;
    p->setDataSource(url);
    // Leaves a former paused state behind; otherwise the next play() would try to resume instead
    // of starting the new source.
    mHolder->state.exchange(kIdle);
}

// The release store pairs with the acquire loads in the callbacks, so a player thread sees the
// listener fully built. A callback that has already loaded the old pointer may still be using it
// after this returns.
void DADuvudaClient::setListener(DADuvudaListener* listener) { mListener.store(listener, std::memory_order_release); }

void DADuvudaClient::setLogCallback(LogCallback callback, int level) {
    if (callback == nullptr) return;
    av_set_logger_output(1);
    av_set_logger_handle(callback);
    av_set_logger_level(level);
}

// ---- window ----

void DADuvudaClient::setVideoWindow(void* view, int width, int height, int kind, void* userData,
                                    ondrix::zvvideoengine::ZVVideoRenderCallback callback) {
    DADuvuda* p = mHolder->player;
    if (p == nullptr) return;
    // The sink copies bare pointers and takes no ownership: view and userData must stay valid for
    // as long as the window uses them.
    FrameOutputSink sink;
    sink.view = view;
    sink.userData = userData;
    sink.callback = callback;
    RefPtr<ondrix::zvplayer::AVWindow> window(
        RefPtr<ShellWindow>::makeNew(width, height, ClientOpaque::getRenderDevice(kind), sink));
    p->setVideoWindow_l(window, 0);
}

// ---- volume, mute, loop, speed ----

void DADuvudaClient::setVolume(float volume) {
    if (DADuvuda* p = mHolder->player) p->setVolume_l(volume, volume);
}

float DADuvudaClient::getVolume() {
    DADuvuda* p = mHolder->player;
    float volume = 0.0f;
    // A result other than 0 means the read failed, and the buffer is then ignored.
    if (p == nullptr || p->getValue_l(147, &volume, sizeof(volume)) != 0) return 0.0f;
    return volume;
}

void DADuvudaClient::setMute(bool mute) {
    if (DADuvuda* p = mHolder->player) p->setIsMute_l(mute);
}

bool DADuvudaClient::isMute() {
    DADuvuda* p = mHolder->player;
    return p != nullptr && p->isMute();
}

void DADuvudaClient::setLoop(bool loop) {
    if (DADuvuda* p = mHolder->player) p->setLooping_l(loop ? 1 : 0);
}

bool DADuvudaClient::isLoop() {
    DADuvuda* p = mHolder->player;
    return p != nullptr && p->isLooping_l() != 0;
}

void DADuvudaClient::setSpeed(float speed) {
    // The value travels as an address with a byte size, so the variable's type must match what the
    // key holds.
    if (DADuvuda* p = mHolder->player) p->setValue_l(262, &speed, sizeof(speed));
}

// ---- position and decoding ----

int DADuvudaClient::getCurrentPosition() {
    DADuvuda* p = mHolder->player;
    return p != nullptr ? p->getCurrentPosition_l() : 0;
}

int DADuvudaClient::getDuration() {
    DADuvuda* p = mHolder->player;
    return p != nullptr ? p->getDuration_l() : 0;
}

void DADuvudaClient::setHardwareDecode(bool on) {
    // Key 25002 is also setIntValue's id 3, so both calls change the same option and the last one
    // counts.
    if (DADuvuda* p = mHolder->player) p->setIntValue_l(25002, on ? 1 : 0);
}

bool DADuvudaClient::isHardwareDecode() {
    DADuvuda* p = mHolder->player;
    return p != nullptr && p->getIntValue_l(25002, 0) != 0;
}

void DADuvudaClient::setPositionUpdateInternal(int interval) {
    // The same key as setIntValue's id 2.
    if (DADuvuda* p = mHolder->player) p->setIntValue_l(25237, interval);
}

// ---- lifecycle ----

void DADuvudaClient::seek(int msec) {
    if (DADuvuda* p = mHolder->player) p->seek_l(msec, static_cast<SeekMode>(0));
}

void DADuvudaClient::prepare() {
    if (DADuvuda* p = mHolder->player) p->prepare_l();
}

// The branch depends on the client state, which notifications 11 and 65 turn to paused. A resume
// records playing at once, while a start leaves that to notification 7.
void DADuvudaClient::play() {
    DADuvuda* p = mHolder->player;
    if (p == nullptr) return;
    p->prepare_l();
    if (mHolder->state.load(kRelaxed) == kPaused) {
        p->resume_l();
        mHolder->state.exchange(kPlaying);
    } else {
        p->start_l(false);
    }
}

void DADuvudaClient::pause(bool async) {
    // The state is not touched here; it becomes paused when notification 11 or 65 arrives.
    if (DADuvuda* p = mHolder->player) p->pause_l(async);
}

void DADuvudaClient::pause() { pause(false); }

void DADuvudaClient::stop() {
    DADuvuda* p = mHolder->player;
    if (p == nullptr) return;
    p->stop_l(false);
    // Written after the player call, so it overrides a state that a notification set while stop_l
    // was running.
    mHolder->state.exchange(kStopped);
}

void DADuvudaClient::close() {
    DADuvuda* p = mHolder->player;
    if (p == nullptr) return;
    p->close_l(false);
    mHolder->state.exchange(kIdle);
}

void DADuvudaClient::reset() {
    DADuvuda* p = mHolder->player;
    if (p == nullptr) return;
    p->reset_l();
    mHolder->state.exchange(kIdle);
}

// ---- process-wide ----

bool DADuvudaClient::registerMdlHandle(void* table) { return zvmp_register_mdl_protocol(table) == 0; }

void DADuvudaClient::setGlobalValue(int id, int value) {
    if (id == 0) {
        com::xq::zvm::ZVGlobalConfig::singleton()->setIntValue(1, value);
    } else if (id == 1) {
        com::xq::zvm::ZVGlobalConfig::singleton()->setIntValue(12, value);
    }
}

// ---- options and queries ----

bool DADuvudaClient::setIntValue(int id, int value) {
    DADuvuda* p = mHolder->player;
    if (p == nullptr) return false;
    // True only says that there is a player: an id out of range or marked -1 also returns true,
    // with nothing set. The range tests must come before the table access.
    if (id < 0 || id >= kIntOptionCount || kIntOptionKeys[id] < 0) return true;
    const int key = kIntOptionKeys[id];
    // Only id 0 is translated. Id 0 with value 2 sets key 214 to 306, whereas id 1 with value 5
    // sets key 444 to 5 unchanged.
    p->setIntValue_l(key, id == 0 ? ClientOpaque::getAudioDevice(value) : value);
    return true;
}

bool DADuvudaClient::setUnpaced(bool on) {
    DADuvuda* p = mHolder->player;
    if (p == nullptr) return false;
    // Frames timed by the clock, shown without waiting; the dummy voice,
    // which does not pace.
    static constexpr int kKeys[4] = {924, 25239, 214, 25075};
    // Parallel to kKeys and mPacedValues, so the three must keep the same order. Audio kind 0
    // falls to the default and gives 309.
    const int unpaced[4] = {1, 1, ClientOpaque::getAudioDevice(0), 0};
    if (on == mUnpaced) {
        // A repeated on writes the four values again, in case one was changed since, but must not
        // save them: that would replace the paced values with the unpaced ones. A repeated off
        // does nothing.
        if (on) {
            for (int i = 0; i < 4; ++i) p->setIntValue_l(kKeys[i], unpaced[i]);
        }
        return true;
    }
    for (int i = 0; i < 4; ++i) {
        // Read before the write below replaces it. If key 214 held 306, turning on saves 306 and
        // sets 309, and turning off sets 306 again.
        if (on) mPacedValues[i] = p->getIntValue_l(kKeys[i], 0);
        p->setIntValue_l(kKeys[i], on ? unpaced[i] : mPacedValues[i]);
    }
    mUnpaced = on;
    return true;
}

bool DADuvudaClient::setAutoRotation(bool on) {
    DADuvuda* p = mHolder->player;
    if (p == nullptr) return false;
    p->setIntValue_l(kKeyAutoRotation, on ? 1 : 0);
    return true;
}

bool DADuvudaClient::setAbrStrategy(com::xq::zvm::player::AbrStrategy* strategy) {
    DADuvuda* p = mHolder->player;
    if (p == nullptr) return false;
    // The pointer key keeps the address it is given as the value's data.
    p->setValue(kKeyAbrStrategy, strategy, sizeof(strategy));
    return true;
}

bool DADuvudaClient::setStringValue(int id, const char* text) {
    DADuvuda* p = mHolder->player;
    if (p == nullptr) return false;
    // Both texts are read from the option store's string keys (the demuxer's
    // check information and request headers), where the text goes.
    int key;
    // Ids 10 and 23 are the entries marked -1 in kIntOptionKeys: the two setters share one id
    // range. Other ids are accepted without effect.
    if (id == 10) {
        key = 30013;
    } else if (id == 23) {
        key = 30003;
    } else {
        return true;
    }
    p->setString_l(key, com::xq::yqbkit::String::fromChars(text));
    return true;
}

// These ids are a separate set from setIntValue's: 15 reads key 264 here but sets key 325 there.
// Id 22 happens to use key 554 in both.
int DADuvudaClient::getInt32Value(int id, int defaultValue) {
    DADuvuda* p = mHolder->player;
    if (p == nullptr) return defaultValue;
    int key;
    switch (id) {
    case 5:
        // Answered by the player's duration call, so defaultValue plays no part for this id once
        // there is a player.
        return p->getDuration_l();
    case 12: key = 316; break;
    case 15: key = 264; break;
    // 65800 is 65536 + 264: the slot number sits above the low 16 bits, which hold the key of id
    // 15.
    case 16: key = 65800; break; // 264 of stream slot 1
    case 17: key = 441; break;
    case 18: key = 442; break;
    case 19: key = 243; break;
    case 22: key = 554; break;
    default:
        return defaultValue;
    }
    return p->getIntValue_l(key, defaultValue);
}

int64_t DADuvudaClient::getInt64Value(int id, int64_t defaultValue) {
    DADuvuda* p = mHolder->player;
    if (p == nullptr || id < 0 || id >= kInt64QueryCount || kInt64QueryKeys[id] < 0) return defaultValue;
    // The default passes through an unsigned type and back without loss: -1 becomes the largest
    // 64-bit value and returns as -1.
    return static_cast<int64_t>(
        p->getInt64Value_l(kInt64QueryKeys[id], static_cast<unsigned long long>(defaultValue)));
}

float DADuvudaClient::getFloatValue(int, float defaultValue) { return defaultValue; }

std::shared_ptr<StringWrapper> DADuvudaClient::getStringValue(int id) {
    DADuvuda* p = mHolder->player;
    if (p == nullptr) return makeText(nullptr);
    switch (id) {
    case 10:
    case 11: {
        Strong<RefStr> text;
        if (p->getStrong_l(id == 10 ? 1086 : 1087, text) != 0 || !text) return makeText(nullptr);
        // The characters are copied while the strong reference still holds them; it is dropped on
        // return.
        return makeText(text->text());
    }
    case 13:
    case 14: {
        char* text = p->getStringValue_l(id == 13 ? 953 : 552);
        std::shared_ptr<StringWrapper> result = makeText(text);
        // This text comes as an array the caller owns, so it is deleted here after the copy. It
        // cannot be put into the cell directly, because the cell uses free. A null text passes
        // through both steps.
        delete[] text;
        return result;
    }
    default:
        return makeText(nullptr);
    }
}

// ---- callbacks ----

void ClientOpaque::onNotifier(RefPtr<AVOsWrapper>& wrapper, int code, int value1, int value2, const char* info) {
    // Code 11 sets paused and reports 11, code 65 sets paused and reports nothing, and code 8 has
    // no row and is dropped before the client is looked up.
    const NoticeRow* row = noticeRow(code);
    if (row == nullptr) return;
    // While the scope lives, a destructor on another thread waits in detach, so the client and its
    // Holder stay usable. After detach the scope yields null.
    ShellWrapper::ClientScope scope(wrapper.get());
    auto* client = static_cast<DADuvudaClient*>(scope.client());
    if (client == nullptr) return;
    DADuvudaClient::Holder* holder = client->mHolder;
    if (row->state == kStoppedUnlessLooping) {
        // Applies to code 13: a looping player keeps its state. A notification that arrives before
        // build has stored the player finds null here and counts as not looping.
        if (holder->player == nullptr || holder->player->isLooping_l() == 0) holder->state.exchange(DADuvudaClient::kStopped);
    } else if (row->state != kNoChange) {
        holder->state.exchange(row->state);
    }
    // Loaded after the state change, so a listener that calls state() from onInfo finds this
    // notification already applied.
    DADuvudaListener* listener = client->mListener.load(std::memory_order_acquire);
    // The client is not touched after the listener: it may destroy it.
    if (row->listenerCode >= 0 && listener != nullptr) listener->onInfo(row->listenerCode, value1, value2, info);
}

// Takes the same scope as onNotifier, but kind and value go to the listener untranslated and the
// client state is left alone.
void ClientOpaque::onLoggerInfo(RefPtr<AVOsWrapper>& wrapper, int kind, int value, const char* text) {
    ShellWrapper::ClientScope scope(wrapper.get());
    auto* client = static_cast<DADuvudaClient*>(scope.client());
    if (client == nullptr) return;
    DADuvudaListener* listener = client->mListener.load(std::memory_order_acquire);
    if (listener != nullptr) listener->onLog(kind, value, text);
}

// The default also serves setUnpaced, which asks for kind 0; changing it would change the voice
// used there too.
int ClientOpaque::getAudioDevice(int kind) {
    switch (kind) {
    case 2:
        return 306;
    case 1:
        return 310;
    default:
        return 309;
    }
}

// An unknown kind is not refused: setVideoWindow still builds and sets a window, with render type
// 6.
int ClientOpaque::getRenderDevice(int kind) {
    switch (kind) {
    case 1:
        return 7;
    case 2:
        return 8;
    case 3:
        return 9;
    case 4:
        return 100;
    case 5:
        return 10;
    default:
        return 6;
    }
}

} // namespace player
} // namespace ondrix
