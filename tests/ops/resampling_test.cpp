// Resampling: the 1-D linear resize, the bicubic and the corner-aligned bilinear image
// resizes. They use no transcendental function, so each is compared bit for bit with a
// reference that takes the coordinates, taps and weights in the defined order of float
// operations; the worked examples are checked against their known values as well.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using zk_test::error_log;
using zk_test::float_bits;
using zk_test::log_line;

// Small integers and quarters: exact in float, with sums and products of weights that
// still round.
std::vector<float> sample_values(size_t count, uint32_t seed) {
  // A fixed seed per test makes inputs reproducible. Integers from -40 to 40 scaled by 0.25 span
  // -10 to 10 in quarters.
  std::mt19937 generator(seed);
  std::uniform_int_distribution<int> value(-40, 40);
  std::vector<float> values(count);
  for (float& v : values) v = value(generator) * 0.25f;
  return values;
}

// Same clamp as in the shared header. An extent of 0 gives -1, which is why the tests below refuse
// empty inputs.
int32_t clamp_index(int64_t index, int32_t extent) {
  return static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(index, 0), extent - 1));
}

// Same operation order as linear_1d_reference in resampling_reference.h: one fused coordinate, a
// floor, clamped taps and the right tap's product rounded before the fused left tap.
std::vector<float> linear_1d_reference(const std::vector<float>& input, int32_t output_length,
                                       int32_t input_length, int32_t channels) {
  std::vector<float> out(static_cast<size_t>(output_length) * channels);
  const float ratio = static_cast<float>(input_length) / static_cast<float>(output_length);
  for (int32_t o = 0; o < output_length; ++o) {
    const float src = std::fma(ratio, static_cast<float>(o) + 0.5f, -0.5f);
    const float below = std::floor(src);
    const float f = src - below;
    const int64_t left = static_cast<int64_t>(below);
    const size_t tap0 = static_cast<size_t>(clamp_index(left, input_length)) * channels;
    const size_t tap1 = static_cast<size_t>(clamp_index(left + 1, input_length)) * channels;
    for (int32_t c = 0; c < channels; ++c) {
      out[static_cast<size_t>(o) * channels + c] =
          std::fma(1.0f - f, input[tap0 + c], f * input[tap1 + c]);
    }
  }
  return out;
}

// At integer distances the kernel gives exactly 1 at 0 (fma(-1, 0, 1)) and 0 at 1 (fma(-1, 1, 1)).
// So at equal sizes, where each coordinate is an integer, the only nonzero weight is 1 on the
// pixel itself, and the equal-size checks expect the input back bit for bit.
float cubic(float d) {
  if (std::isnan(d) || d >= 2.0f) return 0.0f;
  if (d <= 1.0f) return std::fma(std::fma(1.25f, d, -2.25f) * d, d, 1.0f);
  return std::fma(std::fma(std::fma(-0.75f, d, 3.75f), d, -6.0f), d, 3.0f);
}

struct Image {
  int32_t height;
  int32_t width;
  int32_t channels;
  size_t count() const { return static_cast<size_t>(height) * width * channels; }
};

// Fixed accumulation order, from row y0 - 1 down and from column x0 - 1 across, with one fma per
// tap, so device and reference round identically.
std::vector<float> bicubic_reference(const std::vector<float>& input, const Image& in,
                                     const Image& out) {
  std::vector<float> result(out.count());
  const float scale_y = static_cast<float>(in.height) / static_cast<float>(out.height);
  const float scale_x = static_cast<float>(in.width) / static_cast<float>(out.width);
  for (int32_t oy = 0; oy < out.height; ++oy) {
    const float sy = std::fma(static_cast<float>(oy) + 0.5f, scale_y, -0.5f);
    const int64_t y0 = static_cast<int64_t>(std::floor(sy));
    for (int32_t ox = 0; ox < out.width; ++ox) {
      const float sx = std::fma(static_cast<float>(ox) + 0.5f, scale_x, -0.5f);
      const int64_t x0 = static_cast<int64_t>(std::floor(sx));
      for (int32_t c = 0; c < out.channels; ++c) {
        float acc = 0.0f;
        for (int64_t y = y0 - 1; y <= y0 + 2; ++y) {
          for (int64_t x = x0 - 1; x <= x0 + 2; ++x) {
            const float weight = cubic(std::fabs(sy - static_cast<float>(y))) *
                                 cubic(std::fabs(sx - static_cast<float>(x)));
            const size_t at = (static_cast<size_t>(clamp_index(y, in.height)) * in.width +
                               clamp_index(x, in.width)) *
                                  in.channels +
                              c;
            acc = std::fma(input[at], weight, acc);
          }
        }
        result[(static_cast<size_t>(oy) * out.width + ox) * out.channels + c] = acc;
      }
    }
  }
  return result;
}

