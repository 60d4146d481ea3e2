/*
 * Drives the qash byte reader against a loopback HTTP server and checks two things: that the bytes
 * it gives equal the served file, and which range requests the server saw for them. Most tests go
 * through ReaderFixture, which parses a manifest for one rendition, opens the reader and notes the
 * requests made during setup. The others build the context by hand, because they set a flag before
 * parsing, use two renditions or call the download functions directly. The later tests put a
 * download service behind the reader and check which ranges are handed to it. In those, the thread
 * is closed before the inputs and the context are released.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <json/json.h>

#include "platform/ffext/FFExtensions.h"
#include "player/formats/qash/QashFmtContext.h"
#include "tests/formats/QashReaderFixture.h"
#include "tests/formats/QashTestUtil.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/qash_ladder/QashLadder.h"

using namespace zvtest::qashtest;
using zvtest::LoopbackHttpServer;
using Behaviour = zvtest::LoopbackHttpServer::Behaviour;

namespace {

// The path is a slash and the rendition's name, the same one the manifest callbacks pass to
// server.url(), so both have to change together.
void serve(LoopbackHttpServer& server, const std::vector<zvtest::qash::Rendition>& renditions) {
    for (const auto& r : renditions) server.setBody("/" + r.name, r.bytes);
}

// One video (type 0) and one audio (type 1). The type decides which of the fixture's range sizes
// applies, 200000 or 20000 bytes.
std::vector<zvtest::qash::Rendition> renditions() {
    return {zvtest::qash::rendition("qash-v800.mp4", 0, 800000, 12), zvtest::qash::rendition("qash-a64.mp4", 1, 64000, 21)};
}

// Runs 2 renditions over 6 range modes, 2 optimize settings and 2 read modes, 48 readers in all.
// Each has a server of its own, so request counts don't mix.
TEST(QashReader, RangeModesGiveTheFile) {
    for (const auto& r : renditions()) {
        // With an empty rendition the comparison of bytes below would prove nothing.
        ASSERT_FALSE(r.bytes.empty());
        for (int mode = 0; mode <= 5; ++mode) {
            for (const char* optimize : {"0", "1"}) {
                for (const char* readMode : {"0", "2"}) {
                    const std::string name = r.name + " mode " + std::to_string(mode) + " optimize " + optimize +
                                             " read_mode " + readMode;
                    ReaderFixture f(r, {{"range_mode", std::to_string(mode)},
                                        {"enable_range_optimize", optimize},
                                        {"read_mode", readMode}});
                    // The fixture leaves rep null when the manifest gave no representation, and
                    // readAll() goes through rep->pb, so this has to stop the test first.
                    ASSERT_NE(f.rep, nullptr) << name;
                    int last = 0;
                    const std::string got = f.readAll(&last);
                    EXPECT_EQ(last, AVERROR_EOF) << name;
                    EXPECT_EQ(got.size(), r.bytes.size()) << name;
                    EXPECT_TRUE(got == r.bytes) << name;
                    // Requests made while the fixture was set up, such as the fragment info read
                    // in modes 2 and up, are left out of this list.
                    const auto requests = f.readerRequests();
                    ASSERT_FALSE(requests.empty()) << name;
                    int bounded = 0;
                    for (const auto& q : requests) {
                        const auto range = q.headers.find("range");
                        ASSERT_NE(range, q.headers.end()) << name;
                        // An open-ended range ends in a dash ("bytes=0-"), a bounded one in a
                        // digit ("bytes=0-199999"), so the last character tells them apart.
                        if (range->second.back() != '-') ++bounded;
                    }
                    // Has to equal the range sizes the fixture fills in. It adds them with
                    // emplace, so a size given in the options above would win and make this number
                    // wrong.
                    const int64_t rangeSize = r.type == 0 ? 200000 : 20000;
                    if (mode == 1) {
                        // One request per range (and the first, before the size is known).
                        const size_t ranges = (r.bytes.size() + rangeSize - 1) / rangeSize;
                        // The count of ranges is rounded up: a file of 450000 bytes with ranges of
                        // 200000 gives 3. Then 2 to 5 requests pass, and at least 1 of them must
                        // be bounded, since both the first and the last request may be open-ended.
                        EXPECT_GE(requests.size(), ranges - 1) << name;
                        EXPECT_LE(requests.size(), ranges + 2) << name;
                        EXPECT_GE(bounded, static_cast<int>(ranges) - 2) << name;
                    } else if (mode == 0 || mode == 5) {
                        // These modes read the file without cutting it into ranges, so the count
                        // must stay small whatever the file's size.
                        EXPECT_LE(requests.size(), 3u) << name;
                    } else {
                        // Modes 2, 3 and 4 have no fixed number of ranges to compare with, so it
                        // is enough that one request had an end.
                        EXPECT_GE(bounded, 1) << name;
                    }
                }
            }
        }
    }
}

TEST(QashReaderConcurrency, EveryRangeModeGivesTheFileOverHttp) {
    expectEveryRangeModeExact(ReaderFixture::UrlOf());
}

// The offsets jump forward, back near the start, far ahead and back again, all on one reader, so
// state left by one seek would show up in the next read.
TEST(QashReader, SeeksReadTheRightBytes) {
    const auto r = zvtest::qash::rendition("qash-v800.mp4", 0, 800000, 12);
    for (int mode : {0, 1, 3}) {
        ReaderFixture f(r, {{"range_mode", std::to_string(mode)}});
        ASSERT_NE(f.rep, nullptr);
        for (int64_t at : {int64_t(500000), int64_t(10), int64_t(799000), int64_t(250000)}) {
            // Leaves out an offset at or past the file's end, where there would be nothing to
            // compare.
            if (at >= static_cast<int64_t>(r.bytes.size())) continue;
            ASSERT_EQ(avio_seek(f.rep->pb, at, SEEK_SET), at) << mode << " " << at;
            std::string got(1000, '\0');
            const int n = avio_read(f.rep->pb, reinterpret_cast<unsigned char*>(&got[0]), 1000);
            ASSERT_GT(n, 0) << mode << " " << at;
            // A read close to the end may give fewer than 1000 bytes, so the comparison covers
            // just the n bytes that came.
            got.resize(static_cast<size_t>(n));
            EXPECT_TRUE(got == r.bytes.substr(static_cast<size_t>(at), got.size())) << mode << " " << at;
        }
        // AVSEEK_SIZE asks for the total size and does not move the read position.
        EXPECT_EQ(avio_seek(f.rep->pb, 0, AVSEEK_SIZE), static_cast<int64_t>(r.bytes.size()));
        // Whence 4096: the bytes read so far, input untouched.
        const int64_t before = f.rep->data_read_at_open;
        EXPECT_EQ(seek_data(f.rep, 0, kQashSeekBytesRead), before);
        EXPECT_EQ(f.rep->data_read_at_open, before);
    }
}

// A seek into another range asks for the rest of that range from the wanted
// offset, never from the range's start.
TEST(QashReader, SeekInsideARangeRequestsFromTheWantedOffset) {
    const auto r = zvtest::qash::rendition("qash-v800.mp4", 0, 800000, 12);
    const int64_t size = static_cast<int64_t>(r.bytes.size());
    // The farthest read below ends at 620000 + 1000 + 60000 = 681000, so a file over 700000 bytes
    // has room for it.
    ASSERT_GT(size, 700000);
    for (const char* format : {"1", "2"}) {
        ReaderFixture f(r, {{"range_mode", "1"}, {"segment_format", format}});
        ASSERT_NE(f.rep, nullptr) << format;
        std::vector<unsigned char> buf(1000);
        // Opens the first range before any counting starts, so its request is not taken for one
        // caused by a seek.
        ASSERT_GT(avio_read(f.rep->pb, buf.data(), 1000), 0) << format;
        // Range size 200000: ranges start at 0, 200000, 400000, ...
        for (int64_t at : {int64_t(250000), int64_t(620000), int64_t(410001)}) {
            const std::string name = std::string("segment format ") + format + " at " + std::to_string(at);
            // Counted just before the seek. The check below wants exactly one more request after
            // the seek and the read together, so it doesn't matter which of the two sends it.
            const size_t before = f.server.requestCount();
            ASSERT_EQ(avio_seek(f.rep->pb, at, SEEK_SET), at) << name;
            std::string got(1000, '\0');
            ASSERT_EQ(avio_read(f.rep->pb, reinterpret_cast<unsigned char*>(&got[0]), 1000), 1000) << name;
            EXPECT_TRUE(got == r.bytes.substr(static_cast<size_t>(at), 1000)) << name;
            const auto all = f.server.requests();
            ASSERT_EQ(all.size(), before + 1) << name << ": one request for the new range";
            const auto range = all.back().headers.find("range");
            ASSERT_NE(range, all.back().headers.end()) << name;
            // The last range is asked for open-ended.
            const int64_t next = (at / 200000 + 1) * 200000;
            // For 250000, next is (1 + 1) * 200000 = 400000 and the header must be
            // "bytes=250000-399999", since HTTP range ends are inclusive. For 620000, next is
            // 800000; if the file is no longer than that, the end stays empty and the header is
            // "bytes=620000-".
            const std::string end = next < size ? std::to_string(next - 1) : std::string();
            EXPECT_EQ(range->second, "bytes=" + std::to_string(at) + "-" + end) << name;

            // The input goes (as the packet reader drops it after a read
            // error): the range is asked for again from where reading stands.
            const int64_t stands = f.rep->cur_offset;
            // The position was saved from cur_offset and not computed as at + 1000, because
            // rep->pb may already have buffered bytes beyond the 1000 that were asked for. Those
            // are still given from the buffer after the input is closed.
            qash_close_input(f.rep);
            // Long enough to run past what is buffered, so a new request is needed, yet short
            // enough to stay in the same range: from 250000 the read ends at 311000, below 400000.
            // A read across the boundary would add a request and break the count.
            std::string more(60000, '\0');
            ASSERT_EQ(avio_read(f.rep->pb, reinterpret_cast<unsigned char*>(&more[0]), 60000), 60000) << name;
            EXPECT_TRUE(more == r.bytes.substr(static_cast<size_t>(at) + 1000, 60000)) << name;
            const auto after = f.server.requests();
            ASSERT_EQ(after.size(), all.size() + 1) << name << ": one request for the rest of the range";
            const auto again = after.back().headers.find("range");
            ASSERT_NE(again, after.back().headers.end()) << name;
            EXPECT_EQ(again->second, "bytes=" + std::to_string(stands) + "-" + end) << name;
        }
    }
}

// One kind of server fault and what the reader should make of it.
struct FaultCase {
    const char* name;
    Behaviour fault;
    // True when the reader is expected to recover and still give the whole file, ending in
    // AVERROR_EOF.
    bool completes;
    int error; // when it does not complete; 0: any error or an early end
};

TEST(QashReader, FaultPerRequest) {
    const auto r = zvtest::qash::rendition("qash-v800.mp4", 0, 800000, 12);
    const std::vector<FaultCase> cases = {
        {"dropped", Behaviour::kDrop, true, 0},
        {"404", Behaviour::kNotFound, false, AVERROR_HTTP_NOT_FOUND},
        {"5xx", Behaviour::kServerError, false, AVERROR_HTTP_SERVER_ERROR},
        {"short", Behaviour::kShort, false, AVERROR(EIO)},
    };
    for (const FaultCase& k : cases) {
        // The position of the faulty request, counted from 0: the opening request, the one right
        // after it, and a later one with data already delivered.
        for (size_t at : {size_t(0), size_t(1), size_t(3)}) {
            const std::string name = std::string(k.name) + " at request " + std::to_string(at);
            ReaderFixture f(r, {{"range_mode", "1"}});
            ASSERT_NE(f.rep, nullptr);
            f.server.setStallAfter(1000);
            // Good answers come first, then the fault: for at = 3 the queue is serve, serve,
            // serve, fault. It is filled after the fixture's setup, so position 0 is the first
            // request still to come.
            std::vector<Behaviour> queue(at, Behaviour::kServe);
            queue.push_back(k.fault);
            f.server.queueBehaviours(queue);
            int last = 0;
            const std::string got = f.readAll(&last);
            // Never a wrong byte.
            ASSERT_LE(got.size(), r.bytes.size()) << name;
            // Whatever was delivered before the fault must be a prefix of the file, whether or not
            // the read completes.
            EXPECT_TRUE(got == r.bytes.substr(0, got.size())) << name;
            if (k.fault == Behaviour::kShort && at == 0) {
                // The first, open-ended answer is cut: the reader moves on to
                // the first bounded range, which may heal it.
                continue;
            }
            if (k.completes) {
                EXPECT_EQ(got.size(), r.bytes.size()) << name;
                EXPECT_EQ(last, AVERROR_EOF) << name;
            } else {
                EXPECT_LT(got.size(), r.bytes.size()) << name;
                EXPECT_LT(last, 0) << name;
                // An error of 0 in the table would accept any negative result; the cases that
                // don't complete each name the exact code.
                if (k.error) {
                    EXPECT_EQ(last, k.error) << name;
                }
            }
        }
    }
}

// The audio prefetch (player key 42045): an audio representation of segment
// format 1 gets its init section (with the index that follows it) as a block
// of its own, read first and bounded; the media follows from its end. Video
// and a player without the key read the file in one open-ended request.
TEST(QashReader, AudioPrefetchReadsTheInitSectionAsABlock) {
    const auto audio = zvtest::qash::rendition("qash-a64.mp4", 1, 64000, 21);
    const auto video = zvtest::qash::rendition("qash-v300.mp4", 0, 300000, 11);
    // The block runs from byte 0 to the end of the index. That makes one unbroken range only if
    // the index starts right after the init section, so both conditions are checked before
    // anything is built on them.
    ASSERT_GT(audio.indexLast, audio.initLast);
    ASSERT_EQ(audio.indexFirst, audio.initLast + 1);
    for (const auto* r : {&audio, &video}) {
        for (int prefetch : {0, 1}) {
            SCOPED_TRACE(r->name + (prefetch ? " with" : " without") + " the prefetch");
            LoopbackHttpServer server;
            server.setBody("/" + r->name, r->bytes);
            AVFormatContext* s = newQashContext({});
            QASHContext* c = priv(s);
            // Set before parseManifest, because init_section is already expected to be there, or
            // to be null, as soon as parsing is done.
            c->prefetch_flag = prefetch;
            ASSERT_EQ(parseManifest(s, zvtest::qash::manifestFormat1(
                                           {*r}, [&](const zvtest::qash::Rendition& x) { return server.url("/" + x.name); })),
                      0);
            representation* rep = r->type == 1 ? c->audios[0] : c->videos[0];
            const bool block = prefetch && r->type == 1;
            const int64_t blockEnd = audio.indexLast + 1;
            if (block) {
                ASSERT_NE(rep->init_section, nullptr);
                // end_offset is exclusive, while the Range header is inclusive. With indexLast at
                // 999, end_offset is 1000, the first request is "bytes=0-999" and the second
                // "bytes=1000-".
                EXPECT_EQ(rep->init_section->end_offset, blockEnd);
            } else {
                EXPECT_EQ(rep->init_section, nullptr);
            }
            // Makes fragment 0 the last one, so the read loop below comes to an end after it.
            rep->last_seq_no = 0;
            init_io_context(c, rep);
            std::string got;
            std::vector<unsigned char> buf(4096);
            int n;
            while ((n = avio_read(rep->pb, buf.data(), 4096)) > 0) got.append(reinterpret_cast<char*>(buf.data()), n);
            EXPECT_TRUE(got == r->bytes);
            std::vector<std::string> ranges;
            // A request without a Range header goes in as an empty string, so it shows up as a
            // mismatch in the comparison.
            for (const auto& q : server.requests()) ranges.push_back(q.headers.count("range") ? q.headers.at("range") : "");
            const std::vector<std::string> expected =
                block ? std::vector<std::string>{"bytes=0-" + std::to_string(blockEnd - 1),
                                                 "bytes=" + std::to_string(blockEnd) + "-"}
                      : std::vector<std::string>{"bytes=0-"};
            // Compares the whole list, so the order and the number of requests count as well as
            // their ranges.
            EXPECT_EQ(ranges, expected);
            if (block) EXPECT_EQ(rep->init_sec_buf_size, 0u) << "read through as a block, not into the init buffer";
            freeQashContext(s);
        }
    }
}

TEST(QashReader, InitBufferHoldsAtMostOneMebibyte) {
    // A manifest whose init range claims far more than the file: the data
    // length becomes what was read.
    const auto r = zvtest::qash::rendition("qash-a64.mp4", 1, 64000, 21);
    LoopbackHttpServer server;
    server.setBody("/a", r.bytes);
    AVFormatContext* s = newQashContext({{"enable_index_cache", "1"}});
    // The manifest is written by hand to claim an init range the file does not have. Bytes 0 to
    // 4999999 inclusive make the 5000000 expected below.
    ASSERT_EQ(parseManifest(s, "{\"dynamic_audio_list\":[{\"main_url\":\"" + server.url("/a") +
                                   "\",\"init_range\":\"0-4999999\"}]}"),
              0);
    representation* rep = priv(s)->audios[0];
    EXPECT_EQ(rep->init_sec_data_len, 5000000u);
    rep->last_seq_no = 0;
    init_io_context(priv(s), rep);
    std::string got;
    std::vector<unsigned char> buf(4096);
    int n;
    while ((n = avio_read(rep->pb, buf.data(), 4096)) > 0) got.append(reinterpret_cast<char*>(buf.data()), n);
    // The buffer stays within 1 MiB (1024 * 1024) although the manifest claims nearly five times
    // that. The next check wants the claimed length replaced by the file's real size.
    EXPECT_LE(rep->init_sec_buf_size, 1048576u);
    EXPECT_EQ(rep->init_sec_data_len, static_cast<uint32_t>(r.bytes.size()));
    EXPECT_TRUE(got == r.bytes);
    freeQashContext(s);
}

// The real download service, counting what the reader puts and what it takes
// back opened.
class CountingService : public QashFmtContext {
public:
    CountingService(AVFormatContext* s, AVSource* source) : QashFmtContext(s, source) {}
    // The real service does the work first, and only a put it accepted (a result of 0) is counted,
    // so refused fragments don't raise the number.
    int putDownloadFragment(AVMediaType media, fragment* frag, int64_t time, AVDictionary* options) override {
        const int ret = QashFmtContext::putDownloadFragment(media, frag, time, options);
        if (ret == 0) ++puts;
        return ret;
    }
    void getDownloadTask(AVMediaType media, fragment* frag, AVIOContext** out) override {
        // The first range handed over is taken back opened: the reader waits
        // until the thread began it (a busy machine may not have run it yet).
        // The later ones race the reader.
        if (out && taken.load() == 0) {
            EXPECT_TRUE(waitUntil([&] { return getDownloadTaskState(media, frag) != kDownloadWaitToExecute; }));
        }
        // Out may be null, and a task may come back without an opened input. Only a context that
        // was really handed back counts as taken.
        QashFmtContext::getDownloadTask(media, frag, out);
        if (out && *out) ++taken;
    }
    // Atomic, so the test can read the counts while the download thread is still running; the
    // fixture closes it only in its destructor.
    std::atomic<int> puts{0};
    std::atomic<int> taken{0};
};

TEST(QashReaderConcurrency, DownloadThreadPrefetchesRanges) {
    const auto r = zvtest::qash::rendition("qash-v800.mp4", 0, 800000, 12);
    for (const char* optimize : {"0", "1"}) {
        // A plain pointer for reading the counts. The fixture's service member holds the object,
        // so the pointer is good only while f lives, which is one pass of the loop.
        CountingService* counting = nullptr;
        ReaderFixture f(r, {{"range_mode", "1"}, {"enable_async_download", "1"}, {"enable_opt_async_download", optimize}},
                        ReaderFixture::UrlOf(), [&](AVFormatContext* s, FakeSource* source) {
                            counting = new CountingService(s, source);
                            return counting;
                        });
        ASSERT_NE(f.rep, nullptr);
        ASSERT_NE(counting, nullptr);
        int last = 0;
        const std::string got = f.readAll(&last);
        EXPECT_EQ(last, AVERROR_EOF);
        EXPECT_TRUE(got == r.bytes);
        // The reader fetches the first range itself; each later one was
        // handed to the download thread while the one before was read, and
        // taken back opened (unless the reader came to it before the thread
        // began it). Each range is asked for once.
        const int ranges = static_cast<int>((r.bytes.size() + 199999) / 200000);
        // A file of 450000 bytes has 3 ranges: 2 puts, 1 or 2 of them taken back opened, and at
        // most 4 requests. At least 3 ranges are wanted so that more than one is handed over.
        ASSERT_GE(ranges, 3);
        EXPECT_EQ(counting->puts.load(), ranges - 1) << optimize;
        EXPECT_GE(counting->taken.load(), 1) << optimize;
        EXPECT_LE(counting->taken.load(), ranges - 1) << optimize;
        EXPECT_LE(f.readerRequests().size(), static_cast<size_t>(ranges + 1));
    }
}

// The balance of "enable_opt_async_download": a type whose download runs
// more than 100 ms ahead of the other's hands no further range over until the
// other catches up. Each input here is a bounded range read to its end, so
// the download offset is that end.
TEST(QashReaderConcurrency, ADownloadMoreThan100msAheadWaitsForTheOtherType) {
    LoopbackHttpServer server;
    const auto video = zvtest::qash::rendition("qash-v800.mp4", 0, 800000, 12);
    const auto audio = zvtest::qash::rendition("qash-a64.mp4", 1, 64000, 21);
    serve(server, {video, audio});
    const int64_t videoEnd = 300000;
    // Audio's end offset for a time: the last offset not past it.
    auto audioOffsetAt = [&](representation* a, int64_t ms) {
        // Binary search that keeps the answer between lo and hi. It relies on timestamps not going
        // down as the offset grows, and gives 0 if no later offset fits.
        int64_t lo = 0, hi = static_cast<int64_t>(audio.bytes.size()) - 1;
        while (lo < hi) {
            // Rounded up on purpose: with lo = 4 and hi = 5, rounding down would give mid = 4, and
            // lo = mid would repeat without end.
            const int64_t mid = (lo + hi + 1) / 2;
            const int64_t ts = get_timestmap_by_offset(a, 1, mid);
            // A negative timestamp, meaning no time for this offset, is treated like one that is
            // too late, so the search moves down.
            if (ts >= 0 && qash_units_to_ms(a, 1, ts) <= ms) lo = mid;
            else hi = mid - 1;
        }
        return lo;
    };
    // The rows sit on both sides of the limit: 101 ms holds the next range back, exactly 100 ms
    // still lets it go.
    const struct {
        int64_t behindMs; // how far audio's download is behind video's
        bool handed;
    } rows[] = {{150, false}, {101, false}, {100, true}, {60, true}, {0, true}};
    for (const auto& row : rows) {
        SCOPED_TRACE("audio " + std::to_string(row.behindMs) + " ms behind");
        AVFormatContext* s = newQashContext({{"range_mode", "1"},
                                             {"video_range_size", "100000"},
                                             {"enable_async_download", "1"},
                                             {"enable_opt_async_download", "1"}});
        ASSERT_EQ(parseManifest(s, zvtest::qash::manifestFormat1({video, audio}, [&](const zvtest::qash::Rendition& x) {
                                    return server.url("/" + x.name);
                                })),
                  0);
        QASHContext* c = priv(s);
        ASSERT_EQ(c->n_videos, 1);
        ASSERT_EQ(c->n_audios, 1);
        Light<FakeSource> source(new FakeSource());
        Light<QashFmtContext> service(new QashFmtContext(s, source.get()));
        // The first argument switches the balance on, in step with "enable_opt_async_download"
        // above; the fixture passes 1 for it in the same case.
        ASSERT_EQ(service->openDownloadThread(1, 0), 0);
        representation* v = c->videos[0];
        representation* a = c->audios[0];
        for (representation* rep : {v, a}) {
            rep->cur_seq_no = rep->first_seq_no = 0;
            rep->last_seq_no = rep->n_fragments - 1;
            rep->init_done = 1;
            // Read before the lookups from offset to time below, which both the target offsets and
            // the measured lead depend on.
            ASSERT_EQ(qash_read_fragment_info(c, rep), 0);
        }
        const int64_t videoMs = qash_units_to_ms(v, 0, get_timestmap_by_offset(v, 0, videoEnd));
        // Keeps the target time for audio well above zero even for the row that is 150 ms behind.
        ASSERT_GT(videoMs, 1000);
        // Each input: a range from 0 read to its end.
        auto fetchTo = [&](representation* rep, int64_t end) {
            // Narrows fragment 0 to the bytes from 0 up to end, so the download stops exactly
            // there. The fragment is changed in place, which is harmless to later rows because
            // each row parses a context of its own.
            fragment* f = rep->fragments[0];
            f->start_offset = 0;
            f->end_offset = end;
            ASSERT_EQ(open_input3(c, rep, f, kAsyncTaskSync), 0);
            std::vector<unsigned char> buf(65536);
            // Reads and drops everything. Only at the end of the range does the download offset
            // equal end, as checked next.
            while (avio_read(rep->input, buf.data(), static_cast<int>(buf.size())) > 0) {
            }
            ASSERT_EQ(zvplatform::ffext::avio_get_download_offset(rep->input), end);
            rep->read_fragment = f;
        };
        fetchTo(v, videoEnd);
        // If video ends at 4000 ms, the row with 150 asks for the last audio offset that is not
        // past 3850 ms.
        fetchTo(a, audioOffsetAt(a, videoMs - row.behindMs));
        const int64_t ahead = get_async_download_end_timestamp(c, v, v) - get_async_download_end_timestamp(c, a, a);
        // The audio offset is rounded down to a time not past the target, so the lead can't be
        // smaller than the row's value but may be a little larger. With 30 ms of slack, 150 stays
        // above the limit (at most 180) and 60 below it (at most 90).
        ASSERT_GE(ahead, row.behindMs);
        ASSERT_LE(ahead, row.behindMs + 30);
        push_async_download_task(c, v);
        EXPECT_EQ(service->hasPutDownloadTask(AVMEDIA_TYPE_VIDEO), row.handed) << "video ahead by " << ahead << " ms";
        // The order matters: the thread stops first, then the inputs are closed while the service
        // still exists. After that the service goes and s->opaque is cleared, so the context is
        // not freed with a pointer to a released object.
        service->closeDownloadThread();
        for (representation* rep : {v, a}) qash_close_input(rep);
        service = nullptr;
        s->opaque = nullptr;
        freeQashContext(s);
    }
}

} // namespace

namespace {

// What the adaptation callbacks were given, and the bitrate they answer with. The callbacks and
// the test both lock the mutex before touching any of it.
struct ProbeLog {
    std::mutex mutex;
    std::vector<Json::Value> probes;
    std::vector<int> predicted;
    int answer = -1;
};
// Its address is passed to the reader as a number, so it has file scope and outlives any context
// that holds it.
ProbeLog gProbe;

// The handle is the address given as "aptr", turned back into a pointer. The input is stored for
// the test to look at, and the answer becomes the bitrate the reader is told to go to.
void probeByJson(uint64_t handle, const Json::Value& in, Json::Value& out) {
    ProbeLog* log = reinterpret_cast<ProbeLog*>(static_cast<uintptr_t>(handle));
    std::lock_guard<std::mutex> lock(log->mutex);
    log->probes.push_back(in);
    out["bitrate"] = log->answer;
    out["state"] = 0;
}
void predicted(uint64_t handle, int bitrate) {
    ProbeLog* log = reinterpret_cast<ProbeLog*>(static_cast<uintptr_t>(handle));
    std::lock_guard<std::mutex> lock(log->mutex);
    log->predicted.push_back(bitrate);
}

TEST(QashReaderConcurrency, AdaptationProbeHandsTheTargetsInitSection) {
    LoopbackHttpServer server;
    const auto low = zvtest::qash::rendition("qash-v300.mp4", 0, 300000, 11);
    const auto high = zvtest::qash::rendition("qash-v800.mp4", 0, 800000, 12);
    serve(server, {low, high});
    // Static, because the reader gets only the table's address, written as decimal text in the
    // "abr" option, and the table has to stay valid as long as the context may call it. The first
    // two entries are left null.
    static const QashAbrTable table = {nullptr, nullptr, predicted, probeByJson};
    {
        std::lock_guard<std::mutex> lock(gProbe.mutex);
        // The log is global, so entries from an earlier run in the same process, as with gtest's
        // repeat option, would upset the checks on the first probe and the count of predictions.
        gProbe.probes.clear();
        gProbe.predicted.clear();
        gProbe.answer = 800000;
    }
    AVFormatContext* s = newQashContext({{"range_mode", "1"},
                                         {"video_range_size", "50000"},
                                         {"enable_async_download", "1"},
                                         {"enable_async_probe", "1"},
                                         {"cur_video_bitrate", "300000"},
                                         {"abr", std::to_string(reinterpret_cast<uintptr_t>(&table))},
                                         {"aptr", std::to_string(reinterpret_cast<uintptr_t>(&gProbe))}});
    ASSERT_EQ(parseManifest(s, zvtest::qash::manifestFormat1(
                                   {low, high}, [&](const zvtest::qash::Rendition& r) { return server.url("/" + r.name); })),
              0);
    QASHContext* c = priv(s);
    ASSERT_EQ(c->n_videos, 2);
    Light<FakeSource> source(new FakeSource());
    Light<QashFmtContext> service(new QashFmtContext(s, source.get()));
    ASSERT_EQ(service->openDownloadThread(0, 0), 0);
    representation* rep = c->videos[0];
    rep->last_seq_no = 0;
    init_io_context(c, rep);
    std::vector<unsigned char> buf(4096);
    // Reads until the first range is through and a download was handed over.
    int64_t total = 0;
    // With ranges of 50000 bytes the handover should come early. The cap of 200000 ends the loop
    // if it doesn't, and the check after it then fails.
    while (!service->hasPutDownloadTask(AVMEDIA_TYPE_VIDEO) && total < 200000) {
        const int n = avio_read(rep->pb, buf.data(), static_cast<int>(buf.size()));
        ASSERT_GT(n, 0);
        total += n;
    }
    ASSERT_TRUE(service->hasPutDownloadTask(AVMEDIA_TYPE_VIDEO));
    {
        // The lock is held for the whole block, since probe refers to an element inside the vector
        // and another probe arriving meanwhile could move it.
        std::lock_guard<std::mutex> lock(gProbe.mutex);
        ASSERT_FALSE(gProbe.probes.empty());
        const Json::Value& probe = gProbe.probes.front();
        EXPECT_EQ(probe["probe_type"].asInt(), 0);
        EXPECT_EQ(probe["media_type"].asInt(), 0);
        // The probe reports the bitrate now playing, 300000 from "cur_video_bitrate", while the
        // prediction below carries the answer, 800000.
        EXPECT_EQ(probe["bitrate"].asInt(), 300000);
        EXPECT_EQ(probe["is_range_boundary"].asInt(), 1);
        EXPECT_TRUE(probe.isMember("mdl_read_timestamp"));
        EXPECT_TRUE(probe.isMember("range_end_timestamp"));
        ASSERT_EQ(gProbe.predicted.size(), 1u);
        EXPECT_EQ(gProbe.predicted[0], 800000);
    }
    EXPECT_EQ(c->pending_switch[0], 1);
    // The target was never opened: its init section is what goes ahead.
    const fragment* put = service->getDownloadFragment(AVMEDIA_TYPE_VIDEO);
    ASSERT_NE(put, nullptr);
    EXPECT_EQ(put->start_offset, 0);
    // The manifest lists low before high, so videos[1] is the 800000 target. The fragment handed
    // over must run from 0 to the end of that one's init section and carry its URL, not the URL of
    // the representation being read.
    EXPECT_EQ(put->end_offset, c->videos[1]->init_section->end_offset);
    EXPECT_STREQ(put->url, c->videos[1]->fragments[0]->url);
    service->closeDownloadThread();
    service = nullptr;
    s->opaque = nullptr;
    freeQashContext(s);
}

} // namespace
