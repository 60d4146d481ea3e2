/*
 * Renders on the CPU behind an interface in the style of Metal. A device makes buffers, textures
 * and pipelines; an encoder only records draws with the state bound at that time.
 * CommandBuffer::commit then does the work at once: it sets up each pass's targets, turns vertices
 * into pixel-space triangles, has the pipeline's fragment shader compute rows of pixels, clears
 * what no draw covered and presents the drawables. Large draws that fit the BGRA8 span path are
 * split over a small thread pool. Textures can also wrap buffers or pixel buffers, whose memory
 * they keep alive.
 */
#include "platform/metal/Metal.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <new>
#include <thread>

#include "platform/metal/Shaders.h"

namespace zvplatform {
namespace metal {

namespace {

// The number of coming requests that are to fail, set through the detail functions and counted
// down by takeFailure.
std::atomic<int> gFailTextureCaches{0};
std::atomic<int> gFailBuffers{0};

// Takes one planned failure, if any is left. A failed exchange reloads n, so the loop tests the
// new value, and threads racing for the last failure cannot take the counter below zero.
bool takeFailure(std::atomic<int>& counter) {
    int n = counter.load();
    while (n > 0) {
        if (counter.compare_exchange_weak(n, n - 1)) return true;
    }
    return false;
}

std::mutex gBundleMutex;
std::string gMainDirectory;   // guarded by gBundleMutex; "" = the real one
std::string gEngineDirectory; // guarded by gBundleMutex

uint16_t floatToHalf(float f) {
    uint32_t x;
    std::memcpy(&x, &f, 4);
    const uint32_t sign = (x >> 16) & 0x8000u;
    // Moves the exponent from float's bias of 127 to half's bias of 15. For 1.0f the stored 127
    // becomes 15, and the result is 0x3c00.
    const int32_t exp = static_cast<int32_t>((x >> 23) & 0xff) - 127 + 15;
    uint32_t mant = x & 0x7fffffu;
    // Infinity keeps a zero mantissa; for NaN one mantissa bit is set, or it would turn into
    // infinity.
    if (((x >> 23) & 0xff) == 0xff) return static_cast<uint16_t>(sign | 0x7c00u | (mant ? 0x200u : 0));
    if (exp >= 31) return static_cast<uint16_t>(sign | 0x7c00u);
    // Too small for a normal half, so the result is subnormal: the implicit leading 1 is made
    // explicit and shifted into place. For 2^-24, exp is -9 and shift is 23, which leaves 1, the
    // smallest half. Below -10 even rounding up could not reach that, and only the sign is left.
    if (exp <= 0) {
        if (exp < -10) return static_cast<uint16_t>(sign);
        mant |= 0x800000u;
        const uint32_t shift = static_cast<uint32_t>(14 - exp);
        uint32_t half = mant >> shift;
        if ((mant >> (shift - 1)) & 1u) ++half;
        return static_cast<uint16_t>(sign | half);
    }
    uint32_t half = sign | (static_cast<uint32_t>(exp) << 10) | (mant >> 13);
    // A carry out of the mantissa runs into the exponent, which is the right result: 65520.0f has
    // exponent 30 and mantissa 0x3ff before rounding and becomes 0x7c00, infinity.
    if (mant & 0x1000u) ++half; // round half up
    return static_cast<uint16_t>(half);
}

float halfToFloat(uint16_t h) {
    const uint32_t sign = (h & 0x8000u) << 16;
    const uint32_t exp = (h >> 10) & 0x1f;
    const uint32_t mant = h & 0x3ffu;
    float f;
    if (exp == 0) {
        // Zero and subnormals have no implicit leading 1; the mantissa counts steps of 2^-24.
        f = std::ldexp(static_cast<float>(mant), -24);
    } else if (exp == 31) {
        f = mant ? NAN : INFINITY;
    } else {
        // The implicit 1 is bit 10 of the mantissa, hence 25 instead of 15: 0x3c00 gives 1024 *
        // 2^(15 - 25) = 1.0.
        f = std::ldexp(static_cast<float>(mant | 0x400u), static_cast<int>(exp) - 25);
    }
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    // The sign is set as a bit instead of by negation, so that -0 comes out as -0 too.
    bits |= sign;
    std::memcpy(&f, &bits, 4);
    return f;
}

// Without branches (NaN reads as 0) so that row loops vectorize.
uint8_t toUnorm8(float v) {
    // The order of the arguments matters: std::max(0.0f, v) returns its first argument when the
    // comparison with NaN is false. Adding 0.5 rounds to nearest, so 0.5f gives 128.
    return static_cast<uint8_t>(std::min(1.0f, std::max(0.0f, v)) * 255.0f + 0.5f);
}

uint16_t toUnorm16(float v) {
    // Written as a negated comparison so that NaN also takes this branch and never reaches the
    // cast.
    if (!(v > 0.0f)) return 0;
    if (v >= 1.0f) return 65535;
    return static_cast<uint16_t>(v * 65535.0f + 0.5f);
}

// Low byte first, whatever the byte order or the alignment of p.
uint16_t load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void store16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

std::string directoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string realMainDirectory() {
    char path[4096];
    // readlink writes no terminator, so one byte is held back for it. An empty result makes
    // resourceIn report the resource as not found.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0) return std::string();
    path[n] = '\0';
    return directoryOf(path);
}

std::string realEngineDirectory() {
    Dl_info info{};
    // Asks the dynamic loader which module holds this very function, so the engine's directory is
    // found even when it is a shared library apart from the executable.
    if (dladdr(reinterpret_cast<void*>(&realEngineDirectory), &info) == 0 || !info.dli_fname) return std::string();
    return directoryOf(info.dli_fname);
}

// Returns the path only if the file can be read now, else an empty string.
std::string resourceIn(const std::string& directory, const std::string& name) {
    if (directory.empty()) return std::string();
    const std::string path = directory + "/" + name;
    return access(path.c_str(), R_OK) == 0 ? path : std::string();
}

// The vertices of a draw in pixel space with their texture coordinates.
struct Vertex {
    // y grows downwards like the rows of a texture, and pixel (0, 0) has its centre at (0.5, 0.5).
    float x, y, u, v;
};

// A colour attachment of a pass. A clear is done row by row as draws write
// the row, but for the pixels they cover: a row holds one run of written or
// cleared pixels, gaps between it and a later write are cleared then, the
// rest of the row at the end of the pass.
struct Target {
    Texture* texture = nullptr;
    std::vector<uint8_t> clearRow; // the clear colour, one row of it; empty without a clear
    // A row's run [runStart, runEnd); runStart -1 until a draw writes the row.
    std::vector<int> runStart, runEnd;

