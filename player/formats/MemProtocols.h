#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/ZVExport.h"

namespace zvplatform {
namespace ffext {
struct ZvProtocol;
}
} // namespace zvplatform

namespace com {
namespace xq {
namespace zvm {
namespace ffmpeg {

// A media source the host supplies in this process ("memorydatasource://"
// followed by its number and a file name).
class IMemoryDataSource {
public:
    virtual ~IMemoryDataSource() = default;
    virtual int getMDSVersion() = 0;
    // A handle (negative on failure).
    virtual int open(const std::string& fileName) = 0;
    virtual int64_t getSize(int handle) = 0;
    // Bytes read into buffer + offset; 0 when nothing is there yet, negative
    // at the end or on failure. A null buffer with size 0 asks whether the
    // position can be read.
    virtual int64_t readAt(int handle, int64_t position, uint8_t* buffer, int offset, int size) = 0;
    virtual void close(int handle) = 0;
};

// The sources the host handed to the player, by number, held weakly: a
// number that was never handed over, or whose source is gone, opens nothing.
// Returns the number to put in the URL.
int64_t registerMemoryDataSource(const std::shared_ptr<IMemoryDataSource>& source);
void unregisterMemoryDataSource(int64_t number);

// Registers "mem" and "memorydatasource" (once per process; ff_onload does it).
void registerMemProtocols();

// The host's HLS proxy table: version 1 and six functions. 0 or the
// registry's result; -2 null, -3 another version, -4 a missing function (the
// copy is kept, so opens refuse until a complete table comes).
int register_hlsproxy_protocol(const void* table);
// The host's own protocol under its own name: -1 for null or when disabled,
// else the registry's result.
int registerThirdPartyProtocol(const zvplatform::ffext::ZvProtocol* descriptor, bool enabled);
// The name of the last host protocol registered ("thirdparty" before any).
std::string getThirdPartyProtocolName();
// The same name as a text that stays valid until exit.
const char* thirdPartyProtocolNameText();

// "mdl://X" inside an in-memory manifest written for the reserved http host
// (FFAvio.h), so that stock demuxers open those segments through our hooks.
std::string mapMdlSegmentsToReservedHost(const std::string& manifest);

} // namespace ffmpeg
} // namespace zvm
} // namespace xq
} // namespace com
