// The data-filter registry and a task's filter chain.

#include <gtest/gtest.h>

#include <string>

#include "loader/download/task/MDLDataFilter.h"

using namespace com::xq::zvm::mdlv2;

namespace {

std::string gLog; // start, stop and deletion of filters, in order

// Upper-cases what it is given and passes it on; takes every byte.
class UpperFilter : public MDLDataFilter {
public:
    // Logs one letter when a filter dies. BangFilter inherits this and both log calls, so gLog
    // tells when something happened but not to which filter.
    ~UpperFilter() override { gLog += "d"; }
    static MDLDataFilter* Create() { return new UpperFilter(); }
    int writeData(unsigned char* data, int size, long long offset) override {
        // Works on a copy, so the caller's buffer keeps its bytes; the chain test writes the same
        // text again later and still expects "abc".
        std::string s(reinterpret_cast<char*>(data), static_cast<size_t>(size));
        for (auto& c : s) c = static_cast<char>(toupper(c));
        if (next) next->writeData(reinterpret_cast<unsigned char*>(&s[0]), size, offset);
        return size;
    }
    void startFilter() override { gLog += "s"; }
    void stopFilter() override { gLog += "t"; }
    void config(int, MDLValue&) override {}
    void setOutputWriter(MDLDataWriter* w) override { next = w; }
    void setStateHolder(MDLStateHolder) override {}
    MDLDataWriter* next = nullptr;
};

// Appends "!" to the bytes.
class BangFilter : public UpperFilter {
public:
    static MDLDataFilter* Create() { return new BangFilter(); }
    int writeData(unsigned char* data, int size, long long offset) override {
        std::string s(reinterpret_cast<char*>(data), static_cast<size_t>(size));
        s += "!";
        // Hands on one byte more than it was given but reports only the input size, so the growth
        // stays hidden from the caller.
        if (next) next->writeData(reinterpret_cast<unsigned char*>(&s[0]), size + 1, offset);
        return size;
    }
};

// End of a chain. It keeps just the latest write, since assign replaces the earlier bytes, and off
// stays -1 until something arrives.
class Sink : public MDLDataWriter {
public:
    int writeData(unsigned char* data, int size, long long offset) override {
        got.assign(reinterpret_cast<char*>(data), static_cast<size_t>(size));
        off = offset;
        return size;
    }
    std::string got;
    long long off = -1;
};

TEST(DataFilter, RegistryIds) {
    MDLDataFilterFactory factory;
    factory.registerInnerDataFilters(); // empty in this build
    EXPECT_EQ(factory.obtainDataFilter(0), nullptr);
    // Ids start at 1, and 0 finds nothing. A taken name, an empty name and a null create function
    // each give -1 and use up no id.
    EXPECT_EQ(factory.registerDataFilter("upper", &UpperFilter::Create, nullptr), 1);
    EXPECT_EQ(factory.registerDataFilter("upper", &UpperFilter::Create, nullptr), -1);
    EXPECT_EQ(factory.registerDataFilter("", &UpperFilter::Create, nullptr), -1);
    EXPECT_EQ(factory.registerDataFilter("none", nullptr, nullptr), -1);
    factory.unregisterDataFilter(1);
    EXPECT_EQ(factory.obtainDataFilter(1), nullptr);
    // Unregistering frees the name but not the number: "upper" is accepted again and gets 2, not
    // 1.
    EXPECT_EQ(factory.registerDataFilter("upper", &UpperFilter::Create, nullptr), 2);
}

TEST(DataFilter, ChainRunsInConfigurationOrderAndResetsToPassThrough) {
    MDLDataFilterFactory factory;
    int upper = factory.registerDataFilter("upper", &UpperFilter::Create, nullptr);
    int bang = factory.registerDataFilter("bang", &BangFilter::Create, nullptr);
    Sink sink;
    MDLDataFilterHolder holder(&factory);
    holder.setOutputWriter(&sink);
    std::vector<int> ids{upper, 99, bang};
    // The log is shared by the tests in this file, so letters left by earlier filters must go
    // before the exact comparisons below.
    gLog.clear();
    holder.init(ids);
    EXPECT_EQ(holder.filterCount(), 2u); // the unknown id is skipped
    EXPECT_EQ(gLog, "ss");
    unsigned char text[] = "abc";
    // "abc" becomes "ABC", then "ABC!". The sink receives four bytes, yet the holder returns 3,
    // the count it was given; the offset passes through unchanged.
    EXPECT_EQ(holder.writeData(text, 3, 10), 3);
    EXPECT_EQ(sink.got, "ABC!");
    EXPECT_EQ(sink.off, 10);

    holder.reset();
    // After the two starts, "td" comes twice: a filter is stopped and deleted before the next one
    // is touched.
    EXPECT_EQ(gLog, "sstdtd");
    EXPECT_EQ(holder.filterCount(), 0u);
    // The writer survives the reset, so with no filters left the bytes go straight to the sink.
    EXPECT_EQ(holder.writeData(text, 3, 20), 3);
    EXPECT_EQ(sink.got, "abc");
}

// The host's create and delete functions may use the registry themselves.
MDLDataFilterFactory* gReentered = nullptr;
MDLDataFilter* createRegistering() {
    // Runs while obtainDataFilter is under way; a registry holding a non-recursive lock across
    // this call would deadlock.
    gReentered->registerDataFilter("made-inside-create", &UpperFilter::Create, nullptr);
    return new UpperFilter();
}
void deleteUnregistering(MDLDataFilter* filter) {
    // The fixed 1 is the id of the filter being given back, which is why the test asserts that id
    // before going on.
    gReentered->unregisterDataFilter(1);
    delete filter;
}

TEST(DataFilter, CreateAndDeleteFunctionsMayCallTheRegistry) {
    MDLDataFilterFactory factory;
    gReentered = &factory;
    const int id = factory.registerDataFilter("reentrant", &createRegistering, &deleteUnregistering);
    ASSERT_EQ(id, 1);
    MDLDataFilter* filter = factory.obtainDataFilter(id);
    ASSERT_NE(filter, nullptr);
    // The refusal shows that the registration made inside the create function took effect, as the
    // name is already in use.
    EXPECT_EQ(factory.registerDataFilter("made-inside-create", &UpperFilter::Create, nullptr), -1);
    factory.givebackDataFilter(id, filter);
    EXPECT_EQ(factory.obtainDataFilter(id), nullptr); // unregistered by the delete function
    gReentered = nullptr;
}

TEST(DataFilter, EmptyListOrNoWriter) {
    MDLDataFilterHolder holder;
    std::vector<int> none;
    holder.init(none);
    unsigned char b[1] = {'x'};
    EXPECT_EQ(holder.writeData(b, 1, 0), 0); // neither filter nor writer
    Sink sink;
    // A writer may be attached after init; the next write reaches it without another init.
    holder.setOutputWriter(&sink);
    EXPECT_EQ(holder.writeData(b, 1, 5), 1);
    EXPECT_EQ(sink.got, "x");
}

} // namespace
