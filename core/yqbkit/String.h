#pragma once

// Byte string of the base kit.
//
// Three storage categories share one 24-byte object:
//   small  (length <= 23): characters inline, byte 23 holds 23 - length;
//   medium (24..63):       private malloc buffer, word 3 = capacity | 2^63;
//   large  (>= 64):        RefCounted block shared between copies until one of
//                          them writes, word 3 = capacity | 2^62.
// Every category keeps a NUL after the characters.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "byte 23 must be the high byte of word 3");

namespace com::xq::yqbkit {

// A non-owning run of characters.
class StringView {
public:
    constexpr StringView() noexcept = default;
    constexpr StringView(const char* data, size_t size) noexcept : mData(data), mSize(size) {}

    constexpr const char* data() const noexcept { return mData; }
    constexpr size_t size() const noexcept { return mSize; }

private:
    const char* mData = nullptr;
    uint64_t mSize = 0;
};

template <typename A, typename B>
struct Pair {
    A first;
    B second;
};

// Heap block of shared characters: a 64-bit atomic count followed by
// capacity + 1 character bytes. Callers hold a pointer to the first character;
// the count sits in the 8 bytes before it.
class RefCounted {
public:
    // New block with count 1 and room for `capacity` characters plus a NUL.
    static char* create(size_t capacity);

    static void incRef(const char* chars) noexcept {
        counter(chars).fetch_add(1, std::memory_order_relaxed);
    }

    // Drops one count; frees the block when it was the last one.
    static void decRef(const char* chars) noexcept {
        if (counter(chars).fetch_sub(1, std::memory_order_acq_rel) == 1) {
            destroy(chars);
        }
    }

    static uint64_t refCount(const char* chars) noexcept {
        return counter(chars).load(std::memory_order_acquire);
    }

private:
    static constexpr size_t kCharsOffset = sizeof(std::atomic<uint64_t>);

    static std::atomic<uint64_t>& counter(const char* chars) noexcept {
        return *reinterpret_cast<std::atomic<uint64_t>*>(const_cast<char*>(chars) - kCharsOffset);
    }
    static void destroy(const char* chars) noexcept;
};

// Storage engine of String.
class StringCore {
public:
    enum class Category : uint8_t { Small = 0x00, Medium = 0x80, Large = 0x40 };

    static constexpr size_t kMaxSmallSize = 23;
    static constexpr size_t kMaxMediumSize = 63;

    StringCore() noexcept { setEmpty(); }
    StringCore(const char* data, size_t size);

    StringCore(const StringCore& other) {
        if (other.isSmall()) {
            mMl = other.mMl;
        } else {
            copyHeap(other);
        }
    }

    StringCore(StringCore&& other) noexcept : mMl(other.mMl) { other.setEmpty(); }

    StringCore& operator=(const StringCore& other) {
        if (this != &other) {
            StringCore copy(other);
            release();
            mMl = copy.mMl;
            copy.setEmpty();
        }
        return *this;
    }

    StringCore& operator=(StringCore&& other) noexcept {
        if (this != &other) {
            release();
            mMl = other.mMl;
            other.setEmpty();
        }
        return *this;
    }

    ~StringCore() { release(); }

    // Byte 23 read unsigned < 64: small; read signed < -64: medium; else large.
    Category category() const noexcept {
        const uint8_t tag = lastByte();
        if (tag < 64) {
            return Category::Small;
        }
        return static_cast<int8_t>(tag) < -64 ? Category::Medium : Category::Large;
    }

    size_t size() const noexcept {
        return isSmall() ? kMaxSmallSize - lastByte() : mMl.size;
    }

    // A shared large block counts as full.
    size_t capacity() const noexcept;

    const char* c_str() const noexcept { return isSmall() ? mSmall : mMl.data; }

    bool isShared() const noexcept {
        return category() == Category::Large && RefCounted::refCount(mMl.data) > 1;
    }

    // Makes room for `delta` more characters, sets the new length and NUL and
    // returns where the new characters go. Never writes into a shared block.
    char* expandNoinit(size_t delta) {
        if (isSmall()) {
            const size_t oldSize = kMaxSmallSize - lastByte();
            if (delta <= kMaxSmallSize - oldSize) {
                const size_t newSize = oldSize + delta;
                mSmall[newSize] = '\0';
                setSmallSize(newSize);
                return mSmall + oldSize;
            }
        } else if (category() == Category::Medium && delta <= heapCapacity() - mMl.size) {
            char* end = mMl.data + mMl.size;
            mMl.size += delta;
            mMl.data[mMl.size] = '\0';
            return end;
        }
        return expandSlow(delta);
    }

