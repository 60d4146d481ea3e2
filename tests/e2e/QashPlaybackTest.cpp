// A qash manifest played by the engine: the ladder from the loopback
// server, switched at segment boundaries by a scripted bitrate strategy and
// the player's context service, every frame compared with FFmpeg's decode of
// the rendition current at its time and the sound with the current audio
// rendition's decode.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <json/json.h>

#include "PlaybackHarness.h"
#include "core/zvm/AVConfig.h"
#include "core/zvm/AVOsWrapper.h"
#include "loader/AVMDLDataLoader.h"
#include "loader/AVMDLManagerV2.h"
#include "player/AVAbrTables.h"
#include "player/AVPlayerHolder.h"
#include "player/DADuvuda.h"
#include "player/IPlayer.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/TestMedia.h"
#include "tests/support/qash_ladder/QashLadder.h"
#include "zvvideoengine/ZVMediaPlayer.h"
#include "zvvideoengine/ZVVideoEngine.h"

namespace {

using namespace std::chrono_literals;
using ondrix::zvvideoengine::ZVVideoEngine;
using zve2e::AudioCapture;
using zve2e::FrameSink;
using zve2e::Listener;

constexpr auto kPlayTimeout = 180s;
constexpr int kSegmentMs = 2000;
constexpr int kFrameMs = 40;

// The bitrate strategy the player asks at every video segment boundary:
// answers in order, then "no change".
class ScriptedStrategy : public com::xq::zvm::player::AbrStrategy {
public:
    void probeBitrateByJsonParams(const Json::Value& in, Json::Value& out) override {
        std::lock_guard<std::mutex> lock(mMutex);
        asked.push_back(in);
        out["bitrate"] = asked.size() <= answers.size() ? answers[asked.size() - 1] : -1;
    }
    void reset(std::vector<int> script) {
        std::lock_guard<std::mutex> lock(mMutex);
        answers = std::move(script);
        asked.clear();
    }
    std::vector<Json::Value> questions() {
        std::lock_guard<std::mutex> lock(mMutex);
        return asked;
    }

private:
    std::vector<int> answers;
    std::vector<Json::Value> asked;
    std::mutex mMutex;
};

// The outside module's context service (query 8001), registered once for
// the process: moves a representation to another at a segment, by the
// asking info id and the segment index entered. Its value query knows
// nothing (-1).
class ScriptedContext : public ondrix::zvplayer::ISCContext {
public:
    int64_t queryValue(const char*, int, int64_t) override { return -1; }
    void* queryContext(ondrix::zvplayer::IPlayer*, ondrix::zvplayer::ContextInfoKey key, void* p) override {
        if (key != 8001 || p == nullptr) return nullptr;
        const auto* q = static_cast<const Json::Value*>(p);
        const int id = q->get("infoId", -1).asInt();
        const int segment = q->get("segmentIndex", -1).asInt();
        std::lock_guard<std::mutex> lock(mMutex);
        const auto it = mMoves.find({id, segment});
        if (it == mMoves.end()) return nullptr;
        auto* answer = new Json::Value(Json::objectValue);
        (*answer)["infoId"] = it->second;
        (*answer)["segmentIndex"] = segment;
        return answer;
    }
    // (info id, segment) -> info id.
    void reset(std::map<std::pair<int, int>, int> moves) {
        std::lock_guard<std::mutex> lock(mMutex);
        mMoves = std::move(moves);
    }
    static ScriptedContext& get() {
        static ScriptedContext context;
        static const bool registered = [] {
            com::xq::zvm::player::AVPlayerHolder holder(nullptr);
            ondrix::zvplayer::ISCContext* object = &context;
            return holder.setValue(4002, object, sizeof(object)) == 0;
        }();
        EXPECT_TRUE(registered) << "another context service was registered first";
        return context;
    }

private:
    std::map<std::pair<int, int>, int> mMoves;
    std::mutex mMutex;
};

ScriptedStrategy gStrategy;
bool gSingleThread = false;
int gStartVideoBitrate = 0;
// The strategy the next player gets; the player last made.
com::xq::zvm::player::AbrStrategy* gActiveStrategy = &gStrategy;
std::atomic<com::xq::zvm::player::DADuvuda*> gPlayer{nullptr};

// A host's bandwidth strategy: at each probe, the highest video rendition
// whose bitrate is below half the player's measured download speed, the
// lowest when none is; without a measurement (0) the current one stays.
class MeasuredStrategy : public com::xq::zvm::player::AbrStrategy {
public:
    struct Probe {
        int current;   // the demuxer's current bitrate
        int64_t speed; // bytes per second
        int answer;    // -1: keep
    };
    explicit MeasuredStrategy(std::vector<int> videoBitrates) : mLadder(std::move(videoBitrates)) {
        std::sort(mLadder.begin(), mLadder.end());
    }
    void probeBitrateByJsonParams(const Json::Value& in, Json::Value& out) override {
        com::xq::zvm::player::DADuvuda* player = gPlayer.load();
        const int64_t speed = player ? player->getNetworkDownloadSpeed() : 0;
        int answer = -1;
        if (speed > 0) {
            answer = mLadder.front();
            for (int b : mLadder) {
                if (static_cast<int64_t>(b) * 2 < speed * 8) answer = b;
            }
        }
        out["bitrate"] = answer;
        std::lock_guard<std::mutex> lock(mMutex);
        mProbes.push_back(Probe{in["bitrate"].asInt(), speed, answer});
    }
    std::vector<Probe> probes() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mProbes;
    }

private:
    std::vector<int> mLadder;
    std::vector<Probe> mProbes;
    std::mutex mMutex;
};

