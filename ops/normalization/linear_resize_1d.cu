// Linear resize of a channels-last signal along its one axis, with half-pixel centres.
#include <cstdint>

#include "runtime/operator.cuh"

namespace {

constexpr int32_t kResizeThreads = 256;

// Output position o samples src = ratio * (o + 0.5) - 0.5 between taps floor(src) and
// floor(src) + 1, each clamped into the input once its weight is taken. Blocks stride over
// output positions; thread t handles channels t, t + 256, ...
__global__ void linear_resize_1d_kernel(int32_t output_length, int32_t input_length,
                                        int32_t channels, float* output, const float* input) {
  const int32_t first = static_cast<int32_t>(threadIdx.x);
  if (first >= channels) return;
  const float ratio = __fdiv_rn(__int2float_rn(input_length), __int2float_rn(output_length));
  const int32_t last = input_length - 1;
  for (int32_t o = static_cast<int32_t>(blockIdx.x); o < output_length;
       o += static_cast<int32_t>(gridDim.x)) {
    const float src = fmaf(ratio, __fadd_rn(__int2float_rn(o), 0.5f), -0.5f);
    const int32_t left = __float2int_rd(src);
    const float f = __fsub_rn(src, floorf(src));
    const float w0 = __fsub_rn(1.0f, f);
    const float* tap0 = input + static_cast<int64_t>(min(max(left, 0), last) * channels);
    const float* tap1 = input + static_cast<int64_t>(min(max(left + 1, 0), last) * channels);
    float* out = output + static_cast<int64_t>(o * channels);
#pragma unroll 4
    for (int32_t c = first; c < channels; c += kResizeThreads) {
      out[c] = fmaf(w0, tap0[c], __fmul_rn(f, tap1[c]));
    }
  }
}

}  // namespace

// An empty input would leave the taps no sample to clamp to; it is refused with the other
// malformed shapes.
zk_status_t vorel192(zk_ocu_device*, zk_ocu_operator*, zk_ocu_op_interpolate_1d_args_t* args) {
  if (!zk::count_fits_int32(args->output_length, args->channels) ||
      !zk::count_fits_int32(args->input_length, args->channels) || args->input_length < 1) {
    return ZK_STATUS_BAD_ARGUMENT;
  }
  return ZK_RUN_KERNEL(linear_resize_1d_kernel, zk::Geometry::clamped(args->output_length),
                       args->output_length, args->input_length, args->channels,
                       zk::operand<float>(args->output), zk::operand<const float>(args->input));
}
