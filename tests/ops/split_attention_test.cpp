// Split-sequence attention: softmax(Q K^T / sqrt(d)) V over grouped key/value heads, checked
// against a double-precision softmax attention, plus the exact effect of the weight cutoff,
// the rejected records and every failure path with its scratch released.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using zk_test::error_log;
using zk_test::log_line;

constexpr double kUnitRoundoff = 0x1p-24;
constexpr int32_t kChunks = 5;

struct Shape {
  int32_t batch_size;
  int32_t query_length;
  int32_t key_length;
  int32_t num_heads;
  int32_t num_kv_heads;
  int32_t head_dim;

  size_t query_count() const {
    return static_cast<size_t>(batch_size) * query_length * num_heads * head_dim;
  }
  size_t key_count() const {
    return static_cast<size_t>(batch_size) * key_length * num_kv_heads * head_dim;
  }
};

// Multiples of 1/16 in [-magnitude, magnitude]: exact in float, products exact in double.
std::vector<float> sixteenths(size_t count, int32_t magnitude, uint32_t seed) {
  std::mt19937 generator(seed);
  std::uniform_int_distribution<int32_t> steps(-16 * magnitude, 16 * magnitude);
  std::vector<float> values(count);
  for (float& v : values) v = static_cast<float>(steps(generator)) / 16.0f;
  return values;
}

struct Reference {
  std::vector<double> output;
  std::vector<double> tolerance;
};

// Softmax attention in double with the library's single-precision scale. The tolerance of an
// element is a multiple of sum_k p_k |v_kd|, the size of the terms that make it:
//  - a score carries the rounding of its fused dot product and warp tree, at most
//    (d / 32 + 6) u scale sum_j |q_j k_j| (E below); a weight is off by the difference of two
//    such errors, a relative 2E;
//  - the running sums and accumulators of a chunk add up to chunk_length terms (relative
//    chunk_length u), tile rescaling, exponentials, the merge and the division add a few u
//    more, 30 u in all;
//  - keys under the cutoff (more than 20 - ln 8 below the maximum) are dropped, each at most
//    e^-17.9 of the largest weight, so at most key_length e^-17.9 max_k |v_kd| in all.
// The bound is doubled for the second-order terms.
Reference attention_reference(const Shape& s, const std::vector<float>& q,
                              const std::vector<float>& k, const std::vector<float>& v) {
  const double scale = 1.0f / std::sqrt(static_cast<float>(s.head_dim));
  const int32_t group = s.num_heads / s.num_kv_heads;
  const int32_t chunk_length = (s.key_length + 4) / 5;
  const double dropped = s.key_length * std::exp(-20.0 + std::log(8.0));
  Reference r{std::vector<double>(s.query_count()), std::vector<double>(s.query_count())};
  std::vector<double> scores(static_cast<size_t>(s.key_length));
  for (int32_t b = 0; b < s.batch_size; ++b) {
    for (int32_t i = 0; i < s.query_length; ++i) {
      for (int32_t h = 0; h < s.num_heads; ++h) {
        const int32_t kv = h / group;
        const size_t row =
            ((static_cast<size_t>(b) * s.query_length + i) * s.num_heads + h) * s.head_dim;
        double score_error = 0.0;
        double max_score = -INFINITY;
        for (int32_t key = 0; key < s.key_length; ++key) {
          const size_t at =
              ((static_cast<size_t>(b) * s.key_length + key) * s.num_kv_heads + kv) * s.head_dim;
          double dot = 0.0;
          double magnitude = 0.0;
          for (int32_t d = 0; d < s.head_dim; ++d) {
            dot += static_cast<double>(q[row + d]) * k[at + d];
            magnitude += std::fabs(static_cast<double>(q[row + d]) * k[at + d]);
          }
          scores[key] = dot * scale;
          max_score = std::max(max_score, scores[key]);
          score_error =
              std::max(score_error, (s.head_dim / 32 + 6) * kUnitRoundoff * scale * magnitude);
        }
        double total = 0.0;
        for (double& score : scores) total += (score = std::exp(score - max_score));
        const double relative = 2.0 * (2.0 * score_error + (chunk_length + 30) * kUnitRoundoff);
        for (int32_t d = 0; d < s.head_dim; ++d) {
          double sum = 0.0;
          double size = 0.0;
          double largest = 0.0;
          for (int32_t key = 0; key < s.key_length; ++key) {
            const double value =
                v[((static_cast<size_t>(b) * s.key_length + key) * s.num_kv_heads + kv) *
                      s.head_dim +
                  d];
            sum += scores[key] / total * value;
            size += scores[key] / total * std::fabs(value);
            largest = std::max(largest, std::fabs(value));
          }
          r.output[row + d] = sum;
          r.tolerance[row + d] = relative * size + 2.0 * dropped * largest;
        }
      }
    }
  }
  return r;
}

