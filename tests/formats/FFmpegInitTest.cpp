/*
 * Drives the FFmpeg glue through its process-wide hooks: the per-thread log sink, the lock
 * manager, the loader bridge, the one-time callback set-up and the replaceable callback table. Log
 * lines travel through the wrapper stored in the logging thread to a report list, which the test
 * reads once that thread is joined. Loader queries enter through the extension layer and come back
 * from fake callbacks whose return values tell which record or code was used. Much of this state
 * outlives a test, so the set-up test must run before anything else calls ff_onload, and the first
 * loader test before a version 1 record exists.
 */
#include "player/formats/FFmpegInit.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include "core/zvm/AVOsWrapper.h"
#include "core/zvm/Thread2.h"
#include "platform/ffext/FFExtLog.h"
#include "platform/ffext/FFExtensions.h"
#include "platform/ffext/FFInputFormat.h"

namespace {

namespace ff = com::xq::zvm::ffmpeg;
namespace ffext = zvplatform::ffext;
using com::xq::zvm::AVBaseThread;
using com::xq::zvm::AVOsWrapper;
using com::xq::zvm::Strong;
using com::xq::yqbkit::RefPtr;

// ---------------------------------------------------------------- ff_tls_callback

struct Report {
    // In the expected reports, fatal and panic lines arrive as kind 0, errors and coded lines as
    // kind 1.
    int kind;
    // Holds the error code after conversion to the player's numbering, or 0 when the line carried
    // no code.
    int value;
    std::string text;
};

// Stands in for the player's wrapper and keeps what the log sink sends. The report list has no
// lock: one thread fills it and the test reads it after joining that thread.
class FakeWrapper : public AVOsWrapper {
public:
    FakeWrapper() { setLogCallback(&FakeWrapper::onLog); }
    int getIntValue(int, int defaultValue) const override { return defaultValue; }
    int getStrong(int, Strong<com::xq::zvm::BaseRef>& out) const override {
        out.drop();
        return -1;
    }
    void tls_register() const override {}

