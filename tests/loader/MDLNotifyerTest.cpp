/*
 * Checks the notifier that passes events and queries to host functions, and the log ids that tell
 * records apart. The notifier holds the host's functions with a user pointer; while none are set,
 * events vanish and queries fall back to a default. A recording host stands at the other end and
 * keeps log lines apart from notifications.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "loader/core/MDLLogBase.h"
#include "loader/core/MDLNotifyer.h"
#include "loader/core/MDLTimedEventQueue.h"
#include "tests/loader/RecordingHost.h"

namespace {

using com::xq::yqbkit::MDLNotifyer;
using namespace com::xq::zvm::mdlv2;

TEST(MDLNotifyer, WithoutHostFunctionsCallsAreDroppedAndQueriesGiveDefaults) {
    MDLNotifyer notifyer;
    notifyer.onNotifyInfo(3, 1, 2, "k"); // nothing to reach: no crash
    notifyer.onLogInfo(1, 2, "x");
    notifyer.onLoaderEventInfo(1, "a", "b", 2, 3, 4, 5);
    EXPECT_EQ(notifyer.getInt64Value(5, 77, nullptr), 77);
    EXPECT_EQ(notifyer.getStringValue(5, 1, nullptr), nullptr);
}

TEST(MDLNotifyer, ForwardsEveryArgumentWithTheUserData) {
    zvtest::RecordingHost host;
    MDLNotifyer notifyer;
    host.install(notifyer);
    host.int64Answers[9] = 1234;
    host.stringAnswers[4] = "s";

    notifyer.onNotifyInfo(1003, -7, 8, "text");
    // A null text must arrive as null and not as an empty string, which the host records in
    // hasText.
    notifyer.onNotifyInfo(25, 1, 0, nullptr);
    notifyer.onLogInfo(2, 3, "line");
    const auto calls = host.take();
    // Three events were sent, but the log line goes to its own list, so two remain here.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].code, 1003);
    EXPECT_EQ(calls[0].first, -7);
    EXPECT_EQ(calls[0].second, 8);
    EXPECT_EQ(calls[0].text, "text");
    EXPECT_FALSE(calls[1].hasText);
    EXPECT_EQ(host.logLines(), std::vector<std::string>{"2,3,line"});

    EXPECT_EQ(notifyer.getInt64Value(9, -1, nullptr), 1234);
    EXPECT_EQ(notifyer.getInt64Value(10, -1, nullptr), -1); // the host's own default rule
    // The fake host builds its answer from the stored text and the second argument, so "s" with 6
    // gives "s#6". The caller frees it.
    char* text = notifyer.getStringValue(4, 6, nullptr);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "s#6");
    free(text);

    // Clearing the functions silences the notifier again.
    notifyer.setUserCallback(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    notifyer.onNotifyInfo(1, 0, 0, "x");
    EXPECT_TRUE(host.take().empty());
    EXPECT_EQ(notifyer.getInt64Value(9, 5, nullptr), 5);
}

TEST(MDLLogBase, LogIdsCarryTheTimeAboveAUniqueSerial) {
    const uint64_t a = MDLLogBase::getLogId();
    const uint64_t b = MDLLogBase::getLogId();
    EXPECT_NE(a, b);
    // The lower words must differ on their own, since two ids made within one millisecond share
    // the upper word.
    EXPECT_NE(static_cast<uint32_t>(a), static_cast<uint32_t>(b));
    // The upper word is the low 32 bits of the wall-clock milliseconds.
    const uint32_t nowWord = static_cast<uint32_t>(static_cast<uint64_t>(getCurrentTime()));
    // Unsigned subtraction stays right when the 32-bit clock wraps: a present word of 5 and an id
    // word of 4294967290 give a difference of 11. The id may be up to 1000 ms old.
    EXPECT_LE(static_cast<uint32_t>(nowWord - static_cast<uint32_t>(b >> 32)), 1000u);
}

} // namespace
