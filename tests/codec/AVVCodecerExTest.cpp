/*
 * Checks the codecer template that takes SEI messages and parameter sets out of a packet, hands
 * them to the parent module and then passes the packet to the codecer it is built on. The fakes
 * for the parent and for the inner codecer write into one shared log, so a test can compare the
 * exact order of control buffers and decodes. Options are integer keys the wrapper asks the parent
 * for; some are read at open and others on each write, so tests set them before open() unless that
 * difference is what they check. The last tests run real H.264 streams, one of them through the
 * FFmpeg codecer.
 */
#include "player/codec/AVVCodecerEx.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/packet.h>
}

#include "core/zvm/AVCodecer.h"
#include "core/zvm/Light.h"
#include "player/codec/FFVCodecer.h"
#include "tests/codec/BitstreamTestUtil.h"
#include "tests/codec/CodecTestUtil.h"

using namespace com::xq::zvm;
using ZBuffer = com::xq::zvm::AVBuffer;
using com::xq::zvm::player::AVVCodecerEx;
using bstest::Bytes;

namespace {

// A compressed packet: keys 907 and 96 settable, 64-bit pts under 67 and an
// FFmpeg packet (for side data) under pointer 79.
class Packet : public ZBuffer {
public:
    Packet(const Bytes& data, int64_t pts) : ZBuffer(kBufferPacket), mPts(pts), mPacket(av_packet_alloc()) {
        fill(data.data(), static_cast<int>(data.size()), 0);
    }
    ~Packet() override { av_packet_free(&mPacket); }
    // Keeps whatever key is written, so the mark the wrapper sets under 907 stays on the packet
    // and can be read back by a test or by a second codecer.
    int setIntValue(int key, int value) override {
        mInts[key] = value;
        return 0;
    }
    int getIntValue(int key, int def) const override {
        auto it = mInts.find(key);
        return it == mInts.end() ? def : it->second;
    }
    // The pts is stored signed and travels as an unsigned value; readers cast it back to int64_t.
    unsigned long long getInt64Value(int key, unsigned long long def) const override {
        return key == 67 ? static_cast<unsigned long long>(mPts) : def;
    }
    long getPtrValue(int key) const override { return key == 79 ? reinterpret_cast<long>(mPacket) : 0; }
    void addParameterSets(const Bytes& b) {
        uint8_t* side = av_packet_new_side_data(mPacket, AV_PKT_DATA_NEW_EXTRADATA, b.size());
        std::memcpy(side, b.data(), b.size());
    }

private:
    int64_t mPts;
    AVPacket* mPacket;
    std::map<int, int> mInts;
};

// The decoder module as the wrapper sees it: answers the keys a test sets
// and takes every buffer written into it, recording it in a shared log.
class Target : public AVSource {
public:
    // The log is borrowed and has to outlive this object.
    explicit Target(std::vector<std::string>* log) : AVSource(2, 0, 0, nullptr), mLog(log) {}
    ~Target() override {
        // Buffers stay alive until the target goes, so a test can still read the data of taken[0]
        // after the write.
        for (ZBuffer* b : taken) b->giveBack();
    }
    // A key no test has set falls back to the wrapper's own default, which is how the tests
    // without options exercise the default behaviour.
    int getIntValue(int key, int def) const override {
        auto it = ints.find(valueKey(key));
        return it == ints.end() ? def : it->second;
    }
    // Takes over the buffer: it is kept in the list and given back in the destructor, never here.
    int write(ZBuffer* buffer) override {
        const int code = buffer->getIntValue(98, -1);
        std::string entry = "ctl" + std::to_string(code);
        // For code 17 the entry also holds the payload text and the pts, as in ctl17:first@80.
        // Reading the data as a C string relies on the terminating zero the parser puts behind the
        // payload. Other codes are logged by number alone, as in ctl43.
        if (code == 17) {
            entry += ":" + std::string(reinterpret_cast<const char*>(buffer->getData())) + "@" +
                     std::to_string(static_cast<int64_t>(buffer->getInt64Value(67, 0)));
        }
        mLog->push_back(entry);
        taken.push_back(buffer);
        return 0;
    }
    std::vector<ZBuffer*> taken;
    std::map<int, int> ints;

private:
    std::vector<std::string>* mLog;
};

// A codecer that records what reaches it.
class FakeCodecer : public AVCodecer {
public:
    explicit FakeCodecer(std::vector<std::string>* log) : AVCodecer(2, 3, 0), mLog(log) {}
    int open() override {
        ++opens;
        return AVCodecer::open();
    }
    int write(ZBuffer* buffer) override {
        // The digit is the buffer type: 3 for a packet and 0 for a control. A null buffer is the
        // end of input and has no type to ask for. The buffer is not given back, since the tests
        // own their packets.
        mLog->push_back(buffer ? "decode" + std::to_string(buffer->bufType()) : "decode-eos");
        return 0;
    }
    void flush() override {}
    int opens = 0;

private:
    std::vector<std::string>* mLog;
};

Bytes seiUnit(const std::string& text, int type = 5) {
    return bstest::cat({{0x06}, bstest::seiMessage(type, bstest::text(text))});
}
const Bytes kSlice{0x65, 0x88, 0x84, 0x00, 0x21};

struct Fixture {
    // The order of the members matters: the codecer is destroyed first, then the target, then the
    // log both of them point to.
    std::vector<std::string> log;
    Target target{&log};
    Light<AVVCodecerEx<FakeCodecer>> codec{new AVVCodecerEx<FakeCodecer>(&log)};
    Fixture() { codec->addSource(&target); }
    int write(ZBuffer* b) { return codec->write(b); }
    // Swaps the entries out, so a check sees just what was logged since the last one, while the
    // log object keeps the address the fakes hold.
    std::vector<std::string> take() {
        std::vector<std::string> out;
        out.swap(log);
        return out;
    }
};

using Log = std::vector<std::string>;

TEST(CodecSeiWrapper, SeiReachesTheTargetBeforeTheDecode) {
    Fixture f;
    f.target.ints[25111] = 1;
    ASSERT_EQ(f.codec->open(), 0);
    EXPECT_EQ(f.codec->opens, 1);
    Packet p(bstest::lengthPrefixed({seiUnit("first"), seiUnit("second", 100), kSlice}), 80);
    EXPECT_EQ(f.write(&p), 0);
    // Both messages carry the packet's pts of 80 and stand before the decode, so the parent knows
    // the SEI by the time the picture is decoded.
    EXPECT_EQ(f.take(), (Log{"ctl17:first@80", "ctl17:second@80", "decode3"}));

    // Without collect-all, the first message only.
    Fixture g;
    g.codec->open();
    Packet q(bstest::lengthPrefixed({seiUnit("first"), seiUnit("second", 100), kSlice}), 120);
    // Key 25111 is not set here, so the second SEI unit is left alone.
    g.write(&q);
    EXPECT_EQ(g.take(), (Log{"ctl17:first@120", "decode3"}));

    // Control buffers and the end of input go straight to the codecer.
    AVCtlPack0 control(kCtlFlushCodec);
    g.write(&control);
    g.write(nullptr);
    EXPECT_EQ(g.take(), (Log{"decode0", "decode-eos"}));
}

TEST(CodecSeiWrapper, ParseOnceMarksThePacket) {
    for (int once : {0, 1}) {
        Fixture f;
        f.target.ints[25112] = once;
        f.codec->open();
        Packet p(bstest::lengthPrefixed({seiUnit("only"), kSlice}), 40);
        f.write(&p);
        // The mark sits on the packet and not in the codecer, so any wrapper that gets the same
        // packet later skips the parse. The packet itself is still decoded both times.
        f.write(&p); // written again, e.g. into a second codecer
        const Log parsedTwice{"ctl17:only@40", "decode3", "ctl17:only@40", "decode3"};
        const Log parsedOnce{"ctl17:only@40", "decode3", "decode3"};
        EXPECT_EQ(f.take(), once ? parsedOnce : parsedTwice);
        EXPECT_EQ(p.getIntValue(907, 0), once);
    }
    // A packet marked before is not parsed.
    Fixture f;
    f.codec->open();
    Packet marked(bstest::lengthPrefixed({seiUnit("only"), kSlice}), 40);
    marked.setIntValue(907, 1);
    // Key 25112 is not set in this fixture: the mark is honoured even when the option that sets it
    // is off.
    f.write(&marked);
    EXPECT_EQ(f.take(), (Log{"decode3"}));
}

TEST(CodecSeiWrapper, SeiOnlyPacketsAndMode2) {
    Fixture f;
    f.target.ints[25113] = 1;
    f.codec->open();
    Packet seiOnly(bstest::lengthPrefixed({seiUnit("alone")}), 0);
    Packet withPicture(bstest::lengthPrefixed({seiUnit("with"), kSlice}), 40);
    // With key 25113 on, a packet that holds nothing but SEI is not passed on, yet the write still
    // returns 0. The packet with a picture is decoded as usual.
    EXPECT_EQ(f.write(&seiOnly), 0);
    EXPECT_EQ(f.write(&withPicture), 0);
    EXPECT_EQ(f.take(), (Log{"ctl17:alone@0", "ctl17:with@40", "decode3"}));

    f.target.ints[25113] = 0; // read on every write
    Packet again(bstest::lengthPrefixed({seiUnit("alone")}), 80);
    f.write(&again);
    EXPECT_EQ(f.take(), (Log{"ctl17:alone@80", "decode3"}));

    // Mode 2 (read at open): SEI only, nothing decoded, not even controls.
    Fixture m;
    m.target.ints[25017] = 2;
    m.codec->open();
    Packet p(bstest::lengthPrefixed({seiUnit("mode two"), kSlice}), 160);
    AVCtlPack0 control(kCtlFlushCodec);
    EXPECT_EQ(m.write(&p), 0);
    EXPECT_EQ(m.write(&control), 0);
    EXPECT_EQ(m.write(nullptr), 0);
    EXPECT_EQ(m.take(), (Log{"ctl17:mode two@160"}));
    // The change has no effect on the next write, because the mode was stored at open; the second
    // open() then picks up 0 and controls are passed on again.
    m.target.ints[25017] = 0; // not seen until the next open
    m.write(&control);
    EXPECT_TRUE(m.take().empty());
    m.codec->open();
    m.write(&control);
    EXPECT_EQ(m.take(), (Log{"decode0"}));
}

TEST(CodecSeiWrapper, ParameterSetControl) {
    const Bytes sets{0x00, 0x00, 0x00, 0x01, 0x67, 0x42, 0xC0, 0x1E};
    for (int key25202 : {0, 1}) {
        Fixture f;
        f.target.ints[25202] = key25202;
        f.codec->open();
        Packet p(bstest::lengthPrefixed({kSlice}), 40);
        p.addParameterSets(sets);
        f.write(&p);
        // The packet has no SEI, so the control with code 43 can come from the side data alone. A
        // nonzero key 25202 switches it off and leaves the decode as it was.
        EXPECT_EQ(f.take(), key25202 ? Log{"decode3"} : (Log{"ctl43", "decode3"}));
        if (!key25202) {
            // The eight bytes of side data appear as 16 hex digits.
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(f.target.taken[0]->getData())), "000000016742C01E");
        }
    }
}

