// Position tables and lookups: the encoding table, relative-position rows, the token
// embedding and the byte-row gather. Gathers and the embedding's fused multiply-add are
// compared bit for bit; the encoding table goes through a fast power and the accurate sine
// and cosine, whose last bits are the math library's, so it is held to an error bound
// against a double-precision reference.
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
using zk_test::uniform_floats;

// Row r of a table of `dim` floats holds r * 1000 + c in column c, so that a wrong row or
// column shows in the value.
std::vector<float> labelled_rows(int32_t rows, int32_t dim) {
  std::vector<float> table(static_cast<size_t>(rows) * dim);
  for (int32_t r = 0; r < rows; ++r) {
    for (int32_t c = 0; c < dim; ++c) table[static_cast<size_t>(r) * dim + c] = r * 1000.0f + c;
  }
  return table;
}

class PositionsTest : public zk_test::DeviceTest {};

// Row n, pair i: amplitude * (cos, sin) of n / (f_i * theta^(2i / dim)). The power is the
// fast one: its base-2 logarithm and exponential are each within about 2^-22 relative, so
// theta^e is within 2^-21 * (1 + e * log2(theta)) relative; the product with f_i and the
// quotient add two roundings. An angle a is then off by |a| times that, and the sine and
// cosine (2 ulps) and the amplitude's product by at most 2^-22 of the amplitude. Row 0 has
// angle 0 exactly: (amplitude, 0 signed as the amplitude) bit for bit. An odd dim leaves the last
// column alone.
TEST_F(PositionsTest, EncodingTable) {
  struct Case {
    int32_t num_positions;
    int32_t dim;
    float theta;
    float amplitude;
    bool unit_factors;
  };
  const Case cases[] = {
      {5, 8, 10000.0f, 1.0f, true},     {7, 6, 500000.0f, 0.75f, false},
      {3, 9, 10000.0f, 1.0f, true},      // odd: column 8 unwritten
      {4, 600, 10000.0f, 2.0f, false},   // 300 pairs: more than the 256 threads
      {70000, 2, 100.0f, -1.5f, false},  // positions beyond the 65535 blocks
      {0, 8, 10000.0f, 1.0f, true},     {2, 0, 10000.0f, 1.0f, true},
  };
  constexpr int32_t kOutputOffset = 8;
  constexpr int32_t kFactorOffset = 12;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.num_positions << " x " << c.dim << ", theta " << c.theta);
    zk_ocu_error_log_clear();
    const int32_t pairs = c.dim / 2;
    std::vector<float> factors(static_cast<size_t>(pairs), 1.0f);
    if (!c.unit_factors) factors = uniform_floats(factors.size(), 0.5f, 4.0f, 226);
    zk_ocu_buffer* freq = operand(factors, kFactorOffset);
    const size_t count = static_cast<size_t>(c.num_positions) * c.dim;
    zk_ocu_buffer* out = output(count * sizeof(float), kOutputOffset);
    zk_ocu_op_precompute_encoding_args_t args{
        out, freq, c.theta, c.amplitude, c.num_positions, c.dim, kOutputOffset, kFactorOffset};
    const zk_status_t status = vorel226(device_, nullptr, &args);
    if (c.num_positions == 0) {  // an empty grid
      EXPECT_EQ(status, ZK_STATUS_DEVICE_FAILURE);
      EXPECT_EQ(error_log(), std::vector<std::string>{log_line(0x33C, zk_test::kKernelFailed)});
      continue;
    }
    ASSERT_EQ(status, ZK_STATUS_OK);
    const std::vector<float> got = result<float>(out, kOutputOffset, count);
    const double log2_theta = std::log2(static_cast<double>(c.theta));
    for (int32_t n = 0; n < c.num_positions; ++n) {
      const float* row = got.data() + static_cast<size_t>(n) * c.dim;
      for (int32_t i = 0; i < pairs; ++i) {
        const double exponent = 2.0 * i / c.dim;
        const double angle = n / (factors[i] * std::pow(static_cast<double>(c.theta), exponent));
        const double relative = 0x1p-21 * (1.0 + exponent * log2_theta) + 0x1p-23;
        const double tolerance = std::fabs(c.amplitude) * (std::fabs(angle) * relative + 0x1p-22);
        ASSERT_NEAR(row[2 * i], c.amplitude * std::cos(angle), tolerance) << n << ", " << i;
        ASSERT_NEAR(row[2 * i + 1], c.amplitude * std::sin(angle), tolerance) << n << ", " << i;
        if (n == 0) {
          ASSERT_EQ(float_bits(row[2 * i]), float_bits(c.amplitude));
          ASSERT_EQ(float_bits(row[2 * i + 1]), float_bits(0.0f * c.amplitude));
        }
      }
      if (c.dim % 2 == 1) {
        ASSERT_EQ(float_bits(row[c.dim - 1]), float_bits(zk_test::sentinel_float())) << n;
      }
    }
    EXPECT_TRUE(error_log().empty());
  }
}

