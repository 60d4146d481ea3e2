/*
 * Runs the FFmpeg extension layer against small in-process protocols, a line-based demuxer and a
 * loopback HTTP server. The protocols and the demuxer are built once at namespace scope and
 * registered before a suite's first test; the tests then open inputs through the zv_ calls or
 * through hooked contexts and read them with ordinary FFmpeg calls. Process-wide open and close
 * counters, compared with a snapshot from SetUp, show whether inputs are released. The second
 * fixture also swaps in a read callback that appends events to a mutex-guarded list, and compares
 * the reported byte sums with what was read.
 */
#include "platform/ffext/FFAvio.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
}

#include "platform/ffext/FFExtensions.h"
#include "platform/ffext/FFInputFormat.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/TestMedia.h"

namespace {

using namespace zvplatform::ffext;

// ---------------------------------------------------------------- test protocols

std::atomic<int> gOpens{0};
// Neither counter is ever reset, so tests use differences. An open is counted only once it has
// succeeded, and the "zvtestwait" protocol counts neither opens nor closes.
std::atomic<int> gCloses{0};

// "zvtestfile:<path>": a local file. Its reads first answer AVERROR(EAGAIN)
// `eagain` times, then 0 `zeros` times, and after that alternate data with
// one AVERROR(EAGAIN).
struct FileProto {
    // FFmpeg's option code finds the options through an AVClass pointer at the very start of the
    // struct, so this must stay the first member.
    const AVClass* cls;
    int eagain;
    int zeros;
    char* tag;
    FILE* file;
    int64_t size;
    int calls;
    bool pause;
};

// offsetof ties each option name to the field it sets. Unless told otherwise a file answers EAGAIN
// once and never 0. The row with the null name ends the table.
const AVOption kFileOptions[] = {
    {"eagain", "", offsetof(FileProto, eagain), AV_OPT_TYPE_INT, {1}, 0, 100, AV_OPT_FLAG_DECODING_PARAM, nullptr},
    {"zeros", "", offsetof(FileProto, zeros), AV_OPT_TYPE_INT, {0}, 0, 100, AV_OPT_FLAG_DECODING_PARAM, nullptr},
    {"tag", "", offsetof(FileProto, tag), AV_OPT_TYPE_STRING, {0}, 0, 0, AV_OPT_FLAG_DECODING_PARAM, nullptr},
    {nullptr, nullptr, 0, AV_OPT_TYPE_FLAGS, {0}, 0, 0, 0, nullptr},
};

// Name and option table are stored as pointers, so callers must pass ones that live as long as the
// class: here a literal and a namespace-scope table.
const AVClass* classNamed(const char* name, const AVOption* options) {
    AVClass* c = new AVClass{}; // one per protocol, for the process
    c->class_name = name;
    c->item_name = av_default_item_name;
    c->option = options;
    c->version = LIBAVUTIL_VERSION_INT;
    return c;
}

// Everything after the first colon is the path: "zvtestfile:/a/b.wav" opens "/a/b.wav". The size
// is measured once here, by seeking to the end and back, and later answers the size queries.
int fileOpen(ZvURLContext* h, const char* url, int) {
    FileProto* p = static_cast<FileProto*>(h->priv_data);
    const char* path = std::strchr(url, ':') + 1;
    p->file = std::fopen(path, "rb");
    // Returns before the counter moves, so a missing file counts as no open.
    if (!p->file) return AVERROR(errno);
    std::fseek(p->file, 0, SEEK_END);
    p->size = std::ftell(p->file);
    std::fseek(p->file, 0, SEEK_SET);
    gOpens.fetch_add(1);
    return 0;
}

// With eagain 3, zeros 2 and pause starting false, calls 1 to 3 give EAGAIN, 4 and 5 give 0, 6
// gives EAGAIN, 7 gives data, 8 gives EAGAIN again, and so on.
int fileRead(ZvURLContext* h, unsigned char* buf, int size) {
    FileProto* p = static_cast<FileProto*>(h->priv_data);
    ++p->calls;
    if (p->eagain > 0) {
        --p->eagain;
        return AVERROR(EAGAIN);
    }
    if (p->zeros > 0) {
        --p->zeros;
        return 0;
    }
    p->pause = !p->pause;
    if (p->pause) return AVERROR(EAGAIN);
    const size_t n = std::fread(buf, 1, static_cast<size_t>(size), p->file);
    // Since 0 already serves as "nothing yet" above, the end of the file needs its own code.
    return n > 0 ? static_cast<int>(n) : AVERROR_EOF;
}

int64_t fileSeek(ZvURLContext* h, int64_t pos, int whence) {
    FileProto* p = static_cast<FileProto*>(h->priv_data);
    // A size query is not a move, so it is answered before fseek and leaves the file position as
    // it was.
    if (whence == AVSEEK_SIZE) return p->size;
    if (std::fseek(p->file, static_cast<long>(pos), whence) != 0) return AVERROR(EINVAL);
    return std::ftell(p->file);
}

int fileClose(ZvURLContext* h) {
    FileProto* p = static_cast<FileProto*>(h->priv_data);
    std::fclose(p->file);
    gCloses.fetch_add(1);
    return 0;
}

// Value-initialisation leaves the entries not set here null. The private size must match the
// struct that the callbacks cast priv_data to.
ZvProtocol makeFileProtocol() {
    ZvProtocol p{};
    p.name = "zvtestfile";
    p.url_open = fileOpen;
    p.url_read = fileRead;
    p.url_seek = fileSeek;
    p.url_close = fileClose;
    p.priv_data_class = classNamed("zvtestfile", kFileOptions);
    p.priv_data_size = sizeof(FileProto);
    return p;
}

// "zvtestmem:<text>": serves the text after the scheme.
struct MemProto {
    // Borrowed from the url given to the open, not copied, so it is valid only as long as that
    // string is.
    const char* data;
    int64_t size;
    int64_t pos;
};

int memOpen(ZvURLContext* h, const char* url, int) {
    MemProto* p = static_cast<MemProto*>(h->priv_data);
    p->data = std::strchr(url, ':') + 1;
    p->size = static_cast<int64_t>(std::strlen(p->data));
    gOpens.fetch_add(1);
    return 0;
}

// The position may lie past the end after a seek, hence ">=". The minimum is taken in 64 bits and
// only then narrowed, so the result never exceeds the requested size.
int memRead(ZvURLContext* h, unsigned char* buf, int size) {
    MemProto* p = static_cast<MemProto*>(h->priv_data);
    if (p->pos >= p->size) return AVERROR_EOF;
    const int n = static_cast<int>(std::min<int64_t>(size, p->size - p->pos));
    std::memcpy(buf, p->data + p->pos, static_cast<size_t>(n));
    p->pos += n;
    return n;
}

int64_t memSeek(ZvURLContext* h, int64_t pos, int whence) {
    MemProto* p = static_cast<MemProto*>(h->priv_data);
    if (whence == AVSEEK_SIZE) return p->size;
    // Only absolute positions are supported. One past the end is accepted, and the next read then
    // answers AVERROR_EOF.
    if (whence != SEEK_SET || pos < 0) return AVERROR(EINVAL);
    p->pos = pos;
    return pos;
}

int memClose(ZvURLContext*) {
    gCloses.fetch_add(1);
    return 0;
}

// No option class is set, in keeping with MemProto, which does not start with an AVClass pointer.
ZvProtocol makeMemProtocol() {
    ZvProtocol p{};
    p.name = "zvtestmem";
    p.url_open = memOpen;
    p.url_read = memRead;
    p.url_seek = memSeek;
    p.url_close = memClose;
    p.priv_data_size = sizeof(MemProto);
    return p;
}

// "zvtestfail:": keeps an option string and fails its open.
struct FailProto {
    // First member for the same reason as in FileProto.
    const AVClass* cls;
    char* tag;
};
const AVOption kFailOptions[] = {
    {"tag", "", offsetof(FailProto, tag), AV_OPT_TYPE_STRING, {0}, 0, 0, AV_OPT_FLAG_DECODING_PARAM, nullptr},
    {nullptr, nullptr, 0, AV_OPT_TYPE_FLAGS, {0}, 0, 0, 0, nullptr},
};

// Uses the url_open2 form, which also receives the option dictionary, and refuses at once.
int failOpen2(ZvURLContext*, const char*, int, AVDictionary**) { return AVERROR(ECONNREFUSED); }
// Exists to be counted: a close that wrongly followed the failed open would show up in closes().
int failClose(ZvURLContext*) {
    gCloses.fetch_add(1);
    return 0;
}

ZvProtocol makeFailProtocol() {
    ZvProtocol p{};
    p.name = "zvtestfail";
    p.url_open2 = failOpen2;
    p.url_read = memRead;
    p.url_close = failClose;
    p.priv_data_class = classNamed("zvtestfail", kFailOptions);
    p.priv_data_size = sizeof(FailProto);
    return p;
}

// "zvtestwait:": never has data.
int waitOpen(ZvURLContext*, const char*, int) { return 0; }
// Never data, end or another error, so a blocking read on this protocol can finish only by an
// interrupt or a timeout.
int waitRead(ZvURLContext*, unsigned char*, int) { return AVERROR(EAGAIN); }

// There is no seek entry, which the tests see as a reader that is not seekable and a control seek
// that answers ENOSYS.
ZvProtocol makeWaitProtocol() {
    ZvProtocol p{};
    p.name = "zvtestwait";
    p.url_open = waitOpen;
    p.url_read = waitRead;
    return p;
}

// "zvtestnet:": a network protocol, left to the transport.
ZvProtocol makeNetProtocol() {
    // Works just like "zvtestmem" apart from its name and the network flag, so a refusal by
    // zv_avio_open can only come from those.
    ZvProtocol p = makeMemProtocol();
    p.name = "zvtestnet";
    p.flags = ZV_URL_PROTOCOL_FLAG_NETWORK;
    return p;
}

// Registration is handed pointers to these, so they sit at namespace scope and stay alive through
// all tests.
const ZvProtocol kFile = makeFileProtocol();
const ZvProtocol kMem = makeMemProtocol();
const ZvProtocol kFail = makeFailProtocol();
const ZvProtocol kWait = makeWaitProtocol();
const ZvProtocol kNet = makeNetProtocol();

// ---------------------------------------------------------------- test demuxer

// Text inputs that start with "ZVTEST1\n": one data stream, one packet per
// line. A line "include <url>" is read through the context's io_open
// instead: each of its lines becomes a packet.
struct LineDemux {
    // Non-null only while an included input is being read. The demuxer owns it and must return it
    // through io_close2.
    AVIOContext* nested;
};

// Eight characters and a terminator, so sizeof would be 9; the probe and the header skip use a
// plain 8.
constexpr char kMagic[] = "ZVTEST1\n";

// Content beats the name: the magic gives the top score, a ".zvtestname" file name only the
// extension score. The size is checked first so that memcmp stays within the probe data.
int lineProbe(const AVProbeData* pd) {
    if (pd->buf_size >= 8 && std::memcmp(pd->buf, kMagic, 8) == 0) return AVPROBE_SCORE_MAX;
    if (pd->filename && std::strstr(pd->filename, ".zvtestname")) return AVPROBE_SCORE_EXTENSION;
    return 0;
}

int lineHeader(AVFormatContext* s) {
    AVStream* st = avformat_new_stream(s, nullptr);
    if (!st) return AVERROR(ENOMEM);
    st->codecpar->codec_type = AVMEDIA_TYPE_DATA;
    // Skips without looking, so an input forced into this format loses its first 8 bytes even when
    // they are not the magic.
    avio_skip(s->pb, 8);
    return 0;
}

// avio_r8 returns 0 both for a zero byte and at the end, so the end is checked after each read. A
// last line without a newline is still delivered: "inner" gives "inner" first and AVERROR_EOF on
// the next call.
int readLine(AVIOContext* pb, std::string* line) {
    line->clear();
    for (;;) {
        const int c = avio_r8(pb);
        if (avio_feof(pb)) return line->empty() ? AVERROR_EOF : 0;
        if (c == '\n') return 0;
        line->push_back(static_cast<char>(c));
    }
}

// An open nested input is drained before the outer one goes on, so "one", an include of "inner"
// and "two" give the packets one, inner, two. The include line makes no packet itself, and nested
// lines are not checked for "include", so includes go one level deep.
int linePacket(AVFormatContext* s, AVPacket* pkt) {
    LineDemux* d = static_cast<LineDemux*>(s->priv_data);
    std::string line;
    for (;;) {
        if (d->nested) {
            if (readLine(d->nested, &line) == 0) break;
            // The context's own close, the partner of the io_open below, so whoever opened the
            // input also closes it.
            s->io_close2(s, d->nested);
            d->nested = nullptr;
        }
        const int ret = readLine(s->pb, &line);
        if (ret < 0) return ret;
        if (line.rfind("include ", 0) != 0) break;
        // "include " is 8 characters long, so the url starts at offset 8.
        const int opened = s->io_open(s, &d->nested, line.c_str() + 8, AVIO_FLAG_READ, nullptr);
        if (opened < 0) return opened;
    }
    const int ret = av_new_packet(pkt, static_cast<int>(line.size()));
    if (ret < 0) return ret;
    std::memcpy(pkt->data, line.data(), line.size());
    return 0;
}

// Needed when the context is closed in the middle of an include; after a complete read nested is
// already null.
int lineClose(AVFormatContext* s) {
    LineDemux* d = static_cast<LineDemux*>(s->priv_data);
    if (d->nested) s->io_close2(s, d->nested);
    d->nested = nullptr;
    return 0;
}

// Packs both arguments into the result: stream 2 and flag 1 give 2001, while swapped arguments
// would give 1002.
int64_t lineCache(AVFormatContext*, int stream, int flag) { return 1000 * stream + flag; }

AVInputFormat makeLineFormat() {
    AVInputFormat f{};
    f.name = "zvtestlines";
    f.long_name = "test lines";
    f.priv_data_size = sizeof(LineDemux);
    f.read_probe = lineProbe;
    f.read_header = lineHeader;
    f.read_packet = linePacket;
    f.read_close = lineClose;
    return f;
}

const AVInputFormat kLineFormat = makeLineFormat();
// Names the format by address, so the same pointer can be compared later. The null last member
// lets a test see the default answer.
const ZvInputFormat kLineRecord{&kLineFormat, lineCache, nullptr};

// Shared base of all tests here: registers the protocols and the demuxer, and counts opens and
// closes relative to the start of each test.
class FFAvioTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The derived fixture inherits this function and is a suite of its own, so in a full run
        // it is called twice. Registering the same records again must therefore succeed.
        for (const ZvProtocol* p : {&kFile, &kMem, &kFail, &kWait, &kNet}) {
            ASSERT_EQ(zv_register_protocol(p, kZvProtocolSize), 0) << p->name;
        }
        ASSERT_EQ(zv_register_input_format(&kLineRecord, kZvInputFormatSize), 0);
    }

    void SetUp() override {
        opens0 = gOpens.load();
        closes0 = gCloses.load();
    }
    int opens() const { return gOpens.load() - opens0; }
    int closes() const { return gCloses.load() - closes0; }

    // Missing media is a non-fatal failure and the path is returned anyway; the caller's own open
    // then fails on it. An ASSERT could not be used in a function that returns a value.
    static std::string media(const char* name) {
        const std::string path = zvtest::mediaPath(name);
        if (!zvtest::mediaReady(name)) ADD_FAILURE() << "missing test media " << path;
        return path;
    }

    int opens0 = 0;
    int closes0 = 0;
};

