#pragma once

// Certificates for TLS tests, made once per process by the `openssl` command
// in a temporary directory: a root CA, an intermediate, a good leaf for
// localhost / 127.0.0.1 / ::1, and bad leaves (expired, not yet valid,
// wrong host, self-signed, unknown issuer). Chains hold the leaf first.

#include <string>

namespace yqntest {

struct TestPki {
    bool ok = false;
    std::string error;
    std::string dir;
    std::string caFile; // the trust anchor
    std::string goodChain, goodKey;
    std::string expiredChain, expiredKey;
    std::string notYetValidChain, notYetValidKey;
    std::string wrongHostChain, wrongHostKey;
    std::string selfSignedChain, selfSignedKey;
    std::string unknownIssuerChain, unknownIssuerKey;

    static const TestPki& get();
};

} // namespace yqntest