class SplitAttentionTest : public zk_test::DeviceTest {
 protected:
  zk_status_t call(const Shape& s, zk_ocu_buffer* out, zk_ocu_buffer* q, zk_ocu_buffer* k,
                   zk_ocu_buffer* v) {
    zk_ocu_op_sdpa_args_t args{
        out,       q, k, v, s.batch_size, s.query_length, s.key_length, s.num_heads, s.num_kv_heads,
        s.head_dim};
    return vorel46(device_, nullptr, &args);
  }

  // Runs `s` on inputs in [-magnitude, magnitude] and compares with the reference.
  void check(const Shape& s, int32_t magnitude, uint32_t seed) {
    const std::vector<float> q = sixteenths(s.query_count(), magnitude, seed);
    const std::vector<float> k = sixteenths(s.key_count(), magnitude, seed + 1);
    const std::vector<float> v = sixteenths(s.key_count(), 2, seed + 2);
    zk_ocu_buffer* out = output(s.query_count() * sizeof(float));
    ASSERT_EQ(call(s, out, operand(q), operand(k), operand(v)), ZK_STATUS_OK);
    EXPECT_TRUE(error_log().empty());
    const std::vector<float> got = result<float>(out, 0, s.query_count());
    const Reference want = attention_reference(s, q, k, v);
    for (size_t e = 0; e < got.size(); ++e) {
      ASSERT_NEAR(got[e], want.output[e], want.tolerance[e]) << "element " << e;
    }
  }
};

// Fresh device memory holds NaN on the emulator, so chunks that get no keys (key_length 1,
// 4 and 6) would spoil every row if their unwritten partial results reached the merge.
TEST_F(SplitAttentionTest, MatchesSoftmaxAttention) {
  const Shape shapes[] = {
      {1, 3, 1, 2, 1, 16},      // one key: four empty chunks; 3 query rows
      {2, 5, 4, 2, 2, 32},      // chunk_length 1, chunk 4 empty; second row block of one row
      {1, 2, 5, 1, 1, 80},      // every chunk one key; lanes 0-15 hold three dimensions
      {1, 7, 6, 8, 2, 16},      // chunks 3 and 4 empty; heads 0-3 and 4-7 share kv heads
      {1, 4, 40, 8, 8, 32},     // one kv head per head
      {1, 3, 17, 8, 2, 128},    // uneven last chunk
      {1, 1, 1000, 2, 1, 128},  // 200 keys a chunk
      {1, 2, 1300, 1, 1, 80},   // 260 keys a chunk: two tiles, rescaled between them
      {1, 1, 1, 1, 1, 2816},    // the largest head_dim the shared memory holds
  };
  uint32_t seed = 46;
  for (const Shape& s : shapes) {
    SCOPED_TRACE(testing::Message() << "batch " << s.batch_size << " queries " << s.query_length
                                    << " keys " << s.key_length << " heads " << s.num_heads << "/"
                                    << s.num_kv_heads << " dim " << s.head_dim);
    check(s, 1, seed += 3);
  }
}

