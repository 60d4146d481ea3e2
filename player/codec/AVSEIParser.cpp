#include "player/codec/AVSEIParser.h"

#include <climits>
#include <cstring>
#include <memory>
#include <new>

extern "C" {
#include <libavcodec/packet.h>
}

#include "core/utils/AVFormatUtils.h"
#include "player/codec/NALConvert.h"
#include "player/codec/NALParser.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace {

constexpr int kMaxUnits = 11;
constexpr int kKeyPayloadType = 1139;
constexpr int kKeyAVPacket = 79;

uint64_t be32(const uint8_t* p) {
    return (uint64_t{p[0]} << 24) | (uint64_t{p[1]} << 16) | (uint64_t{p[2]} << 8) | uint64_t{p[3]};
}

// One value of an SEI message header: the sum of leading 0xFF bytes plus
// the next byte. False when the payload ends first.
bool readHeaderValue(utils::NALBitstream& in, int64_t* value) {
    int64_t sum = 0;
    for (;;) {
        if (in.atEnd()) return false;
        const uint32_t byte = in.GetBits(8);
        sum += byte;
        if (byte != 0xFF) break;
    }
    *value = sum;
    return true;
}

// The header of the first SEI message of a unit payload (the bytes after the
// NAL header): its type, size and where its payload starts in the raw bytes.
bool parse_nal_sei_info(const uint8_t* payload, size_t len, int64_t* type, int64_t* size, size_t* start) {
    utils::NALBitstream in(payload, len);
    if (!readHeaderValue(in, type) || !readHeaderValue(in, size)) return false;
    *start = in.byteIndex();
    return true;
}

bool keptType(int64_t type) { return type == 5 || type == 100 || type == 101; }

// The raw bytes that hold `size` payload bytes once emulation prevention
// (the 03 of 00 00 03 xx, xx <= 3) is taken out; 0 when `avail` raw bytes
// do not hold them.
uint64_t rawExtent(const uint8_t* raw, uint64_t avail, uint64_t size) {
    uint64_t got = 0;
    int zeros = 0;
    for (uint64_t r = 0; r < avail; ++r) {
        const uint8_t b = raw[r];
        if (zeros >= 2 && b == 0x03 && r + 1 < avail && raw[r + 1] <= 0x03) {
            zeros = 0;
            continue;
        }
        zeros = b == 0 ? zeros + 1 : 0;
        if (++got == size) return r + 1;
    }
    return 0;
}

// An SEIBuffer of the first message in `payload`, or null when it is of
// another type, empty, or its payload and the byte after it do not lie
// inside the unit. The copy takes the payload's raw bytes (emulation-
// prevention bytes included, so an escaped payload arrives whole) and one
// more byte, which becomes the terminating zero.
SEIBuffer* makeBuffer(const uint8_t* payload, uint64_t len, int64_t pts) {
    int64_t type = 0;
    int64_t size = 0;
    size_t start = 0;
    if (!parse_nal_sei_info(payload, len, &type, &size, &start)) return nullptr;
    if (!keptType(type) || size <= 0 || start >= len) return nullptr;
    const uint64_t raw = rawExtent(payload + start, len - start, static_cast<uint64_t>(size));
    if (raw == 0) return nullptr;
    const uint64_t copy = raw + 1;
    if (start + copy > len || copy > static_cast<uint64_t>(INT_MAX)) return nullptr;
    auto* buffer = new (std::nothrow) SEIBuffer(pts, static_cast<int>(type));
    if (!buffer) return nullptr;
    buffer->fill(payload + start, static_cast<int>(copy), 0);
    unsigned char* data = buffer->getMutData();
    if (!data || buffer->getSize() == 0) {
        buffer->giveBack();
        return nullptr;
    }
    data[buffer->getSize() - 1] = 0;
    return buffer;
}

// The walk over length-prefixed units. With `lastUnitRule`, an early end
// (without collectAll) answers whether the buffer's unit ends the input;
// otherwise the result compares the SEI units' total with the size.
bool walk(const uint8_t* data, uint64_t size, int64_t pts, bool hevcFamily, bool vvc, bool collectAll,
          bool lastUnitRule, std::list<AVBuffer*>** out) {
    if (size < 5) return false;
    std::unique_ptr<std::list<AVBuffer*>> list;
    const uint64_t header = (hevcFamily || vvc) ? 2 : 1;
    uint64_t total = 0;
    uint64_t offset = 0;
    bool early = false;
    bool earlyResult = false;
    for (int i = 0; i < kMaxUnits; ++i) {
        if (offset + 4 > size) break;
        const uint64_t len = be32(data + offset);
        if (len == 0 || offset + 4 + len > size) break;
        if (len > header) {
            const int type = utils::parse_nal_units_type(data + offset, hevcFamily, vvc);
            const bool sei = vvc ? (type == 23 || type == 24) : hevcFamily ? (type == 39 || type == 40) : type == 6;
            SEIBuffer* buffer = sei ? makeBuffer(data + offset + 4 + header, len - header, pts) : nullptr;
            if (buffer) {
                if (!list) list.reset(new std::list<AVBuffer*>());
                list->push_back(buffer);
                total += len + 4;
                if (!collectAll) {
                    early = true;
                    earlyResult = lastUnitRule ? offset + 4 + len == size : total == size;
                    break;
                }
            }
        }
        offset += 4 + len;
        if (offset + 8 >= size) break;
    }
    if (out) {
        *out = list.release();
    } else if (list) {
        for (AVBuffer* b : *list) b->giveBack();
    }
    return early ? earlyResult : total == size;
}

} // namespace

