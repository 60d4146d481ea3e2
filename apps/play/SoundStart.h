#pragma once

// Where a file's sound starts, read with FFmpeg apart from the engine: the
// time of the first sample of the first audio stream whose magnitude reaches
// a threshold, on the container's timeline (0 at its start, as
// StreamInfo::startMs).

#include <atomic>
#include <string>

namespace zvplay {

struct SoundStart {
    bool found = false;
    double ms = 0;
};

// Decodes at most `maxSeconds` of sound of the local file `path`; stops early
// when `*cancel` turns true.
SoundStart firstSoundOf(const std::string& path, float threshold, double maxSeconds, const std::atomic<bool>* cancel);

} // namespace zvplay
