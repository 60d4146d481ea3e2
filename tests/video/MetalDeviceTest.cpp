// The CPU device's draws of the 8-bit colour functions into BGRA8: every
// pixel against the sampled formula in double precision, the same bytes from
// the scalar, 8-lane and 16-lane floating-point code, the fixed-point code
// within one of it, and clears around partial draws.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "platform/metal/Metal.h"
#include "platform/metal/Shaders.h"
#include "player/video/ColorMatrix.h"

namespace {

namespace mtl = zvplatform::metal;

// BT.709 video range, as the render's colour buffer holds it.
const float kMatrix[16] = {1.164384f, 1.164384f, 1.164384f, 0.0f, 0.0f, -0.213249f, 2.112402f, 0.0f,
                           1.792741f, -0.532909f, 0.0f, 0.0f, 0.062745f, 0.5f, 0.5f, 0.0f};

// One draw: the source size is the luma plane's, the chroma planes being half of it rounded up. A
// mirror flag swaps the texture coordinates of the two opposite edges, so the target is still
// covered fully.
struct DrawCase {
    const char* name;
    int sourceW, sourceH, targetW, targetH;
    bool linear;
    bool biPlanar;
    bool mirrorU, mirrorV;
};

// Two tests pick entries by position: the first two serve as one three-plane and one NV12 case,
// and the last must stay large enough to be split into bands. Reordering the table changes what
// those tests cover.
const DrawCase kDrawCases[] = {
    {"same size, linear", 160, 90, 160, 90, true, false, false, false},
    {"same size, nearest, NV12", 160, 90, 160, 90, false, true, false, false},
    {"enlarged odd sizes, mirrored", 33, 19, 100, 71, true, false, true, false},
    {"enlarged, nearest, flipped", 33, 19, 100, 71, false, false, false, true},
    {"reduced, NV12, both mirrors", 160, 90, 61, 47, true, true, true, true},
    {"reduced past a block's reach", 640, 360, 75, 41, true, false, false, false},
    // Large enough for the rows to be split into bands over threads.
    {"banded, linear", 320, 180, 640, 360, true, false, false, true},
    {"banded, NV12", 320, 180, 640, 360, true, true, true, false},
};

// The textures of one case, filled with random bytes, with a reference sampler that reads the same
// bytes. Each construction advances the caller's generator, so the order of the cases decides
// their contents. With NV12 the third texture stays null.
class Planes {
public:
    Planes(const mtl::DeviceRef& device, const DrawCase& c, std::mt19937& rng) : mCase(c) {
        // Rounding up keeps a chroma sample for the last odd column and row: a 33x19 luma plane
        // gets 17x10 chroma.
        const int cw = (c.sourceW + 1) / 2, ch = (c.sourceH + 1) / 2;
        textures[0] = make(device, mtl::kPixelFormatR8Unorm, c.sourceW, c.sourceH, 1, rng);
        if (c.biPlanar) {
            textures[1] = make(device, mtl::kPixelFormatRG8Unorm, cw, ch, 2, rng);
        } else {
            textures[1] = make(device, mtl::kPixelFormatR8Unorm, cw, ch, 1, rng);
            textures[2] = make(device, mtl::kPixelFormatR8Unorm, cw, ch, 1, rng);
        }
    }

