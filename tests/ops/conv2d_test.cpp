// Float two-dimensional convolution. A block forms each output element: thread t chains
// fused multiply-adds over taps t, t + 256, ..., each warp adds its lanes by butterflies and
// warp 0 adds the (up to 8) warp sums by butterflies. The results are compared bit for bit
// with a reference that repeats that order, and held to the summation bound of an exact sum.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "float_sum_reference.h"
#include "test_support.h"

namespace {

using zk_test::error_log;
using zk_test::ExactSum;
using zk_test::float_bits;
using zk_test::kUnitRoundoff;

struct Conv2dShape {
  int32_t batch;
  int32_t out_channels;
  int32_t in_channels;
  int32_t height;
  int32_t width;
  int32_t kernel_height;
  int32_t kernel_width;
  int32_t stride;
  int32_t padding;
};

// The block's order for one element: the block has whole warps covering the reduction
// length, at most 8; missing warps contribute 0 to the second butterfly.
float block_ordered_sum(const std::vector<float>& x, const std::vector<float>& w,
                        const std::vector<bool>& inside) {
  const size_t length = x.size();
  const size_t threads = std::min<size_t>(256, length == 0 ? 32 : (length + 31) / 32 * 32);
  std::vector<float> partial(threads, 0.0f);
  for (size_t k = 0; k < length; ++k) {
    if (inside[k]) partial[k % 256] = std::fma(x[k], w[k], partial[k % 256]);
  }
  std::vector<float> warp_sums(8, 0.0f);
  for (size_t warp = 0; warp < threads / 32; ++warp) {
    warp_sums[warp] = zk_test::butterfly_sum(
        std::vector<float>(partial.begin() + 32 * warp, partial.begin() + 32 * (warp + 1)));
  }
  return zk_test::butterfly_sum(warp_sums);
}

class Conv2dTest : public zk_test::DeviceTest {
 protected:
  zk_ocu_op_conv2d_args_t record(zk_ocu_buffer* out, zk_ocu_buffer* in, zk_ocu_buffer* weight,
                                 const Conv2dShape& s) {
    return {out,       in,      weight,          s.stride,
            s.padding, s.batch, s.out_channels,  s.in_channels,
            s.height,  s.width, s.kernel_height, s.kernel_width};
  }

  // Runs the convolution on random operands and checks every element of the
  // [N][C_out][OH][OW] result.
  void check(const Conv2dShape& s, int32_t out_height, int32_t out_width, uint32_t seed) {
    const std::vector<float> in = zk_test::spread_floats(
        static_cast<size_t>(s.batch) * s.in_channels * s.height * s.width, seed);
    const int32_t length = s.in_channels * s.kernel_height * s.kernel_width;
    const std::vector<float> weight =
        zk_test::spread_floats(static_cast<size_t>(s.out_channels) * length, seed + 1);
    const size_t count = static_cast<size_t>(s.batch) * s.out_channels * out_height * out_width;
    zk_ocu_buffer* out = output(count * sizeof(float));
    zk_ocu_op_conv2d_args_t args = record(out, operand(in), operand(weight), s);
    ASSERT_EQ(vorel208(device_, nullptr, &args), ZK_STATUS_OK);
    const std::vector<float> got = result<float>(out, 0, count);
    size_t index = 0;
    for (int32_t n = 0; n < s.batch; ++n) {
      for (int32_t o = 0; o < s.out_channels; ++o) {
        for (int32_t oh = 0; oh < out_height; ++oh) {
          for (int32_t ow = 0; ow < out_width; ++ow, ++index) {
            std::vector<float> x(length, 0.0f), w(length);
            std::vector<bool> inside(length, false);
            ExactSum exact;
            for (int32_t ci = 0; ci < s.in_channels; ++ci) {
              for (int32_t kh = 0; kh < s.kernel_height; ++kh) {
                for (int32_t kw = 0; kw < s.kernel_width; ++kw) {
                  const size_t k =
                      (static_cast<size_t>(ci) * s.kernel_height + kh) * s.kernel_width + kw;
                  w[k] = weight[static_cast<size_t>(o) * length + k];
                  const int32_t ih = oh * s.stride - s.padding + kh;
                  const int32_t iw = ow * s.stride - s.padding + kw;
                  if (ih < 0 || ih >= s.height || iw < 0 || iw >= s.width) continue;
                  inside[k] = true;
                  x[k] =
                      in[((static_cast<size_t>(n) * s.in_channels + ci) * s.height + ih) * s.width +
                         iw];
                  exact.add_product(x[k], w[k]);
                }
              }
            }
            SCOPED_TRACE(testing::Message()
                         << "element " << n << ", " << o << ", " << oh << ", " << ow);
            const float ordered = block_ordered_sum(x, w, inside);
            ASSERT_EQ(float_bits(got[index]), float_bits(ordered))
                << got[index] << ", expected " << ordered;
            // ceil(L / 256) fma roundings per thread, 5 + 3 butterfly additions, 2^-24 each
            // of a partial sum bounded by the sum of |products|; one unit of slack.
            const double tolerance =
                ((length + 255) / 256 + 8 + 1) * kUnitRoundoff * exact.magnitude;
            ASSERT_LE(std::fabs(got[index] - exact.value), tolerance);
          }
        }
      }
    }
    EXPECT_TRUE(error_log().empty());
  }
};

TEST_F(Conv2dTest, Results) {
  struct Case {
    const char* name;
    Conv2dShape shape;
    int32_t out_height;
    int32_t out_width;
  };
  const Case cases[] = {
      {"padding 1, stride 2: border taps fall outside", {1, 2, 1, 5, 6, 3, 2, 2, 1}, 3, 4},
      {"reduction of 270: threads 0 to 13 take two taps", {1, 2, 30, 4, 4, 3, 3, 1, 1}, 4, 4},
      {"two warps", {2, 3, 5, 6, 5, 3, 3, 1, 0}, 4, 3},
      {"three warps", {1, 2, 8, 5, 5, 3, 3, 2, 2}, 4, 4},
      {"filter taller than the image, stride 2: one row", {1, 2, 2, 2, 4, 3, 1, 2, 0}, 1, 2},
      {"no taps: zeros", {1, 2, 2, 3, 3, 0, 2, 1, 0}, 4, 2},
  };
  uint32_t seed = 208;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check(c.shape, c.out_height, c.out_width, seed += 2);
  }
}

