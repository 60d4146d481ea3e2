// Seeded random mutations of real parameter sets, records and SEI packets
// through every parser and converter; the sanitizers watch the reads and
// writes, the checks below the results.
#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "player/codec/AVSEIParser.h"
#include "player/codec/NALConvert.h"
#include "player/codec/NALParser.h"
#include "player/codec/VideoBitDepth.h"
#include "tests/codec/BitstreamTestUtil.h"

using namespace com::xq::zvm::utils;
using ZBuffer = com::xq::zvm::AVBuffer;
using com::xq::zvm::player::AVSEIParser;
using bstest::Bytes;

namespace {

// Works on a copy and applies one to four edits in a row, each seeing the result of the one
// before. A cut can leave the buffer empty midway, so each case checks the size before taking a
// modulo by it.
Bytes mutate(const Bytes& in, std::mt19937& rng) {
    Bytes b = in;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
        switch (rng() % 7) {
        case 0: // flip a bit
            if (!b.empty()) b[rng() % b.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
            break;
        case 1: // a random byte
            if (!b.empty()) b[rng() % b.size()] = static_cast<uint8_t>(rng());
            break;
        case 2: // cut
            if (!b.empty()) b.resize(rng() % b.size());
            break;
        case 3: // a start code or an escape somewhere
            if (!b.empty()) {
                const size_t at = rng() % b.size();
                const Bytes ins = (rng() % 2) ? Bytes{0, 0, 1} : Bytes{0, 0, 3};
                b.insert(b.begin() + static_cast<long>(at), ins.begin(), ins.end());
            }
            break;
        case 4: // huge or top-bit lengths
            // At least four bytes are needed so that size - 3 is not zero. With exactly four bytes
            // only index 0 can be chosen, and at least three bytes always follow the changed one.
            if (b.size() >= 4) {
                const size_t at = rng() % (b.size() - 3);
                const uint8_t v = (rng() % 2) ? 0xFF : 0x80;
                b[at] = v;
            }
            break;
        case 5: // an FF run
            if (!b.empty()) {
                const size_t at = rng() % b.size();
                b.insert(b.begin() + static_cast<long>(at), rng() % 40, 0xFF);
            }
            break;
        default: // zero a stretch
            if (!b.empty()) {
                const size_t at = rng() % b.size();
                // Zero to seven bytes, clamped to what remains after the start so the fill cannot
                // run past the end.
                const size_t n = std::min<size_t>(b.size() - at, rng() % 8);
                std::fill(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n), 0);
            }
            break;
        }
    }
    return b;
}

// The buffers go back through giveBack while the list itself is deleted, so both calls are needed.
// A null list, which the parser can leave behind, is accepted.
void freeList(std::list<ZBuffer*>* list) {
    if (!list) return;
    for (ZBuffer* b : *list) b->giveBack();
    delete list;
}

// Runs everything over one input; checks what the results promise.
void exercise(const Bytes& data) {
    // Empty input is passed as a null pointer with length 0, so every parser also meets that
    // combination.
    const uint8_t* d = data.empty() ? nullptr : data.data();
    Bytes storage = data; // some callers take a mutable pointer
    const int len = static_cast<int>(data.size());

    h264_sps_info h{};
    parse_h264_sps_info(d, len, &h);
    int w = 0, ht = 0, a = 0, b = 0, c = 0;
    if (get_resolution_from_h264_sps(d, len, &w, &ht)) {
        EXPECT_GT(w, 0);
        EXPECT_GT(ht, 0);
    }
    // The results are ignored on purpose here; the call is made for the memory accesses it
    // performs.
    validate_avcC_spc(d, len, &a, &b, &c);
    pexa_vc1_sps_info p{};
    if (parser_pexa_vc1_sps_info2(d, len, &p)) {
        EXPECT_GE(p.bit_depth_minus8, 0);
        if (get_encoded_video_pic_size(&p, &w, &ht)) {
            EXPECT_GT(w, 0);
        }
    }
    parse_pexa_vc1_sps(d, len, &w, &ht);
    for (bool hevc : {false, true}) {
        for (bool annexB : {false, true}) {
            // Both start at -1, so an offset that is still negative afterwards means nothing was
            // reported and the range checks are skipped.
            int offset = -1, size = -1;
            findSpsInfo(d, len, hevc, &offset, &size, annexB);
            if (offset >= 0) {
                // The sum is taken in 64 bits: an offset near the int limit plus a size would
                // otherwise overflow and could pass the check.
                EXPECT_LE(static_cast<int64_t>(offset) + size, len);
                EXPECT_GE(size, 0);
            }
        }
        bool annexB = false;
        com::xq::zvm::player::spsBitDepth(d, len, hevc ? 1 : 0, &annexB, nullptr);
    }
    checkSkipForHVCC(d, len);
    uint8_t* payload = nullptr;
    int payloadSize = 0;
    if (find_ambient_h265_hdr(d, len, &payload, &payloadSize)) {
        EXPECT_LE(payloadSize, len);
        // The payload is handed over as a new[] array on success, so it has to be freed here or
        // the leak check would fire.
        delete[] payload;
    }

    for (bool isH264 : {false, true}) {
        uint8_t* out = nullptr;
        int outLen = 0;
        if (convertAnnexbExtradataToAvcc(d, len, &out, &outLen, isH264) == 0) {
            EXPECT_TRUE(out[0] == 1);
            delete[] out;
        }
        // The pointer was freed above when the first conversion succeeded. Clearing it keeps a
        // stale address from reaching the second converter.
        out = nullptr;
        if (convertExtradataToAvcc(d, len, &out, &outLen, isH264) == 0) {
            // The result must be the input plus a fixed overhead: 40 input bytes may give 43 or
            // 66, nothing else.
            EXPECT_TRUE(outLen == len + 3 || outLen == len + 26);
            delete[] out;
        }
    }
    uint8_t* out = nullptr;
    int outLen = 0;
    if (convertAnnexbPacketToAvcc(d, len, &out, &outLen) == 0) {
        EXPECT_GE(outLen, len);
        delete[] out;
    }
    uint8_t *s1 = nullptr, *p1 = nullptr, *v1 = nullptr, *e1 = nullptr;
    int l1 = 0, l2 = 0, l3 = 0, l4 = 0;
    getH264SpsPps(d, len, &s1, &l1, &p1, &l2);
    delete[] s1;
    delete[] p1;
    // Both arrays are already freed. If the next call left either pointer untouched, the deletes
    // below would free it a second time.
    s1 = p1 = nullptr;
    getHevcSpsPps(d, len, &s1, &l1, &p1, &l2, &v1, &l3, &e1, &l4, true);
    delete[] s1;
    delete[] p1;
    delete[] v1;
    delete[] e1;

    // The low four bits select the four switches, so 0 to 15 covers each combination; 5, for
    // example, sets the first and the third.
    for (int flags = 0; flags < 16; ++flags) {
        std::list<ZBuffer*>* list = nullptr;
        AVSEIParser::parse(d, data.size(), 0, (flags & 1) != 0, (flags & 2) != 0, (flags & 4) != 0, (flags & 8) != 0, &list);
        if (list) {
            EXPECT_LE(list->size(), 11u);
            for (ZBuffer* buf : *list) {
                // Has to be fatal: with a size of 0 the index size - 1 on the next line would wrap
                // around to a huge value.
                ASSERT_GT(buf->getSize(), 0u);
                EXPECT_EQ(buf->getData()[buf->getSize() - 1], 0);
            }
        }
        freeList(list);
    }
    // parseInner is called only with five bytes or more; shorter inputs reach the SEI code through
    // parse alone. It takes a mutable pointer, hence the copy.
    if (len >= 5) {
        std::list<ZBuffer*>* list = nullptr;
        AVSEIParser::parseInner(storage.data(), len, 0, &list, false, true, false);
        freeList(list);
    }
}

