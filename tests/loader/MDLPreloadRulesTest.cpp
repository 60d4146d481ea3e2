// The preload task's comparison rules and the demuxer holder's fragment
// search, against a fake host demuxer.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "loader/core/MDLConfigCenter.h"
#include "loader/core/MDLFFDemuxerHolder.h"
#include "loader/core/MDLPreloadTask.h"
#include "loader/core/MDLSingletonsHolder.h"
#include "loader/core/MDLTaskConfig.h"

using namespace com::xq::zvm::mdlv2;

namespace {

// ------------------------------------------------------------------ a fake host demuxer

class FakeAdapter : public FFDemuxerAdapter {
public:
    int open() override {
        calls.push_back("open");
        return openResult;
    }
    void close() override { calls.push_back("close"); }
    // The path is copied into a std::string and so must not be null. For memory data the holder
    // passes the text "null" instead.
    void setSource(const char* path) override {
        source = path;
        calls.push_back("source");
    }
    void setIntOption(int key, int value) override {
        calls.push_back("option " + std::to_string(key) + "=" + std::to_string(value));
    }
    // Lends out the vector's own storage, so the fragments must not change until the array is
    // given back. With noIndex set, both outputs stay untouched and the caller's initial values
    // decide what it sees.
    void getFragmentInfo(FFDemuxerFragmentEntry** entries, int* count, int streamType) override {
        askedStreamType = streamType;
        if (noIndex) return;
        *entries = fragments.data();
        *count = static_cast<int>(fragments.size());
    }
    // Nothing is really released, because the vector owns the entries. The count is what lets
    // tests check that the holder returns the array.
    void freeFragmentInfo(FFDemuxerFragmentEntry** entries) override {
        ++freed;
        *entries = nullptr;
    }
    void setReadCallback(void* user, FFDemuxerReadFunc read, int64_t size) override {
        readUser = user;
        readFunc = read;
        readSize = size;
        calls.push_back("callback");
    }

    std::vector<FFDemuxerFragmentEntry> fragments;
    int openResult = 0;
    bool noIndex = false;
    std::vector<std::string> calls;
    std::string source;
    int askedStreamType = -1;
    int freed = 0;
    void* readUser = nullptr;
    FFDemuxerReadFunc readFunc = nullptr;
    int64_t readSize = 0;
};

// Lends the same adapter each time, so its call list and counters add up over several searches
// within one test.
class FakeHandle : public FFDemuxerHandle {
public:
    FFDemuxerAdapter* createAdapter() override { return refuse ? nullptr : &adapter; }
    void releaseAdapter(FFDemuxerAdapter* a) override {
        EXPECT_EQ(a, &adapter);
        ++released;
    }
    FakeAdapter adapter;
    bool refuse = false;
    int released = 0;
};

class DemuxerHolderTest : public ::testing::Test {
protected:
    // The holder is a singleton, so the configuration and handle of an earlier test have to be
    // cleared first.
    void SetUp() override {
        holder()->resetForTesting();
        // Each entry is a byte offset followed by a start time. Times are 2000 apart and offsets
        // 800 apart.
        handle.adapter.fragments = {{100, 0}, {900, 2000}, {1700, 4000}, {2500, 6000}};
        // The handle crosses the interface as a 64-bit integer, and 0 stands for none.
        holder()->setDemuxerHandle(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&handle)));
    }
    // Runs before the fixture's members are destroyed, so the holder does not keep the address of
    // a dead handle.
    void TearDown() override { holder()->resetForTesting(); }
    static MDLFFDemuxerHolder* holder() { return MDLFFDemuxerHolder::getInstance(); }

    FakeHandle handle;
};

// For time 2500 the fragment is 2500 / 2000 = 1, whose start is 900. For 3500 the same fragment
// ends where the next begins, at 1700. An end needs such a following entry, which is why times
// from 6000 on find nothing.
TEST_F(DemuxerHolderTest, FragmentSearchVectors) {
    struct Row {
        int streamType;
        int64_t time;
        bool isStart;
        bool found;
        int64_t offset;
    } rows[] = {
        {0, 2500, true, true, 900},   // start of the fragment holding 2500
        {0, 3500, false, true, 1700}, // end of the fragment holding 3500
        {0, 4000, false, true, 1700}, // a boundary is the fragment's own start
        {0, 0, true, true, 100},
        {0, 5999, false, true, 2500},
        {0, 6000, true, false, 0},    // the last fragment is not in the index's reach
        {0, 7000, true, false, 0},
    };
    for (const Row& row : rows) {
        // The value -7 is no offset of the table, so a search that reports success without writing
        // a result would be noticed.
        int64_t offset = -7;
        EXPECT_EQ(holder()->getOffsetFromLocalFile("/cache/f", row.streamType, row.time, row.isStart, offset), row.found)
            << row.time;
        if (row.found) {
            EXPECT_EQ(offset, row.offset) << row.time;
        }
    }
}

