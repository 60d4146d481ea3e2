/*
 * Lets a test drive the HTTP parser without a real pool, resolver or strategy. Each fake answers
 * from values the test sets and records the calls it receives, so a test can check both the
 * outcome and the way to it. Strings and connections handed out are fresh heap copies that pass to
 * the caller. Nothing here takes a lock, so recorded data should be read only when no other thread
 * is still calling the fake.
 */
#pragma once

// Fakes of the HTTP client's delegates and helpers shared by the HTTP tests.

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "network/libyqn/libnetwork/YQNHttpParser.h"

namespace yqntest {

using com::xq::mediakit::yqn::YQNDNSParserInterface;
using com::xq::mediakit::yqn::YQNHttpContext;
using com::xq::mediakit::yqn::YQNHttpParserErrorType;
using com::xq::mediakit::yqn::YQNHttpParserHelper;
using com::xq::mediakit::yqn::YQNHttpParserHelperKey;
using com::xq::mediakit::yqn::YQNHttpParserNotifyer;
using com::xq::mediakit::yqn::YQNHttpParserNotifyKey;
using com::xq::mediakit::yqn::YQNHttpParserSocketInfoManager;
using com::xq::mediakit::yqn::YQNHttpParserStrategy;
using com::xq::mediakit::yqn::YQNHttpParserStrategyKey;
using com::xq::mediakit::yqn::YQNSocketInfo;

// `n` bytes that differ from their neighbours' positions.
inline std::string resourceText(size_t n) {
    std::string s(n, '\0');
    // Since 7 and 26 share no factor, each run of 26 holds every letter once, and i / 26 shifts
    // the next run by one: index 0 gives 'a', index 1 'h', index 26 'b'. A body read from a wrong
    // offset therefore shows up.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
    return s;
}

// A null text and an empty one are both stored as "", so hasText is what tells them apart.
struct Note {
    int key;
    int64_t value;
    std::string text;
    bool hasText;
    int64_t value2;
};

class RecordingNotifyer : public YQNHttpParserNotifyer {
public:
    void onResponseHeader(const char* name, const char* value) override { headers.emplace_back(name, value); }
    void notify(YQNHttpParserNotifyKey key, int64_t value, const char* text, int64_t value2) override {
        notes.push_back(Note{key, value, text ? text : "", text != nullptr, value2});
    }
    int count(int key) const {
        return static_cast<int>(std::count_if(notes.begin(), notes.end(), [key](const Note& n) { return n.key == key; }));
    }
    // The last note of a key; key 0 when none.
    Note last(int key) const {
        // Searches from the newest note backwards, so a key reported several times gives its
        // latest value.
        for (auto it = notes.rbegin(); it != notes.rend(); ++it) {
            if (it->key == key) return *it;
        }
        return Note{0, 0, "", false, 0};
    }
    bool sawHeader(const std::string& name) const {
        for (const auto& h : headers) {
            // The match is exact, including case, so a test must spell the name as it was
            // delivered.
            if (h.first == name) return true;
        }
        return false;
    }
    void clear() {
        notes.clear();
        headers.clear();
    }

    std::vector<Note> notes;
    std::vector<std::pair<std::string, std::string>> headers;
};

// A pool that keeps every offered connection and hands it out again by
// address or host; it closes what it still holds when destroyed.
class FakePool : public YQNHttpParserSocketInfoManager {
public:
    ~FakePool() override {
        // Covers only connections still in the pool. One that was handed out has left the list,
        // and closing it is up to whoever took it.
        for (YQNSocketInfo& r : kept) yqn_url_closep(&r.context);
    }
    YQNSocketInfo* getSocketInfoByIp(const char*, const char* ipList, int port, int kind, int) override {
        // Counts lookups, not hits, so a miss shows up here too; byHost works the same way.
        ++byAddress;
        const std::string list = ipList ? ipList : "";
        for (auto it = kept.begin(); it != kept.end(); ++it) {
            // The kept address may stand anywhere in the list text, but port and kind must match
            // as well. Among several matches the one offered first wins.
            if (it->ip && list.find(it->ip) != std::string::npos && it->port == port && it->kind == kind) {
                return take(it);
            }
        }
        return nullptr;
    }
    YQNSocketInfo* getSocketInfoByHost(const char* host, int port, int kind, const char*, int, int) override {
        ++byHost;
        for (auto it = kept.begin(); it != kept.end(); ++it) {
            if (it->isAllowReuse(host, port, kind)) return take(it);
        }
        return nullptr;
    }
    int setSocketInfo(YQNSocketInfo* info) override {
        ++offers;
        // The pool stores its own copy of the record and stamps the idle time on that copy,
        // leaving the caller's record as it was.
        kept.push_back(*info);
        kept.back().idle_start_ms = com::xq::mediakit::yqn::yqnGetCurrentTime();
        return 0;
    }

