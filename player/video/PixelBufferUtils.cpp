/*
 * Turns decoded frames into bi-planar 8-bit 4:2:0 pixel buffers and rotates finished buffers. Both
 * converters ask planFor how a frame can be read, get a buffer from a pool or on its own, let fill
 * write it by plane copy or through libswscale, and then attach the colour description.
 * handleCVPixelBuffer is a separate step on a buffer that already exists: quarter turns go to
 * uprightPixelBuffer, other angles are drawn through an image context. That context is shared by
 * the process under a mutex, while each converting thread has a scaler of its own. Returned
 * buffers belong to the caller.
 */
#include "player/video/PixelBufferUtils.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "core/zvm/AVBuffer.h"
#include "core/zvm/AVSource.h"
#include "platform/corevideo/ImageContext.h"
#include "player/formats/FFFrameBuffer.h"
#include "platform/videotoolbox/DecompressionSession.h"
#include "player/video/PixelBufferRotate.h"

namespace com {
namespace xq {
namespace zvm {
namespace utils {

namespace {

using zvplatform::corevideo::Image;
using zvplatform::corevideo::ImageContext;
using zvplatform::corevideo::kPixelBufferSuccess;
using zvplatform::corevideo::kPixelFormat420f;
using zvplatform::corevideo::kPixelFormat420v;

constexpr int kKeyWidth = 15;
constexpr int kKeyHeight = 16;
constexpr int kKeyPixelFormat = 34;
constexpr int kKeyRotation = 35;
constexpr int kKeyLineSize0 = 70;
constexpr int kKeyLineSize1 = 71;
constexpr int kKeyPlaneY = 266;
constexpr int kKeyPlaneCb = 267;
constexpr int kKeyPlaneCr = 268;
// FFmpeg's colour numbers of the decoded picture.
constexpr int kKeyColorSpace = 205;
constexpr int kKeyPrimaries = 206;
constexpr int kKeyTransfer = 207;

// The order is shared with the values array in attachColour, which pairs them by index.
// handleCVPixelBuffer also copies these three from the old picture to the drawn one.
const char* const kColourKeys[] = {
    zvplatform::corevideo::kImageBufferYCbCrMatrixKey,
    zvplatform::corevideo::kImageBufferColorPrimariesKey,
    zvplatform::corevideo::kImageBufferTransferFunctionKey,
};

// The decoded picture behind a software decoder's frame; null for other
// buffers (their planes are described by the keys alone).
const AVFrame* pictureOf(AVBuffer* frame) {
    const auto* buffer = dynamic_cast<const ffmpeg::FFFrameBuffer*>(frame);
    return buffer ? buffer->frame() : nullptr;
}

// Must name the same formats as is420 and is444 in buildPixelBuffer: one listed only here would be
// reported as filled although its planes were not written.
bool copiedByPlanes(int format) {
    return format == kZVPixelYuv420p || format == kZVPixelYuv444p || format == kZVPixelYuvj420p;
}

// FFmpeg's YUVJ formats mean full range by themselves, so they count as such even when color_range
// is left unspecified.
bool jpegFormat(int format) {
    return format == AV_PIX_FMT_YUVJ420P || format == AV_PIX_FMT_YUVJ422P || format == AV_PIX_FMT_YUVJ444P ||
           format == AV_PIX_FMT_YUVJ440P || format == AV_PIX_FMT_YUVJ411P;
}

// How a frame becomes the bi-planar 8-bit picture.
struct Plan {
    enum Path { kNone, kPlanes, kScale } path = kNone;
    int format = -1;       // the player's code, for kPlanes
    // Chooses between "420f" and "420v" as the buffer's label and sets both ranges of the scaler,
    // so that label and samples agree.
    bool fullRange = false;
};

Plan planFor(AVBuffer* frame) {
    Plan plan;
    plan.format = frame->getIntValue(kKeyPixelFormat, -1);
    const AVFrame* picture = pictureOf(frame);
    if (picture) {
        plan.fullRange = picture->color_range == AVCOL_RANGE_JPEG || jpegFormat(picture->format);
    } else {
        plan.fullRange = plan.format == kZVPixelYuvj420p;
    }
    // A decoded 4:4:4 picture is filtered by libswscale; the plane copy
    // would only take every second chroma sample.
    if (copiedByPlanes(plan.format) && !(picture && plan.format == kZVPixelYuv444p)) {
        plan.path = Plan::kPlanes;
    } else if (picture && picture->width > 0 && picture->height > 0 && picture->data[0] &&
               sws_isSupportedInput(static_cast<AVPixelFormat>(picture->format)) > 0) {
        // A decoded 4:4:4 picture ends up here, as do other layouts that libswscale can read.
        // Pictures it cannot read, hardware surfaces among them, stay at kNone, and the converters
        // return null.
        plan.path = Plan::kScale;
    }
    return plan;
}

// One scaler per converting thread, kept while the pictures keep their shape.
class Scaler {
public:
    Scaler() = default;
    Scaler(const Scaler&) = delete;
    Scaler& operator=(const Scaler&) = delete;
    ~Scaler() { sws_freeContext(mContext); }

