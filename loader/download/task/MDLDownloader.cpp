/*
 * Keeps a registry that creates and deletes downloaders by numeric id, and beside it the cleanup
 * of a range description and a helper that answers string queries by key. The registry fills
 * itself from a built-in table on construction; later a caller obtains an instance by id and cdn
 * type and hands it back under the same id, so that the delete function paired with its creator
 * runs. One mutex guards the kinds and their names together.
 */
#include "loader/download/task/MDLDownloader.h"

#include <cstdlib>
#include <cstring>

#include "loader/core/MDLConfigCenter.h"
#include "loader/core/MDLIdentifier.h"
#include "loader/core/MDLLog.h"
#include "loader/core/MDLLogManager.h"
#include "loader/core/MDLSingletonsHolder.h"
#include "loader/core/MDLTimedEventQueue.h"
#include "loader/core/MDLUrlUtils.h"
#include "loader/download/task/MDLYqnDownloaderV2.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

MDLDownloaderListener::~MDLDownloaderListener() = default;

MDLWriteSpan MDLDownloaderListener::reserveData(long long, int) { return MDLWriteSpan(); }

int MDLDownloaderListener::fillData(const MDLWriteSpan&, int, long long) { return 0; }
MDLDownloader::~MDLDownloader() = default;

// The texts come from strdup and go back through free, while the objects are clones and need
// delete.
MDLDownloadContext::~MDLDownloadContext() {
    free(url);
    free(text2);
    free(headers);
    for (int i = 0; i < objectCount && i < 2; ++i) {
        delete objects[i];
        objects[i] = nullptr;
    }
    objectCount = 0;
}

// The old text is freed before the copy is made, so text must not point into the buffer that slot
// holds.
void MDLDownloadContext::setText(char*& slot, const char* text) {
    free(slot);
    slot = text ? strdup(text) : nullptr;
}

// The context owns the clone and the caller keeps its object; a third object is ignored without
// notice.
void MDLDownloadContext::addObject(const MDLObject* object) {
    if (!object || objectCount >= 2) return;
    objects[objectCount++] = object->clone();
}

void defaultDeleteDownloader(MDLDownloader* downloader) { delete downloader; }

namespace {
struct InnerDownloader {
    int id;
    int mask;
    const char* name;
    MDLDownloaderFactory::CreateFn create;
    MDLDownloaderFactory::DeleteFn destroy;
};

const InnerDownloader* innerDownloaders() {
    // The row with id -1 ends the loop in registerInnerDownloaders, so new rows go before it.
    static const InnerDownloader table[] = {
        {0, 5, "yqn downloader", &MDLYqnDownloaderV2::Create, &MDLYqnDownloaderV2::Delete},
        {-1, 0, "", nullptr, nullptr},
    };
    return table;
}
} // namespace

MDLDownloaderFactory::MDLDownloaderFactory() { registerInnerDownloaders(); }

MDLDownloaderFactory::~MDLDownloaderFactory() = default;

MDLDownloaderFactory* MDLDownloaderFactory::getInstance() {
    // Created on first use and not deleted, so it stays valid while static destructors run at
    // process exit.
    static MDLDownloaderFactory* factory = new MDLDownloaderFactory();
    return factory;
}

void MDLDownloaderFactory::registerInnerDownloaders() {
    std::lock_guard<std::mutex> lock(mMutex);
    for (const InnerDownloader* d = innerDownloaders(); d->id != -1; ++d) {
        mKinds[d->id] = Kind{d->mask, d->name, d->create, d->destroy};
        mNames.emplace_back(d->name);
    }
}

int MDLDownloaderFactory::registerDownloader(int supportMask, const std::string& name, CreateFn create,
                                             DeleteFn destroy) {
    if (!create || name.empty()) return -1;
    std::lock_guard<std::mutex> lock(mMutex);
    for (const auto& n : mNames)
        if (n == name) return -1;
    int id = mNextId++;
    mKinds[id] = Kind{supportMask, name, create, destroy ? destroy : &defaultDeleteDownloader};
    mNames.push_back(name);
    return id;
}

