// Cached attention over the compressed key/value ring, chained as an engine uses it: cache
// updates (which may wrap the ring), then attention over the new positions. Results are held
// to a float64 reference over the decoded ring contents, within a bound derived from the
// float arithmetic (below); the softmax goes through expf, whose last bits differ between
// the GPU's math library and the host's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "kv_ring_reference.h"
#include "test_support.h"

namespace {

using zk_test::error_log;
using zk_test::HostRing;
using zk_test::log_line;

using UpdateOp = zk_status_t (*)(zk_ocu_device*, zk_ocu_operator*, zk_ocu_op_update_kv_args_t*);
using AttendOp = zk_status_t (*)(zk_ocu_device*, zk_ocu_operator*,
                                 zk_ocu_op_attention_attend_args_t*);

constexpr double kUnitRoundoff = 0x1p-24;

// Values on a grid of 1/64 in [-limit, limit): exact in float.
std::vector<float> grid_values(size_t count, int32_t limit, uint32_t seed) {
  std::mt19937 generator(seed);
  std::uniform_int_distribution<int32_t> step(-64 * limit, 64 * limit - 1);
  std::vector<float> values(count);
  for (float& v : values) v = static_cast<float>(step(generator)) / 64.0f;
  return values;
}

std::vector<uint32_t> bits_of(const std::vector<float>& values) {
  std::vector<uint32_t> bits;
  for (float v : values) bits.push_back(zk_test::float_bits(v));
  return bits;
}

struct Scenario {
  const char* name;
  int32_t heads;
  int32_t kv_heads;
  int32_t head_dim;
  int32_t capacity;
  std::vector<std::pair<int32_t, int32_t>> updates;  // (position, tokens), in call order
  int32_t position;                                  // of the first query
  int32_t queries;
  // Of the emulated device when not its default: a small grid keeps the long scenarios
  // fast on the emulator.
  int32_t multiprocessors = 0;
};

// Output of query i, head h, with its error bound: the float64 attention over the decoded
// keys and values of the slots the query sees. The bound: each score, a dot product of
// head_dim fused terms and a decode, is within g = (head_dim + 2) u of the sum of its terms'
// magnitudes (times the scale); a weight p_k then carries a relative error below
// 2 max(g) + (n + 8) u (exponential, sum of n terms, reciprocal, product), and the weighted
// sum of n decoded values adds (n + 2) u of sum p_k |v_k|. Doubled for safety.
struct Expected {
  std::vector<double> values;
  std::vector<double> bounds;
};

template <typename Code>
Expected reference(const Scenario& s, const std::vector<float>& query, const HostRing<Code>& keys,
                   const HostRing<Code>& values) {
  const int32_t group = s.heads / s.kv_heads;
  const double scale = 1.0 / std::sqrt(static_cast<double>(s.head_dim));
  Expected out;
  for (int32_t i = 0; i < s.queries; ++i) {
    const int32_t p = s.position + i;
    const int32_t first = std::max(0, p + 1 - s.capacity);
    const int32_t n = p + 1 - first;
    for (int32_t h = 0; h < s.heads; ++h) {
      const int32_t kv = h / group;
      const float* q = &query[(static_cast<size_t>(h) * s.queries + i) * s.head_dim];
      std::vector<double> score(n);
      double score_error = 0.0;
      for (int32_t k = 0; k < n; ++k) {
        const int32_t slot = (first + k) % s.capacity;
        double dot = 0.0;
        double magnitude = 0.0;
        for (int32_t d = 0; d < s.head_dim; ++d) {
          const double term = q[d] * keys.decoded(kv, slot, d);
          dot += term;
          magnitude += std::fabs(term);
        }
        score[k] = dot * scale;
        score_error = std::max(score_error, (s.head_dim + 2) * kUnitRoundoff * magnitude * scale);
      }
      const double top = *std::max_element(score.begin(), score.end());
      double total = 0.0;
      for (double& e : score) total += (e = std::exp(e - top));
      const double weight_error = 2.0 * score_error + (n + 8) * kUnitRoundoff;
      for (int32_t d = 0; d < s.head_dim; ++d) {
        double sum = 0.0;
        double magnitude = 0.0;
        for (int32_t k = 0; k < n; ++k) {
          const double v = values.decoded(kv, (first + k) % s.capacity, d);
          sum += score[k] / total * v;
          magnitude += score[k] / total * std::fabs(v);
        }
        out.values.push_back(sum);
        out.bounds.push_back(2.0 * (weight_error + (n + 2) * kUnitRoundoff) * magnitude + 1e-30);
      }
    }
  }
  return out;
}

template <typename Code>
class CachedAttentionTest : public zk_test::DeviceTest {
 protected:
  static constexpr UpdateOp kUpdate = sizeof(Code) == 1 ? vorel321 : vorel41;
  static constexpr AttendOp kAttend = sizeof(Code) == 1 ? vorel320 : vorel20;

