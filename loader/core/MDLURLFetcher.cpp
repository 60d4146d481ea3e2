/*
 * Lets one thread ask a host object for a fresh URL and sleep until the answer comes. fetch
 * creates a handle, records the keys, starts the request and waits on mCond; notify and close set
 * mDone or mState under mMutex and wake it. Separate static functions compute and compare a short
 * checksum over a URL's query, a key and a process-wide text that gAuthMutex guards.
 */
#include "loader/core/MDLURLFetcher.h"

#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "loader/core/MDLLog.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

namespace {
std::mutex gAuthMutex;
std::string& authTextSlot() {
    static std::string text(MDLURLFetcher::kDefaultAuthText);
    return text;
}
char* copyText(const std::string& text) {
    char* out = new char[text.size() + 1];
    memcpy(out, text.c_str(), text.size() + 1);
    return out;
}
} // namespace

const char* const MDLURLFetcher::kDefaultAuthText = "mdl-url-check-v1-zvmdl";

MDLURLFetcherImp::~MDLURLFetcherImp() = default;

MDLURLFetcher::MDLURLFetcher(MDLURLFetcherImp* imp) : mImp(imp) {}

MDLURLFetcher::~MDLURLFetcher() {
    close();
    std::lock_guard<std::mutex> lock(mMutex);
    if (mImp && mHandle != 0) mImp->release(mHandle);
    mHandle = 0;
}

char* MDLURLFetcher::fetch(const char* keyA, const char* keyB, const char* url, const char* extra, int timeoutSec) {
    if (!mImp) {
        mdl_tracer_v2(this, "avmdl", "notag", "imp is null");
        return nullptr;
    }
    int64_t handle = mImp->create(keyA, keyB, url, extra, timeoutSec);
    mdl_tracer_v2(this, "avmdl", "notag", "----start call parser");
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mHandle = handle;
        // A null key leaves the stored one as it was; an empty one clears the flag, and then no
        // answer can match.
        if (keyA) {
            mKeyA = keyA;
            mHasKeyA = *keyA != '\0';
        }
        if (keyB) {
            mKeyB = keyB;
            mHasKeyB = *keyB != '\0';
        }
        if (url) mUrl = url;
    }
    // mMutex is free here and the keys are already stored, so a host that calls notify from within
    // start neither deadlocks nor misses the match.
    int ret = mImp->start(this, handle, keyA, keyB, url, extra);
    if (ret < 0) {
        mdl_tracer_v2(this, "avmdl", "notag", "fetcher failed, ret: %d", ret);
        mImp->release(handle);
        std::lock_guard<std::mutex> lock(mMutex);
        mHandle = 0;
        return nullptr;
    }
    char* result = nullptr;
    std::string answer;
    bool done;
    int state;
    {
        std::unique_lock<std::mutex> lock(mMutex);
        // Skipped when the answer came during start, when the object is closed or when timeoutSec
        // is zero or negative.
        if (!mDone && mState == 1 && timeoutSec > 0) {
            // One wait, ended by an answer (for any keys), a close or the time-out.
            mCond.wait_for(lock, std::chrono::seconds(timeoutSec), [this] { return mDone || mState != 1; });
        }
        if (!mAnswer.empty()) result = copyText(mAnswer);
        answer = mAnswer;
        done = mDone;
        state = mState;
    }
    mImp->release(handle);
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mHandle = 0;
    }
    mdl_tracer_v2(this, "avmdl", "notag", "----end call parser newurl:%s state:%d endflag:%d",
                  mdlLogUrl(answer.c_str()).c_str(), done ? 1 : 0, state);
    return result;
}

void MDLURLFetcher::notify(const char* keyA, const char* keyB, const char* newUrl) {
    if (!keyA || !*keyA || !keyB || !*keyB) return;
    std::lock_guard<std::mutex> lock(mMutex);
    // A null newUrl or foreign keys leave mAnswer alone but still end the wait, so fetch then
    // returns null unless an earlier answer was stored.
    if (mHasKeyA && mHasKeyB && mKeyA == keyA && mKeyB == keyB && newUrl) mAnswer = newUrl;
    mDone = true;
    mCond.notify_all();
}

void MDLURLFetcher::close() {
    std::lock_guard<std::mutex> lock(mMutex);
    mState = 2;
    mCond.notify_all();
}

void MDLURLFetcher::setAuthText(const std::string& text) {
    std::lock_guard<std::mutex> lock(gAuthMutex);
    authTextSlot() = text;
}

std::string MDLURLFetcher::authText() {
    std::lock_guard<std::mutex> lock(gAuthMutex);
    return authTextSlot();
}

char* MDLURLFetcher::computeAuth(const char* query, const char* key) {
    if (!query || !*query || !key || !*key) return nullptr;
    std::string text = std::string(query) + "-" + key + "-" + authText();
    unsigned long crc = crc32(0L, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size()));
    char* out = new char[16];
    memset(out, 0, 16);
    // An eight-byte field: the first seven digits and the terminating zero.
    char digits[24];
    // Padded to eight digits, of which the last is dropped: 0x0123abcd gives "0123abc". The zeroed
    // buffer supplies the terminator.
    snprintf(digits, sizeof(digits), "%08lx", crc);
    memcpy(out, digits, 7);
    return out;
}

bool MDLURLFetcher::authError(const char* url, const char* key, const char* auth) {
    if (!auth || !*auth || !url || strlen(url) < 3) return true;
    const char* query = strchr(url, '?');
    if (!query || strlen(query) <= 2) return true;
    const char* ah = strstr(query, "&ah=");
    if (!ah) return true;
    std::string part(query, static_cast<size_t>(ah - query));
    char* value = computeAuth(part.c_str(), key);
    if (!value) return true;
    bool bad = strcmp(value, auth) != 0;
    delete[] value;
    return bad;
}

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
