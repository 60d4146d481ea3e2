#include "logger/ZVVideoEventLogger.h"

namespace ondrix {
namespace zvvideoengine {

ZVVideoEventLogger::ZVVideoEventLogger(ZVVideoEventLoggerDataSource* dataSource) : mDataSource(dataSource) {}

ZVVideoEventLogger::~ZVVideoEventLogger() { mDataSource = nullptr; }

void ZVVideoEventLogger::setEnableEventLogger(bool) {}
void ZVVideoEventLogger::beginToPlay(const char*) {}
void ZVVideoEventLogger::setLoggerTimes(int) {}
void ZVVideoEventLogger::setInitialURL(const std::string&) {}
void ZVVideoEventLogger::showedFirstFrame() {}
void ZVVideoEventLogger::showedFirstAVSyncFrame() {}
void ZVVideoEventLogger::setInt32Value(int, int) {}
void ZVVideoEventLogger::setStringValue(int, const std::string&) {}
void ZVVideoEventLogger::seekComplete(bool) {}
void ZVVideoEventLogger::AVOutSyncStart(int) {}
void ZVVideoEventLogger::AVOutSyncEnd(int) {}
void ZVVideoEventLogger::stop(int) {}
void ZVVideoEventLogger::movieFinish(int) {}
void ZVVideoEventLogger::movieFinishWithError(Error&) {}

} // namespace zvvideoengine
} // namespace ondrix
