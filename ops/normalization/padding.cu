// Zero padding of every image of a batch at the end of its rows and columns, and the
// inverse crop, built from the runtime's two-dimensional copies and fills on the null
// stream, one image after the other.
#include <cstddef>
#include <cstdint>

#include "runtime/operator.cuh"

namespace {

// Byte geometry of one image pair, in 64 bits.
struct ImagePair {
  size_t output_row_bytes;
  size_t input_row_bytes;
  size_t output_image_bytes;
  size_t input_image_bytes;
};

// The image geometry when both tensors are within the 32-bit byte range and the inner
// image fits the outer one (the output inside the input for a crop, the reverse for a
// pad); else nothing can be done safely.
bool image_pair(const zk_ocu_op_padding_args_t& args, bool crop, ImagePair* pair) {
  constexpr int32_t kValueBytes = 4;
  if (!zk::count_fits_int32(args.batch_size, args.output_rows, args.output_cols, args.channels,
                            kValueBytes) ||
      !zk::count_fits_int32(args.batch_size, args.input_rows, args.input_cols, args.channels,
                            kValueBytes)) {
    return false;
  }
  const bool fits =
      crop ? args.output_rows <= args.input_rows && args.output_cols <= args.input_cols
           : args.input_rows <= args.output_rows && args.input_cols <= args.output_cols;
  if (!fits) return false;
  pair->output_row_bytes = size_t{kValueBytes} * static_cast<size_t>(args.channels) *
                           static_cast<size_t>(args.output_cols);
  pair->input_row_bytes = size_t{kValueBytes} * static_cast<size_t>(args.channels) *
                          static_cast<size_t>(args.input_cols);
  pair->output_image_bytes = pair->output_row_bytes * static_cast<size_t>(args.output_rows);
  pair->input_image_bytes = pair->input_row_bytes * static_cast<size_t>(args.input_rows);
  return true;
}

// Consumes the runtime's error of a failed call and logs `record`.
zk_status_t runtime_failure(const zk_error_record_t& record) {
  cudaGetLastError();
  zk::log_error(record);
  return ZK_STATUS_DEVICE_FAILURE;
}

}  // namespace

// Per image: the input rows into the top-left corner, the rest of those rows cleared, then
// the rows below them cleared. A failing call stops the operation; the calls made for
// earlier images stay queued.
zk_status_t vorel317(zk_ocu_device*, zk_ocu_operator*, zk_ocu_op_padding_args_t* args) {
  ImagePair pair;
  if (!image_pair(*args, false, &pair)) return ZK_STATUS_BAD_ARGUMENT;
  const size_t input_rows = static_cast<size_t>(args->input_rows);
  const size_t fill_width = pair.output_row_bytes - pair.input_row_bytes;
  const size_t fill_rows_bytes = pair.output_image_bytes - input_rows * pair.output_row_bytes;
  for (int32_t i = 0; i < args->batch_size; ++i) {
    uint8_t* out = zk::operand<uint8_t>(args->output) + i * pair.output_image_bytes;
    const uint8_t* in = zk::operand<const uint8_t>(args->input) + i * pair.input_image_bytes;
    if (cudaMemcpy2DAsync(out, pair.output_row_bytes, in, pair.input_row_bytes,
                          pair.input_row_bytes, input_rows, cudaMemcpyDeviceToDevice,
                          nullptr) != cudaSuccess) {
      return runtime_failure(zk::errors::kCopyToDevice);
    }
    if (cudaMemset2DAsync(out + pair.input_row_bytes, pair.output_row_bytes, 0, fill_width,
                          input_rows, nullptr) != cudaSuccess ||
        cudaMemsetAsync(out + input_rows * pair.output_row_bytes, 0, fill_rows_bytes, nullptr) !=
            cudaSuccess) {
      return runtime_failure(zk::errors::kKernelLaunch);
    }
  }
  return ZK_STATUS_OK;
}

// Per image: the first output_cols columns of the first output_rows rows.
zk_status_t vorel295(zk_ocu_device*, zk_ocu_operator*, zk_ocu_op_padding_args_t* args) {
  ImagePair pair;
  if (!image_pair(*args, true, &pair)) return ZK_STATUS_BAD_ARGUMENT;
  for (int32_t i = 0; i < args->batch_size; ++i) {
    if (cudaMemcpy2DAsync(
            zk::operand<uint8_t>(args->output) + i * pair.output_image_bytes, pair.output_row_bytes,
            zk::operand<const uint8_t>(args->input) + i * pair.input_image_bytes,
            pair.input_row_bytes, pair.output_row_bytes, static_cast<size_t>(args->output_rows),
            cudaMemcpyDeviceToDevice, nullptr) != cudaSuccess) {
      return runtime_failure(zk::errors::kCopyToDevice);
    }
  }
  return ZK_STATUS_OK;
}
