#include "core/utils/AVQueue.h"

namespace com {
namespace xq {
namespace zvm {
namespace utils {

int AVSortQueue::enqueue_l(AVBuffer*& buffer) {
    if (buffer == nullptr) return -1;
    const unsigned long long key = buffer->getInt64Value(kKeyTime, 0);
    pthread_mutex_lock(&mMutex);
    if (headNode() == nullptr) {
        insertHead(buffer);
    } else if (scanFromTail()) {
        // Back to the first buffer not later than the new one.
        Node* at = tailNode();
        while (at != nullptr && at->item->getInt64Value(kKeyTime, 0) > key) at = at->prev;
        if (at != nullptr) {
            insertAfter(at, buffer);
        } else {
            insertHead(buffer);
        }
    } else {
        // On to the first buffer later than the new one.
        Node* at = headNode();
        while (at != nullptr && at->item->getInt64Value(kKeyTime, 0) <= key) at = at->next;
        if (at != nullptr) {
            insertBefore(at, buffer);
        } else {
            insertTail(buffer);
        }
    }
    buffer = nullptr;
    countUp();
    pthread_mutex_unlock(&mMutex);
    return 0;
}

} // namespace utils
} // namespace zvm
} // namespace xq
} // namespace com