  struct Ring {
    zk_ocu_buffer* codes;
    zk_ocu_buffer* steps;
    zk_ocu_buffer* minimums;
  };

  Ring make_ring(int32_t heads, int32_t capacity, int32_t head_dim) {
    const size_t rows = static_cast<size_t>(heads) * capacity;
    return {output(rows * head_dim * sizeof(Code)), output(rows * sizeof(float)),
            output(rows * sizeof(float))};
  }

  // The record of an attention over the two rings; the minimum comes before the step.
  static zk_ocu_op_attention_attend_args_t attend_record(const Scenario& s, zk_ocu_buffer* out,
                                                         zk_ocu_buffer* query, const Ring& keys,
                                                         const Ring& values) {
    return {out,          query,           keys.codes,   keys.minimums, keys.steps,
            values.codes, values.minimums, values.steps, s.queries,     s.capacity,
            s.position,   s.heads,         s.kv_heads,   s.head_dim};
  }

  // Runs the scenario's updates of both rings, then the attention, on `device`; returns the
  // output after checking it against the reference. Every key and value row of one token in
  // five is constant, so that rows of step 0 take part.
  std::vector<float> run(zk_ocu_device* device, const Scenario& s) {
    SCOPED_TRACE(s.name);
    HostRing<Code> host_keys(s.kv_heads, s.capacity, s.head_dim);
    HostRing<Code> host_values(s.kv_heads, s.capacity, s.head_dim);
    const Ring keys = make_ring(s.kv_heads, s.capacity, s.head_dim);
    const Ring values = make_ring(s.kv_heads, s.capacity, s.head_dim);
    uint32_t seed = 1;
    for (const auto& [position, tokens] : s.updates) {
      const size_t row = static_cast<size_t>(s.kv_heads) * s.head_dim;
      std::vector<float> key_rows = grid_values(tokens * row, 4, seed++);
      std::vector<float> value_rows = grid_values(tokens * row, 8, seed++);
      for (int32_t t = 0; t < tokens; ++t) {
        if ((position + t) % 5 != 3) continue;
        std::fill_n(key_rows.begin() + t * row, row, 0.75f);
        std::fill_n(value_rows.begin() + t * row, row, -2.5f);
      }
      zk_ocu_op_update_kv_args_t key_update{keys.codes,        keys.steps, keys.minimums,
                                            operand(key_rows), s.kv_heads, tokens,
                                            s.head_dim,        position,   s.capacity};
      zk_ocu_op_update_kv_args_t value_update{values.codes,        values.steps, values.minimums,
                                              operand(value_rows), s.kv_heads,   tokens,
                                              s.head_dim,          position,     s.capacity};
      EXPECT_EQ(kUpdate(device, nullptr, &key_update), ZK_STATUS_OK);
      EXPECT_EQ(kUpdate(device, nullptr, &value_update), ZK_STATUS_OK);
      host_keys.append(key_rows, tokens, position);
      host_values.append(value_rows, tokens, position);
    }
    const std::vector<float> query =
        grid_values(static_cast<size_t>(s.heads) * s.queries * s.head_dim, 1, seed++);
    const size_t count = static_cast<size_t>(s.queries) * s.heads * s.head_dim;
    zk_ocu_buffer* out = output(count * sizeof(float));
    zk_ocu_op_attention_attend_args_t args = attend_record(s, out, operand(query), keys, values);
    EXPECT_EQ(kAttend(device, nullptr, &args), ZK_STATUS_OK);
    EXPECT_TRUE(error_log().empty());
    const std::vector<float> got = result<float>(out, 0, count);
    const Expected expected = reference(s, query, host_keys, host_values);
    int32_t failures = 0;
    for (size_t e = 0; e < count && failures < 5; ++e) {
      const double error = std::fabs(got[e] - expected.values[e]);
      if (!(error <= expected.bounds[e])) {
        ++failures;
        ADD_FAILURE() << "query " << e / (s.heads * s.head_dim) << " head "
                      << e / s.head_dim % s.heads << " element " << e % s.head_dim << ": " << got[e]
                      << " against " << expected.values[e] << " (bound " << expected.bounds[e]
                      << ")";
      }
    }
    return got;
  }
};

using CodeTypes = testing::Types<uint8_t, uint16_t>;
TYPED_TEST_SUITE(CachedAttentionTest, CodeTypes);

// The key lanes per output element follow the first query's visible length: up to 16 keys
// one lane, 17 to 32 two lanes, from 257 on 32 lanes. Odd element counts leave the element
// rows of a warp uneven, so their butterflies must name only the lanes still in the loop.
const Scenario kScenarios[] = {
    {"no wrap, one lane", 4, 4, 32, 16, {{0, 5}}, 0, 5},
    {"wrap, window shorter than the filled part", 4, 2, 16, 8, {{0, 6}, {6, 5}}, 6, 5},
    {"window longer than the filled part", 2, 1, 24, 64, {{0, 20}, {20, 1}}, 20, 1},
    {"decode step past the wrap", 8, 2, 64, 12, {{0, 12}, {12, 12}, {24, 1}}, 24, 1},
    {"two lanes, uneven element rows", 3, 1, 11, 40, {{0, 17}, {17, 2}}, 16, 3},
    {"32 lanes", 2, 2, 33, 320, {{0, 300}, {300, 3}}, 300, 3},
    {"300 queries, three chunks, wrapped", 2, 1, 5, 200, {{0, 150}, {150, 150}}, 0, 300, 1},
    {"one head dimension", 3, 3, 1, 6, {{0, 4}, {4, 4}}, 4, 4},
};

TYPED_TEST(CachedAttentionTest, AgainstReference) {
  for (const Scenario& s : kScenarios) {
    if (s.multiprocessors == 0) {
      this->run(this->device_, s);
      continue;
    }
    zk_ocu_device* device = this->open_with_multiprocessors(s.multiprocessors);
    this->run(device, s);
    vorel334(device);
  }
}

// One block per multiprocessor loops over the work: 1 and 3 multiprocessors give the same
// bits as the default device.
TYPED_TEST(CachedAttentionTest, IndependentOfMultiprocessorCount) {
  for (const Scenario* s : {&kScenarios[1], &kScenarios[4], &kScenarios[5]}) {
    const std::vector<float> expected = this->run(this->device_, *s);
    for (int32_t multiprocessors : {1, 3}) {
      SCOPED_TRACE(testing::Message() << multiprocessors << " multiprocessors");
      zk_ocu_device* device = this->open_with_multiprocessors(multiprocessors);
      const std::vector<float> got = this->run(device, *s);
      vorel334(device);
      EXPECT_EQ(bits_of(got), bits_of(expected));
    }
  }
}

template <typename Code>
class CachedAttentionCallTest : public CachedAttentionTest<Code> {
 protected:
  using Base = CachedAttentionTest<Code>;
  using Ring = typename Base::Ring;