// Reads with plain stdio, so the expected bytes do not pass through the code under test. A file
// that cannot be opened gives an empty vector.
std::vector<uint8_t> fileBytes(const std::string& path) {
    std::vector<uint8_t> bytes;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return bytes;
    uint8_t buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    std::fclose(f);
    return bytes;
}

// ---------------------------------------------------------------- tests

TEST_F(FFAvioTest, AnMp4PlaysThroughAProtocolThatFirstAnswersEagain) {
    const std::string url = "zvtestfile:" + media("h264-aac-2s.mp4");
    AVDictionary* options = nullptr;
    av_dict_set(&options, "eagain", "3", 0);
    av_dict_set(&options, "zeros", "2", 0);
    AVFormatContext* s = nullptr;
    ASSERT_EQ(zv_avformat_open_input(&s, url.c_str(), nullptr, &options), 0);
    EXPECT_EQ(av_dict_count(options), 0) << "the protocol took its options";
    av_dict_free(&options);
    ASSERT_TRUE(zv_avio_is_ours(s->pb));
    EXPECT_STREQ(s->iformat->name, "mov,mp4,m4a,3gp,3g2,mj2");
    ASSERT_GE(avformat_find_stream_info(s, nullptr), 0);
    ASSERT_EQ(s->nb_streams, 2u);

    AVPacket* pkt = av_packet_alloc();
    int packets = 0;
    int ret;
    while ((ret = av_read_frame(s, pkt)) >= 0) {
        ++packets;
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    EXPECT_EQ(ret, AVERROR_EOF) << "EAGAIN never reached FFmpeg as an error";
    // 50 is the number of video frames the index test finds in the same file; the rest are audio
    // packets.
    EXPECT_GT(packets, 50 + 80);
    EXPECT_GT(avio_recved(s->pb), 0);

    EXPECT_EQ(opens(), 1);
    avformat_close_input(&s);
    EXPECT_EQ(closes(), 1) << "FFmpeg's close reached the protocol";
}

TEST_F(FFAvioTest, ReadsReturnTheFileBytesAndSizeQueriesBypassTheBuffer) {
    const std::string path = media("sine-1s.wav");
    const std::vector<uint8_t> expected = fileBytes(path);
    ASSERT_FALSE(expected.empty());
    AVIOContext* pb = nullptr;
    ASSERT_EQ(zv_avio_open(&pb, ("zvtestfile:" + path).c_str(), AVIO_FLAG_READ, nullptr, nullptr), 0);
    EXPECT_TRUE(pb->seekable & AVIO_SEEKABLE_NORMAL);
    ASSERT_NE(zv_avio_url_context(pb), nullptr);
    EXPECT_STREQ(zv_avio_url_context(pb)->filename, ("zvtestfile:" + path).c_str());

    std::vector<uint8_t> got(100);
    ASSERT_EQ(avio_read(pb, got.data(), 100), 100);
    // Asked after 100 bytes, when the context may have buffered more than that; the answer must be
    // the whole size without moving the reader.
    EXPECT_EQ(zv_avio_seek_control(pb, 0, AVSEEK_SIZE), static_cast<int64_t>(expected.size()));
    EXPECT_EQ(avio_tell(pb), 100) << "the control seek left the position";
    // Ten spare bytes leave room for the loop to run into the end and would expose a reader that
    // returned too much. The 100 bytes already read stay at the front, so total starts at 100.
    got.resize(expected.size() + 10);
    int total = 100;
    int n;
    while ((n = avio_read(pb, got.data() + total, static_cast<int>(got.size()) - total)) > 0) total += n;
    got.resize(static_cast<size_t>(total));
    EXPECT_EQ(got, expected);
    // Each byte was fetched once so far. The check has to precede the seek back, which may fetch
    // some again.
    EXPECT_EQ(avio_recved(pb), static_cast<int64_t>(expected.size()));
    EXPECT_EQ(avio_seek(pb, 44, SEEK_SET), 44);
    EXPECT_EQ(avio_r8(pb), expected[44]);
    EXPECT_EQ(avio_close(pb), 0);
    EXPECT_EQ(closes(), 1);
}

TEST_F(FFAvioTest, OpenFailuresKeepNothing) {
    struct Case {
        const char* url;
        int flags;
        int expected;
    };
    // Schemes are matched by exact case, and "zvtestnet" is refused here although it is
    // registered. Asking to write to a protocol without a write entry gives EIO, and an error from
    // the protocol's own open comes through unchanged.
    const Case cases[] = {
        {nullptr, AVIO_FLAG_READ, AVERROR(EINVAL)},
        {"", AVIO_FLAG_READ, AVERROR(EINVAL)},
        {"zvtestmem:abc", 0, AVERROR(EINVAL)},
        {"zvnosuchscheme:abc", AVIO_FLAG_READ, AVERROR_PROTOCOL_NOT_FOUND},
        {"ZVTESTMEM:abc", AVIO_FLAG_READ, AVERROR_PROTOCOL_NOT_FOUND},
        {"no scheme at all", AVIO_FLAG_READ, AVERROR_PROTOCOL_NOT_FOUND},
        {"zvtestnet:abc", AVIO_FLAG_READ, AVERROR_PROTOCOL_NOT_FOUND},
        {"zvtestmem:abc", AVIO_FLAG_WRITE, AVERROR(EIO)},
        {"zvtestfail:abc", AVIO_FLAG_READ, AVERROR(ECONNREFUSED)},
        {"zvtestfile:/nonexistent/zv/file", AVIO_FLAG_READ, AVERROR(ENOENT)},
    };
    for (const Case& c : cases) {
        AVIOContext* pb = reinterpret_cast<AVIOContext*>(&pb); // not null before the call
        AVDictionary* options = nullptr;
        // "tag" is an option of both zvtestfile and zvtestfail, so their failing opens happen with
        // a string option set.
        av_dict_set(&options, "tag", "kept by the failing protocol's options", 0);
        EXPECT_EQ(zv_avio_open(&pb, c.url, c.flags, nullptr, &options), c.expected) << (c.url ? c.url : "null");
        EXPECT_EQ(pb, nullptr);
        av_dict_free(&options);
    }
    EXPECT_EQ(closes(), 0) << "a failed open is never closed";
    EXPECT_EQ(zv_avio_open(nullptr, "zvtestmem:abc", AVIO_FLAG_READ, nullptr, nullptr), AVERROR(EINVAL));
}

// The whitelist must name the scheme and the blacklist must not. The same rule holds when the list
// sits on a context and the open goes through its hook.
TEST_F(FFAvioTest, ListsRefuseOurSchemesToo) {
    AVIOContext* pb = nullptr;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file,http", 0);
    EXPECT_EQ(zv_avio_open(&pb, "zvtestmem:abc", AVIO_FLAG_READ, nullptr, &options), AVERROR(EINVAL));
    av_dict_free(&options);
    av_dict_set(&options, "protocol_blacklist", "zvtestmem", 0);
    EXPECT_EQ(zv_avio_open(&pb, "zvtestmem:abc", AVIO_FLAG_READ, nullptr, &options), AVERROR(EINVAL));
    av_dict_free(&options);
    av_dict_set(&options, "protocol_whitelist", "file,zvtestmem", 0);
    ASSERT_EQ(zv_avio_open(&pb, "zvtestmem:abc", AVIO_FLAG_READ, nullptr, &options), 0);
    av_dict_free(&options);
    avio_close(pb);

    AVFormatContext* s = avformat_alloc_context();
    zv_format_set_io_hooks(s);
    // Allocated with av_strdup because avformat_free_context frees the context's string options.
    s->protocol_whitelist = av_strdup("file");
    EXPECT_EQ(s->io_open(s, &pb, "zvtestmem:abc", AVIO_FLAG_READ, nullptr), AVERROR(EINVAL));
    avformat_free_context(s);
    // Only the open whose whitelist names "zvtestmem" succeeded, so there is one close.
    EXPECT_EQ(closes(), 1);
}

// fetch_sub returns the value before the decrement. Starting from 20, the first 20 calls see 20
// down to 1 and return 0; the 21st sees 0 and interrupts.
int interruptAfter(void* opaque) {
    std::atomic<int>* left = static_cast<std::atomic<int>*>(opaque);
    return left->fetch_sub(1) <= 0 ? 1 : 0;
}

TEST_F(FFAvioTest, AReaderWithoutDataEndsByTheInterruptOrTheTimeout) {
    std::atomic<int> left{20};
    const AVIOInterruptCB cb{interruptAfter, &left};
    AVIOContext* pb = nullptr;
    // No timeout is set, so the callback is the only way out of the read.
    ASSERT_EQ(zv_avio_open(&pb, "zvtestwait:", AVIO_FLAG_READ, &cb, nullptr), 0);
    EXPECT_FALSE(pb->seekable) << "no seek entry";
    uint8_t buf[16];
    EXPECT_EQ(avio_read(pb, buf, sizeof(buf)), AVERROR_EXIT);
    EXPECT_LE(left.load(), 0);
    avio_close(pb);

    AVDictionary* options = nullptr;
    av_dict_set(&options, "rw_timeout", "20000", 0);
    // The reverse case: no callback, so only the timeout can end the read, and it gives EIO
    // instead of AVERROR_EXIT.
    ASSERT_EQ(zv_avio_open(&pb, "zvtestwait:", AVIO_FLAG_READ, nullptr, &options), 0);
    av_dict_free(&options);
    EXPECT_EQ(zv_avio_url_context(pb)->rw_timeout, 20000);
    EXPECT_EQ(avio_read(pb, buf, sizeof(buf)), AVERROR(EIO));
    EXPECT_EQ(zv_avio_seek_control(pb, 0, AVSEEK_SIZE), AVERROR(ENOSYS));
    avio_close(pb);
}

TEST_F(FFAvioTest, OurProbeChoosesOurDemuxerAndItsNestedOpenReachesOurProtocol) {
    // The protocol splits at the first colon only, so the inner "zvtestmem:inner" stays part of
    // the outer text.
    const std::string manifest = std::string("zvtestmem:") + kMagic + "one\ninclude zvtestmem:inner\ntwo\n";
    AVFormatContext* s = nullptr;
    ASSERT_EQ(zv_avformat_open_input(&s, manifest.c_str(), nullptr, nullptr), 0);
    EXPECT_EQ(s->iformat, &kLineFormat) << "chosen by our probe on the first bytes";
    EXPECT_EQ(zv_input_format_of(s->iformat), &kLineRecord);
    EXPECT_TRUE(zv_input_format_has_extension(s->iformat));
    EXPECT_EQ(av_read_cache_timestamp(s, 2, 1), 2001);
    EXPECT_EQ(av_close_auto_range_read(s), 0) << "no member: the default";

    std::vector<std::string> lines;
    AVPacket* pkt = av_packet_alloc();
    while (av_read_frame(s, pkt) >= 0) {
        lines.emplace_back(reinterpret_cast<const char*>(pkt->data), static_cast<size_t>(pkt->size));
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "inner", "two"}));
    EXPECT_EQ(opens(), 2);
    // Taken before the context is closed: the nested input was returned as soon as it ended, and
    // the outer one is still open.
    EXPECT_EQ(closes(), 1) << "the nested input went back through io_close2";
    avformat_close_input(&s);
    EXPECT_EQ(closes(), 2);
}

