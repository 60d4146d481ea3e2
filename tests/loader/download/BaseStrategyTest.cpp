// The base strategy's rules: URL expiry, URL choice and errors, admission,
// session range, downloader id and the User-Agent.

#include <gtest/gtest.h>

#include "loader/core/MDLConfigCenter.h"
#include "loader/download/task/MDLDownloader.h"
#include "loader/core/MDLTimedEventQueue.h"
#include "loader/core/MDLErrorConvert.h"
#include "loader/core/MDLSingletonsHolder.h"
#include "loader/core/MDLURLFetcher.h"
#include "loader/download/strategy/MDLBaseStrategy.h"
#include "tests/loader/download/StrategyFakes.h"

using namespace com::xq::zvm::mdlv2;
using namespace strategytest;

namespace {

// The settings live in a process-wide singleton, so a value left changed would carry over into
// later tests.
MDLConfigCenter* center() { return MDLSingletonsHolder::getInstance()->getConfigCenter(); }

// Pads to eight digits, the length the expiry rule asks for: 1700000000 becomes "6553f100".
std::string hex8(long long t) {
    char b[16];
    snprintf(b, sizeof(b), "%08llx", t);
    return b;
}

TEST(BaseStrategyRules, UrlExpiryBySecondPathSegment) {
    const long long now = 1700000000;
    const long long month = 2592000;
    // The segment is read as hexadecimal seconds. It counts as expired up to 30 days back and
    // again from 30 days ahead, but not further back or less far ahead. Rows one second apart pin
    // both edges: now - 2592000 is expired and now - 2592001 is not; now + 2592000 is and now +
    // 2591999 is not. A segment of the wrong form is not expired.
    struct Case {
        std::string url;
        bool expired;
    } cases[] = {
        {"http://h/v/" + hex8(now - 10) + "/x.mp4", true},             // within the last 30 days
        {"https://h/v/" + hex8(now - month) + "/x.mp4", true},         // exactly 30 days back
        {"http://h/v/" + hex8(now - month - 1) + "/x.mp4", false},     // further back
        {"http://h/v/" + hex8(now + month) + "/x.mp4", true},          // 30 days or more ahead
        {"http://h/v/" + hex8(now + month - 1) + "/x.mp4", false},     // less than 30 days ahead
        {"http://h/v/" + hex8(now).substr(1) + "/x.mp4", false},       // 7 characters
        {"http://h/v/" + hex8(now - 10), false},                       // no third "/"
        {"ftp://h/v/" + hex8(now - 10) + "/x", false},                 // other scheme
        {"http://h/v/zzzzzzzz/x", false},                              // not hexadecimal
    };
    for (const auto& c : cases) EXPECT_EQ(MDLBaseStrategy::isUrlExpired(c.url, now), c.expired) << c.url;
    EXPECT_EQ(MDLBaseStrategy::firstApiUrlIndex({"http://cdn/a", "https://api-play.x/b"}), 1);
    EXPECT_EQ(MDLBaseStrategy::firstApiUrlIndex({"http://cdn/api.x"}), -1); // only the host counts
}

// Runs one strategy against fake task and storage states whose answers are looked up by number. In
// the tests ints[1] is the end offset, ints[5] the task's offset and ints[19] its kind. Since make
// overwrites s and TearDown frees only the last strategy, a test that calls make again must delete
// the previous one first.
struct BaseFixture : ::testing::Test {
    FakeTaskState task;
    FakeStorageState storage;
    RecordingHandler handler;
    MDLBaseStrategy* s = nullptr;

