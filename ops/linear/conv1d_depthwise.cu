// Int8 depthwise one-dimensional convolution over channels-last int16 frames:
// output[t][c] = sum over k < K of input[(t + k) * C + c] * weight[k * C + c], exact products
// summed modulo 2^32. The common filter lengths have unrolled kernels.
#include <cstdint>

#include "ops/linear/int8_dot.cuh"
#include "runtime/operator.cuh"

namespace {

constexpr int32_t kChannelLanes = 32;
constexpr int32_t kFramesPerBlock = 2;

// Channel c of frame t: the K taps down the frames, one product each.
template <typename Taps>
__device__ __forceinline__ uint32_t depthwise_sum(const int16_t* __restrict__ x,
                                                  const int8_t* __restrict__ w, int32_t channels,
                                                  Taps taps) {
  uint32_t sum = 0;
#pragma unroll
  for (int32_t k = 0; k < taps; ++k) sum = zk::add_product(sum, x[k * channels], w[k * channels]);
  return sum;
}

// Frame t = 2 bx + ty; thread x takes channels x, x + 32, ... below C.
template <typename Taps>
__device__ __forceinline__ void depthwise_frame(int32_t frames, int32_t channels, Taps taps,
                                                int32_t* __restrict__ output,
                                                const int8_t* __restrict__ weight,
                                                const int16_t* __restrict__ input) {
  const int32_t t =
      static_cast<int32_t>(blockIdx.x) * kFramesPerBlock + static_cast<int32_t>(threadIdx.y);
  if (t >= frames) return;
  const int32_t frame = t * channels;
  for (int32_t c = static_cast<int32_t>(threadIdx.x); c < channels; c += kChannelLanes) {
    output[frame + c] =
        static_cast<int32_t>(depthwise_sum(input + frame + c, weight + c, channels, taps));
  }
}

template <int32_t kTaps>
struct FixedTaps {
  __device__ __forceinline__ constexpr operator int32_t() const { return kTaps; }
};

template <int32_t kTaps>
__global__ void conv1d_depthwise_kernel(int32_t frames, int32_t channels,
                                        int32_t* __restrict__ output,
                                        const int8_t* __restrict__ weight,
                                        const int16_t* __restrict__ input) {
  depthwise_frame(frames, channels, FixedTaps<kTaps>{}, output, weight, input);
}

__global__ void conv1d_depthwise_any_kernel(int32_t frames, int32_t channels, int32_t kernel_size,
                                            int32_t* __restrict__ output,
                                            const int8_t* __restrict__ weight,
                                            const int16_t* __restrict__ input) {
  depthwise_frame(frames, channels, kernel_size, output, weight, input);
}

}  // namespace

zk_status_t vorel170(zk_ocu_device*, zk_ocu_operator*, zk_ocu_op_conv1d_depthwise_args_t* args) {
  const zk_ocu_op_conv1d_depthwise_args_t record = *args;
  const int32_t frames = record.output_length;
  const int32_t channels = record.channels;
  const int32_t kernel_size = record.kernel_size;
  const int64_t input_frames =
      frames == 0 ? 0 : static_cast<int64_t>(frames) + (kernel_size > 1 ? kernel_size - 1 : 0);
  if (!zk::extents_non_negative(frames, channels, kernel_size) ||
      !zk::count_fits_int32(kernel_size, channels) ||
      !zk::count_fits_int32(input_frames, channels)) {
    return ZK_STATUS_BAD_ARGUMENT;
  }
  int32_t* output = zk::operand<int32_t>(record.output, record.output_offset);
  const int8_t* weight = zk::operand<const int8_t>(record.weight, record.weight_offset);
  const int16_t* input = zk::operand<const int16_t>(record.input, record.input_offset);
  const zk::LaunchGeometry geometry{dim3((static_cast<uint32_t>(frames) + 1u) >> 1),
                                    dim3(kChannelLanes, kFramesPerBlock)};
  switch (kernel_size) {
    case 1:
      return ZK_RUN_KERNEL(conv1d_depthwise_kernel<1>, geometry, frames, channels, output, weight,
                           input);
    case 3:
      return ZK_RUN_KERNEL(conv1d_depthwise_kernel<3>, geometry, frames, channels, output, weight,
                           input);
    case 5:
      return ZK_RUN_KERNEL(conv1d_depthwise_kernel<5>, geometry, frames, channels, output, weight,
                           input);
    case 7:
      return ZK_RUN_KERNEL(conv1d_depthwise_kernel<7>, geometry, frames, channels, output, weight,
                           input);
    case 9:
      return ZK_RUN_KERNEL(conv1d_depthwise_kernel<9>, geometry, frames, channels, output, weight,
                           input);
    default:
      return ZK_RUN_KERNEL(conv1d_depthwise_any_kernel, geometry, frames, channels, kernel_size,
                           output, weight, input);
  }
}