    // Writes the picture into the NV12 planes, its samples kept at their
    // range; false when no scaler can be made for it.
    bool convert(const AVFrame* picture, bool fullRange, uint8_t* const planes[2], const int strides[2]) {
        if (!prepare(picture, fullRange)) return false;
        // sws_scale takes up to four planes; NV12 has two, so the rest are null. It returns the
        // number of rows written, so 0 or a negative error counts as failure.
        uint8_t* dst[4] = {planes[0], planes[1], nullptr, nullptr};
        int dstStrides[4] = {strides[0], strides[1], 0, 0};
        return sws_scale(mContext, picture->data, picture->linesize, 0, picture->height, dst, dstStrides) > 0;
    }

private:
    bool prepare(const AVFrame* picture, bool fullRange) {
        // Each property of the picture that goes into the context's options is compared here, so
        // an option added below that depends on the picture has to join this test. A null context,
        // left by a failed attempt, does not match.
        if (mContext && mWidth == picture->width && mHeight == picture->height && mFormat == picture->format &&
            mFullRange == fullRange) {
            return true;
        }
        sws_freeContext(mContext);
        mContext = sws_alloc_context();
        if (!mContext) return false;
        // libswscale's range options take 1 for full and 0 for limited range. Width and height are
        // equal on both sides, so only the sample format and chroma layout change. The options
        // have to be set before sws_init_context, which builds the scaler from them.
        const int range = fullRange ? 1 : 0;
        // Bicubic as FFmpeg's own command line converts; the range is the
        // picture's on both sides, so the samples keep their levels.
        if (av_opt_set_int(mContext, "srcw", picture->width, 0) < 0 ||
            av_opt_set_int(mContext, "srch", picture->height, 0) < 0 ||
            av_opt_set_int(mContext, "src_format", picture->format, 0) < 0 ||
            av_opt_set_int(mContext, "dstw", picture->width, 0) < 0 ||
            av_opt_set_int(mContext, "dsth", picture->height, 0) < 0 ||
            av_opt_set_int(mContext, "dst_format", AV_PIX_FMT_NV12, 0) < 0 ||
            av_opt_set_int(mContext, "sws_flags", SWS_BICUBIC, 0) < 0 ||
            av_opt_set_int(mContext, "src_range", range, 0) < 0 ||
            av_opt_set_int(mContext, "dst_range", range, 0) < 0 ||
            sws_init_context(mContext, nullptr, nullptr) < 0) {
            sws_freeContext(mContext);
            // Without the reset the saved sizes of the last good context could match on the next
            // call and a freed pointer would be used.
            mContext = nullptr;
            return false;
        }
        mWidth = picture->width;
        mHeight = picture->height;
        mFormat = picture->format;
        mFullRange = fullRange;
        return true;
    }

