#pragma once

#include <cstdint>
#include <functional>

#include "core/yqbkit/RefPtr.h"
#include "core/zvm/AVConfig.h"
#include "core/zvm/AVMetrics.h"
#include "core/zvm/AVValue.h"
#include "core/zvm/BaseRef.h"

struct AVFormatContext;
struct AVDictionary;

namespace com {
namespace xq {
namespace zvm {
class AVSource;
namespace player {

// The player-side object the qash demuxer reaches from inside FFmpeg: it is
// stored in the format context's `opaque` (no other demuxer uses that slot)
// and answers player values, configuration keys and metrics. It holds a
// reference on its source; the format context is not owned.
class FmtContext : public AVValue, public virtual BaseRef {
public:
    static constexpr int kConfigKeyFirst = 40001;
    static constexpr int kConfigKeyLast = 49099;
    static constexpr int kKeyFormatContext = 1205;
    static constexpr int kKeyPlayerHolder = 909;

    FmtContext(AVFormatContext* ctx, AVSource* source);
    ~FmtContext() override;

    FmtContext(const FmtContext&) = delete;
    FmtContext& operator=(const FmtContext&) = delete;

    // Keys 40001..49099 from the configuration, others from the source.
    int getIntValue(int key, int defaultValue) const override;
    unsigned long long getInt64Value(int key, unsigned long long defaultValue) const override;
    // 1205: the format context; others from the source.
    long getPtrValue(int key) const override;
    int getStrong(int key, Strong<BaseRef>& out) const override;
    // Resets the demuxer's byte input; nothing here.
    virtual void resetPb();

    // The options the demuxing stage opens the input with (a copy, owned);
    // the demuxer's header takes its I/O options from them.
    void setOpenOptions(const AVDictionary* options);
    AVDictionary* openOptions() const { return mOpenOptions; }

    // The content check of an opened child: 0 when it matches the check
    // text, a negative code otherwise. The demuxing stage installs it.
    using ContentCheck = std::function<int(const char* checkInfo, AVFormatContext* child)>;
    void setContentCheck(ContentCheck check) { mContentCheck = std::move(check); }
    bool hasContentCheck() const { return static_cast<bool>(mContentCheck); }
    int checkContent(const char* checkInfo, AVFormatContext* child) const {
        return mContentCheck ? mContentCheck(checkInfo, child) : 0;
    }

    // The player holder (the 64-bit value 909): event `type` to it; nothing
    // without one.
    void sendEvent(int type, int64_t a, int64_t b, void* p, const char* text) const;
    // The holder's context service: a new value the caller deletes, or null.
    void* queryContext(int key, void* p) const;

    AVFormatContext* formatContext() const { return mFormatContext; }
    AVSource* source() const { return mSource; }
    AVMetrics* metrics() const { return mMetrics.get(); }

    // The context a qash format context carries in `opaque`, or null.
    static FmtContext* from(const AVFormatContext* ctx);

private:
    AVSource* mSource;
    AVFormatContext* mFormatContext;
    yqbkit::RefPtr<AVConfig> mConfig;
    yqbkit::RefPtr<AVMetrics> mMetrics;
    AVDictionary* mOpenOptions = nullptr;
    ContentCheck mContentCheck;
};

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