// The step is the usual distance between fragment times, and the search depends on it, so
// irregular indexes must not spoil it.
TEST_F(DemuxerHolderTest, TheFragmentStepSkipsLeadingZeroTimesAndAShortLastFragment) {
    // A short last fragment (6000 -> 6500) does not set the step.
    handle.adapter.fragments = {{0, 0}, {10, 2000}, {20, 4000}, {30, 6000}, {40, 6500}};
    int64_t offset = 0;
    // With a step of 2000, time 6200 falls in fragment 3 at offset 30. A step of 500 from the last
    // pair would point to fragment 12, far past the end.
    ASSERT_TRUE(holder()->getOffsetFromLocalFile("/f", 0, 6200, true, offset));
    EXPECT_EQ(offset, 30);
    // Two equal times make the step 0: the first step to a time above 0 is used.
    handle.adapter.fragments = {{0, 0}, {10, 1000}, {20, 1000}, {30, 2000}};
    // Time 1500 lies between the second entry at 1000 and the one at 2000, so the later of the two
    // equal times wins and gives 20.
    ASSERT_TRUE(holder()->getOffsetFromLocalFile("/f", 0, 1500, true, offset));
    EXPECT_EQ(offset, 20);
    // All times equal: no step, nothing found.
    handle.adapter.fragments = {{0, 0}, {10, 0}, {20, 0}};
    EXPECT_FALSE(holder()->getOffsetFromLocalFile("/f", 0, 0, true, offset));
}

TEST_F(DemuxerHolderTest, AudioStartsMoveBackByTheDashForwardCount) {
    handle.adapter.fragments.clear();
    // Fragment i starts at time 1000 * i and offset 1000 + 100 * i, so an offset shows directly
    // which fragment was picked.
    for (int i = 0; i < 8; ++i) handle.adapter.fragments.push_back({1000 + 100 * i, 1000 * i});
    // The holder keeps this setting for the searches that follow, until the fixture resets it.
    ASSERT_TRUE(holder()->parseConfig(R"({"dash_audio_fragment_forward_size":2})"));
    int64_t offset = 0;
    // 5500 / 1000 = 5, and two fragments back is 3, at offset 1300. The shift applies to stream
    // type 1 and to starts, as the two last searches show.
    ASSERT_TRUE(holder()->getOffsetFromLocalFile("/f", 1, 5500, true, offset));
    EXPECT_EQ(offset, 1300) << "fragment 5 moves to fragment 3";
    EXPECT_EQ(handle.adapter.askedStreamType, 1);
    ASSERT_TRUE(holder()->getOffsetFromLocalFile("/f", 1, 1500, true, offset));
    EXPECT_EQ(offset, 1100) << "fragment 1 cannot move back two";
    ASSERT_TRUE(holder()->getOffsetFromLocalFile("/f", 0, 5500, true, offset));
    EXPECT_EQ(offset, 1500) << "video starts stay";
    ASSERT_TRUE(holder()->getOffsetFromLocalFile("/f", 1, 5500, false, offset));
    EXPECT_EQ(offset, 1600) << "ends stay";
}

// The call list fixes the order: source and options must be set before open, and close follows
// even though the search succeeded.
TEST_F(DemuxerHolderTest, TheAdapterIsConfiguredBeforeItOpensAndAlwaysGivenBack) {
    int64_t offset = 0;
    ASSERT_TRUE(holder()->getOffsetFromLocalFile("/cache/file.mdl", 0, 2500, true, offset));
    // The 5000 is the timeout used when none is configured; the second half of the test replaces
    // it with 1200.
    const std::vector<std::string> local = {"source", "option 42011=1", "option 42012=5000", "open", "close"};
    EXPECT_EQ(handle.adapter.calls, local);
    EXPECT_EQ(handle.adapter.source, "/cache/file.mdl");
    EXPECT_EQ(handle.adapter.freed, 1);
    EXPECT_EQ(handle.released, 1);

    // The adapter is shared by both searches, so the first list has to be dropped before the
    // second comparison.
    handle.adapter.calls.clear();
    ASSERT_TRUE(holder()->parseConfig(R"({"demuxer_timeout":1200})"));
    int user = 0;
    // Without captures the lambda converts to the plain function pointer that the holder expects.
    // The fake stores it and does not call it.
    auto read = [](void*, int64_t, uint8_t*, int) { return 0; };
    ASSERT_TRUE(holder()->getOffsetFromMemoryData(&user, read, 4096, 0, 2500, true, offset));
    const std::vector<std::string> memory = {"source", "callback", "option 42011=1", "option 42012=1200", "open",
                                             "close"};
    EXPECT_EQ(handle.adapter.calls, memory);
    EXPECT_EQ(handle.adapter.source, "null");
    EXPECT_EQ(handle.adapter.readUser, &user);
    EXPECT_EQ(handle.adapter.readSize, 4096);
}

