#pragma once

// Shared by the cache-file harnesses: the data file's bytes and a read of
// every range a cache file claims.

#include <cstdint>
#include <string>
#include <vector>

#include "loader/core/MDLComponents.h"
#include "loader/storage/file/MDLFileReadWrite.h"

namespace zvfuzz {

constexpr int64_t kDataSize = 6000;

inline std::vector<uint8_t> dataBytes(int64_t offset, size_t size) {
    std::vector<uint8_t> out(size);
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>((offset + static_cast<int64_t>(i)) * 7 + 3);
    return out;
}

// Reads what the file claims to hold (each range from its start, in reads of
// at most 4 KiB, at most 64 KiB in all) and a few offsets anywhere.
inline void readClaimed(com::xq::zvm::mdlv2::MDLFileReadWrite& file) {
    std::vector<MDLPairValue> ranges;
    file.queryDiskRanges(ranges);
    std::vector<uint8_t> buf(4096);
    int64_t budget = 65536;
    for (const auto& range : ranges) {
        int64_t at = range.first;
        const int64_t end = range.first + (range.second > 0 ? range.second : 0);
        while (at < end && budget > 0) {
            const long n = file.read_l(buf.data(), at, static_cast<long>(buf.size()));
            if (n <= 0) break;
            at += n;
            budget -= n;
        }
    }
    for (int64_t at : {int64_t(0), int64_t(1), kDataSize - 1, kDataSize, int64_t(1) << 40, int64_t(-1)})
        file.read_l(buf.data(), at, static_cast<long>(buf.size()));
    file.isCacheCompleted();
    file.getOriginalFileSize();
    file.getCacheFileSize();
}

} // namespace zvfuzz
