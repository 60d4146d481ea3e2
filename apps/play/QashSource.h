#pragma once

// zvplay's road to an adaptive (qash) play through the engine's public API:
// the manifest is fetched from a file or an http:// URL and handed to the
// engine as a "mem://qash" source; the play is on demand, with bitrate
// switches decided by a strategy that follows the player's measured
// download speed; with the loader, every rendition is named by its loader
// address.

#include <memory>
#include <string>
#include <vector>

#include "zvvideoengine/ZVVideoEngine.h"

namespace zvplay {

// Whether a file or URL names a qash manifest (its path ends in ".qash").
bool looksLikeQash(const std::string& input);

// The manifest text of a file or an http:// URL (at most 16 MiB); false with
// the reason in *error.
bool fetchQashManifest(const std::string& input, std::string* manifest, std::string* error);

// The manifest with every rendition URL ("main_url", "backup_url_1",
// "MainPlayUrl", "BackupPlayUrl") replaced by rewrite(url); URLs written with
// escaped slashes are given to rewrite unescaped.
std::string rewriteQashUrls(const std::string& manifest, std::string (*rewrite)(const std::string& url, void* opaque),
                            void* opaque);

// The video bitrates the manifest lists, ascending.
std::vector<int> qashVideoBitrates(const std::string& manifest);

// At every boundary: the highest video bitrate below half the measured
// download speed, the lowest when none is. Without a measurement, one step
// up when the fetched media runs far ahead of the demuxer, one step down
// when it hardly does, else the current one.
class QashBandwidthStrategy : public ondrix::zvvideoengine::IZVVideoEngineAbrStrategy {
public:
    static constexpr long long kStepUpAheadMs = 6000;
    static constexpr long long kStepDownAheadMs = 1500;

    explicit QashBandwidthStrategy(std::vector<int> videoBitrates);
    int probeBitrate(const char* probe) override;
    // The choice for a measured speed (bytes per second; 0: keep).
    int choose(long long bytesPerSecond) const;
    // The choice of one step from `current` for media fetched `aheadMs`
    // past the demuxer's read position (-1: keep).
    int step(int current, long long aheadMs) const;

private:
    std::vector<int> mLadder;
};

// What a qash play keeps for the engine's lifetime.
struct QashPlay {
    std::unique_ptr<QashBandwidthStrategy> strategy;
};

// Sets the engine up for a qash play of a fetched manifest (its renditions
// through the loader when `mdl`): the source, the on-demand play type, the
// bitrate switches and the strategy.
void startQashPlay(ondrix::zvvideoengine::ZVVideoEngine& engine, std::string manifest, bool mdl, QashPlay* play);

} // namespace zvplay
