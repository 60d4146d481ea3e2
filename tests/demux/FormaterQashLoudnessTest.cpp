// The loudness figures of a qash audio rendition through the reader stage
// and its demuxer: they reach the audio queue as the effect-parameter
// control (code 49), ahead of the packet that brought them, with both
// figures and that packet's time; the audio graph takes them from there.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include <json/json.h>

#include "core/zvm/AVControlBuffer.h"
#include "tests/demux/FormaterTestSupport.h"
#include "tests/demux/QashDemuxSupport.h"

namespace {

using namespace zvtest::qashdemux;
using com::xq::zvm::AVBuffer;
using com::xq::zvm::Light;

// The player's side with a context service that moves the audio from the
// 64k rendition (21) to the 128k one (22) at its second segment.
class AudioMoveLink : public zvtest::fmt::FormaterLink {
public:
    void* holderGetContextValue(long, int key, void* p) const override {
        if (key != 8001 || !p) return nullptr;
        const auto* q = static_cast<const Json::Value*>(p);
        if (q->get("infoId", -1).asInt() != 21 || q->get("segmentIndex", -1).asInt() != 1) return nullptr;
        auto* answer = new Json::Value(Json::objectValue);
        (*answer)["infoId"] = 22;
        (*answer)["segmentIndex"] = 1;
        return answer;
    }
};

class FormaterQashLoudnessTest : public QashDemuxBase {
protected:
    void SetUp() override {
        QashDemuxBase::SetUp();
        if (IsSkipped()) return;
        Lines::quiet();
        host.panel->set(96, 0);
        host.panel->set(25151, 0);
        host.panel->set(25158, 300000);
        host.panel->set(1151, 1);                  // the demuxer asks the context service
        host.panel->setPtr(909, reinterpret_cast<long>(this)); // a player holder
        host.panel->setPtr(368, reinterpret_cast<long>(&loadControl));
        host.panel->setUrl(manifestUrl());
    }
    void TearDown() override {
        if (formater) {
            formater->stop();
            formater->close();
        }
        formater = Light<zvtest::fmt::TestFormater>();
        QashDemuxBase::TearDown();
    }

    AudioMoveLink link;
    zvtest::fmt::FixedLoadControl loadControl{30};
    Light<zvtest::fmt::FormaterHost> hostRef = Light<zvtest::fmt::FormaterHost>::makeNew();
    zvtest::fmt::FormaterHost& host = *hostRef;
    com::xq::yqbkit::RefPtr<zvtest::fmt::RecordingLooper> looper =
        com::xq::yqbkit::RefPtr<zvtest::fmt::RecordingLooper>::makeNew();
    com::xq::yqbkit::RefPtr<com::xq::zvm::AVHandler> handler =
        com::xq::yqbkit::RefPtr<com::xq::zvm::AVHandler>::makeNew(com::xq::yqbkit::RefPtr<com::xq::zvm::AVLooper2>(looper));
    Light<zvtest::fmt::TestFormater> formater;
};

// At the audio switch the new rendition's figures go ahead of its first packet.
TEST_F(FormaterQashLoudnessTest, TheAudioQueueCarriesTheFiguresAheadOfTheirPacket) {
    formater = Light<zvtest::fmt::TestFormater>::makeNew(402, 1, 800, &host, host.panel, nullptr);
    formater->setHandler(handler);
    ASSERT_EQ(formater->open(), 0);
    ASSERT_EQ(formater->start(), 0);
    float loudness = 0.0f;
    float peak = 0.0f;
    int64_t controlPts = -1;
    int64_t nextPacketPts = -1;
    int controls = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (nextPacketPts < 0 && std::chrono::steady_clock::now() < until) {
        AVBuffer* v = nullptr;
        while (formater->read(v, (0 << 16) | 0x7fff) == 0 && v) {
            v->giveBack();
            v = nullptr;
        }
        AVBuffer* b = nullptr;
        if (formater->read(b, (1 << 16) | 20) != 0 || !b) continue;
        const zvtest::fmt::Pulled p = zvtest::fmt::describe(b);
        if (p.type == com::xq::zvm::kBufferControl && p.code == 49) {
            ++controls;
            EXPECT_EQ(b->getValue(37002, &loudness, sizeof(loudness)), 0);
            EXPECT_EQ(b->getValue(37003, &peak, sizeof(peak)), 0);
            EXPECT_EQ(b->getValue(67, &controlPts, sizeof(controlPts)), 0);
        } else if (controls > 0 && p.type == com::xq::zvm::kBufferPacket) {
            nextPacketPts = p.pts;
        }
        b->giveBack();
    }
    ASSERT_EQ(controls, 1) << "the effect parameters never reached the audio queue";
    // The manifest's figures of the audio rendition.
    EXPECT_FLOAT_EQ(loudness, -14.5f);
    EXPECT_FLOAT_EQ(peak, 0.75f);
    EXPECT_EQ(controlPts, nextPacketPts);
}

} // namespace
