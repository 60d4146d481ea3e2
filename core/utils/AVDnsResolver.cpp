/*
 * Resolves host names off the caller's thread and lets the caller poll for the answer. Empty names
 * and address literals finish inside the start call, while other names go to a detached thread
 * that runs the system look-up. The address text is written under the lock first, then the result
 * flag, then the end flag; the poll reads the flags in the opposite order, so it sees a finished
 * look-up only with its outcome in place. Handle and worker each hold a reference, so freeing the
 * handle does not wait for a look-up still running.
 */
#include "core/utils/AVDnsResolver.h"

#include <netdb.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>
#include <thread>

#include "core/yqbkit/RefPtr.h"

namespace com {
namespace xq {
namespace zvm {
namespace utils {

namespace {

// Counts workers across the whole process, whereas mWorkersRunning counts those of one resolver.
std::atomic<int> gWorkersRunning{0};
std::atomic<bool> gWorkerStartFails{false};

// The handle given to callers.
struct ResolverCell {
    yqbkit::RefPtr<APDNSResolver> resolver;
};

// Checks strict UTF-8 (no overlong forms, surrogates or code points above
// U+10FFFF) and counts the UTF-16 units the text takes.
bool measureUtf16(const std::string& text, size_t& units) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    units = 0;
    size_t i = 0;
    while (i < n) {
        const unsigned lead = p[i];
        if (lead < 0x80) {
            ++i;
            ++units;
            continue;
        }
        size_t length;
        uint32_t cp;
        // Leads 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            cp = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            cp = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            cp = lead & 0x07;
        } else {
            return false;
        }
        if (n - i < length) return false;
        for (size_t k = 1; k < length; ++k) {
            const unsigned next = p[i + k];
            if ((next & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits. F0 9F 98 80 starts at 0, then goes to 0x1F,
            // 0x7D8 and 0x1F600, which lies above 0xFFFF and so counts as two units.
            cp = (cp << 6) | (next & 0x3F);
        }
        // The lead byte alone does not rule out overlong three-byte forms or surrogates, so the
        // finished code point is checked.
        if (length == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return false;
        if (length == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return false;
        units += cp >= 0x10000 ? 2 : 1;
        i += length;
    }
    return true;
}

// Four dot-separated decimal parts of 0..255 without leading zeros, the
// first not 0, making up the whole text.
bool isDottedQuad(const std::string& text) {
    const size_t n = text.size();
    size_t i = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (i >= n || text[i] != '.') return false;
            ++i;
        }
        const size_t start = i;
        int value = 0;
        // Stopping at three digits keeps value at 999 or less. A fourth digit then fails the next
        // dot test or the final length test: 1.2.3.1234 leaves i one short of n.
        while (i < n && i - start < 3 && text[i] >= '0' && text[i] <= '9') {
            value = value * 10 + (text[i] - '0');
            ++i;
        }
        const size_t digits = i - start;
        if (digits == 0 || value > 255) return false;
        if (digits > 1 && text[start] == '0') return false;
        if (part == 0 && value == 0) return false;
    }
    return i == n;
}

} // namespace

APDNSResolver::APDNSResolver() = default;

APDNSResolver::~APDNSResolver() {
    mIsEnd.store(true);
}

void APDNSResolver::getaddreinfo_start(const char* host) {
    mIsResult.store(-1);
    mIsEnd.store(false);
    std::string name = host ? host : "";
    size_t units = 0;
    // Only the validity matters here. A malformed name is cleared and takes the empty-name path
    // below.
    if (!measureUtf16(name, units)) name.clear();
    {
        std::lock_guard<std::mutex> lock(mLock);
        mHostname = name;
        mIpAddress.clear();
    }

    // Nothing to resolve: ends at once without an address.
    if (name.empty()) {
        finishAt(std::string());
        return;
    }
    if (checkHostNameIsIP(name)) {
        finishAt(name);
        return;
    }

    // Both counters rise before the thread exists, so a worker that finishes at once cannot bring
    // them below zero. The catch block below undoes both.
    gWorkersRunning.fetch_add(1);
    {
        std::lock_guard<std::mutex> lock(mLock);
        mWorkerStarted = true;
        ++mWorkersRunning;
    }
    try {
        if (gWorkerStartFails.load())
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        // The worker's own reference keeps the resolver alive after the caller frees the handle,
        // which matters because the thread is detached and nobody joins it.
        yqbkit::RefPtr<APDNSResolver> self(this);
        std::thread([self]() mutable {
            pthread_setname_np(pthread_self(), "DNSResolver");
            try {
                self->parseDNS();
            } catch (...) {
                // Out of memory: the look-up stays pending until freed.
            }
            self->workerDone();
            // Released after the last use of the resolver and before the process-wide count drops,
            // so a count of zero means no worker still holds a resolver.
            self = nullptr;
            gWorkersRunning.fetch_sub(1);
        }).detach();
    } catch (...) {
        // No worker: the look-up ends without an address.
        {
            std::lock_guard<std::mutex> lock(mLock);
            mWorkerStarted = false;
            --mWorkersRunning;
            mWorkerCond.notify_all();
        }
        gWorkersRunning.fetch_sub(1);
        // mIsResult is still -1 here, so the next poll returns -1 instead of waiting.
        mIsEnd.store(true);
    }
}

int APDNSResolver::getaddrinfo_result(char* out, int size) const {
    if (!mIsEnd.load()) return 0;
    if (mIsResult.load() != 1) return -1;
    if (!out || size < 1) return -1;
    std::lock_guard<std::mutex> lock(mLock);
    // A look-up can finish with result 1 and no address, as for an empty name or when the address
    // has no text form. This test turns that into -1.
    if (mIpAddress.empty()) return -1;
    const size_t length = std::min(mIpAddress.size(), static_cast<size_t>(size - 1));
    std::memcpy(out, mIpAddress.data(), length);
    out[length] = '\0';
    return 1;
}

// Does not interrupt a running look-up. A worker that has not begun its query sees the flag and
// returns; a later one finishes on its own reference.
void APDNSResolver::getaddrinfo_free() {
    mIsEnd.store(true);
}

bool APDNSResolver::checkHostNameIsIP(const std::string& host) {
    size_t units = 0;
    if (!measureUtf16(host, units)) return false;
    if (units >= 7 && units <= 15) return isDottedQuad(host);
    return host.find(':') != std::string::npos;
}

void APDNSResolver::parseDNS() {
    const std::string name = hostname();
    if (name.empty()) return;
    // Given up before the look-up began.
    if (mIsEnd.load()) return;

    struct addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    // Accepts IPv4 and IPv6 alike. Naming one socket type keeps getaddrinfo from listing the same
    // address once per type.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* found = nullptr;
    detail::DnsLookup lookup = detail::currentDnsLookup();
    if (!lookup) lookup = &getaddrinfo;
    if (lookup(name.c_str(), nullptr, &hints, &found) != 0) {
        // Failed after the start: the poll stays at 0 until the caller frees
        // the look-up.
        mIsResult.store(-1);
        return;
    }
    // Frees the list on every way out, including an exception while the address text is copied.
    std::unique_ptr<struct addrinfo, void (*)(struct addrinfo*)> list(found, &freeaddrinfo);
    const std::string address = parseResult(list.get());
    if (!address.empty()) {
        std::lock_guard<std::mutex> lock(mLock);
        mIpAddress = address;
    }
    // Stored before mIsEnd. The other way round, a poll in between would see an ended look-up with
    // result -1 and report failure.
    mIsResult.store(1);
    mIsEnd.store(true);
}

std::string APDNSResolver::parseResult(const struct addrinfo* list) {
    if (!list || !list->ai_addr) return std::string();
    char text[1025];
    // NI_NUMERICHOST formats the address itself, so no reverse name query is made.
    if (getnameinfo(list->ai_addr, list->ai_addrlen, text, sizeof(text), nullptr, 0, NI_NUMERICHOST) != 0)
        return std::string();
    return std::string(text);
}

std::string APDNSResolver::hostname() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mHostname;
}

std::string APDNSResolver::ipAdrress() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mIpAddress;
}

bool APDNSResolver::workerStarted() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mWorkerStarted;
}

bool APDNSResolver::waitForWorker(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mLock);
    // The predicate is tested before waiting and after each wake-up, so the call returns at once
    // when no worker runs and spurious wake-ups do no harm.
    return mWorkerCond.wait_for(lock, timeout, [this] { return mWorkersRunning == 0; });
}

