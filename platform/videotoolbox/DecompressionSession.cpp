/*
 * Decodes H.264 and HEVC with libavcodec on one worker thread per session and answers each
 * accepted frame through the session's output callback. Decode calls copy the compressed data into
 * a Job, give it a ticket and queue it under the mutex; the worker takes jobs in order, feeds the
 * decoder, converts pictures with libswscale into pooled pixel buffers and calls back. Decoder,
 * scaler, pool and the map of waiting calls belong to the worker and need no lock. Draining and
 * quitting are jobs too, so they take effect after the frames queued before them. Test seams can
 * force failures at creation, at the decode call or per frame.
 */
#include "platform/videotoolbox/DecompressionSession.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace zvplatform {
namespace videotoolbox {

namespace cv = corevideo;

namespace {

// How many calls may wait for their pictures at once.
constexpr size_t kMaxWaitingCalls = 2;

std::atomic<int> gLiveSessions{0};
// Counts calls, not sessions: it goes up before the parameters are looked at, so refused calls are
// included.
std::atomic<int> gCreateCalls{0};

// One test seam: the next `count` calls of a kind answer `status`.
struct Seam {
    std::atomic<int> count{0};
    std::atomic<OSStatus> status{noErr};

    // The status is stored before the count, so a thread that sees the new count also reads the
    // new status. With noErr the count becomes 0, which disarms the seam.
    void set(int n, OSStatus s) {
        status.store(s);
        count.store(s == noErr ? 0 : (n > 0 ? n : 0));
    }
    // Uses up one armed failure. After set(2, s) two calls get s and the third gets noErr. The
    // exchange loop makes sure that two threads cannot take the same count; when it fails, c is
    // reloaded and tested again.
    OSStatus take() {
        int c = count.load();
        while (c > 0) {
            if (count.compare_exchange_weak(c, c - 1)) return status.load();
        }
        return noErr;
    }
};

Seam gCreateSeam;
Seam gDecodeSeam;
Seam gFrameSeam;
std::atomic<OSStatus (*)(uint32_t)> gDecodeHook{nullptr};

// Video-range and full-range variants share one libav format, since the layout is the same;
// fullRangeOutput carries the difference. AV_PIX_FMT_NONE marks a format that session creation
// refuses.
AVPixelFormat avFormatOf(cv::PixelFormat format) {
    switch (format) {
    case cv::kPixelFormat420v:
    case cv::kPixelFormat420f:
        return AV_PIX_FMT_NV12;
    case cv::kPixelFormatx420:
    case cv::kPixelFormatxf20:
        return AV_PIX_FMT_P010LE;
    case cv::kPixelFormaty420:
    case cv::kPixelFormatf420:
        return AV_PIX_FMT_YUV420P;
    case cv::kPixelFormatBGRA:
        return AV_PIX_FMT_BGRA;
    default:
        return AV_PIX_FMT_NONE;
    }
}

bool fullRangeOutput(cv::PixelFormat format) {
    return format == cv::kPixelFormat420f || format == cv::kPixelFormatxf20 || format == cv::kPixelFormatf420 ||
           format == cv::kPixelFormatBGRA;
}

// The YUVJ formats imply full range by themselves, whatever color_range says. For the others an
// unspecified range counts as limited.
bool fullRangeSource(const AVFrame* frame) {
    switch (frame->format) {
    case AV_PIX_FMT_YUVJ420P:
    case AV_PIX_FMT_YUVJ422P:
    case AV_PIX_FMT_YUVJ444P:
    case AV_PIX_FMT_YUVJ440P:
        return true;
    default:
        return frame->color_range == AVCOL_RANGE_JPEG;
    }
}

int swsSpaceOf(int colorspace) {
    switch (colorspace) {
    case AVCOL_SPC_BT709:
        return SWS_CS_ITU709;
    case AVCOL_SPC_SMPTE240M:
        return SWS_CS_SMPTE240M;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL:
        return SWS_CS_BT2020;
    case AVCOL_SPC_FCC:
        return SWS_CS_FCC;
    default:
        return SWS_CS_DEFAULT;
    }
}

// Whether length-prefixed data holds a slice of a picture; true as well for
// data whose lengths do not add up (the decoder decides then).
bool holdsPicture(const uint8_t* data, size_t size, bool hevc) {
    size_t pos = 0;
    while (pos + 4 < size) {
        const size_t length = (static_cast<size_t>(data[pos]) << 24) | (static_cast<size_t>(data[pos + 1]) << 16) |
                              (static_cast<size_t>(data[pos + 2]) << 8) | data[pos + 3];
        pos += 4;
        if (length == 0 || length > size - pos) return true;
        const uint8_t header = data[pos];
        if (hevc) {
            // HEVC types below 32 are the slice types; from 32 on come parameter sets, SEI and the
            // like.
            if (((header >> 1) & 0x3f) < 32) return true;
        } else {
            const int type = header & 0x1f;
            if (type >= 1 && type <= 5) return true;
        }
        pos += length;
    }
    // Leftover bytes too few for another unit also count as data that does not add up.
    return pos != size;
}

// One unit of work for the worker. Jobs are copied by value, so the packet pointer is copied as
// well; after queuing, only the worker's copy may free it.
struct Job {
    enum Kind { kDecode, kDrain, kQuit };
    Kind kind = kDecode;
    AVPacket* packet = nullptr; // owned until processed
    uint32_t flags = 0;
    void* refCon = nullptr;
    // A status other than noErr is reported for this frame in place of its real result, though the
    // packet is still decoded.
    OSStatus forced = noErr;
    bool hasPicture = true;
    uint64_t ticket = 0;
};

struct Waiting {
    void* refCon;
    uint32_t flags;
};

} // namespace

// Null means the stream does not name a matrix known here, and convert then falls back on the
// format description. The same holds for the two functions below.
const char* matrixText(int colorspace) {
    switch (colorspace) {
    case AVCOL_SPC_BT709:
        return cv::kImageBufferYCbCrMatrix_ITU_R_709_2;
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M:
        return cv::kImageBufferYCbCrMatrix_ITU_R_601_4;
    case AVCOL_SPC_SMPTE240M:
        return cv::kImageBufferYCbCrMatrix_SMPTE_240M_1995;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL:
        return cv::kImageBufferYCbCrMatrix_ITU_R_2020;
    default:
        return nullptr;
    }
}

const char* primariesText(int primaries) {
    switch (primaries) {
    case AVCOL_PRI_BT709:
        return cv::kImageBufferColorPrimaries_ITU_R_709_2;
    case AVCOL_PRI_BT470BG:
        return cv::kImageBufferColorPrimaries_EBU_3213;
    case AVCOL_PRI_SMPTE170M:
    case AVCOL_PRI_SMPTE240M:
        return cv::kImageBufferColorPrimaries_SMPTE_C;
    case AVCOL_PRI_JEDEC_P22:
        return cv::kImageBufferColorPrimaries_P22;
    case AVCOL_PRI_SMPTE431:
        return cv::kImageBufferColorPrimaries_DCI_P3;
    case AVCOL_PRI_SMPTE432:
        return cv::kImageBufferColorPrimaries_P3_D65;
    case AVCOL_PRI_BT2020:
        return cv::kImageBufferColorPrimaries_ITU_R_2020;
    default:
        return nullptr;
    }
}

const char* transferText(int transfer) {
    switch (transfer) {
    case AVCOL_TRC_BT709:
    case AVCOL_TRC_SMPTE170M:
        return cv::kImageBufferTransferFunction_ITU_R_709_2;
    case AVCOL_TRC_SMPTE240M:
        return cv::kImageBufferTransferFunction_SMPTE_240M_1995;
    case AVCOL_TRC_GAMMA22:
    case AVCOL_TRC_GAMMA28:
        // Both gammas give the same text; the exponent itself is not passed on by convert.
        return cv::kImageBufferTransferFunction_UseGamma;
    case AVCOL_TRC_IEC61966_2_1:
        return cv::kImageBufferTransferFunction_sRGB;
    case AVCOL_TRC_BT2020_10:
    case AVCOL_TRC_BT2020_12:
        return cv::kImageBufferTransferFunction_ITU_R_2020;
    case AVCOL_TRC_SMPTE2084:
        return cv::kImageBufferTransferFunction_SMPTE_ST_2084_PQ;
    case AVCOL_TRC_ARIB_STD_B67:
        return cv::kImageBufferTransferFunction_ITU_R_2100_HLG;
    case AVCOL_TRC_LINEAR:
        return cv::kImageBufferTransferFunction_Linear;
    default:
        return nullptr;
    }
}

struct OpaqueVTDecompressionSession {
    std::atomic<int> refs{1};
    CMVideoFormatDescriptionRef format = nullptr; // retained
    VTDecompressionOutputCallbackRecord callback{};
    cv::PixelFormat outFormat = cv::kPixelFormat420v;
    bool hevc = false;

