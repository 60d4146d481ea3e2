// Certificate host and IP matching over generated chains: a leaf with the
// input's subject name and alternative names (DNS names and IP addresses),
// signed by a test root, directly or through an intermediate whose name
// constraints come from the input, verified for the input's host name or
// address as a TLS peer's chain is. The input: a flags byte, then
// NUL-separated texts: the host, the leaf's common name, its DNS names
// (comma-separated), its IP addresses (comma-separated, as text), and the
// intermediate's permitted and excluded DNS subtrees (comma-separated).

#include <arpa/inet.h>
#include <openssl/ec.h>
#include <openssl/ec_key.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/mem.h>
#include <openssl/nid.h>
#include <openssl/pool.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "platform/certverify/CertVerify.h"

namespace {

// Cuts at commas and keeps at most 16 items, which bounds the size of the certificates. Empty
// items in the middle survive, but a trailing comma adds none: "a,,b," gives "a", "" and "b", and
// an empty text gives an empty list.
std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size() && out.size() < 16) {
        size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// On success the returned key owns the EC key, so ec is freed here only when generation fails.
EVP_PKEY* newKey() {
    EC_KEY* ec = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
    if (!ec || !EC_KEY_generate_key(ec)) {
        EC_KEY_free(ec);
        return nullptr;
    }
    EVP_PKEY* key = EVP_PKEY_new();
    EVP_PKEY_assign_EC_KEY(key, ec);
    return key;
}

// The bytes go in unchecked, so a name may hold wildcards, spaces or non-ASCII bytes. The returned
// name owns the string, and the caller passes the name on to a list or subtree that frees it.
GENERAL_NAME* dnsName(const std::string& name) {
    GENERAL_NAME* g = GENERAL_NAME_new();
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    ASN1_STRING_set(s, name.data(), static_cast<int>(name.size()));
    GENERAL_NAME_set0_value(g, GEN_DNS, s);
    return g;
}

// An address as text, or any bytes when it is none (4 or 16 of them).
GENERAL_NAME* ipName(const std::string& text) {
    unsigned char bytes[16];
    int length = 0;
    if (inet_pton(AF_INET, text.c_str(), bytes) == 1) {
        length = 4;
    } else if (inet_pton(AF_INET6, text.c_str(), bytes) == 1) {
        length = 16;
    } else {
        // Text that is no address goes in raw, cut to 16 bytes, so lengths other than 4 and 16
        // occur too: "abc" gives a 3-byte address and an empty item a 0-byte one.
        length = text.size() < 16 ? static_cast<int>(text.size()) : 16;
        std::copy(text.begin(), text.begin() + length, bytes);
    }
    GENERAL_NAME* g = GENERAL_NAME_new();
    ASN1_OCTET_STRING* o = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(o, bytes, length);
    GENERAL_NAME_set0_value(g, GEN_IPADD, o);
    return g;
}

// Returns an unsigned certificate, valid from an hour ago for a year. Callers add their extensions
// first and sign last, because the signature covers the extensions.
X509* newCert(const std::string& commonName, X509* issuer, EVP_PKEY* subjectKey, long serial) {
    X509* x = X509_new();
    // Extensions are allowed only in version 3 certificates.
    X509_set_version(x, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400L * 365);
    if (!commonName.empty()) {
        X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const uint8_t*>(commonName.data()),
                                   static_cast<int>(commonName.size()), -1, 0);
    }
    // Without an issuer the certificate names itself as issuer, as a root does. This has to follow
    // the common name entry above, since the subject is copied as it stands.
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : X509_get_subject_name(x));
    X509_set_pubkey(x, subjectKey);
    return x;
}

// Marks the certificate as a CA through a critical basic constraints extension; without it, chain
// building would not accept it as an issuer. Call it before X509_sign.
void makeCa(X509* x) {
    BASIC_CONSTRAINTS* bc = BASIC_CONSTRAINTS_new();
    bc->ca = 1;
    X509_add1_ext_i2d(x, NID_basic_constraints, bc, 1, X509V3_ADD_DEFAULT);
    BASIC_CONSTRAINTS_free(bc);
}

