/*
 * Feeds JSON texts to the player's parseSDKParams and checks the return code, the values that land
 * under numeric keys and the lines that reach the log. Player owns one FakePlayer for the length
 * of a test: parse() passes a group number and a text, and the reading helpers fetch the result by
 * key. kRows holds the accepted range of the numeric members, and the first test walks all of it;
 * later tests pick single members to show refusals, log order and stored object texts. Log checks
 * go through texts(), which drains the capture, so each check covers only what was logged since
 * the last one.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "../core/LogCapture.h"
#include "../core/TestUtil.h"
#include "DADuvudaFakes.h"
#include "player/AVInteractionPanel.h"

namespace {

using namespace zvtest;
using com::xq::zvm::AVConfig;

// Fallback handed to both int getters. It lies below every minimum in kRows, the lowest of which
// is -1, so it can't be mistaken for a value that parsing has stored.
constexpr int kUnset = -12345;

// Holds the player by a raw pointer that stands for one counted reference. The destructor gives
// that reference back, and must first get the player's looper to stop, because messages and
// threads can hold references of their own.
struct Player {
    Player() {
        cfg = RefPtr<AVConfig>::makeNew();
        wrapper = RefPtr<TestOsWrapper>::makeNew();
        p = new FakePlayer(RefPtr<AVOsWrapper>(wrapper), cfg);
    }
    ~Player() {
        AVMessage quit = AVMessage::quit();
        // Quitting comes before the wait below: the count can only be relied on to fall once the
        // handler's looper is on its way out.
        p->playerHandler()->postMessage(quit, com::xq::zvm::AVLooper::kPostExit);
        quit.release();
        // A count of 1 means that only this struct's reference is left, so the decRef() that
        // follows is the last one and ends the player on the test's own thread. EXPECT rather than
        // ASSERT lets that release run even when the wait gives up.
        EXPECT_TRUE(waitUntil([&] { return p->refCount() == 1; }));
        p->decRef();
    }

    // The text goes in as pointer and length, so the length decides where it ends. Tests about
    // null pointers or odd lengths skip this helper and call parseSDKParams directly.
    int parse(int group, const std::string& text) { return p->parseSDKParams(group, text.data(), int(text.size())); }
    int value(int key) const { return p->getIntValue(key, kUnset); }
    // Configuration keys are read through getIntValue_l, the other keys through getIntValue; the
    // config flag of a Row says which of the two fits.
    int configValue(int key) const { return p->getIntValue_l(key, kUnset); }
    std::string valueText(int key) const {
        const char* text = reinterpret_cast<const char*>(p->panel()->getPtrValue(key));
        // A key without a text gives a null pointer, from which a std::string must not be built.
        // The marker makes such a case fail as a plain mismatch.
        return text ? text : "<none>";
    }
    std::string stringText(int key) const {
        const auto s = p->getString(key);
        // Copies by size while s is still alive, so the result does not depend on the player's
        // string afterwards.
        return std::string(s.data(), s.size());
    }

    RefPtr<AVConfig> cfg;
    RefPtr<TestOsWrapper> wrapper;
    FakePlayer* p = nullptr;
};

// The texts of the captured "didi" lines logged by parseSDKParams (the
// player's other threads log too).
std::vector<std::string> texts(LogCapture& log) {
    std::vector<std::string> out;
    for (const std::string& line : log.take()) {
        // A wanted line has the form "didi:<header>text", with the function name between commas
        // inside the header. Lines of another form are passed over, not reported.
        if (line.rfind("didi:<", 0) != 0) continue;
        // The first '>' closes the header, so a later one inside the JSON stays part of the text.
        const size_t start = line.find('>');
        if (start == std::string::npos) continue;
        // The function name is looked for only in the header; a line from elsewhere that mentions
        // it in its message does not count.
        if (line.substr(0, start).find(",parseSDKParams,") == std::string::npos) continue;
        std::string text = line.substr(start + 1);
        // Takes off one line end at most, so the expected texts can be written without it.
        if (!text.empty() && text.back() == '\n') text.pop_back();
        out.push_back(text);
    }
    return out;
}

// The value is pasted in as it stands, which lets callers pass any JSON type: member("InitMTU",
// "7") gives {"InitMTU":7}, while a string value must bring its own quotes. Nothing is escaped.
std::string member(const std::string& name, const std::string& json) { return "{\"" + name + "\":" + json + "}"; }

// One numeric member: the group whose text may hold it, the key it is stored under and its range,
// with both bounds included.
struct Row {
    int group;
    const char* name;
    int key;
    int min;
    int max;
    bool config; // a configuration key
};

// Marks a member with no upper limit of its own. One more than this no longer fits an int, which
// the range test uses as its value above the range.
constexpr int kMax = INT_MAX;

// Each row is tested with texts that hold that member alone, so the order of rows does not affect
// the result. A new row needs min below max, since the test tells the two apart to see that a
// value has changed.
const Row kRows[] = {
    {701, "EnableCertVerify", 25211, 0, 1, false},
    {701, "EnableMTUDiscovery", 25213, 0, 1, false},
    {701, "InitMTU", 25212, 1, 1450, false},
    {701, "InitRtt", 25214, 1, kMax, false},
    {701, "MaxCryptoRetransmissions", 25215, 1, kMax, false},
    {701, "MaxCryptoRetransmissionTimeMs", 25216, 1, kMax, false},
    {701, "MaxRetransmissions", 25217, 1, kMax, false},
    {701, "MaxRetransmissionTimeMs", 25218, 1, kMax, false},
    {701, "MaxAckDelay", 25219, 1, kMax, false},
    {701, "PadHello", 25221, 0, 1, false},
    {701, "FixWillingAndAbleToWrite", 25223, 0, 1, false},
    {701, "FixProcessTimer", 25224, 0, 1, false},
    {701, "FixStreamFinAndRst", 25228, 0, 1, false},
    {701, "QuicVersion", 25227, 39, kMax, false},
    {701, "QuicReadBlockTimeout", 25225, 1, kMax, false},
    {701, "QuicReadBlockMode", 25226, 0, 1, false},
    {701, "ForceDecodeSwitch", 25047, 0, 1, false},
    {701, "ForceDecodeMsGaps", 25048, 1, kMax, false},
    {701, "ForceRenderMsGaps", 25049, 1, kMax, false},
    {701, "QuicTimerVersion", 25229, 1, kMax, false},
    {701, "QuicSessionReceiveWindow", 25230, 16384, kMax, false},
    {701, "QuicStreamReceiveWindow", 25231, 16384, kMax, false},
    {701, "MinReceivedBeforeAckDecimation", 25220, 1, kMax, false},
    {701, "QuicFifoRecvBufferLen", 692, 32768, kMax, false},
    {701, "QuicFifoSendBufferLen", 693, 131072, kMax, false},
    {701, "QuicMsgInfoUpload", 694, 0, 1, false},
    {701, "QuicuFrameLost", 695, 0, 2, false},
    {701, "QuicAutoTuneRecvWindow", 696, 0, 1, false},
    {701, "QuicVarn", 697, 0, 1, false},
    {701, "QuicVarnEvent", 698, 0, 1, false},
    {701, "QuicVarnTime", 699, 0, kMax, false},
    {701, "QuicVarnLevel", 700, -1, 2, false},
    {701, "QuicThreadCreateRetryTimes", 706, 0, kMax, false},
    {701, "QuicThreadCreateRetryint", 707, 0, kMax, false},
    {701, "QuicConnectOptimize", 708, 0, 1, false},
    {701, "QuicEarlyClose", 711, 0, 1, false},
    {701, "QuicFifoAutoIncrease", 712, 0, 1, false},
    {701, "QuicExtendCHLO", 716, 0, 1, false},
    {701, "QuicGetServerCCInfo", 721, 0, 1, false},
    {701, "QuicInitTimeOfCctk", 723, 0, kMax, false},
    {701, "QuicSendPeriodOfCctk", 724, 0, kMax, false},
    {701, "QuicJointCCOpti", 722, 0, kMax, false},
    {701, "QuicPlayerBufferEnable", 717, 0, 1, false},
    {701, "QuicCheckInterval", 718, 50000, kMax, false},
    {701, "QuicKeepOriginHost", 719, 0, 1, false},
    {701, "UseDtsAsBufferLen", 411, 0, 1, false},
    {701, "QuicEnableBufferUsage", 720, 0, 1, false},
    {701, "QuicEnableTallyr", 725, 0, 1, false},
    {701, "QuicNetInfoPeriod", 726, 1, kMax, false},
    {701, "QuicVarnReportStyle", 727, 0, 1, false},
    {701, "UseLSQUIC", 42200, 0, 1, true},

    {702, "AVPHVideoProbesize", 25040, 1, kMax, false},
    {702, "AVPHVideoMaxDuration", 25041, 1, kMax, false},
    {702, "AVPHAudioProbesize", 25042, 1, kMax, false},
    {702, "AVPHAudioMaxDuration", 25043, 1, kMax, false},
    {702, "AVPHOpenVideoFirst", 25044, 0, 1, false},
    {702, "AVPHMaxAVDiff", 25045, 1, kMax, false},
    {702, "AVPHAutoExit", 25050, 0, 1, false},
    {702, "AVPHAutoReopen", 25046, 0, 1, false},
    {702, "AVPHVideoDiffThreshold", 25051, 1, kMax, false},
    {702, "AVPHReadRetryCount", 25052, 0, kMax, false},
    {702, "AVPHReadErrorExit", 25053, 0, 1, false},
    {702, "AVPHReadErrorReopen", 654, 0, 1, false},
    {702, "AVPHDnsParseEnable", 25055, 0, 1, false},
    {702, "AVPHDnsParseTimeout", 25056, 1, kMax, false},

    {703, "HttpVersion", 728, 1, kMax, false},
    {703, "HttpDisableCrypto", 755, 0, 1, false},
    {703, "HttpUseQuic", 729, 0, 1, false},
    {703, "HttpQuicVersion", 730, 39, kMax, false},
    {703, "HttpUseQuicCrypto", 731, 0, 1, false},
    {703, "HttpEnableCertVerify", 732, 0, 1, false},
    {703, "HttpEnableHttpRace", 733, 0, 1, false},
    {703, "HttpSocketIdleTimeout", 735, 0, kMax, false},
    {703, "HttpPingInterval", 736, 0, kMax, false},
    {703, "HttpMaxRetryAttempts", 737, 0, kMax, false},
    {703, "HttpPingForHeaderFrame", 738, 0, 1, false},
    {703, "HttpPingTimeout", 739, 0, kMax, false},
    {703, "HttpPriority", 740, 0, 4, false},
    {703, "HttpPreStart", 741, 0, 1, false},
    {703, "HttpExecCreateRetryTimes", 742, 0, kMax, false},
    {703, "HttpExecCreateRetryInt", 743, 0, kMax, false},
    {703, "HttpReadBlockTime", 744, 0, kMax, false},
    {703, "HttpSessionReceiveWindow", 745, 16384, kMax, false},
    {703, "HttpStreamReceiveWindow", 746, 16384, kMax, false},
    {703, "HttpFifoRecvBufferLen", 747, 131072, kMax, false},
    {703, "HttpInitMTU", 748, 1, 1450, false},
    {703, "HttpMainJobDelay", 778, -1, kMax, false},
    {703, "HttpCacheMaxAge", 779, 0, kMax, false},
    {703, "HttpRestartZeroRtt", 780, 0, 1, false},
    {703, "HttpEnableBufferUsage", 754, 0, 1, false},

    {704, "CmafOptimizeRetry", 25171, 0, 1, false},
    {704, "EnableAsync", 570, 0, 1, false},
    {704, "CmafSkipInitSection", 25172, 0, 1, false},
    {704, "CmafUpdateMpdAsync", 25173, 0, 1, false},
    {704, "CmafSkipFindAudioStreamInfo", 295, 0, 1, false},
    {704, "CmafSegmentSyncThreshold", 25174, 0, kMax, false},
    {704, "CmafSegNumDiffThreshold", 666, 0, kMax, false},
    {704, "CmafStartSegmentOffset", 25175, 0, kMax, false},
    {704, "CmafEnableFastOpen", 25169, 0, 1, false},
    {704, "CmafAsyncStreamMpd", 620, 0, 1, false},
    {704, "CmafMpdUpdateInterval", 621, -1, kMax, false},
    {704, "CmafPktThre", 622, 11, kMax, false},
    {704, "CmafPktWaitThre", 623, 1, kMax, false},
    {704, "CmafOpenRetryLimit", 624, 0, kMax, false},
    {704, "CmafReadRetryLimit", 625, 0, kMax, false},
    {704, "CmafPktReadTimeout", 626, 1, kMax, false},
    {704, "CmafSeqNoThre", 627, 0, kMax, false},
    {704, "Cmaf404RetryLimit", 628, 0, kMax, false},
    {704, "CmafEnableRequestLog", 629, 0, 1, false},
    {704, "CmafSkipOrWaitSI", 630, 0, kMax, false},
    {704, "CmafPreloadNum", 631, 0, kMax, false},
    {704, "CmafEnableServerPush", 632, 0, 1, false},
    {704, "CmafOptReadPacket", 641, 0, 1, false},
    {704, "CmafProbeStreamInfo", 642, 0, 1, false},
    {704, "CmafFirstSegOpt", 42201, 0, 1, true},
};

// Every number member: both bounds are set, values just outside them, other
// JSON types and numbers beyond int are ignored and keep the last value.
TEST(DADuvudaSdkParamsTest, NumberMembersTakeValuesWithinTheirRange) {
    Player player;
    for (const Row& r : kRows) {
        SCOPED_TRACE(r.name);
        // Chooses the getter by the kind of key.
        const auto read = [&] { return r.config ? player.configValue(r.key) : player.value(r.key); };
        // Expects 0 for refused values as well: a member that is out of range or of the wrong type
        // is skipped and does not make the call fail. Whether it was taken shows only in read().
        const auto set = [&](const std::string& json) { EXPECT_EQ(player.parse(r.group, member(r.name, json)), 0); };

        set(std::to_string(r.max));
        // The maximum goes in first and the minimum second. As they differ in each row, the second
        // read proves that the store really changed.
        EXPECT_EQ(read(), r.max);
        set(std::to_string(r.min));
        EXPECT_EQ(read(), r.min);

        // Below the range; above it (beyond int for unbounded members).
        set(std::to_string(static_cast<long long>(r.min) - 1));
        set(std::to_string(static_cast<long long>(r.max) + 1));
        // The wrong-typed forms below carry the maximum, a value that would be in range as a bare
        // number. If one of them were taken, the value would move away from the minimum and show.
        const std::string big = std::to_string(r.max);
        // The last two numbers catch a range check made after narrowing: cut to 32 bits,
        // -2147483649 would become 2147483647 and 4294967296 would become 0, both of which can
        // fall inside a range.
        for (const std::string& json :
             {"\"" + big + "\"", std::string("true"), "[" + big + "]", "{\"v\":" + big + "}", std::string("null"),
              std::string("1e300"), std::string("-1e300"), std::string("-2147483649"), std::string("4294967296")}) {
            set(json);
        }
        // One read covers all eleven refused texts, because any that was taken would have replaced
        // the minimum.
        EXPECT_EQ(read(), r.min);

        // A real number is taken truncated.
        const int whole = r.max == kMax ? r.min + 1 : r.max;
        set(std::to_string(whole) + ".75");
        // Truncation comes before the range check: InitMTU 1450.75 lies above 1450, yet is stored
        // as 1450. Rows without an upper limit use min + 1 instead, so QuicVersion 40.75 gives 40.
        // In both cases the result differs from the minimum stored before.
        EXPECT_EQ(read(), whole);
    }
}

// Checks single bounds from the player's own starting values, which are read first and not
// assumed.
TEST(DADuvudaSdkParamsTest, NamedEdgeCases) {
    Player player;
    const int mtu = player.value(25212);
    // If the start value were already 1500, the "unchanged" check below would prove nothing. The
    // other ASSERT_NE lines in these tests guard their checks in the same way.
    ASSERT_NE(mtu, 1500);
    EXPECT_EQ(player.parse(701, R"({"InitMTU":1500})"), 0);
    EXPECT_EQ(player.value(25212), mtu);
    EXPECT_EQ(player.parse(701, R"({"InitMTU":1450})"), 0);
    EXPECT_EQ(player.value(25212), 1450);

    const int padHello = player.value(25221);
    ASSERT_NE(padHello, -1);
    // The same number meets two ranges in one text: QuicVarnLevel allows -1 to 2 and takes it,
    // PadHello allows 0 to 1 and skips it. The skipped member does not hold back the other.
    EXPECT_EQ(player.parse(701, R"({"QuicVarnLevel":-1,"PadHello":-1})"), 0);
    EXPECT_EQ(player.value(700), -1);
    EXPECT_EQ(player.value(25221), padHello);

    const int version = player.value(25227);
    ASSERT_NE(version, 38);
    // 39 is the lowest version accepted, so 38 leaves the old value and 39 replaces it.
    EXPECT_EQ(player.parse(701, R"({"QuicVersion":38})"), 0);
    EXPECT_EQ(player.value(25227), version);
    EXPECT_EQ(player.parse(701, R"({"QuicVersion":39})"), 0);
    EXPECT_EQ(player.value(25227), 39);
}

// Several members in one text; members of another group are not read.
TEST(DADuvudaSdkParamsTest, OnlyTheGroupsOwnMembersAreRead) {
    Player player;
    LogCapture log(LogCapture::kOutputOn);
    const int rtt = player.value(25214);
    const int probe = player.value(25040);
    const int pktThre = player.value(622);
    const int priority = player.value(740);
    ASSERT_NE(rtt, 77);
    ASSERT_NE(probe, 88);
    ASSERT_NE(pktThre, 50);
    ASSERT_NE(priority, 4);

    // Holds one member from each of the four groups, all within their ranges, so only the group
    // number can be what keeps three of them out.
    const std::string text = R"({"AVPHVideoProbesize":88,"CmafPktThre":50,"InitRtt":77,"HttpPriority":4})";
    EXPECT_EQ(player.parse(702, text), 0);
    EXPECT_EQ(player.value(25040), 88);
    EXPECT_EQ(player.value(25214), rtt);
    EXPECT_EQ(player.value(622), pktThre);
    EXPECT_EQ(player.value(740), priority);

    // Unknown groups: 0, nothing set, only the text is logged.
    log.take();
    // 700 and 705 sit right beside the known groups 701 to 704; 0 and -1 stand for numbers far
    // away from them.
    for (int group : {700, 705, 0, -1}) {
        SCOPED_TRACE(group);
        EXPECT_EQ(player.parse(group, R"({"InitRtt":77,"AVPHVideoProbesize":99,"HttpPriority":4})"), 0);
    }
    EXPECT_EQ(player.value(25214), rtt);
    EXPECT_EQ(player.value(25040), 88);
    EXPECT_EQ(player.value(740), priority);
    const std::vector<std::string> lines = texts(log);
    // Four calls must give four lines, the text alone each time. ASSERT keeps the access to
    // lines[0] from running on an empty vector.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], R"(DADuvuda::parseSDKParams {"InitRtt":77,"AVPHVideoProbesize":99,"HttpPriority":4})");
}

// The text line comes first, then one line per member set, in table order
// whatever the order in the text; skipped members log nothing.
TEST(DADuvudaSdkParamsTest, LogsTheTextAndEachMemberSetInTableOrder) {
    Player player;
    LogCapture log(LogCapture::kOutputOn);
    log.take();
    // UseLSQUIC, QuicVarnLevel and InitMTU stand here in the reverse of their table order.
    // PadHello is above its maximum of 1 and MaxAckDelay is a string, so both must be missing from
    // the log.
    const std::string text = R"({"UseLSQUIC":1,"QuicVarnLevel":2,"PadHello":5,"InitMTU":1200,"MaxAckDelay":"9"})";
    EXPECT_EQ(player.parse(701, text), 0);
    // The configuration member is logged with "new" before its name, the ordinary ones without it.
    const std::vector<std::string> expected = {
        "DADuvuda::parseSDKParams " + text,
        "DADuvuda::parseSDKParams InitMTU:1200",
        "DADuvuda::parseSDKParams QuicVarnLevel:2",
        "DADuvuda::parseSDKParams new UseLSQUIC:1",
    };
    EXPECT_EQ(texts(log), expected);
    EXPECT_EQ(player.configValue(42200), 1);

    // The same rule in another group: the configuration member is first in the text but last in
    // the log. 11 is the lowest CmafPktThre accepted.
    EXPECT_EQ(player.parse(704, R"({"CmafFirstSegOpt":1,"CmafPktThre":11})"), 0);
    const std::vector<std::string> cmaf = {
        R"(DADuvuda::parseSDKParams {"CmafFirstSegOpt":1,"CmafPktThre":11})",
        "DADuvuda::parseSDKParams CmafPktThre:11",
        "DADuvuda::parseSDKParams new CmafFirstSegOpt:1",
    };
    EXPECT_EQ(texts(log), cmaf);
    EXPECT_EQ(player.configValue(42201), 1);
}

// There are two ways to be refused, both with -1. A text that can't be parsed adds an error line
// to the log, while valid JSON that is not an object, or is an empty one, leaves only the line
// with the text.
TEST(DADuvudaSdkParamsTest, TextsThatAreNotANonEmptyObjectAreRefused) {
    Player player;
    LogCapture log(LogCapture::kOutputOn);
    log.take();
    const int mtu = player.value(25212);
    ASSERT_NE(mtu, 7);

    struct Case {
        const char* text;
        bool parseError;
    };
    // Empty and blank texts count as parse errors, as do single quotes. The quoted object is valid
    // JSON, but its value is a string, so it is refused without the error line.
    const Case cases[] = {
        {R"({"InitMTU":7)", true},
        {R"({'InitMTU':7})", true},
        {"", true},
        {"   ", true},
        {"{}", false},
        {" { } ", false},
        {R"([{"InitMTU":7}])", false},
        {"7", false},
        {R"("{\"InitMTU\":7}")", false},
        {"null", false},
        {"true", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(player.parse(701, c.text), -1);
        const std::vector<std::string> expected =
            c.parseError ? std::vector<std::string>{std::string("DADuvuda::parseSDKParams ") + c.text,
                                                    "parse SDK params to json error."}
                         : std::vector<std::string>{std::string("DADuvuda::parseSDKParams ") + c.text};
        EXPECT_EQ(texts(log), expected);
    }
    // Refused whatever the group.
    EXPECT_EQ(player.parse(705, "{}"), -1);
    // Group 705 returns 0 for a non-empty object, as the unknown-group loop shows. The -1 here
    // therefore comes from checking the text, which does not depend on the group.
    EXPECT_EQ(player.parse(705, "{"), -1);
    EXPECT_EQ(player.value(25212), mtu);
}

// Comments are allowed; only the given bytes are read; bad input is a -1,
// never a crash or an exception.
TEST(DADuvudaSdkParamsTest, ReadsExactlyTheGivenBytes) {
    Player player;
    // The line break matters: it ends the tail comment, and without it the closing brace would be
    // part of that comment.
    EXPECT_EQ(player.parse(701, "/* head */ {\"InitMTU\": 600 // tail\n}"), 0);
    EXPECT_EQ(player.value(25212), 600);

    // Not terminated: the buffer ends with the object.
    const std::string object = R"({"InitMTU":700})";
    // Unlike a std::string, this buffer has no zero after its last byte, so a reader that looked
    // for a terminator would run past the end.
    std::vector<char> bytes(object.begin(), object.end());
    EXPECT_EQ(player.p->parseSDKParams(701, bytes.data(), int(bytes.size())), 0);
    EXPECT_EQ(player.value(25212), 700);

    // A shorter length cuts the text.
    const std::string longer = R"({"InitMTU":800})" "garbage";
    // Five bytes leave only {"Ini, an unfinished string, and the call fails without touching the
    // stored 700.
    EXPECT_EQ(player.p->parseSDKParams(701, longer.data(), 5), -1);
    EXPECT_EQ(player.value(25212), 700);

    // Null, negative and zero lengths are each refused with -1; the null pointer comes with a
    // length of 10, so the length alone can't reveal it.
    EXPECT_EQ(player.p->parseSDKParams(701, nullptr, 10), -1);
    EXPECT_EQ(player.p->parseSDKParams(701, object.data(), -1), -1);
    EXPECT_EQ(player.p->parseSDKParams(701, object.data(), 0), -1);

    // Nesting deep enough to make the reader give up.
    const std::string deep = "{\"InitMTU\":900,\"x\":" + std::string(5000, '[') + std::string(5000, ']') + "}";
    // The brackets balance, so only the depth is at fault. InitMTU comes first with a valid 900,
    // yet 700 stays: no member is applied before the whole text has been read.
    EXPECT_EQ(player.parse(701, deep), -1);
    EXPECT_EQ(player.value(25212), 700);
}