    std::mutex mutex;
    // Wakes the worker when a job is queued. jobDone goes the other way, to callers that wait for
    // their ticket.
    std::condition_variable jobReady;
    std::condition_variable jobDone;
    std::deque<Job> jobs;      // guarded by mutex
    uint64_t nextTicket = 0;   // guarded by mutex
    // One number is enough because tickets are handed out in queue order under the mutex: 5 means
    // that tickets 0 to 4 are done.
    uint64_t doneTickets = 0;  // guarded by mutex: jobs done, in ticket order
    bool invalidated = false;  // guarded by mutex
    std::thread worker;

    // The worker's own state.
    AVCodecContext* context = nullptr;
    AVFrame* frame = nullptr;
    // Calls not yet answered, keyed by the sequence number that also travels as the packet's pts.
    // The map is ordered, so begin() is the oldest call.
    std::map<int64_t, Waiting> waiting;
    int64_t nextSequence = 0;
    SwsContext* sws = nullptr;
    // The picture properties the current scaler was built for; prepareScaler compares them to
    // decide whether it can be used again.
    int swsWidth = 0;
    int swsHeight = 0;
    int swsSource = AV_PIX_FMT_NONE;
    bool swsSourceFull = false;
    int swsSpace = -1;
    cv::PixelBufferPool* pool = nullptr;
    int poolWidth = 0;
    int poolHeight = 0;