// The fixed part of each chain: one root, the store that trusts it, and the keys. Key generation
// is slow beside the rest, so a single instance serves the whole process.
struct Pki {
    Pki() {
        rootKey = newKey();
        leafKey = newKey();
        root = newCert("fuzz root", nullptr, rootKey, 1);
        makeCa(root);
        X509_sign(root, rootKey, EVP_sha256());
        store = X509_STORE_new();
        // The store takes its own reference, so root stays usable as the issuer of later
        // certificates.
        X509_STORE_add_cert(store, root);
    }
    EVP_PKEY* rootKey = nullptr;
    EVP_PKEY* leafKey = nullptr;
    X509* root = nullptr;
    X509_STORE* store = nullptr;
};

// Encodes a signed certificate as the DER buffer that verifyChain takes. i2d_X509 allocates the
// bytes because the pointer starts null, and CRYPTO_BUFFER_new copies them, so they are freed
// here. The caller owns the buffer.
CRYPTO_BUFFER* der(X509* x) {
    uint8_t* bytes = nullptr;
    const int n = i2d_X509(x, &bytes);
    CRYPTO_BUFFER* buffer = n > 0 ? CRYPTO_BUFFER_new(bytes, static_cast<size_t>(n), nullptr) : nullptr;
    OPENSSL_free(bytes);
    return buffer;
}

// Builds an input in the order the harness reads it: flags, host, common name, DNS names,
// addresses, permitted, excluded. Each text ends in a NUL, so an empty one still holds its place
// and the later fields do not shift.
std::string input(uint8_t flags, const std::vector<std::string>& texts) {
    std::string out(1, static_cast<char>(flags));
    for (const std::string& t : texts) out += t + std::string(1, '\0');
    return out;
}

} // namespace

namespace zvfuzz {

// Covers exact and wildcard names, a wildcard against a host two labels deeper, address hosts, an
// address given as a DNS name, name constraints through an intermediate, letter case with a
// trailing dot, and punycode. The seeds use only flags 0 and 1, so address subtrees (bit 2) are
// left to mutation.
std::vector<std::string> seeds() {
    return {
        input(0, {"cdn.example", "cdn.example", "cdn.example,*.cdn.example", "", "", ""}),
        input(0, {"a.cdn.example", "", "*.cdn.example", "", "", ""}),
        input(0, {"a.b.cdn.example", "", "*.cdn.example,a*.cdn.example", "", "", ""}),
        input(0, {"127.0.0.1", "127.0.0.1", "", "127.0.0.1,::1", "", ""}),
        input(0, {"::1", "", "localhost", "::1", "", ""}),
        input(0, {"10.0.0.1", "", "10.0.0.1", "", "", ""}),
        input(1, {"v.cdn.example", "", "v.cdn.example", "", "cdn.example", "bad.cdn.example"}),
        input(1, {"x.other.example", "", "x.other.example", "", "cdn.example", ""}),
        input(1, {"bad.cdn.example", "", "bad.cdn.example", "", ".cdn.example", "bad.cdn.example"}),
        input(0, {"CDN.Example.", "", "cdn.example", "", "", ""}),
        input(0, {"xn--bcher-kva.example", "", "xn--bcher-kva.example,*.xn--bcher-kva.example", "", "", ""}),
    };
}

} // namespace zvfuzz