// The real player with the scripted strategy and the context service,
// unpaced (nothing waits for the clock, nothing is dropped) so that every
// frame arrives.
com::xq::zvm::player::DADuvuda* makeQashPlayer(void* app, com::xq::zvm::AVOsWrapper* wrapper,
                                               com::xq::zvm::AVConfig* config) {
    using com::xq::yqbkit::RefPtr;
    com::xq::zvm::player::DADuvuda* player =
        gSingleThread ? zve2e::makeSingleThreadDecodingPlayer(app, wrapper, config)
                      : new com::xq::zvm::player::DADuvuda(app, RefPtr<com::xq::zvm::AVOsWrapper>(wrapper), nullptr,
                                                           RefPtr<com::xq::zvm::AVConfig>(config),
                                                           RefPtr<com::xq::zvm::StrConfig>());
    player->setIntValue_l(924, 1);
    player->setIntValue_l(25239, 1);
    player->setIntValue_l(327, 1);   // adaptive playback on
    player->setIntValue_l(25202, 1); // on-demand play: the demuxer gets the bitrate table
    player->setIntValue_l(1151, 1);  // the demuxer asks the context service at boundaries
    // A media id gives the player its holder, through which the demuxer
    // reaches the context service.
    static const char kMediaId[] = "e2e-qash";
    player->setValue(908, kMediaId, sizeof(kMediaId) - 1);
    player->setIntValue_l(25158, gStartVideoBitrate);
    // A pointer key holds the address passed as the value's data.
    player->setValue(507, gActiveStrategy, sizeof(void*));
    gPlayer.store(player);
    return player;
}

// FFmpeg's NV12 frame digests of a ladder file, read once.
const std::vector<std::string>& frameMd5s(const std::string& name) {
    static std::map<std::string, std::vector<std::string>> cache;
    auto it = cache.find(name);
    if (it == cache.end()) it = cache.emplace(name, zve2e::ffmpegFrameMd5s(zvtest::mediaPath(name))).first;
    return it->second;
}

