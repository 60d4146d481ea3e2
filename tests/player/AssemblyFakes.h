/*
 * Supplies the fakes for testing how the player assembles its modules: modules that write the
 * calls they get into a shared log, a player whose creation members hand out those modules, and a
 * fixture that builds and tears down the whole. Each module made here passes through keep(), which
 * wires its destruction callback and lets the test fill pads and tables before the player holds
 * it. Ownership then sits in the player's holders, while the raw pointers kept beside them serve
 * inspection. One log for all modules shows the order of calls across them. That log must outlive
 * the modules, so the player drops its holders in its own destructor.
 */
#pragma once

#include <atomic>
#include <climits>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "../core/TestUtil.h"
#include "DADuvudaFakes.h"
#include "core/zvm/AVFmtParameter.h"
#include "core/zvm/AVStreamPad.h"
#include "player/AVPlayerHolder.h"
#include "player/DADuvuda.h"

namespace zvtest {

using com::xq::zvm::AVConfig;
using com::xq::zvm::AVFmtParameter;
using com::xq::zvm::AVSourceType;
using com::xq::zvm::AVStreamPad;
using com::xq::zvm::AVStreamResponder;
using com::xq::zvm::player::AudioOutlet;
using com::xq::zvm::player::AVOutlet;
using com::xq::zvm::player::AVPlayer;
using com::xq::zvm::player::AVPlayerHolder;
using com::xq::zvm::player::AVWindow;
using com::xq::zvm::player::IRenderController;

// The keys a recorded control write lists after its code, when present.
inline std::string describeWrite(int id, AVBuffer* buffer) {
    // Key 100 takes precedence: a buffer that carries it is logged as "<id>.msg<value>" and its
    // other keys are not listed. INT_MIN stands for an absent key, so a key that really holds
    // INT_MIN would not show.
    if (buffer->getIntValue(100, INT_MIN) != INT_MIN) return fmt("%d.msg%d", id, buffer->getIntValue(100, 0));
    // Without a key 98 the code reads -1. For id 101, code 5 and key 113 set to 1 the text becomes
    // "101.c5 113=1".
    std::string text = fmt("%d.c%d", id, buffer->getIntValue(98, -1));
    // The order of this table is the order in the text, so the strings the tests expect depend on
    // it. A key missing here is left out of the log without notice.
    static const int kKeys[] = {113, 96, 114, 556, 557, 108, 109, 110, 933};
    for (int key : kKeys) {
        const int value = buffer->getIntValue(key, INT_MIN);
        if (value != INT_MIN) text += fmt(" %d=%d", key, value);
    }
    return text;
}

// A module with pads of its own that records what it is given into a
// shared log: writes as describeWrite, int sets as "<id>.set<key>=<value>".
// Int and 64-bit reads answer what the test put into its tables.
class PadModule : public AVSource, public AVStreamResponder {
public:
    // Being a responder as well as a source lets the module be handed on as the upstream of the
    // next one, which the creation members compare by its AVStreamResponder address.
    PadModule(int id, int features, int owner, AVSource* parent) : AVSource(id, features, owner, parent) {}
};

// A mixin over the module class it derives from, so that plain modules, both outlets and the base
// player share one way of recording writes and answering reads. The base has to provide
// sourceId(), the int, 64-bit and pointer accessors and the pad functions used below.
template <class Base>
class Rec : public Base {
public:
    // The log comes first and is not owned; the remaining arguments go to the constructor of the
    // base unchanged.
    template <class... Args>
    explicit Rec(CallLog* log, Args&&... args) : Base(std::forward<Args>(args)...), mLog(log) {}
    // Runs before the destructor of the base, so sourceId() can still be asked. The callback gets
    // the id and not the module, which is already being taken apart.
    ~Rec() override {
        if (onDestroy) onDestroy(this->sourceId());
    }

