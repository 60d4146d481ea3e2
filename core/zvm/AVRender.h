#pragma once

#include <cstdint>

#include "core/yqbkit/RefPtr.h"
#include "core/zvm/AVConfig.h"
#include "core/zvm/AVMetrics.h"
#include "core/zvm/AVSource.h"
#include "core/zvm/AVWindow.h"

namespace com {
namespace xq {
namespace zvm {

class AVBuffer;

// The vertex generator a render installs: a chain of decorators, each of
// which lets its inner decorator fill the vertex array and then rewrites it.
// The buffer is a control buffer whose int64 key 0 holds the address of the
// vertex array and int64 key 1 that of the texture rectangle.
class RenderDecorator : public AVValue {
public:
    ~RenderDecorator() override;

    virtual void generateSetting(AVBuffer* buffer, int rotation);
    virtual bool isStatusChanged();
    virtual int getRealRotationType();
    virtual int getRealMirrorType();
};

// The base of the renders: the bound window, the picture geometry read from
// the parent at open() and the crop rectangle.
//
// The window is used only through its virtual operations and the kit count,
// so this base needs none of the window's out-of-line code.
// Ownership: holds one reference to the bound window, the configuration and
// the metrics; owns the decorator. Threads: driven by the video outlet's
// thread; no locks.
class AVRender : public AVSource {
public:
    using WindowRef = yqbkit::RefPtr<ondrix::zvplayer::AVWindow>;

    // A module with features 8, owner -1 and no parent.
    AVRender(int sourceId, int renderType);
    ~AVRender() override;

    int getIntValue(int key, int defaultValue) const override;
    // Takes window size, configuration, metrics, picture geometry and crop;
    // -1 when the picture has no line size (unless the parent allows it).
    int open() override;
    // Stops the view and unbinds the window.
    void close() override;
    int start() override;
    void stop() override;
    // The base takes nothing; the buffer stays the caller's.
    int write(AVBuffer* buffer) override;

    // Binds a window: 0 nothing changed, 1 the bound window was resized,
    // 2 forced or another window (the old view stopped, the new one started).
    virtual int update(WindowRef& window, bool force);
    // 3 when the crop changed, 0 otherwise.
    virtual int updateCropArea();
    virtual int render(AVBuffer* buffer);
    virtual bool getVPInitEffectFinish();
    virtual void setNeedNNSRSetInputProperty(bool need);
    // Stops the view and binds the window without starting it; returns 0.
    virtual int setVideoWindow(const WindowRef& window);
    virtual void handleSignal();
    virtual int startView();
    virtual void stopView();

    // The crop as fractions of the frame: the stored fractional crop when
    // set, else the pixel crop given; -1 (outputs untouched) for
    // non-positive sizes.
    int getNormalizedCropInfo(int frameWidth, int frameHeight, int cropLeft, int cropTop, int cropWidth,
                              int cropHeight, float& x, float& y, float& width, float& height) const;

protected:
    // The parent chain's float of key; value stays as it was when none answers.
    void readParentFloat(int key, float& value) const;

    WindowRef mWindow;
    int32_t mReservedInt = -1;
    yqbkit::RefPtr<AVConfig> mConfig;
    yqbkit::RefPtr<AVMetrics> mMetrics;
    int32_t mRenderType;                // key 126
    bool mKey390 = false;               // key 390
    int32_t mWindowWidth = 0;           // key 19
    int32_t mWindowHeight = 0;          // key 20
    int32_t mFrameWidth = 0;            // key 15
    int32_t mFrameHeight = 0;           // key 16
    int32_t mPixelFormat = 0;           // key 34
    int32_t mRotation = 0;              // key 35
    int32_t mLineSize[4] = {0, 0, 0, 0}; // keys 70, 71, 72, 73
    int32_t mKey351 = 0;
    int32_t mAspectNum = 0;             // key 176
    int32_t mAspectDen = 0;             // key 175
    int32_t mKey605 = 0;
    // Pixel crop.
    uint16_t mCropLeft = 0xFFFF;
    uint16_t mCropTop = 0xFFFF;
    uint16_t mCropWidth = 0xFFFF;
    uint16_t mCropHeight = 0xFFFF;
    // Fractional crop.
    float mCropX = -1.0f;
    float mCropY = -1.0f;
    float mCropW = -1.0f;
    float mCropH = -1.0f;
    bool mCropChanged = false; // implementations clear it when they apply the crop
    float mReservedFloat = -1.0f;
    RenderDecorator* mDecorator = nullptr; // owned
    int64_t mLastRenderTime = 0;
};

} // namespace zvm
} // namespace xq
} // namespace com
