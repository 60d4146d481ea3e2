// The strategy factory, configuration text and the holder's question order and range walk.

#include <gtest/gtest.h>

#include <algorithm>

#include "loader/core/MDLConfigCenter.h"
#include "loader/core/MDLSingletonsHolder.h"
#include "loader/download/strategy/MDLStrategy.h"
#include "loader/download/task/MDLDownloader.h"
#include "loader/storage/holder/MDLStorageHolder.h"
#include "tests/loader/download/StrategyFakes.h"

using namespace com::xq::zvm::mdlv2;
using namespace strategytest;

namespace {

// A range strategy with scripted answers.
class Scripted : public MDLRangeRequestStrategy {
public:
    struct Script {
        int newSession = 1; // written as "newSessionI"
        int newSessionRet = 0;
        MDLPairValue range{0, 0};
        int rangeRet = 0;
        bool allowEx = false;
        const char* url = "http://h/a";
    };
    // Copied in the constructor, so it must be set before allocStrategies. To change a strategy
    // that already exists, write to its own `script`.
    static Script next; // the script a newly created strategy takes
    // Holds the strategies in creation order, which is how tests tell the roles apart. The
    // pointers are not owned.
    static std::vector<Scripted*> made;

    Scripted() : script(next) { made.push_back(this); }
    // Blanks the slot instead of erasing it, so the indexes of the other strategies in `made` stay
    // the same.
    ~Scripted() override {
        for (auto& m : made)
            if (m == this) m = nullptr;
    }
    static MDLStrategy* Create(int) { return new Scripted(); }

    void init() override { ++inits; }
    // Logs the question first, so refused ones count as asked too. Types 0 to 3 write their
    // scripted answer into the message, and only types 0 and 2 can return a scripted code. Other
    // types are just logged and answered with 0.
    int updateDownloadContext(int type, MDLMessage& m) override {
        asked.push_back(type);
        if (type == 0) {
            m.setInt32("newSessionI", script.newSession);
            return script.newSessionRet;
        }
        if (type == 1) m.setString("urlStr", script.url);
        if (type == 2) {
            m.setPair("rangeR", script.range);
            m.setInt32("cdnType", 1);
            return script.rangeRet;
        }
        if (type == 3) m.setInt32("downloaderId", 0);
        return 0;
    }
    void updateEvent(int type, const MDLMessage&) override { events.push_back(type); }
    void interrupt() override {}
    void reset() override {}
    // Keeps each range passed on from an earlier strategy in the walk, so a test can check both
    // the values and the number of calls.
    void setPreviousResult(long long off, long long size, int) override { previous.push_back({off, size}); }
    bool isAllowRangeEx() override { return script.allowEx; }

    Script script;
    int inits = 0;
    std::vector<int> asked;
    std::vector<int> events;
    std::vector<MDLPairValue> previous;
};
Scripted::Script Scripted::next;
std::vector<Scripted*> Scripted::made;

// The settings belong to a process-wide singleton, so a test that changes one has to put it back
// or later tests run with it.
MDLConfigCenter* center() { return MDLSingletonsHolder::getInstance()->getConfigCenter(); }

TEST(StrategyConfig, TextOfTheDefaultAndTheExtraRangeId) {
    EXPECT_EQ(MDLStrategyConfig().toString(), "base0;url0;range0,;network-1;progress;downloader");
    // With the setting at 1, passing false yields "range0,1," while passing true still yields
    // "range0,".
    center()->cfg_add_range_strategy.set(1);
    MDLStrategyConfig withExtra(false);
    EXPECT_EQ(withExtra.toString(), "base0;url0;range0,1,;network-1;progress;downloader");
    EXPECT_EQ(MDLStrategyConfig(true).toString(), "base0;url0;range0,;network-1;progress;downloader");
    center()->cfg_add_range_strategy.set(0);

    // Nothing registers id 1: the holder has one range wrapper.
    MDLStrategyHolder holder(1);
    holder.allocStrategies(withExtra);
    EXPECT_EQ(holder.rangeCount(), 1u);
    holder.clear();
}

TEST(StrategyFactory, RegistrationIdsAndBuiltInRow) {
    MDLStrategyFactory factory;
    // Ids for added strategies start at 4 in a new factory. The three refusals below (a name
    // already taken by a built-in, an empty name, no create function) use up no id: after 4 and 5
    // the next success gets 6.
    EXPECT_EQ(factory.registerStrategy("a", &Scripted::Create, nullptr), 4);
    EXPECT_EQ(factory.registerStrategy("b", &Scripted::Create, nullptr), 5);
    EXPECT_EQ(factory.registerStrategy("base", &Scripted::Create, nullptr), -1);
    EXPECT_EQ(factory.registerStrategy("", &Scripted::Create, nullptr), -1);
    EXPECT_EQ(factory.registerStrategy("c", nullptr, nullptr), -1);
    // Built-in strategies cannot be unregistered: id 0 can still be obtained afterwards.
    for (int id : {0, 1, 2}) factory.unregisterStrategy(id);
    MDLStrategy* base = factory.obtainStrategy(0, 77);
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(base->id(), 0);
    // An obtained strategy goes back through the factory; the caller does not delete it.
    factory.givebackStrategy(base);
    EXPECT_EQ(factory.obtainStrategy(9, 0), nullptr);
    factory.unregisterStrategy(4);
    EXPECT_EQ(factory.obtainStrategy(4, 0), nullptr);
    EXPECT_EQ(factory.registerStrategy("a", &Scripted::Create, nullptr), 6); // ids are not reused
}

// A holder over a private factory whose ids 4.. are scripted strategies.
struct HolderFixture : ::testing::Test {
    MDLStrategyFactory factory;
    FakeTaskState task;
    int first = -1, second = -1;

