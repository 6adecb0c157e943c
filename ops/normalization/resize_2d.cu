// Image resizes of channels-last images: bicubic with half-pixel centres and replicated
// borders, and bilinear with corner-aligned coordinates.
#include <cstdint>

#include "runtime/operator.cuh"

namespace {

constexpr int32_t kResizeThreads = 256;

// The cubic convolution kernel with a = -0.75 at distance d, in Horner form; 0 from 2 on
// and for a NaN distance.
__device__ __forceinline__ float cubic_weight(float d) {
  if (d <= 1.0f) return fmaf(__fmul_rn(fmaf(1.25f, d, -2.25f), d), d, 1.0f);
  if (d < 2.0f) return fmaf(fmaf(fmaf(-0.75f, d, 3.75f), d, -6.0f), d, 3.0f);
  return 0.0f;
}

// The four taps around sample coordinate s: their indices clamped into [0, extent) for the
// memory access, and the weights of their unclamped positions.
struct CubicTaps {
  int32_t index[4];
  float weight[4];
};

__device__ __forceinline__ CubicTaps cubic_taps(float s, int32_t extent) {
  CubicTaps taps;
  const int32_t base = __float2int_rd(s) - 1;
#pragma unroll
  for (int32_t j = 0; j < 4; ++j) {
    const int32_t k = base + j;
    taps.index[j] = min(max(k, 0), extent - 1);
    taps.weight[j] = cubic_weight(fabsf(__fsub_rn(s, __int2float_rn(k))));
  }
  return taps;
}

// Blocks stride over output rows along x and output columns along y; thread t handles
// channels t, t + 256, ... The 16 taps are accumulated row by row, column by column, each
// as one fused multiply-add of the value and the product of its two weights.
__global__ void bicubic_resize_2d_kernel(float scale_y, float scale_x, int32_t output_height,
                                         int32_t output_width, int32_t input_height,
                                         int32_t input_width, int32_t channels, float* output,
                                         const float* input) {
  const int32_t first = static_cast<int32_t>(threadIdx.x);
  if (first >= channels) return;
  for (int32_t oy = static_cast<int32_t>(blockIdx.x); oy < output_height;
       oy += static_cast<int32_t>(gridDim.x)) {
    const CubicTaps rows =
        cubic_taps(fmaf(__fadd_rn(__int2float_rn(oy), 0.5f), scale_y, -0.5f), input_height);
    for (int32_t ox = static_cast<int32_t>(blockIdx.y); ox < output_width;
         ox += static_cast<int32_t>(gridDim.y)) {
      const CubicTaps cols =
          cubic_taps(fmaf(__fadd_rn(__int2float_rn(ox), 0.5f), scale_x, -0.5f), input_width);
      float* out = output + static_cast<int64_t>((oy * output_width + ox) * channels);
#pragma unroll 4
      for (int32_t c = first; c < channels; c += kResizeThreads) {
        float acc = 0.0f;
#pragma unroll
        for (int32_t i = 0; i < 4; ++i) {
          const float* row = input + static_cast<int64_t>(rows.index[i] * input_width * channels);
#pragma unroll
          for (int32_t j = 0; j < 4; ++j) {
            acc = fmaf(row[cols.index[j] * channels + c], __fmul_rn(rows.weight[i], cols.weight[j]),
                       acc);
          }
        }
        out[c] = acc;
      }
    }
  }
}

// Corner-aligned sample coordinate of output index o: (in - 1) * o / (out - 1), or 0 for a
// single output.
__device__ __forceinline__ float corner_coordinate(int32_t o, int32_t output_extent,
                                                   int32_t input_extent) {
  if (output_extent < 2) return 0.0f;
  return __fdiv_rn(__fmul_rn(__int2float_rn(input_extent - 1), __int2float_rn(o)),
                   __int2float_rn(output_extent - 1));
}

// The two taps and the fraction of a corner-aligned coordinate. The lower tap lies inside
// the input by construction except where the coordinate rounds above the last index (an
// extent beyond 2^24), so it is clamped too.
struct LinearTaps {
  int32_t low;
  int32_t high;
  float fraction;
};

__device__ __forceinline__ LinearTaps linear_taps(float s, int32_t extent) {
  const int32_t low = __float2int_rd(s);
  return {min(low, extent - 1), min(low + 1, extent - 1), __fsub_rn(s, __int2float_rn(low))};
}

__global__ void bilinear_corner_resize_2d_kernel(int32_t output_height, int32_t output_width,
                                                 int32_t input_height, int32_t input_width,
                                                 int32_t channels, float* output,
                                                 const float* input) {
  const int32_t first = static_cast<int32_t>(threadIdx.x);
  if (first >= channels) return;
  for (int32_t oy = static_cast<int32_t>(blockIdx.x); oy < output_height;
       oy += static_cast<int32_t>(gridDim.x)) {
    const LinearTaps y =
        linear_taps(corner_coordinate(oy, output_height, input_height), input_height);
    const float* row0 = input + static_cast<int64_t>(y.low * input_width * channels);
    const float* row1 = input + static_cast<int64_t>(y.high * input_width * channels);
    for (int32_t ox = static_cast<int32_t>(blockIdx.y); ox < output_width;
         ox += static_cast<int32_t>(gridDim.y)) {
      const LinearTaps x =
          linear_taps(corner_coordinate(ox, output_width, input_width), input_width);
      const float w00 = __fmul_rn(__fsub_rn(1.0f, y.fraction), __fsub_rn(1.0f, x.fraction));
      const float w01 = __fmul_rn(__fsub_rn(1.0f, y.fraction), x.fraction);
      const float w10 = __fmul_rn(y.fraction, __fsub_rn(1.0f, x.fraction));
      const float w11 = __fmul_rn(y.fraction, x.fraction);
      const int32_t x0 = x.low * channels;
      const int32_t x1 = x.high * channels;
      float* out = output + static_cast<int64_t>((oy * output_width + ox) * channels);
#pragma unroll 4
      for (int32_t c = first; c < channels; c += kResizeThreads) {
        float value = __fmul_rn(w01, row0[x1 + c]);
        value = fmaf(w00, row0[x0 + c], value);
        value = fmaf(w10, row1[x0 + c], value);
        out[c] = fmaf(w11, row1[x1 + c], value);
      }
    }
  }
}

// Both resizes need at least one input pixel for their clamped taps; an empty input is
// refused with the other malformed shapes.
bool resizable(const zk_ocu_op_interpolate_2d_args_t& args) {
  return zk::count_fits_int32(args.output_height, args.output_width, args.channels) &&
         zk::count_fits_int32(args.input_height, args.input_width, args.channels) &&
         args.input_height >= 1 && args.input_width >= 1;
}

}  // namespace

