// Attention in stages over a score tensor [batch][head][query][key] in a device buffer: scaled
// scores from float or 8-bit keys, a per-row key interval mask, per-row and per-column biases,
// and the product of the (softmaxed) weights with float or 8-bit values. The engine runs its
// own steps, the row softmax among them, between the stages.
#include <cmath>
#include <cstdint>

#include "runtime/operator.cuh"

namespace {

constexpr int32_t kRowThreads = 256;
constexpr unsigned int kFullWarp = 0xffffffffu;

__device__ __forceinline__ float negative_infinity() { return -__int_as_float(0x7f800000); }

// The next index of a loop striding by `step` towards `end`, without passing INT32_MAX.
__device__ __forceinline__ int32_t advance(int32_t index, int32_t step, int32_t end) {
  return end - index > step ? index + step : end;
}

// Float keys or values, [batch][position][kv head][dimension].
struct FloatRows {
  const float* data;
  __device__ __forceinline__ float operator()(int32_t index, int32_t) const { return data[index]; }
};

// 8-bit codes with a (step, minimum) pair per batch and position: step * code + minimum.
struct ByteRows {
  const uint8_t* codes;
  const float* params;
  __device__ __forceinline__ float operator()(int32_t index, int32_t position) const {
    return fmaf(params[2 * position], __int2float_rn(codes[index]), params[2 * position + 1]);
  }
};

// Block (a, b, c) = (batch, query row, key), warp h = head: the scaled dot product of query
// [a][b][h] with key `c` of kv head h / group, stored at scores[a][h][b][c]. `positions` is
// the key tensor's second extent (key_length, or the 8-bit store's capacity).
template <typename Rows>
__device__ __forceinline__ void score(float* scores, const float* query, Rows keys,
                                      int32_t query_length, int32_t key_length, int32_t positions,
                                      int32_t num_heads, int32_t num_kv_heads, int32_t group,
                                      int32_t head_dim, float scale) {
  const int32_t a = static_cast<int32_t>(blockIdx.x);
  const int32_t b = static_cast<int32_t>(blockIdx.y);
  const int32_t c = static_cast<int32_t>(blockIdx.z);
  const int32_t h = static_cast<int32_t>(threadIdx.y);
  const int32_t lane = static_cast<int32_t>(threadIdx.x);
  const int32_t kv = h / group;
  const float* q = query + ((a * query_length + b) * num_heads + h) * head_dim;
  const int32_t position = a * positions + c;
  const int32_t k = (position * num_kv_heads + kv) * head_dim;
  float dot = 0.0f;
  for (int32_t d = lane; d < head_dim; d += 32) dot = fmaf(q[d], keys(k + d, position), dot);
  for (int32_t offset = 16; offset > 0; offset >>= 1) {
    dot = __fadd_rn(dot, __shfl_xor_sync(kFullWarp, dot, offset));
  }
  if (lane == 0)
    scores[((a * num_heads + h) * query_length + b) * key_length + c] = __fmul_rn(dot, scale);
}

__global__ void attention_scores_kernel(float* scores, const float* query, const float* key,
                                        int32_t query_length, int32_t key_length, int32_t num_heads,
                                        int32_t num_kv_heads, int32_t group, int32_t head_dim,
                                        float scale) {
  score(scores, query, FloatRows{key}, query_length, key_length, key_length, num_heads,
        num_kv_heads, group, head_dim, scale);
}

__global__ void attention_scores_u8_kernel(float* scores, const float* query, const uint8_t* key,
                                           const float* key_params, int32_t query_length,
                                           int32_t key_length, int32_t capacity, int32_t num_heads,
                                           int32_t num_kv_heads, int32_t group, int32_t head_dim,
                                           float scale) {
  score(scores, query, ByteRows{key, key_params}, query_length, key_length, capacity, num_heads,
        num_kv_heads, group, head_dim, scale);
}

// Block (a, b) = (matrix, query row): scores outside keys [first, last] become negative
// infinity. The interval is clamped into the row, so a range outside it writes nothing
// beyond the row's own entries.
__global__ void attention_mask_kernel(float* scores, const int32_t* ranges, int32_t query_length,
                                      int32_t key_length) {
  const int32_t a = static_cast<int32_t>(blockIdx.x);
  const int32_t b = static_cast<int32_t>(blockIdx.y);
  const int32_t first = min(max(ranges[2 * b], 0), key_length);
  const int32_t last = min(max(ranges[2 * b + 1], -1), key_length - 1);
  float* row = scores + (a * query_length + b) * key_length;
  const int32_t t = static_cast<int32_t>(threadIdx.x);
  // An empty interval (last < first) masks the whole row once: the second loop starts where
  // the first ends, so no entry has two writers.
  const int32_t after = max(last + 1, first);
  for (int32_t j = t; j < first; j = advance(j, kRowThreads, first)) row[j] = negative_infinity();
  for (int32_t j = after + t; j < key_length; j = advance(j, kRowThreads, key_length)) {
    row[j] = negative_infinity();
  }
}

// Blocks stride over matrices and rows by the grid caps, threads over columns:
// score + (row bias + column bias). Rows without columns have nothing to add to.
__global__ void attention_bias_kernel(float* scores, const float* row_bias,
                                      const float* column_bias, int32_t num_matrices,
                                      int32_t num_rows, int32_t num_columns) {
  if (num_columns == 0) return;
  for (int32_t a = static_cast<int32_t>(blockIdx.x); a < num_matrices;
       a = advance(a, zk::kMaxGridExtent, num_matrices)) {
    for (int32_t b = static_cast<int32_t>(blockIdx.y); b < num_rows;
         b = advance(b, zk::kMaxGridExtent, num_rows)) {
      const float bias = row_bias[a * num_rows + b];
      float* row = scores + (a * num_rows + b) * num_columns;
      const float* columns = column_bias + a * num_columns;
      for (int32_t j = static_cast<int32_t>(threadIdx.x); j < num_columns;
           j = advance(j, kRowThreads, num_columns)) {
        row[j] = __fadd_rn(row[j], __fadd_rn(bias, columns[j]));
      }
    }
  }
}

// Block (a, h, b) = (batch, head, query row), thread t = dimension: the weights of row
// [a][h][b] times the values of kv head h / group, summed over keys in increasing order.
template <typename Rows>
__device__ __forceinline__ void weighted_values(float* output, const float* weights, Rows values,
                                                int32_t query_length, int32_t key_length,
                                                int32_t positions, int32_t num_heads,
                                                int32_t num_kv_heads, int32_t group,
                                                int32_t head_dim) {
  const int32_t a = static_cast<int32_t>(blockIdx.x);
  const int32_t h = static_cast<int32_t>(blockIdx.y);
  const int32_t b = static_cast<int32_t>(blockIdx.z);
  const int32_t d = static_cast<int32_t>(threadIdx.y * 32 + threadIdx.x);
  if (d >= head_dim) return;
  const int32_t kv = h / group;
  const float* w = weights + ((a * num_heads + h) * query_length + b) * key_length;
  float sum = 0.0f;
  for (int32_t k = 0; k < key_length; ++k) {
    const int32_t position = a * positions + k;
    sum = fmaf(w[k], values((position * num_kv_heads + kv) * head_dim + d, position), sum);
  }
  output[((a * query_length + b) * num_heads + h) * head_dim + d] = sum;
}

__global__ void attention_output_kernel(float* output, const float* weights, const float* value,
                                        int32_t query_length, int32_t key_length, int32_t num_heads,
                                        int32_t num_kv_heads, int32_t group, int32_t head_dim) {
  weighted_values(output, weights, FloatRows{value}, query_length, key_length, key_length,
                  num_heads, num_kv_heads, group, head_dim);
}

__global__ void attention_output_u8_kernel(float* output, const float* weights,
                                           const uint8_t* value, const float* value_params,
                                           int32_t query_length, int32_t key_length,
                                           int32_t capacity, int32_t num_heads,
                                           int32_t num_kv_heads, int32_t group, int32_t head_dim) {
  weighted_values(output, weights, ByteRows{value, value_params}, query_length, key_length,
                  capacity, num_heads, num_kv_heads, group, head_dim);
}

// Shapes the score and output kernels can run: grouped heads that divide evenly, an 8-bit
// store that holds every key, and every tensor indexable in 32 bits.
bool runnable_heads(int32_t batch_size, int32_t query_length, int32_t key_length, int32_t positions,
                    int32_t num_heads, int32_t num_kv_heads, int32_t head_dim) {
  return zk::extents_non_negative(batch_size, query_length, key_length, positions, num_heads,
                                  num_kv_heads, head_dim) &&
         num_kv_heads >= 1 && num_heads % num_kv_heads == 0 && positions >= key_length &&
         zk::count_fits_int32(batch_size, query_length, num_heads, head_dim) &&
         zk::count_fits_int32(batch_size, positions, num_kv_heads, head_dim) &&
         zk::count_fits_int32(batch_size, positions, 2) &&
         zk::count_fits_int32(batch_size, num_heads, query_length, key_length);
}

// 1 / sqrt(head_dim) in single precision.
float score_scale(int32_t head_dim) { return 1.0f / sqrtf(static_cast<float>(head_dim)); }

// One warp per head.
zk::LaunchGeometry score_geometry(int32_t batch_size, int32_t query_length, int32_t key_length,
                                  int32_t num_heads) {
  return zk::Geometry::coordinates(batch_size, query_length, key_length,
                                   dim3(32, static_cast<unsigned int>(num_heads)));
}

// One thread per dimension, in warps of 32.
zk::LaunchGeometry output_geometry(int32_t batch_size, int32_t query_length, int32_t num_heads,
                                   int32_t head_dim) {
  const int32_t warps = head_dim / 32 + (head_dim % 32 != 0 ? 1 : 0);
  return zk::Geometry::coordinates(batch_size, num_heads, query_length,
                                   dim3(32, static_cast<unsigned int>(warps)));
}

}  // namespace

