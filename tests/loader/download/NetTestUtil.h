/*
 * Stands in for the host side of the loader: the code under test calls in, and the fakes record
 * the call and reply from tables that the test filled beforehand. A DNS reply goes back through
 * the target's notify, either inside startParse or from a delay thread which the fake owns and
 * joins. Tests then read copies of the records. Each fake guards its tables and records with one
 * mutex, since calls may come from several threads. The target of a delayed answer must stay alive
 * until joinAll has returned.
 */
#pragma once

// Fakes for the loader networking tests: a host DNS callback that answers
// after a delay (or fails, answers for another host, answers nothing), a host
// notifier that records notifications, and a temporary directory.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/support/TempDir.h"
#include "loader/core/MDLConfigCenter.h"
#include "loader/core/MDLNotifyer.h"
#include "loader/core/MDLTimedEventQueue.h"
#include "loader/download/net/MDLDNSParserCallback.h"
#include "loader/download/net/MDLDNSParserImplement.h"
#include "tests/core/TestUtil.h"

namespace nettest {

using namespace com::xq::zvm::mdlv2;

inline int64_t nowMs() { return getCurrentTime(); }

// How the fake host answers one host name.
struct DnsScript {
    std::string ips;           // the answer's addresses ("" answers an empty list)
    int delayMs = 0;           // 0: answers inside startParse
    bool fail = false;         // startParse fails
    // startParse still returns 0, so the caller sees a started request whose notify does not come;
    // fail is tested first and wins if both are set.
    bool never = false;        // never answers
    std::string answerHost;    // answers for this host instead
    // Passed to notify as it stands; the dnsType asked for in startParse is recorded but does not
    // change it.
    int type = 2;
    std::string netInfo;
    // A lifetime, turned into an absolute expiry when the answer is delivered: at clock 1000 the
    // default gives 601000.
    int64_t ttlMs = 600000;
};

class FakeHostDns : public MDLDNSParserCallback {
public:
    // Destroying a std::thread that is still joinable ends the process, so the join has to come
    // before the members go.
    ~FakeHostDns() override { joinAll(); }

    int64_t createParser() override { return ++mHandles; }
    void releaseParser(int64_t) override { ++mReleases; }
    int startParse(const char* host, MDLDNSParserImplement* target, int64_t, int dnsType) override {
        DnsScript script;
        {
            // The script is copied and the lock dropped before answering, because answer() takes
            // the same non-recursive mutex for a delayed reply. A host without a script keeps the
            // defaults: an immediate, empty answer.
            std::lock_guard<std::mutex> lock(mMutex);
            mStarts.emplace_back(host, dnsType);
            auto it = mScripts.find(host);
            if (it != mScripts.end()) script = it->second;
        }
        if (script.fail) return -1;
        if (script.never) return 0;
        answer(host, target, script);
        return 0;
    }
    // Records the request and reports success without ever notifying the target.
    int refreshParse(const char* host, MDLDNSParserImplement*, int64_t, int dnsType) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mRefreshes.emplace_back(host, dnsType);
        return 0;
    }
    char* getBackupIP(const char*, int64_t) override {
        ++mBackupAsks;
        std::lock_guard<std::mutex> lock(mMutex);
        return mBackup.empty() ? nullptr : strdup(mBackup.c_str());
    }

    void script(const std::string& host, const DnsScript& s) {
        std::lock_guard<std::mutex> lock(mMutex);
        mScripts[host] = s;
    }
    void setBackup(const std::string& ips) {
        std::lock_guard<std::mutex> lock(mMutex);
        mBackup = ips;
    }
    void joinAll() {
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            threads.swap(mThreads);
        }
        // Joined without the mutex, as a delivery that calls back into the fake would otherwise
        // deadlock.
        for (std::thread& t : threads) t.join();
    }
    std::vector<std::pair<std::string, int>> starts() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mStarts;
    }
    std::vector<std::pair<std::string, int>> refreshes() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mRefreshes;
    }
    int backupAsks() const { return mBackupAsks.load(); }
    int releases() const { return mReleases.load(); }

private:
    void answer(const std::string& host, MDLDNSParserImplement* target, const DnsScript& s) {
        const std::string name = s.answerHost.empty() ? host : s.answerHost;
        // Captures copies of the name and script, so they survive startParse returning, but just
        // the raw pointer of the target.
        auto deliver = [=] {
            target->notify(name.c_str(), s.ips.c_str(), nowMs() + s.ttlMs, s.type,
                           s.netInfo.empty() ? nullptr : s.netInfo.c_str());
        };
        if (s.delayMs <= 0) {
            deliver();
            return;
        }
        std::lock_guard<std::mutex> lock(mMutex);
        mThreads.emplace_back([deliver, s] {
            std::this_thread::sleep_for(std::chrono::milliseconds(s.delayMs));
            deliver();
        });
    }

    std::mutex mMutex;
    std::map<std::string, DnsScript> mScripts;
    std::string mBackup;
    std::vector<std::thread> mThreads;
    std::vector<std::pair<std::string, int>> mStarts;
    std::vector<std::pair<std::string, int>> mRefreshes;
    std::atomic<int64_t> mHandles{0};
    std::atomic<int> mReleases{0};
    std::atomic<int> mBackupAsks{0};
};

// Records onNotifyInfo; answers string queries from a table (malloc texts).
class RecordingNotifyer : public com::xq::yqbkit::MDLNotifyer {
public:
    struct Info {
        int what, first, second;
    };
    void onNotifyInfo(int what, int first, int second, const char*) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mInfos.push_back(Info{what, first, second});
    }
    char* getStringValue(int key, int, const char* text) override {
        std::lock_guard<std::mutex> lock(mMutex);
        // Recorded before the lookup, so unanswered queries show up too; a null text is stored as
        // an empty one.
        mQueries.emplace_back(key, text ? text : "");
        auto it = mAnswers.find(key);
        return it == mAnswers.end() ? nullptr : strdup(it->second.c_str());
    }
    void answer(int key, const std::string& text) {
        std::lock_guard<std::mutex> lock(mMutex);
        mAnswers[key] = text;
    }
    std::vector<Info> infos() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mInfos;
    }
    std::vector<std::pair<int, std::string>> queries() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mQueries;
    }

private:
    std::mutex mMutex;
    std::vector<Info> mInfos;
    std::vector<std::pair<int, std::string>> mQueries;
    std::map<int, std::string> mAnswers;
};

using TempDir = zvtest::TempDir;

} // namespace nettest
