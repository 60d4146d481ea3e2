#pragma once

#include "core/utils/AVList.h"

namespace com {
namespace xq {
namespace zvm {
namespace utils {

// The last-in first-out list, bounded by the list's maximum.
template <class T>
class AVStack : public AVList<T> {
public:
    AVStack() = default;
    explicit AVStack(const char* name) : AVList<T>(name) {}

    // Puts the item on top (the caller's pointer is cleared): 0. A null item
    // gives -1. With a maximum m other than -1, a push onto a stack already
    // holding more than m items is refused with -1 (so it holds up to m + 1);
    // with drop set the refused item is freed, and the caller's pointer,
    // which is left as it was, must not be used again. Wakes a waiting reader
    // in every case.
    int push_l(T& item, bool drop) {
        T dropped = nullptr;
        int result = -1;
        pthread_mutex_lock(&this->mMutex);
        if (item != nullptr) {
            const int max = this->maximum();
            if (max != -1 && this->count() > max) {
                if (drop) dropped = item;
            } else {
                this->insertHead(item);
                item = nullptr;
                this->countUp();
                result = 0;
            }
        }
        if (this->isWaiting()) pthread_cond_signal(&this->mCond);
        pthread_mutex_unlock(&this->mMutex);
        if (dropped != nullptr) AVListDisposal<T>::dispose(dropped);
        return result;
    }

    // The top item (the one pushed last), with the waiting modes of
    // AVQueue::dequeue_l(int).
    T pop_l(int timeout) { return this->takeHead(timeout); }
};

} // namespace utils
} // namespace zvm
} // namespace xq
} // namespace com