    SwsContext* mContext = nullptr;
    int mWidth = 0;
    int mHeight = 0;
    int mFormat = -1;
    bool mFullRange = false;
};

Scaler& threadScaler() {
    // An SwsContext carries working state and must not be used by two threads at once. The
    // thread's scaler is freed when the thread ends.
    thread_local Scaler scaler;
    return scaler;
}

// Converts a picture of any other format into pb ("420v" or "420f").
bool scalePicture(const AVFrame* picture, bool fullRange, PixelBuffer* pb) {
    namespace cv = zvplatform::corevideo;
    // pb was sized from the frame's width and height keys, but the scaler writes picture->width by
    // picture->height samples. If the two disagree the rows could run past the buffer, so the
    // frame is refused.
    if (static_cast<int>(cv::PixelBufferGetWidth(pb)) != picture->width ||
        static_cast<int>(cv::PixelBufferGetHeight(pb)) != picture->height || cv::PixelBufferGetPlaneCount(pb) != 2) {
        return false;
    }
    cv::PixelBufferLockBaseAddress(pb, 0);
    uint8_t* const planes[2] = {static_cast<uint8_t*>(cv::PixelBufferGetBaseAddressOfPlane(pb, 0)),
                                static_cast<uint8_t*>(cv::PixelBufferGetBaseAddressOfPlane(pb, 1))};
    const int strides[2] = {static_cast<int>(cv::PixelBufferGetBytesPerRowOfPlane(pb, 0)),
                            static_cast<int>(cv::PixelBufferGetBytesPerRowOfPlane(pb, 1))};
    const bool done = planes[0] && planes[1] && threadScaler().convert(picture, fullRange, planes, strides);
    cv::PixelBufferUnlockBaseAddress(pb, 0);
    return done;
}

// Fills pb by the plan; false when nothing could be written.
bool fill(AVBuffer* frame, const Plan& plan, PixelBuffer* pb) {
    if (plan.path == Plan::kPlanes) {
        // The plane copy reports nothing back: a source plane that is absent comes out as zeros
        // and still counts as filled.
        buildPixelBuffer(frame, plan.format, pb);
        return true;
    }
    return scalePicture(pictureOf(frame), plan.fullRange, pb);
}

// The frame's colour description as the buffer's attachments, as a
// hardware decoder's pictures carry it; a number without a value leaves its
// key out.
void attachColour(AVBuffer* frame, PixelBuffer* pb) {
    namespace vt = zvplatform::videotoolbox;
    const char* values[] = {
        vt::matrixText(frame->getIntValue(kKeyColorSpace, -1)),
        vt::primariesText(frame->getIntValue(kKeyPrimaries, -1)),
        vt::transferText(frame->getIntValue(kKeyTransfer, -1)),
    };
    for (size_t i = 0; i < 3; ++i) zvplatform::corevideo::PixelBufferSetAttachment(pb, kColourKeys[i], values[i]);
}

const unsigned char* planeOf(AVBuffer* frame, int key) {
    return reinterpret_cast<const unsigned char*>(frame->getPtrValue(key));
}

// The process-wide image context. Every conversion holds its own reference
// while it renders, so dropping the slot never frees a context in use.
struct RenderContextSlot {
    std::mutex mutex;
    std::shared_ptr<ImageContext> context; // guarded by mutex
};

RenderContextSlot& renderContextSlot() {
    static RenderContextSlot slot;
    return slot;
}

std::shared_ptr<ImageContext> acquireRenderContext() {
    RenderContextSlot& slot = renderContextSlot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    // Made under the lock, so threads asking at the same time get the same context.
    if (!slot.context) slot.context = std::make_shared<ImageContext>();
    return slot.context;
}

// Pictures of at least this many luma bytes are written with non-temporal
// stores: a picture that size has left the caches before anyone reads it,
// and streaming spares reading each destination line before writing it.
constexpr size_t kStreamBytes = 512 * 1024;

// Zeros bytes [from, end) of a row.
void zeroTail(unsigned char* row, long from, long end) {
    if (end > from) std::memset(row + from, 0, static_cast<size_t>(end - from));
}

// n bytes from src to out; streamed when asked and out is 16-byte aligned.
void copyBytes(unsigned char* out, const unsigned char* src, size_t n, bool stream) {
#if defined(__SSE2__)
    // _mm_stream_si128 faults on an address that is not 16-byte aligned, so out is tested once;
    // steps of 64 keep it aligned. The source may lie anywhere, as it is read with unaligned
    // loads.
    if (stream && (reinterpret_cast<uintptr_t>(out) & 15) == 0) {
        size_t i = 0;
        for (; i + 64 <= n; i += 64) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 16));
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 32));
            const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 48));
            _mm_stream_si128(reinterpret_cast<__m128i*>(out + i), a);
            _mm_stream_si128(reinterpret_cast<__m128i*>(out + i + 16), b);
            _mm_stream_si128(reinterpret_cast<__m128i*>(out + i + 32), c);
            _mm_stream_si128(reinterpret_cast<__m128i*>(out + i + 48), d);
        }
        // For n = 100 one round streams 64 bytes and this copies the other 36. The fence that
        // orders the streamed bytes is left to buildPixelBuffer, once for the whole picture.
        if (i < n) std::memcpy(out + i, src + i, n - i);
        return;
    }
