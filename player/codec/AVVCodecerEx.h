#pragma once

#include <utility>

namespace com {
namespace xq {
namespace zvm {
namespace player {

// A video codecer made for SEI extraction: derives from its engine and
// keeps the player codec id it was created for. It decodes exactly as its
// engine does; the SEI messages are not extracted yet.
template <class Engine>
class AVVCodecerEx : public Engine {
public:
    template <class... Args>
    explicit AVVCodecerEx(int codecId, Args&&... engineArgs)
        : Engine(std::forward<Args>(engineArgs)...), mCodecId(codecId) {}

    int codecId() const { return mCodecId; }

private:
    const int mCodecId;
};

}  // namespace player
}  // namespace zvm
}  // namespace xq
}  // namespace com
