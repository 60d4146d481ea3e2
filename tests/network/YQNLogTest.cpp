// The transport's log, network events, verifier registry, record dispatchers
// and lock manager.
#include "network/libyqn/libutil/YQNLog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "network/libyqn/libnetwork/YQNNetInfo.h"
#include "network/libyqn/libutil/YQNLockMgr.h"
#include "tests/network/NetTestUtil.h"

extern "C" {
#include <libavutil/error.h>
}

namespace {

// A log object in the form libavutil expects: the class pointer has to stay the first member,
// because logging code that gets only a void* reads the class from the start of the object.
struct Owner {
    const YQNAVClass* cls;
    uint64_t handle;
};

// Called through the class table with an untyped object, so the cast holds only for objects whose
// class is kOwnerClass.
uint64_t ownerHandle(void* obj) { return static_cast<Owner*>(obj)->handle; }

// Filled by position: the inner braces are the libavutil class, whose name shows up in the line
// prefix, and ownerHandle follows as the getter behind yqn_av_log_handle.
const YQNAVClass kOwnerClass = {
    {"owner", yqn_av_default_item_name, nullptr, LIBAVUTIL_VERSION_INT, 0, 0, AV_CLASS_CATEGORY_NA, nullptr, nullptr,
     nullptr, nullptr},
    ownerHandle,
};

TEST(YQNLog, LevelFiltersLayerLinesButNotErrorReports) {
    // Levels grow with verbosity (error is 16, warning 24), so this threshold drops the warning
    // below and keeps the error.
    yqntest::LogCapture log(AV_LOG_ERROR);
    yqntest::EventRecorder recorder;
    // The report path exercised here needs just two fields: the handle that identifies the
    // recorder and the net_info word that delivers to it.
    YQNURLContext h{};
    h.log_handle = recorder.handle();
    h.interrupt_callback.net_info = &yqntest::EventRecorder::callback;

    YQN_LL(nullptr, AV_LOG_WARNING, "avio", "hidden %d", 1);
    EXPECT_TRUE(log.lines().empty());
    YQN_LL(nullptr, AV_LOG_ERROR, "avio", "shown %d", 2);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find("<avio "), std::string::npos);
    EXPECT_NE(log.lines()[0].find("> shown 2"), std::string::npos);

    // At exactly the error level the call becomes event 6008: tag, function and line joined by
    // commas in angle brackets, then the formatted message and a line end.
    yqn_av_log_extern(&h, h.interrupt_callback.net_info, AV_LOG_ERROR, 6008, "tcp", "open", 12, "%d&%d", -61, -59992);
    ASSERT_EQ(recorder.count(6008), 1);
    // The value of the event is the level, and AV_LOG_ERROR is 16.
    EXPECT_EQ(recorder.first(6008).value, 16);
    EXPECT_EQ(recorder.first(6008).text, "<tcp,open,12>-61&-59992\n");
    EXPECT_EQ(log.lines().size(), 1u); // the report goes only to the event

    // Another level goes to the log instead.
    yqn_av_log_extern(&h, h.interrupt_callback.net_info, AV_LOG_ERROR - 8, 6008, "tcp", "open", 13, "panic");
    // AV_LOG_ERROR - 8 is 8, more severe than an error, so it passes the log threshold but raises
    // no second event; its prefix uses spaces instead of commas.
    EXPECT_EQ(recorder.count(6008), 1);
    EXPECT_TRUE(log.contains("<tcp open 13> panic"));
}

TEST(YQNLog, NullSinkSilencesAndLogxAlwaysReachesTheSink) {
    // Quiet lies below the level of ordinary messages, so a line that still arrives shows that no
    // level check came before the sink.
    yqntest::LogCapture log(AV_LOG_QUIET);
    yqn_av_logx(nullptr, AV_LOG_TRACE, "reaches %s", "sink"); // the sink filters, not logx
    EXPECT_TRUE(log.contains("reaches sink"));
    yqn_av_log_set_callback(nullptr);
    yqn_av_logx(nullptr, AV_LOG_ERROR, "dropped");
    EXPECT_FALSE(log.contains("dropped"));
}