// Serves literals and empty names alike. With an empty address the result is still 1, and the poll
// reports -1 because there is no text.
void APDNSResolver::finishAt(const std::string& address) {
    {
        std::lock_guard<std::mutex> lock(mLock);
        mIpAddress = address;
    }
    mIsResult.store(1);
    mIsEnd.store(true);
}

void APDNSResolver::workerDone() {
    std::lock_guard<std::mutex> lock(mLock);
    --mWorkersRunning;
    mWorkerCond.notify_all();
}

void* av_getaddrinfo_a_start(long, const char* host, int) {
    try {
        // Owns the cell until release passes it to the caller, so an allocation failure in the
        // steps between leaks nothing.
        std::unique_ptr<ResolverCell> cell(new ResolverCell);
        cell->resolver = yqbkit::RefPtr<APDNSResolver>::makeNew();
        cell->resolver->getaddreinfo_start(host);
        return cell.release();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

int av_getaddrinfo_a_result(void* handle, char* out, int size) {
    if (!handle) return -1;
    return static_cast<ResolverCell*>(handle)->resolver->getaddrinfo_result(out, size);
}

void av_getaddrinfo_a_free(void* handle) {
    if (!handle) return;
    auto* cell = static_cast<ResolverCell*>(handle);
    cell->resolver->getaddrinfo_free();
    // Drops the handle's reference. The resolver goes with it unless a worker still holds one.
    delete cell;
}

namespace detail {

APDNSResolver* dnsResolverOf(void* handle) {
    return handle ? static_cast<ResolverCell*>(handle)->resolver.get() : nullptr;
}

int dnsWorkersRunning() {
    return gWorkersRunning.load();
}

void setDnsWorkerStartFails(bool fails) {
    gWorkerStartFails.store(fails);
}

namespace {
// Read by each worker just before its query, so a replacement also affects look-ups already
// started that have not reached that point.
std::atomic<DnsLookup> gLookup{nullptr};
}

void setDnsLookup(DnsLookup lookup) { gLookup.store(lookup); }

DnsLookup currentDnsLookup() { return gLookup.load(); }

} // namespace detail

} // namespace utils
} // namespace zvm
} // namespace xq
} // namespace com
