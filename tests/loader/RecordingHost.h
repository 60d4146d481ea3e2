/*
 * Plays the application's side of the loader's notifier in tests and parses the JSON texts it
 * receives. The static callbacks get the host back through the user pointer and work under one
 * mutex; notifications also wake a waiting test. Tests read copies of the recorded lists, so
 * nothing guarded by the mutex leaves it by reference.
 */
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "loader/core/MDLNotifyer.h"

namespace zvtest {

// A host that records every loader notification and answers value queries
// from tables. Threads may notify while a test waits for a code.
class RecordingHost {
public:
    // hasText keeps a null text apart from an empty one, since both are stored as "".
    struct Call {
        int code = 0;
        int first = 0;
        int second = 0;
        std::string text;
        bool hasText = false;
    };

    // Registers the raw this pointer, so the host must stay alive and in place as long as
    // callbacks can arrive.
    void install(com::xq::yqbkit::MDLNotifyer& notifyer) {
        notifyer.setUserCallback(this, &RecordingHost::logInfo, &RecordingHost::notifyInfo, &RecordingHost::int64Getter,
                                 &RecordingHost::stringGetter, nullptr);
    }

    static void notifyInfo(void* user, int code, int first, int second, const char* text) {
        RecordingHost* self = static_cast<RecordingHost*>(user);
        std::lock_guard<std::mutex> lock(self->mMutex);
        self->mCalls.push_back(Call{code, first, second, text ? text : "", text != nullptr});
        self->mCond.notify_all();
    }
    static void logInfo(void* user, int a, int b, const char* text) {
        RecordingHost* self = static_cast<RecordingHost*>(user);
        std::lock_guard<std::mutex> lock(self->mMutex);
        self->mLogLines.push_back(std::to_string(a) + "," + std::to_string(b) + "," + (text ? text : "null"));
    }
    // A key without an answer gives back the caller's own default.
    static long int64Getter(void* user, int key, long def, const char*) {
        RecordingHost* self = static_cast<RecordingHost*>(user);
        std::lock_guard<std::mutex> lock(self->mMutex);
        auto it = self->int64Answers.find(key);
        return it == self->int64Answers.end() ? def : it->second;
    }
    static char* stringGetter(void* user, int key, long n, const char*) {
        RecordingHost* self = static_cast<RecordingHost*>(user);
        std::lock_guard<std::mutex> lock(self->mMutex);
        auto it = self->stringAnswers.find(key);
        if (it == self->stringAnswers.end()) return nullptr;
        // The suffix shows which number the loader passed: answer "a" asked with n = 3 returns
        // "a#3". The text comes from strdup, so whoever receives it has to release it with free.
        return strdup((it->second + "#" + std::to_string(n)).c_str());
    }

    // Empties the list, so ofCode and waitFor afterwards see only newer calls.
    std::vector<Call> take() {
        std::lock_guard<std::mutex> lock(mMutex);
        std::vector<Call> calls;
        calls.swap(mCalls);
        return calls;
    }
    std::vector<Call> ofCode(int code) {
        std::lock_guard<std::mutex> lock(mMutex);
        std::vector<Call> calls;
        for (const Call& call : mCalls) {
            if (call.code == code) calls.push_back(call);
        }
        return calls;
    }
    std::vector<std::string> logLines() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mLogLines;
    }
    // Waits until `count` calls of the code have arrived (30 s at most).
    bool waitFor(int code, size_t count) {
        std::unique_lock<std::mutex> lock(mMutex);
        // The predicate counts the whole list, so calls that arrived before the wait count too.
        // False means the time ran out.
        return mCond.wait_for(lock, std::chrono::seconds(30), [&] {
            size_t n = 0;
            for (const Call& call : mCalls) n += call.code == code;
            return n >= count;
        });
    }

    // Answers of the getters (set before the loader asks).
    std::map<int, long> int64Answers;
    // Getters read both maps under the mutex but a test fills them without it, so fill them before
    // the loader's threads run.
    std::map<int, std::string> stringAnswers;

private:
    std::mutex mMutex;
    std::condition_variable mCond;
    std::vector<Call> mCalls;
    std::vector<std::string> mLogLines;
};

// The JSON object of a record; fails the test for a text that is not one.
inline Json::Value parseRecord(const std::string& text) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    // EXPECT, because ASSERT cannot be used in a function that returns a value; after a failure
    // the caller still gets a value to look into.
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << errors << "\n" << text;
    return value;
}

} // namespace zvtest
