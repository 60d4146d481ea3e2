/*
 * Verifies a BoringSSL peer chain through a small C interface whose setters only record values.
 * The work starts at Cronet_CertVerify_DoVerify, which needs the host and ssl set beforehand,
 * picks the trust store and hands over to verifyChain. That function asks the process-wide cache
 * first; on a miss it parses the buffers, runs the X.509 check and remembers a success. The cache
 * sits behind a mutex and the failure counters are atomic, as both are shared across the process.
 * resultText turns the numeric answer into words.
 */
#include "platform/certverify/CertVerify.h"

#include <arpa/inet.h>
#include <openssl/digest.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

struct Cronet_CertVerify {
    int unused = 0;
};

// Plain holder for what DoVerify reads later; nothing is checked when a value is set.
struct Cronet_VerifyParams {
    uint16_t port = 0;
    std::string host;
    bool hasHost = false;
    // Borrowed: destroying the parameters does not free the connection, so it must stay alive
    // until DoVerify returns.
    SSL* ssl = nullptr;
};

namespace {

// Number of coming creations that must fail, one counter per kind; zero means creations run
// normally.
std::atomic<int> gFailVerifiers{0};
std::atomic<int> gFailParams{0};

// Uses up one planned failure. With the counter at 2, two calls answer true and the third false.
bool takeFailure(std::atomic<int>& counter) {
    int n = counter.load();
    while (n > 0) {
        // A failed exchange reloads n, so the loop tests the fresh value again and the counter
        // cannot drop below zero when threads race.
        if (counter.compare_exchange_weak(n, n - 1)) return true;
    }
    return false;
}

// The system bundle, loaded on first use; null when it cannot be read.
X509_STORE* systemStore() {
    // The static initializer runs once even with concurrent callers, and its result is kept, null
    // included: a bundle that failed to load is not tried again, and a later change of
    // SSL_CERT_FILE has no effect.
    static X509_STORE* store = [] {
        X509_STORE* s = X509_STORE_new();
        const char* named = std::getenv("SSL_CERT_FILE");
        // An empty SSL_CERT_FILE counts as unset and falls back to the built-in path.
        const char* bundle = named != nullptr && named[0] != '\0' ? named : zvplatform::certverify::kSystemBundle;
        if (s && X509_STORE_load_locations(s, bundle, nullptr) != 1) {
            X509_STORE_free(s);
            s = nullptr;
        }
        return s;
    }();
    return store;
}

// The connection's own store when a CA file was loaded into it.
X509_STORE* connectionStore(SSL* ssl) {
    SSL_CTX* ctx = SSL_get_SSL_CTX(ssl);
    X509_STORE* store = ctx ? SSL_CTX_get_cert_store(ctx) : nullptr;
    if (!store) return nullptr;
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    // A context has a store object even when nothing was loaded into it, so the object count
    // decides. Returning an empty store here would keep the caller from falling back to the system
    // bundle.
    return objects && sk_X509_OBJECT_num(objects) > 0 ? store : nullptr;
}

// Successful verifications, by chain, host and trust anchors, for a few
// minutes: a resumed connection verifies its stored chain again.
class VerifiedCache {
public:
    static constexpr int kLifetimeSeconds = 300;
    static constexpr size_t kMaxEntries = 1024;

    bool contains(const std::string& key) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = entries_.find(key);
        if (it == entries_.end()) return false;
        // The stored time is the moment of expiry. It is on the steady clock, so setting the wall
        // clock neither prolongs nor shortens an entry.
        if (std::chrono::steady_clock::now() < it->second) return true;
        // Expired entries leave the map only when looked up again or when the whole map is
        // cleared.
        entries_.erase(it);
        return false;
    }
    void add(const std::string& key) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Bounds memory without tracking age: at 1024 entries everything is dropped, which costs
        // only repeated verifications.
        if (entries_.size() >= kMaxEntries) entries_.clear();
        entries_[key] = std::chrono::steady_clock::now() + std::chrono::seconds(kLifetimeSeconds);
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.clear();
    }

private:
    std::mutex mutex_;
    std::unordered_map<std::string, std::chrono::steady_clock::time_point> entries_;
};

VerifiedCache& verifiedCache() {
    static VerifiedCache* cache = new VerifiedCache; // outlives exit
    return *cache;
}

