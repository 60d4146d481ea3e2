#pragma once

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include "core/yqbkit/RefPtr.h"
#include "core/zvm/AVConfig.h"
#include "core/zvm/AVMetrics.h"
#include "core/zvm/AVSource.h"
#include "core/zvm/Strong.h"
#include "platform/corevideo/PixelBuffer.h"
#include "platform/metal/MetalView.h"
#include "player/video/MetalRender.h"
#include "player/video/ShellWindow.h"
#include "tests/support/TestMedia.h"
#include "tests/video/VideoTestUtil.h"

namespace zvtest {

namespace mtl = zvplatform::metal;
using com::xq::zvm::AVSource;
using com::xq::zvm::BaseRef;
using com::xq::zvm::Strong;
using com::xq::zvm::valueKey;

// The player: a mirror reset lands in the outlet's keys.
class MetalFakePlayer : public AVSource {
public:
    MetalFakePlayer() : AVSource(1, 0, 0, nullptr) {}
    int setIntValue(int key, int value) override;
    // Back pointer filled in by the outlet's constructor. While it is null, setIntValue drops the
    // value and still returns 0.
    class MetalFakeOutlet* outlet = nullptr;
};

// The video outlet as the Metal render sees it: keys the test sets, the
// configuration and metrics, the player, and a record of what the render
// sets (thread-safe: the draw and intake threads both set keys).
class MetalFakeOutlet : public AVSource {
public:
    MetalFakeOutlet() : AVSource(101, 6, 800, nullptr) {
        config = com::xq::yqbkit::RefPtr<com::xq::zvm::AVConfig>::makeNew();
        metrics = com::xq::yqbkit::RefPtr<com::xq::zvm::AVMetrics>::makeNew();
        // The player is a plain member, so its storage lives exactly as long as the outlet. This
        // extra reference is not given back anywhere in the class, so the Strong handles passed
        // out by getStrong are not the only holders.
        player.incRef(true);
        player.outlet = this;
    }
    // Keys are reduced through valueKey on both reading and writing, so a value stored by
    // setIntValue is found again whichever form of the key is used. An unset key gives the
    // caller's default.
    int getIntValue(int key, int defaultValue) const override {
        std::lock_guard<std::mutex> lock(mutex);
        const auto it = ints.find(valueKey(key));
        return it == ints.end() ? defaultValue : it->second;
    }
    int setIntValue(int key, int value) override {
        std::lock_guard<std::mutex> lock(mutex);
        ints[valueKey(key)] = value;
        // ints keeps just the latest value, while sets keeps the whole sequence: setting 1, 0, 1
        // leaves 1 in ints and all three in sets, repeats included.
        sets[valueKey(key)].push_back(value);
        return 0;
    }
    // 64-bit values go only into the history. getIntValue does not see them; int64Count tells how
    // many arrived.
    int setInt64Value(int key, unsigned long long value) override {
        std::lock_guard<std::mutex> lock(mutex);
        int64s[valueKey(key)].push_back(static_cast<long long>(value));
        return 0;
    }
    // Serves floats alone: an unset key, a size other than sizeof(float) or a null out gives -1
    // and leaves the output untouched.
    int getValue(int key, void* out, unsigned long size) const override {
        std::lock_guard<std::mutex> lock(mutex);
        const auto it = floats.find(valueKey(key));
        if (it == floats.end() || size != sizeof(float) || !out) return -1;
        *static_cast<float*>(out) = it->second;
        return 0;
    }
    // Takes no lock, because config and metrics are assigned in the constructor and not replaced
    // by any method here.
    int getRefDyn(int key, com::xq::yqbkit::RefDyn<com::xq::yqbkit::BaseRef>& out) const override {
        using com::xq::yqbkit::RefDyn;
        if (valueKey(key) == 179) {
            out.reset(RefDyn<com::xq::zvm::AVConfig>(config.get()));
            return 0;
        }
        if (valueKey(key) == 180) {
            out.reset(RefDyn<com::xq::zvm::AVMetrics>(metrics.get()));
            return 0;
        }
        return -1;
    }
    int getStrong(int key, Strong<BaseRef>& out) const override {
        if (valueKey(key) != 194) return -1;
        // The method is const but the handle needs a mutable player, hence the cast.
        Strong<AVSource> p(const_cast<MetalFakePlayer*>(&player));
        out.reset(p);
        return 0;
    }
    // Stores the key as given, without valueKey, so pass the reduced form or getIntValue will miss
    // it. It leaves sets alone, so values placed by the test, or forwarded by the player, do not
    // show up in setsOf.
    void set(int key, int value) {
        std::lock_guard<std::mutex> lock(mutex);
        ints[key] = value;
    }
    int get(int key, int defaultValue = -1) const { return getIntValue(key, defaultValue); }
    // Returns a copy made under the lock, so the test can walk it while the render keeps setting
    // keys. The key must already be in reduced form.
    std::vector<int> setsOf(int key) const {
        std::lock_guard<std::mutex> lock(mutex);
        const auto it = sets.find(key);
        return it == sets.end() ? std::vector<int>() : it->second;
    }
    size_t int64Count(int key) const {
        std::lock_guard<std::mutex> lock(mutex);
        const auto it = int64s.find(key);
        return it == int64s.end() ? 0 : it->second.size();
    }

