// Rotary position embeddings: the table-driven encoding of the attention family (both pair
// layouts), the rotation by position angles, the multimodal cosine/sine table and the
// two-dimensional rotation of image patch tokens. The table-driven encoding has fixed
// arithmetic and is compared bit for bit. The others go through expf, powf, cosf and sinf,
// whose last bits differ between the GPU's math library and the host's: they are held to
// float64 references within bounds built from the error of each step (below).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "test_support.h"

namespace {

using zk_test::error_log;
using zk_test::float_bits;

constexpr double kUnitRoundoff = 0x1p-24;

// Values on a grid of 1/64 in [-4, 4): exact in float.
std::vector<float> grid_values(size_t count, uint32_t seed) {
  std::mt19937 generator(seed);
  std::uniform_int_distribution<int32_t> step(-256, 255);
  std::vector<float> values(count);
  for (float& v : values) v = static_cast<float>(step(generator)) / 64.0f;
  return values;
}

// The float64 rotation of (x_lo, x_hi) by `angle`.
void rotate(double angle, double x_lo, double x_hi, double* lo, double* hi) {
  *lo = std::cos(angle) * x_lo - std::sin(angle) * x_hi;
  *hi = std::sin(angle) * x_lo + std::cos(angle) * x_hi;
}

// Bound on a rotated element when the float angle carries a relative error of
// angle_error_ulps units of roundoff: that error times |angle|, plus 2 ulps of each of
// cosine and sine and the roundings of the rotation itself, times |x_lo| + |x_hi|;
// doubled for safety.
double rotation_bound(double angle, double angle_error_ulps, double x_lo, double x_hi) {
  const double angle_error = std::fabs(angle) * angle_error_ulps * kUnitRoundoff;
  return 2.0 * (angle_error + 6.0 * kUnitRoundoff) * (std::fabs(x_lo) + std::fabs(x_hi)) + 1e-30;
}

class RotaryTest : public zk_test::DeviceTest {
 protected:
  // Checks `got` against `expected` within `bounds`, reporting the first few misses.
  static void expect_near(const std::vector<float>& got, const std::vector<double>& expected,
                          const std::vector<double>& bounds) {
    ASSERT_EQ(got.size(), expected.size());
    int32_t failures = 0;
    for (size_t e = 0; e < got.size() && failures < 5; ++e) {
      if (!(std::fabs(got[e] - expected[e]) <= bounds[e])) {
        ++failures;
        ADD_FAILURE() << "element " << e << ": " << got[e] << " against " << expected[e]
                      << " (bound " << bounds[e] << ")";
      }
    }
  }
};

// ---- Table-driven encoding (attention family) -------------------------------------------

struct EncodeShape {
  int32_t batch;
  int32_t sequence;
  int32_t heads;
  int32_t head_dim;
  int32_t table_stride;
  int32_t position;
  int32_t interleaved;
};

// Float rotation of a pair by a table entry: products rounded, then the difference for the
// first element; the second as one fused multiply-add onto the rounded x1 * c.
std::vector<float> encode_reference(const EncodeShape& s, std::vector<float> data,
                                    const std::vector<float>& table) {
  const int32_t half = s.head_dim / 2;
  for (int32_t a = 0; a < s.batch; ++a) {
    for (int32_t b = 0; b < s.sequence; ++b) {
      for (int32_t n = 0; n < s.heads; ++n) {
        float* head = &data[((static_cast<size_t>(a) * s.sequence + b) * s.heads + n) * s.head_dim];
        const float* row = &table[static_cast<size_t>(b + s.position) * s.table_stride];
        for (int32_t j = 0; j < half; ++j) {
          float& x0 = s.interleaved != 0 ? head[2 * j] : head[j];
          float& x1 = s.interleaved != 0 ? head[2 * j + 1] : head[j + half];
          const float c = row[2 * j];
          const float sn = row[2 * j + 1];
          const float first = x0 * c - x1 * sn;
          const float second = std::fma(x0, sn, x1 * c);
          x0 = first;
          x1 = second;
        }
      }
    }
  }
  return data;
}

class RotaryEncodeTest : public RotaryTest {
 protected:
  zk_status_t encode(zk_ocu_buffer* data, zk_ocu_buffer* table, const EncodeShape& s) {
    zk_ocu_op_attention_encode_args_t args{data,           table,      s.batch,
                                           s.sequence,     s.heads,    s.head_dim,
                                           s.table_stride, s.position, s.interleaved};
    return vorel73(device_, nullptr, &args);
  }
};

// Both layouts; head_dim 64 (32 pairs), an odd head_dim (the last element stays), more
// pairs than threads, table rows wider than the pairs, a position offset into the table.
TEST_F(RotaryEncodeTest, AgainstReference) {
  const EncodeShape shapes[] = {
      {2, 3, 3, 64, 64, 0, 1}, {2, 3, 3, 64, 70, 5, 0},   {1, 4, 2, 7, 8, 2, 1},
      {1, 4, 2, 7, 8, 2, 0},   {1, 2, 1, 600, 600, 1, 0}, {3, 1, 5, 2, 2, 9, 1},
  };
  uint32_t seed = 5;
  for (const EncodeShape& s : shapes) {
    SCOPED_TRACE(testing::Message() << s.batch << "x" << s.sequence << "x" << s.heads << "x"
                                    << s.head_dim << " stride " << s.table_stride << " position "
                                    << s.position << " interleaved " << s.interleaved);
    const std::vector<float> data =
        grid_values(static_cast<size_t>(s.batch) * s.sequence * s.heads * s.head_dim, seed++);
    const std::vector<float> table =
        grid_values(static_cast<size_t>(s.position + s.sequence) * s.table_stride, seed++);
    zk_ocu_buffer* buffer = operand(data);
    ASSERT_EQ(encode(buffer, operand(table), s), ZK_STATUS_OK);
    EXPECT_TRUE(error_log().empty());
    const std::vector<float> got = result<float>(buffer, 0, data.size());
    const std::vector<float> expected = encode_reference(s, data, table);
    for (size_t e = 0; e < got.size(); ++e) {
      ASSERT_EQ(float_bits(got[e]), float_bits(expected[e])) << "element " << e;
    }
  }
}

// Negative extents, a negative table row and indices past 32 bits are rejected without a
// record; an empty batch makes an empty grid, which the launch check reports.
TEST_F(RotaryEncodeTest, Rejections) {
  const std::vector<float> values = grid_values(8, 1);
  zk_ocu_buffer* data = operand(values);
  zk_ocu_buffer* table = operand(grid_values(16, 2));
  const EncodeShape rejected[] = {
      {-1, 1, 1, 8, 8, 0, 1},      {1, -1, 1, 8, 8, 0, 1}, {1, 1, -1, 8, 8, 0, 1},
      {1, 1, 1, -8, 8, 0, 1},      {1, 1, 1, 8, -8, 0, 1}, {1, 1, 1, 8, 8, -1, 0},
      {1, 1, 1, 8, 1 << 28, 8, 1},
  };
  for (const EncodeShape& s : rejected) {
    EXPECT_EQ(encode(data, table, s), ZK_STATUS_BAD_ARGUMENT);
    EXPECT_TRUE(error_log().empty());
  }
  zk_test::expect_kernel_failure(
      [&] {
        return encode(data, table, {0, 1, 1, 8, 8, 0, 1});
      },
      "empty batch");
  EXPECT_EQ(result<float>(data, 0, values.size()), values);
  zk_test::expect_failed_launch_consumed([&] {
    return encode(data, table, {1, 1, 1, 8, 8, 0, 1});
  });
}

// ---- Rotation by position angles ----------------------------------------------------------

struct RopeShape {
  int32_t batch;
  int32_t sequence;
  int32_t heads;
  int32_t head_dim;
  int32_t position_offset;
  float log_freq_step;
};

class RopeTest : public RotaryTest {
 protected:
  zk_status_t rope(zk_ocu_buffer* out, zk_ocu_buffer* in, const RopeShape& s) {
    zk_ocu_op_rope_args_t args{out,     in,         s.batch,           s.sequence,
                               s.heads, s.head_dim, s.position_offset, s.log_freq_step};
    return vorel311(device_, nullptr, &args);
  }
};

// Pair i turns by exp(i step) (q + offset). The float angle's relative error: the product
// i * step (its rounding scaled by |i step| through the exponential), expf's 2 ulps and the
// product with the position.
TEST_F(RopeTest, AgainstReference) {
  const RopeShape shapes[] = {
      {2, 3, 4, 16, 0, -0.5756463f},  // theta 10000 over 16 pairs
      {1, 5, 3, 8, 37, -1.1512926f},
      {1, 2, 300, 4, -3, -0.25f},  // more heads than the 256 threads
      {2, 2, 2, 9, 1000, -0.75f},  // odd head_dim: the last element stays
  };
  uint32_t seed = 11;
  for (const RopeShape& s : shapes) {
    SCOPED_TRACE(testing::Message() << s.batch << "x" << s.sequence << "x" << s.heads << "x"
                                    << s.head_dim << " offset " << s.position_offset);
    const std::vector<float> input =
        grid_values(static_cast<size_t>(s.batch) * s.sequence * s.heads * s.head_dim, seed++);
    std::vector<double> expected(input.begin(), input.end());
    std::vector<double> bounds(input.size(), 0.0);
    const int32_t half = s.head_dim / 2;
    for (int32_t b = 0; b < s.batch; ++b) {
      for (int32_t q = 0; q < s.sequence; ++q) {
        for (int32_t h = 0; h < s.heads; ++h) {
          for (int32_t i = 0; i < half; ++i) {
            const size_t lo =
                ((static_cast<size_t>(b) * s.sequence + q) * s.heads + h) * s.head_dim + i;
            const double exponent = static_cast<double>(i) * s.log_freq_step;
            const double angle = std::exp(exponent) * (q + s.position_offset);
            rotate(angle, input[lo], input[lo + half], &expected[lo], &expected[lo + half]);
            bounds[lo] = bounds[lo + half] =
                rotation_bound(angle, std::fabs(exponent) + 4.0, input[lo], input[lo + half]);
          }
        }
      }
    }
    zk_ocu_buffer* in = operand(input);
    zk_ocu_buffer* out = output(input.size() * sizeof(float));
    ASSERT_EQ(rope(out, in, s), ZK_STATUS_OK);
    const std::vector<float> got = result<float>(out, 0, input.size());
    // Out of place leaves the input; the last element of an odd head is not written.
    EXPECT_EQ(result<float>(in, 0, input.size()), input);
    if (s.head_dim % 2 == 1) {
      for (size_t e = s.head_dim - 1; e < got.size(); e += s.head_dim) {
        EXPECT_EQ(float_bits(got[e]), float_bits(zk_test::sentinel_float()));
        expected[e] = got[e];
      }
    }
    expect_near(got, expected, bounds);
    // In place gives the same bits.
    ASSERT_EQ(rope(in, in, s), ZK_STATUS_OK);
    const std::vector<float> in_place = result<float>(in, 0, input.size());
    for (size_t e = 0; e < got.size(); ++e) {
      if (s.head_dim % 2 == 1 && e % s.head_dim == static_cast<size_t>(s.head_dim - 1)) continue;
      ASSERT_EQ(float_bits(in_place[e]), float_bits(got[e])) << "element " << e;
    }
  }
}

// Negative extents and positions past 32 bits are rejected without a record; a grid the
// platform cannot launch (an empty batch, a single element per head, more than 65535
// positions) is reported by the launch check, and nothing is written.
TEST_F(RopeTest, Rejections) {
  zk_ocu_buffer* out = output(16 * sizeof(float));
  zk_ocu_buffer* in = operand(grid_values(16, 3));
  const RopeShape rejected[] = {
      {-1, 1, 1, 16, 0, 0.0f}, {1, -1, 1, 16, 0, 0.0f},       {1, 1, -1, 16, 0, 0.0f},
      {1, 1, 1, -16, 0, 0.0f}, {1, 2, 1, 8, INT32_MAX, 0.0f},
  };
  for (const RopeShape& s : rejected) {
    EXPECT_EQ(rope(out, in, s), ZK_STATUS_BAD_ARGUMENT);
    EXPECT_TRUE(error_log().empty());
  }
  const RopeShape unlaunchable[] = {
      {0, 1, 1, 16, 0, 0.0f}, {1, 1, 16, 1, 0, 0.0f}, {1, 65536, 1, 2, 0, 0.0f}};
  for (const RopeShape& s : unlaunchable) {
    zk_test::expect_kernel_failure([&] { return rope(out, in, s); }, "unlaunchable grid");
  }
  expect_untouched(out, 0, 16 * sizeof(float));
  zk_test::expect_failed_launch_consumed([&] { return rope(out, in, {1, 1, 1, 16, 0, 0.0f}); });
}

// ---- Multimodal cosine/sine table ---------------------------------------------------------

struct TableShape {
  int32_t tokens;
  int32_t dim;
  int32_t axis1_limit;
  int32_t axis2_limit;
  float theta;
};

class MropeTableTest : public RotaryTest {
 protected:
  static constexpr int32_t kOffset = 24;

