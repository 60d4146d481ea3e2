#pragma once

#include <mutex>

namespace zvplatform {
namespace ffext {

// The resolver hook of the FFmpeg build: a look-up is started with `start`,
// polled with `result` (0 pending, 1 address written, -1 failed) and ended
// with `free`.
using DnsStartFn = void* (*)(long, const char* host, int);
using DnsResultFn = int (*)(void* handle, char* out, int size);
using DnsFreeFn = void (*)(void* handle);

// The engine's I/O callbacks handed to the FFmpeg build with the resolver;
// stored as given, opaque here.
struct IoCallbacks {
    void* saveIp = nullptr;
    void* socketLog = nullptr;
    void* networkIoRead = nullptr;
    void* networkInfo = nullptr;
};

// What the first ff_onload of the process registered.
struct OnloadRecord {
    bool loaded = false;
    int calls = 0; // every ff_onload, the ignored ones included
    DnsStartFn start = nullptr;
    DnsResultFn result = nullptr;
    DnsFreeFn free = nullptr;
    IoCallbacks io;
};

namespace detail {
inline std::mutex& onloadMutex() {
    static std::mutex* mutex = new std::mutex; // outlives exit
    return *mutex;
}
inline OnloadRecord& onloadRecord() {
    static OnloadRecord* record = new OnloadRecord;
    return *record;
}
} // namespace detail

// The FFmpeg set-up of the process: the first call, under a process-wide
// mutex, stores the resolver functions and the I/O callbacks; later calls
// change nothing.
inline void ff_onload(DnsStartFn start, DnsResultFn result, DnsFreeFn free, const IoCallbacks& io = IoCallbacks()) {
    std::lock_guard<std::mutex> lock(detail::onloadMutex());
    OnloadRecord& record = detail::onloadRecord();
    ++record.calls;
    if (record.loaded) return;
    record.loaded = true;
    record.start = start;
    record.result = result;
    record.free = free;
    record.io = io;
}

// A copy of what is registered.
inline OnloadRecord ff_onload_record() {
    std::lock_guard<std::mutex> lock(detail::onloadMutex());
    return detail::onloadRecord();
}

} // namespace ffext
} // namespace zvplatform
