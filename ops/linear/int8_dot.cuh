// Exact int16 x int8 products summed in 32 bits modulo 2^32, shared by the int8
// convolutions and linear layers. Sums are kept unsigned so that the wraparound is defined
// on the host as it is on the GPU; the order of additions does not affect the result.
#pragma once

#include <cstdint>

#include "runtime/compat.cuh"

namespace zk {

// Four consecutive int16 values as two packed pairs, loaded as one aligned 8-byte group:
// `low` holds elements 0 and 1, `high` elements 2 and 3.
struct __align__(8) short2x2 {
  int32_t low;
  int32_t high;
};

struct WrappingAdd {
  __device__ __forceinline__ uint32_t operator()(uint32_t a, uint32_t b) const { return a + b; }
};

// The exact product (it fits 24 bits), added modulo 2^32.
__device__ __forceinline__ uint32_t add_product(uint32_t sum, int16_t x, int8_t w) {
  return sum + static_cast<uint32_t>(static_cast<int32_t>(x) * static_cast<int32_t>(w));
}

// True when `address` may be read in groups of `bytes` (a power of two).
inline bool aligned_to(const void* address, uintptr_t bytes) {
  return (reinterpret_cast<uintptr_t>(address) & (bytes - 1)) == 0;
}

}  // namespace zk
