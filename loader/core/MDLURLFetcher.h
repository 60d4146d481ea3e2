#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

// Asks a host object for a fresh CDN URL and waits a bounded time for the
// answer, and the "ah" check value of loader URLs.

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

class MDLURLFetcher;

// Supplied by the host (its address is configuration key cfg_url_fetcher_impl).
class MDLURLFetcherImp {
public:
    virtual ~MDLURLFetcherImp();
    virtual void release(int64_t handle) = 0;
    virtual int64_t create(const char* keyA, const char* keyB, const char* url, const char* extra,
                           int timeoutSec) = 0;
    // Negative on failure; the answer arrives through listener->notify from any thread.
    virtual int start(MDLURLFetcher* listener, int64_t handle, const char* keyA, const char* keyB, const char* url,
                      const char* extra) = 0;
};

class MDLURLFetcher {
public:
    explicit MDLURLFetcher(MDLURLFetcherImp* imp);
    // Closes, then releases the current handle.
    virtual ~MDLURLFetcher();
    MDLURLFetcher(const MDLURLFetcher&) = delete;
    MDLURLFetcher& operator=(const MDLURLFetcher&) = delete;

    // A new[] text owned by the caller, or null. Waits at most timeoutSec
    // seconds, once; an answer or close ends the wait early.
    virtual char* fetch(const char* keyA, const char* keyB, const char* url, const char* extra, int timeoutSec);
    // Ends any wait and forbids later ones.
    virtual void close();
    // The host's answer. Keys other than those of the fetch still end the wait.
    virtual void notify(const char* keyA, const char* keyB, const char* newUrl);

    // The check value of query and key: new[] 16 bytes holding seven lower-case
    // hexadecimal digits of a CRC-32, or null. A checksum, never authentication.
    static char* computeAuth(const char* query, const char* key);
    // True when the URL's "ah" value does not match.
    static bool authError(const char* url, const char* key, const char* auth);
    // The fixed 22-character text that enters the check value; every side that
    // computes or verifies the value must use the same one.
    static void setAuthText(const std::string& text);
    static std::string authText();
    static const char* const kDefaultAuthText;

private:
    MDLURLFetcherImp* mImp;
    std::mutex mMutex;
    std::condition_variable mCond;
    bool mDone = false;
    int mState = 1; // 1 waiting allowed, 2 closed
    std::string mKeyA, mKeyB, mUrl;
    bool mHasKeyA = false, mHasKeyB = false;
    std::string mAnswer;
    int64_t mHandle = 0;
};

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