    std::vector<Report> reports; // touched only by the thread that logs

private:
    // The downcast holds because this callback is installed by FakeWrapper's own constructor, so
    // the wrapper passed in is a FakeWrapper. Building a Report copies the text, and the sink's
    // buffer need not outlive the call.
    static void onLog(RefPtr<AVOsWrapper>& wrapper, int kind, int value, const char* text) {
        static_cast<FakeWrapper*>(wrapper.get())->reports.push_back(Report{kind, value, text});
    }
};

// ff_tls_callback takes a va_list, as FFmpeg log callbacks do. This variadic shim builds one, and
// va_end must follow in the same function.
void callSink(void* avcl, int level, int code, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    ff::ff_tls_callback(avcl, level, code, fmt, args);
    va_end(args);
}

// FFmpeg's logging treats the context pointer as pointing to a struct whose first member is an
// AVClass pointer. The class pointer must therefore stay the first field.
struct Named {
    const AVClass* cls;
};

const char* namedItem(void*) { return "named"; }

// The class is built once, on first use, and lives until the process ends, so a Named may point to
// it at any time. Members that are not assigned stay zero, which leaves the class without a parent
// context to print.
const AVClass* namedClass() {
    static const AVClass cls = [] {
        AVClass c{};
        c.class_name = "named";
        c.item_name = namedItem;
        c.version = LIBAVUTIL_VERSION_INT;
        return c;
    }();
    return &cls;
}

// Runs `body` on a thread of its own that carries `wrapper`.
template <typename F>
void onWrappedThread(FakeWrapper* wrapper, F body) {
    // The join comes before the return, so the lambda may capture locals by reference and the
    // caller can read the reports afterwards without a lock. The wrapper is taken out of thread
    // storage before the thread ends.
    std::thread([&] {
        AVBaseThread::setTlsOsWrapper(RefPtr<AVOsWrapper>(wrapper));
        body();
        AVBaseThread::setTlsOsWrapper(RefPtr<AVOsWrapper>());
    }).join();
}

// A line is reported when it is an error or worse, or when it carries a code, whatever its level.
// Ten calls give eight reports: the warning and the info line without a code are dropped, while
// the debug line with -12345 gets through and keeps its unknown code.
TEST(FFmpegInitTest, TheLogSinkReportsSevereAndCodedLines) {
    RefPtr<FakeWrapper> wrapper = RefPtr<FakeWrapper>::makeNew();
    Named named{namedClass()};
    const std::string longText(700, 'x');
    onWrappedThread(wrapper.get(), [&] {
        callSink(nullptr, AV_LOG_WARNING, ffext::kLogNoCode, "dropped warning %d\n", 1);
        callSink(nullptr, AV_LOG_INFO, ffext::kLogNoCode, "dropped info\n");
        callSink(nullptr, AV_LOG_WARNING, AVERROR_HTTP_NOT_FOUND, "coded warning %d\n", 2);
        callSink(nullptr, AV_LOG_FATAL, ffext::kLogNoCode, "fatal\n");
        callSink(nullptr, AV_LOG_PANIC, ffext::kLogNoCode, "panic\n");
        callSink(nullptr, AV_LOG_ERROR, ffext::kLogNoCode, "error\n");
        callSink(nullptr, AV_LOG_ERROR, AVERROR_EOF, "error with code\n");
        callSink(nullptr, AV_LOG_DEBUG, -12345, "unknown code\n");
        callSink(&named, AV_LOG_ERROR, ffext::kLogNoCode, "with prefix\n");
        callSink(nullptr, AV_LOG_ERROR, ffext::kLogNoCode, "%s", longText.c_str());
    });
    // Reading without a lock is fine here, as the logging thread was joined inside
    // onWrappedThread.
    const std::vector<Report>& r = wrapper->reports;
    ASSERT_EQ(r.size(), 8u);
    const struct {
        int kind;
        int value;
        const char* text;
    } expected[] = {
        {1, -499896, "coded warning 2\n"},
        {0, 0, "fatal\n"},
        {0, 0, "panic\n"},
        {1, 0, "error\n"},
        {1, -499984, "error with code\n"},
        {1, -12345, "unknown code\n"},
    };
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(r[i].kind, expected[i].kind) << i;
        EXPECT_EQ(r[i].value, expected[i].value) << i;
        EXPECT_EQ(r[i].text, expected[i].text) << i;
    }
    // The prefix contains the address of the context, which changes from run to run. The start and
    // the end of the line are therefore matched separately, with rfind at position 0 acting as a
    // starts-with test.
    EXPECT_EQ(r[6].text.rfind("[named @ 0x", 0), 0u) << r[6].text;
    EXPECT_NE(r[6].text.find("] with prefix\n"), std::string::npos);
    // Of the 700 characters, 511 remain, because the terminating zero takes the last of the 512
    // bytes.
    EXPECT_EQ(r[7].text, std::string(511, 'x')) << "cut at 512 bytes";

    // A thread without a wrapper: nothing, and no crash.
    std::thread([] { callSink(nullptr, AV_LOG_FATAL, AVERROR_EOF, "nobody hears this\n"); }).join();
}

