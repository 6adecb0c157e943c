// Scaled dot-product attention with grouped key/value heads, softmax(Q K^T / sqrt(d)) V, without
// a score matrix: the keys of every query row are cut into five chunks that separate blocks
// reduce with an online softmax, and a last kernel merges the five partial results.
#include <cmath>
#include <cstdint>

#include "runtime/device.h"
#include "runtime/operator.cuh"

namespace {

constexpr int32_t kChunks = 5;
constexpr int32_t kRowsPerBlock = 4;
constexpr int32_t kTileKeys = 256;
constexpr unsigned int kFullWarp = 0xffffffffu;

// ln 8: the running maximum is kept this far above every score seen, so that the largest
// weight of a chunk is at most 1/8 and sums of many weights stay small.
__device__ __forceinline__ float max_margin() { return __int_as_float(0x40051592); }
__device__ __forceinline__ float negative_infinity() { return -__int_as_float(0x7f800000); }

// Keys [c * chunk_length, min((c + 1) * chunk_length, key_length)) form chunk c; the length
// is the ceiling of key_length / 5, formed without the overflow of key_length + 4.
__device__ __forceinline__ int32_t chunk_length(int32_t key_length) {
  return key_length / kChunks + (key_length % kChunks != 0 ? 1 : 0);
}

// Index of the running maximum and sum of (b, h, i, c) in their [b][h][i][chunk] arrays.
__device__ __forceinline__ int32_t stats_index(int32_t b, int32_t h, int32_t i, int32_t c,
                                               int32_t query_length, int32_t num_heads) {
  return ((b * num_heads + h) * query_length + i) * kChunks + c;
}

// The sum of a warp's values by the exclusive-or tree, each step adding the partner's value;
// every lane ends with the same sum.
__device__ __forceinline__ float warp_sum(float value) {
  for (int32_t offset = 16; offset > 0; offset >>= 1) {
    value = __fadd_rn(value, __shfl_xor_sync(kFullWarp, value, offset));
  }
  return value;
}

// Grid (batch, head, chunk * row blocks), block 32 x 4: lane 0 of each query row starts the
// chunk's running maximum at negative infinity and its sum at 0.
__global__ void split_attention_init_kernel(float* partial_max, float* partial_sum,
                                            int32_t query_length, int32_t num_heads,
                                            int32_t row_blocks) {
  const int32_t b = static_cast<int32_t>(blockIdx.x);
  const int32_t h = static_cast<int32_t>(blockIdx.y);
  const int32_t z = static_cast<int32_t>(blockIdx.z);
  const int32_t c = z / row_blocks;
  const int32_t i = kRowsPerBlock * (z % row_blocks) + static_cast<int32_t>(threadIdx.y);
  if (threadIdx.x != 0 || i >= query_length) return;
  const int32_t index = stats_index(b, h, i, c, query_length, num_heads);
  partial_max[index] = negative_infinity();
  partial_sum[index] = 0.0f;
}

// Grid (batch, head, chunk * row blocks), block 32 x 4, one warp per query row. The warp walks
// its chunk in tiles of up to 256 keys: lane 0 stores the tile's scaled scores in shared
// memory, then every lane derives the same running maximum, weights and sum from them and
// accumulates the weighted values of its own dimensions (d = lane, lane + 32, ...).
// Dynamic shared memory: 4 accumulator rows of head_dim floats, then 4 score rows of 256.
__global__ void split_attention_partial_kernel(float* partial_output, const float* query,
                                               const float* key, const float* value,
                                               float* partial_max, float* partial_sum,
                                               int32_t query_length, int32_t key_length,
                                               int32_t num_heads, int32_t num_kv_heads,
                                               int32_t group, int32_t head_dim, int32_t row_blocks,
                                               float scale) {
  ZK_DYNAMIC_SHARED(float, shared);
  const int32_t b = static_cast<int32_t>(blockIdx.x);
  const int32_t h = static_cast<int32_t>(blockIdx.y);
  const int32_t z = static_cast<int32_t>(blockIdx.z);
  const int32_t row = static_cast<int32_t>(threadIdx.y);
  const int32_t lane = static_cast<int32_t>(threadIdx.x);
  const int32_t c = z / row_blocks;
  const int32_t i = kRowsPerBlock * (z % row_blocks) + row;
  const int32_t length = chunk_length(key_length);
  const int32_t start = c * length;
  if (i >= query_length || start >= key_length) return;
  const int32_t end = key_length - start < length ? key_length : start + length;

  float* accumulator = shared + row * head_dim;
  float* scores = shared + kRowsPerBlock * head_dim + kTileKeys * row;
  for (int32_t d = lane; d < head_dim; d += 32) accumulator[d] = 0.0f;

  const int32_t stats = stats_index(b, h, i, c, query_length, num_heads);
  float running_max = partial_max[stats];
  float running_sum = partial_sum[stats];
  const int32_t kv = h / group;
  const float* q = query + ((b * query_length + i) * num_heads + h) * head_dim;
  const int32_t key_stride = num_kv_heads * head_dim;
  const int32_t first_key = (b * key_length) * key_stride + kv * head_dim;

  for (int32_t t = start; t < end;) {
    const int32_t n = end - t < kTileKeys ? end - t : kTileKeys;
    for (int32_t j = 0; j < n; ++j) {
      const float* k = key + first_key + (t + j) * key_stride;
      float dot = 0.0f;
      for (int32_t d = lane; d < head_dim; d += 32) dot = fmaf(q[d], k[d], dot);
      dot = warp_sum(dot);
      if (lane == 0) scores[j] = __fmul_rn(dot, scale);
    }
    __syncwarp();

    float tile_max = negative_infinity();
    for (int32_t j = 0; j < n; ++j) tile_max = fmaxf(tile_max, scores[j]);
    const float new_max = fmaxf(running_max, __fadd_rn(tile_max, max_margin()));
    const float rescale = expf(__fsub_rn(running_max, new_max));
    for (int32_t d = lane; d < head_dim; d += 32) {
      accumulator[d] = __fmul_rn(accumulator[d], rescale);
    }
    running_sum = __fmul_rn(running_sum, rescale);

    for (int32_t j = 0; j < n; ++j) {
      const float exponent = __fsub_rn(scores[j], new_max);
      const float weight = exponent < -20.0f ? 0.0f : expf(exponent);
      running_sum = __fadd_rn(running_sum, weight);
      const float* v = value + first_key + (t + j) * key_stride;
      for (int32_t d = lane; d < head_dim; d += 32) {
        accumulator[d] = fmaf(weight, v[d], accumulator[d]);
      }
    }
    running_max = new_max;
    t += n;
    // Lane 0 overwrites the scores with the next tile's only after every lane has read them.
    __syncwarp();
  }

  float* out = partial_output + (((b * query_length + i) * num_heads + h) * kChunks + c) * head_dim;
  for (int32_t d = lane; d < head_dim; d += 32) out[d] = accumulator[d];
  if (lane == 0) {
    partial_max[stats] = running_max;
    partial_sum[stats] = running_sum;
  }
}

// Grid (batch, head, row blocks), block 32 x 4, one warp per query row: rescales the five
// chunks to their common maximum, sums them and divides by the total weight. A chunk whose
// maximum is still negative infinity did no work; its partial output was never written
// (it may hold anything, NaN included) and is skipped rather than weighted by 0.
__global__ void split_attention_combine_kernel(float* output, const float* partial_output,
                                               const float* partial_max, const float* partial_sum,
                                               int32_t query_length, int32_t num_heads,
                                               int32_t head_dim) {
  const int32_t b = static_cast<int32_t>(blockIdx.x);
  const int32_t h = static_cast<int32_t>(blockIdx.y);
  const int32_t i =
      kRowsPerBlock * static_cast<int32_t>(blockIdx.z) + static_cast<int32_t>(threadIdx.y);
  const int32_t lane = static_cast<int32_t>(threadIdx.x);
  if (i >= query_length) return;

  const int32_t stats = stats_index(b, h, i, 0, query_length, num_heads);
  float overall_max = negative_infinity();
  for (int32_t c = 0; c < kChunks; ++c) overall_max = fmaxf(overall_max, partial_max[stats + c]);

  bool active[kChunks];
  float weight[kChunks];
  float total = 0.0f;
  for (int32_t c = 0; c < kChunks; ++c) {
    const float chunk_max = partial_max[stats + c];
    active[c] = chunk_max != negative_infinity();
    weight[c] = active[c] ? expf(__fsub_rn(chunk_max, overall_max)) : 0.0f;
    if (active[c]) total = fmaf(partial_sum[stats + c], weight[c], total);
  }

  const int32_t row = (b * query_length + i) * num_heads + h;
  const float* partial = partial_output + row * kChunks * head_dim;
  float* out = output + row * head_dim;
  for (int32_t d = lane; d < head_dim; d += 32) {
    float sum = 0.0f;
    for (int32_t c = 0; c < kChunks; ++c) {
      if (active[c]) sum = fmaf(weight[c], partial[c * head_dim + d], sum);
    }
    out[d] = __fdiv_rn(sum, total);
  }
}

// The three scratch arrays of one call, each a buffer made through the buffer entry points.
struct SplitScratch {
  zk_ocu_buffer* partial_output = nullptr;
  zk_ocu_buffer* partial_max = nullptr;
  zk_ocu_buffer* partial_sum = nullptr;
};

// Queues the release of whatever was created, last first, behind the kernels.
void release_scratch(zk_ocu_device* device, const SplitScratch& scratch) {
  vorel55(device, scratch.partial_sum);
  vorel55(device, scratch.partial_max);
  vorel55(device, scratch.partial_output);
}

zk_status_t fail_scratch(zk_ocu_device* device, const SplitScratch& scratch) {
  zk::log_error(zk::errors::kScratchAllocation);
  release_scratch(device, scratch);
  return ZK_STATUS_NO_MEMORY;
}

zk_status_t fail_launch(zk_ocu_device* device, const SplitScratch& scratch) {
  release_scratch(device, scratch);
  return ZK_STATUS_DEVICE_FAILURE;
}

// The byte sizes of the scratch arrays and of the partial kernel's shared memory, in 64 bits.
struct SplitSizes {
  int64_t partial_output_bytes;
  int64_t stats_bytes;
  int64_t shared_bytes;
};

SplitSizes split_sizes(const zk_ocu_op_sdpa_args_t& args) {
  const int64_t rows = static_cast<int64_t>(args.batch_size) * args.query_length * args.num_heads;
  const int64_t stats_bytes = rows * kChunks * static_cast<int64_t>(sizeof(float));
  return {stats_bytes * args.head_dim, stats_bytes,
          (static_cast<int64_t>(args.head_dim) * kRowsPerBlock + kRowsPerBlock * kTileKeys) *
              static_cast<int64_t>(sizeof(float))};
}

// A record the kernels can run: grouped heads that divide evenly, at least one key and one
// dimension, every tensor indexable in 32 bits, scratch sizes a buffer can hold and shared
// memory within the device's per-block limit.
bool runnable(const zk_ocu_op_sdpa_args_t& args, const SplitSizes& sizes,
              const zk_ocu_device* device) {
  if (!zk::extents_non_negative(args.batch_size, args.query_length, args.key_length, args.num_heads,
                                args.num_kv_heads, args.head_dim)) {
    return false;
  }
  if (args.num_kv_heads < 1 || args.num_heads % args.num_kv_heads != 0) return false;
  if (args.key_length < 1 || args.head_dim < 1) return false;
  if (!zk::count_fits_int32(args.batch_size, args.key_length, args.num_kv_heads, args.head_dim)) {
    return false;
  }
  return sizes.partial_output_bytes <= INT32_MAX &&
         sizes.shared_bytes <= device->properties->shared_memory_per_block;
}

}  // namespace