    void make(const std::string& urls, int kind = 1) {
        task.texts[2] = urls;
        task.ints[19] = kind;
        // emplace keeps a value the test put there before, so an end offset set in ints[1] ahead
        // of make survives. The plain assignments do not: ints[5] goes back to -1 here, and a test
        // sets its offset after make.
        task.ints.emplace(0, 0);
        task.ints.emplace(1, 0);
        task.ints[5] = -1;
        task.ints[26] = 7;
        s = new MDLBaseStrategy();
        MDLStateHolder state;
        state.taskState = &task;
        state.storageState = &storage;
        s->setStateQuery(state);
        s->setEventHandler(&handler);
        s->init();
    }
    // Tests that delete the strategy themselves set s to null, which makes this delete a no-op
    // instead of a second one.
    void TearDown() override { delete s; }
    std::string url(int* ret = nullptr) {
        MDLMessage m;
        // The first argument picks what is filled into the message: 0 admits a session, 1 chooses
        // the URL, 2 gives CDN type and range, 3 the downloader id, 7 the timeouts, 10 the headers
        // and 12 the DNS kind.
        int r = s->updateDownloadContext(1, m);
        if (ret) *ret = r;
        const char* text = nullptr;
        return m.findCStringValueRef("urlStr", text) ? text : "<none>";
    }
    // Reports a failure the way a session does, as event 4. openFailed marks a failure while
    // opening.
    void error(int code, int openFailed = 0) {
        MDLMessage e;
        e.setInt32("err_code", code);
        e.setInt32("http_open_f", openFailed);
        s->updateEvent(4, e);
    }
};

TEST_F(BaseFixture, BlockingErrorSkipsToTheNextUrl) {
    // The list is split at ";", blanks around an entry are trimmed and the blank entry is dropped,
    // which leaves two URLs.
    make(" http://a/1 ; ;http://b/2");
    EXPECT_EQ(url(), "http://a/1");
    error(-30404);
    EXPECT_EQ(url(), "http://b/2");
    // Both URLs are now barred, so the choice is refused with -103 and the handler gets the error
    // that barred the last one, not a general code.
    error(-30404);
    int ret = 0;
    EXPECT_EQ(url(&ret), "<none>");
    EXPECT_EQ(ret, -103);
    EXPECT_EQ(handler.last(0), -30404);
}

TEST_F(BaseFixture, NonBlockingErrorKeepsTheUrlUsable) {
    make("http://a/1");
    url();
    error(-40000);
    EXPECT_EQ(url(), "http://a/1");
    error(-31000); // content check: not blocking either
    EXPECT_EQ(url(), "http://a/1");
}

TEST_F(BaseFixture, NoUrlsIsRefused) {
    make("");
    int ret = 0;
    url(&ret);
    EXPECT_EQ(ret, -103);
    // No download error has happened yet, so an empty list is reported with a code of its own.
    EXPECT_EQ(handler.last(0), -10002);
}

TEST_F(BaseFixture, ErrorsPastRetryCountEndTheTask) {
    task.ints[39] = 2;
    make("http://a/1");
    error(-30500); // in -39999..-30001: not counted
    error(-40000);
    error(-40000);
    EXPECT_EQ(s->errorCount(), 2);
    // Two counted errors only reach the retry count of 2, so this choice does not end the task.
    // The next one makes 3, which is past it, and the choice after that ends the task with -10011.
    url();
    EXPECT_EQ(handler.last(0), -999);
    error(-40000);
    int ret = 0;
    url(&ret);
    EXPECT_EQ(ret, -103);
    EXPECT_EQ(handler.last(0), -10011);
}

TEST_F(BaseFixture, P2pIsForbiddenOnlyByOuterErrors) {
    make("http://a/1");
    MDLMessage eff;
    eff.setInt32("cdnType", 2);
    eff.setInt32("downloaderId", 14);
    // Tells the strategy what the session really runs on, here CDN type 2 with downloader 14,
    // before the errors arrive.
    s->setEffectiveContext(eff);
    error(-15000);
    EXPECT_EQ(s->p2pForbidden(), 0);
    error(-30001);
    EXPECT_EQ(s->p2pForbidden(), 1);
}

TEST_F(BaseFixture, CdnTypeAndDownloaderIdWithoutP2p) {
    // Neither URL leads to P2P: the first names no cdn_type, and the second names one but refuses
    // with p2p=0.
    for (const char* u : {"http://a/1?x=1", "http://a/1?p2p=0&cdn_type=5"}) {
        make(u, 2);
        url();
        MDLMessage m;
        s->updateDownloadContext(2, m);
        // Step 3 reads the cdnType that step 2 left in the same message, so the order matters.
        s->updateDownloadContext(3, m);
        int cdn = 0, id = 0;
        ASSERT_TRUE(m.findIntValue("cdnType", cdn));
        ASSERT_TRUE(m.findIntValue("downloaderId", id));
        EXPECT_EQ(cdn, 1) << u;
        EXPECT_EQ(id, 0) << u;
        delete s;
        s = nullptr;
    }
}

TEST_F(BaseFixture, AdmissionAndSessionRange) {
    make("http://a/1");
    MDLMessage m;
    // Size unknown, open end: the range runs to the end (size 0).
    ASSERT_EQ(s->updateDownloadContext(0, m), 0);
    // Step 2 hands out the range of the session that step 0 has just admitted.
    s->updateDownloadContext(2, m);
    MDLPairValue r;
    ASSERT_TRUE(m.findPairValue("rangeR", r));
    EXPECT_EQ(r.first, 0);
    EXPECT_EQ(r.second, 0);

    // An end offset caps the session: size = end - offset.
    delete s;
    task.ints[1] = 1000;
    make("http://a/1");
    // Set after make, which resets it to -1. With the end offset 1000 the range becomes 300 and
    // 1000 - 300 = 700.
    task.ints[5] = 300;
    MDLMessage m2;
    ASSERT_EQ(s->updateDownloadContext(0, m2), 0);
    s->updateDownloadContext(2, m2);
    ASSERT_TRUE(m2.findPairValue("rangeR", r));
    EXPECT_EQ(r.first, 300);
    EXPECT_EQ(r.second, 700);

    // Sessions already running after the offset.
    task.sessions = {{300, 400}};
    MDLMessage m3;
    // A refusal still writes to the message: newSessionI tells the caller that no new session is
    // to start.
    EXPECT_EQ(s->updateDownloadContext(0, m3), -102);
    int v = -1;
    EXPECT_TRUE(m3.findIntValue("newSessionI", v));
    EXPECT_EQ(v, 0);
    task.sessions.clear();

    // No room: only a continuous range may start.
    storage.freeSize = 0;
    // With no free room the session's offset is compared with the write offset: 300 against 100
    // would leave a gap and is refused, while 300 against 300 continues the stored data and is
    // admitted.
    storage.writeOff = 100;
    MDLMessage m4;
    EXPECT_EQ(s->updateDownloadContext(0, m4), -101);
    storage.writeOff = 300;
    MDLMessage m5;
    EXPECT_EQ(s->updateDownloadContext(0, m5), 0);
    storage.freeSize = 1 << 20;

    // Known size, the next hole beyond it: complete (event 2).
    storage.resourceSize = 1000;
    // The hole starts at the resource's size, so there is nothing left to fetch.
    storage.hole = {1000, 1000};
    MDLMessage m6;
    EXPECT_EQ(s->updateDownloadContext(0, m6), -105);
    ASSERT_FALSE(handler.events.empty());
    EXPECT_EQ(handler.events.back().what, 2);

    // The task state reports completion.
    task.isCompleted = true;
    MDLMessage m7;
    EXPECT_EQ(s->updateDownloadContext(0, m7), -105);
}

TEST_F(BaseFixture, AKnownSizeSessionRunsToTheHoleCappedAtTheEndOffset) {
    struct Case {
        const char* name;
        long long endOff; // 0: open end
        // Start and exclusive end of the missing bytes, {-1, -1} for none, whereas range below
        // holds an offset and a size.
        MDLPairValue hole;
        MDLPairValue range; // offset, size
        int ret = 0;        // -105: nothing left to fetch
    };
    // The session starts at the hole and runs to the nearer of the hole's end and the end offset.
    // For {400, 2000} and 1000 that is 1000 - 400 = 600 bytes; with an open end it is 2000 - 400 =
    // 1600. Without a hole the task's offset 300 takes its place, giving 700. A start at or past
    // the end means complete, so 999 still yields one byte and 1000 none.
    const Case cases[] = {
        {"hole beyond the end offset", 1000, {400, 2000}, {400, 600}},
        {"hole ending at the end offset", 1000, {400, 1000}, {400, 600}},
        {"hole ending before the end offset", 1000, {400, 800}, {400, 400}},
        {"no hole: from the task offset to the end offset", 1000, {-1, -1}, {300, 700}},
        {"open end: the whole hole", 0, {400, 2000}, {400, 1600}},
        {"hole starting one byte before the end offset", 1000, {999, 2000}, {999, 1}},
        {"hole starting at the end offset", 1000, {1000, 2000}, {0, 0}, -105},
        {"hole starting past the end offset", 1000, {1001, 2000}, {0, 0}, -105},
        {"open end, hole starting at the last byte", 0, {4999, 5000}, {4999, 1}},
        {"open end, hole starting at the size", 0, {5000, 5000}, {0, 0}, -105},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Has to come before make, whose emplace would otherwise be the one to set the end offset,
        // to 0.
        task.ints[1] = c.endOff;
        make("http://a/1");
        task.ints[5] = 300;
        storage.resourceSize = 5000;
        storage.hole = c.hole;
        MDLMessage m;
        ASSERT_EQ(s->updateDownloadContext(0, m), c.ret);
        if (c.ret == 0) {
            s->updateDownloadContext(2, m);
            MDLPairValue r;
            ASSERT_TRUE(m.findPairValue("rangeR", r));
            EXPECT_EQ(r.first, c.range.first);
            EXPECT_EQ(r.second, c.range.second);
        } else {
            ASSERT_FALSE(handler.events.empty());
            EXPECT_EQ(handler.events.back().what, 2) << "complete";
        }
        delete s;
        s = nullptr;
    }
}

// The completion of a preload or download carries the resource's information
// when the stored bytes reach the end offset (or the whole file); a play's
// never does.
TEST_F(BaseFixture, CompletionCarriesTheResourceInfoOnceTheBytesReachTheEnd) {
    struct Case {
        const char* name;
        int kind;
        long long endOff;
        long long nextEmpty; // first byte not stored
        int downloaderId;    // the session's effective downloader
        bool withInfo;
    };
    // For kinds 2 and 3 the first missing byte must have reached the end offset: 1000 and 1001
    // pass for 1000, 999 does not. With no end offset and nothing stored the session's downloader
    // decides: 5 brings the information, 0 and 2 do not. Kind 1 gets none even when its bytes are
    // complete.
    const Case cases[] = {
        {"stored up to the end offset", 2, 1000, 1000, 0, true},
        {"stored one byte short of the end offset", 2, 1000, 999, 0, false},
        {"stored past the end offset", 3, 1000, 1001, 0, true},
        {"nothing stored, default downloader", 2, 0, 0, 0, false},
        {"nothing stored, another downloader", 2, 0, 0, 5, true},
        {"nothing stored, downloader 2", 3, 0, 0, 2, false},
        {"a play", 1, 1000, 1000, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case, so that the last event checked below cannot be one from the case
        // before.
        handler.events.clear();
        task.ints[1] = c.endOff;
        make("http://a/1", c.kind);
        storage.nextEmpty = c.nextEmpty;
        MDLMessage eff;
        eff.setInt32("downloaderId", c.downloaderId);
        // Must precede the admission below, because completion is reported from inside it and
        // depends on this downloader id.
        s->setEffectiveContext(eff);
        task.isCompleted = true;
        MDLMessage m;
        EXPECT_EQ(s->updateDownloadContext(0, m), -105);
        task.isCompleted = false;
        ASSERT_FALSE(handler.events.empty());
        EXPECT_EQ(handler.events.back().what, 2);
        EXPECT_EQ(handler.events.back().text, c.withInfo ? "resource-info" : "");
        delete s;
        s = nullptr;
    }
}

TEST_F(BaseFixture, UserAgentHeaders) {
    struct Case {
        std::string custom;
        int kind;
        std::string tag;
        // The product string, the tag if there is one, and the name of the task kind are joined by
        // commas and added to a custom User-Agent, whose name is matched in any letter case.
        // Without such a line a new one goes after the custom headers. A value that already holds
        // the product string stays as it is, even with a tag set. A missing line end is added, as
        // for "user-agent: y", and the unlisted kind 9 becomes MDLTaskUnknown.
        std::string expected;
    } cases[] = {
        {"User-Agent: x\r\nA: b\r\n", 2, "t",
         "User-Agent: x,ZOVEZ_2.0.0.18800-localbuild_IOS,t,MDLTaskPreload\r\nA: b\r\n"},
        {"", 1, "", "User-Agent: ZOVEZ_2.0.0.18800-localbuild_IOS,MDLTaskPlay\r\n"},
        {"A: b\r\n", 3, "", "A: b\r\nUser-Agent: ZOVEZ_2.0.0.18800-localbuild_IOS,MDLTaskDownload\r\n"},
        {"user-agent: y", 9, "", "user-agent: y,ZOVEZ_2.0.0.18800-localbuild_IOS,MDLTaskUnknown\r\n"},
        {"User-Agent: ZOVEZ_2.0.0.18800-localbuild_IOS,q\r\n", 1, "t",
         "User-Agent: ZOVEZ_2.0.0.18800-localbuild_IOS,q\r\n"},
    };
    for (const auto& c : cases) {
        task.texts[6] = c.custom;
        task.texts[7] = c.tag;
        make("http://a/1", c.kind);
        MDLMessage m;
        s->updateDownloadContext(10, m);
        const char* h = nullptr;
        // The text is borrowed from m, which therefore has to live until the comparison is done.
        ASSERT_TRUE(m.findCStringValueRef("headerStr", h));
        EXPECT_EQ(std::string(h), c.expected);
        delete s;
        s = nullptr;
    }
    // With this setting on, one more header line follows the User-Agent.
    center()->tmp_disable_302.set(1);
    task.texts[6] = "";
    task.texts[7] = "";
    make("http://a/1", 1);
    MDLMessage m;
    s->updateDownloadContext(10, m);
    const char* h = nullptr;
    ASSERT_TRUE(m.findCStringValueRef("headerStr", h));
    center()->tmp_disable_302.set(0);
    EXPECT_EQ(std::string(h), "User-Agent: ZOVEZ_2.0.0.18800-localbuild_IOS,MDLTaskPlay\r\nX-Disable-302: 1\r\n");
}

TEST_F(BaseFixture, TimeoutsFallBackToSettings) {
    // The fake task is given no timeouts, so the positive values below have to come from the
    // settings.
    make("http://a/1");
    MDLMessage m;
    s->updateDownloadContext(7, m);
    int open = 0, rw = 0;
    ASSERT_TRUE(m.findIntValue("openTimeoutI", open));
    ASSERT_TRUE(m.findIntValue("readTimeoutI", rw));
    EXPECT_GT(open, 0);
    EXPECT_GT(rw, 0);
    MDLMessage other;
    EXPECT_EQ(s->updateDownloadContext(8, other), -1);
}

// A verification result refuses the server unless it accepts (0, 1) or
// reports the verifier's own failure (-99999..-99997): the next URL is
// taken, and with none left the task ends with the certificate error.
TEST_F(BaseFixture, VerificationResultsThatRefuseTheServer) {
    struct Case {
        int verify;
        bool refused;
    };
    // -99996 and -100000 lie one step outside the verifier's own failure codes on either side and
    // are refused, as is 2, the first value above the accepted ones.
    const Case cases[] = {{0, false},      {1, false},      {-99999, false}, {-99998, false}, {-99997, false},
                          {-99996, true},  {-100000, true}, {-1, true},      {2, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.verify);
        handler.events.clear();
        make("http://a/1;http://b/2");
        ASSERT_EQ(url(), "http://a/1");
        MDLMessage verified;
        verified.setInt32("verify_ret", c.verify);
        // Event 8 delivers the verification result; its effect shows only in the next URL choice.
        s->updateEvent(8, verified);
        EXPECT_EQ(url(), c.refused ? "http://b/2" : "http://a/1");
        delete s;
        s = nullptr;

        // The same result with a single URL: a refusal now has nowhere to go and ends in -103,
        // while an accepted result keeps the URL in use.
        make("http://a/1");
        url();
        s->updateEvent(8, verified);
        int ret = 0;
        EXPECT_EQ(url(&ret), c.refused ? "<none>" : "http://a/1");
        if (c.refused) {
            EXPECT_EQ(ret, -103);
            EXPECT_EQ(handler.last(0), kMdlErrCertRejected);
        }
        delete s;
        s = nullptr;
    }
}

// With an expiry margin, the first URL (and the second of three or more) is
// passed over once "now + margin" reaches the URL's expiry time; a single
// URL, or the last of two, is always tried.
TEST_F(BaseFixture, UrlsNearTheirExpiryArePassedOver) {
    // The strategy compares with the real clock, so the expiry times are built from it, in
    // seconds.
    const long long now = getCurrentTime() / 1000;
    const int margin = 60;
    struct Case {
        const char* name;
        const char* urls;
        long long expiry; // 0: unknown
        const char* chosen;
    };
    // A URL is passed over when now + 60 >= expiry, so equality already counts. The clock may move
    // on during the test, but that only brings an expiry nearer: the rows at and inside the margin
    // keep their result, and the first row has 600 seconds to spare. In the last row the first two
    // URLs are both passed over and the third, being the last, is tried although it is expired.
    const Case cases[] = {
        {"well before the margin", "http://a/1;http://b/2", now + margin + 600, "http://a/1"},
        {"exactly at the margin", "http://a/1;http://b/2", now + margin, "http://b/2"},
        {"inside the margin", "http://a/1;http://b/2", now + margin - 1, "http://b/2"},
        {"already expired", "http://a/1;http://b/2", now - 1000, "http://b/2"},
        {"expiry unknown", "http://a/1;http://b/2", 0, "http://a/1"},
        {"a single URL", "http://a/1", now - 1000, "http://a/1"},
        {"the second of three too", "http://a/1;http://b/2;http://c/3", now - 1000, "http://c/3"},
    };
    center()->cfg_url_expire_margin_sec.set(margin);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        task.ints[29] = c.expiry;
        make(c.urls);
        EXPECT_EQ(url(), c.chosen);
        delete s;
        s = nullptr;
    }
    center()->cfg_url_expire_margin_sec.set(0);
    task.ints[29] = now - 1000;
    make("http://a/1;http://b/2");
    task.ints.erase(29);
    EXPECT_EQ(url(), "http://a/1") << "no margin: the expiry is not looked at";
}

// An open failure with "tmp_reset_ui_when_r" sends the next choice back to
// the first URL once; otherwise a failed URL hands over to the next.
TEST_F(BaseFixture, AnOpenFailureRestartsFromTheFirstUrlOnce) {
    struct Case {
        int setting, openFailed;
        const char* next;
    };
    // Only the setting and an open failure together lead back to the first URL; either one alone
    // moves on to the second.
    const Case cases[] = {{1, 1, "http://a/1"}, {1, 0, "http://b/2"}, {0, 1, "http://b/2"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.setting << "/" << c.openFailed);
        center()->tmp_reset_ui_when_r.set(c.setting);
        make("http://a/1;http://b/2");
        EXPECT_EQ(url(), "http://a/1");
        error(-40000, c.openFailed); // not blocking: the URL stays usable
        EXPECT_EQ(url(), c.next);
        error(-40000, 0);
        // This failure always moves on by one. After a restart at the first URL that is the
        // second; after the second it goes round to the first, which is still usable because
        // -40000 does not bar it.
        EXPECT_EQ(url(), std::string(c.next) == "http://a/1" ? "http://b/2" : "http://a/1")
            << "the restart is used up";
        center()->tmp_reset_ui_when_r.set(0);
        delete s;
        s = nullptr;
    }
}

// A P2P downloader is looked for only for the task kinds of the allow mask
// (bit n for kind n, kinds 0..30), under the one-digit "cdn_type" of the
// URL when a downloader of that id is registered (0, the built-in one), and
// without a refusal by the URL, the audio flag or the task.
TEST_F(BaseFixture, P2pLoaderIdFollowsTheKindMaskAndTheUrl) {
    const std::string withCdn = "http://a/1?cdn_type=0";
    struct Case {
        const char* name;
        int kind;
        std::string url;
        int audio, forbid;
        bool found;
    };
    // Each refused row changes one thing against the first row, which is accepted. The found id is
    // 0, taken from cdn_type=0, so a result of -1 must be kept apart from it.
    const Case cases[] = {
        {"kind 1", 1, withCdn, 0, 0, true},
        {"kind 30", 30, withCdn, 0, 0, true},
        {"kind 0: not in the mask", 0, withCdn, 0, 0, false},
        {"kind 3: not in the mask", 3, withCdn, 0, 0, false},
        {"kind 31: past the mask", 31, withCdn, 0, 0, false},
        {"kind -1", -1, withCdn, 0, 0, false},
        {"p2p=0 in the URL", 1, withCdn + "&p2p=0", 0, 0, false},
        {"p2p=1 in the URL", 1, withCdn + "&p2p=1", 0, 0, true},
        {"no cdn_type", 1, "http://a/1?x=1", 0, 0, false},
        {"an unregistered cdn_type", 1, "http://a/1?cdn_type=7", 0, 0, false},
        {"an audio source", 1, withCdn, 1, 0, false},
        {"forbidden by the task", 1, withCdn, 0, 1, false},
    };
    // The cdn_type=7 row only means something while no downloader is registered under 7.
    ASSERT_FALSE(MDLDownloaderFactory::getInstance()->hasRegistered(7));
    // Every bit past kind 30 set too: kind 31 is refused by its range alone.
    center()->cfg_p2p_allow_mask.set(static_cast<int>(0xC0000006u));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        task.ints[10] = c.audio;
        task.ints[20] = c.forbid;
        make(c.url, c.kind);
        // The URL is chosen first, because the loader id is looked up from the chosen URL's
        // parameters.
        ASSERT_EQ(url(), c.url);
        EXPECT_EQ(s->p2pLoaderId(), c.found ? 0 : -1);
        MDLMessage m;
        s->updateDownloadContext(2, m);
        int cdn = 0;
        ASSERT_TRUE(m.findIntValue("cdnType", cdn));
        EXPECT_EQ(cdn, 1) << "downloader 0 is no P2P one";
        delete s;
        s = nullptr;
    }
    // 6 has bits 1 and 2 set, which allows kinds 1 and 2.
    center()->cfg_p2p_allow_mask.set(6);
    task.ints.erase(10);
    task.ints.erase(20);
}

