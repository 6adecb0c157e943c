// Layer normalization (rows with and without the affine step, channels-first tensors) and
// the vector norms (root mean square of rows, column normalization into q10).
// The row kernels use the hardware's approximate reciprocal square root, documented to
// within 2 ulps: their inputs are multiples of 1/8 small enough that every partial sum of
// the values and of their squares is exact in float, so the statistics are known exactly
// whatever the reduction order, and the outputs are held to a double reference within the
// reciprocal square root's error plus the roundings that follow it. The channel kernels use
// correctly rounded operations only and are compared bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using zk_test::error_log;
using zk_test::float_bits;
using zk_test::log_line;
using zk_test::uniform_floats;

constexpr int32_t kOutputOffset = 12;
constexpr int32_t kInputOffset = 20;
constexpr int32_t kWeightOffset = 28;
constexpr int32_t kBiasOffset = 36;
constexpr double kUnitRoundoff = 0x1p-24;
// 2 ulps of a float are at most 2^-22 of its magnitude, that is 4 unit roundoffs.
constexpr double kRsqrtError = 4 * kUnitRoundoff;

// Values k / 8 for integers k drawn from [8 lo, 8 hi].
std::vector<float> eighths(size_t count, int32_t lo, int32_t hi, uint32_t seed) {
  std::mt19937 generator(seed);
  std::uniform_int_distribution<int32_t> k(8 * lo, 8 * hi);
  std::vector<float> values(count);
  for (float& v : values) v = static_cast<float>(k(generator)) / 8.0f;
  return values;
}

// The float statistics of a row whose sums are exact in float: mean and the argument of
// the reciprocal square root, each rounded as the kernel rounds it, with the one-pass
// variance clamped at zero.
struct RowStatistics {
  float mean;
  float rsqrt_argument;
};

RowStatistics layer_norm_statistics(const float* x, int32_t dim, float epsilon) {
  double sum = 0.0;
  double sum_of_squares = 0.0;
  for (int32_t j = 0; j < dim; ++j) {
    sum += x[j];
    sum_of_squares += static_cast<double>(x[j]) * x[j];
  }
  EXPECT_EQ(static_cast<double>(static_cast<float>(sum)), sum) << "inexact sum";
  EXPECT_EQ(static_cast<double>(static_cast<float>(sum_of_squares)), sum_of_squares)
      << "inexact sum of squares";
  const float n = static_cast<float>(dim);
  const float mean = static_cast<float>(sum) / n;
  const float mean_of_squares = static_cast<float>(sum_of_squares) / n;
  const float spread = mean_of_squares - mean * mean;
  return {mean, (spread < 0.0f ? 0.0f : spread) + epsilon};
}

class NormalizationTest : public zk_test::DeviceTest {
 protected:
  // vorel224 when weight and bias are given, else vorel261; returns the output rows.
  std::vector<float> layer_norm(const std::vector<float>& x, const std::vector<float>* weight,
                                const std::vector<float>* bias, int32_t rows, int32_t dim,
                                float epsilon) {
    const size_t count = x.size();
    zk_ocu_buffer* out = output(count * sizeof(float), kOutputOffset);
    zk_ocu_buffer* in = operand(x, kInputOffset);
    zk_status_t status;
    if (weight != nullptr) {
      zk_ocu_op_layer_norm_args_t args{out,
                                       in,
                                       operand(*weight, kWeightOffset),
                                       operand(*bias, kBiasOffset),
                                       epsilon,
                                       rows,
                                       dim,
                                       kOutputOffset,
                                       kInputOffset,
                                       kWeightOffset,
                                       kBiasOffset};
      status = vorel224(device_, nullptr, &args);
    } else {
      zk_ocu_op_layer_norm_non_affine_args_t args{out,           in,          epsilon, rows, dim,
                                                  kOutputOffset, kInputOffset};
      status = vorel261(device_, nullptr, &args);
    }
    EXPECT_EQ(status, ZK_STATUS_OK);
    EXPECT_TRUE(error_log().empty());
    return result<float>(out, kOutputOffset, count);
  }
};