void MDLDownloaderFactory::unregisterDownloader(int id) {
    // Keeps the built-in id 0 in place; ids given out by registerDownloader start at 14.
    if (id < 13) return;
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mKinds.find(id);
    if (it == mKinds.end()) return;
    // Frees the name for a new registration. This must come before the kind is erased, because the
    // name is read through the iterator.
    for (auto n = mNames.begin(); n != mNames.end(); ++n) {
        if (*n == it->second.name) {
            mNames.erase(n);
            break;
        }
    }
    mKinds.erase(it);
}

bool MDLDownloaderFactory::hasRegistered(int id) {
    std::lock_guard<std::mutex> lock(mMutex);
    return mKinds.count(id) != 0;
}

MDLDownloader* MDLDownloaderFactory::obtainDownloader(int id, int cdnType, unsigned long long taskId) {
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mKinds.find(id);
    if (it == mKinds.end()) return nullptr;
    // The types are bits and one shared bit is enough: mask 5 accepts 1 and 4 but refuses 2, and a
    // cdnType of 0 matches no kind.
    if ((cdnType & it->second.mask) == 0) {
        mdl_tracer_v2(this, "avmdl", "notag", "[task-%llu] cdntype is not match, id: %d, support: %d, wanted: %d",
                      taskId, id, it->second.mask, cdnType);
        return nullptr;
    }
    // The creator runs with mMutex held, so it must not call back into this factory.
    return it->second.create(taskId);
}

void MDLDownloaderFactory::givebackDownloader(int id, MDLDownloader* downloader) {
    if (!downloader) return;
    // Covers an id that was unregistered while its downloader was still in use.
    DeleteFn destroy = &defaultDeleteDownloader;
    {
        // Only the function pointer is fetched under the lock; the destructor then runs without
        // blocking other users of the registry.
        std::lock_guard<std::mutex> lock(mMutex);
        auto it = mKinds.find(id);
        if (it != mKinds.end() && it->second.destroy) destroy = it->second.destroy;
    }
    destroy(downloader);
}

MDLDownloaderHelper::~MDLDownloaderHelper() = default;

void MDLDownloaderHelper::setTraceId(const std::string& traceId) {
    std::lock_guard<std::mutex> lock(mMutex);
    mTraceId = traceId;
}

// Keys 0 and 1 work as a pair: key 0 stores a digest and key 1 returns it, so key 1 must be asked
// before the next key 0 replaces it.
std::string MDLDownloaderHelper::getStringValue(int key, int value, const char* text) {
    if (key == 0) {
        std::lock_guard<std::mutex> lock(mMutex);
        MDLConfigCenter* center = MDLSingletonsHolder::getInstance()->getConfigCenter();
        if (mTraceId.empty() || !text || !*text || !center || center->cfg_enable_access_check <= 0) return "";
        char* path = parseUri(text);
        std::string p = path ? path : "";
        delete[] path;
        if (p.empty()) return "";
        long long t = getCurrentTime();
        // With time 1700, trace id "ab" and path "/v", the digest covers "1700_ab_/v" while the
        // caller gets "1700_ab"; the path is left out of the result.
        std::string input = std::to_string(t) + "_" + mTraceId + "_" + p;
        CHash hash;
        hash.add(reinterpret_cast<const uint8_t*>(input.data()), input.size());
        hash.finish();
        mDigest = hash.getHashID().toStr();
        return std::to_string(t) + "_" + mTraceId;
    }
    if (key == 1) {
        std::lock_guard<std::mutex> lock(mMutex);
        return mDigest;
    }
    if (key == 2 || key == 3) {
        MDLLogManager* manager = MDLSingletonsHolder::getInstance()->getLogManager();
        if (!manager) return "";
        char* out = manager->getStringValue(key == 2 ? 934 : 9944, value, text);
        std::string result = out ? out : "";
        free(out);
        return result;
    }
    return "";
}

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