// One handle goes through each failure in turn, and its counters run on, so the numbers checked
// are totals up to that point.
TEST_F(DemuxerHolderTest, FailuresFindNothing) {
    int64_t offset = 0;
    handle.adapter.openResult = -5;
    EXPECT_FALSE(holder()->getOffsetFromLocalFile("/f", 0, 2500, true, offset));
    EXPECT_EQ(handle.released, 1) << "closed and given back after a failed open";
    handle.adapter.openResult = 0;
    handle.adapter.noIndex = true;
    EXPECT_FALSE(holder()->getOffsetFromLocalFile("/f", 0, 2500, true, offset));
    handle.adapter.noIndex = false;
    handle.adapter.fragments = {{100, 0}};
    EXPECT_FALSE(holder()->getOffsetFromLocalFile("/f", 0, 0, true, offset)) << "one fragment";
    // The failed open and the missing index did not hand out an array, so the single free belongs
    // to the one-fragment case. One fragment is too few to give a step.
    EXPECT_EQ(handle.adapter.freed, 1) << "the array is freed on the early way out too";
    handle.refuse = true;
    EXPECT_FALSE(holder()->getOffsetFromLocalFile("/f", 0, 0, true, offset));
    // Tested last, because from here on the holder has no handle to ask for an adapter.
    holder()->setDemuxerHandle(0);
    EXPECT_FALSE(holder()->getOffsetFromLocalFile("/f", 0, 0, true, offset));
}

// With a step of 2000, time 4100 gives fragment 2 at offset 1700. Time 6100 gives fragment 3, the
// last one, which is out of reach here too.
TEST_F(DemuxerHolderTest, RawOffsetsUseTheLastStep) {
    int64_t offset = 0;
    ASSERT_TRUE(holder()->getRawOffset("/f", 0, 4100, offset));
    EXPECT_EQ(offset, 1700);
    EXPECT_FALSE(holder()->getRawOffset("/f", 0, 6100, offset));
}

// An empty text, an array and broken JSON are refused, and precise preloading stays off after
// them.
TEST_F(DemuxerHolderTest, ConfigurationTakesIntegerMembersOnly) {
    EXPECT_FALSE(holder()->parseConfig(""));
    EXPECT_FALSE(holder()->parseConfig("[1]"));
    EXPECT_FALSE(holder()->parseConfig("{"));
    EXPECT_FALSE(holder()->isPrecisePreloadEnable());
    ASSERT_TRUE(holder()->parseConfig(
        R"({"enable":1,"mp4_redundant_size":10,"dash_redundant_size":20,"mp4_forward_size":"x","dash_forward_size":30,"read_data_type":1})"));
    EXPECT_TRUE(holder()->isPrecisePreloadEnable());
    // The argument selects the format: 0 reads the dash members and 2 the mp4 ones, the same
    // numbers that requestType takes in the source type test below.
    EXPECT_EQ(holder()->getRedundancySize(0), 20);
    EXPECT_EQ(holder()->getRedundancySize(2), 10);
    EXPECT_EQ(holder()->getForwardSize(0), 30);
    EXPECT_EQ(holder()->getForwardSize(2), 5000) << "a text member leaves the default";
    EXPECT_EQ(holder()->getReadDataType(), 1);
    EXPECT_EQ(holder()->getVersion(), 2);
}

// ------------------------------------------------------------------ preload task rules

std::shared_ptr<MDLPreloadTask> task(const std::string& key, int64_t off, int64_t endOff, const std::string& tag = "") {
    // The task takes over the configuration, so it is moved in and must not be used here
    // afterwards. No second argument is needed for the comparison rules, hence the null.
    std::unique_ptr<MDLTaskConfig> config(new MDLTaskConfig());
    config->fileKey = key;
    config->off = off;
    config->endOff = endOff;
    config->tag = tag;
    return std::make_shared<MDLPreloadTask>(std::move(config), nullptr);
}