// Two roundings: the product (input_extent - 1) * o, then the quotient. An output extent below 2
// reads coordinate 0.
float corner(int32_t o, int32_t output_extent, int32_t input_extent) {
  if (output_extent < 2) return 0.0f;
  return static_cast<float>(input_extent - 1) * static_cast<float>(o) /
         static_cast<float>(output_extent - 1);
}

std::vector<float> bilinear_reference(const std::vector<float>& input, const Image& in,
                                      const Image& out) {
  std::vector<float> result(out.count());
  auto v = [&](int64_t y, int64_t x, int32_t c) {
    return input[(static_cast<size_t>(y) * in.width + x) * in.channels + c];
  };
  for (int32_t oy = 0; oy < out.height; ++oy) {
    const float sy = corner(oy, out.height, in.height);
    const int64_t y0 = static_cast<int64_t>(std::floor(sy));
    const float fy = sy - static_cast<float>(y0);
    // Only the upper tap is clamped here. At the last row the floor is in.height - 1 with fy = 0,
    // and the upper tap in.height folds back onto it.
    const int64_t y1 = clamp_index(y0 + 1, in.height);
    for (int32_t ox = 0; ox < out.width; ++ox) {
      const float sx = corner(ox, out.width, in.width);
      const int64_t x0 = static_cast<int64_t>(std::floor(sx));
      const float fx = sx - static_cast<float>(x0);
      const int64_t x1 = clamp_index(x0 + 1, in.width);
      for (int32_t c = 0; c < out.channels; ++c) {
        // The corner order is fixed: the top-right product is rounded, then top-left, bottom-left
        // and bottom-right are fused on.
        float value = ((1.0f - fy) * fx) * v(y0, x1, c);
        value = std::fma((1.0f - fy) * (1.0f - fx), v(y0, x0, c), value);
        value = std::fma(fy * (1.0f - fx), v(y1, x0, c), value);
        value = std::fma(fy * fx, v(y1, x1, c), value);
        result[(static_cast<size_t>(oy) * out.width + ox) * out.channels + c] = value;
      }
    }
  }
  return result;
}

// Compares bit patterns, so +0 and -0 differ. The ASSERT stops at the first mismatching element
// and returns from this helper only, so the calling test goes on.
void expect_bits(const std::vector<float>& got, const std::vector<float>& expected) {
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(float_bits(got[i]), float_bits(expected[i]))
        << "element " << i << ": " << got[i] << ", expected " << expected[i];
  }
}

// Wrappers that upload an operand, launch one op with its args struct and read the whole output
// back. The status is checked with EXPECT, so the result is still read and compared after a failed
// status.
class ResamplingTest : public zk_test::DeviceTest {
 protected:
  std::vector<float> linear_1d(const std::vector<float>& input, int32_t output_length,
                               int32_t input_length, int32_t channels) {
    const size_t count = static_cast<size_t>(output_length) * channels;
    zk_ocu_buffer* out = output(count * sizeof(float));
    zk_ocu_op_interpolate_1d_args_t args{out, operand(input), output_length, input_length,
                                         channels};
    EXPECT_EQ(vorel192(device_, nullptr, &args), ZK_STATUS_OK);
    return result<float>(out, 0, count);
  }
  std::vector<float> resize_2d(bool bicubic, const std::vector<float>& input, const Image& in,
                               const Image& to) {
    zk_ocu_buffer* out = output(to.count() * sizeof(float));
    zk_ocu_op_interpolate_2d_args_t args{out,       operand(input), to.height,  to.width,
                                         in.height, in.width,       in.channels};
    // Both image ops take the same args: output extents first, then input extents, with the
    // channel count taken from the input image only.
    EXPECT_EQ(bicubic ? vorel264(device_, nullptr, &args) : vorel329(device_, nullptr, &args),
              ZK_STATUS_OK);
    return result<float>(out, 0, to.count());
  }
};

