#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <json/json.h>

#include "player/formats/qash/Qash.h"
#include "player/formats/qash/QashTypes.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

// The qash context of a context the qash demuxer opened, else null.
inline QASHContext* qash_of(const AVFormatContext* s) {
    return s && s->iformat == qash_input_format() ? static_cast<QASHContext*>(s->priv_data) : nullptr;
}

// An integer member of a JSON object, else `def`.
inline int qash_json_int(const Json::Value& v, const char* name, int def) {
    if (!v.isObject()) return def;
    const Json::Value& m = v[name];
    return m.isInt() ? m.asInt() : def;
}

// The adaptation table the player handed over ("abr"), or null.
inline const QashAbrTable* qash_abr(const QASHContext* c) {
    return reinterpret_cast<const QashAbrTable*>(static_cast<uintptr_t>(c->abr));
}

// The fragment at the representation's sequence number, or null.
inline fragment* qash_cur_fragment(const representation* rep) {
    const int64_t i = rep->cur_seq_no;
    if (!rep->fragments || i < 0 || i >= rep->n_fragments) return nullptr;
    return rep->fragments[i];
}

// A URL for a log line: its query is replaced by "?...".
inline std::string qash_log_url(const char* url) {
    if (!url) return std::string("(null)");
    const char* q = std::strchr(url, '?');
    return q ? std::string(url, static_cast<size_t>(q - url)) + "?..." : std::string(url);
}

inline QASHContext* qash_priv(const representation* rep) {
    return rep && rep->parent ? static_cast<QASHContext*>(rep->parent->priv_data) : nullptr;
}

// The current representation of a type (0 video, 1 audio), or null.
inline representation* qash_current(const QASHContext* c, int type) {
    if (type == 0) return c->cur_video >= 0 && c->cur_video < c->n_videos ? c->videos[c->cur_video] : nullptr;
    return c->cur_audio >= 0 && c->cur_audio < c->n_audios ? c->audios[c->cur_audio] : nullptr;
}

// Whether video is read at all (not in radio mode with separate audio).
inline bool qash_video_read(const QASHContext* c) {
    return c->n_videos > 0 && !(c->radio_mode && c->segment_format == 1 && c->n_audios > 0);
}

// The player's context service (value 1151 at 1) asked about `segment` of
// the representation: when it names another representation of the type for
// that very segment, its bitrate becomes the wanted bitrate of the type
// (event 2001 with its info id). True when the wanted bitrate changed.
bool qash_ask_context(AVFormatContext* s, QASHContext* c, representation* rep, int segment, bool isSeek);

// The records lock. The player's queries and asynchronous calls run on the
// player's threads while the reading thread and the download thread change
// the representation records; the queries read, and those threads write,
// the records the queries use under this lock:
// - the current representations (cur_video, cur_audio, pending_switch);
// - a representation's child (ctx), opened flag, parent streams
//   (stream_base, stream_count), facts published at its open (file key,
//   resource size, stream facts, fragment index, range offsets, location
//   and headers), its read position (last_pos, cache_start, cur_seg,
//   cur_seq_no, range_start) and its switch facts (cold_switch,
//   switch_cost).
// The thread that owns a record reads it without the lock. The lock is held
// for a few assignments or lookups: never across I/O, the loader's queries,
// waits for other threads, error-level log lines or notifications (which
// may reach the host); reading a player value is allowed. Order: records
// lock, then the download service's mutex (an asynchronous switch queues
// its range under it).
class QashRecordsGuard {
public:
    explicit QashRecordsGuard(const QASHContext* c) : mLock(c ? c->records_lock : nullptr) {
        if (mLock) mLock->lock();
    }
    ~QashRecordsGuard() { unlock(); }
    void unlock() {
        if (mLock) mLock->unlock();
        mLock = nullptr;
    }
    QashRecordsGuard(const QashRecordsGuard&) = delete;
    QashRecordsGuard& operator=(const QashRecordsGuard&) = delete;

private:
    std::mutex* mLock;
};

// Keeps bytes [0, 64 KiB) of the representation's file as they are read (n
// bytes at `offset`); reads that do not continue them are left.
void qash_keep_head(representation* rep, int64_t offset, const uint8_t* buf, int n);

// The IO options' lock (taken by nothing else while held): an open on
// another thread may add the cookies it received while one copies them.
class QashIoOptionsGuard {
public:
    explicit QashIoOptionsGuard(const QASHContext* c) : mLock(c ? c->io_options_lock : nullptr) {
        if (mLock) mLock->lock();
    }
    ~QashIoOptionsGuard() {
        if (mLock) mLock->unlock();
    }
    QashIoOptionsGuard(const QashIoOptionsGuard&) = delete;
    QashIoOptionsGuard& operator=(const QashIoOptionsGuard&) = delete;

private:
    std::mutex* mLock;
};

// A copy of the IO options (an open may add the cookies it received).
inline void qash_copy_io_options(const QASHContext* c, AVDictionary** out) {
    if (!c) return;
    QashIoOptionsGuard guard(c);
    av_dict_copy(out, c->avio_opts, 0);
}

inline void qash_records_lock_create(QASHContext* c) {
    if (c && !c->records_lock) c->records_lock = new std::mutex;
    if (c && !c->io_options_lock) c->io_options_lock = new std::mutex;
}

inline void qash_records_lock_free(QASHContext* c) {
    if (!c) return;
    delete c->records_lock;
    c->records_lock = nullptr;
    delete c->io_options_lock;
    c->io_options_lock = nullptr;
}

// A representation opened on a worker thread while the caller opens
// another one, so that the two wait on the network side by side: the worker
// requests the representation's first range (when asked to) and opens its
// child (reopen_context_for_representation), touching only that
// representation. The records it makes are kept and made by finish(),
// where a sequential open makes them.
class QashAsideOpen {
public:
    // Sets up the open as open_context_for_representation does and starts
    // the worker (a kept thread: AsideWorkers in QashOpen.cpp), which logs
    // through the calling thread's FFmpeg sink and wrapper; with
    // `firstRange`, it first calls init_representation(s, rep, 0).
    QashAsideOpen(AVFormatContext* s, representation* rep, bool firstRange);
    ~QashAsideOpen();
    QashAsideOpen(const QashAsideOpen&) = delete;
    QashAsideOpen& operator=(const QashAsideOpen&) = delete;

    // Waits for the worker. A failed open has cleaned up after itself; an
    // opened child stays with the representation.
    void wait();
    // After wait(): whether the first range, requested here, failed.
    bool firstRangeFailed() const { return mFirstRange < 0; }
    // open_context_for_representation(s, other) meanwhile, as it would run
    // after this representation's first range: when that failed, `other`'s
    // child is closed again and the error returned, and nothing of its
    // open is reported or recorded.
    int openBeside(representation* other);
    // Waits, makes the kept records and completes the open as
    // open_context_for_representation does: its result.
    int finish();

    struct Record {
        std::string name;
        bool read;
        int64_t value; // an event's: when it happened (wall-clock ms)
    };

private:
    AVFormatContext* mS;
    representation* mRep;
    bool mCheck = false;
    int mFirstRange = 0;
    int mResult = 0;
    std::vector<Record> mRecords;
    std::mutex mMutex;
    std::condition_variable mDoneCond;
    bool mDone = false;
};

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
