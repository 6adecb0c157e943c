// Batched Einstein sums with two contraction patterns over [A][B][C][E] left operands:
// abce,bde->abcd (mode != 0) and abce,cde->abcd (mode == 0).
#include <cstdint>

#include "ops/linear/warp_dot.cuh"
#include "runtime/operator.cuh"

namespace {

// One warp per block. The block walks the (a, b, c) cells its grid position strides over
// by 65535 in each axis and, for each cell, every d: the right row is (b, d) or (c, d) by
// `mode`. The launcher has checked that every tensor's count fits 32-bit indices.
__global__ void einsum_kernel(int32_t mode, int32_t dim_a, int32_t dim_b, int32_t dim_c,
                              int32_t dim_d, int32_t dim_e, float* __restrict__ output,
                              const float* __restrict__ lhs, const float* __restrict__ rhs) {
  const int32_t lane = static_cast<int32_t>(threadIdx.x);
  for (int32_t a = static_cast<int32_t>(blockIdx.x); a < dim_a;
       a = zk::stride_next(a, dim_a, zk::kMaxGridExtent)) {
    for (int32_t b = static_cast<int32_t>(blockIdx.y); b < dim_b;
         b = zk::stride_next(b, dim_b, zk::kMaxGridExtent)) {
      for (int32_t c = static_cast<int32_t>(blockIdx.z); c < dim_c;
           c = zk::stride_next(c, dim_c, zk::kMaxGridExtent)) {
        const int32_t cell = (a * dim_b + b) * dim_c + c;
        const float* lhs_row = lhs + cell * dim_e;
        float* output_row = output + cell * dim_d;
        const float* rhs_row = rhs + (mode != 0 ? b : c) * dim_d * dim_e;
        for (int32_t d = 0; d < dim_d; ++d, rhs_row += dim_e) {
          const float total = zk::warp_dot(lhs_row, rhs_row, dim_e, lane);
          if (lane == 0) output_row[d] = total;
        }
      }
    }
  }
}

unsigned int clamp_to_grid(int32_t extent) {
  return static_cast<unsigned int>(extent < zk::kMaxGridExtent ? extent : zk::kMaxGridExtent);
}

}  // namespace

zk_status_t vorel281(zk_ocu_device*, zk_ocu_operator*, zk_ocu_op_einsum_args_t* args) {
  const zk_ocu_op_einsum_args_t record = *args;
  const int32_t rhs_batch = record.mode != 0 ? record.dim_b : record.dim_c;
  if (!zk::count_fits_int32(record.dim_a, record.dim_b, record.dim_c, record.dim_e) ||
      !zk::count_fits_int32(record.dim_a, record.dim_b, record.dim_c, record.dim_d) ||
      !zk::count_fits_int32(rhs_batch, record.dim_d, record.dim_e)) {
    return ZK_STATUS_BAD_ARGUMENT;
  }
  const zk::LaunchGeometry geometry{
      dim3(clamp_to_grid(record.dim_a), clamp_to_grid(record.dim_b), clamp_to_grid(record.dim_c)),
      dim3(zk::kWarpLanes)};
  return ZK_RUN_KERNEL(einsum_kernel, geometry, record.mode, record.dim_a, record.dim_b,
                       record.dim_c, record.dim_d, record.dim_e, zk::operand<float>(record.output),
                       zk::operand<const float>(record.lhs), zk::operand<const float>(record.rhs));
}
