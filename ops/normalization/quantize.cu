// Row quantization: symmetric int16 codes with one float scale per row, and asymmetric
// uint8 codes with a (step, minimum) pair per row written into a per-sequence store.
// One warp per row: the row statistics move only by shuffles.
#include <cstdint>

#include "runtime/block_reduce.cuh"
#include "runtime/operator.cuh"

namespace {

constexpr int32_t kWarpThreads = 32;

// The IEEE maximum and minimum, which take the number over a NaN.
struct FloatMax {
  __device__ __forceinline__ float operator()(float a, float b) const { return fmaxf(a, b); }
};
struct FloatMin {
  __device__ __forceinline__ float operator()(float a, float b) const { return fminf(a, b); }
};

// Row r scaled so that its largest magnitude m becomes 31 in q10 (31744); the scale
// 1 / (31 / m * 131072) turns codes times int8 values of 7 fractional bits back into
// floats. A row of zeros gives s = inf, NaN products and codes 0; an infinity gives s = 0.
__global__ void quantize_rows_i16_kernel(int32_t dim, int16_t* output, float* scales,
                                         const float* input) {
  const int32_t row = static_cast<int32_t>(blockIdx.x);
  const int32_t lane = static_cast<int32_t>(threadIdx.x);
  const float* x = input + row * dim;
  int16_t* codes = output + row * dim;
  float m = -__int_as_float(0x7f800000);
#pragma unroll 4
  for (int32_t j = lane; j < dim; j += kWarpThreads) m = fmaxf(m, fabsf(x[j]));
  m = zk::butterfly_reduce<kWarpThreads>(m, FloatMax{});
  const float s = __fdiv_rn(31.0f, m);
#pragma unroll 4
  for (int32_t j = lane; j < dim; j += kWarpThreads) codes[j] = to_q10(__fmul_rn(s, x[j]));
  if (lane == 0) scales[row] = __frcp_rn(__fmul_rn(s, 131072.0f));
}

// Input row y of batch entry b becomes store row b * capacity + position + y: codes
// round((x - minimum) / step) with halves away from zero, and the pair (step, minimum).
// A constant row has step 0, so 0 / 0 = NaN codes 0 and decodes to the minimum.
__global__ void quantize_rows_u8_kernel(uint8_t* output, float* params, const float* input,
                                        int32_t capacity, int32_t position, int32_t num_rows,
                                        int32_t dim) {
  const int32_t b = static_cast<int32_t>(blockIdx.x);
  const int32_t y = static_cast<int32_t>(blockIdx.y);
  const int32_t lane = static_cast<int32_t>(threadIdx.x);
  const float* x = input + (b * num_rows + y) * dim;
  const int32_t store_row = b * capacity + position + y;
  uint8_t* codes = output + store_row * dim;
  float maximum = x[0];
  float minimum = x[0];
#pragma unroll 4
  for (int32_t j = lane; j < dim; j += kWarpThreads) {
    maximum = fmaxf(maximum, x[j]);
    minimum = fminf(minimum, x[j]);
  }
  maximum = zk::butterfly_reduce<kWarpThreads>(maximum, FloatMax{});
  minimum = zk::butterfly_reduce<kWarpThreads>(minimum, FloatMin{});
  const float step = __fdiv_rn(__fsub_rn(maximum, minimum), 255.0f);
#pragma unroll 4
  for (int32_t j = lane; j < dim; j += kWarpThreads) {
    const float v = __fdiv_rn(__fsub_rn(x[j], minimum), step);
    // Adding the half toward zero keeps a value just below a half from rounding up first.
    const float rounded = __fadd_rz(v, copysignf(0.5f, v));
    codes[j] = static_cast<uint8_t>(__float2int_rz(rounded));
  }
  if (lane == 0) {
    params[2 * store_row] = step;
    params[2 * store_row + 1] = minimum;
  }
}

}  // namespace

zk_status_t vorel294(zk_ocu_device*, zk_ocu_operator*, zk_ocu_op_quantize_args_t* args) {
  if (!zk::count_fits_int32(args->num_rows, args->dim)) return ZK_STATUS_BAD_ARGUMENT;
  return ZK_RUN_KERNEL(quantize_rows_i16_kernel, zk::Geometry::rows(args->num_rows, kWarpThreads),
                       args->dim, zk::operand<int16_t>(args->output, args->output_offset),
                       zk::operand<float>(args->scales, args->scales_offset),
                       zk::operand<const float>(args->input, args->input_offset));
}

// Rows must land inside their own batch entry's store, and a row has a first element to
// start the statistics from: a negative position, rows past the capacity or an empty row are
// rejected before launching, like negative extents.
zk_status_t vorel339(zk_ocu_device*, zk_ocu_operator*, zk_ocu_op_quantize_u8_args_t* args) {
  const int32_t batch_size = args->batch_size;
  const int32_t num_rows = args->num_rows;
  const int32_t dim = args->dim;
  if (!zk::count_fits_int32(batch_size, args->capacity, dim) ||
      !zk::count_fits_int32(batch_size, args->capacity, 2) ||
      !zk::count_fits_int32(batch_size, num_rows, dim) || args->position < 0 ||
      static_cast<int64_t>(args->position) + num_rows > args->capacity || dim < 1) {
    return ZK_STATUS_BAD_ARGUMENT;
  }
  return ZK_RUN_KERNEL(quantize_rows_u8_kernel,
                       zk::Geometry::coordinates(batch_size, num_rows, 1, dim3(kWarpThreads)),
                       zk::operand<uint8_t>(args->output), zk::operand<float>(args->params),
                       zk::operand<const float>(args->input, args->input_offset), args->capacity,
                       args->position, num_rows, dim);
}
