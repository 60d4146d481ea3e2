// The demuxer opening a "mem://drevo" manifest of live FLV streams: format
// type 9, the registered live demuxer, its options through the demuxer's
// dictionary ("avio_opts" for the nested opens).

#include <gtest/gtest.h>

#include <string>

#include "core/zvm/AVBuffer.h"
#include "player/demux/FFDemuxer.h"
#include "player/formats/MemProtocols.h"
#include "player/formats/drevo/Drevo.h"
#include "tests/demux/DemuxReadSupport.h"
#include "tests/demux/DemuxTestParent.h"
#include "tests/support/LiveFlvServer.h"
#include "tests/support/TestMedia.h"

namespace {

using com::xq::zvm::AVBuffer;
using com::xq::zvm::player::FFDemuxer;
namespace ff = com::xq::zvm::ffmpeg;

// The two EXPECT_GE checks after the loop need at least 30 packets from each slot. A stream that
// stalls fails there, because the loop gives up after 5000 reads.
TEST(FFDemuxerDrevoTest, AManifestOfLiveStreamsPlaysThroughTheLiveDemuxer) {
    if (!zvtest::mediaReady("live-300k.flv")) GTEST_SKIP() << "test media missing (run through ctest)";
    ff::registerMemProtocols();
    ASSERT_EQ(ff::registerDrevoFormat(), 0);
    zvtest::LiveFlvServer server(2.0);
    ASSERT_TRUE(server.addRendition("300k", zvtest::mediaPath("live-300k.flv")));
    std::string url;
    // Each slash is written as the JSON escape \/, so a/b goes into the manifest as a\/b and the
    // manifest's parser has to turn it back before the nested open can work.
    for (char c : server.url("300k")) url += c == '/' ? std::string("\\/") : std::string(1, c);

    zvtest::RecordingPlayerLink link;
    zvtest::DemuxTestParent parent;
    parent.ints[174] = 8;
    // The upper half of the key selects the slot: 174 | (1 << 16) is 65710, the same setting as
    // key 174 but for slot 1.
    parent.ints[174 | (1 << 16)] = 8;
    parent.ints[25074] = 300000; // analyzeduration of the nested opens
    parent.strings[30031] = "drevo";
    parent.strings[30036] = "k=v";
    auto demuxer = parent.makeDemuxer("mem://drevo{\"gopDuration\":1,\"representation\":[{\"bitrate\":300,"
                                      "\"format\":\"flv\",\"url\":\"" + url + "\"}]}");
    ASSERT_EQ(demuxer->open(), 0);
    EXPECT_EQ(parent.getIntValue(243, -1), 9);
    ASSERT_EQ(demuxer->start(), 0);

    int slots[2] = {0, 0};
    int64_t lastAudio = INT64_MIN;
    for (int i = 0; i < 5000 && (slots[0] < 30 || slots[1] < 30); ++i) {
        AVBuffer* buffer = nullptr;
        const int result = demuxer->read(buffer, 0);
        // No buffer is normal while the live stream is still delivering; a result other than
        // kReadAgain or 0 ends the test.
        if (!buffer) {
            ASSERT_TRUE(result == FFDemuxer::kReadAgain || result == 0) << result;
            continue;
        }
        // The facts are taken before giveBack, since the buffer must not be touched after it has
        // been returned.
        const zvtest::PacketFacts f = zvtest::factsOf(buffer);
        buffer->giveBack();
        ASSERT_TRUE(f.slot == 0 || f.slot == 1) << f.slot;
        ++slots[f.slot];
        if (f.slot == 1) {
            // Equal times are accepted here; a step backwards is not.
            EXPECT_GE(f.pts, lastAudio);
            lastAudio = f.pts;
        }
    }
    EXPECT_GE(slots[0], 30);
    EXPECT_GE(slots[1], 30);
    const auto requests = server.requests();
    // This has to be an ASSERT, because the next line indexes the first request.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].query.at("k"), "v") << "the request parameters of the player";
    demuxer->stop();
    demuxer->close();
}

} // namespace
