// The warp dot product of the dense float products: one warp per output element, the 32
// lanes striding over the contracted axis, a butterfly forming the total.
#pragma once

#include <cstdint>

#include "runtime/block_reduce.cuh"

namespace zk {

constexpr int32_t kWarpLanes = 32;

// The index after `index` in a loop striding by `stride` below `extent`, or `extent` when the
// stride would reach or pass it: the step never overflows, so extents up to INT32_MAX are
// covered without wrapping back to negative indices.
__device__ __forceinline__ int32_t stride_next(int32_t index, int32_t extent, int32_t stride) {
  return extent - index > stride ? index + stride : extent;
}

struct FloatAdd {
  __device__ __forceinline__ float operator()(float a, float b) const { return __fadd_rn(a, b); }
};

// Lane l accumulates left[k] * right[k] for k = l, l + 32, ... below `length` with fused
// multiply-adds from 0, then the warp sums the lanes by butterflies at distances 16 .. 1.
// Every lane returns the same total; a length of 0 gives 0. The whole warp must call it.
__device__ __forceinline__ float warp_dot(const float* __restrict__ left,
                                          const float* __restrict__ right, int32_t length,
                                          int32_t lane) {
  float partial = 0.0f;
#pragma unroll 4
  for (int32_t k = lane; k < length; k += kWarpLanes) partial = fmaf(left[k], right[k], partial);
  return butterfly_reduce<kWarpLanes>(partial, FloatAdd{});
}

}  // namespace zk