    // Before pixels x0 to x0 + count - 1 of row y are written.
    void clear(int y, int x0, int count) {
        if (clearRow.empty()) return;
        int& lo = runStart[static_cast<size_t>(y)];
        int& hi = runEnd[static_cast<size_t>(y)];
        const int end = std::min(texture->width(), x0 + count);
        if (lo < 0) {
            lo = x0;
            hi = end;
            return;
        }
        if (end < lo) fill(y, end, lo);
        if (x0 > hi) fill(y, hi, x0);
        lo = std::min(lo, x0);
        hi = std::max(hi, end);
    }
    // Call once, after the last draw of the pass. It clears rows that no draw wrote whole, and the
    // two ends of the others.
    void finish() {
        if (clearRow.empty()) return;
        for (int y = 0; y < texture->height(); ++y) {
            const int lo = runStart[static_cast<size_t>(y)];
            if (lo < 0) {
                fill(y, 0, texture->width());
            } else {
                fill(y, 0, lo);
                fill(y, runEnd[static_cast<size_t>(y)], texture->width());
            }
        }
    }

private:
    void fill(int y, int from, int to) {
        if (to <= from) return;
        const size_t texel = bytesPerTexel(texture->pixelFormat());
        // clearRow is indexed by the same x as the target row, so both offsets are equal.
        std::memcpy(texture->row(y) + texel * static_cast<size_t>(from), clearRow.data() + texel * static_cast<size_t>(from),
                    texel * static_cast<size_t>(to - from));
    }
};

// Threads that shade bands of the rows of a draw alongside the thread that
// commits it. Every row is shaded alike whichever thread takes it.
class BandPool {
public:
    static BandPool& instance() {
        static BandPool pool;
        return pool;
    }
    // Counts the committing thread as well, so 1 means there are no helpers.
    int threads() const { return static_cast<int>(mThreads.size()) + 1; }
    // Runs job(0) to job(n - 1), the caller taking part, and returns once all
    // ran; on the caller alone while another draw has the pool.
    void run(int n, const std::function<void(int)>& job) {
        std::unique_lock<std::mutex> busy(mRunMutex, std::try_to_lock);
        if (!busy.owns_lock() || mThreads.empty()) {
            for (int i = 0; i < n; ++i) job(i);
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mJob = &job;
            mCount = n;
            mNext = 0;
            mDone = 0;
            // Tells sleeping threads that there is a new job. The job fields are set under the
            // same lock, so a thread that sees the new number sees them all.
            ++mGeneration;
        }
        mWake.notify_all();
        work();
        std::unique_lock<std::mutex> lock(mMutex);
        mFinished.wait(lock, [this] { return mDone == mCount; });
        mJob = nullptr;
    }

private:
    BandPool() {
        // hardware_concurrency may return 0 when unknown, which is taken as 1. The committing
        // thread is one of the n, so at most three helpers are started.
        const unsigned n = std::min(4u, std::max(1u, std::thread::hardware_concurrency()));
        for (unsigned i = 1; i < n; ++i) mThreads.emplace_back([this] { loop(); });
    }
    ~BandPool() {
        {
            // The flag is set under the mutex so that a thread between its test and its wait
            // cannot miss the wake-up.
            std::lock_guard<std::mutex> lock(mMutex);
            mStop = true;
        }
        mWake.notify_all();
        for (std::thread& t : mThreads) t.join();
    }
    // Takes bands until none is left.
    void work() {
        for (;;) {
            int i;
            const std::function<void(int)>* job;
            {
                std::lock_guard<std::mutex> lock(mMutex);
                // A helper that wakes late finds the job gone or its bands all taken, and goes
                // back to sleep.
                if (!mJob || mNext >= mCount) return;
                i = mNext++;
                job = mJob;
            }
            (*job)(i);
            std::lock_guard<std::mutex> lock(mMutex);
            // Counts finished bands, not taken ones, since run has to wait for those still being
            // shaded.
            if (++mDone == mCount) mFinished.notify_all();
        }
    }
    void loop() {
        // The last generation handled. Without it a thread would spin on a job whose bands are all
        // taken.
        uint64_t seen = 0;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mMutex);
                mWake.wait(lock, [&] { return mStop || mGeneration != seen; });
                if (mStop) return;
                seen = mGeneration;
            }
            work();
        }
    }

