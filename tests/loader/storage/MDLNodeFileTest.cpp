/*
 * Exercises the node file that sits beside a cached data file, through its two readers: the cache
 * file (MDLFileReadWrite) and the meta object (MDLFileMeta). A builder assembles node blocks byte
 * by byte from a BlockSpec, so both readers are judged against a layout that does not depend on
 * the production writers. The fixture lays such a block next to a 1000-byte resource and checks
 * what the meta, and then the cache file, makes of it. Further tests cross the writers with the
 * readers, follow the validators, and pin slot bookkeeping, hole counting, unlinking and symlink
 * handling.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "loader/storage/file/MDLFileMeta.h"
#include "loader/storage/file/MDLFileReadWrite.h"
#include "loader/storage/file/MDLNodeFile.h"
#include "loader/storage/file/MDLStorageStatistics.h"
#include "tests/loader/storage/StorageTestUtil.h"

using namespace com::xq::zvm::mdlv2;
using zvtest::pattern;
using zvtest::TempDir;

namespace {

using Bytes = std::vector<uint8_t>;
using Pairs = std::vector<std::pair<int64_t, int64_t>>; // (offset, length)

// Shifting puts the low byte first whatever the host's byte order: 1000 goes out as E8 03 00 00.
void le32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void le64(Bytes& b, uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Copies four characters without checking the length, so a box type must have four letters; with
// fewer, the terminator or bytes beyond it would end up in the block.
void tag(Bytes& b, const char* t) { b.insert(b.end(), t, t + 4); }
// Overwrites four bytes that are already there, both for totals and offsets known only once later
// parts are appended and for damaging a finished block. The caller must keep at + 4 within the
// size, as nothing checks it.
void set32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// One piece after the "mfni" box: a box, raw bytes, or the 8-byte copy of the
// header's start that the cache writer puts after "fkey" when it carries head data.
struct Piece {
    // A kBox gets an 8-byte length-and-type header, a kRaw is written bare, and a kHeaderCopy
    // ignores its type and payload.
    enum Kind { kBox, kRaw, kHeaderCopy } kind = kBox;
    std::string type;
    Bytes payload;
    // Replaces the box length when it is 0 or more; -1 keeps the payload size plus the 8 header
    // bytes. The other two kinds ignore it.
    int64_t lengthOverride = -1;
    bool headTarget = false; // the header's head-data offset points at this payload
};

Piece box(const std::string& type, Bytes payload) { return Piece{Piece::kBox, type, std::move(payload), -1, false}; }
// The key goes in without a terminator, so its length follows from the box length: 17 for the nine
// characters of kKey.
Piece keyBox(const std::string& key) { return box("fkey", Bytes(key.begin(), key.end())); }

// Sixteen fixed bytes, then the data. The length is passed apart from the data so that a test can
// state one that does not match.
Bytes headPayload(uint32_t version, uint32_t length, const Bytes& data) {
    Bytes p;
    le32(p, version);
    le32(p, length);
    le64(p, 0);
    p.insert(p.end(), data.begin(), data.end());
    return p;
}

// The fixed part is 44 bytes: five words, 16 zero bytes and two more words, the last being the CRC
// count. crcCount is what the box claims and crcWords what it really carries, so a row can make
// the two disagree.
Bytes blockInfo(uint32_t storageType, uint32_t blockSize, uint32_t maxBlocks, uint32_t crcCount, size_t crcWords) {
    Bytes p;
    le32(p, 0);
    le32(p, 0);
    le32(p, storageType);
    le32(p, blockSize);
    le32(p, maxBlocks);
    p.insert(p.end(), 16, 0);
    le32(p, 0);
    le32(p, crcCount);
    for (size_t i = 0; i < crcWords; ++i) le32(p, static_cast<uint32_t>(i));
    return p;
}

// Tests fill this by position (header40, records, pieces), so reordering the fields would change
// what existing rows mean.
struct BlockSpec {
    bool header40 = false;
    Pairs records;
    std::vector<Piece> pieces;
    int64_t originalSize = 1000;
    // Zero means no override, so a spec can't use it to claim zero records; leave records empty
    // for that.
    uint32_t countOverride = 0;
    bool boxFollowsCount = false; // the "mfni" box length claims the overridden count's records too
};

// A meta block as the format describes it, built independently of the code.
Bytes buildBlock(const BlockSpec& spec) {
    // A record is 48 bytes: the offset twice, the length twice, then 16 zero bytes. That puts the
    // first copy of the length at byte 16 of the record.
    Bytes records;
    for (const auto& r : spec.records) {
        le64(records, static_cast<uint64_t>(r.first));
        le64(records, static_cast<uint64_t>(r.first));
        le64(records, static_cast<uint64_t>(r.second));
        le64(records, static_cast<uint64_t>(r.second));
        records.insert(records.end(), 16, 0);
    }
    // The checksum covers the record bytes alone, not the header or the boxes after them. It is
    // taken from the real records before any count override, so an overridden count leaves it
    // unchanged.
    const uint32_t crc =
        records.empty() ? 0 : static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), records.data(), records.size()));
    const uint32_t count = spec.countOverride ? spec.countOverride : static_cast<uint32_t>(spec.records.size());
    Bytes b;
    le32(b, 0);
    tag(b, "zvmd");
    size_t headField;
    // The long form stores the checksum in 8 bytes instead of 4 and adds a word after the
    // head-data offset. That moves the offset field from byte 28 to byte 32 and the first box from
    // byte 32 to byte 40.
    if (spec.header40) {
        le64(b, crc);
        le32(b, count);
        le64(b, static_cast<uint64_t>(spec.originalSize));
        le32(b, 0);
        headField = b.size();
        le32(b, 0);
        le32(b, 0);
    } else {
        le32(b, crc);
        le32(b, count);
        le64(b, static_cast<uint64_t>(spec.originalSize));
        le32(b, 0);
        headField = b.size();
        le32(b, 0);
    }
    // With boxFollowsCount the box length agrees with the false count, so comparing the two fields
    // finds nothing wrong. For 89478485 records it is 4294967288, still below 2^32.
    le32(b, spec.boxFollowsCount ? count * 48u + 8u : static_cast<uint32_t>(records.size() + 8));
    tag(b, "mfni");
    b.insert(b.end(), records.begin(), records.end());
    // The total is known only after the trailer is appended, so the positions of the header copies
    // are kept here and filled in at the end.
    std::vector<size_t> copies;
    for (const Piece& piece : spec.pieces) {
        if (piece.kind == Piece::kHeaderCopy) {
            copies.push_back(b.size());
            le32(b, 0);
            tag(b, "zvmd");
            continue;
        }
        if (piece.kind == Piece::kBox) {
            le32(b, piece.lengthOverride >= 0 ? static_cast<uint32_t>(piece.lengthOverride)
                                              : static_cast<uint32_t>(piece.payload.size() + 8));
            tag(b, piece.type.c_str());
        }
        // Taken after a box's own header is written, so the offset leads to the payload and not to
        // the length and type before it. It counts from the start of the block.
        if (piece.headTarget) set32(b, headField, static_cast<uint32_t>(b.size()));
        b.insert(b.end(), piece.payload.begin(), piece.payload.end());
    }
    le32(b, 0);
    tag(b, "zvmd");
    const uint32_t total = static_cast<uint32_t>(b.size());
    // The same total goes into the header, the trailer and any header copy. It includes the 8
    // trailer bytes, so a reader that knows where the block ends can step back to its start.
    set32(b, 0, total);
    set32(b, b.size() - 8, total);
    for (size_t at : copies) set32(b, at, total);
    return b;
}

// Converts to plain pairs, which googletest can compare and print. The return code is dropped
// here; checkNodeReader tests it directly for rejected files.
Pairs diskRanges(MDLFileReadWrite& file) {
    std::vector<MDLPairValue> ranges;
    file.queryDiskRanges(ranges);
    Pairs out;
    for (const MDLPairValue& r : ranges) out.emplace_back(r.first, r.second);
    return out;
}

Pairs metaRanges(const MDLFileMeta& meta) {
    std::vector<MDLPairValue> ranges;
    meta.queryDiskRanges(ranges);
    Pairs out;
    for (const MDLPairValue& r : ranges) out.emplace_back(r.first, r.second);
    return out;
}

const char* kKey = "res-key-1";
const Pairs kOneRange = {{0, 1000}};

// A resource of 1000 bytes on disk with the given node file; what both readers make of it.
struct Outcome {
    int nodeCode; // 0: the cache file serves the ranges; else the meta error after a restart
    int metaCode; // 0: the meta loads the ranges; else its meta error
};

class NodeFileFixture : public ::testing::Test {
protected:
    // Writes the data file (with zeros in the first 128 bytes when the head
    // data lives in the node file) and the node file bytes.
    void lay(const Bytes& node, bool headInNode, const std::string& nodeSuffix = "nodeconf") {
        // In the headInNode case the first 128 bytes on disk are zeros, so a full read can match
        // the pattern only if the reader puts the head data back from the node file.
        Bytes data = pattern(0, 1000);
        if (headInNode) std::fill(data.begin(), data.begin() + 128, 0);
        zvtest::writeFileBytes(dataPath, data);
        // The suffix is appended as it stands, giving "res.mdlnodeconf" by default; the legacy
        // name brings its own dot.
        zvtest::writeFileBytes(dataPath + nodeSuffix, node);
    }

    // Opens a cache file under `key`; checks what it serves.
    void checkNodeReader(const char* key, int expectedCode, const Pairs& expectedRanges) {
        auto stat = std::make_shared<MDLStorageStatistics>();
        MDLFileReadWrite file(dataPath.c_str(), key, 0, 0, false, 0, 0);
        // Statistics are attached before open_l because the node file is loaded during the open,
        // and its result would otherwise not be recorded here.
        file.setStatEnabled(true);
        file.setStorageStat(stat);
        // The open succeeds even for a rejected node file; the rejection shows in the error code,
        // the ranges and the emptied data file. A failed ASSERT leaves only this helper, and the
        // calling test goes on.
        ASSERT_EQ(file.open_l(), 0);
        if (expectedCode == 0) {
            EXPECT_EQ(diskRanges(file), expectedRanges);
            EXPECT_EQ(file.getOriginalFileSize(), 1000);
            // One read across the whole resource also covers the seam at byte 128, where relocated
            // head data meets the data file.
            Bytes got(1000);
            EXPECT_EQ(file.read_l(got.data(), 0, 1000), 1000);
            EXPECT_EQ(got, pattern(0, 1000));
            EXPECT_EQ(stat->load_meta_fail_cnt.load(), 0u);
        } else {
            EXPECT_EQ(file.fileStat()->last_meta_err_code.load(), expectedCode);
            std::vector<MDLPairValue> ranges;
            EXPECT_EQ(file.queryDiskRanges(ranges), -1) << "a rejected node file claims nothing";
            Bytes got(10);
            EXPECT_EQ(file.read_l(got.data(), 0, 10), 0);
            EXPECT_EQ(zvtest::readFileBytes(dataPath).size(), 0u) << "the resource starts afresh";
            EXPECT_EQ(stat->load_meta_fail_cnt.load(), 1u);
        }
        file.close_l();
    }

    // Leaves both files as they were laid, so it can run before checkNodeReader on the same bytes.
    // expectedRanges counts only when the load should succeed; after a failure the object must
    // hold no ranges and a size of 0.
    void checkMetaReader(const std::string& key, int expectedCode, const Pairs& expectedRanges) {
        MDLFileMeta meta(dataPath, key);
        auto fileStat = std::make_shared<StorageFileStat>();
        meta.setFileStat(fileStat);
        const bool loaded = meta.LoadFromDisk(dataPath);
        EXPECT_EQ(loaded, expectedCode == 0);
        if (expectedCode == 0) {
            EXPECT_EQ(metaRanges(meta), expectedRanges);
            EXPECT_EQ(meta.GetOriginalFileSize(), 1000);
        } else {
            EXPECT_EQ(fileStat->last_meta_err_code.load(), expectedCode);
            EXPECT_EQ(meta.ranges().GetRangeCnt(), 0);
            EXPECT_EQ(meta.GetOriginalFileSize(), 0);
        }
    }

    // Must stay above dataPath: members are initialised in declaration order, and dataPath is
    // built from dir.
    TempDir dir;
    std::string dataPath = dir.file("res.mdl");
};

// Takes the block by value, so the caller's copy stays intact, and leaves the stored checksum as
// it was.
std::vector<uint8_t> flipBit(Bytes b, size_t at) {
    b[at] ^= 0x10;
    return b;
}

TEST_F(NodeFileFixture, FixturesAndTheirCorruptedCopiesThroughBothReaders) {
    const Bytes head = pattern(0, 128);
    const BlockSpec plain{false, kOneRange, {keyBox(kKey)}};
    // Carries no box header, so only the head-data offset in the block header can lead a reader to
    // it.
    Piece rawHead{Piece::kRaw, "", headPayload(1, 128, head), -1, true};
    // The copy starts at byte 105 and the head data at byte 113. Read as a box, the copy would
    // claim the block's whole total, 265 bytes, with only 160 left from there: the case that a
    // later row expects to end the walk quietly.
    const BlockSpec withHead{false, kOneRange, {keyBox(kKey), Piece{Piece::kHeaderCopy, "", {}, -1, false}, rawHead}};
    Piece ecdt = box("ecdt", headPayload(1, 128, head));
    ecdt.headTarget = true;
    // The unknown box has a 5-byte payload, so the boxes after it start at offsets that are not
    // multiples of four (the "ecdt" box at 118). Readers must step by the stated lengths and
    // assume no padding.
    const BlockSpec metaLayout{false, kOneRange, {keyBox(kKey), box("zzzz", Bytes(5, 7)), ecdt, box("bfei", blockInfo(1, 0, 0, 0, 0))}};

    struct Row {
        const char* name;
        // Run when its row is reached. The lambdas capture the specs above by reference, so those
        // must outlive the table.
        std::function<Bytes()> node;
        bool headInNode;
        const char* key;
        Outcome outcome;
        // Separate from the cache file's expectation, which is kOneRange in every accepted row:
        // "sbfi" slots can add ranges for the meta, and a block without records leaves it with
        // none.
        Pairs metaRanges = kOneRange;
    };
    // The plain block has 113 bytes: 32 of header, 56 of "mfni" box, 17 of key box and 8 of
    // trailer. The flipped byte is number 17 of the record, which turns the length 1000 into 5096
    // under an unchanged checksum. Leading garbage keeps the trailer at the end of the file, where
    // the cache file can start, while the meta refuses the file. The count 0x5555556 times 48
    // wraps to 32 in 32 bits, so the size must be computed wider. The bad head-data offset, 109,
    // leaves 4 bytes where the fixed part needs 16.
    const Row rows[] = {
        {"plain block", [&] { return buildBlock(plain); }, false, kKey, {0, 0}},
        {"40-byte header", [&] { return buildBlock(BlockSpec{true, kOneRange, {keyBox(kKey)}}); }, false, kKey, {0, 0}},
        {"head data behind the header copy", [&] { return buildBlock(withHead); }, true, kKey, {0, 0}},
        {"meta layout with an unknown box", [&] { return buildBlock(metaLayout); }, true, kKey, {0, 0}},
        {"no fkey box", [&] { return buildBlock(BlockSpec{false, kOneRange, {}}); }, false, kKey, {0, 0}},
        {"trailer total 0", [&] { Bytes b = buildBlock(plain); set32(b, b.size() - 8, 0); return b; }, false, kKey, {2131, 2131}},
        {"trailer total beyond the file", [&] { Bytes b = buildBlock(plain); set32(b, b.size() - 8, static_cast<uint32_t>(b.size() + 1)); return b; }, false, kKey, {2131, 2131}},
        {"one bit of a record flipped", [&] { return flipBit(buildBlock(plain), 32 + 8 + 17); }, false, kKey, {2131, 2131}},
        {"another file key", [&] { return buildBlock(plain); }, false, "other-key", {2131, 2131}},
        {"no key on the object", [&] { return buildBlock(plain); }, false, "", {2109, 2131}},
        {"seven bytes", [] { return Bytes{7, 0, 0, 0, 'z', 'v', 'm'}; }, false, kKey, {2131, 2130}},
        {"garbage before the block", [&] { Bytes b(37, 0xAB); Bytes blk = buildBlock(plain); b.insert(b.end(), blk.begin(), blk.end()); return b; }, false, kKey, {0, 2131}},
        {"no records", [&] { return buildBlock(BlockSpec{false, {}, {keyBox(kKey)}}); }, false, kKey, {2131, 0}, {}},
        {"head data of version 2 without bytes", [&] { Piece p = box("ecdt", headPayload(2, 0, {})); p.headTarget = true; return buildBlock(BlockSpec{false, kOneRange, {keyBox(kKey), p}}); }, false, kKey, {0, 0}},
        {"head data of version 1 with 64 bytes", [&] { Piece p = box("ecdt", headPayload(1, 64, pattern(0, 64))); p.headTarget = true; return buildBlock(BlockSpec{false, kOneRange, {keyBox(kKey), p}}); }, false, kKey, {2131, 2131}},
        {"box shorter than its header", [&] { Piece p = box("zzzz", Bytes(8, 0)); p.lengthOverride = 4; return buildBlock(BlockSpec{false, kOneRange, {p}}); }, false, kKey, {2131, 2131}},
        {"record count beyond the block", [&] { BlockSpec s = plain; s.countOverride = 1000; return buildBlock(s); }, false, kKey, {2131, 2131}},
        // The largest count whose box length still fits 32 bits: a reader that trusted
        // the two would checksum gigabytes past the block (the checksum is not instrumented).
        {"record count and box length beyond the block", [&] { BlockSpec s = plain; s.countOverride = 89478485; s.boxFollowsCount = true; return buildBlock(s); }, false, kKey, {2131, 2131}},
        {"record count that overflows 32 bits", [&] { BlockSpec s = plain; s.countOverride = 0x5555556; return buildBlock(s); }, false, kKey, {2131, 2131}},
        {"box claiming more than remains ends the walk", [&] { Piece p = box("zzzz", Bytes(8, 0)); p.lengthOverride = 100000; return buildBlock(BlockSpec{false, kOneRange, {p}}); }, false, kKey, {0, 0}},
        {"head-data offset beyond the block", [&] { Bytes b = buildBlock(plain); set32(b, 28, static_cast<uint32_t>(b.size() - 4)); return b; }, false, kKey, {2131, 2131}},
        {"block info with more CRC words than its payload", [&] { return buildBlock(BlockSpec{false, kOneRange, {keyBox(kKey), box("bfei", blockInfo(1, 0, 0, 9, 1))}}); }, false, kKey, {0, 2131}},
        {"block slot with more pairs than its payload", [&] {
             // A slot payload is block index, slot index, a zero word and a pair count, followed
             // by offset and length pairs. This one claims five pairs and carries one. The cache
             // file still accepts the block, since its ranges come from the records and not from
             // these boxes.
             Bytes slot;
             le32(slot, 0); le32(slot, 0); le32(slot, 0); le32(slot, 5); le32(slot, 0); le32(slot, 10);
             return buildBlock(BlockSpec{false, kOneRange, {keyBox(kKey), box("bfei", blockInfo(2, 1000, 2, 0, 0)), box("sbfi", slot)}}); }, false, kKey, {0, 2131}},
        {"block slot beyond the slot table", [&] {
             Bytes slot;
             // Slot 7 in a table of two. No pairs follow, so the slot index is what has to be
             // refused.
             le32(slot, 0); le32(slot, 7); le32(slot, 0); le32(slot, 0);
             return buildBlock(BlockSpec{false, kOneRange, {keyBox(kKey), box("bfei", blockInfo(2, 1000, 2, 0, 0)), box("sbfi", slot)}}); }, false, kKey, {0, 2131}},
        {"block slot one past the slot table", [&] {
             Bytes slot;
             // Slot 2 is the first index outside a table of two, which catches a bound that is off
             // by one.
             le32(slot, 3); le32(slot, 2); le32(slot, 0); le32(slot, 1); le32(slot, 0); le32(slot, 10);
             return buildBlock(BlockSpec{false, kOneRange, {keyBox(kKey), box("bfei", blockInfo(2, 1000, 2, 0, 0)), box("sbfi", slot)}}); }, false, kKey, {0, 2131}},
        {"block slot in the last slot of the table", [&] {
             Bytes slot;
             // The accepted neighbour of the row above. Block 3 with 1000-byte blocks starts at
             // 3000, so the pair (0, 10) becomes the range (3000, 10) beside the one from the
             // records.
             le32(slot, 3); le32(slot, 1); le32(slot, 0); le32(slot, 1); le32(slot, 0); le32(slot, 10);
             return buildBlock(BlockSpec{false, kOneRange, {keyBox(kKey), box("bfei", blockInfo(2, 1000, 2, 0, 0)), box("sbfi", slot)}}); }, false, kKey, {0, 0}, {{0, 1000}, {3000, 10}}},
        {"block slot with a negative block index", [&] {
             Bytes slot;
             // Read as a signed value this is -1; an upper bound alone would let it through.
             le32(slot, 0xFFFFFFFFu); le32(slot, 1); le32(slot, 0); le32(slot, 1); le32(slot, 0); le32(slot, 10);
             return buildBlock(BlockSpec{false, kOneRange, {keyBox(kKey), box("bfei", blockInfo(2, 1000, 2, 0, 0)), box("sbfi", slot)}}); }, false, kKey, {0, 2131}},
        {"block slot with a negative slot index", [&] {
             Bytes slot;
             // Again -1, now as the slot index, where it would address the table before its start.
             le32(slot, 3); le32(slot, 0xFFFFFFFFu); le32(slot, 0); le32(slot, 1); le32(slot, 0); le32(slot, 10);
             return buildBlock(BlockSpec{false, kOneRange, {keyBox(kKey), box("bfei", blockInfo(2, 1000, 2, 0, 0)), box("sbfi", slot)}}); }, false, kKey, {0, 2131}},
        {"block slot pair with a negative offset", [&] {
             Bytes slot;
             // The offset is -5 as a signed value. Slot and block are valid here, so the pair
             // itself has to be checked.
             le32(slot, 3); le32(slot, 1); le32(slot, 0); le32(slot, 1); le32(slot, 0xFFFFFFFBu); le32(slot, 10);
             return buildBlock(BlockSpec{false, kOneRange, {keyBox(kKey), box("bfei", blockInfo(2, 1000, 2, 0, 0)), box("sbfi", slot)}}); }, false, kKey, {0, 2131}},
        {"block slot pair with a negative length", [&] {
             Bytes slot;
             // The length is -10 as a signed value, with a valid offset of 0 before it.
             le32(slot, 3); le32(slot, 1); le32(slot, 0); le32(slot, 1); le32(slot, 0); le32(slot, 0xFFFFFFF6u);
             return buildBlock(BlockSpec{false, kOneRange, {keyBox(kKey), box("bfei", blockInfo(2, 1000, 2, 0, 0)), box("sbfi", slot)}}); }, false, kKey, {0, 2131}},
        {"block slot shorter than its fixed fields", [&] {
             Bytes slot;
             // Twelve bytes where the fixed fields take sixteen: the pair count is missing and
             // must not be read from whatever follows the box.
             le32(slot, 3); le32(slot, 1); le32(slot, 0);
             return buildBlock(BlockSpec{false, kOneRange, {keyBox(kKey), box("bfei", blockInfo(2, 1000, 2, 0, 0)), box("sbfi", slot)}}); }, false, kKey, {0, 2131}},
        {"block info shorter than its fixed fields", [&] {
             Bytes info = blockInfo(1, 0, 0, 0, 0);
             // Drops the last byte of the CRC count, leaving 43 of the 44 fixed bytes.
             info.resize(info.size() - 1);
             return buildBlock(BlockSpec{false, kOneRange, {keyBox(kKey), box("bfei", info)}}); }, false, kKey, {0, 2131}},
        {"block info with one slot more than the limit", [&] {
             // Together with the next row this fixes the limit as inclusive: kMaxBlockSlots itself
             // loads, one more does not.
             return buildBlock(BlockSpec{false, kOneRange, {keyBox(kKey), box("bfei", blockInfo(1, 1000, MDLFileMeta::kMaxBlockSlots + 1, 0, 0))}}); }, false, kKey, {0, 2131}},
        {"block info at the slot limit", [&] {
             return buildBlock(BlockSpec{false, kOneRange, {keyBox(kKey), box("bfei", blockInfo(1, 1000, MDLFileMeta::kMaxBlockSlots, 0, 0))}}); }, false, kKey, {0, 0}},
        {"overlapping records", [&] { return buildBlock(BlockSpec{false, {{0, 600}, {500, 500}}, {keyBox(kKey)}}); }, false, kKey, {2131, 2131}},
    };
    for (const Row& row : rows) {
        // Names the row in any failure, which matters because the helpers report from their own
        // lines and the loop carries on.
        SCOPED_TRACE(row.name);
        // Both files are written anew for each row, since a rejected block makes the cache file
        // empty the resource.
        lay(row.node(), row.headInNode);
        // The meta reader has to go first: opening the cache file on a rejected block changes what
        // is on disk.
        checkMetaReader(row.key, row.outcome.metaCode, row.metaRanges);
        checkNodeReader(row.key, row.outcome.nodeCode, kOneRange);
    }
}

TEST_F(NodeFileFixture, LegacyNodeNameIsReadAndKeptByTheCacheFile) {
    const Bytes node = buildBlock(BlockSpec{false, kOneRange, {keyBox(kKey)}});
    lay(node, false, ".nodeconf");
    checkMetaReader(kKey, 0, kOneRange);
    checkNodeReader(kKey, 0, kOneRange);
    EXPECT_FALSE(zvtest::fileExists(dataPath + "nodeconf")) << "no writer creates the current name for a legacy file";
    // Opens once more after checkNodeReader has closed its file, so the ranges must still be found
    // under the legacy name after a full open and close.
    MDLFileReadWrite again(dataPath.c_str(), kKey, 0, 0, false, 0, 0);
    ASSERT_EQ(again.open_l(), 0);
    EXPECT_EQ(diskRanges(again), kOneRange);
}

TEST_F(NodeFileFixture, CacheWriterBlocksAreReadByBothReaders) {
    for (bool withHead : {false, true}) {
        SCOPED_TRACE(withHead ? "with head data" : "plain");
        {
            // The third argument, 1 or 0, decides whether the writer relocates the head data; both
            // ways must give the same ranges.
            MDLFileReadWrite file(dataPath.c_str(), kKey, withHead ? 1 : 0, 0, false, 0, 0);
            ASSERT_EQ(file.open_l(), 0);
            file.setOriginalFileSize(1000);
            const Bytes data = pattern(0, 1000);
            ASSERT_EQ(file.write_l(data.data(), 0, 600), 600);
            // Leaves bytes 600 to 699 unwritten, so there are two separate ranges although the
            // data file is 1000 bytes long.
            ASSERT_EQ(file.write_l(data.data() + 700, 700, 300), 300);
            // Closing comes before the node file is read below, so that the checks see the
            // finished block.
            file.close_l();
        }
        const Bytes onDisk = zvtest::readFileBytes(dataPath);
        ASSERT_EQ(onDisk.size(), 1000u);
        EXPECT_EQ(std::all_of(onDisk.begin(), onDisk.begin() + 128, [](uint8_t b) { return b == 0; }), withHead)
            << "head relocation moves the first 128 bytes into the node file";
        const Pairs expected = {{0, 600}, {700, 300}};
        MDLFileMeta meta(dataPath, kKey);
        ASSERT_TRUE(meta.LoadFromDisk(dataPath));
        EXPECT_EQ(metaRanges(meta), expected);
        EXPECT_EQ(meta.GetBoxEncryptVersoin(), withHead ? 1 : 0);
        if (withHead) {
            // An ASSERT, because the next line reads 128 bytes through a raw pointer and must not
            // run on a smaller buffer.
            ASSERT_EQ(meta.GetProtectedDataSize(), 128);
            EXPECT_EQ(Bytes(meta.GetProtectedData(), meta.GetProtectedData() + 128), pattern(0, 128));
        }

        MDLFileReadWrite reader(dataPath.c_str(), kKey, withHead ? 1 : 0, 0, false, 0, 0);
        ASSERT_EQ(reader.open_l(), 0);
        EXPECT_EQ(diskRanges(reader), expected);
        Bytes got(1000);
        EXPECT_EQ(reader.read_l(got.data(), 0, 1000), 600) << "a read stops at the end of its range";
        got.resize(600);
        EXPECT_EQ(got, pattern(0, 600));
        EXPECT_EQ(reader.getIntValue_l(0), withHead ? 1 : 0);
        reader.close_l();
        // Both files go, or the second pass would open on the ranges and head data left by the
        // first.
        unlink(dataPath.c_str());
        unlink((dataPath + "nodeconf").c_str());
    }
}

// The validators box rides with the ranges: kept across a close, with and
// without head data, read past by the meta reader; dropping the content
// empties both files; a box whose text does not fit is a format error.
TEST_F(NodeFileFixture, ValidatorsAreKeptWithTheRangesAndDroppedWithThem) {
    for (bool withHead : {false, true}) {
        SCOPED_TRACE(withHead ? "with head data" : "plain");
        {
            MDLFileReadWrite file(dataPath.c_str(), kKey, withHead ? 1 : 0, 0, false, 0, 0);
            ASSERT_EQ(file.open_l(), 0);
            file.setOriginalFileSize(1000);
            // Set before the write and the close, so the validators go out with the same ranges
            // they describe.
            file.setValidators("\"v1\"", "Tue, 01 Aug 2023 10:00:00 GMT");
            const Bytes data = pattern(0, 1000);
            ASSERT_EQ(file.write_l(data.data(), 0, 600), 600);
            file.close_l();
        }
        MDLFileMeta meta(dataPath, kKey);
        ASSERT_TRUE(meta.LoadFromDisk(dataPath)) << "the meta reader skips the box";
        EXPECT_EQ(metaRanges(meta), (Pairs{{0, 600}}));
        {
            MDLFileReadWrite reader(dataPath.c_str(), kKey, withHead ? 1 : 0, 0, false, 0, 0);
            ASSERT_EQ(reader.open_l(), 0);
            EXPECT_EQ(diskRanges(reader), (Pairs{{0, 600}}));
            std::string etag, lastModified;
            // Both strings are overwritten by the call. They are reused after the drop, where they
            // must come back empty rather than keep the old values.
            reader.getValidators(etag, lastModified);
            EXPECT_EQ(etag, "\"v1\"");
            EXPECT_EQ(lastModified, "Tue, 01 Aug 2023 10:00:00 GMT");
            EXPECT_TRUE(reader.dropContent_l());
            EXPECT_EQ(reader.getOriginalFileSize(), 0);
            reader.getValidators(etag, lastModified);
            EXPECT_TRUE(etag.empty() && lastModified.empty());
            reader.close_l();
        }
        EXPECT_TRUE(zvtest::readFileBytes(dataPath).empty());
        // Opened without head data in both passes: after a drop nothing may remain that depends on
        // how the content was written.
        MDLFileReadWrite after(dataPath.c_str(), kKey, 0, 0, false, 0, 0);
        ASSERT_EQ(after.open_l(), 0);
        EXPECT_TRUE(diskRanges(after).empty()) << "nothing is claimed after the drop";
        after.close_l();
        unlink(dataPath.c_str());
        unlink((dataPath + "nodeconf").c_str());
    }
    uint8_t record[nodefile::kRecordSize] = {};
    const int64_t length = 10;
    // Byte 16 is where a record holds its length. The other fields stay zero, which gives one
    // range from 0 to 10. memcpy avoids writing an int64 through a byte pointer that may not be
    // aligned for it.
    std::memcpy(record + 16, &length, 8);
    nodefile::Validators v;
    v.etag = "\"e\"";
    Bytes block = nodefile::buildNodeBlock(record, 1, 10, 0, kKey, nullptr, &v);
    nodefile::NodeBlock parsed;
    ASSERT_EQ(nodefile::parseNodeBlock(block.data(), block.size(), false, kKey, parsed), 0);
    EXPECT_EQ(parsed.validators.etag, "\"e\"");
    // The ETag's length now claims more than its box holds.
    const size_t at = std::string(block.begin(), block.end()).find("vald") + 4;
    // The byte after the "vald" tag is the low byte of the ETag's length, 3 for the text "e" with
    // its quotes. The checksum covers the records only, so the change gets past it and the box's
    // own length check has to catch it.
    block[at] = 200;
    EXPECT_EQ(nodefile::parseNodeBlock(block.data(), block.size(), false, kKey, parsed), nodefile::kErrFormat);
}

TEST_F(NodeFileFixture, MetaWriterBlocksAreReadByBothReaders) {
    {
        MDLFileMeta meta(dataPath, kKey);
        meta.SetOriginalFileSize(1000);
        meta.SetFileStorageType(kStorageWholeFile);
        meta.AddRange(0, 1000);
        meta.SetBoxEncryptVersoin(1);
        // InitProtecedData hands back the buffer to fill, so the head bytes are copied in after
        // the call and before SaveToDisk.
        memcpy(meta.InitProtecedData(128), pattern(0, 128).data(), 128);
        const uint32_t crcs[] = {7, 8, 9};
        meta.SetBlockCrc(3, crcs);
        ASSERT_TRUE(meta.SaveToDisk());
        EXPECT_EQ(meta.GetMetaFileSize(), zvtest::readFileBytes(dataPath + "nodeconf").size());
    }
    EXPECT_EQ(zvtest::fileMode(dataPath + "nodeconf"), 0600u);
    // The meta writes only the node file, so the test supplies the data file, with zeros where the
    // head data has moved out.
    Bytes data = pattern(0, 1000);
    std::fill(data.begin(), data.begin() + 128, 0);
    zvtest::writeFileBytes(dataPath, data);

    MDLFileMeta meta(dataPath, kKey);
    ASSERT_TRUE(meta.LoadFromDisk(dataPath));
    EXPECT_EQ(metaRanges(meta), kOneRange);
    EXPECT_EQ(meta.GetBlockCrcs(), (std::vector<uint32_t>{7, 8, 9}));
    EXPECT_EQ(meta.GetBoxEncryptVersoin(), 1);
    // The final check crosses over to the cache file, which must put the head data back and step
    // past the block CRCs it does not use.
    checkNodeReader(kKey, 0, kOneRange);
}

TEST_F(NodeFileFixture, BlockFileMetaKeepsItsSlots) {
    {
        MDLFileMeta meta(dataPath, kKey);
        meta.SetFileStorageType(kStorageBlockFile);
        meta.SetBlockSize(1000);
        meta.SetMaxBlockCnt(3);
        // AddBlockRange returns the slot, and slots are handed out in order of arrival: block 5
        // gets slot 0 and block 2 gets slot 1.
        EXPECT_EQ(meta.AddBlockRange(5, 0, 1000), 0);
        EXPECT_EQ(meta.AddBlockRange(2, 100, 50), 1);
        EXPECT_EQ(meta.AddBlockRange(5, 1000, 0), 0) << "a mapped block keeps its slot";
        ASSERT_TRUE(meta.SaveToDisk());
    }
    MDLFileMeta meta(dataPath, kKey);
    ASSERT_TRUE(meta.LoadFromDisk(dataPath));
    EXPECT_EQ(meta.GetFileStorageType(), kStorageBlockFile);
    EXPECT_EQ(meta.GetBlockSize(), 1000u);
    EXPECT_EQ(meta.GetBlockIndexSto(5), 0);
    EXPECT_EQ(meta.GetBlockIndexSto(2), 1);
    // Ranges are kept by position in the resource, not in the data file: block 2 gives 2 * 1000 +
    // 100 = 2100 and block 5 gives 5000, sorted although block 5 was added first.
    EXPECT_EQ(metaRanges(meta), (Pairs{{2100, 50}, {5000, 1000}}));

    // The cache-file reader finds no records in a block-file meta.
    zvtest::writeFileBytes(dataPath, pattern(0, 3000));
    MDLFileReadWrite file(dataPath.c_str(), kKey, 0, 0, false, 0, 0);
    file.setStatEnabled(true);
    ASSERT_EQ(file.open_l(), 0);
    EXPECT_EQ(file.fileStat()->last_meta_err_code.load(), 2131);
}

TEST(MDLFileMeta, BlockSlotBookkeeping) {
    MDLFileMeta meta;
    meta.SetBlockSize(0);
    // The zero before this must not count as the first size, or the real one would be turned away.
    meta.SetBlockSize(1000);
    meta.SetBlockSize(2000);
    EXPECT_EQ(meta.GetBlockSize(), 1000u) << "only the first non-zero size is taken";
    meta.SetMaxBlockCnt(2);
    meta.SetFileStorageType(kStorageBlockFile);
    EXPECT_EQ(meta.AddBlockRange(0, 0, 10), 0);
    EXPECT_EQ(meta.AddBlockRange(3, 0, 10), 1);
    EXPECT_FALSE(meta.HasAvailableBlock());
    EXPECT_EQ(meta.AddBlockRange(4, 0, 10), -1) << "every slot holds ranges";
    EXPECT_FALSE(meta.BlockExist(4));
    // Still 2: the refused block 4 must leave no range behind, since no slot would hold its bytes.
    EXPECT_EQ(meta.ranges().GetRangeCnt(), 2);
    EXPECT_EQ(meta.DelBlockRange(4, 0, 1), -1);
    // Returns the slot that was freed, which is then the next one available, and takes the block's
    // ranges with it.
    EXPECT_EQ(meta.DelBlock(3), 1);
    EXPECT_EQ(meta.GetAvailableBlock(), 1);
    EXPECT_EQ(meta.ranges().GetRangeCnt(), 1);

    int64_t holes = 0;
    int64_t end = 0;
    EXPECT_EQ(meta.GetDiskStoInfo("", holes, end), 0);
    // Block 0 in slot 0 holds 10 bytes, and the freed slot 1 adds nothing to the end.
    EXPECT_EQ(end, 10);

    meta.SetFileStorageType(kStorageWholeFile);
    EXPECT_TRUE(meta.GetBlocks().empty()) << "a whole file has no slots";
    EXPECT_EQ(meta.ranges().GetRangeCnt(), 1) << "but keeps its ranges";
}

// Hole bytes and stored end of a block file: a slot followed by a used slot
// counts up to the block size, the last slot up to the data file's end in it.
TEST(MDLFileMeta, BlockFileHolesAndEnd) {
    struct Case {
        const char* name;
        std::vector<std::tuple<int, int, int>> writes; // block, offset in block, length: slots in this order
        // A block number, not a slot. Freeing block 2 empties slot 1, between the used slots 0 and
        // 2.
        int freedBlock;                                 // -1: none
        int64_t dataFileSize;
        int64_t holes;
        int64_t end;
    };
    // In the first row slot 0 holds 300 of 1000 bytes before a used slot: 700 hole bytes. A slot
    // before a free one adds no holes, so the next rows depend on slot 2 and its 200 bytes. A data
    // file of 2600 reaches 600 into it and leaves 400; 3000 ends on the edge and counts as a full
    // slot, leaving 800; 2200 leaves none. In the last row slot 2 holds 150 of its first 200
    // bytes, so 50 are holes, and the end is 100 + 200 = 300.
    const Case cases[] = {
        {"a part-filled slot before a used one", {{5, 100, 300}, {2, 0, 1000}}, -1, 2000, 700, 2000},
        {"a part-filled slot before a free one; last slot, data file ends inside it", {{5, 0, 300}, {2, 0, 1000}, {7, 0, 200}}, 2, 2600, 400, 500},
        {"last slot, data file ends at a slot edge", {{5, 0, 300}, {2, 0, 1000}, {7, 0, 200}}, 2, 3000, 800, 500},
        {"last slot, data file ends where its bytes end", {{5, 0, 300}, {2, 0, 1000}, {7, 0, 200}}, 2, 2200, 0, 500},
        {"gaps inside a slot", {{4, 0, 100}, {1, 0, 1000}, {9, 0, 50}, {9, 100, 100}}, 1, 2200, 50, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string dataPath = dir.file("res.mdl");
        zvtest::writeFileBytes(dataPath, Bytes(static_cast<size_t>(c.dataFileSize), 0));
        MDLFileMeta meta;
        meta.SetBlockSize(1000);
        meta.SetMaxBlockCnt(3);
        meta.SetFileStorageType(kStorageBlockFile);
        // The order of the writes decides the slots, so the first entry lands in slot 0. The last
        // row writes block 9 twice and gets one slot with a gap in it.
        for (const auto& w : c.writes) ASSERT_GE(meta.AddBlockRange(std::get<0>(w), std::get<1>(w), std::get<2>(w)), 0);
        // Freed after all the writes; earlier, a later block could take the slot and no free one
        // would be left in the middle.
        if (c.freedBlock >= 0) ASSERT_GE(meta.DelBlock(c.freedBlock), 0);
        int64_t holes = 0;
        int64_t end = 0;
        ASSERT_EQ(meta.GetDiskStoInfo(dataPath, holes, end), 0);
        EXPECT_EQ(holes, c.holes);
        EXPECT_EQ(end, c.end);
    }
}

TEST(MDLFileMeta, MissingAndUnlinkedFiles) {
    TempDir dir;
    const std::string dataPath = dir.file("gone.mdl");
    auto stat = std::make_shared<MDLStorageStatistics>();
    MDLFileMeta meta(dataPath, "k");
    meta.setStorageStat(stat);
    EXPECT_FALSE(meta.LoadFromDisk(dataPath));
    EXPECT_EQ(stat->load_meta_cnt.load(), 0u) << "a missing file counts nothing";
    // A range is added to the same object after its failed load, which must still be able to save.
    meta.AddRange(0, 5);
    ASSERT_TRUE(meta.SaveToDisk());
    EXPECT_EQ(meta.UnLinkFile(), 0);
    EXPECT_FALSE(meta.SaveToDisk()) << "an unlinked meta is not written again";
    EXPECT_FALSE(zvtest::fileExists(dataPath + "nodeconf"));
}

TEST(MDLNodeFile, SymlinkedNodeFileIsNotFollowed) {
    TempDir dir;
    const std::string dataPath = dir.file("res.mdl");
    const std::string victim = dir.file("victim");
    zvtest::writeFileBytes(victim, Bytes(10, 'v'));
    // The link stands exactly where the node file would go, so following it would read or
    // overwrite the victim.
    ASSERT_EQ(symlink(victim.c_str(), (dataPath + "nodeconf").c_str()), 0);
    MDLFileReadWrite file(dataPath.c_str(), kKey, 0, 0, false, 0, 0);
    // Unlike a damaged node file, which lets the open succeed and start afresh, a link makes the
    // open itself fail.
    EXPECT_EQ(file.open_l(), -1);
    EXPECT_EQ(zvtest::readFileBytes(victim), Bytes(10, 'v'));

    MDLFileMeta meta(dataPath, kKey);
    // The meta gets a range so that there is something to save, and its writer must refuse the
    // link as well.
    meta.AddRange(0, 1);
    EXPECT_FALSE(meta.SaveToDisk());
    EXPECT_EQ(zvtest::readFileBytes(victim), Bytes(10, 'v'));
}

} // namespace
