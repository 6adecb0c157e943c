// Token embedding: each token's table row, scaled, plus the row of its absolute position.
#include <cstdint>

#include "runtime/operator.cuh"

namespace {

constexpr int32_t kEmbeddingThreads = 256;

// Block (b, s) writes token row b * seq_len + s; thread t writes elements t, t + 256, ...
// Token ids and position rows are the caller's to keep inside their tables.
__global__ void embedding_kernel(float* output, const int32_t* ids, const float* table,
                                 const float* position_table, int32_t /*batch_size*/,
                                 int32_t seq_len, int32_t dim, float scale,
                                 int32_t position_offset) {
  const int32_t first = static_cast<int32_t>(threadIdx.x);
  if (first >= dim) return;
  const int32_t s = static_cast<int32_t>(blockIdx.y);
  const int32_t row = static_cast<int32_t>(blockIdx.x) * seq_len + s;
  const float* token = table + static_cast<int64_t>(ids[row] * dim);
  const float* position = position_table + static_cast<int64_t>((s + position_offset) * dim);
  float* out = output + static_cast<int64_t>(row * dim);
#pragma unroll 4
  for (int32_t d = first; d < dim; d += kEmbeddingThreads) {
    out[d] = fmaf(token[d], scale, position[d]);
  }
}

}  // namespace

// The grid is (batch_size, seq_len) unclamped: a sequence longer than the y grid limit
// fails at the launch.
zk_status_t vorel220(zk_ocu_device*, zk_ocu_operator*, zk_ocu_op_embedding_args_t* args) {
  if (!zk::count_fits_int32(args->batch_size, args->seq_len, args->dim)) {
    return ZK_STATUS_BAD_ARGUMENT;
  }
  return ZK_RUN_KERNEL(
      embedding_kernel,
      zk::Geometry::coordinates(args->batch_size, args->seq_len, 1, dim3(kEmbeddingThreads)),
      zk::operand<float>(args->output), zk::operand<const int32_t>(args->ids),
      zk::operand<const float>(args->table), zk::operand<const float>(args->position_table),
      args->batch_size, args->seq_len, args->dim, args->scale, args->position_offset);
}
