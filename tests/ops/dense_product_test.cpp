// Dense float products: the row-per-column matrix product and the two Einstein sums.
// Every output element is one warp's dot product: each lane accumulates its strided share
// with fused multiply-adds, then a butterfly adds the lanes. fma and addition are correctly
// rounded on both back ends, so the results are compared bit for bit with a reference that
// repeats that order, and held to the summation error bound against an exact reference.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "float_sum_reference.h"
#include "test_support.h"

namespace {

using zk_test::error_log;
using zk_test::ExactSum;
using zk_test::float_bits;
using zk_test::kUnitRoundoff;
using zk_test::spread_floats;

// The warp's order: lane l chains fma over k = l, l + 32, ...; then the butterfly.
float warp_ordered_dot(const float* left, const float* right, int32_t length) {
  std::vector<float> lanes(32, 0.0f);
  for (int32_t lane = 0; lane < 32; ++lane) {
    for (int32_t k = lane; k < length; k += 32) {
      lanes[lane] = std::fma(left[k], right[k], lanes[lane]);
    }
  }
  return zk_test::butterfly_sum(lanes);
}

// Each term passes through at most ceil(length / 32) fma roundings in its lane and 5
// butterfly additions, each a relative error of at most 2^-24 of a partial sum bounded by
// the sum of |products|; one unit of slack.
double dot_tolerance(const ExactSum& dot, int32_t length) {
  return ((length + 31) / 32 + 5 + 1) * kUnitRoundoff * dot.magnitude;
}

// The element is the warp-ordered dot product bit for bit and within the bound of the exact
// value.
void expect_dot(float got, const float* left, const float* right, int32_t length) {
  const float ordered = warp_ordered_dot(left, right, length);
  ASSERT_EQ(float_bits(got), float_bits(ordered)) << got << ", expected " << ordered;
  ExactSum exact;
  for (int32_t k = 0; k < length; ++k) exact.add_product(left[k], right[k]);
  ASSERT_LE(std::fabs(got - exact.value), dot_tolerance(exact, length));
}

class DenseProductTest : public zk_test::DeviceTest {
 protected:
  static constexpr int32_t kOutputOffset = 12;
  static constexpr int32_t kLhsOffset = 8;
  static constexpr int32_t kRhsOffset = 20;

  zk_status_t matmul(zk_ocu_buffer* out, zk_ocu_buffer* lhs, zk_ocu_buffer* rhs, int32_t rows,
                     int32_t cols, int32_t depth) {
    zk_ocu_op_matmul_args_t args{out,   lhs,           rhs,        rows,      cols,
                                 depth, kOutputOffset, kLhsOffset, kRhsOffset};
    return vorel140(device_, nullptr, &args);
  }

  zk_status_t einsum(zk_ocu_buffer* out, zk_ocu_buffer* lhs, zk_ocu_buffer* rhs, int32_t mode,
                     const int32_t (&dims)[5]) {
    zk_ocu_op_einsum_args_t args{out, lhs, rhs, mode, dims[0], dims[1], dims[2], dims[3], dims[4]};
    return vorel281(device_, nullptr, &args);
  }