    void SetUp() override {
        // `made` and `next` are static and would otherwise carry pointers and answers over from
        // the previous test.
        Scripted::made.clear();
        Scripted::next = Scripted::Script();
        first = factory.registerStrategy("first", &Scripted::Create, nullptr);
        second = factory.registerStrategy("second", &Scripted::Create, nullptr);
        // Key 5 is the task's write position, which the range walk compares with the end of the
        // first range. Tests move it between requests to steer the walk.
        task.ints[5] = -1;
    }
    // Base and url use the same strategy id, so an id reported by the holder does not tell which
    // of these roles answered. The parts not set here keep their defaults.
    MDLStrategyConfig config(std::vector<int> ranges) {
        MDLStrategyConfig c;
        c.base = first;
        c.url = first;
        c.range = std::move(ranges);
        return c;
    }
    // The holder asks the task's state and walks two range strategies, the
    // first of which answers [0, 100).
    void walkTwoRanges(MDLStrategyHolder& holder) {
        MDLStateHolder state;
        state.taskState = &task;
        holder.setStateQuery(state);
        // All four strategies created by the next line copy this range. Callers that want a
        // different second range change made[3] afterwards, before the first request.
        Scripted::next.range = {0, 100};
        holder.allocStrategies(config({first, second}));
    }
};

TEST_F(HolderFixture, AskingBeforeInitialisationIsRefused) {
    MDLStrategyHolder holder(1, &factory);
    holder.allocStrategies(config({first}));
    MDLDownloadContext ctx;
    // Both start at 0 so that the checks below show the holder overwriting them even when it
    // refuses: no strategy is to blame, hence id -1.
    int id = 0, code = 0;
    EXPECT_EQ(holder.updateDownloadContext(1, &ctx, id, code), -1);
    EXPECT_EQ(id, -1);
    EXPECT_EQ(code, -107);
    holder.clear();
}

TEST_F(HolderFixture, SaveDiskControlIsHandedOverOnce) {
    MDLStrategyHolder holder(1, &factory);
    holder.allocStrategies(config({first}));
    auto ctrl = holder.getStoSaveDiskCtrl();
    ASSERT_TRUE(ctrl);
    EXPECT_EQ(ctrl->mode, 1);
    EXPECT_EQ(ctrl->param, -1);
    EXPECT_EQ(ctrl->rangeStart, -1);
    EXPECT_EQ(ctrl->rangeLength, -1);
    // The first call gives the object away, so a caller has to keep it; asking again does not
    // produce another.
    EXPECT_FALSE(holder.getStoSaveDiskCtrl());
    holder.clear();
}

TEST_F(HolderFixture, FillsTheContextInQuestionOrder) {
    // A range is an offset and a length: {100, 50} covers bytes 100 to 149 and reaches the context
    // as off 100, size 50.
    Scripted::next.range = {100, 50};
    MDLStrategyHolder holder(1, &factory);
    MDLStateHolder state;
    state.taskState = &task;
    holder.setStateQuery(state);
    holder.allocStrategies(config({first}));
    holder.initStrategies();
    // The second call must change nothing; `inits` is still 1 below.
    holder.initStrategies();
    ASSERT_EQ(Scripted::made.size(), 3u); // one per role: these creators share nothing
    EXPECT_EQ(Scripted::made[0]->inits, 1);

    MDLDownloadContext ctx;
    int id = 0, code = 0;
    ASSERT_EQ(holder.updateDownloadContext(9, &ctx, id, code), 0);
    EXPECT_STREQ(ctx.url, "http://h/a");
    EXPECT_EQ(ctx.off, 100);
    EXPECT_EQ(ctx.size, 50);
    EXPECT_EQ(ctx.cdnType, 1);
    EXPECT_EQ(ctx.downloaderId, 0);
    // Each role is asked its questions in the fixed order.
    EXPECT_EQ(Scripted::made[0]->asked, (std::vector<int>{0, 7, 8, 10, 12, 11, 3}));
    EXPECT_EQ(Scripted::made[1]->asked, (std::vector<int>{0, 1, 11}));
    EXPECT_EQ(Scripted::made[2]->asked, (std::vector<int>{0, 2, 11}));
    // With one range wrapper the cursor stays 0 and its stored range (-1, -1).
    EXPECT_EQ(holder.cursor(), 0u);
    EXPECT_EQ(holder.rangeAt(0).first, -1);
    EXPECT_EQ(holder.rangeAt(0).second, -1);

    holder.updateTaskEvent(3, MDLMessage());
    EXPECT_EQ(Scripted::made[0]->events, (std::vector<int>{3}));
    holder.clear();
}

TEST_F(HolderFixture, RefusalNamesTheStrategyAndLeavesTheContext) {
    // Question 0 is answered with no new session and the code -102. The holder itself returns -1
    // and passes -102 on through `code`, so callers have to read both. The context keeps its
    // initial null url and offset -1.
    Scripted::next.newSession = 0;
    Scripted::next.newSessionRet = -102;
    MDLStrategyHolder holder(1, &factory);
    holder.allocStrategies(config({first}));
    holder.initStrategies();
    MDLDownloadContext ctx;
    int id = 0, code = 0;
    EXPECT_EQ(holder.updateDownloadContext(9, &ctx, id, code), -1);
    EXPECT_EQ(id, first);
    EXPECT_EQ(code, -102);
    EXPECT_EQ(ctx.url, nullptr);
    EXPECT_EQ(ctx.off, -1);
    holder.clear();
}

TEST_F(HolderFixture, LaterRangeIsHeldInsideTheEarlierOne) {
    // The first strategy answers {100, 100}, so its range ends at 200. In the second row 150 + 200
    // = 350 is cut to 200, which leaves 50. In the first row only the offset moves, from 50 to
    // 100; the length stays 100 and the end lands exactly on 200.
    struct Case {
        MDLPairValue secondAnswer;
        bool allowEx;
        long long off, size;
    } cases[] = {
        {{50, 100}, false, 100, 100},  // offset raised to the first's
        {{150, 200}, false, 150, 50},  // end cut at the first's end (200)
        {{150, 200}, true, 150, 200},  // range extension allowed
        {{120, 30}, false, 120, 30},   // inside: unchanged
    };
    for (const auto& c : cases) {
        // The indexes used below count from the start of `made`, so each row needs it empty.
        Scripted::made.clear();
        MDLStrategyHolder holder(1, &factory);
        MDLStateHolder state;
        state.taskState = &task;
        holder.setStateQuery(state);
        Scripted::next.range = {100, 100};
        MDLStrategyConfig cfg = config({first, second});
        holder.allocStrategies(cfg);
        // made: base(first), url(first), range first, range second
        ASSERT_EQ(Scripted::made.size(), 4u);
        // Has to follow allocStrategies, which creates the object, and precede the request, which
        // reads the script.
        Scripted::made[3]->script.range = c.secondAnswer;
        Scripted::made[3]->script.allowEx = c.allowEx;
        holder.initStrategies();
        MDLDownloadContext ctx;
        int id = 0, code = 0;
        ASSERT_EQ(holder.updateDownloadContext(1, &ctx, id, code), 0);
        EXPECT_EQ(ctx.off, c.off);
        EXPECT_EQ(ctx.size, c.size);
        // The second strategy is told the first one's range, once, so that it can choose inside
        // it.
        ASSERT_EQ(Scripted::made[3]->previous.size(), 1u);
        EXPECT_EQ(Scripted::made[3]->previous[0].first, 100);
        EXPECT_EQ(Scripted::made[3]->previous[0].second, 100);
        // The cursor is left on the last range strategy of the walk, index 1 of two.
        EXPECT_EQ(holder.cursor(), 1u);
        holder.clear();
    }
}

TEST_F(HolderFixture, WalkStartsAgainAtTheFirstRangeOncePastItsEnd) {
    MDLStrategyHolder holder(1, &factory);
    walkTwoRanges(holder);
    Scripted::made[3]->script.range = {0, 40};
    holder.initStrategies();
    MDLDownloadContext a;
    int id = 0, code = 0;
    ASSERT_EQ(holder.updateDownloadContext(1, &a, id, code), 0);
    EXPECT_EQ(holder.cursor(), 1u);
    // Baseline for the next request: `asked` keeps growing, so only the difference shows what was
    // asked again.
    size_t firstAsked = Scripted::made[2]->asked.size();

    // Inside the first range: only the second is asked, from the remaining range.
    task.ints[5] = 40;
    Scripted::made[3]->script.range = {40, 60};
    MDLDownloadContext b;
    ASSERT_EQ(holder.updateDownloadContext(2, &b, id, code), 0);
    // Question 2 is missing from the growth, so the first strategy's stored range [0, 100) is
    // still in use.
    EXPECT_EQ(Scripted::made[2]->asked.size(), firstAsked + 2); // types 0 and 11 only
    EXPECT_EQ(b.off, 40);

    // Past the first range's end: the walk steps back and asks it again.
    task.ints[5] = 100;
    // The first strategy now offers [100, 200) and the second [100, 110), so the result has to be
    // offset 100, size 10. Had the walk kept the old range, rangeAt(0) would still start at 0.
    Scripted::made[2]->script.range = {100, 100};
    Scripted::made[3]->script.range = {100, 10};
    MDLDownloadContext c;
    ASSERT_EQ(holder.updateDownloadContext(3, &c, id, code), 0);
    EXPECT_EQ(c.off, 100);
    EXPECT_EQ(c.size, 10);
    EXPECT_EQ(holder.rangeAt(0).first, 100);
    holder.clear();
}

// Whether the walk steps back to the first range for the next session, by
// the task's write position against the first range's end: at or past it
// by default; with "tmp_reset_cursor" only exactly at it, and a position
// below 0 starts the walk over.
TEST_F(HolderFixture, StepBackAtTheFirstRangesEndInEachCursorMode) {
    struct Case {
        int resetCursor;
        long long pos;
        bool asksFirstAgain;
    };
    const Case cases[] = {
        {0, 99, false}, {0, 100, true}, {0, 101, true},  {0, -1, false},
        {1, 99, false}, {1, 100, true}, {1, 101, false}, {1, -1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "reset cursor " << c.resetCursor << ", position " << c.pos);
        // The holder picks up this setting when it is constructed: it goes back to 0 right after
        // the constructor, yet the rows with 1 still behave differently in the later requests.
        center()->tmp_reset_cursor.set(c.resetCursor);
        Scripted::made.clear();
        // The fixture's task is shared by all rows, so the position left by the previous row is
        // undone before the first request.
        task.ints[5] = -1;
        MDLStrategyHolder holder(1, &factory);
        center()->tmp_reset_cursor.set(0);
        walkTwoRanges(holder);
        Scripted::made[3]->script.range = {0, 40};
        holder.initStrategies();
        MDLDownloadContext a;
        int id = 0, code = 0;
        ASSERT_EQ(holder.updateDownloadContext(1, &a, id, code), 0);
        ASSERT_EQ(holder.cursor(), 1u);
        const size_t before = Scripted::made[2]->asked.size();
        // The first range is [0, 100), so 100 is the position that decides. At 101 the default
        // mode steps back, while the exact mode stays on the second strategy.
        task.ints[5] = c.pos;
        MDLDownloadContext b;
        ASSERT_EQ(holder.updateDownloadContext(2, &b, id, code), 0);
        const std::vector<int>& asked = Scripted::made[2]->asked;
        // Searches only the questions added by the second request, and only for type 2. The length
        // of `asked` would not do, because types 0 and 11 reach the first strategy even when the
        // walk does not step back.
        const bool again = std::find(asked.begin() + static_cast<long>(before), asked.end(), 2) != asked.end();
        EXPECT_EQ(again, c.asksFirstAgain);
        holder.clear();
    }
}

// A range strategy's refusal ends the walk, naming it and its code.
TEST_F(HolderFixture, ARangeRefusalNamesTheRangeStrategy) {
    MDLStrategyHolder holder(1, &factory);
    walkTwoRanges(holder);
    // Only the second range strategy refuses. The first one answers normally, so the reported id
    // must be `second` and not the id that base and url share.
    Scripted::made[3]->script.rangeRet = -7;
    holder.initStrategies();
    MDLDownloadContext ctx;
    int id = 0, code = 0;
    EXPECT_EQ(holder.updateDownloadContext(1, &ctx, id, code), -1);
    EXPECT_EQ(id, second);
    EXPECT_EQ(code, -7);
    EXPECT_EQ(ctx.url, nullptr) << "nothing copied";
    holder.clear();
}

// A reset between plays puts the range walk back at its start, unless
// "tmp_refine_iomgr" keeps it for a reset that is not forced.
TEST_F(HolderFixture, AResetPutsTheWalkBackUnlessRefinedAndNotForced) {
    struct Case {
        int refine;
        bool force;
        unsigned cursor;
    };
    const Case cases[] = {{0, false, 0u}, {0, true, 0u}, {1, false, 1u}, {1, true, 0u}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "refine " << c.refine << ", force " << c.force);
        MDLStrategyHolder holder(1, &factory);
        walkTwoRanges(holder);
        holder.reset(true); // before initialisation: nothing
        holder.initStrategies();
        MDLDownloadContext ctx;
        int id = 0, code = 0;
        ASSERT_EQ(holder.updateDownloadContext(1, &ctx, id, code), 0);
        ASSERT_EQ(holder.cursor(), 1u);
        // Unlike "tmp_reset_cursor", this setting is read by reset() itself, so it has to be in
        // place around that call and not at construction.
        center()->tmp_refine_iomgr.set(c.refine);
        holder.reset(c.force);
        center()->tmp_refine_iomgr.set(0);
        EXPECT_EQ(holder.cursor(), c.cursor);
        holder.clear();
    }
}

