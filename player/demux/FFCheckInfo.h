#pragma once

#include <cstddef>
#include <cstdint>

#include "core/utils/AVQueue.h"
#include "core/yqbkit/String.h"

struct AVFormatContext;

namespace com {
namespace xq {
namespace zvm {
namespace player {

// What an opened medium must look like, so that a medium substituted on the
// way is caught when it is opened. The check string holds items separated by
// "|", each a letter, ":" and a text: "a" the video id (the "comment"
// metadata must read "vid:<id>"), "t" the media type of the first stream,
// "e" the version-e result the FFmpeg build computes while opening. Letter
// case is ignored; malformed segments are dropped.
//
// The comparisons cover the item's length only and an absent version-e
// result passes: the check is deliberately lenient.
class FFCheckInfo {
public:
    enum Kind : int8_t { kNone = -1, kVideoId = 0, kMediaType = 1, kVersionE = 2 };

    // One item; its text points into the check string that owns it.
    struct Item {
        // Parses one segment of `length` characters: kind kNone, no text,
        // length 0 unless the segment holds a ":" with a known letter before it.
        Item(const char* text, size_t length);

        int8_t kind = kNone;
        const char* text = nullptr;
        size_t length = 0;
    };

    explicit FFCheckInfo(yqbkit::String&& check);
    ~FFCheckInfo();
    FFCheckInfo(const FFCheckInfo&) = delete;
    FFCheckInfo& operator=(const FFCheckInfo&) = delete;

    // True when the check holds an "e" item: the opener asks the build to
    // compute the version-e result.
    bool isNeedtoCalcVersionE() const { return mVersionE; }
    // 0 when the opened context passes; FFERRTAG('H','V','I','D') for a video
    // id that does not match; FFERRTAG('H','T','Y','P') for a media type or
    // version-e result that does not match.
    int validate(AVFormatContext* ctx);

    int itemCount() const { return mCount; }
    // The kind of the item at `index` in string order, kNone out of range.
    int kindAt(int index);

private:
    int validateItem(const Item& item, AVFormatContext* ctx) const;

    yqbkit::String mCheck;
    utils::AVQueue<Item*> mItems; // owns the items
    int mCount = 0;
    bool mVersionE = false;
};

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