    // The line is logged before the result is read, so a write the test makes fail still shows up
    // as tried.
    int write(AVBuffer* buffer) override {
        mLog->add(describeWrite(this->sourceId(), buffer));
        return writeResult.load();
    }
    // The log line shows the full key, but the value is stored under its low 16 bits. Key 65541 (1
    // << 16 | 5) is logged as 65541 and is then read back as key 5, whatever the index.
    int setIntValue(int key, int value) override {
        mLog->add(fmt("%d.set%d=%d", this->sourceId(), key, value));
        std::lock_guard<std::mutex> lock(mMutex);
        mInts[key & 0xFFFF] = value;
        return 0;
    }
    // Reads leave no log line. The index bits are masked off, so one entry answers for all indexes
    // of a key.
    int getIntValue(int key, int defaultValue) const override {
        std::lock_guard<std::mutex> lock(mMutex);
        auto it = mInts.find(key & 0xFFFF);
        return it == mInts.end() ? defaultValue : it->second;
    }
    unsigned long long getInt64Value(int key, unsigned long long defaultValue) const override {
        std::lock_guard<std::mutex> lock(mMutex);
        auto it = mInt64s.find(key & 0xFFFF);
        return it == mInt64s.end() ? defaultValue : it->second;
    }
    // Only key 1044 has an answer, the address in description; while that is null the result is 0,
    // as for the other keys.
    long getPtrValue(int key) const override {
        return (key & 0xFFFF) == 1044 ? reinterpret_cast<long>(description) : 0;
    }
    // Fills the table without a log line, so preparing a module does not disturb the expected
    // calls. The key is stored as given and must carry no index bits, since getIntValue looks up
    // the low 16 bits only.
    void setInt(int key, int value) {
        std::lock_guard<std::mutex> lock(mMutex);
        mInts[key] = value;
    }
    // The same rule as for setInt: a plain key without index bits.
    void setInt64(int key, unsigned long long value) {
        std::lock_guard<std::mutex> lock(mMutex);
        mInt64s[key] = value;
    }
    // A pad of this module: direction input or output.
    void addPad(bool input, int type, int index) {
        // The direction chooses both the pad class and the list it joins; the two must agree,
        // because padLinked searches the list by direction.
        RefPtr<AVStreamPad> pad;
        if (input) {
            pad = RefPtr<AVStreamPad>::makeNew<com::xq::zvm::AVStreamInputPad>(this, type, index);
            this->addInputPad(pad);
        } else {
            pad = RefPtr<AVStreamPad>::makeNew<com::xq::zvm::AVStreamOutputPad>(this, type, index);
            this->addOutputPad(pad);
        }
    }
    using Base::padLinked;
    // Declaring this overload would hide the inherited ones, hence the using-declaration before
    // it. A pad that does not exist counts as not linked, so false alone does not prove that the
    // pad is there.
    bool padLinked(bool input, int type, int index) const {
        RefPtr<AVStreamPad> pad = input ? this->findInputPad(type, index, false) : this->findOutputPad(type, index, false);
        return pad && pad->isLinked();
    }