// Turns variadic arguments into the va_list the formatter takes. `prefix` goes both ways: a 1 on
// entry asks for the prefix, and on return it says whether the line was ended.
void formatLine(void* obj, int level, char* line, int size, int* prefix, const char* fmt, ...) {
    va_list vl;
    va_start(vl, fmt);
    yqn_av_log_format_line(obj, level, fmt, vl, line, size, prefix);
    va_end(vl);
}

TEST(YQNLog, FormatLineCarriesObjectPrefixAndLevelName) {
    Owner owner{&kOwnerClass, 77};
    char line[256];
    int prefix = 1;
    formatLine(&owner, AV_LOG_WARNING, line, sizeof(line), &prefix, "part %d", 1);
    // rfind at position 0 tests the start of the string; the object's address after "@ " differs
    // from run to run, so only the fixed pieces are compared.
    EXPECT_EQ(std::string(line).rfind("[owner @ ", 0), 0u) << line;
    EXPECT_NE(std::string(line).find("] part 1"), std::string::npos);
    EXPECT_EQ(prefix, 0); // no line end: the next part continues the line
    formatLine(&owner, AV_LOG_WARNING, line, sizeof(line), &prefix, "rest\n");
    // The 0 left by the previous part suppresses the prefix here, and the line end sets it back to
    // 1 for the next line.
    EXPECT_STREQ(line, "rest\n");
    EXPECT_EQ(prefix, 1);

    // The flags outlast the call, so they are put back to 0 straight after the one line that needs
    // them, or later lines would carry level names too.
    yqn_av_log_set_flags(YQN_LOG_PRINT_LEVEL);
    formatLine(nullptr, AV_LOG_ERROR, line, sizeof(line), &prefix, "x\n");
    yqn_av_log_set_flags(0);
    EXPECT_STREQ(line, "[error] x\n");
    // The handle comes from the class's getter; a null object has no class to ask and yields 0.
    EXPECT_EQ(yqn_av_log_handle(&owner), 77u);
    EXPECT_EQ(yqn_av_log_handle(nullptr), 0u);
}

TEST(YQNNetInfo, EventsNeedAContextAndANetInfoWord) {
    yqntest::EventRecorder recorder;
    YQNURLContext h{};
    h.log_handle = recorder.handle();
    // The context is valid here but has no net_info word; the next call has no context at all.
    // Both must return quietly.
    yqn_av_net_info(&h, 6000, 1, nullptr); // no word: dropped
    yqn_av_net_info(nullptr, 6000, 1, nullptr);
    EXPECT_TRUE(recorder.events().empty());
    h.interrupt_callback.net_info = &yqntest::EventRecorder::callback;
    yqn_av_net_info(&h, 6003, 5, "127.0.0.1");
    ASSERT_EQ(recorder.events().size(), 1u);
    EXPECT_EQ(recorder.events()[0].text, "127.0.0.1");
}

// Kept outside the test because the verifier is a plain function pointer and its answer has to be
// changed between calls.
int verifyAnswer = 0;
int fakeVerify(void*, void*, const char*, int) { return verifyAnswer; }

