// Per-column shift and scale of a row-major q10 matrix.
#include <cstdint>

#include "runtime/operator.cuh"

namespace {

// (v - shift) spans 17 bits and the scale 16, so the product fits in 32 bits. The grid's y
// extent is clamped, so a thread strides over the rows beyond it.
__global__ void shift_scale_q10_kernel(int32_t cols, int32_t rows, int16_t* out, const int16_t* in,
                                       const int16_t* shift, const int16_t* scale) {
  const int32_t x = static_cast<int32_t>(blockIdx.x * 16 + threadIdx.x);
  if (x >= cols) return;
  const int32_t stride = static_cast<int32_t>(gridDim.y) * 16;
  for (int32_t y = static_cast<int32_t>(blockIdx.y * 16 + threadIdx.y); y < rows; y += stride) {
    const int64_t index = static_cast<int64_t>(y * cols + x);
    const int32_t scaled = ((static_cast<int32_t>(in[index]) - static_cast<int32_t>(shift[x])) *
                            static_cast<int32_t>(scale[x])) >>
                           10;
    out[index] = static_cast<int16_t>(min(max(scaled, -32768), 32767));
    if (y >= rows - stride) break;  // the last row of this thread; y + stride could wrap
  }
}

}  // namespace

extern "C" {

zk_status_t vorel233(zk_ocu_device*, zk_ocu_operator*, zk_ocu_op_shift_scale_args_t* args) {
  if (!zk::count_fits_int32(args->rows, args->cols)) return ZK_STATUS_BAD_ARGUMENT;
  return ZK_RUN_KERNEL(
      shift_scale_q10_kernel, zk::Geometry::tiles(args->cols, args->rows, 16, true), args->cols,
      args->rows, zk::operand<int16_t>(args->output, args->output_offset),
      zk::operand<const int16_t>(args->input, args->input_offset),
      zk::operand<const int16_t>(args->shift), zk::operand<const int16_t>(args->scale));
}

}  // extern "C"
