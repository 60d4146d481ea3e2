/*
 * Fills in a download task's settings from JSON text, from the query of a task URL and from
 * request header lines, and writes settings back as JSON. The sources share fields such as tag and
 * requestType, where a value given in a later call replaces the earlier one, while URLs are
 * appended. parseQuery ends by building taskKey from fileKey, off, endOff and taskId, so the
 * offsets have to be set before it runs. Only the URL list is guarded by mMutex; the other fields
 * need a single thread or locking by the caller.
 */
#include "loader/core/MDLTaskConfig.h"

#include <json/json.h>

extern "C" {
#include <libavutil/mem.h>
}

#include <cctype>
#include <climits>
#include <cstring>
#include <limits>

#include "loader/core/MDLConfigCenter.h"
#include "loader/core/MDLIdentifier.h"
#include "loader/core/MDLLogBase.h"
#include "loader/core/MDLSingletonsHolder.h"
#include "loader/core/MDLUrlUtils.h"
#include "network/libyqn/libutil/YQNUrlUtils.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

namespace {

constexpr size_t kMaxHeaderLine = 1023;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A decimal number the usual way: leading white space, a sign, leading
// digits; 0 without digits; saturated at the int64 limits.
int64_t decimal64(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    uint64_t value = 0;
    const uint64_t limit = negative ? static_cast<uint64_t>(INT64_MAX) + 1 : static_cast<uint64_t>(INT64_MAX);
    for (; i < text.size() && isDigit(text[i]); ++i) {
        const unsigned digit = static_cast<unsigned>(text[i] - '0');
        // The test runs before the multiplication, so value does not wrap: 922337203685477580
        // followed by 7 still fits the positive limit, followed by 8 it becomes the limit, and
        // further digits keep it there.
        value = value > (limit - digit) / 10 ? limit : value * 10 + digit;
    }
    // Casting the limit 2^63 to int64 and negating it would overflow, so INT64_MIN is returned
    // directly.
    if (negative) return value == limit ? INT64_MIN : -static_cast<int64_t>(value);
    return static_cast<int64_t>(value);
}

int32_t decimal32(const std::string& text) {
    // Clamps instead of truncating: 3000000000 gives 2147483647, not a negative number.
    const int64_t value = decimal64(text);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

// Leading digits as an unsigned number, saturated; 0 without digits.
uint64_t unsignedDecimal(const std::string& text) {
    // White space and signs are not skipped here, unlike in decimal64, so -5 and a number behind a
    // blank both give 0.
    uint64_t value = 0;
    for (size_t i = 0; i < text.size() && isDigit(text[i]); ++i) {
        const unsigned digit = static_cast<unsigned>(text[i] - '0');
        value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
    }
    return value;
}

std::string urlDecode(const std::string& text) {
    // The decoder's buffer belongs to the caller: it is copied and released with av_free, and a
    // null result becomes an empty string.
    char* decoded = yqn_ff_urldecode(text.c_str());
    if (!decoded) return std::string();
    std::string result(decoded);
    av_free(decoded);
    return result;
}

// The first match of "\bbtag=([0-9a-fA-F]+)\b" read as hexadecimal. False
// without a match or for a value beyond 64 bits.
bool findBtag(const std::string& url, uint64_t& out) {
    static const char kKey[] = "btag=";
    const size_t keyLength = sizeof(kKey) - 1;
    // A hit inside a longer word, as in xbtag=1f or btag=1fg, is passed over and the search goes
    // on behind it; btag=1f gives 31.
    for (size_t at = url.find(kKey); at != std::string::npos; at = url.find(kKey, at + 1)) {
        if (at > 0 && isWordChar(url[at - 1])) continue;
        size_t end = at + keyLength;
        while (end < url.size() && hexDigit(url[end]) >= 0) ++end;
        if (end == at + keyLength) continue;
        if (end < url.size() && isWordChar(url[end])) continue;
        uint64_t value = 0;
        for (size_t i = at + keyLength; i < end; ++i) {
            // A bit among the top four would be shifted out by the next digit; leading zeros do
            // not count against the 64 bits.
            if (value >> 60) return false; // does not fit
            value = value << 4 | static_cast<uint64_t>(hexDigit(url[i]));
        }
        out = value;
        return true;
    }
    return false;
}

bool equalsIgnoreCase(const std::string& a, const char* b) {
    const size_t length = std::strlen(b);
    if (a.size() != length) return false;
    for (size_t i = 0; i < length; ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// The lines of "h": cut at CR and LF; each line at its first ":" or blank.
void fillHeaderMap(const std::string& text, MDLHeaderMap& map) {
    map.clear();
    size_t start = 0;
    // A CR LF pair yields an empty line between the two, which the cut test drops. The value
    // starts right behind the cut, so "A: b" is stored under A as a blank followed by b; a line
    // with no name or no value is dropped.
    while (start <= text.size()) {
        size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        const size_t cut = line.find_first_of(": ");
        if (cut != std::string::npos && cut > 0 && cut + 1 < line.size()) {
            map.emplace(line.substr(0, cut), line.substr(cut + 1)); // the first occurrence wins
        }
        start = end + 1;
    }
}

const Json::Value* member(const Json::Value& object, const char* name) {
    // This lookup returns null for a missing member and does not insert it, as operator[] on a
    // non-const value would.
    return object.find(name, name + std::strlen(name));
}

void readInt(const Json::Value& object, const char* name, int32_t& field) {
    const Json::Value* value = member(object, name);
    // A missing member, a string such as "5" or a number beyond 32 bits leaves the field as it
    // was.
    if (value && value->isInt()) field = value->asInt();
}

void readUnsigned(const Json::Value& object, const char* name, int64_t& field) {
    const Json::Value* value = member(object, name);
    // Negative numbers are refused, but values above INT64_MAX wrap: 18446744073709551615 is
    // stored as -1, and encodeConfig writes it back as the same unsigned number unless a cap
    // applies.
    if (value && value->isUInt64()) field = static_cast<int64_t>(value->asUInt64());
}

void readString(const Json::Value& object, const char* name, std::string& field) {
    const Json::Value* value = member(object, name);
    if (value && value->isString()) field = value->asString();
}

std::string hex(uint64_t value) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    // Testing at the end gives 0 its single digit; 31 gives 1f.
    do {
        text.insert(text.begin(), kDigits[value & 15]);
        value >>= 4;
    } while (value);
    return text;
}

} // namespace

MDLTaskConfig::MDLTaskConfig(const std::string& json) { parse(json); }

MDLTaskConfig::MDLTaskConfig(const MDLTaskConfig& other) { copyCarried(other); }

MDLTaskConfig& MDLTaskConfig::operator=(const MDLTaskConfig& other) {
    if (this != &other) copyCarried(other);
    return *this;
}

// Members not listed here, among them stag, gid, dataFilter and the two header maps, are not
// carried: a copy-constructed config has their defaults and an assigned one keeps its own. Apart
// from urls the fields are copied without a lock, so no other thread may write either config
// meanwhile.
void MDLTaskConfig::copyCarried(const MDLTaskConfig& other) {
    // The other config's lock is taken and released inside getUrls before this one's is taken, so
    // two configs assigned to each other cannot deadlock.
    std::vector<std::string> otherUrls = other.getUrls();
    {
        std::lock_guard<std::mutex> lock(mMutex);
        urls.swap(otherUrls);
    }
    requestType = other.requestType;
    requestPriority = other.requestPriority;
    reserved = other.reserved;
    off = other.off;
    endOff = other.endOff;
    rawKey = other.rawKey;
    fileKey = other.fileKey;
    extraInfo = other.extraInfo;
    customHeaders = other.customHeaders;
    cacheSize = other.cacheSize;
    filePath = other.filePath;
    priorityLevel = other.priorityLevel;
    provider = other.provider;
    auth = other.auth;
    encryptVersion = other.encryptVersion;
    ue = other.ue;
    traceId = other.traceId;
    srcType = other.srcType;
    mediaFmt = other.mediaFmt;
    forbidP2p = other.forbidP2p;
    isLive = other.isLive;
    ips = other.ips;
    tag = other.tag;
    btag = other.btag;
    allowFapi = other.allowFapi;
    firstRangeSize = other.firstRangeSize;
    vmFileSize = other.vmFileSize;
    sid = other.sid;
    speedTestInterval = other.speedTestInterval;
    readSource = other.readSource;
    taskKey = other.taskKey;
    ifType = other.ifType;
    taskId = other.taskId;
    centerPlayOption = other.centerPlayOption;
    headerSize = other.headerSize;
    timestamp = other.timestamp;
    logId = other.logId;
    runtimeValue64 = other.runtimeValue64;
    preloadSize = other.preloadSize;
    preloadDurationMilli = other.preloadDurationMilli;
    nd = other.nd;
    runtimeText = other.runtimeText;
    up_seed = other.up_seed;
}

// Several optional fields are left out when empty or zero. The text does not carry everything:
// parse reads customHeaders and auth, which are not written here, and does not read back traceId
// or btag.
std::string MDLTaskConfig::encodeConfig(int64_t maxEndOff) const {
    Json::Value root(Json::objectValue);
    root["requestType"] = requestType;
    root["requestPriority"] = requestPriority;
    root["off"] = Json::UInt64(static_cast<uint64_t>(off));
    // Compared as unsigned, an endOff of -1 is the largest value, so a maxEndOff of 1000 replaces
    // it; an endOff of 500 stays, and so does 0, which no cap is below.
    const bool capped = maxEndOff > 0 && static_cast<uint64_t>(maxEndOff) < static_cast<uint64_t>(endOff);
    root["endOff"] = Json::UInt64(static_cast<uint64_t>(capped ? maxEndOff : endOff));
    root["rawKey"] = rawKey;
    root["fileKey"] = fileKey;
    if (!extraInfo.empty()) root["extraInfo"] = extraInfo;
    if (cacheSize != 0) root["cacheSize"] = Json::UInt64(static_cast<uint64_t>(cacheSize));
    if (!filePath.empty()) root["filePath"] = filePath;
    if (provider > 0) root["provider"] = provider;
    root["encryptVersion"] = encryptVersion;
    const std::vector<std::string> urlList = getUrls();
    if (!urlList.empty()) {
        Json::Value& array = root["urls"] = Json::Value(Json::arrayValue);
        for (const std::string& url : urlList) array.append(url);
    }
    if (!dataFilter.empty()) {
        Json::Value& array = root["dataFilter"] = Json::Value(Json::arrayValue);
        for (int32_t id : dataFilter) array.append(id);
    }
    if (!traceId.empty()) root["traceId"] = traceId;
    root["srcType"] = srcType;
    root["mediaFmt"] = mediaFmt;
    if (forbidP2p > 0) root["forbidP2p"] = forbidP2p;
    if (!ips.empty()) root["ips"] = ips;
    if (!tag.empty()) root["tag"] = tag;
    if (!stag.empty()) root["stag"] = stag;
    if (btag != 0) root["btag"] = hex(btag);
    if (allowFapi > 0) root["allowFapi"] = allowFapi;
    if (firstRangeSize != 0) root["firstRangeSize"] = Json::UInt64(firstRangeSize);
    if (vmFileSize != 0) root["vmFileSize"] = Json::UInt64(vmFileSize);
    if (!sid.empty()) root["sid"] = sid;
    root["readSource"] = readSource;
    root["ifType"] = ifType;
    root["up_seed"] = up_seed;
    return mdlCompactJson(root);
}

void MDLTaskConfig::parse(const std::string& text) {
    Json::Value root;
    // Text that is not a JSON object leaves the config untouched.
    if (!mdlParseJson(text, root) || !root.isObject()) return;
    readInt(root, "requestType", requestType);
    readInt(root, "requestPriority", requestPriority);
    readInt(root, "priorityLevel", priorityLevel);
    readInt(root, "provider", provider);
    readInt(root, "encryptVersion", encryptVersion);
    readUnsigned(root, "off", off);
    readUnsigned(root, "endOff", endOff);
    readUnsigned(root, "cacheSize", cacheSize);
    readString(root, "rawKey", rawKey);
    readString(root, "fileKey", fileKey);
    readString(root, "extraInfo", extraInfo);
    readString(root, "customHeaders", customHeaders);
    readString(root, "filePath", filePath);
    readString(root, "auth", auth);
    // One URL may come as a plain string, several as an array; elements that are not strings are
    // passed over, and new URLs go behind those already held.
    if (const Json::Value* list = member(root, "urls")) {
        if (list->isString()) {
            appendUrl(list->asString());
        } else if (list->isArray()) {
            for (const Json::Value& url : *list) {
                if (url.isString()) appendUrl(url.asString());
            }
        }
    }
    if (const Json::Value* filters = member(root, "dataFilter")) {
        if (filters->isInt()) {
            dataFilter.push_back(filters->asInt());
        } else if (filters->isArray()) {
            for (const Json::Value& id : *filters) {
                if (id.isInt()) dataFilter.push_back(id.asInt());
            }
        }
    }
}

void MDLTaskConfig::parseQuery(const std::string& url, const MDLConfigCenter* config) {
    if (url.empty()) return;
    const std::string text = url;
    if (!config) config = MDLSingletonsHolder::getInstance()->getConfigCenter();

    if (config->tmp_not_use_quic_for_first_feed.get() > 0 || config->tmp_transmit_feedid_for_quiche.get() == 1) {
        static const char kPrefix[] = "mdl://id";
        const size_t at = text.find(kPrefix);
        if (at != std::string::npos) {
            const size_t start = at + sizeof(kPrefix) - 1;
            const size_t slash = text.find('/', start);
            const std::string digits =
                text.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
            // A number beyond 32 bits leaves the feed id as it is.
            if (!digits.empty() && isAllDigits(digits) && digits.size() <= 10 &&
                unsignedDecimal(digits) <= static_cast<uint64_t>(INT32_MAX)) {
                feedId = static_cast<int32_t>(unsignedDecimal(digits));
            }
        }
    }

    const size_t question = text.find('?');
    // With fewer than two characters behind the question mark there is no query to read, and
    // taskId and taskKey are left as they are too.
    if (question == std::string::npos || text.size() - question <= 2) return;

    std::string fileId, bitrate, pcrc;
    bool haveFileId = false, haveBitrate = false, havePcrc = false;
    bool originalEncoding = false;
    size_t start = question + 1;
    while (start <= text.size()) {
        size_t end = text.find('&', start);
        if (end == std::string::npos) end = text.size();
        const std::string piece = text.substr(start, end - start);
        start = end + 1;
        const size_t equals = piece.find('=');
        // An empty name or value is ignored, so k= does not clear fileKey. The cut is at the first
        // equals sign: k=a=b gives the value a=b.
        if (equals == std::string::npos || equals == 0 || equals + 1 == piece.size()) continue;
        const std::string name = piece.substr(0, equals);
        const std::string value = piece.substr(equals + 1);

        if (name == "rk") {
            rawKey = urlDecode(value);
        } else if (name == "k") {
            fileKey = urlDecode(value);
        } else if (name == "s") {
            cacheSize = static_cast<int64_t>(unsignedDecimal(value));
        } else if (name == "l") {
            priorityLevel = decimal32(value);
        } else if (name == "p") {
            filePath = urlDecode(value);
        } else if (name == "pv") {
            provider = decimal32(value);
        } else if (name == "fileId") {
            fileId = value;
            haveFileId = true;
        } else if (name == "bitrate") {
            bitrate = value;
            haveBitrate = true;
        } else if (name == "pcrc") {
            pcrc = value;
            havePcrc = true;
        } else if (name == "gid") {
            gid = value;
        } else if (name == "ue") {
            ue = decimal32(value);
        } else if (name == "h") {
            customHeaders = urlDecode(value);
            fillHeaderMap(customHeaders, customHeaderMap);
        } else if (name == "ah") {
            auth = value;
        } else if (name == "ft") {
            requestType = decimal32(value);
        } else if (name == "tag") {
            tag = urlDecode(value);
        } else if (name == "stag") {
            stag = urlDecode(value);
        } else if (name == "play_index_gap") {
            playIndexGap = decimal32(value);
        } else if (name == "preload_task_priority") {
            preloadTaskPriority = decimal32(value);
        } else if (name == "preload_task_importance") {
            preloadTaskImportance = decimal32(value);
        } else if (name == "use_ori_en") {
            // This affects only the u parameters behind it in the query, since each URL is stored
            // as soon as it is met.
            if (decimal32(value) == 1) originalEncoding = true;
        } else if (name.size() >= 2 && name[0] == 'u' && isDigit(name[1])) {
            // Names that start with u and a digit land here. Their order in the query decides the
            // order of the list, not the digit.
            const std::string decoded = urlDecode(value);
            // Decoded once, as it was encoded once where it was embedded; its own
            // escapes and reserved characters go to its server as they are.
            const std::string stored = originalEncoding ? decoded : requestUrlOf(decoded);
            // Only the URL that opens the list can set btag and up_seed; if parse has already
            // added one, none from this query does.
            bool first;
            {
                std::lock_guard<std::mutex> lock(mMutex);
                first = urls.empty();
            }
            appendUrl(stored);
            uint64_t tagValue = 0;
            if (first && !stored.empty() && findBtag(stored, tagValue)) {
                btag = tagValue;
                // Takes bits 30 to 32 of the tag: btag=140000000 is hexadecimal for 2^32 + 2^30,
                // which shifted by 30 gives 5, so up_seed is 5.
                up_seed = static_cast<int32_t>((tagValue >> 30) & 7);
            }
        } else if (name == "ev") {
            encryptVersion = static_cast<int32_t>(unsignedDecimal(value));
        } else if (name == "nd") {
            nd = decimal32(value) == 1 ? 1 : 0;
        } else if (name == "header_size") {
            headerSize = decimal32(value);
        } else if (name == "timestamp") {
            timestamp = decimal64(value);
        } else if (name == "preload_duration_milli") {
            preloadDurationMilli = decimal32(value);
        } else if (name == "ru") {
            ru = decimal32(value);
        } else if (name == "notify_engine") {
            notifyEngine = decimal32(value) == 1 ? 1 : 0;
        } else if (name == "retry_err_cnt") {
            retryErrCnt = decimal32(value);
        }
    }

    const std::vector<std::string> urlList = getUrls();
    if (!urlList.empty()) {
        const std::string& firstUrl = urlList.front();
        if (config->tmp_tuning_str_match.get() != 0) {
            // With this setting the marker includes its ampersand, so a URL whose only bt stands
            // right behind the question mark, as in ?bt=5, gives 0.
            bt = firstUrl.find("&bt=") == std::string::npos ? 0 : decimal32(parseStringQueryValue(firstUrl.c_str(), "&bt="));
        } else {
            bt = getBtFromQuery(firstUrl);
        }
    }

    // The three values are joined undecoded and in this fixed order, whatever their order in the
    // query: bitrate 800 and pcrc ab give bitrate=800&pcrc=ab. With none of them extraInfo stays
    // as it was.
    std::string extra;
    if (haveFileId) extra += "fileId=" + fileId;
    if (haveBitrate) extra += (extra.empty() ? "bitrate=" : "&bitrate=") + bitrate;
    if (havePcrc) extra += (extra.empty() ? "pcrc=" : "&pcrc=") + pcrc;
    if (!extra.empty()) extraInfo = extra;

    // An id set earlier is kept, so a second call does not draw a new one. With fileKey abc, off
    // 0, endOff 99 and id 7 the key is abc_0_99_7.
    if (taskId == 0) taskId = getGlobalTid();
    taskKey = fileKey + "_" + std::to_string(off) + "_" + std::to_string(endOff) + "_" + std::to_string(taskId);
}

void MDLTaskConfig::parseHeader(const std::string& headers) {
    if (headers.empty()) return;
    auto handleLine = [this](const std::string& line) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) return;
        const std::string name = line.substr(0, colon);
        size_t valueStart = colon + 1;
        while (valueStart < line.size() && std::strchr(" \t\r\n\v\f", line[valueStart])) ++valueStart;
        const std::string value = line.substr(valueStart);

        // Header names match in any letter case. For a repeated header this map keeps the first
        // value, while the fields set below take the last usable one.
        if (!equalsIgnoreCase(name, "Range") && !equalsIgnoreCase(name, "Connection") &&
            !equalsIgnoreCase(name, "Host")) {
            requestHeaderMap.emplace(name, value); // the first value stays
        }
        // An empty value leaves the fields below as they are, except that X-Zv-Format then sets
        // mediaFmt to 0.
        const bool given = !value.empty();
        if (equalsIgnoreCase(name, "X-Zv-Traceid")) {
            if (given) traceId = value;
        } else if (equalsIgnoreCase(name, "X-Zv-GroupId")) {
            if (given) gid = value;
        } else if (equalsIgnoreCase(name, "X-Zv-Type")) {
            if (given) srcType = decimal32(value);
        } else if (equalsIgnoreCase(name, "X-Zv-CDN")) {
            if (given) forbidP2p = decimal32(value);
        } else if (equalsIgnoreCase(name, "X-Given-IPs")) {
            if (given) ips = value;
        } else if (equalsIgnoreCase(name, "X-Zv-Tag")) {
            if (given) tag = value;
        } else if (equalsIgnoreCase(name, "X-Zv-SubTag")) {
            if (given) stag = value;
        } else if (equalsIgnoreCase(name, "X-Zv-Fapi")) {
            if (given) allowFapi = decimal32(value);
        } else if (equalsIgnoreCase(name, "X-PCDN-FRange-Size")) {
            if (given) firstRangeSize = unsignedDecimal(value);
        } else if (equalsIgnoreCase(name, "X-VideoModel-FSize")) {
            if (given) vmFileSize = unsignedDecimal(value);
        } else if (equalsIgnoreCase(name, "X-Zv-SessionId")) {
            if (given) sid = value;
        } else if (equalsIgnoreCase(name, "X-SpeedTest-TimeInternal")) {
            if (given) speedTestInterval = static_cast<int32_t>(unsignedDecimal(value));
        } else if (equalsIgnoreCase(name, "X-MDL-ReadSource")) {
            if (value == "cache") {
                readSource = 0;
            } else if (value == "cache_net") {
                readSource = 1;
            }
        } else if (equalsIgnoreCase(name, "Stream-Type")) {
            if (value == "live") isLive = 1;
        } else if (equalsIgnoreCase(name, "X-Zv-Format")) {
            mediaFmt = decimal32(value);
            // The value 20 is not stored but turned into three settings. Later lines can still
            // change them: an X-Zv-CDN line behind this one replaces forbidP2p.
            if (mediaFmt == 20) {
                mediaFmt = -1;
                forbidP2p = 1;
                requestType = 3;
            }
        } else if (equalsIgnoreCase(name, "Engine-ID")) {
            if (given) engineId = value;
        } else if (equalsIgnoreCase(name, "X-MDL-CheckResourceEndOffset")) {
            if (given) checkResourceEndOffset = static_cast<int64_t>(unsignedDecimal(value));
        } else if (equalsIgnoreCase(name, "X-MDL-MinRangeSize")) {
            if (given) minRangeSize = decimal64(value);
        } else if (equalsIgnoreCase(name, "X-MDL-DiskBlockSize")) {
            if (given) diskBlockSize = decimal32(value);
        } else if (equalsIgnoreCase(name, "X-Zv-ABR")) {
            if (given) abr = decimal32(value);
        } else if (equalsIgnoreCase(name, "X-Zv-Skip-SC")) {
            if (given) skipSC = decimal32(value) == 1 ? 1 : 0;
        }
    };

