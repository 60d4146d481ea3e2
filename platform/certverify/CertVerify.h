#pragma once

// Stand-in for the host platform's certificate-verifier library: the peer
// chain of a BoringSSL client connection is verified as X.509 against the
// connection's own CA store when a CA file was loaded into it, else against
// the system CA bundle (loaded once per process), and the leaf must match the
// host name (no partial wildcards) or IP address. Nothing is fetched from the
// network: revocation is not checked. No certificate is ever logged.
// A successful verification is remembered for five minutes (never past a
// certificate's expiry) by chain, host and trust anchors, so that resumed
// connections, which verify their stored chain again, skip the work.

#include <stdint.h>

#include <string>

struct ssl_st;
struct stack_st_CRYPTO_BUFFER;
struct x509_store_st;

extern "C" {

typedef struct Cronet_CertVerify Cronet_CertVerify;
typedef struct Cronet_VerifyParams Cronet_VerifyParams;

// Results of Cronet_CertVerify_DoVerify: 0 verified; failures are negative.
enum {
    CRONET_VERIFY_OK = 0,
    CRONET_VERIFY_ERR_NO_CONNECTION = -1001, // no parameters or no TLS connection
    CRONET_VERIFY_ERR_NO_HOST = -1002,
    CRONET_VERIFY_ERR_NO_CHAIN = -1003,      // the peer sent no certificate
    CRONET_VERIFY_ERR_BAD_CERT = -1004,      // a certificate does not parse
    CRONET_VERIFY_ERR_NO_TRUST_STORE = -1005,
    CRONET_VERIFY_ERR_INTERNAL = -1006,
    // A failed X.509 verification answers this minus the X509_V_ERR_* code.
    CRONET_VERIFY_ERR_X509_BASE = -2000,
};

// The verifier and its parameters; null when they cannot be made.
Cronet_CertVerify* Cronet_CertVerify_Create(void);
void Cronet_CertVerify_Destroy(Cronet_CertVerify* verifier);
Cronet_VerifyParams* Cronet_VerifyParams_Create(void);
void Cronet_VerifyParams_Destroy(Cronet_VerifyParams* params);
void Cronet_VerifyParams_port_set(Cronet_VerifyParams* params, uint16_t port);
void Cronet_VerifyParams_host_set(Cronet_VerifyParams* params, const char* host);
void Cronet_VerifyParams_ssl_set(Cronet_VerifyParams* params, struct ssl_st* ssl);
// Verifies the connection's peer chain for the host.
int32_t Cronet_CertVerify_DoVerify(Cronet_CertVerify* verifier, Cronet_VerifyParams* params);

} // extern "C"

namespace zvplatform {
namespace certverify {

// The system CA bundle read when a connection has no CA file of its own
// (the file SSL_CERT_FILE names instead, when it is set, as OpenSSL's
// default paths take it).
constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

// Which check a result of Cronet_CertVerify_DoVerify (or verifyChain) failed,
// in words ("the certificate has expired"); empty for a success.
std::string resultText(int32_t result);

// The connection's check without the connection: the chain (DER
// certificates, the leaf first) verified against the store for the host.
// Answers as Cronet_CertVerify_DoVerify; systemBundle says the store is the
// system one (part of what a success is remembered by).
int32_t verifyChain(const struct stack_st_CRYPTO_BUFFER* chain, const std::string& host, struct x509_store_st* store,
                    bool systemBundle);

// Forgets remembered verifications.
void clearVerifiedCache();

// Test control: the next `verifiers` verifier creations and `params`
// parameter creations fail.
void failNextCreates(int verifiers, int params);

} // namespace certverify
} // namespace zvplatform