    std::mutex mRunMutex; // held by the draw using the pool
    std::mutex mMutex;
    std::condition_variable mWake;
    std::condition_variable mFinished;
    const std::function<void(int)>* mJob = nullptr; // guarded by mMutex
    int mCount = 0;                                 // guarded by mMutex
    int mNext = 0;                                  // guarded by mMutex
    int mDone = 0;                                  // guarded by mMutex
    uint64_t mGeneration = 0;                       // guarded by mMutex
    bool mStop = false;                             // guarded by mMutex
    std::vector<std::thread> mThreads;
};

// Target pixels from which a draw's rows are split into bands over the pool.
constexpr int64_t kBandPixels = 1 << 17;
std::atomic<bool> gBandThreads{true};

// Shades the pixels whose centres lie inside the triangle, row by row.
void rasterizeTriangle(const Vertex& a, const Vertex& b, const Vertex& c, const ShaderFunction& shader,
                       const FragmentInputs& in, Target targets[2], Bgra8Spans& spans, std::vector<float>& scratch0,
                       std::vector<float>& scratch1) {
    // Twice the signed area. Its sign depends on the winding and cancels out in the gradients, so
    // triangles of either winding are drawn, as a strip needs. Zero means the corners lie on a
    // line and there would be a division by zero below.
    const float area = (b.x - a.x) * (c.y - a.y) - (c.x - a.x) * (b.y - a.y);
    if (area == 0.0f) return;
    // u and v as affine functions of the pixel position.
    const float inv = 1.0f / area;
    // Steps of u and v for one pixel to the right or down, solved from the two edges at a. For a =
    // (0, 0), b = (100, 0), c = (0, 50) with u of 0, 1, 0, the area term is 5000, dudx is 50 /
    // 5000 = 0.01 and dudy is 0.
    const float dudx = ((b.u - a.u) * (c.y - a.y) - (c.u - a.u) * (b.y - a.y)) * inv;
    const float dudy = ((c.u - a.u) * (b.x - a.x) - (b.u - a.u) * (c.x - a.x)) * inv;
    const float dvdx = ((b.v - a.v) * (c.y - a.y) - (c.v - a.v) * (b.y - a.y)) * inv;
    const float dvdy = ((c.v - a.v) * (b.x - a.x) - (b.v - a.v) * (c.x - a.x)) * inv;

    int width = 0, height = 0;
    // With two targets of different size only their common part is drawn; a missing target does
    // not count.
    for (int i = 0; i < 2; ++i) {
        if (!targets[i].texture) continue;
        width = width ? std::min(width, targets[i].texture->width()) : targets[i].texture->width();
        height = height ? std::min(height, targets[i].texture->height()) : targets[i].texture->height();
    }
    // u along rows only and v along columns only, one output into BGRA8: rows of the shader's span path.
    const bool rows = dudy == 0.0f && dvdx == 0.0f && shader.outputs == 1 && targets[0].texture &&
                      targets[0].texture->pixelFormat() == kPixelFormatBGRA8Unorm &&
                      spans.prepare(shader, in, a.u, a.x, dudx, width);
    const float minY = std::min({a.y, b.y, c.y});
    const float maxY = std::max({a.y, b.y, c.y});
    // Rows whose centres lie in [minY, maxY), cut to the target: from 0 to 100 gives rows 0 to 99.
    const int y0 = std::max(0, static_cast<int>(std::ceil(minY - 0.5f)));
    const int y1 = std::min(height, static_cast<int>(std::ceil(maxY - 0.5f)));
    const Vertex* v[3] = {&a, &b, &c};
    // The pixels [x0, x0 + count) of row y inside the triangle; false for none.
    auto span = [&](int y, int& x0, int& count) {
        const float cy = static_cast<float>(y) + 0.5f;
        float xs[3];
        int n = 0;
        for (int e = 0; e < 3; ++e) {
            const Vertex& p = *v[e];
            const Vertex& q = *v[(e + 1) % 3];
            // An edge owns its upper end but not its lower one, so a row centre passing right
            // through a corner is not counted twice, and a horizontal edge is never hit. A row
            // thus crosses two edges or none.
            if ((p.y <= cy && cy < q.y) || (q.y <= cy && cy < p.y)) {
                xs[n++] = p.x + (cy - p.y) * (q.x - p.x) / (q.y - p.y);
            }
        }
        if (n < 2) return false;
        const float left = std::min(xs[0], xs[1]);
        const float right = std::max(xs[0], xs[1]);
        // A centre on the left edge is inside and one on the right edge is not, so neighbours
        // sharing an edge do not both take it. With left 2.5 and right 5.5, x0 is 2 and x1 is 5:
        // pixels 2, 3 and 4.
        x0 = std::max(0, static_cast<int>(std::ceil(left - 0.5f)));
        const int x1 = std::min(width, static_cast<int>(std::ceil(right - 0.5f)));
        count = x1 - x0;
        return count > 0;
    };
    if (rows) {
        auto band = [&](int from, int to, Bgra8Spans& own) {
            for (int y = from; y < to; ++y) {
                int x0, count;
                if (!span(y, x0, count)) continue;
                const float cx = static_cast<float>(x0) + 0.5f;
                const float cy = static_cast<float>(y) + 0.5f;
                // One v serves the whole row, because dvdx is zero on this path.
                const float tv = a.v + (cx - a.x) * dvdx + (cy - a.y) * dvdy;
                targets[0].clear(y, x0, count);
                own.shade(tv, x0, count, targets[0].texture->row(y));
            }
        };
        BandPool& pool = BandPool::instance();
        // Measured by the full target width, not by the triangle's own pixels.
        const int64_t pixels = static_cast<int64_t>(y1 - y0) * width;
        // A few bands a thread, taken in turn, so that a thread the system holds back delays little.
        const int bands = pixels >= kBandPixels && gBandThreads.load(std::memory_order_relaxed)
                              ? std::min(4 * pool.threads(), (y1 - y0) / 32)
                              : 1;
        if (bands <= 1) {
            band(y0, y1, spans);
            return;
        }
        // Rows are the band's own: each thread its taps, each row its clear flag.
        pool.run(bands, [&](int i) {
            thread_local Bgra8Spans own;
            if (!own.prepare(shader, in, a.u, a.x, dudx, width)) return;
            // The end of band i is computed just as the start of band i + 1, so rounding leaves no
            // row out and gives none to two threads.
            band(y0 + (y1 - y0) * i / bands, y0 + (y1 - y0) * (i + 1) / bands, own);
        });
        return;
    }
    for (int y = y0; y < y1; ++y) {
        int x0, count;
        if (!span(y, x0, count)) continue;
        const float cx = static_cast<float>(x0) + 0.5f;
        const float cy = static_cast<float>(y) + 0.5f;
        const float u = a.u + (cx - a.x) * dudx + (cy - a.y) * dudy;
        const float tv = a.v + (cx - a.x) * dvdx + (cy - a.y) * dvdy;
        // Four floats a pixel, in the order red, green, blue, alpha.
        scratch0.resize(static_cast<size_t>(count) * 4);
        scratch1.resize(static_cast<size_t>(count) * 4);
        shader.shade(in, u, tv, dudx, dvdx, count, scratch0.data(), scratch1.data());
        for (int i = 0; i < 2; ++i) {
            if (!targets[i].texture) continue;
            const float* src = (i == 0 || shader.outputs < 2) ? scratch0.data() : scratch1.data();
            // A shader with one output leaves the second target untouched by draws; a requested
            // clear still reaches it through finish.
            if (i == 1 && shader.outputs < 2) continue;
            targets[i].clear(y, x0, count);
            Texture& t = *targets[i].texture;
            if (t.pixelFormat() == kPixelFormatBGRA8Unorm) {
                uint8_t* row = t.row(y) + static_cast<size_t>(x0) * 4;
                for (int k = 0; k < count; ++k, src += 4, row += 4) {
                    // The shader gives RGBA, while the texel holds blue first.
                    row[0] = toUnorm8(src[2]);
                    row[1] = toUnorm8(src[1]);
                    row[2] = toUnorm8(src[0]);
                    row[3] = toUnorm8(src[3]);
                }
            } else {
                for (int k = 0; k < count; ++k) t.write(x0 + k, y, src + 4 * k);
            }
        }
    }
}