    OpaqueVTDecompressionSession() { gLiveSessions.fetch_add(1); }
    // Runs only once the worker has been joined, or was never started, since it frees the worker's
    // state without a lock. avcodec_free_context also frees the extradata attached at creation.
    ~OpaqueVTDecompressionSession() {
        for (Job& job : jobs) av_packet_free(&job.packet);
        sws_freeContext(sws);
        cv::PixelBufferPoolRelease(pool);
        av_frame_free(&frame);
        avcodec_free_context(&context);
        CMFormatDescriptionRelease(format);
        gLiveSessions.fetch_sub(1);
    }

    void run();
    void process(Job& job);
    void decode(Job& job);
    void drain();
    void receiveAll();
    void deliver(AVFrame* picture);
    void answer(void* refCon, OSStatus status, uint32_t infoFlags, cv::PixelBuffer* image);
    cv::PixelBuffer* convert(const AVFrame* picture);
    bool prepareScaler(const AVFrame* picture);
};

void OpaqueVTDecompressionSession::run() {
    pthread_setname_np(pthread_self(), "VTDecompress");
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(mutex);
            jobReady.wait(lock, [this] { return !jobs.empty(); });
            job = jobs.front();
            jobs.pop_front();
        }
        const bool quit = job.kind == Job::kQuit;
        // The job is processed with the mutex released, so other threads can go on queuing during
        // a decode or a callback.
        process(job);
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Also done for the quit job, before the thread ends, because runAndWait waits for
            // that ticket before the join.
            doneTickets = job.ticket + 1;
        }
        // Several callers may be waiting for different tickets, so all are woken and each tests
        // its own.
        jobDone.notify_all();
        if (quit) return;
    }
}