#else
    (void)stream;
#endif
    std::memcpy(out, src, n);
}

// out[2j] = cb[j], out[2j + 1] = cr[j] for j below count; streamed as
// copyBytes.
void interleavePairs(unsigned char* out, const unsigned char* cb, const unsigned char* cr, long count, bool stream) {
    long j = 0;
#if defined(__SSE2__)
    // The three loops share j. Streaming leaves fewer than 16 pairs, so the second loop is then
    // skipped; without streaming the second loop starts at 0. With count = 20 one vector step
    // takes 16 pairs (32 bytes) and the last loop the other 4.
    if (stream && (reinterpret_cast<uintptr_t>(out) & 15) == 0) {
        for (; j + 16 <= count; j += 16) {
            const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cb + j));
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cr + j));
            _mm_stream_si128(reinterpret_cast<__m128i*>(out + 2 * j), _mm_unpacklo_epi8(u, v));
            _mm_stream_si128(reinterpret_cast<__m128i*>(out + 2 * j + 16), _mm_unpackhi_epi8(u, v));
        }
    }
    for (; j + 16 <= count; j += 16) {
        const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cb + j));
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cr + j));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * j), _mm_unpacklo_epi8(u, v));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * j + 16), _mm_unpackhi_epi8(u, v));
    }
#else
    (void)stream;
#endif
    for (; j < count; ++j) {
        out[2 * j] = cb[j];
        out[2 * j + 1] = cr[j];
    }
}

} // namespace

