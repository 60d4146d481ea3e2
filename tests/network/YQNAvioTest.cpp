// The transport's buffered I/O: encodings and memory buffers, a reader over
// memory, and reads and seeks of HTTP resources from the loopback server.
#include "network/libyqn/libnetwork/YQNAvio.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "network/libyqn/libnetwork/YQNNetInfo.h"
#include "network/libyqn/libnetwork/YQNTls.h"
#include "tests/network/NetTestUtil.h"
#include "tests/support/net/HttpTestServer.h"
#include "tests/support/net/LoopbackServer.h"
#include "tests/support/net/TestPki.h"

extern "C" {
#include <libavutil/crc.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace {

using yqntest::HttpReply;
using yqntest::HttpRequest;
using yqntest::HttpServer;

using Bytes = std::vector<uint8_t>;

// Runs `write` on a dynamic buffer and returns what it holds.
template <typename F>
Bytes written(F write) {
    YQNAVIOContext* s = nullptr;
    EXPECT_EQ(yqn_avio_open_dyn_buf(&s), 0);
    write(s);
    uint8_t* data = nullptr;
    const int size = yqn_avio_close_dyn_buf(s, &data);
    Bytes out(data, data + size);
    av_free(data);
    return out;
}

// A reader over memory, optionally seekable, that can fail at a position.
struct Memory {
    Bytes data;
    size_t pos = 0;
    int64_t failAt = -1; // a read starting here answers EIO
    int reads = 0;
    int seeks = 0;

    static int read(void* opaque, uint8_t* buf, int size) {
        Memory* m = static_cast<Memory*>(opaque);
        ++m->reads;
        if (m->failAt >= 0 && static_cast<int64_t>(m->pos) >= m->failAt) return AVERROR(EIO);
        const int n = static_cast<int>(std::min<size_t>(size, m->data.size() - m->pos));
        memcpy(buf, m->data.data() + m->pos, n);
        m->pos += n;
        return n;
    }
    static int64_t seek(void* opaque, int64_t offset, int whence) {
        Memory* m = static_cast<Memory*>(opaque);
        if (whence == YQN_SEEK_SIZE) return static_cast<int64_t>(m->data.size());
        ++m->seeks;
        if (whence != SEEK_SET || offset < 0 || offset > static_cast<int64_t>(m->data.size())) return AVERROR(EINVAL);
        m->pos = static_cast<size_t>(offset);
        return offset;
    }
};

class Reader {
public:
    Reader(const Bytes& data, bool seekable, int bufferSize = 16) {
        memory.data = data;
        ctx = yqn_avio_alloc_context(static_cast<unsigned char*>(av_malloc(bufferSize)), bufferSize, 0, &memory,
                                     Memory::read, nullptr, seekable ? Memory::seek : nullptr);
    }
    explicit Reader(const std::string& text, bool seekable = true, int bufferSize = 16)
        : Reader(Bytes(text.begin(), text.end()), seekable, bufferSize) {}
    ~Reader() {
        av_free(ctx->buffer);
        av_free(ctx);
    }
    Memory memory;
    YQNAVIOContext* ctx;
};

// ---- encodings ----

TEST(YQNAvioEncoding, VariableLengthIntegers) {
    struct Case {
        uint64_t value;
        Bytes bytes;
    };
    const Case cases[] = {
        {0, {0x00}},
        {127, {0x7F}},
        {128, {0x81, 0x00}},
        {16383, {0xFF, 0x7F}},
        {16384, {0x81, 0x80, 0x00}},
        {UINT64_C(0x100000000), {0x90, 0x80, 0x80, 0x80, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(written([&](YQNAVIOContext* s) { yqn_ff_put_v(s, c.value); }), c.bytes);
        EXPECT_EQ(yqn_ff_get_v_length(c.value), static_cast<int>(c.bytes.size()));
        Reader r(c.bytes, false);
        EXPECT_EQ(yqn_io_read_varlen(r.ctx), c.value);
    }
}

TEST(YQNAvioEncoding, Integers) {
    const Bytes bytes = written([](YQNAVIOContext* s) {
        yqn_avio_w8(s, -1);
        yqn_avio_wl16(s, 0x0102);
        yqn_avio_wb16(s, 0x0102);
        yqn_avio_wl24(s, 0x010203);
        yqn_avio_wb24(s, 0x010203);
        yqn_avio_wl32(s, 0x01020304);
        yqn_avio_wb32(s, 0x01020304);
        yqn_avio_wl64(s, UINT64_C(0x0102030405060708));
        yqn_avio_wb64(s, UINT64_C(0x0102030405060708));
        yqn_io_fill(s, 0xAA, 3);
    });
    const Bytes expected = {0xFF, 2, 1, 1, 2, 3, 2, 1, 1, 2, 3, 4, 3, 2, 1, 1, 2, 3, 4, 8, 7, 6, 5, 4, 3, 2, 1,
                            1,    2, 3, 4, 5, 6, 7, 8, 0xAA, 0xAA, 0xAA};
    EXPECT_EQ(bytes, expected);
    Reader r(bytes, false, 5);
    EXPECT_EQ(yqn_avio_r8(r.ctx), 0xFF);
    EXPECT_EQ(yqn_avio_rl16(r.ctx), 0x0102u);
    EXPECT_EQ(yqn_avio_rb16(r.ctx), 0x0102u);
    EXPECT_EQ(yqn_avio_rl24(r.ctx), 0x010203u);
    EXPECT_EQ(yqn_avio_rb24(r.ctx), 0x010203u);
    EXPECT_EQ(yqn_avio_rl32(r.ctx), 0x01020304u);
    EXPECT_EQ(yqn_avio_rb32(r.ctx), 0x01020304u);
    EXPECT_EQ(yqn_avio_rl64(r.ctx), UINT64_C(0x0102030405060708));
    EXPECT_EQ(yqn_avio_rb64(r.ctx), UINT64_C(0x0102030405060708));
}

TEST(YQNAvioEncoding, Texts) {
    {
        Reader r(std::string("abcdef\0rest", 11));
        char buf[4];
        EXPECT_EQ(yqn_avio_get_str(r.ctx, 10, buf, sizeof(buf)), 7);
        EXPECT_STREQ(buf, "abc");
        EXPECT_EQ(yqn_avio_r8(r.ctx), 'r');
        EXPECT_EQ(yqn_avio_get_str(r.ctx, 10, buf, 0), AVERROR(EINVAL));
    }
    struct Case {
        const char* utf8;
        Bytes le;
    };
    const Case cases[] = {
        {"\xC3\xA9", {0xE9, 0x00, 0x00, 0x00}},
        {"a\xF0\x9F\x98\x80", {0x61, 0x00, 0x3D, 0xD8, 0x00, 0xDE, 0x00, 0x00}},
        {"", {0x00, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.utf8);
        int ret = 0;
        EXPECT_EQ(written([&](YQNAVIOContext* s) { ret = yqn_avio_put_str16le(s, c.utf8); }), c.le);
        EXPECT_EQ(ret, static_cast<int>(c.le.size()));
        Bytes be = c.le;
        for (size_t i = 0; i + 1 < be.size(); i += 2) std::swap(be[i], be[i + 1]);
        EXPECT_EQ(written([&](YQNAVIOContext* s) { yqn_avio_put_str16be(s, c.utf8); }), be);
        Reader le(c.le, false);
        char text[16];
        EXPECT_EQ(yqn_avio_get_str16le(le.ctx, static_cast<int>(c.le.size()), text, sizeof(text)),
                  static_cast<int>(c.le.size()));
        EXPECT_STREQ(text, c.utf8);
        Reader bigEndian(be, false);
        EXPECT_EQ(yqn_avio_get_str16be(bigEndian.ctx, static_cast<int>(be.size()), text, sizeof(text)),
                  static_cast<int>(be.size()));
        EXPECT_STREQ(text, c.utf8);
    }
    yqntest::LogCapture log;
    int ret = 0;
    EXPECT_EQ(written([&](YQNAVIOContext* s) { ret = yqn_avio_put_str16le(s, "a\xFF" "b"); }),
              (Bytes{0x61, 0x00, 0x62, 0x00, 0x00, 0x00}));
    EXPECT_EQ(ret, AVERROR(EINVAL));
    EXPECT_TRUE(log.contains("Invalid UTF8 sequence in avio_put_str16le"));

    EXPECT_EQ(written([](YQNAVIOContext* s) {
                  EXPECT_EQ(yqn_avio_put_str(s, "ab"), 3);
                  EXPECT_EQ(yqn_avio_put_str(s, nullptr), 1);
                  EXPECT_EQ(yqn_avio_printf(s, "%d-%s", 7, "x"), 3);
              }),
              (Bytes{'a', 'b', 0, 0, '7', '-', 'x'}));
}

TEST(YQNAvioEncoding, Lines) {
    struct Case {
        std::string input;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        // The line keeps its LF or CR, as FFmpeg's does.
        {"one\ntwo\n", {"one\n", "two\n"}},
        {"one\r\ntwo", {"one\r", "two"}},
        {"one\rtwo", {"one\r", "two"}}, // a lone CR gives back the byte after it
        {std::string("one\0two", 7), {"one", "two"}},
        {"toolongline\nx", {"tool", "x"}}, // the rest of a long line is dropped
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        Reader r(c.input, true, 4);
        std::vector<std::string> lines;
        char buf[5];
        while (!yqn_avio_feof(r.ctx)) {
            if (yqn_ff_get_line(r.ctx, buf, sizeof(buf)) > 0) lines.push_back(buf);
        }
        EXPECT_EQ(lines, c.lines);
    }
}

// ---- memory buffers ----

TEST(YQNAvioMemory, DynamicBuffersPadAndPacketise) {
    YQNAVIOContext* s = nullptr;
    ASSERT_EQ(yqn_avio_open_dyn_buf(&s), 0);
    yqn_avio_write(s, reinterpret_cast<const unsigned char*>("0123456789"), 10);
    uint8_t* data = nullptr;
    ASSERT_EQ(yqn_avio_close_dyn_buf(s, &data), 10);
    EXPECT_EQ(memcmp(data, "0123456789", 10), 0);
    for (int i = 10; i < 42; ++i) EXPECT_EQ(data[i], 0) << i; // the padding is there to read
    av_free(data);

    auto packets = [](bool firstFlush) {
        YQNAVIOContext* p = nullptr;
        EXPECT_EQ(yqn_io_open_dyn_packet_buf(&p, 64), 0);
        yqn_avio_write(p, reinterpret_cast<const unsigned char*>("abc"), 3);
        if (firstFlush) yqn_avio_flush(p);
        yqn_avio_write(p, reinterpret_cast<const unsigned char*>("defgh"), 5);
        yqn_avio_flush(p);
        uint8_t* out = nullptr;
        const int size = yqn_avio_close_dyn_buf(p, &out);
        Bytes bytes(out, out + size);
        av_free(out);
        return bytes;
    };
    EXPECT_EQ(packets(true), (Bytes{0, 0, 0, 3, 'a', 'b', 'c', 0, 0, 0, 5, 'd', 'e', 'f', 'g', 'h'}));
    EXPECT_EQ(packets(false), (Bytes{0, 0, 0, 8, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}));
    YQNAVIOContext* none = nullptr;
    EXPECT_EQ(yqn_io_open_dyn_packet_buf(&none, 0), -1);
    EXPECT_EQ(yqn_avio_close_dyn_buf(nullptr, &data), 0);
    EXPECT_EQ(data, nullptr);

    // Seeking back inside a dynamic buffer patches what was written.
    const Bytes patched = written([](YQNAVIOContext* d) {
        yqn_avio_wb32(d, 0);
        yqn_io_fill(d, 'x', 2000); // past the first flush
        EXPECT_EQ(yqn_avio_seek(d, 0, SEEK_SET), 0);
        yqn_avio_wb32(d, 2000);
        EXPECT_EQ(yqn_avio_seek(d, 2004, SEEK_SET), 2004);
        yqn_avio_w8(d, 'y');
    });
    ASSERT_EQ(patched.size(), 2005u);
    EXPECT_EQ(patched[2], 0x07);
    EXPECT_EQ(patched[3], 0xD0);
    EXPECT_EQ(patched[2003], 'x');
    EXPECT_EQ(patched[2004], 'y');

    YQNAVIOContext* counter = nullptr;
    ASSERT_EQ(yqn_io_open_null_buf(&counter), 0);
    yqn_io_fill(counter, 1, 5000);
    EXPECT_EQ(yqn_io_close_null_buf(counter), 5000);
    YQNAVIOContext* dropped = nullptr;
    ASSERT_EQ(yqn_avio_open_dyn_buf(&dropped), 0);
    yqn_io_fill(dropped, 1, 3000);
    yqn_io_free_dyn_buf(&dropped); // data and context freed
    EXPECT_EQ(dropped, nullptr);
}

TEST(YQNAvioMemory, Checksums) {
    const std::string text(3000, 'q');
    Reader r(text + "tail", true, 512);
    yqn_ffio_init_checksum(r.ctx, yqn_ff_crcEDB88320_update, 0xFFFFFFFF);
    std::vector<unsigned char> buf(3000);
    ASSERT_EQ(yqn_io_read_size(r.ctx, buf.data(), 3000), 3000);
    const uint32_t expected =
        av_crc(av_crc_get_table(AV_CRC_32_IEEE_LE), 0xFFFFFFFF, reinterpret_cast<const uint8_t*>(text.data()), 3000);
    EXPECT_EQ(yqn_ffio_get_checksum(r.ctx), expected);
    EXPECT_EQ(yqn_ff_crc04C11DB7_update(0, reinterpret_cast<const uint8_t*>("123456789"), 9),
              av_crc(av_crc_get_table(AV_CRC_32_IEEE), 0, reinterpret_cast<const uint8_t*>("123456789"), 9));
    EXPECT_EQ(yqn_ff_crcA001_update(0, reinterpret_cast<const uint8_t*>("123456789"), 9),
              av_crc(av_crc_get_table(AV_CRC_16_ANSI_LE), 0, reinterpret_cast<const uint8_t*>("123456789"), 9));
    const Bytes sum = written([&](YQNAVIOContext* s) {
        yqn_ffio_init_checksum(s, yqn_ff_crc04C11DB7_update, 0);
        yqn_avio_write(s, reinterpret_cast<const unsigned char*>("123456789"), 9);
        yqn_avio_wb32(s, static_cast<unsigned>(yqn_ffio_get_checksum(s)));
    });
    const uint32_t crc =
        av_crc(av_crc_get_table(AV_CRC_32_IEEE), 0, reinterpret_cast<const uint8_t*>("123456789"), 9);
    ASSERT_EQ(sum.size(), 13u);
    EXPECT_EQ(Bytes(sum.begin() + 9, sum.end()),
              (Bytes{static_cast<uint8_t>(crc >> 24), static_cast<uint8_t>(crc >> 16), static_cast<uint8_t>(crc >> 8),
                     static_cast<uint8_t>(crc)}));
}

// ---- reading over memory ----

TEST(YQNAvioReader, EndOfStreamAndErrors) {
    Reader r(std::string("hello"));
    unsigned char buf[8];
    EXPECT_EQ(yqn_avio_read(r.ctx, buf, 8), 5);
    EXPECT_EQ(yqn_avio_read(r.ctx, buf, 8), AVERROR_EOF);
    EXPECT_EQ(yqn_avio_r8(r.ctx), 0);
    EXPECT_TRUE(yqn_avio_feof(r.ctx));

    Reader failing(std::string(40, 'z'));
    failing.memory.failAt = 32;
    std::vector<unsigned char> all(64);
    EXPECT_EQ(yqn_avio_read(failing.ctx, all.data(), 32), 32);
    EXPECT_EQ(yqn_avio_read(failing.ctx, all.data(), 8), AVERROR(EIO));
    EXPECT_EQ(failing.ctx->error, AVERROR(EIO));

    Reader partial(std::string(100, 'p'), true, 16);
    EXPECT_EQ(yqn_io_read_partial(partial.ctx, buf, 8), 8);
    const unsigned char* view = nullptr;
    EXPECT_EQ(yqn_io_read_indirect(partial.ctx, buf, 4, &view), 4);
    EXPECT_NE(view, buf); // straight from the context's buffer
    EXPECT_EQ(yqn_io_read_partial(partial.ctx, all.data(), 64), 4); // what the buffer held
    EXPECT_EQ(yqn_io_read_partial(partial.ctx, all.data(), 64), 16); // one refill
    EXPECT_EQ(yqn_io_read_partial(partial.ctx, buf, -1), -1);
    EXPECT_EQ(yqn_io_read_size(partial.ctx, all.data(), 64), 64);
    EXPECT_EQ(yqn_io_read_size(partial.ctx, all.data(), 64), AVERROR_INVALIDDATA);

    Reader big(std::string(5000, 'b'), true, 16);
    AVBPrint bp;
    av_bprint_init(&bp, 0, AV_BPRINT_SIZE_UNLIMITED);
    EXPECT_EQ(yqn_avio_read_to_bprint(big.ctx, &bp, 3000), 0);
    EXPECT_EQ(bp.len, 3000u);
    EXPECT_EQ(yqn_avio_read_to_bprint(big.ctx, &bp, 9000), 0);
    EXPECT_EQ(bp.len, 5000u);
    av_bprint_finalize(&bp, nullptr);
}

TEST(YQNAvioReader, Seeking) {
    std::string text;
    for (int i = 0; i < 200; ++i) text += static_cast<char>('A' + i % 26);
    Reader r(text, true, 16);
    unsigned char buf[4];
    ASSERT_EQ(yqn_avio_read(r.ctx, buf, 4), 4);
    EXPECT_EQ(yqn_avio_seek(r.ctx, 0, SEEK_END), AVERROR(EINVAL)); // the size is asked with avio_size
    EXPECT_EQ(yqn_avio_seek(r.ctx, -1, SEEK_SET), AVERROR(EINVAL));
    EXPECT_EQ(yqn_avio_seek(r.ctx, 0, SEEK_CUR), 4);
    EXPECT_EQ(yqn_avio_size(r.ctx), 200);
    // Inside the buffer, and a short way ahead: no seek of the source.
    EXPECT_EQ(yqn_avio_seek(r.ctx, 10, SEEK_SET), 10);
    EXPECT_EQ(yqn_avio_r8(r.ctx), 'K');
    EXPECT_EQ(yqn_avio_skip(r.ctx, 40), 51);
    EXPECT_EQ(yqn_avio_r8(r.ctx), text[51]);
    EXPECT_EQ(r.memory.seeks, 0);
    EXPECT_EQ(r.ctx->seek_count, 0);
    // Far ahead (beyond the buffer and the short-seek threshold): one seek.
    r.ctx->short_seek_threshold = 0;
    EXPECT_EQ(yqn_avio_seek(r.ctx, 150, SEEK_SET), 150);
    EXPECT_EQ(r.memory.seeks, 1);
    EXPECT_EQ(r.ctx->seek_count, 1);
    EXPECT_EQ(yqn_avio_r8(r.ctx), text[150]);
    EXPECT_EQ(yqn_avio_seek(r.ctx, 500, SEEK_SET), AVERROR(EINVAL)); // the source refuses
    EXPECT_EQ(yqn_avio_seek(r.ctx, 145, SEEK_SET), 145); // back by less than half a buffer
    EXPECT_EQ(yqn_avio_r8(r.ctx), text[145]);

    // Without a seek callback forward seeks read through, backward ones fail.
    Reader stream(text, false, 16);
    EXPECT_EQ(yqn_avio_seek(stream.ctx, 120, SEEK_SET), 120);
    EXPECT_EQ(yqn_avio_r8(stream.ctx), text[120]);
    EXPECT_EQ(yqn_avio_seek(stream.ctx, 3, SEEK_SET), AVERROR(EPIPE));
    EXPECT_EQ(yqn_avio_seek(stream.ctx, 300, SEEK_SET), AVERROR_EOF);
    EXPECT_EQ(yqn_avio_size(stream.ctx), AVERROR(ENOSYS));
}

TEST(YQNAvioReader, SeekBackAndProbeData) {
    std::string text(300, '\0');
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i);
    Reader r(text, false, 16);
    unsigned char buf[100];
    ASSERT_EQ(yqn_avio_read(r.ctx, buf, 4), 4);
    ASSERT_EQ(yqn_ffio_ensure_seekback(r.ctx, 100), 0);
    ASSERT_EQ(yqn_avio_read(r.ctx, buf, 90), 90);
    EXPECT_EQ(yqn_avio_seek(r.ctx, 5, SEEK_SET), 5); // without a seekable source
    EXPECT_EQ(yqn_avio_r8(r.ctx), 5);
    Reader plain(text, false, 16);
    ASSERT_EQ(yqn_avio_read(plain.ctx, buf, 4), 4);
    ASSERT_EQ(yqn_avio_read(plain.ctx, buf, 90), 90);
    EXPECT_EQ(yqn_avio_seek(plain.ctx, 5, SEEK_SET), AVERROR(EPIPE));

    Reader probe(text, false, 16);
    ASSERT_EQ(yqn_avio_read(probe.ctx, buf, 20), 20);
    unsigned char* probeData = static_cast<unsigned char*>(av_malloc(20));
    memcpy(probeData, text.data(), 20);
    ASSERT_EQ(yqn_io_rewind_with_probe_data(probe.ctx, &probeData, 20), 0);
    EXPECT_EQ(probe.ctx->buffer, probeData); // the context's now
    std::vector<unsigned char> again(40);
    EXPECT_EQ(yqn_avio_read(probe.ctx, again.data(), 40), 40);
    EXPECT_EQ(memcmp(again.data(), text.data(), 40), 0);

    // Probe data that does not reach the buffered data is refused (and freed).
    Reader gap(text, false, 16);
    ASSERT_EQ(yqn_avio_read(gap.ctx, buf, 60), 60);
    unsigned char* early = static_cast<unsigned char*>(av_malloc(10));
    EXPECT_EQ(yqn_io_rewind_with_probe_data(gap.ctx, &early, 10), AVERROR(EINVAL));
    EXPECT_EQ(early, nullptr);
}

// ---- over HTTP ----

class AvioHttpTest : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("http_proxy");
        for (int64_t i = 0; i < 200000; ++i) resource.push_back(static_cast<char>(HttpServer::patternByte(i)));
    }
    void TearDown() override { yqn_avio_closep(&io); }
    std::string resource;
    YQNAVIOContext* io = nullptr;
};

TEST_F(AvioHttpTest, ShortSeeksReadThroughLongOnesReopen) {
    HttpServer server([](const HttpRequest&) {
        HttpReply reply;
        reply.patternSize = 200000;
        return reply;
    });
    ASSERT_EQ(yqn_avio_open(&io, server.url("/side").c_str(), YQN_URL_RDONLY), 0);
    EXPECT_EQ(io->seekable, YQN_AVIO_SEEKABLE_NORMAL);
    EXPECT_EQ(io->buffer_size, 32768);
    EXPECT_STREQ(io->av_class->class_name, "AVIOContext");
    EXPECT_EQ(yqn_avio_size(io), 200000);
    std::vector<unsigned char> buf(1000);
    ASSERT_EQ(yqn_avio_read(io, buf.data(), 1000), 1000);
    EXPECT_EQ(std::string(buf.begin(), buf.end()), resource.substr(0, 1000));
    const int64_t buffered = io->buf_end - io->buf_ptr;
    // Up to 4096 bytes beyond the buffered data: read through.
    ASSERT_EQ(yqn_avio_skip(io, buffered + 4000), 1000 + buffered + 4000);
    ASSERT_EQ(yqn_avio_read(io, buf.data(), 1000), 1000);
    EXPECT_EQ(std::string(buf.begin(), buf.end()), resource.substr(1000 + buffered + 4000, 1000));
    EXPECT_EQ(server.requests(), 1);
    EXPECT_EQ(io->seek_count, 0);
    EXPECT_EQ(yqn_avio_get_download_offset(io), 1000 + buffered + 5000 + (io->buf_end - io->buf_ptr));
    // Further: the seek callback reopens once.
    ASSERT_EQ(yqn_avio_seek(io, 150000, SEEK_SET), 150000);
    ASSERT_EQ(yqn_avio_read(io, buf.data(), 1000), 1000);
    EXPECT_EQ(std::string(buf.begin(), buf.end()), resource.substr(150000, 1000));
    EXPECT_EQ(server.requests(), 2);
    EXPECT_EQ(io->seek_count, 1);
    EXPECT_EQ(server.lastRequest().header("Range"), "bytes=150000-");
    EXPECT_EQ(yqn_avio_close_autorange(io, 150000, YQN_AVIO_SEEK_CLOSE_AUTORANGE), AVERROR(EINVAL));
    EXPECT_EQ(yqn_avio_pause(io, 1), AVERROR(ENOSYS));
}

TEST_F(AvioHttpTest, FailedOpensAndWrongUses) {
    EXPECT_EQ(yqn_avio_open(&io, "nothere://x", YQN_URL_RDONLY), AVERROR_PROTOCOL_NOT_FOUND);
    EXPECT_EQ(io, nullptr);
    EXPECT_EQ(yqn_avio_open(&io, ("http://127.0.0.1:" + std::to_string(yqntest::closedLoopbackPort())).c_str(),
                            YQN_URL_RDONLY),
              AVERROR(ECONNREFUSED));
    EXPECT_EQ(yqn_avio_shutdown(nullptr, 16), AVERROR(EINVAL));
    EXPECT_LT(yqn_avio_get_download_offset(nullptr), 0);
    EXPECT_EQ(yqn_avio_close(nullptr), 0);
}

TEST_F(AvioHttpTest, HttpsOpensInstallTheVerifier) {
    const yqntest::TestPki& pki = yqntest::TestPki::get();
    ASSERT_TRUE(pki.ok) << pki.error;
    HttpServer server([](const HttpRequest&) { return HttpReply::text(200, "secure"); }, true);
    set_yqn_custom_verify_callback(nullptr);
    AVDictionary* options = nullptr;
    av_dict_set(&options, "ca_file", pki.caFile.c_str(), 0);
    ASSERT_EQ(yqn_avio_open2(&io, server.url("/").c_str(), YQN_URL_RDONLY, nullptr, &options), 0);
    av_dict_free(&options);
    EXPECT_TRUE(is_has_yqn_custom_verify_callback());
    unsigned char buf[16];
    EXPECT_EQ(yqn_avio_read(io, buf, sizeof(buf)), 6);
    yqn_avio_closep(&io);

    // The verifier verifies: an unknown trust anchor fails the open.
    EXPECT_LT(yqn_avio_open2(&io, server.url("/").c_str(), YQN_URL_RDONLY, nullptr, nullptr), 0);
}

TEST(YQNAvioConcurrency, ShutdownEndsAWaitingRead) {
    yqntest::LoopbackServer server(yqntest::ServerOptions(), [](yqntest::Connection& c) {
        c.readUntil("\r\n\r\n");
        c.writeAll("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n0123456789");
        c.holdUntilClosed(); // and nothing more
    });
    YQNAVIOContext* io = nullptr;
    ASSERT_EQ(yqn_avio_open(&io, server.url("http").c_str(), YQN_URL_RDONLY), 0);
    std::mutex m;
    std::condition_variable cv;
    bool firstRead = false;
    int result = 0;
    std::thread reader([&] {
        unsigned char buf[10];
        const int n = yqn_avio_read(io, buf, 10);
        {
            std::lock_guard<std::mutex> lock(m);
            firstRead = n == 10;
        }
        cv.notify_all();
        unsigned char more[64];
        result = yqn_avio_read(io, more, sizeof(more)); // waits for bytes that never come
    });
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return firstRead; }));
    }
    EXPECT_EQ(yqn_avio_shutdown(io, 48), 0);
    reader.join();
    EXPECT_EQ(result, AVERROR_EXIT);
    yqn_avio_closep(&io);
}

} // namespace
