#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "core/yqbkit/RefPtr.h"
#include "core/zvm/AVRender.h"
#include "core/zvm/TraitObject.h"
#include "platform/corevideo/PixelBuffer.h"
#include "platform/metal/Metal.h"
#include "platform/metal/MetalView.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

// Render type 3: draws frames itself into the host's Metal views (a shell
// window's view slot, its user-data slot as the alpha view and its callback
// slot as the dual-picture view, each a zvplatform::metal::MetalView*).
//
// Frames are written on the video outlet's thread into a ring of three slots
// (textures over the frame's pixel buffer or over render-owned memory); the
// host's draw thread calls render(), which draws the oldest waiting frame
// once and frees its slot.
//
// Locks: the render mutex covers the Metal objects' rebuild, the vertex
// rewrites and a draw's encoding and execution; the index mutex guards the
// ring counters and the release of slot contents; the cache mutex the
// texture cache; the view mutex the snapshot of the bound views. Order:
// render, then cache or index; the view mutex is a leaf. No view message is
// sent while one of them is held.
//
// Ownership: the host owns its views and keeps them (and the window) alive
// while bound and until the main queue has run the drawable-size changes
// queued for them. Slots hold one reference to their frame's pixel buffer;
// the render owns its software pixel buffers.
class MetalRender : public AVRender {
public:
    explicit MetalRender(AVSource* outlet);
    ~MetalRender() override;

    int setIntValue(int key, int value) override;
    int getIntValue(int key, int defaultValue) const override;
    int open() override;
    void close() override;
    int start() override;
    void stop() override;
    int write(AVBuffer* buffer) override;
    int update(WindowRef& window, bool force) override;
    int render(AVBuffer* buffer) override;
    bool getVPInitEffectFinish() override { return true; }
    void setNeedNNSRSetInputProperty(bool need) override { mNeedNNSRSetInputProperty = need; }
    int setVideoWindow(const WindowRef& window) override;
    int startView() override;
    void stopView() override;

    virtual int initRender();
    virtual void destroyRender();
    // Builds the drawing pipeline for a pixel-format code; the render mutex is held.
    virtual int setupPipelineState(int format);
    virtual const char* getStrFromFmt(int format);

    bool isNeedNNSR();
    void updateRenderMatrix(zvplatform::corevideo::PixelBuffer* pb);
    int getFrameWidth() const { return getIntValue(29, -1); }
    int getFrameHeight() const { return getIntValue(30, -1); }

    // Single steps of frame intake.
    void updateNV12Texture(AVBuffer* frame, zvplatform::corevideo::PixelBuffer* pb);
    void updatePixelBuffer(zvplatform::corevideo::PixelBuffer* pb, bool flag);
    void updateYUVTexture(AVBuffer* frame, int format);

protected:
    struct Views {
        zvplatform::metal::MetalView* main = nullptr;
        zvplatform::metal::MetalView* second = nullptr;
        zvplatform::metal::MetalView* third = nullptr;
        int width = 0;
        int height = 0;
        bool bound = false;
    };

    Views views() const;
    void refreshViews();
    void setOutletInt(int key, int value);
    int outletInt(int key, int defaultValue) const;
    // The frame of read index r done: its slot is released and the read index
    // advanced, unless the frame was discarded meanwhile.
    void bufferComplete(int64_t r);
    // Steps shared by the draws: 1 to go on (r = the frame to draw), else the result.
    int prepareDraw(const Views& v, int64_t& r, int& result);
    void recordRenderTime();
    // Whether the full-width vertex buffer is due (the format-19 condition only on the main path).
    bool useVertices1(bool mainPath) const;
    // Encodes and runs one quad; the render mutex is held.
    void encodeQuad(const zvplatform::metal::RenderPassDescriptor& pass, const zvplatform::metal::RenderPipelineStateRef& pipeline,
                    bool mainPath, int64_t r, const float* parameter, int parameterIndex,
                    const zvplatform::metal::DrawableRef& d0, const zvplatform::metal::DrawableRef& d1);
    // Picks the two-output function from the slot's textures: code 8, 17 or 0.
    int codeFromTextures(int64_t r) const;
    void alignLineSizes(int format);
    zvplatform::metal::FunctionRef libraryFunction(const char* name) const;
    void sendPendingLayerFormat();
    int renderAlpha3D(const Views& v, int64_t r);
    int setupAlpha3DPipelineState(int code);

