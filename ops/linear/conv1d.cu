// Int8 one-dimensional convolution across channels over channels-last int16 frames:
// output[t][o] = sum over k < K * C_in of input[t * C_in + k] * weight[o * K * C_in + k],
// exact products summed modulo 2^32.
#include <cstdint>

#include "ops/linear/int8_dot.cuh"
#include "runtime/block_reduce.cuh"
#include "runtime/operator.cuh"

namespace {

constexpr int32_t kTile = 16;     // frames and channels of a tiled block
constexpr int32_t kTileSide = 4;  // frames and channels of one thread's accumulators
constexpr int32_t kLanes = 4;     // lanes sharing one output element in the plain kernel
constexpr int32_t kPlainFrames = 2;
constexpr int32_t kPlainChannels = 4;

// Block (bx, by) computes frames 16 bx .. 16 bx + 15 by channels 16 by .. 16 by + 15 with
// 16 threads; thread t holds the 4 x 4 sums of frames 4 (t / 4) + i and channels
// 4 (t % 4) + j of the tile. Each quad step stages one input quad per frame and one weight
// quad per channel in shared memory, zeros outside the output, and every staged quad feeds
// four sums. The launcher chose this kernel only for C_in % 4 == 0 and aligned operands,
// so every quad is an aligned group.
__global__ void conv1d_tiled_kernel(int32_t frames, int32_t channels, int32_t filter_quads,
                                    int32_t frame_quads, int32_t* __restrict__ output,
                                    const zk::short2x2* __restrict__ input,
                                    const int32_t* __restrict__ weight) {
  __shared__ zk::short2x2 input_tile[kTile];
  __shared__ int32_t weight_tile[kTile];
  const int32_t t = static_cast<int32_t>(threadIdx.x);
  const int32_t first_frame = static_cast<int32_t>(blockIdx.x) * kTile;
  const int32_t first_channel = static_cast<int32_t>(blockIdx.y) * kTile;
  const int32_t staged_frame = first_frame + t;
  const int32_t staged_channel = first_channel + t;
  const bool frame_staged = staged_frame < frames;
  const bool channel_staged = staged_channel < channels;
  const zk::short2x2* input_quads = input + (frame_staged ? staged_frame : 0) * frame_quads;
  const int32_t* weight_quads = weight + (channel_staged ? staged_channel : 0) * filter_quads;
  const int32_t frame_slot = kTileSide * (t / kTileSide);
  const int32_t channel_slot = kTileSide * (t % kTileSide);

  int32_t sums[kTileSide][kTileSide] = {};
  for (int32_t q = 0; q < filter_quads; ++q) {
    __syncthreads();
    input_tile[t] = frame_staged ? input_quads[q] : zk::short2x2{0, 0};
    weight_tile[t] = channel_staged ? weight_quads[q] : 0;
    __syncthreads();
#pragma unroll
    for (int32_t i = 0; i < kTileSide; ++i) {
      const zk::short2x2 x = input_tile[frame_slot + i];
#pragma unroll
      for (int32_t j = 0; j < kTileSide; ++j) {
        const int32_t w = weight_tile[channel_slot + j];
        sums[i][j] = __dp2a_hi(x.high, w, __dp2a_lo(x.low, w, sums[i][j]));
      }
    }
  }
#pragma unroll
  for (int32_t i = 0; i < kTileSide; ++i) {
    const int32_t frame = first_frame + frame_slot + i;
#pragma unroll
    for (int32_t j = 0; j < kTileSide; ++j) {
      const int32_t channel = first_channel + channel_slot + j;
      if (frame < frames && channel < channels) output[frame * channels + channel] = sums[i][j];
    }
  }
}

// Any C_in: a block of 4 lanes x 2 frames x 4 channels, one warp. The 4 lanes of an element
// stride its K * C_in products and combine them by butterflies at distances 2 and 1. Lanes
// outside the output sum nothing but still take part in the warp's shuffles.
__global__ void conv1d_kernel(int32_t frames, int32_t in_channels, int32_t channels,
                              int32_t kernel_size, int32_t* __restrict__ output,
                              const int8_t* __restrict__ weight,
                              const int16_t* __restrict__ input) {
  const int32_t lane = static_cast<int32_t>(threadIdx.x);
  const int32_t t =
      static_cast<int32_t>(blockIdx.x) * kPlainFrames + static_cast<int32_t>(threadIdx.y);
  const int32_t o =
      static_cast<int32_t>(blockIdx.y) * kPlainChannels + static_cast<int32_t>(threadIdx.z);
  const bool inside = t < frames && o < channels;
  const int32_t length = kernel_size * in_channels;
  uint32_t sum = 0;
  if (inside) {
    const int16_t* x = input + t * in_channels;
    const int8_t* w = weight + o * length;
#pragma unroll 4
    for (int32_t k = lane; k < length; k += kLanes) sum = zk::add_product(sum, x[k], w[k]);
  }
  sum = zk::butterfly_reduce<kLanes>(sum, zk::WrappingAdd{});
  if (inside && lane == 0) output[t * channels + o] = static_cast<int32_t>(sum);
}

// ceil(extent / 16) for a non-negative extent, without overflow near INT32_MAX.
unsigned int tile_count(int32_t extent) {
  return (static_cast<uint32_t>(extent) + static_cast<uint32_t>(kTile) - 1u) /
         static_cast<uint32_t>(kTile);
}

}  // namespace

zk_status_t vorel35(zk_ocu_device*, zk_ocu_operator*, zk_ocu_op_conv1d_args_t* args) {
  const zk_ocu_op_conv1d_args_t record = *args;
  const int32_t frames = record.output_length;
  const int32_t channels = record.out_channels;
  const int32_t in_channels = record.in_channels;
  const int32_t kernel_size = record.kernel_size;
  // Frames the input holds; with no taps the kernels still form each frame's address.
  const int64_t input_frames =
      frames == 0 ? 0 : static_cast<int64_t>(frames) + (kernel_size > 1 ? kernel_size - 1 : 0);
  if (!zk::count_fits_int32(frames, channels) ||
      !zk::count_fits_int32(channels, kernel_size, in_channels) ||
      !zk::count_fits_int32(kernel_size, in_channels) ||
      !zk::count_fits_int32(input_frames, in_channels)) {
    return ZK_STATUS_BAD_ARGUMENT;
  }
  int32_t* output = zk::operand<int32_t>(record.output, record.output_offset);
  const int8_t* weight = zk::operand<const int8_t>(record.weight, record.weight_offset);
  const int16_t* input = zk::operand<const int16_t>(record.input, record.input_offset);
  if (in_channels % 4 == 0 && zk::aligned_to(input, sizeof(zk::short2x2)) &&
      zk::aligned_to(weight, sizeof(int32_t))) {
    const zk::LaunchGeometry geometry{dim3(tile_count(frames), tile_count(channels)), dim3(kTile)};
    return ZK_RUN_KERNEL(conv1d_tiled_kernel, geometry, frames, channels,
                         kernel_size * in_channels / 4, in_channels / 4, output,
                         reinterpret_cast<const zk::short2x2*>(input),
                         reinterpret_cast<const int32_t*>(weight));
  }
  const zk::LaunchGeometry geometry{
      dim3((static_cast<uint32_t>(frames) + 1u) >> 1, (static_cast<uint32_t>(channels) + 3u) >> 2),
      dim3(kLanes, kPlainFrames, kPlainChannels)};
  return ZK_RUN_KERNEL(conv1d_kernel, geometry, frames, in_channels, channels, kernel_size, output,
                       weight, input);
}