// The downloader of the session's CDN type: the default one for 1 and 4,
// the P2P one for 2, none for any other.
TEST_F(BaseFixture, DownloaderIdByCdnType) {
    make("http://a/1", 1);
    url();
    // The URL names no cdn_type, so there is no P2P downloader and type 2 below has to give -1
    // like the unknown types.
    ASSERT_EQ(s->p2pLoaderId(), -1);
    struct Case {
        int cdn;
        int id;
    };
    const Case cases[] = {{1, 0}, {4, 0}, {2, -1}, {3, -1}, {0, -1}, {5, -1}};
    for (const Case& c : cases) {
        MDLMessage m;
        m.setInt32("cdnType", c.cdn);
        s->updateDownloadContext(3, m);
        // 99 is not a valid outcome here, so an id that was never written would be noticed.
        int id = 99;
        ASSERT_TRUE(m.findIntValue("downloaderId", id));
        EXPECT_EQ(id, c.id) << c.cdn;
    }
    MDLMessage none;
    // A message without cdnType is treated as type 1 and gets the default downloader.
    s->updateDownloadContext(3, none);
    int id = 99;
    ASSERT_TRUE(none.findIntValue("downloaderId", id));
    EXPECT_EQ(id, 0) << "no CDN type: 1";
}

// The DNS kind comes from the fourth 3-bit item of the URL's hexadecimal
// "btag" for a CDN session.
TEST_F(BaseFixture, DnsKindFromTheBtagItem) {
    struct Case {
        const char* url;
        int cdn;
        int httpdns, fallback;
        int dnsType; // -1: none set
    };
    // The item is bits 9 to 11 of the number. 0x1 has 0 there and gives kind 1, 0x200 has 1 and
    // gives 3, 0x400 has 2 and gives 4. 0x600 has 3 and depends on the settings: 5 with HTTP DNS
    // enabled, otherwise the fallback value, where -1 means none. 0x800 has 4 and 0xe00 has 7,
    // which set nothing, as does a missing btag or CDN type 2.
    const Case cases[] = {
        {"http://a/1?btag=1", 1, 0, 0, 1},     {"http://a/1?btag=200", 1, 0, 0, 3},
        {"http://a/1?btag=400", 1, 0, 0, 4},   {"http://a/1?btag=600", 1, 1, 0, 5},
        {"http://a/1?btag=600", 1, 0, 2, 2},   {"http://a/1?btag=600", 1, 0, 0, 0},
        {"http://a/1?btag=600", 1, 0, -1, -1},
        {"http://a/1?btag=800", 1, 0, 0, -1},  {"http://a/1?btag=e00", 1, 0, 0, -1},
        {"http://a/1", 1, 0, 0, -1},           {"http://a/1?btag=200", 2, 0, 0, -1},
    };
    make("http://a/1");
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.url << " cdn " << c.cdn);
        // One strategy serves all rows, so the settings have to be read anew at each call.
        center()->tmp_enable_httpdns.set(c.httpdns);
        center()->tmp_httpdns_fallback_type.set(c.fallback);
        MDLMessage m;
        m.setInt32("cdnType", c.cdn);
        m.setString("urlStr", c.url);
        EXPECT_EQ(s->updateDownloadContext(12, m), 0);
        // A finder leaves its output alone for a missing name, so -1 stands for no kind set.
        int type = -1;
        m.findIntValue("dnsType", type);
        EXPECT_EQ(type, c.dnsType);
    }
    center()->tmp_enable_httpdns.set(0);
    center()->tmp_httpdns_fallback_type.set(0);
}