    void reserve(size_t n);
    void shrink(size_t delta);

private:
    static constexpr uint64_t kMediumFlag = uint64_t{1} << 63;
    static constexpr uint64_t kLargeFlag = uint64_t{1} << 62;
    static constexpr uint64_t kCapacityMask = kLargeFlag - 1;

    struct MediumLarge {
        char* data;
        size_t size;
        uint64_t capacityAndFlags;
    };

    uint8_t lastByte() const noexcept { return static_cast<uint8_t>(mSmall[kMaxSmallSize]); }
    bool isSmall() const noexcept { return lastByte() < 64; }
    size_t heapCapacity() const noexcept { return mMl.capacityAndFlags & kCapacityMask; }

    void setSmallSize(size_t size) noexcept {
        mSmall[kMaxSmallSize] = static_cast<char>(kMaxSmallSize - size);
    }

    void setEmpty() noexcept {
        mMl.data = nullptr;
        mMl.size = 0;
        mMl.capacityAndFlags = uint64_t{kMaxSmallSize} << 56;
    }

    void release() noexcept {
        if (!isSmall()) {
            releaseHeap();
        }
    }

    void initSmall(const char* data, size_t size) noexcept;
    void initMedium(const char* data, size_t size, size_t capacity);
    void initLarge(const char* data, size_t size, size_t capacity);
    void copyHeap(const StringCore& other);
    void releaseHeap() noexcept;
    char* expandSlow(size_t delta);

    union {
        char mSmall[24];
        MediumLarge mMl;
    };
};

class String {
public:
    static constexpr size_t npos = static_cast<size_t>(-1);

    String() noexcept = default;
    String(const char* data, size_t size) : mCore(data, size) {}
    String(const String&) = default;
    String(String&&) noexcept = default;
    String& operator=(const String&) = default;
    String& operator=(String&&) noexcept = default;
    ~String() = default;

    // The text up to its NUL; null gives the empty string.
    static String fromChars(const char* chars) {
        return chars == nullptr ? String() : String(chars, std::strlen(chars));
    }

    size_t size() const noexcept { return mCore.size(); }
    size_t capacity() const noexcept { return mCore.capacity(); }
    bool empty() const noexcept { return size() == 0; }
    const char* c_str() const noexcept { return mCore.c_str(); }
    const char* data() const noexcept { return mCore.c_str(); }
    const StringCore& core() const noexcept { return mCore; }

    // Position of the first match of needle[0, n) at or after pos, or npos.
    size_t find(const char* needle, size_t pos, size_t n) const noexcept;

    void push_back(char c) { *mCore.expandNoinit(1) = c; }

    String& append(const String& other) { return append(other.c_str(), other.size()); }
    String& append(const StringView& view) { return append(view.data(), view.size()); }

    String& append(const char* chars, size_t n) {
        if (n == 0) {
            return *this;
        }
        const uintptr_t offset = reinterpret_cast<uintptr_t>(chars) - reinterpret_cast<uintptr_t>(c_str());
        if (offset < size()) {
            return appendOwn(offset, n);
        }
        std::memcpy(mCore.expandNoinit(n), chars, n);
        return *this;
    }

    void resize(size_t n, char c);
    void clear() { mCore.shrink(size()); }

private:
    // Appends n of this string's own characters starting at offset; the
    // buffer may move while making room.
    String& appendOwn(size_t offset, size_t n);

    StringCore mCore;
};

static_assert(sizeof(StringCore) == 24, "StringCore is three 64-bit words");
static_assert(sizeof(String) == 24, "String is a bare StringCore");

inline bool operator==(const String& a, const String& b) noexcept {
    return a.size() == b.size() && std::memcmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// A null C string compares equal to the empty string.
inline bool operator==(const String& a, const char* b) noexcept {
    const size_t n = b == nullptr ? 0 : std::strlen(b);
    return a.size() == n && std::memcmp(a.c_str(), b == nullptr ? "" : b, n) == 0;
}

inline bool operator==(const char* a, const String& b) noexcept { return b == a; }
inline bool operator!=(const String& a, const String& b) noexcept { return !(a == b); }
inline bool operator!=(const String& a, const char* b) noexcept { return !(a == b); }
inline bool operator!=(const char* a, const String& b) noexcept { return !(b == a); }

}  // namespace com::xq::yqbkit
