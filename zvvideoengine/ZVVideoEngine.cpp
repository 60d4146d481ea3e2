/*
 * Gives the host its engine object, whose instance calls go straight to the ZVVideoEngineOpaque it
 * owns, and the process-wide calls for logs and the media data loader. Playback state lives behind
 * that pointer, so the forwarding methods keep none of their own. A preload travels as an item
 * owning deep copies of its texts: requestDataPreload checks the key and the URLs, configures the
 * shared loader, starts it, registers the task and starts that task by key. The loader's first
 * configuration holds for the process, so starting and preloading both go through
 * configuredLoader.
 */
#include "zvvideoengine/ZVVideoEngine.h"

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "base/BaseLog.h"
#include "base/EngineAppInfo.h"
#include "core/utils/AVLogger.h"
#include "core/utils/AVUrlLog.h"
#include "loader/AVMDLDataLoader.h"
#include "zvvideoengine/ZVMediaPlayer.h"
#include "zvvideoengine/ZVVideoEngineLoaderConfigure.h"
#include "zvvideoengine/ZVVideoEngineOpaque.h"

namespace ondrix {
namespace zvvideoengine {

using com::xq::zvm::dizozevaver::AVMDLDataLoader;

namespace {

// The names arrive as a bare pointer, so count must equal the table's length. With four names, 3
// gives the last one, while 4 and -1 give "Undefine".
const char* nameOf(int value, const char* const* names, int count) {
    return value >= 0 && value < count ? names[value] : "Undefine";
}

// Building a std::string from a null pointer is undefined, so null becomes empty here; past this
// point a null text and an empty one look the same.
std::string textOf(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

// One finished line of the player's logger ("tag:line\n") into the engine's
// log sink, which hands it to the host's callback.
void forwardPlayerLine(const char* text) {
    // Trailing line ends are cut so that the engine's log gets a bare line: "tag:line\r\n" becomes
    // "tag:line". Breaks inside the text stay.
    std::string line = textOf(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // The line goes in as an argument to "%s", never as the format itself, because player text may
    // contain percent signs.
    ondrixEngineLog(ZV_LOG_INFO, "ZVPlayerLog", nullptr, __FILE_NAME__, __func__, __LINE__, "%s", line.c_str());
}

bool isHttpUrl(const std::string& url) {
    std::string scheme = url.substr(0, 8);
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return scheme.rfind("http://", 0) == 0 || scheme.rfind("https://", 0) == 0;
}

// The loader keeps the first configuration of the process. Started before
// any engine prepared a play, it gets the engine's defaults, as the first
// prepare would give them; later ones change nothing.
AVMDLDataLoader* configuredLoader() {
    AVMDLDataLoader* loader = AVMDLDataLoader::shareInstance();
    auto record = ZVVideoEngineLoaderConfigure().toLoaderConfigure();
    if (record.cacheDir.empty()) record.cacheDir = ZVVideoEngineOpaque::loaderCacheDir();
    loader->setConfigure(record);
    return loader;
}

// The caller owns the result and must release it with delete[]. Unlike textOf, null stays null, so
// an item can still tell an absent text from an empty one.
char* copyText(const char* text) {
    if (text == nullptr) return nullptr;
    const size_t length = std::strlen(text);
    char* copy = new char[length + 1];
    std::memcpy(copy, text, length + 1);
    return copy;
}

} // namespace

const char* engineStateToString(int state) {
    // A name's position is its enum value, so the table must follow the enum's order, and the
    // count passed below must grow with it. The three tables after this one work the same way.
    static const char* const kNames[] = {"Init", "Running", "Error"};
    return nameOf(state, kNames, 3);
}

const char* playbackStateToString(int state) {
    static const char* const kNames[] = {"Stopped", "Playing", "Paused", "Error"};
    return nameOf(state, kNames, 4);
}

const char* loadStateToString(int state) {
    static const char* const kNames[] = {"Unknown", "Playable", "Stalled", "Error"};
    return nameOf(state, kNames, 4);
}

const char* lastUserActionToString(int action) {
    static const char* const kNames[] = {"Init", "Prepare", "Play", "Pause", "Stop", "Close"};
    return nameOf(action, kNames, 6);
}

// Defining the destructors out of line gives each interface's vtable a single home under the
// Itanium ABI, instead of a copy wherever the header is included.
IZVVideoEngineListener::~IZVVideoEngineListener() = default;
IZVVideoEngineAbrStrategy::~IZVVideoEngineAbrStrategy() = default;

// The other notifications are pure; this one has a body, so a host's listener compiles without
// overriding it.
void IZVVideoEngineListener::notifyReserved(ZVVideoEngine*) {}

// ---- preload item ----

ZVVideoEnginePreloadUrlItem::ZVVideoEnginePreloadUrlItem(const char* key_, const char* const* urls_,
                                                         uint32_t urlCount_, const char* filePath_,
                                                         uint32_t preloadSize_, uint32_t preloadReserved_,
                                                         int32_t preloadFlag_, const char* extraInfo_)
    : key(copyText(key_)),
      urlCount(urlCount_),
      filePath(copyText(filePath_)),
      preloadSize(preloadSize_),
      preloadReserved(preloadReserved_),
      preloadFlag(preloadFlag_),
      extraInfo(copyText(extraInfo_)) {
    // The array is made even for a count of 0. With a null urls_ and a count of 3 it holds three
    // null entries, so code reading an item must accept null URLs.
    urls = new char*[urlCount]();
    for (uint32_t i = 0; i < urlCount; ++i) urls[i] = urls_ != nullptr ? copyText(urls_[i]) : nullptr;
}

// The header's initialisers have already set each pointer to null, so copyFrom has nothing to
// overwrite that would need freeing.
ZVVideoEnginePreloadUrlItem::ZVVideoEnginePreloadUrlItem(const ZVVideoEnginePreloadUrlItem& other) {
    copyFrom(other);
}

// Takes over the pointers without copying. Only construction moves: no move assignment is
// declared, so assigning from a temporary still makes deep copies through the copy assignment.
ZVVideoEnginePreloadUrlItem::ZVVideoEnginePreloadUrlItem(ZVVideoEnginePreloadUrlItem&& other) noexcept
    : key(other.key),
      urls(other.urls),
      urlCount(other.urlCount),
      filePath(other.filePath),
      preloadSize(other.preloadSize),
      preloadReserved(other.preloadReserved),
      preloadFlag(other.preloadFlag),
      extraInfo(other.extraInfo) {
    // Both objects would otherwise free the same memory. Afterwards the source equals a
    // default-constructed item and can be destroyed or assigned again.
    other.key = nullptr;
    other.urls = nullptr;
    other.urlCount = 0;
    other.filePath = nullptr;
    other.preloadSize = 0;
    other.preloadReserved = 0;
    other.preloadFlag = 0;
    other.extraInfo = nullptr;
}

ZVVideoEnginePreloadUrlItem& ZVVideoEnginePreloadUrlItem::operator=(const ZVVideoEnginePreloadUrlItem& other) {
    // Without this check, freeAll would destroy the very texts that copyFrom is about to read.
    if (this == &other) return *this;
    freeAll();
    copyFrom(other);
    return *this;
}

ZVVideoEnginePreloadUrlItem::~ZVVideoEnginePreloadUrlItem() { freeAll(); }

// Overwrites the pointers without freeing them, so callers must hand it an object that owns
// nothing: a fresh one, or one just passed through freeAll.
void ZVVideoEnginePreloadUrlItem::copyFrom(const ZVVideoEnginePreloadUrlItem& other) {
    key = copyText(other.key);
    urlCount = other.urlCount;
    // A null source array stays null while the count is still copied, so a non-zero urlCount
    // doesn't prove that urls exists.
    urls = nullptr;
    if (other.urls != nullptr) {
        urls = new char*[urlCount]();
        for (uint32_t i = 0; i < urlCount; ++i) urls[i] = copyText(other.urls[i]);
    }
    filePath = copyText(other.filePath);
    preloadSize = other.preloadSize;
    preloadReserved = other.preloadReserved;
    preloadFlag = other.preloadFlag;
    extraInfo = copyText(other.extraInfo);
}

// Everything is released with delete[], so a text that a host puts directly into the public fields
// must come from new[]. The entries go before the array, while urlCount still tells how many there
// are. Clearing the pointers makes a second call harmless; the sizes and the flag keep their
// values.
void ZVVideoEnginePreloadUrlItem::freeAll() {
    if (urls != nullptr) {
        for (uint32_t i = 0; i < urlCount; ++i) delete[] urls[i];
        delete[] urls;
    }
    delete[] key;
    delete[] filePath;
    delete[] extraInfo;
    key = nullptr;
    urls = nullptr;
    urlCount = 0;
    filePath = nullptr;
    extraInfo = nullptr;
}

// ---- engine ----

ZVVideoEngine::ZVVideoEngine() : mOpaque(new ZVVideoEngineOpaque(this)) {}

ZVVideoEngine::~ZVVideoEngine() { delete mOpaque; }

// The instance methods from here on add no checks, state or locking; results come back unchanged,
// and behaviour belongs in ZVVideoEngineOpaque.
int ZVVideoEngine::prepare() { return mOpaque->prepare(); }
int ZVVideoEngine::play() { return mOpaque->play(); }
int ZVVideoEngine::pause() { return mOpaque->pause(); }
void ZVVideoEngine::stop() { mOpaque->stop(); }
void ZVVideoEngine::close() { mOpaque->close(); }
void ZVVideoEngine::seekTo(int ms) { mOpaque->seekTo(ms); }
void ZVVideoEngine::setDirectUrl(const char* url) { mOpaque->setDirectUrl(url); }
std::string ZVVideoEngine::mdlProxyUrl(const char* url, const char* key, const char* rawKey) {
    return mOpaque->mdlProxyUrl(textOf(url), textOf(key), textOf(rawKey));
}

void ZVVideoEngine::mdlSetDirectURL(const char* url, const char* key, const char* rawKey) {
    mOpaque->mdlSetDirectURL(textOf(url), textOf(key), textOf(rawKey));
}
void ZVVideoEngine::setVideoWindow(void* view, int width, int height, int kind, void* userData,
                                   ZVVideoRenderCallback callback) {
    mOpaque->setVideoWindow(view, width, height, kind, userData, callback);
}
void ZVVideoEngine::setListener(IZVVideoEngineListener* listener) { mOpaque->setListener(listener); }
int ZVVideoEngine::setIntOption(int key, int value) { return mOpaque->setIntOption(key, value); }
int ZVVideoEngine::setStringOption(int key, const char* value) { return mOpaque->setStringOption(key, value); }
void ZVVideoEngine::setVolume(float volume) { mOpaque->setVolume(volume); }
int ZVVideoEngine::setSpeed(float speed) { return mOpaque->setSpeed(speed); }
void ZVVideoEngine::setMute(bool mute) { mOpaque->setMute(mute); }
void ZVVideoEngine::setLoop(bool loop) { mOpaque->setLoop(loop); }
void ZVVideoEngine::setEnableMdl(bool enable) { mOpaque->setEnableMdl(enable); }
void ZVVideoEngine::setEnableEventLogger(bool enable) { mOpaque->setEnableEventLogger(enable); }
void ZVVideoEngine::setAbrStrategy(IZVVideoEngineAbrStrategy* strategy) { mOpaque->setAbrStrategy(strategy); }
bool ZVVideoEngine::isMute() { return mOpaque->isMute(); }
bool ZVVideoEngine::isLoop() { return mOpaque->isLoop(); }
float ZVVideoEngine::getVolume() { return mOpaque->getVolume(); }
int ZVVideoEngine::getCurrentPosition() { return mOpaque->getCurrentPosition(); }
int ZVVideoEngine::getDuration() { return mOpaque->getDuration(); }
int ZVVideoEngine::getVideoWidth() { return mOpaque->getVideoWidth(); }
int ZVVideoEngine::getVideoHeight() { return mOpaque->getVideoHeight(); }
void ZVVideoEngine::setTag(const char* tag) { mOpaque->setTag(textOf(tag)); }
void ZVVideoEngine::setSubTag(const char* subTag) { mOpaque->setSubTag(textOf(subTag)); }
bool ZVVideoEngine::isHardwareDecode() { return mOpaque->isHardwareDecode(); }
int ZVVideoEngine::setHardwareDecode(bool on) { return mOpaque->setHardwareDecode(on); }

void ZVVideoEngine::setAppInfo(ZVVideoEngineAppInfo& info) { storeAppInfo(info); }

void ZVVideoEngine::enableUploadPlayEventByEngine(bool) {}

void ZVVideoEngine::enableGetDeviceIdByEngine(void (*)(unsigned long long)) {}

void ZVVideoEngine::enableVarnByEngine(bool enable) { BaseLog::enableWriteVarnByEngine(enable); }

// The callback is registered twice, with the player layer and with the engine's own log, so that
// one call covers both at the same level.
void ZVVideoEngine::setLogCallback(void (*callback)(const char*, int), int level) {
    ZVMediaPlayer::setLogCallback(callback, level);
    setEngineLogCallback(callback, level);
}

void ZVVideoEngine::setPlayerLogToCallback(bool on) { av_logger_set_sink(on ? &forwardPlayerLine : nullptr); }

void ZVVideoEngine::setLoaderCacheDir(const char* dir) { ZVVideoEngineOpaque::setLoaderCacheDir(dir ? dir : ""); }

// The configuration has to be given before start; configuredLoader does that and returns the same
// shared instance.
void ZVVideoEngine::startDataLoader() { configuredLoader()->start(); }

// Bypasses configuredLoader on purpose: closing needs no configuration, and giving one here would
// fix the defaults for the process before an engine's prepare could supply its own.
void ZVVideoEngine::closeDataLoader() { AVMDLDataLoader::shareInstance()->close(); }

// All checks come before the loader is started, so a refused item registers no task.
void ZVVideoEngine::requestDataPreload(const ZVVideoEnginePreloadUrlItem& item) {
    const std::string key = textOf(item.key);
    if (key.empty()) {
        ZVE_LOGW(nullptr, "preload not started: the item has no key");
        return;
    }
    std::vector<std::string> urls;
    std::string first;
    for (uint32_t i = 0; i < item.urlCount; ++i) {
        urls.emplace_back(item.urls != nullptr ? textOf(item.urls[i]) : std::string());
        if (first.empty()) first = urls.back();
    }
    if (first.empty()) {
        ZVE_LOGW(nullptr, "preload of %s not started: the item has no URL", key.c_str());
        return;
    }
    // Placed after the key and URL checks, so an item refused by those doesn't settle the loader's
    // configuration for the process.
    AVMDLDataLoader* loader = configuredLoader();
    // One unsuitable address refuses the whole item, even when the others would do: an http URL
    // followed by an ftp one fetches nothing. Empty entries are passed over.
    for (const std::string& url : urls) {
        if (url.empty()) continue;
        // Log lines show this form of the address rather than the raw URL.
        const std::string shown = com::xq::zvm::utils::av_url_for_log(url.c_str());
        if (!isHttpUrl(url)) {
            ZVE_LOGW(nullptr, "preload of %s not started: the loader fetches http and https URLs only, not %s",
                     key.c_str(), shown.c_str());
            return;
        }
        if (!loader->supportPoxy(url)) {
            // The loader would hand such an address back as it is, and fetch nothing.
            ZVE_LOGW(nullptr,
                     "preload of %s not started: the loader does not serve %s (a numeric 127.0.0.1 address or a "
                     "DASH manifest; name a loopback host localhost)",
                     key.c_str(), shown.c_str());
            return;
        }
    }
    loader->start();
    // The item has a single key, so it fills both key arguments. The task is then started by that
    // key, which is also the one cancelDataPreload takes.
    loader->preloadProxyUrlByKey(key, key, item.preloadSize, urls, textOf(item.filePath), item.preloadFlag,
                                 textOf(item.extraInfo));
    loader->startTaskByKey(key);
    // Size 0 leaves the amount to the loader, so it gets its own message; "the first 0 bytes"
    // would mislead.
    if (item.preloadSize > 0) {
        ZVE_LOGI(nullptr, "preload of %s started: the first %u bytes of %s into the loader's cache", key.c_str(),
                 item.preloadSize, com::xq::zvm::utils::av_url_for_log(first.c_str()).c_str());
    } else {
        ZVE_LOGI(nullptr, "preload of %s started: the loader's default size of %s into its cache", key.c_str(),
                 com::xq::zvm::utils::av_url_for_log(first.c_str()).c_str());
    }
}

void ZVVideoEngine::cancelDataPreload(const char* key) {
    if (!key || !*key) return;
    AVMDLDataLoader::shareInstance()->cancelTaskByKey(key);
}

} // namespace zvvideoengine
} // namespace ondrix
