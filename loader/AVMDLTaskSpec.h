#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace com {
namespace xq {
namespace zvm {
namespace dizozevaver {

// A request the facade turns into a loader URL or query (type 1 play,
// 2 preload, 3 download).
class AVMDLTaskSpec {
public:
    explicit AVMDLTaskSpec(int type) : type(type) {}
    AVMDLTaskSpec(std::string fileKey, std::string rawKey, std::vector<std::string> urls)
        : fileKey(std::move(fileKey)), rawKey(std::move(rawKey)), urls(std::move(urls)), type(1) {}
    virtual ~AVMDLTaskSpec() = default;

    std::string fileKey;       // "k"
    std::string rawKey;        // "rk"; fileKey when empty
    std::vector<std::string> urls; // "u0", "u1", ...
    std::string filePath;      // "p"
    std::string customHeaders; // "h" (preloads only)
    int32_t type;
    std::string extraQuery; // appended after "&"
    int32_t ue = 0;         // "ue" when not 0
};

class AVMDLPlayTaskSpec : public AVMDLTaskSpec {
public:
    AVMDLPlayTaskSpec() : AVMDLTaskSpec(1) {}
    int32_t hlsFormat = 0; // 1: an HLS playlist
    uint32_t cacheSize = 0; // "s"
    bool useLoaderUrl = false;
};

class AVMDLPreloadTaskSpec : public AVMDLTaskSpec {
public:
    AVMDLPreloadTaskSpec() : AVMDLTaskSpec(2) {}
    int32_t priorityLevel = 0; // "l"
    uint32_t offset = 0;
    uint32_t preloadSize = 0; // "s" carries preloadSize + offset
    std::string tag;  // "tag"
    std::string stag; // "stag"
};

// One pending preload or download request of the facade.
struct AVMDLDataLoaderItem {
    AVMDLDataLoaderItem(uint32_t size, uint32_t offset, std::string fileKey, std::string rawKey,
                        std::vector<std::string> urls)
        : size(size), offset(offset), fileKey(std::move(fileKey)), rawKey(std::move(rawKey)), urls(std::move(urls)) {}
    uint32_t size;
    uint32_t offset;
    std::string fileKey;
    std::string rawKey;
    std::vector<std::string> urls; // sorted, without duplicates
    std::string query;
    std::string url;
};

} // namespace dizozevaver
} // namespace zvm
} // namespace xq
} // namespace com
