#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/corevideo/PixelBuffer.h"

// A CPU device standing in for the GPU render API: buffers, textures over
// memory, buffers or pixel-buffer planes, samplers, pipelines from a shader
// library, and a rasteriser that runs our fragment functions into CPU
// textures. Objects are shared through std::shared_ptr; whatever an encoder
// binds stays alive until its command buffer completes.
namespace zvplatform {
namespace metal {

enum PixelFormat : int {
    kPixelFormatInvalid = 0,
    kPixelFormatR8Unorm = 10,
    kPixelFormatR16Unorm = 20,
    kPixelFormatRG8Unorm = 30,
    kPixelFormatRG16Unorm = 60,
    kPixelFormatBGRA8Unorm = 80,
    kPixelFormatRGB10A2Unorm = 90,
    kPixelFormatRGBA16Float = 115,
};

// Bytes of one texel; 0 for an unknown format.
size_t bytesPerTexel(PixelFormat format);

enum PrimitiveType : int { kPrimitiveTypeTriangle = 3, kPrimitiveTypeTriangleStrip = 4 };
enum SamplerMinMagFilter : int { kSamplerMinMagFilterNearest = 0, kSamplerMinMagFilterLinear = 1 };
enum LoadAction : int { kLoadActionDontCare = 0, kLoadActionLoad = 1, kLoadActionClear = 2 };
enum StoreAction : int { kStoreActionDontCare = 0, kStoreActionStore = 1 };

class Buffer {
public:
    explicit Buffer(size_t length);
    size_t length() const { return mBytes.size(); }
    void* contents() { return mBytes.data(); }
    const void* contents() const { return mBytes.data(); }
    std::string label;

private:
    std::vector<uint8_t> mBytes;
};
using BufferRef = std::shared_ptr<Buffer>;

struct TextureDescriptor {
    PixelFormat pixelFormat = kPixelFormatInvalid;
    int width = 0;
    int height = 0;
    bool mipmapped = false;
    static TextureDescriptor texture2DDescriptor(PixelFormat format, int width, int height, bool mipmapped);
};

// Texels in memory the texture owns or keeps alive (a buffer, a pixel buffer).
class Texture {
public:
    Texture(PixelFormat format, int width, int height, size_t bytesPerRow, uint8_t* data,
            std::shared_ptr<void> keepAlive);
    PixelFormat pixelFormat() const { return mFormat; }
    int width() const { return mWidth; }
    int height() const { return mHeight; }
    size_t bytesPerRow() const { return mBytesPerRow; }
    uint8_t* row(int y) const { return mData + static_cast<size_t>(y) * mBytesPerRow; }
    // The texel as normalized (r, g, b, a); a BGRA texel reads as RGBA.
    void read(int x, int y, float out[4]) const;
    // Stores a colour in this texture's format (clamped for the unorm formats).
    void write(int x, int y, const float rgba[4]);

private:
    PixelFormat mFormat;
    int mWidth;
    int mHeight;
    size_t mBytesPerRow;
    uint8_t* mData;
    std::shared_ptr<void> mKeepAlive;
};
using TextureRef = std::shared_ptr<Texture>;

struct SamplerDescriptor {
    SamplerMinMagFilter minFilter = kSamplerMinMagFilterNearest;
    SamplerMinMagFilter magFilter = kSamplerMinMagFilterNearest;
};

class SamplerState {
public:
    explicit SamplerState(const SamplerDescriptor& d) : mDescriptor(d) {}
    bool linear() const { return mDescriptor.magFilter == kSamplerMinMagFilterLinear; }
    const SamplerDescriptor& descriptor() const { return mDescriptor; }

private:
    SamplerDescriptor mDescriptor;
};
using SamplerStateRef = std::shared_ptr<SamplerState>;

struct ShaderFunction; // one of our shaders (Shaders.h)

class Function {
public:
    Function(std::string name, const ShaderFunction* shader) : mName(std::move(name)), mShader(shader) {}
    const std::string& name() const { return mName; }
    const ShaderFunction* shader() const { return mShader; }

private:
    std::string mName;
    const ShaderFunction* mShader;
};
using FunctionRef = std::shared_ptr<Function>;

// The functions a library file lists, one name a line.
class Library {
public:
    explicit Library(std::vector<std::string> names) : mNames(std::move(names)) {}
    // Null for a name the file does not list or that no shader of ours has.
    FunctionRef newFunctionWithName(const std::string& name) const;

private:
    std::vector<std::string> mNames;
};
using LibraryRef = std::shared_ptr<Library>;

struct RenderPipelineDescriptor {
    std::string label;
    FunctionRef vertexFunction;
    FunctionRef fragmentFunction;
    PixelFormat colorAttachmentPixelFormat[2] = {kPixelFormatInvalid, kPixelFormatInvalid};
};

class RenderPipelineState {
public:
    explicit RenderPipelineState(const RenderPipelineDescriptor& d) : mDescriptor(d) {}
    const std::string& label() const { return mDescriptor.label; }
    PixelFormat colorAttachmentPixelFormat(int index) const { return mDescriptor.colorAttachmentPixelFormat[index]; }
    const RenderPipelineDescriptor& descriptor() const { return mDescriptor; }

private:
    RenderPipelineDescriptor mDescriptor;
};
using RenderPipelineStateRef = std::shared_ptr<RenderPipelineState>;

struct ClearColor {
    double red = 0, green = 0, blue = 0, alpha = 0;
};

struct RenderPassColorAttachment {
    TextureRef texture;
    ClearColor clearColor;
    LoadAction loadAction = kLoadActionDontCare;
    StoreAction storeAction = kStoreActionStore;
};

struct RenderPassDescriptor {
    RenderPassColorAttachment colorAttachments[2];
    static std::shared_ptr<RenderPassDescriptor> renderPassDescriptor();
};
using RenderPassDescriptorRef = std::shared_ptr<RenderPassDescriptor>;

// A texture a view shows once presented.
class Drawable {
public:
    explicit Drawable(TextureRef texture) : mTexture(std::move(texture)) {}
    const TextureRef& texture() const { return mTexture; }
    int presentedCount() const { return mPresented.load(); }
    void present() { mPresented.fetch_add(1); }

private:
    TextureRef mTexture;
    std::atomic<int> mPresented{0};
};
using DrawableRef = std::shared_ptr<Drawable>;

class CommandBuffer;

// Records state and draws; the draws run when the command buffer commits.
class RenderCommandEncoder {
public:
    RenderCommandEncoder(CommandBuffer* owner, RenderPassDescriptor descriptor);
    void setLabel(std::string label) { mLabel = std::move(label); }
    void pushDebugGroup(const std::string& name);
    void popDebugGroup();
    void setRenderPipelineState(const RenderPipelineStateRef& pipeline);
    void setVertexBuffer(const BufferRef& buffer, size_t offset, int index);
    void setFragmentBuffer(const BufferRef& buffer, size_t offset, int index);
    void setFragmentBytes(const void* bytes, size_t length, int index);
    void setFragmentSamplerState(const SamplerStateRef& sampler, int index);
    void setFragmentTexture(const TextureRef& texture, int index);
    void drawPrimitives(PrimitiveType type, int vertexStart, int vertexCount, int instanceCount = 1);
    void endEncoding();

