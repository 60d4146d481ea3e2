#pragma once

// Packet marks of our own demuxers that stock FFmpeg has no flag for. They
// travel as an entry of the packet's strings-metadata side data, so they
// survive packet copies and never collide with AVPacket.flags (whose bits
// stock parsers and demuxers use themselves).

struct AVPacket;

namespace zvplatform {
namespace ffext {

// The strings-metadata key of the discontinuity mark (value "1").
constexpr const char* kZvPacketDiscontinuityKey = "zv_discontinuity";

// Marks the packet as the first after a jump of its timestamps; entries
// already in the packet's strings metadata are kept. 0, AVERROR(EINVAL)
// for a null packet, AVERROR(ENOMEM).
int zv_packet_mark_discontinuity(AVPacket* pkt);
// Whether the packet carries the mark (false for null).
bool zv_packet_has_discontinuity(const AVPacket* pkt);

// Any other mark of ours under its own key (value "1"), the same way.
int zv_packet_mark(AVPacket* pkt, const char* key);
bool zv_packet_has_mark(const AVPacket* pkt, const char* key);

} // namespace ffext
} // namespace zvplatform
