/*
 * Turns AAC packets into interleaved PCM frames on demand. AudioConverterNew checks both
 * descriptions, writes a decoder configuration from the input one and opens libavcodec with it.
 * Each fill first hands out frames left over from the previous one, then asks the callback for one
 * packet at a time; decode sends it to the decoder and push resamples each decoded frame, either
 * into the caller's buffer or, where that is full, into held. A fill that ends with an error puts
 * its frames back at the front of held, so no decoded audio is lost or reordered.
 */
#include "platform/audiotoolbox/AudioConverter.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace zvplatform {
namespace audiotoolbox {

namespace {

// Atomic because separate converters may be made and destroyed on different threads.
std::atomic<int> gLiveConverters{0};

// The order matters: the position of a rate is its sampling frequency index in the
// AudioSpecificConfig, so 48000 is written as 3 and 44100 as 4.
constexpr int kSampleRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
constexpr int kObjectTypeLc = 2;
constexpr int kObjectTypeSbr = 5;

// MSB-first bit writer for the AudioSpecificConfig.
class BitWriter {
public:
    // Writes the low bits of value, highest first. A new zero byte is added whenever the bits used
    // reach a multiple of 8, so the last byte is padded with zeros and only set bits need writing.
    void put(uint32_t value, int bits) {
        for (int i = bits - 1; i >= 0; --i) {
            if (mUsed % 8 == 0) mBytes.push_back(0);
            if ((value >> i) & 1u) mBytes.back() |= static_cast<uint8_t>(0x80u >> (mUsed % 8));
            ++mUsed;
        }
    }
    const std::vector<uint8_t>& bytes() const { return mBytes; }

private:
    std::vector<uint8_t> mBytes;
    int mUsed = 0;
};

// A rate from the table takes 4 bits. Another rate takes the escape index 15 followed by the rate
// itself in 24 bits, so 50000 costs 28 bits.
void putRate(BitWriter& w, int rate) {
    for (int i = 0; i < static_cast<int>(sizeof(kSampleRates) / sizeof(kSampleRates[0])); ++i) {
        if (kSampleRates[i] == rate) {
            w.put(static_cast<uint32_t>(i), 4);
            return;
        }
    }
    w.put(15, 4);
    w.put(static_cast<uint32_t>(rate), 24);
}

// The channel configuration of a channel count: 1-6 as they are, 7 as 6.1
// (11), 8 as 7.1 (7).
int channelConfiguration(UInt32 channels) {
    // The result has to fit the 4-bit field of the configuration; -1 marks a count that validInput
    // refuses, so audioSpecificConfig is not reached with it.
    if (channels >= 1 && channels <= 6) return static_cast<int>(channels);
    if (channels == 7) return 11;
    if (channels == 8) return 7;
    return -1;
}

// The decoder configuration that the input description stands for.
std::vector<uint8_t> audioSpecificConfig(const AudioStreamBasicDescription& in) {
    // For 44100 Hz stereo LC the fields are 2 (5 bits), 4 (4 bits), 2 (4 bits) and three zero
    // bits, which gives the two bytes 0x12 0x10.
    const int rate = static_cast<int>(in.mSampleRate);
    const int configuration = channelConfiguration(in.mChannelsPerFrame);
    BitWriter w;
    if (in.mFormatID == kAudioFormatMPEG4AAC_HE) {
        // An SBR packet yields 2048 frames at the doubled rate, so with 2048 the described rate is
        // the output rate: 44100 gives core 22050 and extension 44100. Otherwise the described
        // rate is taken as the core's, and 22050 gives the same pair.
        const bool doubled = in.mFramesPerPacket == 2048;
        const int core = doubled ? rate / 2 : rate;
        const int extension = doubled ? rate : rate * 2;
        // Explicit SBR signalling: the SBR object type comes first, then the core rate and
        // channels, then the extension rate, and last the LC type of the core. The decoder reads
        // the fields by position, so this order must stay.
        w.put(kObjectTypeSbr, 5);
        putRate(w, core);
        w.put(static_cast<uint32_t>(configuration), 4);
        putRate(w, extension);
        w.put(kObjectTypeLc, 5);
    } else {
        w.put(kObjectTypeLc, 5);
        putRate(w, rate);
        w.put(static_cast<uint32_t>(configuration), 4);
    }
    w.put(0, 3); // frame length 1024, no core coder dependency, no extension
    return w.bytes();
}

bool validInput(const AudioStreamBasicDescription& in) {
    if (in.mFormatID != kAudioFormatMPEG4AAC && in.mFormatID != kAudioFormatMPEG4AAC_HE) return false;
    // Written as a negated range so that a NaN rate, for which both comparisons are false, is
    // refused too.
    if (!(in.mSampleRate >= 1000.0 && in.mSampleRate <= 96000.0)) return false;
    return channelConfiguration(in.mChannelsPerFrame) > 0;
}

// The output sample format, or AV_SAMPLE_FMT_NONE.
AVSampleFormat outputFormat(const AudioStreamBasicDescription& out) {
    // Each test rules out a layout that push could not write: it fills one packed buffer, so
    // planar output is refused. The flag and the bit depth must agree, so a float description with
    // 16 bits ends in AV_SAMPLE_FMT_NONE.
    if (out.mFormatID != kAudioFormatLinearPCM) return AV_SAMPLE_FMT_NONE;
    if (!(out.mSampleRate >= 1000.0 && out.mSampleRate <= 384000.0)) return AV_SAMPLE_FMT_NONE;
    if (out.mChannelsPerFrame < 1 || out.mChannelsPerFrame > kMaxOutputChannels) return AV_SAMPLE_FMT_NONE;
    if (out.mFormatFlags & (kAudioFormatFlagIsNonInterleaved | kAudioFormatFlagIsBigEndian)) return AV_SAMPLE_FMT_NONE;
    if ((out.mFormatFlags & kAudioFormatFlagIsFloat) && out.mBitsPerChannel == 32) return AV_SAMPLE_FMT_FLT;
    if ((out.mFormatFlags & kAudioFormatFlagIsSignedInteger) && out.mBitsPerChannel == 16) return AV_SAMPLE_FMT_S16;
    return AV_SAMPLE_FMT_NONE;
}

} // namespace

// State of one converter. The decoder side (context, packet, frame) lasts as long as the object,
// while swr is built when the first frame arrives and rebuilt when the decoded format changes.
// target is set only while a fill runs, and held carries frames from one fill to the next.
struct OpaqueAudioConverter {
    AudioStreamBasicDescription in{};
    AudioStreamBasicDescription out{};
    AVSampleFormat outFormat = AV_SAMPLE_FMT_NONE;
    int bytesPerFrame = 0;
    AVChannelLayout outLayout{};
    AVCodecContext* context = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    SwrContext* swr = nullptr;
    AVChannelLayout swrInLayout{};
    int swrInRate = 0;
    int swrInFormat = AV_SAMPLE_FMT_NONE;
    // Converted frames not handed out yet (interleaved), from held[heldBegin].
    std::vector<uint8_t> held;
    // A byte offset, moved in whole frames; the bytes before it have been handed out already.
    size_t heldBegin = 0;
    std::vector<uint8_t> scratch;
    // Where the fill being served writes: frames go straight there while
    // they fit, the rest is held.
    uint8_t* target = nullptr;
    UInt32 targetRoom = 0; // frames
    UInt32 targetUsed = 0; // frames

