// The subtitle stage's JSON texts from the host: the subtitle list (value
// 830), read when the stage opens, and an entry added while it runs (value
// 835), taken in by the loop's step. The first input byte picks the text:
// even for the list, odd for an addition to a stage opened with one entry;
// the rest is the text.

#include <string>
#include <vector>

#include "core/zvm/AVConfig.h"
#include "core/zvm/AVMetrics.h"
#include "core/zvm/Light.h"
#include "fuzz/FuzzSupport.h"
#include "player/demux/SubFormater.h"
#include "tests/demux/SideStageSupport.h"

using com::xq::yqbkit::RefPtr;
using com::xq::zvm::AVConfig;
using com::xq::zvm::AVMetrics;
using com::xq::zvm::Light;
using com::xq::zvm::player::SubFormater;

namespace {

class Stage : public SubFormater {
public:
    using SubFormater::processAdditionInfo;
    using SubFormater::SubFormater;
};

const std::string kEntry = "{\"sub_id\":1,\"url\":\"file:///sub/en.srt\",\"format\":\"srt\",\"language\":\"en\"}";

} // namespace

namespace zvfuzz {

std::vector<std::string> seeds() {
    const std::string list(1, '\0');
    const std::string addition(1, '\1');
    return {
        list + "{\"list\":[" + kEntry +
            ",{\"sub_id\":4294967298,\"language_id\":7,\"url\":\"http://h/fr.vtt?t=1\",\"format\":\"webvtt\","
            "\"language\":\"fr\"}]}",
        list + "{\"list\":[3,{\"sub_id\":\"1\",\"url\":\"a\",\"format\":\"srt\"},{\"sub_id\":2.5,\"url\":\"b\"}]}",
        list + "{\"list\":{}} // comment",
        list + "{\"list\":[[[[{}]]]],\"other\":null}",
        list + "{\"list\":" + std::string(999, '['),
        addition + "{\"sub_id\":21,\"url\":\"file:///sub/fr.vtt\",\"format\":\"webvtt\",\"language_id\":-1}",
        addition + "[" + kEntry + "]",
        addition + "{\"sub_id\":-9223372036854775808,\"url\":\"u\",\"format\":\"f\"}",
        addition + "{\"sub_id\":18446744073709551615,\"url\":\"u\",\"format\":\"f\"}",
    };
}

} // namespace zvfuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static zvtest::SideTestParent* player = new zvtest::SideTestParent();
    static RefPtr<AVConfig> config = RefPtr<AVConfig>::makeNew();
    static RefPtr<AVMetrics> metrics = RefPtr<AVMetrics>::makeNew();
    if (size == 0) return 0;
    const bool addition = (data[0] & 1) != 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    RefPtr<const AVConfig> constConfig(config.get());
    auto stage = Light<Stage>::makeNew(800, player, constConfig, metrics, nullptr);
    if (!addition) {
        stage->setValue(830, text.data(), text.size());
        stage->open();
    } else {
        const std::string list = "{\"list\":[" + kEntry + "]}";
        stage->setValue(830, list.data(), list.size());
        if (stage->open() == 0) {
            stage->setValue(835, text.data(), text.size());
            stage->processAdditionInfo();
        }
    }
    stage->close();
    return 0;
}