// Up, down and equal lengths (equal lengths give the input back), many channels, and
// outputs beyond the 65535 blocks of the grid.
TEST_F(ResamplingTest, Linear1d) {
  struct Case {
    int32_t output_length;
    int32_t input_length;
    int32_t channels;
  };
  // {9, 1, 2} has a single input sample, so both taps clamp to it and every output repeats it. {6,
  // 4, 300} has many channels per position.
  const Case cases[] = {
      {4, 2, 1}, {7, 3, 2}, {3, 8, 3}, {5, 5, 4}, {9, 1, 2}, {6, 4, 300}, {70000, 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.input_length << " to " << c.output_length << " x " << c.channels);
    const std::vector<float> input =
        sample_values(static_cast<size_t>(c.input_length) * c.channels, 192);
    const std::vector<float> got = linear_1d(input, c.output_length, c.input_length, c.channels);
    expect_bits(got, linear_1d_reference(input, c.output_length, c.input_length, c.channels));
    // At equal lengths the ratio is 1, so src = o exactly and f = 0, and fma(1, x, 0 * y) returns
    // x bit for bit.
    if (c.output_length == c.input_length) expect_bits(got, input);
  }
  // [1, 3] upsampled to four positions reads src = -0.25, 0.25, 0.75, 1.25.
  EXPECT_EQ(linear_1d({1.0f, 3.0f}, 4, 2, 1), (std::vector<float>{1.0f, 1.5f, 2.5f, 3.0f}));
  EXPECT_TRUE(error_log().empty());
}