void OpaqueVTDecompressionSession::process(Job& job) {
    switch (job.kind) {
    case Job::kDecode:
        decode(job);
        break;
    case Job::kDrain:
        drain();
        break;
    case Job::kQuit:
        break;
    }
    av_packet_free(&job.packet);
}

// Calls out on the worker thread. The asynchronous flag is always added, even when the caller of
// the decode is blocked waiting, and no times are given.
void OpaqueVTDecompressionSession::answer(void* refCon, OSStatus status, uint32_t infoFlags, cv::PixelBuffer* image) {
    callback.decompressionOutputCallback(callback.decompressionOutputRefCon, refCon, status,
                                         infoFlags | kVTDecodeInfo_Asynchronous, image, kCMTimeInvalid,
                                         kCMTimeInvalid);
}

// Sends one packet and settles what can be settled now. The frame may be answered here or during a
// later job, because the decoder can hold pictures back for reordering. An entry is erased from
// waiting before its answer goes out, so each call is answered once.
void OpaqueVTDecompressionSession::decode(Job& job) {
    const int64_t sequence = nextSequence++;
    if (job.forced != noErr) {
        // No waiting entry is made here, so the real picture finds no call in deliver and is
        // discarded. Decoding it all the same keeps it as a reference for later frames.
        answer(job.refCon, job.forced, 0, nullptr);
    } else {
        waiting[sequence] = Waiting{job.refCon, job.flags};
    }
    job.packet->pts = sequence;
    job.packet->dts = AV_NOPTS_VALUE;
    int result;
    while ((result = avcodec_send_packet(context, job.packet)) == AVERROR(EAGAIN)) receiveAll();
    auto mine = waiting.find(sequence);
    // A forced answer has no entry in waiting, and this test keeps it from being answered a second
    // time.
    if (result < 0 && mine != waiting.end()) {
        waiting.erase(mine);
        answer(job.refCon, kVTVideoDecoderBadDataErr, 0, nullptr);
    }
    receiveAll();
    // Looked up again because receiveAll may have answered and erased this entry, which leaves the
    // earlier iterator invalid.
    mine = waiting.find(sequence);
    // Data with parameter sets or SEI alone yields no picture, so its call is answered at once
    // instead of waiting for one.
    if (!job.hasPicture && mine != waiting.end()) {
        waiting.erase(mine);
        answer(job.refCon, noErr, kVTDecodeInfo_FrameDropped, nullptr);
    }
    // Limits how long a call can stay open. If 5, 6 and 7 are waiting, 5 is reported as dropped,
    // and its picture is ignored should it still come out.
    while (waiting.size() > kMaxWaitingCalls) {
        const Waiting oldest = waiting.begin()->second;
        waiting.erase(waiting.begin());
        answer(oldest.refCon, noErr, kVTDecodeInfo_FrameDropped, nullptr);
    }
}

// Empties the decoder at a drain request: the null packet makes it give up the pictures it held
// back, and calls still without one are reported as dropped. The sequence numbers go on and do not
// restart.
void OpaqueVTDecompressionSession::drain() {
    if (avcodec_send_packet(context, nullptr) == 0) receiveAll();
    while (!waiting.empty()) {
        const Waiting oldest = waiting.begin()->second;
        waiting.erase(waiting.begin());
        answer(oldest.refCon, noErr, kVTDecodeInfo_FrameDropped, nullptr);
    }
    // After a null packet the decoder takes no more input until it is flushed, so without this the
    // session could not decode again after a wait.
    avcodec_flush_buffers(context);
}

