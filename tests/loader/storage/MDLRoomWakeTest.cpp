// The wake-up between a receiver that finds no room in a play task's ring
// and a reader that makes some: a read copies its bytes with the holder's
// mutex released, and a receiver refused meanwhile (the ring was not full
// when the read began) is told of the room by that very read, at once. Not
// left to the receiver's periodic re-check: no timing is involved here.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "loader/core/MDLTaskConfig.h"
#include "loader/storage/MDLStorageComponents.h"
#include "loader/storage/holder/MDLRingBuffer.h"
#include "loader/storage/holder/MDLStorageHolderLegacy.h"
#include "tests/loader/storage/FileManagerTestUtil.h"

using namespace com::xq::zvm::mdlv2;
using namespace zvtest;

namespace {

[[maybe_unused]] const bool gInstalled = installStorageComponents();

using Bytes = std::vector<uint8_t>;

// Counts the holder's "room was made" notices.
class UpdateCounter : public MDLStorageListener {
public:
    void bufferUpdate(long long, long long, long long) override { ++updates; }
    void bufferExhausted() override {}
    void cacheError(int, long long, long long) override { ++errors; }
    int updates = 0; // on the reading thread only, here
    int errors = 0;
};

class MDLRoomWake : public FileManagerFixture {
protected:
    void SetUp() override {
        FileManagerFixture::SetUp();
        mFiles = &open();
        drain();
        mHolder = std::make_unique<MDLStorageHolderLegacy>(mFiles, &mPool);
        mHolder->setListener(&mListener);
        MDLTaskConfig config;
        config.fileKey = config.rawKey = "roomwake";
        config.requestPriority = 1; // a play task: its receiver fills a ring
        mHolder->init(config);
        mHolder->setResourceSize(8 * kMiB);
        mHolder->startDownload(0, -1);
    }
    void TearDown() override {
        mHolder.reset();
        FileManagerFixture::TearDown();
    }
    // Receives the pattern in place from off on, as far as the ring lends
    // room; the bytes taken.
    int64_t fill(int64_t off, int64_t len) {
        int64_t done = 0;
        while (done < len) {
            MDLWriteSpan span = mHolder->reserveWrite(off + done, static_cast<int>(len - done));
            if (!span.data) break;
            const Bytes bytes = pattern(off + done, static_cast<size_t>(span.len));
            std::memcpy(span.data, bytes.data(), bytes.size());
            const int taken = mHolder->fillWrite(span, span.len);
            if (taken <= 0) break;
            done += taken;
        }
        return done;
    }

    MDLFileManager* mFiles = nullptr;
    MDLRingBufferPool mPool{0};
    UpdateCounter mListener;
    std::unique_ptr<MDLStorageHolderLegacy> mHolder;
};

// The ring has room when the read begins; during its copy the receiver
// fills the ring and is refused: the read reports the room it made, and the
// receiver finds it at once.
TEST_F(MDLRoomWake, AReceiverRefusedDuringAReadsCopyIsToldByThatRead) {
    constexpr int64_t kRoomLeft = 4096;
    ASSERT_EQ(fill(0, kMiB - kRoomLeft), kMiB - kRoomLeft) << "the ring holds 1 MiB";
    bool refused = false;
    mHolder->setReadCopyHook([&] {
        if (refused) return;
        EXPECT_EQ(fill(kMiB - kRoomLeft, kRoomLeft), kRoomLeft);
        const MDLWriteSpan span = mHolder->reserveWrite(kMiB, 1000);
        EXPECT_EQ(span.data, nullptr);
        refused = span.wait;
    });
    Bytes got(65536);
    ASSERT_EQ(mHolder->readAt(got.data(), got.size(), 0), 65536);
    ASSERT_TRUE(refused) << "the receiver waits for room";
    EXPECT_EQ(got, pattern(0, got.size()));
    EXPECT_EQ(mListener.updates, 1) << "the read that made room did not tell the waiting receiver";
    const MDLWriteSpan span = mHolder->reserveWrite(kMiB, 1000);
    EXPECT_NE(span.data, nullptr) << "the room the read made";
    if (span.data) EXPECT_EQ(mHolder->fillWrite(span, 0), 0);

    // A read with nobody refused tells nothing.
    mHolder->setReadCopyHook(nullptr);
    ASSERT_EQ(mHolder->readAt(got.data(), got.size(), 65536), 65536);
    EXPECT_EQ(mListener.updates, 1);
    EXPECT_EQ(mListener.errors, 0);
}

} // namespace
