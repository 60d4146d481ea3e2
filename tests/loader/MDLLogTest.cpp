/*
 * Checks the process-wide logging hooks and the URL shortener used for log lines. Each capture
 * function has the signature of one hook and appends what it receives to the shared gCaptured
 * list, which the tests then read in order of arrival. The fixture empties that list and takes the
 * hooks out again after a test, because they live longer than the locals passed to them as user
 * data. The traces need the enable switch and a tracer or notifyer; the levelled log is checked
 * with just its own handle set.
 */
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "loader/core/MDLLog.h"

namespace {

using com::xq::zvm::mdlv2::mdlLogUrl;

// One record shape serves the three sinks. The -1 defaults of first and second stand for "not
// passed", so they stay distinct from the zeros a notifyer call delivers.
struct Captured {
    std::string sink;
    std::string tag;
    unsigned level = 0;
    int code = 0;
    int first = -1;
    int second = -1;
    void* user = nullptr;
    std::string text;
    std::string file;
};
std::vector<Captured> gCaptured;

void captureHandle(unsigned level, const char* tag, unsigned, const char* file, const char*, unsigned,
                   const char* message) {
    gCaptured.push_back({"handle", tag ? tag : "", level, 0, -1, -1, nullptr, message, file ? file : ""});
}

// The 4096-byte buffer is larger than the longest trace expected here, so the cut that the length
// test sees is made before this function. A null file is stored as "null" to tell it from an empty
// name.
void captureTracer(const char* file, const char*, unsigned, const char* tag, unsigned level, const char* format, ...) {
    char buffer[4096];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    gCaptured.push_back({"tracer", tag ? tag : "", level, 0, -1, -1, nullptr, buffer, file ? file : "null"});
}

void captureNotifyer(void* user, int code, int first, int second, const char* text) {
    gCaptured.push_back({"notifyer", "", 0, code, first, second, user, text, ""});
}

class MDLLogHooks : public ::testing::Test {
protected:
    void SetUp() override { gCaptured.clear(); }
    // Notifyer user pointers refer to the fixture or to a test's stack, so they must be unhooked
    // before those objects go away.
    void TearDown() override {
        set_log_handle(nullptr);
        set_varn_callback_v2(0);
        set_varn_notifyer_v2(nullptr, nullptr);
        set_varn_enable_v2(0);
        gCaptured.clear();
    }
    // set_varn_callback_v2 takes the function as a 64-bit integer, with 0 meaning no tracer.
    static uint64_t tracerAddress() { return reinterpret_cast<uint64_t>(&captureTracer); }
};

// Both sinks are installed but set_varn_enable_v2(1) is not called, so the empty list shows that
// the switch alone decides.
TEST_F(MDLLogHooks, SwitchOffSilencesBothTracers) {
    set_varn_callback_v2(tracerAddress());
    set_varn_notifyer_v2(this, &captureNotifyer);
    mdl_tracer_v2(this, "t", "tag", "x %d", 1);
    mdl_tracer("f", "fn", 1, "tag", 4, "m");
    EXPECT_TRUE(gCaptured.empty());
}

TEST_F(MDLLogHooks, TracerWinsOverNotifyer) {
    int user = 0;
    set_varn_enable_v2(1);
    set_varn_callback_v2(tracerAddress());
    set_varn_notifyer_v2(&user, &captureNotifyer);
    // An arbitrary pointer value is enough, since the test expects it to be printed and not
    // followed.
    const void* object = reinterpret_cast<const void*>(0x1234);
    mdl_tracer_v2(object, nullptr, nullptr, "read %d bytes", 5);
    mdl_tracer("file.cpp", "fn", 9, nullptr, 3, "plain");
    ASSERT_EQ(gCaptured.size(), 2u);
    EXPECT_EQ(gCaptured[0].sink, "tracer");
    EXPECT_EQ(gCaptured[0].tag, "avmdl");
    EXPECT_EQ(gCaptured[0].level, 1u);
    EXPECT_EQ(gCaptured[0].file, "null");
    char prefix[64];
    // The text that %p gives depends on the platform, so the expected prefix is built with the
    // same conversion instead of being written out.
    snprintf(prefix, sizeof(prefix), "[notag-%p]", object);
    EXPECT_EQ(gCaptured[0].text, std::string(prefix) + "read 5 bytes");
    EXPECT_EQ(gCaptured[1].tag, "notag");
    EXPECT_EQ(gCaptured[1].level, 3u);
    EXPECT_EQ(gCaptured[1].text, "plain");
}

TEST_F(MDLLogHooks, NotifyerGetsCode14AndNfForMissingNames) {
    int user = 0;
    set_varn_enable_v2(1);
    set_varn_notifyer_v2(&user, &captureNotifyer);
    mdl_tracer_v2(this, "tt", "obj", "%s", "hello");
    mdl_tracer(nullptr, nullptr, 7, "tag", 1, "msg");
    // The size check of 2 below proves that this third call added no record.
    mdl_tracer("f", "g", 7, "tag", 1, nullptr); // no message: nothing
    ASSERT_EQ(gCaptured.size(), 2u);
    for (const Captured& c : gCaptured) {
        EXPECT_EQ(c.user, &user);
        EXPECT_EQ(c.code, 14);
        EXPECT_EQ(c.first, 0);
        EXPECT_EQ(c.second, 0);
    }
    EXPECT_NE(gCaptured[0].text.find("[obj-"), std::string::npos);
    EXPECT_EQ(gCaptured[1].text, "<tag>nf,nf,7:msg");
}

TEST_F(MDLLogHooks, LongTracesAreCutKeepingThePrefix) {
    set_varn_enable_v2(1);
    set_varn_callback_v2(tracerAddress());
    // With a 3000-character argument the whole trace must come out at 1023 characters, prefix
    // included, so it is the tail that is lost.
    const std::string longText(3000, 'x');
    mdl_tracer_v2(this, "t", "tag", "%s", longText.c_str());
    ASSERT_EQ(gCaptured.size(), 1u);
    EXPECT_EQ(gCaptured[0].text.size(), 1023u);
    // A reverse search limited to position 0 can match just at the start, which makes it a
    // starts-with check.
    EXPECT_EQ(gCaptured[0].text.rfind("[tag-", 0), 0u);
}

TEST_F(MDLLogHooks, LevelledLogFromLevelEightOnly) {
    set_log_handle(&captureHandle);
    av_logger_nprintf_v2(7, "tag", 0, "f", "fn", 1, "dropped");
    av_logger_nprintf_v2(8, "tag", 0, "f", "fn", 1, "kept %d", 8);
    const std::string longText(1000, 'y');
    // Here 1000 characters are cut to 511, a shorter limit than the 1023 of the traces.
    av_logger_nprintf_v2(9, "tag", 0, "f", "fn", 1, "%s", longText.c_str());
    ASSERT_EQ(gCaptured.size(), 2u);
    EXPECT_EQ(gCaptured[0].level, 8u);
    EXPECT_EQ(gCaptured[0].text, "kept 8");
    EXPECT_EQ(gCaptured[1].text.size(), 511u);
    EXPECT_FALSE(log_enable(7));
    EXPECT_TRUE(log_enable(8));
    EXPECT_EQ(log_p2p(), 0);
}

// A query or a fragment is replaced by "?..." and a user:password part before the host is dropped,
// while the port stays. URLs with neither come back unchanged, and null gives an empty string.
TEST(MDLLogUrl, QueryAndUserInformationNeverReachATrace) {
    const struct {
        const char* url;
        const char* logged;
    } rows[] = {
        {"https://cdn.example/v/a.mp4?sign=abc&t=1", "https://cdn.example/v/a.mp4?..."},
        {"http://user:pw@host:80/p#frag", "http://host:80/p?..."},
        {"http://host/path", "http://host/path"},
        {"mdl://id", "mdl://id"},
        {"", ""},
    };
    for (const auto& row : rows) EXPECT_EQ(mdlLogUrl(row.url), row.logged) << row.url;
    EXPECT_EQ(mdlLogUrl(nullptr), "");
}

} // namespace