class QashPlayback : public ::testing::Test {
protected:
    void SetUp() override {
        ladder = zvtest::qash::ladder();
        if (ladder.empty()) GTEST_SKIP() << "test media missing";
        ASSERT_TRUE(server.listening());
        for (const auto& r : ladder) server.setBody("/" + r.name, r.bytes, "video/mp4");
        ScriptedContext::get().reset({});
        gStrategy.reset({});
        capture.install();
        ondrix::zvvideoengine::ZVMediaPlayer::setPlayerMaker(&makeQashPlayer);
        newEngine();
    }
    void newEngine() {
        engine.reset();
        listener.clear();
        engine = std::make_unique<ZVVideoEngine>();
        engine->setListener(&listener);
        frames.attach(*engine);
        engine->setIntOption(0, 2);
    }
    void TearDown() override {
        engine.reset();
        gPlayer.store(nullptr);
        ondrix::zvvideoengine::ZVMediaPlayer::setPlayerMaker(nullptr);
        AudioCapture::uninstall();
        ScriptedContext::get().reset({});
        gSingleThread = false;
        gStartVideoBitrate = 0;
        gActiveStrategy = &gStrategy;
    }
    std::string manifestUrl() {
        return "mem://qash" + zvtest::qash::manifestFormat1(ladder, [this](const zvtest::qash::Rendition& r) {
                   return server.url("/" + r.name);
               });
    }
    void play(const std::string& url) {
        engine->setDirectUrl(url.c_str());
        engine->play();
    }
    void expectCompletion() {
        ASSERT_TRUE(listener.waitForEnd(kPlayTimeout)) << "neither completion nor error";
        const std::string all = ::testing::PrintToString(listener.calls());
        EXPECT_EQ(listener.indexOf("error"), -1) << all;
        EXPECT_EQ(listener.count("completion"), 1u) << all;
    }
    void playToEnd() {
        play(manifestUrl());
        expectCompletion();
    }
    // A manifest naming every rendition by a loader address of its own key
    // (`prefix`, the file, the run: nothing cached before), the loader started.
    // The keys by file name go to `keys`.
    std::string loaderManifestUrl(const std::string& prefix, std::map<std::string, std::string>* keys = nullptr) {
        ZVVideoEngine::startDataLoader();
        // The loader does not serve loopback addresses by number: name the host.
        const std::string origin = "http://localhost:" + std::to_string(server.port()) + "/";
        const std::string run = std::to_string(::getpid()) + "-" +
                                std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
        return "mem://qash" + zvtest::qash::manifestFormat1(ladder, [&](const zvtest::qash::Rendition& r) {
                   const std::string key = prefix + r.name + "-" + run;
                   if (keys) (*keys)[r.name] = key;
                   return com::xq::zvm::dizozevaver::AVMDLDataLoader::shareInstance()->proxyUrlByKey(
                       key, key, 0, {origin + r.name}, "", 0);
               });
    }
    // The bytes [first, end) of a file.
    struct Span {
        int64_t first;
        int64_t end;
    };
    using Spans = std::map<std::string, std::vector<Span>>; // by file name
    const zvtest::qash::Rendition* renditionNamed(const std::string& name) const {
        for (const auto& r : ladder) {
            if (r.name == name) return &r;
        }
        return nullptr;
    }
    // What a play reads of each file: the head (init section and index) of
    // every rendition it opens, each video segment (moof and mdat) it shows,
    // the whole audio rendition.
    Spans playedSpans(const std::array<const char*, 4>& video, const std::string& audio) const {
        Spans spans;
        auto segment = [](const zvtest::qash::Rendition& r, size_t k) {
            const int64_t size = static_cast<int64_t>(r.bytes.size());
            return Span{r.moofOffsets[k], k + 1 < r.moofOffsets.size() ? r.moofOffsets[k + 1] : size};
        };
        for (size_t k = 0; k < video.size(); ++k) {
            const auto* r = renditionNamed(video[k]);
            if (r == nullptr || k >= r->moofOffsets.size()) {
                ADD_FAILURE() << "no segment " << k << " in " << video[k];
                continue;
            }
            auto& of = spans[r->name];
            if (of.empty()) of.push_back({0, r->indexLast + 1});
            of.push_back(segment(*r, k));
        }
        if (const auto* r = renditionNamed(audio)) {
            spans[audio].push_back({0, static_cast<int64_t>(r->bytes.size())});
        } else {
            ADD_FAILURE() << "no rendition " << audio;
        }
        return spans;
    }
    // The loader's cached run of the file under `key` from `off` on: [off, end).
    static Span cachedFrom(const std::string& key, int64_t off) {
        auto* manager = com::xq::zvm::dizozevaver::AVMDLDataLoader::shareInstance()->managerForTesting();
        return Span{off, manager ? std::max(off, manager->getCacheEndoff(key.c_str(), off)) : off};
    }
    // Waits until the loader's cache holds every span (files by their
    // `keys`): a byte read may reach the cache file after the read. The
    // spans it still lacks after kPlayTimeout.
    std::string waitUntilCached(const Spans& spans, const std::map<std::string, std::string>& keys) const {
        const auto deadline = std::chrono::steady_clock::now() + kPlayTimeout;
        for (;;) {
            std::string missing;
            for (const auto& [name, list] : spans) {
                for (const Span& span : list) {
                    const Span run = cachedFrom(keys.at(name), span.first);
                    if (run.end < span.end) {
                        missing += "\n" + name + " [" + std::to_string(span.first) + ", " + std::to_string(span.end) +
                                   ") cached to " + std::to_string(run.end);
                    }
                }
            }
            if (missing.empty() || std::chrono::steady_clock::now() >= deadline) return missing;
            std::this_thread::sleep_for(20ms);
        }
    }
    // Closes the engine (the play's readers with it), waits until the loader's
    // cache holds what a play showing `video` read (playedSpans, the files by
    // their `keys`), and gives the cached runs from the start of each file
    // and of each span read to `cached`. The spans the cache still lacks.
    std::string closeAndWaitUntilCached(const std::array<const char*, 4>& video,
                                        const std::map<std::string, std::string>& keys, Spans* cached) {
        newEngine();
        const Spans played = playedSpans(video, "qash-a64.mp4");
        const std::string missing = waitUntilCached(played, keys);
        for (const auto& [name, spans] : played) {
            (*cached)[name].push_back(cachedFrom(keys.at(name), 0));
            for (const Span& span : spans) (*cached)[name].push_back(cachedFrom(keys.at(name), span.first));
        }
        return missing;
    }
    // The requests from the `from`th on that ask for any byte of `cached`
    // (by file name), a line each: path and range.
    std::string requestsOf(const Spans& cached, size_t from) const {
        std::string text;
        const auto all = server.requests();
        for (size_t i = from; i < all.size(); ++i) {
            const std::string name = all[i].path.substr(1, all[i].path.find('?') - 1);
            const auto spans = cached.find(name);
            if (spans == cached.end()) continue;
            // No range: the whole file. "bytes=a-b" holds b; "bytes=a-" runs to the end.
            int64_t first = 0;
            int64_t end = INT64_MAX;
            const auto range = all[i].headers.find("range");
            if (range != all[i].headers.end()) {
                long long a = -1;
                long long b = -1;
                const int n = std::sscanf(range->second.c_str(), "bytes=%lld-%lld", &a, &b);
                if (n >= 1) first = a;
                if (n == 2) end = b + 1;
            }
            bool overlaps = false;
            for (const Span& s : spans->second) overlaps |= s.first < s.end && first < s.end && s.first < end;
            if (overlaps) text += "\n" + all[i].path + " " + (range == all[i].headers.end() ? "" : range->second);
        }
        return text;
    }
    // The requests from the `from`th on, a line each: path and range.
    std::string requestsFrom(size_t from) const {
        std::string text;
        const auto all = server.requests();
        for (size_t i = from; i < all.size(); ++i) {
            const auto range = all[i].headers.find("range");
            text += "\n" + all[i].path + " " + (range == all[i].headers.end() ? "" : range->second);
        }
        return text;
    }
    std::vector<int> videoBitrates() const {
        std::vector<int> bitrates;
        for (const auto& r : ladder) {
            if (r.type == 0) bitrates.push_back(r.bitrate);
        }
        return bitrates;
    }
    // Every delivered frame is FFmpeg's frame of the same time in the video
    // rendition of its segment.
    void expectFramesOf(const std::array<const char*, 4>& segments, size_t mark = 0) {
        std::vector<std::string> expected;
        for (size_t i = 0; i < 200; ++i) {
            const auto& md5s = frameMd5s(segments[i * kFrameMs / kSegmentMs]);
            ASSERT_EQ(md5s.size(), 200u);
            expected.push_back(md5s[i]);
        }
        EXPECT_FALSE(frames.sawOtherFormat());
        const auto all = frames.md5s();
        ASSERT_GE(all.size(), mark);
        const std::vector<std::string> got(all.begin() + static_cast<std::ptrdiff_t>(mark), all.end());
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i], expected[i]) << "frame " << i << " of " << segments[i * kFrameMs / kSegmentMs];
        }
    }
    // FFmpeg's decode of an audio rendition as the voice plays it.
    std::vector<float> audioOf(const std::string& name) {
        const int channels = capture.channels();
        const std::string filter = "aformat=sample_fmts=flt:sample_rates=" + std::to_string(capture.sampleRate()) +
                                   ":channel_layouts=" + (channels == 1 ? "mono" : "stereo");
        return zve2e::ffmpegAudio(zvtest::mediaPath(name), filter);
    }

    zvtest::LoopbackHttpServer server;
    std::vector<zvtest::qash::Rendition> ladder;
    Listener listener;
    FrameSink frames;
    AudioCapture capture;
    std::unique_ptr<ZVVideoEngine> engine;
};