  zk_status_t table(zk_ocu_buffer* out, zk_ocu_buffer* positions, const TableShape& s,
                    int32_t offset = kOffset) {
    zk_ocu_op_interleaved_mrope_compute_args_t args{
        out, positions, s.axis1_limit, s.axis2_limit, s.theta, s.tokens, s.dim, offset};
    return vorel125(device_, nullptr, &args);
  }
};

// Pair i takes component i mod 3, or component 0 past its axis limit; cosines at even,
// sines at odd offsets of rows dim floats long. The angle's relative error: 2i / dim
// (scaled by ln theta through the power), powf's 2 ulps and the quotient.
TEST_F(MropeTableTest, AgainstReference) {
  const TableShape shapes[] = {
      {5, 32, 10, 13, 10000.0f},    // past both limits
      {3, 24, 0, 0, 500.0f},        // every pair on component 0
      {2, 33, 100, 100, 10000.0f},  // odd dim: the last float of a row is not written
      {2, 600, 200, 250, 1e6f},     // more pairs than threads
  };
  std::mt19937 generator(17);
  std::uniform_int_distribution<int32_t> position(-40, 4000);
  for (const TableShape& s : shapes) {
    SCOPED_TRACE(testing::Message() << s.tokens << " tokens of " << s.dim);
    std::vector<int32_t> positions(static_cast<size_t>(s.tokens) * 3);
    for (int32_t& p : positions) p = position(generator);
    const size_t count = static_cast<size_t>(s.tokens) * s.dim;
    zk_ocu_buffer* out = output(count * sizeof(float), kOffset);
    ASSERT_EQ(table(out, operand(positions), s), ZK_STATUS_OK);
    const std::vector<float> got = result<float>(out, kOffset, count);
    std::vector<double> expected(count);
    std::vector<double> bounds(count);
    for (int32_t n = 0; n < s.tokens; ++n) {
      for (int32_t i = 0; i < s.dim / 2; ++i) {
        const int32_t axis = i % 3;
        const bool own = (axis == 1 && i < s.axis1_limit) || (axis == 2 && i < s.axis2_limit);
        const double p = positions[n * 3 + (own ? axis : 0)];
        const double angle = p / std::pow(static_cast<double>(s.theta), 2.0 * i / s.dim);
        const size_t e = static_cast<size_t>(n) * s.dim + 2 * i;
        expected[e] = std::cos(angle);
        expected[e + 1] = std::sin(angle);
        const double bound =
            2.0 * (std::fabs(angle) * (std::log(s.theta) + 6.0) + 2.0) * kUnitRoundoff;
        bounds[e] = bounds[e + 1] = bound;
      }
      if (s.dim % 2 == 1) {
        const size_t last = static_cast<size_t>(n + 1) * s.dim - 1;
        EXPECT_EQ(float_bits(got[last]), float_bits(zk_test::sentinel_float()));
        expected[last] = got[last];
      }
    }
    expect_near(got, expected, bounds);
  }
}

TEST_F(MropeTableTest, Rejections) {
  zk_ocu_buffer* out = output(64, kOffset);
  zk_ocu_buffer* positions = operand(std::vector<int32_t>(6, 1));
  for (const TableShape& s : {TableShape{-1, 8, 0, 0, 1e4f}, TableShape{2, -8, 0, 0, 1e4f},
                              TableShape{1 << 30, 8, 0, 0, 1e4f}}) {
    EXPECT_EQ(table(out, positions, s), ZK_STATUS_BAD_ARGUMENT);
    EXPECT_TRUE(error_log().empty());
  }
  zk_test::expect_kernel_failure(
      [&] {
        return table(out, positions, {0, 8, 0, 0, 1e4f});
      },
      "no tokens");
  expect_untouched(out, kOffset, 64);
  zk_test::expect_failed_launch_consumed([&] { return table(out, positions, {2, 8, 0, 0, 1e4f}); });
}

// ---- Two-dimensional rotation of image patch tokens -----------------------------------------

struct VisionShape {
  int32_t tokens;
  int32_t heads;
  int32_t head_dim;
  float theta;
  int32_t merge_size;
  int32_t merged_height;
  int32_t merged_width;
};

class VisionRopeTest : public RotaryTest {
 protected:
  zk_status_t rope(zk_ocu_buffer* out, zk_ocu_buffer* in, const VisionShape& s) {
    zk_ocu_op_vision_rope_args_t args{out,           in,      s.tokens,     s.heads,
                                      s.head_dim,    s.theta, s.merge_size, s.merged_height,
                                      s.merged_width};
    return vorel15(device_, nullptr, &args);
  }
};

// The (row, column) of every token, listed by walking the image window by window: windows
// row-major over the window grid, tokens row-major inside each window, repeating.
std::vector<std::pair<int32_t, int32_t>> token_coordinates(const VisionShape& s) {
  std::vector<std::pair<int32_t, int32_t>> coordinates;
  while (static_cast<int32_t>(coordinates.size()) < s.tokens) {
    for (int32_t wr = 0; wr < s.merged_height; ++wr) {
      for (int32_t wc = 0; wc < s.merged_width; ++wc) {
        for (int32_t r = 0; r < s.merge_size; ++r) {
          for (int32_t c = 0; c < s.merge_size; ++c) {
            coordinates.emplace_back(wr * s.merge_size + r, wc * s.merge_size + c);
          }
        }
      }
    }
  }
  coordinates.resize(s.tokens);
  return coordinates;
}

// Pairs below head_dim / 4 turn with the row, the others with the column, at inverse
// frequency 1 / theta^(2j / half). The angle's relative error: 2j / half (scaled by
// ln theta), powf's 2 ulps, the reciprocal and the product.
TEST_F(VisionRopeTest, AgainstReference) {
  const VisionShape shapes[] = {
      {20, 3, 16, 10000.0f, 2, 2, 2},  // token 16 starts the pattern again
      {30, 2, 10, 100.0f, 3, 1, 2},    // odd quarter split, 18-token pattern
      {7, 1, 9, 10000.0f, 1, 3, 2},    // odd head_dim: the last element stays
  };
  // The window walk of the first shape as listed for the format.
  const auto walk = token_coordinates(shapes[0]);
  using Coordinates = std::vector<std::pair<int32_t, int32_t>>;
  const Coordinates window_right = {{0, 2}, {0, 3}, {1, 2}, {1, 3}};
  EXPECT_EQ(Coordinates(walk.begin() + 4, walk.begin() + 8), window_right);
  EXPECT_EQ(walk[16], std::make_pair(0, 0));
  uint32_t seed = 23;
  for (const VisionShape& s : shapes) {
    SCOPED_TRACE(testing::Message() << s.tokens << " tokens, merge " << s.merge_size);
    const std::vector<float> input =
        grid_values(static_cast<size_t>(s.tokens) * s.heads * s.head_dim, seed++);
    const auto coordinates = token_coordinates(s);
    std::vector<double> expected(input.begin(), input.end());
    std::vector<double> bounds(input.size(), 0.0);
    const int32_t half = s.head_dim / 2;
    const int32_t quarter = s.head_dim / 4;
    for (int32_t n = 0; n < s.tokens; ++n) {
      for (int32_t h = 0; h < s.heads; ++h) {
        for (int32_t t = 0; t < half; ++t) {
          const bool by_row = t < quarter;
          const int32_t j = by_row ? t : t - quarter;
          const double coordinate = by_row ? coordinates[n].first : coordinates[n].second;
          const double angle = coordinate / std::pow(static_cast<double>(s.theta), 2.0 * j / half);
          const size_t lo = (static_cast<size_t>(n) * s.heads + h) * s.head_dim + t;
          rotate(angle, input[lo], input[lo + half], &expected[lo], &expected[lo + half]);
          bounds[lo] = bounds[lo + half] =
              rotation_bound(angle, std::log(s.theta) + 7.0, input[lo], input[lo + half]);
        }
      }
    }
    // In place.
    zk_ocu_buffer* data = operand(input);
    ASSERT_EQ(rope(data, data, s), ZK_STATUS_OK);
    EXPECT_TRUE(error_log().empty());
    expect_near(result<float>(data, 0, input.size()), expected, bounds);
  }
}

// The token pattern divides by the window side and counts: each below 1 is rejected without
// a record, as are negative extents and patterns or tensors past 32-bit indices.
TEST_F(VisionRopeTest, Rejections) {
  zk_ocu_buffer* out = output(32 * sizeof(float));
  zk_ocu_buffer* in = operand(grid_values(32, 4));
  const VisionShape rejected[] = {
      {4, 1, 8, 1e4f, 0, 2, 2},       {4, 1, 8, 1e4f, 2, 0, 2},
      {4, 1, 8, 1e4f, 2, 2, 0},       {4, 1, 8, 1e4f, -2, 2, 2},
      {4, 1, 8, 1e4f, 2, -1, 2},      {-4, 1, 8, 1e4f, 2, 2, 2},
      {4, -1, 8, 1e4f, 2, 2, 2},      {4, 1, -8, 1e4f, 2, 2, 2},
      {4, 1, 8, 1e4f, 1 << 16, 1, 1}, {4, 1, 8, 1e4f, 2, 1 << 30, 1},
      {1 << 30, 1, 8, 1e4f, 2, 2, 2},
  };
  for (const VisionShape& s : rejected) {
    EXPECT_EQ(rope(out, in, s), ZK_STATUS_BAD_ARGUMENT);
    EXPECT_TRUE(error_log().empty());
  }
  zk_test::expect_kernel_failure(
      [&] {
        return rope(out, in, {0, 1, 8, 1e4f, 2, 2, 2});
      },
      "no tokens");
  expect_untouched(out, 0, 32 * sizeof(float));
  zk_test::expect_failed_launch_consumed([&] { return rope(out, in, {4, 1, 8, 1e4f, 2, 2, 2}); });
}

}  // namespace