// Files that cannot be read are skipped, and packets are cut to 2000 bytes to keep the many runs
// per seed cheap. With every file present this gives up to 21 seeds: 12 from the MP4 files, 6 from
// the raw streams and 3 built in memory.
std::vector<Bytes> seeds() {
    std::vector<Bytes> out;
    for (const char* file : {"bs-h264-high.mp4", "bs-h264-interlaced.mp4", "bs-hevc-main10.mp4", "bs-h264-sei.mp4"}) {
        const bstest::Stream s = bstest::readStream(file, 2);
        if (!s.ok) continue;
        out.push_back(s.extradata);
        for (const Bytes& p : s.packets) out.emplace_back(p.begin(), p.begin() + std::min<size_t>(p.size(), 2000));
    }
    for (const char* file : {"bs-h264-main.h264", "bs-hevc-main.hevc", "bs-h264-sei.h264"}) {
        const bstest::Stream s = bstest::readStream(file, 1);
        if (!s.ok) continue;
        out.push_back(s.extradata);
        out.emplace_back(s.packets[0].begin(), s.packets[0].begin() + std::min<size_t>(s.packets[0].size(), 2000));
    }
    // Bare SPS units and SEI packets.
    bstest::H264Sps cyc;
    cyc.pocType = 1;
    cyc.pocCycle = 4;
    // The builder writes the scaling lists for high profiles only, so without this profile the
    // flag below would have no effect.
    cyc.profile = 100;
    cyc.scalingMatrix = true;
    out.push_back(bstest::h264Sps(cyc));
    bstest::HevcSps layers;
    layers.maxSubLayersMinus1 = 3;
    // Four entries for maxSubLayersMinus1 = 3, one per sub-layer, as the ordering info flag is set
    // by default.
    layers.reorder = {1, 2, 3, 4};
    layers.window = true;
    layers.winRight = 2;
    out.push_back(bstest::hevcSps(layers));
    Bytes seiPacket;
    // Twelve units, one more than the eleven buffers that exercise accepts in a list, so the limit
    // itself is put to the test.
    for (int i = 0; i < 12; ++i) {
        const Bytes u = bstest::lengthPrefixed(
            {bstest::cat({{0x06}, bstest::seiMessage(5, bstest::text("ALGO\x00\x00\x01 payload"))})});
        seiPacket.insert(seiPacket.end(), u.begin(), u.end());
    }
    out.push_back(seiPacket);
    return out;
}

TEST(BitstreamFuzz, SeededMutationsStayInBounds) {
    const std::vector<Bytes> inputs = seeds();
    // Only three seeds exist without the media files, so this fails when too many of them are
    // missing instead of passing on almost no input.
    ASSERT_GE(inputs.size(), 10u);
    // The seed is fixed and mt19937 is fully specified, so a failure repeats on the next run. The
    // generator is shared by all inputs: adding or reordering seeds changes the mutations of those
    // that follow.
    std::mt19937 rng(20240611);
    for (const Bytes& seed : inputs) {
        exercise(seed);
        // Each round starts again from the untouched seed, so damage does not pile up and inputs
        // stay close enough to valid to get deep into the parsers.
        for (int i = 0; i < 300; ++i) exercise(mutate(seed, rng));
    }
}

} // namespace
