#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/zvm/AVFilter.h"
#include "core/zvm/AVHostCallbacks.h"
#include "core/zvm/Light.h"

namespace com {
namespace xq {
namespace zvm {

class AVConfig;

namespace player {

// ---- what a loudness factory and its processors offer ----

// One float planar frame, processed in place.
struct LoudnessFrame {
    int32_t channels;
    int32_t samples;
    float* planes[8]; // the first `channels` set, the rest null
};

// Handed to a metric processor (id 14): it calls result(owner, text, flag)
// with each metric result, on a thread of its own.
struct LoudnessCallback {
    void* owner;
    void (*result)(void* owner, const char* text, bool flag);
};

// A processor the factory made: an opaque context and optional functions
// (null: the processor lacks it). getString's text is allocated with array
// new and freed by the caller with array delete.
struct LoudnessProcessor {
    void* context;
    void (*process)(void* context, LoudnessFrame* frame);
    int (*setInt)(void* context, int id, int value);
    int (*setValue)(void* context, int id, const void* data, size_t length);
    void (*setCallback)(void* context, int id, LoudnessCallback* callback);
    char* (*getString)(void* context, int id);
};

// The parameters a processor is made with (160 bytes; texts point into
// strings the filter owns for its life).
struct LoudnessParams {
    float targetLoudness = 0.0f;   // option 37001
    float measuredLoudness = 0.0f; // 37002
    float peak = 0.0f;             // 37003
    // Loudness normalisation (factory type 2) only.
    float value37004 = 0.0f;
    float value37005 = -18.0f;
    float value37006 = 8.0f;
    float value37007 = 0.007f;
    float value37023 = 10.0f;
    float value37016 = 200.0f;
    float value37017 = 3.0f;
    float value37018 = 0.0f;
    float value37019 = 0.0f;
    float value37020 = 0.0f;
    float value37021 = 0.0f;
    float value37022 = 0.0f;
    // Metrics (factory type 4) only.
    float value1163 = 0.67f;
    float value1164 = 2.5f;
    float value1166 = 0.5f;
    float value1167 = 1.0f;
    float value1168 = 32.0f;
    float value1171 = 0.0f;
    float value1169 = 0.0f;
    float value1170 = 0.0f;
    float volume = 0.0f;               // int option 10000 / 1000
    int32_t volumeInfoVersion = -1;    // option 25025
    int32_t value25026 = -1;           // option 25026
    int32_t config42732 = 10;          // metrics only
    int32_t config42733 = 0;           // metrics only
    int32_t config42734 = 0;           // metrics only
    int32_t value1165 = 0;             // metrics only
    const char* text30004 = nullptr;
    const char* text30005 = nullptr;
    const char* text30006 = nullptr;
    const char* text30007 = nullptr; // metrics only
    const char* text30008 = nullptr; // metrics only
};

// The host's loudness factory (outside this system; none is installed here).
class LoudnessFactory {
public:
    enum Type : int {
        kNone = 0,
        kCompressor = 1,
        kNormalizer = 2,   // extra loudness parameters
        kPreprocess = 3,
        kMetric = 4,       // extra metric parameters and a result callback
        kTargetFollower = 5, // follows changes of the target loudness
    };

    virtual ~LoudnessFactory();
    // A processor, or null on failure.
    virtual LoudnessProcessor* create(Type type, const LoudnessParams* params, int effectType) = 0;
    virtual void destroy(LoudnessProcessor** processor) = 0;
};

// A module around one processor of the loudness factory: it gathers the
// processor's parameters from its source's options, feeds it every float
// planar frame in place, forwards option changes and turns metric results
// into control buffers of code 71 for the host's metric callback (pointer
// option 1174). With no processor it is inert: every operation answers 0.
//
// Option keys reach the processor by id: 65 -> 1, 54 -> 2, 25104 -> 6, 25290
// -> 7, 1177 -> 8, 1169..1171 -> 9..11, 1175 -> 12, 1176 -> 13, 1174 -> 14,
// any other key -1.
//
// Threads: the audio graph's thread, except metric results, which arrive on
// the processor's thread and are forwarded at once. Ownership: counted by
// the media core; the processor lives as long as the filter and goes back to
// the factory that made it.
class LoudnessFilter : public AVFilter {
public:
    LoudnessFilter(LoudnessFactory::Type type, AVSource* source, int effectType);
    ~LoudnessFilter() override;

    int setValue(int key, const void* data, unsigned long size) override;
    int setIntValue(int key, int value) override;
    // Key's text from the processor as a RefStr in out; 0 in every case.
    int getStrong(int key, Strong<BaseRef>& out) const override;
    // Processes an audio frame buffer (the frame mark) in place; anything
    // else is ignored. 0; the buffer stays the caller's.
    int write(AVBuffer* buffer) override;

    // The processor id of an option key.
    static int processorId(int key);

    bool hasProcessor() const { return mProcessor != nullptr; }
    LoudnessFactory::Type factoryType() const { return mType; }
    const LoudnessParams& params() const { return mParams; }

private:
    static void onResult(void* owner, const char* text, bool flag);
    void fillParams(int effectType);
    float optionFloat(int key, float defaultValue) const;
    const char* optionText(int key, std::string& storage) const;
    void followTarget();
    void deliverResult(const char* text, bool flag);

    AVSource* const mSource; // the audio graph, not owned
    yqbkit::RefPtr<AVConfig> mConfig;
    const LoudnessFactory::Type mType;
    LoudnessFactory* mFactory = nullptr; // the one that made the processor
    LoudnessProcessor* mProcessor = nullptr;
    LoudnessParams mParams;
    std::string mTexts[5];
    LoudnessFrame mFrame{};
    LoudnessCallback mCallback{};
    AudioMetricBufferFunction mMetricCallback = nullptr;
    int32_t mLastRate = 0;
    int32_t mLastChannels = 0;
    int32_t mLastTarget = 0;
};

// Where a host installs its loudness factory. Empty at start; this system
// installs none, so no loudness filter is made unless a host (or a test)
// stores one.
class LoudnessRegistry {
public:
    static std::atomic<LoudnessFactory*> sFactory;

    // A filter of that type, or null for type 0 or without a factory.
    static Light<LoudnessFilter> createLoudness(LoudnessFactory::Type type, AVSource* source, int effectType);
};

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
