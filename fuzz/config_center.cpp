// The loader's configuration centre taking the host's JSON texts: the
// temporary options (key 132), the storage strategy (143), the file-buffer
// options (161) and the application information (79), each given as the
// host gives it. The input is texts separated by NUL bytes; the first byte
// of each picks the key.

#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "loader/core/MDLConfigCenter.h"
#include "loader/core/MDLValue.h"

using namespace com::xq::zvm::mdlv2;

namespace zvfuzz {

std::vector<std::string> seeds() {
    const std::string z(1, '\0');
    return {
        "\x00{\"tmp_check_socket\":0,\"tmp_thread2\":2,\"tmp_flush_node_interval_ms\":5000000000}" + z +
            "\x01{\"device_id\":\"dev-1\",\"app_id\":3}",
        "\x02{\"sto_save_disk_sc_mode\":1,\"block_size\":2097152}" + z + "\x03{\"file_buffer_err_check\":1}",
        "\x00{\"tmp_check_socket\":\"0\",\"x\":[1,{\"y\":null}]}" + z + "\x00[{\"tmp_thread2\":2}]",
        "\x01{\"device_id\":7,\"app_id\":4.5e300}" + z + "\x00{\"tmp_check_socket\":0",
        "\x00{\"temp_quic_per_speed_weight\":[0.5,1e309,-1]}",
        std::string("\x03") + std::string(200, '[') ,
    };
}

} // namespace zvfuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int kKeys[] = {132, 79, 143, 161};
    MDLConfigCenter center;
    zvfuzz::Reader in(data, size);
    while (in.remaining()) {
        const uint8_t pick = in.u8();
        const std::string text = in.text(65536);
        center.config(kKeys[pick & 3], MDLValue(text.c_str()));
    }
    center.getDeviceId();
    center.getQuicPerSpeedWeights();
    center.getStrValue(79);
    return 0;
}