TEST(FFmpegInitTest, ARegisteredThreadHearsCodedWarningsThroughFfmpegsLog) {
    RefPtr<FakeWrapper> wrapper = RefPtr<FakeWrapper>::makeNew();
    onWrappedThread(wrapper.get(), [] {
        // Registration applies to the calling thread and sets its level to AV_LOG_ERROR. The
        // wrapper is already in place at this point, so the lines that follow have somewhere to
        // go.
        ff::ff_tls_register();
        EXPECT_EQ(ffext::av_log_get_tls_level(), AV_LOG_ERROR);
        av_log(nullptr, AV_LOG_WARNING, "plain warning\n");
        ffext::av_logc(nullptr, AV_LOG_WARNING, AVERROR_HTTP_FORBIDDEN, "coded warning %s\n", "403");
        av_log(nullptr, AV_LOG_ERROR, "plain error\n");
        ffext::av_logc(nullptr, AV_LOG_INFO, ffext::kLogNoCode, "uncoded info\n");
        // The callback is removed while the wrapper is still installed, since onWrappedThread
        // clears the wrapper right after this body.
        ffext::av_log_set_tls_callback(nullptr);
    });
    const std::vector<Report>& r = wrapper->reports;
    // Two of the four lines arrive. The plain warning lies below the thread's level and the info
    // line has no code, while the coded warning passes in spite of its level.
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].text, "coded warning 403\n");
    EXPECT_EQ(r[0].value, -499897);
    EXPECT_EQ(r[0].kind, 1);
    EXPECT_EQ(r[1].text, "plain error\n");
    EXPECT_EQ(r[1].value, 0);
}

// ---------------------------------------------------------------- lockmgr

TEST(FFmpegInitTest, LockManagerOperations) {
    // The operations are 0 create, 1 obtain, 2 release and 3 destroy, and the mutex lives behind
    // the slot pointer. Create has to come first because it fills the slot.
    void* slot = nullptr;
    ASSERT_EQ(ff::lockmgr(&slot, 0), 0);
    ASSERT_NE(slot, nullptr);
    pthread_mutex_t* m = static_cast<pthread_mutex_t*>(slot);
    EXPECT_EQ(ff::lockmgr(&slot, 1), 0);
    // A trylock shows whether the mutex is held without blocking the test, even from the thread
    // that holds it.
    EXPECT_EQ(pthread_mutex_trylock(m), EBUSY) << "held after obtain";
    EXPECT_EQ(ff::lockmgr(&slot, 2), 0);
    ASSERT_EQ(pthread_mutex_trylock(m), 0) << "free after release";
    // The successful trylock above took the mutex. It must be given back before operation 3,
    // because destroying a locked mutex is undefined.
    pthread_mutex_unlock(m);
    for (int op : {4, 5, -1, 99}) EXPECT_EQ(ff::lockmgr(&slot, op), 1) << op;
    EXPECT_EQ(slot, static_cast<void*>(m)) << "unknown operations touch nothing";
    // Destroying also resets the slot to null, so no stale pointer is left behind.
    EXPECT_EQ(ff::lockmgr(&slot, 3), 0);
    EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(ff::av_lockmgr_register(ff::lockmgr), 0);
}

// ---------------------------------------------------------------- loader bridge

struct LoaderCall {
    void* handle;
    std::string key;
    int code;
    int64_t value;
};
std::vector<LoaderCall> gLoaderCalls;

// The answer is 7000 plus the code, so a result such as 7002 proves both that the loader was asked
// and which code reached it. A null key is stored as an empty string, since a std::string cannot
// be built from null.
int64_t loaderCallback(void* handle, const char* fileKey, int code, int64_t value) {
    gLoaderCalls.push_back(LoaderCall{handle, fileKey ? fileKey : "", code, value});
    return 7000 + code;
}

// While this is false, scQuery reports that it has no answer and the bridge turns to the loader
// instead.
bool gScPresent = false;
// The result adds up the key, the number and the value it was given, so one integer shows which
// arguments the bridge passed on.
bool scQuery(const char* fileKey, int key, int64_t value, int64_t* out) {
    if (!gScPresent) return false;
    *out = (std::string(fileKey) == "k1" ? 100 : 200) + key + value;
    return true;
}

