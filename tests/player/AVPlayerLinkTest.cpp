/*
 * Installs the player's link, then checks it from the caller's side. The link must hand out the
 * same three table addresses that the player's own getters return. Values written through its
 * holder calls must then be readable from a real holder under the holder's numeric keys.
 */
#include "player/AVPlayerLinkImpl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "core/zvm/AVPlayerLink.h"
#include "player/AVAbrTables.h"
#include "player/AVPlayerHolder.h"
#include "player/AVPlayerOperations.h"
#include "player/SocketPool.h"

namespace {

using com::xq::zvm::AVPlayerLink;
using com::xq::zvm::player::AVPlayerHolder;
using com::xq::zvm::player::AVPlayerOperations;

// NiceMock silences calls without expectations and lets them return gMock's defaults, zero or
// null, so the mock only has to satisfy the interface the holder is built on.
class QuietPlayer : public AVPlayerOperations {
public:
    MOCK_METHOD(int, setValue, (int, const void*, unsigned long), (override));
    MOCK_METHOD(int, setIntValue, (int, int), (override));
    MOCK_METHOD(int, setInt64Value, (int, unsigned long long), (override));
    MOCK_METHOD(int, getValue, (int, void*, unsigned long), (const, override));
    MOCK_METHOD(int, getIntValue, (int, int), (const, override));
    MOCK_METHOD(unsigned long long, getInt64Value, (int, unsigned long long), (const, override));
    MOCK_METHOD(long, getPtrValue, (int), (const, override));
    MOCK_METHOD(int, getIntValue_l, (int, int), (override));
    MOCK_METHOD(int, setIntValue_l, (int, int), (override));
    MOCK_METHOD(char*, getStringValue_l, (int), (override));
    MOCK_METHOD(int, getMetricInt, (int, int), (override));
};

// The demuxing layer reaches the ABR tables and the player holder through the link.
TEST(AVPlayerLinkTest, InstalledLinkReachesTablesAndHolder) {
    // Installing has to come before get(), whose result is dereferenced below.
    com::xq::zvm::player::installPlayerLink();
    const AVPlayerLink* link = AVPlayerLink::get();
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->abrTable(), com::xq::zvm::player::get_abr());
    EXPECT_EQ(link->liveAbrDummyTable(), com::xq::zvm::player::get_live_abr_dummy());
    EXPECT_EQ(link->socketPoolTable(), com::xq::zvm::player::get_gsc());

    ::testing::NiceMock<QuietPlayer> player;
    AVPlayerHolder holder(&player);
    // The link identifies a holder by its address in a long, so holder must outlive the calls that
    // use it.
    const long address = reinterpret_cast<long>(&holder);
    link->holderSetFormat(address, "mp4");
    link->holderSetBitrate(address, 1, 64000);
    link->holderUpdatePlaybackState(address, 2);
    link->holderSetVideoFrameRate(address, 25.0f);
    // The fallbacks, null, -1 and 0.0f, differ from what was written, so a key the holder fails to
    // answer cannot pass.
    EXPECT_STREQ(holder.getCStringValue(3001, nullptr, 0), "mp4");
    EXPECT_EQ(holder.getIntValue(6, -1), 64000);
    EXPECT_EQ(holder.getIntValue(4, -1), 2);
    EXPECT_FLOAT_EQ(holder.getFloatValue(3, 0.0f), 25.0f);
    link->holderSetFormat(0, "ignored"); // no holder: nothing happens
}

} // namespace
