// The URL layer over scripted protocols registered beside the transport's own.
#include "network/libyqn/libnetwork/YQNURL.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <string>

#include "network/libyqn/libnetwork/YQNProtocols.h"
#include "platform/ffext/ProtocolRegistry.h"
#include "tests/network/NetTestUtil.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

namespace {

// What the scripted protocols do and saw.
struct Script {
    // Returned by both open callbacks: 0 lets the connect succeed, a negative error code makes it
    // fail.
    int openResult = 0;
    // Read answers in order: > 0 delivers that many 'x' bytes, otherwise the
    // answer itself; when empty, end of stream.
    std::deque<int> reads;
    // Write answers in order, capped at the size offered. Unlike the reads, an empty queue means
    // success: the whole buffer counts as written.
    std::deque<int> writes;
    int opens = 0;
    int closes = 0;
    int readCalls = 0;
    int writeCalls = 0;
    // Starts at -1 so that a run in which fakeOpen2 was not reached differs from one that saw the
    // class default of 3.
    int optionSeen = -1;
    std::string whitelistSeen;
    std::string blacklistSeen;
    int lastWhence = 0;
};
// Shared by both scripted protocols, so its counters add up calls on every context a test opens.
// The fixture resets it before each test.
Script gScript;

// Private data of a fakeio context. The class pointer has to stay the first member, because the
// AVOption functions find an object's options by reading its first pointer.
struct FakeContext {
    const AVClass* av_class;
    int fake_opt;
};

// The entry with a null name ends the table; option lookups walk the array until they meet it. The
// default of 3 is what the tests expect when no value is passed.
const AVOption kFakeOptions[] = {
    {"fake_opt", "scripted option", offsetof(FakeContext, fake_opt), AV_OPT_TYPE_INT, {.i64 = 3}, -1, 100,
     AV_OPT_FLAG_DECODING_PARAM, nullptr},
    {nullptr, nullptr, 0, AV_OPT_TYPE_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
// The AVClass sits inside as the member av, and that inner address is what the protocol hands out
// as its private class.
const YQNAVClass kFakeClass = {
    {"fakeio", av_default_item_name, kFakeOptions, LIBAVUTIL_VERSION_INT, 0, 0, AV_CLASS_CATEGORY_NA, nullptr,
     nullptr, nullptr, nullptr},
    nullptr,
};

// Records what the URL layer has prepared by the time a protocol opens: options already applied to
// the private data, and the lists passed down in the dictionary. "(none)" tells a missing entry
// from an empty one.
int fakeOpen2(YQNURLContext* h, const char*, int, AVDictionary** options) {
    ++gScript.opens;
    gScript.optionSeen = static_cast<FakeContext*>(h->priv_data)->fake_opt;
    AVDictionaryEntry* e = av_dict_get(*options, "protocol_whitelist", nullptr, 0);
    gScript.whitelistSeen = e ? e->value : "(none)";
    e = av_dict_get(*options, "protocol_blacklist", nullptr, 0);
    gScript.blacklistSeen = e ? e->value : "(none)";
    return gScript.openResult;
}

int fakeOpen(YQNURLContext*, const char*, int) {
    ++gScript.opens;
    return gScript.openResult;
}

// Plays one queued answer per call. A positive answer is cut to the buffer size and the rest is
// dropped, not kept for the next call: an answer of 10 into 4 bytes delivers 4. Zero and negative
// answers leave the buffer untouched.
int fakeRead(YQNURLContext*, unsigned char* buf, int size) {
    ++gScript.readCalls;
    if (gScript.reads.empty()) return AVERROR_EOF;
    int answer = gScript.reads.front();
    gScript.reads.pop_front();
    if (answer <= 0) return answer;
    answer = std::min(answer, size);
    memset(buf, 'x', answer);
    return answer;
}

int fakeWrite(YQNURLContext*, const unsigned char*, int size) {
    ++gScript.writeCalls;
    if (gScript.writes.empty()) return size;
    const int answer = gScript.writes.front();
    gScript.writes.pop_front();
    return answer > 0 ? std::min(answer, size) : answer;
}

// Echoes the position whatever the whence, so a size query with position 0 answers 0. The whence
// is stored to show what the layer really passes down.
int64_t fakeSeek(YQNURLContext*, int64_t pos, int whence) {
    gScript.lastWhence = whence;
    return pos;
}

int fakeClose(YQNURLContext*) {
    ++gScript.closes;
    return 0;
}

int fakeHandle(YQNURLContext*) { return 42; }

// The full-featured protocol: it reads, writes, seeks, has a file handle, takes options and names
// a default whitelist. Tests of refusals use fakero instead, which lacks most of these.
YQNURLProtocol makeFakeIo() {
    YQNURLProtocol p{};
    p.name = "fakeio";
    p.url_open2 = fakeOpen2;
    p.url_read = fakeRead;
    p.url_write = fakeWrite;
    p.url_seek = fakeSeek;
    p.url_close = fakeClose;
    p.url_get_file_handle = fakeHandle;
    p.priv_data_size = sizeof(FakeContext);
    p.priv_data_class = &kFakeClass.av;
    p.default_whitelist = "fakeio,fakero";
    p.flags = YQN_URL_PROTOCOL_FLAG_NETWORK; // the URL layer opens network protocols only
    return p;
}

// The entries left null are the point here: without write, seek or file handle callbacks, private
// data or a default whitelist, the layer has to answer for the protocol itself.
YQNURLProtocol makeFakeRo() {
    YQNURLProtocol p{};
    p.name = "fakero";
    p.url_open = fakeOpen;
    p.url_read = fakeRead;
    p.url_close = fakeClose;
    p.flags = YQN_URL_PROTOCOL_FLAG_NETWORK;
    return p;
}

// Registered by address and compared by address in the tests, so both objects need to live as long
// as the process.
const YQNURLProtocol kFakeIo = makeFakeIo();
const YQNURLProtocol kFakeRo = makeFakeRo();

class YQNURLLayer : public ::testing::Test {
protected:
    // The registry is process-wide while suite setup can run more than once, for example with
    // repeated test runs. The static flag keeps the same protocols from being registered twice.
    static void SetUpTestSuite() {
        yqn_url_protocols_init();
        static bool registered = false;
        if (registered) return;
        registered = true;
        ASSERT_EQ(zvplatform::ffext::zv_register_protocol(&kFakeIo, zvplatform::ffext::kZvProtocolSize), 0);
        ASSERT_EQ(zvplatform::ffext::zv_register_protocol(&kFakeRo, zvplatform::ffext::kZvProtocolSize), 0);
    }
    void SetUp() override { gScript = Script(); }

    // Opens without explicit lists or a parent. A failure is recorded but does not stop the test,
    // so callers still have to check the result for null before using it.
    YQNURLContext* open(const char* url, int flags, AVDictionary** options = nullptr,
                        const AVNetIOInterruptCB* cb = nullptr) {
        YQNURLContext* h = nullptr;
        const int ret = yqn_url_open_whitelist(&h, url, flags, cb, options, nullptr, nullptr, nullptr);
        EXPECT_EQ(ret, 0) << url;
        return h;
    }
};

// Uses the name as a whitelist, so the null-terminated result has a first entry only if that
// protocol is registered. The array belongs to the caller and is freed here.
bool hasProtocol(const char* name) {
    const YQNURLProtocol** list = yqn_url_get_protocols(name, nullptr);
    const bool found = list && list[0];
    av_free(list);
    return found;
}

TEST_F(YQNURLLayer, SchemesAreMatchedExactly) {
    yqntest::LogCapture log;
    // A non-null junk value, so that the null check after the failed allocation proves the output
    // pointer was cleared rather than left alone.
    YQNURLContext* h = reinterpret_cast<YQNURLContext*>(0x1);
    EXPECT_EQ(yqn_url_alloc(&h, "example/path", YQN_URL_RDONLY, nullptr), AVERROR_PROTOCOL_NOT_FOUND);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(yqn_url_alloc(&h, "FAKEIO://host/", YQN_URL_RDONLY, nullptr), AVERROR_PROTOCOL_NOT_FOUND);
    EXPECT_EQ(yqn_url_alloc(&h, "HTTPS://host/", YQN_URL_RDONLY, nullptr), AVERROR_PROTOCOL_NOT_FOUND);
    // The known name is followed by a comma instead of a colon. It must not match, even though a
    // colon comes later in the string.
    EXPECT_EQ(yqn_url_alloc(&h, "fakeio,x:host", YQN_URL_RDONLY, nullptr), AVERROR_PROTOCOL_NOT_FOUND);
    // Has to run before the lowercase lookup below, which writes this very message into the same
    // capture. Here it shows that "HTTPS" is not taken for https.
    EXPECT_FALSE(log.contains("https protocol not found"));
    // Whether https is registered depends on the build, so the message is checked only where the
    // protocol is absent.
    if (!hasProtocol("https")) {
        EXPECT_EQ(yqn_url_alloc(&h, "https://host/", YQN_URL_RDONLY, nullptr), AVERROR_PROTOCOL_NOT_FOUND);
        EXPECT_TRUE(log.contains("https protocol not found"));
    }
    ASSERT_EQ(yqn_url_alloc(&h, "fakeio://host/", YQN_URL_RDONLY, nullptr), 0);
    EXPECT_STREQ(h->filename, "fakeio://host/");
    EXPECT_EQ(h->prot, &kFakeIo);
    EXPECT_EQ(static_cast<FakeContext*>(h->priv_data)->fake_opt, 3); // class defaults applied
    EXPECT_FALSE(h->is_connected);
    // The context was allocated but not connected, so closing it frees it without calling the
    // protocol's close.
    yqn_url_close(h);
    EXPECT_EQ(gScript.closes, 0);
}

TEST_F(YQNURLLayer, FFmpegSideProtocolsAreNotOpened) {
    // Static because the registry hands back this same address, and so still refers to it after
    // the test returns.
    static YQNURLProtocol ffSide = makeFakeRo();
    ffSide.name = "ffside";
    ffSide.flags = 0;
    ASSERT_EQ(zvplatform::ffext::zv_register_protocol(&ffSide, zvplatform::ffext::kZvProtocolSize), 0);
    YQNURLContext* h = nullptr;
    EXPECT_EQ(yqn_url_alloc(&h, "ffside://x", YQN_URL_RDONLY, nullptr), AVERROR_PROTOCOL_NOT_FOUND);
    // The protocol is in the registry all the same; only the URL layer passes over it, since it
    // lacks the network flag.
    EXPECT_EQ(zvplatform::ffext::zv_find_protocol("ffside"), &ffSide);
}

TEST_F(YQNURLLayer, WhiteAndBlackLists) {
    yqntest::LogCapture log;
    YQNURLContext* h = nullptr;
    EXPECT_EQ(yqn_url_open_whitelist(&h, "fakeio://h/", YQN_URL_RDONLY, nullptr, nullptr, "tcp", nullptr, nullptr),
              AVERROR(EINVAL));
    EXPECT_EQ(h, nullptr);
    EXPECT_TRUE(log.contains("Protocol not on whitelist 'tcp'!"));
    EXPECT_EQ(yqn_url_open_whitelist(&h, "fakeio://h/", YQN_URL_RDONLY, nullptr, nullptr, nullptr, "fakero,fakeio",
                                     nullptr),
              AVERROR(EINVAL));
    EXPECT_TRUE(log.contains("Protocol blacklisted 'fakero,fakeio'!"));
    // Both refusals come before the protocol's open callback is reached.
    EXPECT_EQ(gScript.opens, 0);

    // Without a whitelist the protocol's default is installed and handed down.
    AVDictionary* options = nullptr;
    // The dictionary starts out empty but its address is passed, so the test can look afterwards
    // for entries the layer left behind.
    h = open("fakeio://h/", YQN_URL_RDONLY, &options);
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->protocol_whitelist, "fakeio,fakero");
    EXPECT_EQ(gScript.whitelistSeen, "fakeio,fakero");
    EXPECT_EQ(gScript.blacklistSeen, "(none)");
    EXPECT_EQ(av_dict_get(options, "protocol_whitelist", nullptr, 0), nullptr); // removed after the open
    EXPECT_TRUE(log.contains("Setting default whitelist 'fakeio,fakero'"));
    yqn_url_close(h);
    av_dict_free(&options);

    // A protocol without a default keeps no list.
    h = open("fakero://h/", YQN_URL_RDONLY);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->protocol_whitelist, nullptr);
    EXPECT_TRUE(log.contains("No default whitelist set"));
    yqn_url_close(h);
}

TEST_F(YQNURLLayer, OptionsReachContextAndPrivateContextAndParentIsCopied) {
    AVDictionary* options = nullptr;
    av_dict_set(&options, "fake_opt", "7", 0);
    av_dict_set(&options, "rw_timeout", "5000", 0);
    // This is 2^64 - 1, the largest unsigned 64-bit value; it checks that the option keeps its
    // full range and is not clipped to a signed one.
    av_dict_set(&options, "log_handle", "18446744073709551615", 0);
    // One dictionary feeds two objects: fake_opt lands in the private data, while rw_timeout and
    // log_handle are set on the context itself.
    YQNURLContext* parent = open("fakeio://p/", YQN_URL_RDONLY, &options);
    ASSERT_NE(parent, nullptr);
    EXPECT_EQ(gScript.optionSeen, 7);
    EXPECT_EQ(parent->rw_timeout, 5000);
    EXPECT_EQ(parent->log_handle, UINT64_MAX);
    EXPECT_EQ(yqn_av_log_handle(parent), UINT64_MAX);
    EXPECT_STREQ(yqn_av_default_item_name(parent), "YQNURLContext");
    av_dict_free(&options);

    AVNetIOInterruptCB cb{};
    // Only a marker to compare later; the callback stays null, so the pointer is not followed.
    cb.opaque = reinterpret_cast<void*>(0x5);
    YQNURLContext* child = nullptr;
    // No options are passed, so the child can get its timeout of 5000 and its log handle only from
    // the parent. The interrupt callback comes from the argument instead.
    ASSERT_EQ(yqn_url_open_whitelist(&child, "fakeio://c/", YQN_URL_RDONLY, &cb, nullptr, parent->protocol_whitelist,
                                     nullptr, parent),
              0);
    EXPECT_EQ(child->rw_timeout, 5000);
    EXPECT_EQ(child->log_handle, UINT64_MAX);
    EXPECT_EQ(child->interrupt_callback.opaque, cb.opaque);
    yqn_url_close(child);
    yqn_url_close(parent);
}

TEST_F(YQNURLLayer, OpenDirectionIsChecked) {
    yqntest::LogCapture log;
    YQNURLContext* h = nullptr;
    // Refused at allocation, because fakero has no write callback; nothing is opened.
    EXPECT_EQ(yqn_url_alloc(&h, "fakero://h/", YQN_URL_WRONLY, nullptr), AVERROR(EIO));
    EXPECT_TRUE(log.contains("Impossible to open the 'fakero' protocol for writing"));

    h = open("fakeio://h/", YQN_URL_WRONLY);
    ASSERT_NE(h, nullptr);
    unsigned char buf[8];
    EXPECT_EQ(yqn_url_read(h, buf, sizeof(buf)), AVERROR(EIO));
    EXPECT_EQ(yqn_url_read_complete(h, buf, sizeof(buf)), AVERROR(EIO));
    EXPECT_EQ(gScript.readCalls, 0);
    // A writer is probed with a seek to 0; the scripted protocol can seek.
    EXPECT_EQ(h->is_streamed, 0);
    // With a packet limit of 4, a write of 5 bytes is refused before the protocol sees it and a
    // write of 4 goes through, which leaves the write count at 1.
    h->max_packet_size = 4;
    EXPECT_EQ(yqn_url_write(h, buf, 5), AVERROR(EIO));
    EXPECT_EQ(yqn_url_write(h, buf, 4), 4);
    EXPECT_EQ(gScript.writeCalls, 1);
    yqn_url_close(h);

    h = open("fakero://h/", YQN_URL_RDONLY);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(yqn_url_write(h, buf, 1), AVERROR(EIO));
    yqn_url_close(h);
}

TEST_F(YQNURLLayer, FailedConnectNeverClosesTheProtocol) {
    gScript.openResult = AVERROR(ECONNREFUSED);
    YQNURLContext* h = reinterpret_cast<YQNURLContext*>(0x1);
    EXPECT_EQ(yqn_url_open_whitelist(&h, "fakeio://h/", YQN_URL_RDONLY, nullptr, nullptr, nullptr, nullptr, nullptr),
              AVERROR(ECONNREFUSED));
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(gScript.opens, 1);
    EXPECT_EQ(gScript.closes, 0);

    gScript.openResult = 0;
    h = open("fakeio://h/", YQN_URL_RDONLY);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(h->is_connected);
    // Clears the caller's pointer as well as closing, which makes the second call below a harmless
    // one on null that returns 0.
    EXPECT_EQ(yqn_url_closep(&h), 0);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(gScript.closes, 1);
    EXPECT_EQ(yqn_url_closep(&h), 0);
}

TEST_F(YQNURLLayer, ReadRetriesTryAgainAndInterruptedCalls) {
    YQNURLContext* h = open("fakeio://h/", YQN_URL_RDONLY);
    ASSERT_NE(h, nullptr);
    unsigned char buf[16];
    // Eight try-again answers, one interrupted call and one delivery of 3 bytes make the ten read
    // calls counted below. The blocking read hides the first nine from its caller.
    for (int i = 0; i < 8; ++i) gScript.reads.push_back(AVERROR(EAGAIN));
    gScript.reads.push_back(AVERROR(EINTR));
    gScript.reads.push_back(3);
    EXPECT_EQ(yqn_url_read(h, buf, sizeof(buf)), 3);
    EXPECT_EQ(gScript.readCalls, 10);

    // Errors other than end of stream pass through; end of stream reads as 0.
    gScript.reads = {AVERROR(ECONNRESET)};
    EXPECT_EQ(yqn_url_read(h, buf, sizeof(buf)), AVERROR(ECONNRESET));
    gScript.reads.clear();
    EXPECT_EQ(yqn_url_read(h, buf, sizeof(buf)), 0);
    // An explicit 0 from the protocol gives the caller the same result as the end-of-stream code
    // from the empty queue above.
    gScript.reads = {0};
    EXPECT_EQ(yqn_url_read(h, buf, sizeof(buf)), 0);

    // A complete read gathers pieces and stops early at the end of the stream.
    gScript.reads = {2, AVERROR(EAGAIN), 2, 2};
    // The pieces 2, 2 and 2 add up to the 6 requested, with the try-again answer in between
    // retried.
    EXPECT_EQ(yqn_url_read_complete(h, buf, 6), 6);
    gScript.reads = {3};
    // After 3 of 8 bytes the queue is empty and reports end of stream, so the short count is
    // returned instead of an error.
    EXPECT_EQ(yqn_url_read_complete(h, buf, 8), 3);
    yqn_url_close(h);
}

TEST_F(YQNURLLayer, NonBlockingContextAnswersTryAgainAsIs) {
    YQNURLContext* h = open("fakeio://h/", YQN_URL_RDONLY | YQN_URL_NONBLOCK);
    ASSERT_NE(h, nullptr);
    unsigned char buf[4];
    // Each read takes exactly one answer: the first returns the try-again code at once, the second
    // gets the 2 bytes.
    gScript.reads = {AVERROR(EAGAIN), 2};
    EXPECT_EQ(yqn_url_read(h, buf, sizeof(buf)), AVERROR(EAGAIN));
    EXPECT_EQ(yqn_url_read(h, buf, sizeof(buf)), 2);
    yqn_url_close(h);
}

// Fires on the call numbered fireAt and on every later one, so an interrupt stays raised once it
// has started.
struct Interrupter {
    int calls = 0;
    int fireAt = 0;
    static int callback(void* opaque) {
        Interrupter* self = static_cast<Interrupter*>(opaque);
        return ++self->calls >= self->fireAt;
    }
};

TEST_F(YQNURLLayer, InterruptStopsTheTryAgainLoop) {
    Interrupter interrupter;
    interrupter.fireAt = 20;
    AVNetIOInterruptCB cb{};
    cb.callback = &Interrupter::callback;
    cb.opaque = &interrupter;
    YQNURLContext* h = open("fakeio://h/", YQN_URL_RDONLY, nullptr, &cb);
    ASSERT_NE(h, nullptr);
    // More answers than the loop can use before the interrupt; an emptied queue would report end
    // of stream and end the read for another reason.
    for (int i = 0; i < 100; ++i) gScript.reads.push_back(AVERROR(EAGAIN));
    unsigned char buf[4];
    EXPECT_EQ(yqn_url_read(h, buf, sizeof(buf)), AVERROR_EXIT);
    // The callback is asked before each read attempt. Checks 1 to 19 let a read through and check
    // 20 fires, so the twentieth read does not happen.
    EXPECT_EQ(gScript.readCalls, 19);
    // The interrupter has already reached its limit, so one more check still reports 1. A missing
    // callback structure counts as not interrupted.
    EXPECT_EQ(yqn_ff_check_interrupt(&cb), 1);
    EXPECT_EQ(yqn_ff_check_interrupt(nullptr), 0);
    yqn_url_close(h);
}

TEST_F(YQNURLLayer, TryAgainBeyondRwTimeoutIsAnIoError) {
    AVDictionary* options = nullptr;
    // In microseconds, so 200000 is the 200 ms that the elapsed time is measured against.
    av_dict_set(&options, "rw_timeout", "200000", 0);
    YQNURLContext* h = open("fakeio://h/", YQN_URL_RDONLY, &options);
    // Freed before the assertion, which would leave the test early and leak the dictionary if the
    // open had failed.
    av_dict_free(&options);
    ASSERT_NE(h, nullptr);
    // Enough answers to outlast the timeout; if the queue ran dry, the read would return 0 for end
    // of stream instead of the I/O error.
    for (int i = 0; i < 100000; ++i) gScript.reads.push_back(AVERROR(EAGAIN));
    unsigned char buf[4];
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(yqn_url_read(h, buf, sizeof(buf)), AVERROR(EIO));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(200));
    EXPECT_GT(gScript.readCalls, 6); // five fast retries, then timed ones
    yqn_url_close(h);
}