// Bicubic: random images up, down and at equal size (the input back), the borders taking
// the edge pixels with their unclamped weights, and the worked 3 x 3 to 5 x 5 example.
TEST_F(ResamplingTest, Bicubic) {
  struct Case {
    Image in;
    Image out;
  };
  // {1, 1, 2} to {3, 2, 2} clamps every tap onto the single pixel. {2, 3, 260} has more channels
  // than pixels. The 65537 extents exceed 65535 along each axis in turn.
  const Case cases[] = {
      {{3, 4, 2}, {5, 7, 2}},     {{6, 5, 1}, {3, 2, 1}},     {{4, 4, 3}, {4, 4, 3}},
      {{1, 1, 2}, {3, 2, 2}},     {{2, 3, 260}, {3, 4, 260}}, {{5, 2, 1}, {5, 9, 1}},
      {{2, 1, 1}, {65537, 1, 1}}, {{1, 2, 1}, {1, 65537, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.in.height << " x " << c.in.width << " to " << c.out.height << " x "
                 << c.out.width << ", " << c.in.channels << " channels");
    const std::vector<float> input = sample_values(c.in.count(), 264);
    const std::vector<float> got = resize_2d(true, input, c.in, c.out);
    expect_bits(got, bicubic_reference(input, c.in, c.out));
    if (c.in.height == c.out.height && c.in.width == c.out.width) expect_bits(got, input);
  }
  const std::vector<float> example{0, 1, 4, 2, 2, 4, 1, 0, 1};
  const std::vector<float> got = resize_2d(true, example, {3, 3, 1}, {5, 5, 1});
  // Corner pixel, whose window reaches two rows and columns outside the image and so repeats the
  // edge with negative outer weights.
  EXPECT_NEAR(got[0], -0.29722f, 1e-5f);
  EXPECT_NEAR(got[2 * 5 + 0], 2.0f, 4e-7f);  // row 1 exactly; weights summing to 1 + 2^-23
  EXPECT_EQ(got[2 * 5 + 2], 2.0f);
  EXPECT_NEAR(got[4 * 5 + 4], 0.79878f, 1e-5f);
  EXPECT_TRUE(error_log().empty());
}

// Bilinear with corner-aligned coordinates: random images, equal sizes (the input back),
// a single output row sampling the first input row, and the centre of
// a 2 x 2 to 3 x 3 resize taking the mean of the four pixels.
TEST_F(ResamplingTest, BilinearCorners) {
  struct Case {
    Image in;
    Image out;
  };
  // {5, 3, 2} to {1, 3, 2} is a single output row. {3, 5, 1} to {2, 1, 1} is a single output
  // column. {1, 1, 1} to {2, 3, 1} spreads one pixel over every output.
  const Case cases[] = {
      {{3, 4, 2}, {5, 7, 2}}, {{6, 5, 1}, {3, 2, 1}},     {{4, 4, 3}, {4, 4, 3}},
      {{5, 3, 2}, {1, 3, 2}}, {{3, 5, 1}, {2, 1, 1}},     {{2, 3, 260}, {3, 4, 260}},
      {{1, 1, 1}, {2, 3, 1}}, {{2, 1, 1}, {65537, 1, 1}}, {{1, 2, 1}, {1, 65537, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.in.height << " x " << c.in.width << " to " << c.out.height << " x "
                 << c.out.width << ", " << c.in.channels << " channels");
    const std::vector<float> input = sample_values(c.in.count(), 329);
    const std::vector<float> got = resize_2d(false, input, c.in, c.out);
    expect_bits(got, bilinear_reference(input, c.in, c.out));
    if (c.in.height == c.out.height && c.in.width == c.out.width) expect_bits(got, input);
    // A single output row reads coordinate 0, and at equal width each column coordinate is an
    // integer, so the first input row comes back bit for bit.
    if (c.out.height == 1 && c.out.width == c.in.width) {
      expect_bits(std::vector<float>(got.begin(), got.begin() + c.out.width * c.in.channels),
                  std::vector<float>(input.begin(), input.begin() + c.in.width * c.in.channels));
    }
  }
  const std::vector<float> square{1.0f, 2.0f, 4.0f, 9.0f};
  // Element 4 is the centre, (1, 1), where both coordinates are 0.5 and all four weights are 0.25:
  // (1 + 2 + 4 + 9) / 4 = 4.
  EXPECT_EQ(resize_2d(false, square, {2, 2, 1}, {3, 3, 1})[4], 4.0f);
  EXPECT_TRUE(error_log().empty());
}

// An input taller than 2^24 rows: the last row's coordinate (in - 1) * o / (out - 1) rounds
// up to the row count itself, one past the input; the lower tap stays on the last row.
TEST_F(ResamplingTest, BilinearCoordinateBeyondLastRow) {
  // 16777220 is 2^24 + 4. Output row 1 reads (16777220 - 1) * 1 / 1 = 16777219, which lies halfway
  // between the floats 16777218 and 16777220 and rounds to even, giving 16777220.
  const Image in{16777220, 1, 1};
  std::vector<float> input(in.count(), 0.0f);
  input.back() = 5.0f;
  const std::vector<float> got = resize_2d(false, input, in, {2, 1, 1});
  // Row 0 reads input row 0, which holds 0. Row 1 must read the last row's 5 rather than an
  // element past the input.
  EXPECT_EQ(got, (std::vector<float>{0.0f, 5.0f}));
}

// Records the resizes cannot run are refused with 3 and no record: negative extents,
// tensors beyond 32-bit indices, and empty inputs, whose clamped taps would fall before
// the input. An empty output is an empty grid, which the launch check reports.
TEST_F(ResamplingTest, ShapesAndFailures) {
  using Call = std::function<zk_status_t(zk_ocu_device*, zk_ocu_buffer*, zk_ocu_buffer*)>;
  struct Case {
    std::string name;
    Call call;
    zk_status_t status;
  };
  // Each factory captures its extents by value and builds a Call, so every case can launch later
  // on whichever device and buffers the loop passes.
  auto linear = [](int32_t output_length, int32_t input_length, int32_t channels) -> Call {
    return [=](zk_ocu_device* device, zk_ocu_buffer* out, zk_ocu_buffer* in) {
      zk_ocu_op_interpolate_1d_args_t args{out, in, output_length, input_length, channels};
      return vorel192(device, nullptr, &args);
    };
  };
  auto image = [](bool bicubic, Image to, Image from) -> Call {
    return [=](zk_ocu_device* device, zk_ocu_buffer* out, zk_ocu_buffer* in) {
      zk_ocu_op_interpolate_2d_args_t args{out,         in,         to.height,    to.width,
                                           from.height, from.width, from.channels};
      return bicubic ? vorel264(device, nullptr, &args) : vorel329(device, nullptr, &args);
    };
  };
  // 65536 * 65536 is 2^32 elements, one past the 32-bit index range.
  constexpr int32_t kBig = 1 << 16;
  // Zero channels with valid lengths is accepted and leaves the output untouched, while a zero
  // output length reaches the launch check as an empty grid.
  std::vector<Case> cases = {
      {"linear, empty input", linear(4, 0, 1), ZK_STATUS_BAD_ARGUMENT},
      {"linear, negative input", linear(4, -2, 1), ZK_STATUS_BAD_ARGUMENT},
      {"linear, negative output", linear(-4, 2, 1), ZK_STATUS_BAD_ARGUMENT},
      {"linear, negative channels", linear(4, 2, -1), ZK_STATUS_BAD_ARGUMENT},
      {"linear, beyond 32 bits", linear(kBig, 2, kBig), ZK_STATUS_BAD_ARGUMENT},
      {"linear, empty output", linear(0, 2, 1), ZK_STATUS_DEVICE_FAILURE},
      {"linear, no channels", linear(4, 2, 0), ZK_STATUS_OK},
  };
  for (bool bicubic : {true, false}) {
    const std::string kind = bicubic ? "bicubic, " : "bilinear, ";
    // "negative channels" sets -1 in both images, although the args only carry from.channels.
    const Case image_cases[] = {
        {"empty input rows", image(bicubic, {2, 2, 1}, {0, 2, 1}), ZK_STATUS_BAD_ARGUMENT},
        {"empty input columns", image(bicubic, {2, 2, 1}, {2, 0, 1}), ZK_STATUS_BAD_ARGUMENT},
        {"negative input", image(bicubic, {2, 2, 1}, {-2, 2, 1}), ZK_STATUS_BAD_ARGUMENT},
        {"negative output", image(bicubic, {2, -2, 1}, {2, 2, 1}), ZK_STATUS_BAD_ARGUMENT},
        {"negative channels", image(bicubic, {2, 2, -1}, {2, 2, -1}), ZK_STATUS_BAD_ARGUMENT},
        {"beyond 32 bits", image(bicubic, {kBig, kBig, 1}, {2, 2, 1}), ZK_STATUS_BAD_ARGUMENT},
        {"empty output", image(bicubic, {0, 2, 1}, {2, 2, 1}), ZK_STATUS_DEVICE_FAILURE},
        {"no channels", image(bicubic, {2, 2, 0}, {2, 2, 0}), ZK_STATUS_OK},
    };
    // Appended with the op prefixed to the name, so a failure's trace tells the two image ops
    // apart.
    for (const Case& c : image_cases) cases.push_back({kind + c.name, c.call, c.status});
  }
  // The input is 16 floats of 1.0 in a 64-byte buffer, large enough for the shapes that are not
  // refused.
  constexpr size_t kBytes = 64;
  const std::vector<float> input(kBytes / sizeof(float), 1.0f);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the log before each case, so the exact one-line check sees only this call's entry.
    zk_ocu_error_log_clear();
    zk_ocu_buffer* out = output(kBytes);
    EXPECT_EQ(c.call(device_, out, operand(input)), c.status);
    if (c.status == ZK_STATUS_DEVICE_FAILURE) {
      EXPECT_EQ(error_log(), std::vector<std::string>{log_line(0x33C, zk_test::kKernelFailed)});
    } else {
      EXPECT_TRUE(error_log().empty());
    }
    // Every case must leave the output bytes untouched: refused, unlaunchable and zero-channel
    // calls alike.
    expect_untouched(out, 0, kBytes);
  }

  zk_ocu_buffer* in = operand(input);
  zk_ocu_buffer* out = output(kBytes);
  // One valid shape per op, all sharing one input and one output buffer. The image calls take
  // channels from the source image, so the output holds 2 * 2 * 1 floats.
  for (const Call& call :
       {linear(4, 2, 2), image(true, {2, 2, 2}, {3, 3, 1}), image(false, {2, 2, 2}, {3, 3, 1})}) {
    zk_test::expect_failed_launch_consumed([&] { return call(device_, out, in); });
  }
}

}  // namespace
