#pragma once

// The engine's option store: the integer and text options the host sets,
// kept independent of the media player and replayed into it before every
// prepare.

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace ondrix {
namespace zvvideoengine {

// A tagged value; the alternative's index is its tag: 0 none, 1 bool,
// 2 int, 3 64-bit int, 4 double, 5 text, 6 list, 7 map.
class EngineConfig {
public:
    enum Kind : int { kNone = 0, kBool, kInt32, kInt64, kDouble, kString, kList, kMap };
    using List = std::vector<EngineConfig>;
    using Map = std::map<std::string, EngineConfig>;

    EngineConfig() = default;
    EngineConfig& operator=(bool v) { return assign(v); }
    EngineConfig& operator=(int32_t v) { return assign(v); }
    EngineConfig& operator=(int64_t v) { return assign(v); }
    EngineConfig& operator=(double v) { return assign(v); }
    // A null text is stored as an empty one.
    EngineConfig& operator=(const char* v) { return assign(std::string(v != nullptr ? v : "")); }
    EngineConfig& operator=(const std::string& v) { return assign(v); }

    Kind kind() const { return static_cast<Kind>(mValue.index()); }
    // The value of an alternative; null when another one is held.
    const int32_t* int32() const { return std::get_if<int32_t>(&mValue); }
    const int64_t* int64() const { return std::get_if<int64_t>(&mValue); }
    const std::string* string() const { return std::get_if<std::string>(&mValue); }

private:
    template <class T>
    EngineConfig& assign(T v) {
        mValue = std::move(v);
        return *this;
    }

    std::variant<std::monostate, bool, int32_t, int64_t, double, std::string, List, Map> mValue;
};

class ZVVideoConfigCenter {
public:
    using Options = std::map<int, EngineConfig>;

    void setIntOption(int key, int value);
    void setInt64Option(int key, int64_t value);
    void setStringOption(int key, const char* value);
    // A copy of every option, in ascending key order.
    Options getSpecialOptions() const;
    void clear();

private:
    Options mOptions;
};

} // namespace zvvideoengine
} // namespace ondrix