TEST(YQNNetInfo, VerifierRegistryRejectsWithoutACallback) {
    yqntest::EventRecorder recorder;
    YQNURLContext h{};
    h.log_handle = recorder.handle();
    h.interrupt_callback.net_info = &yqntest::EventRecorder::callback;
    // The registration is shared by the whole process, so the test clears it first, and again at
    // the end so that fakeVerify does not stay registered.
    set_yqn_custom_verify_callback(nullptr);
    EXPECT_FALSE(is_has_yqn_custom_verify_callback());
    // Without a verifier the answer is 1, a rejection, and the reason travels separately as the
    // value of event 6010.
    EXPECT_EQ(do_yqn_custom_verify_callback(&h, nullptr, "host", 443), 1);
    EXPECT_EQ(recorder.first(6010).value, YQN_VERIFY_NO_CALLBACK);

    set_yqn_custom_verify_callback(&fakeVerify);
    verifyAnswer = -7;
    EXPECT_EQ(yqnDoCustomVerify(&h, nullptr, "host", 443), -7);
    // Still the one event from the rejection above: the -7 was handed back without a new report.
    EXPECT_EQ(recorder.count(6010), 1); // the callback reports its own result
    set_yqn_custom_verify_callback(nullptr);
}

// Adding one makes the request distinct from the handle, so the test can follow 41 in, 42 out and
// the text "42" from fakeResult.
int64_t fakeStart(int64_t handle, const char*) { return handle + 1; }
int fakeResult(int64_t request, char* host, int size) {
    snprintf(host, size, "%lld", static_cast<long long>(request));
    return 1;
}
int freed = 0;
void fakeFree(int64_t) { ++freed; }
int fakeWaitState(YQNURLContext*) { return 4; }

TEST(YQNNetInfo, RecordDispatchersAnswerDefaultsForMissingWords) {
    YQNURLContext h{};
    char host[16] = "";
    EXPECT_FALSE(yqn_support_getaddrinfo_a(&h));
    EXPECT_FALSE(yqn_support_getaddrinfo_a(nullptr));
    // With no resolver words set, start answers 0 (no request), result answers -1, and the status
    // query below also answers -1.
    EXPECT_EQ(yqn_getaddrinfo_a_start(&h, 1, "x"), 0);
    EXPECT_EQ(yqn_getaddrinfo_a_result(&h, 1, host, sizeof(host)), -1);
    EXPECT_EQ(yqn_socket_event_status(&h), -1);
    // These two return nothing to check; the test only requires that they come back with a missing
    // word or a null context.
    yqn_getaddrinfo_a_free(&h, 1);
    yqn_socket_event_create(nullptr, 3, -1);

    h.interrupt_callback.resolver_start = fakeStart;
    EXPECT_FALSE(yqn_support_getaddrinfo_a(&h)); // needs all three words
    h.interrupt_callback.resolver_result = fakeResult;
    h.interrupt_callback.resolver_free = fakeFree;
    h.interrupt_callback.wait_state = fakeWaitState;
    EXPECT_TRUE(yqn_support_getaddrinfo_a(&h));
    EXPECT_EQ(yqn_getaddrinfo_a_start(&h, 41, "x"), 42);
    EXPECT_EQ(yqn_getaddrinfo_a_result(&h, 42, host, sizeof(host)), 1);
    EXPECT_STREQ(host, "42");
    yqn_getaddrinfo_a_free(&h, 42);
    EXPECT_EQ(freed, 1);
    EXPECT_EQ(yqn_socket_event_status(&h), 4);
}

// A lock manager that takes no real lock and only counts its calls. Its state is static because
// the callback has no context argument.
struct CountingManager {
    static int creates, obtains, releases, destroys, createAnswer;
    static int callback(void** mutex, YQNLockOp op) {
        switch (op) {
        case YQN_LOCK_CREATE:
            ++creates;
            // The call is counted before it fails, and the slot stays untouched, so a refused
            // create leaves no lock behind.
            if (createAnswer) return createAnswer;
            *mutex = &creates;
            return 0;
        // The address of `creates` serves as the lock's token; obtaining through a slot that holds
        // anything else answers 1, a failure.
        case YQN_LOCK_OBTAIN: ++obtains; return *mutex == &creates ? 0 : 1;
        case YQN_LOCK_RELEASE: ++releases; return 0;
        case YQN_LOCK_DESTROY: ++destroys; *mutex = nullptr; return 0;
        }
        return 1;
    }
};
int CountingManager::creates, CountingManager::obtains, CountingManager::releases, CountingManager::destroys,
    CountingManager::createAnswer;

