// Vector norms: root-mean-square normalization of contiguous rows with a per-element
// weight, and mean and variance normalization of the columns of a [channels][length]
// tensor into q10.
#include <cstdint>

#include "runtime/block_reduce.cuh"
#include "runtime/operator.cuh"

namespace {

constexpr int32_t kRowThreads = 512;
constexpr int32_t kRowWarps = kRowThreads / 32;

struct FloatSum {
  __device__ __forceinline__ float operator()(float a, float b) const { return __fadd_rn(a, b); }
};

// One 512-thread block per row; thread t owns elements t, t + 512, ... The sum of squares
// is reduced over the block in the fixed order of zk::block_reduce. A row of no elements
// writes nothing.
__global__ void rms_norm_kernel(int32_t dim, float epsilon, float* output, const float* input,
                                const float* weight) {
  __shared__ float slots[32];
  __shared__ float total;
  const int32_t base = static_cast<int32_t>(blockIdx.x) * dim;
  const float* x = input + base;
  float* y = output + base;
  float q = 0.0f;
  for (int32_t j = static_cast<int32_t>(threadIdx.x); j < dim; j += kRowThreads) {
    q = fmaf(x[j], x[j], q);
  }
  const float sum_of_squares = zk::block_reduce<kRowWarps>(q, FloatSum{}, slots, &total);
  if (dim < 1) return;
  const float mean_square = __fdiv_rn(sum_of_squares, __int2float_rn(dim));
  const float rstd = rsqrtf(__fadd_rn(mean_square, epsilon));
  for (int32_t j = static_cast<int32_t>(threadIdx.x); j < dim; j += kRowThreads) {
    y[j] = __fmul_rn(__fmul_rn(rstd, x[j]), weight[j]);
  }
}

// Thread c normalizes column c over the channels, in three passes in channel order (mean,
// variance about the mean, output) with a correctly rounded square root and reciprocal,
// and stores q10 by truncation with saturation.
__global__ void norm_columns_to_fixed_kernel(int32_t channels, int32_t length, int16_t* output,
                                             const float* input, float epsilon) {
  const int32_t c = static_cast<int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
  if (c >= length || channels < 1) return;
  const float n = __int2float_rn(channels);
  float sum = 0.0f;
#pragma unroll 4
  for (int32_t k = 0; k < channels; ++k) sum = __fadd_rn(sum, input[k * length + c]);
  const float mean = __fdiv_rn(sum, n);
  float acc = 0.0f;
#pragma unroll 4
  for (int32_t k = 0; k < channels; ++k) {
    const float d = __fsub_rn(input[k * length + c], mean);
    acc = fmaf(d, d, acc);
  }
  const float rstd = __frcp_rn(__fsqrt_rn(__fadd_rn(__fdiv_rn(acc, n), epsilon)));
#pragma unroll 4
  for (int32_t k = 0; k < channels; ++k) {
    const int32_t i = k * length + c;
    output[i] = to_q10(__fmul_rn(rstd, __fsub_rn(input[i], mean)));
  }
}

}  // namespace

zk_status_t vorel251(zk_ocu_device*, zk_ocu_operator*, zk_ocu_op_norm_args_t* args) {
  if (!zk::count_fits_int32(args->num_rows, args->dim)) return ZK_STATUS_BAD_ARGUMENT;
  return ZK_RUN_KERNEL(rms_norm_kernel, zk::Geometry::rows(args->num_rows, kRowThreads), args->dim,
                       args->epsilon, zk::operand<float>(args->output, args->output_offset),
                       zk::operand<const float>(args->input, args->input_offset),
                       zk::operand<const float>(args->weight, args->weight_offset));
}

// A negative length would give a grid of millions of idle blocks that reports success;
// it is rejected like every other negative extent. A length of 0 still gives an empty grid,
// which the launch check reports.
zk_status_t vorel239(zk_ocu_device*, zk_ocu_operator*, zk_ocu_op_norm_non_affine_args_t* args) {
  if (!zk::count_fits_int32(args->channels, args->length)) return ZK_STATUS_BAD_ARGUMENT;
  return ZK_RUN_KERNEL(norm_columns_to_fixed_kernel, zk::Geometry::flat(args->length),
                       args->channels, args->length, zk::operand<int16_t>(args->output),
                       zk::operand<const float>(args->input), args->epsilon);
}
