/*
 * Reorders a DNS answer so that one media path keeps leading to the same addresses.
 * filterIpListByHash cuts the path out of the URL as the key, splits addresses and weights by IP
 * family, ranks each family on its own and joins IPv6 before IPv4. The ranking hashes the key
 * together with each address and scales the result by the weight. It holds no state, so equal
 * input gives equal order on each device and in each run.
 */
#include "loader/download/net/MDLDNSHashFilterImpl.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "loader/core/MDLUtils.h"
#include "loader/download/net/MDLIpList.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

namespace {

// These constants and the rotations below are part of the hash; changing one changes the node
// order for nearly all paths.
constexpr uint64_t kP1 = 11400714785074694791ULL;
constexpr uint64_t kP2 = 14029467366897019727ULL;
constexpr uint64_t kP3 = 1609587929392839161ULL;
constexpr uint64_t kP4 = 9650029242287828579ULL;
constexpr uint64_t kP5 = 2870177450012600261ULL;

// r must lie between 1 and 63, because a shift by 64 is undefined.
inline uint64_t rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
inline uint64_t read64(const uint8_t* p) {
    uint64_t v;
    // memcpy allows p to be unaligned, which a cast to a 64-bit pointer would not.
    memcpy(&v, p, 8);
    return v; // little-endian host
}
inline uint32_t read32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
inline uint64_t round(uint64_t acc, uint64_t input) {
    acc += input * kP2;
    acc = rotl(acc, 31);
    return acc * kP1;
}
inline uint64_t mergeRound(uint64_t acc, uint64_t val) {
    acc ^= round(0, val);
    return acc * kP1 + kP4;
}

// Accepts only a text that is a finite number to its end: "5" passes, while "5x", "inf" and
// "1e999" fail. Finite weights matter because an infinite one could make a score NaN, which would
// break the sort's ordering.
bool parseWeight(const std::string& text, double& out) {
    if (text.empty()) return false;
    // strtod sets errno on overflow but does not clear it on success, so an old error would
    // otherwise reject a good weight.
    errno = 0;
    char* end = nullptr;
    out = strtod(text.c_str(), &end);
    return end != text.c_str() && *end == '\0' && errno == 0 && std::isfinite(out);
}

} // namespace

// Consumes the input in shrinking steps: 45 bytes take one 32-byte round, then one 8-byte, one
// 4-byte and one single-byte step. Inputs under 32 bytes skip the four lanes and start from the
// seed alone.
uint64_t MdlNodeWeights::xxh64(const void* data, size_t len, uint64_t seed) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    const uint8_t* const end = p + len;
    uint64_t h;
    if (len >= 32) {
        const uint8_t* const limit = end - 32;
        uint64_t v1 = seed + kP1 + kP2, v2 = seed + kP2, v3 = seed, v4 = seed - kP1;
        do {
            v1 = round(v1, read64(p));
            v2 = round(v2, read64(p + 8));
            v3 = round(v3, read64(p + 16));
            v4 = round(v4, read64(p + 24));
            p += 32;
        } while (p <= limit);
        h = rotl(v1, 1) + rotl(v2, 7) + rotl(v3, 12) + rotl(v4, 18);
        h = mergeRound(h, v1);
        h = mergeRound(h, v2);
        h = mergeRound(h, v3);
        h = mergeRound(h, v4);
    } else {
        h = seed + kP5;
    }
    h += static_cast<uint64_t>(len);
    while (p + 8 <= end) {
        h ^= round(0, read64(p));
        h = rotl(h, 27) * kP1 + kP4;
        p += 8;
    }
    if (p + 4 <= end) {
        h ^= static_cast<uint64_t>(read32(p)) * kP1;
        h = rotl(h, 23) * kP2 + kP3;
        p += 4;
    }
    while (p < end) {
        h ^= static_cast<uint64_t>(*p) * kP5;
        h = rotl(h, 11) * kP1;
        ++p;
    }
    h ^= h >> 33;
    h *= kP2;
    h ^= h >> 29;
    h *= kP3;
    h ^= h >> 32;
    return h;
}

uint64_t MdlNodeWeights::Murmur3Hash(const std::string& text) { return xxh64(text.data(), text.size(), 0); }

uint64_t MdlNodeWeights::xorshiftMult64(uint64_t x) {
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    return x * 0x2545F4914F6CDD1DULL;
}

// Keeps the low 53 bits, which a double holds exactly, and divides by 2^53. The result is at least
// 0 and below 1; 2^52 gives 0.5.
double MdlNodeWeights::normalizeToFloat(uint64_t x) {
    return static_cast<double>(x & ((1ULL << 53) - 1)) * (1.0 / 9007199254740992.0);
}

// As u is below 1 its logarithm is negative, so a positive weight gives a score of 0 or more. For
// u = 0.5, weight 1 scores about 1.44 and weight 2 about 2.89. If u is 0 the logarithm is minus
// infinity and the score 0. Since a score depends only on the key and the node's own address and
// weight, removing one node leaves the order of the others unchanged.
double MdlNodeWeights::score(uint64_t keyHash, double weight, std::string node) {
    const double u = normalizeToFloat(xorshiftMult64(Murmur3Hash(node) ^ keyHash));
    return -weight / std::log(u);
}

