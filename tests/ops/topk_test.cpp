// Top-k selection: the k largest values, largest first, with their positions, against a
// stable reference sort written here (equal values by ascending position, -0.0 equal to
// +0.0, NaNs with the sign bit clear above +inf and with it set below -inf, NaNs among
// themselves by bit pattern); every failure path of the call through fault injection.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using zk_test::bits_float;
using zk_test::error_log;
using zk_test::float_bits;
using zk_test::kInf;
using zk_test::log_line;

constexpr int32_t kInputOffset = 12;
constexpr int32_t kValuesOffset = 20;
constexpr int32_t kIndicesOffset = 8;
constexpr const char* kSortCall = "cub::DeviceRadixSort::SortPairsDescending";

float nan_bits(uint32_t bits) { return bits_float(bits); }

// True when a ranks strictly above b: negative NaNs lowest (a higher bit pattern lower),
// then the numbers by value, then positive NaNs (a higher bit pattern higher).
bool ranks_above(float a, float b) {
  auto nan_class = [](float x) { return std::isnan(x) ? (std::signbit(x) ? 0 : 2) : 1; };
  const int class_a = nan_class(a);
  const int class_b = nan_class(b);
  if (class_a != class_b) return class_a > class_b;
  if (class_a == 1) return a > b;
  return class_a == 2 ? float_bits(a) > float_bits(b) : float_bits(a) < float_bits(b);
}

std::vector<int32_t> reference_order(const std::vector<float>& values) {
  std::vector<int32_t> order(values.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](int32_t a, int32_t b) { return ranks_above(values[a], values[b]); });
  return order;
}

class TopkTest : public zk_test::DeviceTest {
 protected:
  zk_status_t call(zk_ocu_buffer* input, zk_ocu_buffer* values, zk_ocu_buffer* indices,
                   int32_t count, int32_t k) {
    zk_ocu_op_topk_args_t args{input, values,       indices,       count,
                               k,     kInputOffset, kValuesOffset, kIndicesOffset};
    return vorel117(device_, nullptr, &args);
  }

  // Selects from `input` and checks values (bit for bit) and positions against the reference.
  void expect_selection(const std::vector<float>& input, int32_t k) {
    const int32_t count = static_cast<int32_t>(input.size());
    zk_ocu_buffer* values = output(k * sizeof(float), kValuesOffset);
    zk_ocu_buffer* indices = output(k * sizeof(int32_t), kIndicesOffset);
    ASSERT_EQ(call(operand(input, kInputOffset), values, indices, count, k), ZK_STATUS_OK);
    EXPECT_TRUE(error_log().empty());
    const std::vector<float> got_values = result<float>(values, kValuesOffset, k);
    const std::vector<int32_t> got_indices = result<int32_t>(indices, kIndicesOffset, k);
    const std::vector<int32_t> order = reference_order(input);
    for (int32_t i = 0; i < k; ++i) {
      ASSERT_EQ(got_indices[i], order[i]) << "rank " << i;
      ASSERT_EQ(float_bits(got_values[i]), float_bits(input[order[i]])) << "rank " << i;
    }
  }
};

TEST_F(TopkTest, Orderings) {
  struct Case {
    const char* name;
    std::vector<float> input;
    int32_t k;  // -1: the whole vector
  };
  const float positive_nan_low = nan_bits(0x7FC00001u);
  const float positive_nan_high = nan_bits(0x7FC00002u);
  const float negative_nan_low = nan_bits(0xFFC00001u);
  const float negative_nan_high = nan_bits(0xFFC00002u);
  std::mt19937 generator(117);
  std::uniform_int_distribution<int32_t> small(-20, 20);
  std::vector<float> ties(1000);  // many repeats over four blocks of the index kernel
  for (float& v : ties) v = static_cast<float>(small(generator)) / 4.0f;
  std::uniform_real_distribution<float> wide(-1e6f, 1e6f);
  std::vector<float> distinct(70001);
  for (float& v : distinct) v = wide(generator);
  const Case cases[] = {
      {"one value", {3.5f}, -1},
      {"maximum repeated", {1.0f, 7.0f, -2.0f, 7.0f, 7.0f}, 1},
      {"ties keep ascending positions", {2.0f, 1.0f, 2.0f, 1.0f, 2.0f, 3.0f}, -1},
      {"signed zeros are equal and keep their bits",
       {-0.0f, 1.0f, 0.0f, -0.0f, -1.0f, 0.0f, -0.0f},
       -1},
      {"NaNs of both signs and infinities",
       {1.0f, negative_nan_low, kInf, positive_nan_low, -kInf, negative_nan_high, -1.0f,
        positive_nan_high, 0.0f, positive_nan_low},
       -1},
      {"ties, part of the vector", ties, 37},
      {"ties, whole vector", ties, -1},
      {"wide, k = 1", distinct, 1},
      {"wide, whole vector", distinct, -1},
      {"k = 0", {1.0f, 2.0f}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_selection(c.input, c.k < 0 ? static_cast<int32_t>(c.input.size()) : c.k);
  }
}

// An empty vector and a k outside [0, count] are rejected before anything is allocated.
TEST_F(TopkTest, RejectedShapes) {
  struct Case {
    const char* name;
    int32_t count;
    int32_t k;
  };
  const Case cases[] = {
      {"no values", 0, 0},
      {"negative count", -4, 1},
      {"negative k", 4, -1},
      {"k above count", 4, 5},
  };
  zk_ocu_buffer* input = operand(std::vector<float>(4, 1.0f), kInputOffset);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zk_ocu_error_log_clear();
    zk_ocu_buffer* values = output(32, kValuesOffset);
    zk_ocu_buffer* indices = output(32, kIndicesOffset);
    const int64_t allocations = zk_emu_call_count("cudaMalloc");
    EXPECT_EQ(call(input, values, indices, c.count, c.k), ZK_STATUS_BAD_ARGUMENT);
    EXPECT_TRUE(error_log().empty());
    EXPECT_EQ(zk_emu_call_count("cudaMalloc"), allocations) << "allocated";
    expect_untouched(values, kValuesOffset, 32);
    expect_untouched(indices, kIndicesOffset, 32);
  }
}