// Rows narrower and wider than the 512-thread block, with non-zero means: both forms
// against the double reference, within the reciprocal square root's 2 ulps (4 unit
// roundoffs), one rounding each of x - mean, of the product with rstd and of the final
// multiply-add.
TEST_F(NormalizationTest, LayerNormRows) {
  struct Case {
    int32_t rows;
    int32_t dim;
    int32_t shift;  // added to every value, so that the mean is not near zero
    float epsilon;
  };
  const Case cases[] = {
      {1, 1, 0, 1e-5f},     {3, 7, 0, 1e-5f},    {2, 512, 3, 1e-5f},
      {2, 1000, -2, 1e-3f}, {1, 4099, 1, 1e-5f}, {5, 33, 0, 0.5f},
  };
  uint32_t seed = 224;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << " x " << c.dim);
    std::vector<float> x = eighths(static_cast<size_t>(c.rows) * c.dim, -4, 4, ++seed);
    for (float& v : x) v += static_cast<float>(c.shift);
    const std::vector<float> weight = eighths(c.dim, -2, 2, ++seed);
    const std::vector<float> bias = eighths(c.dim, -2, 2, ++seed);
    const std::vector<float> affine = layer_norm(x, &weight, &bias, c.rows, c.dim, c.epsilon);
    const std::vector<float> plain = layer_norm(x, nullptr, nullptr, c.rows, c.dim, c.epsilon);
    for (int32_t r = 0; r < c.rows; ++r) {
      const float* row = x.data() + static_cast<size_t>(r) * c.dim;
      const RowStatistics stats = layer_norm_statistics(row, c.dim, c.epsilon);
      const double rstd = 1.0 / std::sqrt(static_cast<double>(stats.rsqrt_argument));
      for (int32_t j = 0; j < c.dim; ++j) {
        const size_t i = static_cast<size_t>(r) * c.dim + j;
        const double normalized = (static_cast<double>(row[j]) - stats.mean) * rstd;
        const double scaled = weight[j] * normalized;
        const double expected = scaled + bias[j];
        const double error = (kRsqrtError + 2.1 * kUnitRoundoff) * std::fabs(normalized);
        ASSERT_NEAR(plain[i], normalized, error) << "non-affine, row " << r << " col " << j;
        ASSERT_NEAR(affine[i], expected,
                    error * std::fabs(weight[j]) + 1.1 * kUnitRoundoff * std::fabs(expected))
            << "affine, row " << r << " col " << j;
      }
    }
  }
}

// Constant rows near 1e4 (and rows of 1e4 plus noise in multiples of 1/16): the one-pass
// variance rounds to a multiple of the squares' ulp, often below zero, which must not make
// the row NaN. A constant row has x - mean = 0 exactly, so it comes out as the bias (0 without
// the affine step) whatever rstd is; for a noisy row rstd is at most 1/sqrt(epsilon).
TEST_F(NormalizationTest, LayerNormVarianceRoundingBelowZero) {
  constexpr int32_t kConstantRows = 32;
  constexpr int32_t kNoisyRows = 32;
  constexpr int32_t kRows = kConstantRows + kNoisyRows;
  constexpr int32_t kDim = 64;
  constexpr float kEpsilon = 1e-5f;
  std::vector<float> x(static_cast<size_t>(kRows) * kDim);
  std::mt19937 generator(261);
  std::uniform_int_distribution<int32_t> noise(0, 3);
  for (int32_t r = 0; r < kRows; ++r) {
    for (int32_t j = 0; j < kDim; ++j) {
      const float sixteenths = static_cast<float>(r < kConstantRows ? r : noise(generator));
      x[static_cast<size_t>(r) * kDim + j] = 10000.0f + sixteenths / 16.0f;
    }
  }
  std::vector<float> weight = eighths(kDim, -2, 2, 40);
  const std::vector<float> bias = eighths(kDim, 1, 3, 41);  // never zero
  const std::vector<float> affine = layer_norm(x, &weight, &bias, kRows, kDim, kEpsilon);
  const std::vector<float> plain = layer_norm(x, nullptr, nullptr, kRows, kDim, kEpsilon);
  const double max_rstd = (1.0 + kRsqrtError) / std::sqrt(static_cast<double>(kEpsilon));
  for (int32_t r = 0; r < kRows; ++r) {
    double mean = 0.0;
    for (int32_t j = 0; j < kDim; ++j) mean += x[static_cast<size_t>(r) * kDim + j];
    mean /= kDim;  // exact: the sum and the quotient fit in float
    for (int32_t j = 0; j < kDim; ++j) {
      const size_t i = static_cast<size_t>(r) * kDim + j;
      if (r < kConstantRows) {
        ASSERT_EQ(float_bits(affine[i]), float_bits(bias[j])) << "row " << r << " col " << j;
        ASSERT_EQ(float_bits(plain[i]), 0u) << "row " << r << " col " << j;
        continue;
      }
      const double bound = std::fabs(x[i] - mean) * max_rstd * (1.0 + 2.1 * kUnitRoundoff);
      ASSERT_TRUE(std::isfinite(plain[i]) && std::fabs(plain[i]) <= bound)
          << "row " << r << " col " << j << ": " << plain[i];
      ASSERT_TRUE(std::isfinite(affine[i]) &&
                  std::fabs(affine[i] - bias[j]) <=
                      std::fabs(weight[j]) * bound + 2 * kUnitRoundoff * std::fabs(affine[i]))
          << "row " << r << " col " << j << ": " << affine[i];
    }
  }
}

