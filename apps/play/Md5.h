#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zvplay {

// MD5 (RFC 1321) of the bytes given in turn.
class Md5 {
public:
    void update(const uint8_t* data, size_t size);
    // The digest as 32 lower-case hex digits; ends the computation.
    std::string hex();

private:
    void transform();

    uint32_t mState[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    uint8_t mBlock[64] = {};
    uint64_t mLength = 0;
};

} // namespace zvplay
