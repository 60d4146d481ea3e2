#include "player/SocketPool.h"

#include <unistd.h>

#include <algorithm>

#include "core/utils/AVLogger.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace {
const char* const kTag = "didi";
const char* const kFile = "zv_player";
}

SocketPool::SocketPool(int ownerId) : AVSource(-1, -1, ownerId, nullptr) {}

SocketPool::~SocketPool() { close(); }

int SocketPool::open() { return 0; }

void SocketPool::close() {
    std::map<std::string, std::vector<int>> sockets;
    {
        yqbkit::ScopedLock lock(mMutex);
        sockets.swap(mSockets);
    }
    for (auto& entry : sockets) {
        for (int fd : entry.second) ::close(fd);
    }
}

std::string SocketPool::keyOf(const char* host, int port) {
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
    const int fd = it->second.back();
    it->second.pop_back();
    if (it->second.empty()) mSockets.erase(it);
    av_logger_cprintf(AV_LOG_LEVEL_INFO, kTag, this, kFile, __func__, __LINE__, "find socket in pool:%d", fd);
    return fd;
}

int SocketPool::giveback(const char* host, int port, int fd) {
    if (fd <= 0) return 0;
    const std::string key = keyOf(host, port);
    yqbkit::ScopedLock lock(mMutex);
    std::vector<int>& list = mSockets[key];
    if (std::find(list.begin(), list.end(), fd) != list.end()) return 0;
    list.push_back(fd);
    av_logger_cprintf(AV_LOG_LEVEL_INFO, kTag, this, kFile, __func__, __LINE__, "give back socket:%d", fd);
    return 0;
}

}  // namespace player
}  // namespace zvm
}  // namespace xq
}  // namespace com
