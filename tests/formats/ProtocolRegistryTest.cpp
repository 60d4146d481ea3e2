/*
 * Checks the protocol registry by putting descriptors in through the engine call or the host call
 * and looking them up by name or in the list. Addresses are compared, which shows exactly which
 * descriptor answered. Registrations outlive a test, since engine entries are not taken out again,
 * so each test uses names of its own and static descriptors that still exist after its body
 * returns.
 */
#include "platform/ffext/ProtocolRegistry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

extern "C" {
#include <libavutil/error.h>
}

namespace {

using namespace zvplatform::ffext;

// The other fields are zeroed by p{}. The name is kept as a pointer, not copied, so it must
// outlive the descriptor; the tests pass literals.
ZvProtocol named(const char* name) {
    ZvProtocol p{};
    p.name = name;
    return p;
}

// Looks for the address, not the name: another descriptor with an equal name does not count as
// listed.
bool listed(const ZvProtocol* p) {
    const auto list = zv_protocol_list();
    return std::find(list.begin(), list.end(), p) != list.end();
}

TEST(ProtocolRegistryTest, SchemesMapToTheirDescriptors) {
    static const ZvProtocol a = named("regtest-a");
    static const ZvProtocol b = named("regtest-b");
    // Has the name of a at another address, so registering it is a clash, while registering &a
    // twice is not.
    static const ZvProtocol otherA = named("regtest-a");
    EXPECT_EQ(zv_register_protocol(&a, kZvProtocolSize), 0);
    EXPECT_EQ(zv_register_protocol(&b, kZvProtocolSize), 0);
    EXPECT_EQ(zv_register_protocol(&a, kZvProtocolSize), 0) << "the same descriptor again";
    EXPECT_EQ(zv_register_protocol(&otherA, kZvProtocolSize), AVERROR(EEXIST));
    EXPECT_EQ(zv_find_protocol("regtest-a"), &a);
    EXPECT_EQ(zv_find_protocol("regtest-b"), &b);
    EXPECT_EQ(zv_find_protocol("REGTEST-A"), nullptr) << "names compare exactly";
    EXPECT_EQ(zv_find_protocol("regtest"), nullptr);
    EXPECT_EQ(zv_find_protocol(nullptr), nullptr);

    const auto list = zv_protocol_list();
    const auto ia = std::find(list.begin(), list.end(), &a);
    const auto ib = std::find(list.begin(), list.end(), &b);
    ASSERT_NE(ia, list.end());
    ASSERT_NE(ib, list.end());
    EXPECT_LT(ia, ib) << "registration order";
    // Still one entry, although a was registered twice.
    EXPECT_EQ(std::count(list.begin(), list.end(), &a), 1);
}

TEST(ProtocolRegistryTest, MalformedDescriptorsAreRefused) {
    static const ZvProtocol ok = named("regtest-size");
    static const ZvProtocol empty = named("");
    static const ZvProtocol unnamed = named(nullptr);
    EXPECT_EQ(zv_register_protocol(nullptr, kZvProtocolSize), AVERROR(EINVAL));
    EXPECT_EQ(zv_register_protocol(&ok, kZvProtocolSize + 8), AVERROR(EINVAL));
    EXPECT_EQ(zv_register_protocol(&empty, kZvProtocolSize), AVERROR(EINVAL));
    EXPECT_EQ(zv_register_protocol(&unnamed, kZvProtocolSize), AVERROR(EINVAL));
    EXPECT_EQ(zv_register_3rd_protocol(&ok, kZvProtocolSize - 8), AVERROR(EINVAL));
    // Only the sizes passed with ok were wrong, 8 over and 8 under; this miss shows that neither
    // refused call left an entry behind.
    EXPECT_EQ(zv_find_protocol("regtest-size"), nullptr);
    EXPECT_EQ(zv_find_protocol(""), nullptr);
}

TEST(ProtocolRegistryTest, TheHostHoldsOneProtocolAtATime) {
    static const ZvProtocol engine = named("regtest-engine");
    static const ZvProtocol first = named("regtest-host1");
    static const ZvProtocol second = named("regtest-host2");
    // Claims the engine protocol's name from the host side.
    static const ZvProtocol hijack = named("regtest-engine");
    ASSERT_EQ(zv_register_protocol(&engine, kZvProtocolSize), 0);

    EXPECT_EQ(zv_register_3rd_protocol(&first, kZvProtocolSize), 0);
    EXPECT_EQ(zv_find_protocol("regtest-host1"), &first);
    EXPECT_EQ(zv_register_3rd_protocol(&second, kZvProtocolSize), 0);
    EXPECT_EQ(zv_find_protocol("regtest-host1"), nullptr) << "replaced by the next host protocol";
    EXPECT_EQ(zv_find_protocol("regtest-host2"), &second);
    EXPECT_FALSE(listed(&first));

    EXPECT_EQ(zv_register_3rd_protocol(&hijack, kZvProtocolSize), AVERROR(EEXIST));
    EXPECT_EQ(zv_find_protocol("regtest-engine"), &engine);
    EXPECT_EQ(zv_find_protocol("regtest-host2"), &second) << "a refused one keeps the current";
    EXPECT_EQ(zv_register_protocol(&second, kZvProtocolSize), AVERROR(EEXIST)) << "the host's name";
}

} // namespace
