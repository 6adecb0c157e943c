// Layer normalization: over the contiguous last axis of [num_rows][dim] rows, with or
// without a per-element affine step, and over the channel axis of channels-first
// [batch_size][channels][length] tensors.
#include <cstdint>

#include "runtime/block_reduce.cuh"
#include "runtime/operator.cuh"

namespace {

constexpr int32_t kRowThreads = 512;
constexpr int32_t kRowWarps = kRowThreads / 32;
constexpr int32_t kChannelThreads = 256;

struct FloatSum {
  __device__ __forceinline__ float operator()(float a, float b) const { return __fadd_rn(a, b); }
};

struct RowStatistics {
  float mean;
  float rstd;
};

// Mean and approximate reciprocal standard deviation of a row, from the sum and the sum of
// squares in one pass, each reduced over the block in the fixed order of zk::block_reduce.
// The variance is clamped at zero: for a large mean and a small spread, mean of squares
// minus squared mean can round below zero, and its reciprocal square root would turn the
// whole row into NaN.
__device__ __forceinline__ RowStatistics row_statistics(const float* x, int32_t dim,
                                                        float epsilon) {
  __shared__ float slots[32];
  __shared__ float total;
  float s = 0.0f;
  float q = 0.0f;
  for (int32_t j = static_cast<int32_t>(threadIdx.x); j < dim; j += kRowThreads) {
    const float v = x[j];
    s = __fadd_rn(s, v);
    q = fmaf(v, v, q);
  }
  const float sum = zk::block_reduce<kRowWarps>(s, FloatSum{}, slots, &total);
  const float sum_of_squares = zk::block_reduce<kRowWarps>(q, FloatSum{}, slots, &total);
  const float n = __int2float_rn(dim);
  const float mean = __fdiv_rn(sum, n);
  const float mean_of_squares = __fdiv_rn(sum_of_squares, n);
  const float spread = __fsub_rn(mean_of_squares, __fmul_rn(mean, mean));
  // A comparison, not fmaxf, so that a NaN from non-finite inputs stays NaN.
  const float variance = spread < 0.0f ? 0.0f : spread;
  return {mean, rsqrtf(__fadd_rn(variance, epsilon))};
}

// One 512-thread block per row; thread t owns elements t, t + 512, ... A row of no
// elements writes nothing.
__global__ void layer_norm_kernel(int32_t dim, float epsilon, float* output, const float* input,
                                  const float* weight, const float* bias) {
  const int32_t base = static_cast<int32_t>(blockIdx.x) * dim;
  const float* x = input + base;
  float* y = output + base;
  const RowStatistics stats = row_statistics(x, dim, epsilon);
  if (dim < 1) return;
  for (int32_t j = static_cast<int32_t>(threadIdx.x); j < dim; j += kRowThreads) {
    const float normalized = __fmul_rn(stats.rstd, __fsub_rn(x[j], stats.mean));
    y[j] = fmaf(weight[j], normalized, bias[j]);
  }
}

__global__ void layer_norm_non_affine_kernel(int32_t dim, float epsilon, float* output,
                                             const float* input) {
  const int32_t base = static_cast<int32_t>(blockIdx.x) * dim;
  const float* x = input + base;
  float* y = output + base;
  const RowStatistics stats = row_statistics(x, dim, epsilon);
  if (dim < 1) return;
  for (int32_t j = static_cast<int32_t>(threadIdx.x); j < dim; j += kRowThreads) {
    y[j] = __fmul_rn(stats.rstd, __fsub_rn(x[j], stats.mean));
  }
}

// Each thread normalizes the column of one (batch entry, position) over the channels,
// in three passes in channel order: mean, variance about the mean, output. The grid is
// clamped at 65535 blocks, which stride over the batch; threads stride over positions.
__global__ void layer_norm_channels_kernel(int32_t batch_size, int32_t channels, int32_t length,
                                           float epsilon, float* output, const float* input,
                                           const float* weight, const float* bias) {
  if (channels < 1) return;
  const float n = __int2float_rn(channels);
  for (int32_t b = static_cast<int32_t>(blockIdx.x); b < batch_size; b += zk::kMaxGridExtent) {
    for (int32_t p = static_cast<int32_t>(threadIdx.x); p < length; p += kChannelThreads) {
      const int32_t first = b * (length * channels) + p;
      float sum = 0.0f;
#pragma unroll 2
      for (int32_t c = 0; c < channels; ++c) sum = __fadd_rn(sum, input[first + c * length]);
      const float mean = __fdiv_rn(sum, n);
      float acc = 0.0f;
#pragma unroll 2
      for (int32_t c = 0; c < channels; ++c) {
        const float d = __fsub_rn(input[first + c * length], mean);
        acc = fmaf(d, d, acc);
      }
      const float variance = __fdiv_rn(acc, n);
      const float rstd = __frcp_rn(__fsqrt_rn(__fadd_rn(variance, epsilon)));
#pragma unroll 2
      for (int32_t c = 0; c < channels; ++c) {
        const int32_t i = first + c * length;
        const float normalized = __fmul_rn(rstd, __fsub_rn(input[i], mean));
        output[i] = fmaf(weight[c], normalized, bias[c]);
      }
    }
  }
}

}  // namespace

zk_status_t vorel224(zk_ocu_device*, zk_ocu_operator*, zk_ocu_op_layer_norm_args_t* args) {
  if (!zk::count_fits_int32(args->num_rows, args->dim)) return ZK_STATUS_BAD_ARGUMENT;
  return ZK_RUN_KERNEL(layer_norm_kernel, zk::Geometry::rows(args->num_rows, kRowThreads),
                       args->dim, args->epsilon,
                       zk::operand<float>(args->output, args->output_offset),
                       zk::operand<const float>(args->input, args->input_offset),
                       zk::operand<const float>(args->weight, args->weight_offset),
                       zk::operand<const float>(args->bias, args->bias_offset));
}

zk_status_t vorel261(zk_ocu_device*, zk_ocu_operator*,
                     zk_ocu_op_layer_norm_non_affine_args_t* args) {
  if (!zk::count_fits_int32(args->num_rows, args->dim)) return ZK_STATUS_BAD_ARGUMENT;
  return ZK_RUN_KERNEL(layer_norm_non_affine_kernel,
                       zk::Geometry::rows(args->num_rows, kRowThreads), args->dim, args->epsilon,
                       zk::operand<float>(args->output, args->output_offset),
                       zk::operand<const float>(args->input, args->input_offset));
}

zk_status_t vorel40(zk_ocu_device*, zk_ocu_operator*, zk_ocu_op_layer_norm_batch_args_t* args) {
  if (!zk::count_fits_int32(args->batch_size, args->channels, args->length)) {
    return ZK_STATUS_BAD_ARGUMENT;
  }
  return ZK_RUN_KERNEL(layer_norm_channels_kernel, zk::Geometry::clamped(args->batch_size),
                       args->batch_size, args->channels, args->length, args->epsilon,
                       zk::operand<float>(args->output), zk::operand<const float>(args->input),
                       zk::operand<const float>(args->weight),
                       zk::operand<const float>(args->bias));
}
