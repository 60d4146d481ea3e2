/*
 * Runs packets through a libavcodec decoder and returns one MD5 per picture, so that tests can
 * compare streams by what they decode to. A missing decoder or a failed open gives an empty list.
 */
#include "tests/codec/BitstreamTestUtil.h"

#include "tests/codec/CodecTestUtil.h"

namespace bstest {

std::vector<std::string> decodeMd5(AVCodecID codec, const Bytes& extradata, const std::vector<Bytes>& packets,
                                   int* refs, int* reorder) {
    std::vector<std::string> out;
    const AVCodec* decoder = avcodec_find_decoder(codec);
    if (!decoder) return out;
    AVCodecContext* ctx = avcodec_alloc_context3(decoder);
    ctx->thread_count = 1;
    if (!extradata.empty()) {
        // The decoder may read past the end, so zeroed padding follows the data. The context owns
        // this block and frees it, which is why it comes from av_mallocz.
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
            out.push_back(zvtest::pictureMd5(frame));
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
    // A null packet starts the flush; without it, pictures still held back for reordering would be
    // lost.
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
