/*
 * Receives connection errors, socket details and timeouts from the transport, reduces each to a
 * host and an address, and passes it to the DNS filter. The same filter then answers questions
 * about address lists, hosts and node scores. Reports and list filtering are skipped while the
 * network manager's figures show a weak network, so that bad signal is not blamed on an address.
 */
#include "loader/download/net/MDLNetScheduler.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include "loader/core/MDLLog.h"
#include "loader/download/net/MDLNetWorkManager.h"
#include "network/libyqn/libnetwork/YQNHttpParser.h"
#include "network/libyqn/libnetwork/YQNURL.h"

extern "C" {
#include <libavutil/error.h>
}

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

using mediakit::yqn::YQNHttpContext;

namespace {

// The returned pointer belongs to the context and must not outlive it. Null means that neither
// field names a host.
const char* contextHost(YQNHttpContext* ctx) {
    if (ctx->peer_host && *ctx->peer_host) return ctx->peer_host;
    return ctx->answering_host.empty() ? nullptr : ctx->answering_host.c_str();
}

} // namespace

MDLNetHttpListener::~MDLNetHttpListener() = default;

MDLNetScheduler::MDLNetScheduler() : mConfig(std::make_shared<MDLNetSchedulerConfig>()) {
    mFilter.reset(new MDLDNSFilterImpl(mConfig));
}

MDLNetScheduler::~MDLNetScheduler() = default;

// Assigns into the existing object rather than replacing the pointer, because the filter was
// constructed with that same shared object.
void MDLNetScheduler::setConfig(MDLNetSchedulerConfig& config) { *mConfig = config; }

void MDLNetScheduler::setInt64Value(int key, long long value) {
    // The manager is borrowed, not owned. Until it is set, needSkipByNetStatus returns false and
    // nothing is skipped.
    if (key == 0) mManager = reinterpret_cast<MDLNetWorkManager*>(static_cast<intptr_t>(value));
}

// With strengthLimit 3, a value of 2 skips and 3 does not; 0 or 10 lies outside 1 to 9 and is
// ignored. The second figure is then checked against netScore.
bool MDLNetScheduler::needSkipByNetStatus() {
    if (!mManager || (mConfig->strengthLimit <= 0 && mConfig->netScore <= 0)) return false;
    const int v = mManager->getIntValue(5);
    if (v > 0 && v <= 9 && v < mConfig->strengthLimit) return true;
    const int w = mManager->getIntValue(4);
    return w > 0 && w < mConfig->netScore;
}

void MDLNetScheduler::onError(YQNHttpContext* ctx, ErrorType type, int code, const char* extra) {
    if (!ctx || needSkipByNetStatus()) return;
    char text[128] = {0};
    av_strerror(code, text, sizeof(text));
    mdl_tracer_v2(this, "avmdl", "notag", "err code:%d, info:%s, extra:%s", code, text, extra ? extra : "");
    mdl_tracer_v2(this, "avmdl", "notag", "err ip:%s", ctx->peer_ip ? ctx->peer_ip : "");
    std::string address = ctx->peer_ip ? ctx->peer_ip : "";
    // Without a peer address the first entry of extra stands in: "a,b" gives a.
    if (address.empty() && extra) {
        address = extra;
        const size_t comma = address.find(',');
        if (comma != std::string::npos) address.resize(comma);
    }
    const char* host = contextHost(ctx);
    if (!host || !*host) {
        mdl_tracer_v2(this, "avmdl", "notag", "empty connect host info");
        return;
    }
    // Request errors count unless the HTTP status is 403. Open errors count for codes -59990 to
    // -59986, or for every code when blockAllNet is set. Other types are only logged.
    bool counts = false;
    if (type == kRequest) {
        counts = ctx->http_code != 403;
    } else if (type == kOpen) {
        counts = mConfig->blockAllNet != 0 || (code >= -59990 && code <= -59986);
    }
    if (counts) onNetError(code, address.c_str(), host);
}

void MDLNetScheduler::onSocketInfo(YQNHttpContext* ctx) {
    if (!ctx || !ctx->connection || !ctx->peer_ip || !*ctx->peer_ip) return;
    const char* host = contextHost(ctx);
    if (!host || !*host || needSkipByNetStatus()) return;
    MDLSocketOpt opt;
    opt.fd = yqn_url_get_file_handle(ctx->connection);
    socklen_t len = sizeof(opt.info);
    // A negative descriptor skips the query, but the filter is still told about the host and
    // address.
    if (opt.fd >= 0) getsockopt(opt.fd, IPPROTO_TCP, TCP_INFO, &opt.info, &len);
    mFilter->onSocketInfo(host, ctx->peer_ip, opt);
}

void MDLNetScheduler::onTimeout(YQNHttpContext* ctx, int, StopWaitingReason reason) {
    if (!ctx || needSkipByNetStatus()) return;
    if (!ctx->peer_ip || !*ctx->peer_ip) {
        mdl_tracer_v2(this, "avmdl", "notag", "err ip is null");
        return;
    }
    const char* host = contextHost(ctx);
    if (!host || !*host) {
        mdl_tracer_v2(this, "avmdl", "notag", "empty connect host info");
        return;
    }
    mFilter->onTimeout(host, ctx->peer_ip, static_cast<int>(reason));
}

void MDLNetScheduler::onNetError(int code, const char* ip, const char* host) {
    if (!ip || !host) return;
    mdl_tracer_v2(this, "avmdl", "notag", "receive net error:%d code:%s info:%s", code, ip, host);
    mFilter->onError(host, ip, code);
}

int MDLNetScheduler::filterIpList(const char* host, const char* ipList, std::string& out, int reqKind) {
    // Here -1 means no filtering took place and out is untouched, so the caller should go on with
    // its own list.
    if (!ipList || !*ipList || needSkipByNetStatus()) return -1;
    return mFilter->filterIpList(host, ipList, out, reqKind);
}

bool MDLNetScheduler::isHostAvailable(const char* host) {
    if (!host || !*host) return false;
    return mFilter->isHostAvailable(host);
}

void MDLNetScheduler::getBlockIpInfo(const char* host, std::map<std::string, std::string>& info) {
    if (!host || !*host) return;
    mFilter->getBlockIpInfo(host, info);
}

double MDLNetScheduler::updateCDNNodeScore(const SpeedRecordItem& item) {
    // Scoring is off unless funcType is positive; -1.0 then tells the caller that no score was
    // computed.
    if (mConfig->funcType <= 0) return -1.0;
    return mFilter->updateCDNNodeScore(item);
}

int MDLNetScheduler::getMDLIPListSortInfo(const std::string& ipList, const std::string& url, MDLIPListSortInfo& info) {
    return mFilter->getMDLIPListSortInfo(ipList, url, info);
}

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
