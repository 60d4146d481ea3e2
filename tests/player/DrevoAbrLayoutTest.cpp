// The live demuxer and the player share the live ABR table and the switch
// record by layout (the demuxer's library cannot see the player's headers).

#include <gtest/gtest.h>

#include <cstddef>

#include "player/AVAbrTables.h"
#include "player/formats/drevo/Drevo.h"

namespace {

namespace ff = com::xq::zvm::ffmpeg;
namespace pl = com::xq::zvm::player;

// Compares the byte offset of one field in both records and names the field in the error. A field
// that is not listed is not checked by name.
#define SAME_FIELD(field) static_assert(offsetof(ff::DREVOSwitchInfo_t, field) == offsetof(pl::DREVOSwitchInfo_t, field), #field)
SAME_FIELD(identifier);
SAME_FIELD(switch_count);
SAME_FIELD(source_resolution);
SAME_FIELD(source_bitrate);
SAME_FIELD(target_resolution);
SAME_FIELD(target_bitrate);
SAME_FIELD(result);
SAME_FIELD(switch_cost);
SAME_FIELD(close_io_cost);
SAME_FIELD(find_stream_info_cost);
SAME_FIELD(video_pts_gap);
#undef SAME_FIELD
static_assert(sizeof(ff::DREVOSwitchInfo_t) == sizeof(pl::DREVOSwitchInfo_t), "record size");
// Two bounds are needed: the eight bytes must start no earlier than the reserved area and end no
// later than it. The demuxer can then fill in its start time without touching a field that the
// player names.
static_assert(offsetof(ff::DREVOSwitchInfo_t, start_time) >= offsetof(pl::DREVOSwitchInfo_t, reserved) &&
                  offsetof(ff::DREVOSwitchInfo_t, start_time) + 8 <=
                      offsetof(pl::DREVOSwitchInfo_t, reserved) + sizeof(pl::DREVOSwitchInfo_t::reserved),
              "the start time lies in what the player keeps as reserved");
static_assert(sizeof(ff::DrevoAbrResult) == sizeof(pl::liveAbrResult_t), "decision record");
static_assert(sizeof(ff::DrevoLiveAbrTable) == sizeof(pl::LiveAbrTable), "table size");
// Takes two names because the last entry is called differently on each side, though both must
// occupy the same slot.
#define SAME_ENTRY(a, b) static_assert(offsetof(ff::DrevoLiveAbrTable, a) == offsetof(pl::LiveAbrTable, b), #a)
SAME_ENTRY(probeBitrate, probeBitrate);
SAME_ENTRY(probeStartupBitrate, probeStartupBitrate);
SAME_ENTRY(updateInfo, updateInfo);
SAME_ENTRY(getPredictedBitrate, getPredictedBitrate);
SAME_ENTRY(switchDidPerform, switchDidPerform);
SAME_ENTRY(notifyPacket, notifyAlgoSei);
#undef SAME_ENTRY

TEST(DrevoAbrLayoutTest, ThePlayersTablesAnswerTheDemuxersCallsWithoutAPlayer) {
    for (const pl::LiveAbrTable* table : {pl::get_live_abr(), pl::get_live_abr_dummy()}) {
        // Views the player's table through the demuxer's type, as a call across the library
        // boundary would. This relies on the equal offsets asserted above.
        const auto* seen = reinterpret_cast<const ff::DrevoLiveAbrTable*>(table);
        ASSERT_NE(seen->probeBitrate, nullptr);
        int identifier = 5;
        char* params = nullptr;
        // No player behind the handle: -1, nothing handed out.
        EXPECT_EQ(seen->probeBitrate(0, nullptr, nullptr, 800, &identifier, &params), -1);
        EXPECT_EQ(params, nullptr);
        ff::DREVOSwitchInfo_t info{};
        ASSERT_NE(seen->switchDidPerform, nullptr);
        seen->switchDidPerform(0, &info);
        // Starts at -1, so the check holds whether the call leaves the record alone or writes -1
        // itself.
        ff::DrevoAbrResult result{-1, 0};
        seen->getPredictedBitrate(0, nullptr, nullptr, 800, 1, 0, &result);
        EXPECT_EQ(result.bitrate, -1);
    }
}

} // namespace
