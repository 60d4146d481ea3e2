#include "logger/ZVVideoEventLoggerDataSource.h"

namespace ondrix {
namespace zvvideoengine {

ZVVideoEventLoggerDataSource::ZVVideoEventLoggerDataSource(ZVVideoEngineOpaque* engine) : mEngine(engine) {}

ZVVideoEventLoggerDataSource::~ZVVideoEventLoggerDataSource() { mEngine = nullptr; }

int ZVVideoEventLoggerDataSource::getInt32(int) { return -1; }

int64_t ZVVideoEventLoggerDataSource::getInt64(int) { return -1; }

float ZVVideoEventLoggerDataSource::getFloat(int) { return -1.0f; }

std::string ZVVideoEventLoggerDataSource::getString(int) { return std::string(); }

} // namespace zvvideoengine
} // namespace ondrix
