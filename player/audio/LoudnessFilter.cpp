/*
 * Runs one processor from the host's factory over float planar audio. The constructor copies the
 * source's options into a parameter block, has the factory make the processor and, for the metric
 * type, registers a result callback. After that write() describes an audio buffer by its plane
 * pointers, brings a type 5 processor up to date and lets the processor change the samples in
 * place. Results travel the other way, from the processor's thread through onResult() to the
 * host's function. The processor is given addresses of members of the filter, so it has to be
 * destroyed before they are.
 */
#include "player/audio/LoudnessFilter.h"

#include <cstring>

#include "core/utils/AVLogger.h"
#include "core/yqbkit/RefPtr.h"
#include "core/zvm/AVConfig.h"
#include "core/zvm/AVControlBuffer.h"
#include "core/zvm/AVOsWrapper.h"
#include "core/zvm/Strong.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

// The block's layout is the factory's interface.
static_assert(sizeof(LoudnessParams) == 160, "the parameter block is 160 bytes");
// Offsets follow the order of declaration, not the option numbers: 37023 sits at 28, right after
// 37007. The thirty four-byte fields end at 120, and five pointers of 8 bytes bring the block to
// 160, so this layout holds for 64-bit pointers only.
static_assert(offsetof(LoudnessParams, targetLoudness) == 0, "parameter block layout");
static_assert(offsetof(LoudnessParams, peak) == 8, "parameter block layout");
static_assert(offsetof(LoudnessParams, value37004) == 12, "parameter block layout");
static_assert(offsetof(LoudnessParams, value37023) == 28, "parameter block layout");
static_assert(offsetof(LoudnessParams, value37022) == 56, "parameter block layout");
static_assert(offsetof(LoudnessParams, value1163) == 60, "parameter block layout");
static_assert(offsetof(LoudnessParams, value1170) == 88, "parameter block layout");
static_assert(offsetof(LoudnessParams, volume) == 92, "parameter block layout");
static_assert(offsetof(LoudnessParams, volumeInfoVersion) == 96, "parameter block layout");
static_assert(offsetof(LoudnessParams, value1165) == 116, "parameter block layout");
static_assert(offsetof(LoudnessParams, text30004) == 120, "parameter block layout");
static_assert(offsetof(LoudnessParams, text30008) == 152, "parameter block layout");
// 2 * 4 + 8 * 8 = 72, with no padding before the pointers.
static_assert(sizeof(LoudnessFrame) == 72, "the frame record is two ints and eight planes");

namespace {

constexpr const char* kTag = "didi";
constexpr const char* kFile = "LoudnessFilter.cpp";

#define LF_LOG(level, ...) av_logger_cprintf(level, kTag, this, kFile, __func__, __LINE__, __VA_ARGS__)

// A tag, not a byte count: write() takes a buffer only when getSize() equals it.
constexpr unsigned long kAudioFrameMark = 0x1FFFFFF3;
// Has to match the length of LoudnessFrame::planes.
constexpr int kMaxPlanes = 8;
// The same id that processorId() gives for key 1174.
constexpr int kCallbackId = 14;

} // namespace

// The one virtual of the class that is not pure, so its definition here gives the class its
// destructor body for derived factories.
LoudnessFactory::~LoudnessFactory() = default;

std::atomic<LoudnessFactory*> LoudnessRegistry::sFactory{nullptr};

Light<LoudnessFilter> LoudnessRegistry::createLoudness(LoudnessFactory::Type type, AVSource* source,
                                                       int effectType) {
    // The constructor loads the factory again. Should it be gone by then, the caller gets a filter
    // without a processor instead of a null handle.
    if (type == LoudnessFactory::kNone || sFactory.load(std::memory_order_acquire) == nullptr) {
        return Light<LoudnessFilter>();
    }
    return Light<LoudnessFilter>::makeNew(type, source, effectType);
}

// Unlisted keys give -1, and the setters still pass that on; 37001, for example, reaches the
// processor as id -1.
int LoudnessFilter::processorId(int key) {
    switch (valueKey(key)) {
    case 65: return 1;
    case 54: return 2;
    case 25104: return 6;
    case 25290: return 7;
    case 1177: return 8;
    case 1169: return 9;
    case 1170: return 10;
    case 1171: return 11;
    case 1175: return 12;
    case 1176: return 13;
    case 1174: return 14;
    default: return -1;
    }
}