  // Runs the sum on random operands and checks every element of the [A][B][C][D] result.
  void check_einsum(int32_t mode, const int32_t (&dims)[5], uint32_t seed) {
    const int32_t a_count = dims[0], b_count = dims[1], c_count = dims[2];
    const int32_t d_count = dims[3], e_count = dims[4];
    const size_t cells = static_cast<size_t>(a_count) * b_count * c_count;
    const int32_t rhs_batch = mode != 0 ? b_count : c_count;
    const std::vector<float> lhs = spread_floats(cells * e_count, seed);
    const std::vector<float> rhs =
        spread_floats(static_cast<size_t>(rhs_batch) * d_count * e_count, seed + 1);
    zk_ocu_buffer* out = output(cells * d_count * sizeof(float));
    ASSERT_EQ(einsum(out, operand(lhs), operand(rhs), mode, dims), ZK_STATUS_OK);
    const std::vector<float> got = result<float>(out, 0, cells * d_count);
    for (int32_t a = 0; a < a_count; ++a) {
      for (int32_t b = 0; b < b_count; ++b) {
        for (int32_t c = 0; c < c_count; ++c) {
          const size_t cell = (static_cast<size_t>(a) * b_count + b) * c_count + c;
          for (int32_t d = 0; d < d_count; ++d) {
            SCOPED_TRACE(testing::Message()
                         << "element " << a << ", " << b << ", " << c << ", " << d);
            const size_t rhs_row = static_cast<size_t>(mode != 0 ? b : c) * d_count + d;
            expect_dot(got[cell * d_count + d], lhs.data() + cell * e_count,
                       rhs.data() + rhs_row * e_count, e_count);
          }
        }
      }
    }
    EXPECT_TRUE(error_log().empty());
  }
};

TEST_F(DenseProductTest, MatmulMatchesWarpOrderAndExactSum) {
  struct Case {
    int32_t rows;
    int32_t cols;
    int32_t depth;
  };
  const Case cases[] = {
      {1, 1, 1},     // a single product
      {3, 5, 7},     // fewer elements than lanes, a partly idle last block of warps
      {2, 9, 32},    // one element per lane
      {4, 17, 33},   // lane 0 takes two
      {3, 8, 100},   // unrolled lane loop with a remainder
      {2, 3, 1027},  // long rows
      {5, 4, 0},     // nothing to contract: zeros
  };
  uint32_t seed = 140;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << " x " << c.cols << " x " << c.depth);
    const std::vector<float> lhs = spread_floats(static_cast<size_t>(c.rows) * c.depth, ++seed);
    const std::vector<float> rhs = spread_floats(static_cast<size_t>(c.cols) * c.depth, ++seed);
    const size_t count = static_cast<size_t>(c.rows) * c.cols;
    zk_ocu_buffer* out = output(count * sizeof(float), kOutputOffset);
    ASSERT_EQ(
        matmul(out, operand(lhs, kLhsOffset), operand(rhs, kRhsOffset), c.rows, c.cols, c.depth),
        ZK_STATUS_OK);
    const std::vector<float> got = result<float>(out, kOutputOffset, count);
    for (int32_t m = 0; m < c.rows; ++m) {
      for (int32_t n = 0; n < c.cols; ++n) {
        SCOPED_TRACE(testing::Message() << "element " << m << ", " << n);
        expect_dot(got[static_cast<size_t>(m) * c.cols + n], lhs.data() + m * c.depth,
                   rhs.data() + n * c.depth, c.depth);
      }
    }
    if (c.depth == 0) EXPECT_EQ(got, std::vector<float>(count, 0.0f));
    EXPECT_TRUE(error_log().empty());
  }
}

// 65535 * 8 + 1 columns: the grid's y extent is capped at 65535, and warp 0 of the blocks
// with y index 0 also computes the last column.
TEST_F(DenseProductTest, MatmulColumnsBeyondTheGrid) {
  constexpr int32_t kCols = 65535 * 8 + 1;
  // One row keeps the emulated grid of 65535 blocks of 256 threads to a few seconds.
  const int32_t rows = 1;
  const std::vector<float> lhs = {-0.5f};
  std::vector<float> rhs(kCols);
  for (int32_t n = 0; n < kCols; ++n) rhs[n] = static_cast<float>(n % 4099 - 2049);
  zk_ocu_buffer* out = output(static_cast<size_t>(rows) * kCols * sizeof(float), kOutputOffset);
  ASSERT_EQ(matmul(out, operand(lhs, kLhsOffset), operand(rhs, kRhsOffset), rows, kCols, 1),
            ZK_STATUS_OK);
  const std::vector<float> got =
      result<float>(out, kOutputOffset, static_cast<size_t>(rows) * kCols);
  for (int32_t m = 0; m < rows; ++m) {
    for (int32_t n = 0; n < kCols; ++n) {
      ASSERT_EQ(got[static_cast<size_t>(m) * kCols + n], lhs[m] * rhs[n]) << m << ", " << n;
    }
  }
}