    OpaqueAudioConverter() { gLiveConverters.fetch_add(1); }
    // The FFmpeg free functions accept pointers that are still null, so AudioConverterNew can
    // delete a half-built converter. Freeing the context also frees the extradata attached to it.
    ~OpaqueAudioConverter() {
        swr_free(&swr);
        av_channel_layout_uninit(&swrInLayout);
        av_channel_layout_uninit(&outLayout);
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&context);
        gLiveConverters.fetch_sub(1);
    }

    bool prepareResampler(const AVFrame* decoded);
    bool push(const AVFrame* decoded);
    size_t heldFrames() const;
    void hold(const uint8_t* data, size_t frames);
    size_t takeHeld(uint8_t* out, size_t frames);
    void returnTarget();
    OSStatus decode(const uint8_t* data, UInt32 size);
};

// Makes swr match the decoded frame. The check is against the frame and not the input description,
// because the decoder decides the real rate, layout and sample format, and these may change
// between packets.
bool OpaqueAudioConverter::prepareResampler(const AVFrame* decoded) {
    if (swr && swrInRate == decoded->sample_rate && swrInFormat == decoded->format &&
        av_channel_layout_compare(&swrInLayout, &decoded->ch_layout) == 0) {
        return true;
    }
    // The old resampler goes with any samples it still buffers. After a failure below swr stays
    // null, so the next frame tries again.
    swr_free(&swr);
    av_channel_layout_uninit(&swrInLayout);
    if (swr_alloc_set_opts2(&swr, &outLayout, outFormat, static_cast<int>(out.mSampleRate),
                            const_cast<AVChannelLayout*>(&decoded->ch_layout),
                            static_cast<AVSampleFormat>(decoded->format), decoded->sample_rate, 0, nullptr) < 0 ||
        swr_init(swr) < 0) {
        swr_free(&swr);
        return false;
    }
    av_channel_layout_copy(&swrInLayout, &decoded->ch_layout);
    swrInRate = decoded->sample_rate;
    swrInFormat = decoded->format;
    return true;
}

