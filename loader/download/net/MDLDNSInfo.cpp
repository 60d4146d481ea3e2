/*
 * Owns the four texts of a DNS answer as malloc-allocated copies, made by strdup and released by
 * free. An absent text is null, which the copying, clearing and validity checks rely on.
 */
#include "loader/download/net/MDLDNSInfo.h"

#include <json/json.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "loader/core/MDLLogBase.h"
#include "loader/download/net/MDLNetConfig.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

namespace {
char* dupOrNull(const char* text) { return text && *text ? strdup(text) : nullptr; }
} // namespace

// text must not point into the string held in the slot, which is freed before the copy is made.
void MDLDNSInfo::replace(char** slot, const char* text) {
    free(*slot);
    *slot = dupOrNull(text);
}

MDLDNSInfo::MDLDNSInfo(const char* host_, const char* ipList_, int64_t expireMs_, const char* netInfo_, int dnsType_,
                       int dvvr_)
    : host(dupOrNull(host_)), ipList(dupOrNull(ipList_)), netInfo(dupOrNull(netInfo_)), expireMs(expireMs_),
      dnsType(dnsType_), dvvr(dvvr_) {
    if (!netInfo) return;
    Json::Value root;
    if (!mdlParseJson(netInfo, root) || !root.isObject()) return;
    // The text belongs to root, which dies with the constructor, so it is copied.
    if (root["weight"].isString()) weight = dupOrNull(root["weight"].asCString());
    if (root["ttl"].isInt64()) ttl = root["ttl"].asInt64();
}

MDLDNSInfo::MDLDNSInfo(const MDLDNSInfo& other) { copyFrom(other); }

MDLDNSInfo& MDLDNSInfo::operator=(const MDLDNSInfo& other) {
    // On self-assignment, clear would free the very texts to be copied.
    if (this != &other) {
        clear();
        copyFrom(other);
    }
    return *this;
}

MDLDNSInfo::~MDLDNSInfo() { clear(); }

// Overwrites the pointers without freeing them, so the old texts must be released first.
void MDLDNSInfo::copyFrom(const MDLDNSInfo& o) {
    host = dupOrNull(o.host);
    ipList = dupOrNull(o.ipList);
    weight = dupOrNull(o.weight);
    netInfo = dupOrNull(o.netInfo);
    expireMs = o.expireMs;
    dnsType = o.dnsType;
    ttl = o.ttl;
    fromFile = o.fromFile;
    dvvr = o.dvvr;
}

void MDLDNSInfo::clear() {
    free(host);
    free(ipList);
    free(weight);
    free(netInfo);
    // Nulling the pointers makes a repeated clear harmless, since free accepts null.
    host = ipList = weight = netInfo = nullptr;
}

bool MDLDNSInfo::isValid() const { return host && ipList && netNowMs() < expireMs; }

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