  // A small ring filled by one update, with its query and sentinel output.
  void SetUp() override {
    Base::SetUp();
    keys_ = this->make_ring(2, 4, 8);
    values_ = this->make_ring(2, 4, 8);
    for (const Ring* ring : {&keys_, &values_}) {
      zk_ocu_op_update_kv_args_t update{ring->codes,
                                        ring->steps,
                                        ring->minimums,
                                        this->operand(grid_values(3 * 16, 2, 3)),
                                        2,
                                        3,
                                        8,
                                        0,
                                        4};
      ASSERT_EQ(Base::kUpdate(this->device_, nullptr, &update), ZK_STATUS_OK);
    }
    query_ = this->operand(grid_values(4 * 3 * 8, 1, 4));
    out_ = this->output(kOutputBytes);
  }

  zk_status_t attend(const Scenario& s) {
    zk_ocu_op_attention_attend_args_t args = Base::attend_record(s, out_, query_, keys_, values_);
    return Base::kAttend(this->device_, nullptr, &args);
  }

  void expect_output_untouched() { this->expect_untouched(out_, 0, kOutputBytes); }

  static Scenario shape(int32_t queries, int32_t capacity, int32_t position, int32_t heads,
                        int32_t kv_heads, int32_t head_dim) {
    return {"", heads, kv_heads, head_dim, capacity, {}, position, queries, 0};
  }