    // Atomic, so that a test can change the answer while another thread writes to the module.
    std::atomic<int> writeResult{0};
    // Not owned: what it points to must live as long as somebody may read key 1044.
    const AVFmtParameter* description = nullptr;
    std::function<void(int)> onDestroy;

protected:
    // Protected, because the derived outlets add log lines of their own.
    CallLog* mLog;

private:
    // Mutable, since the const reads lock it too; it guards both tables.
    mutable std::mutex mMutex;
    std::map<int, int> mInts;
    std::map<int, unsigned long long> mInt64s;
};

using RecModule = Rec<PadModule>;

class RecVideoOutlet : public Rec<AVOutlet> {
public:
    // The window line below repeats the id 101 as a literal, so the two have to be changed
    // together.
    RecVideoOutlet(CallLog* log, AVSource* parent)
        : Rec<AVOutlet>(log, 101, 6, 800, parent, RefPtr<com::xq::zvm::AVOptionStore>()) {}
    int process() override { return 0; }
    // A null window is logged as "101.window-1", which makes taking the window away visible too.
    void setVideoWindow(const RefPtr<AVWindow>& window) override {
        mLog->add(fmt("101.window%d", window ? window->windowId() : -1));
    }
};

class RecAudioOutlet : public Rec<AudioOutlet> {
public:
    // No id is passed here; the log prefix is whatever sourceId() answers for the audio outlet.
    RecAudioOutlet(CallLog* log, AVSource* parent)
        : Rec<AudioOutlet>(log, 800, parent, RefPtr<com::xq::zvm::AVOptionStore>(), nullptr) {}
    // Volume changes are dropped without a log line, so they never appear among the expected
    // calls.
    void setVolume(float, float) override {}
};

// The base player: records its lifecycle calls and the modules added to it,
// answers hasCodec / isEnable / its int keys from what the test set. Its
// close unlinks its pads, as the real one tears them down.
class RecBasePlayer : public Rec<AVPlayer> {
public:
    // The lifecycle lines below carry a literal 700, while those from write and setIntValue take
    // the id from sourceId().
    explicit RecBasePlayer(CallLog* log) : Rec<AVPlayer>(log, 800, nullptr) {}

    // Open and start log first and then answer a preset result, so a test can make either step
    // fail and still see that it was reached.
    int open() override {
        mLog->add("700.open");
        return openResult.load();
    }
    int start() override {
        mLog->add("700.start");
        return startResult.load();
    }
    // Calls AVSource::close by name, which passes over a close of the player classes in between.
    // The log line comes first, so it stands ahead of anything the unlinking causes.
    void close() override {
        mLog->add("700.close");
        unlinkAllPads();
        AVSource::close();
    }
    int fastStop(bool fast) override {
        mLog->add(fmt("700.fastStop%d", fast ? 1 : 0));
        return 0;
    }
    // Keeps the bare pointer without owning it, and nothing takes it out again; findSource may
    // therefore be called only while the added modules live. The source must not be null, as its
    // id is logged.
    int addSource(AVSource* source) override {
        mLog->add(fmt("700.add%d", source->sourceId()));
        std::lock_guard<std::mutex> lock(mSourcesMutex);
        mSources.push_back(source);
        return 0;
    }
    // Both features and type must match; of several matches the one added first wins, and null
    // means none.
    AVSource* findSource(int features, AVSourceType type) override {
        std::lock_guard<std::mutex> lock(mSourcesMutex);
        for (AVSource* s : mSources) {
            if (s->features() == features && s->getType() == type) return s;
        }
        return nullptr;
    }
    // The range check comes before the array access, so stream 2 or -1 answers false instead of
    // reading outside the two entries.
    bool hasCodec(int stream) override { return stream >= 0 && stream < 2 && codec[stream].load(); }
    bool isEnable(int stream) override { return stream >= 0 && stream < 2 && enabled[stream].load(); }
    int getCurrentPosition() override { return position.load(); }
    bool isPause() override { return paused.load(); }