TEST_F(QashPlayback, PlaysTheManifestToItsEndWithTheRenditionsFrames) {
    // The strategy keeps the first choice: every frame is the 300k rendition's.
    playToEnd();
    expectFramesOf({"qash-v300.mp4", "qash-v300.mp4", "qash-v300.mp4", "qash-v300.mp4"});
    EXPECT_GT(capture.periods(), 0u);
    // Only the chosen renditions were read.
    for (const auto& q : server.requests()) {
        EXPECT_TRUE(q.path == "/qash-v300.mp4" || q.path == "/qash-a64.mp4") << q.path;
    }
    // One probe per video boundary, with the current bitrate.
    const auto asked = gStrategy.questions();
    ASSERT_EQ(asked.size(), 3u);
    for (const auto& q : asked) EXPECT_EQ(q["bitrate"].asInt(), 300000);
}

// A switch script: the strategy's answers at the video boundaries (2, 4 and
// 6 s), the context service's audio move, and the video rendition each 2 s
// segment must show.
struct SwitchScript {
    const char* name;
    int startVideoBitrate;
    std::vector<int> answers;
    int audioSegment; // the a64 segment at which audio moves to a128; -1: none
    std::array<const char*, 4> video;
};

const SwitchScript kScripts[] = {
    {"UpThenDown", 300000, {1500000, 300000}, -1,
     {"qash-v300.mp4", "qash-v1500.mp4", "qash-v300.mp4", "qash-v300.mp4"}},
    {"DownStepByStep", 1500000, {800000, 300000}, -1,
     {"qash-v1500.mp4", "qash-v800.mp4", "qash-v300.mp4", "qash-v300.mp4"}},
    {"AudioAndVideoUp", 300000, {-1, 800000}, 2,
     {"qash-v300.mp4", "qash-v300.mp4", "qash-v800.mp4", "qash-v800.mp4"}},
};