// SHA-256 over the chain, the host and the trust anchors (the system bundle
// is one fixed set); empty when it cannot be computed.
std::string cacheKey(const STACK_OF(CRYPTO_BUFFER)* chain, const std::string& host, X509_STORE* store,
                     bool systemBundle) {
    SHA256_CTX sha;
    SHA256_Init(&sha);
    for (size_t i = 0; i < sk_CRYPTO_BUFFER_num(chain); ++i) {
        const CRYPTO_BUFFER* cert = sk_CRYPTO_BUFFER_value(chain, i);
        // The length goes in before the bytes so that certificate boundaries count: without it,
        // chunks "ab", "c" and "a", "bc" would hash alike.
        const uint64_t len = CRYPTO_BUFFER_len(cert);
        SHA256_Update(&sha, &len, sizeof(len));
        SHA256_Update(&sha, CRYPTO_BUFFER_data(cert), len);
    }
    // The extra byte is the string's terminating zero, which separates the host from the trust
    // anchor data after it.
    SHA256_Update(&sha, host.c_str(), host.size() + 1);
    if (systemBundle) {
        SHA256_Update(&sha, "system", 6);
    } else {
        STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
        for (size_t i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
            X509* anchor = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
            // A store can also hold objects that are not certificates, such as CRLs; these do not
            // enter the key.
            if (!anchor) continue;
            uint8_t digest[SHA256_DIGEST_LENGTH];
            unsigned len = 0;
            // An empty key makes verifyChain skip both lookup and storing, so a digest failure
            // costs the caching but not the verification.
            if (!X509_digest(anchor, EVP_sha256(), digest, &len)) return std::string();
            SHA256_Update(&sha, digest, len);
        }
    }
    uint8_t out[SHA256_DIGEST_LENGTH];
    SHA256_Final(out, &sha);
    return std::string(reinterpret_cast<char*>(out), sizeof(out));
}

// Whether every certificate stays valid for the cache's lifetime.
bool validThroughCacheLifetime(X509* leaf, STACK_OF(X509)* intermediates) {
    // A cache hit skips the date checks, so a success may be stored only if no date can run out
    // meanwhile. With 300 seconds of lifetime, a leaf expiring in 200 seconds is verified anew
    // each time.
    time_t limit = time(nullptr) + VerifiedCache::kLifetimeSeconds;
    // X509_cmp_time answers 0 for a time it cannot read, so the <= also keeps such a certificate
    // out of the cache.
    if (X509_cmp_time(X509_get0_notAfter(leaf), &limit) <= 0) return false;
    for (size_t i = 0; i < sk_X509_num(intermediates); ++i) {
        if (X509_cmp_time(X509_get0_notAfter(sk_X509_value(intermediates, i)), &limit) <= 0) return false;
    }
    return true;
}