LoudnessFilter::LoudnessFilter(LoudnessFactory::Type type, AVSource* source, int effectType)
    : AVFilter(-1, -1, 0), mSource(source), mType(type) {
    if (mSource) {
        yqbkit::RefDyn<AVConfig> config;
        if (mSource->getRefDyn(179, config) == 0) mConfig = config.toRefPtr();
    }
    // Comes after mConfig is set, which it reads, and before create(), which receives the block.
    fillParams(effectType);
    // Kept so that the destructor returns the processor to its maker even if the registry holds
    // another factory by then.
    mFactory = LoudnessRegistry::sFactory.load(std::memory_order_acquire);
    LF_LOG(AV_LOG_LEVEL_WARN, "sFactory:%p ", static_cast<void*>(mFactory));
    if (mFactory) mProcessor = mFactory->create(type, &mParams, effectType);
    if (!mProcessor) {
        LF_LOG(AV_LOG_LEVEL_WARN, "create failed!!!!");
        return;
    }
    if (type == LoudnessFactory::kMetric && mProcessor->setCallback) {
        mCallback.owner = this;
        mCallback.result = &LoudnessFilter::onResult;
        // Read before the callback is registered, because a result may arrive on the processor's
        // thread at once and deliverResult() drops it while this is null.
        if (mSource) mMetricCallback = reinterpret_cast<AudioMetricBufferFunction>(mSource->getPtrValue(1174));
        mProcessor->setCallback(mProcessor->context, kCallbackId, &mCallback);
    }
}

LoudnessFilter::~LoudnessFilter() {
    // Done in the body, while the parameters, texts and callback record that the processor was
    // given still exist.
    if (mProcessor && mFactory) mFactory->destroy(&mProcessor);
    mProcessor = nullptr;
}

float LoudnessFilter::optionFloat(int key, float defaultValue) const {
    float value = defaultValue;
    if (!mSource || mSource->getValue(key, &value, sizeof(value)) != 0) return defaultValue;
    return value;
}

// Copies the text into storage and returns a pointer into it, valid until storage changes. A
// missing and an empty text both give null.
const char* LoudnessFilter::optionText(int key, std::string& storage) const {
    storage.clear();
    if (mSource) {
        const yqbkit::String text = mSource->getString(key);
        if (text.c_str()) storage.assign(text.c_str());
    }
    return storage.empty() ? nullptr : storage.c_str();
}

// Unset options keep the field's initial value, since that is passed as the default: without
// option 37005 the block holds -18. The effect type has no influence here.
void LoudnessFilter::fillParams(int) {
    LoudnessParams& p = mParams;
    p.targetLoudness = optionFloat(37001, 0.0f);
    p.measuredLoudness = optionFloat(37002, 0.0f);
    p.peak = optionFloat(37003, 0.0f);
    if (mType == LoudnessFactory::kNormalizer) {
        p.value37004 = optionFloat(37004, p.value37004);
        p.value37005 = optionFloat(37005, p.value37005);
        p.value37006 = optionFloat(37006, p.value37006);
        p.value37007 = optionFloat(37007, p.value37007);
        p.value37023 = optionFloat(37023, p.value37023);
        p.value37016 = optionFloat(37016, p.value37016);
        p.value37017 = optionFloat(37017, p.value37017);
        p.value37018 = optionFloat(37018, p.value37018);
        p.value37019 = optionFloat(37019, p.value37019);
        p.value37020 = optionFloat(37020, p.value37020);
        p.value37021 = optionFloat(37021, p.value37021);
        p.value37022 = optionFloat(37022, p.value37022);
    }
    const bool metric = mType == LoudnessFactory::kMetric;
    if (metric) {
        p.value1163 = optionFloat(1163, p.value1163);
        p.value1164 = optionFloat(1164, p.value1164);
        p.value1166 = optionFloat(1166, p.value1166);
        p.value1167 = optionFloat(1167, p.value1167);
        p.value1168 = optionFloat(1168, p.value1168);
        p.value1171 = optionFloat(1171, p.value1171);
        p.value1169 = optionFloat(1169, p.value1169);
        p.value1170 = optionFloat(1170, p.value1170);
    }
    if (mSource) {
        // The option is an integer in thousandths: 1500 becomes 1.5.
        p.volume = static_cast<float>(mSource->getIntValue(10000, 0)) / 1000.0f;
        p.volumeInfoVersion = mSource->getIntValue(25025, -1);
        p.value25026 = mSource->getIntValue(25026, -1);
        if (metric) p.value1165 = mSource->getIntValue(1165, 0);
    }
    if (metric && mConfig) {
        p.config42732 = mConfig->getIntValue(42732, 10);
        p.config42733 = mConfig->getIntValue(42733, 0);
        p.config42734 = mConfig->getIntValue(42734, 0);
    }
    // Each text has its own slot in mTexts, so reading one does not invalidate the pointer of
    // another.
    p.text30004 = optionText(30004, mTexts[0]);
    p.text30005 = optionText(30005, mTexts[1]);
    p.text30006 = optionText(30006, mTexts[2]);
    if (metric) {
        p.text30007 = optionText(30007, mTexts[3]);
        p.text30008 = optionText(30008, mTexts[4]);
    }
}

