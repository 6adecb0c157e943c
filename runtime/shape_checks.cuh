// Shape checks a launcher makes on its record before it allocates or launches anything.
// A record that fails one is malformed: the launcher returns ZK_STATUS_BAD_ARGUMENT
// without a log record. Zero extents pass; what they do is the operator's own rule.
#pragma once

#include <cstdint>

namespace zk {

// True when no extent is negative.
template <typename... Extents>
constexpr bool extents_non_negative(Extents... extents) {
  return ((static_cast<int64_t>(extents) >= 0) && ...);
}

// True when every extent is non-negative and their product is a count that the kernels'
// 32-bit signed indices reach (at most INT32_MAX).
template <typename... Extents>
constexpr bool count_fits_int32(Extents... extents) {
  if (!extents_non_negative(extents...)) return false;
  if (((static_cast<int64_t>(extents) == 0) || ...)) return true;  // an empty count, wherever
  int64_t product = 1;
  for (const int64_t extent : {static_cast<int64_t>(extents)...}) {
    if (product > INT32_MAX / extent) return false;
    product *= extent;
  }
  return true;
}

}  // namespace zk
