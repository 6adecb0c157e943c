// The key/value cache update: rows quantized to 8- or 16-bit codes with a step and minimum
// each, written to ring slots. The quantization's arithmetic is fixed, so the whole ring
// (written rows, untouched slots and the guard after each array) is compared bit for bit
// with the host model.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "kv_ring_reference.h"
#include "test_support.h"

namespace {

using zk_test::error_log;
using zk_test::HostRing;
using zk_test::kSentinelByte;

using UpdateOp = zk_status_t (*)(zk_ocu_device*, zk_ocu_operator*, zk_ocu_op_update_kv_args_t*);

// Values on a grid of 1/64 in [-8, 8): exact in float, with repeats and ties.
std::vector<float> grid_values(size_t count, uint32_t seed) {
  std::mt19937 generator(seed);
  std::uniform_int_distribution<int32_t> step(-512, 511);
  std::vector<float> values(count);
  for (float& v : values) v = static_cast<float>(step(generator)) / 64.0f;
  return values;
}

struct Shape {
  int32_t heads;
  int32_t tokens;
  int32_t head_dim;
  int32_t position;
  int32_t capacity;
};

template <typename Code>
class KvCacheUpdateTest : public zk_test::DeviceTest {
 protected:
  static constexpr UpdateOp kOp = sizeof(Code) == 1 ? vorel321 : vorel41;

  struct DeviceRing {
    zk_ocu_buffer* codes;
    zk_ocu_buffer* steps;
    zk_ocu_buffer* minimums;
  };

  DeviceRing make_ring(const HostRing<Code>& ring) {
    return {output(ring.codes.size() * sizeof(Code)), output(ring.steps.size() * sizeof(float)),
            output(ring.minimums.size() * sizeof(float))};
  }

  zk_status_t update(zk_ocu_device* device, const DeviceRing& ring, zk_ocu_buffer* input,
                     const Shape& s) {
    zk_ocu_op_update_kv_args_t args{ring.codes, ring.steps, ring.minimums, input,     s.heads,
                                    s.tokens,   s.head_dim, s.position,    s.capacity};
    return kOp(device, nullptr, &args);
  }

  void expect_ring(const DeviceRing& ring, const HostRing<Code>& expected) {
    EXPECT_EQ(result<Code>(ring.codes, 0, expected.codes.size()), expected.codes) << "codes";
    EXPECT_EQ(result<uint32_t>(ring.steps, 0, expected.steps.size()), bits(expected.steps))
        << "steps";
    EXPECT_EQ(result<uint32_t>(ring.minimums, 0, expected.minimums.size()), bits(expected.minimums))
        << "minimums";
  }

  static std::vector<uint32_t> bits(const std::vector<float>& values) {
    std::vector<uint32_t> out;
    for (float v : values) out.push_back(zk_test::float_bits(v));
    return out;
  }

