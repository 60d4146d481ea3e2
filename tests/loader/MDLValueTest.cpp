/*
 * Checks a tagged value type and the message that stores such values under names. The value tests
 * cover reads as another type, copying, and the release of owned texts and objects; the message
 * tests cover lookup, replacement in place, the limit of 64 names and copying. Ownership is seen
 * from outside, by counting live objects and by comparing pointers. Finders report whether the
 * name exists, not whether its type fits.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "loader/core/MDLValue.h"

namespace {

using namespace com::xq::zvm::mdlv2;

// An object that counts the live copies of itself.
struct Counted : MDLObject {
    // Counts itself up, and clone goes through here, so clones are counted too. The implicit copy
    // constructor would not count, yet its copy would still count down when destroyed. The int
    // behind live has to outlive the copies.
    explicit Counted(int v, int* live) : value(v), live(live) { ++*live; }
    ~Counted() override { --*live; }
    MDLObject* clone() const override { return new Counted(value, live); }
    int value;
    int* live;
};

TEST(MDLValue, ReadersNeverConvert) {
    struct Row {
        MDLValue value;
        int type;
        int i32;
        long long i64;
        unsigned long long u64;
        const char* text;
    };
    // A read as another type gives -1 for the signed integers, 0 for the unsigned one and "" for a
    // text. A null text or object keeps its type, 3 or 5. The int64_t and uint64_t rows must land
    // on types 2 and 6 whether the platform defines them as long or long long.
    const Row rows[] = {
        {MDLValue(), 0, -1, -1, 0, ""},
        {MDLValue(5), 1, 5, -1, 0, ""},
        {MDLValue(5LL), 2, -1, 5, 0, ""},
        {MDLValue("x"), 3, -1, -1, 0, "x"},
        {MDLValue(static_cast<const char*>(nullptr)), 3, -1, -1, 0, ""},
        {MDLValue(MDLPairValue{1, 2}), 4, -1, -1, 0, ""},
        {MDLValue(static_cast<MDLObject*>(nullptr)), 5, -1, -1, 0, ""},
        {MDLValue(7ULL), 6, -1, -1, 7, ""},
        {MDLValue(int64_t{5}), 2, -1, 5, 0, ""},
        {MDLValue(uint64_t{7}), 6, -1, -1, 7, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.type);
        EXPECT_EQ(row.value.type(), row.type);
        EXPECT_EQ(row.value.getI32(), row.i32);
        EXPECT_EQ(row.value.getI64(), row.i64);
        EXPECT_EQ(row.value.getUI64(), row.u64);
        ASSERT_NE(row.value.getCStr(), nullptr);
        EXPECT_STREQ(row.value.getCStr(), row.text);
        EXPECT_EQ(row.value.getObjectValue(), nullptr);
    }
}

TEST(MDLValue, PairSurvivesCopiesAndOtherTypesLeaveOutputAlone) {
    // 1LL << 40 does not fit in 32 bits, so a copy that narrowed the second number would read back
    // 0.
    const MDLValue pair(MDLPairValue{-3, 1LL << 40});
    const MDLValue copy(pair);
    MDLValue assigned;
    assigned = copy;
    MDLPairValue out{9, 9};
    assigned.getPairValue(out);
    EXPECT_EQ(out.first, -3);
    EXPECT_EQ(out.second, 1LL << 40);

    MDLPairValue untouched{9, 9};
    // The value holds an int32, so the pair must keep its 9s: a caller cannot tell a mismatch from
    // the call itself, only from its unchanged output.
    MDLValue(4).getPairValue(untouched);
    EXPECT_EQ(untouched.first, 9);
    EXPECT_EQ(untouched.second, 9);
}

TEST(MDLValue, ObjectsAreClonedAndDeletedByTheirOwner) {
    int live = 0;
    Counted original(42, &live);
    {
        MDLValue value(&original);
        // One count is the original on the stack, the other the value's own clone. Adopting the
        // pointer instead would later delete a stack object.
        EXPECT_EQ(live, 2);
        ASSERT_NE(value.getObjectValue(), &original);
        {
            MDLValue copy(value);
            EXPECT_EQ(live, 3);
            EXPECT_NE(copy.getObjectValue(), value.getObjectValue());
        }
        EXPECT_EQ(live, 2);
        EXPECT_EQ(static_cast<Counted*>(value.getObjectValue())->value, 42);
        value = 8LL; // assigning an int64 deletes the object
        EXPECT_EQ(live, 1);
        EXPECT_EQ(value.type(), MDLValue::kInt64);
    }
    EXPECT_EQ(live, 1);
}

TEST(MDLValue, TextsAreOwnedAndSelfAssignmentIsHarmless) {
    MDLValue value("abc");
    const char* before = value.getCStr();
    const MDLValue& self = value;
    // Source and target are one object. An assignment that freed the old text before copying would
    // read freed memory; the unchanged pointer checked below shows that the buffer was kept.
    value = self;
    EXPECT_STREQ(value.getCStr(), "abc");
    EXPECT_EQ(value.getCStr(), before);
    // The argument points into the buffer being replaced, so the new text has to be copied before
    // the old one is freed.
    value = value.getCStr(); // its own text as the new one
    EXPECT_STREQ(value.getCStr(), "abc");

    MDLValue copy(value);
    EXPECT_NE(copy.getCStr(), value.getCStr());
    value.clear();
    // Clearing empties the text but keeps the type.
    EXPECT_EQ(value.type(), MDLValue::kText);
    EXPECT_STREQ(value.getCStr(), "");
    EXPECT_STREQ(copy.getCStr(), "abc");
}

TEST(MDLMessage, SixtyFourNamesThenRefusesEvenKnownOnes) {
    MDLMessage message;
    for (int i = 0; i < 64; ++i) ASSERT_NE(message.setInt32(("k" + std::to_string(i)).c_str(), i), nullptr);
    EXPECT_EQ(message.setInt32("k64", 64), nullptr);
    // A full message refuses updates too, so "k3" stays 3. A null result is the caller's only sign
    // that nothing was stored.
    EXPECT_EQ(message.setInt32("k3", 300), nullptr);
    EXPECT_EQ(message.setString("k3", "x"), nullptr);
    int out = 0;
    EXPECT_TRUE(message.findIntValue("k3", out));
    EXPECT_EQ(out, 3);
    EXPECT_FALSE(message.isMember("k64"));
    EXPECT_EQ(message.count(), 64);
}

TEST(MDLMessage, ANameChangesTypeInPlace) {
    MDLMessage message;
    message.setInt32("a", 5);
    message.setInt32("b", 6);
    ASSERT_NE(message.setString("a", "x"), nullptr);
    EXPECT_EQ(message.count(), 2);
    int i = 0;
    // True means only that the name exists: "a" now holds a text, so the output is overwritten
    // with -1.
    EXPECT_TRUE(message.findIntValue("a", i));
    EXPECT_EQ(i, -1);
    const char* text = nullptr;
    EXPECT_TRUE(message.findCStringValueRef("a", text));
    EXPECT_STREQ(text, "x");
    char* copy = nullptr;
    // This finder hands out a copy that the caller frees, whereas the Ref one lends the message's
    // own text.
    EXPECT_TRUE(message.findCStringValue("a", copy));
    EXPECT_STREQ(copy, "x");
    EXPECT_NE(copy, text);
    free(copy);
    EXPECT_TRUE(message.findCStringValueRef("b", text));
    EXPECT_STREQ(text, ""); // not a text entry
}

TEST(MDLMessage, FindersOnMissingNamesLeaveOutputs) {
    MDLMessage message;
    message.setInt64("n", 1);
    int i = 11;
    long long l = 12;
    const char* ref = "keep";
    MDLPairValue pair{13, 14};
    // A marker that is never dereferenced; being non-null, it also shows up a finder that writes
    // null.
    MDLObject* object = reinterpret_cast<MDLObject*>(0x1);
    unsigned long long u = 15;
    for (const char* name : {static_cast<const char*>(nullptr), "missing"}) {
        EXPECT_FALSE(message.findIntValue(name, i));
        EXPECT_FALSE(message.findLongValue(name, l));
        EXPECT_FALSE(message.findCStringValueRef(name, ref));
        EXPECT_FALSE(message.findPairValue(name, pair));
        EXPECT_FALSE(message.findObjectValue(name, object));
        EXPECT_FALSE(message.findUInt64Value(name, u));
        EXPECT_FALSE(message.isMember(name));
    }
    EXPECT_EQ(i, 11);
    EXPECT_EQ(l, 12);
    EXPECT_STREQ(ref, "keep");
    EXPECT_EQ(pair.first, 13);
    EXPECT_EQ(object, reinterpret_cast<MDLObject*>(0x1));
    EXPECT_EQ(u, 15u);
    EXPECT_EQ(message.setInt32(nullptr, 1), nullptr);
    EXPECT_FALSE(MDLMessage().isMember("n"));
}

TEST(MDLMessage, CopiesOwnTheirNamesValuesAndObjects) {
    int live = 0;
    Counted object(7, &live);
    MDLMessage message;
    message.setPair("pair", MDLPairValue{1, 2});
    message.setObject("object", &object);
    message.setString("text", "t");
    message.setUInt64("u", 99);
    EXPECT_EQ(live, 2);

    MDLMessage copy(message);
    MDLMessage assigned;
    assigned.setInt32("old", 1);
    assigned = copy;
    // The original plus one clone each in message, copy and assigned.
    EXPECT_EQ(live, 4);
    EXPECT_FALSE(assigned.isMember("old"));
    const MDLMessage& self = assigned;
    assigned = self;
    EXPECT_EQ(assigned.count(), 4);

    // Drops one clone, 4 to 3. The finds below then prove that the copies share nothing with the
    // emptied message.
    message = MDLMessage(); // the first message releases its values
    EXPECT_EQ(live, 3);
    MDLPairValue pair;
    EXPECT_TRUE(assigned.findPairValue("pair", pair));
    EXPECT_EQ(pair.first, 1);
    EXPECT_EQ(pair.second, 2);
    MDLObject* found = nullptr;
    EXPECT_TRUE(assigned.findObjectValue("object", found));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(static_cast<Counted*>(found)->value, 7);
    unsigned long long u = 0;
    EXPECT_TRUE(copy.findUInt64Value("u", u));
    EXPECT_EQ(u, 99u);
}

} // namespace