TEST_F(FFAvioTest, StockOpenOnAHookedContextServesOurSchemeAndStockFiles) {
    // FFmpeg's own open and close on a hooked context, our scheme.
    AVFormatContext* s = avformat_alloc_context();
    // Set before the open, because avformat_open_input opens the url through the context's
    // io_open.
    zv_format_set_io_hooks(s);
    const std::string url = "zvtestfile:" + media("sine-1s.wav");
    ASSERT_EQ(avformat_open_input(&s, url.c_str(), nullptr, nullptr), 0);
    EXPECT_STREQ(s->iformat->name, "wav");
    EXPECT_TRUE(zv_avio_is_ours(s->pb));
    avformat_close_input(&s);
    EXPECT_EQ(closes(), 1);

    // A plain file: FFmpeg's protocol, our probe by name first.
    s = nullptr;
    ASSERT_EQ(zv_avformat_open_input(&s, media("sine-1s.wav").c_str(), nullptr, nullptr), 0);
    EXPECT_STREQ(s->iformat->name, "wav");
    EXPECT_FALSE(zv_avio_is_ours(s->pb));
    avformat_close_input(&s);
    // Still the one open from the block above; the plain file went through no test protocol.
    EXPECT_EQ(opens(), 1);

    // A failing input: nothing kept.
    s = nullptr;
    EXPECT_EQ(zv_avformat_open_input(&s, "zvtestfail:x", nullptr, nullptr), AVERROR(ECONNREFUSED));
    EXPECT_EQ(s, nullptr);
    s = nullptr;
    EXPECT_LT(zv_avformat_open_input(&s, "zvtestmem:not a medium at all", nullptr, nullptr), 0);
    EXPECT_EQ(s, nullptr);
    // One close from the first block and one for the text that no demuxer accepted. The refused
    // "zvtestfail" open adds none.
    EXPECT_EQ(closes(), 2) << "the input of the failed open was closed";
}

