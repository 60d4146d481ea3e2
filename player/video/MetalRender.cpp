/*
 * Draws decoded video frames with Metal through a ring of three texture slots. write hands a frame
 * to updateTexture, which fills the slot at mWriteIndex and then moves the index on; render,
 * called for a view, draws the slot at mReadIndex and bufferComplete frees it. open or a format
 * change runs initRender, which makes the device objects and needs a bound window with a view.
 * mRenderMutex guards the pipeline, line sizes and vertex data and is the outer lock; mIndexMutex
 * and mCacheMutex are taken inside it. DualMetalRender reuses all this but draws into two views.
 */
#include "player/video/MetalRender.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/utils/AVLogger.h"
#include "core/utils/AVTime.h"
#include "core/zvm/AVBuffer.h"
#include "core/zvm/AVConfig.h"
#include "core/zvm/AVControlBuffer.h"
#include "core/zvm/AVMetrics.h"
#include "player/video/ColorMatrix.h"
#include "player/video/ShellWindow.h"
#include "player/video/VBOGenerator.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace cv = zvplatform::corevideo;
namespace mtl = zvplatform::metal;

// These point to heap-allocated references shared by the renders that have mSharedDevice set. A
// stored pointer is not replaced or deleted here, so readers may load it without holding
// _cacheMutex; the mutex only settles who creates the object.
std::atomic<mtl::DeviceRef*> MetalRender::_cacheDevice{nullptr};
std::atomic<mtl::LibraryRef*> MetalRender::_cacheDefaultLibrary{nullptr};
std::mutex MetalRender::_cacheMutex;

namespace {

constexpr const char* kTag = "didi";
constexpr const char* kFile = "ap_metal_render";
constexpr const char* kLibraryName = "daduvuda_macos.metallib";

constexpr int kSourceType = 111;
constexpr int kRenderType = 3;

// Frame keys.
constexpr int kKeyWidth = 15;
constexpr int kKeyHeight = 16;
constexpr int kKeyFormat = 34;
constexpr int kKeyLineSize0 = 70;
constexpr int kKeyColorSpace = 205;
constexpr int kKeyPrimaries = 206;
constexpr int kKeyTransfer = 207;
constexpr int kKeyFirstFrameMark = 452;
constexpr int kKeyPixelBuffer = 221;
constexpr int kKeyPlane0 = 266;

// Outlet keys.
constexpr int kKeyLogContext = 177;
constexpr int kKeyConfig = 179;
constexpr int kKeyTraits = 181;
constexpr int kKeyRenderTime = 784;
constexpr int kKeyStatus = 949;
constexpr int kKeyMatrixType = 1187;
constexpr int kKeyTextureWidth = 1188;
constexpr int kKeyTextureHeight = 1189;
constexpr int kKeyRotationApplied = 1190;
constexpr int kKeyMirrorApplied = 1191;
constexpr int kKeySlowPass = 1192;
constexpr int kKeyFlushCache = 1149;

// Values written to outlet key 949 to tell why nothing is drawn; 0 is written there when a frame
// completes.
constexpr int kStatusNoSize = 3002;
constexpr int kStatusNoPass = 3003;
constexpr int kStatusOpenFailed = 3004;
constexpr int kStatusInitFailed = 3005;

constexpr int kTraitType = 1001;

// Rounds up to the next multiple of 64 and leaves exact multiples alone: 854 becomes 896, 896
// stays 896 and 0 stays 0.
int align64(int v) { return (v + 63) & ~63; }


} // namespace

