/*
 * Keeps process-wide registrations that other code reads back, and works on FFmpeg contexts and
 * streams for callers. The resolver and network-event functions go through a Slot, which copies
 * each set into a new record and swaps a pointer to it, so readers take no lock. The info table
 * and the loader's record are kept as bare addresses, and the info queries load the table anew on
 * each call. The download offset and the final shutdown reach through an input to our protocol
 * behind it.
 */
#include "platform/ffext/FFExtensions.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <mutex>
#include <new>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
}

#include "platform/ffext/FFAvio.h"

namespace zvplatform {
namespace ffext {

namespace {

// A slot holding an immutable record. A replaced record is never freed (a
// reader may still hold it): it stays listed until exit.
template <typename T>
class Slot {
public:
    T load() const {
        // Acquire pairs with the release in publish: a reader that sees a new pointer also sees
        // that record's members filled in. The copy comes from one record, so functions of two
        // registrations never mix.
        const T* current = mRecord.load(std::memory_order_acquire);
        return current ? *current : T();
    }
    void publish(const T& value) {
        std::lock_guard<std::mutex> lock(mMutex);
        const T* record = new (std::nothrow) T(value);
        // Without memory for the new record the previous one stays current.
        if (!record) return;
        // Listed before it becomes visible and under the lock, so concurrent publishers cannot
        // corrupt the list, and its last record is the one readers get.
        mRecords.push_back(record);
        mRecord.store(record, std::memory_order_release);
    }

private:
    std::mutex mMutex;
    std::vector<const T*> mRecords; // every record published
    std::atomic<const T*> mRecord{nullptr};
};

Slot<ZvDnsParser>& dnsSlot() {
    static Slot<ZvDnsParser>* slot = new Slot<ZvDnsParser>; // outlives exit
    return *slot;
}

Slot<ZvIoCallbacks>& ioSlot() {
    static Slot<ZvIoCallbacks>* slot = new Slot<ZvIoCallbacks>;
    return *slot;
}

// Only the address is kept: the owner keeps the table alive while it is registered, since its
// members are read at each query.
std::atomic<const ZvMdlInfoContext*> gMdlContext{nullptr};

} // namespace

// Any non-zero answer becomes 1, so a callback that returns -1 also asks to stop.
int zv_check_interrupt(const AVIOInterruptCB* cb) {
    return cb && cb->callback && cb->callback(cb->opaque) ? 1 : 0;
}

int zv_check_interrupt(const ZvInterruptCB* cb) {
    return cb && cb->callback && cb->callback(cb->opaque) ? 1 : 0;
}

int zv_check_interrupt(const ZvIOInterruptCB* cb) {
    return cb && cb->callback && cb->callback(cb->opaque) ? 1 : 0;
}

void zv_register_dnsparser(DnsStartFn start, DnsResultFn result, DnsFreeFn free) {
    ZvDnsParser parser;
    parser.start = start;
    parser.result = result;
    parser.free = free;
    dnsSlot().publish(parser);
}

ZvDnsParser zv_dnsparser() { return dnsSlot().load(); }

void zv_register_io_callback(SaveIpFn saveIp, SocketLogFn socketLog, IoReadFn ioRead, NetworkInfoFn networkInfo) {
    ZvIoCallbacks callbacks;
    callbacks.saveIp = saveIp;
    callbacks.socketLog = socketLog;
    callbacks.ioRead = ioRead;
    callbacks.networkInfo = networkInfo;
    ioSlot().publish(callbacks);
}

ZvIoCallbacks zv_io_callbacks() { return ioSlot().load(); }

void zv_register_mdlctx(const ZvMdlInfoContext* ctx) { gMdlContext.store(ctx, std::memory_order_release); }

const ZvMdlInfoContext* zv_mdlctx() { return gMdlContext.load(std::memory_order_acquire); }

namespace {
std::atomic<const void*> gPublishedMdlInfoRecord{nullptr};
} // namespace

void zv_publish_mdl_info_record(const void* record) {
    gPublishedMdlInfoRecord.store(record, std::memory_order_release);
}

const void* zv_published_mdl_info_record() { return gPublishedMdlInfoRecord.load(std::memory_order_acquire); }

void mdl_info_register_handle(int64_t value) {
    // Loaded once into a local, so a table removed by another thread after the check cannot make
    // the pointer null before the call.
    const ZvMdlInfoContext* ctx = zv_mdlctx();
    if (ctx && ctx->registerHandle) ctx->registerHandle(reinterpret_cast<const void*>(static_cast<intptr_t>(value)));
}

int64_t mdl_info_get_int64_value(const char* fileKey, int code, int64_t value) {
    const ZvMdlInfoContext* ctx = zv_mdlctx();
    if (!ctx || !ctx->mdlInfoCallback) return -1;
    // The table's answer passes through unchanged, so a -1 alone does not prove that no table is
    // registered.
    return ctx->mdlInfoCallback(fileKey, code, value);
}

int64_t avio_recved(const AVIOContext* pb) { return pb ? pb->bytes_read : 0; }

int64_t avio_get_download_offset(AVIOContext* pb) {
    if (!pb || pb->write_flag) return -1;
    const int64_t handed = pb->pos; // the end of what the input has handed over
    if (zv_avio_is_ours(pb)) {
        // The protocol may have fetched ahead of the reader: with 65536 bytes handed over and
        // 200000 fetched the answer is 200000. A negative answer, or one behind the reader, loses
        // to the handed position.
        const int64_t fetched = zv_avio_seek_control(pb, 0, kZvSeekDownloadOffset);
        if (fetched > handed) return fetched;
    }
    return handed;
}

int avio_shutdown(AVIOContext* pb, int flags) {
    // Flags of 16 end here without touching the input; flags of 48 contain bit 32 and go on, and
    // the protocol gets the whole 48.
    if ((flags & kZvShutdownTransfer) == 0) return 0;
    ZvURLContext* h = zv_avio_url_context(pb);
    return h && h->prot->url_shutdown ? h->prot->url_shutdown(h, flags) : 0;
}

int64_t av_read_timestamp2(AVFormatContext* s, int stream_index, int entry) {
    if (!s || stream_index < 0 || static_cast<unsigned>(stream_index) >= s->nb_streams || entry < 0) {
        return AV_NOPTS_VALUE;
    }
    // Null when the entry lies past the end of the stream's index, hence the second default.
    const AVIndexEntry* e = avformat_index_get_entry(s->streams[stream_index], entry);
    return e ? e->timestamp : AV_NOPTS_VALUE;
}

int av_read_fragment_info(AVFormatContext* s, int stream_index, ZvFragmentInfo** infos, int* count) {
    // Cleared before the arguments are judged, so a caller that ignores the error still finds no
    // records.
    if (infos) *infos = nullptr;
    if (count) *count = 0;
    if (!s || !infos || !count || stream_index < 0 || static_cast<unsigned>(stream_index) >= s->nb_streams) {
        return AVERROR(EINVAL);
    }
    return 0;
}

int zv_copy_whiteblacklists(AVFormatContext* dst, const AVFormatContext* src) {
    if (!dst || !src) return AVERROR(EINVAL);
    // Both copies are made before dst is touched: a failed allocation leaves its lists as they
    // were, and passing one context as both arguments works.
    char* white = nullptr;
    char* black = nullptr;
    if (src->protocol_whitelist && !(white = av_strdup(src->protocol_whitelist))) return AVERROR(ENOMEM);
    if (src->protocol_blacklist && !(black = av_strdup(src->protocol_blacklist))) {
        av_free(white);
        return AVERROR(ENOMEM);
    }
    av_free(dst->protocol_whitelist);
    av_free(dst->protocol_blacklist);
    // A list that src lacks arrives here as null and so removes the one dst had.
    dst->protocol_whitelist = white;
    dst->protocol_blacklist = black;
    return 0;
}

int zv_stream_encode_params_copy(AVStream* dst, const AVStream* src) {
    if (!dst || !src || !dst->codecpar || !src->codecpar) return AVERROR(EINVAL);
    // Only the codec parameters move; the time base of dst stays as it is.
    return avcodec_parameters_copy(dst->codecpar, src->codecpar);
}

void zv_read_frame_flush(AVFormatContext* s) {
    if (s) avformat_flush(s);
}

void zv_set_pts_info(AVStream* st, int pts_wrap_bits, unsigned int pts_num, unsigned int pts_den) {
    if (!st) return;
    // Set before the base is checked, so the wrap bits change even when the time base is kept.
    st->pts_wrap_bits = pts_wrap_bits;
    if (pts_num == 0 || pts_den == 0) return;
    AVRational base{0, 0};
    // For example 2/180000 becomes 1/90000. A ratio too small for int parts can round to zero, as
    // 1/4294967295 does, and the test below then keeps the old time base.
    av_reduce(&base.num, &base.den, pts_num, pts_den, INT_MAX); // the nearest base within int when not exact
    if (base.num > 0 && base.den > 0) st->time_base = base;
}

} // namespace ffext
} // namespace zvplatform