// Object members are stored as compact text without a trailing newline;
// members that are not objects store nothing.
TEST(DADuvudaSdkParamsTest, ObjectMembersAreStoredAsCompactText) {
    Player player;
    LogCapture log(LogCapture::kOutputOn);
    log.take();

    const std::string quic = R"({ "b" : [1, 2.5, "x"],
        "a" : { "n" : null, "t" : true }, /* dropped */ "c" : "\u00e9" })";
    const std::string quicCompact = R"({"a":{"n":null,"t":true},"b":[1,2.5,"x"],"c":"\u00e9"})";
    EXPECT_EQ(player.parse(701, R"({"QuicConfigJson":)" + quic + R"(,"LSEngineParamJson":{"k":1}})"), 0);
    // The two texts are read in different ways: key 714 gives a pointer from the panel, key 758 a
    // string object from the player.
    EXPECT_EQ(player.valueText(714), quicCompact);
    EXPECT_EQ(player.stringText(758), R"({"k":1})");
    std::vector<std::string> lines = texts(log);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "key:QuicConfigJson,value:" + quicCompact);
    EXPECT_EQ(lines[2], R"(key:LSEngineParamJson,value:{"k":1})");

    // An empty object is accepted as a member's value and stored as "{}", although an empty object
    // as the whole text is refused.
    EXPECT_EQ(player.parse(703, R"({"HttpConfigJson":{}})"), 0);
    EXPECT_EQ(player.valueText(715), "{}");
    lines = texts(log);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "key:HttpConfigJson,value:{}");

    // Not objects, or in another group's text: the stored texts stay.
    for (const char* json : {"5", "\"{}\"", "[1]", "null", "true"}) {
        SCOPED_TRACE(json);
        EXPECT_EQ(player.parse(701, member("QuicConfigJson", json)), 0);
        EXPECT_EQ(player.parse(701, member("LSEngineParamJson", json)), 0);
        EXPECT_EQ(player.parse(703, member("HttpConfigJson", json)), 0);
    }
    // Group 702 owns none of these members and group 703 does not own QuicConfigJson. Each call
    // still returns 0, and the different content {"z":1} would show if it were stored.
    EXPECT_EQ(player.parse(702, R"({"QuicConfigJson":{"z":1},"HttpConfigJson":{"z":1},"LSEngineParamJson":{"z":1}})"),
              0);
    EXPECT_EQ(player.parse(703, R"({"QuicConfigJson":{"z":1}})"), 0);
    EXPECT_EQ(player.valueText(714), quicCompact);
    EXPECT_EQ(player.valueText(715), "{}");
    EXPECT_EQ(player.stringText(758), R"({"k":1})");
    // Storing a text logs a line that begins with "key:", so finding none proves that no call
    // since the last drain stored anything.
    for (const std::string& line : texts(log)) EXPECT_EQ(line.rfind("key:", 0), std::string::npos) << line;
}

