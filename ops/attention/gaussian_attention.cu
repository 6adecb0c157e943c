// Gaussian attention: output position i is the Gaussian-weighted average of the input vectors
// in a window around its anchor, each input j weighted by its centre and width on the output
// axis.
#include <cstdint>

#include "runtime/operator.cuh"

namespace {

// Squared distances are clamped at 100: an input farther than 10 positions counts as 10 away.
constexpr float kMaxSquaredDistance = 100.0f;
constexpr double kMinWeightSum = 1e-8;

// The weight of an input centred at `center` with width `width` seen from position t:
// exp(-min(100, (t - center)^2) / (width * 2 width)).
__device__ __forceinline__ float gaussian_weight(float t, float center, float width) {
  const float distance = __fsub_rn(t, center);
  const float squared = fminf(kMaxSquaredDistance, __fmul_rn(distance, distance));
  return expf(__fdiv_rn(-squared, __fmul_rn(width, __fmul_rn(2.0f, width))));
}

// Block i = output position, thread d = channel. The window [anchor - before, anchor + after]
// is formed in 64 bits, so that no anchor or window size wraps it, and cut at the inputs' ends.
__global__ void gaussian_attention_kernel(float* output, const float* input, const float* widths,
                                          const float* centers, const int32_t* anchors,
                                          int32_t num_outputs, int32_t num_inputs, int32_t channels,
                                          int32_t window_before, int32_t window_after) {
  const int32_t i = static_cast<int32_t>(blockIdx.x);
  const int32_t d = static_cast<int32_t>(threadIdx.x);
  if (i >= num_outputs || d >= channels) return;
  const int64_t anchor = anchors[i];
  const int64_t first = anchor - window_before;
  const int64_t last = anchor + window_after;
  const int32_t lo = first > 0 ? static_cast<int32_t>(first) : 0;
  const int32_t hi = last < num_inputs - 1 ? static_cast<int32_t>(last) : num_inputs - 1;

  const float t = __int2float_rn(i);
  float num = 0.0f;
  float den = 0.0f;
  for (int32_t j = lo; j <= hi; ++j) {
    const float w = gaussian_weight(t, centers[j], widths[j]);
    den = __fadd_rn(den, w);
    num = fmaf(w, input[j * channels + d], num);
  }
  const double sum = static_cast<double>(den);
  output[i * channels + d] =
      static_cast<float>(static_cast<double>(num) / (sum > kMinWeightSum ? sum : kMinWeightSum));
}

}  // namespace

// Windows are position counts: negative ones are refused like negative extents.
zk_status_t vorel236(zk_ocu_device*, zk_ocu_operator*, zk_ocu_op_gaussian_attention_args_t* args) {
  const zk_ocu_op_gaussian_attention_args_t r = *args;
  if (!zk::extents_non_negative(r.window_after, r.window_before) ||
      !zk::count_fits_int32(r.num_outputs, r.channels) ||
      !zk::count_fits_int32(r.num_inputs, r.channels)) {
    return ZK_STATUS_BAD_ARGUMENT;
  }
  return ZK_RUN_KERNEL(gaussian_attention_kernel, zk::Geometry::rows(r.num_outputs, r.channels),
                       zk::operand<float>(r.output), zk::operand<const float>(r.input),
                       zk::operand<const float>(r.widths), zk::operand<const float>(r.centers),
                       zk::operand<const int32_t>(r.anchors), r.num_outputs, r.num_inputs,
                       r.channels, r.window_before, r.window_after);
}