// Empty rows or columns give an empty grid, which the launch check reports; negative extents
// and counts that 32-bit indices cannot reach are rejected before launching, without a log
// record; the boundary counts pass the check.
TEST_F(DenseProductTest, MatmulShapeFailures) {
  struct Case {
    const char* name;
    int32_t rows;
    int32_t cols;
    int32_t depth;
    zk_status_t status;
  };
  constexpr int32_t kMax = INT32_MAX;
  const Case cases[] = {
      {"no rows", 0, 4, 3, ZK_STATUS_DEVICE_FAILURE},
      {"no columns", 2, 0, 3, ZK_STATUS_DEVICE_FAILURE},
      {"negative rows", -1, 4, 3, ZK_STATUS_BAD_ARGUMENT},
      {"negative columns", 2, -4, 3, ZK_STATUS_BAD_ARGUMENT},
      {"negative depth", 2, 4, -3, ZK_STATUS_BAD_ARGUMENT},
      {"output of 2^31", 1 << 16, 1 << 15, 0, ZK_STATUS_BAD_ARGUMENT},
      {"lhs of 2^31", 1 << 16, 0, 1 << 15, ZK_STATUS_BAD_ARGUMENT},
      {"rhs of 2^31", 0, 1 << 16, 1 << 15, ZK_STATUS_BAD_ARGUMENT},
      {"largest output", 0, kMax, 1, ZK_STATUS_DEVICE_FAILURE},
      {"largest rhs", 0, 1, kMax, ZK_STATUS_DEVICE_FAILURE},
  };
  const std::vector<float> values(12, 1.0f);
  zk_ocu_buffer* out = output(8 * sizeof(float), kOutputOffset);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto call = [&] {
      return matmul(out, operand(values, kLhsOffset), operand(values, kRhsOffset), c.rows, c.cols,
                    c.depth);
    };
    if (c.status == ZK_STATUS_DEVICE_FAILURE) {
      zk_test::expect_kernel_failure(call, c.name);
    } else {
      zk_ocu_error_log_clear();
      EXPECT_EQ(call(), c.status);
      EXPECT_TRUE(error_log().empty());
    }
    expect_untouched(out, kOutputOffset, 8 * sizeof(float));
  }
}

TEST_F(DenseProductTest, MatmulLaunchFailureIsConsumed) {
  const std::vector<float> values(6, 1.0f);
  zk_ocu_buffer* out = output(4 * sizeof(float), kOutputOffset);
  zk_test::expect_failed_launch_consumed([&] {
    return matmul(out, operand(values, kLhsOffset), operand(values, kRhsOffset), 2, 2, 3);
  });
}

// abce,bde->abcd for any non-zero mode, abce,cde->abcd for mode 0.
TEST_F(DenseProductTest, EinsumPatterns) {
  struct Case {
    int32_t mode;
    int32_t dims[5];  // A, B, C, D, E
  };
  const Case cases[] = {
      {1, {2, 3, 4, 5, 7}},                          // rhs rows by b
      {0, {2, 3, 4, 5, 7}},                          // rhs rows by c
      {-3, {1, 2, 3, 2, 70}},                        // any non-zero mode is the first pattern
      {0, {3, 1, 2, 4, 33}},  {1, {2, 2, 1, 3, 0}},  // nothing to contract: zeros
  };
  uint32_t seed = 281;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode);
    check_einsum(c.mode, c.dims, seed += 2);
  }
}

// With B = C = 1 both patterns read the same rhs rows and give the same result.
TEST_F(DenseProductTest, EinsumPatternsAgreeOnSingleBatches) {
  const int32_t dims[5] = {3, 1, 1, 4, 45};
  const std::vector<float> lhs = spread_floats(3 * 45, 11);
  const std::vector<float> rhs = spread_floats(4 * 45, 12);
  std::vector<std::vector<float>> results;
  for (int32_t mode : {0, 1}) {
    zk_ocu_buffer* out = output(12 * sizeof(float));
    ASSERT_EQ(einsum(out, operand(lhs), operand(rhs), mode, dims), ZK_STATUS_OK);
    results.push_back(result<float>(out, 0, 12));
  }
  EXPECT_EQ(results[0], results[1]);
  check_einsum(0, dims, 11);
}