// pb must be bi-planar with 8-bit samples: plane 0 takes luma, plane 1 the Cb/Cr pairs. There is
// no result to check; with a null frame or a format other than the three handled below, pb keeps
// its contents.
void buildPixelBuffer(AVBuffer* frame, int format, PixelBuffer* pb) {
    if (!frame || !pb) return;
    namespace cv = zvplatform::corevideo;
    cv::PixelBufferLockBaseAddress(pb, 0);

    const long height = std::max(frame->getIntValue(kKeyHeight, 0), 0);
    const long lineSize0 = frame->getIntValue(kKeyLineSize0, 0);
    const long lineSize1 = frame->getIntValue(kKeyLineSize1, 0);
    const long dstStride0 = static_cast<long>(cv::PixelBufferGetBytesPerRowOfPlane(pb, 0));
    const long dstStride1 = static_cast<long>(cv::PixelBufferGetBytesPerRowOfPlane(pb, 1));
    // Never more rows than the buffer has, whatever the frame claims.
    const long lumaRows = std::min(height, static_cast<long>(cv::PixelBufferGetHeightOfPlane(pb, 0)));
    // Rounded up, since 4:2:0 keeps a chroma row for a last odd luma row: a height of 5 gives 3
    // chroma rows. For 4:4:4 those come from source rows 0, 2 and 4, all inside the picture.
    const long chromaRows = std::min((height + 1) / 2, static_cast<long>(cv::PixelBufferGetHeightOfPlane(pb, 1)));
    auto* dstY = static_cast<unsigned char*>(cv::PixelBufferGetBaseAddressOfPlane(pb, 0));
    auto* dstC = static_cast<unsigned char*>(cv::PixelBufferGetBaseAddressOfPlane(pb, 1));
    const unsigned char* srcY = planeOf(frame, kKeyPlaneY);
    const unsigned char* srcCb = planeOf(frame, kKeyPlaneCb);
    const unsigned char* srcCr = planeOf(frame, kKeyPlaneCr);

    const bool is420 = format == kZVPixelYuv420p || format == kZVPixelYuvj420p;
    const bool is444 = format == kZVPixelYuv444p;
    if ((is420 || is444) && dstY && dstC) {
        // Each destination row is written once: the copied bytes, then zeros
        // for the rest of the row. Rows that follow each other on both sides
        // are one copy.
        const bool stream = static_cast<size_t>(lumaRows) * static_cast<size_t>(dstStride0) >= kStreamBytes;
        // Strides decide here, not the frame's width: the copy takes as many bytes as both rows
        // have, padding included. A line size of 1920 against a destination stride of 2048 copies
        // 1920 and zeros 128. A null plane or a line size of 0 or less gives 0, and the rows are
        // zeroed whole.
        const long lumaCopy = srcY ? std::max(0L, std::min(dstStride0, lineSize0)) : 0;
        if (lumaCopy > 0 && lumaCopy == dstStride0 && lineSize0 == dstStride0) {
            copyBytes(dstY, srcY, static_cast<size_t>(lumaRows) * static_cast<size_t>(dstStride0), stream);
        } else {
            for (long row = 0; row < lumaRows; ++row) {
                unsigned char* out = dstY + row * dstStride0;
                if (lumaCopy > 0) copyBytes(out, srcY + row * lineSize0, static_cast<size_t>(lumaCopy), stream);
                zeroTail(out, lumaCopy, dstStride0);
            }
        }

        // Cb/Cr samples taken per destination row: pairs for 4:2:0, bytes
        // (every second sample) for 4:4:4.
        const long count = !srcCb || !srcCr ? 0 : is420 ? std::min(dstStride1 / 2, lineSize1)
                                                        : std::min(dstStride1, lineSize1);
        // count is 0 when either chroma plane is missing, because a pair needs both; the plane is
        // zeroed then. For 4:2:0 with a destination stride of 2048 and a line size of 960, count
        // is min(1024, 960) = 960 pairs, written is 1920 and 128 bytes per row are zeroed.
        if (count > 0) {
            // Bytes a row gets from the planes: the pairs, or every even j
            // below count with its successor (inside the row).
            const long written = is420 ? 2 * count : std::min((count + 1) / 2 * 2, dstStride1);
            for (long row = 0; row < chromaRows; ++row) {
                unsigned char* out = dstC + row * dstStride1;
                if (is420) {
                    interleavePairs(out, srcCb + row * lineSize1, srcCr + row * lineSize1, count, stream);
                } else {
                    const unsigned char* cb = srcCb + row * 2 * lineSize1;
                    const unsigned char* cr = srcCr + row * 2 * lineSize1;
                    // j counts bytes on both sides, and the step of 2 drops the odd source
                    // columns. count = 6 gives cb0 cr0 cb2 cr2 cb4 cr4; count = 5 gives the same
                    // six bytes, which is why written rounds up.
                    for (long j = 0; j < count; j += 2) {
                        out[j] = cb[j];
                        // With an odd destination stride the last Cb can sit on the row's final
                        // byte; its Cr would fall into the next row.
                        if (j + 1 < dstStride1) out[j + 1] = cr[j];
                    }
                }
                zeroTail(out, written, dstStride1);
            }
        } else {
            std::memset(dstC, 0, static_cast<size_t>(chromaRows * dstStride1));
        }
#if defined(__SSE2__)
        // The streamed bytes are visible before the buffer leaves this thread.
        if (stream) _mm_sfence();
#endif
    }

    cv::PixelBufferUnlockBaseAddress(pb, 0);
}

