/*
 * Translates the event logger's keys into the player client's query ids and passes the query on
 * through the engine interface. The integer and text getters first check for an engine that has a
 * player, then choose the id in a switch; an unknown key or a missing player gives -1 or an empty
 * text, so callers need no check of their own. Keys and ids are separate numberings, so a new key
 * needs its own case here.
 */
#include "logger/ZVVideoEventLoggerDataSource.h"

namespace ondrix {
namespace zvvideoengine {

ZVVideoEventLoggerDataSource::ZVVideoEventLoggerDataSource(ZVVideoEventLoggerEngine* engine) : mEngine(engine) {}

ZVVideoEventLoggerDataSource::~ZVVideoEventLoggerDataSource() { mEngine = nullptr; }

int ZVVideoEventLoggerDataSource::getInt32(int key) {
    if (mEngine == nullptr || !mEngine->eventLoggerHasPlayer()) return -1;
    switch (key) {
    case 0:
        return mEngine->eventLoggerPlayerPosition();
    case 6: {
        // A stored duration above 0 wins; until the engine has one, the player is asked, so the
        // stored 0 is not reported as a length.
        const int stored = mEngine->eventLoggerStoredDuration();
        return stored > 0 ? stored : mEngine->eventLoggerPlayerDuration();
    }
    case 13: return mEngine->eventLoggerPlayerInt32(12, -1);
    case 14: return mEngine->eventLoggerPlayerInt32(15, -1);
    case 15: return mEngine->eventLoggerPlayerInt32(16, -1);
    case 18: return mEngine->eventLoggerPlayerInt32(17, -1);
    case 19: return mEngine->eventLoggerPlayerInt32(18, -1);
    default:
        return -1;
    }
}

int64_t ZVVideoEventLoggerDataSource::getInt64(int key) {
    if (mEngine == nullptr || !mEngine->eventLoggerHasPlayer()) return -1;
    int id;
    switch (key) {
    case 1: id = 1; break;
    case 2: id = 0; break;
    case 3: id = 2; break;
    case 4: id = 3; break;
    case 5: id = 4; break;
    // These ids sit one below their keys: key 7 asks for id 6, key 10 for id 9.
    case 7: case 8: case 9: case 10: id = key - 1; break;
    case 20: case 21: case 22:
    case 24: case 25: case 26: case 27: case 28: case 29: case 30:
    case 33: case 34: case 35: id = key; break;
    case 31: case 32: id = 31; break;
    default:
        return -1;
    }
    return mEngine->eventLoggerPlayerInt64(id, -1);
}

float ZVVideoEventLoggerDataSource::getFloat(int) { return -1.0f; }

std::string ZVVideoEventLoggerDataSource::getString(int key) {
    if (mEngine == nullptr || !mEngine->eventLoggerHasPlayer()) return std::string();
    switch (key) {
    case 11: return mEngine->eventLoggerPlayerString(10);
    case 12: return mEngine->eventLoggerPlayerString(11);
    case 16: return mEngine->eventLoggerPlayerString(14);
    case 17: return mEngine->eventLoggerPlayerString(13);
    default:
        return std::string();
    }
}

} // namespace zvvideoengine
} // namespace ondrix
