#pragma once

// Orders an HTTP-DNS answer's addresses by weighted rendezvous hashing over the
// media path, so that the same path is served by the same node in proportion
// to the nodes' weights.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

struct IndexedFloat64 {
    double value;
    int index;
};

class MdlNodeWeights {
public:
    // XXH64 of the bytes with seed 0 (the operation keeps its historical name).
    static uint64_t Murmur3Hash(const std::string& text);
    static uint64_t xxh64(const void* data, size_t length, uint64_t seed);
    static uint64_t xorshiftMult64(uint64_t x);
    static double normalizeToFloat(uint64_t x);
    static double score(uint64_t keyHash, double weight, std::string node);
    static std::pair<int, double> RendezvousHash(const std::vector<double>& weights,
                                                 const std::vector<std::string>& nodes, const std::string& key);
    static std::vector<int> RendezvousHashMultiple(const std::vector<double>& weights,
                                                   const std::vector<std::string>& nodes, const std::string& key);
    static bool compareIndexedFloat64(const IndexedFloat64& a, const IndexedFloat64& b) { return a.value > b.value; }
};

class MDLDNSHashFilterImpl {
public:
    bool filterIpListByHash(const char* ipList, const char* weights, const char* url, int dnsType, std::string& out,
                            std::string& outWeights, bool hashOn);
    static std::string getDnsHashUri(const std::string& url);
    // False when no address was classified. Weights that do not parse, or whose
    // count differs from the addresses', are all dropped.
    static bool spliteIpAndWeight(const char* ipList, const std::string& weights, std::vector<std::string>& ipv4List,
                                  std::vector<std::string>& ipv6List, std::vector<double>& ipv4Weights,
                                  std::vector<double>& ipv6Weights);
};

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