TEST(DownloaderFactory, RegistrationAndCdnTypes) {
    MDLDownloaderFactory factory;
    // Creates nothing; registration just needs a function that is not null.
    auto create = [](unsigned long long) -> MDLDownloader* { return nullptr; };
    // Ids for added downloaders start at 14. A name can be registered once at a time: after
    // unregistering 14 the name is free again, but the number is not, so the same name then gets
    // 15.
    EXPECT_EQ(factory.registerDownloader(2, "p2p", create, nullptr), 14);
    EXPECT_EQ(factory.registerDownloader(2, "p2p", create, nullptr), -1);
    EXPECT_EQ(factory.registerDownloader(2, "", create, nullptr), -1);
    EXPECT_EQ(factory.registerDownloader(2, "x", nullptr, nullptr), -1);
    EXPECT_TRUE(factory.hasRegistered(14));
    factory.unregisterDownloader(14);
    EXPECT_FALSE(factory.hasRegistered(14));
    EXPECT_EQ(factory.registerDownloader(2, "p2p", create, nullptr), 15);
    // Asked for a cdn type the kind does not support: nothing.
    EXPECT_EQ(factory.obtainDownloader(15, 1, 7), nullptr);
    EXPECT_EQ(factory.obtainDownloader(99, 1, 7), nullptr);
    // Giving back null has to be accepted, since obtainDownloader can return null.
    factory.givebackDownloader(15, nullptr);
}

TEST(DownloaderHelper, AccessCheckNeedsTraceIdAndSetting) {
    MDLDownloaderHelper helper;
    EXPECT_EQ(helper.getStringValue(0, 0, "http://h/p?q=1"), "");
    helper.setTraceId("trace");
    center()->cfg_enable_access_check.set(0);
    EXPECT_EQ(helper.getStringValue(0, 0, "http://h/p?q=1"), "");
    center()->cfg_enable_access_check.set(1);
    std::string v = helper.getStringValue(0, 0, "http://h/p?q=1");
    // Put back before the assertion, because a failing ASSERT leaves the test at once and the
    // setting would stay on for later tests.
    center()->cfg_enable_access_check.set(0);
    // The trace id set above is part of the text, after an underscore.
    ASSERT_NE(v.find("_trace"), std::string::npos);
    // This kind of text needs neither a url nor the access check setting, which is already back at
    // 0.
    EXPECT_EQ(helper.getStringValue(1, 0, nullptr).size(), 40u); // the ID's text form
    EXPECT_EQ(helper.getStringValue(9, 0, nullptr), "");
}

} // namespace