    std::vector<YQNSocketInfo> kept;
    int offers = 0;
    int byAddress = 0;
    int byHost = 0;

private:
    YQNSocketInfo* take(std::vector<YQNSocketInfo>::iterator it) {
        // The copy must be made before erase(), which destroys the element and invalidates the
        // iterator. The caller owns the new record.
        YQNSocketInfo* out = new YQNSocketInfo(*it);
        kept.erase(it);
        return out;
    }
};

class FakeStrategy : public YQNHttpParserStrategy {
public:
    int getStrategyIntValue(YQNHttpParserStrategyKey key) override {
        // Uses find() because operator[] would add an entry for each key asked. A key the test did
        // not set reads as 0.
        auto it = values.find(key);
        return it == values.end() ? 0 : it->second;
    }
    bool isSpeedException(YQNSocketInfo&, int64_t, int64_t bytes) override {
        ++speedChecks;
        // Even when set to slow, nothing is reported until bytes have arrived; the check is
        // counted either way.
        return slow && bytes > 0;
    }
    void onError(YQNHttpContext*, YQNHttpParserErrorType type, int code, const char* text) override {
        errors.emplace_back(type, code, text ? text : "");
    }
    void onInfo(YQNHttpContext*) override { ++infos; }

    std::map<int, int> values;
    bool slow = false;
    int speedChecks = 0;
    int infos = 0;
    std::vector<std::tuple<int, int, std::string>> errors;
};

class FakeResolver : public YQNDNSParserInterface {
public:
    // The optional counter belongs to the test, so it can be read after the resolver is gone, and
    // it must outlive the resolver.
    explicit FakeResolver(std::string answer, int type = 2, int* calls = nullptr)
        : YQNDNSParserInterface(nullptr, nullptr), answer_(std::move(answer)), type_(type), calls_(calls) {}
    char* parse(const char* host, int, int& type, int& reserved, int, int, const char*) override {
        if (calls_) ++*calls_;
        lastHost = host;
        type = type_;
        reserved = 0;
        // An empty answer plays a failed lookup: the result is null, though type and reserved are
        // already set.
        if (answer_.empty()) return nullptr;
        // One byte more than the text for the terminating zero: an 8-character address takes 9.
        // The array comes from new[], so it has to be freed with delete[].
        char* out = new char[answer_.size() + 1];
        memcpy(out, answer_.c_str(), answer_.size() + 1);
        return out;
    }
    void close() override {}
    void notify(const char*, const char*, int64_t, int, const char*) override {}
    std::string lastHost;

private:
    std::string answer_;
    int type_;
    int* calls_;
};

class FakeHelper : public YQNHttpParserHelper {
public:
    explicit FakeHelper(std::string text) : text_(std::move(text)) {}
    char* getStringValue(YQNHttpParserHelperKey key, int64_t, const char*) override {
        // Each key gets the same text, so the recorded keys are the way to see what was asked for.
        // Unlike the resolver, an empty text comes back as an empty string and not as null.
        keys.push_back(key);
        char* out = new char[text_.size() + 1];
        memcpy(out, text_.c_str(), text_.size() + 1);
        return out;
    }
    std::vector<int> keys;

private:
    std::string text_;
};

} // namespace yqntest
