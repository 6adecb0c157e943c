// Row gather by an index list, moving bytes, so that rows of any element type and size
// travel the same way.
#include <cstdint>

#include "runtime/operator.cuh"

namespace {

constexpr int32_t kIndexSelectThreads = 256;

// Block r copies input row indices[r] into output row r, one byte per thread and step.
// The indices are the caller's to keep inside the input.
__global__ void index_select_kernel(uint8_t* output, const uint8_t* input, const int32_t* indices,
                                    int32_t /*num_indices*/, int32_t row_bytes) {
  const int32_t r = static_cast<int32_t>(blockIdx.x);
  const uint8_t* from = input + static_cast<int64_t>(indices[r] * row_bytes);
  uint8_t* to = output + static_cast<int64_t>(r * row_bytes);
#pragma unroll 4
  for (int32_t b = static_cast<int32_t>(threadIdx.x); b < row_bytes; b += kIndexSelectThreads) {
    to[b] = from[b];
  }
}

}  // namespace

zk_status_t vorel246(zk_ocu_device*, zk_ocu_operator*, zk_ocu_op_index_select_args_t* args) {
  if (!zk::count_fits_int32(args->num_indices, args->row_bytes)) return ZK_STATUS_BAD_ARGUMENT;
  return ZK_RUN_KERNEL(
      index_select_kernel, zk::Geometry::rows(args->num_indices, kIndexSelectThreads),
      zk::operand<uint8_t>(args->output), zk::operand<const uint8_t>(args->input),
      zk::operand<const int32_t>(args->indices), args->num_indices, args->row_bytes);
}