// The selected row follows the integer ratios of the two lengths, clamped into the table;
// the rows of the worked cases are spelled out.
TEST_F(PositionsTest, RelativePositionRows) {
  struct Case {
    const char* name;
    int32_t query_length;
    int32_t key_length;
    int32_t dim;
    int32_t table_length;
    std::vector<int32_t> rows;  // expected rows, [q][k], where given
  };
  const Case cases[] = {
      {"Q = K uses 2K - 1 rows", 3, 3, 4, 5, {2, 1, 0, 3, 2, 1, 4, 3, 2}},
      {"Q = 2K, clamped at the top", 4, 2, 3, 5, {2, 0, 3, 1, 4, 2, 4, 3}},
      {"Q / K truncates", 3, 2, 2, 9, {1, 0, 2, 1, 3, 2}},
      {"K = 2Q", 2, 4, 2, 9, {3, 2, 1, 0, 5, 4, 3, 2}},
      {"one-row table", 3, 4, 5, 1, {}},
      {"rows beyond the threads", 2, 3, 300, 5, {}},
      {"no columns", 2, 3, 0, 5, {}},
      {"queries beyond the grid", 65537, 1, 1, 65537, {}},
      {"keys beyond the grid", 1, 65537, 1, 65537, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zk_ocu_error_log_clear();
    const std::vector<float> table = labelled_rows(c.table_length, c.dim);
    zk_ocu_buffer* in = operand(table);
    const size_t pairs = static_cast<size_t>(c.query_length) * c.key_length;
    zk_ocu_buffer* out = output(pairs * c.dim * sizeof(float));
    zk_ocu_op_rel_pos_lookup_args_t args{out,          in,    c.query_length,
                                         c.key_length, c.dim, c.table_length};
    ASSERT_EQ(vorel206(device_, nullptr, &args), ZK_STATUS_OK);
    const std::vector<float> got = result<float>(out, 0, pairs * c.dim);
    const int32_t query_ratio = std::max(c.query_length / c.key_length, 1);
    const int32_t key_ratio = std::max(c.key_length / c.query_length, 1);
    for (int32_t q = 0; q < c.query_length; ++q) {
      for (int32_t k = 0; k < c.key_length; ++k) {
        const size_t pair = static_cast<size_t>(q) * c.key_length + k;
        int64_t r = int64_t{q} * key_ratio - int64_t{k} * query_ratio +
                    int64_t{c.key_length - 1} * query_ratio;
        r = std::min<int64_t>(std::max<int64_t>(r, 0), c.table_length - 1);
        if (!c.rows.empty()) ASSERT_EQ(r, c.rows[pair]) << "reference, pair " << pair;
        for (int32_t e = 0; e < c.dim; ++e) {
          ASSERT_EQ(float_bits(got[pair * c.dim + e]), float_bits(table[r * c.dim + e]))
              << "q " << q << ", k " << k << ", column " << e;
        }
      }
    }
    EXPECT_TRUE(error_log().empty());
  }
}

// Each output row is fma(table[id], scale, position_table[s + position_offset]); ids may
// repeat, and a long row spans several passes of the 256 threads.
TEST_F(PositionsTest, Embedding) {
  struct Case {
    int32_t batch_size;
    int32_t seq_len;
    int32_t dim;
    float scale;
    int32_t position_offset;
  };
  const Case cases[] = {
      {2, 3, 5, 1.5f, 2},
      {1, 4, 300, -0.3f, 0},
      {3, 1, 1, 8.0f, 5},
      {2, 2, 513, 0.1f, 1},
  };
  constexpr int32_t kVocabulary = 7;
  constexpr int32_t kPositions = 12;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.batch_size << " x " << c.seq_len << " x " << c.dim);
    zk_ocu_error_log_clear();
    const size_t tokens = static_cast<size_t>(c.batch_size) * c.seq_len;
    std::vector<int32_t> ids(tokens);
    for (size_t t = 0; t < tokens; ++t) ids[t] = static_cast<int32_t>((t * 5 + 3) % kVocabulary);
    const std::vector<float> table = uniform_floats(kVocabulary * c.dim, -2.0f, 2.0f, 220);
    const std::vector<float> positions = uniform_floats(kPositions * c.dim, -1.0f, 1.0f, 221);
    zk_ocu_buffer* out = output(tokens * c.dim * sizeof(float));
    zk_ocu_op_embedding_args_t args{out,     operand(ids),      operand(table), operand(positions),
                                    c.scale, c.position_offset, c.batch_size,   c.seq_len,
                                    c.dim};
    ASSERT_EQ(vorel220(device_, nullptr, &args), ZK_STATUS_OK);
    const std::vector<float> got = result<float>(out, 0, tokens * c.dim);
    for (size_t t = 0; t < tokens; ++t) {
      const size_t s = t % c.seq_len;
      for (int32_t d = 0; d < c.dim; ++d) {
        const float expected = std::fma(table[ids[t] * c.dim + d], c.scale,
                                        positions[(s + c.position_offset) * c.dim + d]);
        ASSERT_EQ(float_bits(got[t * c.dim + d]), float_bits(expected))
            << "token " << t << ", " << d;
      }
    }
    EXPECT_TRUE(error_log().empty());
  }
}