// Draws one recorded command, or nothing when the pipeline, the vertex buffer or the shader's
// shade function is missing. The pointers put into FragmentInputs belong to objects held by the
// draw's state, so they stay valid for the length of the call.
void runDraw(const RenderCommandEncoder::Draw& draw, Target targets[2]) {
    const RenderCommandEncoder::State& s = draw.state;
    if (!s.pipeline || !s.vertexBuffer) return;
    const FunctionRef& fragment = s.pipeline->descriptor().fragmentFunction;
    if (!fragment || !fragment->shader() || !fragment->shader()->shade) return;
    const ShaderFunction& shader = *fragment->shader();

    FragmentInputs in;
    // The matrix is 16 floats, 64 bytes from the offset. If the buffer is too short, in.matrix
    // keeps its default.
    if (s.fragmentBuffer && s.fragmentBuffer->length() >= s.fragmentOffset + 64) {
        in.matrix = reinterpret_cast<const float*>(static_cast<const uint8_t*>(s.fragmentBuffer->contents()) +
                                                   s.fragmentOffset);
    }
    for (int i = 0; i < 2; ++i) {
        if (s.hasFragmentBytes[i] && s.fragmentBytes[i].size() >= sizeof(float)) {
            in.bytes[i] = reinterpret_cast<const float*>(s.fragmentBytes[i].data());
        }
    }
    // Without a sampler the textures are not read linearly.
    in.linear = s.sampler && s.sampler->linear();
    for (int i = 0; i < 3; ++i) in.textures[i] = s.textures[i].get();

    int width = 0, height = 0;
    for (int i = 0; i < 2; ++i) {
        if (!targets[i].texture) continue;
        width = width ? std::min(width, targets[i].texture->width()) : targets[i].texture->width();
        height = height ? std::min(height, targets[i].texture->height()) : targets[i].texture->height();
    }
    if (width <= 0 || height <= 0) return;

    // Vertex buffer 0: five floats a vertex (x, y, z, u, v).
    const size_t available = (s.vertexBuffer->length() - std::min(s.vertexBuffer->length(), s.vertexOffset)) /
                             (5 * sizeof(float));
    const float* data =
        reinterpret_cast<const float*>(static_cast<const uint8_t*>(s.vertexBuffer->contents()) + s.vertexOffset);
    std::vector<Vertex> vertices;
    // Vertices beyond the end of the buffer are dropped. A negative index turns into a huge size_t
    // and ends the loop as well.
    for (int i = draw.vertexStart; i < draw.vertexStart + draw.vertexCount && static_cast<size_t>(i) < available;
         ++i) {
        const float* p = data + 5 * i;
        // Maps clip space from -1 to 1 onto the target and turns y over: y = 1 is the top edge,
        // row 0. The z value p[2] is not used.
        vertices.push_back({(p[0] + 1.0f) * 0.5f * static_cast<float>(width),
                            (1.0f - p[1]) * 0.5f * static_cast<float>(height), p[3], p[4]});
    }
    // Kept by the thread so that draws reuse their memory.
    thread_local std::vector<float> scratch0, scratch1;
    thread_local Bgra8Spans spans;
    if (draw.type == kPrimitiveTypeTriangle) {
        // Three vertices of their own for each triangle; one or two left over are ignored.
        for (size_t i = 0; i + 2 < vertices.size(); i += 3) {
            rasterizeTriangle(vertices[i], vertices[i + 1], vertices[i + 2], shader, in, targets, spans, scratch0, scratch1);
        }
    } else {
        // A strip: each vertex after the second forms a triangle with the two before it, so 4
        // vertices make 2 triangles.
        for (size_t i = 0; i + 2 < vertices.size(); ++i) {
            rasterizeTriangle(vertices[i], vertices[i + 1], vertices[i + 2], shader, in, targets, spans, scratch0, scratch1);
        }
    }
}

} // namespace