TEST(FFmpegInitTest, TheLoaderBridgeAnswersThroughTheRegisteredRecord) {
    // Reached the way code on the FFmpeg side reaches it.
    ff::ff_onload_mdl_info_context(ff::getMDLInfoCallbackContext());
    ASSERT_EQ(ffext::zv_mdlctx(), ff::getMDLInfoCallbackContext());
    const auto viaBuild = [](const char* key, int code, int64_t value) {
        return ffext::mdl_info_get_int64_value(key, code, value);
    };

    // A record counts only with version 1. This one has a usable callback but version 2, so the
    // expected answer stays -1, the reply when no record is in force.
    ff::MDLInfoHandle wrongVersion{2, reinterpret_cast<void*>(0x1), loaderCallback};
    ffext::mdl_info_register_handle(static_cast<int64_t>(reinterpret_cast<intptr_t>(&wrongVersion)));
    ff::registerHandle(nullptr);
    EXPECT_EQ(viaBuild("k1", 2, 5), -1) << "no record of version 1 yet";
    EXPECT_EQ(viaBuild("k1", 0, 5), -1);
    EXPECT_TRUE(gLoaderCalls.empty());

    // Serves only as a distinct address. The loader callback stores the handle and never
    // dereferences it.
    int loaderHandle = 0;
    ff::MDLInfoHandle record{1, &loaderHandle, loaderCallback};
    ffext::mdl_info_register_handle(static_cast<int64_t>(reinterpret_cast<intptr_t>(&record)));
    record.callback = nullptr; // the bridge keeps its own copy
    EXPECT_EQ(viaBuild("k1", 0, 5), 7000);
    EXPECT_EQ(viaBuild("k2", 2, 9), 7002);
    ASSERT_EQ(gLoaderCalls.size(), 2u);
    EXPECT_EQ(gLoaderCalls[0].handle, &loaderHandle);
    EXPECT_EQ(gLoaderCalls[1].key, "k2");
    EXPECT_EQ(gLoaderCalls[1].value, 9);

    // The outside module answers code 0 once it is there, the loader the rest.
    ff::setSCValueQuery(scQuery);
    EXPECT_EQ(viaBuild("k1", 0, 5), 7000) << "installed but without a context";
    gScPresent = true;
    // The bridge asks the outside module with key 4001 for code 0, which gives 4106 here and 4202
    // in the next check.
    EXPECT_EQ(viaBuild("k1", 0, 5), 100 + 4001 + 5);
    EXPECT_EQ(viaBuild("k2", 0, 1), 200 + 4001 + 1);
    EXPECT_EQ(viaBuild("k1", 2, 5), 7002);
    // Two calls came before the query was installed, one while it had no context and one for code
    // 2. The two answers given by the outside module did not reach the loader.
    EXPECT_EQ(gLoaderCalls.size(), 4u);

    ff::MDLInfoHandle laterWrongVersion{3, nullptr, nullptr};
    ff::registerHandle(&laterWrongVersion);
    EXPECT_EQ(viaBuild("k1", 2, 5), 7002) << "another version leaves the record in force";
    // The query function is process-wide, so it is removed to keep later tests on the loader path.
    ff::setSCValueQuery(nullptr);
    gScPresent = false;
}

// ---------------------------------------------------------------- set-up and tables

template <int N>
void* dnsStart(long, const char*, int) {
    return reinterpret_cast<void*>(static_cast<intptr_t>(0x100 + N));
}
// Each N makes a separate function with its own answer, so a result of 13 means that the set with
// N equal to 3 is installed.
template <int N>
int dnsResult(void*, char*, int) {
    return 10 + N;
}
std::atomic<int> gInfoFrom{-1};
template <int N>
void networkInfo(long, int, int64_t, const char*) {
    gInfoFrom.store(N);
}
template <int N>
void saveIp(long, const char*, int) {}

using OnloadArgs = void (*)();
template <int N>
void onloadWith() {
    // Without a free function: no look-up may start.
    ff::ff_onload(dnsStart<N>, dnsResult<N>, nullptr, saveIp<N>, nullptr, nullptr, networkInfo<N>);
}

