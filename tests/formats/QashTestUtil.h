/*
 * Stands in for the player around the qash demuxer and gives tests two ways to a context.
 * newQashContext builds one by hand, without opening it, for tests that call the parser and index
 * functions directly; parseManifest fills it and freeQashContext takes it apart.
 * openWithQashContext instead goes through the real open, with a QashFmtContext over a source, and
 * such a context is closed with avformat_close_input. FakeSource answers the player values from
 * maps a test fills beforehand.
 */
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

#include "core/yqbkit/RefPtr.h"
#include "core/zvm/AVConfig.h"
#include "core/zvm/AVMetrics.h"
#include "core/zvm/AVSource.h"
#include "core/zvm/AVThread2Factory.h"
#include "core/zvm/Light.h"
#include "platform/ffext/FFAvio.h"
#include "player/formats/QashApi.h"
#include "player/formats/qash/Qash.h"
#include "player/formats/qash/QashFmtContext.h"

namespace zvtest {
namespace qashtest {

using namespace com::xq::zvm;
using namespace com::xq::zvm::player;
using com::xq::yqbkit::RefDyn;
using com::xq::yqbkit::RefPtr;
using YBaseRef = com::xq::yqbkit::BaseRef;

// The demuxing element behind a format context: player values by key, the
// configuration (179), the metrics (180) and a thread factory (226).
class FakeSource : public AVSource {
public:
    FakeSource()
        : AVSource(0, 0, 0, nullptr),
          config(RefPtr<AVConfig>::makeNew()),
          metrics(RefPtr<AVMetrics>::makeNew()),
          factory(RefPtr<AVThread2FactoryImpl>::makeNew(this, false, RefPtr<AVThread2Pool>())) {}

    // The key passes through valueKey before the lookup, so the maps are filled under the bare
    // number, as in ints[1151]. A key not in the map gives the caller's default.
    int getIntValue(int key, int def) const override {
        const auto it = ints.find(valueKey(key));
        return it == ints.end() ? def : it->second;
    }
    unsigned long long getInt64Value(int key, unsigned long long def) const override {
        const auto it = int64s.find(valueKey(key));
        return it == int64s.end() ? def : it->second;
    }
    long getPtrValue(int key) const override {
        const auto it = ptrs.find(valueKey(key));
        return it == ptrs.end() ? 0 : it->second;
    }
    // Returns 0 with out set, or -1 with out untouched for other keys. A test can reset one of the
    // three members to play a source that lacks it.
    int getRefDyn(int key, RefDyn<YBaseRef>& out) const override {
        switch (valueKey(key)) {
        case 179:
            if (!config) return -1;
            out.reset(RefDyn<AVConfig>(config.get()));
            return 0;
        case 180:
            if (!metrics) return -1;
            out.reset(RefDyn<AVMetrics>(metrics.get()));
            return 0;
        case 226:
            if (!factory) return -1;
            out.reset(RefDyn<AVThread2Factory>(factory.get()));
            return 0;
        default:
            return -1;
        }
    }

    // Plain maps without a lock: fill them before other threads start asking.
    std::map<int, int> ints;
    std::map<int, unsigned long long> int64s;
    std::map<int, long> ptrs;
    RefPtr<AVConfig> config;
    RefPtr<AVMetrics> metrics;
    RefPtr<AVThread2FactoryImpl> factory;
};

// A qash format context with its private record at the option defaults
// (not opened: the tests drive the parts directly).
inline AVFormatContext* newQashContext(const std::map<std::string, std::string>& options = {}) {
    AVFormatContext* s = avformat_alloc_context();
    if (!s) return nullptr;
    s->iformat = qash_input_format();
    s->priv_data = av_mallocz(s->iformat->priv_data_size);
    *static_cast<const AVClass**>(s->priv_data) = qash_class();
    // The option functions find their table through the class pointer at the start of the private
    // record, so that is stored first. Defaults come next, then the caller's options over them,
    // and qash_load_config last so that it sees the final values.
    av_opt_set_defaults(s->priv_data);
    for (const auto& kv : options) av_opt_set(s->priv_data, kv.first.c_str(), kv.second.c_str(), 0);
    qash_load_config(s);
    return s;
}

inline QASHContext* priv(AVFormatContext* s) { return static_cast<QASHContext*>(s->priv_data); }

// Opens `url` with the qash demuxer as the demuxing stage does: on a fresh
// context that a qash context object over `source` serves, which also gets
// the options.
inline int openWithQashContext(AVFormatContext*& s, Light<QashFmtContext>& fmt, AVSource* source,
                               const std::string& url, const std::map<std::string, std::string>& options) {
    AVDictionary* opts = nullptr;
    for (const auto& kv : options) av_dict_set(&opts, kv.first.c_str(), kv.second.c_str(), 0);
    s = avformat_alloc_context();
    fmt = Light<QashFmtContext>(new QashFmtContext(s, source));
    // Comes before the open, which takes the entries it recognises out of opts.
    fmt->setOpenOptions(opts);
    const int ret = zvplatform::ffext::zv_avformat_open_input(&s, url.c_str(), com::xq::zvm::ffmpeg::qash_iformat(), &opts);
    av_dict_free(&opts);
    return ret;
}

// What the private record owns goes before the record itself. iformat is then cleared, so
// avformat_free_context sees a bare context with no demuxer data left to release.
inline void freeQashContext(AVFormatContext*& s) {
    if (!s) return;
    QASHContext* c = priv(s);
    qash_free_representations(c);
    av_dict_free(&c->avio_opts);
    av_opt_free(c);
    av_freep(&s->priv_data);
    s->iformat = nullptr;
    avformat_free_context(s);
    s = nullptr;
}

// Parses a manifest text (copied) into the context.
inline int parseManifest(AVFormatContext* s, const std::string& text) {
    // The parser takes a writable buffer, so it works on a copy and the caller's text stays as it
    // was.
    std::string copy = text;
    return qash_parse_manifest(s, &copy[0]);
}

// Polls every 2 ms on the calling thread, so pred should read only atomics or locked state. The
// condition is tested before the deadline: one that already holds succeeds even with a timeout of
// zero.
inline bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace qashtest
} // namespace zvtest
