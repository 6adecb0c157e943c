// Rotary position embeddings: the rotation of (i, i + head_dim / 2) pairs by position
// angles, the interleaved cosine/sine table for three-component (multimodal) positions, and
// the two-dimensional rotation of image patch tokens ordered in square merge windows.
// Transcendentals are the accurate single-precision functions throughout.
#include <cstdint>

#include "runtime/operator.cuh"

namespace {

// x_lo becomes c x_lo - s x_hi (products rounded, then the difference) and x_hi becomes
// s x_lo + c x_hi (one fused multiply-add onto the rounded c x_hi). Both are read first, so
// the output may be the input.
__device__ __forceinline__ void rotate(float* out, const float* in, int32_t lo, int32_t hi, float c,
                                       float s) {
  const float x_lo = in[lo];
  const float x_hi = in[hi];
  out[lo] = __fsub_rn(__fmul_rn(c, x_lo), __fmul_rn(s, x_hi));
  out[hi] = fmaf(s, x_lo, __fmul_rn(c, x_hi));
}

// Block (b, q, i) turns pair i of every head at sequence b, index q by the angle
// exp(i log_freq_step) (q + position_offset), computed once per block. The batch count only
// sizes the grid.
__global__ void rope_apply_kernel(float* output, const float* input, int32_t /*batch_size*/,
                                  int32_t seq_len, int32_t num_heads, int32_t head_dim,
                                  int32_t position_offset, float log_freq_step) {
  const int32_t b = static_cast<int32_t>(blockIdx.x);
  const int32_t q = static_cast<int32_t>(blockIdx.y);
  const int32_t i = static_cast<int32_t>(blockIdx.z);
  const int32_t half = head_dim / 2;
  const float position = __int2float_rn(q + position_offset);
  const float inverse_frequency = expf(__fmul_rn(__int2float_rn(i), log_freq_step));
  const float angle = __fmul_rn(inverse_frequency, position);
  const float c = cosf(angle);
  const float s = sinf(angle);
  const int32_t base = b * seq_len * (num_heads * head_dim);
  for (int32_t h = static_cast<int32_t>(threadIdx.x); h < num_heads; h += 256) {
    const int32_t lo = base + (q * num_heads + h) * head_dim + i;
    rotate(output, input, lo, lo + half, c, s);
  }
}

// Row n of the table holds (cos a, sin a) of pair i at 2i and 2i + 1, with
// a = p / theta^(2i / dim) and p the position component of the pair: component i mod 3,
// falling back to component 0 past axis1_limit (component 1) or axis2_limit (component 2).
__global__ void interleaved_mrope_table_kernel(int32_t axis1_limit, int32_t axis2_limit,
                                               float theta, int32_t num_tokens, int32_t dim,
                                               float* output, const int32_t* positions) {
  const int32_t pairs = dim / 2;
  for (int32_t n = static_cast<int32_t>(blockIdx.x); n < num_tokens;
       n += static_cast<int32_t>(gridDim.x)) {
    for (int32_t i = static_cast<int32_t>(threadIdx.x); i < pairs;
         i += static_cast<int32_t>(blockDim.x)) {
      int32_t component = i % 3;
      if ((component == 1 && i >= axis1_limit) || (component == 2 && i >= axis2_limit)) {
        component = 0;
      }
      const float p = __int2float_rn(positions[n * 3 + component]);
      const float exponent = __fdiv_rn(__int2float_rn(2 * i), __int2float_rn(dim));
      const float angle = __fdiv_rn(p, powf(theta, exponent));
      output[n * dim + 2 * i] = cosf(angle);
      output[n * dim + 2 * i + 1] = sinf(angle);
    }
  }
}

// Token n of an image ordered window by window (s x s tokens per window, windows row-major
// over merged_height x merged_width, repeating): pairs t below head_dim / 4 turn with the
// token's row, the others with its column, at inverse frequency 1 / theta^(2j / half).
__global__ void vision_rope_kernel(int32_t num_tokens, int32_t num_heads, int32_t head_dim,
                                   float theta, int32_t merge_size, int32_t merged_height,
                                   int32_t merged_width, float* output, const float* input) {
  const int32_t half = head_dim / 2;
  const int32_t quarter = head_dim / 4;
  const int32_t s = merge_size;
  for (int32_t n = static_cast<int32_t>(blockIdx.x); n < num_tokens;
       n += static_cast<int32_t>(gridDim.x)) {
    const int32_t row = ((n / (s * s * merged_width)) % merged_height) * s + (n / s) % s;
    const int32_t col = ((n / (s * s)) % merged_width) * s + n % s;
    for (int32_t h = static_cast<int32_t>(blockIdx.y); h < num_heads;
         h += static_cast<int32_t>(gridDim.y)) {
      for (int32_t t = static_cast<int32_t>(threadIdx.x); t < half;
           t += static_cast<int32_t>(blockDim.x)) {
        const bool by_row = t < quarter;
        const int32_t j = by_row ? t : t - quarter;
        const float exponent = __fdiv_rn(__int2float_rn(2 * j), __int2float_rn(half));
        const float inverse_frequency = __fdiv_rn(1.0f, powf(theta, exponent));
        const float angle = __fmul_rn(inverse_frequency, __int2float_rn(by_row ? row : col));
        const int32_t lo = n * (head_dim * num_heads) + h * head_dim + t;
        rotate(output, input, lo, lo + half, cosf(angle), sinf(angle));
      }
    }
  }
}

}  // namespace

