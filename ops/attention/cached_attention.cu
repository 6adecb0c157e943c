// Causal sliding-window attention of new queries over the compressed key/value ring, decoding
// the cached rows inside the dot products. Queries are processed in chunks of up to 128:
// raw scores, a row softmax, then the weighted sum of values, through one scratch buffer of
// attention weights [128][num_heads][w].
#include <cmath>
#include <cstdint>

#include "ops/attention/kv_ring.cuh"
#include "runtime/block_reduce.cuh"
#include "runtime/device.h"
#include "runtime/operator.cuh"

namespace {

constexpr int32_t kChunkQueries = 128;
constexpr int32_t kScoreWarps = 16;
constexpr int32_t kSoftmaxWarps = 16;
constexpr int32_t kSoftmaxThreads = kSoftmaxWarps * 32;
constexpr int32_t kMaxOutputThreads = 512;

struct FloatMax {
  __device__ __forceinline__ float operator()(float a, float b) const { return fmaxf(a, b); }
};
struct FloatSum {
  __device__ __forceinline__ float operator()(float a, float b) const { return __fadd_rn(a, b); }
};

// Block (x, c) scores query off + c. Work items u = h * n + k pair head h with visible key k;
// each warp takes items blockIdx.x * 16 + warp, then every (gridDim.x * 16)-th, and stores
// the unscaled dot product of the query with the decoded key.
template <typename Code>
__global__ void cached_attention_scores_kernel(const float* query, const Code* key_cache,
                                               const float* key_min, const float* key_scale,
                                               int32_t num_queries, int32_t head_dim,
                                               int32_t num_heads, int32_t num_kv_heads,
                                               int32_t capacity, int32_t w, int32_t off,
                                               int32_t position, float* attention_weights) {
  const int32_t c = static_cast<int32_t>(blockIdx.y);
  const int32_t i = off + c;
  const zk::kv_ring::Window window(position + i, capacity);
  const int32_t group = num_heads / num_kv_heads;
  const int32_t lane = static_cast<int32_t>(threadIdx.x);
  const int32_t items = window.count * num_heads;
  for (int32_t u =
           static_cast<int32_t>(blockIdx.x) * kScoreWarps + static_cast<int32_t>(threadIdx.y);
       u < items; u += static_cast<int32_t>(gridDim.x) * kScoreWarps) {
    const int32_t h = u / window.count;
    const int32_t k = u - h * window.count;
    const int32_t row = (h / group) * capacity + window.slot(k);
    const float* q = query + static_cast<int64_t>(h * num_queries + i) * head_dim;
    const Code* key = key_cache + static_cast<int64_t>(row) * head_dim;
    const float step = key_scale[row];
    const float minimum = key_min[row];
    float dot = 0.0f;
    for (int32_t d = lane; d < head_dim; d += 32) {
      dot = fmaf(q[d], zk::kv_ring::decode(step, key[d], minimum), dot);
    }
    // The warp is the item's whole segment: all its lanes are in this iteration.
    dot = zk::kv_ring::segment_reduce(dot, FloatSum{}, 32, zk::kv_ring::kFullWarpMask);
    if (lane == 0) attention_weights[(c * num_heads + h) * w + k] = dot;
  }
}

// Block (h, c) turns the n visible scores of row (c, h) into softmax weights: scaled
// scores, their maximum, exponentials of the differences, their sum, then each exponential
// times the reciprocal of the sum. Both reductions have the fixed order of zk::block_reduce.
__global__ void cached_attention_softmax_kernel(float* attention_weights, float scale, int32_t w,
                                                int32_t first) {
  __shared__ float slots[32];
  __shared__ float total;
  const int32_t h = static_cast<int32_t>(blockIdx.x);
  const int32_t c = static_cast<int32_t>(blockIdx.y);
  const int32_t n = min(first + c, w);
  float* row = attention_weights + (c * static_cast<int32_t>(gridDim.x) + h) * w;
  const int32_t t = static_cast<int32_t>(threadIdx.y) * 32 + static_cast<int32_t>(threadIdx.x);

  float m = -__int_as_float(0x7f800000);
  for (int32_t k = t; k < n; k += kSoftmaxThreads) {
    const float s = __fmul_rn(row[k], scale);
    row[k] = s;
    m = fmaxf(m, s);
  }
  const float row_max = zk::block_reduce<kSoftmaxWarps>(m, FloatMax{}, slots, &total);

  float sum = 0.0f;
  for (int32_t k = t; k < n; k += kSoftmaxThreads) {
    const float e = expf(__fsub_rn(row[k], row_max));
    row[k] = e;
    sum = __fadd_rn(sum, e);
  }
  const float row_sum = zk::block_reduce<kSoftmaxWarps>(sum, FloatSum{}, slots, &total);

  const float reciprocal = __fdiv_rn(1.0f, row_sum);
  for (int32_t k = t; k < n; k += kSoftmaxThreads) row[k] = __fmul_rn(row[k], reciprocal);
}

// Block (x, c) writes output row off + c. Elements u = h * head_dim + d go to segments of
// blockDim.x lanes (one per y index), starting at blockIdx.x * blockDim.y and advancing by
// gridDim.x * blockDim.y; lane j sums the weighted decoded values of keys j, j + X, ...
template <typename Code>
__global__ void cached_attention_output_kernel(const Code* value_cache, const float* value_min,
                                               const float* value_scale, int32_t head_dim,
                                               int32_t num_heads, int32_t num_kv_heads,
                                               int32_t capacity, int32_t w, int32_t off,
                                               int32_t position, const float* attention_weights,
                                               float* output) {
  const int32_t c = static_cast<int32_t>(blockIdx.y);
  const int32_t i = off + c;
  const zk::kv_ring::Window window(position + i, capacity);
  const int32_t group = num_heads / num_kv_heads;
  const int32_t lanes = static_cast<int32_t>(blockDim.x);
  const int32_t lane = static_cast<int32_t>(threadIdx.x);
  const int32_t segments = static_cast<int32_t>(blockDim.y);
  const unsigned mask =
      zk::kv_ring::segment_mask(lanes, static_cast<int32_t>(threadIdx.y) * lanes + lane);
  const int32_t elements = num_heads * head_dim;
  for (int32_t u = static_cast<int32_t>(blockIdx.x) * segments + static_cast<int32_t>(threadIdx.y);
       u < elements; u += static_cast<int32_t>(gridDim.x) * segments) {
    const int32_t h = u / head_dim;
    const int32_t d = u - h * head_dim;
    const int32_t kv_base = (h / group) * capacity;
    const float* p = attention_weights + (c * num_heads + h) * w;
    float sum = 0.0f;
    for (int32_t k = lane; k < window.count; k += lanes) {
      const int32_t row = kv_base + window.slot(k);
      const float value = zk::kv_ring::decode(
          value_scale[row], value_cache[static_cast<int64_t>(row) * head_dim + d], value_min[row]);
      sum = fmaf(p[k], value, sum);
    }
    sum = zk::kv_ring::segment_reduce(sum, FloatSum{}, lanes, mask);
    if (lane == 0) output[static_cast<int64_t>(i * num_heads + h) * head_dim + d] = sum;
  }
}

// Key lanes per output element: the smallest power of two with about 16 keys per lane for
// the chunk's first query, at most 32; element rows fill the block up to 512 threads.
zk::LaunchGeometry output_geometry(int32_t multiprocessors, int32_t count, int32_t first,
                                   int32_t elements) {
  int32_t lanes = 1;
  while (16 * lanes < first && lanes < 32) lanes *= 2;
  int32_t rows = 1;
  if (elements > 28) {
    while (lanes * rows < kMaxOutputThreads) {
      rows *= 2;
      if (28 * rows >= elements) break;
    }
  }
  return {dim3(static_cast<unsigned int>(multiprocessors), static_cast<unsigned int>(count)),
          dim3(static_cast<unsigned int>(lanes), static_cast<unsigned int>(rows))};
}

// The record is usable: a ring of at least one slot, a non-negative position, query heads
// grouped evenly over the cache heads, and every count and index (the last position and
// the weights' bytes included) within 32 bits.
bool attend_record_valid(const zk_ocu_op_attention_attend_args_t& r) {
  if (!zk::extents_non_negative(r.num_queries, r.num_heads, r.head_dim) || r.capacity < 1 ||
      r.position < 0 || r.num_kv_heads < 1 || r.num_heads % r.num_kv_heads != 0) {
    return false;
  }
  const int64_t last = static_cast<int64_t>(r.position) + r.num_queries + 1;
  const int64_t w = last < r.capacity ? last : r.capacity;
  return last <= INT32_MAX && zk::count_fits_int32(r.num_heads, r.num_queries, r.head_dim) &&
         zk::count_fits_int32(r.num_kv_heads, r.capacity, r.head_dim) &&
         zk::count_fits_int32(int64_t{4} * kChunkQueries, r.num_heads, w);
}

template <typename Code>
zk_status_t attend(zk_ocu_device* device, const zk_ocu_op_attention_attend_args_t& r) {
  if (!attend_record_valid(r)) return ZK_STATUS_BAD_ARGUMENT;
  if (r.num_queries == 0) return ZK_STATUS_OK;
  const int32_t multiprocessors = zk_ocu_device_multiprocessor_count(device);
  const int32_t w =
      r.position + r.num_queries + 1 < r.capacity ? r.position + r.num_queries + 1 : r.capacity;
  zk_ocu_buffer* scratch = vorel30(device, 4 * kChunkQueries * r.num_heads * w, 0);
  if (scratch == nullptr) {
    zk::log_error(zk::errors::kScratchAllocation);
    return ZK_STATUS_NO_MEMORY;
  }
  float* weights = zk::operand<float>(scratch);
  const float scale = 1.0f / std::sqrt(static_cast<float>(r.head_dim));
  zk_status_t status = ZK_STATUS_OK;
  for (int32_t off = 0; off < r.num_queries && status == ZK_STATUS_OK; off += kChunkQueries) {
    const int32_t count = r.num_queries - off < kChunkQueries ? r.num_queries - off : kChunkQueries;
    const int32_t first = r.position + off + 1 < r.capacity ? r.position + off + 1 : r.capacity;
    const zk::LaunchGeometry scores{
        dim3(static_cast<unsigned int>(multiprocessors), static_cast<unsigned int>(count)),
        dim3(32, kScoreWarps)};
    ZK_LAUNCH(cached_attention_scores_kernel<Code>, scores, nullptr,
              zk::operand<const float>(r.query), zk::operand<const Code>(r.key_cache),
              zk::operand<const float>(r.key_min), zk::operand<const float>(r.key_scale),
              r.num_queries, r.head_dim, r.num_heads, r.num_kv_heads, r.capacity, w, off,
              r.position, weights);
    status = zk::launch_status();
    if (status != ZK_STATUS_OK) break;
    const zk::LaunchGeometry softmax{
        dim3(static_cast<unsigned int>(r.num_heads), static_cast<unsigned int>(count)),
        dim3(32, kSoftmaxWarps)};
    ZK_LAUNCH(cached_attention_softmax_kernel, softmax, nullptr, weights, scale, w, first);
    status = zk::launch_status();
    if (status != ZK_STATUS_OK) break;
    ZK_LAUNCH(cached_attention_output_kernel<Code>,
              output_geometry(multiprocessors, count, first, r.num_heads * r.head_dim), nullptr,
              zk::operand<const Code>(r.value_cache), zk::operand<const float>(r.value_min),
              zk::operand<const float>(r.value_scale), r.head_dim, r.num_heads, r.num_kv_heads,
              r.capacity, w, off, r.position, static_cast<const float*>(weights),
              zk::operand<float>(r.output));
    status = zk::launch_status();
  }
  vorel55(device, scratch);
  return status;
}

}  // namespace

zk_status_t vorel320(zk_ocu_device* device, zk_ocu_operator*,
                     zk_ocu_op_attention_attend_args_t* args) {
  return attend<uint8_t>(device, *args);
}

zk_status_t vorel20(zk_ocu_device* device, zk_ocu_operator*,
                    zk_ocu_op_attention_attend_args_t* args) {
  return attend<uint16_t>(device, *args);
}