// Rows of any byte length are gathered as bytes; repeated indices copy a row again.
TEST_F(PositionsTest, IndexSelect) {
  struct Case {
    int32_t row_bytes;
    std::vector<int32_t> indices;
  };
  const Case cases[] = {
      {1, {3, 0, 5}},   {3, {2, 2, 2, 1}}, {7, {5, 4, 3, 2, 1, 0}},
      {300, {1, 5, 1}},               // rows beyond the 256 threads
      {1024, {0}},      {0, {1, 2}},  // nothing to copy
  };
  constexpr int32_t kInputRows = 6;
  std::mt19937 generator(246);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.row_bytes << "-byte rows");
    zk_ocu_error_log_clear();
    std::vector<uint8_t> input(static_cast<size_t>(kInputRows) * c.row_bytes);
    for (uint8_t& b : input) b = static_cast<uint8_t>(generator());
    const size_t count = c.indices.size();
    zk_ocu_buffer* out = output(count * c.row_bytes);
    zk_ocu_op_index_select_args_t args{out, operand(input), operand(c.indices),
                                       static_cast<int32_t>(count), c.row_bytes};
    ASSERT_EQ(vorel246(device_, nullptr, &args), ZK_STATUS_OK);
    std::vector<uint8_t> expected;
    for (int32_t index : c.indices) {
      expected.insert(expected.end(), input.begin() + index * c.row_bytes,
                      input.begin() + (index + 1) * c.row_bytes);
    }
    EXPECT_EQ(result<uint8_t>(out, 0, expected.size()), expected);
    EXPECT_TRUE(error_log().empty());
  }
}

