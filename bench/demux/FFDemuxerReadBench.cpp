// Packets per second through FFDemuxer::read and the buffers' return to their
// pool, against a bare av_read_frame + av_packet_unref loop on the same local
// 1080p file, in one run.
//
//   demux_read_bench [rounds]
//
// Each round reads the whole file once per way (seek to the start, read to
// the end), alternating which way goes first, timed with this thread's CPU
// clock; figures are medians over the rounds (41 by default: a pass takes
// a few milliseconds) after one warm-up round, the ratio (packets per second against the bare loop's) the
// median of the rounds' own ratios, whose ways ran back to back. In builds without sanitizers the run also counts heap
// allocations (malloc and friends, interposed here) per packet once the
// pools are warm: the demuxer should add none to FFmpeg's own.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <unordered_map>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "core/yqbkit/RefPtr.h"
#include "core/zvm/AVConfig.h"
#include "core/zvm/AVControlBuffer.h"
#include "core/zvm/AVMetrics.h"
#include "core/zvm/AVSource.h"
#include "core/zvm/Light.h"
#include "core/zvm/ZVGlobalConfig.h"
#include "player/demux/FFDemuxer.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizer runtimes bring their own malloc, so the replacements below are left out there.
// gAllocations then stays 0, and main neither prints nor judges allocations.
#define ZV_COUNT_ALLOCATIONS 0
#else
#define ZV_COUNT_ALLOCATIONS 1
#endif

namespace {
// Counts for the whole process, other threads included, while the time and fault figures cover the
// calling thread alone. The constant initializer makes it usable by allocations that run before
// main. Relaxed order is enough, since no other data is published through it.
std::atomic<unsigned long long> gAllocations{0};
} // namespace

#if ZV_COUNT_ALLOCATIONS
// Every allocation of the process goes through these (the libraries'
// references bind to the executable's definitions); the work is glibc's.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);

#define ZV_EXPORT __attribute__((visibility("default")))

// The atomic add allocates nothing, so counting cannot recurse into malloc. free needs no
// counterpart here, because the memory comes from glibc's own heap.
ZV_EXPORT void* malloc(size_t size) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}
ZV_EXPORT void* calloc(size_t count, size_t size) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(count, size);
}
// Counts one per call whatever the outcome, so growing a block in place weighs the same as moving
// it.
ZV_EXPORT void* realloc(void* pointer, size_t size) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(pointer, size);
}
ZV_EXPORT int posix_memalign(void** out, size_t alignment, size_t size) {
    // Refused requests are not counted. The mask test passes powers of two alone: 16 & 15 is 0,
    // but 24 & 23 is 16 and gives EINVAL. Zero already fails the size comparison.
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    void* pointer = __libc_memalign(alignment, size);
    // Failure is reported through the return value, and the caller's pointer is left as it was.
    if (!pointer) return ENOMEM;
    *out = pointer;
    return 0;
}
ZV_EXPORT void* aligned_alloc(size_t alignment, size_t size) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_memalign(alignment, size);
}
ZV_EXPORT void* memalign(size_t alignment, size_t size) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_memalign(alignment, size);
}
} // extern "C"
#endif