    // The plane's sample at (u, v) as the sampler defines it, in double precision.
    double sample(int plane, double u, double v) const {
        // NV12 keeps Cb and Cr as the two bytes of one texel, so plane 2 is read from texture 1 at
        // channel 1, with a step of two bytes between texels.
        const mtl::Texture& t = *textures[plane == 2 && mCase.biPlanar ? 1 : plane];
        const int texel = mCase.biPlanar && plane > 0 ? 2 : 1;
        const int channel = mCase.biPlanar && plane == 2 ? 1 : 0;
        // Coordinates outside the plane are clamped to its edge, so -1 reads column 0 and a column
        // equal to the width reads the last one. The byte is scaled to 0..1.
        auto at = [&](int x, int y) {
            x = std::min(std::max(x, 0), t.width() - 1);
            y = std::min(std::max(y, 0), t.height() - 1);
            return t.row(y)[x * texel + channel] / 255.0;
        };
        // Nearest takes the texel that contains the point. Column 50 of a 100 pixel target over 33
        // texels has u = 0.505, and 0.505 * 33 = 16.665 picks texel 16.
        if (!mCase.linear) return at(static_cast<int>(std::floor(u * t.width())), static_cast<int>(std::floor(v * t.height())));
        // Texel centres lie at half coordinates, hence the shift by 0.5. At equal sizes the point
        // falls on a centre and the weights come to about zero, so one texel decides the result.
        const double x = u * t.width() - 0.5, y = v * t.height() - 0.5;
        // floor rather than a plain cast, because the position can be negative. Column 0 of 100
        // over 33 texels gives 0.165 - 0.5 = -0.335: floor yields texel -1 with weight 0.665, and
        // both neighbours clamp to column 0. Truncation would yield texel 0 with a negative
        // weight.
        const int x0 = static_cast<int>(std::floor(x)), y0 = static_cast<int>(std::floor(y));
        const double wx = x - x0, wy = y - y0;
        const double top = at(x0, y0) * (1 - wx) + at(x0 + 1, y0) * wx;
        const double bottom = at(x0, y0 + 1) * (1 - wx) + at(x0 + 1, y0 + 1) * wx;
        return top * (1 - wy) + bottom * wy;
    }

    mtl::TextureRef textures[3];

private:
    static mtl::TextureRef make(const mtl::DeviceRef& device, mtl::PixelFormat format, int w, int h, int texel,
                                std::mt19937& rng) {
        // Rows are padded up to a multiple of 64 bytes: 33 bytes take 64, and an 80 texel NV12
        // chroma row of 160 bytes takes 192.
        const size_t stride = (static_cast<size_t>(w) * texel + 63) / 64 * 64;
        mtl::BufferRef buffer = device->newBufferWithLength(stride * h);
        auto* p = static_cast<uint8_t*>(buffer->contents());
        // The padding is filled with random bytes too, so a read past the row's width picks up
        // unrelated values instead of zeros.
        for (size_t i = 0; i < stride * h; ++i) p[i] = static_cast<uint8_t>(rng());
        return device->newTextureWithDescriptor(mtl::TextureDescriptor::texture2DDescriptor(format, w, h, false),
                                                buffer, 0, stride);
    }