#define MR_LOG(level, fmt, ...) \
    av_logger_cprintf(level, kTag, this, kFile, __func__, __LINE__, fmt, ##__VA_ARGS__)
// Takes the log context from key 177 on each call and names AVSource explicitly, so the macro
// works only inside member functions of this class family.
#define MR_ERR(fmt, ...)                                                                                           \
    av_logger_cprintf(AV_LOG_LEVEL_ERROR, kTag, reinterpret_cast<const void*>(AVSource::getPtrValue(kKeyLogContext)), \
                      kFile, __func__, __LINE__, fmt, ##__VA_ARGS__)

// ---------------------------------------------------------------- set-up

MetalRender::MetalRender(AVSource* outlet) : AVRender(kSourceType, kRenderType) {
    // Attached before the first outletInt below, so that the settings are read with the outlet
    // already in place.
    if (outlet) addSource(outlet);
    mCurrentFormat = outletInt(kKeyFormat, -1);
    // The first guess at the target format comes from the frame format alone. Once a real texture
    // exists, updateColorSpacePiplineAndColorMatIfNeed corrects it.
    mColorAttachmentFormat = (mCurrentFormat == 19 || mCurrentFormat == 24) ? mtl::kPixelFormatRGBA16Float
                                                                           : mtl::kPixelFormatBGRA8Unorm;
    mSharedDevice = outletInt(405, 0) != 0;
    mSuperResolution = outletInt(817, 0) != 0;
    mReleaseSoftBuffers = outletInt(1115, 0) != 0;
    RenderDecorator* old = mDecorator;
    mDecorator = nullptr;
    delete old;
    mNormalizeCrop = outletInt(975, 0) != 0;
    if (mNormalizeCrop) MR_LOG(AV_LOG_LEVEL_INFO, "enable process normalize crop");

    // Without a config object these switches keep the values they were declared with. They must be
    // read before the vertex generator is created, because the generator asks for one of them.
    yqbkit::RefDyn<AVConfig> config;
    AVSource::getRefDyn(kKeyConfig, config);
    if (config) {
        mEnableSoftSRReleaseTmpBuffer = config->getIntValue(42013, 0) != 0;
        mEnableOptSoftStride = config->getIntValue(42059, 0) != 0;
        mEnableVertexOpt = config->getIntValue(42099, 0) != 0;
        mEnableSoftDecodeHdr = config->getIntValue(42856, 0) != 0;
        mKey42507 = config->getIntValue(42507, 0) != 0;
    }
    const int runtimeConfig = config ? config->getIntValue(42857, 0) : 0;
    // The generator reads the layout back as key 42099.
    mDecorator = createVBOGenerator(this);
    MR_LOG(AV_LOG_LEVEL_INFO, "_enableSoftSRReleaseTmpBuffer: %d,_enableOptSoftStride:%d, _enableSoftDecodeHdr:%d",
           mEnableSoftSRReleaseTmpBuffer, mEnableOptSoftStride, mEnableSoftDecodeHdr);
    MR_LOG(AV_LOG_LEVEL_INFO, "KeyIsEnableSoftSrGetRuntimeConfig: %d,enableVertexOpt:%d", runtimeConfig,
           mEnableVertexOpt);
}

// The ring slots own one retain on each frame's pixel buffer and mSoftPixelBuffers own the buffers
// created here, so both sets are released separately. destroyRender then drops the texture cache
// and stops the view, so that it no longer calls into this object.
MetalRender::~MetalRender() {
    {
        std::lock_guard<std::mutex> lock(mIndexMutex);
        for (int s = 0; s < 3; ++s) releaseSlot(s);
    }
    for (cv::PixelBuffer*& pb : mSoftPixelBuffers) {
        cv::PixelBufferRelease(pb);
        pb = nullptr;
    }
    destroyRender();
    mTrait.drop();
}

// Names the AVSource version on purpose: going through the virtual getIntValue would apply this
// class's own answers, such as the crop scaling of keys 29 and 30.
int MetalRender::outletInt(int key, int defaultValue) const { return AVSource::getIntValue(key, defaultValue); }

// Does nothing when no outlet is attached, so status and size reports are dropped in that state.
void MetalRender::setOutletInt(int key, int value) {
    if (AVSource* outlet = parent()) outlet->setIntValue(key, value);
}

// Key 509 is acknowledged with 0 but its value is not stored; any other key gets -1.
int MetalRender::setIntValue(int key, int) { return valueKey(key) == 509 ? 0 : -1; }

// With normalized cropping on, keys 29 and 30 are scaled by the outlet's fractions 978 and 979. A
// base value of 1920 with a fraction of 0.5 gives 960, and a fractional result is cut off, not
// rounded. The fraction starts at 1.
int MetalRender::getIntValue(int key, int defaultValue) const {
    switch (valueKey(key)) {
    case 127:
        return mFirstFrameRendered ? 1 : 0;
    case 819:
        return mSuperResolution ? 1 : 0;
    case 42099:
        return mEnableVertexOpt ? 1 : 0;
    case 29:
    case 30: {
        const int base = AVRender::getIntValue(key, defaultValue);
        if (!mNormalizeCrop) return base;
        float fraction = 1.0f;
        readParentFloat(valueKey(key) == 29 ? 978 : 979, fraction);
        return static_cast<int>(static_cast<float>(base) * fraction);
    }
    default:
        return AVRender::getIntValue(key, defaultValue);
    }
}

// Returns a copy, so a caller works with one consistent set of pointers and sizes and does not
// hold mViewMutex while it calls into a view, which may call back into this render.
MetalRender::Views MetalRender::views() const {
    std::lock_guard<std::mutex> lock(mViewMutex);
    return mViews;
}

// Must run after each change of mWindow, because the rest of the class reads the snapshot and not
// the window. The sink carries three views: view is the main one, userData the second that render
// uses for alpha output, and callback the third that DualMetalRender uses. The set is built
// locally, so the lock covers only the final assignment. Without a window, bound is expected to be
// false and the pointers null.
void MetalRender::refreshViews() {
    Views v;
    if (const FrameOutputSink* sink = frameOutputSinkOf(mWindow.get())) {
        v.main = static_cast<mtl::MetalView*>(sink->view);
        v.second = static_cast<mtl::MetalView*>(sink->userData);
        v.third = reinterpret_cast<mtl::MetalView*>(sink->callback);
    }
    if (mWindow) {
        v.bound = true;
        v.width = mWindow->getViewWidth(false);
        v.height = mWindow->getViewHeight(false);
    }
    std::lock_guard<std::mutex> lock(mViewMutex);
    mViews = v;
}

int MetalRender::open() {
    mFirstFrameRendered = false;
    // The base open comes first because the checks below use the frame width and line sizes, and
    // initRender refuses to work unless the state is opened or started.
    int rc = AVRender::open();
    // A luma line size below the picture width cannot hold its rows.
    if (rc == 0 && mFrameWidth > 0 && mLineSize[0] > 0 && mLineSize[0] < mFrameWidth) rc = -1;
    if (rc != 0) {
        setOutletInt(kKeyStatus, kStatusOpenFailed);
        MR_ERR("openRender error!");
        return -1;
    }
    const int init = initRender();
    if (init == -1) {
        setOutletInt(kKeyStatus, kStatusInitFailed);
        MR_ERR("initRender error!");
        destroyRender();
    }
    // Called for its effect on mSuperResolution; the returned verdict is not needed here.
    isNeedNNSR();
    mMarkFirstFrameWithoutWindow = outletInt(824, 0) == 1;
    setOutletInt(kKeyStatus, 0);
    yqbkit::RefDyn<ondrix::zvplayer::TraitContainer> traits;
    AVSource::getRefDyn(kKeyTraits, traits);
    if (traits.get()) mTrait = traits->getTrait(kTraitType);
    return init;
}

// Decides again from the current settings whether super resolution applies, storing the result in
// mSuperResolution. The return value also requires key 816 to be 0, so it can be false while the
// member stays true. logCondition keeps the previous state, which limits the log lines to a change
// from on to off.
bool MetalRender::isNeedNNSR() {
    const bool logCondition = mSuperResolution;
    const int w = outletInt(kKeyWidth, -1);
    const int h = outletInt(kKeyHeight, -1);
    const int longSide = std::max(w, h);
    const int shortSide = std::min(w, h);
    const int d = outletInt(816, 0);
    mSuperResolution = outletInt(817, 0) != 0;
    if (!mSuperResolution) return false;
    float fps = 60.0f;
    readParentFloat(314, fps);
    // A limit of 0 or less, including the default -1, means no frame-rate limit. Without a
    // reported rate the comparison uses 60, so a limit of 30 then switches the feature off.
    const int maxFps = outletInt(818, -1);
    if (maxFps > 0 && fps > static_cast<float>(maxFps)) {
        mSuperResolution = false;
        if (logCondition) MR_LOG(AV_LOG_LEVEL_INFO, "disableSR false due to fps:%d", static_cast<int>(fps));
        return false;
    }
    const int duration = mMetrics ? mMetrics->getIntValue(10000, 0) : 0;
    // Width and height must match in this order: 480 x 864 is accepted, while 864 x 480 is not.
    auto in = [w, h](std::initializer_list<std::pair<int, int>> sizes) {
        for (const auto& s : sizes) {
            if (s.first == w && s.second == h) return true;
        }
        return false;
    };
    // The configured limits compare the long and the short side, so orientation does not matter in
    // this branch, unlike in the size lists. A picture inside the limits still needs both sides
    // even.
    if (duration > 0 && outletInt(918, 0) > 0) {
        const int minLong = outletInt(919, -1), maxLong = outletInt(920, -1);
        const int minShort = outletInt(921, -1), maxShort = outletInt(922, -1);
        if (longSide < minLong || longSide > maxLong || shortSide < minShort || shortSide > maxShort) {
            mSuperResolution = false;
            if (logCondition) MR_LOG(AV_LOG_LEVEL_INFO, "disableSR false:%d,shortDim:%d", longSide, shortSide);
        } else if ((longSide & 1) || (shortSide & 1)) {
            mSuperResolution = false;
            if (logCondition)
                MR_LOG(AV_LOG_LEVEL_INFO, "disableSR false due to else:%d,shortDim:%d", longSide, shortSide);
        }
    } else if (duration > 0) {
        // With a positive metric 10000 the list is wider: 576 x 648 and 576 x 1024 are accepted,
        // and 720 x 1280 as well if key 821 is positive. Key 820 accepts any size in this branch
        // and in the next.
        mSuperResolution = outletInt(820, 0) != 0 ||
                           in({{480, 864}, {540, 960}, {544, 960}, {576, 648}, {576, 1024}}) ||
                           (outletInt(821, 0) > 0 && w == 720 && h == 1280);
    } else {
        mSuperResolution = outletInt(820, 0) != 0 || in({{480, 864}, {540, 960}, {544, 960}});
        return mSuperResolution && d == 0;
    }
    // This switch comes last and so overrides a refusal by the size checks above. It does not undo
    // the frame-rate refusal or the result without the metric, since both have returned already.
    if (mConfig && mConfig->getIntValue(42009, 0) != 0) mSuperResolution = true;
    return mSuperResolution && d == 0;
}

// A null library gives a null function, which the pipeline set-ups test for along with the device.
mtl::FunctionRef MetalRender::libraryFunction(const char* name) const {
    return mLibrary ? mLibrary->newFunctionWithName(name) : nullptr;
}

// Builds everything the GPU needs for mCurrentFormat: device, queue, shader library, pipeline,
// sampler, colour matrix, vertex buffers and texture cache. Outside the opened and started states
// it returns 0 without making anything. A window without a usable view gives -1. It may be run
// again on the same object, as updateTexture does after a format change.
int MetalRender::initRender() {
    const int state = getState();
    if (state != utils::AVState::kOpened && state != utils::AVState::kStarted) {
        MR_LOG(AV_LOG_LEVEL_INFO, "stats is not opened");
        return 0;
    }
    const Views v = views();
    if (!v.bound) {
        MR_ERR("mWindow is nullptr !");
        return -1;
    }
    if (!v.main || v.main->startWithRender(static_cast<AVRender*>(this)) != 0) {
        MR_ERR("mWindow->view is inactive !");
        return -1;
    }

    // Device and library: the process-wide ones when shared, made by whoever
    // gets the mutex without waiting; a render that finds it busy uses its own.
    mtl::DeviceRef device;
    if (mSharedDevice) {
        if (mtl::DeviceRef* cached = _cacheDevice.load()) {
            device = *cached;
        } else if (_cacheMutex.try_lock()) {
            // The pointer is loaded a second time under the mutex because another render may have
            // stored a device between the first load and try_lock. Only a device that was really
            // obtained is stored, so a failure is tried again next time.
            if (mtl::DeviceRef* again = _cacheDevice.load()) {
                device = *again;
            } else {
                device = v.main->device();
                if (device) _cacheDevice.store(new mtl::DeviceRef(device));
            }
            _cacheMutex.unlock();
        } else {
            device = v.main->device();
        }
    } else {
        device = v.main->device();
    }
    // The application's own bundle is searched first and the engine's bundle is the fallback.
    std::string path = mtl::mainBundleResourcePath(kLibraryName);
    if (path.empty()) path = mtl::engineBundleResourcePath(kLibraryName);
    mtl::LibraryRef library;
    int error = 0;
    if (mSharedDevice && device) {
        if (mtl::LibraryRef* cached = _cacheDefaultLibrary.load()) {
            library = *cached;
        } else if (_cacheMutex.try_lock()) {
            // Same second look as for the device. The file is loaded only by the render that finds
            // the cache still empty, and a failed load leaves it empty.
            if (mtl::LibraryRef* again = _cacheDefaultLibrary.load()) {
                library = *again;
            } else {
                library = device->newLibraryWithFile(path, &error);
                if (library) _cacheDefaultLibrary.store(new mtl::LibraryRef(library));
            }
            _cacheMutex.unlock();
        } else {
            library = device->newLibraryWithFile(path, &error);
        }
    } else if (device) {
        library = device->newLibraryWithFile(path, &error);
    }

    int rc = 0;
    {
        std::lock_guard<std::mutex> lock(mRenderMutex);
        {
            std::lock_guard<std::mutex> indexLock(mIndexMutex);
            // Textures and soft buffers go before the new device is set, since Metal resources
            // belong to the device that made them and must not be mixed with another device's.
            for (auto& slot : mTextures) {
                for (mtl::TextureRef& t : slot) t.reset();
            }
        }
        for (mtl::BufferRef& b : mSoftBuffers) b.reset();
        mDevice = device;
        mCommandQueue = device ? device->newCommandQueue() : nullptr;
        mLibrary = library;
        // setupPipelineState has to precede setupPlaneVBO below: it aligns mLineSize, and the
        // vertex data derives its right texture edge from mLineSize[0].
        if (!mDevice || setupPipelineState(mCurrentFormat) == -1) {
            MR_ERR("setup pipeline state fail");
            rc = -1;
        } else {
            mtl::SamplerDescriptor sd;
            if (parent() && outletInt(1066, -1) > 0) {
                sd.minFilter = sd.magFilter = mtl::kSamplerMinMagFilterNearest;
                MR_LOG(AV_LOG_LEVEL_INFO, "KeyIsEnableMinMagFilterNearest");
            } else {
                sd.minFilter = sd.magFilter = mtl::kSamplerMinMagFilterLinear;
            }
            mSampler = mDevice->newSamplerStateWithDescriptor(sd);
            mColorMatrix = mDevice->newBufferWithLength(128);
            // A fresh matrix buffer starts as type 1. Storing the type beside it matters, because
            // updateRenderMatrix skips the copy when the type is unchanged and would otherwise
            // leave the new buffer unfilled.
            mColorMatrixType = kBt709Video8;
            setOutletInt(kKeyMatrixType, mColorMatrixType);
            writeColorMatrix(mColorMatrixType);
            setupPlaneVBO();
            std::lock_guard<std::mutex> cacheLock(mCacheMutex);
            // The cache belongs to the old device, so it is flushed and replaced. A failure here
            // does not change the return value; later pixel-buffer frames log the absent cache and
            // make no textures.
            if (mTextureCache) mtl::TextureCacheFlush(mTextureCache);
            mTextureCache.reset();
            const int status = mtl::TextureCacheCreate(mDevice, &mTextureCache);
            if (status != 0) {
                MR_ERR(">> ERROR: Could not create a texture cache:%d", status);
                MR_LOG(AV_LOG_LEVEL_ERROR, ">> ERROR: Could not create a texture cache");
            }
        }
    }
    // Runs after the block above has released mRenderMutex, because sendPendingLayerFormat locks
    // that mutex itself.
    sendPendingLayerFormat();
    return rc;
}

// Overwrites the buffer in place. Callers hold mRenderMutex, which the draw paths keep until the
// GPU has finished, so a matrix is not changed in the middle of a draw.
void MetalRender::writeColorMatrix(int type) {
    if (mColorMatrix) getYUVTORGBColorConverMatrix(type, mColorMatrix->contents());
}

// One vertex array serves all planes, so a u coordinate must mean the same picture column in each.
// For formats 0 and 22 the chroma line size is aligned and luma is set to exactly twice that:
// (720, 360, 360) becomes (768, 384, 384). Format 18 has chroma as wide as luma, so all three take
// the aligned luma size. Other formats are left alone. Callers hold mRenderMutex.
void MetalRender::alignLineSizes(int format) {
    if (format == 0 || format == 22) {
        const int chroma = align64(mLineSize[1]);
        if (mLineSize[1] != chroma || mLineSize[2] != chroma || mLineSize[0] != 2 * chroma) {
            mLineSize[1] = mLineSize[2] = chroma;
            mLineSize[0] = 2 * chroma;
        }
    } else if (format == 18) {
        const int luma = align64(mLineSize[0]);
        if (mLineSize[0] != luma || mLineSize[1] != luma || mLineSize[2] != luma) {
            mLineSize[0] = mLineSize[1] = mLineSize[2] = luma;
        }
    }
}

// The returned name is both the fragment function to load and the label of the pipeline, so
// comparing the label with this name shows whether the pipeline still suits a format.
const char* MetalRender::getStrFromFmt(int format) {
    switch (format) {
    case 3:
    case 17:
    case 19:
    case 24:
        return "nv12_rgb";
    case 8:
        return "rgb_render";
    default:
        return "yuv_rgb";
    }
}

// Callers hold mRenderMutex. On failure it returns -1 and the previous pipeline stays in place,
// though the line sizes have been aligned by then. On success the frames still waiting in the ring
// are discarded, as they were prepared for the old pipeline.
int MetalRender::setupPipelineState(int format) {
    const char* name = getStrFromFmt(format);
    mtl::FunctionRef vertex = libraryFunction("texture_vertex");
    mtl::FunctionRef fragment = libraryFunction(name);
    alignLineSizes(format);
    if (!vertex || !fragment || !mDevice) {
        MR_ERR("vertexshader or fragmetshader is null");
        return -1;
    }
    mtl::RenderPipelineDescriptor d;
    d.label = name;
    d.colorAttachmentPixelFormat[0] = static_cast<mtl::PixelFormat>(mColorAttachmentFormat.load());
    d.vertexFunction = vertex;
    d.fragmentFunction = fragment;
    // The layer must get the same pixel format as the pipeline's attachment, but the view is not
    // called with mRenderMutex held. The format is parked here until the caller runs
    // sendPendingLayerFormat.
    mPendingLayerFormat = mColorAttachmentFormat;
    int error = 0;
    mtl::RenderPipelineStateRef pipeline = mDevice->newRenderPipelineStateWithDescriptor(d, &error);
    MR_LOG(AV_LOG_LEVEL_INFO, "_pipelineState label: %s", pipeline ? pipeline->label().c_str() : "(null)");
    if (!pipeline) {
        MR_ERR("new pipelineState error:%d", error);
        MR_LOG(AV_LOG_LEVEL_ERROR, ">> ERROR: Failed Aquiring pipeline state: %d", error);
        return -1;
    }
    mPipeline = pipeline;
    flushVideoTextureBuffer();
    return 0;
}

// Takes the parked format and resets it to -1 under the lock, so one pipeline change reaches the
// layer once. The view is called after the lock is released.
void MetalRender::sendPendingLayerFormat() {
    int format;
    {
        std::lock_guard<std::mutex> lock(mRenderMutex);
        format = mPendingLayerFormat;
        mPendingLayerFormat = -1;
    }
    const Views v = views();
    if (format >= 0 && v.main) v.main->setMTLPixelFormatForMetalLayer(static_cast<mtl::PixelFormat>(format));
}

void MetalRender::updateColorSpacePiplineAndColorMatIfNeed(const mtl::TextureRef& texture, cv::PixelBuffer* pb,
                                                          int format) {
    if (!texture) return;
    mtl::PixelFormat wanted = getPiplineStateColorAttachmentFmt(texture->pixelFormat());
    if (pb && cv::PixelBufferGetAttachment(pb, cv::kImageBufferColorPrimariesKey) ==
                  cv::kImageBufferColorPrimaries_ITU_R_2020) {
        wanted = mtl::kPixelFormatRGBA16Float;
    }
    {
        std::lock_guard<std::mutex> lock(mRenderMutex);
        if (!mPipeline || mPipeline->label() != getStrFromFmt(format) || mColorAttachmentFormat != wanted) {
            mColorAttachmentFormat = wanted;
            setupPipelineState(format);
        }
    }
    sendPendingLayerFormat();
    const Views v = views();
    if (v.main) v.main->checkAndUpdateColorSpaceTransFuncEDRMeataData(pb);
    updateRenderMatrix(pb);
}

// Frames copied from plain memory have no pixel buffer to ask, so format 22 is taken as full-range
// BT.709 and the others as video range. An unchanged type returns before anything is written.
void MetalRender::updateRenderMatrix(cv::PixelBuffer* pb) {
    const int type = pb ? getColorMatrixType(pb) : (mCurrentFormat == 22 ? kBt709Full8 : kBt709Video8);
    std::lock_guard<std::mutex> lock(mRenderMutex);
    if (type == mColorMatrixType) return;
    setOutletInt(kKeyMatrixType, type);
    mColorMatrixType = type;
    writeColorMatrix(type);
}

// Resizes the drawables to the cropped picture as measured in the loaded texture, once for each
// new crop size. It acts only if outlet key 968 or 974 is 1. It locks mRenderMutex, so callers
// must not hold that mutex.
void MetalRender::setDrawableSizeIfNeed(int width, int height) {
    const Views v = views();
    if (!v.bound || !v.main) return;
    const bool key974 = outletInt(974, 0) == 1;
    if (outletInt(968, 0) != 1 && !key974) return;
    int cropWidth, cropHeight, frameWidth, frameHeight;
    {
        std::lock_guard<std::mutex> lock(mRenderMutex);
        // Crop sizes are narrowed to 16 bits, in which 65535 reads as -1, the value for a crop
        // that is not set.
        cropWidth = static_cast<int16_t>(mCropWidth);
        cropHeight = static_cast<int16_t>(mCropHeight);
        if (cropWidth == -1 || cropHeight == -1) return;
        if (cropWidth == mLastCropWidth && cropHeight == mLastCropHeight) return;
        mLastCropWidth = static_cast<int16_t>(cropWidth);
        mLastCropHeight = static_cast<int16_t>(cropHeight);
        frameWidth = mFrameWidth;
        frameHeight = mFrameHeight;
    }
    if (frameWidth <= 0 || frameHeight <= 0) return;
    // Scales the crop from frame units to texture units: a crop of 854 in a frame 854 wide, loaded
    // with a line size of 896, gives a drawable width of 896. Rounding up keeps a partly covered
    // column.
    const double dw = std::ceil(static_cast<double>(cropWidth) * width / frameWidth);
    const double dh = std::ceil(static_cast<double>(cropHeight) * height / frameHeight);
    // Under key 1016 or 974 a drawable with more pixels than the view is not requested, and the
    // present size stays.
    if ((outletInt(1016, 0) == 1 || key974) && dw * dh > static_cast<double>(v.width) * v.height) return;
    // The lambda holds its own copy of the view set and sizes, because on another thread it runs
    // after this function has returned. Layer sizes are changed on the main queue.
    auto send = [v, dw, dh]() {
        v.main->setDrawableSize(dw, dh);
        if (v.second) v.second->setDrawableSize(dw, dh);
        if (v.third) v.third->setDrawableSize(dw, dh);
    };
    zvplatform::dispatch::SerialQueue& main = mtl::mainQueue();
    if (main.isCurrent()) {
        send();
    } else {
        main.async(send);
    }
}

// The snapshot is refreshed even if the window object is the same, since its views or sizes may
// have changed. The result is that of starting the main view, or -1 without a window or view.
int MetalRender::setVideoWindow(const WindowRef& window) {
    mKey390 = outletInt(390, 0) != 0;
    if (window.get() != mWindow.get()) mWindow = window;
    refreshViews();
    const Views v = views();
    if (v.bound && v.main) return v.main->startWithRender(static_cast<AVRender*>(this));
    MR_LOG(AV_LOG_LEVEL_WARN, "no window or no os->view");
    return -1;
}

// Remaps the base result: 0 becomes -1, 1 becomes 0 if config key 42882 is set, and the rest
// passes through. The snapshot is refreshed before any of these returns.
int MetalRender::update(WindowRef& window, bool force) {
    const int r = AVRender::update(window, force);
    refreshViews();
    MR_LOG(AV_LOG_LEVEL_INFO, "ret:%d", r);
    if (r == 0) return -1;
    if (r == 1 && mConfig && mConfig->getIntValue(42882, 0) != 0) return 0;
    return r;
}

int MetalRender::startView() {
    const Views v = views();
    if (v.main) v.main->startWithRender(static_cast<AVRender*>(this));
    return 0;
}

void MetalRender::stopView() {
    const Views v = views();
    if (v.main) v.main->stop();
}

// The snapshot is refreshed after the base close and before destroyRender, so that stopView acts
// on the views the window still has at that point.
void MetalRender::close() {
    mFirstFrameRendered = false;
    AVRender::close();
    refreshViews();
    destroyRender();
}

// Undoes only part of initRender: the texture cache goes and the main view stops. Device, pipeline
// and ring stay, and a following initRender replaces what it needs. It must be called without
// mCacheMutex held.
void MetalRender::destroyRender() {
    {
        std::lock_guard<std::mutex> lock(mCacheMutex);
        if (mTextureCache) mtl::TextureCacheFlush(mTextureCache);
        mTextureCache.reset();
    }
    stopView();
}

int MetalRender::start() { return AVRender::start(); }

void MetalRender::stop() { AVRender::stop(); }

// ---------------------------------------------------------------- vertices

bool MetalRender::updateMaxTexUCoord(float& maxU) {
    const int lineSize = mLineSize[0];
    if (lineSize == 0) {
        MR_ERR("maxTexUCoord is 0.");
        return false;
    }
    maxU = mFrameWidth < lineSize ? static_cast<float>(mFrameWidth - 1) / static_cast<float>(lineSize) : 1.0f;
    return true;
}

// Fills array with vertices for the crop rectangle. Only u is scaled by maxU, because padding
// exists at the right of a row: a crop starting at 0.25 and 0.5 wide with maxU 0.952 runs from
// 0.238 to 0.714. With normalized cropping on, the full rectangle is used.
void MetalRender::generateVBO(float* array, float maxU) {
    float x = 0.0f, y = 0.0f, w = 1.0f, h = 1.0f;
    if (!mNormalizeCrop) {
        getNormalizedCropInfo(mFrameWidth, mFrameHeight, mCropLeft, mCropTop, mCropWidth, mCropHeight, x, y, w, h);
    }
    const float left = x * maxU, right = (x + w) * maxU, top = y, bottom = y + h;
    // Corner order is right-bottom, right-top, left-top, left-bottom, as (u, v) pairs.
    const float rect[8] = {right, bottom, right, top, left, top, left, bottom};
    if (!mDecorator) {
        MR_LOG(AV_LOG_LEVEL_WARN, "VBOSetting generate failed,mRDecorator is nullptr");
        return;
    }
    // The control buffer carries raw addresses of array and of the local rect, so they are valid
    // for the generator only during the generateSetting call.
    AVCtl64Pack2 buffer(-1, 0, reinterpret_cast<uintptr_t>(array), 1, reinterpret_cast<uintptr_t>(rect));
    mDecorator->generateSetting(&buffer, -1);
    setOutletInt(kKeyRotationApplied, mDecorator->getRealRotationType());
    setOutletInt(kKeyMirrorApplied, mDecorator->getRealMirrorType());
}

// Both vertex arrays from one generation: a mirror request is consumed once,
// and the full-width array takes the same corners with u over the whole
// texture.
void MetalRender::rewriteVertexBuffers() {
    // The compact layout stores four vertices for a triangle strip, the other one six for two
    // triangles, with five floats each. encodeQuad must draw with the matching primitive type.
    const int n = mEnableVertexOpt ? 20 : 30;
    float maxU = 1.0f;
    if (updateMaxTexUCoord(maxU)) {
        mMaxTexU = maxU;
        MR_LOG(AV_LOG_LEVEL_INFO, "mMaxTexUCoord:%f", static_cast<double>(maxU));
    } else {
        mMaxTexU = maxU = 1.0f;
    }
    // Zero-filled, so that a generateVBO call without a generator leaves defined data to copy.
    float array[30] = {};
    generateVBO(array, maxU);
    float full[30];
    std::memcpy(full, array, sizeof(full));
    if (maxU > 0.0f && maxU != 1.0f) {
        float x = 0.0f, y = 0.0f, w = 1.0f, h = 1.0f;
        if (!mNormalizeCrop) {
            getNormalizedCropInfo(mFrameWidth, mFrameHeight, mCropLeft, mCropTop, mCropWidth, mCropHeight, x, y, w, h);
        }
        for (int i = 0; i < n / kFloatsPerVertex; ++i) {
            // Corner values are compared exactly, which works when the generator passes the same
            // float products through, and gives back x or x + w without a rounding error. Any
            // other u is divided by maxU, so 0.476 with maxU 0.952 becomes 0.5.
            float& u = full[kFloatsPerVertex * i + 3];
            u = (u == x * maxU) ? x : (u == (x + w) * maxU ? x + w : u / maxU);
        }
    }
    // The length test covers a null buffer as well as one made too small for the present layout.
    if (mVertices && mVertices->length() >= sizeof(float) * n) std::memcpy(mVertices->contents(), array, sizeof(float) * n);
    if (mVertices1 && mVertices1->length() >= sizeof(float) * n) std::memcpy(mVertices1->contents(), full, sizeof(float) * n);
}

// Makes new buffers for both arrays and fills them. Callers hold mRenderMutex, so no draw is using
// the old ones.
void MetalRender::setupPlaneVBO() {
    if (!mDevice) return;
    const size_t bytes = sizeof(float) * (mEnableVertexOpt ? 20 : 30);
    mVertices = mDevice->newBufferWithLength(bytes);
    mVertices1 = mDevice->newBufferWithLength(bytes);
    if (mVertices) mVertices->label = "Vertices";
    if (mVertices1) mVertices1->label = "Vertices1";
    rewriteVertexBuffers();
}

// ---------------------------------------------------------------- ring

void MetalRender::releaseSlot(int slot) {
    cv::PixelBufferRelease(mFramePixelBuffers[slot]);
    mFramePixelBuffers[slot] = nullptr;
    for (mtl::TextureRef& t : mTextures[slot]) t.reset();
}

// Discards each published frame from the oldest on and stops at mWriteIndex. The indices only grow
// and the slot is the index modulo 3, so advancing mReadIndex also tells a draw holding an older
// index that its frame has gone.
void MetalRender::flushVideoTextureBuffer() {
    std::lock_guard<std::mutex> lock(mIndexMutex);
    while (mWriteIndex > mReadIndex) {
        releaseSlot(static_cast<int>(mReadIndex % 3));
        ++mReadIndex;
    }
}

// Consumes frame r: with r = 4 it frees slot 1 and moves mReadIndex to 5. The draw paths also call
// it for frames they had to give up, so mFirstFrameRendered means that a frame was consumed, not
// that it was shown.
void MetalRender::bufferComplete(int64_t r) {
    {
        std::lock_guard<std::mutex> lock(mIndexMutex);
        // Discarded meanwhile (a pipeline rebuild flushed the ring): nothing to release.
        if (mReadIndex != r || mReadIndex >= mWriteIndex) return;
        releaseSlot(static_cast<int>(r % 3));
        ++mReadIndex;
    }
    mFirstFrameRendered = true;
    mSoftFrameInFlight = false;
    setOutletInt(kKeyStatus, 0);
}

// The answer stays the same until updateTexture increments mWriteIndex at its end, so the helpers
// of one intake may each ask again and reach the same slot.
int MetalRender::writeSlot() const {
    std::lock_guard<std::mutex> lock(mIndexMutex);
    return static_cast<int>(mWriteIndex % 3);
}

// The new buffer is retained before the old one is released, so storing the same buffer again
// cannot free it in between.
void MetalRender::retainFramePixelBuffer(int slot, cv::PixelBuffer* pb) {
    cv::PixelBufferRetain(pb);
    std::lock_guard<std::mutex> lock(mIndexMutex);
    cv::PixelBufferRelease(mFramePixelBuffers[slot]);
    mFramePixelBuffers[slot] = pb;
}

// ---------------------------------------------------------------- intake

int MetalRender::write(AVBuffer* buffer) {
    if (!buffer) return -1;
    if (buffer->bufType() == kBufferControl) {
        const int code = buffer->getIntValue(kCtlKeyCode, -1);
        // On a codec flush with key 1149 positive, the texture cache is made anew so that it lets
        // go of the codec's old buffers. The device is copied under mRenderMutex and that lock is
        // released before mCacheMutex is taken. The result is 0 only if the new cache could not be
        // made.
        if (code == kCtlFlushCodec && outletInt(kKeyFlushCache, 0) > 0) {
            mtl::DeviceRef device;
            {
                std::lock_guard<std::mutex> renderLock(mRenderMutex);
                device = mDevice;
            }
            std::lock_guard<std::mutex> lock(mCacheMutex);
            if (mTextureCache) {
                mtl::TextureCacheFlush(mTextureCache);
                mTextureCache.reset();
                const int status = mtl::TextureCacheCreate(device, &mTextureCache);
                MR_LOG(AV_LOG_LEVEL_INFO, "render flush");
                if (status != 0) return 0;
            }
            return -1;
        }
        if (code == 48) {
            if (AVSource* outlet = parent()) outlet->write(buffer);
            return -1;
        }
        return -1;
    }
    if (buffer->bufType() != kBufferVideo) return -1;
    if (getState() != utils::AVState::kStarted) return 0;
    updateTexture(buffer);
    const Views v = views();
    if (v.bound) {
        // A paused view does not draw on its own schedule, so it is asked to draw here as soon as
        // the frame is in the ring.
        for (mtl::MetalView* view : {v.main, v.second, v.third}) {
            if (view && view->isPaused()) view->draw();
        }
    }
    return 0;
}

// Loads one frame into the slot at mWriteIndex. With mReadIndex 5 and mWriteIndex 8 the three
// slots are taken and the new frame is dropped, which keeps intake from overwriting a slot not yet
// drawn.
void MetalRender::updateTexture(AVBuffer* frame) {
    {
        std::lock_guard<std::mutex> lock(mIndexMutex);
        if (mWriteIndex - mReadIndex >= 3) {
            MR_LOG(AV_LOG_LEVEL_WARN, "write index:%d, read index:%d", static_cast<int>(mWriteIndex),
                   static_cast<int>(mReadIndex));
            return;
        }
    }
    const int format = frame->getIntValue(kKeyFormat, -1);
    if (format != mCurrentFormat) {
        // Order matters: initRender builds the pipeline from mCurrentFormat and aligns mLineSize,
        // so both must describe the new frame before it runs. Leaving the old sizes would put the
        // right picture edge in the wrong place.
        mCurrentFormat = format;
        destroyRender();
        {
            std::lock_guard<std::mutex> lock(mRenderMutex);
            int sizes[3];
            for (int k = 0; k < 3; ++k) sizes[k] = frame->getIntValue(kKeyLineSize0 + k, 0);
            if (sizes[0] != mLineSize[0] || sizes[1] != mLineSize[1] || sizes[2] != mLineSize[2]) {
                MR_ERR("Pixel format changes with different linesize! current lineSize:(%d,%d,%d), "
                       "mLineSize:(%d,%d,%d)",
                       sizes[0], sizes[1], sizes[2], mLineSize[0], mLineSize[1], mLineSize[2]);
                for (int k = 0; k < 3; ++k) mLineSize[k] = sizes[k];
            }
        }
        initRender();
    }
    {
        std::lock_guard<std::mutex> lock(mRenderMutex);
        // A changed rotation or mirror setting is applied by rewriting the existing vertex
        // buffers, under the lock that keeps a draw from reading them meanwhile.
        if (mDecorator && mDecorator->isStatusChanged()) rewriteVertexBuffers();
    }
    const int current = mCurrentFormat;
    // Formats 0, 18, 19 and 22 arrive as three planes in memory, 17 and 24 as a pixel buffer with
    // luma and chroma planes, and 8 as a pixel buffer with one BGRA plane.
    switch (current) {
    case 0:
    case 18:
    case 19:
    case 22:
        updateYUVTexture(frame, current);
        break;
    case 17:
    case 24:
        updateNV12Texture(frame, reinterpret_cast<cv::PixelBuffer*>(frame->getPtrValue(kKeyPixelBuffer)));
        break;
    case 8:
        updateRGBTexture(frame);
        break;
    default:
        break;
    }
    std::lock_guard<std::mutex> lock(mIndexMutex);
    // Publishing the slot is the last step. Drawing only looks at indices below mWriteIndex, so
    // the slot could be filled above without holding mIndexMutex.
    ++mWriteIndex;
}

// The route through a pixel buffer is taken if soft HDR is enabled and the frame is format 19, or
// is 8-bit with primaries 9 (BT.2020) or 12 (P3-D65). Only that route carries colour attachments,
// which the layer and matrix choice need; other frames are copied directly into Metal buffers.
void MetalRender::updateYUVTexture(AVBuffer* frame, int format) {
    const int primaries = frame->getIntValue(kKeyPrimaries, -1);
    const bool hdrCopy = mEnableSoftDecodeHdr &&
                         (format == 19 || ((format == 0 || format == 22) && (primaries == 9 || primaries == 12)));
    if (hdrCopy) {
        newSoftMemoryCopy(frame, false);
    } else {
        oldSoftMemoryCopy(frame, format);
    }
}

void MetalRender::updateNV12Texture(AVBuffer*, cv::PixelBuffer* pb) {
    if (!pb) return;
    // The slot keeps the decoder's buffer retained until the frame is consumed, because the
    // textures made from it share its memory instead of copying it.
    retainFramePixelBuffer(writeSlot(), pb);
    generateTextureUseTextureImage(pb, static_cast<int>(cv::PixelBufferGetWidthOfPlane(pb, 0)),
                                   static_cast<int>(cv::PixelBufferGetHeightOfPlane(pb, 0)),
                                   static_cast<int>(cv::PixelBufferGetWidthOfPlane(pb, 1)),
                                   static_cast<int>(cv::PixelBufferGetHeightOfPlane(pb, 1)));
}

void MetalRender::updatePixelBuffer(cv::PixelBuffer* pb, bool) {
    if (!pb) return;
    generateTextureUseTextureImage(pb, static_cast<int>(cv::PixelBufferGetWidthOfPlane(pb, 0)),
                                   static_cast<int>(cv::PixelBufferGetHeightOfPlane(pb, 0)),
                                   static_cast<int>(cv::PixelBufferGetWidthOfPlane(pb, 1)),
                                   static_cast<int>(cv::PixelBufferGetHeightOfPlane(pb, 1)));
}

// Wraps the planes of pb as textures for the current slot without copying pixels. Plane 0 is luma,
// plane 1 is interleaved chroma or Cb, and "y420" has Cr as a third plane. A failure returns
// early, and textures made up to then stay in the slot.
void MetalRender::generateTextureUseTextureImage(cv::PixelBuffer* pb, int w0, int h0, int w1, int h1) {
    setDrawableSizeIfNeed(w0, h0);
    const int slot = writeSlot();
    mtl::TextureRef planes[3];
    {
        std::lock_guard<std::mutex> lock(mCacheMutex);
        if (!mTextureCache) {
            MR_ERR("videotexturecache is null");
            return;
        }
        const cv::PixelFormat t = cv::PixelBufferGetPixelFormatType(pb);
        if (mtl::TextureCacheCreateTextureFromImage(mTextureCache, pb, getYMTTextureFormatFromPixelBuffer(t), w0, h0, 0,
                                                    &planes[0]) != 0) {
            MR_ERR("get ytexture fail");
            return;
        }
        mTextures[slot][0] = planes[0];
        // The outlet is told the luma size only if it differs from what it holds, which avoids a
        // write for each frame.
        if (planes[0]->width() != outletInt(kKeyTextureWidth, -1) ||
            planes[0]->height() != outletInt(kKeyTextureHeight, -1)) {
            setOutletInt(kKeyTextureWidth, planes[0]->width());
            setOutletInt(kKeyTextureHeight, planes[0]->height());
        }
        if (mtl::TextureCacheCreateTextureFromImage(mTextureCache, pb, getUVMTTextureFormatFromPixelBuffer(t), w1, h1,
                                                    1, &planes[1]) != 0) {
            MR_ERR("get ytexture fail");
            return;
        }
        mTextures[slot][1] = planes[1];
        if (t == cv::kPixelFormaty420) {
            if (mtl::TextureCacheCreateTextureFromImage(mTextureCache, pb, mtl::kPixelFormatR8Unorm, w1, h1, 2,
                                                        &planes[2]) != 0) {
                MR_ERR("get ytexture fail");
                return;
            }
            mTextures[slot][2] = planes[2];
        }
    }
    // Called after the block has released mCacheMutex. It locks mRenderMutex, and initRender takes
    // these two in the opposite order, so nesting them here could deadlock.
    updateColorSpacePiplineAndColorMatIfNeed(planes[0], pb, mCurrentFormat);
}

// The single BGRA plane becomes texture 0. If it cannot be made, a null texture replaces the
// slot's earlier one, and the colour update returns at once on null.
void MetalRender::updateRGBTexture(AVBuffer* frame) {
    auto* pb = reinterpret_cast<cv::PixelBuffer*>(frame->getPtrValue(kKeyPixelBuffer));
    if (!pb) return;
    const int slot = writeSlot();
    retainFramePixelBuffer(slot, pb);
    const int w = static_cast<int>(cv::PixelBufferGetWidth(pb));
    const int h = static_cast<int>(cv::PixelBufferGetHeight(pb));
    setDrawableSizeIfNeed(w, h);
    mtl::TextureRef texture;
    {
        std::lock_guard<std::mutex> lock(mCacheMutex);
        if (mTextureCache) {
            mtl::TextureCacheCreateTextureFromImage(mTextureCache, pb, mtl::kPixelFormatBGRA8Unorm, w, h, 0, &texture);
        }
        mTextures[slot][0] = texture;
    }
    updateColorSpacePiplineAndColorMatIfNeed(texture, pb, mCurrentFormat);
}

// Copies three planes of plain memory into shared Metal buffers and lays textures over them. For
// format 0 at 854 x 480 the planes have 480, 240 and 240 rows of 854, 427 and 427 samples. Format
// 18 keeps chroma at full size, and format 19 uses two bytes per sample.
void MetalRender::oldSoftMemoryCopy(AVBuffer* frame, int format) {
    const int slot = writeSlot();
    const int W = frame->getIntValue(kKeyWidth, 0);
    const int H = frame->getIntValue(kKeyHeight, 0);
    if (W <= 0 || H <= 0) return;
    const bool subsampled = format == 0 || format == 19 || format == 22;
    const int chromaRows = subsampled ? H / 2 : H;
    const int chromaWidth = subsampled ? W / 2 : W;
    const int bytesPerSample = format == 19 ? 2 : 1;
    const int rows[3] = {H, chromaRows, chromaRows};
    const int pixelWidth[3] = {W, chromaWidth, chromaWidth};
    int source[3];
    const uint8_t* planes[3];
    for (int k = 0; k < 3; ++k) {
        source[k] = frame->getIntValue(kKeyLineSize0 + k, 0);
        planes[k] = reinterpret_cast<const uint8_t*>(frame->getPtrValue(kKeyPlane0 + k));
    }
    int rowBytes[3];
    for (int k = 0; k < 3; ++k) {
        // With the stride option on, only the picture's own bytes are copied; otherwise the whole
        // source line goes, padding included. All planes are checked before the first copy, so a
        // refused frame leaves the Metal buffers untouched.
        rowBytes[k] = mEnableOptSoftStride ? pixelWidth[k] * bytesPerSample : source[k];
        // A source row shorter than what is copied from it: refused.
        if (!planes[k] || source[k] < pixelWidth[k] * bytesPerSample || rows[k] <= 0) {
            MR_ERR("bad plane %d: line size %d, width %d", k, source[k], pixelWidth[k]);
            return;
        }
    }

    mtl::TextureRef textures[3];
    {
        // The soft buffers are shared by the ring slots and rewritten here. The draw paths hold
        // this mutex until the GPU has finished, so the copy cannot overlap a draw that reads
        // them.
        std::lock_guard<std::mutex> lock(mRenderMutex);
        if (!mDevice) return;
        int strides[3] = {mLineSize[0], mLineSize[1], mLineSize[2]};
        bool fits = mSoftBuffers[0] && mSoftBuffers[1] && mSoftBuffers[2];
        for (int k = 0; k < 3 && fits; ++k) {
            fits = strides[k] >= rowBytes[k] &&
                   mSoftBuffers[k]->length() >= static_cast<size_t>(strides[k]) * static_cast<size_t>(rows[k]);
        }
        if (!fits && mSoftBuffers[0]) {
            // A frame needing more than the buffers hold: realign its line sizes and make them again.
            for (int k = 0; k < 3; ++k) mLineSize[k] = source[k];
            alignLineSizes(format);
            for (int k = 0; k < 3; ++k) mLineSize[k] = std::max(mLineSize[k], align64(rowBytes[k]));
            for (mtl::BufferRef& b : mSoftBuffers) b.reset();
        } else if (!mSoftBuffers[0]) {
            for (int k = 0; k < 3; ++k) mLineSize[k] = std::max(mLineSize[k], align64(rowBytes[k]));
        }
        for (int k = 0; k < 3; ++k) strides[k] = mLineSize[k];
        if (!mSoftBuffers[0]) {
            for (int k = 0; k < 3; ++k) {
                mSoftBuffers[k] = mDevice->newBufferWithLength(static_cast<size_t>(strides[k]) * rows[k]);
            }
            if (!mSoftBuffers[0] || !mSoftBuffers[1] || !mSoftBuffers[2]) {
                // Either all three buffers exist or none, since the tests above look only at the
                // first one to tell whether they have been made.
                for (mtl::BufferRef& b : mSoftBuffers) b.reset();
                MR_ERR("[MTLDevice newBufferWithLength:optionns:] return null");
                return;
            }
        }
        for (int k = 0; k < 3; ++k) {
            auto* dst = static_cast<uint8_t*>(mSoftBuffers[k]->contents());
            for (int r = 0; r < rows[k]; ++r) {
                // Source and destination strides differ, so rows are copied one at a time: row r
                // starts at source[k] x r on one side and strides[k] x r on the other.
                std::memcpy(dst + static_cast<size_t>(strides[k]) * r, planes[k] + static_cast<size_t>(source[k]) * r,
                            static_cast<size_t>(rowBytes[k]));
            }
            // With the stride option the texture ends where the picture ends, so the full-width
            // vertex array fits it. Without it the texture spans the padding too, and mVertices
            // stops u at mMaxTexU.
            const int width = mEnableOptSoftStride ? rowBytes[k] : strides[k];
            textures[k] = mDevice->newTextureWithDescriptor(
                mtl::TextureDescriptor::texture2DDescriptor(mtl::kPixelFormatR8Unorm, width, rows[k], false),
                mSoftBuffers[k], 0, static_cast<size_t>(strides[k]));
            mTextures[slot][k] = textures[k];
        }
        if (mReleaseSoftBuffers && mEnableSoftSRReleaseTmpBuffer && outletInt(817, 0) > 0 &&
            frame->getIntValue(kKeyFirstFrameMark, 0) > 0) {
            MR_LOG(AV_LOG_LEVEL_INFO, "release _textureBuffer to lower mem usage");
            for (mtl::BufferRef& b : mSoftBuffers) b.reset(); // the textures keep theirs
        }
    }
    // Must come after mRenderMutex is released, as this call and the colour update below lock it
    // themselves.
    setDrawableSizeIfNeed(source[0], H);
    if (!textures[0]) return;
    if (textures[0]->width() != outletInt(kKeyTextureWidth, -1) ||
        textures[0]->height() != outletInt(kKeyTextureHeight, -1)) {
        setOutletInt(kKeyTextureWidth, textures[0]->width());
        setOutletInt(kKeyTextureHeight, textures[0]->height());
    }
    updateColorSpacePiplineAndColorMatIfNeed(textures[0], nullptr, mCurrentFormat);
}

// Each slot keeps one pixel buffer, created on first use and refilled for later frames. Refilling
// is possible because updateTexture refuses a frame while the slot still waits to be drawn. With
// skipFill the present contents are used as they are.
void MetalRender::newSoftMemoryCopy(AVBuffer* frame, bool skipFill) {
    const int slot = writeSlot();
    if (!skipFill) {
        if (!mSoftPixelBuffers[slot]) mSoftPixelBuffers[slot] = createPixelBufferForSoft(frame);
        if (fillBufferDataForPixelBuffer(mSoftPixelBuffers[slot], frame) != 0) return;
    }
    cv::PixelBuffer* pb = mSoftPixelBuffers[slot];
    if (!pb) return;
    const int w = static_cast<int>(cv::PixelBufferGetWidth(pb));
    const int h = static_cast<int>(cv::PixelBufferGetHeight(pb));
    generateTextureUseTextureImage(pb, w, h, w / 2, h / 2);
}

cv::PixelBuffer* MetalRender::createPixelBufferForSoft(AVBuffer* frame) {
    const int w = frame->getIntValue(kKeyWidth, 0);
    const int h = frame->getIntValue(kKeyHeight, 0);
    // Format 19 goes into a 10-bit buffer with interleaved chroma, unless the current format is
    // 22; the rest goes into an 8-bit buffer with three planes. fillBufferDataForPixelBuffer tests
    // for these same pairs.
    const cv::PixelFormat format = (frame->getIntValue(kKeyFormat, -1) == 19 && mCurrentFormat != 22)
                                       ? cv::kPixelFormatx420
                                       : cv::kPixelFormaty420;
    cv::PixelBuffer* pb = nullptr;
    if (cv::PixelBufferCreate(w, h, format, &pb) != cv::kPixelBufferSuccess) {
        MR_ERR("soft create cvpiexelbuffer fail");
        return nullptr;
    }
    return pb;
}

// Copies the frame's planes into pb and marks it with the frame's colour description. The buffer
// must have exactly the frame's width and height; otherwise nothing is written and -1 is returned.
int MetalRender::fillBufferDataForPixelBuffer(cv::PixelBuffer* pb, AVBuffer* frame) {
    if (!pb || !frame) {
        MR_ERR("pixelbuffer or buffer is nil");
        return -1;
    }
    const int W = frame->getIntValue(kKeyWidth, 0);
    const int H = frame->getIntValue(kKeyHeight, 0);
    if (static_cast<int>(cv::PixelBufferGetWidth(pb)) != W || static_cast<int>(cv::PixelBufferGetHeight(pb)) != H) {
        MR_ERR("buffer not match pixbuffer");
        return -1;
    }
    const int format = frame->getIntValue(kKeyFormat, -1);
    int s[3];
    const uint8_t* src[3];
    for (int k = 0; k < 3; ++k) {
        s[k] = frame->getIntValue(kKeyLineSize0 + k, 0);
        src[k] = reinterpret_cast<const uint8_t*>(frame->getPtrValue(kKeyPlane0 + k));
    }
    const cv::PixelFormat type = cv::PixelBufferGetPixelFormatType(pb);
    auto dstRow = [pb](size_t plane, int r) {
        return static_cast<uint8_t*>(cv::PixelBufferGetBaseAddressOfPlane(pb, plane)) +
               cv::PixelBufferGetBytesPerRowOfPlane(pb, plane) * static_cast<size_t>(r);
    };
    // Moves a 10-bit sample into the upper bits of a 16-bit word, where "x420" keeps it: 512
    // becomes 32768 and 1023 becomes 65472. The right-shifted part is 0 for 10-bit input.
    auto widen = [](uint16_t v) { return static_cast<uint16_t>((v << 6) | (v >> 10)); };
    if (type == cv::kPixelFormatx420 && format == 19 && src[0] && src[1] && src[2]) {
        // The base address must be locked before the CPU touches the planes, and unlocked once the
        // rows are written.
        cv::PixelBufferLockBaseAddress(pb, 0);
        // The shorter of the two line sizes bounds the copy, so neither the source row nor the
        // destination row is overrun.
        const size_t bytes0 = std::min(cv::PixelBufferGetBytesPerRowOfPlane(pb, 0), static_cast<size_t>(s[0]));
        for (int r = 0; r < H; ++r) {
            const uint8_t* in = src[0] + static_cast<size_t>(s[0]) * r;
            uint8_t* out = dstRow(0, r);
            for (size_t i = 0; i + 1 < bytes0; i += 2) {
                // Samples are put together from two bytes, low byte first, so the source needs no
                // particular alignment.
                const uint16_t v = widen(static_cast<uint16_t>(in[i] | (in[i + 1] << 8)));
                out[i] = static_cast<uint8_t>(v);
                out[i + 1] = static_cast<uint8_t>(v >> 8);
            }
        }
        // One Cb and Cr pair takes 4 bytes in the destination. A picture 1920 wide has 960 samples
        // or 1920 bytes per source chroma row, so 2 x 1920 / 4 = 960 pairs, if the destination row
        // holds as many. The loop also stops at the end of the Cr row.
        const size_t pairs =
            std::min(cv::PixelBufferGetBytesPerRowOfPlane(pb, 1), static_cast<size_t>(2 * s[1])) / 4;
        for (int r = 0; r < H / 2; ++r) {
            const uint8_t* cb = src[1] + static_cast<size_t>(s[1]) * r;
            const uint8_t* cr = src[2] + static_cast<size_t>(s[2]) * r;
            uint8_t* out = dstRow(1, r);
            for (size_t i = 0; i < pairs && 2 * i + 1 < static_cast<size_t>(s[2]); ++i) {
                const uint16_t b = widen(static_cast<uint16_t>(cb[2 * i] | (cb[2 * i + 1] << 8)));
                const uint16_t c = widen(static_cast<uint16_t>(cr[2 * i] | (cr[2 * i + 1] << 8)));
                out[4 * i] = static_cast<uint8_t>(b);
                out[4 * i + 1] = static_cast<uint8_t>(b >> 8);
                out[4 * i + 2] = static_cast<uint8_t>(c);
                out[4 * i + 3] = static_cast<uint8_t>(c >> 8);
            }
        }
        cv::PixelBufferUnlockBaseAddress(pb, 0);
    } else if (type == cv::kPixelFormaty420 && (format == 22 || format == 0) && src[0] && src[1] && src[2]) {
        cv::PixelBufferLockBaseAddress(pb, 0);
        const int rows[3] = {H, H / 2, H / 2};
        for (int k = 0; k < 3; ++k) {
            const size_t bytes = std::min(static_cast<size_t>(s[k]), cv::PixelBufferGetBytesPerRowOfPlane(pb, k));
            for (int r = 0; r < rows[k]; ++r) std::memcpy(dstRow(k, r), src[k] + static_cast<size_t>(s[k]) * r, bytes);
        }
        cv::PixelBufferUnlockBaseAddress(pb, 0);
    }
    // The numbers are the usual video code points for matrix, primaries and transfer. SMPTE 240M
    // has no matrix block of its own, so getColorMatrixType uses its row's last entry, type 7 for
    // "x420". A number not listed leaves the attachment alone.
    switch (frame->getIntValue(kKeyColorSpace, -1)) {
    case 1: cv::PixelBufferSetAttachment(pb, cv::kImageBufferYCbCrMatrixKey, cv::kImageBufferYCbCrMatrix_ITU_R_709_2); break;
    case 5:
    case 6: cv::PixelBufferSetAttachment(pb, cv::kImageBufferYCbCrMatrixKey, cv::kImageBufferYCbCrMatrix_ITU_R_601_4); break;
    case 7: cv::PixelBufferSetAttachment(pb, cv::kImageBufferYCbCrMatrixKey, cv::kImageBufferYCbCrMatrix_SMPTE_240M_1995); break;
    case 9: cv::PixelBufferSetAttachment(pb, cv::kImageBufferYCbCrMatrixKey, cv::kImageBufferYCbCrMatrix_ITU_R_2020); break;
    default: break;
    }
    switch (frame->getIntValue(kKeyPrimaries, -1)) {
    case 9: cv::PixelBufferSetAttachment(pb, cv::kImageBufferColorPrimariesKey, cv::kImageBufferColorPrimaries_ITU_R_2020); break;
    case 12: cv::PixelBufferSetAttachment(pb, cv::kImageBufferColorPrimariesKey, cv::kImageBufferColorPrimaries_P3_D65); break;
    default: break;
    }
    switch (frame->getIntValue(kKeyTransfer, -1)) {
    case 16:
        cv::PixelBufferSetAttachment(pb, cv::kImageBufferTransferFunctionKey, cv::kImageBufferTransferFunction_SMPTE_ST_2084_PQ);
        break;
    case 18:
        cv::PixelBufferSetAttachment(pb, cv::kImageBufferTransferFunctionKey, cv::kImageBufferTransferFunction_ITU_R_2100_HLG);
        break;
    default: break;
    }
    // Tells the vertex choice that the texture is exactly as wide as the picture, so u must run
    // over the full width. bufferComplete clears it.
    mSoftFrameInFlight = true;
    return 0;
}

// ---------------------------------------------------------------- drawing

void MetalRender::recordRenderTime() {
    if (AVSource* outlet = parent()) {
        const int64_t now = utils::AVTime::getSystemTime();
        mLastRenderTime = now;
        outlet->setInt64Value(kKeyRenderTime, static_cast<unsigned long long>(now));
    }
}

// Picks the array whose u covers the whole texture. That fits textures as wide as the picture,
// which the stride option and the pixel-buffer copy produce; mVertices fits textures that include
// padding. The format 19 case applies only to render, whose caller passes mainPath as true.
bool MetalRender::useVertices1(bool mainPath) const {
    return mEnableOptSoftStride || mSoftFrameInFlight || outletInt(kKeyFlushCache, 0) > 0 ||
           (mainPath && mCurrentFormat == 19);
}

// Common checks before a draw. It returns 1 and sets r to the oldest waiting frame, or returns 0
// with result holding what the caller should return. r is only a claim by number: a rebuild may
// discard the frame later, which encodeQuad checks again.
int MetalRender::prepareDraw(const Views& v, int64_t& r, int& result) {
    // Drawing after close (no window or view): nothing consumed, status untouched.
    if (!v.bound || !v.main) {
        result = -1;
        return 0;
    }
    if (v.width == 0 || v.height == 0) {
        // Without a visible area the first frame can still be reported as done, if key 824 asked
        // for it when the render was opened.
        if (mMarkFirstFrameWithoutWindow && !mFirstFrameRendered) mFirstFrameRendered = true;
        bool waiting;
        int64_t oldest;
        {
            std::lock_guard<std::mutex> lock(mIndexMutex);
            waiting = mReadIndex < mWriteIndex;
            oldest = mReadIndex;
        }
        // The frame is consumed undrawn so that the ring does not fill up behind a view of size 0.
        // The status is written after this call, because bufferComplete sets it to 0.
        if (waiting) bufferComplete(oldest);
        setOutletInt(kKeyStatus, kStatusNoSize);
        MR_LOG(AV_LOG_LEVEL_INFO, "render window width:%d, height:%d", v.width, v.height);
        result = -1;
        return 0;
    }
    {
        std::lock_guard<std::mutex> lock(mRenderMutex);
        // A crop change moves the texture corners, so the vertex buffers are rebuilt before the
        // next quad is drawn.
        if (updateCropArea() == 3 || mCropChanged) {
            setupPlaneVBO();
            mCropChanged = false;
        }
    }
    std::lock_guard<std::mutex> lock(mIndexMutex);
    if (mReadIndex >= mWriteIndex) {
        MR_LOG(AV_LOG_LEVEL_INFO, "mreadIndex:%d greater than mwriteindex:%d", static_cast<int>(mReadIndex),
               static_cast<int>(mWriteIndex));
        result = 0;
        return 0;
    }
    r = mReadIndex;
    return 1;
}

// Draws frame r as one quad and blocks until the GPU is done. Callers hold mRenderMutex
// throughout, which is what lets the intake side overwrite the soft buffers, matrix and vertices
// afterwards. The pointer parameter is optional and carries one float to the given fragment buffer
// index.
void MetalRender::encodeQuad(const mtl::RenderPassDescriptor& pass, const mtl::RenderPipelineStateRef& pipeline,
                             bool mainPath, int64_t r, const float* parameter, int parameterIndex,
                             const mtl::DrawableRef& d0, const mtl::DrawableRef& d1) {
    mtl::TextureRef textures[3];
    {
        std::lock_guard<std::mutex> lock(mIndexMutex);
        if (mReadIndex != r) return; // discarded by a rebuild meanwhile
        // Taking references under the lock keeps the textures alive even if the slot is released
        // before the draw ends.
        for (int k = 0; k < 3; ++k) textures[k] = mTextures[r % 3][k];
    }
    if (!mCommandQueue) return;
    mtl::CommandBufferRef commands = mCommandQueue->commandBuffer();
    mtl::RenderCommandEncoderRef encoder = commands->renderCommandEncoderWithDescriptor(pass);
    encoder->pushDebugGroup("Quad");
    encoder->setRenderPipelineState(pipeline);
    encoder->setVertexBuffer(useVertices1(mainPath) ? mVertices1 : mVertices, 0, 0);
    encoder->setFragmentBuffer(mColorMatrix, 0, 0);
    if (parameter) encoder->setFragmentBytes(parameter, sizeof(float), parameterIndex);
    encoder->setFragmentSamplerState(mSampler, 0);
    encoder->setFragmentTexture(textures[0], 0);
    if (textures[1]) encoder->setFragmentTexture(textures[1], 1);
    if (textures[2]) encoder->setFragmentTexture(textures[2], 2);
    // Must agree with the layout the vertex buffers were filled in: four vertices as a strip for
    // 20 floats, six as separate triangles for 30.
    if (mEnableVertexOpt) {
        encoder->drawPrimitives(mtl::kPrimitiveTypeTriangleStrip, 0, 4, 1);
    } else {
        encoder->drawPrimitives(mtl::kPrimitiveTypeTriangle, 0, 6, 1);
    }
    encoder->popDebugGroup();
    encoder->endEncoding();
    // Metal wants drawables registered for presenting before the command buffer is committed.
    if (d0) commands->presentDrawable(d0);
    if (d1) commands->presentDrawable(d1);
    commands->commit();
    commands->waitUntilCompleted();
}

// Draws the oldest waiting frame into the main view, or into two views through renderAlpha3D when
// there is a second one. Each path takes mRenderMutex only around its own GPU work.
int MetalRender::render(AVBuffer*) {
    const Views v = views();
    int64_t r = 0;
    int result = 0;
    if (!prepareDraw(v, r, result)) return result;
    if (v.second) return renderAlpha3D(v, r);

    const int64_t before = utils::AVTime::getSystemTime();
    // Asking for the pass can wait for a free drawable, so it happens before mRenderMutex is taken
    // and does not hold up intake. A wait above 200 on the getSystemTime clock sets key 1192.
    mtl::RenderPassDescriptorRef pass = v.main->currentRenderPassDescriptor();
    if (utils::AVTime::getSystemTime() - before > 200) setOutletInt(kKeySlowPass, 1);
    if (!pass) {
        // The frame is not consumed here: mReadIndex stays, and the next draw tries the same frame
        // again.
        setOutletInt(kKeyStatus, kStatusNoPass);
        MR_LOG(AV_LOG_LEVEL_WARN, "dont get renderpassDesc");
        return 0;
    }
    mtl::DrawableRef drawable = v.main->currentDrawable();
    {
        std::lock_guard<std::mutex> lock(mRenderMutex);
        encodeQuad(*pass, mPipeline, true, r, nullptr, 0, drawable, nullptr);
    }
    bufferComplete(r);
    recordRenderTime();
    return 0;
}

// Reads the kind of frame from its textures, as the waiting frame may be older than
// mCurrentFormat. One BGRA8 texture gives 8, R8 with RG8 gives 17, and anything else, including an
// empty slot, gives 0.
int MetalRender::codeFromTextures(int64_t r) const {
    std::lock_guard<std::mutex> lock(mIndexMutex);
    const mtl::TextureRef& t0 = mTextures[r % 3][0];
    const mtl::TextureRef& t1 = mTextures[r % 3][1];
    if (t0 && t0->pixelFormat() == mtl::kPixelFormatBGRA8Unorm) return 8;
    if (t0 && t0->pixelFormat() == mtl::kPixelFormatR8Unorm && t1 && t1->pixelFormat() == mtl::kPixelFormatRG8Unorm) {
        return 17;
    }
    return 0;
}

// The names chosen here must agree with those in renderAlpha3D, which compares them with the label
// to decide on a rebuild. Unlike setupPipelineState it does not flush the ring, since it runs
// while a frame is about to be drawn. Callers hold mRenderMutex.
int MetalRender::setupAlpha3DPipelineState(int code) {
    const char* name = (code == 3 || code == 17) ? "nv12_rgb_alpha3D" : (code == 8 ? "rgb_render_alpha3D" : "yuv_rgb_alpha3D");
    mtl::FunctionRef vertex = libraryFunction("texture_vertex");
    mtl::FunctionRef fragment = libraryFunction(name);
    if (code == 0 || code == 18 || code == 22) alignLineSizes(code);
    if (!vertex || !fragment || !mDevice) return -1;
    mtl::RenderPipelineDescriptor d;
    d.label = name;
    d.colorAttachmentPixelFormat[0] = d.colorAttachmentPixelFormat[1] = mtl::kPixelFormatBGRA8Unorm;
    d.vertexFunction = vertex;
    d.fragmentFunction = fragment;
    int error = 0;
    mAlphaPipeline = mDevice->newRenderPipelineStateWithDescriptor(d, &error);
    MR_LOG(AV_LOG_LEVEL_INFO, "_alpha3DPipelineState label: %s", name);
    if (!mAlphaPipeline) {
        MR_LOG(AV_LOG_LEVEL_ERROR, ">> ERROR: Failed Aquiring _alpha3DPipelineState state: %d", error);
        return -1;
    }
    return 0;
}

// Draws one frame into the main and the second view in a single pass with two colour attachments.
// If the pipeline or drawables cannot be had, the frame is consumed undrawn so that the ring keeps
// moving.
int MetalRender::renderAlpha3D(const Views& v, int64_t r) {
    v.second->getPixelFmt();
    const int code = codeFromTextures(r);
    const char* name = code == 8 ? "rgb_render_alpha3D" : (code == 17 ? "nv12_rgb_alpha3D" : "yuv_rgb_alpha3D");
    int rc = 0;
    {
        std::lock_guard<std::mutex> lock(mRenderMutex);
        if (!mAlphaPipeline || mAlphaPipeline->label() != name) rc = setupAlpha3DPipelineState(code);
    }
    if (rc != 0) {
        bufferComplete(r);
        return rc;
    }
    mtl::DrawableRef d0 = v.main->nextDrawable();
    mtl::DrawableRef d1 = v.second->nextDrawable();
    // Both drawables are attachments of the same pass and are covered by the same quad, so
    // differing sizes are refused. This can happen for a moment while the views are being resized.
    if (!d0 || !d1 || d0->texture()->width() != d1->texture()->width() ||
        d0->texture()->height() != d1->texture()->height()) {
        bufferComplete(r);
        return 0;
    }
    mtl::RenderPassDescriptorRef pass = mtl::RenderPassDescriptor::renderPassDescriptor();
    const mtl::DrawableRef drawables[2] = {d0, d1};
    for (int i = 0; i < 2; ++i) {
        pass->colorAttachments[i].texture = drawables[i]->texture();
        pass->colorAttachments[i].clearColor = mtl::ClearColor{0, 0, 0, 0};
        pass->colorAttachments[i].loadAction = mtl::kLoadActionClear;
        pass->colorAttachments[i].storeAction = mtl::kStoreActionStore;
    }
    {
        std::lock_guard<std::mutex> lock(mRenderMutex);
        // Passes the shader the picture's right edge in u. The conditions mirror useVertices1 with
        // mainPath false: whenever the full-width array is drawn, the extent is 1. Change both
        // together.
        const float extent = (mEnableOptSoftStride || mSoftFrameInFlight || outletInt(kKeyFlushCache, 0) > 0) ? 1.0f
                                                                                                            : mMaxTexU;
        // Only the planar and the RGB function get this value, at fragment buffer 1 and 0
        // respectively; the two-plane function gets none.
        const bool due = code == 0 || code == 8;
        encodeQuad(*pass, mAlphaPipeline, false, r, due ? &extent : nullptr, code == 8 ? 0 : 1, d0, d1);
    }
    bufferComplete(r);
    recordRenderTime();
    return 0;
}

// ---------------------------------------------------------------- dual

DualMetalRender::DualMetalRender(AVSource* outlet) : MetalRender(outlet) {
    av_logger_cprintf(AV_LOG_LEVEL_INFO, kTag, this, "ap_metal_dual_render", __func__, __LINE__, "dual metal render");
}

DualMetalRender::~DualMetalRender() {
    av_logger_cprintf(AV_LOG_LEVEL_INFO, kTag, this, "ap_metal_dual_render", __func__, __LINE__,
                      "~ dual metal render");
}

const char* DualMetalRender::getStrFromFmt(int format) {
    switch (format) {
    case 3:
    case 17:
        return "nv_rgb_dualPic";
    case 8:
        return "rgb_render_dualPic";
    default:
        return "yuv_rgb_dualPic";
    }
}

// Stores into the inherited mPipeline, but with two BGRA8 attachments. It neither parks a layer
// format nor flushes the ring: render calls it for a frame that is still waiting, and a flush
// would throw that very frame away. Callers hold mRenderMutex.
int DualMetalRender::setupPipelineState(int format) {
    const char* name = getStrFromFmt(format);
    mtl::FunctionRef vertex = libraryFunction("texture_vertex");
    mtl::FunctionRef fragment = libraryFunction(name);
    if (format == 0 || format == 18 || format == 22) alignLineSizes(format);
    if (!vertex || !fragment || !mDevice) return -1;
    mtl::RenderPipelineDescriptor d;
    d.label = name;
    d.colorAttachmentPixelFormat[0] = d.colorAttachmentPixelFormat[1] = mtl::kPixelFormatBGRA8Unorm;
    d.vertexFunction = vertex;
    d.fragmentFunction = fragment;
    int error = 0;
    mtl::RenderPipelineStateRef pipeline = mDevice->newRenderPipelineStateWithDescriptor(d, &error);
    if (!pipeline) {
        av_logger_cprintf(AV_LOG_LEVEL_ERROR, kTag, this, "ap_metal_dual_render", __func__, __LINE__,
                          ">> ERROR: Failed Aquiring _dualPicPipelineState state: %d", error);
        return -1;
    }
    mPipeline = pipeline;
    return 0;
}

// Same course as renderAlpha3D, with the third view in place of the second and no extra shader
// parameter. Without a third view it returns -1 and leaves the frame in the ring.
int DualMetalRender::render(AVBuffer*) {
    const Views v = views();
    int64_t r = 0;
    int result = 0;
    if (!prepareDraw(v, r, result)) return result;
    if (!v.third) {
        av_logger_cprintf(AV_LOG_LEVEL_WARN, kTag, this, "ap_metal_dual_render", __func__, __LINE__, "no dualPicView");
        return -1;
    }
    v.third->getPixelFmt();
    const int code = codeFromTextures(r);
    const char* name = getStrFromFmt(code);
    int rc = 0;
    {
        std::lock_guard<std::mutex> lock(mRenderMutex);
        // The pipeline is checked against the waiting frame's own textures, so a frame of another
        // kind triggers a rebuild right before it is drawn.
        if (!mPipeline || mPipeline->label() != name) rc = setupPipelineState(code);
    }
    if (rc != 0) {
        // Consumed even though it was not drawn; otherwise three such frames would fill the ring
        // and updateTexture would drop every later one.
        bufferComplete(r);
        return -1;
    }
    mtl::DrawableRef d0 = v.main->nextDrawable();
    mtl::DrawableRef d1 = v.third->nextDrawable();
    if (!d0 || !d1 || d0->texture()->width() != d1->texture()->width() ||
        d0->texture()->height() != d1->texture()->height()) {
        bufferComplete(r);
        return 0;
    }
    mtl::RenderPassDescriptorRef pass = mtl::RenderPassDescriptor::renderPassDescriptor();
    const mtl::DrawableRef drawables[2] = {d0, d1};
    for (int i = 0; i < 2; ++i) {
        pass->colorAttachments[i].texture = drawables[i]->texture();
        pass->colorAttachments[i].loadAction = mtl::kLoadActionClear;
        pass->colorAttachments[i].storeAction = mtl::kStoreActionStore;
    }
    {
        std::lock_guard<std::mutex> lock(mRenderMutex);
        encodeQuad(*pass, mPipeline, false, r, nullptr, 0, d0, d1);
    }
    bufferComplete(r);
    recordRenderTime();
    return 0;
}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