bool isIpLiteral(const std::string& host) {
    // Sized for an IPv6 address, which also leaves room for the four bytes of an IPv4 one.
    unsigned char buf[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

} // namespace

extern "C" {

Cronet_CertVerify* Cronet_CertVerify_Create(void) {
    if (takeFailure(gFailVerifiers)) return nullptr;
    return new (std::nothrow) Cronet_CertVerify;
}

void Cronet_CertVerify_Destroy(Cronet_CertVerify* verifier) { delete verifier; }

Cronet_VerifyParams* Cronet_VerifyParams_Create(void) {
    if (takeFailure(gFailParams)) return nullptr;
    return new (std::nothrow) Cronet_VerifyParams;
}

void Cronet_VerifyParams_Destroy(Cronet_VerifyParams* params) { delete params; }

void Cronet_VerifyParams_port_set(Cronet_VerifyParams* params, uint16_t port) {
    if (params) params->port = port;
}

void Cronet_VerifyParams_host_set(Cronet_VerifyParams* params, const char* host) {
    if (!params) return;
    // Null and "" both count as no host, which DoVerify reports as its own error. The text is
    // copied, so the caller's buffer may go away afterwards.
    params->hasHost = host && *host;
    params->host = host ? host : "";
}

void Cronet_VerifyParams_ssl_set(Cronet_VerifyParams* params, struct ssl_st* ssl) {
    if (params) params->ssl = ssl;
}

// Checks the inputs in a fixed order, so the first thing absent determines the error code. The
// chain and store stay owned by the connection or the process and are not freed here.
int32_t Cronet_CertVerify_DoVerify(Cronet_CertVerify* verifier, Cronet_VerifyParams* params) {
    if (!verifier || !params || !params->ssl) return CRONET_VERIFY_ERR_NO_CONNECTION;
    if (!params->hasHost) return CRONET_VERIFY_ERR_NO_HOST;
    const STACK_OF(CRYPTO_BUFFER)* chain = SSL_get0_peer_certificates(params->ssl);
    if (!chain || sk_CRYPTO_BUFFER_num(chain) == 0) return CRONET_VERIFY_ERR_NO_CHAIN;
    X509_STORE* store = connectionStore(params->ssl);
    // Must be settled before the fallback below overwrites store, since it decides how the trust
    // anchors enter the cache key.
    const bool systemBundle = !store;
    if (!store) store = systemStore();
    if (!store) return CRONET_VERIFY_ERR_NO_TRUST_STORE;
    return zvplatform::certverify::verifyChain(chain, params->host, store, systemBundle);
}

} // extern "C"

namespace zvplatform {
namespace certverify {

int32_t verifyChain(const STACK_OF(CRYPTO_BUFFER)* chain, const std::string& host, X509_STORE* store,
                    bool systemBundle) {
    if (!chain || sk_CRYPTO_BUFFER_num(chain) == 0) return CRONET_VERIFY_ERR_NO_CHAIN;
    if (host.empty()) return CRONET_VERIFY_ERR_NO_HOST;
    if (!store) return CRONET_VERIFY_ERR_NO_TRUST_STORE;
    const std::string key = cacheKey(chain, host, store, systemBundle);
    // Only successes are stored, so a failed chain goes through the full check again on the next
    // call.
    if (!key.empty() && verifiedCache().contains(key)) return CRONET_VERIFY_OK;
    // Steps that break out without setting a result, such as a failed allocation or setup call,
    // report this value.
    int32_t result = CRONET_VERIFY_ERR_INTERNAL;
    X509* leaf = nullptr;
    STACK_OF(X509)* intermediates = sk_X509_new_null();
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    do {
        if (!intermediates || !ctx) break;
        leaf = X509_parse_from_buffer(sk_CRYPTO_BUFFER_value(chain, 0));
        if (!leaf) {
            result = CRONET_VERIFY_ERR_BAD_CERT;
            break;
        }
        bool parsed = true;
        for (size_t i = 1; i < sk_CRYPTO_BUFFER_num(chain); ++i) {
            X509* cert = X509_parse_from_buffer(sk_CRYPTO_BUFFER_value(chain, i));
            // A successful push hands the certificate to the stack, which frees it at the end;
            // after a failed push it is still owned here and must be freed by hand.
            if (!cert || !sk_X509_push(intermediates, cert)) {
                X509_free(cert);
                parsed = false;
                break;
            }
        }
        if (!parsed) {
            result = CRONET_VERIFY_ERR_BAD_CERT;
            break;
        }
        // The "ssl_server" defaults make the check ask for a certificate usable by a TLS server.
        // Init has to come first, as it sets up the parameters that the lines below change.
        if (!X509_STORE_CTX_init(ctx, store, leaf, intermediates) || !X509_STORE_CTX_set_default(ctx, "ssl_server")) {
            break;
        }
        X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
        // An address is compared with the certificate's IP entries, a name with its DNS names, so
        // the two need different setters.
        if (isIpLiteral(host)) {
            if (!X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())) break;
        } else {
            X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            if (!X509_VERIFY_PARAM_set1_host(param, host.data(), host.size())) break;
        }
        // Packs the X.509 error into the result: error code 10 becomes -2000 - 10 = -2010, which
        // resultText unpacks again.
        result = X509_verify_cert(ctx) == 1 ? CRONET_VERIFY_OK
                                            : CRONET_VERIFY_ERR_X509_BASE - X509_STORE_CTX_get_error(ctx);
        if (result == CRONET_VERIFY_OK && !key.empty() && validThroughCacheLifetime(leaf, intermediates)) {
            verifiedCache().add(key);
        }
    } while (false);
    // Every path past the cache lookup ends here. The free functions accept null, so objects that
    // were not created need no test.
    X509_STORE_CTX_free(ctx);
    X509_free(leaf);
    sk_X509_pop_free(intermediates, X509_free);
    return result;
}

std::string resultText(int32_t result) {
    switch (result) {
    case CRONET_VERIFY_OK: return std::string();
    case CRONET_VERIFY_ERR_NO_CONNECTION: return "no TLS connection to verify";
    case CRONET_VERIFY_ERR_NO_HOST: return "no host name to verify the certificate for";
    case CRONET_VERIFY_ERR_NO_CHAIN: return "the server sent no certificate";
    case CRONET_VERIFY_ERR_BAD_CERT: return "a certificate of the server's chain cannot be read";
    case CRONET_VERIFY_ERR_NO_TRUST_STORE: return "no trusted certificates to verify with";
    case CRONET_VERIFY_ERR_INTERNAL: return "the verification could not run";
    default: break;
    }
    // Reverses the packing in verifyChain: -2010 gives -2000 + 2010 = 10.
    const int code = CRONET_VERIFY_ERR_X509_BASE - result;
    // Values that are neither a named result nor a plausible X.509 code are shown as numbers;
    // -1500, for example, lies above the base.
    if (result > CRONET_VERIFY_ERR_X509_BASE || code > 1000) return "verification failed (" + std::to_string(result) + ")";
    switch (code) {
    case X509_V_ERR_CERT_HAS_EXPIRED: return "the certificate has expired";
    case X509_V_ERR_CERT_NOT_YET_VALID: return "the certificate is not yet valid";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: return "the certificate is for another host name";
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT: return "the certificate is self-signed";
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN: return "the certificate's issuer is not trusted";
    case X509_V_ERR_CERT_REVOKED: return "the certificate is revoked";
    default: return std::string("the chain does not verify: ") + X509_verify_cert_error_string(code);
    }
}

void clearVerifiedCache() { verifiedCache().clear(); }

// Sets the counters rather than adding to them, so passing zeros cancels failures still pending.
void failNextCreates(int verifiers, int params) {
    gFailVerifiers.store(verifiers);
    gFailParams.store(params);
}

} // namespace certverify
} // namespace zvplatform
