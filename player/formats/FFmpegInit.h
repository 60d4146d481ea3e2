#pragma once

// The process's one-time FFmpeg set-up and the small callback layer around
// it: the stored resolver and network-event callbacks with their
// forwarders, the callback table of the live-stream I/O module, the
// per-thread route of FFmpeg's log lines into the player's log, and the
// bridge through which code on the FFmpeg side asks the media data loader
// for cache information.
//
// Replaced tables (the live-stream table, the loader record) are published
// as immutable records by atomic pointer swap; a replaced record stays
// valid until exit, so a reader never sees a half-written one.

#include <cstdarg>
#include <cstdint>

#include "platform/ffext/FFExtensions.h"

namespace com {
namespace xq {
namespace zvm {
namespace ffmpeg {

using zvplatform::ffext::DnsFreeFn;
using zvplatform::ffext::DnsResultFn;
using zvplatform::ffext::DnsStartFn;
using zvplatform::ffext::IoReadFn;
using zvplatform::ffext::NetworkInfoFn;
using zvplatform::ffext::SaveIpFn;
using zvplatform::ffext::SocketLogFn;
using zvplatform::ffext::ZvMdlInfoContext;

// The first call of the process, under a process-wide mutex, stores the
// resolver and network-event callbacks and hands them to the FFmpeg
// extension layer; later callers wait for it and change nothing, whatever
// they pass. ff_unload undoes nothing.
void ff_onload(DnsStartFn dnsStart, DnsResultFn dnsResult, DnsFreeFn dnsFree, SaveIpFn saveIp,
               SocketLogFn socketLog, IoReadFn ioRead, NetworkInfoFn networkInfo);
void ff_unload();
// Whether ff_onload has run its set-up.
bool ff_inited();

// Calls that FFmpeg 5.1 no longer has: nothing to do.
void av_register_all();
void avfilter_register_all();
int av_lockmgr_register(int (*cb)(void** mutex, int op));

// FFmpeg's lock-manager operations: 0 create (a new default mutex into
// *mutex; a failing init is freed and its negated error returned), 1 lock,
// 2 unlock (the negated pthread result), 3 destroy (and free; *mutex
// becomes null), any other operation 1.
int lockmgr(void** mutex, int op);

// Forwarders to the stored callbacks; without one: nothing, null (also
// when no free function is stored), -1, nothing.
void ff_info_callback(long opaque, int kind, int64_t value, const char* text);
void* ffp_dns_start(long opaque, const char* hostname, int flags);
int ffp_dns_result(void* handle, char* buffer, int size);
void ffp_dns_free(void* handle);

// The live-stream I/O module's callback table, handed over by address as
// the open option "cbptr".
using VesnixSaveIpFn = void (*)(uint64_t opaque, const char* ip, int);
using VesnixSocketLogFn = void (*)(uint64_t opaque, int, int);
using VesnixIoReadFn = void (*)(uint64_t opaque, int, int);
using VesnixNetworkInfoFn = void (*)(uint64_t opaque, int kind, int64_t value, const char* text);
constexpr uint64_t kVesnixVersion = 20201231;
struct VesnixCallback {
    uint64_t reserved0;
    uint64_t version; // kVesnixVersion
    uint64_t reserved[3];
    VesnixSaveIpFn saveIp;
    VesnixSocketLogFn socketLog;
    VesnixIoReadFn ioRead;
    VesnixNetworkInfoFn networkInfo;
};
// Publishes a table with these callbacks (reserved words clear); a call
// with the callbacks already in force publishes nothing new.
void ff_vesnix_onload(VesnixSaveIpFn saveIp, VesnixSocketLogFn socketLog, VesnixIoReadFn ioRead,
                      VesnixNetworkInfoFn networkInfo);
// The table in force (never null: the callbacks are null before the first
// ff_vesnix_onload).
const VesnixCallback* ff_get_callback_ptr();

// Hands the loader bridge's table to the FFmpeg extension layer.
void ff_onload_mdl_info_context(const ZvMdlInfoContext* ctx);

// The CA bundle FFmpeg's TLS is given (its "ca_file" option, beside
// "tls_verify" 1), so that a direct https open trusts what the loader's
// verifier trusts: the file SSL_CERT_FILE names, else the system bundle.
const char* ff_trusted_ca_file();

// Installs ff_tls_callback as the calling thread's FFmpeg log sink, with
// level AV_LOG_ERROR.
void ff_tls_register();
// The per-thread sink: lines with a code, and lines of level AV_LOG_ERROR
// or more severe, go to the thread's AVOsWrapper (kind 1 for AV_LOG_ERROR
// and milder, 0 for more severe; the code converted to the player's),
// formatted as FFmpeg does and cut at 512 bytes. Other lines, and every
// line of a thread without a wrapper, are dropped.
void ff_tls_callback(void* avcl, int level, int code, const char* fmt, va_list args);

// The loader's record as the loader registers it (version 1).
constexpr int32_t kMDLInfoVersion = 1;
struct MDLInfoHandle {
    int32_t version;
    void* handle;
    int64_t (*callback)(void* handle, const char* fileKey, int code, int64_t value);
};
// The bridge's table {registerHandle, mdlInfoCallback}.
const ZvMdlInfoContext* getMDLInfoCallbackContext();
// Keeps a copy of a version-1 record; null and other versions are ignored.
void registerHandle(const void* record);
// Code 0 goes to the outside module's value query (key 4001) when one is
// installed; otherwise the registered record's callback answers; -1
// without one.
int64_t mdlInfoCallback(const char* fileKey, int code, int64_t value);

// The outside module's value query as the player installs it: true with
// *out set when a context is registered, false without one.
using SCValueQuery = bool (*)(const char* fileKey, int key, int64_t value, int64_t* out);
void setSCValueQuery(SCValueQuery query);

} // namespace ffmpeg
} // namespace zvm
} // namespace xq
} // namespace com
