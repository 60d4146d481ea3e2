/*
 * Pins down the contract of the pixel buffers and their pool: plane layout, refused arguments,
 * reference and lock counts, and recycling. Buffers are handled through raw pointers where the
 * counts themselves are under test, so each create or retain needs a matching release. A pooled
 * buffer goes back to its pool on its last release, yet must stay valid if the pool goes first.
 * The last test puts the release on a second thread to check that path under contention.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/corevideo/PixelBuffer.h"
#include "tests/video/VideoTestUtil.h"

namespace {

namespace cv = zvplatform::corevideo;
using zvtest::PixelBufferPtr;

TEST(PixelBuffer, FourTwentyFHasALumaAndAnInterleavedChromaPlane) {
    struct Case {
        int width, height;
        size_t chromaWidth, chromaHeight;
    };
    // Chroma is half the size, rounded up, so an odd last column or row still has a sample: 99x57
    // gives 50x29 and 65x2 gives 33x1.
    const Case cases[] = {{1280, 720, 640, 360}, {99, 57, 50, 29}, {1, 1, 1, 1}, {65, 2, 33, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height);
        cv::PixelBuffer* raw = nullptr;
        ASSERT_EQ(cv::PixelBufferCreate(c.width, c.height, cv::kPixelFormat420f, &raw), cv::kPixelBufferSuccess);
        PixelBufferPtr pb(raw);
        EXPECT_EQ(cv::PixelBufferGetPixelFormatType(raw), cv::makePixelFormat('4', '2', '0', 'f'));
        EXPECT_EQ(cv::PixelBufferGetWidth(raw), static_cast<size_t>(c.width));
        EXPECT_EQ(cv::PixelBufferGetHeight(raw), static_cast<size_t>(c.height));
        ASSERT_EQ(cv::PixelBufferGetPlaneCount(raw), 2u);
        EXPECT_EQ(cv::PixelBufferGetWidthOfPlane(raw, 0), static_cast<size_t>(c.width));
        EXPECT_EQ(cv::PixelBufferGetHeightOfPlane(raw, 0), static_cast<size_t>(c.height));
        EXPECT_EQ(cv::PixelBufferGetWidthOfPlane(raw, 1), c.chromaWidth);
        EXPECT_EQ(cv::PixelBufferGetHeightOfPlane(raw, 1), c.chromaHeight);
        for (size_t plane = 0; plane < 2; ++plane) {
            const size_t stride = cv::PixelBufferGetBytesPerRowOfPlane(raw, plane);
            // A chroma row stores two bytes per pair. At width 65 that is 66 bytes against 65 for
            // luma, and the multiple of 64 checked below makes both strides at least 128.
            const size_t needed = plane == 0 ? static_cast<size_t>(c.width) : 2 * c.chromaWidth;
            EXPECT_GE(stride, needed);
            EXPECT_EQ(stride % 64, 0u);
            // Every byte of the plane is writable (AddressSanitizer checks).
            auto* base = static_cast<unsigned char*>(cv::PixelBufferGetBaseAddressOfPlane(raw, plane));
            ASSERT_NE(base, nullptr);
            // Fills whole strides, padding included, so an allocation sized by width alone would
            // be overrun.
            std::memset(base, 0xAB, stride * cv::PixelBufferGetHeightOfPlane(raw, plane));
        }
        // An index past the last plane gives null and a zero stride instead of touching memory.
        EXPECT_EQ(cv::PixelBufferGetBaseAddressOfPlane(raw, 2), nullptr);
        EXPECT_EQ(cv::PixelBufferGetBytesPerRowOfPlane(raw, 2), 0u);
    }
}

TEST(PixelBuffer, RefusesWhatItCannotMake) {
    struct Case {
        const char* name;
        int width, height;
        cv::PixelFormat format;
        int result;
    };
    // The huge case would need 2^40 bytes for luma alone and must be turned down as an invalid
    // argument. The last case has a valid size, so only its format can be the reason.
    const Case cases[] = {
        {"zero width", 0, 10, cv::kPixelFormat420f, cv::kPixelBufferInvalidArgument},
        {"negative height", 10, -1, cv::kPixelFormat420f, cv::kPixelBufferInvalidArgument},
        {"huge", 1 << 20, 1 << 20, cv::kPixelFormat420f, cv::kPixelBufferInvalidArgument},
        {"l10r", 10, 10, cv::makePixelFormat('l', '1', '0', 'r'), cv::kPixelBufferUnsupportedFormat},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The pointer starts out non-null, so the null check below proves that a failed create
        // resets it.
        int sentinel = 0;
        auto* raw = reinterpret_cast<cv::PixelBuffer*>(&sentinel); // must come back null
        EXPECT_EQ(cv::PixelBufferCreate(c.width, c.height, c.format, &raw), c.result);
        EXPECT_EQ(raw, nullptr);
        cv::PixelBufferPool* pool = nullptr;
        // The pool has to refuse the same arguments with the same code when it is created, not at
        // the first buffer.
        EXPECT_EQ(cv::PixelBufferPoolCreate(cv::PixelBufferAttributes{c.format, c.width, c.height}, &pool), c.result);
        EXPECT_EQ(pool, nullptr);
    }
    // Size and format are fine here; the missing place for the result is what gets refused.
    EXPECT_EQ(cv::PixelBufferCreate(4, 4, cv::kPixelFormat420f, nullptr), cv::kPixelBufferInvalidArgument);
    // Null-tolerant calls.
    EXPECT_EQ(cv::PixelBufferRetain(nullptr), nullptr);
    cv::PixelBufferRelease(nullptr);
    cv::PixelBufferPoolRelease(nullptr);
    EXPECT_EQ(cv::PixelBufferGetWidth(nullptr), 0u);
    EXPECT_EQ(cv::PixelBufferLockBaseAddress(nullptr, 0), cv::kPixelBufferInvalidArgument);
}

TEST(PixelBuffer, CountsReferencesAndLocks) {
    PixelBufferPtr pb = zvtest::makePixelBuffer(8, 8);
    EXPECT_EQ(cv::PixelBufferGetRetainCount(pb.get()), 1);
    EXPECT_EQ(cv::PixelBufferRetain(pb.get()), pb.get());
    EXPECT_EQ(cv::PixelBufferGetRetainCount(pb.get()), 2);
    cv::PixelBufferRelease(pb.get());
    EXPECT_EQ(cv::PixelBufferGetRetainCount(pb.get()), 1);

    // Unlocking a buffer that isn't locked reports an error, and the count must not go below zero:
    // the locks that follow still balance exactly.
    EXPECT_EQ(cv::PixelBufferUnlockBaseAddress(pb.get(), 0), cv::kPixelBufferNotLocked);
    // Locks nest. After two locks and one unlock the buffer is still locked; the second unlock
    // frees it.
    EXPECT_EQ(cv::PixelBufferLockBaseAddress(pb.get(), cv::kPixelBufferLockReadOnly), cv::kPixelBufferSuccess);
    EXPECT_EQ(cv::PixelBufferLockBaseAddress(pb.get(), cv::kPixelBufferLockReadOnly), cv::kPixelBufferSuccess);
    EXPECT_EQ(cv::PixelBufferUnlockBaseAddress(pb.get(), cv::kPixelBufferLockReadOnly), cv::kPixelBufferSuccess);
    EXPECT_TRUE(cv::PixelBufferIsLocked(pb.get()));
    EXPECT_EQ(cv::PixelBufferUnlockBaseAddress(pb.get(), cv::kPixelBufferLockReadOnly), cv::kPixelBufferSuccess);
    EXPECT_FALSE(cv::PixelBufferIsLocked(pb.get()));
}

TEST(PixelBufferPool, ReusesReleasedBuffersAndLetsBuffersOutliveIt) {
    cv::PixelBufferPool* pool = nullptr;
    ASSERT_EQ(cv::PixelBufferPoolCreate(cv::PixelBufferAttributes{cv::kPixelFormat420f, 64, 48}, &pool),
              cv::kPixelBufferSuccess);
    const cv::PixelBufferAttributes attributes = cv::PixelBufferPoolGetPixelBufferAttributes(pool);
    EXPECT_EQ(attributes.width, 64);
    EXPECT_EQ(attributes.height, 48);
    EXPECT_EQ(attributes.pixelFormat, cv::kPixelFormat420f);

    cv::PixelBuffer* a = nullptr;
    cv::PixelBuffer* b = nullptr;
    ASSERT_EQ(cv::PixelBufferPoolCreatePixelBuffer(pool, &a), cv::kPixelBufferSuccess);
    ASSERT_EQ(cv::PixelBufferPoolCreatePixelBuffer(pool, &b), cv::kPixelBufferSuccess);
    EXPECT_NE(a, b);
    EXPECT_EQ(cv::PixelBufferGetWidth(a), 64u);
    // Left locked on purpose: the pool has to clear the lock before it hands the buffer out again.
    cv::PixelBufferLockBaseAddress(a, 0);
    cv::PixelBufferRelease(a); // back to the pool, unlocked
    cv::PixelBuffer* again = nullptr;
    ASSERT_EQ(cv::PixelBufferPoolCreatePixelBuffer(pool, &again), cv::kPixelBufferSuccess);
    // Buffer b is still in use, so a is the one released buffer, and the pool must reuse it rather
    // than allocate another.
    EXPECT_EQ(again, a);
    EXPECT_EQ(cv::PixelBufferGetRetainCount(again), 1);
    EXPECT_FALSE(cv::PixelBufferIsLocked(again));

    cv::PixelBufferPoolRetain(pool);
    cv::PixelBufferPoolRelease(pool); // still one reference
    EXPECT_EQ(cv::PixelBufferPoolGetPixelBufferAttributes(pool).width, 64);
    // Drops the last reference to the pool while b and again are still held.
    cv::PixelBufferPoolRelease(pool);
    // Both buffers outlive the pool; their memory stays usable until released.
    std::memset(cv::PixelBufferGetBaseAddressOfPlane(b, 0), 1, 64 * 48);
    // 32 chroma pairs make 64 bytes per row, over 24 rows.
    std::memset(cv::PixelBufferGetBaseAddressOfPlane(again, 1), 2, 64 * 24);
    // With the pool's last outside reference gone, these releases must still work.
    cv::PixelBufferRelease(b);
    cv::PixelBufferRelease(again);
}

// Frames released on one thread while the pool hands out buffers on another
// and is released in the end.
TEST(PixelBufferPoolConcurrency, BuffersComeBackFromAnotherThread) {
    cv::PixelBufferPool* pool = nullptr;
    ASSERT_EQ(cv::PixelBufferPoolCreate(cv::PixelBufferAttributes{cv::kPixelFormat420f, 32, 32}, &pool),
              cv::kPixelBufferSuccess);
    constexpr int kFrames = 500;
    // Sized in advance so that the slots never move while the other thread reads them.
    std::vector<cv::PixelBuffer*> handed(kFrames, nullptr);
    std::atomic<int> produced{0};
    // Waits until slot i has been published, then writes to the buffer and releases it, which
    // sends it back to the pool from this thread.
    std::thread host([&] {
        for (int i = 0; i < kFrames; ++i) {
            while (produced.load() <= i) std::this_thread::yield();
            // A slot stays null if its creation failed; the EXPECT on the main thread has already
            // reported that.
            if (!handed[i]) continue;
            static_cast<unsigned char*>(cv::PixelBufferGetBaseAddressOfPlane(handed[i], 0))[0] = 1;
            cv::PixelBufferRelease(handed[i]);
        }
    });
    for (int i = 0; i < kFrames; ++i) {
        EXPECT_EQ(cv::PixelBufferPoolCreatePixelBuffer(pool, &handed[i]), cv::kPixelBufferSuccess);
        // Stored only after the slot is filled. The atomic store makes the slot visible to the
        // other thread, which reads slot i once the count exceeds i; the other order would be a
        // data race.
        produced.store(i + 1);
    }
    // The other thread may still hold buffers here, so the last ones can come back after the main
    // thread has let go of the pool.
    cv::PixelBufferPoolRelease(pool);
    host.join();
    EXPECT_EQ(produced.load(), kFrames);
}

}  // namespace
