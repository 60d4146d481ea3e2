/*
 * Checks a reference-counted wrapper that passes notifications to a callback, stores a few
 * identity values and owns a player in a box. A minimal subclass supplies the abstract calls, and
 * the callbacks leave what they saw in file-level variables for the tests to read. Reference
 * counts are compared around the notifications, because a callback gets a reference of its own and
 * may keep it.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/zvm/AVOsWrapper.h"

namespace {

using com::xq::yqbkit::RefPtr;
using com::xq::zvm::AVOsWrapper;

class Wrapper : public AVOsWrapper {
public:
    int getIntValue(int, int defaultValue) const override { return defaultValue; }
    void tls_register() const override {}
    int getStrong(int, com::xq::zvm::Strong<com::xq::zvm::BaseRef>& out) const override {
        out.drop();
        return -1;
    }
};

// Outlives a single test, so a test that lets the callback fill it has to drop it again or the
// wrapper stays alive.
RefPtr<AVOsWrapper> gKept;
std::string gSeen;

void keepReference(RefPtr<AVOsWrapper>& wrapper, int what, int v1, int v2, const char* info) {
    gSeen = std::to_string(what) + "," + std::to_string(v1) + "," + std::to_string(v2) + "," + info;
    gKept.reset(std::move(wrapper)); // takes the callback's reference over
}

void justLook(RefPtr<AVOsWrapper>& wrapper, int, int, int, const char*) { gSeen = std::to_string(wrapper->refCount()); }

TEST(AVOsWrapper, NotifyWithoutCallbackTouchesNothing) {
    RefPtr<Wrapper> w = RefPtr<Wrapper>::makeNew();
    w->notifyToClient(1, 2, 3, "x");
    EXPECT_EQ(w->refCount(), 1);
}

TEST(AVOsWrapper, NotifyCallbackHoldsAReferenceAndMayKeepIt) {
    RefPtr<Wrapper> w = RefPtr<Wrapper>::makeNew();
    w->setNotifyCallback(&justLook);
    w->notifyToClient(0, 0, 0, "");
    // One reference belongs to the test and one is held for the callback, so the callback counts
    // 2; afterwards the count is back at 1.
    EXPECT_EQ(gSeen, "2");
    EXPECT_EQ(w->refCount(), 1);

    w->setNotifyCallback(&keepReference);
    w->notifyToClient(45, -1, 7, "info");
    EXPECT_EQ(gSeen, "45,-1,7,info");
    EXPECT_EQ(w->refCount(), 2); // the callback kept one
    gKept.drop();
    EXPECT_EQ(w->refCount(), 1);
}

TEST(AVOsWrapper, IdentityFields) {
    RefPtr<Wrapper> w = RefPtr<Wrapper>::makeNew();
    EXPECT_EQ(w->scene(), 0);
    EXPECT_EQ(w->playerIndex(), 0);
    EXPECT_EQ(w->suffix(0), 0);
    w->setScene(2);
    w->setPlayerIndex(17);
    w->setSuffix('a', 'b');
    EXPECT_EQ(w->scene(), 2);
    EXPECT_EQ(w->playerIndex(), 17);
    EXPECT_EQ(w->suffix(0), 'a');
    EXPECT_EQ(w->suffix(1), 'b');
    EXPECT_EQ(w->getPtrValue(1), nullptr);
}

} // namespace

namespace {

using com::xq::zvm::AVBaseClass;
using com::xq::zvm::AVNotifyer;
using com::xq::zvm::Strong;

struct Player : AVBaseClass, AVNotifyer {
    // The counter belongs to the test and must outlive the player, whose destructor writes to it.
    explicit Player(int* deaths) : mDeaths(deaths) {}
    ~Player() override { ++*mDeaths; }
    void onNotifyInfo(int what, int, int, const char*) override { lastWhat = what; }
    int lastWhat = -1;
    int* mDeaths;
};

struct Other : AVBaseClass {};

// The callback finds the player in the wrapper's box and converts it.
Player* gFound = nullptr;
void findPlayer(RefPtr<AVOsWrapper>& wrapper, int what, int v1, int v2, const char* info) {
    Strong<AVBaseClass> base = wrapper->playerBox().strong();
    // The cast gives null for an empty box or another class. gFound is a raw pointer, valid only
    // while the box still holds the player, because the strong reference ends with this function.
    gFound = dynamic_cast<Player*>(base.get());
    if (gFound) gFound->onNotifyInfo(what, v1, v2, info);
}

TEST(AVOsWrapper, PlayerBoxHoldsThePlayerUntilEmptiedOrDestroyed) {
    int deaths = 0;
    auto* player = new Player(&deaths);
    {
        RefPtr<Wrapper> w = RefPtr<Wrapper>::makeNew();
        w->playerBox().reset(player);
        // The box took over the reference from creation instead of adding one, so the test must
        // not release the player itself.
        EXPECT_EQ(player->refCount(), 1);
        w->setNotifyCallback(&findPlayer);
        w->notifyToClient(3, 0, 0, "");
        EXPECT_EQ(gFound, player);
        EXPECT_EQ(player->lastWhat, 3);
        EXPECT_EQ(player->refCount(), 1);

        // Another class in the box is not taken for the player.
        auto* other = new Other;
        w->playerBox().reset(other);
        EXPECT_EQ(deaths, 1); // the player was released
        w->notifyToClient(4, 0, 0, "");
        EXPECT_EQ(gFound, nullptr);
    } // the wrapper's death releases what its box still holds (ASan checks the Other)
    EXPECT_EQ(deaths, 1);
}

TEST(AVOsWrapper, BaseSetStrongIgnoresTheObject) {
    int deaths = 0;
    Strong<AVBaseClass> player(new Player(&deaths));
    RefPtr<Wrapper> w = RefPtr<Wrapper>::makeNew();
    EXPECT_EQ(w->setStrong(7, player), 0);
    // A count still at 1 shows that the call answered 0 without keeping a reference.
    EXPECT_EQ(player->refCount(), 1);
    EXPECT_TRUE(player);
}

} // namespace
