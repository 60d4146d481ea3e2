#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/yqbkit/Lock.h"
#include "core/zvm/AVSource.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

// A player's idle connected TCP sockets, by host and port (the key is the
// host directly followed by the port in decimal), so that a connection to
// the same place can be reused. The player creates it with its owner id and
// keeps it in its option store (pointer key 187), which owns it.
//
// Threads: the map is guarded by one mutex; any thread may give back or take.
class SocketPool : public AVSource {
public:
    // Source id -1, features -1, no parent.
    explicit SocketPool(int ownerId);
    ~SocketPool() override;

    // Nothing to open: 0.
    int open() override;
    // Closes every pooled descriptor and empties the pool.
    void close() override;

    // The most recently given-back descriptor for host and port (the caller
    // owns it), or 0 when none.
    int getSocket(const char* host, int port);
    // Keeps fd (above 0, once per key) for later reuse; 0.
    int giveback(const char* host, int port, int fd);

private:
    static std::string keyOf(const char* host, int port);

    yqbkit::Mutex mMutex;
    std::map<std::string, std::vector<int>> mSockets; // guarded by mMutex
};

// The plain table through which an FFmpeg build reaches the pool of the
// player it works for (handed over as the option "gsc", its address in
// decimal). Any thread may call it.
struct SocketGscTable {
    // The pool of the calling thread's player, else of the player whose
    // environment `env` points at (its first word is the player's OS
    // wrapper); null when there is none. The player owns the pool.
    void* (*getSocketPool)(void* env);
    // SocketPool::getSocket, or 0 for a null pool.
    int (*getSocketHandle)(void* pool, const char* host, int port);
    // SocketPool::giveback; nothing for a null pool.
    void (*givebackSocketHandle)(void* pool, const char* host, int port, int fd);
};

// The address of the table.
const SocketGscTable* get_gsc();

}  // namespace player
}  // namespace zvm
}  // namespace xq
}  // namespace com