    std::string line;
    // Lines end at LF, and one CR before it is removed. Longer lines are cut: of 1030 bytes the
    // first 1023 are handled, the next is dropped and the last 6 are handled as a line of their
    // own. When exactly 1023 bytes are followed by CR LF, the dropped byte is the CR and the LF
    // closes an empty line, which has no effect.
    for (char c : headers) {
        if (c == '\n') {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            handleLine(line);
            line.clear();
        } else if (line.size() == kMaxHeaderLine) {
            handleLine(line); // a full line: this byte is dropped
            line.clear();
        } else {
            line += c;
        }
    }
    if (!line.empty()) handleLine(line);
}

bool MDLTaskConfig::isValid() const {
    if (rawKey.empty() || fileKey.empty()) return false;
    bool haveUrls;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        haveUrls = !urls.empty();
    }
    if (!haveUrls && provider == 0) return false;
    // Unsigned arithmetic makes 0 and -1 open ends for a non-negative off, as 0 - 1 wraps to the
    // largest value. Otherwise endOff has to be above off: 0 to 1 passes, 100 to 100 fails.
    return static_cast<uint64_t>(endOff) - 1 >= static_cast<uint64_t>(off);
}

// Compares the exact text. With duplicates, which appendUrl allows, the first index is returned;
// an unknown URL gives -1.
int32_t MDLTaskConfig::urlIndex(const std::string& url) const {
    std::lock_guard<std::mutex> lock(mMutex);
    for (size_t i = 0; i < urls.size(); ++i) {
        if (urls[i] == url) return static_cast<int32_t>(i);
    }
    return -1;
}