// Scores in the hundreds: the running maximum moves by large steps between tiles and chunks,
// and most weights underflow or fall under the cutoff.
TEST_F(SplitAttentionTest, LargeScores) {
  check({1, 2, 600, 2, 1, 32}, 16, 146);
  check({1, 5, 9, 4, 2, 16}, 24, 246);
}

// Within a chunk, a key scored more than 20 below the running maximum (ln 8 above the best
// score) gets weight exactly 0. Six keys make chunks {0, 1}, {2, 3}, {4, 5}: key 1 scores -25
// against 0 for the others and carries a value of 2^40, which would add about 1.7 to the
// result if weighted by e^(-25 - ln 8). Every other key holds 1.5, so the result is 1.5
// exactly: the chunk sums 0.125, 0.25 and 0.25 and their value sums merge without rounding.
TEST_F(SplitAttentionTest, WeightsUnderTheCutoffAreZero) {
  const Shape s{1, 1, 6, 1, 1, 16};
  std::vector<float> q(16, 0.0f);
  q[0] = 4.0f;  // scale 1/4: the score of a key is its first element
  std::vector<float> k(s.key_count(), 0.0f);
  k[1 * 16] = -25.0f;
  std::vector<float> v(s.key_count(), 1.5f);
  for (int32_t d = 0; d < 16; ++d) v[1 * 16 + d] = 0x1p40f;
  zk_ocu_buffer* out = output(16 * sizeof(float));
  ASSERT_EQ(call(s, out, operand(q), operand(k), operand(v)), ZK_STATUS_OK);
  EXPECT_EQ(result<float>(out, 0, 16), std::vector<float>(16, 1.5f));
}

// Records the kernels cannot run are refused before anything is created or launched.
TEST_F(SplitAttentionTest, RejectsRecordsItCannotRun) {
  ZK_REQUIRE_EMULATOR();
  const struct Case {
    Shape shape;
    const char* why;
  } cases[] = {
      {{1, 1, 4, 8, 0, 16}, "no kv heads"},
      {{1, 1, 4, 8, -2, 16}, "negative kv heads"},
      {{1, 1, 4, 8, 3, 16}, "kv heads not dividing the heads"},
      {{1, 1, 0, 1, 1, 16}, "no keys"},
      {{1, 1, 4, 1, 1, 0}, "no dimensions"},
      {{-1, 1, 4, 1, 1, 16}, "negative batch"},
      {{1, -4, 4, 1, 1, 16}, "negative query rows"},
      {{1, 1, -4, 1, 1, 16}, "negative keys"},
      {{1, 1, 4, -8, 1, 16}, "negative heads"},
      {{1, 1, 4, 1, 1, -16}, "negative dimensions"},
      {{1, 1 << 20, 1, 32, 1, 128}, "partial output of 2^34 bytes"},
      {{1, 1 << 22, 1, 128, 1, 1}, "partial output (and maxima) of 2^31 bytes"},
      {{1, 1, 1 << 20, 32, 32, 128}, "keys not indexable in 32 bits"},
      {{1, 1, 4, 1, 1, 2817}, "shared memory above 48 KiB"},
  };
  zk_ocu_buffer* dummy = output(64);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const int64_t allocations = zk_emu_call_count("cudaMallocAsync");
    const int64_t host_allocations = zk_emu_call_count("malloc");
    const int64_t launches = zk_emu_call_count("cudaLaunchKernel");
    EXPECT_EQ(call(c.shape, dummy, dummy, dummy, dummy), ZK_STATUS_BAD_ARGUMENT);
    EXPECT_TRUE(error_log().empty());
    EXPECT_EQ(zk_emu_call_count("cudaMallocAsync"), allocations);
    EXPECT_EQ(zk_emu_call_count("malloc"), host_allocations);
    EXPECT_EQ(zk_emu_call_count("cudaLaunchKernel"), launches);
  }
  expect_untouched(dummy, 0, 64);
}