zk_status_t vorel264(zk_ocu_device*, zk_ocu_operator*, zk_ocu_op_interpolate_2d_args_t* args) {
  if (!resizable(*args)) return ZK_STATUS_BAD_ARGUMENT;
  const float scale_y =
      static_cast<float>(args->input_height) / static_cast<float>(args->output_height);
  const float scale_x =
      static_cast<float>(args->input_width) / static_cast<float>(args->output_width);
  return ZK_RUN_KERNEL(bicubic_resize_2d_kernel,
                       zk::Geometry::clamped(args->output_height, args->output_width), scale_y,
                       scale_x, args->output_height, args->output_width, args->input_height,
                       args->input_width, args->channels, zk::operand<float>(args->output),
                       zk::operand<const float>(args->input));
}

zk_status_t vorel329(zk_ocu_device*, zk_ocu_operator*, zk_ocu_op_interpolate_2d_args_t* args) {
  if (!resizable(*args)) return ZK_STATUS_BAD_ARGUMENT;
  return ZK_RUN_KERNEL(bilinear_corner_resize_2d_kernel,
                       zk::Geometry::clamped(args->output_height, args->output_width),
                       args->output_height, args->output_width, args->input_height,
                       args->input_width, args->channels, zk::operand<float>(args->output),
                       zk::operand<const float>(args->input));
}