// A result of 0 marks a format that is not supported, and the functions creating textures and
// pipelines rely on it to refuse one.
size_t bytesPerTexel(PixelFormat format) {
    switch (format) {
    case kPixelFormatR8Unorm: return 1;
    case kPixelFormatR16Unorm:
    case kPixelFormatRG8Unorm: return 2;
    case kPixelFormatRG16Unorm:
    case kPixelFormatBGRA8Unorm:
    case kPixelFormatRGB10A2Unorm: return 4;
    case kPixelFormatRGBA16Float: return 8;
    default: return 0;
    }
}

Buffer::Buffer(size_t length) : mBytes(length, 0) {}

TextureDescriptor TextureDescriptor::texture2DDescriptor(PixelFormat format, int width, int height, bool mipmapped) {
    TextureDescriptor d;
    d.pixelFormat = format;
    d.width = width;
    d.height = height;
    d.mipmapped = mipmapped;
    return d;
}

// Does not own data directly: keepAlive holds whatever does, be it a vector, a Buffer or a
// retained pixel buffer.
Texture::Texture(PixelFormat format, int width, int height, size_t bytesPerRow, uint8_t* data,
                 std::shared_ptr<void> keepAlive)
    : mFormat(format), mWidth(width), mHeight(height), mBytesPerRow(bytesPerRow), mData(data),
      mKeepAlive(std::move(keepAlive)) {}

// Channels the format lacks read as 0, alpha as 1. x and y are not checked against the size, so
// the caller has to keep them in range.
void Texture::read(int x, int y, float out[4]) const {
    const uint8_t* p = row(y) + static_cast<size_t>(x) * bytesPerTexel(mFormat);
    out[0] = out[1] = out[2] = 0.0f;
    out[3] = 1.0f;
    switch (mFormat) {
    case kPixelFormatR8Unorm: out[0] = p[0] / 255.0f; break;
    case kPixelFormatR16Unorm: out[0] = load16(p) / 65535.0f; break;
    case kPixelFormatRG8Unorm:
        out[0] = p[0] / 255.0f;
        out[1] = p[1] / 255.0f;
        break;
    case kPixelFormatRG16Unorm:
        out[0] = load16(p) / 65535.0f;
        out[1] = load16(p + 2) / 65535.0f;
        break;
    case kPixelFormatBGRA8Unorm:
        out[0] = p[2] / 255.0f;
        out[1] = p[1] / 255.0f;
        out[2] = p[0] / 255.0f;
        out[3] = p[3] / 255.0f;
        break;
    case kPixelFormatRGB10A2Unorm: {
        uint32_t w;
        std::memcpy(&w, p, 4);
        // Red sits in the lowest ten bits, then green and blue, with two bits of alpha at the top.
        out[0] = (w & 0x3ffu) / 1023.0f;
        out[1] = ((w >> 10) & 0x3ffu) / 1023.0f;
        out[2] = ((w >> 20) & 0x3ffu) / 1023.0f;
        out[3] = (w >> 30) / 3.0f;
        break;
    }
    case kPixelFormatRGBA16Float:
        for (int i = 0; i < 4; ++i) out[i] = halfToFloat(load16(p + 2 * i));
        break;
    default: break;
    }
}

