/*
 * Implements the heap side of a byte string that keeps short text inline, gives mid-length text a
 * private malloc buffer and shares long text between copies through a count stored in front of the
 * characters. Construction picks the storage by length, copying duplicates or shares it, and
 * growth moves the text on to a larger kind. Growing or shrinking a shared block goes through a
 * private copy, because its other holders still read it. The length is kept in the holder, not in
 * the block.
 */
#include "core/yqbkit/String.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <utility>

namespace com::xq::yqbkit {

namespace {

char* allocChars(size_t bytes) {
    void* p = std::malloc(bytes);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return static_cast<char*>(p);
}

}  // namespace

// ---- RefCounted ----

char* RefCounted::create(size_t capacity) {
    // For capacity 100 this takes 8 + 100 + 1 = 109 bytes and returns the address of byte 8;
    // destroy() steps back by the same offset to reach the pointer malloc gave.
    char* block = allocChars(kCharsOffset + capacity + 1);
    new (block) std::atomic<uint64_t>(1);
    return block + kCharsOffset;
}

void RefCounted::destroy(const char* chars) noexcept {
    std::free(const_cast<char*>(chars) - kCharsOffset);
}

// ---- StringCore ----

StringCore::StringCore(const char* data, size_t size) {
    if (size <= kMaxSmallSize) {
        initSmall(data, size);
    } else if (size <= kMaxMediumSize) {
        initMedium(data, size, size);
    } else {
        // The top two bits of word 3 hold the category, so a capacity above kCapacityMask would
        // spill into the flags.
        if (size > kCapacityMask) {
            throw std::length_error("String too long");
        }
        initLarge(data, size, size);
    }
}

void StringCore::initSmall(const char* data, size_t size) noexcept {
    setEmpty();
    if (size != 0) {
        std::memcpy(mSmall, data, size);
    }
    mSmall[size] = '\0';
    // For 5 characters byte 23 becomes 18; for 23 it becomes 0 and serves as length tag and NUL at
    // once.
    setSmallSize(size);
}

void StringCore::initMedium(const char* data, size_t size, size_t capacity) {
    // The allocation can throw, so it comes before the fields change; the temporary in reserve()
    // is then still empty and destroys cleanly.
    char* chars = allocChars(capacity + 1);
    std::memcpy(chars, data, size);
    chars[size] = '\0';
    mMl.data = chars;
    mMl.size = size;
    mMl.capacityAndFlags = capacity | kMediumFlag;
}

void StringCore::initLarge(const char* data, size_t size, size_t capacity) {
    char* chars = RefCounted::create(capacity);
    std::memcpy(chars, data, size);
    chars[size] = '\0';
    mMl.data = chars;
    mMl.size = size;
    mMl.capacityAndFlags = capacity | kLargeFlag;
}

void StringCore::copyHeap(const StringCore& other) {
    if (other.category() == Category::Medium) {
        // The copy is tight, whatever the source's length.
        initMedium(other.mMl.data, other.mMl.size, other.mMl.size);
    } else {
        RefCounted::incRef(other.mMl.data);
        mMl = other.mMl;
    }
}

// The words are left dangling, so the caller must overwrite them or be the destructor. A large
// pointer lies inside its malloc block and cannot go to free() directly.
void StringCore::releaseHeap() noexcept {
    if (category() == Category::Medium) {
        std::free(mMl.data);
    } else {
        RefCounted::decRef(mMl.data);
    }
}

size_t StringCore::capacity() const noexcept {
    switch (category()) {
    case Category::Small:
        return kMaxSmallSize;
    case Category::Medium:
        return heapCapacity();
    case Category::Large:
        break;
    }
    // A shared block reports only its length: 100 characters in a block for 200 give 100. That
    // makes expandSlow() find no room and call reserve(), which copies.
    return RefCounted::refCount(mMl.data) < 2 ? heapCapacity() : mMl.size;
}

void StringCore::reserve(size_t n) {
    switch (category()) {
    case Category::Small: {
        if (n <= kMaxSmallSize) {
            return;
        }
        // The inline characters are overwritten by the heap words, so build aside.
        StringCore grown;
        if (n <= kMaxMediumSize) {
            grown.initMedium(mSmall, size(), n);
        } else {
            grown.initLarge(mSmall, size(), n);
        }
        mMl = grown.mMl;
        // The heap words now belong to this object; emptying the temporary keeps its destructor
        // from freeing them.
        grown.setEmpty();
        return;
    }
    case Category::Medium: {
        if (heapCapacity() >= n) {
            return;
        }
        if (n <= kMaxMediumSize) {
            // If realloc fails, the old buffer stays valid and the fields are untouched when the
            // exception leaves.
            void* chars = std::realloc(mMl.data, n + 1);
            if (chars == nullptr) {
                throw std::bad_alloc();
            }
            mMl.data = static_cast<char*>(chars);
            mMl.capacityAndFlags = n | kMediumFlag;
        } else {
            // A medium buffer has no count in front of its characters, so it cannot be extended
            // into a large one; the text and its NUL move to a new block.
            char* chars = RefCounted::create(n);
            std::memcpy(chars, mMl.data, mMl.size + 1);
            std::free(mMl.data);
            mMl.data = chars;
            mMl.capacityAndFlags = n | kLargeFlag;
        }
        return;
    }
    case Category::Large: {
        size_t newCapacity = n;
        if (RefCounted::refCount(mMl.data) > 1) {
            // A shared block is replaced even when n is small. Taking at least the old capacity
            // keeps the text fitting, even for reserve(0).
            newCapacity = std::max(heapCapacity(), n);
        } else if (heapCapacity() >= n) {
            return;
        }
        char* chars = RefCounted::create(newCapacity);
        std::memcpy(chars, mMl.data, mMl.size + 1);
        RefCounted::decRef(mMl.data);
        mMl.data = chars;
        mMl.capacityAndFlags = newCapacity | kLargeFlag;
        return;
    }
    }
}

char* StringCore::expandSlow(size_t delta) {
    const size_t oldSize = size();
    // Written as a subtraction so that a huge delta cannot wrap the sum and pass.
    if (delta > kCapacityMask - oldSize) {
        throw std::length_error("String too long");
    }
    const size_t newSize = oldSize + delta;
    if (isSmall()) {
        if (newSize <= kMaxSmallSize) {
            return expandNoinit(delta);
        }
        // 20 characters plus 10 need 30 and get 46, which leaves room for further appends without
        // another allocation.
        reserve(newSize < 47 ? 46 : newSize);
    } else {
        const size_t cap = capacity();
        if (cap < newSize) {
            const size_t grown = cap * 3 / 2;
            // Capacity 40 with 41 needed grows to 61 and stays medium; capacity 60 with 61 needed
            // asks for 91 and turns large.
            reserve(grown >= newSize ? std::min<size_t>(grown + 1, kCapacityMask) : newSize);
        }
    }
    // reserve() keeps the old length, so the new one is set here.
    mMl.size = newSize;
    mMl.data[newSize] = '\0';
    return mMl.data + oldSize;
}

// Medium and unshared large text is cut in place and keeps its capacity and category. A medium
// string may thus hold 5 characters, so the category must be read from the tag, not worked out
// from the length.
void StringCore::shrink(size_t delta) {
    assert(delta <= size());
    switch (category()) {
    case Category::Small: {
        const size_t newSize = size() - delta;
        mSmall[newSize] = '\0';
        setSmallSize(newSize);
        return;
    }
    case Category::Medium:
        break;
    case Category::Large:
        if (RefCounted::refCount(mMl.data) != 1) {
            // The prefix is copied before this holder gives up the old block. The new length picks
            // the storage: 100 minus 60 yields a medium buffer of 40.
            if (delta != 0) {
                // Never write into a shared block: take a fresh copy of the prefix.
                *this = StringCore(mMl.data, mMl.size - delta);
            }
            return;
        }
        break;
    }
    mMl.size -= delta;
    mMl.data[mMl.size] = '\0';
}

// ---- String ----

size_t String::find(const char* needle, size_t pos, size_t n) const noexcept {
    const size_t length = size();
    // Testing n first keeps length - n from wrapping below zero.
    if (n > length || pos > length - n) {
        return npos;
    }
    if (n == 0) {
        return pos;
    }
    const char* text = c_str();
    const size_t lastIndex = n - 1;
    const char last = needle[lastIndex];
    const size_t lastStart = length - n;
    size_t skip = 0;  // computed at the first mismatch
    size_t i = pos;
    for (;;) {
        // Looks for the needle's last character at the end of the window before comparing the
        // rest; for a one-character needle the comparison covers zero bytes and succeeds.
        while (text[i + lastIndex] != last) {
            if (++i > lastStart) {
                return npos;
            }
        }
        if (std::memcmp(text + i, needle, lastIndex) == 0) {
            return i;
        }
        if (skip == 0) {
            // Distance back to the previous occurrence of the last character.
            skip = 1;
            // For "abcab" the previous 'b' is 3 back, so skip becomes 3; with no earlier
            // occurrence it ends at n.
            while (skip < n && needle[lastIndex - skip] != last) {
                ++skip;
            }
        }
        if (skip > lastStart - i) {
            return npos;
        }
        i += skip;
    }
}

void String::resize(size_t n, char c) {
    const size_t length = size();
    if (n > length) {
        const size_t delta = n - length;
        std::memset(mCore.expandNoinit(delta), c, delta);
    } else {
        mCore.shrink(length - n);
    }
}

String& String::appendOwn(size_t offset, size_t n) {
    // Making room may move the text from inline to heap or to another block, so the source address
    // is worked out from the offset only afterwards.
    char* dst = mCore.expandNoinit(n);
    std::memmove(dst, c_str() + offset, n);
    return *this;
}

}  // namespace com::xq::yqbkit