    // The default 0 lets open and start succeed unless the test sets something else.
    std::atomic<int> openResult{0};
    std::atomic<int> startResult{0};
    // Indexed by stream, 0 or 1. Both start false, so a test has to switch on the streams it
    // wants.
    std::atomic<bool> codec[2] = {{false}, {false}};
    std::atomic<bool> enabled[2] = {{false}, {false}};
    std::atomic<int> position{0};
    std::atomic<bool> paused{false};

private:
    std::mutex mSourcesMutex;
    std::vector<AVSource*> mSources;
};

class RecRenderController : public IRenderController {
public:
    RecRenderController(CallLog* log, AVSource* video, AVSource* player)
        : IRenderController(video, player), mLog(log) {}
    // Logs and then lets the real controller take the new pointers, so video() shows the updated
    // module. A null video is logged as "rc.update-1".
    void updateModuleAndPlayer(AVSource* video, AVSource* player) override {
        mLog->add(fmt("rc.update%d", video ? video->sourceId() : -1));
        IRenderController::updateModuleAndPlayer(video, player);
    }
    AVSource* video() const { return mVideo; }

private:
    CallLog* mLog;
};

class HolderEvents : public ondrix::zvplayer::IPlayerEvent {
public:
    // The two 64-bit values are cut to int for the text, so a value beyond that range does not
    // show in full. The player, the pointer and the text are not recorded.
    void onPlayerEvent(ondrix::zvplayer::IPlayer*, int type, int64_t a, int64_t b, void*, const char*) override {
        events.add(fmt("e%d,%d,%d", type, static_cast<int>(a), static_cast<int>(b)));
    }
    CallLog events;
};

// The notification wrapper; notifications recorded as "n<code>,<v1>,<v2>",
// their texts as "<code>:<text>".
class AssemblyOsWrapper : public TestOsWrapper {
public:
    // The callback is a static function without an instance; it finds its way back through
    // clientContext().
    AssemblyOsWrapper() { setNotifyCallback(&onNotify); }
    CallLog texts;

private:
    static void onNotify(RefPtr<AVOsWrapper>& wrapper, int what, int value1, int value2, const char* text) {
        // The cast is unchecked: the client context has to be the AssemblyOsWrapper itself.
        auto* self = static_cast<AssemblyOsWrapper*>(wrapper->clientContext());
        self->notes.add(fmt("n%d,%d,%d", what, value1, value2));
        // A notification without a text adds nothing here, so entries of texts and notes do not
        // match by position. An empty text is still recorded, as "<code>:".
        if (text != nullptr) self->texts.add(std::to_string(what) + ":" + text);
    }
};

// A window whose view is a number: windows with the same number show the
// same view.
class TestWindow : public AVWindow {
public:
    // Size and validity are fixed at construction; a test that needs another size makes another
    // window, if need be with the same view number.
    TestWindow(int view, bool valid, int width = 640, int height = 360) : mView(view), mValid(valid) {
        mWidth = width;
        mHeight = height;
    }
    int getViewHeight(bool) override { return mHeight; }
    int getViewWidth(bool) override { return mWidth; }
    bool isValid() const override { return mValid; }
    // A null window or one of another class is never the same view. Two distinct objects with view
    // 1 are the same, even if their sizes or validity differ.
    bool sameViewAs(const RefPtr<AVWindow>& other) const override {
        auto* o = dynamic_cast<const TestWindow*>(other.get());
        return o != nullptr && o->mView == mView;
    }
    void releaseView() override {}

private:
    int mView;
    bool mValid;
};

// The player over fake modules: the creation members make recording fakes
// (each can be switched off), the members of the seek and playback-state
// code are small stand-ins. Failures reported through settingPlayerFail are
// recorded instead of acted on while recordFail is set.
class AssemblyPlayer : public DADuvuda {
public:
    AssemblyPlayer(const RefPtr<AVOsWrapper>& wrapper, const RefPtr<AVConfig>& config)
        : DADuvuda(nullptr, wrapper, "assembly", config, RefPtr<com::xq::zvm::StrConfig>()) {}
    // Modules still held die while the recorders they report to exist.
    ~AssemblyPlayer() override {
        // The log and the callbacks are members of this class and die before those of DADuvuda.
        // Left to the base destructor, the modules would report to a destroyed log. The receivers
        // hold bare pointers, so the list is emptied before the modules go.
        mReceivers.clear();
        mVideoOutlet.drop();
        mAudioOutlet.drop();
        mAudioGraph.drop();
        mSubFormater.drop();
        for (auto& d : mDecoders) d.drop();
        mFormater.drop();
        mPlayer.drop();
        mRenderController.drop();
    }

    CallLog log;
    std::atomic<bool> recordFail{true};
    std::atomic<bool> playEnd{true};

