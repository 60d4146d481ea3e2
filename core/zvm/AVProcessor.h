#pragma once

#include "core/zvm/BaseRef.h"

namespace com {
namespace xq {
namespace zvm {

class AVBuffer;

// The unit of work a module thread runs: anything with a loop of its own.
class AVBaseProcessor : public virtual BaseRef {
public:
    ~AVBaseProcessor() override;

    // The module's loop: runs once per start of its thread and returns when
    // the module leaves its started state. Threads ignore the result.
    virtual int process() = 0;
    // Hooks with an untyped argument; the defaults do nothing and answer 0.
    // The thread layer never calls them.
    virtual int moduleInit(void* arg);
    virtual int moduleDeinit(void* arg);
    virtual int moduleFlush(void* arg);
};

// The hooks with which the stream modules' loops prepare, process and hand
// on buffers. Every default answers -1 (not handled) and touches nothing: a
// buffer passed by reference stays with the caller.
class AVStreamProcessor : public virtual BaseRef {
public:
    // Once when a loop begins, before the first buffer.
    virtual int prepareModule();
    // For each buffer the loop obtained; 0: the buffer is to be processed.
    virtual int beforeProcessing(AVBuffer*& buffer, int arg);
    virtual int dataProcessing(AVBuffer*& buffer);
    // A buffer reaching the module from outside its loop.
    virtual int emplaceBuffer(AVBuffer*& buffer);
    // After each pass of the loop.
    virtual int afterProcessing();
    // When the module stops, from the end of its loop or its stop path.
    virtual int stopModule();
    ~AVStreamProcessor() override;
};

} // namespace zvm
} // namespace xq
} // namespace com