// Positions q + position_offset must not pass the 32-bit range.
zk_status_t vorel311(zk_ocu_device*, zk_ocu_operator*, zk_ocu_op_rope_args_t* args) {
  const zk_ocu_op_rope_args_t& r = *args;
  if (!zk::count_fits_int32(r.batch_size, r.seq_len, r.num_heads, r.head_dim) ||
      static_cast<int64_t>(r.position_offset) + r.seq_len > INT32_MAX) {
    return ZK_STATUS_BAD_ARGUMENT;
  }
  const zk::LaunchGeometry geometry{
      dim3(static_cast<unsigned int>(r.batch_size), static_cast<unsigned int>(r.seq_len),
           static_cast<unsigned int>(r.head_dim / 2)),
      dim3(256)};
  return ZK_RUN_KERNEL(rope_apply_kernel, geometry, zk::operand<float>(r.output),
                       zk::operand<const float>(r.input), r.batch_size, r.seq_len, r.num_heads,
                       r.head_dim, r.position_offset, r.log_freq_step);
}

zk_status_t vorel125(zk_ocu_device*, zk_ocu_operator*,
                     zk_ocu_op_interleaved_mrope_compute_args_t* args) {
  const zk_ocu_op_interleaved_mrope_compute_args_t& r = *args;
  if (!zk::count_fits_int32(r.num_tokens, r.dim) || !zk::count_fits_int32(r.num_tokens, 3)) {
    return ZK_STATUS_BAD_ARGUMENT;
  }
  return ZK_RUN_KERNEL(interleaved_mrope_table_kernel, zk::Geometry::clamped(r.num_tokens),
                       r.axis1_limit, r.axis2_limit, r.theta, r.num_tokens, r.dim,
                       zk::operand<float>(r.output, r.output_offset),
                       zk::operand<const int32_t>(r.positions));
}

// The token pattern divides by the window side and the window counts, and multiplies them:
// each must be at least 1 and their products within 32 bits.
zk_status_t vorel15(zk_ocu_device*, zk_ocu_operator*, zk_ocu_op_vision_rope_args_t* args) {
  const zk_ocu_op_vision_rope_args_t& r = *args;
  if (!zk::count_fits_int32(r.num_tokens, r.num_heads, r.head_dim) || r.merge_size < 1 ||
      r.merged_height < 1 || r.merged_width < 1 ||
      !zk::count_fits_int32(r.merge_size, r.merge_size, r.merged_width) ||
      !zk::count_fits_int32(r.merge_size, r.merged_height)) {
    return ZK_STATUS_BAD_ARGUMENT;
  }
  return ZK_RUN_KERNEL(vision_rope_kernel, zk::Geometry::clamped(r.num_tokens, r.num_heads),
                       r.num_tokens, r.num_heads, r.head_dim, r.theta, r.merge_size,
                       r.merged_height, r.merged_width, zk::operand<float>(r.output),
                       zk::operand<const float>(r.input));
}