// The counterpart of read: values are limited to 0 to 1 for the integer formats, and channels the
// format lacks are dropped. Here too the caller keeps x and y in range.
void Texture::write(int x, int y, const float rgba[4]) {
    uint8_t* p = row(y) + static_cast<size_t>(x) * bytesPerTexel(mFormat);
    switch (mFormat) {
    case kPixelFormatR8Unorm: p[0] = toUnorm8(rgba[0]); break;
    case kPixelFormatR16Unorm: store16(p, toUnorm16(rgba[0])); break;
    case kPixelFormatRG8Unorm:
        p[0] = toUnorm8(rgba[0]);
        p[1] = toUnorm8(rgba[1]);
        break;
    case kPixelFormatRG16Unorm:
        store16(p, toUnorm16(rgba[0]));
        store16(p + 2, toUnorm16(rgba[1]));
        break;
    case kPixelFormatBGRA8Unorm:
        p[0] = toUnorm8(rgba[2]);
        p[1] = toUnorm8(rgba[1]);
        p[2] = toUnorm8(rgba[0]);
        p[3] = toUnorm8(rgba[3]);
        break;
    case kPixelFormatRGB10A2Unorm: {
        auto q = [](float v, float m) { return static_cast<uint32_t>(std::min(std::max(v, 0.0f), 1.0f) * m + 0.5f); };
        const uint32_t w = q(rgba[0], 1023) | (q(rgba[1], 1023) << 10) | (q(rgba[2], 1023) << 20) | (q(rgba[3], 3) << 30);
        std::memcpy(p, &w, 4);
        break;
    }
    case kPixelFormatRGBA16Float:
        for (int i = 0; i < 4; ++i) store16(p + 2 * i, floatToHalf(rgba[i]));
        break;
    default: break;
    }
}

FunctionRef Library::newFunctionWithName(const std::string& name) const {
    // A name has to be listed in the library's file and also be known to findShader; either one
    // alone gives null.
    if (std::find(mNames.begin(), mNames.end(), name) == mNames.end()) return nullptr;
    const ShaderFunction* shader = findShader(name);
    if (!shader) return nullptr;
    return std::make_shared<Function>(name, shader);
}

std::shared_ptr<RenderPassDescriptor> RenderPassDescriptor::renderPassDescriptor() {
    return std::make_shared<RenderPassDescriptor>();
}

RenderCommandEncoder::RenderCommandEncoder(CommandBuffer* /*owner*/, RenderPassDescriptor descriptor)
    : mPass(std::move(descriptor)) {}

void RenderCommandEncoder::pushDebugGroup(const std::string& name) { mDebugGroups.push_back(name); }

void RenderCommandEncoder::popDebugGroup() {
    if (!mDebugGroups.empty()) mDebugGroups.pop_back();
}

void RenderCommandEncoder::setRenderPipelineState(const RenderPipelineStateRef& pipeline) { mState.pipeline = pipeline; }

void RenderCommandEncoder::setVertexBuffer(const BufferRef& buffer, size_t offset, int index) {
    // runDraw reads just one vertex buffer, so bindings at other indices are ignored.
    if (index != 0) return;
    mState.vertexBuffer = buffer;
    mState.vertexOffset = offset;
}

void RenderCommandEncoder::setFragmentBuffer(const BufferRef& buffer, size_t offset, int index) {
    if (index != 0) return;
    mState.fragmentBuffer = buffer;
    mState.fragmentOffset = offset;
}

void RenderCommandEncoder::setFragmentBytes(const void* bytes, size_t length, int index) {
    if (index < 0 || index > 1 || !bytes) return;
    const auto* p = static_cast<const uint8_t*>(bytes);
    // The bytes are copied, so the caller may reuse its memory at once. A bound Buffer is shared
    // instead, and its contents are read only at commit.
    mState.fragmentBytes[index].assign(p, p + length);
    mState.hasFragmentBytes[index] = true;
}

void RenderCommandEncoder::setFragmentSamplerState(const SamplerStateRef& sampler, int index) {
    if (index == 0) mState.sampler = sampler;
}

void RenderCommandEncoder::setFragmentTexture(const TextureRef& texture, int index) {
    if (index >= 0 && index < 3) mState.textures[index] = texture;
}

void RenderCommandEncoder::drawPrimitives(PrimitiveType type, int vertexStart, int vertexCount, int instanceCount) {
    if (mEnded || instanceCount < 1 || vertexCount < 3) return;
    // Records the draw together with the current state, so later set calls affect only later
    // draws. Nothing is shaded until commit.
    mDraws.push_back({mState, type, vertexStart, vertexCount});
}

