#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

class MDLConfigCenter;

using MDLHeaderMap = std::map<std::string, std::string>; // sorted by byte order

// The description of one loader request: resource keys and URLs, byte range,
// urgency, the headers to pass on and the switches the player or the host
// attached. Built from an mdl:// URL's query and the player's request headers,
// or from JSON; shared by owning pointer afterwards.
//
// Only `urls` is shared between threads: `urlIndex`, `appendUrl` and
// `getUrls` hold the configuration's mutex, and a reader that may meet a
// concurrent append goes through them. Every other field is written before the
// configuration is shared and only read afterwards.
class MDLTaskConfig {
public:
    MDLTaskConfig() = default;
    // The defaults, then `parse` of the text.
    explicit MDLTaskConfig(const std::string& json);
    // A copy carries the fields a task needs again; the others keep their
    // defaults (construction) or their previous values (assignment).
    MDLTaskConfig(const MDLTaskConfig& other);
    MDLTaskConfig& operator=(const MDLTaskConfig& other);

    // The configuration as compact JSON with one line feed at the end; "endOff"
    // is capped at maxEndOff when that is positive and below it (unsigned).
    std::string encodeConfig(int64_t maxEndOff) const;
    // Reads the members of a JSON object; anything else changes nothing. A
    // member of the wrong type is skipped.
    void decodeConfig(const std::string& text) { parse(text); }
    void parse(const std::string& text);
    // Reads a loader URL's query. The temporary options come from `config`
    // (the holder's configuration centre when null).
    void parseQuery(const std::string& url, const MDLConfigCenter* config = nullptr);
    // Reads the player's request header block.
    void parseHeader(const std::string& headers);

    bool isValid() const;
    // The position of the first URL equal to `url`; -1 when none is.
    int32_t urlIndex(const std::string& url) const;
    // Appends a non-empty URL.
    void appendUrl(const std::string& url);
    std::vector<std::string> getUrls() const;
    // True when every byte is a decimal digit (also for "").
    static bool isAllDigits(const std::string& text);

    int32_t requestType = 2;     // 2; 1 an HLS playlist; 3 for media format 20
    int32_t requestPriority = 1; // 1 play, 2 preload, 3 cache download
    uint32_t reserved = 0;
    int64_t off = 0;
    int64_t endOff = 0; // exclusive; 0 an open end
    std::string rawKey;
    std::string fileKey;
    std::string extraInfo;
    std::string customHeaders; // header lines, each ended by CR LF
    int64_t cacheSize = 0;
    std::string filePath;
    int32_t priorityLevel = 0;
    std::vector<std::string> urls; // see the class comment
    int32_t provider = 0;
    std::string auth;
    int32_t encryptVersion = 0;
    int32_t ue = 0; // URL expiry, seconds since 1970
    MDLHeaderMap customHeaderMap;
    MDLHeaderMap requestHeaderMap;
    std::vector<int32_t> dataFilter;
    std::string traceId;
    int32_t srcType = -1;
    int32_t mediaFmt = -1;
    int32_t forbidP2p = 0;
    int32_t isLive = 0;
    std::string ips;
    std::string tag;
    std::string stag;
    uint64_t btag = 0;
    int32_t allowFapi = 0;
    uint64_t firstRangeSize = 0;
    uint64_t vmFileSize = 0;
    std::string sid;
    int32_t speedTestInterval = 0;
    int32_t readSource = -100; // 0 "cache", 1 "cache_net"
    std::string taskKey;
    std::string engineId;
    int32_t ifType = 0;
    uint64_t taskId = 0;
    int32_t centerPlayOption = 0; // the extend switch of the storage holders
    uint8_t headerTask = 0;       // 1 for the header task of a precise preload
    int32_t playIndexGap = -1;
    int32_t preloadTaskPriority = -1;
    int32_t preloadTaskImportance = -1;
    int32_t preloadUseCache = 1; // a cached preload reports its use of the cache
    std::string gid;
    int64_t logId = 0;
    int32_t headerSize = 0;
    int64_t timestamp = 0;
    int64_t runtimeValue64 = 0;
    int64_t preloadSize = 0;
    int32_t bt = 0;
    int32_t preloadDurationMilli = 0;
    int32_t nd = 0;
    int32_t ru = 0;
    int64_t checkResourceEndOffset = 0;
    int64_t minRangeSize = -1;
    int32_t handlerValue = 0; // the task type the protocol handler reports
    uint8_t notifyEngine = 0;
    uint8_t infoCallback = 0; // the protocol handler has an info callback for the task's download information
    int32_t retryErrCnt = -1;
    int32_t diskBlockSize = 0;
    // Save-to-disk control of the buffered storage: the disk-save switch, the
    // most bytes kept in memory (-1: not given) and the range saved (-1: none).
    int32_t saveDisk = 1;
    int32_t maxCacheBytes = -1;
    int64_t saveRangeStart = -1;
    int64_t saveRangeLength = -1;
    int32_t feedId = -1;
    int32_t abr = -1;
    uint8_t skipSC = 0;
    std::string runtimeText;
    int32_t up_seed = 0;

private:
    void copyCarried(const MDLTaskConfig& other);

    mutable std::mutex mMutex; // guards urls; never copied
};

// 0 for no configuration; the largest int64 for an open end (-1, 0 or the
// largest int64); else endOff - off + 1, 0 when endOff is positive and below off.
int64_t getRequestSize(const MDLTaskConfig* config);
int64_t getRequestSize(int64_t off, int64_t endOff);
// "fileKey-off-endOff".
std::string TaskID(const MDLTaskConfig& config);
// customHeaders (when longer than 4 bytes), then every request header but a
// "Cookie" when skipCookie is not 0, then "X-ReqType"; the lines added also go
// into customHeaderMap (a name already there keeps its value).
std::string combineHeaders(const std::string& customHeaders, MDLHeaderMap& customHeaderMap,
                           const MDLHeaderMap& requestHeaderMap, const std::string& reqType, int32_t skipCookie);

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