int LoudnessFilter::setIntValue(int key, int value) {
    if (!mProcessor || !mProcessor->setInt) return 0;
    return mProcessor->setInt(mProcessor->context, processorId(key), value);
}

int LoudnessFilter::setValue(int key, const void* data, unsigned long size) {
    if (!mProcessor || !mProcessor->setValue) return 0;
    return mProcessor->setValue(mProcessor->context, processorId(key), data, size);
}

int LoudnessFilter::getStrong(int key, Strong<BaseRef>& out) const {
    if (!mProcessor || !mProcessor->getString) return 0;
    // The text belongs to this call and was made with array new, hence the array delete below. On
    // null, out stays as it was.
    char* text = mProcessor->getString(mProcessor->context, processorId(key));
    if (text) {
        out.reset(Strong<RefStr>(new RefStr(text)));
        delete[] text;
    }
    return 0;
}

void LoudnessFilter::followTarget() {
    if (mType != LoudnessFactory::kTargetFollower || !mSource) return;
    const int rate = mSource->getIntValue(65, 0);
    const int channels = mSource->getIntValue(54, 0);
    // The last values start at 0, so the first frame of a source with a known format sends both.
    // Later frames send them again only when one differs.
    if (rate != mLastRate || channels != mLastChannels) {
        setIntValue(65, rate);
        setIntValue(54, channels);
        mLastRate = rate;
        mLastChannels = channels;
    }
    const float target = optionFloat(37001, 0.0f);
    if (target != static_cast<float>(mLastTarget)) {
        mLastTarget = static_cast<int32_t>(target);
        // Both go through the id table, which names neither: they arrive
        // as id -1, the target truncated to an int.
        setValue(37001, &mLastTarget, sizeof(mLastTarget));
        // Sent together with a new target; a change of 37002 alone does not trigger this.
        const float measured = optionFloat(37002, 0.0f);
        setValue(37002, &measured, sizeof(measured));
    }
}

int LoudnessFilter::write(AVBuffer* buffer) {
    if (!mProcessor || !buffer || buffer->bufType() != kBufferAudio || buffer->getSize() != kAudioFrameMark ||
        !buffer->getData()) {
        return 0;
    }
    const int channels = buffer->getIntValue(54, 0);
    // A ninth plane would not fit the frame record, so the audio passes on unprocessed.
    if (channels > kMaxPlanes) {
        LF_LOG(AV_LOG_LEVEL_WARN, "channel is wrong, %d skip process", channels);
        return 0;
    }
    mFrame.channels = channels;
    mFrame.samples = buffer->getIntValue(53, 0);
    // The record is reused from call to call, so unused planes are cleared, or pointers of an
    // earlier buffer would remain. With two channels, keys 266 and 267 fill planes 0 and 1, and 2
    // to 7 become null.
    for (int i = 0; i < kMaxPlanes; ++i) {
        mFrame.planes[i] = i < channels ? reinterpret_cast<float*>(buffer->getPtrValue(266 + i)) : nullptr;
    }
    // Before process(), so that the processor knows a new rate or channel count when it meets the
    // samples.
    followTarget();
    if (mProcessor->process) mProcessor->process(mProcessor->context, &mFrame);
    return 0;
}

void LoudnessFilter::onResult(void* owner, const char* text, bool flag) {
    if (owner) static_cast<LoudnessFilter*>(owner)->deliverResult(text, flag);
}

// Runs on the processor's thread. The result is dropped when there is no host function, source,
// text or wrapper object.
void LoudnessFilter::deliverResult(const char* text, bool flag) {
    if (!mMetricCallback || !mSource || !text) return;
    yqbkit::RefDyn<AVOsWrapper> held;
    if (mSource->getRefDyn(178, held) != 0 || !held) return;
    yqbkit::RefPtr<AVOsWrapper> wrapper = held.toRefPtr();
    auto* buffer = new AVCtlPack0(kCtlLoudnessResult);
    // The length leaves out the terminating zero, so the receiver has to go by the size.
    const size_t length = std::strlen(text);
    buffer->fill(reinterpret_cast<const unsigned char*>(text), static_cast<int>(length), 1);
    mMetricCallback(wrapper, buffer, flag); // the buffer is the callee's
}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
