// Gaussian attention: each output position averages the inputs of its anchor's window,
// weighted by exp(-min(100, (i - centre)^2) / (2 width^2)), checked against the same formula
// in double; the window's cuts at the ends, empty windows, windows that no 32-bit sum can
// form, and the failure paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "test_support.h"

namespace {

using zk_test::error_log;

constexpr double kUnitRoundoff = 0x1p-24;

struct Inputs {
  int32_t num_outputs;
  int32_t num_inputs;
  int32_t channels;
  int32_t window_after;
  int32_t window_before;
  std::vector<float> input;      // [num_inputs][channels]
  std::vector<float> widths;     // [num_inputs]
  std::vector<float> centers;    // [num_inputs]
  std::vector<int32_t> anchors;  // [num_outputs]
};

// Inputs in sixteenths, widths from 0.5 to 5 and centres spread over the outputs, so that
// the clamp of the squared distance changes weights that still count.
Inputs random_inputs(int32_t num_outputs, int32_t num_inputs, int32_t channels,
                     int32_t window_after, int32_t window_before, uint32_t seed) {
  std::mt19937 generator(seed);
  Inputs in{num_outputs, num_inputs, channels, window_after, window_before, {}, {}, {}, {}};
  for (int32_t e = 0; e < num_inputs * channels; ++e) {
    in.input.push_back(static_cast<float>(static_cast<int32_t>(generator() % 65) - 32) / 16.0f);
  }
  for (int32_t j = 0; j < num_inputs; ++j) {
    in.widths.push_back(static_cast<float>(8 + generator() % 73) / 16.0f);
    in.centers.push_back(static_cast<float>(generator() % (16 * std::max(num_outputs, 1))) / 16.0f);
  }
  for (int32_t i = 0; i < num_outputs; ++i) {
    in.anchors.push_back(static_cast<int32_t>(static_cast<int64_t>(i) * num_inputs / num_outputs));
  }
  return in;
}

// The formula in double over the window cut at the ends. The bound, relative to
// sum_j p_j |x_jd|: the exponent -q / (2 sigma^2) is formed with four roundings (difference,
// square, 2 sigma^2, division), so a weight is off by about 4u |exponent| plus the
// exponential's own error; the sums over the window add window u. Doubled.
struct Reference {
  std::vector<double> output;
  std::vector<double> tolerance;
};

Reference gaussian_reference(const Inputs& in) {
  Reference r{std::vector<double>(static_cast<size_t>(in.num_outputs) * in.channels),
              std::vector<double>(static_cast<size_t>(in.num_outputs) * in.channels)};
  for (int32_t i = 0; i < in.num_outputs; ++i) {
    const int64_t lo = std::max<int64_t>(static_cast<int64_t>(in.anchors[i]) - in.window_before, 0);
    const int64_t hi =
        std::min<int64_t>(in.num_inputs - 1, static_cast<int64_t>(in.anchors[i]) + in.window_after);
    std::vector<double> weights;
    double total = 0.0;
    double largest_exponent = 0.0;
    for (int64_t j = lo; j <= hi; ++j) {
      const double distance = i - static_cast<double>(in.centers[j]);
      const double sigma = in.widths[j];
      const double exponent = -std::min(100.0, distance * distance) / (2.0 * sigma * sigma);
      weights.push_back(std::exp(exponent));
      total += weights.back();
      largest_exponent = std::max(largest_exponent, -exponent);
    }
    const double relative =
        2.0 * (4.0 * largest_exponent + static_cast<double>(weights.size()) + 8.0) * kUnitRoundoff;
    for (int32_t d = 0; d < in.channels; ++d) {
      double num = 0.0;
      double size = 0.0;
      for (int64_t j = lo; j <= hi; ++j) {
        const double x = in.input[static_cast<size_t>(j) * in.channels + d];
        num += weights[static_cast<size_t>(j - lo)] * x;
        size += weights[static_cast<size_t>(j - lo)] * std::fabs(x);
      }
      const size_t e = static_cast<size_t>(i) * in.channels + d;
      r.output[e] = num / std::max(1e-8, total);
      r.tolerance[e] = relative * size / std::max(1e-8, total);
    }
  }
  return r;
}

// The kernel's float steps, for the emulator, whose exponential is the host's expf.
std::vector<float> float_order_reference(const Inputs& in) {
  std::vector<float> out(static_cast<size_t>(in.num_outputs) * in.channels);
  for (int32_t i = 0; i < in.num_outputs; ++i) {
    const int64_t lo = std::max<int64_t>(static_cast<int64_t>(in.anchors[i]) - in.window_before, 0);
    const int64_t hi =
        std::min<int64_t>(in.num_inputs - 1, static_cast<int64_t>(in.anchors[i]) + in.window_after);
    for (int32_t d = 0; d < in.channels; ++d) {
      float num = 0.0f;
      float den = 0.0f;
      for (int64_t j = lo; j <= hi; ++j) {
        const float distance = static_cast<float>(i) - in.centers[j];
        const float squared = std::fmin(100.0f, distance * distance);
        const float sigma = in.widths[j];
        const float w = std::exp(-squared / (sigma * (2.0f * sigma)));
        den = den + w;
        num = std::fma(w, in.input[static_cast<size_t>(j) * in.channels + d], num);
      }
      out[static_cast<size_t>(i) * in.channels + d] =
          static_cast<float>(static_cast<double>(num) / std::max(1e-8, static_cast<double>(den)));
    }
  }
  return out;
}

class GaussianAttentionTest : public zk_test::DeviceTest {
 protected:
  zk_status_t call(const Inputs& in, zk_ocu_buffer* out) {
    zk_ocu_op_gaussian_attention_args_t args{out,
                                             operand(in.input),
                                             operand(in.widths),
                                             operand(in.centers),
                                             operand(in.anchors),
                                             in.num_outputs,
                                             in.num_inputs,
                                             in.channels,
                                             in.window_after,
                                             in.window_before};
    return vorel236(device_, nullptr, &args);
  }