zk_status_t vorel189(zk_ocu_device*, zk_ocu_operator*, zk_ocu_op_sdpa_scores_args_t* args) {
  const zk_ocu_op_sdpa_scores_args_t r = *args;
  if (!runnable_heads(r.batch_size, r.query_length, r.key_length, r.key_length, r.num_heads,
                      r.num_kv_heads, r.head_dim)) {
    return ZK_STATUS_BAD_ARGUMENT;
  }
  return ZK_RUN_KERNEL(attention_scores_kernel,
                       score_geometry(r.batch_size, r.query_length, r.key_length, r.num_heads),
                       zk::operand<float>(r.scores), zk::operand<const float>(r.query),
                       zk::operand<const float>(r.key), r.query_length, r.key_length, r.num_heads,
                       r.num_kv_heads, r.num_heads / r.num_kv_heads, r.head_dim,
                       score_scale(r.head_dim));
}

zk_status_t vorel201(zk_ocu_device*, zk_ocu_operator*, zk_ocu_op_sdpa_scores_u8_args_t* args) {
  const zk_ocu_op_sdpa_scores_u8_args_t r = *args;
  if (!runnable_heads(r.batch_size, r.query_length, r.key_length, r.capacity, r.num_heads,
                      r.num_kv_heads, r.head_dim)) {
    return ZK_STATUS_BAD_ARGUMENT;
  }
  return ZK_RUN_KERNEL(attention_scores_u8_kernel,
                       score_geometry(r.batch_size, r.query_length, r.key_length, r.num_heads),
                       zk::operand<float>(r.scores), zk::operand<const float>(r.query),
                       zk::operand<const uint8_t>(r.key), zk::operand<const float>(r.key_params),
                       r.query_length, r.key_length, r.capacity, r.num_heads, r.num_kv_heads,
                       r.num_heads / r.num_kv_heads, r.head_dim, score_scale(r.head_dim));
}