class QashSwitchPlayback : public QashPlayback, public ::testing::WithParamInterface<SwitchScript> {};

TEST_P(QashSwitchPlayback, DeliversTheCurrentRenditionsFramesAndSound) {
    const SwitchScript& script = GetParam();
    gStartVideoBitrate = script.startVideoBitrate;
    gStrategy.reset(script.answers);
    if (script.audioSegment >= 0) ScriptedContext::get().reset({{{21, script.audioSegment}, 22}});
    playToEnd();
    expectFramesOf(script.video);

    const int channels = capture.channels();
    ASSERT_GT(channels, 0);
    const std::vector<float> a64 = audioOf("qash-a64.mp4");
    ASSERT_FALSE(a64.empty());
    if (script.audioSegment < 0) {
        EXPECT_EQ(zve2e::compareAudio(capture.samples(), a64, channels, 0.002f), "");
        return;
    }
    // The sound is a64's up to the audio segment's start and a128's from
    // there on: nothing of a128 before it, nothing lost or repeated after.
    const std::vector<float> a128 = audioOf("qash-a128.mp4");
    const size_t rate = static_cast<size_t>(capture.sampleRate());
    long splice = -1;
    EXPECT_EQ(zve2e::compareAudioSpliced(capture.samples(), a64, a128, channels, 0.002f, rate / 5, &splice), "");
    const double at = static_cast<double>(splice) / static_cast<double>(rate);
    EXPECT_NEAR(at, script.audioSegment * kSegmentMs / 1000.0, 0.1) << "the sound switched at " << at << " s";
}

INSTANTIATE_TEST_SUITE_P(Scripts, QashSwitchPlayback, ::testing::ValuesIn(kScripts),
                         [](const ::testing::TestParamInfo<SwitchScript>& info) { return info.param.name; });

// The ladder through the engine's loader: every rendition's URL in the
// manifest is a loader address, and the switches read through it.
TEST_F(QashPlayback, PlaysTheLadderThroughTheLoaderWithSwitches) {
    engine->setEnableMdl(true);
    const std::string url = loaderManifestUrl("e2e-qash-");
    ASSERT_NE(url.find("mdl:"), std::string::npos);
    gStrategy.reset({1500000, 300000});
    play(url);
    expectCompletion();
    expectFramesOf({"qash-v300.mp4", "qash-v1500.mp4", "qash-v300.mp4", "qash-v300.mp4"});
    EXPECT_EQ(zve2e::compareAudio(capture.samples(), audioOf("qash-a64.mp4"), capture.channels(), 0.002f), "");
    // The loader fetched the renditions the play chose, by ranges.
    bool v1500 = false;
    for (const auto& q : server.requests()) {
        EXPECT_NE(q.path, "/qash-v800.mp4");
        v1500 |= q.path == "/qash-v1500.mp4";
    }
    EXPECT_TRUE(v1500);
}

// A replay of the ladder from the loader's cache: the same frames, every
// byte the first play read is cached, and no cached byte is fetched again.
// The loader fetches ahead of the reads and stops where a reader seeks or
// closes, at points that depend on the timing: the replay may fetch ahead
// into the gaps left there, nothing else.
TEST_F(QashPlayback, AReplayThroughTheLoaderComesFromItsCache) {
    const std::array<const char*, 4> shown{"qash-v300.mp4", "qash-v1500.mp4", "qash-v300.mp4", "qash-v300.mp4"};
    engine->setEnableMdl(true);
    std::map<std::string, std::string> keys;
    const std::string url = loaderManifestUrl("e2e-qash-replay-", &keys);
    gStrategy.reset({1500000, 300000});
    play(url);
    expectCompletion();
    expectFramesOf(shown);
    Spans cached;
    ASSERT_EQ(closeAndWaitUntilCached(shown, keys, &cached), "") << "the cache lacks what the first play read";
    const size_t requests = server.requestCount();
    engine->setEnableMdl(true);
    gStrategy.reset({1500000, 300000});
    const size_t mark = frames.frames();
    play(url);
    expectCompletion();
    expectFramesOf(shown, mark);
    EXPECT_EQ(requestsOf(cached, requests), "") << "the replay fetched cached bytes again";
}

