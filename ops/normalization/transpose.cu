// Swap of the two middle axes of [batch][cols][rows][element] into
// [batch][rows][cols][element], each element moved as opaque bytes.
#include <cstdint>

#include "runtime/operator.cuh"

namespace {

constexpr int32_t kTransposeThreads = 256;

// Blocks stride over matrices along x, output rows along y and output columns along z;
// thread t moves bytes t, t + 256, ... of each element. Single-byte accesses leave element
// size and alignment unrestricted.
__global__ void transpose_kernel(int32_t batch_size, int32_t output_rows, int32_t output_cols,
                                 int32_t element_bytes, uint8_t* output, const uint8_t* input) {
  const int32_t first = static_cast<int32_t>(threadIdx.x);
  if (first >= element_bytes) return;
  const int32_t matrix = output_rows * output_cols;
  for (int32_t b = static_cast<int32_t>(blockIdx.x); b < batch_size;
       b += static_cast<int32_t>(gridDim.x)) {
    for (int32_t r = static_cast<int32_t>(blockIdx.y); r < output_rows;
         r += static_cast<int32_t>(gridDim.y)) {
      for (int32_t c = static_cast<int32_t>(blockIdx.z); c < output_cols;
           c += static_cast<int32_t>(gridDim.z)) {
        const uint8_t* from =
            input + static_cast<int64_t>((b * matrix + c * output_rows + r) * element_bytes);
        uint8_t* to =
            output + static_cast<int64_t>((b * matrix + r * output_cols + c) * element_bytes);
#pragma unroll 4
        for (int32_t t = first; t < element_bytes; t += kTransposeThreads) to[t] = from[t];
      }
    }
  }
}

}  // namespace

zk_status_t vorel115(zk_ocu_device*, zk_ocu_operator*, zk_ocu_op_transpose_args_t* args) {
  if (!zk::count_fits_int32(args->batch_size, args->output_rows, args->output_cols,
                            args->element_bytes)) {
    return ZK_STATUS_BAD_ARGUMENT;
  }
  return ZK_RUN_KERNEL(
      transpose_kernel,
      zk::Geometry::clamped(args->batch_size, args->output_rows, args->output_cols),
      args->batch_size, args->output_rows, args->output_cols, args->element_bytes,
      zk::operand<uint8_t>(args->output, args->output_offset),
      zk::operand<const uint8_t>(args->input, args->input_offset));
}
