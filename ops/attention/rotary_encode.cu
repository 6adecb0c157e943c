// In-place rotary encoding of a [batch][sequence][heads][head_dim] tensor from a table of
// (cosine, sine) pairs, one row per absolute position: element pairs (2j, 2j + 1) or
// (j, j + head_dim / 2). With an odd head_dim the last element is left unchanged.
#include <cstdint>

#include "runtime/operator.cuh"

namespace {

// The pair (x0, x1) turned by the angle of (c, s): the first element with both products
// rounded before the difference, the second as one fused multiply-add onto x1 * c.
__device__ __forceinline__ void rotate_pair(float* x0, float* x1, float c, float s) {
  const float a = *x0;
  const float b = *x1;
  *x0 = __fsub_rn(__fmul_rn(a, c), __fmul_rn(b, s));
  *x1 = fmaf(a, s, __fmul_rn(b, c));
}

// Partner offsets of pair j: the interleaved form pairs (2j, 2j + 1), the halves form
// (j, j + head_dim / 2).
struct InterleavedPairs {
  __device__ __forceinline__ int32_t first(int32_t j, int32_t) const { return 2 * j; }
  __device__ __forceinline__ int32_t second(int32_t j, int32_t) const { return 2 * j + 1; }
};
struct HalvesPairs {
  __device__ __forceinline__ int32_t first(int32_t j, int32_t) const { return j; }
  __device__ __forceinline__ int32_t second(int32_t j, int32_t half) const { return j + half; }
};

// Blocks stride over batch (x), sequence (y) and heads (z); the 256 threads of a block take
// pairs j, j + 256, ... of one head vector, with the angle of table row position + b.
template <typename Pairs>
__device__ __forceinline__ void rotary_encode(float* data, const float* table, int32_t batch_size,
                                              int32_t sequence_length, int32_t num_heads,
                                              int32_t head_dim, int32_t table_stride,
                                              int32_t position) {
  const Pairs pairs;
  const int32_t half = head_dim / 2;
  for (int32_t n = static_cast<int32_t>(blockIdx.z); n < num_heads;
       n += static_cast<int32_t>(gridDim.z)) {
    for (int32_t a = static_cast<int32_t>(blockIdx.x); a < batch_size;
         a += static_cast<int32_t>(gridDim.x)) {
      for (int32_t b = static_cast<int32_t>(blockIdx.y); b < sequence_length;
           b += static_cast<int32_t>(gridDim.y)) {
        float* head =
            data + static_cast<int64_t>(((a * sequence_length + b) * num_heads + n) * head_dim);
        const float* angles = table + static_cast<int64_t>((b + position) * table_stride);
        for (int32_t j = static_cast<int32_t>(threadIdx.x); j < half;
             j += static_cast<int32_t>(blockDim.x)) {
          rotate_pair(head + pairs.first(j, half), head + pairs.second(j, half), angles[2 * j],
                      angles[2 * j + 1]);
        }
      }
    }
  }
}

__global__ void rotary_encode_interleaved_kernel(float* data, const float* table,
                                                 int32_t batch_size, int32_t sequence_length,
                                                 int32_t num_heads, int32_t head_dim,
                                                 int32_t table_stride, int32_t position) {
  rotary_encode<InterleavedPairs>(data, table, batch_size, sequence_length, num_heads, head_dim,
                                  table_stride, position);
}

__global__ void rotary_encode_halves_kernel(float* data, const float* table, int32_t batch_size,
                                            int32_t sequence_length, int32_t num_heads,
                                            int32_t head_dim, int32_t table_stride,
                                            int32_t position) {
  rotary_encode<HalvesPairs>(data, table, batch_size, sequence_length, num_heads, head_dim,
                             table_stride, position);
}

}  // namespace

// The table is read from row position on, so a negative position would read before it; the
// tensor and the last table element read must be reachable with 32-bit indices.
zk_status_t vorel73(zk_ocu_device*, zk_ocu_operator*, zk_ocu_op_attention_encode_args_t* args) {
  const zk_ocu_op_attention_encode_args_t& r = *args;
  if (!zk::count_fits_int32(r.batch_size, r.sequence_length, r.num_heads, r.head_dim) ||
      !zk::extents_non_negative(r.table_stride, r.position) ||
      (static_cast<int64_t>(r.position) + r.sequence_length) * r.table_stride + r.head_dim >
          INT32_MAX) {
    return ZK_STATUS_BAD_ARGUMENT;
  }
  const zk::LaunchGeometry geometry =
      zk::Geometry::clamped(r.batch_size, r.sequence_length, r.num_heads);
  float* data = zk::operand<float>(r.data);
  const float* table = zk::operand<const float>(r.table);
  if (r.interleaved != 0) {
    return ZK_RUN_KERNEL(rotary_encode_interleaved_kernel, geometry, data, table, r.batch_size,
                         r.sequence_length, r.num_heads, r.head_dim, r.table_stride, r.position);
  }
  return ZK_RUN_KERNEL(rotary_encode_halves_kernel, geometry, data, table, r.batch_size,
                       r.sequence_length, r.num_heads, r.head_dim, r.table_stride, r.position);
}