TEST_F(YQNURLLayer, SeekShutdownHandlesAndProtocolLists) {
    YQNURLContext* h = open("fakeio://h/", YQN_URL_RDONLY);
    ASSERT_NE(h, nullptr);
    // The force bit is meant for the layer and is removed on the way: the protocol sees plain
    // SEEK_SET.
    EXPECT_EQ(yqn_url_seek(h, 10, SEEK_SET | YQN_SEEK_FORCE), 10);
    EXPECT_EQ(gScript.lastWhence, SEEK_SET);
    // The size query, by contrast, reaches the protocol unchanged, and the 0 is simply the
    // position echoed back.
    EXPECT_EQ(yqn_url_seek(h, 0, YQN_SEEK_SIZE), 0);
    EXPECT_EQ(gScript.lastWhence, YQN_SEEK_SIZE);
    EXPECT_EQ(yqn_url_get_file_handle(h), 42);
    EXPECT_EQ(yqn_url_shutdown(h, 3), AVERROR(ENOSYS));
    EXPECT_EQ(yqn_url_get_short_seek(h), AVERROR(ENOSYS));
    YQNURLContext* client = nullptr;
    EXPECT_EQ(yqn_url_accept(h, &client), AVERROR(EBADF));
    yqn_url_close(h);

    EXPECT_EQ(yqn_url_shutdown(nullptr, 1), AVERROR(ENOSYS));
    EXPECT_EQ(yqn_url_get_short_seek(nullptr), AVERROR(ENOSYS));
    EXPECT_EQ(yqn_url_get_file_handle(nullptr), -1);

    h = open("fakero://h/", YQN_URL_RDONLY);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(yqn_url_seek(h, 0, SEEK_SET), AVERROR(ENOSYS));
    EXPECT_EQ(yqn_url_get_file_handle(h), -1);
    yqn_url_close(h);

    // A handshake without a handshake step connects the context.
    ASSERT_EQ(yqn_url_alloc(&h, "fakero://h/", YQN_URL_RDONLY, nullptr), 0);
    EXPECT_EQ(yqn_url_handshake(h), 0);
    EXPECT_TRUE(h->is_connected);
    yqn_url_close(h);
    // One close for the fakeio context, one for the opened fakero and one for the context
    // connected by its handshake.
    EXPECT_EQ(gScript.closes, 3);

    // The first list admits names and the second removes them, so fakeio is left alone in front of
    // the terminating null.
    const YQNURLProtocol** list = yqn_url_get_protocols("fakeio,fakero", "fakero");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list[0], &kFakeIo);
    EXPECT_EQ(list[1], nullptr);
    av_free(list);

    bool sawIo = false;
    bool sawRo = false;
    void* cursor = nullptr;
    // The second argument asks for protocols that can write. The cursor carries the position
    // between calls and is null again once the list is exhausted.
    while (const char* name = yqn_avio_enum_protocols(&cursor, 1)) {
        sawIo |= !strcmp(name, "fakeio");
        sawRo |= !strcmp(name, "fakero");
    }
    EXPECT_EQ(cursor, nullptr);
    EXPECT_TRUE(sawIo);
    EXPECT_FALSE(sawRo); // no write entry
}

TEST_F(YQNURLLayer, ChildClassesOfferThePrivateOptions) {
    YQNURLContext* h = open("fakeio://h/", YQN_URL_RDONLY);
    ASSERT_NE(h, nullptr);
    int64_t value = 0;
    // The search starts at the outer context and has to descend into its private data, where the
    // class default of 3 is found.
    ASSERT_EQ(av_opt_get_int(h, "fake_opt", AV_OPT_SEARCH_CHILDREN, &value), 0);
    EXPECT_EQ(value, 3);
    bool found = false;
    // Starts the iteration at the beginning. This walk goes over classes rather than a live
    // object, so fakeio's options can be discovered without an open context's private data.
    void* iter = nullptr;
    while (const AVClass* cls = h->av_class->child_class_iterate(&iter)) found |= cls == &kFakeClass.av;
    EXPECT_TRUE(found);
    yqn_url_close(h);
}

} // namespace