void RenderCommandEncoder::endEncoding() { mEnded = true; }

RenderCommandEncoderRef CommandBuffer::renderCommandEncoderWithDescriptor(const RenderPassDescriptor& descriptor) {
    auto encoder = std::make_shared<RenderCommandEncoder>(this, descriptor);
    // The command buffer keeps the encoder, and commit runs the encoders in the order of creation.
    mEncoders.push_back(encoder);
    return encoder;
}

void CommandBuffer::presentDrawable(const DrawableRef& drawable) {
    if (drawable) mDrawables.push_back(drawable);
}

// Does all the work before it returns, on this thread and the band pool. A second call does
// nothing. Passes run in order, so a later one can sample what an earlier one drew, and drawables
// are presented after the last pass.
void CommandBuffer::commit() {
    if (mCompleted) return;
    for (const RenderCommandEncoderRef& encoder : mEncoders) {
        Target targets[2];
        for (int i = 0; i < 2; ++i) {
            RenderPassColorAttachment& att = encoder->mPass.colorAttachments[i];
            if (!att.texture) continue;
            Texture& t = *att.texture;
            targets[i].texture = &t;
            // With another load action clearRow stays empty, which turns Target's clear and finish
            // into no-ops and keeps the old pixels.
            if (att.loadAction == kLoadActionClear && t.width() > 0 && t.height() > 0) {
                const float c[4] = {static_cast<float>(att.clearColor.red), static_cast<float>(att.clearColor.green),
                                    static_cast<float>(att.clearColor.blue), static_cast<float>(att.clearColor.alpha)};
                // One row in the target's format, made in the target's first row.
                const size_t texel = bytesPerTexel(t.pixelFormat());
                // Going through write gives the clear colour the same rounding as drawn pixels.
                for (int x = 0; x < t.width(); ++x) t.write(x, 0, c);
                targets[i].clearRow.assign(t.row(0), t.row(0) + texel * static_cast<size_t>(t.width()));
                targets[i].runStart.assign(static_cast<size_t>(t.height()), -1);
                targets[i].runEnd.assign(static_cast<size_t>(t.height()), 0);
            }
        }
        for (const RenderCommandEncoder::Draw& draw : encoder->mDraws) runDraw(draw, targets);
        for (Target& target : targets) {
            if (target.texture) target.finish();
        }
    }
    for (const DrawableRef& drawable : mDrawables) drawable->present();
    // Completion releases what was bound.
    mEncoders.clear();
    mDrawables.clear();
    mCompleted = true;
}

// Nothing to wait for, since commit returns only when the work is done.
void CommandBuffer::waitUntilCompleted() {}

std::shared_ptr<Device> Device::createSystemDefaultDevice() { return std::make_shared<Device>(); }

CommandQueueRef Device::newCommandQueue() { return std::make_shared<CommandQueue>(); }