zk_status_t vorel153(zk_ocu_device*, zk_ocu_operator*, zk_ocu_op_sdpa_mask_apply_args_t* args) {
  const zk_ocu_op_sdpa_mask_apply_args_t r = *args;
  if (!zk::count_fits_int32(r.num_matrices, r.query_length, r.key_length) ||
      !zk::count_fits_int32(r.query_length, 2)) {
    return ZK_STATUS_BAD_ARGUMENT;
  }
  return ZK_RUN_KERNEL(
      attention_mask_kernel,
      zk::Geometry::coordinates(r.num_matrices, r.query_length, 1, dim3(kRowThreads)),
      zk::operand<float>(r.scores), zk::operand<const int32_t>(r.ranges), r.query_length,
      r.key_length);
}

zk_status_t vorel221(zk_ocu_device*, zk_ocu_operator*, zk_ocu_op_sdpa_bias_apply_args_t* args) {
  const zk_ocu_op_sdpa_bias_apply_args_t r = *args;
  if (!zk::count_fits_int32(r.num_matrices, r.num_rows, r.num_columns) ||
      !zk::count_fits_int32(r.num_matrices, r.num_rows)) {
    return ZK_STATUS_BAD_ARGUMENT;
  }
  // 256-thread blocks, as the kernel's column stride assumes.
  return ZK_RUN_KERNEL(attention_bias_kernel, zk::Geometry::clamped(r.num_matrices, r.num_rows),
                       zk::operand<float>(r.scores), zk::operand<const float>(r.row_bias),
                       zk::operand<const float>(r.column_bias), r.num_matrices, r.num_rows,
                       r.num_columns);
}