TEST(YQNLockManager, RegisterReplacesTheManagerAndItsLock) {
    EXPECT_EQ(yqn_avpriv_lock_avformat(), 0); // the default manager, created lazily
    EXPECT_EQ(yqn_avpriv_unlock_avformat(), 0);

    // Registering creates the lock at once, so `creates` is already 1 before the first lock call.
    ASSERT_EQ(yqn_av_lockmgr_register(&CountingManager::callback), 0);
    EXPECT_EQ(CountingManager::creates, 1);
    EXPECT_EQ(yqn_avpriv_lock_avformat(), 0);
    EXPECT_EQ(yqn_avpriv_unlock_avformat(), 0);
    EXPECT_EQ(CountingManager::obtains, 1);
    EXPECT_EQ(CountingManager::releases, 1);

    CountingManager::createAnswer = 1;
    // A positive refusal has no meaning as an error code and becomes AVERROR_UNKNOWN, while the
    // negative ENOMEM below passes through unchanged. The old lock is destroyed even though its
    // replacement fails.
    EXPECT_EQ(yqn_av_lockmgr_register(&CountingManager::callback), AVERROR_UNKNOWN);
    EXPECT_EQ(CountingManager::destroys, 1);
    CountingManager::createAnswer = AVERROR(ENOMEM);
    EXPECT_EQ(yqn_av_lockmgr_register(&CountingManager::callback), AVERROR(ENOMEM));
    // A failed registration leaves no manager: locking is a no-op.
    EXPECT_EQ(yqn_avpriv_lock_avformat(), 0);
    // The lock call above succeeded without reaching the callback, so the count has not moved.
    EXPECT_EQ(CountingManager::obtains, 1);
    CountingManager::createAnswer = 0;

    ASSERT_EQ(yqn_av_lockmgr_register(nullptr), 0);
    EXPECT_EQ(yqn_avpriv_lock_avformat(), 0);
    // Puts the default manager back, since the registration is process-wide and later tests may
    // lock through it.
    ASSERT_EQ(yqn_av_lockmgr_register(&yqn_default_lockmgr_cb), 0);
    void* slot = nullptr;
    EXPECT_EQ(yqn_default_lockmgr_cb(&slot, static_cast<YQNLockOp>(9)), 1);
}

TEST(YQNLockManagerConcurrency, FirstUsersShareOneLazilyCreatedMutex) {
    for (int round = 0; round < 20; ++round) {
        // A fresh null slot for each round, so the race to create the mutex is run 20 times
        // instead of once.
        void* slot = nullptr;
        std::atomic<int> inside{0};
        std::atomic<int> overlaps{0};
        // Holds the threads back until all four exist, which makes their first obtain calls likely
        // to collide.
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                while (!go.load()) std::this_thread::yield();
                for (int i = 0; i < 50; ++i) {
                    ASSERT_EQ(yqn_default_lockmgr_cb(&slot, YQN_LOCK_OBTAIN), 0);
                    // fetch_add returns the count before the increment: 0 means the thread is
                    // alone, and anything else means two threads hold the lock together.
                    if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
                    inside.fetch_sub(1);
                    ASSERT_EQ(yqn_default_lockmgr_cb(&slot, YQN_LOCK_RELEASE), 0);
                }
            });
        }
        go.store(true);
        // After the joins no thread can hold the mutex, which makes the destroy below legal; it
        // must also clear the slot.
        for (std::thread& t : threads) t.join();
        EXPECT_EQ(overlaps.load(), 0);
        EXPECT_NE(slot, nullptr);
        EXPECT_EQ(yqn_default_lockmgr_cb(&slot, YQN_LOCK_DESTROY), 0);
        EXPECT_EQ(slot, nullptr);
    }
}

} // namespace