void OpaqueVTDecompressionSession::receiveAll() {
    while (avcodec_receive_frame(context, frame) == 0) {
        deliver(frame);
        av_frame_unref(frame);
    }
}

// Matches a picture to its call by pts and answers it. Pictures come in the decoder's output
// order, which can differ from the order of the calls.
void OpaqueVTDecompressionSession::deliver(AVFrame* picture) {
    const auto it = waiting.find(picture->pts);
    if (it == waiting.end()) return; // already answered: the picture goes
    const Waiting call = it->second;
    waiting.erase(it);
    // The picture was decoded so that later frames can refer to it, but the conversion is skipped.
    if (call.flags & kVTDecodeFrame_DoNotOutputFrame) {
        answer(call.refCon, noErr, kVTDecodeInfo_FrameDropped, nullptr);
        return;
    }
    cv::PixelBuffer* image = convert(picture);
    if (!image) {
        answer(call.refCon, kVTAllocationFailedErr, 0, nullptr);
        return;
    }
    answer(call.refCon, noErr, 0, image);
    // Gives up the session's own reference. A callback that wants the image after it returns has
    // to retain it.
    cv::PixelBufferRelease(image);
}

// Keeps one scaler and rebuilds it when the size, format, range or colour space of the picture
// changes. Width and height are the same on both sides, so only the format, the range and, for
// BGRA, the colour model are converted.
bool OpaqueVTDecompressionSession::prepareScaler(const AVFrame* picture) {
    const bool sourceFull = fullRangeSource(picture);
    const int space = swsSpaceOf(picture->colorspace);
    if (sws && swsWidth == picture->width && swsHeight == picture->height && swsSource == picture->format &&
        swsSourceFull == sourceFull && swsSpace == space) {
        return true;
    }
    sws_freeContext(sws);
    sws = sws_getContext(picture->width, picture->height, static_cast<AVPixelFormat>(picture->format), picture->width,
                         picture->height, avFormatOf(outFormat), SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!sws) return false;
    const bool destinationFull = fullRangeOutput(outFormat);
    // Between YUV formats of equal range the scaler's defaults are enough. For BGRA the matrix of
    // the stream matters, and for differing ranges both ends must be named, or levels would be
    // stretched or squeezed wrongly.
    if (outFormat == cv::kPixelFormatBGRA || sourceFull != destinationFull) {
        int* inverse = nullptr;
        int* table = nullptr;
        int sourceRange = 0;
        int destinationRange = 0;
        int brightness = 0;
        int contrast = 0;
        int saturation = 0;
        // Read first so that brightness, contrast and saturation can be passed back unchanged.
        sws_getColorspaceDetails(sws, &inverse, &sourceRange, &table, &destinationRange, &brightness, &contrast,
                                 &saturation);
        const int* coefficients = sws_getCoefficients(space);
        // The same coefficients serve source and destination, so a range change alone does not
        // alter the matrix.
        sws_setColorspaceDetails(sws, coefficients, sourceFull ? 1 : 0, coefficients, destinationFull ? 1 : 0,
                                 brightness, contrast, saturation);
    }
    swsWidth = picture->width;
    swsHeight = picture->height;
    swsSource = picture->format;
    swsSourceFull = sourceFull;
    swsSpace = space;
    return true;
}

