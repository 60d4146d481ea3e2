// The player's JSON texts from the host's callbacks: the live strategy's
// answer (pointer key 1052) read for a predicted bitrate and for a probed
// bandwidth during live bitrate decisions, and the text given with a frame
// about to be rendered (its "OriginalPts"), merged into the frame record.
// The first input byte picks the text: 0 the predicted bitrate, 1 the
// probed bandwidth, 2 the frame text; the rest is the text.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/zvm/AVConfig.h"
#include "core/zvm/AVControlBuffer.h"
#include "fuzz/FuzzSupport.h"
#include "player/AVAbrTables.h"
#include "player/AVSwitcher.h"
#include "player/DADuvuda.h"
#include "tests/player/DADuvudaFakes.h"

using namespace com::xq::zvm;
using com::xq::yqbkit::RefPtr;

namespace {

std::string gStrategyText;
std::string strategy(RefPtr<AVOsWrapper>&, const char*) { return gStrategyText; }

// The player with the host's live-strategy function installed.
class Player : public zvtest::FakePlayer {
public:
    using FakePlayer::FakePlayer;
    long getPtrValue(int key) const override {
        if (key == 1052) return reinterpret_cast<long>(&strategy);
        return FakePlayer::getPtrValue(key);
    }
};

// What the client's handle points at: the wrapper first.
struct ClientRecord {
    AVOsWrapper* wrapper;
    long other;
};

struct Setup {
    Setup() {
        cfg = RefPtr<AVConfig>::makeNew();
        cfg->setIntValue(42178, 7); // every part of the frame record
        wrapper = RefPtr<zvtest::TestOsWrapper>::makeNew();
        player = new Player(RefPtr<AVOsWrapper>(wrapper), cfg);
        player->setState(utils::AVState::kOpened);
        wrapper->playerBox().reset(static_cast<AVBaseClass*>(player));
        void* record = std::calloc(1, sizeof(ClientRecord));
        static_cast<ClientRecord*>(record)->wrapper = wrapper.get();
        player->panel()->container().setLogContext(record);
        handle = static_cast<uint64_t>(player->getPtrValue(177));
    }
    RefPtr<AVConfig> cfg;
    RefPtr<zvtest::TestOsWrapper> wrapper;
    Player* player = nullptr;
    uint64_t handle = 0;
};

} // namespace

namespace zvfuzz {

std::vector<std::string> seeds() {
    return {
        std::string(1, '\0') + "{\"live_strategy_predict_bitrate\":1800}",
        std::string(1, '\0') + "{\"live_strategy_predict_bitrate\":\"high\"}",
        std::string(1, '\0') + "{\"live_strategy_predict_bitrate\":9223372036854775807}",
        std::string(1, '\1') + "{\"live_strategy_probe_bandwidth\":2500000}",
        std::string(1, '\1') + "[{\"live_strategy_probe_bandwidth\":1}]",
        std::string(1, '\2') + "{\"OriginalPts\":3000}",
        std::string(1, '\2') + "{\"OriginalPts\":18446744073709551615}",
        std::string(1, '\2') + "{\"OriginalPts\":" + std::string(1000, '['),
    };
}

} // namespace zvfuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Setup* s = new Setup();
    if (size == 0) return 0;
    const int pick = data[0] % 3;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    player::DADuvuda* p = s->player;
    switch (pick) {
    case 0: // the strategy's bitrate, asked by a live switch probe
        p->setIntValue_l(914, 1);
        p->setIntValue_l(1090, 1);
        p->setIntValue_l(1053, 0);
        gStrategyText = text;
        player::liveProbeBitrate(s->handle, nullptr, nullptr, 1000, nullptr, nullptr);
        break;
    case 1: // the probed bandwidth, asked by the bitrate decision
        p->setIntValue_l(914, 0);
        p->setIntValue_l(1090, 0);
        p->setIntValue_l(1053, 1);
        gStrategyText = text;
        player::liveDetectNetworks(s->handle, 1000, 0);
        break;
    default: {
        AVBuffer* buffer = new AVCtl64Pack2(17, 67, 0, 1139, 5);
        p->performFrameWillRenderCallback(buffer, text);
        buffer->giveBack();
        break;
    }
    }
    player::AVSwitcher::getInstance().resetForTesting();
    s->player->log.clear();
    s->wrapper->notes.clear();
    return 0;
}
