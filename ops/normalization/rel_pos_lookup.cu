// Relative-position rows: for every (query, key) pair, the table row selected by their
// scaled coordinate difference.
#include <cstdint>

#include "runtime/operator.cuh"

namespace {

constexpr int32_t kRelPosThreads = 256;

// With rq = max(Q / K, 1) and rk = max(K / Q, 1) (integer quotients), query q and key k
// select row q * rk - k * rq + (K - 1) * rq, clamped into the table. Blocks stride over
// queries along x and keys along y; thread t copies elements t, t + 256, ... of the row.
__global__ void rel_pos_gather_kernel(int32_t query_length, int32_t key_length, int32_t dim,
                                      int32_t table_length, float* output, const float* table) {
  const int32_t first = static_cast<int32_t>(threadIdx.x);
  if (first >= dim) return;
  const int32_t query_ratio = max(query_length / key_length, 1);
  const int32_t key_ratio = max(key_length / query_length, 1);
  const int32_t base = (key_length - 1) * query_ratio;
  for (int32_t q = static_cast<int32_t>(blockIdx.x); q < query_length;
       q += static_cast<int32_t>(gridDim.x)) {
    for (int32_t k = static_cast<int32_t>(blockIdx.y); k < key_length;
         k += static_cast<int32_t>(gridDim.y)) {
      const int32_t r = min(max(q * key_ratio - k * query_ratio + base, 0), table_length - 1);
      const float* from = table + static_cast<int64_t>(r * dim);
      float* to = output + static_cast<int64_t>((q * key_length + k) * dim);
#pragma unroll 4
      for (int32_t c = first; c < dim; c += kRelPosThreads) to[c] = from[c];
    }
  }
}

}  // namespace

// An empty table would leave the clamp nothing to select; it is rejected with the other
// malformed shapes.
zk_status_t vorel206(zk_ocu_device*, zk_ocu_operator*, zk_ocu_op_rel_pos_lookup_args_t* args) {
  if (!zk::count_fits_int32(args->query_length, args->key_length, args->dim) ||
      !zk::count_fits_int32(args->table_length, args->dim) || args->table_length < 1) {
    return ZK_STATUS_BAD_ARGUMENT;
  }
  return ZK_RUN_KERNEL(rel_pos_gather_kernel,
                       zk::Geometry::clamped(args->query_length, args->key_length),
                       args->query_length, args->key_length, args->dim, args->table_length,
                       zk::operand<float>(args->output), zk::operand<const float>(args->table));
}
