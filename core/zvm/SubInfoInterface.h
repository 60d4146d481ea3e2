#pragma once

#include <cstdint>

namespace com {
namespace xq {
namespace zvm {
namespace player {

// One cue as the host receives it: start and length in ms and the text
// (NUL-terminated, owned by the stage; valid during the call). The empty cue
// is {0, "", 0}.
struct SubInfo {
    int32_t start;
    const char* text;
    int64_t length;
};

// The host's receiver of subtitle cues and load reports (option store pointer
// key 831). The host implements it; the option store owns it from the moment
// it is set and gives it back through release() when it is replaced or when
// the store is destroyed, never deleting it itself.
class SubInfoInterface {
public:
    virtual void onSubtitleRender(int kind, SubInfo* info) = 0;
    virtual void onSubSwitchCompleted(int code, int subId) = 0;
    virtual void onSubLoadFinished(int code) = 0;
    virtual void onSubLoadFinishedInfo(int code, const int64_t* firstCueStart) = 0;
    virtual void release() = 0;

protected:
    ~SubInfoInterface() = default;
};

}  // namespace player
}  // namespace zvm
}  // namespace xq
}  // namespace com
