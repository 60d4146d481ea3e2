// The TLS session cache's files read back: "<key>.sdata" and its node file
// in the session directory, read whole when the transport asks for the
// peer's session. The input is the data file's length (2 bytes), the data
// file, then the node file. The seeds are what the cache itself writes.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "loader/core/MDLConfigCenter.h"
#include "loader/core/MDLValue.h"
#include "loader/download/net/MDLSessionCacheManager.h"
#include "loader/storage/file/MDLFileReadWrite.h"

extern "C" {
#include <libavutil/mem.h>
}

using namespace com::xq::zvm::mdlv2;

namespace {

const char* kPeer = "cdn.invalid:443";

std::string dir() { return zvfuzz::tempDir() + "/sessions"; }

MDLConfigCenter& config() {
    static MDLConfigCenter* c = [] {
        auto* center = new MDLConfigCenter();
        center->config(54, MDLValue(3)); // reuse on, kept on disk
        return center;
    }();
    return *c;
}

void clearDir() {
    const std::string base = dir() + "/" + MDLSessionCacheManager::normalizeKey(kPeer) + ".sdata";
    unlink(base.c_str());
    unlink((base + "nodeconf").c_str());
}

// The files our cache leaves for a stored session.
std::string written(const std::string& blob) {
    clearDir();
    {
        MDLSessionCacheManager cache(dir(), &config());
        cache.open();
        uint8_t* data = reinterpret_cast<uint8_t*>(const_cast<char*>(blob.data()));
        size_t len = blob.size();
        MDLSessionCacheManager::sessionCallBack(1, &cache, kPeer, &data, &len);
        cache.flushDirty();
        cache.close();
    }
    const std::string base = dir() + "/" + MDLSessionCacheManager::normalizeKey(kPeer) + ".sdata";
    const std::string dataFile = zvfuzz::readFile(base);
    const std::string node = zvfuzz::readFile(base + "nodeconf");
    std::string out;
    out.push_back(static_cast<char>(dataFile.size() & 0xFF));
    out.push_back(static_cast<char>(dataFile.size() >> 8));
    return out + dataFile + node;
}

} // namespace

namespace zvfuzz {

std::vector<std::string> seeds() {
    return {
        written(std::string(120, '\x30')),
        written("s"),
        written(std::string(3000, '\x7f')),
        std::string(2, '\0'),
    };
}

} // namespace zvfuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zvfuzz::Reader in(data, size);
    const size_t dataLength = in.u16();
    std::string rest = in.rest();
    const std::string dataFile = rest.substr(0, std::min(dataLength, rest.size()));
    const std::string node = rest.substr(dataFile.size());
    ::mkdir(dir().c_str(), 0700);
    const std::string base = dir() + "/" + MDLSessionCacheManager::normalizeKey(kPeer) + ".sdata";
    if (!zvfuzz::writeFile(base, dataFile) || !zvfuzz::writeFile(base + "nodeconf", node)) return 0;
    // What the cache does for a peer it holds no entry for, without its
    // queue: the peer's session file object as the cache makes it, opened,
    // and the session read whole when its size is one the cache takes.
    MDLFileReadWrite entry(base.c_str(), MDLSessionCacheManager::normalizeKey(kPeer).c_str(), 0, 1, false, 0, 0);
    entry.open_l();
    const int64_t length = entry.getOriginalFileSize();
    if (length >= 1 && length <= MDLFileReadWrite::kMaxMemoryBytes) {
        std::vector<uint8_t> session(static_cast<size_t>(length));
        entry.readWithMemCache_l(session.data(), 0, static_cast<long>(length));
    }
    entry.close_l();
    return 0;
}
