#pragma once

// The qash ladder served by the loopback server for the demuxer and the
// reader stage: a base that serves it, the reader stage's stand-in with a
// thread factory, FFmpeg's log lines, and range-request counts.

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "core/zvm/AVThread2Factory.h"
#include "platform/ffext/FFExtLog.h"
#include "player/formats/MemProtocols.h"
#include "tests/demux/DemuxTestParent.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/qash_ladder/QashLadder.h"

namespace zvtest {
namespace qashdemux {

// FFmpeg log lines of every thread that sets this sink (a test's threads).
struct Lines {
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& all() {
        static std::vector<std::string> l;
        return l;
    }
    static void sink(void*, int, int, const char* fmt, va_list args) {
        char text[1024];
        vsnprintf(text, sizeof(text), fmt, args);
        std::lock_guard<std::mutex> lock(mutex());
        all().emplace_back(text);
    }
    static bool saw(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex());
        for (const auto& l : all()) {
            if (l.find(text) != std::string::npos) return true;
        }
        return false;
    }
    // The calling thread's lines are dropped.
    static void quiet() {
        zvplatform::ffext::av_log_set_tls_callback([](void*, int, int, const char*, va_list) {});
        zvplatform::ffext::av_log_set_tls_level(AV_LOG_QUIET);
    }
    static void capture() {
        zvplatform::ffext::av_log_set_tls_callback(&sink);
        zvplatform::ffext::av_log_set_tls_level(AV_LOG_DEBUG);
    }
};

// Range requests of one file starting in [from, to).
inline size_t rangeRequests(const zvtest::LoopbackHttpServer& server, const std::string& path, int64_t from, int64_t to) {
    size_t n = 0;
    for (const auto& q : server.requests()) {
        const auto it = q.headers.find("range");
        if (q.path != path || it == q.headers.end() || it->second.rfind("bytes=", 0) != 0) continue;
        const long long start = std::atoll(it->second.c_str() + 6);
        if (start >= from && start < to) ++n;
    }
    return n;
}

// Fragment offsets of a ladder file (every moof).
inline int64_t segmentOffset(const zvtest::qash::Rendition& r, size_t segment) {
    return segment < r.moofOffsets.size() ? r.moofOffsets[segment] : -1;
}

class QashDemuxBase : public ::testing::Test {
protected:
    void SetUp() override {
        ladder = zvtest::qash::ladder();
        if (ladder.size() != 5) GTEST_SKIP() << "test media missing (run through ctest)";
        ASSERT_TRUE(server.listening());
        com::xq::zvm::ffmpeg::registerMemProtocols();
        for (const auto& r : ladder) server.setBody("/" + r.name, r.bytes, "video/mp4");
        Lines::capture();
    }
    void TearDown() override { zvplatform::ffext::av_log_set_tls_callback(nullptr); }

    std::string manifestUrl() const {
        return "mem://qash" + zvtest::qash::manifestFormat1(ladder, [this](const zvtest::qash::Rendition& r) {
                   return server.url("/" + r.name);
               });
    }
    const zvtest::qash::Rendition& byId(int id) const {
        for (const auto& r : ladder) {
            if (r.infoId == id) return r;
        }
        return ladder.front();
    }

    zvtest::LoopbackHttpServer server;
    std::vector<zvtest::qash::Rendition> ladder;
};

// The reader stage as the demuxer sees it, with the thread factory the
// qash download thread is made by.
class QashDemuxParent : public zvtest::DemuxTestParent {
public:
    QashDemuxParent()
        : factory(com::xq::yqbkit::RefPtr<com::xq::zvm::AVThread2FactoryImpl>::makeNew(
              this, false, com::xq::yqbkit::RefPtr<com::xq::zvm::AVThread2Pool>())) {}
    ~QashDemuxParent() override { factory = nullptr; }
    int getRefDyn(int key, com::xq::yqbkit::RefDyn<com::xq::yqbkit::BaseRef>& out) const override {
        if (com::xq::zvm::valueKey(key) == 226) {
            out.reset(com::xq::yqbkit::RefDyn<com::xq::zvm::AVThread2Factory>(factory.get()));
            return 0;
        }
        return DemuxTestParent::getRefDyn(key, out);
    }
    com::xq::yqbkit::RefPtr<com::xq::zvm::AVThread2FactoryImpl> factory;
};


} // namespace qashdemux
} // namespace zvtest
