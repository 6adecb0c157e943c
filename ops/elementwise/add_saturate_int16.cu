// Saturating int16 addition, one element per thread or two per 32-bit word.
#include <cstdint>

#include "runtime/operator.cuh"

namespace {

__global__ void add_saturate_int16_kernel(int32_t count, int16_t* out, const int16_t* a,
                                          const int16_t* b) {
  const int32_t i = static_cast<int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i >= count) return;
  const int32_t sum = static_cast<int32_t>(a[i]) + static_cast<int32_t>(b[i]);
  out[i] = static_cast<int16_t>(min(max(sum, -32768), 32767));
}

// Word j holds elements 2j (low half) and 2j + 1 (high half).
__global__ void add_saturate_int16_pairs_kernel(int32_t words, uint32_t* out, const uint32_t* a,
                                                const uint32_t* b) {
  const int32_t j = static_cast<int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
  if (j >= words) return;
  out[j] = __vaddss2(a[j], b[j]);
}

}  // namespace

extern "C" {

zk_status_t vorel196(zk_ocu_device*, zk_ocu_operator*, zk_ocu_op_pairwise_args_t* args) {
  const int32_t count = args->count;
  if (!zk::extents_non_negative(count)) return ZK_STATUS_BAD_ARGUMENT;
  int16_t* out = zk::operand<int16_t>(args->output, args->output_offset);
  const int16_t* a = zk::operand<const int16_t>(args->input_a, args->input_a_offset);
  const int16_t* b = zk::operand<const int16_t>(args->input_b, args->input_b_offset);
  // Word access needs all three addresses 4-byte aligned; a misaligned word access would
  // fault and poison the context, so other operands take the element kernel, which
  // gives the same results.
  const uintptr_t addresses = reinterpret_cast<uintptr_t>(out) | reinterpret_cast<uintptr_t>(a) |
                              reinterpret_cast<uintptr_t>(b);
  if (count % 2 == 0 && (addresses & 3u) == 0) {
    const int32_t words = count / 2;
    return ZK_RUN_KERNEL(add_saturate_int16_pairs_kernel, zk::Geometry::flat(words), words,
                         reinterpret_cast<uint32_t*>(out), reinterpret_cast<const uint32_t*>(a),
                         reinterpret_cast<const uint32_t*>(b));
  }
  return ZK_RUN_KERNEL(add_saturate_int16_kernel, zk::Geometry::flat(count), count, out, a, b);
}

}  // extern "C"
