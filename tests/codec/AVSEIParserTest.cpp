/*
 * Feeds the SEI parser hand-built H.264, HEVC and VVC units, plus real packets, and checks which
 * payloads come out and what the parse returns. A typical test builds units with the bstest
 * helpers, joins them with length prefixes or Annex-B start codes and runs them through the local
 * parse() helper into a Found, which owns the resulting list until the test ends. Other tests call
 * the buffer class, the packet overload and the parameter-set function directly. Checks on a
 * payload come after an assertion on the count, because Found reads elements without a range
 * check.
 */
#include "player/codec/AVSEIParser.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

extern "C" {
#include <libavcodec/packet.h>
}

#include "tests/codec/BitstreamTestUtil.h"

using ZBuffer = com::xq::zvm::AVBuffer;
using com::xq::zvm::player::AVSEIParser;
using com::xq::zvm::player::SEIBuffer;
using com::xq::zvm::player::get_spspps_info;
using bstest::Bytes;

namespace {

// What a parse returned, with every buffer given back at the end.
struct Found {
    std::list<ZBuffer*>* list = nullptr;
    bool result = false;
    // Releasing takes two steps because the list holds raw pointers: the buffers go back first,
    // then the list itself is deleted.
    ~Found() {
        if (!list) return;
        for (ZBuffer* b : *list) b->giveBack();
        delete list;
    }
    // A parse that leaves the list null counts as 0, so the count alone does not tell a missing
    // list from an empty one.
    size_t count() const { return list ? list->size() : 0; }
    // Walks the list from its start. A null list or an index past the end is not caught, so
    // callers assert on count() first.
    ZBuffer* at(size_t i) const {
        auto it = list->begin();
        std::advance(it, i);
        return *it;
    }
    // Copies the bytes out, so the result outlives the buffer. getSize() includes the terminating
    // zero the parser adds, hence withZero() in the expectations.
    Bytes data(size_t i) const {
        ZBuffer* b = at(i);
        return Bytes(b->getData(), b->getData() + b->getSize());
    }
    int64_t type(size_t i) const { return static_cast<int64_t>(at(i)->getInt64Value(1139, 0)); }
};

// The defaults stand for H.264, length-prefixed units, all SEI units collected and a pts of 40.
// Use a fresh Found for each call: its destructor releases just the list its pointer holds at that
// time.
void parse(Found& f, const Bytes& data, bool hevc = false, bool vvc = false, bool collectAll = true,
           bool annexB = false, int64_t pts = 40) {
    f.result = AVSEIParser::parse(data.data(), data.size(), pts, hevc, vvc, collectAll, annexB, &f.list);
}

// An H.264 unit has a one-byte header whose low five bits are the type; 0x06 gives type 6, SEI.
Bytes h264Sei(int type, const Bytes& payload) { return bstest::cat({{0x06}, bstest::seiMessage(type, payload)}); }
// An HEVC header has two bytes, with the type in bits 1 to 6 of the first: 39 << 1 is 0x4E for a
// prefix SEI, 40 << 1 is 0x50 for a suffix SEI.
Bytes hevcSei(int type, const Bytes& payload, uint8_t nalType = 39) {
    return bstest::cat({{static_cast<uint8_t>(nalType << 1), 0x01}, bstest::seiMessage(type, payload)});
}
// 0x65 & 0x1F is 5, an IDR slice, so the parser meets a unit that is not SEI.
const Bytes kSlice{0x65, 0x88, 0x84, 0x00, 0x21};

Bytes withZero(Bytes b) {
    b.push_back(0);
    return b;
}

TEST(SEIParser, PayloadTypesKept) {
    const Bytes payload = bstest::text("hello sei");
    struct Case {
        int type;
        bool kept;
    };
    // 515 is written FF FF 05, 256 FF 01.
    const Case cases[] = {{5, true}, {100, true}, {101, true}, {4, false}, {6, false}, {515, false}, {256, false}};
    // A type is a run of FF bytes, each worth 255, plus a last byte: 255 + 255 + 5 is 515. A
    // reader that looked at the last byte alone would take 515 for type 5 and keep it.
    for (const Case& c : cases) {
        Found f;
        parse(f, bstest::lengthPrefixed({h264Sei(c.type, payload)}));
        ASSERT_EQ(f.count(), c.kept ? 1u : 0u) << c.type;
        if (!c.kept) continue;
        EXPECT_EQ(f.type(0), c.type);
        EXPECT_EQ(f.at(0)->getInt64Value(67, 0), 40u);
        EXPECT_EQ(f.at(0)->getIntValue(98, -1), 17);
        EXPECT_EQ(f.at(0)->bufType(), 0);
        EXPECT_EQ(f.data(0), withZero(payload)); // the payload and one terminating zero
    }
    // An empty payload is skipped.
    Found empty;
    parse(empty, bstest::lengthPrefixed({h264Sei(5, {})}));
    EXPECT_EQ(empty.count(), 0u);
}

TEST(SEIParser, LongHeaderValues) {
    Bytes big(300, 0x5A); // size written FF 2D
    Found f;
    // 300 is 255 + 45, and 45 is 0x2D. The payload has no zero bytes, so there is nothing to
    // escape and the result must equal the input even without the ALGO mark.
    parse(f, bstest::lengthPrefixed({h264Sei(100, big)}));
    ASSERT_EQ(f.count(), 1u);
    EXPECT_EQ(f.data(0), withZero(big));

    // A header of nothing but FF bytes: no message.
    Found ff;
    // Each FF adds 255 to the type and asks for another byte, so the unit ends before the type is
    // complete and there is no size to read.
    parse(ff, bstest::lengthPrefixed({Bytes{0x06, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}));
    EXPECT_EQ(ff.count(), 0u);
}

TEST(SEIParser, AlgoPayloadsLoseEmulationPrevention) {
    const Bytes algo = bstest::cat({bstest::text("ALGO"), {0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x7F}});
    const Bytes other = bstest::cat({bstest::text("USER"), {0x00, 0x00, 0x01, 0x7F}});
    Found f;
    // Both messages have type 5, so the first four payload bytes decide. Inside the unit the ALGO
    // data is written 00 00 03 01 00 00 03 00 02 7F, and both inserted 03 bytes have to go again.
    parse(f, bstest::lengthPrefixed({h264Sei(5, algo), h264Sei(5, other)}));
    ASSERT_EQ(f.count(), 2u);
    EXPECT_EQ(f.data(0), withZero(algo)); // the escaped payload comes back whole
    // Other payloads keep their emulation-prevention bytes.
    EXPECT_EQ(f.data(1), withZero(bstest::cat({bstest::text("USER"), {0x00, 0x00, 0x03, 0x01, 0x7F}})));
}

TEST(SEIParser, RemoveEmulationPreventionBytes) {
    struct Case {
        Bytes in, out;
    };
    const Case cases[] = {
        {{0, 0, 3, 1}, {0, 0, 1}},
        {{0, 0, 3, 3, 0, 0, 3, 0}, {0, 0, 3, 0, 0, 0}},
        {{0, 0, 3, 4}, {0, 0, 3, 4}},       // xx above 3: kept
        {{0, 0, 3}, {0, 0, 3}},             // nothing after the 03
        {{0, 0, 0, 3, 2, 0, 3, 1}, {0, 0, 0, 2, 0, 3, 1}},
    };
    // An 03 goes when two zeros stand before it and a byte from 0 to 3 follows. In the second case
    // the first 03 is dropped and the one after it stays as data, since the zero run starts anew.
    // In the last case the later 0 3 1 stays whole because just one zero precedes its 03.
    for (const Case& c : cases) {
        SEIBuffer b(0, 5);
        // The qualified call goes past SEIBuffer's own fill(), which can do the removal itself, so
        // the next call alone is measured.
        b.ZBuffer::fill(c.in.data(), static_cast<int>(c.in.size()), 0);
        EXPECT_EQ(b.removeEmulationPreventionBytes(), static_cast<int>(c.out.size()));
        EXPECT_EQ(Bytes(b.getData(), b.getData() + b.getSize()), c.out);
    }
    // fill() does it for "ALGO" data only.
    const Bytes algo{'A', 'L', 'G', 'O', 0, 0, 3, 1};
    SEIBuffer a(0, 5);
    a.fill(algo.data(), 8, 0);
    // Eight bytes go in and the 03 between 00 00 and 01 is dropped, which leaves 7.
    EXPECT_EQ(a.getSize(), 7u);
    SEIBuffer shortAlgo(0, 5);
    shortAlgo.fill(algo.data(), 3, 0);
    EXPECT_EQ(shortAlgo.getSize(), 3u);
}

TEST(SEIParser, SeiOnlyResult) {
    const Bytes sei = h264Sei(5, bstest::text("payload-one"));
    const Bytes sei2 = h264Sei(100, bstest::text("payload-two"));
    struct Case {
        const char* name;
        Bytes data;
        bool collectAll;
        bool result;
        size_t count;
    };
    const Case cases[] = {
        {"one SEI unit", bstest::lengthPrefixed({sei}), true, true, 1},
        {"two SEI units", bstest::lengthPrefixed({sei, sei2}), true, true, 2},
        {"SEI then a picture", bstest::lengthPrefixed({sei, kSlice}), true, false, 1},
        {"first only, then a picture", bstest::lengthPrefixed({sei, kSlice}), false, false, 1},
        {"first only, ending the packet", bstest::lengthPrefixed({kSlice, sei}), false, true, 1},
        {"first only, two SEI units", bstest::lengthPrefixed({sei, sei2}), false, false, 1},
        {"a picture alone", bstest::lengthPrefixed({kSlice, kSlice}), true, false, 0},
    };
    // When collecting all, these cases return true if the packet held SEI units alone. When taking
    // the first only, the result tells whether the SEI unit taken ended the packet: a slice
    // followed by SEI gives true although a picture is there, and two SEI units give false because
    // the second was left over.
    for (const Case& c : cases) {
        Found f;
        parse(f, c.data, false, false, c.collectAll);
        EXPECT_EQ(f.result, c.result) << c.name;
        EXPECT_EQ(f.count(), c.count) << c.name;
    }
}

TEST(SEIParser, ElevenUnitsAtMost) {
    Bytes data;
    for (int i = 0; i < 12; ++i) {
        const Bytes unit = bstest::lengthPrefixed({h264Sei(5, bstest::text("unit " + std::to_string(i)))});
        data.insert(data.end(), unit.begin(), unit.end());
    }
    Found f;
    parse(f, data);
    // Units 0 to 10 are taken and the twelfth is left, so the result is false even though the
    // whole packet is SEI.
    ASSERT_EQ(f.count(), 11u);
    EXPECT_EQ(f.data(10), withZero(bstest::text("unit 10")));
    EXPECT_FALSE(f.result);
}

TEST(SEIParser, MessagesRunningPastTheirUnit) {
    // The size says 20 but the unit holds 6 payload bytes: skipped, nothing read beyond.
    const Bytes lying{0x06, 0x05, 20, 'A', 'L', 'G', 'O', 1, 2};
    Found f;
    // The walk steps by the unit's length prefix and not by the size the message claims, so a bad
    // message costs its own unit alone.
    parse(f, bstest::lengthPrefixed({lying, h264Sei(5, bstest::text("next"))}));
    ASSERT_EQ(f.count(), 1u);
    EXPECT_EQ(f.data(0), withZero(bstest::text("next")));

    // The payload fills the unit exactly: no byte is left for the terminator slot.
    const Bytes exact{0x06, 0x05, 0x03, 'a', 'b', 'c'};
    Found g;
    parse(g, bstest::lengthPrefixed({exact}));
    EXPECT_EQ(g.count(), 0u);

    // Zero and overlong unit lengths end the walk; what was found stays.
    Bytes zero = bstest::lengthPrefixed({h264Sei(5, bstest::text("kept"))});
    zero.insert(zero.end(), {0, 0, 0, 0, 0x06, 0x05, 0x01});
    Found z;
    parse(z, zero);
    EXPECT_EQ(z.count(), 1u);
    Bytes huge = bstest::lengthPrefixed({h264Sei(5, bstest::text("kept"))});
    huge.insert(huge.end(), {0xFF, 0xFF, 0xFF, 0xF0, 0x06, 0x05, 0x01, 0x41, 0x80});
    // 0xFFFFFFF0 is -16 as a signed 32-bit value, and added to a 32-bit offset it would wrap round
    // to an earlier one. The walk must end here and still hand over the message found before it.
    Found h;
    parse(h, huge);
    EXPECT_EQ(h.count(), 1u);
}

TEST(SEIParser, HevcAndVvcUnits) {
    const Bytes payload = bstest::text("hevc-data");
    Found prefix, suffix, h264Type;
    parse(prefix, bstest::lengthPrefixed({hevcSei(5, payload, 39)}), true);
    parse(suffix, bstest::lengthPrefixed({hevcSei(100, payload, 40)}), true);
    // 39 << 1 is 0x4E, whose low five bits are 14 and not the 6 of an H.264 SEI unit.
    parse(h264Type, bstest::lengthPrefixed({hevcSei(5, payload, 39)}), false); // read as H.264: type 14
    ASSERT_EQ(prefix.count(), 1u);
    EXPECT_EQ(prefix.data(0), withZero(payload));
    EXPECT_EQ(suffix.count(), 1u);
    EXPECT_EQ(h264Type.count(), 0u);

    // VVC: the type is in the second header byte.
    const Bytes vvc = bstest::cat({{0x00, static_cast<uint8_t>(23 << 3 | 1)}, bstest::seiMessage(101, payload)});
    // 23 << 3 | 1 is 0xB9: the upper five bits are type 23, a VVC prefix SEI, and the low three
    // bits are the temporal id plus one.
    Found v;
    parse(v, bstest::lengthPrefixed({vvc}), false, true);
    ASSERT_EQ(v.count(), 1u);
    EXPECT_EQ(v.type(0), 101);
}

TEST(SEIParser, AnnexBForm) {
    const Bytes sei = h264Sei(5, bstest::cat({bstest::text("ALGO"), {0, 0, 1, 2}}));
    const Bytes sei2 = h264Sei(100, bstest::text("second"));
    for (bool shortCodes : {false, true}) {
        Found f;
        // The ALGO payload holds 00 00 01, which unescaped would pass for a start code and split
        // the unit. The slice at the end makes the result false.
        parse(f, bstest::annexB({sei, sei2, kSlice}, shortCodes), false, false, true, true);
        ASSERT_EQ(f.count(), 2u);
        EXPECT_EQ(f.data(0), withZero(bstest::cat({bstest::text("ALGO"), {0, 0, 1, 2}})));
        EXPECT_FALSE(f.result);
        Found only;
        parse(only, bstest::annexB({sei, sei2}, shortCodes), false, false, true, true);
        EXPECT_TRUE(only.result);
    }
    // Many short start codes (each grows the converted copy by a byte).
    Bytes many;
    for (int i = 0; i < 200; ++i) {
        const Bytes u = bstest::annexB({Bytes{0x09, 0xF0}}, true);
        many.insert(many.end(), u.begin(), u.end());
    }
    Found m;
    // With a three-byte code a unit here takes 5 bytes, and 6 once a four-byte length replaces the
    // code, so 200 units turn 1000 bytes into 1200.
    parse(m, many, false, false, true, true);
    EXPECT_EQ(m.count(), 0u);

    // No start code at the front: nothing, and *out left as it was.
    std::list<ZBuffer*> mine;
    std::list<ZBuffer*>* out = &mine;
    const Bytes noCode = bstest::cat({{0x06}, h264Sei(5, bstest::text("x"))});
    // The out pointer leads to a list on the stack, so Found is not used here: its destructor
    // would delete that list.
    EXPECT_FALSE(AVSEIParser::parse(noCode.data(), noCode.size(), 0, false, false, true, true, &out));
    EXPECT_EQ(out, &mine);
}

TEST(SEIParser, PacketForm) {
    EXPECT_FALSE(AVSEIParser::parse(static_cast<ZBuffer*>(nullptr), nullptr, false, true, false, false));
    const Bytes data = bstest::lengthPrefixed({h264Sei(5, bstest::text("from a packet"))});
    ZBuffer packet(com::xq::zvm::kBufferPacket);
    packet.fill(data.data(), static_cast<int>(data.size()), 0);
    Found f;
    f.result = AVSEIParser::parse(&packet, &f.list, false, true, false, false);
    EXPECT_TRUE(f.result);
    ASSERT_EQ(f.count(), 1u);
    // Short data.
    Found s;
    const Bytes tiny{0, 0, 0, 1};
    // Four bytes hold a length prefix and no unit, and the caller's pointer stays null instead of
    // receiving an empty list.
    EXPECT_FALSE(AVSEIParser::parseInner(const_cast<uint8_t*>(tiny.data()), 4, 0, &s.list, false, true, false));
    EXPECT_EQ(s.list, nullptr);
}

// A packet buffer carrying an FFmpeg packet under pointer key 79.
class CarriedPacket : public ZBuffer {
public:
    CarriedPacket() : ZBuffer(com::xq::zvm::kBufferPacket), pkt(av_packet_alloc()) {}
    // The packet owns the side data added to it, so freeing the packet releases both.
    ~CarriedPacket() override { av_packet_free(&pkt); }
    long getPtrValue(int key) const override { return key == 79 ? reinterpret_cast<long>(pkt) : 0; }
    unsigned long long getInt64Value(int key, unsigned long long def) const override { return key == 67 ? 1234 : def; }
    void addSideData(const Bytes& b) {
        uint8_t* side = av_packet_new_side_data(pkt, AV_PKT_DATA_NEW_EXTRADATA, b.size());
        std::memcpy(side, b.data(), b.size());
    }
    AVPacket* pkt;
};

TEST(SEIParser, ParameterSetsAsText) {
    CarriedPacket withSets;
    withSets.addSideData({0x00, 0x00, 0x00, 0x01, 0x67, 0xab, 0x0f});
    ZBuffer* control = get_spspps_info(&withSets);
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(control->getIntValue(98, -1), 43);
    EXPECT_EQ(control->getInt64Value(67, 0), 1234u);
    // Each byte becomes two upper-case hex digits: 0xab turns into AB, and 0x0f keeps its leading
    // zero as 0F. Seven bytes give 14 digits, and the terminating zero makes the size 15.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(control->getData())), "0000000167AB0F");
    EXPECT_EQ(control->getSize(), 15u);
    control->giveBack();

    CarriedPacket six;
    six.addSideData({1, 2, 3, 4, 5, 6});
    // Six bytes give no control while the seven above did, so the lower limit lies between them.
    EXPECT_EQ(get_spspps_info(&six), nullptr);
    CarriedPacket none;
    EXPECT_EQ(get_spspps_info(&none), nullptr);
    ZBuffer plain(com::xq::zvm::kBufferPacket);
    EXPECT_EQ(get_spspps_info(&plain), nullptr);
    EXPECT_EQ(get_spspps_info(nullptr), nullptr);
}

// x264's own user-data SEI in the first picture of a stream, length-prefixed
// and Annex-B. The bitstream filter appended its "ALGO" message to that same
// unit: only the first message of a unit is looked at.
TEST(SEIParserMedia, EncoderUserData) {
    const bstest::Stream mp4 = bstest::readStream("bs-h264-sei.mp4", 3);
    const bstest::Stream raw = bstest::readStream("bs-h264-sei.h264", 3);
    ASSERT_TRUE(mp4.ok);
    ASSERT_TRUE(raw.ok);
    ASSERT_FALSE(mp4.packets.empty());
    ASSERT_FALSE(raw.packets.empty());
    Found lp, ab;
    parse(lp, mp4.packets[0]);
    parse(ab, raw.packets[0], false, false, true, true);
    ASSERT_EQ(lp.count(), 1u);
    EXPECT_FALSE(lp.result);
    EXPECT_EQ(lp.type(0), 5);
    const Bytes x264 = lp.data(0);
    ASSERT_EQ(x264.size(), 680u + 1u);
    // A type 5 payload starts with a 16-byte UUID, so the encoder's text begins at offset 16.
    EXPECT_EQ(std::string(x264.begin() + 16, x264.begin() + 20), "x264");
    EXPECT_EQ(x264.back(), 0);
    ASSERT_EQ(ab.count(), 1u);
    EXPECT_EQ(ab.data(0), x264);
    const std::string whole(mp4.packets[0].begin(), mp4.packets[0].end());
    EXPECT_NE(whole.find("ALGO"), std::string::npos); // present, but second in its unit

    // Later pictures carry no SEI.
    Found later;
    parse(later, mp4.packets[1]);
    EXPECT_EQ(later.count(), 0u);
    EXPECT_FALSE(later.result);
}

} // namespace