    // Guards ints, floats, sets and int64s. It is not recursive, so do not call get, set or the
    // other locking methods while holding it.
    mutable std::mutex mutex;
    std::map<int, int> ints;
    // No method fills this map; a test writes it directly, and should hold the mutex if the render
    // is already running.
    std::map<int, float> floats;
    std::map<int, std::vector<int>> sets;
    std::map<int, std::vector<long long>> int64s;
    com::xq::yqbkit::RefPtr<com::xq::zvm::AVConfig> config;
    com::xq::yqbkit::RefPtr<com::xq::zvm::AVMetrics> metrics;
    MetalFakePlayer player;
};

// Defined out of the class because it needs the complete outlet type. It goes through set rather
// than setIntValue, so a reset made by the player changes the value without counting as one the
// render set on the outlet.
inline int MetalFakePlayer::setIntValue(int key, int value) {
    if (outlet) outlet->set(valueKey(key), value);
    return 0;
}

// A host view with switches for the failure cases and counters.
class TestMetalView : public mtl::OffscreenView {
public:
    TestMetalView(int w, int h) : OffscreenView(w, h) {}
    int startWithRender(void* render) override {
        starts.fetch_add(1);
        // The base view is started even when startResult simulates a failure; its own result is
        // dropped in favour of the one the test chose.
        OffscreenView::startWithRender(render);
        return startResult.load();
    }
    void stop() override {
        stops.fetch_add(1);
        OffscreenView::stop();
    }
    mtl::DeviceRef device() override {
        deviceCalls.fetch_add(1);
        return OffscreenView::device();
    }
    mtl::RenderPassDescriptorRef currentRenderPassDescriptor() override {
        if (noPass.load()) return nullptr;
        return OffscreenView::currentRenderPassDescriptor();
    }
    bool isPaused() override { return paused.load(); }
    // Counts requests without calling the base class, so asking this view to draw renders nothing
    // by itself.
    void draw() override { draws.fetch_add(1); }
    void setMTLPixelFormatForMetalLayer(mtl::PixelFormat format) override {
        layerFormat.store(format);
        OffscreenView::setMTLPixelFormatForMetalLayer(format);
    }
    // The drawable's texel as 8-bit RGBA.
    void pixel(int x, int y, double out[4]) {
        mtl::DrawableRef d = currentDrawable();
        float f[4];
        d->texture()->read(x, y, f);
        // Scaled but not rounded: a texel of 0.5 gives 127.5, so compare with a tolerance.
        for (int i = 0; i < 4; ++i) out[i] = f[i] * 255.0;
    }
    int presented() {
        mtl::DrawableRef d = currentDrawable();
        return d ? d->presentedCount() : 0;
    }

