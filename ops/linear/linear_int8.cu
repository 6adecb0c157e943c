// Int8 linear layers on int16 activations: S = sum over k of input[m][k] * weight[n][k]
// modulo 2^32, plus 1024 * bias[n], rounded by a right shift of 7 (halves toward +inf) and
// saturated to int16; the residual form adds the result to the output's old value first.
#include <cstdint>

#include "ops/linear/int8_dot.cuh"
#include "runtime/block_reduce.cuh"
#include "runtime/operator.cuh"

namespace {

constexpr int32_t kLanes = 32;
constexpr int32_t kColumnsPerBlock = 16;
// The residual form reads operands in quads only from this many output columns up.
constexpr int32_t kResidualQuadColumns = 1024;

__device__ __forceinline__ int32_t saturate_int16(int32_t value) {
  return value < -32768 ? -32768 : (value > 32767 ? 32767 : value);
}

// The bias carries 10 fewer fractional bits than the products; the shift rounds to nearest.
__device__ __forceinline__ int32_t rescale(uint32_t sum, int8_t bias) {
  const uint32_t biased = sum + static_cast<uint32_t>(1024 * static_cast<int32_t>(bias));
  return static_cast<int32_t>(biased + 64u) >> 7;
}

struct WriteResult {
  __device__ __forceinline__ int16_t operator()(int16_t, int32_t result) const {
    return static_cast<int16_t>(saturate_int16(result));
  }
};

struct AddResult {
  __device__ __forceinline__ int16_t operator()(int16_t old, int32_t result) const {
    return static_cast<int16_t>(saturate_int16(old + result));
  }
};

// Block (bx, m): warp y computes output column n = 16 bx + y of row m from the lanes'
// partial sums, which the warp adds by butterflies; lane 0 stores the element.
template <typename Epilogue>
__device__ __forceinline__ void store_element(int16_t* __restrict__ output,
                                              const int8_t* __restrict__ bias, int32_t cols,
                                              int32_t m, int32_t n, uint32_t partial) {
  const uint32_t sum = zk::butterfly_reduce<kLanes>(partial, zk::WrappingAdd{});
  if (threadIdx.x != 0) return;
  int16_t* element = output + m * cols + n;
  *element = Epilogue{}(*element, rescale(sum, bias[n]));
}

__device__ __forceinline__ int32_t output_column() {
  return static_cast<int32_t>(blockIdx.x) * kColumnsPerBlock + static_cast<int32_t>(threadIdx.y);
}

// Lane l takes k = l, l + 32, ... below K, one product each.
template <typename Epilogue>
__device__ __forceinline__ void linear_plain(int16_t* __restrict__ output,
                                             const int16_t* __restrict__ input,
                                             const int8_t* __restrict__ weight,
                                             const int8_t* __restrict__ bias, int32_t cols,
                                             int32_t depth) {
  const int32_t n = output_column();
  if (n >= cols) return;
  const int32_t m = static_cast<int32_t>(blockIdx.y);
  const int16_t* x = input + m * depth;
  const int8_t* w = weight + n * depth;
  uint32_t partial = 0;
#pragma unroll 4
  for (int32_t k = static_cast<int32_t>(threadIdx.x); k < depth; k += kLanes) {
    partial = zk::add_product(partial, x[k], w[k]);
  }
  store_element<Epilogue>(output, bias, cols, m, n, partial);
}

// Lane l takes quads q = l, l + 32, ... below K / 4: the 8 input bytes and 4 weight bytes
// of a quad are one aligned load each, and two two-way dot products add them into two sums.
template <typename Epilogue>
__device__ __forceinline__ void linear_quad(int16_t* __restrict__ output,
                                            const zk::short2x2* __restrict__ input,
                                            const int32_t* __restrict__ weight,
                                            const int8_t* __restrict__ bias, int32_t cols,
                                            int32_t quads) {
  const int32_t n = output_column();
  if (n >= cols) return;
  const int32_t m = static_cast<int32_t>(blockIdx.y);
  const zk::short2x2* x = input + m * quads;
  const int32_t* w = weight + n * quads;
  int32_t low_sum = 0;
  int32_t high_sum = 0;
#pragma unroll 4
  for (int32_t q = static_cast<int32_t>(threadIdx.x); q < quads; q += kLanes) {
    const zk::short2x2 x_quad = x[q];
    const int32_t w_quad = w[q];
    low_sum = __dp2a_lo(x_quad.low, w_quad, low_sum);
    high_sum = __dp2a_hi(x_quad.high, w_quad, high_sum);
  }
  store_element<Epilogue>(output, bias, cols, m, n,
                          static_cast<uint32_t>(low_sum) + static_cast<uint32_t>(high_sum));
}

// The row count is the grid's y extent and is not read.
__global__ void linear_int8_kernel(int16_t* __restrict__ output, const int16_t* __restrict__ input,
                                   const int8_t* __restrict__ weight,
                                   const int8_t* __restrict__ bias, int32_t /* rows */,
                                   int32_t cols, int32_t depth) {
  linear_plain<WriteResult>(output, input, weight, bias, cols, depth);
}

__global__ void linear_int8_add_kernel(int16_t* __restrict__ output,
                                       const int16_t* __restrict__ input,
                                       const int8_t* __restrict__ weight,
                                       const int8_t* __restrict__ bias, int32_t /* rows */,
                                       int32_t cols, int32_t depth) {
  linear_plain<AddResult>(output, input, weight, bias, cols, depth);
}

__global__ void linear_int8_quad_kernel(int16_t* __restrict__ output,
                                        const zk::short2x2* __restrict__ input,
                                        const int32_t* __restrict__ weight,
                                        const int8_t* __restrict__ bias, int32_t /* rows */,
                                        int32_t cols, int32_t quads) {
  linear_quad<WriteResult>(output, input, weight, bias, cols, quads);
}

__global__ void linear_int8_add_quad_kernel(int16_t* __restrict__ output,
                                            const zk::short2x2* __restrict__ input,
                                            const int32_t* __restrict__ weight,
                                            const int8_t* __restrict__ bias, int32_t /* rows */,
                                            int32_t cols, int32_t quads) {
  linear_quad<AddResult>(output, input, weight, bias, cols, quads);
}

struct LinearOperands {
  int16_t* output;
  const int16_t* input;
  const int8_t* weight;
  const int8_t* bias;
  int32_t rows;
  int32_t cols;
  int32_t depth;
  zk::LaunchGeometry geometry;
  // K is a multiple of 4 and both operands are aligned for 8-byte input and 4-byte weight
  // groups, so the quad kernels may read them.
  bool quads_readable;
};

// Checks the record's shape and reads its operands; false for a shape the kernels cannot
// run (negative extents, counts beyond 32-bit indices).
bool read_record(const zk_ocu_op_linear_int8_args_t& record, LinearOperands* operands) {
  const int32_t rows = record.num_rows;
  const int32_t cols = record.num_cols;
  const int32_t depth = record.depth;
  if (!zk::count_fits_int32(rows, depth) || !zk::count_fits_int32(cols, depth) ||
      !zk::count_fits_int32(rows, cols)) {
    return false;
  }
  operands->output = zk::operand<int16_t>(record.output, record.output_offset);
  operands->input = zk::operand<const int16_t>(record.input, record.input_offset);
  operands->weight = zk::operand<const int8_t>(record.weight);
  operands->bias = zk::operand<const int8_t>(record.bias);
  operands->rows = rows;
  operands->cols = cols;
  operands->depth = depth;
  operands->geometry = {dim3((static_cast<uint32_t>(cols) + 15u) >> 4, static_cast<uint32_t>(rows)),
                        dim3(kLanes, kColumnsPerBlock)};
  operands->quads_readable = depth % 4 == 0 &&
                             zk::aligned_to(operands->input, sizeof(zk::short2x2)) &&
                             zk::aligned_to(operands->weight, sizeof(int32_t));
  return true;
}

}  // namespace