// Lookup tries our formats and FFmpeg's by name. An unknown or null name gives null, and a stock
// format has no record of ours.
TEST_F(FFAvioTest, ForcedFormatsComeByName) {
    EXPECT_EQ(zv_find_input_format("zvtestlines"), &kLineFormat);
    EXPECT_EQ(zv_find_input_format("wav"), av_find_input_format("wav"));
    EXPECT_EQ(zv_find_input_format("zvnosuchformat"), nullptr);
    EXPECT_EQ(zv_find_input_format(nullptr), nullptr);
    EXPECT_EQ(zv_input_format_of(av_find_input_format("wav")), nullptr);
    EXPECT_FALSE(zv_input_format_has_extension(av_find_input_format("wav")));

    // Same name but another address, so it clashes, whereas registering the identical record again
    // is accepted. A size other than the expected one is refused.
    AVInputFormat other = makeLineFormat();
    const ZvInputFormat clash{&other, nullptr, nullptr};
    EXPECT_EQ(zv_register_input_format(&clash, kZvInputFormatSize), AVERROR(EEXIST));
    EXPECT_EQ(zv_register_input_format(&kLineRecord, kZvInputFormatSize), 0);
    EXPECT_EQ(zv_register_input_format(&kLineRecord, kZvInputFormatSize + 8), AVERROR(EINVAL));
    EXPECT_EQ(zv_register_input_format(nullptr, kZvInputFormatSize), AVERROR(EINVAL));

    AVFormatContext* s = nullptr;
    // The text lacks the magic, so only the forced format can have chosen this demuxer.
    ASSERT_EQ(zv_avformat_open_input(&s, "zvtestmem:a\nb\n", zv_find_input_format("zvtestlines"), nullptr), 0);
    EXPECT_EQ(s->iformat, &kLineFormat);
    avformat_close_input(&s);

    uint8_t pad[AVPROBE_PADDING_SIZE] = {};
    // The buffer size is 0, so the probe can go by the file name alone. The zeroed array is the
    // padding FFmpeg expects behind probe data.
    AVProbeData byName{"clip.zvtestname", pad, 0, nullptr};
    int score = -1;
    EXPECT_EQ(zv_probe_input_format(&byName, &score), &kLineFormat);
    EXPECT_EQ(score, AVPROBE_SCORE_EXTENSION);
    AVProbeData none{"clip.mp4", pad, 0, nullptr};
    // score still holds the value of the previous probe, so the 0 below shows that it is written
    // on a miss too.
    EXPECT_EQ(zv_probe_input_format(&none, &score), nullptr);
    EXPECT_EQ(score, 0);
}

