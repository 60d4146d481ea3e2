/*
 * Checks the player logger's filtering and line text through a captured sink, then the bridge that
 * passes kit log calls to writer functions obtained from a host class. A level change prints a
 * line of its own, so tests that compare output call take() after it and before the calls they
 * measure. Bridge tests register a fake helper by class name, let the bridge look it up, and read
 * what its writers appended to one global list. Logger and bridge both keep process-wide state, so
 * their fixtures reset it around every test.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/utils/AVLogger.h"
#include "core/yqbkit/YQBKitLog.h"
#include "core/zvm/AVOsWrapper.h"
#include "platform/hostclass/VarnProtocolHelper.h"
#include "tests/core/LogCapture.h"

namespace {

using namespace com::xq;
namespace hc = zvplatform::hostclass;

// Global because the kit writers are plain functions with no context argument; the bridge fixture
// clears it before each test.
std::vector<std::string> gKitLog;

// Output starts off: each test sets the handle where it needs lines.
class PlayerLogger : public ::testing::Test {
protected:
    zvtest::LogCapture mLog;
};

TEST_F(PlayerLogger, SilentWithoutHandleButLevelChangeIsPrinted) {
    for (int level : {0, 0x2100000, 0x3000000, 0x4000000, 0x7fffffff})
        av_logger_cprintf(level, "didi", nullptr, "f.cpp", "fn", 1, "hello %d", level);
    EXPECT_TRUE(mLog.take().empty());

    // The level change is printed although no handle is set, with its value in hex and no 0x
    // prefix.
    av_set_logger_level(0x3000000);
    EXPECT_EQ(mLog.take(), std::vector<std::string>{"zvmp:set_logger_level:3000000\n"});
    av_set_logger_level(0x5000000); // above the error level: ignored, silent
    EXPECT_TRUE(mLog.take().empty());
    // A rejected level leaves the earlier threshold in force.
    EXPECT_EQ(av_logger_get_level(), 0x3000000);
}

TEST_F(PlayerLogger, ThresholdAndLineFormat) {
    mLog.outputOn();
    av_set_logger_level(0x3000000);
    mLog.take();
    // The address is only printed, in hex without a prefix, so it need not point at a real object.
    const void* object = reinterpret_cast<const void*>(0xabc123);
    av_logger_cprintf(0x2100000, "didi", object, "a.cpp", "run", 7, "dropped");
    av_logger_cprintf(0x3000000, "didi", object, "a.cpp", "run", 7, "kept %s", "x");
    // A null format still produces a line: the header is printed with empty text after it.
    av_logger_cprintf(0x3000000, "didi", object, "a.cpp", "run", 8, nullptr);
    EXPECT_EQ(mLog.take(), (std::vector<std::string>{"didi:<abc123,a.cpp,run,7>kept x\n",
                                                     "didi:<abc123,a.cpp,run,8>\n"}));
}

TEST_F(PlayerLogger, ModuleMaskOnlyFiltersEnableQueries) {
    mLog.outputOn();
    // The level word carries two things: the threshold in its high part and, in its low bits, a
    // mask of modules to switch off, here 4.
    av_set_logger_level(0x2000000 | 4);
    mLog.take();
    EXPECT_FALSE(av_logger_get_enable(0x2000000, 4));
    // Module 6 is binary 110 and the mask is 100, so they overlap and the module counts as off.
    // Module 8 shares no bit with the mask and stays on.
    EXPECT_FALSE(av_logger_get_module_enable(6)); // shares bit 4
    EXPECT_TRUE(av_logger_get_enable(0x2000000, 8));
    EXPECT_FALSE(av_logger_get_enable(0x1000000, 8));
    // This call takes no module argument, so only the threshold can stop it, and equal to the
    // threshold is enough to print.
    av_logger_cprintf(0x2000000, "t", nullptr, "f", "g", 1, "still printed");
    EXPECT_EQ(mLog.take().size(), 1u);
}

// Two limits apply. The message text is cut to 511 characters, and the part of the line from the
// opening bracket on is cut to 1023. The tag before it and the newline after it are not counted,
// so the second line is 2 + 1023 + 1 = 1026 characters long and ends inside the file name.
TEST_F(PlayerLogger, TruncatesTextAndLine) {
    mLog.outputOn();
    const std::string longText(600, 'm');
    av_logger_cprintf(0x2100000, "t", nullptr, "f", "g", 1, "%s", longText.c_str());
    const std::string longFile(1100, 'F');
    av_logger_cprintf(0x2100000, "t", nullptr, longFile.c_str(), "g", 1, "x");
    const auto lines = mLog.take();
    ASSERT_EQ(lines.size(), 2u);
    const std::string prefix = "t:<0,f,g,1>";
    EXPECT_EQ(lines[0], prefix + std::string(511, 'm') + "\n");
    EXPECT_EQ(lines[1].size(), std::string("t:").size() + 1023 + 1);
}

// Finds the level behind each index by bracketing it: the line must appear with the threshold at
// that level and vanish with the threshold 0x10000 higher. Index 5, for example, prints at
// 0x3000000 and is silent at 0x3010000.
TEST_F(PlayerLogger, IndexedLevels) {
    mLog.outputOn();
    struct Case {
        int index;
        int levelWord; // the lowest threshold that still prints it
    };
    // Indexes 3 and 4 share one level, and the out-of-range values 7 and -1 behave like index 2.
    const Case cases[] = {{0, 0}, {1, 0x1000000}, {2, 0x2000000}, {3, 0x2100000}, {4, 0x2100000},
                          {5, 0x3000000}, {6, 0x4000000}, {7, 0x2000000}, {-1, 0x2000000}};
    for (const Case& c : cases) {
        av_set_logger_level(c.levelWord);
        mLog.take();
        av_logger_nprintf(c.index, "t", nullptr, "f", "g", 1, "i%d", c.index);
        EXPECT_EQ(mLog.take().size(), 1u) << c.index;
        if (c.levelWord == 0x4000000) continue; // no accepted threshold lies above it
        av_set_logger_level(c.levelWord + 0x10000);
        mLog.take();
        av_logger_nprintf(c.index, "t", nullptr, "f", "g", 1, "i%d", c.index);
        EXPECT_TRUE(mLog.take().empty()) << c.index;
    }
}

// One call of the log callback. The wrapper's last error is read during the call, which shows
// whether it was stored before or after the callback ran.
struct Report {
    int kind;
    int value;
    std::string text;
    int lastErrorSeen;
};
std::vector<Report> gReports;

// The least a concrete wrapper needs: integer lookups give back the caller's default, and object
// lookups clear the output and fail.
class FakeWrapper : public zvm::AVOsWrapper {
public:
    int getIntValue(int, int defaultValue) const override { return defaultValue; }
    void tls_register() const override {}
    int getStrong(int, com::xq::zvm::Strong<com::xq::zvm::BaseRef>& out) const override {
        out.drop();
        return -1;
    }
};

void recordLog(yqbkit::RefPtr<zvm::AVOsWrapper>& wrapper, int kind, int value, const char* text) {
    gReports.push_back({kind, value, text, wrapper->lastError()});
}

// The wrapper callback and the printed line are independent outputs of one call. The threshold
// governs both, the handle governs only the line, and the callback also needs a slot that holds a
// wrapper. Of the five calls, two meet the callback's conditions.
TEST_F(PlayerLogger, PrintfReportsToWrapperWithOrWithoutOutput) {
    gReports.clear();
    yqbkit::RefPtr<FakeWrapper> wrapper = yqbkit::RefPtr<FakeWrapper>::makeNew();
    wrapper->setLogCallback(&recordLog);
    zvm::AVOsWrapper* slot = wrapper.get();

    av_logger_printf(0x4000000, "t", &slot, 0, -5, nullptr, "f", "g", 1, "err %d", 5);
    EXPECT_TRUE(mLog.take().empty()); // no handle: no line, but the report went out
    // Below the threshold left by the reset, so it is not reported either, and the stored error
    // stays -5.
    av_logger_printf(0x1000000, "t", &slot, 0, -9, nullptr, "f", "g", 1, "below");
    // No slot address at all: nothing to report to, and with output still off no line appears.
    av_logger_printf(0x4000000, "t", nullptr, 0, -9, nullptr, "f", "g", 1, "nowhere");

    mLog.outputOn();
    av_logger_printf(0x4000000, "t", &slot, 1, -7, nullptr, "f", "g", 2, "info");
    // Here the slot exists but holds no wrapper, so the line is printed without a report.
    zvm::AVOsWrapper* empty = nullptr;
    av_logger_printf(0x4000000, "t", &empty, 0, -8, nullptr, "f", "g", 3, "line only");

    ASSERT_EQ(gReports.size(), 2u);
    EXPECT_EQ(gReports[0].kind, 0);
    EXPECT_EQ(gReports[0].text, "err 5");
    EXPECT_EQ(gReports[0].lastErrorSeen, -5); // stored before the callback runs
    EXPECT_EQ(gReports[1].kind, 1);
    EXPECT_EQ(gReports[1].lastErrorSeen, -5); // kind 1 leaves it
    // The references handed to the callback have been released again.
    EXPECT_EQ(wrapper->refCount(), 1);
    EXPECT_EQ(mLog.take(), (std::vector<std::string>{"t:<0,f,g,2>info\n", "t:<0,f,g,3>line only\n"}));
}

TEST_F(PlayerLogger, ScopeTrackerMarks) {
    mLog.outputOn();
    {
        // Bit 0 of the first argument prints an opening line at construction; bit 1 collects added
        // messages, joined by dots, and prints them when the scope ends. With both set, the marks
        // are an opening and a closing brace.
        zvm::utils::ScopeTrackLog trace(3, 0x28d0000, 0, 0x10, "s.cpp", "scope", 5, "a");
        trace.addMessage("b");
        trace.addMessage("c");
    }
    {
        // With bit 1 alone nothing is printed at construction; the first text and the added ones
        // come out as one line marked with a dollar sign.
        zvm::utils::ScopeTrackLog trace(2, 0x28d0000, 0, 0x10, "s.cpp", "scope", 6, "x");
        trace.addMessage("y");
    }
    {
        // With bit 0 alone only the entry line appears, and there is no closing line. Flushed and
        // single-character messages are still printed at once.
        zvm::utils::ScopeTrackLog trace(1, 0x28d0000, 0, 0x10, "s.cpp", "scope", 7, "in");
        trace.addMessage("ignored without bit 1");
        trace.flushMessage("now");
        trace.printMessage('!');
    }
    EXPECT_EQ(mLog.take(), (std::vector<std::string>{
                               "didi:<10,s.cpp,scope,5>{a\n",
                               "didi:<10,s.cpp,scope,5>}b.c\n",
                               "didi:<10,s.cpp,scope,6>$x.y\n",
                               "didi:<10,s.cpp,scope,7>^in\n",
                               "didi:<10,s.cpp,scope,7>+now\n",
                               "didi:<10,s.cpp,scope,7>!\n",
                           }));
}

TEST_F(PlayerLogger, ScopeTrackerDisabledByLevelOrModule) {
    mLog.outputOn();
    av_set_logger_level(0x2000000 | 2);
    mLog.take();
    {
        // The first tracker fails on its level, which is below the threshold; the second passes on
        // level but belongs to masked module 2.
        zvm::utils::ScopeTrackLog low(3, 0x1000000, 0, 0, "s", "f", 1, "a");
        zvm::utils::ScopeTrackLog masked(3, 0x28d0000, 2, 0, "s", "f", 1, "a");
        masked.addMessage("b");
        masked.flushMessage("c");
        masked.printMessage('!');
        av_set_logger_level(0x2000000); // decided at construction: stays disabled
        // Removes the level change's own line while both trackers are still alive, so anything
        // left at the end would come from their destructors.
        mLog.take();
    }
    EXPECT_TRUE(mLog.take().empty());
}

TEST_F(PlayerLogger, ScopeTrackerBoundsItsText) {
    mLog.outputOn();
    const std::string chunk(300, 'k');
    {
        zvm::utils::ScopeTrackLog trace(2, 0x28d0000, 0, 0, "s", "f", 1, "%s", chunk.c_str());
        trace.addMessage("%s", chunk.c_str());
        trace.addMessage("%s", chunk.c_str());
    }
    const auto lines = mLog.take();
    ASSERT_EQ(lines.size(), 1u);
    // The collected text is limited to 511 characters including its mark: 1 for the mark, 300 for
    // the first chunk, 1 for the dot and 209 of the second chunk. The third chunk finds no room.
    const std::string expectedText = "$" + chunk + "." + std::string(510 - 301, 'k');
    EXPECT_EQ(lines[0], "didi:<0,s,f,1>" + expectedText + "\n");
}

// Kit bridge -----------------------------------------------------------------

void kitMessageWriter(const char* file, const char* function, const char* tag, int level, int line,
                      const char* message) {
    // The leading m tells this writer's entries from the format writer's f, and the fields are
    // kept in arrival order so that swapped arguments show up.
    char buf[512];
    snprintf(buf, sizeof(buf), "m|%s|%s|%s|%d|%d|%s", file, function, tag, level, line, message);
    gKitLog.emplace_back(buf);
}

void kitFormatWriter(const char* file, const char* function, const char* tag, int level, int line,
                     const char* format, va_list* args) {
    char text[256];
    // Formatting consumes the caller's argument list, so it is done exactly once, into a local
    // buffer.
    vsnprintf(text, sizeof(text), format, *args);
    char buf[512];
    snprintf(buf, sizeof(buf), "f|%s|%s|%s|%d|%d|%s", file, function, tag, level, line, text);
    gKitLog.emplace_back(buf);
}

// A host class whose two flags decide which writer selectors it claims to answer. Each getter
// passes its writer to the block before returning.
class FakeHelper : public hc::VarnProtocolHelper {
public:
    FakeHelper(bool message, bool format) : mMessage(message), mFormat(format) {}
    bool respondsToSelector(const char* selector) const override {
        const std::string s = selector;
        return (s == kWritePtrSelector && mMessage) || (s == kWriteVarPtrSelector && mFormat);
    }
    void getYXVarnProtocolWritePtr(const std::function<void(hc::VarnWriteFn)>& block) override {
        block(&kitMessageWriter);
    }
    void getYXVarnProtocolWriteVarPtr(const std::function<void(hc::VarnWriteVarFn)>& block) override {
        block(&kitFormatWriter);
    }

private:
    bool mMessage, mFormat;
};

class KitLogBridge : public ::testing::Test {
protected:
    // Clears the bridge and the registration before the test as well as after it, so neither a
    // cached writer nor a failed-lookup count carries over.
    void SetUp() override {
        yqbkit::detail::resetLogBridge();
        hc::unregisterClass(hc::VarnProtocolHelper::kClassName);
        gKitLog.clear();
    }
    void TearDown() override {
        hc::unregisterClass(hc::VarnProtocolHelper::kClassName);
        yqbkit::detail::resetLogBridge();
    }
};

TEST_F(KitLogBridge, GivesUpAfterSixFailedLookups) {
    for (int i = 0; i < 6; ++i) EXPECT_EQ(yqbkit_init_logger_wrapper(), -1) << i;
    hc::registerClass(hc::VarnProtocolHelper::kClassName, std::make_shared<FakeHelper>(true, true));
    // Returns 0 although no writer was obtained, so callers must ask log_wrapper_enabled() to
    // learn whether logging works.
    EXPECT_EQ(yqbkit_init_logger_wrapper(), 0);
    EXPECT_FALSE(yqbkit::log_wrapper_enabled()); // it no longer looks
    yqbkit_logm(2, "T", "f", "g", 1, "lost");
    EXPECT_TRUE(gKitLog.empty());
}

TEST_F(KitLogBridge, WritersReceiveArgumentsInOrder) {
    hc::registerClass(hc::VarnProtocolHelper::kClassName, std::make_shared<FakeHelper>(true, true));
    ASSERT_EQ(yqbkit_init_logger_wrapper(), 0);
    EXPECT_TRUE(yqbkit::log_wrapper_enabled());
    // The call takes level and tag first, while the writer gets file, function, tag, level and
    // line.
    yqbkit_logm(2, "PThread", "thread_impl", "start", 42, "msg");
    yqbkit_logf(3, "PThread", "thread_impl", "start", 43, "err: %d %s", 7, "x");
    // Plain text also travels through the format writer, yet its percent signs arrive untouched
    // rather than being read as conversions.
    yqbkit_logs(4, "PThread", "thread_impl", "start", 44, "100% done %s");
    EXPECT_EQ(gKitLog, (std::vector<std::string>{"m|thread_impl|start|PThread|2|42|msg",
                                                 "f|thread_impl|start|PThread|3|43|err: 7 x",
                                                 "f|thread_impl|start|PThread|4|44|100% done %s"}));
}

TEST_F(KitLogBridge, HelperAnsweringNeitherSelectorLeavesBridgeSilent) {
    hc::registerClass(hc::VarnProtocolHelper::kClassName, std::make_shared<FakeHelper>(false, false));
    // Finding the helper counts as success even when it offers no writer; the log calls then drop
    // their lines.
    EXPECT_EQ(yqbkit_init_logger_wrapper(), 0);
    EXPECT_FALSE(yqbkit::log_wrapper_enabled());
    yqbkit_logm(2, "T", "f", "g", 1, "m");
    yqbkit_logf(2, "T", "f", "g", 1, "f");
    yqbkit_logs(2, "T", "f", "g", 1, "s");
    EXPECT_TRUE(gKitLog.empty());
}

TEST_F(KitLogBridge, VarnWrapperLoadsItsOwnWriter) {
    // This wrapper has its own writer, separate from the bridge's init call, and drops lines until
    // loadVarnLib() has run.
    yqbkit::VarnWrapper::log("f", 1, "g", 2, "T", "before load");
    hc::registerClass(hc::VarnProtocolHelper::kClassName, std::make_shared<FakeHelper>(true, false));
    yqbkit::VarnWrapper::loadVarnLib();
    yqbkit::VarnWrapper::log("file", 9, "func", 2, "Tag", "text");
    EXPECT_EQ(gKitLog, std::vector<std::string>{"m|file|func|Tag|2|9|text"});
}

} // namespace
