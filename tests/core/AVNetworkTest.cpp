/*
 * Checks that the network queries answer fixed values, Wi-Fi true and type 3, both for an empty
 * wrapper reference and for a real wrapper.
 */
#include <gtest/gtest.h>

#include "core/utils/AVNetwork.h"

using com::xq::yqbkit::RefPtr;
using com::xq::zvm::AVOsWrapper;
using com::xq::zvm::utils::AVNetwork;

namespace {

class Wrapper : public AVOsWrapper {
public:
    int getIntValue(int, int) const override { return 0; }
    void tls_register() const override {}
    // The output is emptied before the -1, so no earlier object is left in it.
    int getStrong(int, com::xq::zvm::Strong<com::xq::zvm::BaseRef>& out) const override {
        out.drop();
        return -1;
    }
};

} // namespace

TEST(AVNetwork, AnswersAreFixedWhateverTheWrapper) {
    const RefPtr<AVOsWrapper> none;
    const RefPtr<AVOsWrapper> wrapper = RefPtr<Wrapper>::makeNew();
    for (const RefPtr<AVOsWrapper>* w : {&none, &wrapper}) {
        EXPECT_TRUE(AVNetwork::isWifi(*w));
        EXPECT_EQ(AVNetwork::getNetworkType(*w), 3);
    }
}