// Finds the single best node; the earlier index wins a tie. Empty input also gives index 0, so
// callers must check for it before using the index.
std::pair<int, double> MdlNodeWeights::RendezvousHash(const std::vector<double>& weights,
                                                      const std::vector<std::string>& nodes, const std::string& key) {
    if (weights.empty()) return {0, 0.0};
    const uint64_t keyHash = Murmur3Hash(key);
    int best = 0;
    double bestScore = 0;
    for (size_t i = 0; i < weights.size() && i < nodes.size(); ++i) {
        const double s = score(keyHash, weights[i], nodes[i]);
        if (i == 0 || s > bestScore) {
            best = static_cast<int>(i);
            bestScore = s;
        }
    }
    return {best, bestScore};
}

// Returns the node indices from highest to lowest score. Surplus weights or nodes are ignored when
// the lengths differ.
std::vector<int> MdlNodeWeights::RendezvousHashMultiple(const std::vector<double>& weights,
                                                        const std::vector<std::string>& nodes,
                                                        const std::string& key) {
    const uint64_t keyHash = Murmur3Hash(key);
    std::vector<IndexedFloat64> scored;
    for (size_t i = 0; i < weights.size() && i < nodes.size(); ++i) {
        scored.push_back(IndexedFloat64{score(keyHash, weights[i], nodes[i]), static_cast<int>(i)});
    }
    std::sort(scored.begin(), scored.end(), compareIndexedFloat64);
    std::vector<int> out;
    for (const IndexedFloat64& s : scored) out.push_back(s.index);
    return out;
}

std::string MDLDNSHashFilterImpl::getDnsHashUri(const std::string& url) {
    if (url.size() < 5) return std::string();
    size_t pos = url.find("/video");
    if (pos == std::string::npos) pos = url.find("/dash");
    if (pos == std::string::npos) return std::string();
    std::string rest = url.substr(pos);
    const size_t q = rest.find('?');
    if (q != std::string::npos) rest.resize(q);
    return rest;
}

// Keeps each weight list either empty or parallel to its address list. With a as IPv4 and b as
// IPv6, "a,b" and "3,7" give weight 3 to the first family and 7 to the second.
bool MDLDNSHashFilterImpl::spliteIpAndWeight(const char* ipList, const std::string& weights,
                                             std::vector<std::string>& ipv4List, std::vector<std::string>& ipv6List,
                                             std::vector<double>& ipv4Weights, std::vector<double>& ipv6Weights) {
    if (!ipList || !*ipList) return false;
    ipv4List.clear();
    ipv6List.clear();
    ipv4Weights.clear();
    ipv6Weights.clear();
    std::vector<std::string> ips;
    split(std::string(ipList), ips, ",");
    std::vector<double> parsed;
    bool useWeights = false;
    if (!weights.empty()) {
        std::vector<std::string> texts;
        split(weights, texts, ",");
        // Equal counts are required before parsing, which keeps parsed[i] in range in the loop
        // below.
        useWeights = texts.size() == ips.size();
        for (const std::string& t : texts) {
            double v = 0;
            if (!useWeights || !parseWeight(t, v)) {
                useWeights = false;
                break;
            }
            parsed.push_back(v);
        }
    }
    for (size_t i = 0; i < ips.size(); ++i) {
        if (MDLIpList::isIpv6(ips[i])) {
            ipv6List.push_back(ips[i]);
            if (useWeights) ipv6Weights.push_back(parsed[i]);
        } else {
            ipv4List.push_back(ips[i]);
            if (useWeights) ipv4Weights.push_back(parsed[i]);
        }
    }
    return !ipv4List.empty() || !ipv6List.empty();
}

// Returns true only when the joined order differs from the incoming text. The early exits leave
// both outputs untouched, but a later false may already have rewritten them.
bool MDLDNSHashFilterImpl::filterIpListByHash(const char* ipList, const char* weights, const char* url, int dnsType,
                                              std::string& out, std::string& outWeights, bool hashOn) {
    if (!ipList || !*ipList || !hashOn) return false;
    if (!weights || !*weights || dnsType != 5 || !url || !*url) return false;
    const std::string key = getDnsHashUri(url);
    if (key.empty()) return false;
    std::vector<std::string> v4, v6;
    std::vector<double> w4, w6;
    if (!spliteIpAndWeight(ipList, weights, v4, v6, w4, w6)) return false;
    out.clear();
    outWeights.clear();
    auto append = [](std::string& s, const std::string& piece) {
        if (!s.empty()) s += ",";
        s += piece;
    };
    auto weightText = [](double w) {
        // Weights are written anew with six decimals, so "5" comes back as "5.000000", in the same
        // order as the addresses.
        char buf[64];
        snprintf(buf, sizeof(buf), "%f", w);
        return std::string(buf);
    };
    if (!w4.empty() || !w6.empty()) {
        for (int i : MdlNodeWeights::RendezvousHashMultiple(w6, v6, key)) {
            append(out, v6[static_cast<size_t>(i)]);
            append(outWeights, weightText(w6[static_cast<size_t>(i)]));
        }
        for (int i : MdlNodeWeights::RendezvousHashMultiple(w4, v4, key)) {
            append(out, v4[static_cast<size_t>(i)]);
            append(outWeights, weightText(w4[static_cast<size_t>(i)]));
        }
    } else {
        // Without usable weights nothing is hashed: each family keeps its incoming order, IPv6
        // first, and the weights text is passed back as it came.
        for (const std::string& ip : v6) append(out, ip);
        for (const std::string& ip : v4) append(out, ip);
    }
    if (out.empty()) {
        out = ipList;
        return false;
    }
    if (outWeights.empty()) outWeights = weights;
    return out != ipList;
}

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