TEST_F(FFAvioTest, IndexTimestampsComeFromTheMp4Index) {
    AVFormatContext* s = nullptr;
    ASSERT_EQ(avformat_open_input(&s, media("h264-aac-2s.mp4").c_str(), nullptr, nullptr), 0);
    int video = av_find_best_stream(s, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    ASSERT_GE(video, 0);
    AVStream* st = s->streams[video];
    const int entries = avformat_index_get_entries_count(st);
    // Asserted because the loop and the last-entry checks below depend on this count.
    ASSERT_EQ(entries, 50) << "2 s at 25 frames per second";
    for (int i = 1; i < entries; ++i) {
        const int64_t step = av_read_timestamp2(s, video, i) - av_read_timestamp2(s, video, i - 1);
        // 1000 ms divided by 25 frames is 40 ms a step. Rescaling to milliseconds keeps the check
        // independent of the stream's time base.
        EXPECT_EQ(av_rescale_q(step, st->time_base, AVRational{1, 1000}), 40) << i;
    }
    const int64_t last = av_read_timestamp2(s, video, entries - 1);
    // 50 entries have 49 steps between them, and 49 times 40 ms is 1960 ms.
    EXPECT_EQ(av_rescale_q(last - av_read_timestamp2(s, video, 0), st->time_base, AVRational{1, 1000}), 1960);
    // The valid indexes are 0 to entries - 1. Both neighbours of that range, a stream that does
    // not exist and a null context give AV_NOPTS_VALUE.
    EXPECT_EQ(av_read_timestamp2(s, video, entries), AV_NOPTS_VALUE);
    EXPECT_EQ(av_read_timestamp2(s, video, -1), AV_NOPTS_VALUE);
    EXPECT_EQ(av_read_timestamp2(s, 7, 0), AV_NOPTS_VALUE);
    EXPECT_EQ(av_read_timestamp2(nullptr, 0, 0), AV_NOPTS_VALUE);

    // What only the vendor build knew answers the defaults on a stock input.
    ZvFragmentInfo* infos = reinterpret_cast<ZvFragmentInfo*>(&infos);
    int count = -1;
    EXPECT_EQ(av_read_fragment_info(s, video, &infos, &count), 0);
    EXPECT_EQ(infos, nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(av_read_fragment_info(s, 9, &infos, &count), AVERROR(EINVAL));
    EXPECT_EQ(av_read_cache_timestamp(s, video, 1), 0);
    EXPECT_EQ(av_close_auto_range_read(s), 0);
    EXPECT_EQ(avio_shutdown(s->pb, 48), 0);
    avformat_close_input(&s);
}

} // namespace

// ---------------------------------------------------------------- network read reports

// Every network-read event while installed, in order.
struct ReadEvent {
    long opaque;
    int type;
    int bytes;
};
// Held by the callback and by everything that clears or copies gReadEvents, so events may arrive
// on another thread.
std::mutex gReadMutex;
std::vector<ReadEvent> gReadEvents;

void recordRead(long opaque, int type, int bytes) {
    std::lock_guard<std::mutex> lock(gReadMutex);
    gReadEvents.push_back(ReadEvent{opaque, type, bytes});
}

// Adds a loopback server and a recording read callback to the base fixture. Only the read callback
// is replaced, the other three are passed through as they were, and TearDown puts the whole set
// back.
class FFAvioReadReports : public FFAvioTest {
protected:
    void SetUp() override {
        // The base must run first, or opens() and closes() would count from the start of the
        // process.
        FFAvioTest::SetUp();
        saved = zv_io_callbacks();
        zv_register_io_callback(saved.saveIp, saved.socketLog, recordRead, saved.networkInfo);
        std::lock_guard<std::mutex> lock(gReadMutex);
        gReadEvents.clear();
        ASSERT_TRUE(server.listening());
    }
    void TearDown() override { zv_register_io_callback(saved.saveIp, saved.socketLog, saved.ioRead, saved.networkInfo); }

    // Returns a copy, so the checks run without holding the lock the callback needs.
    std::vector<ReadEvent> events() {
        std::lock_guard<std::mutex> lock(gReadMutex);
        return gReadEvents;
    }
    // Bytes reported for `opaque`; every event has the network-read type
    // and a positive count, and none names another opaque.
    int64_t reported(long opaque) {
        // The sum is 64-bit although each event carries an int.
        int64_t sum = 0;
        for (const ReadEvent& e : events()) {
            EXPECT_EQ(e.opaque, opaque);
            EXPECT_EQ(e.type, kZvNetworkReadType);
            EXPECT_GT(e.bytes, 0);
            sum += e.bytes;
        }
        return sum;
    }

    ZvIoCallbacks saved;
    zvtest::LoopbackHttpServer server;
};

// The bytes a reader gets, to its end.
std::vector<uint8_t> readAll(AVIOContext* pb) {
    // The end and an error both stop the loop, so callers compare the content or the length to
    // tell a complete read.
    std::vector<uint8_t> got;
    uint8_t buf[5000];
    int n;
    while ((n = avio_read(pb, buf, sizeof(buf))) > 0) got.insert(got.end(), buf, buf + n);
    return got;
}

TEST_F(FFAvioReadReports, AnHttpReaderReportsEveryByteWithItsOptionsOpaque) {
    const std::vector<uint8_t> body = fileBytes(media("h264-aac-2s.mp4"));
    ASSERT_GT(body.size(), 50000u);
    server.setBody("/a.mp4", std::string(body.begin(), body.end()));
    struct Row {
        const char* name;
        std::vector<std::pair<const char*, const char*>> options;
        long opaque; // 0: nothing reported
    };
    // When both keys are given, zv_opaque wins although aptr was added first. A zero opaque
    // behaves like none.
    const Row rows[] = {
        {"zv_opaque", {{"zv_opaque", "4660"}}, 4660},
        {"aptr alone", {{"aptr", "22136"}}, 22136},
        {"zv_opaque first", {{"aptr", "22136"}, {"zv_opaque", "4660"}}, 4660},
        {"no opaque", {}, 0},
        {"a zero opaque", {{"zv_opaque", "0"}}, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        {
            std::lock_guard<std::mutex> lock(gReadMutex);
            gReadEvents.clear();
        }
        AVDictionary* options = nullptr;
        for (const auto& o : row.options) av_dict_set(&options, o.first, o.second, 0);
        AVIOContext* pb = nullptr;
        ASSERT_EQ(zv_io_open(&pb, server.url("/a.mp4").c_str(), AVIO_FLAG_READ, nullptr, &options), 0);
        av_dict_free(&options);
        EXPECT_EQ(zv_avio_report_opaque(pb), row.opaque);
        EXPECT_EQ(readAll(pb), body);
        if (row.opaque == 0) {
            EXPECT_TRUE(events().empty());
        } else {
            // The bytes add up to the body exactly, so response headers are not counted and
            // nothing is counted twice.
            EXPECT_EQ(reported(row.opaque), static_cast<int64_t>(body.size()));
        }
        // A seek back reconnects: the new connection reports too.
        ASSERT_EQ(avio_seek(pb, 1000, SEEK_SET), 1000);
        uint8_t byte = 0;
        ASSERT_EQ(avio_read(pb, &byte, 1), 1);
        EXPECT_EQ(byte, body[1000]);
        if (row.opaque != 0) {
            // Greater, not equal to a fixed sum: how much the new connection reads ahead for a
            // single byte is not fixed.
            EXPECT_GT(reported(row.opaque), static_cast<int64_t>(body.size()));
        }
        avio_closep(&pb);
    }
}

TEST_F(FFAvioReadReports, LocalFilesAndOurProtocolsReportNothing) {
    const std::string path = media("sine-1s.wav");
    for (const std::string& url : {path, "file:" + path, "zvtestfile:" + path}) {
        SCOPED_TRACE(url);
        AVDictionary* options = nullptr;
        // The opaque is given in every round, so the silence comes from the kind of input and not
        // from a missing option.
        av_dict_set(&options, "zv_opaque", "4660", 0);
        AVIOContext* pb = nullptr;
        ASSERT_EQ(zv_io_open(&pb, url.c_str(), AVIO_FLAG_READ, nullptr, &options), 0);
        av_dict_free(&options);
        EXPECT_EQ(readAll(pb).size(), fileBytes(path).size());
        EXPECT_EQ(zv_avio_report_opaque(pb), 0);
        avio_closep(&pb);
    }
    EXPECT_TRUE(events().empty());
}

TEST_F(FFAvioReadReports, AnInputOpenedThroughTheHooksReportsWhatItsDemuxerRead) {
    const std::vector<uint8_t> body = fileBytes(media("h264-aac-2s.mp4"));
    server.setBody("/a.mp4", std::string(body.begin(), body.end()));
    AVDictionary* options = nullptr;
    av_dict_set(&options, "zv_opaque", "4660", 0);
    AVFormatContext* s = nullptr;
    ASSERT_EQ(zv_avformat_open_input(&s, server.url("/a.mp4").c_str(), nullptr, &options), 0);
    av_dict_free(&options);
    EXPECT_EQ(zv_avio_report_opaque(s->pb), 4660);
    ASSERT_GE(avformat_find_stream_info(s, nullptr), 0);
    AVPacket* pkt = av_packet_alloc();
    int packets = 0;
    while (av_read_frame(s, pkt) >= 0) {
        ++packets;
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    EXPECT_GT(packets, 50 + 80);
    // Compared with the context's own counter rather than the body size, because an mp4 demuxer
    // may seek and so skip or repeat bytes. It has to run before the close, which frees pb.
    EXPECT_EQ(reported(4660), s->pb->bytes_read);
    EXPECT_GE(s->pb->bytes_read, static_cast<int64_t>(body.size()) / 2);
    avformat_close_input(&s);
}

// The server sends 1000 of 300000 bytes and then stalls, so the second read has to wait and can
// end only through the callback passed at open.
TEST_F(FFAvioReadReports, TheInterruptOfAReportingConnectionIsItsOpenersStill) {
    server.setBody("/a.bin", std::string(300000, 'x'));
    server.setBehaviour(zvtest::LoopbackHttpServer::Behaviour::kStall);
    server.setStallAfter(1000);
    // Static so that the lambda can use it without a capture and still convert to a C function
    // pointer. Being static it keeps its value, hence the reset on the next line.
    static std::atomic<bool> stop{false};
    stop = false;
    AVIOInterruptCB cb{[](void*) { return stop.load() ? 1 : 0; }, nullptr};
    AVDictionary* options = nullptr;
    av_dict_set(&options, "zv_opaque", "4660", 0);
    AVIOContext* pb = nullptr;
    ASSERT_EQ(zv_io_open(&pb, server.url("/a.bin").c_str(), AVIO_FLAG_READ, &cb, &options), 0);
    av_dict_free(&options);
    ASSERT_EQ(zv_avio_report_opaque(pb), 4660);
    uint8_t buf[1000];
    ASSERT_EQ(avio_read(pb, buf, sizeof(buf)), 1000);
    stop = true; // the stalled read ends by the opener's callback
    EXPECT_EQ(avio_read(pb, buf, sizeof(buf)), AVERROR_EXIT);
    EXPECT_EQ(reported(4660), 1000);
    avio_closep(&pb);
}

// Players come and go in a long-running host: each owner's records go with
// it, and its readers reported all the same.
TEST_F(FFAvioReadReports, AClosedOwnersRecordsAreReleased) {
    const std::string body(20000, 'r');
    server.setBody("/a.bin", body);
    // A baseline, because records from other owners may already exist.
    const size_t before = zv_avio_report_record_count();
    for (int i = 0; i < 40; ++i) {
        SCOPED_TRACE(i);
        std::unique_ptr<int> owner(new int(i)); // a distinct interrupt opaque each time
        AVIOInterruptCB cb{[](void*) { return 0; }, owner.get()};
        // Both readers carry the same interrupt opaque, so they share one record.
        for (int reader = 0; reader < 2; ++reader) {
            AVDictionary* options = nullptr;
            av_dict_set(&options, "zv_opaque", "4660", 0);
            AVIOContext* pb = nullptr;
            ASSERT_EQ(zv_io_open(&pb, server.url("/a.bin").c_str(), AVIO_FLAG_READ, &cb, &options), 0);
            av_dict_free(&options);
            EXPECT_EQ(readAll(pb).size(), body.size());
            avio_closep(&pb);
        }
        EXPECT_EQ(zv_avio_report_record_count(), before + 1); // one record for both readers
        // Runs after both readers are closed and while owner is still alive; once it is freed, the
        // next round's allocation may get the same address.
        zv_avio_release_reports(owner.get());
        EXPECT_EQ(zv_avio_report_record_count(), before);
    }
    // The events are never cleared in the loop, so all rounds add up: 40 owners times 2 readers
    // times 20000 bytes is 1600000.
    EXPECT_EQ(reported(4660), static_cast<int64_t>(40 * 2 * body.size()));
}

// The connection's interrupt record is swapped only when it is the one the
// opener passed, as FFmpeg's layout has it.
TEST_F(FFAvioReadReports, AReaderWhoseInterruptRecordIsNotTheOpenersIsLeftAlone) {
    server.setBody("/a.bin", std::string(5000, 'x'));
    int ownerA = 0;
    int ownerB = 0;
    AVIOInterruptCB a{[](void*) { return 0; }, &ownerA};
    AVIOInterruptCB b{[](void*) { return 0; }, &ownerB};
    const std::string url = server.url("/a.bin");
    AVIOContext* pb = nullptr;
    // Opened with FFmpeg's own call, so nothing reports until zv_avio_report_reads is called by
    // hand.
    ASSERT_EQ(avio_open2(&pb, url.c_str(), AVIO_FLAG_READ, &a, nullptr), 0);
    // A different record and a null one are both refused and leave no opaque behind; only the
    // record used for the open is accepted.
    EXPECT_FALSE(zv_avio_report_reads(pb, url.c_str(), 4660, &b));
    EXPECT_FALSE(zv_avio_report_reads(pb, url.c_str(), 4660, nullptr));
    EXPECT_EQ(zv_avio_report_opaque(pb), 0);
    // Attached before the first read, so all 5000 bytes are reported.
    EXPECT_TRUE(zv_avio_report_reads(pb, url.c_str(), 4660, &a));
    EXPECT_EQ(zv_avio_report_opaque(pb), 4660);
    EXPECT_EQ(readAll(pb).size(), 5000u);
    EXPECT_EQ(reported(4660), 5000);
    avio_closep(&pb);
    // The record belongs to &ownerA and is released once its reader is closed.
    zv_avio_release_reports(&ownerA);
}

TEST_F(FFAvioReadReports, StockHlsReportsItsSegmentsUnlessItKeepsTheirConnections) {
    const std::vector<uint8_t> segment = fileBytes(media("demux-hls-segment.ts"));
    ASSERT_FALSE(segment.empty());
    const std::string ts(segment.begin(), segment.end());
    // Both segments hold the same bytes, so timestamps start over in the second, which the
    // discontinuity tag announces. The end tag makes the list finite, so the read loop terminates.
    const std::string playlist = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n"
                                 "#EXTINF:1.0,\nseg0.ts\n#EXT-X-DISCONTINUITY\n#EXTINF:1.0,\nseg1.ts\n"
                                 "#EXT-X-ENDLIST\n";
    server.setBody("/list.m3u8", playlist, "application/vnd.apple.mpegurl");
    server.setBody("/seg0.ts", ts, "video/mp2t");
    server.setBody("/seg1.ts", ts, "video/mp2t");
    for (const char* persistent : {"1", "0"}) {
        SCOPED_TRACE(std::string("http_persistent ") + persistent);
        {
            std::lock_guard<std::mutex> lock(gReadMutex);
            gReadEvents.clear();
        }
        AVDictionary* options = nullptr;
        av_dict_set(&options, "zv_opaque", "4660", 0);
        // With "1" the demuxer keeps connections open across segments and only the playlist is
        // reported. With "0" the total grows by twice the segment size.
        av_dict_set(&options, "http_persistent", persistent, 0);
        AVFormatContext* s = nullptr;
        ASSERT_EQ(zv_avformat_open_input(&s, server.url("/list.m3u8").c_str(), nullptr, &options), 0);
        av_dict_free(&options);
        ASSERT_STREQ(s->iformat->name, "hls");
        AVPacket* pkt = av_packet_alloc();
        int packets = 0;
        while (av_read_frame(s, pkt) >= 0) {
            ++packets;
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
        // At least 25 packets for each of the two segments, so a zero segment count below cannot
        // be explained by segments that were not read.
        EXPECT_GE(packets, 2 * 25);
        avformat_close_input(&s);
        // The playlist always; the segments, each read whole, only when
        // their connections stay the reader's own.
        const int64_t segments = std::string(persistent) == "0" ? 2 * static_cast<int64_t>(ts.size()) : 0;
        EXPECT_EQ(reported(4660), static_cast<int64_t>(playlist.size()) + segments);
    }
}
