// The reply-header reader of the mdl protocol over the header block the
// loader hands back with an opened reader: every name the protocol looks up,
// then a name taken from the input. The input is a name, then after a NUL
// byte the block.

#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "player/formats/MdlProtocol.h"

using com::xq::zvm::ffmpeg::mdl_parse_headers;

namespace zvfuzz {

std::vector<std::string> seeds() {
    const std::string z(1, '\0');
    const std::string reply =
        "X-Conn-Info: 1700000000000,1700000000001,1700000000002,1700000000003\r\n"
        "X_File_Size: 1048576\r\n"
        "X-Loader-MDLInfoStreamType: 0\r\n"
        "X-Loader-FKey: key-1\r\n"
        "X-Loader-MDLInfoTraceId: trace-1\r\n"
        "X-Loader-MDLFormatType: 0\r\n"
        "X-Loader-MDLInfoLoadHandle: 94823717711872\r\n"
        "X-Loader-MDLInfoHandle: 0\r\n";
    return {
        "X-Loader-FKey" + z + reply,
        "X_File_Size" + z + "X_File_Size:   -99999999999999999999999\r\nX_File_Size: 2\r\n",
        "A" + z + "A:\r\nA",
        "a" + z + "xA: 1\r\nA : 2\nA:3",
        "" + z + ":\r\n:\r\n\r\n",
        "X-Conn-Info" + z + "X-Conn-Info: " + std::string(4096, ',') + "\r\n",
    };
}

} // namespace zvfuzz

namespace {

const char* const kNames[] = {
    "X-Conn-Info",           "X_File_Size",           "X-Loader-MDLInfoHandle",
    "X-Loader-MDLInfoStreamType", "X-Loader-FKey",    "X-Loader-MDLInfoTraceId",
    "X-Loader-MDLFormatType", "X-Loader-MDLInfoLoadHandle",
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zvfuzz::Reader in(data, size);
    const std::string name = in.text(256);
    const std::string block = in.rest(); // up to its first NUL, as a C string
    for (const char* n : kNames) {
        if (char* v = mdl_parse_headers(block.c_str(), n)) {
            // The conversions the protocol applies to the values.
            (void)strtoll(v, nullptr, 10);
            (void)strtoull(v, nullptr, 10);
            (void)atoi(v);
            free(v);
        }
    }
    free(mdl_parse_headers(block.c_str(), name.c_str()));
    free(mdl_parse_headers(nullptr, name.c_str()));
    return 0;
}
