/*
 * Turns the fields of a MaskFileWriter into the bytes of a mask file. build() writes the header,
 * then the offset table, then each fragment through fragmentBytes(). realOffsets() adds up the
 * sizes from that same helper, starting at headerEnd(), so its offsets match the output. Nothing
 * is cached, so a changed field takes effect at the next call.
 */
#include "tests/support/MaskFileWriter.h"

#include <zlib.h>

namespace zvtest {

namespace {

// Writes the most significant byte first and drops the bits above the given width: 258 in 2 bytes
// gives 01 02.
void putBe(std::string& out, uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

} // namespace

std::string MaskFileWriter::entryBytes(const Fragment& fragment) {
    std::string out;
    for (size_t i = 0; i < fragment.entries.size(); ++i) {
        const Entry& entry = fragment.entries[i];
        putBe(out, entry.start, 8);
        int64_t length = static_cast<int64_t>(entry.svg.size());
        // Only the stated length moves, not the text. A negative result wraps: 5 bytes with a
        // delta of -6 are written as ff ff ff ff.
        if (i + 1 == fragment.entries.size()) length += fragment.lengthDelta;
        putBe(out, static_cast<uint64_t>(length), 4);
        out += entry.svg;
    }
    return out;
}

std::string MaskFileWriter::deflate(const std::string& bytes) {
    // The worst-case size goes in; compress() puts the real size in its place, to which out is
    // then cut.
    uLongf size = compressBound(static_cast<uLong>(bytes.size()));
    std::string out(size, '\0');
    if (compress(reinterpret_cast<Bytef*>(&out[0]), &size, reinterpret_cast<const Bytef*>(bytes.data()),
                 static_cast<uLong>(bytes.size())) != Z_OK) {
        return std::string();
    }
    out.resize(size);
    return out;
}

static std::string fragmentBytes(const MaskFileWriter::Fragment& fragment) {
    if (!fragment.raw.empty()) return fragment.raw;
    const std::string plain = MaskFileWriter::entryBytes(fragment);
    return fragment.compress ? MaskFileWriter::deflate(plain) : plain;
}

size_t MaskFileWriter::headerEnd() const {
    // Two fragments without an override give 16 table bytes, so the header ends at 25.
    const uint64_t table = tableSize >= 0 ? static_cast<uint64_t>(tableSize) : 8 * fragments.size();
    return 9 + static_cast<size_t>(table);
}

std::vector<uint64_t> MaskFileWriter::realOffsets() const {
    std::vector<uint64_t> out;
    uint64_t at = headerEnd();
    for (const Fragment& fragment : fragments) {
        out.push_back(at);
        at += fragmentBytes(fragment).size();
    }
    return out;
}

std::string MaskFileWriter::build() const {
    const uint64_t table = tableSize >= 0 ? static_cast<uint64_t>(tableSize) : 8 * fragments.size();
    std::string out;
    out.push_back(static_cast<char>(version));
    putBe(out, table, 4);
    putBe(out, 0, 4);
    const std::vector<uint64_t> real = realOffsets();
    const std::vector<uint64_t>& written = offsets.empty() ? real : offsets;
    std::string tableBytes;
    for (uint64_t offset : written) putBe(tableBytes, offset, 8);
    // Pads with zeros or cuts to the stated size, which keeps the first fragment at headerEnd()
    // even when the table is wrong.
    tableBytes.resize(static_cast<size_t>(table), '\0');
    out += tableBytes;
    for (const Fragment& fragment : fragments) out += fragmentBytes(fragment);
    return out;
}

} // namespace zvtest
