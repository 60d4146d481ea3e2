#pragma once

// What the event logger reads of its engine's media player, by small
// integer keys. This instance answers nothing (the defaults); the event
// logger's own implementation replaces it.

#include <cstdint>
#include <string>

namespace ondrix {
namespace zvvideoengine {

class ZVVideoEngineOpaque;

class ZVVideoEventLoggerDataSource {
public:
    // The engine is not owned.
    explicit ZVVideoEventLoggerDataSource(ZVVideoEngineOpaque* engine);
    virtual ~ZVVideoEventLoggerDataSource();

    ZVVideoEventLoggerDataSource(const ZVVideoEventLoggerDataSource&) = delete;
    ZVVideoEventLoggerDataSource& operator=(const ZVVideoEventLoggerDataSource&) = delete;

    // -1 for a key with no answer.
    virtual int getInt32(int key);
    virtual int64_t getInt64(int key);
    virtual float getFloat(int key);
    // Empty for a key with no answer.
    virtual std::string getString(int key);

protected:
    ZVVideoEngineOpaque* mEngine;
};

} // namespace zvvideoengine
} // namespace ondrix
