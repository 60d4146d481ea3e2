/*
 * Checks av_parse_json and compactJsonText, the JSON helpers built on JsonCpp. A table pairs texts
 * with the expected result, and a failed parse must leave the output value as it was. Depth gets
 * special care, because parsing nested text recurses: one test repeats it on a thread with a small
 * stack. The last tests write compact text, including from a destructor that runs while a thread
 * is ending.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <string>
#include <thread>

#include "core/utils/AVJson.h"

namespace {

using com::xq::zvm::utils::av_parse_json;
using com::xq::zvm::utils::compactJsonText;
using com::xq::zvm::utils::kMaxJsonDepth;

// Builds balanced arrays: nested(2) is "[[]]".
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(AVJson, TextsThatAreNotOneValueOrNestTooDeeplyAreFailedParses) {
    struct Case {
        const char* name;
        std::string text;
        bool parses;
    };
    // In the closed-brackets row each half adds kMaxJsonDepth - 2 levels inside one outer array,
    // so the depth peaks at kMaxJsonDepth - 1, which is accepted. Counting opened brackets without
    // subtracting closed ones would refuse it.
    const Case cases[] = {
        {"object", "{\"a\":[1,2,{\"b\":null}]}", true},
        {"comments are dropped", "// lead\n{\"a\":1 /* inner */}", true},
        {"nested to the limit", nested(kMaxJsonDepth - 1), true},
        {"nested past the limit", nested(kMaxJsonDepth + 1), false},
        {"nested past the reader's own limit", "{\"list\":" + std::string(999, '['), false},
        {"nested far past it", std::string(100000, '['), false},
        {"brackets inside strings do not nest", "{\"a\":\"" + std::string(300, '[') + "\"}", true},
        {"nor after an escaped quote", "{\"a\":\"\\\"" + std::string(300, '{') + "\"}", true},
        {"closed brackets free their levels", "[" + nested(kMaxJsonDepth - 2) + "," + nested(kMaxJsonDepth - 2) + "]",
         true},
        {"not JSON", "{list:", false},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json::Value out("kept");
        EXPECT_EQ(av_parse_json(c.text, out), c.parses);
        if (!c.parses) EXPECT_EQ(out, Json::Value("kept")) << "a failed parse leaves the value alone";
    }
    Json::Value out;
    EXPECT_FALSE(av_parse_json(static_cast<const char*>(nullptr), out));
    // The brace after the embedded terminator would break the parse if it were read.
    ASSERT_TRUE(av_parse_json("{\"a\":1}\0{", out)) << "a C text ends at its terminator";
    EXPECT_EQ(out["a"].asInt(), 1);
}

// A thread with a small stack (a host may configure one for the player's
// threads) reads a text nested as deep as an outside party likes.
void* parseDeep(void* result) {
    Json::Value out;
    *static_cast<int*>(result) = av_parse_json("{\"ts\":" + std::string(999, '['), out) ? 1 : 0;
    return nullptr;
}

TEST(AVJson, DeepTextsNeverExhaustASmallThreadStack) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    // 262144 bytes. The text opens 1000 levels and closes none, so refusing it must not take a
    // deep recursion first.
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
    // Neither 0 nor 1, so a thread that never wrote its result is noticed.
    int result = -1;
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, &parseDeep, &result), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(result, 0);
}

// Compact texts, also from a destructor that runs at the thread's end after
// the thread's own writer is gone (a thread-local made before the writer).
std::string gTextAtThreadEnd;

struct WritesAtThreadEnd {
    ~WritesAtThreadEnd() {
        Json::Value v(Json::objectValue);
        v["late"] = 2;
        gTextAtThreadEnd = compactJsonText(v);
    }
};

TEST(AVJson, CompactTextsAreMadeToTheThreadsEnd) {
    Json::Value v(Json::objectValue);
    v["a"] = Json::Value(Json::arrayValue);
    v["a"].append(1);
    v["a"].append("x");
    v["b"] = Json::Value(Json::objectValue);
    EXPECT_EQ(compactJsonText(v), "{\"a\":[1,\"x\"],\"b\":{}}");
    // A second call on the same thread must carry nothing over from the first text.
    EXPECT_EQ(compactJsonText(Json::Value("q\"")), "\"q\\\"\"") << "the same writer again";

    std::string inThread;
    std::thread([&inThread] {
        // Thread-locals are destroyed in reverse order of construction. Making this one before the
        // first compactJsonText call puts its destructor after the writer's, so the helper has to
        // cope with a writer that is already gone.
        thread_local WritesAtThreadEnd late; // destroyed after the writer made below
        (void)late;
        inThread = compactJsonText(Json::Value(7));
    }).join();
    // Both strings are read after the join, which also waits for the thread-local destructors.
    EXPECT_EQ(inThread, "7");
    EXPECT_EQ(gTextAtThreadEnd, "{\"late\":2}");
}

} // namespace