// Texts that turn certificate checks off are taken, with a warning.
TEST(DADuvudaSdkParamsTest, WarnsWhenATextTurnsCertificateChecksOff) {
    Player player;
    LogCapture log(LogCapture::kOutputOn);
    log.take();
    // Filters by the whole word "certificate"; member names such as EnableCertVerify don't contain
    // it, so the ordinary lines drop out. Each call drains the log.
    const auto warnings = [&] {
        std::vector<std::string> out;
        for (const std::string& line : texts(log)) {
            if (line.find("certificate") != std::string::npos) out.push_back(line);
        }
        return out;
    };

    EXPECT_EQ(player.parse(701, R"({"EnableCertVerify":1})"), 0);
    EXPECT_EQ(player.parse(703, R"({"HttpEnableCertVerify":1,"HttpDisableCrypto":0})"), 0);
    // 2 is outside the range 0 to 1, so the value is not taken and no warning is due.
    EXPECT_EQ(player.parse(701, R"({"EnableCertVerify":2})"), 0);
    EXPECT_TRUE(warnings().empty());

    EXPECT_EQ(player.parse(701, R"({"EnableCertVerify":0})"), 0);
    EXPECT_EQ(player.value(25211), 0);
    const std::vector<std::string> quic = {
        "DADuvuda::parseSDKParams EnableCertVerify:0 disables certificate verification"};
    EXPECT_EQ(warnings(), quic);

    // The two members warn at opposite values, HttpEnableCertVerify at 0 and HttpDisableCrypto at
    // 1. The warnings follow the table order, not the order in this text.
    EXPECT_EQ(player.parse(703, R"({"HttpEnableCertVerify":0,"HttpDisableCrypto":1})"), 0);
    EXPECT_EQ(player.value(732), 0);
    EXPECT_EQ(player.value(755), 1);
    const std::vector<std::string> http = {
        "DADuvuda::parseSDKParams HttpDisableCrypto:1 disables certificate verification",
        "DADuvuda::parseSDKParams HttpEnableCertVerify:0 disables certificate verification",
    };
    EXPECT_EQ(warnings(), http);
}

} // namespace
