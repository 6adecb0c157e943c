// The emulator's stand-in for CUB's descending radix sort of float/int pairs, against the
// documented contract: size query, stability, the float key order, unaltered inputs,
// failures as return codes.
#include "emu/cub_emu.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "emu/cuda_emu.h"
#include "emu/zk_emu.h"

namespace {

constexpr const char* kSortCall = "cub::DeviceRadixSort::SortPairsDescending";

uint32_t bits_of(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

float float_of(uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// Device copies of keys and values with outputs and the workspace the size query asks for.
class CubEmuTest : public ::testing::Test {
 protected:
  void SetUp() override { zk_emu_reset(); }
  void TearDown() override {
    for (void* memory : allocations_) cudaFree(memory);
  }

  template <typename T>
  T* device_copy(const std::vector<T>& values) {
    T* memory = device_array<T>(values.size());
    std::memcpy(memory, values.data(), values.size() * sizeof(T));
    return memory;
  }

  template <typename T>
  T* device_array(size_t count) {
    void* memory = nullptr;
    EXPECT_EQ(cudaMalloc(&memory, count * sizeof(T)), cudaSuccess);
    allocations_.push_back(memory);
    return static_cast<T*>(memory);
  }

  // Sorts `keys` with their positions as values; returns the keys' bits and the positions.
  void sort(const std::vector<float>& keys, std::vector<uint32_t>* sorted_bits,
            std::vector<int>* positions) {
    const int n = static_cast<int>(keys.size());
    std::vector<int> sequence(keys.size());
    for (int i = 0; i < n; ++i) sequence[i] = i;
    const float* keys_in = device_copy(keys);
    const int* values_in = device_copy(sequence);
    float* keys_out = device_array<float>(keys.size());
    int* values_out = device_array<int>(keys.size());
    size_t bytes = 0;
    ASSERT_EQ(cub::DeviceRadixSort::SortPairsDescending(nullptr, bytes, keys_in, keys_out,
                                                        values_in, values_out, n),
              cudaSuccess);
    void* workspace = device_array<uint8_t>(bytes);
    ASSERT_EQ(cub::DeviceRadixSort::SortPairsDescending(workspace, bytes, keys_in, keys_out,
                                                        values_in, values_out, n),
              cudaSuccess);
    sorted_bits->clear();
    for (int i = 0; i < n; ++i) {
      sorted_bits->push_back(bits_of(keys_out[i]));
      EXPECT_EQ(bits_of(keys_in[i]), bits_of(keys[i])) << "input key " << i << " altered";
      EXPECT_EQ(values_in[i], i) << "input value " << i << " altered";
    }
    positions->assign(values_out, values_out + n);
  }

  std::vector<void*> allocations_;
};

// The size query does no work; a workspace smaller than it asks for is refused without
// the runtime recording an error.
TEST_F(CubEmuTest, SizeQueryAndWorkspace) {
  const std::vector<float> keys = {1.0f, 2.0f, 3.0f};
  const float* keys_in = device_copy(keys);
  const int* values_in = device_copy(std::vector<int>{0, 1, 2});
  float* keys_out = device_copy(std::vector<float>{-7.0f, -7.0f, -7.0f});
  int* values_out = device_copy(std::vector<int>{-7, -7, -7});
  size_t bytes = 0;
  EXPECT_EQ(cub::DeviceRadixSort::SortPairsDescending(nullptr, bytes, keys_in, keys_out, values_in,
                                                      values_out, 3),
            cudaSuccess);
  EXPECT_GT(bytes, 0u);
  EXPECT_EQ(keys_out[0], -7.0f);
  EXPECT_EQ(values_out[0], -7);
  size_t short_bytes = bytes - 1;
  void* workspace = device_array<uint8_t>(bytes);
  EXPECT_EQ(cub::DeviceRadixSort::SortPairsDescending(workspace, short_bytes, keys_in, keys_out,
                                                      values_in, values_out, 3),
            cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(keys_out[0], -7.0f);
  EXPECT_EQ(cub::DeviceRadixSort::SortPairsDescending(workspace, bytes, keys_in, keys_out,
                                                      values_in, values_out, 3),
            cudaSuccess);
  EXPECT_EQ(std::vector<float>(keys_out, keys_out + 3), (std::vector<float>{3.0f, 2.0f, 1.0f}));
  EXPECT_EQ(std::vector<int>(values_out, values_out + 3), (std::vector<int>{2, 1, 0}));
}

// Descending order of CUB's float keys: positive NaNs by bits above +inf, the numbers, -0.0
// and +0.0 equal in input order with their own bits, negative NaNs below -inf; equal keys in
// input order.
TEST_F(CubEmuTest, KeyOrderIsStable) {
  const std::vector<uint32_t> key_bits = {
      0x3F800000u,  // 0: 1.0
      0x80000000u,  // 1: -0.0
      0xFFC00002u,  // 2: -NaN, higher bits
      0x7F800000u,  // 3: +inf
      0x00000000u,  // 4: +0.0
      0x7FC00001u,  // 5: +NaN
      0xFF800000u,  // 6: -inf
      0x3F800000u,  // 7: 1.0
      0xFFC00001u,  // 8: -NaN, lower bits
      0x7FC00002u,  // 9: +NaN, higher bits
      0x80000000u,  // 10: -0.0
      0xBF800000u,  // 11: -1.0
      0x00000001u,  // 12: smallest subnormal
  };
  std::vector<float> keys;
  for (uint32_t bits : key_bits) keys.push_back(float_of(bits));
  std::vector<uint32_t> sorted;
  std::vector<int> positions;
  sort(keys, &sorted, &positions);
  const std::vector<int> expected = {9, 5, 3, 0, 7, 12, 1, 4, 10, 11, 6, 8, 2};
  EXPECT_EQ(positions, expected);
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(sorted[i], key_bits[expected[i]]) << "rank " << i;
  }
}

// Failures are return codes: injected ones recorded as the last error (an injected invalid
// value, standing for an argument check, not), memory outside the allocations an illegal
// address, arguments the stand-in does not cover an invalid value; a device that cannot be
// queried throws.
TEST_F(CubEmuTest, Failures) {
  const float* keys_in = device_copy(std::vector<float>{1.0f, 2.0f});
  const int* values_in = device_copy(std::vector<int>{0, 1});
  float* keys_out = device_array<float>(2);
  int* values_out = device_array<int>(2);
  size_t bytes = 0;
  auto sort = [&](void* workspace, int n, int begin_bit = 0, int end_bit = 32,
                  cudaStream_t stream = nullptr) {
    return cub::DeviceRadixSort::SortPairsDescending(workspace, bytes, keys_in, keys_out, values_in,
                                                     values_out, n, begin_bit, end_bit, stream);
  };
  ASSERT_EQ(sort(nullptr, 2), cudaSuccess);
  void* workspace = device_array<uint8_t>(bytes);

  zk_emu_inject_fault(kSortCall, 1, 1, cudaErrorLaunchFailure);
  EXPECT_EQ(sort(nullptr, 2), cudaSuccess);
  EXPECT_EQ(sort(workspace, 2), cudaErrorLaunchFailure);
  EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);

  zk_emu_inject_fault(kSortCall, 0, 1, cudaErrorInvalidValue);
  EXPECT_EQ(sort(workspace, 2), cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);

  EXPECT_EQ(sort(workspace, 3), cudaErrorIllegalAddress) << "one item past the arrays";
  EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalAddress);

  EXPECT_EQ(sort(workspace, 2, 0, 16), cudaErrorInvalidValue);
  EXPECT_EQ(sort(workspace, -1), cudaErrorInvalidValue);
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  EXPECT_EQ(sort(workspace, 2, 0, 32, stream), cudaErrorInvalidValue);
  EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);

  zk_emu_inject_fault(kSortCall, 0, 1, cudaErrorInvalidDevice);
  EXPECT_THROW(sort(nullptr, 2), zk_emu::DeviceQueryError);
  EXPECT_EQ(zk_emu_call_count(kSortCall), 9);
}

}  // namespace