namespace {

using com::xq::yqbkit::RefDyn;
using com::xq::yqbkit::RefPtr;
using com::xq::zvm::AVBuffer;
using com::xq::zvm::AVConfig;
using com::xq::zvm::AVMetrics;
using com::xq::zvm::AVSource;
using com::xq::zvm::Light;
using com::xq::zvm::player::FFDemuxer;

// Running total of this thread's page faults that needed no I/O, so callers take the difference of
// two readings.
long threadMinorFaults() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

// CPU time leaves out waiting and any work done on other threads. 2 s and 500000000 ns give 2.5.
double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A 10 s 1080p30 H.264/AAC clip in a temporary directory.
class Clip {
public:
    Clip() {
        // A writable array, because mkdtemp replaces the X's in place.
        char dir[] = "/tmp/zvbenchXXXXXX";
        if (!::mkdtemp(dir)) return;
        mDir = dir;
        const std::string path = mDir + "/clip-1080p.mp4";
        const std::string command =
            "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=30:duration=10 "
            "-f lavfi -i sine=frequency=440:duration=10 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac "
            "-shortest '" +
            path + "'";
        // The path is kept only if the command succeeded; an empty path() is how main learns of a
        // failure.
        if (std::system(command.c_str()) == 0) mPath = path;
    }
    ~Clip() {
        // The file goes first, since rmdir removes only empty directories.
        if (!mPath.empty()) std::remove(mPath.c_str());
        if (!mDir.empty()) ::rmdir(mDir.c_str());
    }
    const std::string& path() const { return mPath; }

private:
    std::string mDir;
    std::string mPath;
};

// The reader stage as far as reading needs it.
class BenchParent : public AVSource {
public:
    BenchParent()
        : AVSource(402, 0, 800, nullptr), mConfig(RefPtr<AVConfig>::makeNew()), mMetrics(RefPtr<AVMetrics>::makeNew()) {
        mInts[174] = 64;             // video pool
        mInts[174 | (1 << 16)] = 64; // audio pool
        start();
    }
    // Hands out the two objects held for the parent's whole life; for any other key it returns -1
    // and leaves `out` untouched.
    int getRefDyn(int key, RefDyn<com::xq::yqbkit::BaseRef>& out) const override {
        switch (com::xq::zvm::valueKey(key)) {
        case 179: out.reset(RefDyn<AVConfig>(mConfig.get())); return 0;
        case 180: out.reset(RefDyn<AVMetrics>(mMetrics.get())); return 0;
        default: return -1;
        }
    }
    int setIntValue(int key, int value) override {
        // Keeps the low 16 bits of the key and the four bits above them, and drops the rest:
        // 0x1000AE lands on 0xAE (174), while 0x100AE stays a separate entry. getIntValue must
        // mask the same way, or stored values would not be found.
        mInts[(key & 0xffff) | (key & 0xf0000)] = value;
        return 0;
    }
    int getIntValue(int key, int defaultValue) const override {
        const auto it = mInts.find((key & 0xffff) | (key & 0xf0000));
        return it == mInts.end() ? defaultValue : it->second;
    }

private:
    RefPtr<AVConfig> mConfig;
    RefPtr<AVMetrics> mMetrics;
    std::unordered_map<int, int> mInts;
};

// Raw totals of one pass; main divides them by the packet count.
struct Pass {
    double seconds = 0;
    unsigned long long packets = 0;
    unsigned long long allocations = 0;
    long faults = 0;
};

class BareReader {
public:
    explicit BareReader(const std::string& path) {
        if (avformat_open_input(&mCtx, path.c_str(), nullptr, nullptr) < 0 ||
            avformat_find_stream_info(mCtx, nullptr) < 0) {
            // Closing also resets mCtx to null, which is what makes ok() false when the file
            // opened but its streams could not be probed.
            avformat_close_input(&mCtx);
        }
        mPacket = av_packet_alloc();
    }
    ~BareReader() {
        av_packet_free(&mPacket);
        avformat_close_input(&mCtx);
    }
    bool ok() const { return mCtx && mPacket; }

    Pass pass() {
        Pass p;
        const unsigned long long allocations = gAllocations.load(std::memory_order_relaxed);
        const long faults = threadMinorFaults();
        // The clock is read last here and first after the loop, which keeps the other two
        // counters' own cost out of the timed span.
        const double start = threadCpuSeconds();
        // Timed like the demuxer's pass, whose seek runs in its first read.
        avformat_seek_file(mCtx, -1, INT64_MIN, 0, 0, AVSEEK_FLAG_BACKWARD);
        // Any negative result ends the pass, a read error as well as the end of the file. Each
        // packet must be unreferenced before the next read reuses mPacket, or its data would leak.
        while (av_read_frame(mCtx, mPacket) >= 0) {
            ++p.packets;
            av_packet_unref(mPacket);
        }
        p.seconds = threadCpuSeconds() - start;
        p.allocations = gAllocations.load(std::memory_order_relaxed) - allocations;
        p.faults = threadMinorFaults() - faults;
        return p;
    }

private:
    AVFormatContext* mCtx = nullptr;
    AVPacket* mPacket = nullptr;
};

class DemuxerReader {
public:
    DemuxerReader(const std::string& path, bool chunked) {
        auto* global = com::xq::zvm::ZVGlobalConfig::singleton();
        // Bit 4 of global setting 33 picks the pools, and it is changed just while this demuxer is
        // made, opened and started. With 3 saved, chunked uses 7 and simple 3; with 5 saved,
        // simple uses 1. Restoring the value lets both kinds live in one process without affecting
        // each other.
        const int saved = global->getIntValue(33, 0);
        global->setIntValue(33, chunked ? (saved | 4) : (saved & ~4));
        mDemuxer = Light<FFDemuxer>::makeNew(800, &mParent);
        mDemuxer->setValue(151, path.data(), path.size());
        mOk = mDemuxer->open() == 0 && mDemuxer->start() == 0;
        global->setIntValue(33, saved);
    }
    ~DemuxerReader() {
        mDemuxer->stop();
        mDemuxer->close();
    }
    bool ok() const { return mOk; }

