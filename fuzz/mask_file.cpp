// A mask file read by the mask stage's stream: header, fragment offset
// table, zlib fragments of {start, length, SVG text} entries, read at the
// play times of every fragment as the stage does. The input is the file.

#include <atomic>
#include <string>
#include <vector>

#include "core/yqbkit/RefPtr.h"
#include "core/yqbkit/String.h"
#include "core/zvm/AVBuffer.h"
#include "core/zvm/AVClock.h"
#include "core/zvm/AVSource.h"
#include "core/zvm/AVValue.h"
#include "core/zvm/Light.h"
#include "fuzz/FuzzSupport.h"
#include "player/demux/MaskStream.h"
#include "tests/support/MaskFileWriter.h"

using namespace com::xq;
using com::xq::zvm::player::MaskStream;

namespace {

// A hand-set clock: getTimestamp returns whatever was last stored in time, and the other overrides
// do nothing or return fixed values, so play time moves only when the harness stores a new one.
class Clock : public zvm::player::AVClock {
public:
    void setSpeed(float) override {}
    long long getTimestamp() const override { return time.load(); }
    long long getPlayDuration() const override { return 0; }
    long long getDefaultFrameDuration() const override { return 0; }
    void updateTimestamp(long long) override {}
    void updateDuration(long long) override {}
    void setFrameRate(int, int) override {}
    long long getUpdateTime() const override { return 0; }
    long long getDuration() const override { return 0; }
    long long getPts() override { return 0; }
    void start() override {}
    void pause() override {}
    void resume() override {}
    void stop() override {}
    void seek(long long) override {}
    void eof() override {}
    void setIntOption(int, int) override {}
    long long setInt64Value(int, unsigned long long) override { return 0; }
    long long getInt64Value(int, long long defaultValue) override { return defaultValue; }
    // Atomic, so a store from the harness and a load through getTimestamp may happen on different
    // threads without a data race.
    std::atomic<long long> time{0};
};

// The player as the stream sees it: started, with the main clock (key 93).
class Parent : public zvm::AVSource {
public:
    Parent() : AVSource(800, 0, 0, nullptr) { setState(kStarted); }
    int getRefDyn(int key, yqbkit::RefDyn<yqbkit::BaseRef>& out) const override {
        // Any other key returns -1 and leaves out untouched.
        if (zvm::valueKey(key) != 93) return -1;
        // Hands out the same clock object the harness keeps, so later stores to time show through
        // the reference given here.
        out.reset(yqbkit::RefDyn<zvm::player::AVClock>(clock.get()));
        return 0;
    }
    yqbkit::RefPtr<Clock> clock = yqbkit::RefPtr<Clock>::makeNew();
};

std::string path() { return zvfuzz::tempDir() + "/mask.bin"; }

} // namespace

namespace zvfuzz {

std::vector<std::string> seeds() {
    using zvtest::MaskFileWriter;
    std::vector<std::string> out;
    MaskFileWriter w;
    w.fragments.resize(3);
    // The first two entry times, 0 and 40, are also offsets the harness reads at, so those reads
    // land exactly on an entry's start.
    w.fragments[0].entries = {{0, "<svg>a</svg>"}, {40, "<svg>b</svg>"}, {80, "<svg>c</svg>"}};
    w.fragments[1].entries = {{10000, "<svg>d</svg>"}, {15000, "<svg>e</svg>"}};
    w.fragments[2].entries = {{20000, "<svg>f</svg>"}};
    out.push_back(w.build());
    MaskFileWriter one;
    one.fragments.resize(1);
    one.fragments[0].entries = {{0, std::string(300, 's')}};
    out.push_back(one.build());
    // The variants are made from copies, so the damage done to torn does not carry over into raw.
    MaskFileWriter torn = w;
    torn.fragments[1].lengthDelta = 1000;
    out.push_back(torn.build());
    MaskFileWriter raw = w;
    raw.fragments[2].compress = false;
    raw.tableSize = 8 * 5;
    out.push_back(raw.build());
    MaskFileWriter empty;
    out.push_back(empty.build());
    return out;
}

} // namespace zvfuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Without a fresh file the run ends here, as the path is shared by all inputs and could still
    // hold an earlier one.
    if (!zvfuzz::writeFile(path(), data, size)) return 0;
    // Declared outside the inner block so that it outlives the stream, which is given its raw
    // address.
    Parent parent;
    {
        auto stream = zvm::Light<MaskStream>::makeNew(1300, yqbkit::String::fromChars(path().c_str()));
        stream->addSource(&parent);
        if (stream->open() == 0 && stream->start() >= 0) {
            // The cap bounds the work per input to 9 * 3 = 27 reads, however many fragments the
            // file claims.
            const int fragments = std::min(stream->fragmentCount(), 8);
            // The bound is inclusive, so with three fragments i = 3 also reads at 30000 and later,
            // one step past the last.
            for (int i = 0; i <= fragments; ++i) {
                // For i = 1 the play times are 10000, 10040 and 19999: the start, just after it
                // and the last unit of the 10000 step.
                for (long long within : {0LL, 40LL, 9999LL}) {
                    parent.clock->time.store(i * 10000LL + within);
                    // Reset for each read, so a read that yields nothing cannot lead to giving
                    // back the previous buffer twice.
                    zvm::AVBuffer* buffer = nullptr;
                    stream->read(buffer, 0);
                    if (buffer) buffer->giveBack();
                }
            }
        }
        // Reached even when open or start failed.
        stream->stop();
        stream->close();
    }
    return 0;
}
