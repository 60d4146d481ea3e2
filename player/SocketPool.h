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

}  // namespace player
}  // namespace zvm
}  // namespace xq
}  // namespace com