// The host's road through the public API alone: the manifest as a
// "mem://qash" source, the on-demand play type, the adaptive-switch option
// and a host strategy (no player maker). The strategy is asked at the video
// boundaries with the player's measured download speed, and every frame is
// one of the renditions' own; from its first answer on, the top rendition's.
class HostStrategy : public ondrix::zvvideoengine::IZVVideoEngineAbrStrategy {
public:
    int probeBitrate(const char* probe) override {
        std::lock_guard<std::mutex> lock(mMutex);
        probes.push_back(probe != nullptr ? probe : "");
        return 1500000;
    }
    std::vector<std::string> asked() {
        std::lock_guard<std::mutex> lock(mMutex);
        return probes;
    }

private:
    std::mutex mMutex;
    std::vector<std::string> probes;
};

TEST_F(QashPlayback, AHostPlaysTheManifestThroughThePublicOptions) {
    using namespace ondrix::zvvideoengine;
    ZVMediaPlayer::setPlayerMaker(nullptr);
    static HostStrategy strategy; // outlives every engine that asks it
    for (const bool mdl : {false, true}) {
        SCOPED_TRACE(mdl ? "through the loader" : "over http");
        newEngine();
        engine->setIntOption(ZVVideoEngineOptionPlayType, ZVVideoEnginePlayTypeOnDemand);
        engine->setIntOption(ZVVideoEngineOptionAdaptiveSwitch, 1);
        engine->setAbrStrategy(&strategy);
        const std::string origin = "http://localhost:" + std::to_string(server.port()) + "/";
        const std::string run = std::to_string(::getpid()) + "-" +
                                std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
        if (mdl) engine->setEnableMdl(true);
        const std::string url =
            "mem://qash" + zvtest::qash::manifestFormat1(ladder, [&](const zvtest::qash::Rendition& r) {
                if (!mdl) return server.url("/" + r.name);
                const std::string key = "e2e-qash-host-" + r.name + "-" + run;
                return engine->mdlProxyUrl((origin + r.name).c_str(), key.c_str(), "");
            });
        const size_t before = strategy.asked().size();
        const size_t mark = frames.frames();
        play(url);
        expectCompletion();
        const auto probes = strategy.asked();
        ASSERT_GT(probes.size(), before);
        EXPECT_NE(probes.back().find("\"download_speed\":"), std::string::npos) << probes.back();
        // Paced: a late frame may be dropped; each delivered one is a
        // rendition's frame, the top one's from the second segment on.
        const auto got = frames.md5s();
        std::map<std::string, std::pair<std::string, size_t>> known;
        for (const char* name : {"qash-v300.mp4", "qash-v800.mp4", "qash-v1500.mp4"}) {
            const auto& md5s = frameMd5s(name);
            for (size_t i = 0; i < md5s.size(); ++i) known.emplace(md5s[i], std::make_pair(name, i));
        }
        size_t top = 0;
        for (size_t k = mark; k < got.size(); ++k) {
            const auto it = known.find(got[k]);
            ASSERT_NE(it, known.end()) << "frame " << k - mark << " is no rendition's";
            if (it->second.second >= 50) {
                EXPECT_EQ(it->second.first, "qash-v1500.mp4") << "frame " << it->second.second;
            }
            top += it->second.first == std::string("qash-v1500.mp4") ? 1 : 0;
        }
        EXPECT_GT(top, 100u);
        if (mdl) {
            bool fetched = false;
            for (const auto& q : server.requests()) fetched |= q.path == "/qash-v1500.mp4";
            EXPECT_TRUE(fetched);
        }
    }
    engine.reset();
}