    // What the creation members make.
    bool makeBase = true, makeFormater = true, makeDecoders = true, makeGraph = true, makeVideoOutlet = true,
         makeAudioOutlet = true, makeController = true;
    // These pointers do not own. They are set when a module is made and not cleared when it dies,
    // so they may be followed only while the player still holds the module.
    RecBasePlayer* base = nullptr;
    RecModule* formater = nullptr;
    RecModule* decoders[2] = {nullptr, nullptr};
    RecModule* graph = nullptr;
    RecVideoOutlet* videoOutlet = nullptr;
    RecAudioOutlet* audioOutlet = nullptr;
    RecRenderController* controller = nullptr;
    // Called with each module as it is made (pads, tables).
    std::function<void(AVSource*)> onMade;
    // Looked up at the moment a module dies, so a test may set it after the modules were made.
    std::function<void(int)> onDestroy;
    // Parents and upstream responders the creation members were given.
    CallLog made;

    // ---- test access ----
    void forceState(int state) { setState(state); }
    int userPaused() const { return mUserPaused.load(); }
    bool pauseOnStart() const { return mPauseOnStart.load(); }
    void setSeekSerial(int serial) { mSeekSerial = serial; }
    // Hands out the lock itself, so that a test can hold it and see what the player does while the
    // pipeline is busy.
    com::xq::yqbkit::SharedMutex& pipelineLock() { return mSharedMutex; }
    size_t receiverCount() const { return mReceivers.size(); }
    // Keeps the order of registration, so a test can check that order too.
    std::vector<int> receiverIds() const {
        std::vector<int> ids;
        for (AVSource* r : mReceivers) ids.push_back(r->sourceId());
        return ids;
    }
    AVSource* audioGraphHeld() const { return mAudioGraph.get(); }
    AVSource* videoOutletHeld() const { return mVideoOutlet.get(); }
    AVSource* audioOutletHeld() const { return mAudioOutlet.get(); }
    AVSource* formaterHeld() const { return mFormater.get(); }
    AVSource* decoderHeld(int i) const { return mDecoders[i].get(); }
    AVPlayer* basePlayerHeld() const { return mPlayer.get(); }
    IRenderController* controllerHeld() const { return mRenderController.get(); }
    // Returns a counted reference taken under the lock, so the window stays alive for the caller
    // even if the player changes it right after.
    RefPtr<AVWindow> currentWindow() {
        com::xq::yqbkit::ScopedLock lock(mWindowLock);
        return mWindow;
    }
    void setCurrentWindow(const RefPtr<AVWindow>& window) {
        com::xq::yqbkit::ScopedLock lock(mWindowLock);
        mWindow = window;
    }
    int viewWidth() const { return mViewWidth.load(); }
    int viewHeight() const { return mViewHeight.load(); }
    void setSubtitle(const std::string& path) { setSubtitlePathText(path); }
    // Attaches a base player as open() would, without opening it.
    RecBasePlayer* attachBase() {
        // The test's hook runs inside keep(), so pads and tables are ready before the player can
        // reach the module.
        base = keep(new RecBasePlayer(&log));
        mPlayer.reset(base);
        mReceivers.push_back(base);
        return base;
    }