BufferRef Device::newBufferWithLength(size_t length) {
    // The length is tested first, so a request for zero bytes does not use up a planned failure.
    if (length == 0 || takeFailure(gFailBuffers)) return nullptr;
    try {
        return std::make_shared<Buffer>(length);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

BufferRef Device::newBufferWithBytes(const void* bytes, size_t length) {
    BufferRef buffer = newBufferWithLength(length);
    // With null bytes the buffer is still returned, filled with zeros.
    if (buffer && bytes) std::memcpy(buffer->contents(), bytes, length);
    return buffer;
}

TextureRef Device::newTextureWithDescriptor(const TextureDescriptor& d) {
    const size_t texel = bytesPerTexel(d.pixelFormat);
    if (texel == 0 || d.width <= 0 || d.height <= 0) return nullptr;
    const size_t bytesPerRow = texel * static_cast<size_t>(d.width);
    // Rows start 64-byte aligned where bytesPerRow allows it.
    auto storage = std::make_shared<std::vector<uint8_t>>(bytesPerRow * static_cast<size_t>(d.height) + 63, 0);
    uint8_t* data = storage->data() + ((64 - reinterpret_cast<uintptr_t>(storage->data()) % 64) % 64);
    return std::make_shared<Texture>(d.pixelFormat, d.width, d.height, bytesPerRow, data, storage);
}

TextureRef Device::newTextureWithDescriptor(const TextureDescriptor& d, const BufferRef& buffer, size_t offset,
                                            size_t bytesPerRow) {
    const size_t texel = bytesPerTexel(d.pixelFormat);
    if (!buffer || texel == 0 || d.width <= 0 || d.height <= 0) return nullptr;
    if (bytesPerRow < texel * static_cast<size_t>(d.width)) return nullptr;
    // The last row needs only its texels, not a full stride. Three rows of 4 BGRA8 texels with a
    // stride of 64 need 2 * 64 + 16 = 144 bytes after the offset.
    const size_t needed = offset + bytesPerRow * static_cast<size_t>(d.height - 1) + texel * static_cast<size_t>(d.width);
    if (needed > buffer->length()) return nullptr;
    // The texture shares the buffer's memory and keeps the buffer alive, so writes through one are
    // seen through the other.
    return std::make_shared<Texture>(d.pixelFormat, d.width, d.height, bytesPerRow,
                                     static_cast<uint8_t*>(buffer->contents()) + offset, buffer);
}

SamplerStateRef Device::newSamplerStateWithDescriptor(const SamplerDescriptor& d) {
    return std::make_shared<SamplerState>(d);
}

LibraryRef Device::newLibraryWithFile(const std::string& path, int* error) {
    std::ifstream in(path);
    if (path.empty() || !in) {
        if (error) *error = 1;
        return nullptr;
    }
    std::vector<std::string> names;
    std::string line;
    // One function name a line. Trailing spaces and carriage returns are cut, so files with
    // Windows line ends work, and blank lines are skipped.
    while (std::getline(in, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (!line.empty()) names.push_back(line);
    }
    if (error) *error = 0;
    return std::make_shared<Library>(std::move(names));
}

RenderPipelineStateRef Device::newRenderPipelineStateWithDescriptor(const RenderPipelineDescriptor& d, int* error) {
    // Needs a vertex and a fragment function, each in its proper place, and a supported format for
    // the first colour attachment.
    const bool ok = d.vertexFunction && d.vertexFunction->shader() && d.vertexFunction->shader()->isVertex &&
                    d.fragmentFunction && d.fragmentFunction->shader() && !d.fragmentFunction->shader()->isVertex &&
                    bytesPerTexel(d.colorAttachmentPixelFormat[0]) != 0;
    if (!ok) {
        if (error) *error = 2;
        return nullptr;
    }
    if (error) *error = 0;
    return std::make_shared<RenderPipelineState>(d);
}

class TextureCache {
public:
    explicit TextureCache(DeviceRef device) : mDevice(std::move(device)) {}

private:
    DeviceRef mDevice;
};

int TextureCacheCreate(const DeviceRef& device, TextureCacheRef* out) {
    if (!out) return -6661;
    // Cleared before the other checks, so a failed call leaves null and not an older cache.
    out->reset();
    if (!device || takeFailure(gFailTextureCaches)) return -6660;
    *out = std::make_shared<TextureCache>(device);
    return 0;
}

int TextureCacheCreateTextureFromImage(const TextureCacheRef& cache, corevideo::PixelBuffer* pb, PixelFormat format,
                                       int width, int height, size_t plane, TextureRef* out) {
    if (!out) return -6661;
    out->reset();
    if (!cache || !pb) return -6661;
    const size_t texel = bytesPerTexel(format);
    if (texel == 0 || width <= 0 || height <= 0) return -6661;
    void* base = corevideo::PixelBufferGetBaseAddressOfPlane(pb, plane);
    if (!base) return -6661;
    const size_t bytesPerRow = corevideo::PixelBufferGetBytesPerRowOfPlane(pb, plane);
    // The requested size has to fit the plane, or the texture would reach past its memory. For
    // example, 1920 BGRA8 texels need a stride of at least 7680 bytes.
    if (static_cast<size_t>(height) > corevideo::PixelBufferGetHeightOfPlane(pb, plane) ||
        texel * static_cast<size_t>(width) > bytesPerRow) {
        return -6661;
    }
    // Retained before the shared pointer takes over, since its deleter releases once. The texture
    // wraps the plane without copying, so the pixel buffer has to live as long as the texture
    // does.
    corevideo::PixelBufferRetain(pb);
    std::shared_ptr<void> keep(pb, [](void* p) { corevideo::PixelBufferRelease(static_cast<corevideo::PixelBuffer*>(p)); });
    *out = std::make_shared<Texture>(format, width, height, bytesPerRow, static_cast<uint8_t*>(base), std::move(keep));
    return 0;
}

// The cache holds nothing but its device, so there is nothing to drop.
void TextureCacheFlush(const TextureCacheRef&) {}

std::string mainBundleResourcePath(const std::string& name) {
    std::string directory;
    {
        // Held just for the copy; the file system is asked after the lock is gone.
        std::lock_guard<std::mutex> lock(gBundleMutex);
        directory = gMainDirectory;
    }
    return resourceIn(directory.empty() ? realMainDirectory() : directory, name);
}

std::string engineBundleResourcePath(const std::string& name) {
    std::string directory;
    {
        std::lock_guard<std::mutex> lock(gBundleMutex);
        directory = gEngineDirectory;
    }
    return resourceIn(directory.empty() ? realEngineDirectory() : directory, name);
}

namespace detail {

// Both are changed under one lock. An empty string brings back the real directory.
void setBundleDirectories(const std::string& mainDirectory, const std::string& engineDirectory) {
    std::lock_guard<std::mutex> lock(gBundleMutex);
    gMainDirectory = mainDirectory;
    gEngineDirectory = engineDirectory;
}

void failNextTextureCacheCreates(int count) { gFailTextureCaches.store(count); }

void failNextBufferAllocations(int count) { gFailBuffers.store(count); }

// Turning this off keeps later draws on the committing thread; the pixels are meant to be the same
// either way.
void setBandThreads(bool allowed) { gBandThreads.store(allowed); }

} // namespace detail

} // namespace metal
} // namespace zvplatform