// The warps' sums are published only after warp 0 has cleared the slots, and the totals of
// one block's successive elements do not disturb each other: 65537 output rows make the
// blocks of grid row 0 and 1 compute two elements each, with two warps per block.
TEST_F(Conv2dTest, BlocksComputingSeveralElements) {
  check({1, 1, 33, 65537, 1, 1, 1, 1, 0}, 65537, 1, 7);
}

// A stride below 1 (the output size would divide by it), negative extents or padding, and
// counts beyond 32-bit indices are rejected without a log record; an empty output gives an
// empty grid, which the launch check reports.
TEST_F(Conv2dTest, ShapeFailures) {
  struct Case {
    const char* name;
    Conv2dShape shape;
    zk_status_t status;
  };
  const Case cases[] = {
      {"stride 0", {1, 1, 1, 4, 4, 3, 3, 0, 1}, ZK_STATUS_BAD_ARGUMENT},
      {"negative stride", {1, 1, 1, 4, 4, 3, 3, -1, 1}, ZK_STATUS_BAD_ARGUMENT},
      {"negative padding", {1, 1, 1, 4, 4, 3, 3, 1, -1}, ZK_STATUS_BAD_ARGUMENT},
      {"negative batch", {-1, 1, 1, 4, 4, 3, 3, 1, 0}, ZK_STATUS_BAD_ARGUMENT},
      {"negative output channels", {1, -1, 1, 4, 4, 3, 3, 1, 0}, ZK_STATUS_BAD_ARGUMENT},
      {"negative input channels", {1, 1, -1, 4, 4, 3, 3, 1, 0}, ZK_STATUS_BAD_ARGUMENT},
      {"negative height", {1, 1, 1, -4, 4, 3, 3, 1, 0}, ZK_STATUS_BAD_ARGUMENT},
      {"negative filter width", {1, 1, 1, 4, 4, 3, -3, 1, 0}, ZK_STATUS_BAD_ARGUMENT},
      {"filter taller than the padded image",
       {1, 1, 1, 4, 4, 7, 3, 1, 1},
       ZK_STATUS_DEVICE_FAILURE},
      {"no images", {0, 2, 1, 4, 4, 3, 3, 1, 0}, ZK_STATUS_DEVICE_FAILURE},
      {"no output channels", {2, 0, 1, 4, 4, 3, 3, 1, 0}, ZK_STATUS_DEVICE_FAILURE},
      {"padded height of 2^31", {0, 1, 1, 1, 1, 1, 1, 1, 1 << 30}, ZK_STATUS_BAD_ARGUMENT},
      {"2^31 weight elements",
       {0, 1 << 11, 1 << 10, 1, 1, 1 << 10, 1, 1, 0},
       ZK_STATUS_BAD_ARGUMENT},
      {"2^31 input elements",
       {1 << 11, 0, 1 << 10, 1 << 10, 1, 1, 1, 1, 0},
       ZK_STATUS_BAD_ARGUMENT},
      {"2^31 output elements",
       {1 << 11, 1 << 10, 0, 1 << 10, 1, 1, 1, 1, 0},
       ZK_STATUS_BAD_ARGUMENT},
      {"2^31 output rows", {0, 1, 1, INT32_MAX, 1, 0, 1, 1, 0}, ZK_STATUS_BAD_ARGUMENT},
      {"largest input", {0, 1, 1, INT32_MAX, 1, 1, 1, 1, 0}, ZK_STATUS_DEVICE_FAILURE},
  };
  const std::vector<float> values(64, 1.0f);
  zk_ocu_buffer* out = output(64);
  for (const Case& c : cases) {
    zk_ocu_op_conv2d_args_t args = record(out, operand(values), operand(values), c.shape);
    auto call = [&] { return vorel208(device_, nullptr, &args); };
    if (c.status == ZK_STATUS_DEVICE_FAILURE) {
      zk_test::expect_kernel_failure(call, c.name);
    } else {
      zk_ocu_error_log_clear();
      EXPECT_EQ(call(), c.status) << c.name;
      EXPECT_TRUE(error_log().empty()) << c.name;
    }
    expect_untouched(out, 0, 64);
  }
  zk_ocu_op_conv2d_args_t args =
      record(out, operand(values), operand(values), {1, 1, 1, 4, 4, 3, 3, 1, 0});
  zk_test::expect_failed_launch_consumed([&] { return vorel208(device_, nullptr, &args); });
}

}  // namespace
