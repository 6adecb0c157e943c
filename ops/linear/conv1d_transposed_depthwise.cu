// Int8 depthwise transposed one-dimensional convolution, upsampling channels-last int16
// frames by the stride S: input frame i adds input[i][c] * weight[tap][c] into output frame
// i * S + tap for every tap < K. With P = K / S taps per phase, output frame j * S + s
// gathers the taps p * S + s of input frames j - p, exact products summed modulo 2^32.
#include <cstdint>

#include "ops/linear/int8_dot.cuh"
#include "runtime/operator.cuh"

namespace {

constexpr int32_t kChannelLanes = 16;
constexpr int32_t kStepsPerBlock = 2;

// Output frames j * S + s for one j = 2 bx + ty and every phase s; thread x takes channels
// x, x + 16, ... below C. Every output frame is written, those without a tap with 0.
__global__ void conv1d_transposed_depthwise_kernel(int32_t input_frames, int32_t channels,
                                                   int32_t phase_taps, int32_t stride,
                                                   int32_t* __restrict__ output,
                                                   const int8_t* __restrict__ weight,
                                                   const int16_t* __restrict__ input) {
  const int32_t j =
      static_cast<int32_t>(blockIdx.x) * kStepsPerBlock + static_cast<int32_t>(threadIdx.y);
  // j < T_in + P - 1, written so that no sum can pass INT32_MAX.
  if (j - phase_taps + 1 >= input_frames) return;
  // Taps p with 0 <= j - p < T_in.
  const int32_t first_tap = j - input_frames + 1 > 0 ? j - input_frames + 1 : 0;
  const int32_t end_tap = j + 1 < phase_taps ? j + 1 : phase_taps;
  for (int32_t s = 0; s < stride; ++s) {
    int32_t* output_frame = output + (j * stride + s) * channels;
    for (int32_t c = static_cast<int32_t>(threadIdx.x); c < channels; c += kChannelLanes) {
      uint32_t sum = 0;
      for (int32_t p = first_tap; p < end_tap; ++p) {
        sum = zk::add_product(sum, input[(j - p) * channels + c],
                              weight[(p * stride + s) * channels + c]);
      }
      output_frame[c] = static_cast<int32_t>(sum);
    }
  }
}

}  // namespace

// The stride must be at least 1 and divide the filter length; a record that breaks either
// is rejected without a log record, as are negative extents and counts beyond 32-bit
// indices.
zk_status_t vorel62(zk_ocu_device*, zk_ocu_operator*,
                    zk_ocu_op_conv1d_transposed_depthwise_args_t* args) {
  const zk_ocu_op_conv1d_transposed_depthwise_args_t record = *args;
  const int32_t input_frames = record.input_length;
  const int32_t channels = record.channels;
  const int32_t kernel_size = record.kernel_size;
  const int32_t stride = record.stride;
  if (stride < 1 || !zk::extents_non_negative(input_frames, channels, kernel_size) ||
      kernel_size % stride != 0) {
    return ZK_STATUS_BAD_ARGUMENT;
  }
  const int32_t phase_taps = kernel_size / stride;
  const int64_t step_count = static_cast<int64_t>(input_frames) + phase_taps - 1;
  const int64_t steps = step_count > 0 ? step_count : 0;
  if (!zk::count_fits_int32(input_frames, channels) ||
      !zk::count_fits_int32(kernel_size, channels) || !zk::count_fits_int32(steps, stride) ||
      !zk::count_fits_int32(steps, stride, channels)) {
    return ZK_STATUS_BAD_ARGUMENT;
  }
  const zk::LaunchGeometry geometry{
      dim3((static_cast<uint32_t>(input_frames) + static_cast<uint32_t>(phase_taps)) >> 1),
      dim3(kChannelLanes, kStepsPerBlock)};
  return ZK_RUN_KERNEL(conv1d_transposed_depthwise_kernel, geometry, input_frames, channels,
                       phase_taps, stride,
                       zk::operand<int32_t>(record.output, record.output_offset),
                       zk::operand<const int8_t>(record.weight, record.weight_offset),
                       zk::operand<const int16_t>(record.input, record.input_offset));
}
