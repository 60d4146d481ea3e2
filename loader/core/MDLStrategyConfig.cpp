/*
 * Picks the range strategies a task starts with from the configuration and renders all the chosen
 * ids as one line of text.
 */
#include "loader/core/MDLStrategyConfig.h"

#include "loader/core/MDLConfigCenter.h"
#include "loader/core/MDLSingletonsHolder.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

MDLStrategyConfig::MDLStrategyConfig(bool flag) {
    range.push_back(0);
    MDLConfigCenter* c = MDLSingletonsHolder::getInstance()->getConfigCenter();
    if (!flag && c && c->cfg_add_range_strategy != 0) range.push_back(1);
}

MDLStrategyConfig::~MDLStrategyConfig() = default;

// Each list id is followed by a comma, so a default-built object gives
// base0;url0;range0,;network-1;progress;downloader.
std::string MDLStrategyConfig::toString() const {
    std::string s = "base" + std::to_string(base) + ";url" + std::to_string(url) + ";range";
    for (int id : range) s += std::to_string(id) + ",";
    s += ";network" + std::to_string(network) + ";progress";
    for (int id : progress) s += std::to_string(id) + ",";
    s += ";downloader";
    for (int id : downloader) s += std::to_string(id) + ",";
    return s;
}

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