void MDLTaskConfig::appendUrl(const std::string& url) {
    if (url.empty()) return;
    std::lock_guard<std::mutex> lock(mMutex);
    urls.push_back(url);
}

// Returns a copy, so that callers can walk the list without holding the lock while another thread
// appends.
std::vector<std::string> MDLTaskConfig::getUrls() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return urls;
}

// True for empty text as well, so a caller that needs a number has to test for that first, as
// parseQuery does.
bool MDLTaskConfig::isAllDigits(const std::string& text) {
    for (char c : text) {
        if (!isDigit(c)) return false;
    }
    return true;
}

int64_t getRequestSize(const MDLTaskConfig* config) {
    return config ? getRequestSize(config->off, config->endOff) : 0;
}

int64_t getRequestSize(int64_t off, int64_t endOff) {
    // The end is inclusive: 0 to 99 gives 100. An endOff of -1, 0 or INT64_MAX counts as an open
    // end and gives INT64_MAX; 100 to 50 gives 0.
    if (endOff == -1 || endOff == 0 || endOff == INT64_MAX) return INT64_MAX;
    if (endOff > 0 && endOff < off) return 0;
    // Wrapping arithmetic: no overflow for any pair.
    return static_cast<int64_t>(static_cast<uint64_t>(endOff) - static_cast<uint64_t>(off) + 1);
}

// Names the file and the range only, as in abc-0-99, so two tasks for the same range get the same
// text, unlike taskKey, which also holds taskId.
std::string TaskID(const MDLTaskConfig& config) {
    return config.fileKey + "-" + std::to_string(config.off) + "-" + std::to_string(config.endOff);
}

std::string combineHeaders(const std::string& customHeaders, MDLHeaderMap& customHeaderMap,
                           const MDLHeaderMap& requestHeaderMap, const std::string& reqType, int32_t skipCookie) {
    std::string out;
    // Text of four characters or fewer is ignored. Nothing is put between it and the lines that
    // follow, so it has to end with its own line break.
    if (customHeaders.size() > 4) out = customHeaders;
    for (const auto& entry : requestHeaderMap) {
        if (skipCookie != 0 && entry.first == "Cookie") continue;
        out += entry.first + ": " + entry.second + "\r\n";
        // An entry the map already has is kept, so custom headers win there, while the text
        // receives the line in either case.
        customHeaderMap.emplace(entry.first, entry.second);
    }
    out += "X-ReqType: " + reqType + "\r\n";
    customHeaderMap.emplace("X-ReqType", reqType);
    return out;
}

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
