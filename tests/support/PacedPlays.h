#pragma once

// The verdict over the paced plays of a test that expects no dropped frame.
// A frame is dropped when it comes late: a starved machine makes one or a
// few late now and then, on a play here and there (a loaded machine under
// sanitizers was seen dropping 3 at once); a fault drops on most plays, or
// many frames at once. Every play is judged, none is forgotten:
//   - a play that drops more than kPacedStarvedFrames frames fails the test;
//   - the plays pass once the plays without drops outnumber those with
//     drops by kPacedLead, after kPacedMinPlays plays at least;
//   - otherwise another play is made, up to kPacedMaxPlays, where the test
//     fails.
// A fault that drops on every other play never gets that lead and fails; a
// machine that drops on one play in ten fails a test about once in 300 (it
// needs three dropping plays among the first eight, more than clean ones
// until then). Pure: its own table test is tests/e2e/PacedPlaysTest.cpp.

#include <string>
#include <vector>

namespace zvtest {

constexpr int kPacedMinPlays = 2;
constexpr int kPacedMaxPlays = 8;
constexpr int kPacedLead = 2;
// A stall of about a third of a second at 25 fps.
constexpr int kPacedStarvedFrames = 8;

enum class PacedNext { kPlayAgain, kPass, kFail };

struct PacedVerdict {
    PacedNext next = PacedNext::kPlayAgain;
    std::string why; // every play's drops and the reason of the verdict
};

// `drops[i]`: the frames play i + 1 dropped (-1: not reported, which fails).
inline PacedVerdict judgePacedPlays(const std::vector<int>& drops) {
    PacedVerdict verdict;
    std::string plays;
    int clean = 0;
    int dropping = 0;
    std::string failure;
    for (size_t i = 0; i < drops.size(); ++i) {
        plays += (i == 0 ? "" : ", ") + std::string("play ") + std::to_string(i + 1) + ": " +
                 (drops[i] < 0 ? std::string("drops not reported") : std::to_string(drops[i]) + " dropped");
        if (drops[i] == 0) {
            ++clean;
        } else {
            ++dropping;
        }
        if (!failure.empty()) continue;
        if (drops[i] < 0) {
            failure = "play " + std::to_string(i + 1) + " did not report its dropped frames";
        } else if (drops[i] > kPacedStarvedFrames) {
            failure = "play " + std::to_string(i + 1) + " dropped " + std::to_string(drops[i]) +
                      " frames, more than a starved machine's " + std::to_string(kPacedStarvedFrames);
        }
    }
    const int count = static_cast<int>(drops.size());
    if (!failure.empty()) {
        verdict.next = PacedNext::kFail;
        verdict.why = failure;
    } else if (count >= kPacedMinPlays && clean - dropping >= kPacedLead) {
        verdict.next = PacedNext::kPass;
        verdict.why = std::to_string(clean) + " of " + std::to_string(count) + " plays without drops";
    } else if (count >= kPacedMaxPlays) {
        verdict.next = PacedNext::kFail;
        verdict.why = "drops on " + std::to_string(dropping) + " of " + std::to_string(count) +
                      " plays: not a starved machine's now and then";
    } else {
        verdict.next = PacedNext::kPlayAgain;
        verdict.why = "not decided after " + std::to_string(count) + " plays";
    }
    verdict.why += " (" + plays + ")";
    return verdict;
}

} // namespace zvtest
