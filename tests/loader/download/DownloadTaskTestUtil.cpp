/*
 * Puts a real loader under test: one process-wide instance is configured over a temporary cache
 * directory and started on first use, and tasks are then driven through it. The component
 * installers run during static initialisation and their results are checked when the loader is
 * built. Tests build a configuration, read a range through a task and compare the bytes with the
 * pattern expected at the same offsets. Trace capture swaps the loader's trace callback for one
 * that fills a shared list, and puts the printing callback or none back afterwards.
 */
#include "tests/loader/download/DownloadTaskTestUtil.h"

#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "loader/core/MDLLog.h"
#include "loader/download/MDLDownloadComponents.h"
#include "loader/storage/MDLStorageComponents.h"
#include "tests/support/net/HttpTestServer.h"

namespace dltest {

namespace {
// Before any test makes the singletons holder.
const bool gDownload = installDownloadComponents();
const bool gStorage = installStorageComponents();
// Incremented before use, so the first configuration gets 1001; atomic, so configurations made on
// several threads get distinct ids.
std::atomic<unsigned long long> gTaskId{1000};

// With ZV_DLTASK_TRACE set, the loader's trace lines go to stderr.
void printTrace(const char*, const char*, unsigned, const char*, unsigned, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fputc('\n', stderr);
}
// The lines a TraceCapture collects (the first 100000); never destroyed,
// since a thread may still be in the tracer it installed after the capture ends.
std::mutex& captureMutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}
std::vector<std::string>& captured() {
    static auto* lines = new std::vector<std::string>;
    return *lines;
}
// Guarded by captureMutex(). It lets captureTrace drop a line that arrives once the capture has
// ended.
bool gCapturing = false;

void captureTrace(const char*, const char*, unsigned, const char*, unsigned, const char* format, ...) {
    // A line is cut at 1023 characters. It is formatted on the stack before the lock is taken, so
    // tracing threads contend only for the append.
    char line[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    if (getenv("ZV_DLTASK_TRACE")) fprintf(stderr, "%s\n", line);
    std::lock_guard<std::mutex> lock(captureMutex());
    if (gCapturing && captured().size() < 100000) captured().push_back(line);
}
} // namespace

TraceCapture::TraceCapture() {
    {
        std::lock_guard<std::mutex> lock(captureMutex());
        captured().clear();
        gCapturing = true;
    }
    // Installed after the list is cleared and the flag raised, so the first line traced is already
    // kept.
    set_varn_callback_v2(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&captureTrace)));
    set_varn_enable_v2(1);
}

TraceCapture::~TraceCapture() {
    const bool printing = getenv("ZV_DLTASK_TRACE") != nullptr;
    // The callback is replaced before the flag drops; a thread still inside captureTrace then
    // takes the lock, finds the flag false and adds nothing.
    set_varn_callback_v2(printing ? static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&printTrace)) : 0);
    set_varn_enable_v2(printing ? 1 : 0);
    std::lock_guard<std::mutex> lock(captureMutex());
    gCapturing = false;
    captured().clear();
}

std::vector<std::string> TraceCapture::linesWith(const std::string& text) const {
    std::lock_guard<std::mutex> lock(captureMutex());
    std::vector<std::string> out;
    for (const std::string& line : captured())
        if (line.find(text) != std::string::npos) out.push_back(line);
    return out;
}

Loader& Loader::get() {
    // Held by pointer and not deleted, so neither the manager nor the temporary directory is
    // destroyed during process exit.
    static Loader* loader = new Loader();
    return *loader;
}

Loader::Loader() {
    EXPECT_TRUE(gDownload);
    EXPECT_TRUE(gStorage);
    if (getenv("ZV_DLTASK_TRACE")) {
        set_varn_callback_v2(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&printTrace)));
        set_varn_enable_v2(1);
    }
    mCacheDir = mTemp.path() + "/cache";
    mkdir(mCacheDir.c_str(), 0700);
    mManager.reset(new MDLManager(nullptr));
    // The cache directory is set before start(), so the manager has it when it starts.
    mManager->config(static_cast<int>(MDLConfigKey::cfg_cache_dir), MDLValue(mCacheDir.c_str()));
    mManager->start();
}

std::shared_ptr<MDLTaskConfig> makeConfig(const std::string& key, const std::vector<std::string>& urls, int priority,
                                          int64_t off, int64_t endOff) {
    auto config = std::make_shared<MDLTaskConfig>();
    config->fileKey = key;
    config->rawKey = key;
    config->requestPriority = priority;
    config->off = off;
    config->endOff = endOff;
    config->urls = urls;
    config->taskId = ++gTaskId;
    return config;
}

std::string patternBytes(int64_t off, int64_t len) {
    std::string s;
    // A range the product got wrong (end before start) asks for a negative
    // length: no bytes, so that the test fails on them rather than the binary
    // ending on a length error.
    if (len <= 0) return s;
    s.reserve(static_cast<size_t>(len));
    // Each byte depends on its absolute offset, so a range served from the wrong position shows up
    // as a mismatch.
    for (int64_t i = 0; i < len; ++i) s.push_back(static_cast<char>(yqntest::HttpServer::patternByte(off + i)));
    return s;
}

std::string testKey(const std::string& base) {
    // This is null when no test is running, so call testKey from within a test.
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string key = base + "_" + info->test_suite_name() + "_" + info->name();
    for (char& c : key)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
    return key;
}

std::string readRange(MDLTask* task, RecordingListener& listener, int64_t off, int64_t len, int ms) {
    std::string out;
    std::vector<unsigned char> buf(65536);
    auto lastProgress = std::chrono::steady_clock::now();
    while (static_cast<int64_t>(out.size()) < len) {
        // Counted before the read, so a note that arrives between an empty read and the wait ends
        // the wait at once instead of being missed.
        const size_t seen = listener.count();
        // For len 100000 the first request is 65536 bytes; if that is filled, the next is 34464.
        const int want = static_cast<int>(std::min<int64_t>(static_cast<int64_t>(buf.size()), len - static_cast<int64_t>(out.size())));
        const int n = task->read(buf.data(), want, off + static_cast<int64_t>(out.size()));
        if (n < 0) break;
        if (n > 0) {
            out.append(reinterpret_cast<char*>(buf.data()), static_cast<size_t>(n));
            lastProgress = std::chrono::steady_clock::now();
            continue;
        }
        // Looked at only after an empty read, so bytes that are still readable are drained before
        // an error stops the loop.
        if (!listener.of(2).empty()) break;
        if (std::chrono::steady_clock::now() - lastProgress > std::chrono::milliseconds(ms)) break;
        listener.waitMore(seen, 50);
    }
    return out;
}

} // namespace dltest