// Ranges that merely touch, such as 0-1000 and 1000-2000, are disjoint because the end is
// exclusive. Ranges with the same start also count as disjoint, except when the same-preload check
// is on and their ends agree too.
TEST(PreloadTaskRules, OverlapTable) {
    MDLConfigCenter& center = *MDLSingletonsHolder::getInstance()->getConfigCenter();
    struct Row {
        int64_t aOff, aEnd, bOff, bEnd;
        int sameCheck;
        bool disjoint;
    } rows[] = {
        {0, 1000, 500, 1500, 0, false}, {500, 1500, 0, 1000, 0, false}, {0, 1000, 1000, 2000, 0, true},
        {0, 1000, 0, 2000, 0, true},    {0, 1000, 0, 1000, 0, true},    {0, 1000, 0, 2000, 1, true},
        {0, 1000, 0, 1000, 1, false},   {0, 1000, 200, 300, 0, false},
    };
    for (const Row& row : rows) {
        // The option belongs to the shared configuration and must be set before the comparison
        // that reads it.
        center.tmp_enable_same_preload_check.set(row.sameCheck);
        auto a = task("k", row.aOff, row.aEnd);
        std::shared_ptr<IMDLPreloadTask> b = task("k", row.bOff, row.bEnd);
        EXPECT_EQ(a->isDisjoint(b), row.disjoint) << row.aOff << "-" << row.aEnd << " " << row.bOff << "-" << row.bEnd
                                                  << " same:" << row.sameCheck;
    }
    // Puts the shared option back, so that later tests and the checks below see the default
    // behaviour.
    center.tmp_enable_same_preload_check.set(0);
    std::shared_ptr<IMDLPreloadTask> other = task("other", 0, 1000);
    // The ranges are identical, so the different file keys alone make the tasks disjoint.
    EXPECT_TRUE(task("k", 0, 1000)->isDisjoint(other));
    std::shared_ptr<IMDLPreloadTask> empty = task("", 0, 1000);
    // Two empty keys do not count as the same file, although they compare equal as text.
    EXPECT_TRUE(task("", 0, 1000)->isDisjoint(empty));
}

TEST(PreloadTaskRules, IdentityFirstFeedAndSourceType) {
    auto t = task("key", 10, 20, "first_feed_cache");
    EXPECT_TRUE(t->isFirstFeedDownload());
    // The tag has to match in full: neither one character more nor one less is accepted.
    EXPECT_FALSE(task("key", 10, 20, std::string("first_feed_cache") + "x")->isFirstFeedDownload());
    EXPECT_FALSE(task("key", 10, 20, "first_feed_cach")->isFirstFeedDownload());
    // The id is built from file key, start and end, so two tasks for different ranges of one file
    // stay apart.
    EXPECT_EQ(t->taskID(), "key-10-20") << "without a task key";
    EXPECT_EQ(t->fileHash(), "key");
    EXPECT_EQ(t->cacheEndOffset(), 20);
    EXPECT_EQ(t->stop(kPreloadFinishCancelled, 0), 0) << "stop before start does nothing";

    // Just the part before "?" is searched, so the video marker in the query is ignored and the
    // result is 1 for audio. A video path gives 0, and a URL without a marker in its path gives
    // -1.
    EXPECT_EQ(IMDLPreloadTask::parseSourceType("http://h/media-audio/x?q=media-video"), 1);
    EXPECT_EQ(IMDLPreloadTask::parseSourceType("http://h/media-video/media-audio"), 0);
    EXPECT_EQ(IMDLPreloadTask::parseSourceType("http://h/x?media-audio"), -1);
    EXPECT_EQ(IMDLPreloadTask::parseSourceType(""), -1);

    // The same object is used for three calls, so each call has to overwrite the results of the
    // one before.
    MDLTaskConfig config;
    config.urls = {"http://h/media-audio/seg"};
    IMDLPreloadTask::setupTaskConfigSourceType(&config);
    EXPECT_EQ(config.srcType, 1);
    EXPECT_EQ(config.requestType, 0) << "a DASH segment";
    config.urls = {"http://h/file.mp4"};
    IMDLPreloadTask::setupTaskConfigSourceType(&config);
    EXPECT_EQ(config.srcType, -1);
    EXPECT_EQ(config.requestType, 2);
    // The URL is still the mp4 file, so this field alone turns the request type from 2 to 0.
    config.mediaFmt = 1;
    IMDLPreloadTask::setupTaskConfigSourceType(&config);
    EXPECT_EQ(config.requestType, 0);
}

} // namespace
