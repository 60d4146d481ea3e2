#pragma once

// One qash representation's byte reader over a served rendition, driven
// directly (the header is not read): the reader's bytes, the requests the
// server saw, and optionally the download thread behind the reader.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "player/formats/qash/QashFmtContext.h"
#include "tests/formats/QashTestUtil.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/qash_ladder/QashLadder.h"

namespace zvtest {
namespace qashtest {

struct ReaderFixture {
    // The rendition's URL in the manifest from its served http:// URL (the
    // default keeps it).
    using UrlOf = std::function<std::string(const std::string& served)>;
    // The download service behind the reader (the default: a QashFmtContext).
    using ServiceOf = std::function<QashFmtContext*(AVFormatContext*, FakeSource*)>;

    LoopbackHttpServer server;
    zvtest::qash::Rendition rendition;
    AVFormatContext* s = nullptr;
    representation* rep = nullptr;
    size_t setupRequests = 0;
    Light<FakeSource> source;
    Light<QashFmtContext> service;

    ReaderFixture(const zvtest::qash::Rendition& r, std::map<std::string, std::string> options,
                  const UrlOf& urlOf = UrlOf(), const ServiceOf& serviceOf = ServiceOf())
        : rendition(r) {
        server.setBody("/" + r.name, r.bytes);
        options.emplace("video_range_size", "200000");
        options.emplace("audio_range_size", "20000");
        options.emplace("video_range_time", "2000");
        options.emplace("audio_range_time", "4000");
        const bool withThread = options.count("enable_async_download") && options["enable_async_download"] == "1";
        const bool optimize = options.count("enable_opt_async_download") && options["enable_opt_async_download"] == "1";
        s = newQashContext(options);
        parseManifest(s, zvtest::qash::manifestFormat1({r}, [&](const zvtest::qash::Rendition& x) {
                          const std::string served = server.url("/" + x.name);
                          return urlOf ? urlOf(served) : served;
                      }));
        QASHContext* c = priv(s);
        rep = r.type == 0 ? (c->n_videos ? c->videos[0] : nullptr) : (c->n_audios ? c->audios[0] : nullptr);
        if (!rep) return;
        rep->cur_seq_no = rep->first_seq_no = 0;
        rep->last_seq_no = rep->n_fragments - 1;
        init_io_context(c, rep);
        if (c->range_mode >= 2) qash_read_fragment_info(c, rep);
        if (withThread) {
            source = Light<FakeSource>(new FakeSource());
            service = Light<QashFmtContext>(serviceOf ? serviceOf(s, source.get())
                                                      : new QashFmtContext(s, source.get()));
            if (service->openDownloadThread(optimize ? 1 : 0, 0) != 0) rep = nullptr;
        }
        setupRequests = server.requestCount();
    }
    ~ReaderFixture() {
        if (service) {
            service->closeDownloadThread();
            if (rep) qash_close_input(rep);
            service = Light<QashFmtContext>();
            s->opaque = nullptr;
        }
        freeQashContext(s);
    }

    // Reads the byte reader to its end: the bytes and the last answer.
    std::string readAll(int* last) {
        std::string out;
        std::vector<unsigned char> buf(10000);
        int n;
        while ((n = avio_read(rep->pb, buf.data(), static_cast<int>(buf.size()))) > 0) {
            out.append(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(n));
        }
        *last = n;
        return out;
    }
    std::vector<LoopbackHttpServer::Request> readerRequests() const {
        auto all = server.requests();
        return std::vector<LoopbackHttpServer::Request>(all.begin() + static_cast<long>(setupRequests), all.end());
    }
};

// A rendition whose manifest claims an init section up to `lastByte`
// (inclusive) instead of its own: the bytes stay the file's.
inline zvtest::qash::Rendition withInitTo(zvtest::qash::Rendition r, int64_t lastByte) {
    r.initLast = lastByte;
    return r;
}

// The byte-exact table: every range mode, with and without the download
// thread, the reader's init section as the file has it (inside FFmpeg's
// short-seek window) and claimed past that window; the reader gives the
// file, byte for byte, to its end. `urlOf` names where the reader goes.
inline void expectEveryRangeModeExact(const ReaderFixture::UrlOf& urlOf) {
    constexpr int64_t kShortSeekWindow = 32768;
    std::vector<zvtest::qash::Rendition> rows;
    for (const auto& r : {zvtest::qash::rendition("qash-v800.mp4", 0, 800000, 12),
                          zvtest::qash::rendition("qash-a64.mp4", 1, 64000, 21)}) {
        ASSERT_FALSE(r.bytes.empty());
        ASSERT_GT(r.initLast, 0);
        ASSERT_LT(r.initLast, kShortSeekWindow) << r.name << ": the file's init section should end inside the window";
        rows.push_back(r);
    }
    rows.push_back(withInitTo(rows[0], 39999));
    for (const auto& r : rows) {
        for (int mode = 0; mode <= 5; ++mode) {
            for (const char* thread : {"0", "1"}) {
                for (const char* optimize : {"0", "1"}) {
                    const std::string name = r.name + " init 0-" + std::to_string(r.initLast) + " mode " +
                                             std::to_string(mode) + " download thread " + thread +
                                             " range optimize " + optimize;
                    ReaderFixture f(r,
                                    {{"range_mode", std::to_string(mode)},
                                     {"enable_async_download", thread},
                                     {"enable_range_optimize", optimize}},
                                    urlOf);
                    ASSERT_NE(f.rep, nullptr) << name;
                    int last = 0;
                    const std::string got = f.readAll(&last);
                    EXPECT_EQ(last, AVERROR_EOF) << name;
                    ASSERT_EQ(got.size(), r.bytes.size()) << name;
                    size_t firstWrong = 0;
                    while (firstWrong < got.size() && got[firstWrong] == r.bytes[firstWrong]) ++firstWrong;
                    EXPECT_EQ(firstWrong, got.size()) << name << ": wrong from byte " << firstWrong;
                }
            }
        }
    }
}

} // namespace qashtest
} // namespace zvtest
