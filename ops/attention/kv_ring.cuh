// The compressed key/value ring shared by the cache update and the cached attention: one
// row of head_dim codes per (head, slot), each row with a float step and minimum. The row
// of absolute position p lives in slot p mod capacity.
#pragma once

#include <cstdint>

#include "runtime/compat.cuh"

namespace zk {
namespace kv_ring {

constexpr unsigned kFullWarpMask = 0xffffffffu;

// Number of levels above zero of a code type: 255 for uint8, 65535 for uint16.
template <typename Code>
struct CodeLevels;
template <>
struct CodeLevels<uint8_t> {
  static constexpr float value = 255.0f;
};
template <>
struct CodeLevels<uint16_t> {
  static constexpr float value = 65535.0f;
};

// A stored element: step * code + minimum as one fused multiply-add.
template <typename Code>
__device__ __forceinline__ float decode(float step, Code code, float minimum) {
  return fmaf(step, __uint2float_rn(code), minimum);
}

// The mask of the `lanes`-lane segment (a power of two up to 32, aligned in its warp) that
// holds the calling thread, whose index in the block is `thread`. Lanes of one segment run
// a loop in step, while other segments of the warp may have left it.
__device__ __forceinline__ unsigned segment_mask(int32_t lanes, int32_t thread) {
  if (lanes == 32) return kFullWarpMask;
  return ((1u << lanes) - 1u) << (thread & 31 & ~(lanes - 1));
}

// Exclusive-or butterfly inside segments of `lanes` lanes, offsets lanes / 2, ..., 1; every
// lane of the segment ends with op over its segment. Each step combines as op(own,
// partner's), so all lanes end with the same value.
template <typename Op>
__device__ __forceinline__ float segment_reduce(float value, Op op, int32_t lanes, unsigned mask) {
  for (int32_t offset = lanes / 2; offset > 0; offset >>= 1) {
    value = op(value, __shfl_xor_sync(mask, value, offset));
  }
  return value;
}

// The visible keys of a query at absolute position p: positions max(0, p + 1 - capacity)
// through p, oldest first, found in the ring as one run from `start` to the end of the
// ring or to the last key, then from slot 0.
struct Window {
  int32_t count;  // visible keys, min(p + 1, capacity)
  int32_t start;  // slot of the oldest visible key
  int32_t run;    // keys before the wrap

  __device__ __forceinline__ Window(int32_t p, int32_t capacity) {
    count = min(p + 1, capacity);
    start = max(p + 1 - capacity, 0) % capacity;
    run = min(capacity - start, count);
  }
  __device__ __forceinline__ int32_t slot(int32_t k) const { return k < run ? start + k : k - run; }
};

}  // namespace kv_ring
}  // namespace zk
