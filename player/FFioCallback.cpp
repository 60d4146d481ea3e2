/*
 * Routes I/O events that arrive with an integer opaque either to an FFioCallback object or to the
 * player's static handlers. Each entry point first offers the event to the object in the opaque's
 * callback slot. If there is no object, or it answers kPassOn, the event goes on to DADuvuda with
 * the opaque unchanged and the caller gets 0; otherwise the caller gets the offer's result. The
 * _vesnix forms only convert the opaque and join the same path.
 */
#include "core/zvm/FFioCallback.h"

#include <cstring>

#include "player/DADuvuda.h"

namespace com {
namespace xq {
namespace zvm {

namespace {

// The opaque's callback slot: null for a null opaque or an empty slot.
void* callbackSlot(intptr_t opaque) {
    if (opaque == 0) return nullptr;
    IoOpaque record;
    // Copies a whole IoOpaque, so a non-zero opaque must be the address of at least that many
    // readable bytes; the copy asks for no alignment.
    std::memcpy(&record, reinterpret_cast<const void*>(opaque), sizeof(record));
    return record.callback;
}

// Only kPlayer lets an entry point go on to DADuvuda; the other two make it return the result at
// once.
enum class Route { kPlayer, kKept, kDropped };

// Offers the event to the slot's object; how the event goes on.
template <class Offer>
Route offer(intptr_t opaque, int& result, Offer call) {
    void* slot = callbackSlot(opaque);
    if (slot == nullptr) return Route::kPlayer;
    // Tested before the cast so that no call is made through the marker. The event ends here with
    // -1 and the player does not see it.
    if (slot == FFioCallback::magicInvalid()) {
        result = -1;
        return Route::kDropped;
    }
    result = call(static_cast<FFioCallback*>(slot));
    // Whatever the object answers other than kPassOn is final and reaches the caller as it is.
    return result == FFioCallback::kPassOn ? Route::kPlayer : Route::kKept;
}

} // namespace

int FFioCallback::sSaveIpCallBack(intptr_t opaque, const char* ip, int index) {
    int result = 0;
    if (offer(opaque, result, [&](FFioCallback* c) { return c->saveIpCallBack(ip, index); }) != Route::kPlayer) {
        return result;
    }
    player::DADuvuda::saveIpCallBack(opaque, ip, index);
    return 0;
}

int FFioCallback::sSocketLogCallback(intptr_t opaque, int type, int flag) {
    int result = 0;
    if (offer(opaque, result, [&](FFioCallback* c) { return c->socketLogCallback(type, flag); }) != Route::kPlayer) {
        return result;
    }
    player::DADuvuda::socketLogCallback(opaque, type, flag);
    return 0;
}

int FFioCallback::sNetworkIOReadCallback(intptr_t opaque, int type, int bytes) {
    int result = 0;
    if (offer(opaque, result, [&](FFioCallback* c) { return c->networkIOReadCallback(type, bytes); }) !=
        Route::kPlayer) {
        return result;
    }
    player::DADuvuda::networkIOReadCallback(opaque, type, bytes);
    return 0;
}

int FFioCallback::sNetworkInfoCallBack(intptr_t opaque, int type, int64_t value, const char* text) {
    int result = 0;
    if (offer(opaque, result, [&](FFioCallback* c) { return c->networkInfoCallBack(type, value, text); }) !=
        Route::kPlayer) {
        return result;
    }
    player::DADuvuda::networkInfoCallBack(opaque, type, value, text);
    return 0;
}

int FFioCallback::sSaveIpCallBack_vesnix(uint64_t opaque, const char* ip, int index) {
    // On a 64-bit target the cast keeps every bit, so the address survives the unsigned type.
    return sSaveIpCallBack(static_cast<intptr_t>(opaque), ip, index);
}

int FFioCallback::sSocketLogCallback_vesnix(uint64_t opaque, int type, int flag) {
    return sSocketLogCallback(static_cast<intptr_t>(opaque), type, flag);
}

int FFioCallback::sNetworkIOReadCallback_vesnix(uint64_t opaque, int type, int bytes) {
    return sNetworkIOReadCallback(static_cast<intptr_t>(opaque), type, bytes);
}

int FFioCallback::sNetworkInfoCallBack_vesnix(uint64_t opaque, int type, int64_t value, const char* text) {
    return sNetworkInfoCallBack(static_cast<intptr_t>(opaque), type, value, text);
}

} // namespace zvm
} // namespace xq
} // namespace com
