// The URL fetcher's bounded wait for the host's answer, and the "ah" check value.

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "loader/core/MDLURLFetcher.h"

using namespace com::xq::zvm::mdlv2;

namespace {

// A host that answers from a thread of its own (or never) after start.
class FakeImp : public MDLURLFetcherImp {
public:
    // A negative value makes start fail before a worker is made.
    int startResult = 0;
    // Runs on the worker with the fetcher as its argument. Left empty, it makes a host that starts
    // well but stays silent.
    std::function<void(MDLURLFetcher*)> answer;
    std::atomic<int> releases{0};
    std::thread worker;

    ~FakeImp() override {
        // Destroying a std::thread that is still joinable ends the process, so the worker is
        // joined first.
        if (worker.joinable()) worker.join();
    }
    void release(int64_t) override { ++releases; }
    int64_t create(const char*, const char*, const char*, const char*, int) override { return 42; }
    int start(MDLURLFetcher* listener, int64_t, const char*, const char*, const char*, const char*) override {
        if (startResult < 0) return startResult;
        // Assigning over a joinable thread would also end the process, so the worker of the last
        // start is waited for.
        if (worker.joinable()) worker.join();
        if (answer) worker = std::thread([this, listener] { answer(listener); });
        return 0;
    }
};

// Turns a null answer into "<null>" so that it can be compared as text. The fetched array belongs
// to the caller and is freed here; delete[] accepts null.
std::string fetchText(MDLURLFetcher& f, int timeoutSec, long long* elapsedMs = nullptr) {
    auto t0 = std::chrono::steady_clock::now();
    char* url = f.fetch("raw", "file", "http://a/v", "e", timeoutSec);
    if (elapsedMs)
        *elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
                         .count();
    std::string out = url ? url : "<null>";
    delete[] url;
    return out;
}

TEST(URLFetcher, NoHostObjectOrFailedStartGivesNothingAtOnce) {
    MDLURLFetcher none(nullptr);
    EXPECT_EQ(fetchText(none, 20), "<null>");

    FakeImp imp;
    imp.startResult = -1;
    MDLURLFetcher f(&imp);
    long long ms = 0;
    EXPECT_EQ(fetchText(f, 20, &ms), "<null>");
    // Far below the 20 s limit given to fetch, so a failed start cannot have waited it out.
    EXPECT_LT(ms, 5000);
    // The handle from create is released once even though start failed.
    EXPECT_EQ(imp.releases.load(), 1);
}

TEST(URLFetcherConcurrency, AnswerWithTheFetchKeysEndsTheWait) {
    FakeImp imp;
    imp.answer = [](MDLURLFetcher* f) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // The first two texts are the ones fetchText passes to fetch, so the URL is taken as the
        // answer.
        f->notify("raw", "file", "http://fresh/v?x=1");
    };
    MDLURLFetcher f(&imp);
    long long ms = 0;
    EXPECT_EQ(fetchText(f, 20, &ms), "http://fresh/v?x=1");
    EXPECT_LT(ms, 15000);
    // done stays set: a later fetch returns the stored answer without waiting.
    imp.answer = nullptr;
    EXPECT_EQ(fetchText(f, 20), "http://fresh/v?x=1");
}

TEST(URLFetcherConcurrency, AnswerForOtherKeysEndsTheWaitWithoutUrl) {
    FakeImp imp;
    imp.answer = [](MDLURLFetcher* f) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        f->notify("", "file", "http://ignored/"); // empty key: changes nothing
        // The key differs from "raw", so the wait ends but the URL is not handed over.
        f->notify("other", "file", "http://fresh/");
    };
    MDLURLFetcher f(&imp);
    long long ms = 0;
    EXPECT_EQ(fetchText(f, 20, &ms), "<null>");
    EXPECT_LT(ms, 15000);
}

TEST(URLFetcherConcurrency, CloseEndsAWaitAndForbidsLaterOnes) {
    FakeImp imp;
    MDLURLFetcher f(&imp);
    imp.answer = [](MDLURLFetcher* fetcher) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Comes from the worker while the test's thread is waiting inside fetch.
        fetcher->close();
    };
    long long ms = 0;
    EXPECT_EQ(fetchText(f, 20, &ms), "<null>");
    EXPECT_LT(ms, 15000);
    imp.answer = nullptr; // nobody answers now: a wait would last 20 s
    EXPECT_EQ(fetchText(f, 20, &ms), "<null>");
    EXPECT_LT(ms, 15000);
}

TEST(URLFetcher, CheckValueIsSevenDigitsOfTheCrc) {
    // An empty query or an empty key gives null instead of a value.
    EXPECT_EQ(MDLURLFetcher::computeAuth("?a=1", ""), nullptr);
    EXPECT_EQ(MDLURLFetcher::computeAuth("", "k"), nullptr);
    EXPECT_EQ(strlen(MDLURLFetcher::kDefaultAuthText), 22u);

    // The checksum covers the query from its question mark, the key and the fixed text, joined by
    // dashes.
    std::string text = std::string("?a=1-k-") + MDLURLFetcher::kDefaultAuthText;
    char expected[16];
    snprintf(expected, sizeof(expected), "%08lx",
             crc32(0L, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
    // Eight padded digits are printed and the last is cut: a checksum of 0x0012abcd would give
    // "0012abc".
    expected[7] = '\0';
    char* value = MDLURLFetcher::computeAuth("?a=1", "k");
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value, expected);
    EXPECT_EQ(strlen(value), 7u);

    std::string url = std::string("http://h/p?a=1&ah=") + value;
    // False means the value fits. It was computed from "?a=1", so the check covers the query up to
    // "&ah=" and leaves that parameter out.
    EXPECT_FALSE(MDLURLFetcher::authError(url.c_str(), "k", value));
    EXPECT_TRUE(MDLURLFetcher::authError(url.c_str(), "other", value));
    EXPECT_TRUE(MDLURLFetcher::authError("http://h/p?a=1&x=2", "k", value)); // no "&ah="
    EXPECT_TRUE(MDLURLFetcher::authError(url.c_str(), "k", ""));
    EXPECT_TRUE(MDLURLFetcher::authError("http://h/p?a", "k", value));
    delete[] value;

    // The fixed text is a setting: a different text gives a different value.
    MDLURLFetcher::setAuthText("0123456789abcdefghijkl");
    char* other = MDLURLFetcher::computeAuth("?a=1", "k");
    EXPECT_STRNE(other, expected);
    delete[] other;
    // The text is shared by the whole process, so it is put back for whatever runs next.
    MDLURLFetcher::setAuthText(MDLURLFetcher::kDefaultAuthText);
}

} // namespace
