#pragma once

#include <cstdint>

namespace com {
namespace xq {
namespace zvm {

// The receiver of the FFmpeg layer's network events for one input. The
// demuxer implements it; an operation that answers kPassOn hands the event
// on to the player.
//
// The I/O opaque that an input registers with the FFmpeg layer is the
// address of an IoOpaque record: the notification wrapper of the player,
// then the callback object. A callback slot holding magicInvalid() marks
// inputs whose events reach nobody (the side stages' reads); an empty slot
// sends every event straight to the player. The record, the wrapper and the
// callback object must outlive the input.
//
// The static entry points run on the FFmpeg layer's I/O threads; the
// _vesnix forms take the opaque as a 64-bit integer. They hand events on to
// the player, so the player library defines them.
class FFioCallback {
public:
    static constexpr int kPassOn = 6;

    virtual ~FFioCallback();

    virtual int saveIpCallBack(const char* ip, int index) = 0;
    virtual int socketLogCallback(int type, int flag) = 0;
    virtual int networkIOReadCallback(int type, int bytes) = 0;
    virtual int networkInfoCallBack(int type, int64_t value, const char* text) = 0;

    // The process-wide invalid marker (the address of a static of its own);
    // never dereferenced.
    static void* magicInvalid();

    // Each offers the event to the opaque's callback object and, when there
    // is none or it answers kPassOn, to the player. Answers the callback's
    // result when it kept the event, -1 for an invalid slot, else 0.
    static int sSaveIpCallBack(intptr_t opaque, const char* ip, int index);
    static int sSocketLogCallback(intptr_t opaque, int type, int flag);
    static int sNetworkIOReadCallback(intptr_t opaque, int type, int bytes);
    static int sNetworkInfoCallBack(intptr_t opaque, int type, int64_t value, const char* text);

    static int sSaveIpCallBack_vesnix(uint64_t opaque, const char* ip, int index);
    static int sSocketLogCallback_vesnix(uint64_t opaque, int type, int flag);
    static int sNetworkIOReadCallback_vesnix(uint64_t opaque, int type, int bytes);
    static int sNetworkInfoCallBack_vesnix(uint64_t opaque, int type, int64_t value, const char* text);
};

// What an I/O opaque points at.
struct IoOpaque {
    void* wrapper;  // the player's AVOsWrapper
    void* callback; // an FFioCallback, magicInvalid() or null
};

} // namespace zvm
} // namespace xq
} // namespace com
