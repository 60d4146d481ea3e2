#pragma once

// The one registry of the engine's own protocols, by scheme. Each record may
// carry the network transport's descriptor, the FFmpeg side's entries, or
// both; each side only considers records that carry its own part.

#include <vector>

struct YQNURLProtocol;

namespace zvplatform {
namespace ffext {

// The FFmpeg side's entries of a protocol (defined by that side).
struct FFProtocolEntries;

struct ProtocolRecord {
    const char* name = nullptr; // the scheme, compared exactly; static storage
    const YQNURLProtocol* transport = nullptr;
    const FFProtocolEntries* ffmpeg = nullptr;
};

// Adds a record, or fills the empty parts of the record of the same name.
// False when the name is missing or a part is already taken.
bool protocol_register(const ProtocolRecord& record);
// The record of a scheme; false when none.
bool protocol_find(const char* name, ProtocolRecord* out);
// Every record, in the order of first registration.
std::vector<ProtocolRecord> protocol_records();

} // namespace ffext
} // namespace zvplatform
