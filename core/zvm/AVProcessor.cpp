/*
 * Supplies the fallback hooks: module hooks answer 0 as if done, while stream hooks answer -1 and
 * leave the buffer reference untouched, so an override must take a buffer explicitly and answer
 * differently.
 */
#include "core/zvm/AVProcessor.h"

namespace com {
namespace xq {
namespace zvm {

AVBaseProcessor::~AVBaseProcessor() = default;
int AVBaseProcessor::moduleInit(void*) { return 0; }
int AVBaseProcessor::moduleDeinit(void*) { return 0; }
int AVBaseProcessor::moduleFlush(void*) { return 0; }

int AVStreamProcessor::prepareModule() { return -1; }
int AVStreamProcessor::beforeProcessing(AVBuffer*&, int) { return -1; }
int AVStreamProcessor::dataProcessing(AVBuffer*&) { return -1; }
int AVStreamProcessor::emplaceBuffer(AVBuffer*&) { return -1; }
int AVStreamProcessor::afterProcessing() { return -1; }
int AVStreamProcessor::stopModule() { return -1; }
AVStreamProcessor::~AVStreamProcessor() = default;

} // namespace zvm
} // namespace xq
} // namespace com