    int settingPlayerFail(int code, int kind) override {
        // In recording mode the player's own failure handling does not run; the answer 0 goes back
        // to the caller as if the failure had been dealt with.
        if (recordFail.load()) {
            log.add(fmt("fail %d %d", code, kind));
            return 0;
        }
        return DADuvuda::settingPlayerFail(code, kind);
    }
    // Operation 99 is a marker for tests: counted, not recorded; operation
    // 98 keeps the looper inside it until releaseLooper().
    static constexpr int kOpMarker = 99;
    static constexpr int kOpHold = 98;
    std::atomic<int> markers{0};
    CallLog ops;
    int handleOperations(const AVMessage& msg) override {
        // Both test codes return before ops.add, so sync() and holdLooper() leave no trace in the
        // operations a test compares.
        if (msg.code == kOpMarker) {
            markers.fetch_add(1);
            return 0;
        }
        if (msg.code == kOpHold) {
            std::unique_lock<std::mutex> lock(mHoldMutex);
            mHeld = true;
            // One condition variable serves both directions: holdLooper() waits on it for mHeld,
            // and the looper waits on it for mHold to fall.
            mHoldCond.notify_all();
            // Waiting gives up the mutex, without which releaseLooper() could not get in to clear
            // the flag.
            mHoldCond.wait(lock, [this] { return !mHold; });
            // Cleared, so that a later holdLooper() does not take the finished hold for its own.
            mHeld = false;
            return 0;
        }
        ops.add(fmt("op%d", msg.code));
        return DADuvuda::handleOperations(msg);
    }
    // Posts operation 98 and returns once the looper is inside it.
    void holdLooper() {
        {
            // Set before the message is posted. The other way round, the looper could reach its
            // wait with mHold still false and run straight through.
            std::lock_guard<std::mutex> lock(mHoldMutex);
            mHold = true;
        }
        AVMessage msg(com::xq::zvm::kMsgIsLoopBack, 800, 800, kOpHold, 0);
        msg.lifeId = playerLifeId();
        playerHandler()->postMessage(msg, 0);
        msg.release();
        std::unique_lock<std::mutex> lock(mHoldMutex);
        // Waits without a time limit, so this must not be called on the looper thread itself,
        // which would then never get to the message.
        mHoldCond.wait(lock, [this] { return mHeld; });
    }
    void releaseLooper() {
        // Does no harm when the looper is not held, which the destructor of Assembly relies on
        // when it calls this every time.
        std::lock_guard<std::mutex> lock(mHoldMutex);
        mHold = false;
        mHoldCond.notify_all();
    }