// Faults of the switch target at the up-switch of 2 s: the read error ends
// the play as the demuxer's conversion of FFmpeg's error, after every frame
// of the old rendition before the switch, intact and in order; a stalled
// target holds the play until it is closed. Nothing of the half-opened
// target stays behind (AddressSanitizer's leak check).
TEST_F(QashPlayback, FaultsAtTheSwitchTargetEndThePlayWithTheReadError) {
    using Behaviour = zvtest::LoopbackHttpServer::Behaviour;
    struct Row {
        const char* name;
        std::vector<Behaviour> first; // the target's first requests
        Behaviour then;               // its requests after them
        int error;                    // the listener's code; 0: any error; 1: none, the play stalls
    };
    // The cut: the open reads the target's head whole; its media request
    // breaks off after 3000 bytes, inside the segment's first sample, and the
    // transport's reconnects are dropped.
    const Row rows[] = {{"404", {}, Behaviour::kNotFound, -499896},
                        {"503", {}, Behaviour::kServerError, -499893},
                        {"dropped", {}, Behaviour::kDrop, 0},
                        {"cut mid-segment", {Behaviour::kServe, Behaviour::kShort}, Behaviour::kDrop, 0},
                        {"stalled", {}, Behaviour::kStall, 1}};
    const auto& v300 = frameMd5s("qash-v300.mp4");
    ASSERT_EQ(v300.size(), 200u);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        newEngine();
        gStrategy.reset({1500000});
        server.setStallAfter(3000); // past the target's init section
        server.setPathBehaviour("/qash-v1500.mp4", row.then);
        server.queuePathBehaviours("/qash-v1500.mp4", row.first);
        const size_t mark = frames.frames();
        play(manifestUrl());
        if (row.error == 1) {
            // The frames before the switch arrive (the decoder may keep its
            // last few, waiting for more); then the play waits.
            ASSERT_TRUE(frames.waitForFrames(mark + 40, kPlayTimeout));
            EXPECT_FALSE(listener.waitForEnd(500ms)) << ::testing::PrintToString(listener.calls());
            engine->close();
        } else {
            ASSERT_TRUE(listener.waitForEnd(kPlayTimeout)) << "neither completion nor error";
            const std::string all = ::testing::PrintToString(listener.calls());
            EXPECT_EQ(listener.count("completion"), 0u) << all;
            const int at = listener.indexOf("error ");
            ASSERT_GE(at, 0) << all;
            if (row.error != 0) {
                EXPECT_NE(listener.calls()[at].find(" " + std::to_string(row.error) + " "), std::string::npos)
                    << all;
            }
        }
        const auto got = frames.md5s();
        const std::vector<std::string> delivered(got.begin() + static_cast<std::ptrdiff_t>(mark), got.end());
        const size_t expected = row.error == 1 ? std::min<size_t>(delivered.size(), 50) : 50;
        EXPECT_EQ(delivered, std::vector<std::string>(v300.begin(), v300.begin() + static_cast<std::ptrdiff_t>(expected)));
        server.setPathBehaviour("/qash-v1500.mp4", Behaviour::kServe);
    }
}

// The player measures its download speed from the reads of the ranges: with
// every connection held to 80 kB/s, the speed its strategy sees is
// measured (not 0) and no more than its connections could have delivered.
// The fastest speed among the probes; each no faster than video, a
// prefetch and audio each on a connection of its own held to
// `connectionRate` could fetch, with room to spare: far below what the
// loopback carries unheld.
int64_t fastestHeldSpeed(const std::vector<MeasuredStrategy::Probe>& probes, int64_t connectionRate) {
    int64_t fastest = 0;
    for (const auto& p : probes) {
        EXPECT_LE(p.speed, 4 * connectionRate) << "at " << p.current;
        fastest = std::max(fastest, p.speed);
    }
    return fastest;
}

constexpr int64_t kHeldConnectionRate = 8192 * 10; // bytes per second

TEST_F(QashPlayback, TheStrategySeesTheDownloadSpeedTheServerAllows) {
    MeasuredStrategy measured(videoBitrates());
    gActiveStrategy = &measured;
    gStartVideoBitrate = 300000;
    server.setBehaviour(zvtest::LoopbackHttpServer::Behaviour::kThrottle);
    server.setThrottle(8192, 100ms);
    playToEnd();
    const auto probes = measured.probes();
    ASSERT_FALSE(probes.empty());
    EXPECT_GT(fastestHeldSpeed(probes, kHeldConnectionRate), 0) << "no read was measured";
}

