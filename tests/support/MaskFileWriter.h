#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zvtest {

// Builds mask files: a header (version, table size, 4 reserved bytes), a
// table of 64-bit big-endian fragment offsets, and fragments that are each a
// zlib-compressed run of entries {start ms (8 bytes), length (4), text}.
// Every piece can be made wrong on purpose.
class MaskFileWriter {
public:
    struct Entry {
        uint64_t start;
        std::string svg;
    };
    // One fragment: its entries, or raw bytes used as they are.
    struct Fragment {
        std::vector<Entry> entries;
        std::string raw;       // when not empty: the fragment's bytes
        bool compress = true;  // false: entries stored uncompressed (corrupt zlib)
        int64_t lengthDelta = 0; // added to the last entry's stated length
    };

    int version = 1;
    // The stated table size; -1: 8 bytes per fragment.
    int64_t tableSize = -1;
    // Offsets written in place of the real ones, when not empty.
    std::vector<uint64_t> offsets;
    std::vector<Fragment> fragments;

    // The serialised entries of a fragment, before compression.
    static std::string entryBytes(const Fragment& fragment);
    // zlib's compress of the bytes.
    static std::string deflate(const std::string& bytes);

    std::string build() const;
    // The byte offset of each fragment in build()'s output.
    std::vector<uint64_t> realOffsets() const;
    // The end of the header and table (what a range-mode first request covers).
    size_t headerEnd() const;
};

} // namespace zvtest