    // Modules attached to their holders and the receivers as the assembly
    // does, without the hooks.
    RecModule* attachFormater() {
        // The attach functions bypass the creation members: the make flags do not apply and
        // nothing is added to made. keep() still calls onMade.
        formater = keep(new RecModule(&log, 402, 1, 800, this));
        mFormater.reset(formater);
        mReceivers.push_back(formater);
        return formater;
    }
    RecModule* attachDecoder(int slot) {
        // Slot 0 gets id 2 and slot 1 id 203. The formater becomes the parent, so it should be
        // attached first; otherwise the parent is null. Other slots would reach outside the
        // arrays.
        RecModule* d = keep(new RecModule(&log, slot == 0 ? 2 : 203, 3, 700, formater));
        decoders[slot] = d;
        mDecoders[slot].reset(d);
        mReceivers.push_back(d);
        return d;
    }
    RecModule* attachGraph() {
        graph = keep(new RecModule(&log, 202, 5, 800, base));
        mAudioGraph.reset(graph);
        mReceivers.push_back(graph);
        return graph;
    }
    RecVideoOutlet* attachVideoOutlet() {
        videoOutlet = keep(new RecVideoOutlet(&log, base));
        mVideoOutlet.reset(videoOutlet);
        mReceivers.push_back(videoOutlet);
        return videoOutlet;
    }
    RecAudioOutlet* attachAudioOutlet() {
        audioOutlet = keep(new RecAudioOutlet(&log, base));
        mAudioOutlet.reset(audioOutlet);
        mReceivers.push_back(audioOutlet);
        return audioOutlet;
    }
    RecModule* attachSubFormater() {
        // No member keeps this pointer; the caller has to hold on to the returned one to inspect
        // the module.
        RecModule* sub = keep(new RecModule(&log, 1400, 12, 800, base));
        mSubFormater.reset(sub);
        mReceivers.push_back(sub);
        return sub;
    }
    // Base player, formater, both decoders, graph and both outlets.
    void attachPipeline() {
        // Base player and formater come first because the later modules take them as parents. The
        // sequence is also the order of the receivers.
        attachBase();
        attachFormater();
        attachDecoder(0);
        attachDecoder(1);
        attachGraph();
        attachVideoOutlet();
        attachAudioOutlet();
    }

protected:
    // Takes no ownership and returns the same pointer, so it can be wrapped around a new
    // expression. The destruction callback captures this player, which must therefore outlive the
    // module.
    template <class T>
    T* keep(T* module) {
        module->onDestroy = [this](int id) {
            if (onDestroy) onDestroy(id);
        };
        if (onMade) onMade(module);
        return module;
    }
    Strong<AVPlayer> createBasePlayer() override {
        // An empty result plays a failed creation. The pointer in base keeps its former value
        // then, so it does not tell whether this call made something.
        if (!makeBase) return Strong<AVPlayer>();
        base = keep(new RecBasePlayer(&log));
        return Strong<AVPlayer>(base);
    }
    Strong<AVSource> createFormater() override {
        if (!makeFormater) return Strong<AVSource>();
        formater = keep(new RecModule(&log, 402, 1, 800, this));
        return Strong<AVSource>(formater);
    }
    Strong<AVSource> createDecoder(int mediaType, AVSource* parent, AVStreamResponder* upstream) override {
        // Logged before the flag is looked at, so a refused creation is visible too. With the
        // formater as both parent and upstream, media type 0 gives "decoder0 parent402 up402";
        // another upstream gives up-1.
        made.add(fmt("decoder%d parent%d up%d", mediaType, parent->sourceId(),
                     upstream == static_cast<AVStreamResponder*>(formater) ? 402 : -1));
        if (!makeDecoders) return Strong<AVSource>();
        RecModule* d = keep(new RecModule(&log, mediaType == 0 ? 2 : 203, 3, 700, parent));
        // The media type is the array index, so it has to be 0 or 1.
        decoders[mediaType] = d;
        return Strong<AVSource>(d);
    }
    Strong<AVSource> createAudioGraph(AVSource* parent, AVStreamResponder* upstream) override {
        made.add(fmt("graph parent%d up%d", parent->sourceId(),
                     upstream == static_cast<AVStreamResponder*>(base) ? 700 : -1));
        if (!makeGraph) return Strong<AVSource>();
        graph = keep(new RecModule(&log, 202, 5, 800, parent));
        return Strong<AVSource>(graph);
    }
    Strong<AVOutlet> createVideoOutlet(AVSource* parent, AVStreamResponder* upstream) override {
        made.add(fmt("video parent%d up%d", parent->sourceId(),
                     upstream == static_cast<AVStreamResponder*>(base) ? 700 : -1));
        if (!makeVideoOutlet) return Strong<AVOutlet>();
        videoOutlet = keep(new RecVideoOutlet(&log, parent));
        return Strong<AVOutlet>(videoOutlet);
    }
    Strong<AudioOutlet> createAudioOutlet(AVSource* parent, AVStreamResponder* upstream) override {
        int up = -1;
        if (upstream == static_cast<AVStreamResponder*>(base)) up = 700;
        // The graph is tested for null first: without one, a null upstream would compare equal and
        // be logged as 202.
        if (graph && upstream == static_cast<AVStreamResponder*>(graph)) up = 202;
        made.add(fmt("audio parent%d up%d", parent->sourceId(), up));
        if (!makeAudioOutlet) return Strong<AudioOutlet>();
        audioOutlet = keep(new RecAudioOutlet(&log, parent));
        return Strong<AudioOutlet>(audioOutlet);
    }
    RefPtr<IRenderController> createRenderController(AVSource* video) override {
        // The video module may be null here and is logged as -1, unlike the parents above, whose
        // id is read without a check.
        made.add(fmt("controller video%d", video ? video->sourceId() : -1));
        if (!makeController) return RefPtr<IRenderController>();
        RefPtr<RecRenderController> held = RefPtr<RecRenderController>::makeNew(&log, video, this);
        controller = held.get();
        return RefPtr<IRenderController>(held);
    }

private:
    // Guards the two flags below; mHold is the test's wish, mHeld the looper's report that it has
    // arrived.
    std::mutex mHoldMutex;
    std::condition_variable mHoldCond;
    bool mHold = false;
    bool mHeld = false;

public:
    // ---- radio mode and end of play, as a test sets them ----
    bool isRadioMode(int) const override { return radioMode.load(); }
    std::atomic<bool> radioMode{false};
    bool isPlayEnd() override {
        // The question itself is logged, so a test can tell whether and when the player asked it.
        log.add("isPlayEnd");
        return playEnd.load();
    }
};

// One assembly player with its notification wrapper and holder. The
// destructor closes it as a host would and waits for its looper to let go.
struct Assembly {
    explicit Assembly(std::initializer_list<std::pair<int, int>> config = {}) {
        cfg = RefPtr<AVConfig>::makeNew();
        // The pairs are stored before the player is constructed from the configuration, so they
        // are in place from its start.
        for (const auto& kv : config) cfg->setIntValue(kv.first, kv.second);
        wrapper = RefPtr<AssemblyOsWrapper>::makeNew();
        player = new AssemblyPlayer(RefPtr<AVOsWrapper>(wrapper), cfg);
        holder = new AVPlayerHolder(player);
        holder->setPlayerEventListener(&recorder);
        // The container gets the holder once its listener is set. The fixture keeps only a bare
        // pointer and does not delete the holder.
        player->panel()->container().setPlayerHolder(holder);
    }
    ~Assembly() {
        // A looper still held in operation 98 would never reach the messages posted below.
        player->releaseLooper();
        // State 0 needs no close. A result other than 0 is taken as a close still under way, and
        // only then is state 0 waited for.
        if (player->getState() != 0 && player->close_l(false) != 0) {
            EXPECT_TRUE(waitUntil([&] { return player->getState() == 0; }));
        }
        AVMessage quit = AVMessage::quit();
        player->playerHandler()->postMessage(quit, com::xq::zvm::AVLooper::kPostExit);
        quit.release();
        // A count of 1 means that only the fixture's own reference is left, so the decRef after it
        // is the one that destroys the player, on this thread.
        EXPECT_TRUE(waitUntil([&] { return player->refCount() == 1; }));
        player->decRef();
    }
    // Returns once the looper has handled every message queued before.
    void sync() {
        // Read before the message is posted; otherwise the looper could count the marker first and
        // the wait would look for one more that never comes.
        const int before = player->markers.load();
        AVMessage msg(com::xq::zvm::kMsgIsLoopBack, 800, 800, AssemblyPlayer::kOpMarker, 0);
        msg.lifeId = player->playerLifeId();
        // A failing assertion leaves only sync(), not the test that called it.
        ASSERT_EQ(player->playerHandler()->postMessage(msg, 0), 0);
        msg.release();
        ASSERT_TRUE(waitUntil([&] { return player->markers.load() > before; }));
    }
    std::vector<std::string> notes() const { return wrapper->notes.calls(); }
    std::vector<std::string> events() const { return recorder.events.calls(); }
    int playbackState() const { return holder->getIntValue(4, -1); }
    // Leaves the player's made and ops lists as they are; a test that compares those has to clear
    // them itself.
    void clear() {
        wrapper->notes.clear();
        wrapper->texts.clear();
        recorder.events.clear();
        player->log.clear();
    }

    // Members die after the destructor body has let go of the player, so the listener is still
    // there for events sent during the close.
    HolderEvents recorder;
    RefPtr<AVConfig> cfg;
    RefPtr<AssemblyOsWrapper> wrapper;
    AVPlayerHolder* holder = nullptr;
    AssemblyPlayer* player = nullptr;
};

} // namespace zvtest
