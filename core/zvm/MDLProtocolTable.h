#pragma once

// The loader protocol table: the C-style interface through which the loader
// serves the player's mdl:// reads. Both sides use these very types, so a
// call through the table calls a function of the type it points to.

#include <cstdint>

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

// The request record of one reader, made and owned by the player. The loader
// writes loaderType and replyHeaders at open; the player frees replyHeaders
// with free().
struct ZVMdlContextInfo {
    int32_t loaderType = -2;
    int32_t rwTimeout = 0;
    char* requestHeaders = nullptr; // lines "Name: value\r\n", or null
    char* replyHeaders = nullptr;
    int64_t off = 0;
    int64_t endOff = 0; // 0 or less: an open end
};

// The player's interrupt, copied by value; a non-zero answer stops every wait.
struct MDLInterruptCB {
    int (*callback)(void* opaque) = nullptr;
    void* opaque = nullptr;
    int32_t extra = 0; // stored, not read
};

// The loader protocol table: a version (9), then the reader functions.
struct MDLProtocolTable {
    int32_t version;
    void* (*createHandle)(const char* url, ZVMdlContextInfo* context);
    void (*setInterrupt)(void* handle, MDLInterruptCB cb);
    int (*open)(void* handle, int flags);
    int (*read)(void* handle, unsigned char* buffer, int size);
    int64_t (*seek)(void* handle, int64_t pos, int whence);
    int (*close)(void* handle);
    void (*releaseHandle)(void* handle);
    void (*setInt64Value)(void* handle, int key, int64_t value);
    void (*setStringValue)(void* handle, int key, const char* value);
    int64_t (*getInt64Value)(void* handle, int key);
    char* (*getStringValue)(void* handle, int key);
};
// getInt64Value keys: the download progress (the loader's download offset),
// the bytes the network has brought for a reader since it opened, and
// whether its cache file is written.
constexpr int kMDLKeyProgress = 100;
constexpr int kMDLKeyNetworkBytes = 103;
// 1 when the reader's resource is not being written to its cache file (the
// file could not be opened or a write failed), 0 when it is, -1 unknown.
constexpr int kMDLKeyCacheNotWritten = 104;
// getStringValue key: why the reader's open failed, in words (a malloc'd
// text the player frees with free()); null when the loader names no cause.
constexpr int kMDLKeyFailureCause = 105;
constexpr int32_t kMDLProtocolTableVersion = 9;

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
