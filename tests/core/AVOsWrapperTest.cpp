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
};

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
