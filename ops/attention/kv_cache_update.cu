// Appends rows to a compressed key or value ring: each (token, head) row of head_dim floats
// becomes codes of 8 or 16 bits with the row's step and minimum, written to ring slot
// (position + token) mod capacity.
#include <cstdint>

#include "ops/attention/kv_ring.cuh"
#include "runtime/device.h"
#include "runtime/operator.cuh"

namespace {

constexpr int32_t kRowsPerBlock = 8;

struct FloatMin {
  __device__ __forceinline__ float operator()(float a, float b) const { return fminf(a, b); }
};
struct FloatMax {
  __device__ __forceinline__ float operator()(float a, float b) const { return fmaxf(a, b); }
};

// The code of `value` in a row with minimum m and step: the quotient rounded half away from
// zero (plus 0.5 with the quotient's sign, added toward zero, then truncated). A row of
// equal values has step 0 and a NaN quotient, which converts to code 0.
__device__ __forceinline__ int32_t encode(float value, float m, float step) {
  const float v = __fdiv_rn(__fsub_rn(value, m), step);
  return __float2int_rz(__fadd_rz(v, copysignf(0.5f, v)));
}

// Rows r = t * num_heads + h are dealt out to segments of blockDim.x lanes (a power of two,
// at least head_dim when head_dim is below 32) in a grid-stride loop; lane j handles
// elements j, j + blockDim.x, ... Lanes past the row start from the identities of the
// minimum and maximum and encode nothing.
template <typename Code>
__global__ void kv_cache_update_kernel(int32_t num_heads, int32_t num_tokens, int32_t head_dim,
                                       const float* input, Code* codes, float* minimums,
                                       float* scales, int32_t capacity, int32_t position) {
  const int32_t lanes = static_cast<int32_t>(blockDim.x);
  const int32_t lane = static_cast<int32_t>(threadIdx.x);
  const int32_t thread = static_cast<int32_t>(threadIdx.y) * lanes + lane;
  const unsigned mask = zk::kv_ring::segment_mask(lanes, thread);
  const int32_t rows = num_tokens * num_heads;
  // With more tokens than slots only the last `capacity` tokens stay in the ring; the earlier
  // ones are not written at all, so that no two rows race for one slot.
  const int32_t first_row = (num_tokens > capacity ? num_tokens - capacity : 0) * num_heads;
  for (int32_t r = first_row + static_cast<int32_t>(blockIdx.x) * kRowsPerBlock +
                   static_cast<int32_t>(threadIdx.y);
       r < rows; r += static_cast<int32_t>(gridDim.x) * kRowsPerBlock) {
    const int32_t t = r / num_heads;
    const int32_t h = r - t * num_heads;
    const int32_t slot = (t + position) % capacity;
    const int32_t destination = h * capacity + slot;
    const float* source = input + static_cast<int64_t>(r) * head_dim;

    float m = __int_as_float(0x7f800000);
    float M = -__int_as_float(0x7f800000);
    for (int32_t d = lane; d < head_dim; d += lanes) {
      m = fminf(m, source[d]);
      M = fmaxf(M, source[d]);
    }
    m = zk::kv_ring::segment_reduce(m, FloatMin{}, lanes, mask);
    M = zk::kv_ring::segment_reduce(M, FloatMax{}, lanes, mask);
    const float step = __fdiv_rn(__fsub_rn(M, m), zk::kv_ring::CodeLevels<Code>::value);

    Code* row = codes + static_cast<int64_t>(destination) * head_dim;
    for (int32_t d = lane; d < head_dim; d += lanes) {
      row[d] = static_cast<Code>(encode(source[d], m, step));
    }
    if (lane == 0) {
      minimums[destination] = m;
      scales[destination] = step;
    }
  }
}

// Lanes per row: head_dim rounded up to a power of two, at most 32, so that the butterfly
// combines every lane of a row and rows do not share lanes. 0 for an empty row, which
// makes an empty block that the launch check reports.
int32_t lanes_per_row(int32_t head_dim) {
  int32_t lanes = 1;
  while (lanes < head_dim && lanes < 32) lanes *= 2;
  return head_dim == 0 ? 0 : lanes;
}

template <typename Code>
zk_status_t update_cache(zk_ocu_device* device, const zk_ocu_op_update_kv_args_t& record) {
  const int32_t heads = record.num_heads;
  const int32_t tokens = record.num_tokens;
  const int32_t head_dim = record.head_dim;
  // The ring needs a head, a slot and a non-negative start; the last position and every
  // row's elements must be reachable with 32-bit indices.
  if (!zk::extents_non_negative(tokens, head_dim) || heads < 1 || record.capacity < 1 ||
      record.position < 0 || !zk::count_fits_int32(tokens, heads, head_dim) ||
      !zk::count_fits_int32(heads, record.capacity, head_dim) ||
      static_cast<int64_t>(record.position) + tokens > INT32_MAX) {
    return ZK_STATUS_BAD_ARGUMENT;
  }
  const zk::LaunchGeometry geometry{
      dim3(static_cast<unsigned int>(zk_ocu_device_multiprocessor_count(device))),
      dim3(static_cast<unsigned int>(lanes_per_row(head_dim)), kRowsPerBlock)};
  return ZK_RUN_KERNEL(kv_cache_update_kernel<Code>, geometry, heads, tokens, head_dim,
                       zk::operand<const float>(record.input), zk::operand<Code>(record.cache),
                       zk::operand<float>(record.cache_min), zk::operand<float>(record.cache_scale),
                       record.capacity, record.position);
}

}  // namespace

zk_status_t vorel321(zk_ocu_device* device, zk_ocu_operator*, zk_ocu_op_update_kv_args_t* args) {
  return update_cache<uint8_t>(device, *args);
}

zk_status_t vorel41(zk_ocu_device* device, zk_ocu_operator*, zk_ocu_op_update_kv_args_t* args) {
  return update_cache<uint16_t>(device, *args);
}
