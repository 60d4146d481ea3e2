// The loader's URL encoding and readers over CDN URLs and query texts that
// reach it inside mdl:// URLs: the whole-URL normaliser, the per-part
// encoders, the query readers and the address-list reader. The input is a
// URL, then after a NUL byte a key.

#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "loader/core/MDLUrlUtils.h"

using namespace com::xq::zvm::mdlv2;

namespace zvfuzz {

std::vector<std::string> seeds() {
    const std::string z(1, '\0');
    return {
        "http://cdn.invalid/v/a b/c.mp4?bt=300&x=%E4%BD%A0#frag" + z + "bt=",
        "https://user:p@ss@[::1]:8443/p?&&a=b=c" + z + "a=",
        "mdl://key?url=http%3A%2F%2Fh%2Fx&bt=99999999999" + z + "url=",
        "1.2.3.4,5.6.7.8:80,[::1]:443,,bad" + z + "",
        "http://h/%zz%%/?q=%" + z + "q",
        "\x80\xff http://\x01/" + z + "\xff",
    };
}

} // namespace zvfuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zvfuzz::Reader in(data, size);
    const std::string url = in.text(8192);
    const std::string key = in.text(256);

    char* out = nullptr;
    urlEncode(url.c_str(), out);
    delete[] out;
    out = nullptr;
    urlEncodeNotAllowedChar(url.c_str(), out);
    delete[] out;
    for (int context = 0; context <= 6; ++context) urlStrEncode(url, context);
    urlEncode(url);
    pathEncode(url);
    queryKeyValueEncode(url);
    queryStrEncode(url);
    urlStrEncodeByQueryComponent(url.c_str());
    delete[] parseUri(url.c_str());
    urlHost(url);
    parseQueryValue(url.c_str(), key.c_str());
    parseStringQueryValue(url.c_str(), key.c_str());
    parseUrlParameter(url, key);
    getBtFromQuery(url);
    isIp(url);
    convertIpListToAddress(url.c_str());
    return 0;
}
