#pragma once

#include <cstdint>

#include "core/zvm/AVBuffer.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

// One mouse event on its way down the pipeline (buffer type 7): three values
// under keys 122, 123 and 124, in the order the player was given them.
// Owned like any buffer: its holder ends it with giveBack().
class AVMouse : public AVBuffer {
public:
    AVMouse(int value122, int value123, int value124);
    ~AVMouse() override;

    // Keys 122 to 124; the caller's default for any other key.
    int getIntValue(int key, int defaultValue) const override;
    // Keys 122 to 124 (0); any other key is refused (-1).
    int setIntValue(int key, int value) override;

private:
    int32_t* field(int key);

    int32_t mValues[3];
};

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
