/*
 * Frees and counts linked lists of session ranges, and defines the destructors of the two
 * interfaces.
 */
#include "loader/download/task/MDLTaskState.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

MDLTaskState::~MDLTaskState() = default;
MDLEventHandler::~MDLEventHandler() = default;

void freeSessionRanges(MDLSessionRange* head) {
    while (head) {
        // Read before the delete, after which head can't be followed.
        MDLSessionRange* next = head->next;
        delete head;
        head = next;
    }
}

int countSessionRanges(const MDLSessionRange* head) {
    int n = 0;
    for (; head; head = head->next) ++n;
    return n;
}

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