  // Updates a ring through `updates` in order, each with fresh rows, and compares the whole
  // ring after every one.
  void run_chain(zk_ocu_device* device, int32_t heads, int32_t head_dim, int32_t capacity,
                 const std::vector<std::pair<int32_t, int32_t>>& updates, uint32_t seed) {
    HostRing<Code> expected(heads, capacity, head_dim);
    const DeviceRing ring = make_ring(expected);
    for (const auto& [position, tokens] : updates) {
      SCOPED_TRACE(testing::Message() << "position " << position << ", " << tokens << " tokens");
      const std::vector<float> rows =
          grid_values(static_cast<size_t>(tokens) * heads * head_dim, seed++);
      ASSERT_EQ(update(device, ring, operand(rows), {heads, tokens, head_dim, position, capacity}),
                ZK_STATUS_OK);
      EXPECT_TRUE(error_log().empty());
      expected.append(rows, tokens, position);
      expect_ring(ring, expected);
    }
  }
};

using CodeTypes = testing::Types<uint8_t, uint16_t>;
TYPED_TEST_SUITE(KvCacheUpdateTest, CodeTypes);

// Lane counts of every kind: 32 lanes over 2 and 4 elements each (64, 128), a partial last
// pass (33, 100), powers of two below 32 (1, 2, 16) and other widths below 32 (3, 5, 6, 12,
// 20), whose lanes are rounded up to a power of two so that each row's butterfly stays
// inside its own lanes. Row counts that leave some row groups of a warp idle need the
// butterflies to name only the lanes still in the loop. Updates wrap the ring.
TYPED_TEST(KvCacheUpdateTest, RingOfRows) {
  struct Case {
    int32_t heads;
    int32_t head_dim;
    int32_t capacity;
    std::vector<std::pair<int32_t, int32_t>> updates;  // (position, tokens)
  };
  const Case cases[] = {
      {2, 64, 8, {{0, 5}, {5, 1}, {6, 4}}},  // the third update wraps to slots 0 and 1
      {3, 128, 4, {{0, 3}, {3, 3}}},
      {1, 33, 5, {{0, 1}, {1, 5}}},
      {3, 100, 3, {{7, 2}}},
      {3, 1, 4, {{0, 4}, {4, 3}}},
      {5, 2, 6, {{1, 6}}},
      {3, 16, 7, {{0, 3}, {3, 5}}},
      {2, 3, 9, {{0, 9}, {9, 2}}},
      {3, 5, 4, {{2, 3}}},
      {1, 6, 40, {{0, 37}}},  // 37 rows: a second pass of the grid-stride loop on small grids
      {4, 12, 3, {{0, 3}}},
      {3, 20, 5, {{4, 5}}},
      // More tokens than slots: each slot keeps the last token that maps to it.
      {2, 40, 4, {{1, 11}}},
      {3, 8, 2, {{0, 9}, {9, 5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.heads << " heads of " << c.head_dim << ", capacity " << c.capacity);
    this->run_chain(this->device_, c.heads, c.head_dim, c.capacity, c.updates, 13);
  }
}

// The grid is one block per multiprocessor; every row is written the same way with 1 and 3
// of them.
TYPED_TEST(KvCacheUpdateTest, IndependentOfMultiprocessorCount) {
  for (int32_t multiprocessors : {1, 3}) {
    SCOPED_TRACE(testing::Message() << multiprocessors << " multiprocessors");
    zk_ocu_device* device = this->open_with_multiprocessors(multiprocessors);
    this->run_chain(device, 4, 24, 16, {{0, 11}, {11, 9}}, 7);
    vorel334(device);
  }
}

// A constant row stores codes 0, step 0 and its value as minimum, which decodes to it
// exactly; a row's minimum and maximum get the end codes; a quotient exactly halfway
// between two codes rounds up.
TYPED_TEST(KvCacheUpdateTest, SpecialRows) {
  using Code = TypeParam;
  const float levels = HostRing<Code>::kLevels;
  const int32_t head_dim = 4;
  const std::vector<float> rows = {
      -1.75f, -1.75f, -1.75f, -1.75f,  // constant
      3.0f,   -2.0f,  0.5f,   1.0f,    // minimum -2, maximum 3
      0.0f,   levels, 2.5f,   7.5f,    // step 1: 2.5 and 7.5 are halfway
  };
  HostRing<Code> expected(3, 2, head_dim);
  const auto ring = this->make_ring(expected);
  ASSERT_EQ(this->update(this->device_, ring, this->operand(rows), {3, 1, head_dim, 1, 2}),
            ZK_STATUS_OK);
  const std::vector<Code> codes = this->template result<Code>(ring.codes, 0, expected.codes.size());
  const std::vector<float> steps =
      this->template result<float>(ring.steps, 0, expected.steps.size());
  const std::vector<float> minimums =
      this->template result<float>(ring.minimums, 0, expected.minimums.size());
  // Slot 1 of each head (codes from (2h + 1) * head_dim); slot 0 is untouched.
  const Code untouched = static_cast<Code>(0x0101010101010101ull * kSentinelByte);
  EXPECT_EQ(codes[0], untouched);
  EXPECT_EQ(codes[2 * head_dim], untouched);
  EXPECT_EQ((std::vector<Code>(codes.begin() + 4, codes.begin() + 8)), (std::vector<Code>(4, 0)));
  EXPECT_EQ(steps[1], 0.0f);
  EXPECT_EQ(minimums[1], -1.75f);
  EXPECT_EQ(codes[3 * head_dim], static_cast<Code>(levels));
  EXPECT_EQ(codes[3 * head_dim + 1], 0);
  EXPECT_EQ(minimums[3], -2.0f);
  EXPECT_EQ(steps[3], 5.0f / levels);
  EXPECT_EQ((std::vector<Code>(codes.begin() + 5 * head_dim, codes.end())),
            (std::vector<Code>{0, static_cast<Code>(levels), 3, 8}));
  EXPECT_EQ(steps[5], 1.0f);
  EXPECT_EQ(minimums[5], 0.0f);
}

// No tokens: nothing is written and the call succeeds. An empty row length makes an empty
// block, which the launch check reports.
TYPED_TEST(KvCacheUpdateTest, EmptyExtents) {
  HostRing<TypeParam> expected(2, 4, 8);
  const auto ring = this->make_ring(expected);
  zk_ocu_buffer* input = this->operand(std::vector<float>(16, 1.0f));
  EXPECT_EQ(this->update(this->device_, ring, input, {2, 0, 8, 0, 4}), ZK_STATUS_OK);
  EXPECT_TRUE(error_log().empty());
  zk_test::expect_kernel_failure(
      [&] {
        return this->update(this->device_, ring, input, {2, 1, 0, 0, 4});
      },
      "empty rows");
  this->expect_ring(ring, expected);
}

// Records the kernel cannot run are rejected before launching, without a log record: no
// ring head or slot, a negative start, negative extents, and rings or inputs whose elements or last
// position 32-bit indices cannot reach.
TYPED_TEST(KvCacheUpdateTest, RejectsMalformedRecords) {
  HostRing<TypeParam> expected(2, 4, 8);
  const auto ring = this->make_ring(expected);
  zk_ocu_buffer* input = this->operand(std::vector<float>(16, 1.0f));
  const Shape shapes[] = {
      {2, 1, 8, 0, 0},
      {2, 1, 8, 0, -4},
      {0, 1, 8, 0, 4},
      {2, 1, 8, -1, 4},
      {-2, 1, 8, 0, 4},
      {2, -1, 8, 0, 4},
      {2, 1, -8, 0, 4},
      {2, 1, 8, 0, INT32_MAX / 8},  // heads * capacity * head_dim
      {2, INT32_MAX / 8, 8, 0, 4},  // tokens * heads * head_dim
      {2, 2, 8, INT32_MAX - 1, 4},  // the last position
  };
  for (const Shape& s : shapes) {
    SCOPED_TRACE(testing::Message() << s.heads << " " << s.tokens << " " << s.head_dim << " "
                                    << s.position << " " << s.capacity);
    EXPECT_EQ(this->update(this->device_, ring, input, s), ZK_STATUS_BAD_ARGUMENT);
    EXPECT_TRUE(error_log().empty());
  }
  EXPECT_EQ(this->update(this->device_, ring, input, {2, 1, 8, INT32_MAX - 1, 4}), ZK_STATUS_OK);
  expected.append(std::vector<float>(16, 1.0f), 1, INT32_MAX - 1);
  this->expect_ring(ring, expected);
}

TYPED_TEST(KvCacheUpdateTest, FailedLaunch) {
  HostRing<TypeParam> expected(1, 2, 4);
  const auto ring = this->make_ring(expected);
  zk_ocu_buffer* input = this->operand(std::vector<float>(4, 2.0f));
  zk_test::expect_failed_launch_consumed([&] {
    return this->update(this->device_, ring, input, {1, 1, 4, 0, 2});
  });
}

}  // namespace
