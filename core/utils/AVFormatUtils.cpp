/*
 * Stateless helpers that print a number, count processors and hex-encode bytes; the text goes into
 * buffers the caller owns.
 */
#include "core/utils/AVFormatUtils.h"

#include <unistd.h>

#include <cstdio>

namespace com {
namespace xq {
namespace zvm {
namespace utils {

int u64_sprintf(char* buf, int size, uint64_t value) {
    // A negative size cast directly to size_t would become a huge capacity.
    const size_t capacity = size > 0 ? static_cast<size_t>(size) : 0;
    return std::snprintf(buf, capacity, "%llu", static_cast<unsigned long long>(value));
}

int get_cpu_number() {
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    if (n < 2) return 1;
    return static_cast<int>(n);
}

char* zv_data_to_hex(char* out, const uint8_t* data, int len, int lowercase) {
    const char* digits = lowercase ? "0123456789abcdef" : "0123456789ABCDEF";
    for (int i = 0; i < len; ++i) {
        // Byte 0x3A at i = 1 puts '3' in out[2] and 'A' in out[3].
        out[2 * i] = digits[data[i] >> 4];
        out[2 * i + 1] = digits[data[i] & 0x0f];
    }
    return out;
}

} // namespace utils
} // namespace zvm
} // namespace xq
} // namespace com
