/*
 * Checks who owns a message's buffer as it passes from a sender through an AVMessageFreeList
 * record and back, how many records that list keeps, and what the message id tables return.
 * CountedBuffer raises a global counter when destroyed, so a test can see after each release, move
 * or recycle whether a buffer was given back too early, twice or not at all. List tests follow the
 * looper's cycle: obtain a record from a sender's message, recycle it, close the list. The last
 * tests repeat that cycle on four threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "core/utils/AVSlicePool.h"
#include "core/zvm/AVBuffer.h"
#include "core/zvm/AVMessage.h"
#include "core/zvm/AVMessageIds.h"
#include "core/zvm/ZVGlobalConfig.h"

namespace {

using namespace com::xq::zvm;
using com::xq::zvm::utils::AVSlicePool;

// A pool-less buffer that counts how often it has been given back (deleted).
std::atomic<int> gGivenBack{0};

struct CountedBuffer : AVBuffer {
    // Atomic because the concurrency tests destroy buffers on several threads at once.
    ~CountedBuffer() override { gGivenBack.fetch_add(1); }
};

class AVMessageTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The counter is global and would otherwise carry over from the previous test.
        gGivenBack = 0;
        ZVGlobalConfig* config = ZVGlobalConfig::singleton();
        // The config is a singleton shared by the whole process. TearDown() restores by position,
        // so the order of the keys here must match the indices there. A key that was not set reads
        // as 0 and is written back as 0.
        for (int key : {33, 37, 38}) saved.push_back(config->getIntValue(key, 0));
    }
    void TearDown() override {
        ZVGlobalConfig* config = ZVGlobalConfig::singleton();
        config->setIntValue(33, saved[0]);
        config->setIntValue(37, saved[1]);
        config->setIntValue(38, saved[2]);
    }
    std::vector<int> saved;
};

TEST_F(AVMessageTest, FreshRecordDefaults) {
    AVMessage m;
    EXPECT_EQ(0, m.sequence);
    EXPECT_EQ(kAVMsgSend, m.sendType);
    EXPECT_EQ(-1, m.lifeId);
    // Unset is -1 and not 0, because 0 is a real message id in the name table.
    EXPECT_EQ(-1, m.what);
    EXPECT_EQ(-1, m.sourceId);
    EXPECT_EQ(-1, m.targetId);
    EXPECT_EQ(0, m.code);
    EXPECT_EQ(0, m.parameter);
    EXPECT_EQ(nullptr, m.object);
    EXPECT_FALSE(m.isQuit());
}

TEST_F(AVMessageTest, QuitMarker) {
    // Unlike a fresh record, the marker has 0 and not -1 in lifeId and sourceId. Its what value
    // has no entry in the name table, so it cannot be confused with a player message.
    const AVMessage q = AVMessage::quit();
    EXPECT_EQ(0x0FFFFFFF, q.what);
    EXPECT_EQ(0x0FFFFFFF, q.targetId);
    EXPECT_EQ(0, q.sequence);
    EXPECT_EQ(0, q.sendType);
    EXPECT_EQ(0, q.lifeId);
    EXPECT_EQ(0, q.sourceId);
    EXPECT_EQ(0, q.code);
    EXPECT_EQ(0, q.parameter);
    EXPECT_EQ(nullptr, q.object);
    EXPECT_TRUE(q.isQuit());
}

TEST_F(AVMessageTest, ReleaseGivesBackOnce) {
    AVMessage m(kMsgIsSeiNeedToNotify, kModuleVideoOutlet, kAVMsgTargetAll, 0, 0, new CountedBuffer);
    // Release nulls object, which makes the second call harmless; a message that never had a
    // buffer takes the same path.
    m.release();
    EXPECT_EQ(nullptr, m.object);
    EXPECT_EQ(1, gGivenBack.load());
    m.release();
    EXPECT_EQ(1, gGivenBack.load());
    AVMessage empty;
    empty.release();
    EXPECT_EQ(1, gGivenBack.load());
}

TEST_F(AVMessageTest, MoveTransfersObject) {
    AVMessage a(14, 2, 800, 3, 4, new CountedBuffer);
    a.lifeId = 7;
    a.sequence = 9;
    // A move keeps sequence and lifeId, whereas obtain() starts the sequence again at 0. The
    // source is left with a null object, so its destructor gives nothing back.
    AVMessage b(std::move(a));
    EXPECT_EQ(nullptr, a.object);
    ASSERT_NE(nullptr, b.object);
    EXPECT_EQ(9, b.sequence);
    EXPECT_EQ(7, b.lifeId);
    AVMessage c;
    c.object = new CountedBuffer;
    c = std::move(b); // c's own object goes back first
    EXPECT_EQ(1, gGivenBack.load());
    EXPECT_EQ(nullptr, b.object);
    EXPECT_EQ(14, c.what);
    EXPECT_EQ(800, c.targetId);
    // The count goes from 1, for the buffer c held before the assignment, to 2 for the one that
    // travelled from a through b.
    c.release();
    EXPECT_EQ(2, gGivenBack.load());
}

TEST_F(AVMessageTest, DestructorGivesBackWhatIsLeft) {
    { AVMessage m(18, 402, 800, -1, 0, new CountedBuffer); }
    EXPECT_EQ(1, gGivenBack.load());
}

TEST_F(AVMessageTest, SenderReleaseAfterAcceptedObtainGivesNothing) {
    AVMessageFreeList list(AVMessageFreeList::Options::plain());
    list.open();
    AVMessage sender(kMsgIsSeiNeedToNotify, kModuleVideoOutlet, kAVMsgTargetAll, 1, 2, new CountedBuffer);
    // obtain() takes the buffer out of the sender's message. From here on the record owns it, and
    // the sender can release without knowing whether it was accepted.
    AVMessage* record = list.obtain(sender);
    sender.release(); // the object has moved
    EXPECT_EQ(0, gGivenBack.load());
    ASSERT_NE(nullptr, record->object);
    // Recycling gives the buffer back and nulls the caller's pointer, while the record itself
    // stays in the list for reuse. Closing the list afterwards must not count the buffer again.
    list.recycle(record); // the looper after dispatch
    EXPECT_EQ(nullptr, record);
    EXPECT_EQ(1, gGivenBack.load());
    list.close();
    EXPECT_EQ(1, gGivenBack.load());
}

TEST_F(AVMessageTest, RefusedSenderKeepsObject) {
    AVMessage sender(kMsgIsError, kModuleFormater, kAVMsgTargetWrapper, -5, 0, new CountedBuffer);
    // A looper that is not open never calls obtain: the sender's release gives back.
    sender.release();
    EXPECT_EQ(1, gGivenBack.load());
}

TEST_F(AVMessageTest, ObtainCopiesFieldsBothWays) {
    for (bool sliced : {false, true}) {
        AVMessageFreeList::Options o;
        o.sliced = sliced;
        // The list is not opened yet, so it holds no records and the first obtain() has to create
        // one.
        AVMessageFreeList list(o);
        AVMessage from(kMsgIsNotify, kModuleAudioOutlet, kAVMsgTargetWrapper, 11, 12);
        from.sequence = 44;
        from.sendType = kAVMsgPost;
        from.lifeId = 3;

        // Empty list: a new record, send type copied too.
        AVMessage* fresh = list.obtain(from);
        ASSERT_NE(nullptr, fresh);
        // The sender's 44 is not copied: a record's sequence starts at 0.
        EXPECT_EQ(0, fresh->sequence);
        EXPECT_EQ(kAVMsgPost, fresh->sendType);
        EXPECT_EQ(3, fresh->lifeId);
        EXPECT_EQ(kMsgIsNotify, fresh->what);
        EXPECT_EQ(kModuleAudioOutlet, fresh->sourceId);
        EXPECT_EQ(kAVMsgTargetWrapper, fresh->targetId);
        EXPECT_EQ(11, fresh->code);
        EXPECT_EQ(12, fresh->parameter);
        // Both values now differ from those of the sender, which shows what obtain() overwrites
        // when it reuses the record.
        fresh->sendType = kAVMsgDirectSend;
        fresh->sequence = 5;

        // Opening fills the list first; recycling afterwards puts this record on top, so the next
        // obtain() returns it.
        list.open();
        list.recycle(fresh);
        // Recycled record: send type is left as it was, sequence reset.
        AVMessage* reused = list.obtain(from);
        EXPECT_EQ(0, reused->sequence);
        EXPECT_EQ(kAVMsgDirectSend, reused->sendType);
        EXPECT_EQ(kMsgIsNotify, reused->what);
        EXPECT_EQ(12, reused->parameter);
        list.recycle(reused);
        list.close();
    }
}

TEST_F(AVMessageTest, PlainFormHoldsUpTo101) {
    AVMessageFreeList list(AVMessageFreeList::Options::plain());
    list.open();
    EXPECT_EQ(20u, list.size());
    // Opening put in 20 records, and 81 more make 101, the most this form keeps.
    for (int i = 0; i < 81; ++i) {
        // Held in a variable because recycle() clears the pointer it is given.
        AVMessage* r = new AVMessage;
        list.recycle(r);
    }
    EXPECT_EQ(101u, list.size());
    AVMessage* extra = new AVMessage;
    // The buffer makes the refusal visible: the size stays at 101 while the counter goes to 1.
    extra->object = new CountedBuffer;
    list.recycle(extra); // refused: given back and deleted
    EXPECT_EQ(101u, list.size());
    EXPECT_EQ(1, gGivenBack.load());
    list.close();
    EXPECT_EQ(0u, list.size());
}

TEST_F(AVMessageTest, SlicedFormHoldsUpTo100) {
    AVMessageFreeList::Options o;
    o.sliced = true;
    AVMessageFreeList list(o);
    list.open();
    EXPECT_EQ(20u, list.size());
    // One fewer than in the plain form: 20 and 80 make 100, and the next record is refused.
    for (int i = 0; i < 80; ++i) {
        AVMessage* r = new AVMessage;
        list.recycle(r);
    }
    EXPECT_EQ(100u, list.size());
    AVMessage* extra = new AVMessage;
    extra->object = new CountedBuffer;
    list.recycle(extra);
    EXPECT_EQ(100u, list.size());
    EXPECT_EQ(1, gGivenBack.load());
    list.close();
    EXPECT_EQ(0u, list.size());
}

TEST_F(AVMessageTest, ObtainReusesRecycledRecord) {
    AVMessageFreeList list(AVMessageFreeList::Options::plain());
    list.open();
    AVMessage from(1, 402, 700);
    AVMessage* r = list.obtain(from);
    AVMessage* const first = r;
    list.recycle(r);
    AVMessage* again = list.obtain(from);
    EXPECT_EQ(first, again); // last in, first out
    list.recycle(again);
}

TEST_F(AVMessageTest, OptionsFromGlobalConfig) {
    ZVGlobalConfig* config = ZVGlobalConfig::singleton();
    // Key 33 chooses the form, where 1 gives unsliced and 2 gives sliced. Key 37 switches the
    // slice pool on, and key 38 is its size.
    config->setIntValue(33, 1);
    config->setIntValue(37, 0);
    config->setIntValue(38, 0);
    AVMessageFreeList::Options o = AVMessageFreeList::Options::fromGlobalConfig();
    EXPECT_FALSE(o.sliced);
    config->setIntValue(33, 2);
    config->setIntValue(37, 1);
    config->setIntValue(38, 4);
    o = AVMessageFreeList::Options::fromGlobalConfig();
    EXPECT_TRUE(o.sliced);
    EXPECT_TRUE(o.slicePool);
    EXPECT_EQ(4, o.poolSize);
}

TEST_F(AVMessageTest, SlicePoolSizeZeroFreesAtClose) {
    AVMessageFreeList::Options o;
    o.sliced = true;
    o.slicePool = true;
    o.poolSize = 0;
    AVMessageFreeList list(o);
    // The pool is one object shared by all lists of this record type, so its state outlasts any
    // single list.
    AVSlicePool<AVMessage>& pool = AVSlicePool<AVMessage>::getSlicePool();
    EXPECT_EQ(0u, pool.poolSize());
    list.open();
    // With a pool size of 0 there is no room to keep slices, so closing frees them and the pool
    // count stays 0.
    list.close();
    EXPECT_EQ(0u, pool.count());
}

TEST_F(AVMessageTest, SlicePoolHandsSlicesToNextList) {
    AVSlicePool<AVMessage>& pool = AVSlicePool<AVMessage>::getSlicePool();
    AVMessageFreeList::Options o;
    o.sliced = true;
    o.slicePool = true;
    o.poolSize = 2;
    {
        AVMessageFreeList first(o);
        // Constructing a list already sets the shared pool's size from its options, before open().
        EXPECT_EQ(2u, pool.poolSize());
        first.open();
        first.close(); // two full slices of 10 go to the pool
        EXPECT_EQ(2u, pool.count());
    }
    {
        AVMessageFreeList second(o);
        // The 20 records come from the two stored slices of 10, which leaves the pool empty until
        // this list closes.
        second.open(); // takes both slices back
        EXPECT_EQ(0u, pool.count());
        EXPECT_EQ(20u, second.size());
        second.close();
        EXPECT_EQ(2u, pool.count());
    }
    // Shrinking the pool to 0 drops the slices it holds, so nothing is left over for later tests.
    pool.setPoolSize(0);
    EXPECT_EQ(0u, pool.count());
}

TEST(AVMessageIdsTest, NameTable) {
    struct Case {
        int what;
        const char* name;
    };
    // Gaps, negative ids and the quit marker's id all return the text "not find" rather than null,
    // so a caller can print the result directly.
    const Case cases[] = {
        {0, "MsgIsInputerPrepared"},
        {1, "MsgIsFormaterPrepared"},
        {2, "MsgIsCodecPrepared"},
        {8, "MsgIsBufferSeekComplete"},
        {13, "MsgIsOpenDeviceFail"},
        {16, "MsgIsHurryTime"},
        {17, ""},
        {18, "MsgIsError"},
        {19, "not find"},
        {20, "not find"},
        {27, "MsgIsLoopEnd"},
        {38, "MsgIsSubInfo"},
        {39, "MsgIsSeiNeedToNotify"},
        {45, "not find"},
        {47, "MsgIsFirstFrameAfterSurfaceChanged"},
        {48, "MsgIsFirstAVSyncFrame"},
        {500, "MsgIsLoopBack"},
        {1000, "not find"},
        {-1, "not find"},
        {0x0FFFFFFF, "not find"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(c.name, getPlayerMsgName(c.what)) << c.what;
    }
    // Pins the signature: the function must stay usable as a plain callback from id to name.
    const char* (*nameFunction)(int) = &getPlayerMsgName;
    EXPECT_STREQ("MsgIsPtsBack", nameFunction(37));
}

TEST(AVMessageIdsTest, ReactionTable) {
    struct Case {
        int what;
        AVPlayerMsgHandler handler;
        AVBasePlayerMsgReaction reaction;
    };
    // Among these rows, only those handled by the base player, alone or with the wrapper, have a
    // reaction other than kIgnore.
    const Case cases[] = {
        {0, AVPlayerMsgHandler::kBasePlayer, AVBasePlayerMsgReaction::kInputStage},
        {1, AVPlayerMsgHandler::kBasePlayer, AVBasePlayerMsgReaction::kDecoderStage},
        {2, AVPlayerMsgHandler::kBasePlayer, AVBasePlayerMsgReaction::kOutputStage},
        {5, AVPlayerMsgHandler::kNone, AVBasePlayerMsgReaction::kIgnore},
        {6, AVPlayerMsgHandler::kWrapper, AVBasePlayerMsgReaction::kIgnore},
        {8, AVPlayerMsgHandler::kBasePlayerAndWrapper, AVBasePlayerMsgReaction::kSeekMainClock},
        {13, AVPlayerMsgHandler::kBasePlayerAndWrapper, AVBasePlayerMsgReaction::kDeviceFailure},
        {20, AVPlayerMsgHandler::kDuvuda, AVBasePlayerMsgReaction::kIgnore},
        {38, AVPlayerMsgHandler::kBasePlayer, AVBasePlayerMsgReaction::kSubtitleStage},
        {43, AVPlayerMsgHandler::kDuvuda, AVBasePlayerMsgReaction::kIgnore},
        {500, AVPlayerMsgHandler::kDuvuda, AVBasePlayerMsgReaction::kIgnore},
        {1001, AVPlayerMsgHandler::kWrapper, AVBasePlayerMsgReaction::kIgnore},
    };
    for (const Case& c : cases) {
        const AVPlayerMsgInfo* info = getPlayerMsgInfo(c.what);
        // Stops the test on a missing row, since info is dereferenced next.
        ASSERT_NE(nullptr, info) << c.what;
        EXPECT_EQ(c.handler, info->handler) << c.what;
        EXPECT_EQ(c.reaction, info->basePlayer) << c.what;
    }
    // Id 19 has no row at all, while 20 has one although its name reads "not find". The name alone
    // therefore does not tell whether an id is in the table.
    EXPECT_EQ(nullptr, getPlayerMsgInfo(19));
    size_t n = 0;
    const AVPlayerMsgInfo* table = playerMsgTable(&n);
    // Adding or removing a row means updating this number.
    EXPECT_EQ(52u, n);
    for (size_t i = 0; i < n; ++i) {
        EXPECT_STREQ(table[i].name, getPlayerMsgName(table[i].what)) << table[i].what;
    }
}

TEST(AVMessageIdsTest, ModuleIds) {
    EXPECT_EQ(2, kModuleVideoDecoder);
    EXPECT_EQ(101, kModuleVideoOutlet);
    EXPECT_EQ(202, kModuleAudioGraph);
    EXPECT_EQ(203, kModuleAudioDecoder);
    EXPECT_EQ(301, kModuleAudioOutlet);
    EXPECT_EQ(402, kModuleFormater);
    EXPECT_EQ(700, kModuleBasePlayer);
    EXPECT_EQ(1300, kModuleMasker);
    EXPECT_EQ(1400, kModuleSubtitleFormater);
    EXPECT_EQ(1500, kModuleAIBarrage);
    // Module ids and message targets share one number space, so the broadcast and wrapper targets
    // must have the same value in both.
    EXPECT_EQ(kAVMsgTargetAll, kModuleAll);
    EXPECT_EQ(kAVMsgTargetWrapper, kModulePlayerWrapper);
}

// Several senders obtain and one recycler gives records back; every buffer
// is given back exactly once.
void runConcurrent(bool sliced) {
    // The concurrency tests do not use the fixture, so the counter is reset here.
    gGivenBack = 0;
    AVMessageFreeList::Options o;
    o.sliced = sliced;
    AVMessageFreeList list(o);
    list.open();
    constexpr int kThreads = 4;
    constexpr int kPerThread = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&list, t] {
            for (int i = 0; i < kPerThread; ++i) {
                AVMessage sender(kMsgIsNotify, t, kAVMsgTargetWrapper, i, 0, new CountedBuffer);
                AVMessage* record = list.obtain(sender);
                sender.release();
                // A wrong code would mean that two threads were given the same record. A fatal
                // gtest assertion would only return from the lambda, so the whole process is
                // stopped.
                if (record->code != i || record->object == nullptr) std::abort();
                list.recycle(record);
            }
        });
    }
    for (std::thread& th : threads) th.join();
    // Four threads with 500 buffers each make 2000.
    EXPECT_EQ(kThreads * kPerThread, gGivenBack.load());
    EXPECT_LE(list.size(), sliced ? 100u : 101u);
    // Every record is back by now, so the size cannot be below the 20 put in by open(); the upper
    // bound is the limit of the chosen form.
    EXPECT_GE(list.size(), 20u);
    list.close();
}

TEST(AVMessageConcurrencyTest, PlainFreeList) { runConcurrent(false); }
TEST(AVMessageConcurrencyTest, SlicedFreeList) { runConcurrent(true); }

} // namespace