zk_status_t vorel64(zk_ocu_device*, zk_ocu_operator*, zk_ocu_op_sdpa_output_args_t* args) {
  const zk_ocu_op_sdpa_output_args_t r = *args;
  if (!runnable_heads(r.batch_size, r.query_length, r.key_length, r.key_length, r.num_heads,
                      r.num_kv_heads, r.head_dim)) {
    return ZK_STATUS_BAD_ARGUMENT;
  }
  return ZK_RUN_KERNEL(attention_output_kernel,
                       output_geometry(r.batch_size, r.query_length, r.num_heads, r.head_dim),
                       zk::operand<float>(r.output), zk::operand<const float>(r.weights),
                       zk::operand<const float>(r.value), r.query_length, r.key_length, r.num_heads,
                       r.num_kv_heads, r.num_heads / r.num_kv_heads, r.head_dim);
}

zk_status_t vorel179(zk_ocu_device*, zk_ocu_operator*, zk_ocu_op_sdpa_output_u8_args_t* args) {
  const zk_ocu_op_sdpa_output_u8_args_t r = *args;
  if (!runnable_heads(r.batch_size, r.query_length, r.key_length, r.capacity, r.num_heads,
                      r.num_kv_heads, r.head_dim)) {
    return ZK_STATUS_BAD_ARGUMENT;
  }
  return ZK_RUN_KERNEL(attention_output_u8_kernel,
                       output_geometry(r.batch_size, r.query_length, r.num_heads, r.head_dim),
                       zk::operand<float>(r.output), zk::operand<const float>(r.weights),
                       zk::operand<const uint8_t>(r.value),
                       zk::operand<const float>(r.value_params), r.query_length, r.key_length,
                       r.capacity, r.num_heads, r.num_kv_heads, r.num_heads / r.num_kv_heads,
                       r.head_dim);
}