    DrawCase mCase;
};

// Draws the planes over the whole target as a strip and returns its bytes.
std::vector<uint8_t> draw(const mtl::DeviceRef& device, const DrawCase& c, const Planes& planes,
                          const float* matrix = kMatrix) {
    // A mirrored axis runs from 1 to 0 instead of 0 to 1; the positions of the vertices stay the
    // same.
    const float u0 = c.mirrorU ? 1.0f : 0.0f, u1 = 1.0f - u0;
    const float v0 = c.mirrorV ? 1.0f : 0.0f, v1 = 1.0f - v0;
    // x, y, z, u, v: bottom left, bottom right, top left, top right.
    const float vertices[20] = {-1, -1, 0, u0, v1, 1, -1, 0, u1, v1, -1, 1, 0, u0, v0, 1, 1, 0, u1, v0};
    auto library = std::make_shared<mtl::Library>(std::vector<std::string>{"texture_vertex", "yuv_rgb", "nv12_rgb"});
    mtl::RenderPipelineDescriptor d;
    d.vertexFunction = library->newFunctionWithName("texture_vertex");
    // The function has to agree with the layout Planes built, since nv12_rgb gets two textures and
    // yuv_rgb three.
    d.fragmentFunction = library->newFunctionWithName(c.biPlanar ? "nv12_rgb" : "yuv_rgb");
    d.colorAttachmentPixelFormat[0] = mtl::kPixelFormatBGRA8Unorm;
    int error = 0;
    mtl::RenderPipelineStateRef pipeline = device->newRenderPipelineStateWithDescriptor(d, &error);
    mtl::SamplerDescriptor sd;
    // Both filters are set because the cases enlarge as well as reduce.
    sd.minFilter = sd.magFilter = c.linear ? mtl::kSamplerMinMagFilterLinear : mtl::kSamplerMinMagFilterNearest;
    mtl::TextureRef target = device->newTextureWithDescriptor(
        mtl::TextureDescriptor::texture2DDescriptor(mtl::kPixelFormatBGRA8Unorm, c.targetW, c.targetH, false));
    mtl::RenderPassDescriptor pass;
    pass.colorAttachments[0].texture = target;
    pass.colorAttachments[0].loadAction = mtl::kLoadActionClear;
    mtl::CommandBufferRef commands = device->newCommandQueue()->commandBuffer();
    mtl::RenderCommandEncoderRef encoder = commands->renderCommandEncoderWithDescriptor(pass);
    encoder->setRenderPipelineState(pipeline);
    encoder->setVertexBuffer(device->newBufferWithBytes(vertices, sizeof(vertices)), 0, 0);
    // The size comes from kMatrix because matrix is a pointer here and sizeof would give the
    // pointer's size. Any matrix passed in must therefore hold 16 floats.
    encoder->setFragmentBuffer(device->newBufferWithBytes(matrix, sizeof(kMatrix)), 0, 0);
    encoder->setFragmentSamplerState(device->newSamplerStateWithDescriptor(sd), 0);
    for (int i = 0; i < 3; ++i) {
        if (planes.textures[i]) encoder->setFragmentTexture(planes.textures[i], i);
    }
    encoder->drawPrimitives(mtl::kPrimitiveTypeTriangleStrip, 0, 4);
    encoder->endEncoding();
    // The rows are read right after this call with no wait, so the helper relies on the drawing
    // being finished when commit() returns.
    commands->commit();
    std::vector<uint8_t> bytes;
    // Copying 4 * targetW bytes per row leaves out whatever padding the target's rows have, so
    // pixel (x, y) starts at byte 4 * (y * targetW + x).
    for (int y = 0; y < c.targetH; ++y) bytes.insert(bytes.end(), target->row(y), target->row(y) + 4 * c.targetW);
    return bytes;
}

// Restores the two span switches after each test. They are set through free functions and outlive
// a test, so a test that returned early on a fatal failure would otherwise leave its settings to
// the next one.
class MetalDeviceTest : public ::testing::Test {
protected:
    void TearDown() override {
        mtl::detail::setSpanLanes(16);
        mtl::detail::setSpanFixedPoint(true);
    }
};

// Draws each case with one lane and checks it against the double precision formula, then uses
// those bytes as the reference for the wider code. Fixed point is turned off first, since it is
// allowed to differ by one and would break the exact comparison.
TEST_F(MetalDeviceTest, BgraRowsFollowTheSampledFormulaOnEveryPath) {
    mtl::DeviceRef device = mtl::Device::createSystemDefaultDevice();
    std::mt19937 rng(53);
    mtl::detail::setSpanFixedPoint(false);
    for (const DrawCase& c : kDrawCases) {
        SCOPED_TRACE(c.name);
        const Planes planes(device, c, rng);
        mtl::detail::setSpanLanes(1);
        const std::vector<uint8_t> scalar = draw(device, c, planes);
        double worst = 0.0;
        for (int y = 0; y < c.targetH; ++y) {
            for (int x = 0; x < c.targetW; ++x) {
                // The formula is evaluated at pixel centres: column 0 of 100 lies at 0.005, or at
                // 0.995 when mirrored. Row 0 is the top of the picture, where the strip has v0.
                const double fu = (x + 0.5) / c.targetW, fv = (y + 0.5) / c.targetH;
                const double u = c.mirrorU ? 1.0 - fu : fu;
                const double v = c.mirrorV ? 1.0 - fv : fv;
                // Entries 12 to 14 of the matrix are offsets, taken off the samples before the
                // multiplication.
                const double s[3] = {planes.sample(0, u, v) - kMatrix[12], planes.sample(1, u, v) - kMatrix[13],
                                     planes.sample(2, u, v) - kMatrix[14]};
                for (int ch = 0; ch < 3; ++ch) {
                    // Entries ch, 4 + ch and 8 + ch weigh luma, Cb and Cr for one colour. Luma 235
                    // with chroma at exactly 0.5 gives (0.921569 - 0.062745) * 1.164384, about
                    // 1.0, so 255. Random samples often leave the range, so the clamp is part of
                    // what is expected.
                    const double want =
                        std::min(1.0, std::max(0.0, kMatrix[ch] * s[0] + kMatrix[4 + ch] * s[1] + kMatrix[8 + ch] * s[2])) * 255;
                    // ch counts red, green, blue while the bytes are stored blue first, so 2 - ch
                    // maps red to byte 2 and blue to byte 0.
                    const uint8_t got = scalar[4 * (static_cast<size_t>(y) * c.targetW + x) + 2 - ch];
                    worst = std::max(worst, std::abs(got - want));
                }
                EXPECT_EQ(scalar[4 * (static_cast<size_t>(y) * c.targetW + x) + 3], 255);
            }
        }
        // Rounding to a whole byte alone can be off by 0.5; the other 0.1 is room for single
        // precision.
        EXPECT_LT(worst, 0.6);
        // The vector code, where the CPU has it, gives the same bytes.
        for (int lanes : {8, 16}) {
            mtl::detail::setSpanLanes(lanes);
            EXPECT_TRUE(draw(device, c, planes) == scalar) << lanes << " lanes";
        }
    }
}

// The fixed-point rows against the floating-point ones for every matrix
// type (three standards, both ranges, the 8- and 10-bit blocks) over both
// layouts, both samplers, kept, enlarged, reduced and mirrored sizes, planes
// of random bytes (the steepest steps between texels).
TEST_F(MetalDeviceTest, FixedPointRowsMatchTheFloatingPointRowsWithinOne) {
    if (!mtl::detail::spanFixedPointAvailable()) GTEST_SKIP() << "no fixed-point code on this CPU";
    mtl::DeviceRef device = mtl::Device::createSystemDefaultDevice();
    std::mt19937 rng(2053);
    for (const DrawCase& c : kDrawCases) {
        const Planes planes(device, c, rng);
        // Walks the matrix types as consecutive integers, so the constants between these two must
        // stay contiguous.
        for (int type = com::xq::zvm::player::kBt601Video8; type <= com::xq::zvm::player::kBt2020Full10; ++type) {
            SCOPED_TRACE(::testing::Message() << c.name << ", matrix type " << type);
            float matrix[16];
            com::xq::zvm::player::getYUVTORGBColorConverMatrix(type, matrix);
            mtl::detail::setSpanFixedPoint(false);
            const std::vector<uint8_t> floating = draw(device, c, planes, matrix);
            // Only the switch changes between the two draws; planes and matrix are the same, so
            // any difference comes from the arithmetic.
            mtl::detail::setSpanFixedPoint(true);
            const std::vector<uint8_t> fixed = draw(device, c, planes, matrix);
            // Fatal, because the loop below indexes both vectors with one counter.
            ASSERT_EQ(fixed.size(), floating.size());
            int worst = 0;
            for (size_t i = 0; i < fixed.size(); ++i) worst = std::max(worst, std::abs(fixed[i] - floating[i]));
            EXPECT_LE(worst, 1);
        }
    }
}

// The 8-bit blocks of every standard and range fit the fixed-point form; the
// test seam turns it off.
TEST_F(MetalDeviceTest, EightBitMatricesTakeTheFixedPointRows) {
    if (!mtl::detail::spanFixedPointAvailable()) GTEST_SKIP() << "no fixed-point code on this CPU";
    mtl::DeviceRef device = mtl::Device::createSystemDefaultDevice();
    std::mt19937 rng(11);
    for (const DrawCase& c : {kDrawCases[0], kDrawCases[1]}) {
        const Planes planes(device, c, rng);
        // Filled by hand to ask the span code directly, without a device draw. It holds raw
        // texture pointers, so planes must outlive it.
        mtl::FragmentInputs in;
        in.linear = c.linear;
        for (int i = 0; i < 3; ++i) in.textures[i] = planes.textures[i].get();
        const mtl::ShaderFunction* shader = mtl::findShader(c.biPlanar ? "nv12_rgb" : "yuv_rgb");
        ASSERT_NE(shader, nullptr);
        // Stops at the last 8-bit type; the 10-bit ones are covered by the comparison test above.
        for (int type = com::xq::zvm::player::kBt601Video8; type <= com::xq::zvm::player::kBt2020Full8; ++type) {
            SCOPED_TRACE(::testing::Message() << c.name << ", matrix type " << type);
            float matrix[16];
            com::xq::zvm::player::getYUVTORGBColorConverMatrix(type, matrix);
            in.matrix = matrix;
            mtl::Bgra8Spans spans;
            mtl::detail::setSpanFixedPoint(true);
            ASSERT_TRUE(spans.prepare(*shader, in, 0.0f, 0.0f, 1.0f / c.targetW, c.targetW));
            EXPECT_TRUE(spans.fixedPoint());
            // The same object is prepared again after the switch, which also shows that the
            // earlier fixed-point choice does not stick.
            mtl::detail::setSpanFixedPoint(false);
            ASSERT_TRUE(spans.prepare(*shader, in, 0.0f, 0.0f, 1.0f / c.targetW, c.targetW));
            EXPECT_FALSE(spans.fixedPoint());
        }
    }
}

// A quad over part of the target, its triangles in either order and one
// drawn twice, and a narrow quad beside it (drawn before or after it): the
// pixels they cover are drawn, every other one cleared, the gap between them
// too.
TEST_F(MetalDeviceTest, PartialDrawsClearEveryPixelTheyDoNotCover) {
    mtl::DeviceRef device = mtl::Device::createSystemDefaultDevice();
    const int w = 96, h = 40;
    std::mt19937 rng(3);
    const DrawCase c{"flat", 8, 8, w, h, true, false, false, false};
    Planes planes(device, c, rng);
    for (int i = 0; i < 3; ++i) {
        for (int y = 0; y < planes.textures[i]->height(); ++y) {
            // Luma 235 with chroma 128 is white in video range. As 128 / 255 is slightly above
            // 0.5, green ends near 254.6, which is why the check below accepts 250 and up.
            std::memset(planes.textures[i]->row(y), i == 0 ? 235 : 128, static_cast<size_t>(planes.textures[i]->width()));
        }
    }
    auto library = std::make_shared<mtl::Library>(std::vector<std::string>{"texture_vertex", "yuv_rgb"});
    mtl::RenderPipelineDescriptor d;
    d.vertexFunction = library->newFunctionWithName("texture_vertex");
    d.fragmentFunction = library->newFunctionWithName("yuv_rgb");
    d.colorAttachmentPixelFormat[0] = mtl::kPixelFormatBGRA8Unorm;
    int error = 0;
    mtl::RenderPipelineStateRef pipeline = device->newRenderPipelineStateWithDescriptor(d, &error);
    // x from -0.5 to 0.5 (pixels 24 to 71), y from -0.5 to 0.5 (rows 10 to 29).
    const float strip[20] = {-0.5f, -0.5f, 0, 0, 1, 0.5f, -0.5f, 0, 1, 1, -0.5f, 0.5f, 0, 0, 0, 0.5f, 0.5f, 0, 1, 0};
    // The same four corners from the other end, each keeping its own texture coordinates. An x of
    // -0.5 maps to (-0.5 + 1) / 2 * 96 = 24 and 0.5 to 72, the first column outside.
    const float reversed[20] = {0.5f, 0.5f, 0, 1, 0, -0.5f, 0.5f, 0, 0, 0, 0.5f, -0.5f, 0, 1, 1, -0.5f, -0.5f, 0, 0, 1};
    // x from 0.75 to 1 (pixels 84 to 95), the same rows.
    const float narrow[20] = {0.75f, -0.5f, 0, 0, 1, 1.0f, -0.5f, 0, 1, 1, 0.75f, 0.5f, 0, 0, 0, 1.0f, 0.5f, 0, 1, 0};
    for (const float* vertices : {strip, reversed}) {
        // Ties the order of the two quads to the order of the triangles, so two passes cover both.
        const bool narrowFirst = vertices == reversed;
        mtl::TextureRef target = device->newTextureWithDescriptor(
            mtl::TextureDescriptor::texture2DDescriptor(mtl::kPixelFormatBGRA8Unorm, w, h, false));
        for (int y = 0; y < h; ++y) std::memset(target->row(y), 0x55, 4 * static_cast<size_t>(w)); // stale pixels
        mtl::RenderPassDescriptor pass;
        pass.colorAttachments[0].texture = target;
        pass.colorAttachments[0].loadAction = mtl::kLoadActionClear;
        // Given as red, green, blue, alpha, so this blue is stored as the bytes 255, 0, 0, 255.
        pass.colorAttachments[0].clearColor = {0.0, 0.0, 1.0, 1.0};
        mtl::CommandBufferRef commands = device->newCommandQueue()->commandBuffer();
        mtl::RenderCommandEncoderRef encoder = commands->renderCommandEncoderWithDescriptor(pass);
        encoder->setRenderPipelineState(pipeline);
        encoder->setFragmentBuffer(device->newBufferWithBytes(kMatrix, sizeof(kMatrix)), 0, 0);
        // No sampler is bound: in flat planes either filter reads the same value.
        for (int i = 0; i < 3; ++i) encoder->setFragmentTexture(planes.textures[i], i);
        auto drawNarrow = [&] {
            encoder->setVertexBuffer(device->newBufferWithBytes(narrow, sizeof(narrow)), 0, 0);
            encoder->drawPrimitives(mtl::kPrimitiveTypeTriangleStrip, 0, 4);
        };
        if (narrowFirst) drawNarrow();
        // Bound again for each pass because drawNarrow leaves its own vertices in slot 0.
        encoder->setVertexBuffer(device->newBufferWithBytes(vertices, sizeof(strip)), 0, 0);
        encoder->drawPrimitives(mtl::kPrimitiveTypeTriangleStrip, 0, 4);
        // Draws the first three vertices once more over pixels already covered; the overlap must
        // not change which pixels count as covered.
        encoder->drawPrimitives(mtl::kPrimitiveTypeTriangle, 0, 3);
        if (!narrowFirst) drawNarrow();
        encoder->endEncoding();
        commands->commit();
        int drawn = 0;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const uint8_t* p = target->row(y) + 4 * static_cast<size_t>(x);
                // The upper bounds are exclusive. The narrow quad starts at (0.75 + 1) / 2 * 96 =
                // 84, which leaves columns 72 to 83 as the gap that has to be cleared.
                const bool inside = ((x >= 24 && x < 72) || x >= 84) && y >= 10 && y < 30;
                if (inside) {
                    ++drawn;
                    EXPECT_GE(std::min({p[0], p[1], p[2]}), 250) << x << "," << y; // white
                } else {
                    EXPECT_TRUE(p[0] == 255 && p[1] == 0 && p[2] == 0 && p[3] == 255) << x << "," << y; // blue
                }
            }
        }
        EXPECT_EQ(drawn, (48 + 12) * 20);
    }
}

// Draws committed from several host threads at once: one has the band
// threads, the others shade alone; every one gives the same bytes.
TEST(MetalDeviceConcurrency, SimultaneousDrawsGiveTheSameBytes) {
    mtl::DeviceRef device = mtl::Device::createSystemDefaultDevice();
    std::mt19937 rng(7);
    const DrawCase& c = kDrawCases[sizeof(kDrawCases) / sizeof(kDrawCases[0]) - 1];
    const Planes planes(device, c, rng);
    // Drawn before any other thread starts, so the reference comes from an undisturbed draw.
    const std::vector<uint8_t> expected = draw(device, c, planes);
    std::vector<std::vector<uint8_t>> results(3);
    std::vector<std::thread> hosts;
    for (size_t i = 0; i < results.size(); ++i) {
        // i is captured by value because the loop changes it while the threads run. Each thread
        // writes only its own element of a vector that is already at full size, so no lock is
        // needed.
        hosts.emplace_back([&, i] {
            for (int k = 0; k < 3; ++k) results[i] = draw(device, c, planes);
        });
    }
    for (std::thread& t : hosts) t.join();
    for (const std::vector<uint8_t>& r : results) EXPECT_TRUE(r == expected);
}

} // namespace