// The reference repeats the channel kernel's order of float operations: sums in channel
// order, the variance about the mean with multiply-adds, a rounded square root and
// reciprocal, and a final multiply-add.
std::vector<float> channel_layer_norm_reference(const std::vector<float>& x,
                                                const std::vector<float>& weight,
                                                const std::vector<float>& bias, int32_t batch,
                                                int32_t channels, int32_t length, float epsilon) {
  std::vector<float> y(x.size());
  const float n = static_cast<float>(channels);
  for (int32_t b = 0; b < batch; ++b) {
    for (int32_t p = 0; p < length; ++p) {
      const size_t first = static_cast<size_t>(b) * channels * length + p;
      auto at = [&](int32_t c) { return first + static_cast<size_t>(c) * length; };
      float sum = 0.0f;
      for (int32_t c = 0; c < channels; ++c) sum += x[at(c)];
      const float mean = sum / n;
      float acc = 0.0f;
      for (int32_t c = 0; c < channels; ++c) acc = std::fma(x[at(c)] - mean, x[at(c)] - mean, acc);
      const float rstd = 1.0f / std::sqrt(acc / n + epsilon);
      for (int32_t c = 0; c < channels; ++c) {
        y[at(c)] = std::fma(weight[c], rstd * (x[at(c)] - mean), bias[c]);
      }
    }
  }
  return y;
}

// Bit for bit: lengths beyond the 256 threads, a batch beyond the 65535 blocks, and a large
// mean with a small spread, where the two-pass variance stays accurate.
TEST_F(NormalizationTest, LayerNormChannels) {
  struct Case {
    int32_t batch;
    int32_t channels;
    int32_t length;
    float center;
    float epsilon;
  };
  const Case cases[] = {
      {1, 1, 1, 0.0f, 1e-5f},     {2, 3, 5, 0.0f, 1e-5f},   {3, 7, 300, 1.0f, 1e-3f},
      {2, 64, 33, 0.0f, 1e-5f},   {1, 5, 513, -2.0f, 0.0f}, {2, 16, 40, 1e4f, 1e-5f},
      {65537, 2, 1, 0.0f, 1e-5f},
  };
  uint32_t seed = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.batch << " x " << c.channels << " x " << c.length);
    const size_t count = static_cast<size_t>(c.batch) * c.channels * c.length;
    std::vector<float> x = uniform_floats(count, -4.0f, 4.0f, ++seed);
    for (float& v : x) v += c.center;
    const std::vector<float> weight = uniform_floats(c.channels, -2.0f, 2.0f, ++seed);
    const std::vector<float> bias = uniform_floats(c.channels, -2.0f, 2.0f, ++seed);
    zk_ocu_buffer* out = output(count * sizeof(float));
    zk_ocu_op_layer_norm_batch_args_t args{out,       operand(x), operand(weight), operand(bias),
                                           c.epsilon, c.batch,    c.channels,      c.length};
    ASSERT_EQ(vorel40(device_, nullptr, &args), ZK_STATUS_OK);
    EXPECT_TRUE(error_log().empty());
    const std::vector<float> got = result<float>(out, 0, count);
    const std::vector<float> expected =
        channel_layer_norm_reference(x, weight, bias, c.batch, c.channels, c.length, c.epsilon);
    for (size_t i = 0; i < count; ++i) {
      ASSERT_EQ(float_bits(got[i]), float_bits(expected[i]))
          << "element " << i << ": " << got[i] << ", expected " << expected[i];
      ASSERT_TRUE(std::isfinite(got[i])) << "element " << i;
    }
  }
}