PixelBuffer* convertAVFrameToCVPixelBufferWithPool(AVBuffer* frame, PixelBufferPool*& pool) {
    namespace cv = zvplatform::corevideo;
    if (!frame) return nullptr;
    const Plan plan = planFor(frame);
    // Leaves before the pool is touched, so a frame that cannot be converted does not cost the
    // caller the pool.
    if (plan.path == Plan::kNone) return nullptr;
    const int width = frame->getIntValue(kKeyWidth, 0);
    const int height = frame->getIntValue(kKeyHeight, 0);
    const PixelFormat label = plan.fullRange ? kPixelFormat420f : kPixelFormat420v;

    if (pool) {
        const cv::PixelBufferAttributes current = cv::PixelBufferPoolGetPixelBufferAttributes(pool);
        // A switch between full and limited range also needs a new pool, since the range is part
        // of the pixel format.
        if (current.width != width || current.height != height || current.pixelFormat != label) {
            cv::PixelBufferPoolRelease(pool);
            // Without this the next test would go on with a pool that has already been released.
            pool = nullptr;
        }
    }
    if (!pool) {
        cv::PixelBufferAttributes attributes;
        attributes.pixelFormat = label;
        attributes.width = width;
        attributes.height = height;
        if (cv::PixelBufferPoolCreate(attributes, &pool) != kPixelBufferSuccess) return nullptr;
    }

    PixelBuffer* pb = nullptr;
    if (cv::PixelBufferPoolCreatePixelBuffer(pool, &pb) != kPixelBufferSuccess) return nullptr;
    if (!fill(frame, plan, pb)) {
        cv::PixelBufferRelease(pb);
        return nullptr;
    }
    attachColour(frame, pb);
    return pb;
}

// Follows the same plan and fill as the pooled converter, but allocates a new buffer for each
// frame.
PixelBuffer* convertAVFrameToCVPixelBufferWithoutPool(AVBuffer* frame) {
    if (!frame) return nullptr;
    const Plan plan = planFor(frame);
    if (plan.path == Plan::kNone) return nullptr;
    PixelBuffer* pb = generateCVPixelBuffer(frame->getIntValue(kKeyWidth, 0), frame->getIntValue(kKeyHeight, 0),
                                            plan.fullRange ? kPixelFormat420f : kPixelFormat420v);
    if (!pb) return nullptr;
    if (!fill(frame, plan, pb)) {
        zvplatform::corevideo::PixelBufferRelease(pb);
        return nullptr;
    }
    attachColour(frame, pb);
    return pb;
}

PixelBuffer* generateCVPixelBuffer(int width, int height, PixelFormat pixelFormat) {
    PixelBuffer* pb = nullptr;
    if (zvplatform::corevideo::PixelBufferCreate(width, height, pixelFormat, &pb) != kPixelBufferSuccess) {
        return nullptr;
    }
    return pb;
}

// The frame is not used. The size passed on is that of the stored, unturned picture, which
// rotationCTM needs for its offsets. The identity means nothing to do, and handleCVPixelBuffer
// leaves pb alone then.
AffineTransform getTransformationMatrix(AVBuffer*, PixelBuffer* pb, AVSource* source) {
    const AffineTransform identity = zvplatform::corevideo::affineTransformIdentity();
    if (!source || !pb) return identity;
    const int rotation = source->getIntValue(kKeyRotation, 0);
    if (rotation == 0) return identity;
    return rotationCTM(identity, static_cast<int>(zvplatform::corevideo::PixelBufferGetWidth(pb)),
                       static_cast<int>(zvplatform::corevideo::PixelBufferGetHeight(pb)), rotation);
}

