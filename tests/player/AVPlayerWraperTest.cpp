/*
 * Drives the player through its modules, with recording fakes in place of the real reader,
 * decoders, outlets and base player. A typical test builds an Assembly, attaches the modules it
 * needs, forces a state and clears what the setup recorded. It then calls the player or hands it a
 * message as the looper would. The result is read from four places: the module log, the
 * notifications, the holder events and the player's own state. The logs keep their order, so
 * comparing a whole list also fixes which module is told first and who is told nothing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../core/LogCapture.h"
#include "AssemblyFakes.h"
#include "core/zvm/AVMessageIds.h"
#include "core/zvm/AVParameter.h"

namespace {

using namespace zvtest;
using com::xq::zvm::AudioParameter;
using com::xq::zvm::StreamParameter;
using com::xq::zvm::VideoParameter;
using com::xq::zvm::player::SeekMode;

using Calls = std::vector<std::string>;

bool contains(const Calls& calls, const std::string& call) {
    return std::find(calls.begin(), calls.end(), call) != calls.end();
}

size_t countOf(const Calls& calls, const std::string& call) {
    return static_cast<size_t>(std::count(calls.begin(), calls.end(), call));
}

// Matches a part of a line, while contains and countOf compare whole entries. A captured log line
// may therefore carry more around the text.
bool logged(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& line : lines) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

// A message as a module posts it, handled the way the looper hands it on.
AVMessage moduleMessage(int what, int code, int parameter, AVBuffer* payload = nullptr) {
    return AVMessage(what, 2, 800, code, parameter, payload);
}

// A text payload without a terminating zero; counts its release.
class TextBuffer : public AVBuffer {
public:
    // The fill length is the text's size without its zero, so a reader that relies on a terminator
    // would run past the content.
    TextBuffer(const std::string& text, std::atomic<int>* released) : AVBuffer(14), mReleased(released) {
        fill(reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()), 0);
    }
    ~TextBuffer() override { mReleased->fetch_add(1); }

private:
    std::atomic<int>* mReleased;
};

// ---- URL and open ----

TEST(AVPlayerWraperTest, SetUrlTakesOnlyANonEmptyText) {
    Assembly f;
    LogCapture logs(LogCapture::kOutputOn);
    EXPECT_EQ(f.player->setUrl(nullptr), -1);
    EXPECT_TRUE(logged(logs.take(), "set url error.path is null"));
    EXPECT_EQ(f.player->setUrl(""), -1);
    EXPECT_TRUE(logged(logs.take(), "set url error.path len is zore."));
    // Both refused calls must leave the container without a URL, so a refusal stores nothing.
    EXPECT_EQ(f.player->panel()->container().url(), nullptr);
    EXPECT_EQ(f.player->setUrl("file:///a.mp4"), 0);
    EXPECT_STREQ(f.player->panel()->container().url(), "file:///a.mp4");
}

// A missing URL and one of five characters or fewer are assembly failures of
// kind 0; six characters make the reader.
TEST(AVPlayerWraperTest, TheReaderNeedsAUrlOfSixCharacters) {
    struct Row {
        const char* url;
        int result;
        const char* failure;
    } const kRows[] = {
        {nullptr, -1, "fail -499988 0"},
        {"12345", -1, "fail -499987 0"},
        {"123456", 0, nullptr},
    };
    for (const Row& r : kRows) {
        SCOPED_TRACE(r.url ? r.url : "(null)");
        Assembly f;
        // The base player has to be there first, because the new reader is added to it, which the
        // log shows as 700.add402.
        f.player->attachBase();
        // Writes to the container directly, past the checks in setUrl. The null row leaves the URL
        // unset.
        if (r.url) f.player->panel()->container().setUrl(r.url);
        EXPECT_EQ(f.player->settingInputer(), r.result);
        const Calls calls = f.player->log.calls();
        if (r.failure) {
            EXPECT_EQ(countOf(calls, r.failure), 1u);
            EXPECT_EQ(f.player->formaterHeld(), nullptr);
        } else {
            ASSERT_NE(f.player->formaterHeld(), nullptr);
            EXPECT_EQ(f.player->formaterHeld()->sourceId(), 402);
            EXPECT_TRUE(contains(calls, "700.add402"));
            // Receivers are kept in the order they joined, the base player before the reader.
            EXPECT_EQ(f.player->receiverIds(), (std::vector<int>{700, 402}));
        }
    }
}

// With key 1182 set on the base player, the reader is made only if its output pad can be linked to
// the base player's input pad. Without pads the step returns -1 and the reader is not kept.
TEST(AVPlayerWraperTest, ADirectlyLinkedReaderNeedsItsPadLink) {
    for (const bool pads : {false, true}) {
        SCOPED_TRACE(pads);
        Assembly f;
        // The hook runs as each module is made, so the pads exist before the player tries to link
        // them.
        f.player->onMade = [pads](AVSource* m) {
            if (!pads) return;
            if (m->sourceId() == 700) static_cast<RecBasePlayer*>(m)->addPad(true, 0, 2);
            if (m->sourceId() == 402) static_cast<RecModule*>(m)->addPad(false, 0, 2);
        };
        f.player->attachBase()->setInt(1182, 1);
        f.player->panel()->container().setUrl("http://host/a.mp4");
        EXPECT_EQ(f.player->settingInputer(), pads ? 0 : -1);
        EXPECT_EQ(f.player->formaterHeld() != nullptr, pads);
        if (pads) {
            EXPECT_TRUE(f.player->formater->padLinked(false, 0, 2));
            // The link is undone here because the fixture waits for the player's last reference
            // when it ends.
            f.player->base->unlinkAllPads();
        }
    }
}

// Covers three outcomes of open: success with state 2, a base player whose own open fails, and no
// base player at all. The failing code is returned unchanged, -7 here, while a missing base player
// gives -1.
TEST(AVPlayerWraperTest, OpenMakesAndOpensTheBasePlayer) {
    {
        Assembly f;
        // Set before any base player exists. The player must keep the value and write it to the
        // base player that open makes, seen below as 700.set983=7.
        f.player->setIntValue(983, 7);
        EXPECT_EQ(f.player->open(), 0);
        EXPECT_EQ(f.player->getState(), 2);
        ASSERT_NE(f.player->base, nullptr);
        EXPECT_EQ(f.player->basePlayerHeld(), f.player->base);
        EXPECT_EQ(f.player->receiverIds(), (std::vector<int>{700}));
        // Module messages reach the player only through its own handler, so the base player must
        // share that same object.
        EXPECT_EQ(f.player->base->handler().get(), f.player->playerHandler().get());
        const Calls calls = f.player->log.calls();
        EXPECT_TRUE(contains(calls, "700.set983=7"));
        EXPECT_TRUE(contains(calls, "700.open"));
        EXPECT_EQ(f.player->seekSerial(), 0);
    }
    {
        Assembly f;
        f.player->onMade = [](AVSource* m) {
            // The base player is made inside open, so this hook is the place to set its result
            // before it is asked to open.
            if (m->sourceId() == 700) static_cast<RecBasePlayer*>(m)->openResult.store(-7);
        };
        EXPECT_EQ(f.player->open(), -7);
        // The state stays 0 after a failure, so the player does not look opened.
        EXPECT_EQ(f.player->getState(), 0);
    }
    {
        Assembly f;
        f.player->makeBase = false;
        EXPECT_EQ(f.player->open(), -1);
        EXPECT_EQ(f.player->basePlayerHeld(), nullptr);
    }
}

// A failed open leaves no link that holds the player (the fixture waits for
// the player's last reference), and the next open starts from a clean
// pipeline.
TEST(AVPlayerWraperTest, OpenAgainAfterAFailedOpen) {
    Assembly f;
    std::vector<int> destroyed;
    f.player->onDestroy = [&](int id) { destroyed.push_back(id); };
    f.player->onMade = [](AVSource* m) {
        if (m->sourceId() == 700) static_cast<RecBasePlayer*>(m)->openResult.store(-7);
    };
    EXPECT_EQ(f.player->open(), -7);
    RecBasePlayer* failed = f.player->base;
    // Without the hook the second base player keeps the fake's default result and opens.
    f.player->onMade = nullptr;
    EXPECT_EQ(f.player->open(), 0);
    EXPECT_NE(f.player->base, failed);
    // Just the failed base player has died. The receiver list below holds one 700, so the old one
    // was taken off it as well.
    EXPECT_EQ(destroyed, (std::vector<int>{700}));
    EXPECT_EQ(f.player->receiverIds(), (std::vector<int>{700}));
    EXPECT_EQ(f.player->getState(), 2);
    // The hook refers to a local vector that goes away before the fixture does. Modules destroyed
    // with the fixture must not call it any more.
    f.player->onDestroy = nullptr;
}

// ---- decoders ----

struct Streams {
    // The fake reader gets a plain pointer to this, so the tests declare Streams before the
    // Assembly and it outlives the player.
    AVFmtParameter description;
    void add(int slot, int mediaType) {
        // Type 0 gets a video parameter and other types an audio one. A type 2 stream thus has an
        // audio object, and only mMediaType tells it apart.
        StreamParameter* p = mediaType == 0 ? static_cast<StreamParameter*>(new VideoParameter())
                                            : static_cast<StreamParameter*>(new AudioParameter());
        // The slot takes ownership of the new parameter and frees one it held before.
        description.mStreams[slot].reset(p);
        description.mMediaType[slot] = mediaType;
    }
};

// The fakes link as the modules do: a decoder's default output pad to the
// base player's default input pad of its media type.
void givePads(AVSource* m) {
    // A pad is given as input or not, media type, and number. The base player gets an input for
    // types 0 and 1, decoder 2 the output for type 0 and decoder 203 the output for type 1.
    if (m->sourceId() == 700) {
        static_cast<RecBasePlayer*>(m)->addPad(true, 0, -1);
        static_cast<RecBasePlayer*>(m)->addPad(true, 1, -1);
    } else if (m->sourceId() == 2) {
        static_cast<RecModule*>(m)->addPad(false, 0, -1);
    } else if (m->sourceId() == 203) {
        static_cast<RecModule*>(m)->addPad(false, 1, -1);
    }
}

TEST(AVPlayerWraperTest, DefaultDecodersForTheVideoAndAudioSlots) {
    Streams streams;
    streams.add(0, 0);
    streams.add(1, 1);
    streams.add(2, 2); // a third stream gets no decoder and ends nothing
    Assembly f;
    f.player->onMade = givePads;
    f.player->attachBase();
    f.player->base->addSource(f.player->attachFormater());
    f.player->formater->description = &streams.description;
    // Drops the entries from attaching the base player and the reader, so the exact list below
    // holds the decoder step alone.
    f.player->log.clear();

    EXPECT_EQ(f.player->settingDefaultCodecs(), 0);
    ASSERT_NE(f.player->decoderHeld(0), nullptr);
    ASSERT_NE(f.player->decoderHeld(1), nullptr);
    EXPECT_EQ(f.player->decoderHeld(2), nullptr);
    // Both decoders hang on the reader 402, not on each other.
    EXPECT_EQ(f.player->made.calls(), (Calls{"decoder0 parent402 up402", "decoder1 parent402 up402"}));
    // Key 3 is written to a decoder before it is added to the base player: 0 for the video
    // decoder, 1 for the audio one.
    EXPECT_EQ(f.player->log.calls(), (Calls{"2.set3=0", "700.add2", "203.set3=1", "700.add203"}));
    EXPECT_EQ(f.player->receiverIds(), (std::vector<int>{700, 402, 2, 203}));
    EXPECT_TRUE(f.player->decoders[0]->padLinked(false, 0, -1));
    EXPECT_TRUE(f.player->decoders[1]->padLinked(false, 1, -1));
    f.player->base->unlinkAllPads();
}

// Two ways to get -1: no decoder could be made at all, or one was made but could not be linked. An
// unlinked decoder must not stay held.
TEST(AVPlayerWraperTest, DefaultDecodersFailWithoutALinkOrAnyDecoder) {
    {
        // Audio decoding switched off and no video stream: nothing made.
        Streams streams;
        streams.add(1, 1);
        Assembly f({{42138, 1}});
        f.player->onMade = givePads;
        f.player->attachBase();
        f.player->base->addSource(f.player->attachFormater());
        f.player->formater->description = &streams.description;
        EXPECT_EQ(f.player->settingDefaultCodecs(), -1);
        EXPECT_TRUE(f.player->made.calls().empty());
    }
    {
        // The video decoder cannot link to the base player: the pass ends.
        Streams streams;
        streams.add(0, 0);
        streams.add(1, 1);
        Assembly f;
        // No givePads hook is set here, so neither the base player nor the decoder has a pad and
        // the link must fail.
        f.player->attachBase();
        f.player->base->addSource(f.player->attachFormater());
        f.player->formater->description = &streams.description;
        LogCapture logs(LogCapture::kOutputOn);
        EXPECT_EQ(f.player->settingDefaultCodecs(), -1);
        EXPECT_TRUE(logged(logs.take(), "Decoder: 0 link to AVBasePlayer error."));
        EXPECT_EQ(f.player->decoderHeld(0), nullptr);
        // The audio stream is in the description too, yet its decoder is never made, as the video
        // failure ended the pass.
        EXPECT_EQ(f.player->made.calls(), (Calls{"decoder0 parent402 up402"}));
    }
}

// ---- module messages ----

struct MessageRow {
    int what, code, parameter;
    Calls notes;   // "n<code>,<value>" (the life id is checked apart)
    Calls modules; // module writes and failures, in order
    Calls events;  // holder events
};

Calls withoutLifeIds(const Calls& notes) {
    Calls out;
    // Cuts at the last comma, so a note "n5,15728960,<id>" becomes "n5,15728960". The life id
    // differs between runs of the player and would spoil exact comparisons.
    for (const auto& n : notes) out.push_back(n.substr(0, n.rfind(',')));
    return out;
}

// Each row gives one message and all it may cause, so an empty list means that nothing of that
// kind may happen. For many ids the message's code becomes the notification id and its parameter
// the value, as 11 with 44 and 1 gives n44,1. Others have a fixed notification, as 22 with
// parameter 9 gives n17,9.
TEST(AVPlayerWraperTest, ModuleMessagesBecomeNotificationsAndControls) {
    // Message 10 packs a picture size into its parameter, height in the upper 16 bits and width in
    // the lower. (240 << 16) | 320 is 15728960, which is notified as it is, while 320 goes to key
    // 21 and 240 to key 22 of the base player and the reader. Message 13 fails the play with
    // parameter 0 and does nothing with 1.
    const MessageRow kRows[] = {
        {7, 0, 0, {"n7,0"}, {}, {"e13,0,0"}},
        {8, 5, 1000, {"n12,5"}, {}, {}},
        {9, 3, 4, {"n3,4"}, {}, {}},
        {10, 5, (240 << 16) | 320, {"n5,15728960"}, {"700.set21=320", "700.set22=240", "402.set21=320", "402.set22=240"}, {}},
        {11, 44, 1, {"n44,1"}, {}, {}},
        {12, 45, 2, {"n45,2"}, {}, {}},
        {15, 46, 0, {"n46,0"}, {}, {}},
        {24, 25, 90, {"n25,90"}, {}, {}},
        {30, 26, 0, {"n26,0"}, {}, {}},
        {37, 27, 0, {"n27,0"}, {}, {}},
        {1001, 28, 3, {"n28,3"}, {}, {}},
        {13, 0, 0, {}, {"fail -499989 6"}, {}},
        {13, 0, 1, {}, {}, {}},
        {14, 50, 7, {"n50,7"}, {}, {}},
        {55, 51, 8, {"n51,8"}, {}, {}},
        {18, -499001, 3, {}, {"fail -499001 3"}, {}},
        {22, 0, 9, {"n17,9"}, {}, {}},
        {32, 0, 0, {"n30,0"}, {}, {}},
        {33, 0, 0, {"n32,0"}, {}, {}},
        {40, 47, 3, {"n47,3"}, {}, {}},
        {41, 48, 0, {"n48,0"}, {"2.c50"}, {"e17,0,0"}},
        {42, 49, 0, {"n49,0"}, {"2.c51"}, {"e18,0,0"}},
        {44, 0, 0, {"n67,0"}, {}, {}},
        {46, 0, 0, {"n70,0"}, {}, {}},
        {47, 0, 0, {"n71,0"}, {}, {}},
        {48, 0, 0, {"n72,0"}, {"402.c66", "2.c66"}, {}},
        {49, 0, 0, {"n73,0"}, {}, {}},
        {50, 1, 5, {"n78,5"}, {}, {}},
        {53, 1, 6, {"n84,6"}, {}, {}},
        // Ignored ids.
        {0, 1, 1, {}, {}, {}},
        {5, 1, 1, {}, {}, {}},
        {17, 1, 1, {}, {}, {}},
        {19, 1, 1, {}, {}, {}},
        {23, 1, 1, {}, {}, {}},
        {29, 1, 1, {}, {}, {}},
        {38, 1, 1, {}, {}, {}},
        {45, 1, 1, {}, {}, {}},
        {52, 1, 1, {}, {}, {}},
        {56, 1, 1, {}, {}, {}},
        {777, 1, 1, {}, {}, {}},
    };
    for (const MessageRow& r : kRows) {
        SCOPED_TRACE(testing::Message() << "what " << r.what << " code " << r.code);
        // A new player for each row, since a message such as 13 or 18 may leave a failure behind
        // that would change the next one.
        Assembly f;
        f.player->attachPipeline();
        f.player->forceState(3);
        f.clear();
        AVMessage msg = moduleMessage(r.what, r.code, r.parameter);
        f.player->handleMessage(msg);
        EXPECT_EQ(withoutLifeIds(f.notes()), r.notes);
        EXPECT_EQ(f.player->log.calls(), r.modules);
        EXPECT_EQ(f.events(), r.events);
        // Message 9 is the row that also moves the playback state, which the three lists do not
        // show.
        if (r.what == 9) {
            EXPECT_EQ(f.playbackState(), 4);
        }
    }
}

// The payload has a length but no terminating zero, so the player has to end the text itself
// before handing it on. It must also give each buffer back once, whether or not it sent the text.
TEST(AVPlayerWraperTest, TextNotificationsAreHandedOnTerminated) {
    Assembly f;
    f.player->attachPipeline();
    f.player->forceState(3);
    std::atomic<int> released{0};
    for (const int code : {19, 33, 40, 43, 44, 59, 63, 68, 85, 86, 87}) {
        SCOPED_TRACE(code);
        f.clear();
        // Fill exactly three bytes: reading one more would pass the block.
        AVMessage msg = moduleMessage(14, code, 3, new TextBuffer("abc", &released));
        f.player->handleMessage(msg);
        // The handler takes the payload out of the message, so nobody can release it a second
        // time.
        EXPECT_EQ(msg.object, nullptr);
        EXPECT_EQ(f.wrapper->texts.calls(), (Calls{std::to_string(code) + ":abc"}));
        EXPECT_EQ(withoutLifeIds(f.notes()), (Calls{"n" + std::to_string(code) + ",3"}));
    }
    // Eleven codes, one buffer each.
    EXPECT_EQ(released.load(), 11);

    // An empty payload: nothing sent, still given back.
    f.clear();
    AVMessage empty = moduleMessage(14, 44, 0, new TextBuffer("", &released));
    f.player->handleMessage(empty);
    EXPECT_TRUE(f.notes().empty());
    EXPECT_EQ(released.load(), 12);

    // The SEI text: the frame-will-render callback runs, then the text goes on.
    f.clear();
    AVMessage sei = moduleMessage(39, 86, 2, new TextBuffer("{\"sei\":1}", &released));
    f.player->handleMessage(sei);
    EXPECT_EQ(f.wrapper->texts.calls(), (Calls{"86:{\"sei\":1}"}));
    EXPECT_EQ(released.load(), 13);
}

// Notification 57 makes the player gather values from several modules into two texts in the
// container before it passes the notification on.
TEST(AVPlayerWraperTest, BufferAndRenderErrorTextsOnNotification57) {
    Assembly f;
    f.player->attachPipeline();
    f.player->forceState(3);
    AVMessage quiet = moduleMessage(14, 57, 0);
    f.player->handleMessage(quiet);
    // With no error value set, the error text is empty, while the other text is written in full
    // with zeros. Its two limits then stand at 65535.
    EXPECT_EQ(f.player->panel()->container().text953, "");
    EXPECT_EQ(f.player->panel()->container().text496,
              "fvl:0;fal:0;dvl:0;dal:0;bvl:0;bal:0;fvlim:65535;falim:65535;");

    // Each of the six values has its own key and module: 483 and 485 come from the reader, 489
    // from the video decoder, 490 from the audio decoder, 491 and 492 from the base player.
    f.player->formater->setInt64(483, 100);
    f.player->formater->setInt64(485, 200);
    f.player->decoders[0]->setInt64(489, 300);
    f.player->decoders[1]->setInt64(490, 400);
    f.player->base->setInt64(491, 500);
    f.player->base->setInt64(492, 600);
    // Error values are written in pairs, and a pair appears only when its first value is not 0.
    // Keys 943 and 944 give vfe=3;vfse=4 and 949 and 950 give vre=1;vrse=2.
    f.player->formater->setInt(943, 3);
    f.player->formater->setInt(944, 4);
    f.player->decoders[0]->setInt(947, 0);
    f.player->decoders[0]->setInt(948, 9); // its pair is left out: vde is 0
    f.player->videoOutlet->setInt(949, 1);
    f.player->videoOutlet->setInt(950, 2);
    f.clear();
    AVMessage msg = moduleMessage(14, 57, 0);
    f.player->handleMessage(msg);
    EXPECT_EQ(f.player->panel()->container().text953, "vfe=3;vfse=4;vre=1;vrse=2;");
    // The limits fvlim and falim have come down from 65535 to the 100 and 200 just read for fvl
    // and fal. The zeros of the first message did not lower them.
    EXPECT_EQ(f.player->panel()->container().text496,
              "fvl:100;fal:200;dvl:300;dal:400;bvl:500;bal:600;fvlim:100;falim:200;");
    EXPECT_EQ(withoutLifeIds(f.notes()), (Calls{"n57,0"}));

    // With a parameter the render error text stays.
    f.player->formater->setInt(943, 8);
    AVMessage later = moduleMessage(14, 57, 1);
    f.player->handleMessage(later);
    EXPECT_EQ(f.player->panel()->container().text953, "vfe=3;vfse=4;vre=1;vrse=2;");
}

// Render start needs the audio render start and the first video frame
// (message 54 without a stream kind), in either order, once.
TEST(AVPlayerWraperTest, RenderStartWaitsForAudioAndTheFirstVideoFrame) {
    // The stream kind sits in the upper 16 bits of the parameter, so 1 << 16 and 2 << 16 are
    // frames of some kind and do not count as the first video frame.
    struct Row {
        std::vector<std::pair<int, int>> messages; // what, parameter
        size_t renderStarts;
    } const kRows[] = {
        {{{31, 0}}, 0},
        {{{31, 0}, {54, 1 << 16}}, 0},
        {{{31, 0}, {54, 0}}, 1},
        {{{54, 0}, {31, 0}}, 1},
        {{{54, 2 << 16}, {31, 0}}, 0},
    };
    for (const Row& r : kRows) {
        Assembly f;
        f.player->attachPipeline();
        f.player->forceState(3);
        for (const auto& m : r.messages) {
            AVMessage msg = moduleMessage(m.first, 0, m.second);
            f.player->handleMessage(msg);
        }
        const Calls notes = withoutLifeIds(f.notes());
        EXPECT_EQ(countOf(notes, "n7,0"), r.renderStarts);
        // Each row holds message 31 once, and notification 29 follows it whether or not render
        // start is reached.
        EXPECT_EQ(countOf(notes, "n29,0"), 1u);
    }
    // A stop clears the bookkeeping: a later audio start alone starts nothing.
    Assembly f;
    f.player->attachPipeline();
    f.player->forceState(3);
    AVMessage frame = moduleMessage(54, 0, 0);
    f.player->handleMessage(frame);
    // The frame seen before the stop must be forgotten. If it were kept, the audio start below
    // would complete the pair and send n7,0.
    f.player->stop();
    f.player->forceState(3);
    AVMessage audio = moduleMessage(31, 0, 0);
    f.player->handleMessage(audio);
    EXPECT_EQ(countOf(withoutLifeIds(f.notes()), "n7,0"), 0u);
}

// ---- seek and stream switch ----

TEST(AVPlayerWraperTest, ASeekGoesToTheReaderFirstThenToEveryOtherModule) {
    // Shows the order of a seek and what it carries. The reader decides: if it refuses, no other
    // module may jump, or the modules would stand at different places.
    Assembly f({{42113, 1}});
    f.player->attachPipeline();
    f.player->base->position.store(1234);
    f.player->forceState(3);
    f.clear();
    f.player->seek(5000, 1, static_cast<SeekMode>(2));
    // Key 113 is the target and 114 the distance from the current position, 5000 - 1234 = 3766.
    // Key 96 is the serial this seek will have, one above the current 0. Keys 556 and 557 carry
    // the second and third arguments.
    const std::string control = "c1 113=5000 96=1 114=3766 556=1 557=2";
    EXPECT_EQ(f.player->log.calls(), (Calls{"402." + control, "700." + control, "2." + control, "203." + control,
                                            "202." + control, "101." + control, "301." + control}));
    EXPECT_EQ(f.player->seekSerial(), 1);
    EXPECT_EQ(withoutLifeIds(f.notes()), (Calls{"n75,6"}));
    EXPECT_EQ(f.events(), (Calls{"e4,5000,0"}));

    // A refused seek keeps the serial and reaches nobody else.
    f.clear();
    f.player->formater->writeResult.store(-1);
    f.player->seek(7000);
    // The distance is now 7000 - 1234 = 5766. Key 96 offers serial 2, but the refusal leaves the
    // player's serial at 1, so the next seek can use 2 again.
    EXPECT_EQ(f.player->log.calls(), (Calls{"402.c1 113=7000 96=2 114=5766 556=0 557=0"}));
    EXPECT_EQ(f.player->seekSerial(), 1);
    // The holder hears of the seek before the reader is asked, so a refusal needs the second
    // event, e15, with the reader's result.
    EXPECT_EQ(f.events(), (Calls{"e4,7000,0", "e15,7000,-1"}));
}

// In these states no module is asked to seek, so none would ever report completion. The player
// sends n12 with 6 itself, so a caller waiting for the end of the seek is not left hanging.
TEST(AVPlayerWraperTest, ASeekWhileStoppedCompletesAtOnce) {
    for (const int state : {2, 6, 7}) {
        SCOPED_TRACE(state);
        Assembly f;
        f.player->attachPipeline();
        f.player->forceState(state);
        f.clear();
        f.player->seek(5000);
        EXPECT_TRUE(f.player->log.calls().empty());
        EXPECT_EQ(withoutLifeIds(f.notes()), (Calls{"n12,6"}));
        EXPECT_TRUE(f.events().empty());
        EXPECT_EQ(f.player->seekSerial(), 0);
    }
    Assembly f;
    f.player->forceState(3); // no base player
    f.player->seek(10);
    EXPECT_EQ(withoutLifeIds(f.notes()), (Calls{"n12,6"}));
}

// Message 16 becomes a seek to the largest int, 2147483647, as the target. State 4 accepts it,
// unlike 2, 6 and 7.
TEST(AVPlayerWraperTest, HurryTimeSeeksToTheEnd) {
    Assembly f;
    f.player->attachPipeline();
    f.player->forceState(4);
    f.clear();
    AVMessage msg = moduleMessage(16, 0, 0);
    f.player->handleMessage(msg);
    const Calls calls = f.player->log.calls();
    ASSERT_FALSE(calls.empty());
    // rfind with position 0 tests for a prefix. The rest of the control, such as the distance, is
    // left unchecked.
    EXPECT_EQ(calls[0].rfind("402.c1 113=2147483647 96=1", 0), 0u) << calls[0];
}

// A stream switch is written to the reader and the base player only; decoders and outlets are not
// told. It is taken in state 3 and dropped without an event in state 4.
TEST(AVPlayerWraperTest, AStreamSwitchGoesToTheReaderAndThenTheBasePlayer) {
    Assembly f;
    f.player->attachPipeline();
    f.player->forceState(3);
    f.clear();
    f.player->switchStream(800000, 1, 2000, 5);
    const std::string control = "c2 108=800000 109=1 110=2000 933=5";
    EXPECT_EQ(f.player->log.calls(), (Calls{"402." + control, "700." + control}));
    EXPECT_EQ(f.events(), (Calls{"e5,0,0"}));

    f.clear();
    // A refusing reader keeps the switch from the base player, so just one write is logged.
    f.player->formater->writeResult.store(-1);
    f.player->switchStream(1, 1, 1, 1);
    EXPECT_EQ(f.player->log.calls(), (Calls{"402.c2 108=1 109=1 110=1 933=1"}));

    f.clear();
    f.player->forceState(4);
    f.player->switchStream(1, 1, 1, 1);
    EXPECT_TRUE(f.player->log.calls().empty());
    EXPECT_TRUE(f.events().empty());
}

// ---- pause, resume, start, stop ----

TEST(AVPlayerWraperTest, PauseGoesToTheBasePlayerFirst) {
    {
        // The base player is asked first because it may refuse, and then no other module may
        // pause. Resume goes the other way round and leaves the base player for last.
        Assembly f;
        f.player->attachPipeline();
        f.player->forceState(3);
        f.clear();
        f.player->wraperPause();
        EXPECT_EQ(f.player->log.calls(), (Calls{"700.c3", "402.c3", "2.c3", "203.c3", "202.c3", "101.c3", "301.c3"}));
        EXPECT_EQ(f.player->userPaused(), 1);
        EXPECT_EQ(f.events(), (Calls{"e3,0,0"}));
    }
    for (const bool looping : {false, true}) {
        // The base player refuses: nobody else hears of it.
        Assembly f;
        f.player->attachPipeline();
        f.player->setLooping(looping);
        f.player->base->writeResult.store(-1);
        f.player->forceState(3);
        f.clear();
        f.player->wraperPause();
        EXPECT_EQ(f.player->log.calls(), (Calls{"700.c3"}));
        // A refused pause is still remembered as the user's wish when the player loops. Otherwise
        // the flag stays 0.
        EXPECT_EQ(f.player->userPaused(), looping ? 1 : 0);
        EXPECT_TRUE(f.events().empty());
    }
    {
        // Opened, not yet playing: the pause waits for the start.
        Assembly f;
        f.player->attachPipeline();
        f.player->forceState(2);
        f.clear();
        f.player->wraperPause();
        EXPECT_TRUE(f.player->log.calls().empty());
        EXPECT_TRUE(f.player->pauseOnStart());
    }
}

// Key 398 leaves out the outlets 101 and 301, and key 25147 leaves out the subtitle reader 1400.
// The base player stays last in each row, so it goes on only after the others were told.
TEST(AVPlayerWraperTest, ResumeSkipsOutletsAndSubtitlesByOptionAndEndsWithTheBasePlayer) {
    struct Row {
        int k398, k25147;
        Calls writes;
    } const kRows[] = {
        {0, 0, {"402.c4", "2.c4", "203.c4", "202.c4", "101.c4", "301.c4", "1400.c4", "700.c4"}},
        {1, 0, {"402.c4", "2.c4", "203.c4", "202.c4", "1400.c4", "700.c4"}},
        {0, 1, {"402.c4", "2.c4", "203.c4", "202.c4", "101.c4", "301.c4", "700.c4"}},
    };
    for (const Row& r : kRows) {
        Assembly f;
        f.player->attachPipeline();
        f.player->attachSubFormater();
        f.player->panel()->setIntValue(398, r.k398);
        f.player->panel()->setIntValue(25147, r.k25147);
        f.player->forceState(3);
        // A real pause comes first so that there is something to resume. Its writes and event are
        // cleared before the check.
        f.player->wraperPause();
        f.clear();
        f.player->wraperResume();
        EXPECT_EQ(f.player->log.calls(), r.writes);
        EXPECT_EQ(f.player->userPaused(), 0);
        EXPECT_EQ(f.events(), (Calls{"e2,0,0"}));
    }
    Assembly f;
    f.player->attachPipeline();
    f.player->forceState(2);
    f.clear();
    f.player->wraperResume();
    EXPECT_TRUE(f.player->log.calls().empty());
}

// Start returns the base player's result and changes the state only on success. Without a base
// player it returns -1.
TEST(AVPlayerWraperTest, StartAndStopMoveTheStateThroughTheBasePlayer) {
    Assembly f;
    EXPECT_EQ(f.player->wraperStart(), -1);
    f.player->attachPipeline();
    f.player->base->startResult.store(-3);
    EXPECT_EQ(f.player->wraperStart(), -3);
    EXPECT_EQ(f.player->getState(), 0);
    f.player->base->startResult.store(0);
    EXPECT_EQ(f.player->wraperStart(), 0);
    // A successful start leads to state 2, not 3, so the test forces 3 before it tries the stop.
    EXPECT_EQ(f.player->getState(), 2);

    f.player->forceState(3);
    f.clear();
    f.player->wraperFastStop(true);
    EXPECT_EQ(f.player->getState(), 6);
    EXPECT_EQ(f.player->log.calls(), (Calls{"700.fastStop1"}));
    EXPECT_EQ(f.events(), (Calls{"e8,0,0"}));
    f.clear();
    f.player->wraperStop();
    // In state 6 a second stop must not reach the base player again.
    EXPECT_TRUE(f.player->log.calls().empty()) << "already stopped";
}

// ---- play end and loops ----

TEST(AVPlayerWraperTest, LoopCountTwoRestartsOnceAndNotifiesEachEnd) {
    // With key 343 at 2 the play runs twice: the first end stops and starts the base player, the
    // second end stops it for good. That gives two stops but one start.
    Assembly f;
    f.player->attachPipeline();
    f.player->base->setInt(343, 2);
    f.player->setLooping(true);
    f.player->forceState(3);
    f.clear();
    // Sent before each end, because a normal end with nothing presented counts as a failed play.
    AVMessage rendered = moduleMessage(7, 0, 0);
    AVMessage end = moduleMessage(6, 0x0FFFFFFF, 0);
    f.player->handleMessage(rendered);
    f.player->handleMessage(end);
    EXPECT_EQ(f.player->getState(), 3) << "playing again";
    f.player->handleMessage(rendered);
    f.player->handleMessage(end);
    EXPECT_EQ(f.player->getState(), 6);
    const Calls calls = f.player->log.calls();
    EXPECT_EQ(countOf(calls, "700.start"), 1u);
    EXPECT_EQ(countOf(calls, "700.fastStop0"), 2u);
    // The value 1 marks an end while looping; an end without looping sends n13,0. The last round
    // is notified like the first.
    EXPECT_EQ(countOf(withoutLifeIds(f.notes()), "n13,1"), 2u);
    EXPECT_EQ(f.player->loopedCount(), 2);
}

// The end is accepted when the outlets have played out what they hold, or when the message's
// parameter is 6. Both the player's state and the holder's playback state change, to 6 and 7.
TEST(AVPlayerWraperTest, ANormalEndWithoutLoopingCompletesThePlay) {
    Assembly f;
    f.player->attachPipeline();
    f.player->forceState(3);
    f.clear();
    AVMessage rendered = moduleMessage(7, 0, 0);
    f.player->handleMessage(rendered);
    AVMessage end = moduleMessage(6, 0x0FFFFFFF, 0);
    f.player->handleMessage(end);
    EXPECT_EQ(f.player->getState(), 6);
    EXPECT_EQ(f.playbackState(), 7);
    EXPECT_TRUE(contains(withoutLifeIds(f.notes()), "n13,0"));
    EXPECT_FALSE(contains(f.player->log.calls(), "700.start"));

    // Outlets not drained: only para 6 ends the play.
    for (const int para : {0, 6}) {
        Assembly g;
        g.player->attachPipeline();
        g.player->playEnd.store(false);
        g.player->forceState(3);
        g.player->handleMessage(rendered);
        AVMessage e = moduleMessage(6, 0x0FFFFFFF, para);
        g.player->handleMessage(e);
        // The player asks in both cases. With the answer no, parameter 0 leaves it in state 3 and
        // parameter 6 ends it anyway.
        EXPECT_TRUE(contains(g.player->log.calls(), "isPlayEnd"));
        EXPECT_EQ(g.player->getState(), para == 6 ? 6 : 3);
    }
}

// A normal end before anything was presented (every packet undecodable)
// is the play's failure, not its completion: the video decode error when
// the play has pictures, else the audio one. Pictures the video outlet
// dropped (for want of a window) were decoded: that play completes.
TEST(AVPlayerWraperTest, ANormalEndWithNothingPresentedFailsThePlay) {
    struct Row {
        int presented; // message what, 0 none
        bool video;
        int dropped;   // the video outlet's drop count (key 316)
        const char* outcome;
    };
    const Row rows[] = {
        {0, true, 0, "fail -499977 6"},
        {0, false, 0, "fail -499978 6"},
        {7, true, 0, nullptr},  // a picture was shown
        {31, true, 0, nullptr}, // the sound started
        {0, true, 50, nullptr}, // pictures decoded, none shown
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.presented << " " << r.video << " " << r.dropped);
        Assembly f;
        f.player->attachPipeline();
        // Decides which error is reported when nothing was presented: -499977 with video, -499978
        // without.
        f.player->base->enabled[0] = r.video;
        if (r.dropped != 0) f.player->videoOutlet->setInt(316, r.dropped);
        f.player->forceState(3);
        f.clear();
        if (r.presented != 0) f.player->handleMessage(moduleMessage(r.presented, 0, 0));
        f.player->handleMessage(moduleMessage(6, 0x0FFFFFFF, 0));
        const Calls calls = f.player->log.calls();
        if (r.outcome) {
            EXPECT_EQ(countOf(calls, r.outcome), 1u);
            // A play that failed must not also be reported as completed.
            EXPECT_FALSE(contains(withoutLifeIds(f.notes()), "n13,0"));
        } else {
            EXPECT_EQ(countOf(calls, "fail -499977 6") + countOf(calls, "fail -499978 6"), 0u);
            EXPECT_TRUE(contains(withoutLifeIds(f.notes()), "n13,0"));
        }
    }
}

// For play type 1 the end counts if it comes from stream 0, if option 360 is on or if there is no
// video. Stream 1 alone, with video on, is ignored. Type 0 needs key 25198 instead, and type 2
// ignores the end even with that key set.
TEST(AVPlayerWraperTest, ARestartEndStopsUnlessLoopingByPlayType) {
    struct Row {
        int playType, k25198, k360;
        int stream;
        bool videoEnabled;
        bool goesOn;
    } const kRows[] = {
        {1, 0, 0, 0, true, true},
        {1, 0, 0, 1, true, false},
        {1, 0, 1, 1, true, true},
        {1, 0, 0, 1, false, true},
        {0, 1, 0, 1, true, true},
        {0, 0, 0, 0, true, false},
        {2, 1, 0, 0, true, false},
    };
    for (const Row& r : kRows) {
        // Looping must not change whether the end counts, only what follows: n13,1 and a further
        // round, or n13,0 and state 6.
        for (const bool looping : {false, true}) {
            SCOPED_TRACE(testing::Message() << "type " << r.playType << " 25198 " << r.k25198 << " 360 " << r.k360
                                            << " stream " << r.stream << " looping " << looping);
            Assembly f;
            f.player->attachPipeline();
            f.player->panel()->values().i25202.store(r.playType);
            f.player->panel()->setIntValue(25198, r.k25198);
            f.player->radioMode.store(r.k360 != 0); // option 360
            f.player->base->enabled[0].store(r.videoEnabled);
            f.player->setLooping(looping);
            f.player->forceState(3);
            f.clear();
            // The stream number is packed into the upper 16 bits of the parameter. No picture or
            // sound was reported before, and this kind of end still completes the play.
            AVMessage end = moduleMessage(6, 0x0F000000, r.stream << 16);
            f.player->handleMessage(end);
            const Calls notes = withoutLifeIds(f.notes());
            EXPECT_EQ(contains(notes, looping ? "n13,1" : "n13,0"), r.goesOn);
            // State 3 has two causes here: the end was ignored, or looping started the play again.
            // The notification checked above tells them apart.
            EXPECT_EQ(f.player->getState(), r.goesOn && !looping ? 6 : 3);
        }
    }
}

// A negative code is the read error itself and is passed on in the failure, here -5 with kind 6.
// It is reported only once the outlets have ended, so what was already read can still be played.
// No notification is sent in either case.
TEST(AVPlayerWraperTest, AReadErrorAtTheEndFailsThePlay) {
    for (const bool ended : {false, true}) {
        Assembly f;
        f.player->attachPipeline();
        f.player->playEnd.store(ended);
        f.player->forceState(3);
        f.clear();
        AVMessage end = moduleMessage(6, -5, 0);
        f.player->handleMessage(end);
        EXPECT_EQ(contains(f.player->log.calls(), "fail -5 6"), ended);
        EXPECT_TRUE(f.notes().empty());
    }
}

// A seamless loop keeps the modules running and seeks the reader back instead of stopping and
// starting the base player. Key 250 turns it on, 343 is the number of rounds and 324 the position
// to return to.
TEST(AVPlayerWraperTest, ASeamlessLoopSeeksBackUntilTheLoopCount) {
    Assembly f;
    f.player->attachPipeline();
    f.player->base->setInt(250, 1);
    f.player->base->setInt(343, 2);
    f.player->base->setInt(324, 1500);
    f.player->base->enabled[1].store(true);
    f.player->forceState(3);
    f.clear();
    AVMessage video = moduleMessage(27, 0, 0);
    f.player->handleMessage(video); // with audio only the audio end counts
    EXPECT_TRUE(f.player->log.calls().empty());
    AVMessage audio = moduleMessage(27, 0, 1);
    // First of two rounds: the player seeks to 1500 and stays in state 3. The same message again
    // brings the count to 2, which ends the play in state 6.
    f.player->handleMessage(audio);
    const Calls calls = f.player->log.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].rfind("402.c1 113=1500 ", 0), 0u) << calls[0];
    EXPECT_EQ(f.player->getState(), 3);
    f.player->handleMessage(audio);
    EXPECT_EQ(f.player->getState(), 6);
    EXPECT_EQ(f.player->loopedCount(), 2);

    // Not a seamless loop: nothing.
    Assembly g;
    g.player->attachPipeline();
    g.player->forceState(3);
    g.clear();
    g.player->handleMessage(audio);
    EXPECT_TRUE(g.player->log.calls().empty());
    EXPECT_EQ(g.player->loopedCount(), 0);
}

// ---- getters ----

TEST(AVPlayerWraperTest, GettersAskTheReaderThenTheBasePlayer) {
    // Without modules the getters give 0. Once a reader is attached it alone answers for the size,
    // and before that the base player does. isPlaying returns 0 for yes and -1 for no.
    Assembly f;
    EXPECT_EQ(f.player->getVideoWidth(), 0);
    EXPECT_EQ(f.player->getCurrentPosition(), 0);
    EXPECT_EQ(f.player->isPlaying(), -1);
    f.player->attachBase();
    f.player->base->setInt(21, 1280);
    f.player->base->setInt(22, 720);
    f.player->base->position.store(42);
    EXPECT_EQ(f.player->getVideoWidth(), 1280);
    EXPECT_EQ(f.player->getVideoHeight(), 720);
    EXPECT_EQ(f.player->getCurrentPosition(), 42);
    f.player->attachFormater();
    // The base player still holds 1280, but it is not used as a fallback when the reader has no
    // width.
    EXPECT_EQ(f.player->getVideoWidth(), -1);
    f.player->formater->setInt(21, 640);
    EXPECT_EQ(f.player->getVideoWidth(), 640);

    f.player->forceState(3);
    EXPECT_EQ(f.player->isPlaying(), 0);
    f.player->base->paused.store(true);
    EXPECT_EQ(f.player->isPlaying(), -1);
    f.player->setLooping(1);
    EXPECT_EQ(f.player->isLooping(), 1);
    EXPECT_EQ(f.player->isPlaying(), 0) << "looping and not paused by the user";
    f.player->setLooping(0);
    EXPECT_EQ(f.player->isLooping(), 0);
}

// ---- close ----

TEST(AVPlayerWraperTest, CloseReleasesTheModulesInOrderAfterUnlocking) {
    // Close must empty the receiver list and let go of the pipeline lock before any module is
    // destroyed. Each destructor checks both through the hook, since a module dying under the lock
    // could block on a call back into the player.
    for (const bool fast : {false, true}) {
        Assembly f({{42850, 1}, {49003, fast ? 0x1000 : 0}});
        std::vector<int> destroyed;
        std::vector<std::string> problems;
        AssemblyPlayer* p = f.player;
        p->onDestroy = [&](int id) {
            destroyed.push_back(id);
            // Succeeds only if nobody holds the lock exclusively. It is given back at once so that
            // the check itself does not get in the way of the close.
            if (!p->pipelineLock().tryLockShared()) {
                problems.push_back(fmt("%d died under the lock", id));
            } else {
                p->pipelineLock().unlockShared();
            }
            if (p->receiverCount() != 0) problems.push_back(fmt("%d died with receivers", id));
        };
        p->attachPipeline();
        p->attachSubFormater();
        p->base->codec[0].store(true);
        ASSERT_EQ(p->settingOutlet(), 0); // the outlets are there: only the render controller
        ASSERT_NE(p->controller, nullptr);
        p->forceState(3);
        f.clear();

        p->wraperClose();
        // Modules die from the output end back to the source: outlets, then 202, the subtitle
        // reader, the decoders, the reader, and the base player last.
        EXPECT_EQ(destroyed, (std::vector<int>{101, 301, 202, 1400, 2, 203, 402, 700}));
        // front() is evaluated only when the check fails, so an empty list is never read.
        EXPECT_TRUE(problems.empty()) << problems.front();
        EXPECT_EQ(p->getState(), 0);
        EXPECT_EQ(p->basePlayerHeld(), nullptr);
        EXPECT_EQ(p->formaterHeld(), nullptr);
        EXPECT_EQ(p->receiverCount(), 0u);
        const Calls calls = p->log.calls();
        ASSERT_GE(calls.size(), 3u);
        // Bit 0x1000 of option 49003 selects the fast stop; the steps after it are the same.
        EXPECT_EQ(calls[0], fast ? "700.fastStop1" : "700.fastStop0");
        EXPECT_EQ(calls[1], "700.close");
        EXPECT_EQ(calls[2], "rc.update-1");
        EXPECT_EQ(p->controllerHeld(), p->controller) << "the controller stays for the next play";
        // The controller outlives the video outlet, so it must not keep a pointer to it.
        EXPECT_EQ(p->controller->video(), nullptr);
        p->onDestroy = nullptr;
    }
}

TEST(AVPlayerWraperTest, ResetClearsTheFlagsAndCloses) {
    Assembly f;
    f.player->attachPipeline();
    f.player->setLooping(true);
    f.player->forceState(3);
    // Sets the user's pause, as setLooping above sets the loop flag, so the zeros after reset show
    // that both were cleared and not merely never set.
    f.player->wraperPause();
    f.player->reset();
    EXPECT_EQ(f.player->isLooping(), 0);
    EXPECT_EQ(f.player->userPaused(), 0);
    EXPECT_FALSE(f.player->pauseOnStart());
    EXPECT_EQ(f.player->getState(), 0);
    EXPECT_EQ(f.player->basePlayerHeld(), nullptr);
}

} // namespace
