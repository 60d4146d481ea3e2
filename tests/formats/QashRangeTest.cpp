/*
 * Exercises the opening of byte ranges in the qash code, from the header text and option list
 * through retries, interrupts and prefetch limits to the read itself. Two small protocols replace
 * the network where exact control is needed: one records the options and refuses the open, the
 * other delivers a fixed number of bytes and ends. Tests that need real media or server faults use
 * a fixture whose manifest points at the loopback server. A protocol has to be registered before a
 * range with its scheme is opened, and recorded options last only until the next open.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/mem.h>
}

#include "platform/ffext/ProtocolRegistry.h"
#include "player/formats/qash/FmtContext.h"
#include "tests/formats/QashTestUtil.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/qash_ladder/QashLadder.h"

using namespace zvtest::qashtest;
using zvtest::LoopbackHttpServer;
using Behaviour = zvtest::LoopbackHttpServer::Behaviour;

namespace {

// A protocol that records the options of each open and refuses it (404).
std::mutex gCaptureMutex;
// Guarded by gCaptureMutex and replaced by each open. It is a list of pairs and not a map because
// the order of the options is itself under test.
std::vector<std::pair<std::string, std::string>> gCaptured;

// Keys and values are copied, as the dictionary belongs to the caller. The 404 matters: the open
// code does not retry it, so one open_input3() call leaves exactly one record.
int captureOpen(zvplatform::ffext::ZvURLContext*, const char*, int, AVDictionary** options) {
    std::lock_guard<std::mutex> lock(gCaptureMutex);
    gCaptured.clear();
    // Each lookup continues after the entry passed in, so e has to start as null. The loop also
    // accepts a null options pointer and then records nothing.
    const AVDictionaryEntry* e = nullptr;
    while (options && (e = av_dict_get(*options, "", e, AV_DICT_IGNORE_SUFFIX))) gCaptured.emplace_back(e->key, e->value);
    return AVERROR_HTTP_NOT_FOUND;
}
int captureRead(zvplatform::ffext::ZvURLContext*, unsigned char*, int) { return AVERROR_EOF; }
int captureClose(zvplatform::ffext::ZvURLContext*) { return 0; }

const zvplatform::ffext::ZvProtocol* captureProtocol() {
    // The registry is given a pointer, so the description needs static storage. Two tests register
    // it, and both pass the same address.
    static const zvplatform::ffext::ZvProtocol desc = [] {
        zvplatform::ffext::ZvProtocol p{};
        p.name = "qashcap";
        p.url_open2 = captureOpen;
        p.url_read = captureRead;
        p.url_close = captureClose;
        return p;
    }();
    return &desc;
}

// Returns a copy made under the lock, so a test can go through it without holding the mutex.
std::vector<std::pair<std::string, std::string>> captured() {
    std::lock_guard<std::mutex> lock(gCaptureMutex);
    return gCaptured;
}

// The marker tells a missing option apart from one that is present with an empty value.
std::string valueOf(const std::vector<std::pair<std::string, std::string>>& opts, const std::string& key) {
    for (const auto& kv : opts) {
        if (kv.first == key) return kv.second;
    }
    return "<absent>";
}

// A protocol that gives kCutBytes bytes and then a clean end, whatever was asked.
constexpr int kCutBytes = 300;
struct CutState {
    int64_t given;
};
int cutOpen(zvplatform::ffext::ZvURLContext* h, const char*, int, AVDictionary**) {
    // Every open starts counting anew, in the private data that belongs to its own handle.
    static_cast<CutState*>(h->priv_data)->given = 0;
    return 0;
}
int cutRead(zvplatform::ffext::ZvURLContext* h, unsigned char* buf, int size) {
    auto* state = static_cast<CutState*>(h->priv_data);
    // With reads of 256 bytes this gives 256, then 44, then the end; one read of 4096 gives all
    // 300 at once. The difference is taken in 64 bits, and the result fits an int because it is at
    // most kCutBytes.
    const int n = static_cast<int>(std::min<int64_t>(size, kCutBytes - state->given));
    if (n <= 0) return AVERROR_EOF;
    std::memset(buf, 0x5a, static_cast<size_t>(n));
    state->given += n;
    return n;
}
const zvplatform::ffext::ZvProtocol* cutProtocol() {
    static const zvplatform::ffext::ZvProtocol desc = [] {
        zvplatform::ffext::ZvProtocol p{};
        p.name = "qashcut";
        p.url_open2 = cutOpen;
        p.url_read = cutRead;
        p.url_close = captureClose;
        // Asks for private data of this size for each handle. Without it cutOpen() and cutRead()
        // would have no CutState to work on.
        p.priv_data_size = sizeof(CutState);
        return p;
    }();
    return &desc;
}


// A qash context with one video and one audio representation of the
// ladder, served by the loopback server.
struct Fixture {
    LoopbackHttpServer server;
    zvtest::qash::Rendition video = zvtest::qash::rendition("qash-v800.mp4", 0, 800000, 12);
    zvtest::qash::Rendition audio = zvtest::qash::rendition("qash-a64.mp4", 1, 64000, 21);
    AVFormatContext* s = nullptr;

    explicit Fixture(const std::map<std::string, std::string>& options = {}) {
        server.setBody("/" + video.name, video.bytes);
        server.setBody("/" + audio.name, audio.bytes);
        s = newQashContext(options);
        parseManifest(s, zvtest::qash::manifestFormat1({video, audio}, [this](const zvtest::qash::Rendition& r) {
                          return server.url("/" + r.name);
                      }));
    }
    ~Fixture() { freeQashContext(s); }
    QASHContext* c() { return priv(s); }
    // Null when the manifest gave no video, so a test can check for a failed parse before using
    // it.
    representation* v() { return c()->n_videos ? c()->videos[0] : nullptr; }
    representation* a() { return c()->n_audios ? c()->audios[0] : nullptr; }
};

TEST(QashRangeRequest, HeaderTextInOrderWithoutCap) {
    AVFormatContext* s = newQashContext();
    QASHContext* c = priv(s);
    c->min_range_size[0] = 4096;
    // Header text already present in the I/O options is not replaced: it comes last, after the
    // generated lines.
    av_dict_set(&c->avio_opts, "headers", "Referer: x\r\n", 0);
    representation rep{};
    rep.type = 0;
    // The representation lives on the stack and only borrows this array and the key below. Both
    // pointers are cleared again before the second half of the test.
    char info[] = "{\"p50\":512}";
    rep.segment_size_info = info;
    // 3000 characters are far more than a small fixed buffer holds, so a length limit while
    // building the text would show up as a cut key.
    std::string key(3000, 'k');
    rep.pcdn_key = &key[0];
    rep.file_size = 123456;
    char* text = qash_build_request_headers(c, &rep, 1);
    EXPECT_EQ(std::string(text), "X-MDL-MinRangeSize: 4096\r\nX-MDL-DiskBlockSize: 512\r\nX-PCDN-GEARDES-KEY: " + key +
                                     "\r\nX-VideoModel-FSize: 123456\r\nX-Zv-Format: 1\r\nX-Zv-Type: 0\r\nReferer: x\r\n");
    // The text is allocated for the caller, who has to free it.
    av_free(text);
    rep.pcdn_key = nullptr;
    rep.segment_size_info = nullptr;
    rep.file_size = 0;
    // The last argument is now 0 and the minimum range line disappears, although min_range_size[0]
    // is still 4096. The key and file size lines go with their empty fields, but the disk block
    // size stays and is written as 0.
    text = qash_build_request_headers(c, &rep, 0);
    EXPECT_EQ(std::string(text), "X-MDL-DiskBlockSize: 0\r\nX-Zv-Format: 1\r\nX-Zv-Type: 0\r\nReferer: x\r\n");
    av_free(text);
    freeQashContext(s);
}

TEST(QashRangeRequest, OptionsInOrder) {
    ASSERT_EQ(zvplatform::ffext::zv_register_protocol(captureProtocol(), zvplatform::ffext::kZvProtocolSize), 0);
    Light<FakeSource> source(new FakeSource());
    source->ints[1151] = 1;
    AVFormatContext* s = newQashContext({{"enable_quick_check_resource", "1"}});
    Light<FmtContext> fmt(new FmtContext(s, source.get()));
    QASHContext* c = priv(s);
    c->max_packet_size[0] = 65536;
    ASSERT_EQ(parseManifest(s, "{\"dynamic_video_list\":[{\"main_url\":\"qashcap://x/v\",\"bitrate\":400000}]}"), 0);
    representation* rep = c->videos[0];
    rep->parent = s;
    // A range holds its start, its end and its address. An end of -1 leaves it open, and then no
    // end_offset option is passed on.
    fragment frag{1000, -1, rep->fragments[0]->url};
    EXPECT_EQ(open_input3(c, rep, &frag, kAsyncTaskSync), AVERROR_HTTP_NOT_FOUND);
    const auto opts = captured();
    std::vector<std::string> keys;
    for (const auto& kv : opts) keys.push_back(kv.first);
    const std::vector<std::string> expected = {"headers", "abr_task_type", "offset", "check_resource_size",
                                               "max_packet_size", "user_flag"};
    EXPECT_EQ(keys, expected);
    // Five seconds at 400 kbit/s.
    EXPECT_EQ(valueOf(opts, "check_resource_size"), "250000");
    EXPECT_EQ(valueOf(opts, "offset"), "1000");
    EXPECT_EQ(valueOf(opts, "abr_task_type"), "0");
    EXPECT_EQ(valueOf(opts, "user_flag"), "0");
    EXPECT_EQ(rep->input, nullptr);
    // The position is moved to the start of the range even though the open failed and left no
    // input.
    EXPECT_EQ(rep->cur_offset, 1000);

    // Bounded range, representation marked for reopen.
    rep->reopen = 1;
    // This open differs in two ways. The known end adds end_offset, and the task type changes from
    // 0 to 1; the size check option is no longer sent.
    frag.end_offset = 5000;
    open_input3(c, rep, &frag, kAsyncTaskSync);
    EXPECT_EQ(valueOf(captured(), "end_offset"), "5000");
    EXPECT_EQ(valueOf(captured(), "abr_task_type"), "1");
    EXPECT_EQ(valueOf(captured(), "check_resource_size"), "<absent>");
    fmt = nullptr;
    // The context was released on the line above, so its address is cleared before
    // freeQashContext() gets s.
    s->opaque = nullptr;
    freeQashContext(s);
}

TEST(QashRangeRequest, ByteExactRangeOverHttp) {
    Fixture f;
    ASSERT_TRUE(f.server.listening());
    ASSERT_NE(f.v(), nullptr);
    representation* rep = f.v();
    // The end is exclusive here but inclusive in HTTP: 1000 to 5000 is sent as bytes=1000-4999,
    // which is 4000 bytes.
    fragment frag{1000, 5000, rep->fragments[0]->url};
    ASSERT_EQ(open_input3(f.c(), rep, &frag, kAsyncTaskSync), 0);
    ASSERT_NE(rep->input, nullptr);
    std::string got(4000, '\0');
    EXPECT_EQ(avio_read(rep->input, reinterpret_cast<unsigned char*>(&got[0]), 4000), 4000);
    EXPECT_EQ(got, f.video.bytes.substr(1000, 4000));
    // The input counts positions in the file and not in the range, so it stands at 1000 + 4000.
    // For the same reason resource_size below is the whole file.
    EXPECT_EQ(avio_tell(rep->input), 5000);
    EXPECT_EQ(rep->resource_size, static_cast<int64_t>(f.video.bytes.size()));
    const auto requests = f.server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].headers.at("range"), "bytes=1000-4999");
    EXPECT_EQ(requests[0].headers.at("x-zv-type"), "0");
    EXPECT_EQ(requests[0].headers.at("x-mdl-diskblocksize"), std::to_string(4096 + 12));
    EXPECT_EQ(requests[0].headers.at("x-videomodel-fsize"), std::to_string(f.video.bytes.size()));
    qash_close_input(rep);
}

TEST(QashRangeRequest, ReadModeThreeOpensDirect) {
    Fixture f(std::map<std::string, std::string>{{"read_mode", "3"}});
    representation* rep = f.v();
    fragment frag{0, 100, rep->fragments[0]->url};
    ASSERT_EQ(open_input3(f.c(), rep, &frag, kAsyncTaskSync), 0);
    EXPECT_NE(rep->input->direct, 0); // opened with AVIO_FLAG_READ | 0x8000
    qash_close_input(rep);
}

// One row of the retry table. The queued behaviours are used up one per request, and after them
// the standing one answers every further request.
struct RetryCase {
    const char* name;
    std::vector<Behaviour> queued;
    Behaviour standing;
    bool headerRead;
    int reconnect;
    int timeoutUs;
    bool ok;
    int error;          // when not ok; 0: any error
    size_t requests;    // 0: at least 5
};

TEST(QashRangeRequest, OpenRetries) {
    // Definite answers such as 404 or 5xx end at once. A dropped connection gets three quick
    // retries, so a lasting drop makes 1 + 3 = 4 requests and two drops make 2 + 1 = 3. Only
    // reconnecting goes beyond that: seven drops and one success make 8, with a timeout of 0
    // setting no early end. The last row shows that a read header alone, without the option, still
    // stops at 4.
    const std::vector<RetryCase> cases = {
        {"404 at once", {Behaviour::kNotFound}, Behaviour::kServe, false, 0, 0, false, AVERROR_HTTP_NOT_FOUND, 1},
        {"5xx at once", {Behaviour::kServerError}, Behaviour::kServe, false, 0, 0, false, AVERROR_HTTP_SERVER_ERROR, 1},
        {"dropped twice", {Behaviour::kDrop, Behaviour::kDrop}, Behaviour::kServe, false, 0, 0, true, 0, 3},
        {"dropped: three quick retries", {}, Behaviour::kDrop, false, 0, 0, false, 0, 4},
        {"after the header: keeps reconnecting", std::vector<Behaviour>(7, Behaviour::kDrop), Behaviour::kServe, true, 1,
         0, true, 0, 8},
        {"reconnect gives up at the timeout", {}, Behaviour::kDrop, true, 1, 100000, false, AVERROR(EIO), 0},
        {"no reconnect without the option", {}, Behaviour::kDrop, true, 0, 0, false, 0, 4},
    };
    for (const RetryCase& k : cases) {
        Fixture f({{"io_open_reconnect", std::to_string(k.reconnect)}, {"io_open_timeout", std::to_string(k.timeoutUs)}});
        // Set by hand, since the fixture only parses the manifest and never reads a media header.
        f.c()->header_read = k.headerRead ? 1 : 0;
        f.server.setBehaviour(k.standing);
        f.server.queueBehaviours(k.queued);
        representation* rep = f.v();
        fragment frag{0, 64, rep->fragments[0]->url};
        const int ret = open_input3(f.c(), rep, &frag, kAsyncTaskSync);
        if (k.ok) {
            EXPECT_EQ(ret, 0) << k.name;
            ASSERT_NE(rep->input, nullptr) << k.name;
            std::string got(64, '\0');
            EXPECT_EQ(avio_read(rep->input, reinterpret_cast<unsigned char*>(&got[0]), 64), 64) << k.name;
            EXPECT_EQ(got, f.video.bytes.substr(0, 64)) << k.name;
        } else {
            EXPECT_LT(ret, 0) << k.name;
            // An error of 0 in the table accepts any negative result, for the rows where only the
            // failure itself matters.
            if (k.error) {
                EXPECT_EQ(ret, k.error) << k.name;
            }
            EXPECT_EQ(rep->input, nullptr) << k.name;
        }
        if (k.requests) {
            EXPECT_EQ(f.server.requestCount(), k.requests) << k.name;
        } else {
            // How many attempts fit into the 100000 microseconds depends on timing. Five is one
            // more than the quick retries alone can make, so it proves that reconnecting took
            // place.
            EXPECT_GE(f.server.requestCount(), 5u) << k.name;
        }
        qash_close_input(rep);
    }
}

TEST(QashRangeRequest, StalledOpenEndsAtTheInterrupt) {
    Fixture f;
    f.server.setBehaviour(Behaviour::kSilent);
    std::atomic<bool> stop{false};
    // FFmpeg takes a plain function pointer, so the lambda cannot capture and gets the flag
    // through opaque. The flag is atomic because another thread sets it while the open polls it.
    f.s->interrupt_callback.callback = [](void* o) { return static_cast<std::atomic<bool>*>(o)->load() ? 1 : 0; };
    f.s->interrupt_callback.opaque = &stop;
    std::thread stopper([&] {
        // Waiting for the request makes sure the interrupt hits an open that is already stalled,
        // not one that has yet to connect. The limit of 20 seconds lets the thread finish even if
        // no request arrives.
        f.server.waitForRequests(1, std::chrono::seconds(20));
        stop = true;
    });
    representation* rep = f.v();
    fragment frag{0, 64, rep->fragments[0]->url};
    // An EXPECT on purpose: an ASSERT would leave the test before join(), and destroying a thread
    // that is still joinable terminates the program.
    EXPECT_EQ(open_input3(f.c(), rep, &frag, kAsyncTaskSync), AVERROR_EXIT);
    stopper.join();
    EXPECT_EQ(rep->input, nullptr);
}

TEST(QashRangeRequest, PrefetchLimit) {
    ASSERT_EQ(zvplatform::ffext::zv_register_protocol(captureProtocol(), zvplatform::ffext::kZvProtocolSize), 0);
    Light<FakeSource> source(new FakeSource());
    AVFormatContext* s = newQashContext();
    Light<FmtContext> fmt(new FmtContext(s, source.get()));
    QASHContext* c = priv(s);
    ASSERT_EQ(parseManifest(s, "{\"dynamic_video_list\":[{\"main_url\":\"qashcap://x/v\"}]}"), 0);
    representation* rep = c->videos[0];
    rep->parent = s;
    // The test hands this array over to the representation and does not free it itself, so it
    // comes from FFmpeg's allocator.
    rep->range_offsets = static_cast<int64_t*>(av_malloc_array(3, sizeof(int64_t)));
    rep->range_offsets[0] = 0;
    rep->range_offsets[1] = 1000;
    rep->range_offsets[2] = 2000;
    rep->n_range_offsets = 3;
    // The ranges start at 0, 1000 and 2000. With limit 0 only range 0 may be fetched, so 500
    // passes and 1500, in range 1, is refused; limit 1 lets 1500 through. Counting by the next
    // range puts the border exactly at 1000: 999 passes and 1000 does not. Force and a limit of -1
    // both let 2500 through.
    struct Row {
        int limit;
        int byNextRange;
        int64_t start;
        int force;
        bool refused;
    } rows[] = {{0, 0, 1500, 0, true},  {0, 0, 500, 0, false},  {1, 0, 1500, 0, false}, {0, 1, 1000, 0, true},
                {0, 1, 999, 0, false},  {0, 0, 2500, 1, false}, {-1, 0, 2500, 0, false}};
    for (const Row& r : rows) {
        c->prefetch_range_limit = r.limit;
        c->prefetch_by_next_range = r.byNextRange;
        fragment frag{r.start, -1, rep->fragments[0]->url};
        // The two failures must stay distinct: -1 comes from the limit before any open, while the
        // 404 proves that the request got as far as the protocol.
        const int ret = open_input2(c, rep, &frag, r.force);
        // Without the download thread an accepted range opens at once (refused by the capture protocol).
        EXPECT_EQ(ret, r.refused ? -1 : AVERROR_HTTP_NOT_FOUND) << r.limit << " " << r.start;
    }
    // The play limit lifts the prefetch limit.
    c->prefetch_range_limit = 0;
    c->prefetch_by_next_range = 0;
    // The source now reports 3, which reaches this limit. The same start of 1500 that the first
    // row refused is accepted, and the prefetch limit is set to -1, so it stays lifted for later
    // ranges.
    c->prefetch_play_limit = 3;
    source->ints[1203] = 3;
    fragment frag{1500, -1, rep->fragments[0]->url};
    EXPECT_EQ(open_input2(c, rep, &frag, 0), AVERROR_HTTP_NOT_FOUND);
    EXPECT_EQ(c->prefetch_range_limit, -1);
    fmt = nullptr;
    s->opaque = nullptr;
    freeQashContext(s);
}

} // namespace

// An input that ends cleanly before its range does was cut short: the read
// fails rather than ending, in both read modes.
TEST(QashRangeRequest, AnInputEndingBeforeItsRangeIsAnError) {
    ASSERT_EQ(zvplatform::ffext::zv_register_protocol(cutProtocol(), zvplatform::ffext::kZvProtocolSize), 0);
    for (ReadFromURLMode mode : {kReadFull, kReadPartial}) {
        AVFormatContext* s = newQashContext({});
        QASHContext* c = priv(s);
        ASSERT_EQ(parseManifest(s, "{\"dynamic_video_list\":[{\"main_url\":\"qashcut://x/v\",\"bitrate\":400000}]}"),
                  0);
        representation* rep = c->videos[0];
        rep->parent = s;
        // The range promises 1000 bytes while the protocol delivers 300, so the end comes 700
        // bytes early.
        fragment frag{0, 1000, rep->fragments[0]->url};
        ASSERT_EQ(open_input3(c, rep, &frag, kAsyncTaskSync), 0);
        ASSERT_NE(rep->input, nullptr);
        // Larger than the whole range, so neither the buffer nor the number of calls explains a
        // short total.
        uint8_t buf[4096];
        int total = 0;
        int ret = 0;
        // ret keeps the result that ended the loop, which is checked below. The bound of 10 calls
        // keeps a reader that never reports the end from hanging the test.
        for (int i = 0; i < 10 && (ret = read_from_url(rep, frag.end_offset, buf, sizeof(buf), mode)) > 0; ++i) {
            total += ret;
        }
        EXPECT_EQ(total, kCutBytes) << mode;
        // The position moves only by the bytes received, to 300 and not to the end of the range,
        // so it still tells where the data broke off.
        EXPECT_EQ(rep->cur_offset, kCutBytes) << mode;
        // The protocol itself ended with AVERROR_EOF. Turning that into EIO lets a caller tell a
        // range cut short from one read to its end.
        EXPECT_EQ(ret, AVERROR(EIO)) << mode << ": cut at " << kCutBytes << " of a range to 1000";
        qash_close_input(rep);
        freeQashContext(s);
    }
}
