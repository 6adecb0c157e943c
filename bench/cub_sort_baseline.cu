// The direct CUB call that top-k selection is measured against: the same descending
// key/value radix sort on device-resident data, with its workspace allocated once outside
// the timing.
#include <chrono>
#include <cstddef>
#include <cub/device/device_radix_sort.cuh>

#include "cub_sort_baseline.h"

double cub_sort_seconds_per_call(const float* keys_in, int count, int warmup, int iterations) {
  float* keys_out = nullptr;
  int* values_in = nullptr;
  int* values_out = nullptr;
  void* workspace = nullptr;
  size_t workspace_bytes = 0;
  double seconds = -1.0;
  if (cudaMalloc(&keys_out, count * sizeof(float)) == cudaSuccess &&
      cudaMalloc(&values_in, count * sizeof(int)) == cudaSuccess &&
      cudaMalloc(&values_out, count * sizeof(int)) == cudaSuccess &&
      cub::DeviceRadixSort::SortPairsDescending(nullptr, workspace_bytes, keys_in, keys_out,
                                                values_in, values_out, count) == cudaSuccess &&
      cudaMalloc(&workspace, workspace_bytes) == cudaSuccess) {
    auto sort = [&] {
      return cub::DeviceRadixSort::SortPairsDescending(workspace, workspace_bytes, keys_in,
                                                       keys_out, values_in, values_out, count);
    };
    bool ok = true;
    for (int i = 0; i < warmup; ++i) ok = ok && sort() == cudaSuccess;
    ok = ok && cudaDeviceSynchronize() == cudaSuccess;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < iterations; ++i) ok = ok && sort() == cudaSuccess;
    ok = ok && cudaDeviceSynchronize() == cudaSuccess;
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    if (ok) seconds = elapsed.count() / iterations;
  }
  cudaFree(keys_out);
  cudaFree(values_in);
  cudaFree(values_out);
  cudaFree(workspace);
  return seconds;
}
