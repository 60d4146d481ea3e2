#include "platform/certverify/CertVerify.h"

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

struct Cronet_CertVerify {
    int unused = 0;
};

struct Cronet_VerifyParams {
    uint16_t port = 0;
    std::string host;
    bool hasHost = false;
    SSL* ssl = nullptr;
};

namespace {

std::atomic<int> gFailVerifiers{0};
std::atomic<int> gFailParams{0};

bool takeFailure(std::atomic<int>& counter) {
    int n = counter.load();
    while (n > 0) {
        if (counter.compare_exchange_weak(n, n - 1)) return true;
    }
    return false;
}

// The system bundle, loaded on first use; null when it cannot be read.
X509_STORE* systemStore() {
    static X509_STORE* store = [] {
        X509_STORE* s = X509_STORE_new();
        if (s && X509_STORE_load_locations(s, zvplatform::certverify::kSystemBundle, nullptr) != 1) {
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
    return objects && sk_X509_OBJECT_num(objects) > 0 ? store : nullptr;
}

bool isIpLiteral(const std::string& host) {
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
    params->hasHost = host && *host;
    params->host = host ? host : "";
}

void Cronet_VerifyParams_ssl_set(Cronet_VerifyParams* params, struct ssl_st* ssl) {
    if (params) params->ssl = ssl;
}

int32_t Cronet_CertVerify_DoVerify(Cronet_CertVerify* verifier, Cronet_VerifyParams* params) {
    if (!verifier || !params || !params->ssl) return CRONET_VERIFY_ERR_NO_CONNECTION;
    if (!params->hasHost) return CRONET_VERIFY_ERR_NO_HOST;
    const STACK_OF(CRYPTO_BUFFER)* chain = SSL_get0_peer_certificates(params->ssl);
    if (!chain || sk_CRYPTO_BUFFER_num(chain) == 0) return CRONET_VERIFY_ERR_NO_CHAIN;

    X509_STORE* store = connectionStore(params->ssl);
    if (!store) store = systemStore();
    if (!store) return CRONET_VERIFY_ERR_NO_TRUST_STORE;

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
        if (!X509_STORE_CTX_init(ctx, store, leaf, intermediates) || !X509_STORE_CTX_set_default(ctx, "ssl_server")) {
            break;
        }
        X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
        if (isIpLiteral(params->host)) {
            if (!X509_VERIFY_PARAM_set1_ip_asc(param, params->host.c_str())) break;
        } else {
            X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            if (!X509_VERIFY_PARAM_set1_host(param, params->host.data(), params->host.size())) break;
        }
        result = X509_verify_cert(ctx) == 1 ? CRONET_VERIFY_OK
                                            : CRONET_VERIFY_ERR_X509_BASE - X509_STORE_CTX_get_error(ctx);
    } while (false);
    X509_STORE_CTX_free(ctx);
    X509_free(leaf);
    sk_X509_pop_free(intermediates, X509_free);
    return result;
}

} // extern "C"

namespace zvplatform {
namespace certverify {

void failNextCreates(int verifiers, int params) {
    gFailVerifiers.store(verifiers);
    gFailParams.store(params);
}

} // namespace certverify
} // namespace zvplatform