// Each runtime call and sort call made to fail in turn: status 7 with one kernel-failure
// record, no later step run on missing memory, everything allocated freed, the error
// consumed so that the next call succeeds.
TEST_F(TopkTest, FailurePaths) {
  ZK_REQUIRE_EMULATOR();
  struct Case {
    const char* name;
    const char* call;
    int32_t skip;
    int32_t error;
    int64_t allocations;  // successful cudaMalloc calls, each to be freed
    int64_t sort_calls;
    bool outputs_written;
  };
  const int32_t kInvalidValue = zk_test::kErrorInvalidValue;
  const int32_t kNoMemory = zk_test::kErrorMemoryAllocation;
  const int32_t kLaunchFailure = 719;
  const int32_t kInvalidDevice = 101;  // the stand-in throws, as the sort library does
  const Case cases[] = {
      {"sorted values allocation", "cudaMalloc", 0, kNoMemory, 0, 0, false},
      {"index sequence allocation", "cudaMalloc", 1, kNoMemory, 1, 0, false},
      {"sorted indices allocation", "cudaMalloc", 2, kNoMemory, 2, 0, false},
      {"sort workspace allocation", "cudaMalloc", 3, kNoMemory, 3, 1, false},
      {"size query, recorded", kSortCall, 0, kLaunchFailure, 3, 1, false},
      {"size query, only returned", kSortCall, 0, kInvalidValue, 3, 1, false},
      {"size query throws", kSortCall, 0, kInvalidDevice, 3, 1, false},
      {"sort, recorded", kSortCall, 1, kLaunchFailure, 4, 2, false},
      {"sort, only returned", kSortCall, 1, kInvalidValue, 4, 2, false},
      {"sort throws", kSortCall, 1, kInvalidDevice, 4, 2, false},
      {"index kernel launch", "cudaLaunchKernel", 0, kInvalidValue, 3, 0, false},
      {"values copy", "cudaMemcpy", 0, kInvalidValue, 4, 2, false},
      {"indices copy", "cudaMemcpy", 1, kInvalidValue, 4, 2, true},
      {"release", "cudaFree", 0, kInvalidValue, 4, 2, true},
  };
  const std::vector<float> input = {3.0f, -1.0f, 4.0f, 1.0f, 5.0f, 9.0f, 2.0f, 6.0f};
  const int32_t count = static_cast<int32_t>(input.size());
  constexpr int32_t kK = 3;
  zk_ocu_buffer* in = operand(input, kInputOffset);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zk_ocu_error_log_clear();
    zk_ocu_buffer* values = output(kK * sizeof(float), kValuesOffset);
    zk_ocu_buffer* indices = output(kK * sizeof(int32_t), kIndicesOffset);
    const int64_t mallocs = zk_emu_call_count("cudaMalloc");
    const int64_t frees = zk_emu_call_count("cudaFree");
    const int64_t sorts = zk_emu_call_count(kSortCall);
    zk_emu_inject_fault(c.call, c.skip, 1, c.error);
    EXPECT_EQ(call(in, values, indices, count, kK), ZK_STATUS_DEVICE_FAILURE);
    EXPECT_EQ(error_log(), std::vector<std::string>{log_line(0x33C, zk_test::kKernelFailed)});
    const int64_t failed_allocation = std::string(c.call) == "cudaMalloc" ? 1 : 0;
    EXPECT_EQ(zk_emu_call_count("cudaMalloc") - mallocs, c.allocations + failed_allocation);
    EXPECT_EQ(zk_emu_call_count("cudaFree") - frees, c.allocations) << "not all freed";
    EXPECT_EQ(zk_emu_call_count(kSortCall) - sorts, c.sort_calls);
    if (!c.outputs_written) {
      expect_untouched(values, kValuesOffset, kK * sizeof(float));
      expect_untouched(indices, kIndicesOffset, kK * sizeof(int32_t));
    }
    zk_ocu_error_log_clear();
    EXPECT_EQ(call(in, values, indices, count, kK), ZK_STATUS_OK) << "the failure was consumed";
    EXPECT_TRUE(error_log().empty());
    EXPECT_EQ(result<int32_t>(indices, kIndicesOffset, kK), (std::vector<int32_t>{5, 7, 4}));
    EXPECT_EQ(result<float>(values, kValuesOffset, kK), (std::vector<float>{9.0f, 6.0f, 5.0f}));
  }
}

}  // namespace