TEST(FFmpegInitConcurrency, TheFirstOnloadOfManyThreadsWinsAndTheOthersWaitForIt) {
    // The set-up happens once per process and stays in force even after ff_unload. The checks of
    // the unset defaults below are possible only before the first ff_onload.
    ASSERT_FALSE(ff::ff_inited()) << "nothing else in this process sets FFmpeg up";
    // Unset callbacks answer the defaults.
    char buffer[16];
    EXPECT_EQ(ff::ffp_dns_start(0, "host", 0), nullptr);
    EXPECT_EQ(ff::ffp_dns_result(nullptr, buffer, sizeof(buffer)), -1);
    ff::ffp_dns_free(nullptr);
    ff::ff_info_callback(0, 1, 2, "nobody");

    const OnloadArgs variants[] = {onloadWith<0>, onloadWith<1>, onloadWith<2>, onloadWith<3>,
                                   onloadWith<4>, onloadWith<5>, onloadWith<6>, onloadWith<7>};
    // The threads count themselves in and spin until eight are present, which makes their
    // ff_onload calls overlap.
    std::atomic<int> ready{0};
    std::atomic<int> sawSetUp{0};
    std::vector<std::thread> threads;
    for (OnloadArgs onload : variants) {
        threads.emplace_back([&, onload] {
            ready.fetch_add(1);
            while (ready.load() < 8) std::this_thread::yield();
            onload();
            // Checked right after the thread's own call, so a loser that returned before the
            // winner had finished would lower the count.
            if (ff::ff_inited()) sawSetUp.fetch_add(1);
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(sawSetUp.load(), 8) << "every caller returned after the set-up";

    const int result = ff::ffp_dns_result(nullptr, buffer, sizeof(buffer));
    // dnsResult returns 10 plus N, hence the subtraction. The information callback must then
    // report the same N, otherwise callbacks of two callers were mixed.
    const int winner = result - 10;
    ASSERT_GE(winner, 0);
    ASSERT_LT(winner, 8);
    ff::ff_info_callback(0, 1, 2, "text");
    EXPECT_EQ(gInfoFrom.load(), winner) << "one set of callbacks, the first";
    EXPECT_EQ(ff::ffp_dns_start(0, "host", 0), nullptr) << "a start without a free function";
    ff::ffp_dns_free(nullptr);

    // What the FFmpeg extension layer was given is the same set.
    const ffext::ZvDnsParser parser = ffext::zv_dnsparser();
    EXPECT_EQ(parser.result(nullptr, buffer, 1), result);
    EXPECT_EQ(parser.free, nullptr);
    EXPECT_EQ(ffext::zv_io_callbacks().socketLog, nullptr);
    ASSERT_NE(ffext::zv_io_callbacks().networkInfo, nullptr);

    // The live demuxer is selectable by name after the set-up.
    EXPECT_NE(ffext::zv_find_input_format("drevo"), nullptr);

    // A later call with other callbacks changes nothing.
    ff::ff_onload(dnsStart<9>, dnsResult<9>, nullptr, nullptr, nullptr, nullptr, networkInfo<9>);
    // A replaced set would answer 19 here, which lies outside the 10 to 17 that the eight variants
    // can give.
    EXPECT_EQ(ff::ffp_dns_result(nullptr, buffer, sizeof(buffer)), result);
    ff::ff_unload();
    EXPECT_TRUE(ff::ff_inited());
}

std::atomic<int> gVesnixHits{0};
template <int N>
void vSaveIp(uint64_t, const char*, int) {}
template <int N>
void vSocketLog(uint64_t, int, int) {}
template <int N>
void vIoRead(uint64_t, int, int) {}
template <int N>
void vNetworkInfo(uint64_t, int, int64_t, const char*) {
    gVesnixHits.fetch_add(1);
}

// Compares the four callbacks with one N, so a table that mixes members of two sets matches
// neither.
template <int N>
bool isSet(const ff::VesnixCallback* t) {
    return t->saveIp == vSaveIp<N> && t->socketLog == vSocketLog<N> && t->ioRead == vIoRead<N> &&
           t->networkInfo == vNetworkInfo<N>;
}

TEST(FFmpegInitConcurrency, ReadersOfTheLiveTableSeeWholeTablesWhileItIsReplaced) {
    // A table can be read before ff_vesnix_onload is called in this test; the pointer is not null
    // and carries the version.
    const ff::VesnixCallback* initial = ff::ff_get_callback_ptr();
    ASSERT_NE(initial, nullptr);
    EXPECT_EQ(initial->version, ff::kVesnixVersion);

    ff::ff_vesnix_onload(vSaveIp<1>, vSocketLog<1>, vIoRead<1>, vNetworkInfo<1>);
    const ff::VesnixCallback* first = ff::ff_get_callback_ptr();
    ff::ff_vesnix_onload(vSaveIp<1>, vSocketLog<1>, vIoRead<1>, vNetworkInfo<1>);
    EXPECT_EQ(ff::ff_get_callback_ptr(), first) << "the same callbacks publish nothing new";

    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::atomic<long> reads{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                const ff::VesnixCallback* t = ff::ff_get_callback_ptr();
                // The readers start after set 1 was published, so a whole table holds set 1 or set
                // 2, with the reserved fields zero.
                const bool whole = t->version == ff::kVesnixVersion && t->reserved0 == 0 && t->reserved[0] == 0 &&
                                   t->reserved[1] == 0 && t->reserved[2] == 0 && (isSet<1>(t) || isSet<2>(t));
                if (!whole) torn.fetch_add(1);
                // Calling through the pointer also exercises a table that may have been replaced
                // since it was fetched.
                t->networkInfo(0, 0, 0, nullptr);
                reads.fetch_add(1);
            }
        });
    }
    // Even steps publish set 2 and odd steps set 1. Starting from set 1, each step is a real
    // change, and the last one, 199, leaves set 1 in force for the check at the end.
    for (int i = 0; i < 200; ++i) {
        if (i % 2) {
            ff::ff_vesnix_onload(vSaveIp<1>, vSocketLog<1>, vIoRead<1>, vNetworkInfo<1>);
        } else {
            ff::ff_vesnix_onload(vSaveIp<2>, vSocketLog<2>, vIoRead<2>, vNetworkInfo<2>);
        }
    }
    while (reads.load() < 1000) std::this_thread::yield();
    // Stopping waits for 1000 reads, so the run cannot pass without the readers having done any
    // work.
    stop.store(true);
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_TRUE(isSet<1>(ff::ff_get_callback_ptr()));
    EXPECT_TRUE(isSet<1>(first)) << "a replaced table stays readable";
}