AffineTransform rotationCTM(const AffineTransform& transform, int width, int height, int rotation) {
    namespace cv = zvplatform::corevideo;
    if (rotation == 0) return transform;
    // The clockwise degrees become the opposite angle in radians: 90 gives 270 / 180 * pi, about
    // 4.71.
    const double angle = (360.0 - static_cast<double>(rotation)) / 180.0 * M_PI;
    const AffineTransform rotated = cv::affineTransformRotate(transform, angle);
    const double w = static_cast<double>(width);
    const double h = static_cast<double>(height);
    // A turn about the origin carries the picture into negative coordinates; the offsets bring it
    // back. Taking the translation before the rotation, as Core Graphics does, 90 maps (x, y) to
    // (y, w - x), so 1920 x 1080 covers 1080 x 1920 from the origin. Other angles get no offset.
    switch (rotation) {
    case 90:
        return cv::affineTransformTranslate(rotated, -w, 0.0);
    case 180:
        return cv::affineTransformTranslate(rotated, -w, -h);
    case 270:
        return cv::affineTransformTranslate(rotated, 0.0, -h);
    default:
        return rotated;
    }
}

// Makes the destination only; nothing is drawn into it here. Angles other than 90 and 270 keep
// pb's size, and a null source counts as rotation 0.
PixelBuffer* getCVPixelBuffer(AVBuffer*, PixelBuffer* pb, AVSource* source) {
    if (!pb) return nullptr;
    int width = static_cast<int>(zvplatform::corevideo::PixelBufferGetWidth(pb));
    int height = static_cast<int>(zvplatform::corevideo::PixelBufferGetHeight(pb));
    const int rotation = source ? source->getIntValue(kKeyRotation, 0) : 0;
    if (rotation == 90 || rotation == 270) std::swap(width, height);
    return generateCVPixelBuffer(width, height, zvplatform::corevideo::PixelBufferGetPixelFormatType(pb));
}

// pb goes in and out: after a successful turn the old reference is released and pb names the new
// buffer, otherwise pb is as before. Either way the caller holds one reference to what pb names.
void handleCVPixelBuffer(AVBuffer* frame, PixelBuffer*& pb, AVSource* source) {
    namespace cv = zvplatform::corevideo;
    if (!frame || !source || !pb) return;
    const int rotation = source->getIntValue(kKeyRotation, 0);
    if (isQuarterTurn(rotation)) {
        // Exact and fast, in pb's own format, with all its attachments.
        if (PixelBuffer* out = uprightPixelBuffer(pb, rotation, nullptr)) {
            cv::PixelBufferRelease(pb);
            pb = out;
        }
        // Also taken when no copy could be made: the picture stays unturned, with no second
        // attempt through the image context.
        return;
    }
    const AffineTransform transform = getTransformationMatrix(nullptr, pb, source);
    if (cv::affineTransformIsIdentity(transform)) return;
    PixelBuffer* out = getCVPixelBuffer(nullptr, pb, source);
    if (!out) return;

    const std::shared_ptr<ImageContext> context = acquireRenderContext();
    const Image image = Image::withPixelBuffer(pb).byApplyingTransform(transform);
    cv::PixelBufferLockBaseAddress(out, 0);
    const int result = context->render(image, out);
    cv::PixelBufferUnlockBaseAddress(out, 0);
    if (result != kPixelBufferSuccess) {
        // The caller keeps the picture it had rather than a blank one.
        cv::PixelBufferRelease(out);
        return;
    }
    // Only the colour entries are carried over on this path, whereas uprightPixelBuffer propagates
    // the attachments as a whole; another one that must survive has to be copied here.
    for (const char* key : kColourKeys) {
        const std::string value = cv::PixelBufferGetAttachment(pb, key);
        cv::PixelBufferSetAttachment(out, key, value.c_str());
    }
    cv::PixelBufferRelease(pb);
    pb = out;
}

void releaseRenderContextData() {
    // Declared before the lock so that it is destroyed after it: if this was the last reference,
    // the context is torn down with the mutex already free. The next acquireRenderContext makes a
    // new one.
    std::shared_ptr<ImageContext> dropped;
    RenderContextSlot& slot = renderContextSlot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    dropped.swap(slot.context);
}

namespace detail {
bool renderContextExists() {
    RenderContextSlot& slot = renderContextSlot();
    // Only looks and does not create a context. The answer can be outdated as soon as the lock is
    // released.
    std::lock_guard<std::mutex> lock(slot.mutex);
    return slot.context != nullptr;
}
} // namespace detail

} // namespace utils
} // namespace zvm
} // namespace xq
} // namespace com
