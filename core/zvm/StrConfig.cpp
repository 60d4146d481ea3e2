#include "core/zvm/StrConfig.h"

#include <utility>

namespace com {
namespace xq {
namespace zvm {

constexpr int StrConfig::kKeptKeys[];

StrConfig::StrConfig() { mEntries.max_load_factor(1.0f); }

StrConfig::StrConfig(const yqbkit::RefPtr<StrConfig>& other) {
    mEntries.max_load_factor(1.0f);
    if (!other || other.get() == this) return;
    // The source is read without taking its lock.
    for (const auto& entry : other->mEntries) mEntries.emplace(entry.first, entry.second);
}

StrConfig::~StrConfig() = default;

yqbkit::String StrConfig::getString(int key) const {
    mLock.lockShared();
    yqbkit::String result;
    auto it = mEntries.find(key);
    if (it != mEntries.end()) result = it->second;
    mLock.unlockShared();
    return result;
}

void StrConfig::setString(int key, yqbkit::String&& text) {
    yqbkit::String old;  // the replaced text, freed after unlocking
    mLock.lock();
    auto it = mEntries.find(key);
    if (it == mEntries.end()) {
        mEntries.emplace(key, std::move(text));
    } else {
        old = std::move(it->second);
        it->second = std::move(text);
    }
    mLock.unlock();
}

void StrConfig::reset(bool clearAll) {
    Entries fresh;
    fresh.max_load_factor(1.0f);
    mLock.lock();
    if (!clearAll) {
        for (int key : kKeptKeys) {
            auto it = mEntries.find(key);
            if (it != mEntries.end()) fresh.emplace(key, it->second);
        }
    }
    mEntries.swap(fresh);
    mLock.unlock();
    // fresh now holds the old entries; they are freed here, outside the lock.
}

size_t StrConfig::size() const {
    mLock.lockShared();
    const size_t n = mEntries.size();
    mLock.unlockShared();
    return n;
}

} // namespace zvm
} // namespace xq
} // namespace com
