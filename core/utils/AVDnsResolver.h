#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "core/yqbkit/BaseRef.h"

struct addrinfo;

namespace com {
namespace xq {
namespace zvm {
namespace utils {

// Asynchronous host-name resolution, handed to FFmpeg as its DNS callbacks.
// The caller starts a look-up, polls it until it has an answer or its own
// time limit runs out, and frees it. The handle is a heap cell holding one
// reference to an APDNSResolver; the look-up's worker thread holds another,
// so the resolver lives until both are gone. None of the three throws.

// Starts resolving `host`; the first and third arguments are not read.
// Returns null only when memory runs out.
void* av_getaddrinfo_a_start(long, const char* host, int);
// 0 while the look-up runs; -1 when it ended without an address (also for a
// null handle, a null `out` or a `size` below 1); 1 after writing the
// numeric address, NUL-terminated and cut to size - 1 characters, into `out`.
// A look-up whose resolution failed stays at 0 until it is freed.
int av_getaddrinfo_a_result(void* handle, char* out, int size);
// Ends the look-up, drops the handle's reference and frees the handle.
// A null handle is ignored.
void av_getaddrinfo_a_free(void* handle);

// One look-up. A dotted IPv4 literal (first part not 0) or an IPv6 literal
// resolves at once to its own text; any other name is resolved with
// getaddrinfo on a detached thread of its own, and the first address found
// becomes the answer as numeric text. The caller's thread and the worker
// share isEnd, isResult (atomics) and the texts (under a lock). Resolvers
// are counted objects: create them with RefPtr<APDNSResolver>::makeNew().
class APDNSResolver : public yqbkit::BaseRef {
public:
    APDNSResolver();
    ~APDNSResolver() override;
    APDNSResolver(const APDNSResolver&) = delete;
    APDNSResolver& operator=(const APDNSResolver&) = delete;

    // Starts the look-up of a zero-terminated UTF-8 host name. A null, empty
    // or malformed name ends the look-up at once without an address, and so
    // does a worker thread that cannot be created.
    void getaddreinfo_start(const char* host);
    // The poll: 0 / -1 / 1 as av_getaddrinfo_a_result.
    int getaddrinfo_result(char* out, int size) const;
    // Gives the look-up up: it counts as ended from now on.
    void getaddrinfo_free();

    // Whether `host` (UTF-8) is taken as an address literal: 7 to 15
    // characters (UTF-16 units) forming a dotted IPv4 address whose first
    // part is 1..255 and the others 0..255, all without leading zeros; or
    // any other length containing ':'. Malformed UTF-8 is no literal.
    static bool checkHostNameIsIP(const std::string& host);
    // The worker's body: resolves hostname() and records the outcome.
    void parseDNS();
    // The first address of `list` as numeric host text; empty on failure.
    static std::string parseResult(const struct addrinfo* list);

    std::string hostname() const;
    // The resolved address text; empty until known.
    std::string ipAdrress() const;
    bool isEnd() const { return mIsEnd.load(); }
    // 1 when resolved, -1 while pending or after a failure.
    int isResult() const { return mIsResult.load(); }

    // For diagnostics and tests: whether a worker thread was started for
    // this look-up, and a wait (up to `timeout`) until none is running.
    // True when no worker is running any more (or none was started).
    bool workerStarted() const;
    bool waitForWorker(std::chrono::milliseconds timeout) const;

private:
    void finishAt(const std::string& address);
    void workerDone();

    mutable std::mutex mLock;
    mutable std::condition_variable mWorkerCond;
    std::string mHostname;  // guarded by mLock
    std::string mIpAddress; // guarded by mLock
    bool mWorkerStarted = false; // guarded by mLock
    int mWorkersRunning = 0;     // guarded by mLock
    std::atomic<bool> mIsEnd{false};
    std::atomic<int> mIsResult{-1};
};

namespace detail {
// The resolver behind a handle from av_getaddrinfo_a_start (borrowed; valid
// until the handle is freed), or null.
APDNSResolver* dnsResolverOf(void* handle);
// The number of look-up worker threads of the process not yet finished.
int dnsWorkersRunning();
// Makes the creation of worker threads fail as if the system refused it.
void setDnsWorkerStartFails(bool fails);
// Replaces getaddrinfo in the workers (null restores it); the replacement's
// results are freed with freeaddrinfo.
using DnsLookup = int (*)(const char* name, const char* service, const struct addrinfo* hints,
                          struct addrinfo** result);
void setDnsLookup(DnsLookup lookup);
DnsLookup currentDnsLookup();
} // namespace detail

} // namespace utils
} // namespace zvm
} // namespace xq
} // namespace com
