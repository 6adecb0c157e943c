// Dense float product with the right operand stored one row per output column:
// output[m][n] = sum over k of lhs[m][k] * rhs[n][k].
#include <cstdint>

#include "ops/linear/warp_dot.cuh"
#include "runtime/operator.cuh"

namespace {

constexpr int32_t kWarpsPerBlock = 8;
// The column stride of the grid: the largest grid y extent times the warps of a block.
constexpr int32_t kColumnStride = zk::kMaxGridExtent * kWarpsPerBlock;

// Block x is output row m; warp w of block y takes columns 8 * y + w, then every
// kColumnStride-th column after it. Consecutive lanes read consecutive elements of both
// rows. The row count is the grid's x extent and is not read.
__global__ void matmul_rows_kernel(float* __restrict__ output, const float* __restrict__ lhs,
                                   const float* __restrict__ rhs, int32_t /* rows */, int32_t cols,
                                   int32_t depth) {
  const int32_t m = static_cast<int32_t>(blockIdx.x);
  const int32_t lane = static_cast<int32_t>(threadIdx.x);
  const float* lhs_row = lhs + m * depth;
  float* output_row = output + m * cols;
  for (int32_t n =
           static_cast<int32_t>(blockIdx.y) * kWarpsPerBlock + static_cast<int32_t>(threadIdx.y);
       n < cols; n = zk::stride_next(n, cols, kColumnStride)) {
    const float total = zk::warp_dot(lhs_row, rhs + n * depth, depth, lane);
    if (lane == 0) output_row[n] = total;
  }
}

}  // namespace

zk_status_t vorel140(zk_ocu_device*, zk_ocu_operator*, zk_ocu_op_matmul_args_t* args) {
  const int32_t rows = args->num_rows;
  const int32_t cols = args->num_cols;
  const int32_t depth = args->depth;
  if (!zk::count_fits_int32(rows, cols) || !zk::count_fits_int32(rows, depth) ||
      !zk::count_fits_int32(cols, depth)) {
    return ZK_STATUS_BAD_ARGUMENT;
  }
  const uint32_t column_blocks = (static_cast<uint32_t>(cols) + 7u) / 8u;
  const zk::LaunchGeometry geometry{
      dim3(static_cast<unsigned int>(rows),
           column_blocks < zk::kMaxGridExtent ? column_blocks : zk::kMaxGridExtent),
      dim3(zk::kWarpLanes, kWarpsPerBlock)};
  return ZK_RUN_KERNEL(matmul_rows_kernel, geometry,
                       zk::operand<float>(args->output, args->output_offset),
                       zk::operand<const float>(args->lhs, args->lhs_offset),
                       zk::operand<const float>(args->rhs, args->rhs_offset), rows, cols, depth);
}