TEST(CodecSeiWrapper, CodecFlagsAndAnnexB) {
    const Bytes hevcSei = bstest::cat({{39 << 1, 0x01}, bstest::seiMessage(5, bstest::text("hevc"))});
    Fixture f;
    f.codec->setCodecId(1);
    f.codec->open();
    Packet h(bstest::lengthPrefixed({hevcSei}), 40);
    // Codec id 1 makes the units be read as HEVC, where 39 is the prefix SEI type. The packet is
    // SEI only but is decoded all the same, since key 25113 is not set.
    f.write(&h);
    EXPECT_EQ(f.take(), (Log{"ctl17:hevc@40", "decode3"}));

    // The Annex-B flag follows key 905 on every write.
    Fixture a;
    a.codec->open();
    const Bytes annexB = bstest::annexB({seiUnit("annex b"), kSlice}, true);
    Packet first(annexB, 40), second(annexB, 80);
    // Key 905 is still unset, so the start codes are read as unit lengths and no SEI is found: a
    // leading 00 00 01 06 would be a length of 262, past the end of this packet.
    a.write(&first);
    a.target.ints[905] = 1;
    a.write(&second);
    EXPECT_EQ(a.take(), (Log{"decode3", "ctl17:annex b@80", "decode3"}));
}

TEST(CodecSeiWrapper, WithoutTargetBuffersAreGivenBack) {
    std::vector<std::string> log;
    Light<AVVCodecerEx<FakeCodecer>> codec{new AVVCodecerEx<FakeCodecer>(&log)};
    codec->open();
    Packet p(bstest::lengthPrefixed({seiUnit("nobody"), kSlice}), 40);
    // Ten bytes are enough side data for a parameter-set control, so both kinds of buffer are made
    // and neither has a taker.
    p.addParameterSets(Bytes(10, 0x11));
    EXPECT_EQ(codec->write(&p), 0);
    EXPECT_EQ(log, (Log{"decode3"})); // the SEI and parameter-set buffers went back (the leak check sees it)
}