// Against the double reference within the reciprocal square root's 2 ulps and the two
// roundings of (rstd x) w; a row of zeros comes out as zeros.
TEST_F(NormalizationTest, RmsNorm) {
  struct Case {
    int32_t rows;
    int32_t dim;
    float epsilon;
    bool zeros;
  };
  const Case cases[] = {
      {1, 1, 1e-5f, false},    {3, 7, 1e-6f, false},    {2, 512, 1e-5f, false},
      {2, 1000, 1e-3f, false}, {1, 4099, 1e-5f, false}, {2, 600, 1e-5f, true},
  };
  uint32_t seed = 251;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << " x " << c.dim);
    const size_t count = static_cast<size_t>(c.rows) * c.dim;
    const std::vector<float> x =
        c.zeros ? std::vector<float>(count, 0.0f) : eighths(count, -4, 4, ++seed);
    const std::vector<float> weight = eighths(c.dim, -2, 2, ++seed);
    zk_ocu_buffer* out = output(count * sizeof(float), kOutputOffset);
    zk_ocu_op_norm_args_t args{out,
                               operand(x, kInputOffset),
                               operand(weight, kWeightOffset),
                               c.epsilon,
                               c.rows,
                               c.dim,
                               kOutputOffset,
                               kInputOffset,
                               kWeightOffset};
    ASSERT_EQ(vorel251(device_, nullptr, &args), ZK_STATUS_OK);
    EXPECT_TRUE(error_log().empty());
    const std::vector<float> got = result<float>(out, kOutputOffset, count);
    for (int32_t r = 0; r < c.rows; ++r) {
      const float* row = x.data() + static_cast<size_t>(r) * c.dim;
      double sum_of_squares = 0.0;
      for (int32_t j = 0; j < c.dim; ++j) sum_of_squares += static_cast<double>(row[j]) * row[j];
      ASSERT_EQ(static_cast<double>(static_cast<float>(sum_of_squares)), sum_of_squares);
      const float argument =
          static_cast<float>(sum_of_squares) / static_cast<float>(c.dim) + c.epsilon;
      const double rstd = 1.0 / std::sqrt(static_cast<double>(argument));
      for (int32_t j = 0; j < c.dim; ++j) {
        const size_t i = static_cast<size_t>(r) * c.dim + j;
        const double expected = rstd * row[j] * weight[j];
        ASSERT_NEAR(got[i], expected, (kRsqrtError + 2.1 * kUnitRoundoff) * std::fabs(expected))
            << "row " << r << " col " << j;
        if (c.zeros) ASSERT_EQ(got[i], 0.0f);
      }
    }
  }
}

// q10 of a float as the column normalization stores it: truncated toward zero, saturated,
// NaN to 0.
int16_t q10_reference(float normalized) {
  const float v = normalized * 1024.0f;
  if (std::isnan(v)) return 0;
  if (v >= 32767.0f) return 32767;
  if (v <= -32768.0f) return -32768;
  return static_cast<int16_t>(std::trunc(v));
}

std::vector<int16_t> column_norm_reference(const std::vector<float>& x, int32_t channels,
                                           int32_t length, float epsilon) {
  std::vector<int16_t> y(x.size());
  const float n = static_cast<float>(channels);
  for (int32_t c = 0; c < length; ++c) {
    auto at = [&](int32_t k) { return static_cast<size_t>(k) * length + c; };
    float sum = 0.0f;
    for (int32_t k = 0; k < channels; ++k) sum += x[at(k)];
    const float mean = sum / n;
    float acc = 0.0f;
    for (int32_t k = 0; k < channels; ++k) acc = std::fma(x[at(k)] - mean, x[at(k)] - mean, acc);
    const float rstd = 1.0f / std::sqrt(acc / n + epsilon);
    for (int32_t k = 0; k < channels; ++k) y[at(k)] = q10_reference(rstd * (x[at(k)] - mean));
  }
  return y;
}

