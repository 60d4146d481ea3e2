#pragma once

#include <string>
#include <vector>

// Which strategies a download task's strategy holder obtains, by registry id.

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

class MDLStrategyConfig {
public:
    // Default ids; with flag false and cfg_add_range_strategy set, range id 1 is added.
    explicit MDLStrategyConfig(bool flag = true);
    virtual ~MDLStrategyConfig();

    std::string toString() const;
    int addQuicStrategy() { return 0; }

    int base = 0;
    int url = 0;
    std::vector<int> range;
    std::vector<int> downloader;
    int network = -1;
    std::vector<int> progress;
};

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