  void check(const Inputs& in) {
    const size_t count = static_cast<size_t>(in.num_outputs) * in.channels;
    zk_ocu_buffer* out = output(count * sizeof(float));
    ASSERT_EQ(call(in, out), ZK_STATUS_OK);
    EXPECT_TRUE(error_log().empty());
    const std::vector<float> got = result<float>(out, 0, count);
    const Reference want = gaussian_reference(in);
    for (size_t e = 0; e < count; ++e) {
      ASSERT_NEAR(got[e], want.output[e], want.tolerance[e]) << "element " << e;
    }
    if (!zk_test::on_emulator()) return;
    const std::vector<float> exact = float_order_reference(in);
    for (size_t e = 0; e < count; ++e) {
      ASSERT_EQ(zk_test::float_bits(got[e]), zk_test::float_bits(exact[e])) << "element " << e;
    }
  }
};

TEST_F(GaussianAttentionTest, MatchesTheFormula) {
  const struct Case {
    int32_t num_outputs, num_inputs, channels, window_after, window_before;
  } cases[] = {
      {30, 12, 5, 2, 3},   // windows cut at input 0 and at the last input
      {40, 16, 70, 4, 0},  // channels over three warps; nothing before the anchor
      {8, 20, 3, 0, 0},    // one input per output
      {25, 6, 4, 50, 50},  // every window the whole input
  };
  uint32_t seed = 236;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.num_outputs << " outputs, " << c.num_inputs << " inputs, window -"
                 << c.window_before << " +" << c.window_after);
    check(random_inputs(c.num_outputs, c.num_inputs, c.channels, c.window_after, c.window_before,
                        ++seed));
  }
}

// A centre 40 positions away counts as 10 away: with width 5 its weight is e^-2, not e^-32,
// and it pulls the output of position 0 a good way towards its value.
TEST_F(GaussianAttentionTest, DistancesClampedAtTen) {
  Inputs in{1, 2, 1, 1, 0, {0.0f, 8.0f}, {5.0f, 5.0f}, {0.0f, 40.0f}, {0}};
  zk_ocu_buffer* out = output(sizeof(float));
  ASSERT_EQ(call(in, out), ZK_STATUS_OK);
  const double far = std::exp(-2.0);
  EXPECT_NEAR(result<float>(out, 0, 1)[0], 8.0 * far / (1.0 + far), 1e-6);
}

// Empty windows give 0: an anchor past the last input with nothing before it, an anchor far
// below 0, and a single input whose weight underflows (width 1/16 at distance 10).
TEST_F(GaussianAttentionTest, EmptyWindowsAndVanishingWeightsGiveZero) {
  Inputs in{3,
            4,
            2,
            0,
            0,
            std::vector<float>(8, 1.5f),
            {1.0f, 1.0f, 1.0f, 0.0625f},
            {0.0f, 1.0f, 2.0f, 20.0f},
            {4, -9, 3}};
  zk_ocu_buffer* out = output(6 * sizeof(float));
  ASSERT_EQ(call(in, out), ZK_STATUS_OK);
  EXPECT_EQ(result<float>(out, 0, 6), std::vector<float>(6, 0.0f));
}

// Windows whose ends a 32-bit sum would wrap: anchor + after past INT32_MAX and
// anchor - before below INT32_MIN both reach over every input.
TEST_F(GaussianAttentionTest, WindowEndsDoNotWrap) {
  Inputs in = random_inputs(2, 5, 3, 0, 0, 7);
  in.anchors = {INT32_MAX - 2, -5};
  in.window_after = 10;
  in.window_before = INT32_MAX;
  check(in);
}

TEST_F(GaussianAttentionTest, FailurePaths) {
  zk_ocu_buffer* out = output(64 * sizeof(float));
  Inputs in = random_inputs(4, 4, 4, 1, 1, 9);
  zk_test::expect_failed_launch_consumed([&] { return call(in, out); });

  // A launch the device refuses: more than 1024 channels, or no outputs.
  Inputs wide = random_inputs(1, 1, 1025, 0, 0, 10);
  zk_test::expect_kernel_failure([&] { return call(wide, out); }, "1025 channels");
  Inputs none = random_inputs(0, 4, 4, 0, 0, 11);
  zk_test::expect_kernel_failure([&] { return call(none, out); }, "no outputs");

  // Negative windows and counts are refused before launching, without a log record.
  const int32_t refused[][5] = {{4, 4, 4, -1, 0},           {4, 4, 4, 0, -1},
                                {-1, 4, 4, 0, 0},           {4, -1, 4, 0, 0},
                                {4, 4, -4, 0, 0},           {1 << 16, 4, 1 << 16, 0, 0},
                                {4, 1 << 16, 1 << 16, 0, 0}};
  for (const auto& r : refused) {
    zk_ocu_op_gaussian_attention_args_t args{out, out, out, out, out, r[0], r[1], r[2], r[3], r[4]};
    zk_ocu_error_log_clear();
    EXPECT_EQ(vorel236(device_, nullptr, &args), ZK_STATUS_BAD_ARGUMENT);
    EXPECT_TRUE(error_log().empty());
  }
}

}  // namespace