zk_status_t vorel46(zk_ocu_device* device, zk_ocu_operator*, zk_ocu_op_sdpa_args_t* args) {
  const zk_ocu_op_sdpa_args_t record = *args;
  const SplitSizes sizes = split_sizes(record);
  if (!runnable(record, sizes, device)) return ZK_STATUS_BAD_ARGUMENT;

  SplitScratch scratch;
  scratch.partial_output = vorel30(device, static_cast<int32_t>(sizes.partial_output_bytes), 0);
  if (scratch.partial_output == nullptr) return fail_scratch(device, scratch);
  scratch.partial_max = vorel30(device, static_cast<int32_t>(sizes.stats_bytes), 0);
  if (scratch.partial_max == nullptr) return fail_scratch(device, scratch);
  scratch.partial_sum = vorel30(device, static_cast<int32_t>(sizes.stats_bytes), 0);
  if (scratch.partial_sum == nullptr) return fail_scratch(device, scratch);

  float* partial_output = zk::operand<float>(scratch.partial_output);
  float* partial_max = zk::operand<float>(scratch.partial_max);
  float* partial_sum = zk::operand<float>(scratch.partial_sum);
  const int32_t row_blocks =
      record.query_length / kRowsPerBlock + (record.query_length % kRowsPerBlock != 0 ? 1 : 0);
  const dim3 block(32, kRowsPerBlock);
  const int32_t chunk_blocks = kChunks * row_blocks;

  ZK_LAUNCH(split_attention_init_kernel,
            zk::Geometry::coordinates(record.batch_size, record.num_heads, chunk_blocks, block),
            nullptr, partial_max, partial_sum, record.query_length, record.num_heads, row_blocks);
  if (zk::launch_status() != ZK_STATUS_OK) return fail_launch(device, scratch);

  const float scale = 1.0f / sqrtf(static_cast<float>(record.head_dim));
  ZK_LAUNCH(split_attention_partial_kernel,
            zk::Geometry::coordinates(record.batch_size, record.num_heads, chunk_blocks, block,
                                      static_cast<unsigned int>(sizes.shared_bytes)),
            nullptr, partial_output, zk::operand<const float>(record.query),
            zk::operand<const float>(record.key), zk::operand<const float>(record.value),
            partial_max, partial_sum, record.query_length, record.key_length, record.num_heads,
            record.num_kv_heads, record.num_heads / record.num_kv_heads, record.head_dim,
            row_blocks, scale);
  if (zk::launch_status() != ZK_STATUS_OK) return fail_launch(device, scratch);

  ZK_LAUNCH(split_attention_combine_kernel,
            zk::Geometry::coordinates(record.batch_size, record.num_heads, row_blocks, block),
            nullptr, zk::operand<float>(record.output), partial_output, partial_max, partial_sum,
            record.query_length, record.num_heads, record.head_dim);
  if (zk::launch_status() != ZK_STATUS_OK) return fail_launch(device, scratch);

  release_scratch(device, scratch);
  return ZK_STATUS_OK;
}
