/*
 * Exercises how module threads are created, named, sized, prioritised, started and reused, using
 * Google Test and hand-made sources in place of a real player. A fake player supplies options, a
 * configuration, a log-hook wrapper and a factory; modules are plain AVSource objects that point
 * to it, and the factory finds their settings through that link. Work for the threads is a lambda
 * wrapped as a processor, which records what it saw or signals a Gate. Global settings belong to
 * the whole process, so each fixture holds a guard that saves and restores them. Pool tests often
 * poll with waitUntil, because a carrier parks or exits some time after the module's join has
 * returned.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "core/yqbkit/MsgLoop.h"
#include "core/zvm/AVConfig.h"
#include "core/zvm/AVOsWrapper.h"
#include "core/zvm/AVSource.h"
#include "core/zvm/AVThread2Factory.h"
#include "core/zvm/ZVGlobalConfig.h"
#include "platform/ffext/FFExtLog.h"
#include "tests/core/TestUtil.h"

namespace {

using com::xq::yqbkit::RefDyn;
using com::xq::yqbkit::RefPtr;
using namespace com::xq::zvm;
namespace ffext = zvplatform::ffext;

// Stack settings are stored in KB while threadStackSize answers in bytes, so expectations multiply
// by this.
constexpr int kKB = 1024;

// One-shot latch between the test thread and a module thread. Once open it stays open, so a wait
// that comes after open returns true at once.
class Gate {
public:
    void open() {
        std::lock_guard<std::mutex> lock(mMutex);
        mOpen = true;
        mCond.notify_all();
    }
    // Returns false when the limit passes without an open, so a stuck thread becomes a failed
    // expectation instead of a hang. The predicate covers spurious wakeups and an open that came
    // before the wait.
    bool wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mCond.wait_for(lock, limit, [this] { return mOpen; });
    }

private:
    std::mutex mMutex;
    std::condition_variable mCond;
    bool mOpen = false;
};

// Adapts a lambda to the processor interface. The lambda runs on whichever thread calls process,
// and the result is 0 whatever the lambda did.
class FnProcessor : public AVBaseProcessor {
public:
    explicit FnProcessor(std::function<void()> fn) : mFn(std::move(fn)) {}
    int process() override {
        mFn();
        return 0;
    }

private:
    std::function<void()> mFn;
};

Light<AVBaseProcessor> processorOf(std::function<void()> fn) {
    return Light<AVBaseProcessor>::makeNew<FnProcessor>(std::move(fn));
}

// FFmpeg log lines that reached a thread's hook.
struct HookLine {
    pid_t tid;
    int level;
    int code;
    std::string text;
    // Kept for identity comparison; the line holds no reference, so the pointer must not be
    // dereferenced later.
    AVOsWrapper* wrapper;
};

// Guards gHookLines, because the hook runs on the thread that logged while the test reads from its
// own.
std::mutex gHookMutex;
std::vector<HookLine> gHookLines;

// Runs on the logging thread, which is why gettid and the thread-local wrapper describe the
// sender. Formatting happens before the lock is taken, and text beyond 255 characters is cut by
// vsnprintf.
void hook(void*, int level, int code, const char* fmt, va_list args) {
    char text[256];
    vsnprintf(text, sizeof(text), fmt, args);
    RefPtr<AVOsWrapper> wrapper = AVBaseThread::getTlsOsWrapper();
    std::lock_guard<std::mutex> lock(gHookMutex);
    gHookLines.push_back({gettid(), level, code, text, wrapper.get()});
}

// The line list outlives a single test, so a test that counts lines clears it first.
void clearHookLines() {
    std::lock_guard<std::mutex> lock(gHookMutex);
    gHookLines.clear();
}

// Hands back copies, so the caller can inspect the result without holding the hook mutex.
std::vector<HookLine> hookLinesWith(const std::string& needle) {
    std::lock_guard<std::mutex> lock(gHookMutex);
    std::vector<HookLine> found;
    for (const HookLine& line : gHookLines) {
        if (line.text.find(needle) != std::string::npos) found.push_back(line);
    }
    return found;
}

// The player's wrapper: registers the FFmpeg log hook of the thread it is called on.
class FakeWrapper : public AVOsWrapper {
public:
    int getIntValue(int, int defaultValue) const override { return defaultValue; }
    int getStrong(int, Strong<com::xq::zvm::BaseRef>& out) const override {
        out.drop();
        return -1;
    }
    // Installs the hook and its level for the calling thread, so it has to run on the module's own
    // thread to have an effect there. The counters let a test check how often and on which thread
    // that happened.
    void tls_register() const override {
        registrations.fetch_add(1);
        lastTid.store(gettid());
        ffext::av_log_set_tls_callback(&hook);
        ffext::av_log_set_tls_level(AV_LOG_ERROR);
    }

    // Mutable because tls_register is const, and atomic because a module thread writes them while
    // the test thread may read.
    mutable std::atomic<int> registrations{0};
    mutable std::atomic<pid_t> lastTid{0};
};

// Answers what the player answers to its modules: the wrapper (178), the
// configuration (179), the thread factory (226) and integer options.
class FakePlayer : public AVSource {
public:
    FakePlayer() : AVSource(0, 0, 0, nullptr) {}

    // Entries are looked up under valueKey(key), so a test stores the plain number. An absent
    // entry gives the caller's default, which lets a test erase an option to get default
    // behaviour.
    int getIntValue(int key, int defaultValue) const override {
        const auto it = ints.find(valueKey(key));
        return it == ints.end() ? defaultValue : it->second;
    }
    // A member left null answers -1 and leaves out untouched. Tests use this to present a player
    // without a wrapper, configuration or factory.
    int getRefDyn(int key, RefDyn<com::xq::yqbkit::BaseRef>& out) const override {
        switch (valueKey(key)) {
        case 178:
            if (!wrapper) return -1;
            out.reset(RefDyn<AVOsWrapper>(wrapper.get()));
            return 0;
        case 179:
            if (!config) return -1;
            out.reset(RefDyn<AVConfig>(config.get()));
            return 0;
        case 226:
            if (!factory) return -1;
            out.reset(RefDyn<AVThread2Factory>(factory.get()));
            return 0;
        default:
            return -1;
        }
    }

    // Has no lock, so a test that has run a module joins it before changing an option for the next
    // start.
    std::map<int, int> ints;
    RefPtr<AVOsWrapper> wrapper;
    RefPtr<AVConfig> config;
    RefPtr<AVThread2Factory> factory;
};

// Keeps the process-wide settings the tests touch and puts them back.
class SettingsGuard {
public:
    SettingsGuard() {
        for (int key : kKeys) mSaved[key] = cfg()->getIntValue(key, 0);
    }
    // The guard is a fixture member, so this also runs when an ASSERT leaves the test body early,
    // and later tests see the earlier values.
    ~SettingsGuard() {
        for (const auto& entry : mSaved) cfg()->setIntValue(entry.first, entry.second);
    }
    static ZVGlobalConfig* cfg() { return ZVGlobalConfig::singleton(); }

private:
    // Must list every global key that a test writes, or the change leaks into later tests. Key 30
    // is absent because the tests just read it.
    static constexpr int kKeys[] = {19, 20, 31, 40, 42, 43, 44, 45, 46, 47, 48, 49, 54, 55};
    std::map<int, int> mSaved;
};

// No test in this suite gets a module running: threads are inspected unstarted, and the start
// attempts made here are expected to fail. Tests that run modules belong to the two concurrency
// suites.
class Thread2Factory : public ::testing::Test {
protected:
    SettingsGuard settings;
};
class Thread2FactoryConcurrency : public ::testing::Test {
protected:
    SettingsGuard settings;
};
class Thread2PoolConcurrency : public ::testing::Test {
protected:
    SettingsGuard settings;
};

using Factory = com::xq::zvm::AVThread2Factory;

// Bit 2 of option 49019 is the switch for priorities. The value 4 sets just that bit, while 3 sets
// bits 0 and 1 and leaves priorities off.
RefPtr<AVConfig> prioritiesOn() {
    RefPtr<AVConfig> config = RefPtr<AVConfig>::makeNew();
    config->setIntValue(49019, 4);
    return config;
}

// The defaults give a pool with no expiry checks and no replacement clock, so parked carriers stay
// put unless a test asks for expiry.
AVThread2Pool::Options poolOptions(int32_t maximum, int64_t intervalMs = 30000, bool expire = false,
                                   AVThread2Pool::Clock clock = nullptr) {
    AVThread2Pool::Options options;
    options.maximumSize = maximum;
    options.checkIntervalMs = intervalMs;
    options.checkExpire = expire;
    options.clock = clock;
    return options;
}

// Asks for the attributes of the running thread, so the result is the stack it really got and not
// the one requested. Gives 0 when the query fails. The attribute object is destroyed because
// pthread_getattr_np may allocate memory for it.
size_t ownStackSize() {
    pthread_attr_t attr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
    }
    return size;
}

std::string ownComm() { return zvtest::threadComm(gettid()); }

// Linux lists one directory per live thread under /proc/self/task, named by thread id. Dot entries
// are skipped because stoll would throw on them. If the directory can't be opened, the set is
// empty.
std::set<int64_t> taskIds() {
    std::set<int64_t> ids;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.') ids.insert(std::stoll(entry->d_name));
        }
        closedir(dir);
    }
    return ids;
}

// Threads named `name` that were not in `before`.
std::set<int64_t> newThreadsNamed(const std::set<int64_t>& before, const std::string& name) {
    // Excluding the earlier ids matters because pools from other tests, or the process-wide one,
    // may still have threads with the same name.
    std::set<int64_t> found;
    for (int64_t id : taskIds()) {
        if (!before.count(id) && zvtest::threadComm(id) == name) found.insert(id);
    }
    return found;
}

// Counts nanoseconds, while the pool's interval is given in milliseconds: 10 seconds here is 10 *
// 1000000000, and an interval of 30000 equals 30 * 1000000000.
std::atomic<int64_t> gFakeNow{0};
int64_t fakeNow() { return gFakeNow.load(); }

// ---- priorities ----

TEST_F(Thread2Factory, PriorityNeedsSourceAndConfigSwitch) {
    FakePlayer player;
    AVSource decoder(2, 3, 0, &player);
    // A priority word packs one four-bit field per kind of module, and bits 16 to 19 belong to the
    // video decoder. The level is the field minus one, so 3 here becomes level 2.
    const int word = 3 << 16;
    EXPECT_EQ(Factory::getThreadPriority(nullptr, word, 0), -1);
    EXPECT_EQ(Factory::getThreadPriority(&decoder, word, 0), -1); // no configuration
    player.config = RefPtr<AVConfig>::makeNew();
    player.config->setIntValue(49019, 3); // bit 2 clear
    EXPECT_EQ(Factory::getThreadPriority(&decoder, word, 0), -1);
    player.config = prioritiesOn();
    EXPECT_EQ(Factory::getThreadPriority(&decoder, word, 0), 2);
}

TEST_F(Thread2Factory, PriorityFieldByModule) {
    FakePlayer player;
    player.config = prioritiesOn();
    // formater 1, players 2, video decoder 3, audio decoder 4, graph 5, video outlet 6, audio outlet 1
    const int word = (1 << 24) | (2 << 20) | (3 << 16) | (4 << 12) | (5 << 8) | (6 << 4) | 1;
    struct Case {
        int sourceId;
        int features;
        int level;
    };
    // Expected levels are the field minus one: video decoder 3 gives 2, graph 5 gives 4. The video
    // outlet (101, 6) gives -1 because its field 6 is above the highest accepted value of 5. The
    // last four rows are pairs of id and features that match no field.
    const Case cases[] = {{402, 1, 0}, {700, 4, 1}, {800, 4, 1},  {2, 3, 2},   {203, 3, 3},  {202, 5, 4},
                          {101, 6, -1}, {301, 6, 0}, {402, 12, -1}, {450, 3, -1}, {450, 6, -1}, {600, 2, -1}};
    for (const Case& c : cases) {
        AVSource module(c.sourceId, c.features, 0, &player);
        EXPECT_EQ(Factory::getThreadPriority(&module, word, 0), c.level) << c.sourceId << "/" << c.features;
    }
    AVSource decoder(2, 3, 0, &player);
    EXPECT_EQ(Factory::getThreadPriority(&decoder, 0, 0), -1);
    // Fields 1 to 5 map to levels 0 to 4. Zero, 6 and 15 fall outside that range and give -1, so a
    // bad field is refused and not clamped to the top level.
    EXPECT_EQ(Factory::getThreadPriority(&decoder, 6 << 16, 0), -1);
    EXPECT_EQ(Factory::getThreadPriority(&decoder, 15 << 16, 0), -1);
    EXPECT_EQ(Factory::getThreadPriority(&decoder, 5 << 16, 0), 4);
}

TEST_F(Thread2Factory, LiteLeavesThePlayersFieldToTheWrapperModule) {
    FakePlayer player;
    player.config = prioritiesOn();
    AVSource basePlayer(700, 4, 0, &player);
    AVSource wrapperModule(800, 4, 0, &player);
    const int word = 3 << 20;
    EXPECT_EQ(Factory::getThreadPriority(&basePlayer, word, 0), 2);
    EXPECT_EQ(Factory::getThreadPriority(&basePlayer, word, -1), 2);
    // With 1 as the third argument the base player (700) gets no level, and the wrapper module
    // (800) takes the field instead. Both 0 and -1 leave the base player its level.
    EXPECT_EQ(Factory::getThreadPriority(&basePlayer, word, 1), -1);
    EXPECT_EQ(Factory::getThreadPriority(&wrapperModule, word, 1), 2);
    // Only the players field is set in this word, so a level for one of these modules would mean
    // that it read the wrong bits.
    const int others[][2] = {{402, 1}, {2, 3}, {203, 3}, {202, 5}, {101, 6}, {301, 6}};
    for (const auto& o : others) {
        AVSource module(o[0], o[1], 0, &player);
        EXPECT_EQ(Factory::getThreadPriority(&module, word, 0), -1) << o[0];
    }
}

TEST_F(Thread2Factory, StaticSetThreadPriorityNeedsSourceThreadAndLevel) {
    FakePlayer player;
    player.config = prioritiesOn();
    AVSource decoder(2, 3, 0, &player);
    Light<Thread2> none;
    Light<Thread2> idle = Light<Thread2>::makeNew<PThread2>(processorOf([] {}));
    EXPECT_EQ(Factory::setThreadPriority(none, &decoder, 2 << 16), -1);
    EXPECT_EQ(Factory::setThreadPriority(idle, nullptr, 2 << 16), -1);
    // A word of 0 holds no level for the decoder, so this fails before the thread matters. The
    // next call finds level 1 and returns 0 although the thread refuses it: the result does not
    // tell whether the priority took effect.
    EXPECT_EQ(Factory::setThreadPriority(idle, &decoder, 0), -1);
    EXPECT_EQ(Factory::setThreadPriority(idle, &decoder, 2 << 16), 0); // not running: refused
}

// ---- stack sizes ----

TEST_F(Thread2Factory, StackWordBySourceIdAndPlayerKind) {
    FakePlayer player;
    // Pairs of source id and the global key that holds its stack word. Id 999 has no key of its
    // own and uses 55, the same key as a null source.
    const int pairs[][2] = {{2, 44},   {7, 46},   {101, 42}, {202, 54}, {203, 45},
                            {301, 43}, {402, 48}, {700, 47}, {800, 49}, {999, 55}};
    // A stack word holds two sizes in KB: the low 12 bits for VOD players and the bits from 12 up
    // for other kinds. Key 44 gets 44 and 144, so the source with id 2 expects 44 * 1024 = 45056
    // bytes for VOD and 147456 otherwise.
    for (const auto& p : pairs) SettingsGuard::cfg()->setIntValue(p[1], p[1] | ((p[1] + 100) << 12));
    for (const auto& p : pairs) {
        AVSource module(p[0], 3, 0, &player);
        // The previous round left identity 2 in the map, so it has to go before the default is
        // tested again.
        player.ints.erase(25202); // identity 1 by default: VOD
        EXPECT_EQ(Factory::threadStackSize(&module), p[1] * kKB) << p[0];
        player.ints[25202] = 2;
        EXPECT_EQ(Factory::threadStackSize(&module), (p[1] + 100) * kKB) << p[0];
    }
    // No source: key 55, as a VOD player.
    EXPECT_EQ(Factory::threadStackSize(nullptr), 55 * kKB);
}

TEST_F(Thread2Factory, StackWordZeroFallsBackToTheDefault) {
    FakePlayer player;
    AVSource decoder(2, 3, 0, &player);
    ZVGlobalConfig* cfg = SettingsGuard::cfg();
    cfg->setIntValue(44, 256 | (512 << 12));
    EXPECT_EQ(Factory::threadStackSize(&decoder), 256 * kKB);
    player.ints[25202] = 0; // live or anything but on demand
    EXPECT_EQ(Factory::threadStackSize(&decoder), 512 * kKB);

    // With no size in the module's word, key 19 decides whether the default in key 20 applies. Key
    // 20 is already in bytes: 300000 comes back unscaled. With key 19 at 0, or key 20 at 0, the
    // answer is 0.
    cfg->setIntValue(44, 0);
    cfg->setIntValue(19, 0);
    cfg->setIntValue(20, 300000);
    EXPECT_EQ(Factory::threadStackSize(&decoder), 0);
    cfg->setIntValue(19, 1);
    EXPECT_EQ(Factory::threadStackSize(&decoder), 300000);
    cfg->setIntValue(20, 0);
    EXPECT_EQ(Factory::threadStackSize(&decoder), 0);
    cfg->setIntValue(20, 300000);
    // The fallback is decided per field and not for the whole word: the upper half still holds
    // 512, but a VOD player reads the empty low half and gets the default.
    cfg->setIntValue(44, 512 << 12); // nothing for VOD players
    player.ints[25202] = 1;
    EXPECT_EQ(Factory::threadStackSize(&decoder), 300000);
}

// ---- names and thread kinds ----

TEST_F(Thread2Factory, NamesCarrySceneLetterIndexAndPad) {
    FakePlayer player;
    RefPtr<FakeWrapper> wrapper = RefPtr<FakeWrapper>::makeNew();
    player.wrapper = wrapper;
    RefPtr<AVThread2FactoryImpl> factory = RefPtr<AVThread2FactoryImpl>::makeNew(&player, false,
                                                                                 RefPtr<AVThread2Pool>());
    EXPECT_EQ(factory->osWrapper(), player.wrapper);
    // A wrapper with nothing set yields letter L and index 0. Scene 1 gives V, 2 gives R and 7
    // gives N.
    EXPECT_EQ(factory->threadName("VDecod2"), "VDecod2-L0");
    wrapper->setScene(1);
    wrapper->setPlayerIndex(12);
    EXPECT_EQ(factory->threadName("Reade2"), "Reade2-V12");
    wrapper->setScene(2);
    // A suffix whose second character is 0 adds nothing to the name; with both characters set, as
    // below, they follow the index.
    wrapper->setSuffix('x', 0);
    EXPECT_EQ(factory->threadName("Reade2"), "Reade2-R12");
    wrapper->setScene(7);
    wrapper->setSuffix('x', 'y');
    EXPECT_EQ(factory->threadName("AOutle2"), "AOutle2-N12xy");
    EXPECT_EQ(factory->threadName("AVeryLongModuleLoopName"), "AVeryLongModuleLoopName-N12xy"); // not cut

    // Without a wrapper there is no scene or index to add, so the module name passes through
    // unchanged.
    FakePlayer bare;
    RefPtr<AVThread2FactoryImpl> plain = RefPtr<AVThread2FactoryImpl>::makeNew(&bare, false, RefPtr<AVThread2Pool>());
    EXPECT_FALSE(plain->osWrapper());
    EXPECT_EQ(plain->threadName("Looper"), "Looper");
}

TEST_F(Thread2Factory, PoolSwitchDefaultsToGlobalOption) {
    FakePlayer player;
    RefPtr<AVThread2FactoryImpl> factory = RefPtr<AVThread2FactoryImpl>::makeNew(&player);
    // Bit 0 of global key 30 is the pooling switch. The expectation is computed from the current
    // setting, so the test holds whichever way the process is configured.
    EXPECT_EQ(factory->threadPoolEnabled(), (SettingsGuard::cfg()->getIntValue(30, 0) & 1) != 0);
}

TEST_F(Thread2Factory, MainModulesGetPoolThreadsWhenPoolingIsOn) {
    FakePlayer player;
    RefPtr<AVThread2Pool> pool = RefPtr<AVThread2Pool>::makeNew(poolOptions(3));
    RefPtr<AVThread2FactoryImpl> pooled = RefPtr<AVThread2FactoryImpl>::makeNew(&player, true, pool);
    // This factory has a pool too, which shows that the flag decides the kind of thread and not
    // the mere presence of a pool.
    RefPtr<AVThread2FactoryImpl> plain = RefPtr<AVThread2FactoryImpl>::makeNew(&player, false, pool);
    Light<AVBaseProcessor> processor = processorOf([] {});
    // The source id stays 2 throughout, so the features value alone makes the difference between
    // this list and the one below.
    for (int features : {1, 3, 4, 5, 6, 10}) {
        AVSource module(2, features, 0, &player);
        EXPECT_NE(dynamic_cast<PoolThread*>(pooled->createThread(processor, &module, "m").get()), nullptr)
            << features;
        EXPECT_NE(dynamic_cast<PThread2*>(plain->createThread(processor, &module, "m").get()), nullptr) << features;
    }
    for (int features : {0, 2, 7, 12}) {
        AVSource module(2, features, 0, &player);
        EXPECT_NE(dynamic_cast<PThread2*>(pooled->createThread(processor, &module, "m").get()), nullptr)
            << features;
    }
    // The overload without a source gives a plain thread even when pooling is on.
    EXPECT_NE(dynamic_cast<PThread2*>(pooled->createThread(processor, "global").get()), nullptr);
    EXPECT_EQ(pool->parkedCount(), 0); // nothing started
}

TEST_F(Thread2Factory, CreatedThreadCarriesStackPriorityAndName) {
    FakePlayer player;
    player.config = prioritiesOn();
    SettingsGuard::cfg()->setIntValue(44, 320);
    RefPtr<AVThread2FactoryImpl> factory = RefPtr<AVThread2FactoryImpl>::makeNew(&player, false,
                                                                                 RefPtr<AVThread2Pool>());
    AVSource decoder(2, 3, 0, &player);
    Light<AVBaseProcessor> processor = processorOf([] {});

    Thread2Attr attr = factory->createThread(processor, &decoder, "VDecod2")->attributes();
    EXPECT_EQ(attr.stackSize, 320 * kKB);
    EXPECT_EQ(attr.priority, -1); // neither 1017 nor 25252
    EXPECT_EQ(attr.name, "VDecod2");

    // Option 25252 turns on the priority word in option 927. Its decoder field of 4 gives level 3.
    player.ints[25252] = 1;
    player.ints[927] = 4 << 16;
    EXPECT_EQ(factory->createThread(processor, &decoder, "VDecod2")->attributes().priority, 3);

    // Once 1017 is set, the word comes from option 1018: field 2 gives level 1, although 927 still
    // holds 4.
    player.ints[1017] = 1; // takes over from 927
    player.ints[1018] = 2 << 16;
    EXPECT_EQ(factory->createThread(processor, &decoder, "VDecod2")->attributes().priority, 1);
    // No level results from this word, and the level still available in 927 is not used as a
    // fallback.
    player.ints[1018] = -1;
    EXPECT_EQ(factory->createThread(processor, &decoder, "VDecod2")->attributes().priority, -1);

    // Without a source there is no priority, and without a name the thread gets the factory's
    // default one.
    Thread2Attr global = factory->createThread(processor, nullptr)->attributes();
    EXPECT_EQ(global.name, "zvmp-t2");
    EXPECT_EQ(global.priority, -1);
}

TEST_F(Thread2Factory, StartThreadWithoutSourceOrFactoryKeepsThePreviousThread) {
    FakePlayer player;
    AVSource decoder(2, 3, 0, &player);
    Light<Thread2> previous = Light<Thread2>::makeNew<PThread2>(processorOf([] {}));
    Light<Thread2> thread = previous;
    EXPECT_EQ(Factory::startThread(thread, nullptr, processorOf([] {}), "x"), -1);
    // The source is valid here, but its player has no factory to offer. Both failures must leave
    // the caller's handle as it was, which the pointer comparison below checks.
    EXPECT_EQ(Factory::startThread(thread, &decoder, processorOf([] {}), "x"), -1);
    EXPECT_EQ(thread, previous);
    EXPECT_FALSE(thread->isFinished());
}

TEST_F(Thread2Factory, PoolThreadWithoutPoolFailsAndIsFinished) {
    Light<Thread2> thread = Light<Thread2>::makeNew<PoolThread>(processorOf([] {}), Thread2Attr(),
                                                                 RefPtr<Thread2Env>(), RefPtr<AVThread2Pool>());
    EXPECT_FALSE(thread->isCurrent());
    EXPECT_FALSE(thread->setThreadPriority(1));
    EXPECT_EQ(thread->start(), -1);
    // A failed start still marks the thread as finished; without that, the join below would wait
    // for a run that cannot happen. A second start is refused as well.
    EXPECT_TRUE(thread->isFinished());
    thread->join(); // returns at once
    EXPECT_EQ(thread->start(), -1);
}

// ---- pool records and options ----

TEST_F(Thread2Factory, BufferHoldsOneCarrier) {
    AVThread2Buffer buffer;
    Light<PThread2Ext> empty;
    EXPECT_EQ(buffer.setThread(empty), -1);
    Light<PThread2Ext> carrier = Light<PThread2Ext>::makeNew<PThread2Ext>(Light<AVBaseProcessor>(), Thread2Attr());
    PThread2Ext* raw = carrier.get();
    EXPECT_EQ(buffer.setThread(carrier), 0);
    // Storing a carrier moves the caller's reference into the buffer, so the caller's handle ends
    // up empty.
    EXPECT_FALSE(carrier);
    buffer.resetFreeTimePoint(1234);
    EXPECT_EQ(buffer.getFreePoint(), 1234);
    // Without an argument the free time comes from a clock, whose reading is expected to lie above
    // the small value set before.
    buffer.resetFreeTimePoint();
    EXPECT_GT(buffer.getFreePoint(), 1234);
    Light<PThread2Ext> out;
    buffer.getThread(out);
    EXPECT_EQ(out.get(), raw);
    // A count of 1 shows that getThread passed on the buffer's own reference instead of adding
    // another.
    EXPECT_EQ(out->refCount(), 1);
}

TEST_F(Thread2Factory, PoolOptionsFromSettings) {
    ZVGlobalConfig* cfg = SettingsGuard::cfg();
    // Zero in either key means that the built-in value applies: 3 carriers at most and a 30000 ms
    // interval.
    cfg->setIntValue(31, 0);
    cfg->setIntValue(40, 0);
    AVThread2Pool::Options options = AVThread2Pool::configuredOptions();
    EXPECT_EQ(options.maximumSize, 3);
    EXPECT_EQ(options.checkIntervalMs, 30000);
    // Bit 3 of key 30 switches expiry on; it is compared with the live setting because the test
    // does not write that key.
    EXPECT_EQ(options.checkExpire, (cfg->getIntValue(30, 0) & 8) != 0);
    cfg->setIntValue(31, 5);
    cfg->setIntValue(40, 1234);
    options = AVThread2Pool::configuredOptions();
    EXPECT_EQ(options.maximumSize, 5);
    EXPECT_EQ(options.checkIntervalMs, 1234);

    // An interval of 0 is replaced by 30000 even when options are passed directly, so a pool does
    // not end up with a zero interval.
    RefPtr<AVThread2Pool> pool = RefPtr<AVThread2Pool>::makeNew(poolOptions(4, 0));
    EXPECT_EQ(pool->maximumSize(), 4);
    EXPECT_EQ(pool->checkIntervalMs(), 30000);
    EXPECT_FALSE(pool->checksExpiry());
    Light<PThread2Ext> empty;
    EXPECT_EQ(pool->pushThreadBack(empty, Thread2Attr()), -1);
    EXPECT_EQ(pool->expireThreads(), 0);
}

// ---- module threads from the factory ----

// What a module saw on its thread; `done` opens when it has seen it all.
struct Seen {
    // Opened last by the probe, through a mutex, so a test that has waited here can read the plain
    // fields below without a race. Tests without this wait rely on join for the same ordering.
    Gate done;
    std::string comm;
    size_t stack = 0;
    pid_t tid = 0;
    AVOsWrapper* wrapper = nullptr;
    bool current = false;
};

// The processor keeps a reference to seen and the thread pointer, so both must outlive the run.
Light<AVBaseProcessor> probe(Seen& seen, Light<Thread2>* thread = nullptr) {
    return processorOf([&seen, thread] {
        seen.comm = ownComm();
        seen.stack = ownStackSize();
        seen.tid = gettid();
        seen.wrapper = AVBaseThread::getTlsOsWrapper().get();
        // Reads the caller's handle from inside the module, which relies on startThread having
        // stored the new thread there before it begins to run.
        if (thread) seen.current = (*thread)->isCurrent();
        seen.done.open();
    });
}

TEST_F(Thread2FactoryConcurrency, ModuleRunsNamedWithTheWrapperSetForItsThread) {
    FakePlayer player;
    RefPtr<FakeWrapper> wrapper = RefPtr<FakeWrapper>::makeNew();
    wrapper->setScene(1);
    wrapper->setPlayerIndex(12);
    wrapper->setSuffix('a', 'b');
    player.wrapper = wrapper;
    player.factory = RefPtr<AVThread2FactoryImpl>::makeNew(&player, false, RefPtr<AVThread2Pool>());
    AVSource decoder(2, 3, 0, &player);

    Seen seen;
    Light<Thread2> thread;
    ASSERT_EQ(Factory::startThread(thread, &decoder, probe(seen, &thread), "VideoDecoderLoop"), 0);
    ASSERT_TRUE(thread);
    thread->join();
    EXPECT_NE(dynamic_cast<PThread2*>(thread.get()), nullptr);
    EXPECT_EQ(thread->attributes().name, "VideoDecoderLoop-V12ab");
    // Linux keeps at most 15 characters of a thread name, so the 22 characters of the full name
    // are cut to these, while the attributes keep all of it.
    EXPECT_EQ(seen.comm, "VideoDecoderLoo");
    EXPECT_EQ(seen.wrapper, wrapper.get());
    EXPECT_TRUE(seen.current);
    EXPECT_EQ(wrapper->registrations.load(), 1);
    EXPECT_EQ(wrapper->lastTid.load(), seen.tid);
    EXPECT_FALSE(AVBaseThread::getTlsOsWrapper()); // only the module's thread had it
    // The ended thread let go of the wrapper: the player and the factory hold it.
    EXPECT_TRUE(zvtest::waitUntil([&] { return wrapper->refCount() == 3; }));
}

TEST_F(Thread2FactoryConcurrency, FFmpegLogLinesReachTheHookOfTheModuleThreadOnly) {
    // Lines left over from an earlier run in this process would spoil the exact count below.
    clearHookLines();
    FakePlayer player;
    RefPtr<FakeWrapper> wrapper = RefPtr<FakeWrapper>::makeNew();
    player.wrapper = wrapper;
    player.factory = RefPtr<AVThread2FactoryImpl>::makeNew(&player, false, RefPtr<AVThread2Pool>());
    AVSource reader(402, 1, 0, &player);

    std::atomic<pid_t> moduleTid{0};
    Light<Thread2> thread;
    ASSERT_EQ(Factory::startThread(thread, &reader, processorOf([&] {
                                       moduleTid.store(gettid());
                                       av_log(nullptr, AV_LOG_ERROR, "t2-hook module error %d\n", 7);
                                       // Info is more verbose than the error level that
                                       // tls_register set for this thread, so the hook must not
                                       // receive this line.
                                       av_log(nullptr, AV_LOG_INFO, "t2-hook module info\n");
                                   }),
                                   "Reade2"),
              0);
    thread->join();
    // A thread that never registered keeps FFmpeg's own output.
    std::thread([] { av_log(nullptr, AV_LOG_ERROR, "t2-hook other thread (expected on stderr)\n"); }).join();

    const std::vector<HookLine> module = hookLinesWith("t2-hook module");
    // Has to be an ASSERT, because the checks below index the first element.
    ASSERT_EQ(module.size(), 1u);
    EXPECT_EQ(module[0].text, "t2-hook module error 7\n");
    EXPECT_EQ(module[0].tid, moduleTid.load());
    EXPECT_EQ(module[0].level, AV_LOG_ERROR);
    // A plain av_log call carries no code, and the hook then receives this constant.
    EXPECT_EQ(module[0].code, ffext::kLogNoCode);
    EXPECT_EQ(module[0].wrapper, wrapper.get());
    EXPECT_TRUE(hookLinesWith("t2-hook other").empty());
    // The callback is per thread: registering on the module thread must leave the test thread
    // without one.
    EXPECT_EQ(ffext::av_log_get_tls_callback(), nullptr);
}

TEST_F(Thread2FactoryConcurrency, StartThreadWaitsForThePreviousLoop) {
    FakePlayer player;
    player.factory = RefPtr<AVThread2FactoryImpl>::makeNew(&player, false, RefPtr<AVThread2Pool>());
    AVSource outlet(101, 6, 0, &player);

    Gate running, release;
    std::atomic<bool> firstReturned{false};
    std::atomic<bool> secondRan{false};
    Light<Thread2> thread;
    ASSERT_EQ(Factory::startThread(thread, &outlet, processorOf([&] {
                                       running.open();
                                       release.wait();
                                       firstReturned.store(true);
                                   }),
                                   "VOutle2"),
              0);
    ASSERT_TRUE(running.wait());
    // A second reference keeps the first thread object alive, so the later comparison can't be
    // fooled by a new object at the same address.
    Light<Thread2> first = thread;

    std::atomic<bool> restarted{false};
    std::atomic<bool> returnedAtRestart{false};
    // Starts at -2 to be distinct from both results that startThread gives in these tests, 0 and
    // -1.
    std::atomic<int> result{-2};
    std::atomic<int64_t> restarterTid{0};
    // The restart blocks until the first module returns, so it needs a thread of its own while
    // this one keeps the means to release it. The restarter replaces the shared handle, so this
    // thread leaves it alone until restarter.join.
    std::thread restarter([&] {
        restarterTid.store(gettid());
        result.store(Factory::startThread(thread, &outlet, processorOf([&] { secondRan.store(true); }), "VOutle2"));
        // Samples the flag right after startThread returns; it is true only if the first module
        // had already finished by then.
        returnedAtRestart.store(firstReturned.load());
        restarted.store(true);
    });
    // The thread id must be known before its blocked state can be looked up.
    EXPECT_TRUE(zvtest::waitUntil([&] { return restarterTid.load() != 0; }));
    EXPECT_TRUE(zvtest::waitUntilBlocked(restarterTid.load())); // waiting for the first run to end
    EXPECT_FALSE(restarted.load());
    release.open();
    restarter.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_TRUE(returnedAtRestart.load());
    ASSERT_NE(thread, first);
    thread->join();
    EXPECT_TRUE(secondRan.load());
}

TEST_F(Thread2FactoryConcurrency, StackSizeFollowsTheModuleAndThePlayerKind) {
    FakePlayer player;
    player.factory = RefPtr<AVThread2FactoryImpl>::makeNew(&player, false, RefPtr<AVThread2Pool>());
    SettingsGuard::cfg()->setIntValue(44, 256 | (512 << 12));
    AVSource decoder(2, 3, 0, &player);

    Seen vod;
    Light<Thread2> thread;
    ASSERT_EQ(Factory::startThread(thread, &decoder, probe(vod), "VDecod2"), 0);
    thread->join();
    EXPECT_EQ(thread->attributes().stackSize, 256 * kKB);
    EXPECT_GE(vod.stack, 256u * kKB);

    // Identity 1 selects the VOD half of the stack word. The value 3, like 0 and 2 in the tests
    // above, selects the upper half, here 512 KB.
    player.ints[25202] = 3;
    Seen live;
    ASSERT_EQ(Factory::startThread(thread, &decoder, probe(live), "VDecod2"), 0);
    thread->join();
    EXPECT_EQ(thread->attributes().stackSize, 512 * kKB);
    EXPECT_GE(live.stack, 512u * kKB); // sanitizers may enlarge small stacks
}

TEST_F(Thread2FactoryConcurrency, GlobalThreadHasDefaultStackNoPriorityNoEnvironment) {
    // A global thread has no source, so its stack comes from key 55, read as for a VOD player: 192
    // KB.
    SettingsGuard::cfg()->setIntValue(55, 192);
    Seen seen;
    Light<Thread2> thread = Light<Thread2>::makeNew<PThread2>(processorOf([] {}));
    Light<Thread2> old = thread;
    // Differs from startThread in that it replaces the handle without waiting for the thread it
    // held; that one was not started here, so nothing is left running.
    ASSERT_EQ(Factory::startGlobalThread(thread, probe(seen), "zvmp-global"), 0);
    EXPECT_NE(thread, old);
    EXPECT_FALSE(old->isFinished()); // dropped, not joined or started
    thread->join();
    EXPECT_EQ(seen.comm, "zvmp-global");
    EXPECT_GE(seen.stack, 192u * kKB);
    EXPECT_EQ(seen.wrapper, nullptr);
    EXPECT_EQ(thread->attributes().priority, -1);
}

// ---- the pool ----

TEST_F(Thread2PoolConcurrency, CarrierIsReusedOnlyForItsStackSize) {
    FakePlayer player;
    RefPtr<FakeWrapper> wrapper = RefPtr<FakeWrapper>::makeNew();
    player.wrapper = wrapper;
    RefPtr<AVThread2Pool> pool = RefPtr<AVThread2Pool>::makeNew(poolOptions(3));
    player.factory = RefPtr<AVThread2FactoryImpl>::makeNew(&player, true, pool);
    // The two sizes differ on purpose: the pool matches parked carriers by stack size, so the
    // audio decoder must not be given the video decoder's carrier.
    SettingsGuard::cfg()->setIntValue(44, 256);
    SettingsGuard::cfg()->setIntValue(45, 384);
    AVSource video(2, 3, 0, &player);
    AVSource audio(203, 3, 0, &player);
    const int32_t videoStack = 256 * kKB;

    Seen first;
    Light<Thread2> thread;
    ASSERT_EQ(Factory::startThread(thread, &video, probe(first, &thread), "VDecod2"), 0);
    thread->join();
    ASSERT_NE(dynamic_cast<PoolThread*>(thread.get()), nullptr);
    EXPECT_TRUE(first.current);
    EXPECT_EQ(first.comm, "VDecod2-L0");
    EXPECT_EQ(first.wrapper, wrapper.get());
    EXPECT_GE(first.stack, static_cast<size_t>(videoStack));
    // Join returns when the module has ended, but the carrier parks itself a little later, so the
    // count has to be polled.
    ASSERT_TRUE(zvtest::waitUntil([&] { return pool->parkedCount(videoStack) == 1; }));
    // A parked carrier changes its name, so a thread that is idle does not look like the module it
    // ran last.
    EXPECT_EQ(zvtest::threadComm(first.tid), "zvmp-idle");
    EXPECT_FALSE(thread->isCurrent()); // the carrier went back
    EXPECT_FALSE(thread->setThreadPriority(1));

    Seen second;
    ASSERT_EQ(Factory::startThread(thread, &video, probe(second), "VDecod2"), 0);
    thread->join();
    // The same thread id proves that the parked carrier was used again and no new thread was made.
    EXPECT_EQ(second.tid, first.tid);
    EXPECT_EQ(second.comm, "VDecod2-L0");
    ASSERT_TRUE(zvtest::waitUntil([&] { return pool->parkedCount(videoStack) == 1; }));

    // Another stack size gets a carrier of its own while the first stays parked.
    Seen other;
    ASSERT_EQ(Factory::startThread(thread, &audio, probe(other), "ADecod2"), 0);
    thread->join();
    EXPECT_NE(other.tid, first.tid);
    EXPECT_GE(other.stack, 384u * kKB);
    EXPECT_EQ(pool->parkedCount(videoStack), 1);
    ASSERT_TRUE(zvtest::waitUntil([&] { return pool->parkedCount(384 * kKB) == 1; }));
    EXPECT_EQ(pool->parkedCount(), 2);

    // The factory's environment cleared the carrier's wrapper after the module.
    Light<PThread2Ext> carrier;
    Seen direct;
    // Takes the carrier straight from the pool, without the factory's environment, so a wrapper
    // seen by the probe could only be one left behind by the previous module.
    ASSERT_EQ(pool->getReusedThread(carrier, probe(direct), Thread2Attr(videoStack, -1, "direct")), 0);
    ASSERT_TRUE(direct.done.wait());
    EXPECT_EQ(direct.tid, first.tid);
    EXPECT_EQ(direct.wrapper, nullptr);
    // Taken directly from the pool, this carrier has no module thread to manage it, so the test
    // ends it explicitly and checks that its thread is gone.
    carrier->close();
    EXPECT_TRUE(zvtest::waitUntil([&] { return !zvtest::threadExists(first.tid); }));
}

TEST_F(Thread2PoolConcurrency, FullPoolEndsTheReturningCarrier) {
    FakePlayer player;
    RefPtr<AVThread2Pool> pool = RefPtr<AVThread2Pool>::makeNew(poolOptions(3));
    player.factory = RefPtr<AVThread2FactoryImpl>::makeNew(&player, true, pool);
    AVSource graph(202, 5, 0, &player);

    Gate release;
    std::mutex tidsMutex;
    std::set<pid_t> tids;
    std::vector<Light<Thread2>> threads(4);
    for (Light<Thread2>& thread : threads) {
        ASSERT_EQ(Factory::startThread(thread, &graph, processorOf([&] {
                                           {
                                               std::lock_guard<std::mutex> lock(tidsMutex);
                                               tids.insert(gettid());
                                           }
                                           release.wait();
                                       }),
                                       "AGrap2"),
                  0);
    }
    // Four distinct ids mean that four carriers are in use at once. Without the gate, an early
    // module could finish and park, a later one could reuse its thread, and the pool of 3 would
    // not overflow.
    ASSERT_TRUE(zvtest::waitUntil([&] {
        std::lock_guard<std::mutex> lock(tidsMutex);
        return tids.size() == 4;
    }));
    release.open();
    for (Light<Thread2>& thread : threads) thread->join();
    const auto alive = [&] {
        std::lock_guard<std::mutex> lock(tidsMutex);
        return std::count_if(tids.begin(), tids.end(), [](pid_t t) { return zvtest::threadExists(t); });
    };
    // Both conditions are polled together: three carriers parked, and the fourth thread gone
    // because there was no room for it.
    EXPECT_TRUE(zvtest::waitUntil([&] { return pool->parkedCount() == 3 && alive() == 3; }));
    EXPECT_EQ(pool->parkedCount(), 3);
}

TEST_F(Thread2PoolConcurrency, FillStartsIdleCarriersUpToTheMaximum) {
    RefPtr<AVThread2Pool> pool = RefPtr<AVThread2Pool>::makeNew(poolOptions(3));
    const std::set<int64_t> before = taskIds();
    const Thread2Attr idle(0, -1, "zvmp-idle");
    // Asking for 8 is capped by the pool's maximum of 3, and the call counts the new carriers as
    // parked before their threads have shown up by name.
    pool->fillThreadsToSize(8, idle);
    EXPECT_EQ(pool->parkedCount(), 3);
    EXPECT_EQ(pool->parkedCount(0), 3);
    ASSERT_TRUE(zvtest::waitUntil([&] { return newThreadsNamed(before, "zvmp-idle").size() == 3; }));
    // The requested size is a total and not an increment, so a full pool starts nothing more;
    // counting the threads by name confirms that.
    pool->fillThreadsToSize(8, idle);
    EXPECT_EQ(pool->parkedCount(), 3);
    EXPECT_EQ(newThreadsNamed(before, "zvmp-idle").size(), 3u);

    // A parked idle carrier takes work like any other.
    Light<PThread2Ext> carrier;
    Seen seen;
    ASSERT_EQ(pool->getReusedThread(carrier, probe(seen), Thread2Attr(0, -1, "work")), 0);
    ASSERT_TRUE(seen.done.wait());
    EXPECT_EQ(seen.comm, "work");
    EXPECT_EQ(pool->parkedCount(), 2);
    EXPECT_EQ(before.count(seen.tid), 0u);
    carrier->close();

    // Dropping the pool ends the parked ones.
    const std::set<int64_t> filled = newThreadsNamed(before, "zvmp-idle");
    pool = nullptr;
    EXPECT_TRUE(zvtest::waitUntil([&] {
        return std::none_of(filled.begin(), filled.end(), [](int64_t t) { return zvtest::threadExists(t); }) &&
               !zvtest::threadExists(seen.tid);
    }));
}

TEST_F(Thread2PoolConcurrency, LastParkedCarrierIsReusedFirst) {
    RefPtr<AVThread2Pool> pool = RefPtr<AVThread2Pool>::makeNew(poolOptions(3));
    const std::set<int64_t> before = taskIds();
    const Thread2Attr idle(0, -1, "zvmp-idle");
    // Filling in two steps lets the first carrier's thread id be recorded while it is the only new
    // idle one.
    pool->fillThreadsToSize(1, idle);
    ASSERT_TRUE(zvtest::waitUntil([&] { return newThreadsNamed(before, "zvmp-idle").size() == 1; }));
    const int64_t older = *newThreadsNamed(before, "zvmp-idle").begin();
    // A target of 2 adds a single carrier to the one already parked.
    pool->fillThreadsToSize(2, idle);
    ASSERT_EQ(pool->parkedCount(), 2);

    Light<PThread2Ext> carrier;
    Seen seen;
    ASSERT_EQ(pool->getReusedThread(carrier, probe(seen), Thread2Attr(0, -1, "work")), 0);
    ASSERT_TRUE(seen.done.wait());
    // Any new thread other than the older one must be the carrier parked last, so reuse takes the
    // most recent first.
    EXPECT_NE(seen.tid, older);
    EXPECT_EQ(before.count(seen.tid), 0u);
    EXPECT_EQ(pool->parkedCount(), 1);
    carrier->close();
    EXPECT_TRUE(zvtest::waitUntil([&] { return !zvtest::threadExists(seen.tid); }));
}

TEST_F(Thread2PoolConcurrency, ProcessWidePoolFillsIdleCarriers) {
    RefPtr<AVThread2Pool> pool = AVThread2Pool::getThread2Pool();
    EXPECT_EQ(pool, AVThread2Pool::getThread2Pool());
    // This pool is shared by the process and may already hold carriers, so the check is relative.
    // With 0 parked and a maximum of 3, at least min(max(0, 1), 3) = 1 is expected; with 2 parked,
    // at least 2.
    const int before = pool->parkedCount();
    Factory::fillThreadPoolToSize(1);
    EXPECT_GE(pool->parkedCount(), std::min(std::max(before, 1), pool->maximumSize()));
}

TEST_F(Thread2PoolConcurrency, ExpiryEndsOnlyCarriersParkedLongerThanTheInterval) {
    gFakeNow.store(0);
    // Automatic checks are off and the clock is the fake one, so expiry depends only on the times
    // stored below and on the explicit calls.
    RefPtr<AVThread2Pool> pool = RefPtr<AVThread2Pool>::makeNew(poolOptions(3, 30000, false, &fakeNow));
    const std::set<int64_t> before = taskIds();
    const Thread2Attr idle(0, -1, "zvmp-idle");
    pool->fillThreadsToSize(1, idle); // parked at 0 s
    ASSERT_TRUE(zvtest::waitUntil([&] { return newThreadsNamed(before, "zvmp-idle").size() == 1; }));
    const int64_t older = *newThreadsNamed(before, "zvmp-idle").begin();
    gFakeNow.store(10LL * 1000000000);
    pool->fillThreadsToSize(2, idle); // parked at 10 s
    EXPECT_EQ(pool->parkedCount(), 2);

    // At 35 s the first carrier has been parked for 35 s, over the 30 s interval, and ends; the
    // second has been parked for 25 s and stays.
    gFakeNow.store(35LL * 1000000000);
    EXPECT_EQ(pool->expireThreads(), 1);
    EXPECT_EQ(pool->parkedCount(), 1);
    EXPECT_TRUE(zvtest::waitUntil([&] { return !zvtest::threadExists(older); }));

    gFakeNow.store(40LL * 1000000000); // exactly the interval: kept
    EXPECT_EQ(pool->expireThreads(), 0);
    // One nanosecond past 30 s of parking is enough, so the comparison is strictly greater than
    // the interval.
    gFakeNow.store(40LL * 1000000000 + 1);
    EXPECT_EQ(pool->expireThreads(), 1);
    EXPECT_EQ(pool->parkedCount(), 0);
    EXPECT_EQ(pool->parkedCount(0), 0);
}

TEST_F(Thread2PoolConcurrency, DaemonExpiresIdleCarriersAfterTheInterval) {
    constexpr int64_t kIntervalMs = 50;
    FakePlayer player;
    // Uses the real clock with a short interval, so that the daemon's own checks do the work and
    // expireThreads is not called by the test.
    RefPtr<AVThread2Pool> pool = RefPtr<AVThread2Pool>::makeNew(poolOptions(3, kIntervalMs, true));
    EXPECT_TRUE(pool->checksExpiry());
    player.factory = RefPtr<AVThread2FactoryImpl>::makeNew(&player, true, pool);
    AVSource outlet(301, 6, 0, &player);

    Seen seen;
    Light<Thread2> thread;
    ASSERT_EQ(Factory::startThread(thread, &outlet, probe(seen), "AOutle2"), 0);
    thread->join();
    ASSERT_TRUE(zvtest::waitUntil([&] { return pool->parkedCount() == 1; }));

    // Every check due before this marker has run by the time it runs, and one
    // of them came more than an interval after the carrier was parked.
    std::shared_ptr<Gate> marker = std::make_shared<Gate>();
    // The task holds its own reference to the gate, so the gate stays valid even if the wait below
    // gives up before the task runs.
    com::xq::yqbkit::Daemon::instance().postTask([marker] { marker->open(); },
                                                 com::xq::yqbkit::TimeDelta::fromMilliseconds(3 * kIntervalMs));
    ASSERT_TRUE(marker->wait());
    EXPECT_EQ(pool->parkedCount(), 0);
    EXPECT_TRUE(zvtest::waitUntil([&] { return !zvtest::threadExists(seen.tid); }));
}

TEST_F(Thread2PoolConcurrency, PooledModuleAppliesPriorityThroughItsCarrier) {
    FakePlayer player;
    RefPtr<AVThread2Pool> pool = RefPtr<AVThread2Pool>::makeNew(poolOptions(3));
    player.factory = RefPtr<AVThread2FactoryImpl>::makeNew(&player, true, pool);
    AVSource basePlayer(700, 4, 0, &player);

    // The module is held inside its run, because a pool thread has a carrier to apply a priority
    // to only between start and return.
    Gate running, release;
    Light<Thread2> thread;
    ASSERT_EQ(Factory::startThread(thread, &basePlayer, processorOf([&] {
                                       running.open();
                                       release.wait();
                                   }),
                                   "Playe2"),
              0);
    ASSERT_TRUE(running.wait());
    EXPECT_FALSE(thread->isCurrent());
    EXPECT_TRUE(thread->setThreadPriority(2)); // quietly mapped under the default policy
    // A thread that is already running refuses a second start.
    EXPECT_EQ(thread->start(), -1);
    release.open();
    thread->join();
    EXPECT_TRUE(zvtest::waitUntil([&] { return pool->parkedCount() == 1; }));
    // The carrier has gone back to the pool, so the handle must no longer change the priority of a
    // thread that may serve another module next.
    EXPECT_FALSE(thread->setThreadPriority(2));
}

} // namespace