// Records the operators cannot run: negative extents, outputs beyond 32-bit indices and,
// for the relative-position rows, a table without rows (the clamp would select row -1) are
// refused with 3 and no record; empty and oversized grids fail at the launch with 7; zero
// columns succeed without writing. Nothing is written in any of these cases.
TEST_F(PositionsTest, ShapesAndFailures) {
  struct Case {
    const char* name;
    std::function<zk_status_t(zk_ocu_device*, zk_ocu_buffer*, zk_ocu_buffer*)> call;
    zk_status_t status;
  };
  constexpr int32_t kBig = 1 << 16;
  auto encoding = [](int32_t positions, int32_t dim) {
    return [=](zk_ocu_device* device, zk_ocu_buffer* out, zk_ocu_buffer* in) {
      zk_ocu_op_precompute_encoding_args_t args{out, in, 10000.0f, 1.0f, positions, dim, 0, 0};
      return vorel226(device, nullptr, &args);
    };
  };
  auto rel_pos = [](int32_t queries, int32_t keys, int32_t dim, int32_t table_length) {
    return [=](zk_ocu_device* device, zk_ocu_buffer* out, zk_ocu_buffer* in) {
      zk_ocu_op_rel_pos_lookup_args_t args{out, in, queries, keys, dim, table_length};
      return vorel206(device, nullptr, &args);
    };
  };
  auto embedding = [](int32_t batch, int32_t seq_len, int32_t dim) {
    return [=](zk_ocu_device* device, zk_ocu_buffer* out, zk_ocu_buffer* in) {
      zk_ocu_op_embedding_args_t args{out, in, in, in, 1.0f, 0, batch, seq_len, dim};
      return vorel220(device, nullptr, &args);
    };
  };
  auto index_select = [](int32_t count, int32_t row_bytes) {
    return [=](zk_ocu_device* device, zk_ocu_buffer* out, zk_ocu_buffer* in) {
      zk_ocu_op_index_select_args_t args{out, in, in, count, row_bytes};
      return vorel246(device, nullptr, &args);
    };
  };
  const Case cases[] = {
      {"encoding, negative positions", encoding(-1, 4), ZK_STATUS_BAD_ARGUMENT},
      {"encoding, negative dim", encoding(2, -4), ZK_STATUS_BAD_ARGUMENT},
      {"encoding, beyond 32 bits", encoding(kBig, kBig), ZK_STATUS_BAD_ARGUMENT},
      {"rel pos, empty table", rel_pos(2, 2, 4, 0), ZK_STATUS_BAD_ARGUMENT},
      {"rel pos, negative table", rel_pos(2, 2, 4, -3), ZK_STATUS_BAD_ARGUMENT},
      {"rel pos, negative queries", rel_pos(-2, 2, 4, 3), ZK_STATUS_BAD_ARGUMENT},
      {"rel pos, negative dim", rel_pos(2, 2, -4, 3), ZK_STATUS_BAD_ARGUMENT},
      {"rel pos, beyond 32 bits", rel_pos(kBig, 2, kBig, 3), ZK_STATUS_BAD_ARGUMENT},
      {"rel pos, no queries", rel_pos(0, 2, 4, 3), ZK_STATUS_DEVICE_FAILURE},
      {"embedding, negative batch", embedding(-1, 2, 4), ZK_STATUS_BAD_ARGUMENT},
      {"embedding, negative dim", embedding(1, 2, -4), ZK_STATUS_BAD_ARGUMENT},
      {"embedding, beyond 32 bits", embedding(2, kBig - 1, kBig), ZK_STATUS_BAD_ARGUMENT},
      {"embedding, empty batch", embedding(0, 2, 4), ZK_STATUS_DEVICE_FAILURE},
      {"embedding, sequence beyond the grid", embedding(1, 65536, 1), ZK_STATUS_DEVICE_FAILURE},
      {"embedding, no columns", embedding(2, 3, 0), ZK_STATUS_OK},
      {"index select, negative count", index_select(-1, 4), ZK_STATUS_BAD_ARGUMENT},
      {"index select, negative row", index_select(2, -4), ZK_STATUS_BAD_ARGUMENT},
      {"index select, beyond 32 bits", index_select(kBig, kBig), ZK_STATUS_BAD_ARGUMENT},
      {"index select, no indices", index_select(0, 4), ZK_STATUS_DEVICE_FAILURE},
  };
  constexpr size_t kBytes = 64;
  const std::vector<int32_t> zeros(kBytes / sizeof(int32_t), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zk_ocu_error_log_clear();
    zk_ocu_buffer* in = operand(zeros);
    zk_ocu_buffer* out = output(kBytes);
    EXPECT_EQ(c.call(device_, out, in), c.status);
    if (c.status == ZK_STATUS_DEVICE_FAILURE) {
      EXPECT_EQ(error_log(), std::vector<std::string>{log_line(0x33C, zk_test::kKernelFailed)});
    } else {
      EXPECT_TRUE(error_log().empty());
    }
    expect_untouched(out, 0, kBytes);
  }
}

// A failed launch is reported once and consumed, for each of the four operators.
TEST_F(PositionsTest, FailedLaunches) {
  const std::vector<float> ones(16, 1.0f);
  const std::vector<int32_t> zeros(4, 0);
  zk_ocu_buffer* floats = operand(ones);
  zk_ocu_buffer* ints = operand(zeros);
  zk_ocu_buffer* out = output(64 * sizeof(float));
  zk_test::expect_failed_launch_consumed([&] {
    zk_ocu_op_precompute_encoding_args_t args{out, floats, 10000.0f, 1.0f, 2, 4, 0, 0};
    return vorel226(device_, nullptr, &args);
  });
  zk_test::expect_failed_launch_consumed([&] {
    zk_ocu_op_rel_pos_lookup_args_t args{out, floats, 2, 2, 4, 3};
    return vorel206(device_, nullptr, &args);
  });
  zk_test::expect_failed_launch_consumed([&] {
    zk_ocu_op_embedding_args_t args{out, ints, floats, floats, 2.0f, 1, 2, 2, 4};
    return vorel220(device_, nullptr, &args);
  });
  zk_test::expect_failed_launch_consumed([&] {
    zk_ocu_op_index_select_args_t args{out, floats, ints, 4, 16};
    return vorel246(device_, nullptr, &args);
  });
}

}  // namespace
