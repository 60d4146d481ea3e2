#include "tests/codec/BitstreamTestUtil.h"

extern "C" {
#include <libavutil/md5.h>
#include <libavutil/pixdesc.h>
}

namespace bstest {

namespace {

std::string frameMd5(const AVFrame* frame) {
    AVMD5* md5 = av_md5_alloc();
    av_md5_init(md5);
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
    const int bytesPerSample = desc && desc->comp[0].depth > 8 ? 2 : 1;
    for (int plane = 0; plane < 4 && frame->data[plane]; ++plane) {
        const bool chroma = plane == 1 || plane == 2;
        const int w = (chroma ? AV_CEIL_RSHIFT(frame->width, desc->log2_chroma_w) : frame->width) * bytesPerSample;
        const int h = chroma ? AV_CEIL_RSHIFT(frame->height, desc->log2_chroma_h) : frame->height;
        for (int y = 0; y < h; ++y) av_md5_update(md5, frame->data[plane] + y * frame->linesize[plane], w);
    }
    uint8_t digest[16];
    av_md5_final(md5, digest);
    av_free(md5);
    char hex[33];
    for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return hex;
}

} // namespace

std::vector<std::string> decodeMd5(AVCodecID codec, const Bytes& extradata, const std::vector<Bytes>& packets,
                                   int* refs, int* reorder) {
    std::vector<std::string> out;
    const AVCodec* decoder = avcodec_find_decoder(codec);
    if (!decoder) return out;
    AVCodecContext* ctx = avcodec_alloc_context3(decoder);
    ctx->thread_count = 1;
    if (!extradata.empty()) {
        ctx->extradata = static_cast<uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        std::memcpy(ctx->extradata, extradata.data(), extradata.size());
        ctx->extradata_size = static_cast<int>(extradata.size());
    }
    if (avcodec_open2(ctx, decoder, nullptr) < 0) {
        avcodec_free_context(&ctx);
        return out;
    }
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    auto drain = [&]() {
        while (avcodec_receive_frame(ctx, frame) >= 0) {
            out.push_back(frameMd5(frame));
            av_frame_unref(frame);
        }
    };
    for (const Bytes& p : packets) {
        av_new_packet(pkt, static_cast<int>(p.size()));
        std::memcpy(pkt->data, p.data(), p.size());
        avcodec_send_packet(ctx, pkt);
        av_packet_unref(pkt);
        drain();
    }
    avcodec_send_packet(ctx, nullptr);
    drain();
    if (refs) *refs = ctx->refs;
    if (reorder) *reorder = ctx->has_b_frames;
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return out;
}

} // namespace bstest
