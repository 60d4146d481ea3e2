/*
 * Connects FFmpeg's extension hooks to callbacks supplied by the player and holds the tables those
 * hooks read. ff_onload performs the one-time registration and publishes its callbacks last; the
 * DNS and network forwarders then work from that record. Each table is published through an atomic
 * pointer: writers take a mutex, fill a complete record and store it with release order, while
 * readers load it with acquire order and take no lock. Replaced tables are kept, because a reader
 * may still be using one. TLS messages go another way, to the wrapper of the thread that logs
 * them.
 */
#include "player/formats/FFmpegInit.h"

#include "player/formats/MemProtocols.h"
#include "player/formats/avph/Avph.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include "core/zvm/AVOsWrapper.h"
#include "core/zvm/Thread2.h"
#include "platform/ffext/FFExtLog.h"
#include "player/formats/FFmpegConvert.h"
#include "player/formats/drevo/Drevo.h"

namespace com {
namespace xq {
namespace zvm {
namespace ffmpeg {

namespace {

// What the first ff_onload stored.
struct Stored {
    // The three DNS functions share one handle: dnsStart returns it, dnsResult and dnsFree receive
    // it. Members may be null, so a forwarder tests the one it is about to call.
    DnsStartFn dnsStart;
    DnsResultFn dnsResult;
    DnsFreeFn dnsFree;
    SaveIpFn saveIp;
    SocketLogFn socketLog;
    IoReadFn ioRead;
    NetworkInfoFn networkInfo;
};

std::mutex& globalMutex() {
    static std::mutex* mutex = new std::mutex; // outlives exit
    return *mutex;
}

std::atomic<const Stored*> gStored{nullptr};

const VesnixCallback kVesnixInitial{0, kVesnixVersion, {0, 0, 0}, nullptr, nullptr, nullptr, nullptr};
// Starts at a real table with null callbacks, so readers may follow the pointer without a null
// test but must still test the members.
std::atomic<const VesnixCallback*> gVesnix{&kVesnixInitial};
std::mutex& vesnixMutex() {
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}
// Every table published, kept until exit: a reader may still hold one.
std::vector<const VesnixCallback*>& vesnixRecords() {
    static std::vector<const VesnixCallback*>* records = new std::vector<const VesnixCallback*>;
    return *records;
}

const ZvMdlInfoContext kMDLInfoContext{registerHandle, mdlInfoCallback};
const MDLInfoHandle kMDLInfoInitial{kMDLInfoVersion, nullptr, nullptr};
// Never null, which mdlInfoCallback relies on when it reads the record's callback directly.
std::atomic<const MDLInfoHandle*> gMDLInfoHandle{&kMDLInfoInitial};
std::mutex& mdlMutex() {
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}
// Holds the published handle records for the same reason as vesnixRecords(): mdlInfoCallback may
// be inside one while registerHandle replaces it.
std::vector<const MDLInfoHandle*>& mdlRecords() {
    static std::vector<const MDLInfoHandle*>* records = new std::vector<const MDLInfoHandle*>;
    return *records;
}

std::atomic<SCValueQuery> gSCQuery{nullptr};

// Null until the first ff_onload has finished. The acquire load pairs with the release store
// there, so a non-null result comes with all its members filled in.
const Stored* stored() { return gStored.load(std::memory_order_acquire); }

// The values match FFmpeg's AVLockOp, since lockmgr receives the operation as a plain int.
enum LockOp : int { kLockCreate = 0, kLockObtain = 1, kLockRelease = 2, kLockDestroy = 3 };

} // namespace

void ff_onload(DnsStartFn dnsStart, DnsResultFn dnsResult, DnsFreeFn dnsFree, SaveIpFn saveIp,
               SocketLogFn socketLog, IoReadFn ioRead, NetworkInfoFn networkInfo) {
    std::lock_guard<std::mutex> lock(globalMutex());
    // Tested under the lock, so of two threads arriving together one registers and the other
    // waits, then returns. The arguments of later calls are dropped, even when they differ.
    if (stored()) return;
    avfilter_register_all();
    av_register_all();
    av_lockmgr_register(lockmgr);
    zvplatform::ffext::zv_register_dnsparser(dnsStart, dnsResult, dnsFree);
    zvplatform::ffext::zv_register_io_callback(saveIp, socketLog, ioRead, networkInfo);
    registerMemProtocols();
    registerDrevoFormat();
    player::avph_register();
    static Stored record; // written once, here, before it is published
    record = Stored{dnsStart, dnsResult, dnsFree, saveIp, socketLog, ioRead, networkInfo};
    // Comes after the registrations, so a thread that sees ff_inited() true also finds the
    // protocols and formats registered.
    gStored.store(&record, std::memory_order_release);
}

// Leaves the stored callbacks in force: ff_inited() stays true and a later ff_onload still returns
// at once.
void ff_unload() {}

bool ff_inited() { return stored() != nullptr; }

void av_register_all() {}

void avfilter_register_all() {}

int av_lockmgr_register(int (*)(void**, int)) { return 0; }

// Follows the lock manager contract of 0 for success and nonzero for failure. On create, *mutex is
// written only once the mutex is initialised, so a failed create leaves the caller's pointer as it
// was.
int lockmgr(void** mutex, int op) {
    switch (op) {
    case kLockCreate: {
        pthread_mutex_t* m = static_cast<pthread_mutex_t*>(av_malloc(sizeof(pthread_mutex_t)));
        if (!m) return AVERROR(ENOMEM);
        const int err = pthread_mutex_init(m, nullptr);
        if (err != 0) {
            av_free(m);
            return -err;
        }
        *mutex = m;
        return 0;
    }
    // pthread functions return a positive error number instead of setting errno; negating it gives
    // FFmpeg's form of error and leaves 0 alone.
    case kLockObtain: return -pthread_mutex_lock(static_cast<pthread_mutex_t*>(*mutex));
    case kLockRelease: return -pthread_mutex_unlock(static_cast<pthread_mutex_t*>(*mutex));
    case kLockDestroy: {
        pthread_mutex_t* m = static_cast<pthread_mutex_t*>(*mutex);
        if (m) pthread_mutex_destroy(m);
        // Frees the memory and sets *mutex to null, so a second destroy passes the test above and
        // does nothing.
        av_freep(mutex);
        return 0;
    }
    default: return 1;
    }
}

void ff_info_callback(long opaque, int kind, int64_t value, const char* text) {
    const Stored* s = stored();
    if (s && s->networkInfo) s->networkInfo(opaque, kind, value, text);
}

void* ffp_dns_start(long opaque, const char* hostname, int flags) {
    const Stored* s = stored();
    if (!s || !s->dnsStart || !s->dnsFree) return nullptr; // a look-up nobody could end
    return s->dnsStart(opaque, hostname, flags);
}

// A missing result function also reads as -1. ffp_dns_start does not check for one, so the handle
// must go to ffp_dns_free whatever this answers.
int ffp_dns_result(void* handle, char* buffer, int size) {
    const Stored* s = stored();
    return s && s->dnsResult ? s->dnsResult(handle, buffer, size) : -1;
}

void ffp_dns_free(void* handle) {
    const Stored* s = stored();
    if (s && s->dnsFree) s->dnsFree(handle);
}

void ff_vesnix_onload(VesnixSaveIpFn saveIp, VesnixSocketLogFn socketLog, VesnixIoReadFn ioRead,
                      VesnixNetworkInfoFn networkInfo) {
    std::lock_guard<std::mutex> lock(vesnixMutex());
    const VesnixCallback* current = gVesnix.load(std::memory_order_acquire);
    // Compares with the current table only, under the lock. Calls with sets A, A, B, A add three
    // tables, so the kept list grows with changes and not with the number of players.
    if (current->saveIp == saveIp && current->socketLog == socketLog && current->ioRead == ioRead &&
        current->networkInfo == networkInfo) {
        return; // every player passes the same four: nothing new to publish
    }
    const VesnixCallback* next = new (std::nothrow) VesnixCallback{0,      kVesnixVersion, {0, 0, 0},  saveIp,
                                                                   socketLog, ioRead,      networkInfo};
    // Without memory the previous table simply stays in force; the caller is not told.
    if (!next) return;
    vesnixRecords().push_back(next);
    gVesnix.store(next, std::memory_order_release); // the old one stays for its readers
}

// The pointer stays valid until exit, but a later call may return another table. Load it once and
// use that copy to get four callbacks that belong together.
const VesnixCallback* ff_get_callback_ptr() { return gVesnix.load(std::memory_order_acquire); }

void ff_onload_mdl_info_context(const ZvMdlInfoContext* ctx) { zvplatform::ffext::zv_register_mdlctx(ctx); }

const char* ff_trusted_ca_file() {
    // The verifier's own choice (platform/certverify), read the same way.
    const char* named = std::getenv("SSL_CERT_FILE");
    // An empty variable counts as unset. The result may point into the environment, so it must not
    // be freed, nor kept across a change of that variable.
    return named != nullptr && named[0] != '\0' ? named : "/etc/ssl/certs/ca-certificates.crt";
}

void ff_tls_register() {
    zvplatform::ffext::av_log_set_tls_callback(&ff_tls_callback);
    zvplatform::ffext::av_log_set_tls_level(AV_LOG_ERROR);
}

void ff_tls_callback(void* avcl, int level, int code, const char* fmt, va_list args) {
    // A level of 0x8610 leaves 0x10, which is 16 or AV_LOG_ERROR.
    const int severity = level & 0xff; // above: colour bits
    const bool coded = code != zvplatform::ffext::kLogNoCode;
    // Larger numbers are milder in FFmpeg: a warning (24) without a code stops here, while one
    // with a code goes on.
    if (severity > AV_LOG_ERROR && !coded) return;
    // A thread with no wrapper has nowhere to report to, so its message is dropped before any
    // formatting is done.
    yqbkit::RefPtr<AVOsWrapper> wrapper = AVBaseThread::getTlsOsWrapper();
    if (!wrapper) return;
    char line[512];
    int printPrefix = 1;
    // Cuts the text to 511 characters and a terminator. printPrefix starts at 1 on each call, so
    // every line carries its context prefix.
    av_log_format_line(avcl, level, fmt, args, line, sizeof(line), &printPrefix);
    // The first argument is 1 for errors and for milder messages with a code, 0 for fatal (8) and
    // panic (0). A message without a code passes 0, which the conversion returns unchanged.
    wrapper->reportLog(severity >= AV_LOG_ERROR ? 1 : 0,
                       FFmpegError::convertFFmpegErrorToZVError(coded ? code : 0), line);
}

const ZvMdlInfoContext* getMDLInfoCallbackContext() { return &kMDLInfoContext; }

// Copies the pair into a record of its own, so the caller's record may go after the call; what
// handle points to must live on. Handle and callback are swapped through one pointer, so no reader
// mixes old with new. A call already running may still use the old pair after this returns.
void registerHandle(const void* record) {
    const MDLInfoHandle* given = static_cast<const MDLInfoHandle*>(record);
    if (!given || given->version != kMDLInfoVersion) return;
    std::lock_guard<std::mutex> lock(mdlMutex());
    const MDLInfoHandle* current = gMDLInfoHandle.load(std::memory_order_acquire);
    if (current->handle == given->handle && current->callback == given->callback) return;
    const MDLInfoHandle* next = new (std::nothrow) MDLInfoHandle{given->version, given->handle, given->callback};
    if (!next) return;
    mdlRecords().push_back(next);
    gMDLInfoHandle.store(next, std::memory_order_release); // the old one stays for its readers
}

int64_t mdlInfoCallback(const char* fileKey, int code, int64_t value) {
    // Only code 0 is offered to the query, and its true return decides, not the value: an answer
    // of 0 is passed on as well. When it declines, the registered callback is asked with the
    // original arguments.
    if (code == 0) {
        const SCValueQuery query = gSCQuery.load(std::memory_order_acquire);
        int64_t answer = 0;
        if (query && query(fileKey, 4001, value, &answer)) return answer;
    }
    const MDLInfoHandle* record = gMDLInfoHandle.load(std::memory_order_acquire);
    return record->callback ? record->callback(record->handle, fileKey, code, value) : -1;
}

// Null switches the query off, and code 0 then goes straight to the registered callback.
void setSCValueQuery(SCValueQuery query) { gSCQuery.store(query, std::memory_order_release); }

} // namespace ffmpeg
} // namespace zvm
} // namespace xq
} // namespace com
