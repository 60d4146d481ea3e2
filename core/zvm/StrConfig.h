#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "core/yqbkit/BaseRef.h"
#include "core/yqbkit/Lock.h"
#include "core/yqbkit/RefPtr.h"
#include "core/yqbkit/String.h"

namespace com {
namespace xq {
namespace zvm {

// A player's text options: integer key -> base-kit String.
//
// Each player's option store (AVInteractionPanel) holds one; the
// store is its only writer (setString below, which the store's own
// setString(int, String&&) forwards to) and every module reads through the
// store. The player empties it on reset, keeping the medium's set-up keys
// (kKeptKeys).
//
// Concurrency: a SharedMutex; getString takes it shared, setString and reset
// take it exclusively. Texts are returned as copies, never as references into
// the map. The entries a reset drops are destroyed after the lock is released.
//
// Ownership: counted through the base kit's BaseRef (count starts at 1, owned
// by its creator) and shared through yqbkit::RefPtr (adopt with
// RefPtr<StrConfig>::makeNew()).
class StrConfig : public yqbkit::BaseRef {
public:
    // Keys that survive reset(false), in the order they are copied.
    static constexpr int kKeptKeys[] = {30005, 30006, 30007, 30008, 30009, 30022, 30029, 30030};
    static constexpr size_t kKeptKeyCount = sizeof(kKeptKeys) / sizeof(kKeptKeys[0]);

    // Empty map, maximum load factor 1.0.
    StrConfig();
    // A new store holding copies of other's entries; other is read without
    // taking its lock (the caller makes sure no one writes it meanwhile).
    // Null: an empty store.
    explicit StrConfig(const yqbkit::RefPtr<StrConfig>& other);
    ~StrConfig() override;

    StrConfig(const StrConfig&) = delete;
    StrConfig& operator=(const StrConfig&) = delete;

    // Under the shared lock: a copy of the text of key, or an empty String.
    // The key is used as given (the option store passes its low 16 bits).
    yqbkit::String getString(int key) const;

    // The writer side, for the option store (AVInteractionPanel::setString):
    // under the exclusive lock, inserts key or assigns the new text to the
    // existing entry. The old text is destroyed after the lock is released.
    void setString(int key, yqbkit::String&& text);

    // Exclusive lock; replaces the map by an empty one, or (clearAll false) by
    // one holding the kept keys present, in kKeptKeys order; unlocks, then
    // frees the old entries.
    void reset(bool clearAll);

    // Number of entries (shared lock); for diagnostics and tests.
    size_t size() const;

private:
    struct KeyHash {
        size_t operator()(int32_t key) const noexcept { return static_cast<size_t>(key); }
    };
    using Entries = std::unordered_map<int32_t, yqbkit::String, KeyHash>;

    mutable yqbkit::SharedMutex mLock;
    Entries mEntries;
};

} // namespace zvm
} // namespace xq
} // namespace com
