#pragma once

namespace com {
namespace xq {
namespace zvm {
namespace player {

// The player operations that the player holder calls. DADuvuda implements
// them: the plain accessors are its AVValue overrides (same signatures, so one
// override serves both bases), the locked forms and the metric read are its
// own. A key the player does not hold answers the caller's default, null or -1.
class AVPlayerOperations {
public:
    virtual ~AVPlayerOperations() = default;

    virtual int setValue(int key, const void* data, unsigned long size) = 0;
    virtual int setIntValue(int key, int value) = 0;
    virtual int setInt64Value(int key, unsigned long long value) = 0;
    virtual int getValue(int key, void* out, unsigned long size) const = 0;
    virtual int getIntValue(int key, int defaultValue) const = 0;
    virtual unsigned long long getInt64Value(int key, unsigned long long defaultValue) const = 0;
    virtual long getPtrValue(int key) const = 0;

    // Locked int read and write: configuration keys 40095..49998 go to the
    // player's configuration; others take the pipeline's shared lock without
    // waiting (read: the default, write: -1 when busy).
    virtual int getIntValue_l(int key, int defaultValue) = 0;
    virtual int setIntValue_l(int key, int value) = 0;
    // The key's text copied into a new character array (free with delete[]);
    // null for a missing or empty text or a busy lock.
    virtual char* getStringValue_l(int key) = 0;
    // The player's metrics record, read without a lock.
    virtual int getMetricInt(int key, int defaultValue) = 0;
};

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
