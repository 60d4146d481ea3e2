// Pointer values of the reader stage and its demuxer asked from another
// thread while the demuxer is replaced or reopened.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "player/demux/FFDemuxer.h"
#include "tests/demux/DemuxTestParent.h"
#include "tests/demux/FormaterTestSupport.h"
#include "tests/support/TestMedia.h"

namespace {

using namespace zvtest::fmt;
using com::xq::zvm::player::FFDemuxer;

// A demuxer answering the pointer keys the stage forwards: 552 a text of
// its own, 1071 a new copy of a text it holds.
class TextDemuxer : public AVSource {
public:
    TextDemuxer() : AVSource(0, 10, 402, nullptr) {}
    long getPtrValue(int key) const override {
        switch (valueKey(key)) {
        case 552: return reinterpret_cast<long>("textdemux");
        case 1071: {
            char* copy = new char[sizeof(mGears)];
            std::memcpy(copy, mGears, sizeof(mGears));
            return reinterpret_cast<long>(copy);
        }
        default: return 0;
        }
    }

private:
    char mGears[32] = "vgg6=1048576;vgt6=983040;";
};

TEST(FormaterValueConcurrencyTest, ForwardedPointerKeysWhileTheDemuxerIsReplaced) {
    FormaterLink link;
    Light<FormaterHost> host = Light<FormaterHost>::makeNew();
    auto formater = Light<TestFormater>::makeNew(402, 1, 800, host.get(), host->panel, nullptr);
    EXPECT_EQ(formater->getPtrValue(1071), 0) << "no demuxer";

    std::atomic<bool> done{false};
    std::thread replacer([&] {
        for (int i = 0; i < 3000; ++i) {
            Light<AVSource> next(Light<TextDemuxer>::makeNew().get());
            formater->setDemuxer(next);
        }
        done.store(true);
    });
    long asked = 0;
    while (!done.load() || asked == 0) {
        const long name = formater->getPtrValue(552);
        if (name != 0) {
            EXPECT_STREQ(reinterpret_cast<const char*>(name), "textdemux");
        }
        char* gears = reinterpret_cast<char*>(formater->getPtrValue(1071));
        if (gears) {
            EXPECT_STREQ(gears, "vgg6=1048576;vgt6=983040;");
        }
        delete[] gears;
        ++asked;
    }
    replacer.join();
    Light<AVSource> none;
    formater->setDemuxer(none);
    EXPECT_EQ(formater->getPtrValue(552), 0);
}

// The demuxer's own texts (format name, track information) asked while
// another thread opens and closes it again.
TEST(FormaterValueConcurrencyTest, DemuxerTextsWhileItReopens) {
    if (!zvtest::mediaReady("h264-aac-2s.mp4")) GTEST_SKIP() << "test media missing (run through ctest)";
    zvtest::DemuxTestParent parent;
    parent.ints[174] = 8;
    parent.ints[174 | (1 << 16)] = 8;
    auto demuxer = parent.makeDemuxer(zvtest::mediaPath("h264-aac-2s.mp4"));
    std::atomic<bool> querying{false};
    std::atomic<bool> done{false};
    std::atomic<int> opened{0};
    std::atomic<long> named{0};
    // Waits (generously) for `ready`; false if it never came.
    auto waitFor = [](const std::function<bool()>& ready) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!ready()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    };
    bool overlapped = false;
    std::thread opener([&] {
        // The reopens start once the queries run, and the first open stays
        // until a query has answered from it.
        overlapped = waitFor([&] { return querying.load(); });
        for (int i = 0; i < 12; ++i) {
            if (demuxer->open() == 0 && demuxer->start() == 0) ++opened;
            if (i == 0) overlapped = waitFor([&] { return named.load() > 0; }) && overlapped;
            demuxer->stop();
            demuxer->close();
        }
        done.store(true);
    });
    querying.store(true);
    while (!done.load()) {
        const long name = demuxer->getPtrValue(552);
        if (name != 0) {
            EXPECT_STREQ(reinterpret_cast<const char*>(name), "mov,mp4,m4a,3gp,3g2,mj2");
            ++named;
        }
        EXPECT_EQ(demuxer->getPtrValue(521), 0) << "no media tracks";
    }
    opener.join();
    EXPECT_TRUE(overlapped) << "the queries ran while the demuxer reopened";
    EXPECT_GT(named.load(), 0);
    EXPECT_EQ(opened.load(), 12);
    EXPECT_STREQ(reinterpret_cast<const char*>(demuxer->getPtrValue(552)), "mov,mp4,m4a,3gp,3g2,mj2");
}

} // namespace