    // Render mutex held.
    void flushVideoTextureBuffer();
    void setupPlaneVBO();
    void generateVBO(float* array, float maxU);
    bool updateMaxTexUCoord(float& maxU);
    void rewriteVertexBuffers();
    void writeColorMatrix(int type);

    void releaseSlot(int slot);
    void updateTexture(AVBuffer* frame);
    void generateTextureUseTextureImage(zvplatform::corevideo::PixelBuffer* pb, int w0, int h0, int w1, int h1);
    void updateRGBTexture(AVBuffer* frame);
    void oldSoftMemoryCopy(AVBuffer* frame, int format);
    void newSoftMemoryCopy(AVBuffer* frame, bool skipFill);
    zvplatform::corevideo::PixelBuffer* createPixelBufferForSoft(AVBuffer* frame);
    int fillBufferDataForPixelBuffer(zvplatform::corevideo::PixelBuffer* pb, AVBuffer* frame);
    void updateColorSpacePiplineAndColorMatIfNeed(const zvplatform::metal::TextureRef& texture,
                                                  zvplatform::corevideo::PixelBuffer* pb, int format);
    void setDrawableSizeIfNeed(int width, int height);
    void retainFramePixelBuffer(int slot, zvplatform::corevideo::PixelBuffer* pb);
    int writeSlot() const;

    // Options.
    std::atomic<bool> mFirstFrameRendered{false};
    bool mSharedDevice = false;
    std::atomic<int> mCurrentFormat{-1};
    int mColorMatrixType = 0;
    int16_t mLastCropWidth = -1;
    int16_t mLastCropHeight = -1;
    bool mSuperResolution = false;
    bool mMarkFirstFrameWithoutWindow = false;
    bool mNormalizeCrop = false;
    bool mReleaseSoftBuffers = false;
    bool mEnableSoftSRReleaseTmpBuffer = false;
    bool mEnableOptSoftStride = false;
    bool mEnableVertexOpt = false;
    bool mEnableSoftDecodeHdr = false;
    bool mKey42507 = false;
    bool mNeedNNSRSetInputProperty = false;
    std::atomic<int> mColorAttachmentFormat{zvplatform::metal::kPixelFormatBGRA8Unorm};
    std::atomic<bool> mSoftFrameInFlight{false};
    yqbkit::RefPtr<ondrix::zvplayer::TraitObject> mTrait;

    // Metal objects: render mutex.
    std::mutex mRenderMutex;
    float mMaxTexU = 1.0f;
    zvplatform::metal::DeviceRef mDevice;
    zvplatform::metal::CommandQueueRef mCommandQueue;
    zvplatform::metal::LibraryRef mLibrary;
    zvplatform::metal::RenderPipelineStateRef mPipeline;
    zvplatform::metal::RenderPipelineStateRef mAlphaPipeline;
    zvplatform::metal::BufferRef mVertices;
    zvplatform::metal::BufferRef mVertices1;
    zvplatform::metal::SamplerStateRef mSampler;
    zvplatform::metal::BufferRef mColorMatrix;
    zvplatform::metal::BufferRef mSoftBuffers[3];
    int mPendingLayerFormat = -1; // a layer format to tell the main view once unlocked

    // Texture cache: cache mutex.
    std::mutex mCacheMutex;
    zvplatform::metal::TextureCacheRef mTextureCache;

    // Ring: counters under the index mutex; slot contents are written by
    // intake before the write index moves and released under the index mutex.
    mutable std::mutex mIndexMutex;
    int64_t mWriteIndex = 0;
    int64_t mReadIndex = 0;
    zvplatform::metal::TextureRef mTextures[3][3];
    zvplatform::corevideo::PixelBuffer* mFramePixelBuffers[3] = {nullptr, nullptr, nullptr};
    zvplatform::corevideo::PixelBuffer* mSoftPixelBuffers[3] = {nullptr, nullptr, nullptr}; // intake thread

    mutable std::mutex mViewMutex;
    Views mViews; // guarded by mViewMutex

    // Process-wide device and library, made once under the try-locked mutex.
    static std::atomic<zvplatform::metal::DeviceRef*> _cacheDevice;
    static std::atomic<zvplatform::metal::LibraryRef*> _cacheDefaultLibrary;
    static std::mutex _cacheMutex;
};

// The variant drawing each frame into the main view and the window's third
// view (the dual picture) at once.
class DualMetalRender : public MetalRender {
public:
    explicit DualMetalRender(AVSource* outlet);
    ~DualMetalRender() override;

    int render(AVBuffer* buffer) override;
    int setupPipelineState(int format) override;
    const char* getStrFromFmt(int format) override;
};

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
