// The device-wide radix sort top-k selection runs on: CUB's under nvcc, the emulator's
// stand-in for the same call (emu/cub_emu.h) otherwise. Units call zk::sort_pairs_descending
// and never see which one they get.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/compat.cuh"

#if defined(__CUDACC__)
#include <cub/device/device_radix_sort.cuh>
#else
#include "emu/cub_emu.h"
#endif

namespace zk {

// Stable sort of `count` float keys with their int32 values in descending key order over all
// 32 key bits, on the null stream. With no workspace it only stores the workspace size the
// sort needs in `workspace_bytes`. Every failure comes back as an error code: an exception
// the sort library raises (it does when it cannot query the device) becomes
// cudaErrorUnknown, so that none crosses the library's boundary.
inline cudaError_t sort_pairs_descending(void* workspace, size_t& workspace_bytes,
                                         const float* keys_in, float* keys_out,
                                         const int32_t* values_in, int32_t* values_out,
                                         int32_t count) noexcept {
  try {
    return cub::DeviceRadixSort::SortPairsDescending(workspace, workspace_bytes, keys_in, keys_out,
                                                     values_in, values_out, count, 0, 32,
                                                     static_cast<cudaStream_t>(nullptr));
  } catch (...) {
    return cudaErrorUnknown;
  }
}

}  // namespace zk
