#pragma once

// What the fuzz harnesses share: their seed inputs, a private temporary
// directory, and a reader that takes typed values off the front of an input.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#ifdef ZV_FUZZ_HARNESS
// In the replay executable that holds every harness, a harness's two entry
// points carry its name: LLVMFuzzerTestOneInput becomes zvfuzz_one_<name> and
// zvfuzz::seeds becomes zvfuzz::seeds_<name>.
#define ZVFUZZ_JOIN2(a, b) a##b
#define ZVFUZZ_JOIN(a, b) ZVFUZZ_JOIN2(a, b)
#define LLVMFuzzerTestOneInput ZVFUZZ_JOIN(zvfuzz_one_, ZV_FUZZ_HARNESS)
#define seeds ZVFUZZ_JOIN(seeds_, ZV_FUZZ_HARNESS)
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace zvfuzz {

// Valid inputs made by our own writers and the edge cases worth starting
// from; every harness defines it.
std::vector<std::string> seeds();

// A directory of this process under $TMPDIR, else /dev/shm, else /tmp, made
// on first use (0700) and removed with its files at exit.
const std::string& tempDir();
// Writes the bytes to the path, replacing the file. False on failure.
bool writeFile(const std::string& path, const void* data, size_t size);
bool writeFile(const std::string& path, const std::string& data);
// The file's bytes; empty when it cannot be read.
std::string readFile(const std::string& path);

// Takes values off the front of the input; past the end every value is 0
// and every text empty.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : mData(data), mSize(size) {}
    uint8_t u8() { return mPos < mSize ? mData[mPos++] : 0; }
    uint16_t u16() { return static_cast<uint16_t>(u8() | u8() << 8); }
    uint32_t u32() { return static_cast<uint32_t>(u16()) | static_cast<uint32_t>(u16()) << 16; }
    // Up to `max` bytes, ended early by a NUL byte (dropped).
    std::string text(size_t max) {
        std::string out;
        while (mPos < mSize && out.size() < max) {
            const char c = static_cast<char>(mData[mPos++]);
            if (!c) break;
            out.push_back(c);
        }
        return out;
    }
    std::string rest() {
        std::string out(reinterpret_cast<const char*>(mData + mPos), mSize - mPos);
        mPos = mSize;
        return out;
    }
    size_t remaining() const { return mSize - mPos; }

private:
    const uint8_t* mData;
    size_t mSize;
    size_t mPos = 0;
};

} // namespace zvfuzz