    // The switches and counters are atomic so that a test can flip or read them while another
    // thread is calling the view.
    std::atomic<int> startResult{0};
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
    std::atomic<int> deviceCalls{0};
    std::atomic<bool> noPass{false};
    std::atomic<bool> paused{false};
    std::atomic<int> draws{0};
    std::atomic<int> layerFormat{-1};
};

// A raw frame read from the test media: planes laid out with alignment 1.
struct RawFrame {
    std::vector<uint8_t> bytes;
    AVPixelFormat format = AV_PIX_FMT_NONE;
    int width = 0;
    int height = 0;
    // These point into bytes. Moving the struct keeps them valid, but a copy's planes still refer
    // to the original's buffer, and resizing bytes can leave them dangling.
    uint8_t* planes[4] = {};
    int lines[4] = {};
    int chromaShiftX = 0;
    int chromaShiftY = 0;
    bool tenBit = false;

    // Normalized sample of plane k at picture position (x, y).
    double sample(int k, int x, int y) const {
        // Positions are in luma pixels and shifted down for chroma. With a shift of 1, x = 5 reads
        // chroma column 2, and x = 4 reads the same one.
        const int px = k == 0 ? x : (x >> chromaShiftX);
        const int py = k == 0 ? y : (y >> chromaShiftY);
        if (tenBit) {
            // Line sizes are in bytes, so only the column is doubled for two-byte samples. They
            // are little-endian: bytes AC 03 make 0x3AC = 940, and 940 / 1023 is about 0.919.
            const uint8_t* p = planes[k] + static_cast<size_t>(lines[k]) * py + 2 * px;
            return (p[0] | (p[1] << 8)) / 1023.0;
        }
        return planes[k][static_cast<size_t>(lines[k]) * py + px] / 255.0;
    }
};

inline RawFrame loadRaw(const std::string& name, AVPixelFormat format, int width, int height) {
    RawFrame f;
    std::ifstream in(mediaPath(name), std::ios::binary);
    f.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    f.format = format;
    f.width = width;
    f.height = height;
    const int need = av_image_get_buffer_size(format, width, height, 1);
    // A file that cannot be opened yields zero bytes and ends here too, as does a wrong format or
    // size. For example, a 4x2 yuv420p frame needs 8 + 2 + 2 = 12 bytes. Checking first matters
    // because the plane pointers below are computed from the dimensions, not from the bytes read.
    if (static_cast<int>(f.bytes.size()) != need) {
        std::fprintf(stderr, "%s: %zu bytes, %d expected\n", name.c_str(), f.bytes.size(), need);
        std::abort();
    }
    av_image_fill_arrays(f.planes, f.lines, f.bytes.data(), format, width, height, 1);
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
    f.chromaShiftX = d->log2_chroma_w;
    f.chromaShiftY = d->log2_chroma_h;
    // Any depth above 8 takes the two-byte path, where sample divides by 1023, so the scale is
    // right for 10-bit formats only.
    f.tenBit = d->comp[0].depth > 8;
    return f;
}

// A software frame over a raw frame's planes with the player's format code.
inline void describe(TestFrame& frame, const RawFrame& raw, int code) {
    frame.ints[34] = code;
    frame.ints[15] = raw.width;
    frame.ints[16] = raw.height;
    for (int k = 0; k < 3; ++k) {
        frame.ints[70 + k] = raw.lines[k];
        // Only the address is stored, so the raw frame must outlive every use of the test frame.
        frame.ptrs[266 + k] = reinterpret_cast<long>(raw.planes[k]);
    }
}

// A bi-planar pixel buffer ("420v", "420f" from 8-bit, "x420" from 10-bit samples).
inline PixelBufferPtr biPlanar(const RawFrame& raw, cv::PixelFormat format) {
    cv::PixelBuffer* pb = nullptr;
    cv::PixelBufferCreate(raw.width, raw.height, format, &pb);
    // The requested format, not raw.tenBit, decides how the source is read, so the two must agree
    // on sample size.
    const bool ten = format == cv::kPixelFormatx420 || format == cv::kPixelFormatxf20;
    for (int y = 0; y < raw.height; ++y) {
        uint8_t* row = planeRow(pb, 0, static_cast<size_t>(y));
        for (int x = 0; x < raw.width; ++x) {
            if (ten) {
                const uint8_t* p = raw.planes[0] + static_cast<size_t>(raw.lines[0]) * y + 2 * x;
                // The 10 bits move to the top of a 16-bit word: 940 << 6 = 60160 = 0xEB00, stored
                // low byte first as 00 EB.
                const uint16_t v = static_cast<uint16_t>(((p[0] | (p[1] << 8))) << 6);
                row[2 * x] = static_cast<uint8_t>(v);
                row[2 * x + 1] = static_cast<uint8_t>(v >> 8);
            } else {
                row[x] = raw.planes[0][static_cast<size_t>(raw.lines[0]) * y + x];
            }
        }
    }
    // Chroma is taken as half size in both directions, so the source must be 4:2:0 with separate
    // planes 1 and 2, which are interleaved here into one.
    for (int y = 0; y < raw.height / 2; ++y) {
        uint8_t* row = planeRow(pb, 1, static_cast<size_t>(y));
        for (int x = 0; x < raw.width / 2; ++x) {
            for (int c = 0; c < 2; ++c) {
                const uint8_t* plane = raw.planes[1 + c];
                if (ten) {
                    const uint8_t* p = plane + static_cast<size_t>(raw.lines[1 + c]) * y + 2 * x;
                    const uint16_t v = static_cast<uint16_t>(((p[0] | (p[1] << 8))) << 6);
                    // Each chroma pair takes four bytes: for x = 3 and c = 1 the sample lands in
                    // bytes 14 and 15. In the 8-bit branch the same sample is byte 7.
                    row[4 * x + 2 * c] = static_cast<uint8_t>(v);
                    row[4 * x + 2 * c + 1] = static_cast<uint8_t>(v >> 8);
                } else {
                    row[2 * x + c] = plane[static_cast<size_t>(raw.lines[1 + c]) * y + x];
                }
            }
        }
    }
    return PixelBufferPtr(pb);
}

// A library file listing the given functions in a new temporary directory.
inline std::string libraryDirectory(const std::vector<std::string>& functions) {
    // mkdtemp overwrites the X's in place, so this must be a writable array. The returned string
    // copies the path before the array goes out of scope.
    char pattern[] = "/tmp/zv-metal-XXXXXX";
    const char* dir = mkdtemp(pattern);
    std::ofstream out(std::string(dir) + "/daduvuda_macos.metallib");
    for (const std::string& f : functions) out << f << "\n";
    return dir;
}

inline std::vector<std::string> allShaderFunctions() {
    // The two-picture name for nv is spelled nv_rgb, not nv12_rgb, so the names cannot be built
    // from a common prefix and suffix.
    return {"texture_vertex",   "yuv_rgb",          "nv12_rgb",           "rgb_render",
            "yuv_rgb_alpha3D",  "nv12_rgb_alpha3D", "rgb_render_alpha3D", "yuv_rgb_dualPic",
            "nv_rgb_dualPic",   "rgb_render_dualPic"};
}

inline void removeDirectory(const std::string& dir) {
    // The file goes first because a directory can be removed only when empty. The name must match
    // the one libraryDirectory writes.
    std::remove((dir + "/daduvuda_macos.metallib").c_str());
    std::remove(dir.c_str());
}

// Runs everything queued on the main queue so far.
inline void drainMainQueue() {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    mtl::mainQueue().async([&] {
        // Notifying under the lock matters: the waiter cannot return and destroy cv, a local of
        // its stack, until the lock is released.
        std::lock_guard<std::mutex> lock(m);
        done = true;
        cv.notify_one();
    });
    std::unique_lock<std::mutex> lock(m);
    // The predicate covers a marker that ran before the wait began, as well as spurious wakeups.
    cv.wait(lock, [&] { return done; });
}

} // namespace zvtest
