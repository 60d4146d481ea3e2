// The push time a live stream writes into its SEI payloads as JSON ("ts",
// ms since 1970), from which the outlet measures the stream's delay when
// the player asks for it (option 25016). The input is the payload.

#include <string>
#include <vector>

#include "core/zvm/AVControlBuffer.h"
#include "core/zvm/AVOutlet.h"
#include "core/zvm/Light.h"
#include "fuzz/FuzzSupport.h"
#include "tests/support/OutletFakes.h"

using com::xq::yqbkit::RefPtr;
using com::xq::zvm::AVBuffer;
using com::xq::zvm::AVCtl64Pack2;
using com::xq::zvm::Light;
using com::xq::zvm::player::AVOutlet;

namespace {

class Outlet : public AVOutlet {
public:
    explicit Outlet(const RefPtr<zvtest::FakeOptionStore>& store) : AVOutlet(301, 6, 0, nullptr, store) {}
    int process() override { return 0; }
    int updateDevice(bool, AVBuffer*) override { return -1; }
};

} // namespace

namespace zvfuzz {

std::vector<std::string> seeds() {
    return {
        "{\"ts\":1700000000000}",
        "{\"ts\":1.7e12,\"other\":[1,2,{\"x\":null}]}",
        "{\"ts\":\"1700000000000\"}",
        "{\"ts\":18446744073709551615}",
        "{\"ts\":-9223372036854775808}",
        "{\"ts\":1e300}",
        "[{\"ts\":1}]",
        "{\"ts\":" + std::string(1000, '['),
        "{not json",
    };
}

} // namespace zvfuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Light<Outlet>* outlet = [] {
        auto store = RefPtr<zvtest::FakeOptionStore>::makeNew();
        store->setInt(25016, 5);
        return new Light<Outlet>(Light<Outlet>::makeNew(store));
    }();
    AVBuffer* buffer = new AVCtl64Pack2(17, 67, 0, 1139, 5);
    buffer->fill(data, static_cast<int>(size), 0);
    (*outlet)->computeSeiDelay(buffer);
    buffer->giveBack();
    return 0;
}
