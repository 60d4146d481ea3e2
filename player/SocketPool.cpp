/*
 * Keeps returned sockets by host and port for reuse, and exposes the pool as a table of three
 * functions. A user finds the pool of its thread's player, takes a descriptor and later gives it
 * back. A taken descriptor leaves the map, so close() shuts only those still in the pool. A result
 * of 0 means that there is no socket.
 */
#include "player/SocketPool.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "core/utils/AVLogger.h"
#include "core/zvm/AVOsWrapper.h"
#include "core/zvm/Thread2.h"
#include "player/DADuvuda.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace {
const char* const kTag = "didi";
const char* const kFile = "zv_player";

void* getSocketPool(void* env) {
    yqbkit::RefPtr<AVOsWrapper> wrapper = AVBaseThread::getTlsOsWrapper();
    if (!wrapper) {
        // Used only when the thread has no wrapper of its own; env must then start with a wrapper
        // pointer, as an APPWRAPPER does.
        if (env == nullptr) return nullptr;
        AVOsWrapper* first = nullptr;
        std::memcpy(&first, env, sizeof(first));
        if (first == nullptr) return nullptr;
        wrapper = first;
    }
    // The box's lock is held only while the reference is taken.
    const Strong<AVBaseClass> owner = wrapper->playerBox().strong();
    // The strong reference in owner keeps the player alive during the lookup below.
    DADuvuda* player = dynamic_cast<DADuvuda*>(owner.get());
    if (player == nullptr) return nullptr;
    // The cast is right only if value 187 was stored as an AVSource pointer; the dynamic cast then
    // gives null for a source of another kind.
    AVSource* source = reinterpret_cast<AVSource*>(player->getPtrValue(187));
    return dynamic_cast<SocketPool*>(source);
}

int getSocketHandle(void* pool, const char* host, int port) {
    return pool != nullptr ? static_cast<SocketPool*>(pool)->getSocket(host, port) : 0;
}

void givebackSocketHandle(void* pool, const char* host, int port, int fd) {
    if (pool != nullptr) static_cast<SocketPool*>(pool)->giveback(host, port, fd);
}

const SocketGscTable socket_gsc = {getSocketPool, getSocketHandle, givebackSocketHandle};
}  // namespace

const SocketGscTable* get_gsc() { return &socket_gsc; }

SocketPool::SocketPool(int ownerId) : AVSource(-1, -1, ownerId, nullptr) {}

SocketPool::~SocketPool() { close(); }

int SocketPool::open() { return 0; }

void SocketPool::close() {
    std::map<std::string, std::vector<int>> sockets;
    {
        yqbkit::ScopedLock lock(mMutex);
        // Leaves the pool empty, so the destructor's close() after an explicit one does not close
        // a descriptor twice. The system calls then run without the lock.
        sockets.swap(mSockets);
    }
    for (auto& entry : sockets) {
        for (int fd : entry.second) ::close(fd);
    }
}

std::string SocketPool::keyOf(const char* host, int port) {
    // Host "cdn" with port 443 gives "cdn443"; a null host with port 80 gives "80".
    return std::string(host != nullptr ? host : "") + std::to_string(port);
}

int SocketPool::getSocket(const char* host, int port) {
    const std::string key = keyOf(host, port);
    av_logger_cprintf(AV_LOG_LEVEL_INFO, kTag, this, kFile, __func__, __LINE__, "socket key:%s", key.c_str());
    yqbkit::ScopedLock lock(mMutex);
    auto it = mSockets.find(key);
    if (it == mSockets.end() || it->second.empty()) {
        if (it != mSockets.end()) mSockets.erase(it);
        av_logger_cprintf(AV_LOG_LEVEL_INFO, kTag, this, kFile, __func__, __LINE__, "no socket in pool");
        return 0;
    }
    // The last socket given back goes out first: after 5 and then 7 are returned, the calls yield
    // 7, then 5, then 0.
    const int fd = it->second.back();
    it->second.pop_back();
    if (it->second.empty()) mSockets.erase(it);
    av_logger_cprintf(AV_LOG_LEVEL_INFO, kTag, this, kFile, __func__, __LINE__, "find socket in pool:%d", fd);
    return fd;
}

int SocketPool::giveback(const char* host, int port, int fd) {
    // Turns away 0, which getSocket() uses for "none", and negative descriptors before they create
    // a map entry.
    if (fd <= 0) return 0;
    const std::string key = keyOf(host, port);
    yqbkit::ScopedLock lock(mMutex);
    std::vector<int>& list = mSockets[key];
    // A descriptor listed twice could be handed to two users at once.
    if (std::find(list.begin(), list.end(), fd) != list.end()) return 0;
    list.push_back(fd);
    av_logger_cprintf(AV_LOG_LEVEL_INFO, kTag, this, kFile, __func__, __LINE__, "give back socket:%d", fd);
    return 0;
}

}  // namespace player
}  // namespace zvm
}  // namespace xq
}  // namespace com