// Each scratch creation and each launch failing in turn: the status, the log, the calls made,
// and every created scratch buffer released.
TEST_F(SplitAttentionTest, FailurePathsReleaseTheScratch) {
  ZK_REQUIRE_EMULATOR();
  const Shape s{1, 2, 7, 2, 1, 16};
  zk_ocu_buffer* q = operand(sixteenths(s.query_count(), 1, 1));
  zk_ocu_buffer* k = operand(sixteenths(s.key_count(), 1, 2));
  zk_ocu_buffer* v = operand(sixteenths(s.key_count(), 1, 3));
  zk_ocu_buffer* out = output(s.query_count() * sizeof(float));
  const std::string scratch_failed = log_line(0x324, zk_test::kOutOfMemory);
  const std::string device_failed = log_line(0x339, zk_test::kAllocFailed);
  const std::string kernel_failed = log_line(0x33C, zk_test::kKernelFailed);
  const struct Case {
    const char* fault;
    int32_t skip;
    zk_status_t status;
    std::vector<std::string> log;
    int64_t allocations;  // device allocations that succeeded
    int64_t launches;     // launches attempted
  } cases[] = {
      {"cudaMallocAsync", 0, ZK_STATUS_NO_MEMORY, {device_failed, scratch_failed}, 0, 0},
      {"cudaMallocAsync", 1, ZK_STATUS_NO_MEMORY, {device_failed, scratch_failed}, 1, 0},
      {"cudaMallocAsync", 2, ZK_STATUS_NO_MEMORY, {device_failed, scratch_failed}, 2, 0},
      {"malloc", 0, ZK_STATUS_NO_MEMORY, {scratch_failed}, 0, 0},
      {"malloc", 2, ZK_STATUS_NO_MEMORY, {scratch_failed}, 2, 0},
      {"cudaLaunchKernel", 0, ZK_STATUS_DEVICE_FAILURE, {kernel_failed}, 3, 1},
      {"cudaLaunchKernel", 1, ZK_STATUS_DEVICE_FAILURE, {kernel_failed}, 3, 2},
      {"cudaLaunchKernel", 2, ZK_STATUS_DEVICE_FAILURE, {kernel_failed}, 3, 3},
      {nullptr, 0, ZK_STATUS_OK, {}, 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.fault ? c.fault : "no fault") << " after " << c.skip);
    zk_ocu_error_log_clear();
    const int64_t allocations = zk_emu_call_count("cudaMallocAsync");
    const int64_t releases = zk_emu_call_count("cudaFreeAsync");
    const int64_t launches = zk_emu_call_count("cudaLaunchKernel");
    if (c.fault != nullptr) {
      zk_emu_inject_fault(c.fault, c.skip, 1, zk_test::kErrorMemoryAllocation);
    }
    EXPECT_EQ(call(s, out, q, k, v), c.status);
    EXPECT_EQ(error_log(), c.log);
    const bool device_fault = c.fault != nullptr && std::string(c.fault) == "cudaMallocAsync";
    EXPECT_EQ(zk_emu_call_count("cudaMallocAsync") - allocations,
              c.allocations + (device_fault ? 1 : 0));
    EXPECT_EQ(zk_emu_call_count("cudaFreeAsync") - releases, c.allocations);
    EXPECT_EQ(zk_emu_call_count("cudaLaunchKernel") - launches, c.launches);
    zk_emu_reset();
  }
}

// An empty batch, head set or query sequence makes an empty grid, which the launch rejects;
// the scratch (empty, owning no memory) is still given back.
TEST_F(SplitAttentionTest, EmptyGridsFailTheLaunch) {
  zk_ocu_buffer* dummy = output(64);
  const Shape shapes[] = {{0, 1, 4, 1, 1, 16}, {1, 0, 4, 1, 1, 16}, {1, 1, 4, 0, 1, 16}};
  for (const Shape& s : shapes) {
    zk_test::expect_kernel_failure([&] { return call(s, dummy, dummy, dummy, dummy); },
                                   "empty grid");
  }
  expect_untouched(dummy, 0, 64);
}

}  // namespace