size_t OpaqueAudioConverter::heldFrames() const {
    return (held.size() - heldBegin) / static_cast<size_t>(bytesPerFrame);
}

void OpaqueAudioConverter::hold(const uint8_t* data, size_t frames) {
    // Drops consumed bytes once all of them have been handed out, so the append starts from an
    // empty vector.
    if (heldBegin > 0 && heldBegin == held.size()) {
        held.clear();
        heldBegin = 0;
    }
    held.insert(held.end(), data, data + frames * static_cast<size_t>(bytesPerFrame));
}

size_t OpaqueAudioConverter::takeHeld(uint8_t* out, size_t frames) {
    // Hands out at most what is there. With 1000 frames of 4 bytes held and 600 asked for, it
    // copies 2400 bytes, moves heldBegin to 2400 and leaves 400 frames.
    const size_t n = std::min(frames, heldFrames());
    const size_t bytes = n * static_cast<size_t>(bytesPerFrame);
    if (bytes > 0) std::memcpy(out, held.data() + heldBegin, bytes);
    heldBegin += bytes;
    if (heldBegin == held.size()) {
        held.clear();
        heldBegin = 0;
    }
    return n;
}

// Gives the frames written into the current target back to the front of
// what is held (a fill that ends without handing anything out).
void OpaqueAudioConverter::returnTarget() {
    const size_t bytes = static_cast<size_t>(targetUsed) * static_cast<size_t>(bytesPerFrame);
    // The insertion point is heldBegin and not the end: frames in the target were decoded before
    // those still held, so they must come out first in the next fill.
    if (bytes > 0) held.insert(held.begin() + static_cast<long>(heldBegin), target, target + bytes);
    targetUsed = 0;
}

// Converts one decoded frame and places the result after everything produced so far. If 512 frames
// of room are left and 1024 come out, 512 go to the target and 512 to held.
bool OpaqueAudioConverter::push(const AVFrame* decoded) {
    if (!prepareResampler(decoded)) return false;
    // An upper bound for the output of this call, including what the resampler has buffered, so
    // the real count may be lower.
    const int room = swr_get_out_samples(swr, decoded->nb_samples);
    if (room < 0) return false;
    auto** inputs = const_cast<const uint8_t**>(decoded->extended_data);
    const UInt32 free = targetRoom - targetUsed;
    // Writing directly needs room for the upper bound, as the real count is known only afterwards.
    // It also needs held to be empty, or this frame would overtake older ones.
    if (target && heldFrames() == 0 && static_cast<UInt32>(room) <= free) {
        // The common case: straight into the fill's buffer.
        uint8_t* out = target + static_cast<size_t>(targetUsed) * static_cast<size_t>(bytesPerFrame);
        const int produced = swr_convert(swr, &out, room, inputs, decoded->nb_samples);
        if (produced < 0) return false;
        targetUsed += static_cast<UInt32>(produced);
        return true;
    }
    // The extra byte keeps data() non-null even when room is 0.
    scratch.resize(static_cast<size_t>(room) * static_cast<size_t>(bytesPerFrame) + 1);
    uint8_t* out = scratch.data();
    const int produced = swr_convert(swr, &out, room, inputs, decoded->nb_samples);
    if (produced < 0) return false;
    size_t direct = 0;
    // Even when the bound did not fit, the start of the output may go to the target, as long as
    // nothing older is waiting in held.
    if (target && heldFrames() == 0) {
        direct = std::min(static_cast<size_t>(produced), static_cast<size_t>(free));
        std::memcpy(target + static_cast<size_t>(targetUsed) * static_cast<size_t>(bytesPerFrame), out,
                    direct * static_cast<size_t>(bytesPerFrame));
        targetUsed += static_cast<UInt32>(direct);
    }
    hold(out + direct * static_cast<size_t>(bytesPerFrame), static_cast<size_t>(produced) - direct);
    return true;
}

