// The player's JSON texts from the engine and the network code below it:
// the SDK parameter groups (701-704) parsed at prepare, and the network
// information reports (CDN timing, FLV tag speed and the other text-bearing
// codes) that reach the player through its network callback. The first
// input byte picks a group or a code, the second the report's value; the
// rest is the text.

#include <string>
#include <vector>

#include "core/zvm/AVConfig.h"
#include "core/zvm/AVLooper.h"
#include "core/zvm/AVMessage.h"
#include "fuzz/FuzzSupport.h"
#include "player/DADuvuda.h"
#include "tests/player/DADuvudaFakes.h"

using namespace com::xq::zvm;
using com::xq::yqbkit::RefPtr;

namespace {

const int kGroups[] = {701, 702, 703, 704};
// Codes whose text the player reads (3001 hands an output block instead).
const int kCodes[] = {11, 12, 13, 14, 31, 35, 36, 1011, 1014, 2001, 2005, 2006, 2007, 2008,
                      2011, 2012, 2015, 2020, 4001, 4002, 4003, 4008, 4013, 4014, 4015,
                      4016, 4017, 5001, 5002};

// What the network layer's handle points at: the wrapper comes first.
struct IoHolder {
    AVOsWrapper* wrapper;
    long other;
};

struct Player {
    Player() {
        cfg = RefPtr<AVConfig>::makeNew();
        cfg->setIntValue(25179, 2); // FLV tag speeds read as JSON
        cfg->setIntValue(25181, 1);
        wrapper = RefPtr<zvtest::TestOsWrapper>::makeNew();
        player = new zvtest::FakePlayer(RefPtr<AVOsWrapper>(wrapper), cfg);
        player->setState(utils::AVState::kOpened);
        wrapper->playerBox().reset(static_cast<AVBaseClass*>(player));
        holder.wrapper = wrapper.get();
    }
    RefPtr<AVConfig> cfg;
    RefPtr<zvtest::TestOsWrapper> wrapper;
    zvtest::FakePlayer* player = nullptr;
    IoHolder holder{nullptr, 0};
};

} // namespace

namespace zvfuzz {

std::vector<std::string> seeds() {
    auto make = [](uint8_t pick, uint8_t value, const std::string& text) {
        return std::string(1, static_cast<char>(pick)) + std::string(1, static_cast<char>(value)) + text;
    };
    return {
        make(0, 0, "{\"MaxRetransmissions\":3,\"QuicVersion\":43,\"QuicConfigJson\":{\"a\":[1,2]},"
                   "\"LSEngineParamJson\":{\"x\":\"y\"},\"UseLSQUIC\":1}"),
        make(1, 0, "{\"a\":1}"),
        make(2, 0, "{\"b\":\"2\",\"c\":2.5,\"d\":true}"),
        make(3, 0, "[1,2]"),
        make(4 + 3, 1, "{\"time_to_source\":12,\"total_time\":40}"),       // code 14
        make(4 + 5, 3, "{\"key_frame\":1,\"tag_size\":4096,\"download_time\":900}"), // code 35
        make(4 + 6, 3, "12345"),                                          // code 36
        make(4 + 0, 5, "text"),
        make(4 + 3, 1, "{\"time_to_source\":1e999,\"total_time\":-99999999999}"),
    };
}

} // namespace zvfuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Player* p = new Player();
    zvfuzz::Reader in(data, size);
    const uint8_t pick = in.u8();
    const uint8_t value = in.u8();
    const std::string text = in.rest();
    if (pick < 4) {
        p->player->parseSDKParams(kGroups[pick], text.data(), static_cast<int>(text.size()));
    } else {
        const int code = kCodes[(pick - 4) % (sizeof(kCodes) / sizeof(kCodes[0]))];
        // The callback takes a C text: up to the first NUL byte.
        player::DADuvuda::networkInfoCallBack(reinterpret_cast<intptr_t>(&p->holder), code, static_cast<int64_t>(value) - 1,
                                      text.c_str());
    }
    // Nothing the recorders kept carries over to the next input.
    p->wrapper->notes.clear();
    p->player->log.clear();
    return 0;
}
