// Stand-in for the one call the library makes into CUB, the device-wide radix sort of
// float keys with int values in descending order over all 32 key bits, written from the
// library's documented contract:
// - with no temporary storage the call only reports the bytes the sort needs in
//   temp_storage_bytes; with less storage than that it fails with cudaErrorInvalidValue;
// - the sort is stable: items with equal keys keep their input order;
// - keys are ordered as CUB orders floats, by their bit patterns after the sign transform:
//   -0.0 and +0.0 are equal (each keeps its bits and its place), a NaN with the sign bit
//   clear ranks above +inf and one with it set below -inf, NaNs among themselves by bits;
// - the input arrays are not altered; failures come back as cudaError_t.
// Only the null stream and the full bit range are supported; anything else is
// cudaErrorInvalidValue. Fault injection knows the call as
// "cub::DeviceRadixSort::SortPairsDescending"; an injected cudaErrorInvalidDevice makes it
// throw zk_emu::DeviceQueryError, as CUB raises its own exception when it cannot query the
// current device.
#pragma once

#include <cstddef>
#include <stdexcept>

#include "emu/cuda_error.h"

typedef struct zk_emu_stream* cudaStream_t;

namespace zk_emu {
struct DeviceQueryError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
}  // namespace zk_emu

namespace cub {

struct DeviceRadixSort {
  static cudaError_t SortPairsDescending(void* d_temp_storage, size_t& temp_storage_bytes,
                                         const float* d_keys_in, float* d_keys_out,
                                         const int* d_values_in, int* d_values_out, int num_items,
                                         int begin_bit = 0, int end_bit = 32,
                                         cudaStream_t stream = nullptr);
};

}  // namespace cub
