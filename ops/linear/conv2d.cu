// Float two-dimensional convolution over batched channel-first images, one stride and one
// zero padding for both axes: output[n][o][oh][ow] = sum over ci, kh, kw of
// input[n][ci][oh * S - P + kh][ow * S - P + kw] * weight[o][ci][kh][kw], taps outside the
// image contributing nothing.
#include <cstdint>

#include "ops/linear/warp_dot.cuh"
#include "runtime/operator.cuh"

namespace {

// Threads split the reduction over input channels and taps with this stride, which is the
// block size whenever the reduction is longer than 224 (blocks are whole warps, at most 8).
constexpr int32_t kMaxThreads = 256;
constexpr int32_t kMaxWarps = kMaxThreads / zk::kWarpLanes;

// One block per output element at a time: x strides over (n, o), y over oh and z over ow,
// each by 65535. Thread t accumulates taps k = t, t + 256, ... with fused multiply-adds;
// each warp adds its lanes by butterflies, lane 0 of warp w stores slot w, and warp 0 adds
// the 8 slots by butterflies into slot 0, which thread 0 stores.
//
// Slots of warps the block does not have must read 0, so warp 0 zeroes every slot once and
// a barrier orders that before any warp publishes a sum. Within an element, the first
// barrier orders the warps' slots before warp 0 reads them, the second orders the total
// before thread 0 reads it. Only thread 0 reads slot 0 and it is also the thread that
// writes slot 0 next, so the next element's sums cannot overwrite an unread total.
__global__ void conv2d_kernel(int32_t out_height, int32_t out_width, int32_t stride,
                              int32_t padding, int32_t batch, int32_t out_channels,
                              int32_t in_channels, int32_t height, int32_t width,
                              int32_t kernel_height, int32_t kernel_width,
                              float* __restrict__ output, const float* __restrict__ input,
                              const float* __restrict__ weight) {
  __shared__ float slots[zk::kWarpLanes];
  const int32_t t = static_cast<int32_t>(threadIdx.x);
  const int32_t lane = t % zk::kWarpLanes;
  const int32_t warp = t / zk::kWarpLanes;
  if (warp == 0) slots[lane] = 0.0f;
  __syncthreads();

  const int32_t taps = kernel_height * kernel_width;
  const int32_t length = in_channels * taps;
  const int32_t images = batch * out_channels;
  const int32_t image_size = in_channels * height * width;
  for (int32_t x = static_cast<int32_t>(blockIdx.x); x < images;
       x = zk::stride_next(x, images, zk::kMaxGridExtent)) {
    const float* image = input + (x / out_channels) * image_size;
    const float* filter = weight + (x % out_channels) * length;
    float* output_plane = output + x * out_height * out_width;
    for (int32_t oh = static_cast<int32_t>(blockIdx.y); oh < out_height;
         oh = zk::stride_next(oh, out_height, zk::kMaxGridExtent)) {
      const int32_t top = oh * stride - padding;
      for (int32_t ow = static_cast<int32_t>(blockIdx.z); ow < out_width;
           ow = zk::stride_next(ow, out_width, zk::kMaxGridExtent)) {
        const int32_t left = ow * stride - padding;
        float partial = 0.0f;
        for (int32_t k = t; k < length; k = zk::stride_next(k, length, kMaxThreads)) {
          const int32_t ci = k / taps;
          const int32_t tap = k - ci * taps;
          const int32_t ih = top + tap / kernel_width;
          const int32_t iw = left + tap % kernel_width;
          if (ih >= 0 && ih < height && iw >= 0 && iw < width) {
            partial = fmaf(image[(ci * height + ih) * width + iw], filter[k], partial);
          }
        }
        partial = zk::butterfly_reduce<zk::kWarpLanes>(partial, zk::FloatAdd{});
        if (lane == 0) slots[warp] = partial;
        __syncthreads();
        if (warp == 0) {
          const float total = zk::butterfly_reduce<kMaxWarps>(slots[lane], zk::FloatAdd{});
          if (lane == 0) slots[0] = total;
        }
        __syncthreads();
        if (t == 0) output_plane[oh * out_width + ow] = slots[0];
      }
    }
  }
}

// The output extent of one axis, (extent + 2P - K) / S + 1 with truncating division.
int64_t output_extent(int64_t padded, int32_t kernel, int32_t stride) {
  return (padded - kernel) / stride + 1;
}

unsigned int clamp_to_grid(int64_t extent) {
  return static_cast<unsigned int>(extent < 0                    ? 0
                                   : extent < zk::kMaxGridExtent ? extent
                                                                 : zk::kMaxGridExtent);
}

}  // namespace

// A stride below 1 (which the output size would divide by), a negative padding or extent,
// and counts beyond 32-bit indices are rejected without a log record; an empty output (no
// images, or a filter larger than the padded input) gives an empty grid, which the launch
// check reports.
zk_status_t vorel208(zk_ocu_device*, zk_ocu_operator*, zk_ocu_op_conv2d_args_t* args) {
  const zk_ocu_op_conv2d_args_t r = *args;
  if (r.stride < 1 ||
      !zk::extents_non_negative(r.padding, r.batch_size, r.out_channels, r.in_channels,
                                r.input_height, r.input_width, r.kernel_height, r.kernel_width)) {
    return ZK_STATUS_BAD_ARGUMENT;
  }
  const int64_t padded_height = r.input_height + 2 * static_cast<int64_t>(r.padding);
  const int64_t padded_width = r.input_width + 2 * static_cast<int64_t>(r.padding);
  const int64_t out_height = output_extent(padded_height, r.kernel_height, r.stride);
  const int64_t out_width = output_extent(padded_width, r.kernel_width, r.stride);
  const int64_t images = static_cast<int64_t>(r.batch_size) * r.out_channels;
  const int64_t output_rows = out_height > 0 ? out_height : 0;
  const int64_t output_cols = out_width > 0 ? out_width : 0;
  if (!zk::count_fits_int32(padded_height) || !zk::count_fits_int32(padded_width) ||
      !zk::count_fits_int32(output_rows) || !zk::count_fits_int32(output_cols) ||
      !zk::count_fits_int32(r.in_channels, r.kernel_height, r.kernel_width) ||
      !zk::count_fits_int32(r.out_channels, r.in_channels, r.kernel_height, r.kernel_width) ||
      !zk::count_fits_int32(r.batch_size, r.in_channels, r.input_height, r.input_width) ||
      !zk::count_fits_int32(images, output_rows, output_cols)) {
    return ZK_STATUS_BAD_ARGUMENT;
  }
  // Whole warps covering the reduction, at most 256 threads; the truncating division makes
  // an empty reduction one warp.
  const int32_t length = r.in_channels * r.kernel_height * r.kernel_width;
  const int32_t warps = (length - 1) / zk::kWarpLanes + 1;
  const zk::LaunchGeometry geometry{
      dim3(clamp_to_grid(images), clamp_to_grid(out_height), clamp_to_grid(out_width)),
      dim3(static_cast<unsigned int>(warps < kMaxWarps ? warps * zk::kWarpLanes : kMaxThreads))};
  return ZK_RUN_KERNEL(conv2d_kernel, geometry, static_cast<int32_t>(out_height),
                       static_cast<int32_t>(out_width), r.stride, r.padding, r.batch_size,
                       r.out_channels, r.in_channels, r.input_height, r.input_width,
                       r.kernel_height, r.kernel_width, zk::operand<float>(r.output),
                       zk::operand<const float>(r.input), zk::operand<const float>(r.weight));
}