    Pass pass() {
        Pass p;
        // Sent before the clock starts, but carried out by the first read, so the seek is still
        // timed. Without it a second pass would begin at the end of the file.
        com::xq::zvm::AVCtl64Pack2 seek(1, 113, 0, 353, 0);
        mDemuxer->write(&seek);
        const unsigned long long allocations = gAllocations.load(std::memory_order_relaxed);
        const long faults = threadMinorFaults();
        const double start = threadCpuSeconds();
        for (;;) {
            AVBuffer* buffer = nullptr;
            const int result = mDemuxer->read(buffer, 0);
            // A buffer counts as a packet whatever the result code. With no buffer, 0 and
            // kReadAgain mean try again at once, and that spinning is charged to the demuxer's CPU
            // time; any other code ends the pass.
            if (buffer) {
                ++p.packets;
                buffer->giveBack();
            } else if (result != FFDemuxer::kReadAgain && result != 0) {
                break;
            }
        }
        p.seconds = threadCpuSeconds() - start;
        p.allocations = gAllocations.load(std::memory_order_relaxed) - allocations;
        p.faults = threadMinorFaults() - faults;
        return p;
    }

private:
    // Declared before mDemuxer, which is given its address, so that it is built first and
    // destroyed last.
    BenchParent mParent;
    Light<FFDemuxer> mDemuxer;
    bool mOk = false;
};

// Takes a copy because it sorts. An even count yields the upper middle value: 1, 2, 3, 4 gives 3.
// Empty input gives 0.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    // Text that is not a number reads as 0 and so becomes one round.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 41;
    av_log_set_level(AV_LOG_ERROR);
    const Clip clip;
    if (clip.path().empty()) {
        std::fprintf(stderr, "could not make the clip (ffmpeg command)\n");
        return 1;
    }
    // The readers are declared after the clip, so they close the file before the clip deletes it.
    BareReader bare(clip.path());
    DemuxerReader simple(clip.path(), false);
    DemuxerReader chunked(clip.path(), true);
    if (!bare.ok() || !simple.ok() || !chunked.ok()) {
        std::fprintf(stderr, "could not open the clip\n");
        return 1;
    }

    struct Way {
        const char* name = "";
        // Seconds per packet, one entry per round. Index r means the same round in all three ways,
        // which the ratios below rely on.
        std::vector<double> seconds;
        unsigned long long packets = 0;
        unsigned long long allocations = 0; // of the last pass
        std::vector<double> faults;         // per packet
    };
    Way ways[3];
    ways[0].name = "bare av_read_frame";
    ways[1].name = "FFDemuxer, simple pools";
    ways[2].name = "FFDemuxer, chunked pools";
    const auto run = [&](int way) {
        return way == 0 ? bare.pass() : way == 1 ? simple.pass() : chunked.pass();
    };
    for (int way = 0; way < 3; ++way) run(way); // warm-up: page cache, pools, maps
    for (int round = 0; round < rounds; ++round) {
        for (int i = 0; i < 3; ++i) {
            // Rotates the order: round 0 runs 0, 1, 2, round 1 runs 1, 2, 0 and round 2 runs 2, 0,
            // 1, so no way keeps the benefit or cost of its place.
            const int way = (i + round) % 3;
            const Pass p = run(way);
            ways[way].seconds.push_back(p.seconds / static_cast<double>(std::max(1ULL, p.packets)));
            ways[way].packets = p.packets;
            ways[way].allocations = p.allocations;
            ways[way].faults.push_back(static_cast<double>(p.faults) / static_cast<double>(std::max(1ULL, p.packets)));
        }
    }

    std::printf("1080p30 H.264/AAC, 10 s: %llu packets per pass, %d rounds (medians, thread CPU time)\n",
                ways[0].packets, rounds);
    bool met = true;
    for (const Way& w : ways) {
        const double perPacket = median(w.seconds);
        std::vector<double> ratios;
        for (size_t r = 0; r < w.seconds.size(); ++r) {
            // These are times, so the bare loop's goes on top to give a ratio of speeds: 2 us
            // against 2.5 us is 0.8. A zero time is skipped to avoid dividing by it.
            if (w.seconds[r] > 0) ratios.push_back(ways[0].seconds[r] / w.seconds[r]);
        }
        const double ratio = median(ratios);
        std::printf("  %-26s %10.0f packets/s  %6.3f us/packet  ratio %.3f", w.name, perPacket > 0 ? 1 / perPacket : 0,
                    perPacket * 1e6, ratio);
        if (ZV_COUNT_ALLOCATIONS) {
            std::printf("  %.3f allocations/packet",
                        static_cast<double>(w.allocations) / static_cast<double>(std::max(1ULL, w.packets)));
        }
        std::printf("  %.2f page faults/packet\n", median(w.faults));
        if (&w != &ways[0]) {
            // The packet counts must match too, so a demuxer that stopped early cannot meet the
            // goal. Equal counts also make the allocation totals on the next line comparable
            // without dividing.
            met = met && ratio >= 0.9 && w.packets == ways[0].packets;
            if (ZV_COUNT_ALLOCATIONS) met = met && w.allocations <= ways[0].allocations;
        }
    }
    std::printf("goal (at least 0.9x, no allocation beyond FFmpeg's own): %s\n", met ? "met" : "missed");
    // A missed goal still exits with 0; 1 is kept for a clip that could not be made or opened.
    return 0;
}
