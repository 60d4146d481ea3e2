/*
 * Copies picture geometry, crop and configuration from the parent chain into fields at open(),
 * then keeps the window binding and the crop current through update() and updateCropArea(). Both
 * report a change by return code, and a crop change also sets a flag for derived renders. The crop
 * lives in two forms, packed pixels and fractions, and a complete fractional crop wins wherever
 * both are consulted. Views are started and stopped through virtual hooks that do nothing here.
 */
#include "core/zvm/AVRender.h"

#include <algorithm>
#include <cmath>

#include "core/utils/AVLogger.h"

namespace com {
namespace xq {
namespace zvm {

namespace {

constexpr const char* kTag = "didi";
constexpr const char* kFile = "AVRender.cpp";
constexpr int kScopeLevel = 0x28f0000;

// Keys read from the parent.
constexpr int kKeyFrameWidth = 15;
constexpr int kKeyFrameHeight = 16;
constexpr int kKeyPixelFormat = 34;
constexpr int kKeyRotation = 35;
constexpr int kKeyLineSize0 = 70;
constexpr int kKeyLineSize1 = 71;
constexpr int kKeyLineSize2 = 72;
constexpr int kKeyPicture73 = 73;
constexpr int kKeyAspectDen = 175;
constexpr int kKeyAspectNum = 176;
constexpr int kKeyLogContext = 177;
constexpr int kKeyConfig = 179;
constexpr int kKeyMetrics = 180;
constexpr int kKeyMirror = 351;
constexpr int kKey390 = 390;
constexpr int kKeyNoLineSize = 545;
constexpr int kKeyNoLineSize2 = 25295;
constexpr int kKeyPackedCrop = 773;
constexpr int kKeyCropX = 976;
constexpr int kKeyCropY = 977;
constexpr int kKeyCropW = 978;
constexpr int kKeyCropH = 979;

// All 64 bits set; unpacked, it gives 65535 in each of the four fields, the same values the crop
// members start with.
constexpr int64_t kNoPixelCrop = -1;

struct PixelCrop {
    uint16_t left, top, width, height;
};

// Four 16-bit fields, left in the highest bits and height in the lowest: 0x0010000800640032 gives
// left 16, top 8, width 100, height 50.
PixelCrop unpackCrop(int64_t packed) {
    const uint64_t v = static_cast<uint64_t>(packed);
    return {static_cast<uint16_t>(v >> 48), static_cast<uint16_t>(v >> 32), static_cast<uint16_t>(v >> 16),
            static_cast<uint16_t>(v)};
}

// Needs all four values: the unset default of -1 fails, and so does NaN, because its comparisons
// are false.
bool fractionalCropSet(float x, float y, float w, float h) { return x >= 0 && y >= 0 && w > 0 && h > 0; }

float clamp01(float v) {
    // NaN would fail both comparisons below and be returned as it is, so it is mapped to the full
    // extent first.
    if (std::isnan(v)) return 1.0f;
    if (v >= 1.0f) return 1.0f;
    if (v <= 0.0f) return 0.0f;
    return v;
}

} // namespace

RenderDecorator::~RenderDecorator() = default;

void RenderDecorator::generateSetting(AVBuffer*, int) {}

bool RenderDecorator::isStatusChanged() { return false; }

int RenderDecorator::getRealRotationType() { return 0; }

int RenderDecorator::getRealMirrorType() { return 0; }

AVRender::AVRender(int sourceId, int renderType) : AVSource(sourceId, 8, -1, nullptr), mRenderType(renderType) {
    utils::ScopeTrackLog track(1, kScopeLevel, 0, reinterpret_cast<unsigned long long>(this), kFile, __func__,
                               __LINE__, "id:%d, type:%d", sourceId, renderType);
}

AVRender::~AVRender() {
    utils::ScopeTrackLog track(1, kScopeLevel, 0, reinterpret_cast<unsigned long long>(this), kFile, __func__,
                               __LINE__, "window:%p", static_cast<void*>(mWindow.get()));
    RenderDecorator* decorator = mDecorator;
    // The member is cleared before the delete, so it never holds a dangling pointer while the
    // decorator's destructor runs.
    mDecorator = nullptr;
    delete decorator;
    mMetrics.drop();
    mConfig.drop();
    mWindow.drop();
}

// Keys answered here hide the parent's values for the same keys; other keys go on to AVSource.
int AVRender::getIntValue(int key, int defaultValue) const {
    switch (valueKey(key)) {
    case 19:
        return mWindowWidth;
    case 20:
        return mWindowHeight;
    case 29:
        return mLineSize[0];
    case 30:
        return mFrameHeight;
    case 35:
        return mRotation;
    case 126:
        return mRenderType;
    case 127:
        return 1;
    case 390:
        return mKey390 ? 1 : 0;
    case 605:
        return mKey605;
    case 819:
        return 0;
    default:
        return AVSource::getIntValue(key, defaultValue);
    }
}

void AVRender::readParentFloat(int key, float& value) const {
    // Read into a local first, so a failed read cannot disturb the caller's value.
    float read = 0.0f;
    if (AVSource::getValue(key, &read, sizeof(read)) == 0) value = read;
}

int AVRender::open() {
    AVSource::open();
    // Without a bound window the sizes from the last binding stay in place.
    if (mWindow) {
        mWindowWidth = mWindow->getViewWidth(false);
        mWindowHeight = mWindow->getViewHeight(false);
    }

    // Everything below comes from the parent chain, not from this render's own keys.
    yqbkit::RefDyn<AVConfig> config;
    AVSource::getRefDyn(kKeyConfig, config);
    mConfig = config.toRefPtr();
    yqbkit::RefDyn<AVMetrics> metrics;
    AVSource::getRefDyn(kKeyMetrics, metrics);
    mMetrics = metrics.toRefPtr();

    mKey390 = AVSource::getIntValue(kKey390, 0) != 0;
    mFrameWidth = AVSource::getIntValue(kKeyFrameWidth, -1);
    mFrameHeight = AVSource::getIntValue(kKeyFrameHeight, -1);
    mPixelFormat = AVSource::getIntValue(kKeyPixelFormat, -1);
    // The qualified call matters: this class answers key 35 with mRotation, so a virtual call
    // would read the old field back instead of asking the parent. Key 390 above has the same need.
    mRotation = AVSource::getIntValue(kKeyRotation, -1);
    mLineSize[0] = AVSource::getIntValue(kKeyLineSize0, -1);
    mLineSize[1] = AVSource::getIntValue(kKeyLineSize1, -1);
    mLineSize[2] = AVSource::getIntValue(kKeyLineSize2, -1);
    mLineSize[3] = AVSource::getIntValue(kKeyPicture73, -1);
    mKey351 = AVSource::getIntValue(kKeyMirror, -1);

    // When the parent has no packed crop, the default leaves 65535 in all four fields, which the
    // first pixel comparison in updateCropArea() then sees as different from the whole frame.
    const PixelCrop crop = unpackCrop(static_cast<int64_t>(
        AVSource::getInt64Value(kKeyPackedCrop, static_cast<unsigned long long>(kNoPixelCrop))));
    mCropLeft = crop.left;
    mCropTop = crop.top;
    mCropWidth = crop.width;
    mCropHeight = crop.height;
    readParentFloat(kKeyCropX, mCropX);
    readParentFloat(kKeyCropY, mCropY);
    readParentFloat(kKeyCropW, mCropW);
    readParentFloat(kKeyCropH, mCropH);

    const bool noLineSizeAllowed =
        AVSource::getIntValue(kKeyNoLineSize, 0) == 1 || AVSource::getIntValue(kKeyNoLineSize2, 0) == 1;
    // A missing line size arrives as -1 and fails here too. Geometry and crop are already stored
    // by then, but the aspect fields keep their earlier values.
    if (!noLineSizeAllowed && mLineSize[0] < 1) {
        const void* context = reinterpret_cast<const void*>(AVSource::getPtrValue(kKeyLogContext));
        av_logger_cprintf(AV_LOG_LEVEL_ERROR, kTag, context, kFile, __func__, __LINE__, "error: line size is %d",
                          mLineSize[0]);
        return -1;
    }
    // Missing second and third line sizes become half the first, for example 1920 gives 960; the
    // fourth is left as read.
    if (mLineSize[1] < 1) mLineSize[1] = mLineSize[0] >> 1;
    if (mLineSize[2] < 1) mLineSize[2] = mLineSize[0] >> 1;

    mAspectNum = AVSource::getIntValue(kKeyAspectNum, -1);
    mAspectDen = AVSource::getIntValue(kKeyAspectDen, -1);
    return 0;
}

void AVRender::close() {
    AVSource::close();
    // The view is stopped while the window is still bound, so an override of stopView() can still
    // reach it.
    stopView();
    mWindow.drop();
}

int AVRender::start() { return AVSource::start(); }

void AVRender::stop() { AVSource::stop(); }

int AVRender::write(AVBuffer*) { return -1; }

int AVRender::update(WindowRef& window, bool force) {
    const int nw = window ? window->getViewWidth(false) : 0;
    const int nh = window ? window->getViewHeight(false) : 0;
    av_logger_cprintf(AV_LOG_LEVEL_INFO, kTag, this, kFile, __func__, __LINE__,
                      "nw:%d,nh%d,ow:%d,oh:%d,window:%p,mWindow:%p", nw, nh, mWindowWidth, mWindowHeight,
                      static_cast<void*>(window.get()), static_cast<void*>(mWindow.get()));

    // Same window, or none both times. A size change answers 1 even when forced; force only turns
    // an unchanged size from 0 into 2.
    if (window.get() == mWindow.get()) {
        if (nw == mWindowWidth && nh == mWindowHeight) return force ? 2 : 0;
        mWindowWidth = nw;
        mWindowHeight = nh;
        return 1;
    }

    if (mWindow) stopView();
    mWindow = window;
    // Starts after the new window is bound but before the sizes are stored, so an override of
    // startView() still finds the previous width and height in the fields.
    if (mWindow) startView();
    mWindowWidth = nw;
    mWindowHeight = nh;
    return 2;
}

int AVRender::updateCropArea() {
    const int64_t packed = static_cast<int64_t>(
        AVSource::getInt64Value(kKeyPackedCrop, static_cast<unsigned long long>(kNoPixelCrop)));
    // Starting from -1 rather than the stored crop makes a value the parent no longer supplies
    // count as unset.
    float x = -1.0f, y = -1.0f, w = -1.0f, h = -1.0f;
    readParentFloat(kKeyCropX, x);
    readParentFloat(kKeyCropY, y);
    readParentFloat(kKeyCropW, w);
    readParentFloat(kKeyCropH, h);

    if (fractionalCropSet(x, y, w, h)) {
        if (x == mCropX && y == mCropY && w == mCropW && h == mCropH) return 0;
        mCropX = x;
        mCropY = y;
        mCropW = w;
        mCropH = h;
        mCropChanged = true;
        return 3;
    }

    PixelCrop crop;
    if (packed == kNoPixelCrop) {
        // No crop means the whole frame. After open() with a 1920x1080 frame and no crop,
        // 0,0,1920,1080 differs from the stored 65535s and answers 3; the next call finds them
        // equal and answers 0.
        crop = {0, 0, static_cast<uint16_t>(mFrameWidth), static_cast<uint16_t>(mFrameHeight)};
    } else {
        crop = unpackCrop(packed);
    }
    if (crop.left == mCropLeft && crop.top == mCropTop && crop.width == mCropWidth && crop.height == mCropHeight) {
        return 0;
    }
    mCropLeft = crop.left;
    mCropTop = crop.top;
    mCropWidth = crop.width;
    mCropHeight = crop.height;
    mCropChanged = true;
    return 3;
}

int AVRender::render(AVBuffer*) { return 0; }

bool AVRender::getVPInitEffectFinish() { return true; }

void AVRender::setNeedNNSRSetInputProperty(bool) {}

int AVRender::setVideoWindow(const WindowRef& window) {
    // Stops the old view before the pointer changes. The stored sizes are not refreshed, and a
    // later update() with this same window will not call startView().
    stopView();
    mWindow = window;
    return 0;
}

void AVRender::handleSignal() {}

// update() calls this only with a window bound.
int AVRender::startView() { return 0; }

void AVRender::stopView() {}

int AVRender::getNormalizedCropInfo(int frameWidth, int frameHeight, int cropLeft, int cropTop, int cropWidth,
                                    int cropHeight, float& x, float& y, float& width, float& height) const {
    if (fractionalCropSet(mCropX, mCropY, mCropW, mCropH)) {
        // The check above guarantees a positive width, so only the upper bound is needed. The
        // frame and crop arguments are ignored on this path, so zero sizes do not fail it.
        width = std::min(mCropW, 1.0f);
        height = clamp01(mCropH);
        x = std::max(std::min(1.0f - width, mCropX), 0.0f);
        y = std::max(std::min(1.0f - height, mCropY), 0.0f);
        return 0;
    }
    if (frameWidth <= 0 || frameHeight <= 0 || cropWidth <= 0 || cropHeight <= 0) return -1;
    const float fw = static_cast<float>(frameWidth);
    const float fh = static_cast<float>(frameHeight);
    const float nx = static_cast<float>(cropLeft) / fw;
    const float ny = static_cast<float>(cropTop) / fh;
    width = clamp01(static_cast<float>(cropWidth) / fw);
    height = clamp01(static_cast<float>(cropHeight) / fh);
    // Size takes priority over position: a crop at left 1800, width 240 in a 1920 frame has width
    // 0.125, and its left edge moves from 0.9375 to 0.875 so that it ends at 1.
    x = std::max(std::min(1.0f - width, nx), 0.0f);
    y = std::max(std::min(1.0f - height, ny), 0.0f);
    return 0;
}

} // namespace zvm
} // namespace xq
} // namespace com