TEST(FFmpegInitConcurrency, LoaderRecordsReplacedWhileQueried) {
    ff::ff_onload_mdl_info_context(ff::getMDLInfoCallbackContext());
    // The handles are static, so the lambda can use their addresses without a capture. Without
    // captures it converts to the plain function pointer that the record needs.
    static int handleA = 0;
    static int handleB = 0;
    static const auto answer = [](void* handle, const char*, int, int64_t) -> int64_t {
        return handle == &handleA ? 1 : handle == &handleB ? 2 : -100;
    };
    ff::MDLInfoHandle a{1, &handleA, +answer};
    ff::MDLInfoHandle b{1, &handleB, +answer};
    // A record is in force before the reader starts, so -1 is never a valid answer in the loop.
    ff::registerHandle(&a);
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::atomic<long> reads{0};
    std::thread reader([&] {
        while (!stop.load()) {
            const int64_t v = ffext::mdl_info_get_int64_value("key", 2, 0);
            // 1 and 2 stand for the two handles. Any other value means a missing record or a
            // handle that belongs to neither.
            if (v != 1 && v != 2) wrong.fetch_add(1);
            reads.fetch_add(1);
        }
    });
    for (int i = 0; i < 200; ++i) ff::registerHandle(i % 2 ? &a : &b);
    while (reads.load() < 500) std::this_thread::yield();
    stop.store(true);
    reader.join();
    EXPECT_EQ(wrong.load(), 0);
    // The last step, 199, is odd and registers the first record, whose answer is 1.
    EXPECT_EQ(ffext::mdl_info_get_int64_value("key", 2, 0), 1);
}

} // namespace