// Returns a new image with one reference for the caller, or null, which deliver reports as an
// allocation failure.
cv::PixelBuffer* OpaqueVTDecompressionSession::convert(const AVFrame* picture) {
    if (picture->width <= 0 || picture->height <= 0) return nullptr;
    // A pool hands out buffers of one size only, so a change of resolution within the stream needs
    // a new one.
    if (!pool || poolWidth != picture->width || poolHeight != picture->height) {
        cv::PixelBufferPoolRelease(pool);
        pool = nullptr;
        const cv::PixelBufferAttributes attributes{outFormat, picture->width, picture->height};
        if (cv::PixelBufferPoolCreate(attributes, &pool) != cv::kPixelBufferSuccess) return nullptr;
        poolWidth = picture->width;
        poolHeight = picture->height;
    }
    if (!prepareScaler(picture)) return nullptr;
    cv::PixelBuffer* image = nullptr;
    if (cv::PixelBufferPoolCreatePixelBuffer(pool, &image) != cv::kPixelBufferSuccess) return nullptr;

    uint8_t* planes[4] = {};
    int strides[4] = {};
    const size_t count = cv::PixelBufferGetPlaneCount(image);
    cv::PixelBufferLockBaseAddress(image, 0);
    for (size_t i = 0; i < count && i < 3; ++i) {
        planes[i] = static_cast<uint8_t*>(cv::PixelBufferGetBaseAddressOfPlane(image, i));
        strides[i] = static_cast<int>(cv::PixelBufferGetBytesPerRowOfPlane(image, i));
    }
    sws_scale(sws, picture->data, picture->linesize, 0, picture->height, planes, strides);
    cv::PixelBufferUnlockBaseAddress(image, 0);

    const VideoFormatExtensions& extensions = CMFormatDescriptionGetExtensions(format);
    // Colour values found in the stream win over those of the format description, which fill in
    // where the stream gives none.
    const char* matrix = matrixText(picture->colorspace);
    const char* primaries = primariesText(picture->color_primaries);
    const char* transfer = transferText(picture->color_trc);
    cv::PixelBufferSetAttachment(image, cv::kImageBufferYCbCrMatrixKey,
                                 matrix ? matrix : extensions.yCbCrMatrix.c_str());
    cv::PixelBufferSetAttachment(image, cv::kImageBufferColorPrimariesKey,
                                 primaries ? primaries : extensions.colorPrimaries.c_str());
    cv::PixelBufferSetAttachment(image, cv::kImageBufferTransferFunctionKey,
                                 transfer ? transfer : extensions.transferFunction.c_str());
    return image;
}

// ------------------------------------------------------------------ calls

