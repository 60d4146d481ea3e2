#pragma once

#include <cstdint>

#include "player/IPlayer.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

// The process-wide player settings handed to the outside module: integers
// read and write the player's global values; the other kinds hold nothing.
class PlayerGlobalContext : public ondrix::zvplayer::IPlayerGlobalContext {
public:
    PlayerGlobalContext() = default;
    ~PlayerGlobalContext() override;
    PlayerGlobalContext(const PlayerGlobalContext&) = delete;
    PlayerGlobalContext& operator=(const PlayerGlobalContext&) = delete;

    int getConfigIntValue(int key, int defaultValue) override;
    // Always true; keys without a global slot are ignored by the store.
    bool setConfigIntValue(int key, int value) override;
    int64_t getConfigInt64Value(int key, int64_t defaultValue) override;
    bool setConfigInt64Value(int key, int64_t value) override;
    float getConfigFloatValue(int key, float defaultValue) override;
    bool setConfigFloatValue(int key, float value) override;
    void* getConfigPtrValue(int key) override;
    bool setConfigPtrValue(int key, void* value) override;
};

// The one instance of the process, made on first use and never destroyed
// before exit.
PlayerGlobalContext* getPlayerGlobalContext();

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
