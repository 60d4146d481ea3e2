// The verdict over paced plays that expect no dropped frame
// (tests/support/PacedPlays.h): a starved machine's late frame now and then
// passes, a fault that drops on every other play or many frames at once
// fails, and every play counts.

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/PacedPlays.h"

namespace {

using zvtest::judgePacedPlays;
using zvtest::PacedNext;

const char* nameOf(PacedNext next) {
    switch (next) {
    case PacedNext::kPlayAgain: return "play again";
    case PacedNext::kPass: return "pass";
    case PacedNext::kFail: return "fail";
    }
    return "?";
}

struct Row {
    const char* name;
    std::vector<int> drops; // each play's dropped frames, in order
    PacedNext next;         // the verdict after the last one
};

std::ostream& operator<<(std::ostream& out, const Row& row) { return out << row.name; }

class PacedPlays : public ::testing::TestWithParam<Row> {};

// The verdict after all the plays, and "play again" after every shorter
// prefix: no play before the last decides.
TEST_P(PacedPlays, JudgesEveryPlay) {
    const Row& row = GetParam();
    for (size_t n = 1; n < row.drops.size(); ++n) {
        const std::vector<int> prefix(row.drops.begin(), row.drops.begin() + static_cast<long>(n));
        EXPECT_EQ(nameOf(judgePacedPlays(prefix).next), std::string(nameOf(PacedNext::kPlayAgain)))
            << "after " << n << " plays: " << judgePacedPlays(prefix).why;
    }
    const zvtest::PacedVerdict verdict = judgePacedPlays(row.drops);
    EXPECT_EQ(nameOf(verdict.next), std::string(nameOf(row.next))) << verdict.why;
    // Each play's figure is in the text.
    for (size_t i = 0; i < row.drops.size(); ++i) {
        EXPECT_NE(verdict.why.find("play " + std::to_string(i + 1) + ": "), std::string::npos) << verdict.why;
    }
}

const Row kRows[] = {
    {"OnePlayDecidesNothing", {0}, PacedNext::kPlayAgain},
    {"TwoCleanPlays", {0, 0}, PacedNext::kPass},
    // A starved machine: a few late frames, once.
    {"OneLateFrameFirst", {1, 0, 0, 0}, PacedNext::kPass},
    {"TwoLateFramesSecond", {0, 2, 0, 0}, PacedNext::kPass},
    {"AStallOfEightFrames", {0, 8, 0, 0}, PacedNext::kPass},
    {"TwoStarvedPlaysThenClean", {1, 1, 0, 0, 0, 0}, PacedNext::kPass},
    {"ThreeStarvedPlaysOfEight", {0, 1, 0, 1, 0, 1, 0, 0}, PacedNext::kPass},
    // Faults: many frames at once, drops on every other play (either
    // phase), on most plays, a play that does not report.
    {"ManyFramesOnce", {9}, PacedNext::kFail},
    {"ManyFramesAfterCleanPlay", {0, 25}, PacedNext::kFail},
    {"EveryOtherPlayFromTheFirst", {1, 0, 1, 0, 1, 0, 1, 0}, PacedNext::kFail},
    {"EveryOtherPlayFromTheSecond", {0, 1, 0, 1, 0, 1, 0, 1}, PacedNext::kFail},
    {"MostPlays", {1, 1, 0, 1, 1, 0, 1, 1}, PacedNext::kFail},
    {"NotReported", {-1}, PacedNext::kFail},
};

INSTANTIATE_TEST_SUITE_P(Rows, PacedPlays, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// Plays as the paced tests make them, until the verdict, with a fault that
// decides each play's drops from its number.
PacedNext playUntilDecided(const std::function<int(int)>& dropsOfPlay, int* plays) {
    std::vector<int> drops;
    for (;;) {
        drops.push_back(dropsOfPlay(static_cast<int>(drops.size()) + 1));
        const zvtest::PacedVerdict verdict = judgePacedPlays(drops);
        if (verdict.next != PacedNext::kPlayAgain) {
            *plays = static_cast<int>(drops.size());
            return verdict.next;
        }
    }
}

TEST(PacedPlaysLoop, AFaultOnEveryOtherPlayFailsAndAStarvedPlayPasses) {
    int plays = 0;
    EXPECT_EQ(playUntilDecided([](int n) { return n % 2; }, &plays), PacedNext::kFail);
    EXPECT_EQ(plays, zvtest::kPacedMaxPlays);
    EXPECT_EQ(playUntilDecided([](int n) { return 1 - n % 2; }, &plays), PacedNext::kFail);
    EXPECT_EQ(plays, zvtest::kPacedMaxPlays);
    // Every play dropping one frame.
    EXPECT_EQ(playUntilDecided([](int) { return 1; }, &plays), PacedNext::kFail);
    // One late frame on the first play only: two more plays than a clean run.
    EXPECT_EQ(playUntilDecided([](int n) { return n == 1 ? 1 : 0; }, &plays), PacedNext::kPass);
    EXPECT_EQ(plays, 4);
    EXPECT_EQ(playUntilDecided([](int) { return 0; }, &plays), PacedNext::kPass);
    EXPECT_EQ(plays, zvtest::kPacedMinPlays);
}

} // namespace