// An MP4's pictures, each given an SEI unit by the test, written in decode
// order with parse-once into two codecers as a decoder with a second
// codecer does, in mode 2: every payload reaches the target once, carrying
// its packet's pts (the encoder's own SEI in the first picture comes after
// ours: without collect-all it is not taken).
TEST(CodecSeiWrapperMedia, EveryPictureSeiOnce) {
    const bstest::Stream stream = bstest::readStream("bs-h264-main.mp4");
    ASSERT_TRUE(stream.ok);
    ASSERT_EQ(stream.packets.size(), 25u);
    std::vector<std::string> log;
    Target target(&log);
    target.ints[25017] = 2;
    target.ints[25112] = 1;
    Light<AVVCodecerEx<FakeCodecer>> main{new AVVCodecerEx<FakeCodecer>(&log)};
    Light<AVVCodecerEx<FakeCodecer>> second{new AVVCodecerEx<FakeCodecer>(&log)};
    // The source goes in before open(), because mode 2 is read from it there.
    for (auto* c : {main.get(), second.get()}) {
        c->addSource(&target);
        c->open();
    }
    Log expected;
    for (size_t i = 0; i < stream.packets.size(); ++i) {
        const std::string text = "ALGO frame " + std::to_string(i);
        Bytes data = bstest::lengthPrefixed({seiUnit(text)});
        data.insert(data.end(), stream.packets[i].begin(), stream.packets[i].end());
        Packet p(data, stream.pts[i]);
        EXPECT_EQ(main->write(&p), 0);
        // The first codecer has marked the packet under key 907 by now, so this write adds nothing
        // to the log.
        EXPECT_EQ(second->write(&p), 0);
        expected.push_back("ctl17:" + text + "@" + std::to_string(stream.pts[i]));
    }
    // Comparing the whole log also proves that no picture was decoded and that no payload came
    // twice.
    EXPECT_EQ(log, expected);
}

