/*
 * Stands in for a loudness backend so that tests can see what a filter sends and control what it
 * gets back. The factory hands out the address of the function table inside a new processor, and
 * the table's context points back at that processor, which is how the static functions and
 * destroy() find their object. Installing a factory in the registry makes filters draw on it, and
 * the guard takes it out again at scope end. The mutex covers creation, destruction and the two
 * lookups, while tests read the recorded fields directly.
 */
#pragma once

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "player/audio/LoudnessFilter.h"

// A loudness factory for tests: it records what it is asked and makes
// processors that record what they are given and scale every sample by
// their gain.
namespace zvtest {

// A setInt record leaves data empty and a setValue record leaves value at 0.
struct ProcessorCall {
    int id;
    int value;             // setInt
    std::vector<char> data; // setValue
};

struct FakeLoudnessProcessor {
    // Callers hold a pointer to this member, so the object must stay at one address for its whole
    // life; a copy's context would still lead to the original.
    com::xq::zvm::player::LoudnessProcessor table{};
    int factoryType = 0;
    int effectType = 0;
    float gain = 1.0f;
    int processed = 0;
    int lastChannels = -1;
    int lastSamples = -1;
    std::vector<float*> lastPlanes;
    std::vector<ProcessorCall> ints;
    std::vector<ProcessorCall> values;
    std::vector<int> stringIds;
    std::string text; // answered by getString when not empty
    com::xq::zvm::player::LoudnessCallback* callback = nullptr;
    int callbackId = -1;

    static void process(void* context, com::xq::zvm::player::LoudnessFrame* frame) {
        auto* self = static_cast<FakeLoudnessProcessor*>(context);
        ++self->processed;
        self->lastChannels = frame->channels;
        self->lastSamples = frame->samples;
        // Reads eight plane pointers whatever the channel count, so the frame has to carry at
        // least eight entries. A test can then check that the unused ones are null.
        self->lastPlanes.assign(frame->planes, frame->planes + 8);
        for (int c = 0; c < frame->channels && c < 8; ++c) {
            if (!frame->planes[c]) continue;
            for (int i = 0; i < frame->samples; ++i) frame->planes[c][i] *= self->gain;
        }
    }
    static int setInt(void* context, int id, int value) {
        static_cast<FakeLoudnessProcessor*>(context)->ints.push_back({id, value, {}});
        return 0;
    }
    static int setValue(void* context, int id, const void* data, size_t length) {
        const char* bytes = static_cast<const char*>(data);
        // The bytes are copied, since the caller's data may be a local variable that is gone when
        // the test looks.
        static_cast<FakeLoudnessProcessor*>(context)->values.push_back({id, 0, {bytes, bytes + length}});
        return 0;
    }
    static void setCallback(void* context, int id, com::xq::zvm::player::LoudnessCallback* callback) {
        auto* self = static_cast<FakeLoudnessProcessor*>(context);
        self->callbackId = id;
        self->callback = callback;
    }
    // The text is copied with its terminator into a new[] array that passes to the caller; nothing
    // here keeps a pointer to it.
    static char* getString(void* context, int id) {
        auto* self = static_cast<FakeLoudnessProcessor*>(context);
        self->stringIds.push_back(id);
        if (self->text.empty()) return nullptr;
        char* out = new char[self->text.size() + 1];
        std::memcpy(out, self->text.c_str(), self->text.size() + 1);
        return out;
    }
};

class FakeLoudnessFactory : public com::xq::zvm::player::LoudnessFactory {
public:
    ~FakeLoudnessFactory() override {
        // Frees what was not given back, so a filter with a processor must not outlive its
        // factory.
        for (FakeLoudnessProcessor* p : live) delete p;
    }

    com::xq::zvm::player::LoudnessProcessor* create(Type type, const com::xq::zvm::player::LoudnessParams* params,
                                                    int effectType) override {
        std::lock_guard<std::mutex> lock(mutex);
        created.push_back(type);
        // Recorded before the refusal check, so a refused request still shows in created,
        // lastParams and lastTexts.
        lastParams = *params;
        lastTexts.assign({text(params->text30004), text(params->text30005), text(params->text30006),
                          text(params->text30007), text(params->text30008)});
        if (refuse) return nullptr;
        auto* p = new FakeLoudnessProcessor();
        p->table.context = p;
        p->table.process = &FakeLoudnessProcessor::process;
        // Without setters these four entries stay null from the table's initialisation; process is
        // set either way.
        if (withSetters) {
            p->table.setInt = &FakeLoudnessProcessor::setInt;
            p->table.setValue = &FakeLoudnessProcessor::setValue;
            p->table.getString = &FakeLoudnessProcessor::getString;
            p->table.setCallback = &FakeLoudnessProcessor::setCallback;
        }
        p->factoryType = type;
        p->effectType = effectType;
        p->gain = gain;
        live.push_back(p);
        return &p->table;
    }

    void destroy(com::xq::zvm::player::LoudnessProcessor** processor) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (!processor || !*processor) return;
        auto* p = static_cast<FakeLoudnessProcessor*>((*processor)->context);
        // The entry leaves the list before the delete, or the factory's destructor would free it a
        // second time.
        for (auto it = live.begin(); it != live.end(); ++it) {
            if (*it == p) {
                live.erase(it);
                break;
            }
        }
        delete p;
        *processor = nullptr;
        ++destroyed;
    }

    // The processor made last (null when none is alive).
    FakeLoudnessProcessor* last() {
        std::lock_guard<std::mutex> lock(mutex);
        return live.empty() ? nullptr : live.back();
    }
    // The live processor made for an effect type (null when none).
    FakeLoudnessProcessor* forEffect(int effectType) {
        std::lock_guard<std::mutex> lock(mutex);
        // Searches from the newest, so of two processors with the same effect type the later one
        // is found.
        for (auto it = live.rbegin(); it != live.rend(); ++it) {
            if ((*it)->effectType == effectType) return *it;
        }
        return nullptr;
    }

    static std::string text(const char* t) { return t ? std::string(t) : std::string("<null>"); }

    std::mutex mutex;
    std::vector<int> created;
    com::xq::zvm::player::LoudnessParams lastParams;
    std::vector<std::string> lastTexts;
    std::vector<FakeLoudnessProcessor*> live;
    int destroyed = 0;
    // These three are read during create(), so they must be set before the filter is made; later
    // changes do not reach existing processors.
    bool refuse = false;
    bool withSetters = true;
    float gain = 1.0f;
};

// Installs a factory into the registry for the scope.
class InstalledLoudnessFactory {
public:
    explicit InstalledLoudnessFactory(com::xq::zvm::player::LoudnessFactory* factory) {
        com::xq::zvm::player::LoudnessRegistry::sFactory.store(factory);
    }
    // Stores null, not the factory that was there before, so guards are used one after another and
    // not nested.
    ~InstalledLoudnessFactory() { com::xq::zvm::player::LoudnessRegistry::sFactory.store(nullptr); }
    InstalledLoudnessFactory(const InstalledLoudnessFactory&) = delete;
    InstalledLoudnessFactory& operator=(const InstalledLoudnessFactory&) = delete;
};

}  // namespace zvtest