// Bit for bit against the reference; fixed columns pin the truncation, the saturation at
// both ends and the NaN of a zero column with epsilon 0.
TEST_F(NormalizationTest, ColumnNormToQ10) {
  struct Case {
    const char* name;
    int32_t channels;
    int32_t length;
    float epsilon;
    std::vector<float> x;           // random when empty
    std::vector<int16_t> expected;  // from the reference alone when empty
  };
  // 1200 channels with a single 1 (or -1) normalize it to sqrt(1199) = 34.6, beyond the
  // range, and the zeros to -1/sqrt(1199) = -0.0289 (or 0.0289), 29.57 in q10 units.
  std::vector<float> outliers(1200 * 3, 0.0f);
  outliers[7 * 3 + 0] = 1.0f;
  outliers[7 * 3 + 1] = -1.0f;
  const Case cases[] = {
      {"(1, 3)", 2, 1, 0.0f, {1.0f, 3.0f}, {-1024, 1024}},
      {"zeros, epsilon > 0", 3, 2, 1e-5f, std::vector<float>(6, 0.0f), std::vector<int16_t>(6, 0)},
      {"one channel", 1, 3, 1e-5f, {}, {}},
      {"random, partial block", 5, 300, 1e-5f, {}, {}},
      {"random, many channels", 37, 70, 1e-3f, {}, {}},
      {"outliers and a zero column", 1200, 3, 0.0f, outliers, {}},
  };
  uint32_t seed = 239;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t count = static_cast<size_t>(c.channels) * c.length;
    const std::vector<float> x = c.x.empty() ? uniform_floats(count, -4.0f, 4.0f, ++seed) : c.x;
    zk_ocu_buffer* out = output(count * sizeof(int16_t));
    zk_ocu_op_norm_non_affine_args_t args{out, operand(x), c.epsilon, c.channels, c.length};
    ASSERT_EQ(vorel239(device_, nullptr, &args), ZK_STATUS_OK);
    EXPECT_TRUE(error_log().empty());
    const std::vector<int16_t> got = result<int16_t>(out, 0, count);
    EXPECT_EQ(got, column_norm_reference(x, c.channels, c.length, c.epsilon));
    if (!c.expected.empty()) EXPECT_EQ(got, c.expected);
    if (c.channels == 1200) {
      EXPECT_EQ(got[7 * 3 + 0], 32767);
      EXPECT_EQ(got[7 * 3 + 1], -32768);
      EXPECT_EQ(got[0], -29);  // truncated, not rounded
      EXPECT_EQ(got[1], 29);
      EXPECT_EQ(got[2], 0);  // 0 / 0
    }
  }
}

