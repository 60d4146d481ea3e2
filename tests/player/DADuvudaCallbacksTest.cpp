/*
 * Tests the static entry points through which decoders, outlets and the network layer report to a
 * player: frame-will-render, audio metric buffers, socket, address, read and info events. The
 * tests build a Rig around a player, call an entry with the wrapper or the opaque handle, and read
 * the effect back through the player's getters, its metrics or a recording fake. The host
 * functions are plain function pointers without context, so what they receive lands in
 * process-wide state (HostFrames and the gExtra counters), which has to be drained or reset before
 * use. The last part runs the same entries and the locked getters from several threads while the
 * player is closed or torn down.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "../core/LogCapture.h"
#include "AccessorFakes.h"
#include "core/utils/AVTime.h"
#include "player/AVAbrTables.h"
#include "core/zvm/FFioCallback.h"

namespace {

using namespace zvtest;
using com::xq::zvm::player::AlgoSeiTrait;
using com::xq::zvm::FFioCallback;
using com::xq::zvm::utils::AVTime;

// The connection index sits above the low 16 bits of a key, so 458 | kIndex1 addresses the slot of
// metric 458 for connection 1 and a bare 458 the slot for connection 0.
constexpr int kIndex1 = 1 << 16;
constexpr int kIndex2 = 2 << 16;

// A heap buffer with a control code and a few keys; counts its deletions.
class KeyBuffer : public AVBuffer {
public:
    // The counter is borrowed and has to outlive the buffer; buffers that live on the stack leave
    // it null.
    explicit KeyBuffer(int code, std::atomic<int>* freed = nullptr) : mCode(code), mFreed(freed) {}
    ~KeyBuffer() override {
        if (mFreed != nullptr) mFreed->fetch_add(1);
    }
    int getIntValue(int key, int defaultValue) const override {
        // Key 98 is answered from the constructor's code before the map is looked at, so an entry
        // for 98 in ints has no effect.
        if (key == 98) return mCode;
        auto it = ints.find(key);
        return it == ints.end() ? defaultValue : it->second;
    }
    unsigned long long getInt64Value(int key, unsigned long long defaultValue) const override {
        auto it = int64s.find(key);
        return it == int64s.end() ? defaultValue : it->second;
    }
    // The length is handed over explicitly instead of being found by a terminator, so a text with
    // zero bytes inside is passed whole.
    void setText(const std::string& text) {
        fill(reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()), 0);
    }

    std::map<int, int> ints;
    std::map<int, unsigned long long> int64s;

private:
    int mCode;
    std::atomic<int>* mFreed;
};

// What the host's frame-will-render function received.
struct HostFrames {
    std::mutex mutex;
    std::vector<std::string> texts;
    // A running total that take() leaves alone; the closing test compares two readings of it.
    std::atomic<int> calls{0};

    // One instance for the process, because receive() is called through a bare function pointer
    // and has no other way to find its store. A function-local static is also initialised just
    // once when threads race to it.
    static HostFrames& get() {
        static HostFrames frames;
        return frames;
    }
    static void receive(RefPtr<AVOsWrapper>& wrapper, AVBuffer* buffer, std::string& text) {
        HostFrames& f = get();
        // A failed ASSERT leaves receive() only: the test is marked as failed and the frame isn't
        // recorded, so frame() then reports "<0 calls>".
        ASSERT_TRUE(wrapper);
        ASSERT_NE(buffer, nullptr);
        std::lock_guard<std::mutex> lock(f.mutex);
        f.texts.push_back(text);
        f.calls.fetch_add(1);
    }
    static std::vector<std::string> take() {
        HostFrames& f = get();
        std::lock_guard<std::mutex> lock(f.mutex);
        // Hands out the texts and leaves an empty list in one step under the lock, so no text is
        // lost or returned twice when frames arrive from other threads.
        return std::exchange(f.texts, {});
    }
};

void installHostFrames(Rig& rig) {
    // Drops texts left by an earlier test or rig; otherwise frame() would count them as calls of
    // its own.
    HostFrames::take();
    const void* fn = reinterpret_cast<const void*>(&HostFrames::receive);
    // The value is the function pointer itself, and the size that goes with it is the size of a
    // pointer.
    ASSERT_EQ(rig.p->setValue(512, fn, sizeof(fn)), 0);
}

// Sends one frame and returns the text the host saw. Any count other than one comes back as a
// marker such as "<0 calls>", which can't be mistaken for the JSON or the empty text of a real
// call. The text is taken by value because the callback may rewrite it.
std::string frame(Rig& rig, AVBuffer* buffer, std::string text = std::string()) {
    RefPtr<AVOsWrapper> wrapper(rig.wrapper);
    DADuvuda::handleFrameWillRender(wrapper, buffer, text);
    const std::vector<std::string> texts = HostFrames::take();
    if (texts.size() != 1) return "<" + std::to_string(texts.size()) + " calls>";
    return texts[0];
}

Json::Value parse(const std::string& text) {
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    // A failed parse yields a JSON string rather than an object, so comparing it with an expected
    // object fails the test. The expected literals must themselves be valid, since two unparsable
    // texts would compare equal.
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) return Json::Value("unparsable");
    return root;
}

// One compact line: a single line end, at the end.
void expectOneLine(const std::string& text) {
    // Has to come first, since back() on an empty string is undefined; the failed ASSERT returns
    // before it is reached.
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n') << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    // None of the texts used in the cases contains a space, so one found here could only come from
    // the formatting of the JSON.
    EXPECT_EQ(text.find(' '), std::string::npos) << text;
}

// ---- frame-will-render ----

TEST(DADuvudaCallbacks, FrameTextParts) {
    struct Case {
        const char* name;
        // Bits stored under key 42178 that choose what goes into the text: 1 adds the picture type
        // and SEI fields, 4 the OriginalPts taken from the incoming text, and 5 = 4 | 1 both. Bit
        // 2, the statistics, has its own test.
        int parts;
        int code;
        const char* data; // null: no data block
        // Given separately because some data holds zero bytes: "hi\0there" is 8 bytes long, yet
        // the text must stop at "hi".
        size_t size;
        // When false, key 1139 is missing and the expected SeiPayLoadType is 18446744073709551615,
        // which is -1 read as an unsigned 64-bit number.
        bool withPayloadType;
        const char* text;
        const char* expected; // the JSON object; "" for an empty text
    };
    // The SEI fields appear together or not at all: with a code other than 17, no data block, or
    // data that starts with a zero byte, the payload type is left out too, although the buffer has
    // one. An OriginalPts that isn't an integer is dropped without spoiling the rest.
    const Case cases[] = {
        {"sei", 1, 17, "hello", 5, true, "", R"({"PictType":1,"SeiPayLoadType":5,"StreamExternInfo":"hello"})"},
        {"sei ends at its terminator", 1, 17, "hi\0there", 8, true, "",
         R"({"PictType":1,"SeiPayLoadType":5,"StreamExternInfo":"hi"})"},
        {"sei with empty data", 1, 17, "\0abc", 4, true, "", R"({"PictType":1})"},
        {"sei without data", 1, 17, nullptr, 0, true, "", R"({"PictType":1})"},
        {"sei without a payload type", 1, 17, "x", 1, false, "",
         R"({"PictType":1,"SeiPayLoadType":18446744073709551615,"StreamExternInfo":"x"})"},
        {"not sei", 1, 0, "hello", 5, true, "", R"({"PictType":1})"},
        {"original pts", 4, 17, "hello", 5, true, R"({"OriginalPts":123})", R"({"OriginalPts":123})"},
        {"pts not json", 4, 0, nullptr, 0, true, "OriginalPts:123", "{}"},
        {"pts not an integer", 4, 0, nullptr, 0, true, R"({"OriginalPts":"123"})", "{}"},
        {"both", 5, 17, "a\"b", 3, true, R"({"OriginalPts":-4})",
         R"({"OriginalPts":-4,"PictType":1,"SeiPayLoadType":5,"StreamExternInfo":"a\"b"})"},
        {"nothing asked", 0, 17, "hello", 5, true, R"({"OriginalPts":123})", ""},
    };
    for (const Case& c : cases) {
        Rig rig({{42178, c.parts}});
        installHostFrames(rig);
        KeyBuffer buffer(c.code);
        // Key 2 is what comes out as PictType; a buffer without it is reported as -1 in the tests
        // further down.
        buffer.ints[2] = 1;
        if (c.withPayloadType) buffer.int64s[1139] = 5;
        if (c.data != nullptr) buffer.setText(std::string(c.data, c.size));
        const std::string out = frame(rig, &buffer, c.text);
        // With no part asked for, the host is still called, but with an empty text and no line
        // end, so expectOneLine() must be skipped.
        if (c.expected[0] == '\0') {
            EXPECT_EQ(out, "") << c.name;
            continue;
        }
        expectOneLine(out);
        // Both sides are compared as parsed values, so the order of the members in the text
        // doesn't matter.
        EXPECT_EQ(parse(out), parse(c.expected)) << c.name << ": " << out;
    }
}

TEST(DADuvudaCallbacks, StatisticsAtMostOncePerInterval) {
    // Option 42179 is the least time between two frames that carry statistics; 1000 is far longer
    // than the gap between the two frames sent here.
    Rig rig({{42178, 2}, {42179, 1000}});
    installHostFrames(rig);
    // AudioBufferBasedPTS is the formater's value 527 less the audio outlet's value 438: 5000 -
    // 3000 = 2000.
    rig.formater()->int64s = {{527, 5000}};
    rig.audioOutlet()->int64s = {{438, 3000}};
    KeyBuffer buffer(0);
    const Json::Value first = parse(frame(rig, &buffer));
    EXPECT_EQ(first["StatisticsInfo"]["AudioBufferBasedPTS"].asInt64(), 2000);
    EXPECT_TRUE(first["StatisticsInfo"]["PlaySpeed"].isDouble());
    EXPECT_DOUBLE_EQ(first["StatisticsInfo"]["PlaySpeed"].asDouble(), 1.0); // speed 0 reads as 1
    // The next frame comes well within the interval.
    EXPECT_EQ(parse(frame(rig, &buffer)), parse("{}"));

    // An interval of 0 lets both frames of the loop carry statistics.
    Rig every({{42178, 2}, {42179, 0}});
    installHostFrames(every);
    // Here the difference is 3000 - 5000 = -2000, which is reported as 0.
    every.formater()->int64s = {{527, 3000}};
    every.audioOutlet()->int64s = {{438, 5000}};
    // 1.5 has an exact binary form, so it survives the step from float to double and can be
    // compared for equality.
    every.p->values().f262.store(1.5f);
    for (int i = 0; i < 2; ++i) {
        const Json::Value out = parse(frame(every, &buffer));
        EXPECT_EQ(out["StatisticsInfo"]["AudioBufferBasedPTS"].asInt64(), 0); // not positive
        EXPECT_DOUBLE_EQ(out["StatisticsInfo"]["PlaySpeed"].asDouble(), 1.5);
    }

    Rig later({{42178, 2}, {42179, 40}});
    installHostFrames(later);
    ASSERT_TRUE(parse(frame(later, &buffer)).isMember("StatisticsInfo"));
    // The clock is read after the first frame was handled, so waiting for 60 from here is sure to
    // outlast the interval of 40.
    const int64_t start = AVTime::getSystemTime();
    while (AVTime::getSystemTime() - start < 60) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(parse(frame(later, &buffer)).isMember("StatisticsInfo"));
}

class FrameTrait : public AlgoSeiTrait {
public:
    void onAlgoSei(AVBuffer*) override {}
    // Copies the text, since the reference is good only during the call.
    void onFrameWillRender(AVBuffer*, std::string& text) override { texts.push_back(text); }
    std::vector<std::string> texts;
};

// Derives straight from TraitObject, so it can fill the type 4 slot without having an
// onFrameWillRender().
class OtherTrait : public ondrix::zvplayer::TraitObject {};

TEST(DADuvudaCallbacks, TraitTakesTheFrameInsteadOfTheHost) {
    Rig rig;
    installHostFrames(rig);
    RefPtr<FrameTrait> trait = RefPtr<FrameTrait>::makeNew();
    rig.p->setTraitObject(4, RefPtr<ondrix::zvplayer::TraitObject>(trait));
    KeyBuffer buffer(0);
    EXPECT_EQ(frame(rig, &buffer), "<0 calls>");
    ASSERT_EQ(trait->texts.size(), 1u);
    // This rig sets no option 42178, and the text still carries the picture type; it is -1 because
    // the buffer has no key 2.
    EXPECT_EQ(parse(trait->texts[0]), parse(R"({"PictType":-1})"));

    // Any trait of type 4 keeps the host's function out.
    rig.p->setTraitObject(4, RefPtr<ondrix::zvplayer::TraitObject>(RefPtr<OtherTrait>::makeNew()));
    EXPECT_EQ(frame(rig, &buffer), "<0 calls>");
    // The second object replaced the first in the slot, so the first trait's list must not grow.
    EXPECT_EQ(trait->texts.size(), 1u);
}

TEST(DADuvudaCallbacks, FrameCallbackNeedsALivePlayer) {
    Rig rig;
    installHostFrames(rig);
    KeyBuffer buffer(0);
    RefPtr<AVOsWrapper> none;
    std::string text;
    // Called directly because frame() would build a wrapper from the rig. If this empty wrapper
    // got through to the host, receive() would fail the test.
    DADuvuda::handleFrameWillRender(none, &buffer, text);
    EXPECT_EQ(frame(rig, nullptr), "<0 calls>");
    EXPECT_EQ(frame(rig, &buffer), "{\"PictType\":-1}\n");
    rig.close();
    EXPECT_EQ(frame(rig, &buffer), "<0 calls>");
    // Without a host function nothing is called and nothing fails.
    Rig bare;
    EXPECT_EQ(frame(bare, &buffer), "<0 calls>");
}

// ---- audio metrics ----

TEST(DADuvudaCallbacks, AudioMetricBufferIsPostedOrGivenBack) {
    struct Case {
        const char* name;
        int code;
        const char* data;
        bool closed;
        bool posted;
    };
    const Case cases[] = {
        {"metric", 71, "{\"lufs\":-14}", false, true},
        {"another code", 70, "x", false, false},
        {"no data", 71, nullptr, false, false},
        {"closed player", 71, "x", true, false},
    };
    for (const Case& c : cases) {
        Rig rig;
        if (c.closed) rig.close();
        std::atomic<int> freed{0};
        // Must be on the heap and isn't deleted here: ownership passes to the entry, which has to
        // dispose of it on each path, including refusal.
        auto* buffer = new KeyBuffer(c.code, &freed);
        if (c.data != nullptr) buffer->setText(c.data);
        RefPtr<AVOsWrapper> wrapper(rig.wrapper);
        // Fetches the function the way another component would, by key 1174, so the lookup is
        // tested along with the handler. A closed player has to hand out the pointer as well.
        const com::xq::zvm::AudioMetricBufferFunction entry =
            reinterpret_cast<com::xq::zvm::AudioMetricBufferFunction>(rig.p->getPtrValue(1174));
        ASSERT_NE(entry, nullptr);
        entry(wrapper, buffer, true);
        if (c.posted) {
            // The post arrives later on the looper, hence the wait. The recorded string is "87/1:"
            // followed by the buffer's text.
            EXPECT_TRUE(waitUntil([&] { return rig.p->notifies.count(std::string("87/1:") + c.data) == 1; }))
                << c.name;
        }
        // Handed to the looper or not, the buffer is freed exactly once.
        EXPECT_TRUE(waitUntil([&] { return freed.load() == 1; })) << c.name;
        if (!c.posted) {
            // Looked at only after the buffer is gone, when the entry has finished with it.
            EXPECT_TRUE(rig.p->notifies.calls().empty()) << c.name;
        }
    }
    Rig rig;
    RefPtr<AVOsWrapper> wrapper(rig.wrapper);
    // A null buffer has nothing to free or post; the call only has to return.
    DADuvuda::handleAudioMetricBuffer(wrapper, nullptr, false);
}

// ---- network events ----

struct Window {
    // Taken at construction, so a Window has to be created before the event it is meant to
    // enclose.
    int64_t from = AVTime::getCurrentTimeOfDay();
    // Both ends are inclusive, because the event can fall on the same clock tick as the
    // construction or the check.
    bool holds(int64_t t) const { return t >= from && t <= AVTime::getCurrentTimeOfDay(); }
};

TEST(DADuvudaCallbacks, SavedAddressFirstWins) {
    Rig rig;
    Window w;
    DADuvuda::saveIpCallBack(rig.opaque(), "127.0.0.1", 0);
    DADuvuda::saveIpCallBack(rig.opaque(), "127.0.0.2", 100);
    auto& m = rig.p->metrics();
    EXPECT_EQ(std::string(m.getString(16000).c_str()), "127.0.0.1");
    EXPECT_TRUE(w.holds(m.getInt64Value(458, -1)));
    // Index 100 writes its time to 14000 even though its address came second and was not kept.
    EXPECT_TRUE(w.holds(m.getInt64Value(14000, -1)));

    // Nothing for the no-connection index, a missing address or a closed player.
    Rig other;
    auto& n = other.p->metrics();
    DADuvuda::saveIpCallBack(other.opaque(), "127.0.0.3", 0x9FFF);
    DADuvuda::saveIpCallBack(other.opaque(), nullptr, 1);
    DADuvuda::saveIpCallBack(other.opaque(), "", 1);
    EXPECT_EQ(std::string(n.getString(16000).c_str()), "");
    // An untouched metric reads as 0 and not as the default of -1 passed in, so 0 here means that
    // no time was written.
    EXPECT_EQ(n.getInt64Value(458 | kIndex1, -1), 0);
    // Another index keeps the address but no time.
    DADuvuda::saveIpCallBack(other.opaque(), "127.0.0.4", 5);
    // Since the first address wins, finding this one also shows that the three calls before it
    // stored nothing.
    EXPECT_EQ(std::string(n.getString(16000).c_str()), "127.0.0.4");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(n.getInt64Value(458 | (i << 16), -1), 0);
    EXPECT_EQ(n.getInt64Value(14000, -1), 0);

    Rig closed;
    closed.close();
    DADuvuda::saveIpCallBack(closed.opaque(), "127.0.0.5", 2);
    EXPECT_EQ(std::string(closed.p->metrics().getString(16000).c_str()), "");
}

TEST(DADuvudaCallbacks, LongAddressesAreCut) {
    // Pairs of given and kept length. Up to 132 characters stay whole; anything longer is cut to
    // 131, so 133 ends up shorter than 132. As all characters are alike, only the length is
    // checked.
    const std::pair<size_t, size_t> cases[] = {{131, 131}, {132, 132}, {133, 131}, {400, 131}};
    for (const auto& c : cases) {
        Rig rig;
        const std::string address(c.first, 'a');
        DADuvuda::saveIpCallBack(rig.opaque(), address.c_str(), 1);
        EXPECT_EQ(std::string(rig.p->metrics().getString(16000).c_str()), std::string(c.second, 'a')) << c.first;
    }
}

// The socket events' observable values, by name.
std::map<std::string, long long> socketValues(Rig& rig) {
    // A snapshot of the slots that socket events may write, so that a test can spot unwanted
    // changes as well as missing ones. Unset values read as 0.
    std::map<std::string, long long> v;
    AccessorPlayer* p = rig.p;
    for (int key : {453, 454, 455, 459, 460, 643, 644}) {
        for (int i = 0; i < 3; ++i) {
            // Indexed keys are named "i64 <key>.<index>": key 453 | (2 << 16) becomes "i64 453.2".
            // The prefix "m" marks values held by the metrics instead of the player.
            v["i64 " + std::to_string(key) + "." + std::to_string(i)] =
                static_cast<long long>(p->getInt64Value(key | (i << 16), 0));
        }
    }
    for (int key : {456, 472, 658, 659, 660, 661, 662, 663, 664}) {
        v["i64 " + std::to_string(key)] = static_cast<long long>(p->getInt64Value(key, 0));
    }
    for (int key : {667, 687, 689, 691, 692, 734}) v["int " + std::to_string(key)] = p->getIntValue(key, 0);
    auto& m = p->metrics();
    for (int i = 0; i < 3; ++i) v["m458." + std::to_string(i)] = m.getInt64Value(458 | (i << 16), 0);
    v["m14000"] = m.getInt64Value(14000, 0);
    for (int key : {10002, 10003, 10004, 10005, 10006}) v["m" + std::to_string(key)] = m.getIntValue(key, 0);
    return v;
}

TEST(DADuvudaCallbacks, SocketEventTable) {
    struct Case {
        int type;
        int flag;
        // The names must match those made by socketValues(), because they are looked up with at(),
        // which throws for an unknown one.
        std::vector<std::string> times;                 // set to now
        // A listed value must also differ from that of a new player. Type 2001 sets 687 to 1 and
        // type 2002 sets it to 0, and both count as changes, so the starting value is neither.
        std::map<std::string, long long> values;        // set to these
    };
    // For the low types the flag picks a column: 0 to 2 are connections and 100 is the session.
    // Type 1 with flag 2 writes time 459.2 and sets metric 10003 to 3, while flag 100 writes just
    // time 658. For types such as 1004 or 4007 the flag is itself the value stored.
    const Case cases[] = {
        {0, 1, {"m458.1"}, {}},
        {0, 100, {"m14000"}, {}},
        {1, 2, {"i64 459.2"}, {{"m10003", 3}}},
        {1, 100, {"i64 658"}, {}},
        {2, 0, {"i64 460.0"}, {{"m10003", 4}}},
        {2, 100, {"i64 659"}, {}},
        {4, 1, {"i64 643.1"}, {}},
        {4, 100, {"i64 660"}, {}},
        {5, 2, {"i64 644.2"}, {}},
        {5, 100, {"i64 661"}, {}},
        {6, 1, {"i64 472"}, {{"m10003", 1}}},
        {6, 100, {}, {}},
        {7, 0, {"i64 453.0"}, {}},
        {8, 1, {"i64 454.1"}, {}},
        {9, 2, {"i64 455.2"}, {{"m10003", 2}}},
        {10, 1, {"i64 456"}, {}},
        {10, 100, {}, {}},
        {3, 1, {}, {}},
        {250, 9, {}, {{"m10006", 1}}},
        {252, 7, {}, {{"m10004", 1}, {"m10005", 7}}},
        {251, 0, {}, {{"m10004", 0}}},
        {1002, 0, {"i64 663"}, {}},
        {1004, 42, {}, {{"int 667", 42}}},
        {2001, 0, {}, {{"int 687", 1}}},
        {2002, 0, {}, {{"int 687", 0}}},
        {2003, 5, {}, {{"int 689", 5}}},
        {2004, 6, {}, {{"int 691", 6}}},
        {2009, 3, {}, {{"int 692", 3}}},
        {4007, 8, {}, {{"int 734", 8}}},
        {4008, 11, {}, {{"m10002", 11}}},
        {1, 5, {}, {}},       // not a connection index
        {1, 0x9FFF, {}, {}},  // no connection
        {9999, 1, {}, {}},
    };
    for (const Case& c : cases) {
        // A new rig per case, so that one event's writes can't hide or fake those of the next.
        Rig rig;
        const auto before = socketValues(rig);
        Window w;
        DADuvuda::socketLogCallback(rig.opaque(), c.type, c.flag);
        const auto after = socketValues(rig);
        std::set<std::string> changed;
        for (const auto& kv : after) {
            if (before.at(kv.first) != kv.second) changed.insert(kv.first);
        }
        std::set<std::string> expected(c.times.begin(), c.times.end());
        for (const auto& kv : c.values) expected.insert(kv.first);
        // Comparing whole sets fails on a missing write and on an extra one; the loops below then
        // check the values.
        EXPECT_EQ(changed, expected) << "type " << c.type << " flag " << c.flag;
        for (const std::string& name : c.times) {
            EXPECT_TRUE(w.holds(after.at(name))) << name << " type " << c.type;
        }
        for (const auto& kv : c.values) EXPECT_EQ(after.at(kv.first), kv.second) << kv.first << " type " << c.type;
    }
}

TEST(DADuvudaCallbacks, SocketEventsForOtherFlagsAreLoggedAndDropped) {
    Rig rig;
    // The capture has to be in place before the events are sent, as the lines are collected from
    // here until take().
    LogCapture log(LogCapture::kOutputOn);
    DADuvuda::socketLogCallback(rig.opaque(), 1, 5);
    DADuvuda::socketLogCallback(rig.opaque(), 0, -1);
    DADuvuda::socketLogCallback(rig.opaque(), 7, 100); // the session column: silent
    DADuvuda::socketLogCallback(rig.opaque(), 1, 0x9FFF);
    std::vector<std::string> lines = log.take();
    auto count = [&](const std::string& text) {
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& l) { return l.find(">" + text + "\n") != std::string::npos; });
    };
    EXPECT_EQ(count("error user_flag: 5"), 1);
    EXPECT_EQ(count("error user_flag: -1"), 1);
    EXPECT_EQ(count("error user_flag: 100"), 0);
    EXPECT_EQ(count("error user_flag: 40959"), 0);
}

// These outlive a test, so each test that checks them resets them first. They are atomic because
// the Hammer threads call the hook concurrently.
std::atomic<int> gExtraCalls{0};
std::atomic<int> gExtraBytes{0};
void extraInfo(int a, int b, int bytes, int d) {
    // EXPECT instead of ASSERT, so that a wrong argument is reported and the call is still
    // counted.
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 0);
    EXPECT_EQ(d, 0);
    gExtraCalls.fetch_add(1);
    gExtraBytes.fetch_add(bytes);
}

TEST(DADuvudaCallbacks, BytesReadAreCounted) {
    Rig rig;
    gExtraCalls = 0;
    gExtraBytes = 0;
    const void* fn = reinterpret_cast<const void*>(&extraInfo);
    ASSERT_EQ(rig.p->setValue(503, fn, sizeof(fn)), 0);
    DADuvuda::networkIOReadCallback(rig.opaque(), 3, 1000);
    DADuvuda::networkIOReadCallback(rig.opaque(), 3, 500);
    DADuvuda::networkIOReadCallback(rig.opaque(), 2, 700); // not a read
    // Only type 3 adds to the total: 1000 + 500 = 1500, and the 700 of type 2 reaches neither the
    // total nor the hook.
    EXPECT_EQ(rig.p->getNetworkDownloadSize(), 1500);
    EXPECT_EQ(gExtraCalls.load(), 2);
    EXPECT_EQ(gExtraBytes.load(), 1500);

    // The formater's count, when it has one, comes first.
    rig.formater()->int64s = {{163, 9}};
    // The formater's 9 replaces the player's own 1500; the two are not added.
    EXPECT_EQ(rig.p->getNetworkDownloadSize(), 9);

    rig.close();
    DADuvuda::networkIOReadCallback(rig.opaque(), 3, 1000);
    EXPECT_EQ(gExtraCalls.load(), 2);
}

// ---- I/O callback routing ----

class RecordingCallback : public FFioCallback {
public:
    explicit RecordingCallback(int answer) : mAnswer(answer) {}
    int saveIpCallBack(const char* ip, int index) override { return rec("ip " + std::string(ip), index); }
    int socketLogCallback(int type, int flag) override { return rec("socket " + std::to_string(type), flag); }
    int networkIOReadCallback(int type, int bytes) override { return rec("read " + std::to_string(type), bytes); }
    int networkInfoCallBack(int type, int64_t value, const char* text) override {
        return rec("info " + std::to_string(type) + " " + text, static_cast<int>(value));
    }
    CallLog calls;

private:
    int rec(const std::string& what, int arg) {
        // Log entries end with the numeric argument, for example "socket 7 2" for type 7 with flag
        // 2. The same answer is returned for all four events.
        calls.add(what + " " + std::to_string(arg));
        return mAnswer;
    }
    int mAnswer;
};

TEST(DADuvudaCallbacks, IoEventsGoThroughTheInputsCallback) {
    struct Case {
        const char* name;
        int answer;       // of the callback object; -100: no object
        bool invalid;     // the slot holds the invalid marker
        bool vesnix;
        bool reachesPlayer;
        // A passed-on event gives 0, a kept one gives the callback's own answer, and an invalid
        // slot gives -1. "passed on" and "kept" both return 0, so only the state of the player
        // tells them apart.
        int result;
    };
    const Case cases[] = {
        {"no callback", -100, false, false, true, 0},
        {"passed on", FFioCallback::kPassOn, false, false, true, 0},
        {"kept", 0, false, false, false, 0},
        {"kept with its answer", 3, false, true, false, 3},
        {"invalid", -100, true, false, false, -1},
        {"invalid, vesnix", -100, true, true, false, -1},
        {"passed on, vesnix", FFioCallback::kPassOn, false, true, true, 0},
    };
    for (const Case& c : cases) {
        Rig rig;
        RecordingCallback callback(c.answer);
        if (c.invalid) {
            rig.io.callback = FFioCallback::magicInvalid();
        } else if (c.answer != -100) {
            rig.io.callback = static_cast<FFioCallback*>(&callback);
        }
        const intptr_t opaque = rig.opaque();
        // The _vesnix entries take the handle as an unsigned 64-bit number and must behave just
        // like the plain ones.
        const uint64_t wide = static_cast<uint64_t>(opaque);
        int results[4];
        if (c.vesnix) {
            results[0] = FFioCallback::sSaveIpCallBack_vesnix(wide, "127.0.0.9", 1);
            results[1] = FFioCallback::sSocketLogCallback_vesnix(wide, 7, 2);
            results[2] = FFioCallback::sNetworkIOReadCallback_vesnix(wide, 3, 64);
            results[3] = FFioCallback::sNetworkInfoCallBack_vesnix(wide, 12, 0, "edge");
        } else {
            results[0] = FFioCallback::sSaveIpCallBack(opaque, "127.0.0.9", 1);
            results[1] = FFioCallback::sSocketLogCallback(opaque, 7, 2);
            results[2] = FFioCallback::sNetworkIOReadCallback(opaque, 3, 64);
            results[3] = FFioCallback::sNetworkInfoCallBack(opaque, 12, 0, "edge");
        }
        for (int r : results) EXPECT_EQ(r, c.result) << c.name;
        if (c.answer != -100 && !c.invalid) {
            EXPECT_EQ(callback.calls.calls(), (std::vector<std::string>{"ip 127.0.0.9 1", "socket 7 2", "read 3 64",
                                                                         "info 12 edge 0"}))
                << c.name;
        } else {
            EXPECT_TRUE(callback.calls.calls().empty()) << c.name;
        }
        AccessorPlayer* p = rig.p;
        // One observable trace per entry: the saved address, the time of socket type 7 for
        // connection 2, the 64 bytes read, and the info text under key 457.
        const bool saved = std::string(p->metrics().getString(16000).c_str()) == "127.0.0.9";
        const bool socket = p->getInt64Value(453 | kIndex2, 0) != 0;
        const bool read = p->getNetworkDownloadSize() == 64;
        char* info = p->getStringValue_l(457);
        const bool informed = info != nullptr && std::string(info) == "edge";
        // The getter returns an array that the caller owns, or null, which delete[] accepts. It is
        // freed only after the comparison above has used it.
        delete[] info;
        EXPECT_EQ(saved, c.reachesPlayer) << c.name;
        EXPECT_EQ(socket, c.reachesPlayer) << c.name;
        EXPECT_EQ(read, c.reachesPlayer) << c.name;
        EXPECT_EQ(informed, c.reachesPlayer) << c.name;
    }
    // A null opaque reaches no player (this thread has no wrapper).
    EXPECT_EQ(FFioCallback::sSocketLogCallback(0, 7, 0), 0);
    EXPECT_NE(FFioCallback::magicInvalid(), nullptr);
    EXPECT_EQ(FFioCallback::magicInvalid(), FFioCallback::magicInvalid());
}

TEST(DADuvudaCallbacks, EventsForAClosedOrClosingPlayerChangeNothing) {
    for (int closing = 0; closing < 2; ++closing) {
        // The player is still in its wrapper: only its state or flag tells.
        Rig rig;
        installHostFrames(rig);
        gExtraCalls = 0;
        const void* fn = reinterpret_cast<const void*>(&extraInfo);
        ASSERT_EQ(rig.p->setValue(503, fn, sizeof(fn)), 0);
        // The two rounds cover separate reasons to refuse an event: the closed state, and the
        // will-close flag on a player whose state is not yet closed.
        if (closing != 0) {
            rig.p->setWillClose(true);
        } else {
            rig.p->setState(com::xq::zvm::utils::AVState::kClosed);
        }
        const auto before = socketValues(rig);
        DADuvuda::socketLogCallback(rig.opaque(), 1, 0);
        DADuvuda::socketLogCallback(rig.opaque(), 0, 100);
        DADuvuda::saveIpCallBack(rig.opaque(), "127.0.0.1", 1);
        DADuvuda::networkIOReadCallback(rig.opaque(), 3, 100);
        KeyBuffer buffer(0);
        EXPECT_EQ(frame(rig, &buffer), "<0 calls>") << closing;
        std::atomic<int> freed{0};
        auto* metric = new KeyBuffer(71, &freed);
        metric->setText("m");
        RefPtr<AVOsWrapper> wrapper(rig.wrapper);
        DADuvuda::handleAudioMetricBuffer(wrapper, metric, false);
        // Checked without waiting: a refused buffer is freed on the calling thread before the
        // handler returns.
        EXPECT_EQ(freed.load(), 1) << closing;
        // The snapshot includes metrics 458 and 14000, so it also covers the times that
        // saveIpCallBack() could have written.
        EXPECT_EQ(socketValues(rig), before) << closing;
        EXPECT_EQ(std::string(rig.p->metrics().getString(16000).c_str()), "") << closing;
        EXPECT_EQ(rig.p->getNetworkDownloadSize(), 0) << closing;
        EXPECT_EQ(gExtraCalls.load(), 0) << closing;
        rig.p->setWillClose(false);
    }
}

TEST(DADuvudaCallbacks, MdlProtocolIsNotAvailable) {
    // Only supplies a non-null address; registration has to be refused even so.
    int table = 0;
    EXPECT_EQ(DADuvuda::registerMdlProtocolHandle(&table), -1);
}

// ---- concurrency ----

// Threads that call `step` in a loop until stopped, counting rounds.
class Hammer {
public:
    // The counters get their final number before a thread starts, as atomics can't be moved when a
    // vector grows. Each thread holds a copy of step, but what step captures by reference must
    // outlive the Hammer.
    Hammer(int threads, std::function<void(int)> step) : mRounds(threads) {
        for (auto& r : mRounds) r.store(0);
        for (int i = 0; i < threads; ++i) {
            mThreads.emplace_back([this, i, step] {
                while (!mStop.load()) {
                    step(i);
                    mRounds[i].fetch_add(1);
                    // The pause leaves room for the thread that closes the player to get at the
                    // locks.
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
                }
            });
        }
    }
    // Joins even when a failed ASSERT leaves the test early. A Hammer declared after the objects
    // its step uses is destroyed before them, so no thread touches a dead one.
    ~Hammer() { stop(); }
    // Waits until every thread has finished `n` more rounds.
    bool advance(long n) {
        // Targets are set per thread, so a fast thread can't make up for one that is stuck.
        std::vector<long> target;
        for (auto& r : mRounds) target.push_back(r.load() + n);
        return waitUntil([&] {
            for (size_t i = 0; i < mRounds.size(); ++i) {
                if (mRounds[i].load() < target[i]) return false;
            }
            return true;
        });
    }
    void stop() {
        // Must come before the joins, or the loops would never end. The joinable() test allows a
        // second call, which happens when a test stops the Hammer and the destructor follows.
        mStop.store(true);
        for (auto& t : mThreads) {
            if (t.joinable()) t.join();
        }
    }

private:
    std::atomic<bool> mStop{false};
    std::vector<std::atomic<long>> mRounds;
    std::vector<std::thread> mThreads;
};

TEST(DADuvudaCallbacksConcurrency, StaticCallbacksWhileThePlayerCloses) {
    Rig rig;
    installHostFrames(rig);
    rig.formater();
    rig.audioOutlet();
    rig.videoOutlet();
    gExtraCalls = 0;
    const void* fn = reinterpret_cast<const void*>(&extraInfo);
    ASSERT_EQ(rig.p->setValue(503, fn, sizeof(fn)), 0);
    std::atomic<int> freed{0};
    std::atomic<int> made{0};
    const intptr_t opaque = rig.opaque();
    RefPtr<AVOsWrapper> shared(rig.wrapper);

    Hammer hammer(4, [&](int i) {
        // Spreads the threads over types 1 and 2 and connections 0 to 2; thread 3, for example,
        // sends type 2 for connection 0.
        FFioCallback::sSocketLogCallback(opaque, 1 + (i % 2), i % 3);
        FFioCallback::sSaveIpCallBack(opaque, "127.0.0.1", i % 3);
        FFioCallback::sNetworkIOReadCallback(opaque, 3, 10);
        FFioCallback::sNetworkInfoCallBack(opaque, 12, 0, "edge");
        RefPtr<AVOsWrapper> wrapper(shared);
        KeyBuffer frameBuffer(17);
        frameBuffer.setText("sei");
        std::string text;
        DADuvuda::handleFrameWillRender(wrapper, &frameBuffer, text);
        auto* metric = new KeyBuffer(71, &freed);
        metric->setText("m");
        // Counted before the hand-over, so freed can't get ahead of made.
        made.fetch_add(1);
        DADuvuda::handleAudioMetricBuffer(wrapper, metric, false);
    });
    ASSERT_TRUE(hammer.advance(20));
    rig.close();
    // Calls that found the player before the close may still finish.
    ASSERT_TRUE(hammer.advance(2));
    const long long bytes = rig.p->getNetworkDownloadSize();
    const int frames = HostFrames::get().calls.load();
    const int extras = gExtraCalls.load();
    ASSERT_TRUE(hammer.advance(20));
    hammer.stop();
    EXPECT_GT(bytes, 0);
    EXPECT_GT(frames, 0);
    // Twenty more rounds on the closed player must leave all three readings as they were.
    EXPECT_EQ(rig.p->getNetworkDownloadSize(), bytes);
    EXPECT_EQ(HostFrames::get().calls.load(), frames);
    EXPECT_EQ(gExtraCalls.load(), extras);
    // Every metric buffer is freed, posted or not.
    EXPECT_TRUE(waitUntil([&] { return freed.load() == made.load(); }));
    // Runs after the threads have been joined, so no text is left over for a later test.
    HostFrames::take();
}

TEST(DADuvudaCallbacksConcurrency, LockedGettersRaceClose) {
    Rig rig;
    rig.audioOutlet();
    rig.videoOutlet()->ptrs = {{539, 1539}};
    KeyedSource* formater = rig.formater();
    formater->texts[1086] = com::xq::zvm::Strong<com::xq::zvm::RefStr>(new com::xq::zvm::RefStr("obj"));
    rig.p->metrics().value10000.store(5000);
    ASSERT_EQ(rig.p->setValue(457, "text", 4), 0);
    // The threads only count mismatches; the verdict is given after they have stopped.
    std::atomic<int> wrong{0};
    std::atomic<int> seenGone{0};

    Hammer hammer(3, [&](int) {
        // A value that no correct outcome yields, so a getter that reports success without writing
        // is counted as wrong.
        float volume = -5.0f;
        const int r = rig.p->getValue_l(149, &volume, sizeof(volume));
        // Accepts 0.75 or 0 on success, or -1; another volume would mean a read caught halfway
        // through the teardown.
        if (!((r == 0 && (volume == 0.75f || volume == 0.0f)) || r == -1)) wrong.fetch_add(1);
        const long ptr = rig.p->getPtrValue_l(539);
        if (ptr != 1539 && ptr != 0) wrong.fetch_add(1);
        com::xq::zvm::Strong<com::xq::zvm::RefStr> out;
        const int s = rig.p->getStrong_l(1086, out);
        if (s == 0 && out && std::string(out->text()) != "obj") wrong.fetch_add(1);
        // Success with an empty result is what the torn-down player gives. Counting it proves that
        // the threads did run against that state and not only before it.
        if (s == 0 && !out) seenGone.fetch_add(1);
        char* copy = rig.p->getStringValue_l(457);
        if (copy != nullptr && std::string(copy) != "text") wrong.fetch_add(1);
        delete[] copy;
        const int duration = rig.p->retrieveI64(0);
        if (duration != 5000 && duration != 0) wrong.fetch_add(1);
    });
    ASSERT_TRUE(hammer.advance(20));
    // Runs on the test thread while the three others are inside the getters; that overlap is the
    // point of the test.
    rig.p->tearDown();
    ASSERT_TRUE(hammer.advance(20));
    hammer.stop();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(seenGone.load(), 0);
}

} // namespace
