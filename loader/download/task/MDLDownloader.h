#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "loader/core/MDLValue.h"
#include "loader/storage/holder/MDLRingBuffer.h"
#include "loader/storage/holder/MDLStorageHolder.h"

// Downloaders fetch one byte range of one URL for a listener; the registry
// knows the downloader kinds by id (the HTTP downloader is id 0).

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

// onInfo code, before onError of a failed open: the open reached no server
// (the name did not resolve, or every address refused or was unreachable).
constexpr int kInfoReachedNoServer = 202;

class MDLDownloaderListener {
public:
    virtual ~MDLDownloaderListener();
    // Pulled data is available (readBy will deliver it).
    virtual void onData() = 0;
    // Pushed bytes; returns the count taken (fewer: the consumer stopped).
    virtual int onData(unsigned char* data, int size, long long offset) = 0;
    // kind 0: int, 1: long long, 2: const char*.
    virtual void onInfo(int code, int kind, ...) = 0;
    virtual void onError(int code, long long offset) = 0;
    virtual void onDownloadEnd() = 0;
    virtual void onStopped() = 0;
    // Pushing in place: room for the bytes at `offset` (at most maxLen) that
    // the downloader receives into and hands back with fillData (0 bytes
    // give the room back); the count taken, as onData. A span without data:
    // push through onData. By default no room is lent.
    virtual MDLWriteSpan reserveData(long long offset, int maxLen);
    virtual int fillData(const MDLWriteSpan& span, int len, long long offset);
};

class MDLDownloader {
public:
    virtual ~MDLDownloader();
    virtual int config(int key, const char* text) = 0;
    virtual int config(int key, long long value) = 0;
    virtual int config(int key, MDLObject* object) = 0;
    virtual int setListener(MDLDownloaderListener* listener) = 0;
    virtual const char* queryString(int key) = 0;
    virtual int queryInt(int key) = 0;
    virtual int prepare() = 0;
    // Fetches [offset, offset + size), to the end for size <= 0; returns at once.
    virtual int start(long long offset, long long size) = 0;
    // Followed, asynchronously, by the listener's onStopped.
    virtual int stop() = 0;
    virtual int pause() = 0;
    virtual int resume() = 0;
    virtual int seek(long long offset) = 0;
    virtual int readBy(MDLDataWriter* writer, long long& offset) = 0;
    virtual int isSeekable() = 0;
    virtual int shouldReuse() = 0;
};

// The range a strategy chose; owns its texts and objects.
struct MDLDownloadContext {
    MDLDownloadContext() = default;
    ~MDLDownloadContext();
    MDLDownloadContext(const MDLDownloadContext&) = delete;
    MDLDownloadContext& operator=(const MDLDownloadContext&) = delete;

    // Replaces an owned text with a copy (null clears it).
    static void setText(char*& slot, const char* text);
    // Adds a clone while fewer than two objects are held.
    void addObject(const MDLObject* object);

    char* url = nullptr;
    long long off = -1;
    long long size = -1;
    int cdnType = -1;
    int downloaderId = -1;
    char* text2 = nullptr;
    int int3 = -1;
    int openTimeout = -1;
    int readTimeout = -1;
    int reserved = -1;
    char* headers = nullptr;
    MDLObject* objects[2] = {nullptr, nullptr};
    int dnsType = -1;
    int objectCount = 0;
    // Host strategies' address list and socket (carried only).
    std::string ipList;
    int socketFd = -1;
};

class MDLDownloaderFactory {
public:
    using CreateFn = MDLDownloader* (*)(unsigned long long taskId);
    using DeleteFn = void (*)(MDLDownloader*);

    MDLDownloaderFactory();
    virtual ~MDLDownloaderFactory();
    MDLDownloaderFactory(const MDLDownloaderFactory&) = delete;
    MDLDownloaderFactory& operator=(const MDLDownloaderFactory&) = delete;

    // The process-wide registry.
    static MDLDownloaderFactory* getInstance();

    // -1 for a null creator, an empty or already registered name; else the new id (14, 15, ...).
    int registerDownloader(int supportMask, const std::string& name, CreateFn create, DeleteFn destroy);
    // Ids below 13 stay.
    void unregisterDownloader(int id);
    bool hasRegistered(int id);
    // Null for an unknown id or a cdn type the kind does not support.
    MDLDownloader* obtainDownloader(int id, int cdnType, unsigned long long taskId);
    void givebackDownloader(int id, MDLDownloader* downloader);

private:
    struct Kind {
        int mask;
        std::string name;
        CreateFn create;
        DeleteFn destroy;
    };
    void registerInnerDownloaders();

    int mNextId = 14;
    std::mutex mMutex;
    std::vector<std::string> mNames;
    std::map<int, Kind> mKinds;
};

// Deletes through the virtual destructor.
void defaultDeleteDownloader(MDLDownloader* downloader);

class MDLDownloaderHelper {
public:
    virtual ~MDLDownloaderHelper();
    // 0: the access check of URL `text`; 1: the last digest; 2, 3: the host's
    // string values 934 and 9944; others "".
    virtual std::string getStringValue(int key, int value, const char* text);
    virtual void setTraceId(const std::string& traceId);

private:
    std::mutex mMutex;
    std::string mTraceId;
    std::string mDigest;
};

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
