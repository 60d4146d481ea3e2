// A task's configuration as the loader reads it: the JSON text a host or a
// stored task hands over, encoded again and read back, then the query of a
// loader URL and the player's request header block. The input is the JSON
// text, then after NUL bytes the URL and the header block.

#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "loader/core/MDLConfigCenter.h"
#include "loader/core/MDLTaskConfig.h"

using namespace com::xq::zvm::mdlv2;

namespace zvfuzz {

std::vector<std::string> seeds() {
    const std::string z(1, '\0');
    MDLTaskConfig config;
    config.appendUrl("http://cdn.invalid/a.mp4?x=1");
    config.appendUrl("http://cdn2.invalid/a.mp4");
    const std::string encoded = config.encodeConfig(0);
    return {
        encoded + z + "mdl://id?k=key&u=http%3A%2F%2Fcdn.invalid%2Fa.mp4&ps=1024&pe=2048" + z +
            "Range: bytes=0-99\r\nX-Tt: 1\r\n",
        "{\"urls\":[\"a\",1,null],\"endOff\":-1,\"key\":{\"x\":1}}" + z + "?&&=&k" + z + "Range: bytes=-\r\n\r\n",
        "[1,2,3]" + z + "mdl://x?ps=99999999999999999999999&pe=-5" + z + ":\r\n\r\n\r\n",
        "{\"requestType\":1e999,\"urls\":\"notalist\"}" + z + "" + z + "Range: bytes=5-1\r\nNoColon\r\n",
    };
}

} // namespace zvfuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static MDLConfigCenter* center = new MDLConfigCenter();
    zvfuzz::Reader in(data, size);
    const std::string json = in.text(65536);
    const std::string url = in.text(8192);
    const std::string headers = in.text(8192);
    MDLTaskConfig config(json);
    const std::string encoded = config.encodeConfig(static_cast<int64_t>(size));
    MDLTaskConfig again;
    again.decodeConfig(encoded);
    MDLTaskConfig copy(config);
    copy.isValid();
    MDLTaskConfig fromUrl;
    fromUrl.parseQuery(url, center);
    fromUrl.parseHeader(headers);
    fromUrl.isValid();
    fromUrl.getUrls();
    return 0;
}