    // What a draw ran with: the bindings at the time of the call.
    struct State {
        RenderPipelineStateRef pipeline;
        BufferRef vertexBuffer;
        size_t vertexOffset = 0;
        BufferRef fragmentBuffer;
        size_t fragmentOffset = 0;
        std::vector<uint8_t> fragmentBytes[2];
        bool hasFragmentBytes[2] = {false, false};
        SamplerStateRef sampler;
        TextureRef textures[3];
    };
    struct Draw {
        State state;
        PrimitiveType type;
        int vertexStart;
        int vertexCount;
    };

private:
    friend class CommandBuffer;
    RenderPassDescriptor mPass;
    std::string mLabel;
    std::vector<std::string> mDebugGroups;
    State mState;
    std::vector<Draw> mDraws;
    bool mEnded = false;
};
using RenderCommandEncoderRef = std::shared_ptr<RenderCommandEncoder>;

class CommandBuffer {
public:
    RenderCommandEncoderRef renderCommandEncoderWithDescriptor(const RenderPassDescriptor& descriptor);
    void presentDrawable(const DrawableRef& drawable);
    // Runs the encoded passes, then presents the drawables; the bindings are
    // released once done.
    void commit();
    void waitUntilCompleted();
    bool completed() const { return mCompleted; }

private:
    std::vector<RenderCommandEncoderRef> mEncoders;
    std::vector<DrawableRef> mDrawables;
    bool mCompleted = false;
};
using CommandBufferRef = std::shared_ptr<CommandBuffer>;

class CommandQueue {
public:
    CommandBufferRef commandBuffer() { return std::make_shared<CommandBuffer>(); }
};
using CommandQueueRef = std::shared_ptr<CommandQueue>;

class Device {
public:
    static std::shared_ptr<Device> createSystemDefaultDevice();
    CommandQueueRef newCommandQueue();
    // Null when the length is 0 or the allocation fails (see detail::).
    BufferRef newBufferWithLength(size_t length);
    BufferRef newBufferWithBytes(const void* bytes, size_t length);
    // A texture with its own zeroed memory.
    TextureRef newTextureWithDescriptor(const TextureDescriptor& descriptor);
    // A texture reading the buffer's bytes in place; null when they do not fit.
    TextureRef newTextureWithDescriptor(const TextureDescriptor& descriptor, const BufferRef& buffer, size_t offset,
                                        size_t bytesPerRow);
    SamplerStateRef newSamplerStateWithDescriptor(const SamplerDescriptor& descriptor);
    // Null when the file cannot be read.
    LibraryRef newLibraryWithFile(const std::string& path, int* error);
    // Null (error code set) without a vertex or fragment function or colour attachment 0.
    RenderPipelineStateRef newRenderPipelineStateWithDescriptor(const RenderPipelineDescriptor& descriptor,
                                                                int* error);
};
using DeviceRef = std::shared_ptr<Device>;

// Textures over pixel-buffer planes; each texture keeps its pixel buffer.
class TextureCache;
using TextureCacheRef = std::shared_ptr<TextureCache>;
// 0 and a cache, or a non-zero status.
int TextureCacheCreate(const DeviceRef& device, TextureCacheRef* out);
// 0 and a texture of width x height texels of the plane, or a non-zero status
// (no buffer or plane, a format of unknown size, or a size the plane cannot hold).
int TextureCacheCreateTextureFromImage(const TextureCacheRef& cache, corevideo::PixelBuffer* pb, PixelFormat format,
                                       int width, int height, size_t plane, TextureRef* out);
void TextureCacheFlush(const TextureCacheRef& cache);

// Resources of a bundle: the main bundle is the executable's directory, the
// engine's bundle the directory of the module holding this code.
std::string mainBundleResourcePath(const std::string& name);
std::string engineBundleResourcePath(const std::string& name);

namespace detail {
// Test seams: bundle directories in place of the real ones ("" restores),
// failing texture-cache creations and buffer allocations.
void setBundleDirectories(const std::string& mainDirectory, const std::string& engineDirectory);
void failNextTextureCacheCreates(int count);
void failNextBufferAllocations(int count);
// Whether large draws may shade bands of rows on the device's helper threads
// (the default) or keep to the committing thread.
void setBandThreads(bool allowed);
} // namespace detail

} // namespace metal
} // namespace zvplatform