// Status and log of every operator for shapes it rejects (3, nothing logged or launched),
// empty grids and failed launches (7 with 0x33C, consumed), and zero extents that succeed
// without writing.
TEST_F(NormalizationTest, ShapesAndFailures) {
  struct Case {
    const char* name;
    int32_t extents[3];
    const char* fault;
    zk_status_t status;
  };
  using Run = std::function<zk_status_t(const int32_t*, zk_ocu_buffer*)>;
  struct Operator {
    const char* name;
    Run run;
    std::vector<Case> cases;
  };
  constexpr zk_status_t kOk = ZK_STATUS_OK;
  constexpr zk_status_t kBad = ZK_STATUS_BAD_ARGUMENT;
  constexpr zk_status_t kFailed = ZK_STATUS_DEVICE_FAILURE;
  zk_ocu_buffer* in = operand(std::vector<float>(8, 1.0f));
  zk_ocu_buffer* weight = operand(std::vector<float>(4, 1.0f));
  zk_ocu_buffer* bias = operand(std::vector<float>(4, 0.0f));
  // (num_rows, dim) of the row operators, over a valid 2 x 4.
  const std::vector<Case> row_cases = {
      {"valid", {2, 4}, nullptr, kOk},
      {"no columns", {2, 0}, nullptr, kOk},
      {"negative rows", {-1, 4}, nullptr, kBad},
      {"negative dim", {2, -4}, nullptr, kBad},
      {"beyond 32-bit indices", {65536, 32768}, nullptr, kBad},
      {"no rows", {0, 4}, nullptr, kFailed},
      {"failed launch", {2, 4}, "cudaLaunchKernel", kFailed},
  };
  const Operator operators[] = {
      {"vorel224",
       [&](const int32_t* e, zk_ocu_buffer* out) {
         zk_ocu_op_layer_norm_args_t args{out, in, weight, bias, 1e-5f, e[0], e[1], 0, 0, 0, 0};
         return vorel224(device_, nullptr, &args);
       },
       row_cases},
      {"vorel261",
       [&](const int32_t* e, zk_ocu_buffer* out) {
         zk_ocu_op_layer_norm_non_affine_args_t args{out, in, 1e-5f, e[0], e[1], 0, 0};
         return vorel261(device_, nullptr, &args);
       },
       row_cases},
      {"vorel251",
       [&](const int32_t* e, zk_ocu_buffer* out) {
         zk_ocu_op_norm_args_t args{out, in, weight, 1e-5f, e[0], e[1], 0, 0, 0};
         return vorel251(device_, nullptr, &args);
       },
       row_cases},
      {"vorel40",  // (batch_size, channels, length)
       [&](const int32_t* e, zk_ocu_buffer* out) {
         zk_ocu_op_layer_norm_batch_args_t args{out, in, weight, bias, 1e-5f, e[0], e[1], e[2]};
         return vorel40(device_, nullptr, &args);
       },
       {
           {"valid", {2, 2, 2}, nullptr, kOk},
           {"no channels", {2, 0, 2}, nullptr, kOk},
           {"no positions", {2, 2, 0}, nullptr, kOk},
           {"negative batch", {-1, 2, 2}, nullptr, kBad},
           {"negative channels", {2, -2, 2}, nullptr, kBad},
           {"negative length", {2, 2, -2}, nullptr, kBad},
           {"beyond 32-bit indices", {2, 32768, 32768}, nullptr, kBad},
           {"no batch", {0, 2, 2}, nullptr, kFailed},
           {"failed launch", {2, 2, 2}, "cudaLaunchKernel", kFailed},
       }},
      {"vorel239",  // (channels, length)
       [&](const int32_t* e, zk_ocu_buffer* out) {
         zk_ocu_op_norm_non_affine_args_t args{out, in, 1e-5f, e[0], e[1]};
         return vorel239(device_, nullptr, &args);
       },
       {
           {"valid", {2, 4}, nullptr, kOk},
           {"no channels", {0, 4}, nullptr, kOk},
           {"negative channels", {-2, 4}, nullptr, kBad},
           {"negative length", {2, -1}, nullptr, kBad},
           {"beyond 32-bit indices", {65536, 32768}, nullptr, kBad},
           {"no columns", {2, 0}, nullptr, kFailed},
           {"failed launch", {2, 4}, "cudaLaunchKernel", kFailed},
       }},
  };
  constexpr size_t kOutputBytes = 64;
  const std::vector<std::string> kernel_failed{log_line(0x33C, zk_test::kKernelFailed)};
  for (const Operator& op : operators) {
    SCOPED_TRACE(op.name);
    for (const Case& c : op.cases) {
      SCOPED_TRACE(c.name);
      if (c.fault != nullptr && !zk_test::on_emulator()) continue;
      zk_ocu_error_log_clear();
      zk_ocu_buffer* out = output(kOutputBytes);
      const int64_t launches = zk_emu_call_count("cudaLaunchKernel");
      if (c.fault != nullptr) zk_emu_inject_fault(c.fault, 0, 1, zk_test::kErrorInvalidValue);
      EXPECT_EQ(op.run(c.extents, out), c.status);
      if (c.status == kBad) {
        EXPECT_EQ(zk_emu_call_count("cudaLaunchKernel"), launches) << "launched";
      }
      EXPECT_EQ(error_log(), c.status == kFailed ? kernel_failed : std::vector<std::string>{});
      if (std::string(c.name) == "valid") {
        EXPECT_NE(result<uint8_t>(out, 0, kOutputBytes)[0], zk_test::kSentinelByte);
        continue;
      }
      expect_untouched(out, 0, kOutputBytes);
      if (c.fault == nullptr) continue;
      zk_ocu_error_log_clear();
      EXPECT_EQ(op.run(c.extents, out), ZK_STATUS_OK) << "the failure was consumed";
      EXPECT_TRUE(error_log().empty());
    }
  }
}

}  // namespace
