// The radix sort stand-in: a stable sort of a permutation, kept in the caller's temporary
// storage, by the order CUB gives float keys.
#include "emu/cub_emu.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>

#include "emu/cuda_emu.h"

namespace {

constexpr const char* kSortCall = "cub::DeviceRadixSort::SortPairsDescending";

// The unsigned key whose ascending order is CUB's order of floats: the sign transform
// (all bits flipped for negatives, the sign bit set for the rest), with -0.0 taken as +0.0.
uint32_t ordered_key(float key) {
  uint32_t bits;
  std::memcpy(&bits, &key, sizeof bits);
  if (bits == 0x80000000u) bits = 0;
  return (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
}

size_t workspace_bytes(int num_items) {
  return static_cast<size_t>(std::max(num_items, 1)) * sizeof(int);
}

}  // namespace

namespace cub {

cudaError_t DeviceRadixSort::SortPairsDescending(void* d_temp_storage, size_t& temp_storage_bytes,
                                                 const float* d_keys_in, float* d_keys_out,
                                                 const int* d_values_in, int* d_values_out,
                                                 int num_items, int begin_bit, int end_bit,
                                                 cudaStream_t stream) {
  const size_t item_bytes = static_cast<size_t>(std::max(num_items, 0)) * sizeof(float);
  const bool query = d_temp_storage == nullptr;
  const cudaError_t error =
      zk_emu::begin_library_call(kSortCall, {{d_keys_in, query ? 0 : item_bytes},
                                             {d_keys_out, query ? 0 : item_bytes},
                                             {d_values_in, query ? 0 : item_bytes},
                                             {d_values_out, query ? 0 : item_bytes},
                                             {d_temp_storage, query ? 0 : temp_storage_bytes}});
  if (error == cudaErrorInvalidDevice) throw zk_emu::DeviceQueryError("cannot query the device");
  if (error != cudaSuccess) return error;
  if (num_items < 0 || begin_bit != 0 || end_bit != 32 || stream != nullptr) {
    return cudaErrorInvalidValue;
  }
  if (query) {
    temp_storage_bytes = workspace_bytes(num_items);
    return cudaSuccess;
  }
  if (temp_storage_bytes < workspace_bytes(num_items)) return cudaErrorInvalidValue;
  int* order = static_cast<int*>(d_temp_storage);
  std::iota(order, order + num_items, 0);
  std::stable_sort(order, order + num_items, [&](int a, int b) {
    return ordered_key(d_keys_in[a]) > ordered_key(d_keys_in[b]);
  });
  for (int i = 0; i < num_items; ++i) {
    d_keys_out[i] = d_keys_in[order[i]];
    d_values_out[i] = d_values_in[order[i]];
  }
  return cudaSuccess;
}

}  // namespace cub