// Through the loader the player measures what the loader receives from the
// network: with every connection held to 40 kB/s the speed its strategy sees
// is measured and no more than the loader's connections could have fetched;
// a replay from the loader's cache fetches nothing, and nothing is measured.
// No speed within that bound takes the strategy above 300k: both plays read
// v300 and the audio whole, and the replay's loader has no gap to fetch.
TEST_F(QashPlayback, TheStrategySeesTheDownloadSpeedTheLoaderMeasures) {
    constexpr int64_t kRate = 4096 * 10; // bytes per second
    MeasuredStrategy measured(videoBitrates());
    gActiveStrategy = &measured;
    gStartVideoBitrate = 300000;
    server.setBehaviour(zvtest::LoopbackHttpServer::Behaviour::kThrottle);
    server.setThrottle(4096, 100ms);
    std::map<std::string, std::string> keys;
    const std::string url = loaderManifestUrl("e2e-qash-speed-", &keys);
    ASSERT_NE(url.find("mdl:"), std::string::npos);
    engine->setEnableMdl(true);
    play(url);
    expectCompletion();
    auto probes = measured.probes();
    ASSERT_FALSE(probes.empty());
    EXPECT_GT(fastestHeldSpeed(probes, kRate), 0) << "nothing the loader fetched was measured";
    const std::array<const char*, 4> shown{"qash-v300.mp4", "qash-v300.mp4", "qash-v300.mp4", "qash-v300.mp4"};
    expectFramesOf(shown);

    Spans cached;
    ASSERT_EQ(closeAndWaitUntilCached(shown, keys, &cached), "") << "the cache lacks what the first play read";
    const size_t requests = server.requestCount();
    const size_t asked = probes.size();
    engine->setEnableMdl(true);
    const size_t mark = frames.frames();
    play(url);
    expectCompletion();
    expectFramesOf(shown, mark);
    probes = measured.probes();
    ASSERT_GT(probes.size(), asked);
    for (size_t k = asked; k < probes.size(); ++k) EXPECT_EQ(probes[k].speed, 0) << "replay probe " << k - asked;
    EXPECT_EQ(server.requestCount(), requests) << "the replay fetched:" << requestsFrom(requests);
}

const char* videoRendition(int bitrate) {
    switch (bitrate) {
    case 300000: return "qash-v300.mp4";
    case 800000: return "qash-v800.mp4";
    case 1500000: return "qash-v1500.mp4";
    default: return "";
    }
}

// The bandwidth-driven switch: the top rendition's connections are held far
// below its bitrate; the host's strategy, deciding by the player's measured
// speed, moves down; every frame is the rendition's of its segment and the
// play reaches its end. Reads are measured on the download threads and read
// by the strategy on the demuxer's.
class QashBandwidthConcurrency : public QashPlayback {};

TEST_F(QashBandwidthConcurrency, AThrottledTopRenditionIsLeftForALowerOne) {
    const std::vector<int> bitrates = videoBitrates();
    ASSERT_EQ(bitrates.size(), 3u);
    gSingleThread = true;
    MeasuredStrategy measured(bitrates);
    gActiveStrategy = &measured;
    gStartVideoBitrate = 1500000;
    // 40 kB/s a connection: 320 kbit/s, under half of 1.5 Mbit/s even with
    // a second connection and the audio's reads on top.
    server.setThrottle(4096, 100ms);
    server.setPathBehaviour("/qash-v1500.mp4", zvtest::LoopbackHttpServer::Behaviour::kThrottle);
    playToEnd();

    // The rendition of each 2 s segment, as the probes at the boundaries
    // decided it.
    const auto probes = measured.probes();
    ASSERT_EQ(probes.size(), 3u);
    std::array<const char*, 4> segments{videoRendition(1500000), "", "", ""};
    int current = 1500000;
    int downFromTop = 0;
    std::string seen;
    for (size_t k = 0; k < probes.size(); ++k) {
        const auto& p = probes[k];
        seen += " " + std::to_string(p.current) + ":" + std::to_string(p.speed);
        EXPECT_EQ(p.current, current) << "probe " << k;
        if (current == 1500000 && p.answer >= 0 && p.answer < current) {
            ++downFromTop;
            // Decided by a measurement that shows the throttle.
            EXPECT_LT(p.speed * 8, 1500000) << "probe " << k;
        }
        if (p.answer >= 0) current = p.answer;
        segments[k + 1] = videoRendition(current);
    }
    EXPECT_GE(downFromTop, 1) << "bitrate:speed at the probes:" << seen;
    expectFramesOf(segments);
}

// A switched play, run again under ThreadSanitizer.
class QashPlaybackConcurrency : public QashPlayback {};

TEST_F(QashPlaybackConcurrency, OneFullPlayWithSwitches) {
    gSingleThread = true;
    gStrategy.reset({1500000, 300000});
    ScriptedContext::get().reset({{{21, 1}, 22}});
    playToEnd();
    expectFramesOf({"qash-v300.mp4", "qash-v1500.mp4", "qash-v300.mp4", "qash-v300.mp4"});
    EXPECT_GT(capture.periods(), 0u);
}

} // namespace