extern "C" {

zk_status_t vorel142(zk_ocu_device*, zk_ocu_operator*, zk_ocu_op_linear_int8_args_t* args) {
  LinearOperands o;
  if (!read_record(*args, &o)) return ZK_STATUS_BAD_ARGUMENT;
  if (o.quads_readable) {
    return ZK_RUN_KERNEL(linear_int8_quad_kernel, o.geometry, o.output,
                         reinterpret_cast<const zk::short2x2*>(o.input),
                         reinterpret_cast<const int32_t*>(o.weight), o.bias, o.rows, o.cols,
                         o.depth / 4);
  }
  return ZK_RUN_KERNEL(linear_int8_kernel, o.geometry, o.output, o.input, o.weight, o.bias, o.rows,
                       o.cols, o.depth);
}

zk_status_t vorel344(zk_ocu_device*, zk_ocu_operator*, zk_ocu_op_linear_int8_add_args_t* args) {
  LinearOperands o;
  if (!read_record(*args, &o)) return ZK_STATUS_BAD_ARGUMENT;
  if (o.quads_readable && o.cols >= kResidualQuadColumns) {
    return ZK_RUN_KERNEL(linear_int8_add_quad_kernel, o.geometry, o.output,
                         reinterpret_cast<const zk::short2x2*>(o.input),
                         reinterpret_cast<const int32_t*>(o.weight), o.bias, o.rows, o.cols,
                         o.depth / 4);
  }
  return ZK_RUN_KERNEL(linear_int8_add_kernel, o.geometry, o.output, o.input, o.weight, o.bias,
                       o.rows, o.cols, o.depth);
}

}  // extern "C"
