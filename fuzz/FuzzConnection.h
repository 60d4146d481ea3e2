#pragma once

// An in-memory stand-in for the transport's "tcp" protocol in a harness
// process: every connection reads the current input from where the previous
// one stopped and swallows what is written. It must be installed before the
// transport registers its own protocols (the first registration of a name
// wins), so a harness calls install() before anything else of the transport.

#include <cstdint>
#include <cstring>

#include "network/libyqn/libutil/YQNLog.h"
#include "platform/ffext/ProtocolRegistry.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

namespace zvfuzz {

class FuzzConnection {
public:
    static void install() {
        static const bool once = [] {
            // Log lines cost more than the parsing; faults are reported by the sanitizers.
            yqn_av_log_set_level(AV_LOG_QUIET);
            av_log_set_level(AV_LOG_QUIET);
            static zvplatform::ffext::ZvProtocol desc = makeDesc();
            return zvplatform::ffext::zv_register_protocol(&desc, zvplatform::ffext::kZvProtocolSize) == 0;
        }();
        (void)once;
    }
    // The bytes the peer sends for this input.
    static void setInput(const uint8_t* data, size_t size) {
        state().data = data;
        state().size = size;
        state().pos = 0;
        state().opens = 0;
        state().idlePolls = 0;
    }
    static int opens() { return state().opens; }
    // The interrupt callback of the harness's transfers: asks them to stop
    // once it has been polled 50 times with no transfer in between, which
    // is how a wait shows (a reconnection's pause polls it every
    // millisecond), so that waits end without the clock.
    static int interrupt(void*) { return ++state().idlePolls > 50 ? 1 : 0; }

private:
    struct State {
        const uint8_t* data = nullptr;
        size_t size = 0;
        size_t pos = 0;
        int opens = 0;
        int idlePolls = 0;
    };
    static State& state() {
        static State s;
        return s;
    }
    static int open(zvplatform::ffext::ZvURLContext* h, const char*, int) {
        // Each connection after the first costs the peer one byte, so that a
        // reconnection loop ends with the input.
        State& s = state();
        s.idlePolls = 0;
        if (s.opens++ > 0) {
            if (s.pos >= s.size) return AVERROR(ECONNREFUSED);
            ++s.pos;
        }
        h->is_streamed = 1;
        return 0;
    }
    static int read(zvplatform::ffext::ZvURLContext*, unsigned char* buf, int size) {
        State& s = state();
        s.idlePolls = 0;
        if (s.pos >= s.size) return AVERROR_EOF;
        // Short reads as a socket gives them: at most 1500 bytes at a time.
        size_t n = s.size - s.pos;
        if (n > static_cast<size_t>(size)) n = static_cast<size_t>(size);
        if (n > 1500) n = 1500;
        std::memcpy(buf, s.data + s.pos, n);
        s.pos += n;
        return static_cast<int>(n);
    }
    static int write(zvplatform::ffext::ZvURLContext*, const unsigned char*, int size) { return size; }
    static int close(zvplatform::ffext::ZvURLContext*) { return 0; }
    static int shutdown(zvplatform::ffext::ZvURLContext*, int) { return 0; }
    static zvplatform::ffext::ZvProtocol makeDesc() {
        zvplatform::ffext::ZvProtocol d{};
        d.name = "tcp";
        d.url_open = open;
        d.url_read = read;
        d.url_write = write;
        d.url_close = close;
        d.url_shutdown = shutdown;
        d.flags = zvplatform::ffext::ZV_URL_PROTOCOL_FLAG_NETWORK;
        return d;
    }
};

} // namespace zvfuzz