// Each grid axis is capped at 65535 blocks and the blocks stride over the rest.
TEST_F(DenseProductTest, EinsumAxesBeyondTheGrid) {
  const int32_t along_a[5] = {65537, 1, 1, 1, 2};
  check_einsum(1, along_a, 5);
  const int32_t along_c[5] = {1, 1, 65537, 1, 1};
  check_einsum(0, along_c, 6);
}

// D = 0 writes nothing and succeeds; an empty A, B or C gives an empty grid, which the
// launch check reports; negative extents and counts beyond 32-bit indices are rejected
// without a log record.
TEST_F(DenseProductTest, EinsumShapes) {
  struct Case {
    const char* name;
    int32_t mode;
    int32_t dims[5];
    zk_status_t status;
  };
  const Case cases[] = {
      {"no d", 1, {2, 2, 2, 0, 3}, ZK_STATUS_OK},
      {"no a", 1, {0, 2, 2, 1, 3}, ZK_STATUS_DEVICE_FAILURE},
      {"no b", 0, {2, 0, 2, 1, 3}, ZK_STATUS_DEVICE_FAILURE},
      {"no c", 1, {2, 2, 0, 1, 3}, ZK_STATUS_DEVICE_FAILURE},
      {"negative a", 1, {-1, 2, 2, 1, 3}, ZK_STATUS_BAD_ARGUMENT},
      {"negative d", 1, {2, 2, 2, -1, 3}, ZK_STATUS_BAD_ARGUMENT},
      {"negative e", 0, {2, 2, 2, 1, -3}, ZK_STATUS_BAD_ARGUMENT},
      {"lhs of 2^31", 1, {1 << 10, 1 << 10, 1 << 10, 0, 2}, ZK_STATUS_BAD_ARGUMENT},
      {"output of 2^31", 0, {1 << 10, 1 << 10, 1 << 10, 2, 0}, ZK_STATUS_BAD_ARGUMENT},
      {"rhs by b of 2^31", 1, {1, 1 << 11, 1, 1 << 10, 1 << 10}, ZK_STATUS_BAD_ARGUMENT},
      {"rhs by c of 2^31", 0, {1, 1, 1 << 11, 1 << 10, 1 << 10}, ZK_STATUS_BAD_ARGUMENT},
      {"mode 0 reads no rhs rows by b",
       0,
       {0, 1 << 11, 1, 1 << 10, 1 << 10},
       ZK_STATUS_DEVICE_FAILURE},
      {"largest lhs", 1, {0, 1, 1, 1, INT32_MAX}, ZK_STATUS_DEVICE_FAILURE},
  };
  const std::vector<float> values(16, 1.0f);
  zk_ocu_buffer* out = output(16 * sizeof(float));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto call = [&] { return einsum(out, operand(values), operand(values), c.mode, c.dims); };
    if (c.status == ZK_STATUS_DEVICE_FAILURE) {
      zk_test::expect_kernel_failure(call, c.name);
    } else {
      zk_ocu_error_log_clear();
      EXPECT_EQ(call(), c.status);
      EXPECT_TRUE(error_log().empty());
    }
    expect_untouched(out, 0, 16 * sizeof(float));
  }
}

TEST_F(DenseProductTest, EinsumLaunchFailureIsConsumed) {
  const std::vector<float> values(8, 1.0f);
  zk_ocu_buffer* out = output(8 * sizeof(float));
  const int32_t dims[5] = {1, 2, 2, 2, 1};
  zk_test::expect_failed_launch_consumed(
      [&] { return einsum(out, operand(values), operand(values), 1, dims); });
}

}  // namespace
