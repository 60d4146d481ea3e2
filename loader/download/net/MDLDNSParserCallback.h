#pragma once

// The host's DNS callback object, installed through configuration key 69 (its
// address). The loader only calls it; the host answers a look-up later by
// calling notify on the target it was given.
//
// Texts crossing this interface are malloc/free: getBackupIP returns a text
// allocated with malloc (or null), which the loader frees with free.

#include <cstdint>

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

class MDLDNSParserImplement;

class MDLDNSParserCallback {
public:
    virtual ~MDLDNSParserCallback() = default;
    // A handle for one look-up.
    virtual int64_t createParser() = 0;
    virtual void releaseParser(int64_t handle) = 0;
    // Starts a look-up whose answer the host passes to target->notify; negative on failure.
    virtual int startParse(const char* host, MDLDNSParserImplement* target, int64_t handle, int dnsType) = 0;
    // A look-up whose answer only refreshes the cache.
    virtual int refreshParse(const char* host, MDLDNSParserImplement* target, int64_t handle, int dnsType) = 0;
    // A fallback address list (malloc) or null.
    virtual char* getBackupIP(const char* host, int64_t handle) = 0;
};

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
