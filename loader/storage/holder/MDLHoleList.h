#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "loader/core/MDLValue.h"

// Pieces shared by the legacy storage holders: the hole list of a cache
// file and the small rules around buffers, files and task logs.

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

class MDLBuffer;
class MDLFileManager;
class MDLFileReadWrite;
class MDLRingBufferPool;
class MDLTaskLog;

// The missing ranges [start, end) of a cache file between a scan start and
// the synced size, ascending, and the index of the first one the reader has
// not passed. Not locked: the holder serialises access.
class MDLHoleList {
public:
    void reset();
    // Rebuilds from the file's ranges (no file: everything is missing). With
    // `headBlock` every hole reaches the size.
    void build(MDLFileReadWrite* file, int64_t scanStart, int64_t size, bool headBlock);
    bool known() const { return mKnown; }
    // The offset lies in a hole (false while the list is not known).
    bool inHole(int64_t off) const;
    // The first hole ending beyond off as (max(off, start), end); past the
    // last hole (max(off, size), size); (-1, -1) while not known.
    MDLPairValue findFrom(int64_t off, int64_t syncedSize) const;
    // Steps past the current hole once the reader is at or beyond its end.
    void advance(int64_t readOff);
    // The start of the next hole, the synced size past the last one, 0 while not known.
    int64_t nextHoleStart(int64_t syncedSize) const;
    // Adds data the file evicted at or after pos as a hole. True when the list changed.
    bool mergeEvicted(MDLFileReadWrite* file, int64_t pos, int64_t readOff);
    const std::vector<MDLPairValue>& holes() const { return mHoles; }
    int index() const { return mIndex; }

private:
    bool mKnown = false;
    std::vector<MDLPairValue> mHoles;
    int mIndex = 0;
};

namespace legacyholder {

// The process's file manager (the singletons holder's), null before it exists.
MDLFileManager* processFileManager();
// The ring size in KiB for a play task: key 116, or the per-stream size of
// a request of type 0 when that is set.
int playRingKb(int requestType, int srcType);
// The cache end from off (no file: off).
int64_t nextEmptyPosition(MDLFileReadWrite* file, int64_t off);
// The next cached offset after off (no file: -1).
int64_t nextCachePosition(MDLFileReadWrite* file, int64_t off);
// True when the file's ranges hold off: a read there that gives nothing
// means the cache is damaged. A read before any data of the resource arrived
// finds no range: the bytes are simply not there yet.
bool fileClaims(MDLFileReadWrite* file, int64_t off);
// Closes the buffer and returns a memory ring to the pool (when there is
// one), deleting any other kind.
void giveBackBuffer(MDLBuffer* buffer, MDLRingBufferPool* pool);
// A malloc'd copy of a new[] text, which is deleted.
char* toMalloc(char* text);
int64_t steadyMs();

} // namespace legacyholder
} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
