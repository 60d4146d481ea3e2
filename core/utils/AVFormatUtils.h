#pragma once

#include <cstdint>

namespace com {
namespace xq {
namespace zvm {
namespace utils {

// snprintf(buf, size, "%llu", value); returns what snprintf returns. A
// negative size is treated as 0 (nothing written).
int u64_sprintf(char* buf, int size, uint64_t value);

// Number of online processors; 1 when unknown or fewer than two.
int get_cpu_number();

// Writes two hex digits per byte, high nibble first, upper case unless
// lowercase != 0. Writes exactly 2 * len characters, no terminating zero.
// Returns out.
char* zv_data_to_hex(char* out, const uint8_t* data, int len, int lowercase);

} // namespace utils
} // namespace zvm
} // namespace xq
} // namespace com
