#pragma once

#include <cstddef>

#include "player/DADuvuda.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {
namespace slots {

// Keys of the player's own 32-bit values, in slot order.
constexpr int kOwnIntKeys[] = {330, 332, 333, 334, 336, 337, 338, 340, 344, 347, 431,
                               514, 913, 983, 996, 997, 1206, 1207, 25293, 678, 679};
// Keys of the player's own 64-bit values, in slot order.
constexpr int kOwn64Keys[] = {456, 472, 473, 599, 600, 658, 659, 660, 661, 662, 663, 664, 670,
                              671, 672, 673, 788, 789, 825, 826, 928, 990, 991, 992, 1055};
// Keys of the per-stream 64-bit values, in slot order.
constexpr int kStream64Keys[] = {453, 454, 455, 459, 460, 643, 644, 759};

static_assert(sizeof(kOwnIntKeys) / sizeof(int) == DADuvuda::kOwnIntCount, "own int slots");
static_assert(sizeof(kOwn64Keys) / sizeof(int) == DADuvuda::kOwn64Count, "own 64-bit slots");
static_assert(sizeof(kStream64Keys) / sizeof(int) == DADuvuda::kStream64Count, "per-stream slots");

// The slot of a key in one of the tables, or -1.
template <size_t N>
int slotOf(const int (&keys)[N], int key) {
    for (size_t i = 0; i < N; ++i) {
        if (keys[i] == key) return static_cast<int>(i);
    }
    return -1;
}

// Stream index of a key (bits 16-19), or -1 outside the three slots.
inline int streamIndex(int key) {
    const int index = (key >> 16) & 0xF;
    return index < DADuvuda::kStreamSlots ? index : -1;
}

} // namespace slots
} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