// Over the FFmpeg video codecer: the same pictures with an SEI unit in front
// of each, the SEI in decode order with each packet's pts; mode 2 decodes
// nothing.
class SeiDecoderParent : public zvtest::CodecParent {
public:
    ~SeiDecoderParent() override {
        for (ZBuffer* b : taken) b->giveBack();
    }
    int write(ZBuffer* buffer) override {
        // Collects the text of SEI controls, but keeps other buffers too, since whatever is
        // written here has to be given back in the destructor.
        if (buffer->getIntValue(98, -1) == 17) {
            sei.push_back(std::string(reinterpret_cast<const char*>(buffer->getData())) + "@" +
                          std::to_string(static_cast<int64_t>(buffer->getInt64Value(67, 0))));
        }
        taken.push_back(buffer);
        return 0;
    }
    std::vector<std::string> sei;
    std::vector<ZBuffer*> taken;
};

TEST(CodecSeiWrapperFFmpeg, DecodesThePicturesAndHandsOnTheSei) {
    ZV_REQUIRE_MEDIA("codec-h264-bframes.mp4");
    ZV_REQUIRE_MEDIA("codec-h264-bframes.framemd5");
    // Both modes must deliver the same SEI list; what differs is whether pictures come out.
    for (int mode : {0, 2}) {
        SCOPED_TRACE(mode);
        SeiDecoderParent parent;
        parent.setInt(171, 4);
        parent.setInt64(76, 40);
        parent.setInt(259, 0);
        parent.setInt(316, 0);
        parent.setInt(25086, 0);
        parent.setInt(25017, mode);
        zvtest::PacketFile file(zvtest::mediaPath("codec-h264-bframes.mp4"), AVMEDIA_TYPE_VIDEO);
        ASSERT_TRUE(file.ok());
        parent.parameter = file.parameter(0);
        const zvtest::PacketList original = file.readAll(false);
        ASSERT_EQ(original.size(), 50u);

        zvtest::PacketList packets;
        std::vector<std::string> expected;
        // Rebuilds each packet with an SEI unit in front of its picture data and moves the pts and
        // key 75 over from the original. Packets are in decode order, so with B-frames the
        // expected pts values do not simply rise.
        for (size_t i = 0; i < original.size(); ++i) {
            const std::string text = "ALGO picture " + std::to_string(i);
            Bytes data = bstest::lengthPrefixed({seiUnit(text)});
            data.insert(data.end(), original[i]->getData(), original[i]->getData() + original[i]->getSize());
            auto p = std::make_unique<zvtest::PacketBuffer>(data.data(), static_cast<int>(data.size()), false);
            const auto pts = static_cast<int64_t>(original[i]->getInt64Value(67, 0));
            p->setInt64Value(67, static_cast<unsigned long long>(pts));
            p->setIntValue(75, original[i]->getIntValue(75, 0));
            expected.push_back(text + "@" + std::to_string(pts));
            packets.push_back(std::move(p));
        }

        Light<AVVCodecerEx<player::FFVCodecer>> codec{new AVVCodecerEx<player::FFVCodecer>()};
        codec->setCodecId(0);
        codec->addSource(&parent);
        ASSERT_EQ(codec->open(), 0);
        ASSERT_EQ(codec->start(), 0);
        std::vector<std::string> hashes;
        zvtest::decodePackets(codec.get(), packets,
                              [&](ZBuffer* b) { hashes.push_back(zvtest::pictureMd5(zvtest::frameOf(b))); });
        codec->stop();
        codec->close();
        EXPECT_EQ(parent.sei, expected);
        if (mode == 2) {
            EXPECT_TRUE(hashes.empty());
        } else {
            // The hashes match those of the plain file, so the added SEI units leave the decoded
            // pictures unchanged.
            EXPECT_EQ(hashes, zvtest::readFramemd5(zvtest::mediaPath("codec-h264-bframes.framemd5")));
        }
    }
}

} // namespace