// ---- SEIBuffer

SEIBuffer::SEIBuffer(int64_t pts, int payloadType)
    : AVCtl64Pack2(kCtlSei, kCtlKeyTime, static_cast<unsigned long long>(pts), kKeyPayloadType,
                   static_cast<unsigned long long>(static_cast<int64_t>(payloadType))) {}

SEIBuffer::~SEIBuffer() = default;

void SEIBuffer::fill(const unsigned char* data, int size, int mode) {
    AVCtl64Pack2::fill(data, size, mode);
    const unsigned char* held = getData();
    if (size >= 4 && held && getSize() >= 4 && std::memcmp(held, "ALGO", 4) == 0) removeEmulationPreventionBytes();
}

int SEIBuffer::removeEmulationPreventionBytes() {
    unsigned char* d = getMutData();
    const unsigned long n = getSize();
    if (!d) return 0;
    unsigned long w = 0;
    int zeros = 0;
    for (unsigned long r = 0; r < n; ++r) {
        const unsigned char b = d[r];
        if (zeros >= 2 && b == 0x03 && r + 1 < n && d[r + 1] <= 0x03) {
            zeros = 0;
            continue;
        }
        d[w++] = b;
        zeros = b == 0 ? zeros + 1 : 0;
    }
    setSize(static_cast<int>(w));
    return static_cast<int>(w);
}

// ---- AVSEIParser

bool AVSEIParser::parse(const unsigned char* data, unsigned long size, int64_t pts, bool hevcFamily, bool vvc,
                        bool collectAll, bool annexB, std::list<AVBuffer*>** out) {
    if (!data || size == 0) return false;
    if (!annexB) return walk(data, size, pts, hevcFamily, vvc, collectAll, true, out);
    if (size > static_cast<unsigned long>(INT_MAX)) return false;
    uint8_t* units = nullptr;
    int unitsLen = 0;
    if (utils::convertAnnexbPacketToAvcc(data, static_cast<int>(size), &units, &unitsLen) != 0) return false;
    const std::unique_ptr<uint8_t[]> owned(units);
    return parseInner(units, unitsLen, pts, out, hevcFamily, collectAll, vvc);
}

bool AVSEIParser::parse(AVBuffer* packet, std::list<AVBuffer*>** out, bool hevcFamily, bool collectAll, bool annexB,
                        bool vvc) {
    if (!packet) return false;
    const auto pts = static_cast<int64_t>(packet->getInt64Value(kCtlKeyTime, 0));
    return parse(packet->getData(), packet->getSize(), pts, hevcFamily, vvc, collectAll, annexB, out);
}

bool AVSEIParser::parseInner(unsigned char* data, int size, int64_t pts, std::list<AVBuffer*>** out,
                             bool hevcFamily, bool collectAll, bool vvc) {
    if (!data || size < 5) return false;
    return walk(data, static_cast<uint64_t>(size), pts, hevcFamily, vvc, collectAll, false, out);
}

// ---- parameter sets as text

AVBuffer* get_spspps_info(AVBuffer* packet) {
    if (!packet) return nullptr;
    const auto* pkt = reinterpret_cast<const AVPacket*>(packet->getPtrValue(kKeyAVPacket));
    if (!pkt) return nullptr;
    size_t sideSize = 0;
    const uint8_t* side = av_packet_get_side_data(pkt, AV_PKT_DATA_NEW_EXTRADATA, &sideSize);
    if (!side || sideSize <= 6 || sideSize > static_cast<size_t>(INT_MAX / 2 - 1)) return nullptr;
    const int textLen = static_cast<int>(sideSize) * 2;
    std::unique_ptr<char[]> text(new (std::nothrow) char[static_cast<size_t>(textLen) + 1]);
    if (!text) return nullptr;
    utils::zv_data_to_hex(text.get(), side, static_cast<int>(sideSize), 0);
    text[textLen] = '\0';
    const auto pts = packet->getInt64Value(kCtlKeyTime, 0);
    auto* control = new (std::nothrow) AVCtl64Pack1(kCtlParameterSets, kCtlKeyTime, pts);
    if (!control) return nullptr;
    control->fill(reinterpret_cast<const unsigned char*>(text.get()), textLen + 1, 0);
    if (control->getSize() != static_cast<unsigned long>(textLen) + 1) {
        control->giveBack();
        return nullptr;
    }
    return control;
}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