  static constexpr size_t kOutputBytes = 3 * 4 * 8 * sizeof(float);
  Ring keys_{};
  Ring values_{};
  zk_ocu_buffer* query_ = nullptr;
  zk_ocu_buffer* out_ = nullptr;
};

TYPED_TEST_SUITE(CachedAttentionCallTest, CodeTypes);

const Scenario kValid = {"", 4, 2, 8, 4, {}, 0, 3, 0};

// No queries: nothing is allocated, launched or written.
TYPED_TEST(CachedAttentionCallTest, NoQueries) {
  zk_emu_reset();
  EXPECT_EQ(this->attend(this->shape(0, 4, 2, 4, 2, 8)), ZK_STATUS_OK);
  EXPECT_TRUE(error_log().empty());
  EXPECT_EQ(zk_emu_call_count("cudaMallocAsync"), 0);
  EXPECT_EQ(zk_emu_call_count("malloc"), 0);
  EXPECT_EQ(zk_emu_call_count("cudaLaunchKernel"), 0);
  this->expect_output_untouched();
}

// Records the kernels cannot run are rejected before anything is allocated, without a log
// record: no ring slot, a negative position, cache heads missing or not dividing the query
// heads, negative extents, and weights or tensors beyond 32-bit indices.
TYPED_TEST(CachedAttentionCallTest, RejectsMalformedRecords) {
  const Scenario shapes[] = {
      this->shape(3, 0, 0, 4, 2, 8),
      this->shape(3, -1, 0, 4, 2, 8),
      this->shape(3, 4, -1, 4, 2, 8),
      this->shape(3, 4, 0, 4, 0, 8),
      this->shape(3, 4, 0, 4, -2, 8),
      this->shape(3, 4, 0, 4, 3, 8),
      this->shape(3, 4, 0, 2, 4, 8),
      this->shape(-3, 4, 0, 4, 2, 8),
      this->shape(3, 4, 0, -4, 2, 8),
      this->shape(3, 4, 0, 4, 2, -8),
      this->shape(3, 1 << 20, 1 << 20, 8, 2, 8),  // 512 * 8 * 2^20 weight bytes
      this->shape(3, 4, INT32_MAX - 3, 4, 2, 8),  // the last position
      this->shape(3, 1 << 28, 0, 4, 2, 8),        // the rings
      this->shape(1 << 27, 4, 0, 4, 2, 8),        // the queries
  };
  zk_emu_reset();
  for (const Scenario& s : shapes) {
    SCOPED_TRACE(testing::Message() << s.queries << " " << s.capacity << " " << s.position << " "
                                    << s.heads << " " << s.kv_heads << " " << s.head_dim);
    EXPECT_EQ(this->attend(s), ZK_STATUS_BAD_ARGUMENT);
    EXPECT_TRUE(error_log().empty());
  }
  EXPECT_EQ(zk_emu_call_count("malloc"), 0);
  EXPECT_EQ(zk_emu_call_count("cudaMallocAsync"), 0);
  EXPECT_EQ(zk_emu_call_count("cudaLaunchKernel"), 0);
  this->expect_output_untouched();
  EXPECT_EQ(this->attend(kValid), ZK_STATUS_OK);
}

// A weights buffer that cannot be created is reported as a scratch allocation failure
// (after the buffer's own record when the device allocation failed) with status 1; nothing
// is launched.
TYPED_TEST(CachedAttentionCallTest, ScratchCreationFails) {
  ZK_REQUIRE_EMULATOR();
  struct Case {
    const char* call;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"cudaMallocAsync",
       {log_line(0x339, zk_test::kAllocFailed), log_line(0x324, zk_test::kOutOfMemory)}},
      {"malloc", {log_line(0x324, zk_test::kOutOfMemory)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    zk_emu_reset();
    zk_ocu_error_log_clear();
    zk_emu_inject_fault(c.call, 0, 1, zk_test::kErrorMemoryAllocation);
    EXPECT_EQ(this->attend(kValid), ZK_STATUS_NO_MEMORY);
    EXPECT_EQ(error_log(), c.log);
    EXPECT_EQ(zk_emu_call_count("cudaLaunchKernel"), 0);
    this->expect_output_untouched();
  }
  zk_ocu_error_log_clear();
  EXPECT_EQ(this->attend(kValid), ZK_STATUS_OK);
}

// A failed launch of any of the three kernels stops the call with status 7 and one record;
// the weights buffer is released and no later kernel runs.
TYPED_TEST(CachedAttentionCallTest, FailedLaunches) {
  ZK_REQUIRE_EMULATOR();
  for (int32_t kernel = 0; kernel < 3; ++kernel) {
    SCOPED_TRACE(testing::Message() << "kernel " << kernel);
    zk_emu_reset();
    zk_emu_inject_fault("cudaLaunchKernel", kernel, 1, zk_test::kErrorInvalidValue);
    zk_test::expect_kernel_failure([&] { return this->attend(kValid); }, "failed launch");
    EXPECT_EQ(zk_emu_call_count("cudaLaunchKernel"), kernel + 1);
    EXPECT_EQ(zk_emu_call_count("cudaFreeAsync"), zk_emu_call_count("cudaMallocAsync"));
  }
  zk_ocu_error_log_clear();
  EXPECT_EQ(this->attend(kValid), ZK_STATUS_OK);
  EXPECT_TRUE(error_log().empty());
}

}  // namespace
