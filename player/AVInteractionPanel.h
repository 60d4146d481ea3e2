#pragma once

#include "core/yqbkit/BaseRef.h"
#include "core/yqbkit/RefPtr.h"
#include "core/yqbkit/String.h"
#include "core/zvm/AVConfig.h"
#include "core/zvm/AVMetrics.h"
#include "core/zvm/AVOptionStore.h"
#include "core/zvm/AVValue.h"
#include "core/zvm/StrConfig.h"
#include "player/AVInteractionContainer.h"
#include "player/DADuvudaConfig.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

// A player's option and object store: every module of the player and the
// player itself read and write option values here by integer key and fetch
// the player's shared objects. Values live in a DADuvudaConfig, objects in an
// AVInteractionContainer; the key tables are AVInteractionPanelKeys.def.
//
// Keys: every operation uses only the low 16 bits of the key, so a key that
// carries a stream index or a forwarding hop count reaches the same entry.
// A key outside the tables takes the AVValue fallback: setters -1, integer
// getters the caller's default, getPtrValue null, getValue and getRefDyn -1,
// getStrong -1 with the caller's holder emptied, getString an empty text.
//
//   int      674 keys (AVInteractionPanelKeys.def, ZV_INT_KEY): read-only keys
//            refuse setIntValue, write-only keys answer getIntValue with the
//            default; byte flags store 1 for any non-zero value; key 25029
//            stores at most 1000; keys 200 and 201 share one field.
//   int64    36 keys (ZV_INT64_KEY) plus 909, the player holder's address.
//   value    4-byte reals: setValue/getValue with a length of exactly 4 and a
//            non-null buffer, else -1 with nothing stored. Owned texts:
//            setValue copies the bytes; a length of 0 (or null data) leaves
//            the text empty and answers -1. Pointers: `data` itself is stored
//            (the length is ignored); the host's interfaces (368, 375, 805,
//            811, 831) and audio processor (505) become the store's. The
//            store never frees the host's option dictionary (568): it passes
//            to the player's demuxer, which frees it and clears the key, so
//            the host hands it over and does not free it itself.
//   pointer  setPtrValue: 151 (URL) and 168 (name) take C texts, 187 takes
//            the socket pool as an AVSource* and owns it.
//   objects  getRefDyn: 93-95 clocks (also setRefDyn), 178 notification
//            wrapper, 179 configuration, 180 metrics, 181 traits, 224
//            factory, 229 pipeline loader.
//   strings  setString/getString through the StrConfig.
//
// Threads: any thread. Integer, 64-bit, real and pointer values are single
// words written and read whole with no lock (relaxed atomics), so the int
// getters cost one switch and one load. Only the string store and the
// counted-object slots lock (see AVInteractionContainer).
//
// Ownership: counted through the base kit's BaseRef (starts at 1, owned by
// its creator; the player and every module keep a reference). Destruction
// drops the strings, destroys the container and the values, then drops the
// metrics and the configuration.
class AVInteractionPanel : public AVOptionStore {
public:
    // A null StrConfig makes the panel create and own an empty one.
    AVInteractionPanel(const yqbkit::RefPtr<const AVConfig>& config, const yqbkit::RefPtr<AVMetrics>& metrics,
                       const yqbkit::RefPtr<StrConfig>& strings);
    ~AVInteractionPanel() override;

    AVInteractionPanel(const AVInteractionPanel&) = delete;
    AVInteractionPanel& operator=(const AVInteractionPanel&) = delete;

    int setIntValue(int key, int value) override;
    int setInt64Value(int key, unsigned long long value) override;
    int setValue(int key, const void* data, unsigned long size) override;
    int setPtrValue(int key, long value) override;
    int setStrong(int key, const Strong<zvm::BaseRef>& object) override;
    int setRefDyn(int key, yqbkit::RefDyn<yqbkit::BaseRef>&& object) override;
    int getIntValue(int key, int defaultValue) const override;
    unsigned long long getInt64Value(int key, unsigned long long defaultValue) const override;
    int getValue(int key, void* out, unsigned long size) const override;
    long getPtrValue(int key) const override;
    int getStrong(int key, Strong<zvm::BaseRef>& out) const override;
    int getRefDyn(int key, yqbkit::RefDyn<yqbkit::BaseRef>& out) const override;
    yqbkit::String getString(int key) const override;
    // Key 505 (the host's audio processor); no other key.
    bool takePtrValue(int key, long expected) override;

    // Inserts the text under the key's low 16 bits or replaces the old one.
    void setString(int key, yqbkit::String&& text);

    // Direct access for the player.
    DADuvudaConfig& values() { return mValues; }
    const DADuvudaConfig& values() const { return mValues; }
    AVInteractionContainer& container() { return mContainer; }
    const AVInteractionContainer& container() const { return mContainer; }
    const yqbkit::RefPtr<const AVConfig>& config() const { return mConfig; }
    const yqbkit::RefPtr<AVMetrics>& metrics() const { return mMetrics; }
    const yqbkit::RefPtr<StrConfig>& strings() const { return mStrings; }

private:
    const yqbkit::RefPtr<const AVConfig> mConfig;
    const yqbkit::RefPtr<AVMetrics> mMetrics;
    DADuvudaConfig mValues;
    AVInteractionContainer mContainer;
    const yqbkit::RefPtr<StrConfig> mStrings;
};

}  // namespace player
}  // namespace zvm
}  // namespace xq
}  // namespace com