// A host that answers inside start, before the fetcher waits.
class AnsweringImp : public MDLURLFetcherImp {
public:
    void release(int64_t) override {}
    int64_t create(const char*, const char*, const char*, const char*, int) override { return 1; }
    int start(MDLURLFetcher* l, int64_t, const char* a, const char* b, const char*, const char*) override {
        ++starts;
        // The answer comes on the caller's own stack before start returns, so the fetcher must
        // keep it for a wait that has not begun. The first two texts are passed back as received.
        l->notify(a, b, "http://fresh/3");
        return 0;
    }
    int starts = 0;
};

TEST_F(BaseFixture, FreshUrlIsFetchedOncePerSeek) {
    AnsweringImp imp;
    // The setting carries the object's address as an integer.
    center()->cfg_url_fetcher_impl.set(reinterpret_cast<int64_t>(&imp));
    task.ints[15] = 1; // allowFapi
    task.texts[16] = "raw";
    task.texts[17] = "file";
    make("http://a/1");
    // Already reset before a URL is fetched, yet the object still answers below: the strategy
    // picks it up while make runs.
    center()->cfg_url_fetcher_impl.set(0);
    url();
    // Bars the only URL of the list, which leaves the fetcher as the next source.
    error(-30403);
    EXPECT_EQ(url(), "http://fresh/3");
    EXPECT_EQ(imp.starts, 1);
    EXPECT_EQ(handler.last(1), 1);
    bool posted = false;
    // Event 5 passes the fetched URL on to the handler; other events may surround it, so the whole
    // list is searched.
    for (auto& e : handler.events) posted |= e.what == 5 && e.text == "http://fresh/3";
    EXPECT_TRUE(posted);
    // The fetched URL fails too: no second fetch until a seek.
    error(-30403);
    int ret = 0;
    url(&ret);
    EXPECT_EQ(ret, -103);
    EXPECT_EQ(imp.starts, 1);
}

} // namespace