// Builds, signs and verifies one chain per input. The verdict is ignored, because an arbitrary
// input has no known right answer; only crashes and sanitizer reports count.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Pki* pki = new Pki();
    zvfuzz::Reader in(data, size);
    const uint8_t flags = in.u8();
    const std::string host = in.text(512);
    const std::string commonName = in.text(256);
    const std::vector<std::string> dns = split(in.text(2048));
    const std::vector<std::string> ips = split(in.text(512));
    const std::vector<std::string> permitted = split(in.text(1024));
    const std::vector<std::string> excluded = split(in.rest());

    // An intermediate with the input's name constraints, when asked for.
    X509* intermediate = nullptr;
    // By default the root signs the leaf directly; bit 1 of the flags puts an intermediate between
    // them. The subtree texts are read either way but used only with that bit.
    EVP_PKEY* signer = pki->rootKey;
    X509* issuer = pki->root;
    if (flags & 1) {
        intermediate = newCert("fuzz intermediate", pki->root, pki->rootKey, 2);
        makeCa(intermediate);
        NAME_CONSTRAINTS* nc = NAME_CONSTRAINTS_new();
        for (int kind = 0; kind < 2; ++kind) {
            const std::vector<std::string>& names = kind == 0 ? permitted : excluded;
            // An empty list leaves its field null, so that side of the constraints is absent
            // rather than an empty sequence.
            if (names.empty()) continue;
            STACK_OF(GENERAL_SUBTREE)* trees = sk_GENERAL_SUBTREE_new_null();
            for (const std::string& n : names) {
                GENERAL_SUBTREE* tree = GENERAL_SUBTREE_new();
                // A new subtree already comes with an allocated base, which would leak if it were
                // just overwritten.
                GENERAL_NAME_free(tree->base);
                // Bit 2 turns the excluded names into addresses, while permitted ones stay DNS
                // names. An item of 8 raw bytes that is no address text gives the
                // address-plus-mask length of an IPv4 constraint.
                tree->base = (flags & 2) && kind == 1 ? ipName(n) : dnsName(n);
                sk_GENERAL_SUBTREE_push(trees, tree);
            }
            (kind == 0 ? nc->permittedSubtrees : nc->excludedSubtrees) = trees;
        }
        // The extension holds an encoded copy, so nc, which now owns both subtree lists, is still
        // freed here.
        X509_add1_ext_i2d(intermediate, NID_name_constraints, nc, 1, X509V3_ADD_DEFAULT);
        NAME_CONSTRAINTS_free(nc);
        X509_sign(intermediate, pki->rootKey, EVP_sha256());
        issuer = intermediate;
        signer = pki->rootKey; // the intermediate holds the root's key
    }

    X509* leaf = newCert(commonName, issuer, pki->leafKey, 3);
    // With both lists empty the leaf gets no alternative names extension at all, which leaves the
    // common name as its only name.
    if (!dns.empty() || !ips.empty()) {
        GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
        for (const std::string& n : dns) sk_GENERAL_NAME_push(names, dnsName(n));
        for (const std::string& ip : ips) sk_GENERAL_NAME_push(names, ipName(ip));
        X509_add1_ext_i2d(leaf, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT);
        GENERAL_NAMES_free(names);
    }
    // Signed last, after the extension is in, with the key that matches the issuer's public key in
    // both layouts.
    X509_sign(leaf, signer, EVP_sha256());

    // Leaf first, then the intermediate, as a TLS peer sends them. The root is left out because it
    // comes from the store.
    STACK_OF(CRYPTO_BUFFER)* chain = sk_CRYPTO_BUFFER_new_null();
    sk_CRYPTO_BUFFER_push(chain, der(leaf));
    if (intermediate) sk_CRYPTO_BUFFER_push(chain, der(intermediate));
    zvplatform::certverify::verifyChain(chain, host, pki->store, false);
    // Verified again: the remembered answer. Then forgotten, so that no
    // input leaves anything behind for the next one.
    zvplatform::certverify::verifyChain(chain, host, pki->store, false);
    zvplatform::certverify::clearVerifiedCache();
    // Failed parsing or verification leaves entries in OpenSSL's per-thread error queue, which
    // would otherwise pile up across inputs.
    ERR_clear_error();
    sk_CRYPTO_BUFFER_pop_free(chain, CRYPTO_BUFFER_free);
    // The chain held separate DER copies, so the certificates are freed on their own. X509_free
    // accepts the null intermediate of a direct chain, and the root and keys stay with pki for the
    // next input.
    X509_free(leaf);
    X509_free(intermediate);
    return 0;
}
