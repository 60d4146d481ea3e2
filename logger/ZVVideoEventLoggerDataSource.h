#pragma once

// What the event logger reads of its engine's media player, by small
// integer keys.

#include <cstdint>
#include <string>

namespace ondrix {
namespace zvvideoengine {

// The engine as the data source sees it: its stored duration and the
// queries of its media player (the player client's query ids). The engine
// implements it; the logger's calls arrive with the engine's own
// serialisation in place, so an implementation reads its player without
// taking further engine locks.
class ZVVideoEventLoggerEngine {
public:
    virtual ~ZVVideoEventLoggerEngine() = default;
    virtual bool eventLoggerHasPlayer() = 0;
    // The duration the engine stored at prepared (0 before).
    virtual int eventLoggerStoredDuration() = 0;
    // Without a player these answer the given default (or -1, "").
    virtual int eventLoggerPlayerPosition() = 0;
    virtual int eventLoggerPlayerDuration() = 0;
    virtual int eventLoggerPlayerInt32(int id, int defaultValue) = 0;
    virtual int64_t eventLoggerPlayerInt64(int id, int64_t defaultValue) = 0;
    virtual std::string eventLoggerPlayerString(int id) = 0;
};

class ZVVideoEventLoggerDataSource {
public:
    // The engine is not owned (null: every getter answers its default).
    explicit ZVVideoEventLoggerDataSource(ZVVideoEventLoggerEngine* engine);
    virtual ~ZVVideoEventLoggerDataSource();

    ZVVideoEventLoggerDataSource(const ZVVideoEventLoggerDataSource&) = delete;
    ZVVideoEventLoggerDataSource& operator=(const ZVVideoEventLoggerDataSource&) = delete;

    // 0 position, 6 duration (ms), 13 drop count, 14/15 video/audio
    // enabled, 18/19 video/audio codec name ids; -1 for the others and
    // without a player.
    virtual int getInt32(int key);
    // 1 played video bytes, 2 downloaded video bytes, 3 looping downloaded
    // bytes, 4 accumulated downloaded bytes, 5 size, 7 to 10 bit rates and
    // lengths, 20 to 35 pipeline timestamps (23 always -1); -1 otherwise.
    virtual int64_t getInt64(int key);
    virtual float getFloat(int key);
    // 11/12 video/audio codec, 16/17 player texts 14/13; empty otherwise.
    virtual std::string getString(int key);

protected:
    ZVVideoEventLoggerEngine* mEngine;
};

} // namespace zvvideoengine
} // namespace ondrix
