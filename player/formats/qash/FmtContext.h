#pragma once

#include <cstdint>

#include "core/yqbkit/RefPtr.h"
#include "core/zvm/AVConfig.h"
#include "core/zvm/AVMetrics.h"
#include "core/zvm/AVValue.h"
#include "core/zvm/BaseRef.h"

struct AVFormatContext;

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
};

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
