#pragma once

// The transport's process-wide lock manager and its global lock, which
// serialises the TLS library's set-up and tear-down.

#include "core/ZVExport.h"

extern "C" {

// Lock-manager operations. The fixed type keeps any value a manager may be
// handed (an unknown one answers 1) a valid one.
enum YQNLockOp : int {
    YQN_LOCK_CREATE = 0,
    YQN_LOCK_OBTAIN = 1,
    YQN_LOCK_RELEASE = 2,
    YQN_LOCK_DESTROY = 3,
};

typedef int (*YQNLockMgrCallback)(void** mutex, enum YQNLockOp op);

// Destroys the global lock through the installed manager and uninstalls it;
// then, for a non-null callback, creates a new global lock through it and
// installs it. A positive creation answer is reported as AVERROR_UNKNOWN.
ZV_EXPORT int yqn_av_lockmgr_register(YQNLockMgrCallback callback);
// Obtain / release the global lock; -1 when the manager answers nonzero, 0
// otherwise (also without a manager).
int yqn_avpriv_lock_avformat(void);
int yqn_avpriv_unlock_avformat(void);
// The initial manager: the mutex is created on first obtain (an error-checking
// pthread mutex published by compare-and-swap). A failing pthread call ends
// the process.
int yqn_default_lockmgr_cb(void** mutex, enum YQNLockOp op);

} // extern "C"
