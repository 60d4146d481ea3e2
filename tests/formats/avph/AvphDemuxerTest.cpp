// The player's demuxer choosing avph for a forced "avph" format (format
// type 8), with the registered input format and its option keys.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/demux/DemuxTestParent.h"
#include "tests/formats/avph/AvphTestSupport.h"
#include "tests/support/AvphSplitServer.h"
#include "tests/support/TestMedia.h"

namespace {

using Input = zvtest::AvphSplitServer::Input;
using Reply = zvtest::AvphSplitServer::Reply;

// Opens the demuxer through its parent, with two endless inputs behind it, and then checks the
// settings the parent and the two parameter sets report, plus the addresses the server was asked
// for.
TEST(AvphDemuxerConcurrency, TheDemuxerOpensAForcedAvphAddress) {
    ASSERT_TRUE(zvtest::mediaReady("avph-video.flv") && zvtest::mediaReady("avph-audio.flv"));
    avphtest::setUpFFmpeg();
    zvtest::AvphSplitServer server(zvtest::mediaPath("avph-video.flv"), zvtest::mediaPath("avph-audio.flv"), false);
    ASSERT_TRUE(server.ok());
    Reply live;
    live.kind = Reply::Kind::kStall;
    // With no end to the stall, neither input can finish while the demuxer is still being opened.
    live.untilMs = INT64_MAX;
    server.script(Input::kVideo, {live});
    server.script(Input::kAudio, {live});

    zvtest::DemuxTestParent parent;
    // The forced format name has to be in the parent's strings before open() runs, as it is what
    // leads to type 8 below.
    parent.strings[30031] = "avph";
    auto demuxer = parent.makeDemuxer(server.url("/live?id=7"));
    ASSERT_EQ(demuxer->open(), 0);
    EXPECT_EQ(demuxer->formatType(), 8);
    EXPECT_EQ(parent.getIntValue(243, -1), 8);
    auto* video = demuxer->parameter(0);
    auto* audio = demuxer->parameter(1);
    ASSERT_NE(video, nullptr);
    ASSERT_NE(audio, nullptr);
    // The default -7 is none of the expected values, so a missing key fails here instead of
    // passing as the 0 expected for video.
    EXPECT_EQ(video->getIntValue(5, -7), 0); // H.264
    EXPECT_EQ(video->getIntValue(15, -7), 160);
    EXPECT_EQ(video->getIntValue(16, -7), 120);
    EXPECT_EQ(audio->getIntValue(5, -7), 2); // AAC
    EXPECT_EQ(audio->getIntValue(65, -7), 44100);
    demuxer->close();

    std::vector<std::string> targets;
    for (const auto& r : server.requests()) targets.push_back(r.target);
    // The two inputs ask from their own threads, so either request can arrive first. Sorting puts
    // the audio target in front.
    std::sort(targets.begin(), targets.end());
    EXPECT_EQ(targets, (std::vector<std::string>{"/live?id=7&only_audio=1", "/live?id=7&only_video=1"}));
}

} // namespace