OSStatus VTDecompressionSessionCreate(CMVideoFormatDescriptionRef videoFormatDescription, const void*,
                                      const DestinationImageBufferAttributes* destinationImageBufferAttributes,
                                      const VTDecompressionOutputCallbackRecord* outputCallback,
                                      VTDecompressionSessionRef* out) {
    gCreateCalls.fetch_add(1);
    if (!out) return kVTParameterErr;
    *out = nullptr;
    if (!videoFormatDescription || !outputCallback || !outputCallback->decompressionOutputCallback) {
        return kVTParameterErr;
    }
    // Taken after the parameter checks, so a call with bad parameters does not use up an armed
    // failure.
    const OSStatus injected = gCreateSeam.take();
    if (injected != noErr) return injected;

    const cv::PixelFormat outFormat =
        destinationImageBufferAttributes ? destinationImageBufferAttributes->pixelFormatType : cv::kPixelFormat420v;
    if (avFormatOf(outFormat) == AV_PIX_FMT_NONE) return kVTPixelTransferNotSupportedErr;

    const FourCharCode type = CMFormatDescriptionGetMediaSubType(videoFormatDescription);
    const bool hevc = type == kCMVideoCodecType_HEVC;
    if (type != kCMVideoCodecType_H264 && !hevc) return kVTCouldNotFindVideoDecoderErr;
    const VideoFormatExtensions& extensions = CMFormatDescriptionGetExtensions(videoFormatDescription);
    const auto atom = extensions.sampleDescriptionAtoms.find(hevc ? "hvcC" : "avcC");
    // The decoder is set up from this atom alone, so a description made without it is refused even
    // though its codec is known.
    if (atom == extensions.sampleDescriptionAtoms.end() || atom->second.empty()) {
        return kVTCouldNotFindVideoDecoderErr;
    }
    const AVCodec* decoder = avcodec_find_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    if (!decoder) return kVTCouldNotFindVideoDecoderErr;

    auto* session = new (std::nothrow) OpaqueVTDecompressionSession();
    if (!session) return kVTAllocationFailedErr;
    session->format = CMFormatDescriptionRetain(videoFormatDescription);
    session->callback = *outputCallback;
    session->outFormat = outFormat;
    session->hevc = hevc;
    session->context = avcodec_alloc_context3(decoder);
    session->frame = av_frame_alloc();
    const std::vector<uint8_t>& record = atom->second;
    // libavcodec requires zeroed padding behind the extradata, as its readers may run past the
    // end.
    auto* extradata = static_cast<uint8_t*>(av_mallocz(record.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!session->context || !session->frame || !extradata) {
        // Not yet attached to the context, so it must be freed here. From the assignment below on,
        // deleting the session frees it.
        av_free(extradata);
        delete session;
        return kVTAllocationFailedErr;
    }
    std::memcpy(extradata, record.data(), record.size());
    AVCodecContext* context = session->context;
    context->extradata = extradata;
    context->extradata_size = static_cast<int>(record.size());
    const CMVideoDimensions dimensions = CMVideoFormatDescriptionGetDimensions(videoFormatDescription);
    context->width = dimensions.width;
    context->height = dimensions.height;
    // Frame threading would delay output by a frame for each extra thread, and the limit on
    // waiting calls would then drop frames. Slice threading adds no such delay; a thread count of
    // 0 lets libavcodec choose.
    context->thread_type = FF_THREAD_SLICE;
    context->thread_count = 0;
    if (avcodec_open2(context, decoder, nullptr) < 0) {
        delete session;
        return kVTVideoDecoderUnsupportedDataFormatErr;
    }
    // Started last, when all the fields the worker reads are set. The failure paths above can
    // delete the session directly because no thread exists yet.
    session->worker = std::thread([session] { session->run(); });
    *out = session;
    return noErr;
}

// Without the asynchronous flag this returns once the worker has processed the packet. That does
// not promise the picture: a reordered frame may be answered during a later call or at a drain.
// Errors found by the decoder reach the callback, not the return value.
OSStatus VTDecompressionSessionDecodeFrame(VTDecompressionSessionRef session, CMSampleBufferRef sampleBuffer,
                                           uint32_t decodeFlags, void* sourceFrameRefCon, uint32_t* infoFlagsOut) {
    if (infoFlagsOut) *infoFlagsOut = 0;
    if (!session || !sampleBuffer) return kVTParameterErr;
    const CMBlockBufferRef block = CMSampleBufferGetDataBuffer(sampleBuffer);
    const size_t size = CMBlockBufferGetDataLength(block);
    // Packet sizes are int and libavcodec adds its padding to them, so the sum must stay within
    // INT32_MAX.
    if (size == 0 || size > static_cast<size_t>(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) return kVTParameterErr;
    {
        std::lock_guard<std::mutex> lock(session->mutex);
        // An early test, so that an invalidated session neither uses up a seam nor calls the hook.
        if (session->invalidated) return kVTInvalidSessionErr;
    }
    OSStatus injected = gDecodeSeam.take();
    if (injected != noErr) return injected;
    if (auto hook = gDecodeHook.load()) injected = hook(decodeFlags);
    if (injected != noErr) return injected;

    Job job;
    job.kind = Job::kDecode;
    job.packet = av_packet_alloc();
    if (!job.packet || av_new_packet(job.packet, static_cast<int>(size)) < 0) {
        av_packet_free(&job.packet);
        return kVTAllocationFailedErr;
    }
    std::memcpy(job.packet->data, CMBlockBufferGetDataPointer(block), size);
    job.flags = decodeFlags;
    job.refCon = sourceFrameRefCon;
    job.hasPicture = holdsPicture(job.packet->data, size, session->hevc);
    job.forced = gFrameSeam.take();

    std::unique_lock<std::mutex> lock(session->mutex);
    // Tested again because the mutex was free while the data was copied. The job was never queued,
    // so its packet is freed here.
    if (session->invalidated) {
        lock.unlock();
        av_packet_free(&job.packet);
        return kVTInvalidSessionErr;
    }
    // Ticket and queue position are taken under one lock, which keeps both in the same order;
    // doneTickets relies on that.
    const uint64_t ticket = session->nextTicket++;
    job.ticket = ticket;
    session->jobs.push_back(job);
    session->jobReady.notify_one();
    if (!(decodeFlags & kVTDecodeFrame_EnableAsynchronousDecompression)) {
        session->jobDone.wait(lock, [session, ticket] { return session->doneTickets > ticket; });
    } else if (infoFlagsOut) {
        *infoFlagsOut = kVTDecodeInfo_Asynchronous;
    }
    return noErr;
}

namespace {

// Queues a job of that kind and waits until it was done; false when the
// session is already invalidated.
bool runAndWait(VTDecompressionSessionRef session, Job::Kind kind, bool invalidate) {
    std::unique_lock<std::mutex> lock(session->mutex);
    if (session->invalidated) return false;
    // Set under the same lock that queues the job, so nothing can be queued behind a quit job.
    if (invalidate) session->invalidated = true;
    Job job;
    job.kind = kind;
    job.ticket = session->nextTicket++;
    const uint64_t ticket = job.ticket;
    session->jobs.push_back(job);
    session->jobReady.notify_one();
    session->jobDone.wait(lock, [session, ticket] { return session->doneTickets > ticket; });
    return true;
}

} // namespace

OSStatus VTDecompressionSessionWaitForAsynchronousFrames(VTDecompressionSessionRef session) {
    if (!session) return kVTParameterErr;
    // The result is ignored: an invalidated session has nothing left to wait for and also gives
    // noErr.
    runAndWait(session, Job::kDrain, false);
    return noErr;
}

// Drains first so that waiting calls get their answers, then stops the worker and joins it. A
// repeated call returns at the first step. It blocks on the worker, so it has to be called from
// another thread than the one that runs the callbacks.
void VTDecompressionSessionInvalidate(VTDecompressionSessionRef session) {
    if (!session) return;
    if (!runAndWait(session, Job::kDrain, false)) return;
    if (!runAndWait(session, Job::kQuit, true)) return;
    if (session->worker.joinable()) session->worker.join();
}

VTDecompressionSessionRef VTDecompressionSessionRetain(VTDecompressionSessionRef session) {
    if (session) session->refs.fetch_add(1);
    return session;
}

void VTDecompressionSessionRelease(VTDecompressionSessionRef session) {
    if (!session || session->refs.fetch_sub(1) != 1) return;
    VTDecompressionSessionInvalidate(session);
    // Invalidate returns early when the session was invalidated before, and destroying a thread
    // that is still joinable would end the program.
    if (session->worker.joinable()) session->worker.join();
    delete session;
}

namespace detail {

void failNextSessionCreations(int count, OSStatus status) { gCreateSeam.set(count, status); }
void failNextDecodeCalls(int count, OSStatus status) { gDecodeSeam.set(count, status); }
void answerNextFramesWith(int count, OSStatus status) { gFrameSeam.set(count, status); }

void setDecodeCallHook(OSStatus (*hook)(uint32_t decodeFlags)) { gDecodeHook.store(hook); }

// The hook and the three seams are global and outlast a session, so a test that armed them affects
// the next one until this is called.
void clearFailures() {
    gDecodeHook.store(nullptr);
    gCreateSeam.set(0, noErr);
    gDecodeSeam.set(0, noErr);
    gFrameSeam.set(0, noErr);
}

int liveSessionCount() { return gLiveSessions.load(); }
int sessionCreateCalls() { return gCreateCalls.load(); }

} // namespace detail

} // namespace videotoolbox
} // namespace zvplatform