// Decodes one packet and pushes every frame the decoder gives for it. The bytes are copied into a
// packet of its own, since av_new_packet adds the padding that libavcodec's readers need after the
// data.
OSStatus OpaqueAudioConverter::decode(const uint8_t* data, UInt32 size) {
    av_packet_unref(packet);
    if (av_new_packet(packet, static_cast<int>(size)) < 0) return kAudio_ParamError;
    std::memcpy(packet->data, data, size);
    if (avcodec_send_packet(context, packet) < 0) return kAudioConverterErr_InvalidInputData;
    // The loop ends when the decoder has no further frame, normally because it wants more input. A
    // packet may yield no frame at all, and the fill then simply asks for the next one.
    while (avcodec_receive_frame(context, frame) == 0) {
        const bool pushed = push(frame);
        av_frame_unref(frame);
        if (!pushed) return kAudioConverterErr_InvalidInputData;
    }
    return noErr;
}

// Validates before allocating anything, so a refused description leaves nothing to free. The out
// pointer is cleared first and set only once the decoder is open.
OSStatus AudioConverterNew(const AudioStreamBasicDescription* inSourceFormat,
                           const AudioStreamBasicDescription* inDestinationFormat, AudioConverterRef* outAudioConverter) {
    if (!outAudioConverter) return kAudioConverterErr_BadArgument;
    *outAudioConverter = nullptr;
    if (!inSourceFormat || !inDestinationFormat) return kAudioConverterErr_BadArgument;
    if (!validInput(*inSourceFormat)) return kAudioConverterErr_FormatNotSupported;
    const AVSampleFormat format = outputFormat(*inDestinationFormat);
    if (format == AV_SAMPLE_FMT_NONE) return kAudioConverterErr_FormatNotSupported;
    const AVCodec* decoder = avcodec_find_decoder_by_name("aac");
    if (!decoder) return kAudioConverterErr_FormatNotSupported;

    auto* converter = new (std::nothrow) OpaqueAudioConverter();
    if (!converter) return kAudio_ParamError;
    converter->in = *inSourceFormat;
    converter->out = *inDestinationFormat;
    converter->outFormat = format;
    converter->bytesPerFrame = av_get_bytes_per_sample(format) * static_cast<int>(inDestinationFormat->mChannelsPerFrame);
    av_channel_layout_default(&converter->outLayout, static_cast<int>(inDestinationFormat->mChannelsPerFrame));
    converter->context = avcodec_alloc_context3(decoder);
    converter->packet = av_packet_alloc();
    converter->frame = av_frame_alloc();
    const std::vector<uint8_t> config = audioSpecificConfig(*inSourceFormat);
    // Zeroed and longer than the configuration, because libavcodec may read past the end of
    // extradata by up to the padding size.
    auto* extradata = static_cast<uint8_t*>(av_mallocz(config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!converter->context || !converter->packet || !converter->frame || !extradata) {
        // Until it is attached to the context the extradata has no other owner, so this path frees
        // it separately; later failures leave it to the destructor.
        av_free(extradata);
        delete converter;
        return kAudio_ParamError;
    }
    std::memcpy(extradata, config.data(), config.size());
    converter->context->extradata = extradata;
    converter->context->extradata_size = static_cast<int>(config.size());
    converter->context->sample_rate = static_cast<int>(inSourceFormat->mSampleRate);
    if (avcodec_open2(converter->context, decoder, nullptr) < 0) {
        delete converter;
        return kAudioConverterErr_FormatNotSupported;
    }
    *outAudioConverter = converter;
    return noErr;
}

OSStatus AudioConverterDispose(AudioConverterRef inAudioConverter) {
    if (!inAudioConverter) return kAudioConverterErr_BadArgument;
    delete inAudioConverter;
    return noErr;
}

OSStatus AudioConverterReset(AudioConverterRef inAudioConverter) {
    if (!inAudioConverter) return kAudioConverterErr_BadArgument;
    avcodec_flush_buffers(inAudioConverter->context);
    // With swr null the next frame builds a new resampler, so no samples from before the reset
    // leak into the output.
    swr_free(&inAudioConverter->swr);
    inAudioConverter->held.clear();
    inAudioConverter->heldBegin = 0;
    return noErr;
}

OSStatus AudioConverterFillComplexBuffer(AudioConverterRef inAudioConverter,
                                         AudioConverterComplexInputDataProc inInputDataProc, void* inInputDataProcUserData,
                                         UInt32* ioOutputDataPacketSize, AudioBufferList* outOutputData,
                                         AudioStreamPacketDescription*) {
    if (!inAudioConverter || !inInputDataProc || !ioOutputDataPacketSize || !outOutputData ||
        outOutputData->mNumberBuffers < 1 || !outOutputData->mBuffers[0].mData) {
        return kAudioConverterErr_BadArgument;
    }
    OpaqueAudioConverter& c = *inAudioConverter;
    const UInt32 wanted = *ioOutputDataPacketSize;
    // Multiplied in 64 bits, so a huge frame count cannot wrap around and pass the size check.
    const uint64_t bytes = static_cast<uint64_t>(wanted) * static_cast<uint64_t>(c.bytesPerFrame);
    if (bytes > outOutputData->mBuffers[0].mDataByteSize) return kAudioConverterErr_BadArgument;
    *ioOutputDataPacketSize = 0;

    auto* out = static_cast<uint8_t*>(outOutputData->mBuffers[0].mData);
    c.target = out;
    c.targetRoom = wanted;
    // Older frames go out first. If they already fill the request, the loop below does not run and
    // the callback is not called.
    c.targetUsed = static_cast<UInt32>(c.takeHeld(out, wanted));
    // Every exit after this point goes through finish, which settles the frames in the target and
    // clears it, so no pointer into the caller's buffer outlives the call.
    auto finish = [&](OSStatus status) {
        if (status != noErr) {
            // Nothing handed out: what was decoded stays for the next fill.
            c.returnTarget();
        } else {
            outOutputData->mBuffers[0].mDataByteSize = c.targetUsed * static_cast<UInt32>(c.bytesPerFrame);
            *ioOutputDataPacketSize = c.targetUsed;
        }
        c.target = nullptr;
        c.targetRoom = 0;
        c.targetUsed = 0;
        return status;
    };
    // A request for 0 frames succeeds at once with 0. Frames beyond wanted from the last packet
    // are already in held when the loop ends.
    while (c.targetUsed < wanted) {
        UInt32 packets = 1;
        AudioBufferList input{};
        input.mNumberBuffers = 1;
        input.mBuffers[0] = AudioBuffer{c.in.mChannelsPerFrame, 0, nullptr};
        AudioStreamPacketDescription* description = nullptr;
        const OSStatus status = inInputDataProc(inAudioConverter, &packets, &input, &description, inInputDataProcUserData);
        const AudioBuffer& given = input.mBuffers[0];
        // A status wins over any packet given with it. No packet with noErr is a normal end: the
        // fill succeeds with fewer frames than wanted, possibly 0.
        if (status != noErr || packets == 0 || !given.mData || given.mDataByteSize == 0) {
            if (status != noErr) return finish(status);
            break; // no more input: hand out what there is
        }
        const OSStatus decoded = c.decode(static_cast<const uint8_t*>(given.mData), given.mDataByteSize);
        if (decoded != noErr) return finish(decoded);
    }
    return finish(noErr);
}

namespace detail {
int liveConverterCount() { return gLiveConverters.load(); }
} // namespace detail

} // namespace audiotoolbox
} // namespace zvplatform
