// Activations times a block-quantized weight matrix. One input row takes a matrix-vector
// path on the null stream; several rows take a register-tiled path that runs each width
// segment on its own device stream. Both read the plane-split block layout.
#include "ops/linear/block_quant_format.cuh"
#include "runtime/device.h"
#include "runtime/operator.cuh"

// Entry e is 2^(e - 35), the weight of a scale code's exponent field.
static __constant__ float EXPONENT_GPU[32] = {
    0x1p-35f, 0x1p-34f, 0x1p-33f, 0x1p-32f, 0x1p-31f, 0x1p-30f, 0x1p-29f, 0x1p-28f,
    0x1p-27f, 0x1p-26f, 0x1p-25f, 0x1p-24f, 0x1p-23f, 0x1p-22f, 0x1p-21f, 0x1p-20f,
    0x1p-19f, 0x1p-18f, 0x1p-17f, 0x1p-16f, 0x1p-15f, 0x1p-14f, 0x1p-13f, 0x1p-12f,
    0x1p-11f, 0x1p-10f, 0x1p-9f,  0x1p-8f,  0x1p-7f,  0x1p-6f,  0x1p-5f,  0x1p-4f};

// The high byte of the float bits of 2^23, 0x4B. Read from constant memory, so that it is held
// in a register and the byte selectors of the permutes that use it stay immediates (a literal
// would take the permute's one immediate operand, and each selector would need a move).
static __constant__ uint32_t TWO_POW_23_HIGH_BYTE_GPU = 0x4Bu;

namespace {

namespace bq = zk::block_quant;

// The float bits of 2^23. An integer q below 2^23 ORed into them reads as 2^23 + q, so
// subtracting 2^23 converts q exactly, with two full-rate instructions instead of the slower
// integer-to-float conversion.
constexpr uint32_t kTwoPow23Bits = 0x4B000000u;

__device__ __forceinline__ float biased_integer_value(uint32_t bits) {
  return __fsub_rn(__uint_as_float(bits), 8388608.0f);
}

// Scale code: sign in bit 15, exponent in bits 10-14, mantissa in bits 0-9 with no implicit
// leading one. Every value is exact in float32.
__device__ __forceinline__ float decode_scale(uint32_t code) {
  const float magnitude = __fmul_rn(biased_integer_value(kTwoPow23Bits | (code & 0x3FFu)),
                                    EXPONENT_GPU[(code >> 10) & 0x1Fu]);
  // The sign bit set on the non-negative magnitude: the same bits as multiplying by -1.
  return __uint_as_float(__float_as_uint(magnitude) | ((code & 0x8000u) << 16));
}

// The codes of `Rows` consecutive weight rows of a block, kept as the raw plane words (few
// registers) and unpacked where each code is used. Plane P's rows are Rows * w contiguous
// bytes, held in ceil(Rows * w / 4) 32-bit words; the planes follow one another.
template <int B, int Rows>
struct RowCodes {
  __host__ __device__ static constexpr int plane_words(int plane) {
    return (Rows * bq::plane_width(B, plane) + 3) / 4;
  }
  __host__ __device__ static constexpr int first_word(int plane) {
    int words = 0;
    for (int p = 0; p < plane; ++p) words += plane_words(p);
    return words;
  }
  uint32_t word[first_word(bq::plane_count(B))];
};

// Loads `Bytes` (1, 2, 4, 8, 16 or 32) aligned bytes with the fewest accesses.
template <int Bytes>
__device__ __forceinline__ void load_words(const uint8_t* from, uint32_t* to) {
  if constexpr (Bytes == 1) {
    to[0] = *from;
  } else if constexpr (Bytes == 2) {
    to[0] = *reinterpret_cast<const uint16_t*>(from);
  } else if constexpr (Bytes == 4) {
    to[0] = *reinterpret_cast<const uint32_t*>(from);
  } else if constexpr (Bytes == 8) {
    const uint2 v = *reinterpret_cast<const uint2*>(from);
    to[0] = v.x;
    to[1] = v.y;
  } else {
#pragma unroll
    for (int i = 0; i < Bytes / 16; ++i) {
      const uint4 v = reinterpret_cast<const uint4*>(from)[i];
      to[4 * i] = v.x;
      to[4 * i + 1] = v.y;
      to[4 * i + 2] = v.z;
      to[4 * i + 3] = v.w;
    }
  }
}

// Rows first_row .. first_row + Rows - 1 of plane P and the planes after it, one aligned
// access per plane.
template <int B, int Rows, int P = 0>
__device__ __forceinline__ void load_row_codes(const uint8_t* block, int32_t first_row,
                                               RowCodes<B, Rows>& codes) {
  if constexpr (P < bq::plane_count(B)) {
    constexpr int kWidth = bq::plane_width(B, P);
    load_words<Rows * kWidth>(block + bq::plane_offset(B, P) + first_row * kWidth,
                              codes.word + RowCodes<B, Rows>::first_word(P));
    load_row_codes<B, Rows, P + 1>(block, first_row, codes);
  }
}

// The code bits that plane P and the planes after it hold for code `index` (8 * row + column,
// rows counted from the first loaded), each field shifted above the bits of the planes before
// it. A w-bit field never straddles two words, as w divides 32.
template <int B, int Rows, int P>
__device__ __forceinline__ uint32_t upper_code_bits(const RowCodes<B, Rows>& codes, int index) {
  if constexpr (P == bq::plane_count(B)) {
    return 0u;
  } else {
    constexpr int kWidth = bq::plane_width(B, P);
    const int bit = index * kWidth;
    const uint32_t word = codes.word[RowCodes<B, Rows>::first_word(P) + bit / 32];
    return ((word >> (bit % 32)) & ((1u << kWidth) - 1u)) << bq::plane_shift(B, P) |
           upper_code_bits<B, Rows, P + 1>(codes, index);
  }
}

// The float bits of 2^23 + q for code `index`. The first plane's fields at one position within
// their bytes are masked out of a word at once (a split shared by all the word's codes at that
// position); the code's byte then goes under the bytes 0x4B, 0, 0 of 2^23 with one permute,
// and the other planes' bits are ORed in.
template <int B, int Rows>
__device__ __forceinline__ uint32_t biased_code(const RowCodes<B, Rows>& codes, int index) {
  constexpr int kWidth = bq::plane_width(B, 0);
  constexpr uint32_t kByteFields = ((1u << kWidth) - 1u) * 0x01010101u;
  const int bit = index * kWidth;
  const uint32_t word = codes.word[bit / 32];
  const uint32_t fields = kWidth == 8 ? word : (word >> (bit % 8)) & kByteFields;
  return __byte_perm(fields, TWO_POW_23_HIGH_BYTE_GPU, 0x4550u + (bit % 32) / 8) |
         upper_code_bits<B, Rows, 1>(codes, index);
}

// ---------------------------------------------------------------------------------------------
// Single-row path.

__global__ void permute_input_kernel(const float* input, const uint32_t* permutation,
                                     int32_t columns, float* permuted) {
  const int32_t j = static_cast<int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
  if (j >= columns) return;
  permuted[j] = input[permutation[j]];
}

constexpr int32_t kGemvThreads = 256;
constexpr int32_t kGemvBlocksPerAddend = 4;  // column blocks summed into one atomic addend

// Weight rows per thread on the single-row path: as many as make a thread's share of the
// first plane 32 bytes (two 128-bit loads per column block), at most the block's 16. The more
// rows a thread has, the more of them share its loads of the activations and scales, the
// activations' block sum and the scales' decoding.
template <int B>
constexpr int32_t kGemvRows = 32 / bq::plane_width(B, 0) < bq::kBlockRows
                                  ? 32 / bq::plane_width(B, 0)
                                  : bq::kBlockRows;

// Row groups covered by one 256-thread block.
template <int B>
constexpr int32_t kGemvGroups = kGemvThreads* kGemvRows<B> / bq::kBlockRows;

// The 16 / R threads t of a row group cover its weight rows R (t mod 16 / R) .. + R - 1, where
// R = kGemvRows<B>, over the column-block quads blockIdx.y, + gridDim.y, ...; quad u holds
// column blocks 4 u .. 4 u + 3. The block's affine dequantization is factored out of the dot
// product: offset * sum(x) + step * sum(q * x), with sum(x), the scales and the activations
// loaded once for the thread's rows.
template <int B>
__global__ void block_gemv_kernel(const float* permuted, uint64_t input_offset,
                                  const uint16_t* codes, uint64_t code_offset,
                                  const uint8_t* weights, uint64_t weight_offset, int32_t blocks,
                                  int32_t num_groups, float* output) {
  constexpr int32_t kRows = kGemvRows<B>;
  constexpr int32_t kThreadsPerGroup = bq::kBlockRows / kRows;
  const int32_t t = static_cast<int32_t>(threadIdx.x);
  const int32_t group = kGemvGroups<B> * static_cast<int32_t>(blockIdx.x) + t / kThreadsPerGroup;
  const int32_t first_row = kRows * (t % kThreadsPerGroup);
  if (group >= num_groups) return;
  const float* x_segment = permuted + input_offset;
  const uint16_t* segment_codes = codes + code_offset;
  const uint8_t* segment_weights = weights + weight_offset;
  float* out = output + (bq::kBlockRows * group + first_row);
  // Below 2^28 column blocks (the host checks the totals), so neither the count nor the
  // stride wraps.
  const int32_t quads = (blocks + kGemvBlocksPerAddend - 1) / kGemvBlocksPerAddend;

  for (int32_t quad = static_cast<int32_t>(blockIdx.y); quad < quads;
       quad += static_cast<int32_t>(gridDim.y)) {
    const int32_t first_block = kGemvBlocksPerAddend * quad;
    // The scale codes and weight rows of all (up to 4) column blocks are loaded before any
    // is used, so that their loads are in flight together.
    uint32_t scale_pairs[kGemvBlocksPerAddend] = {};
    RowCodes<B, kRows> q[kGemvBlocksPerAddend] = {};
#pragma unroll
    for (int32_t i = 0; i < kGemvBlocksPerAddend; ++i) {
      const int32_t c = first_block + i;
      if (c < blocks) {
        const int32_t block = group * blocks + c;
        // Offset and step codes in one aligned word (the segment starts at an even code
        // index), the offset in the low half.
        scale_pairs[i] = *reinterpret_cast<const uint32_t*>(segment_codes + 2 * block);
        load_row_codes<B, kRows>(segment_weights + block * (16 * B), first_row, q[i]);
      }
    }

    float acc[kRows];
#pragma unroll
    for (int32_t r = 0; r < kRows; ++r) acc[r] = 0.0f;
#pragma unroll
    for (int32_t i = 0; i < kGemvBlocksPerAddend; ++i) {
      const int32_t c = first_block + i;
      if (c < blocks) {
        const float offset = decode_scale(scale_pairs[i] & 0xFFFFu);
        const float step = decode_scale(scale_pairs[i] >> 16);
        const float4 lo = reinterpret_cast<const float4*>(x_segment + 8 * c)[0];
        const float4 hi = reinterpret_cast<const float4*>(x_segment + 8 * c)[1];
        const float x[8] = {lo.x, lo.y, lo.z, lo.w, hi.x, hi.y, hi.z, hi.w};
        float sum_x = 0.0f;
#pragma unroll
        for (int j = 0; j < 8; ++j) sum_x = __fadd_rn(sum_x, x[j]);
#pragma unroll
        for (int32_t r = 0; r < kRows; ++r) {
          float dot = 0.0f;
#pragma unroll
          for (int j = 0; j < 8; ++j) {
            dot = fmaf(x[j], biased_integer_value(biased_code<B, kRows>(q[i], 8 * r + j)), dot);
          }
          acc[r] = __fadd_rn(acc[r], fmaf(offset, sum_x, __fmul_rn(step, dot)));
        }
      }
    }
#pragma unroll
    for (int32_t r = 0; r < kRows; ++r) atomicAdd(out + r, acc[r]);
  }
}

// ---------------------------------------------------------------------------------------------
// Batched path.

// Permuted column j of input row r goes to column block j / 8, which holds all rows' eight
// floats of that block one after the other. Input rows beyond the clamped grid's y extent are
// strided over.
__global__ void permute_input_tiled_kernel(const float* input, const uint32_t* permutation,
                                           int32_t rows, int32_t columns, float* permuted) {
  const int32_t j = static_cast<int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
  if (j >= columns) return;
  for (int32_t r = static_cast<int32_t>(blockIdx.y); r < rows;
       r += static_cast<int32_t>(gridDim.y)) {
    const uint32_t source =
        static_cast<uint32_t>(r) * static_cast<uint32_t>(columns) + permutation[j];
    permuted[((j / 8) * rows + r) * 8 + j % 8] = input[source];
  }
}

// Decodes a segment's scale codes once into (offset, step) float pairs.
__global__ void decode_block_scales_kernel(float* decoded, const uint16_t* codes,
                                           uint64_t first_code, int32_t blocks,
                                           int32_t num_groups) {
  // Below 2^31 (the host checks the totals), so neither the count nor i + stride wraps.
  const uint32_t count = 2u * static_cast<uint32_t>(blocks) * static_cast<uint32_t>(num_groups);
  const uint32_t stride = gridDim.x * blockDim.x;
  for (uint32_t i = blockIdx.x * blockDim.x + threadIdx.x; i < count; i += stride) {
    decoded[i] = decode_scale(codes[first_code + i]);
  }
}

constexpr int32_t kGemmGroups = 4;  // row groups per block: 64 output columns
constexpr int32_t kGemmWeightRows = kGemmGroups * 16;
constexpr int32_t kGemmRows = 32;     // input rows per block
constexpr int32_t kGemmThreads = 64;  // each 4 weight rows by 8 input rows
constexpr int32_t kThreadWeights = 4;
constexpr int32_t kThreadRows = 8;
constexpr int32_t kWeightLanes = kGemmWeightRows / kThreadWeights;  // threads along the weights
constexpr int32_t kRowLanes = kGemmRows / kThreadRows;              // threads along the inputs
// Resident blocks per multiprocessor the register budget must allow: 16 warps.
constexpr int32_t kGemmMinBlocks = 8;

// One column block's operands of a block, staged in shared memory as two column halves of
// float4s: the dequantized weight rows and the input rows.
struct GemmTile {
  float4 weights[2][kGemmWeightRows];
  float4 input[2][kGemmRows];
};

// What one thread fetches from global memory for the next column block while the current one
// is computed: one weight row's codes with its block's scale pair, and half an input row.
template <int B>
struct GemmFetch {
  RowCodes<B, 1> codes;
  float2 scale;
  float4 input;
};

// Thread t fetches, and later stages, weight row t of the tile (group slot t / 16, block row
// t mod 16) and half t mod 2 of input row t / 2.
template <int B>
__device__ __forceinline__ void fetch_column_block(const float* input, const float* scales,
                                                   const uint32_t* words, int32_t blocks,
                                                   int32_t num_groups, int32_t rows,
                                                   int32_t first_group, int32_t first_row,
                                                   int32_t c, GemmFetch<B>& next) {
  const int32_t t = static_cast<int32_t>(threadIdx.x);
  const int32_t group = first_group + t / 16;
  next.scale = make_float2(0.0f, 0.0f);
  next.codes = {};
  if (group < num_groups) {
    const int32_t block = group * blocks + c;
    next.scale = *reinterpret_cast<const float2*>(scales + 2 * block);
    load_row_codes<B, 1>(reinterpret_cast<const uint8_t*>(words + block * 4 * B), t % 16,
                         next.codes);
  }
  next.input = make_float4(0.0f, 0.0f, 0.0f, 0.0f);
  const int32_t row = first_row + t / 2;
  if (row < rows) {
    next.input = *reinterpret_cast<const float4*>(input + ((c * rows + row) * 8 + 4 * (t % 2)));
  }
}

// Dequantizes the fetched row, w = fma(step, q, offset), once for the whole block.
template <int B>
__device__ __forceinline__ void stage_column_block(const GemmFetch<B>& fetched, GemmTile& tile) {
  const int32_t t = static_cast<int32_t>(threadIdx.x);
  float w[8];
#pragma unroll
  for (int j = 0; j < 8; ++j) {
    const float code = biased_integer_value(biased_code<B, 1>(fetched.codes, j));
    w[j] = fmaf(fetched.scale.y, code, fetched.scale.x);
  }
  tile.weights[0][t] = make_float4(w[0], w[1], w[2], w[3]);
  tile.weights[1][t] = make_float4(w[4], w[5], w[6], w[7]);
  tile.input[t % 2][t / 2] = fetched.input;
}

// Block (bx, y) computes row groups 4 bx .. 4 bx + 3 (64 output columns) for the input-row
// tiles y, y + gridDim.y, ... of 32 rows. Thread t accumulates weight rows t mod 16 of the four
// groups against input rows t / 16 + 4 i (i < 8) of the tile in 32 registers, each a chain of
// fused multiply-adds over the segment's columns in ascending order. Every weight is
// dequantized once per block into shared memory; the next column block's codes, scales and
// inputs are fetched while the current one is computed (two tiles, one barrier per step).
template <int B>
__global__ void __launch_bounds__(kGemmThreads, kGemmMinBlocks)
    block_gemm_kernel(const float* tiled, uint64_t input_offset, const float* scales,
                      const uint8_t* weights, uint64_t weight_offset, int32_t blocks,
                      int32_t num_groups, int32_t rows, float* output) {
  __shared__ GemmTile tiles[2];
  const int32_t t = static_cast<int32_t>(threadIdx.x);
  const int32_t weight_lane = t % kWeightLanes;
  const int32_t row_lane = t / kWeightLanes;
  const int32_t first_group = kGemmGroups * static_cast<int32_t>(blockIdx.x);
  const float* input = tiled + input_offset;
  const uint32_t* words = reinterpret_cast<const uint32_t*>(weights + weight_offset);
  const int32_t row_tiles = (rows + kGemmRows - 1) / kGemmRows;

  for (int32_t row_tile = static_cast<int32_t>(blockIdx.y); row_tile < row_tiles;
       row_tile += static_cast<int32_t>(gridDim.y)) {
    const int32_t first_row = kGemmRows * row_tile;
    float acc[kThreadWeights][kThreadRows];
#pragma unroll
    for (int r = 0; r < kThreadWeights; ++r) {
#pragma unroll
      for (int i = 0; i < kThreadRows; ++i) acc[r][i] = 0.0f;
    }

    GemmFetch<B> fetched;
    fetch_column_block<B>(input, scales, words, blocks, num_groups, rows, first_group, first_row, 0,
                          fetched);
    stage_column_block<B>(fetched, tiles[0]);
    __syncthreads();
    for (int32_t c = 0; c < blocks; ++c) {
      const bool more = c + 1 < blocks;
      if (more) {
        fetch_column_block<B>(input, scales, words, blocks, num_groups, rows, first_group,
                              first_row, c + 1, fetched);
      }
      const GemmTile& tile = tiles[c % 2];
#pragma unroll
      for (int half = 0; half < 2; ++half) {
        float4 w[kThreadWeights];
        float4 x[kThreadRows];
#pragma unroll
        for (int r = 0; r < kThreadWeights; ++r)
          w[r] = tile.weights[half][weight_lane + kWeightLanes * r];
#pragma unroll
        for (int i = 0; i < kThreadRows; ++i) x[i] = tile.input[half][row_lane + kRowLanes * i];
#pragma unroll
        for (int r = 0; r < kThreadWeights; ++r) {
#pragma unroll
          for (int i = 0; i < kThreadRows; ++i) {
            float a = acc[r][i];
            a = fmaf(x[i].x, w[r].x, a);
            a = fmaf(x[i].y, w[r].y, a);
            a = fmaf(x[i].z, w[r].z, a);
            a = fmaf(x[i].w, w[r].w, a);
            acc[r][i] = a;
          }
        }
      }
      if (more) stage_column_block<B>(fetched, tiles[(c + 1) % 2]);
      __syncthreads();
    }

#pragma unroll
    for (int r = 0; r < kThreadWeights; ++r) {
      const int32_t group = first_group + r;
      if (group >= num_groups) continue;
#pragma unroll
      for (int i = 0; i < kThreadRows; ++i) {
        const int32_t m = first_row + row_lane + kRowLanes * i;
        if (m < rows) atomicAdd(output + ((group * rows + m) * 16 + weight_lane), acc[r][i]);
      }
    }
  }
}

// The small-batch path: up to kSmallBatchRows input rows take one pass over the weights
// instead of the tiled product, whose 32-row tiles they would mostly leave empty.
constexpr int32_t kSmallBatchRows = 16;
constexpr int32_t kSmallBatchThreads = 256;

// Thread t covers weight row t mod 16 of row group 16 * blockIdx.x + t / 16 against input rows
// 0 .. min(Rows, rows) - 1: one chain of fused multiply-adds per input row over the segment's
// columns in ascending order, the same arithmetic as block_gemm_kernel, with every weight
// fetched and dequantized once. The next column block's codes and scales are fetched while
// the current one is computed; the input rows of a column block are contiguous in the tiled
// input and read by all threads alike.
template <int B, int Rows>
__global__ void block_gemv_batch_kernel(const float* tiled, uint64_t input_offset,
                                        const float* scales, const uint8_t* weights,
                                        uint64_t weight_offset, int32_t blocks, int32_t num_groups,
                                        int32_t rows, float* output) {
  const int32_t t = static_cast<int32_t>(threadIdx.x);
  const int32_t group = 16 * static_cast<int32_t>(blockIdx.x) + t / 16;
  const int32_t row = t % 16;
  if (group >= num_groups) return;
  const float* input = tiled + input_offset;
  const uint8_t* group_blocks = weights + weight_offset + group * blocks * (16 * B);
  const float2* group_scales = reinterpret_cast<const float2*>(scales) + group * blocks;

  float acc[Rows];
#pragma unroll
  for (int m = 0; m < Rows; ++m) acc[m] = 0.0f;
  RowCodes<B, 1> codes;
  load_row_codes<B, 1>(group_blocks, row, codes);
  float2 scale = group_scales[0];
  // Not unrolled: the fetch of the next column block already overlaps the current one.
#pragma unroll 1
  for (int32_t c = 0; c < blocks; ++c) {
    const RowCodes<B, 1> current = codes;
    const float2 current_scale = scale;
    if (c + 1 < blocks) {
      load_row_codes<B, 1>(group_blocks + (c + 1) * (16 * B), row, codes);
      scale = group_scales[c + 1];
    }
    float w[8];
#pragma unroll
    for (int j = 0; j < 8; ++j) {
      w[j] = fmaf(current_scale.y, biased_integer_value(biased_code<B, 1>(current, j)),
                  current_scale.x);
    }
    const float4* x = reinterpret_cast<const float4*>(input + c * rows * 8);
#pragma unroll
    for (int m = 0; m < Rows; ++m) {
      if (m < rows) {
        const float4 lo = x[2 * m];
        const float4 hi = x[2 * m + 1];
        float a = acc[m];
        a = fmaf(lo.x, w[0], a);
        a = fmaf(lo.y, w[1], a);
        a = fmaf(lo.z, w[2], a);
        a = fmaf(lo.w, w[3], a);
        a = fmaf(hi.x, w[4], a);
        a = fmaf(hi.y, w[5], a);
        a = fmaf(hi.z, w[6], a);
        a = fmaf(hi.w, w[7], a);
        acc[m] = a;
      }
    }
  }
#pragma unroll
  for (int m = 0; m < Rows; ++m) {
    if (m < rows) atomicAdd(output + ((group * rows + m) * 16 + row), acc[m]);
  }
}

// Calls f(std::integral_constant<int, R>{}) for the smallest R in {2, 4, 8, 16} that holds
// `rows` (at most kSmallBatchRows), so that the small-batch kernel keeps R accumulators.
template <typename F>
void with_row_capacity(int32_t rows, F&& f) {
  if (rows <= 2) {
    f(std::integral_constant<int, 2>{});
  } else if (rows <= 4) {
    f(std::integral_constant<int, 4>{});
  } else if (rows <= 8) {
    f(std::integral_constant<int, 8>{});
  } else {
    f(std::integral_constant<int, kSmallBatchRows>{});
  }
}

__global__ void untile_output_kernel(const float* tiled, int32_t rows, int32_t columns,
                                     float* result) {
  const int32_t n = static_cast<int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
  if (n >= columns) return;
  for (int32_t m = static_cast<int32_t>(blockIdx.y); m < rows;
       m += static_cast<int32_t>(gridDim.y)) {
    result[m * columns + n] = tiled[((n / 16) * rows + m) * 16 + n % 16];
  }
}

// ---------------------------------------------------------------------------------------------
// Host side.

struct Operands {
  float* output;
  const float* input;
  const uint32_t* permutation;
  const uint16_t* codes;
  const uint8_t* weights;
};

// Unsigned, so that an extent near 2^31 does not overflow.
unsigned int ceil_div(int32_t extent, int32_t divisor) {
  return (static_cast<uint32_t>(extent) + static_cast<uint32_t>(divisor) - 1u) /
         static_cast<uint32_t>(divisor);
}

// (ceil(x / 256), min(y, 65535)) blocks of 256 threads; the kernels stride over the rows
// beyond the grid.
zk::LaunchGeometry columns_by_rows(int32_t x, int32_t y) {
  zk::LaunchGeometry geometry = zk::Geometry::flat(x);
  geometry.grid.y = zk::Geometry::clamped(y).grid.x;
  return geometry;
}

// Gives back scratch once the call's own status is settled; an empty extent was never
// allocated and has nothing to release. The outcome no longer changes the call's result, but a
// failure is consumed here, so that the next call does not report it.
void release_scratch(float* pointer, cudaStream_t stream) {
  if (pointer != nullptr && cudaFreeAsync(pointer, stream) != cudaSuccess) cudaGetLastError();
}

// Stream-ordered scratch on the null stream. An empty extent allocates nothing and leaves the
// pointer null (its launch reports the empty grid). The check reads the runtime's last error,
// so it also reports an earlier call's failure; an allocation made in that case is given back.
bool allocate_scratch(float** pointer, size_t bytes) {
  void* memory = nullptr;
  const bool allocated = bytes != 0 && cudaMallocAsync(&memory, bytes, nullptr) == cudaSuccess;
  *pointer = allocated ? static_cast<float*>(memory) : nullptr;
  if (cudaGetLastError() == cudaSuccess) return true;
  release_scratch(*pointer, nullptr);
  zk::log_error(zk::errors::kDeviceAllocation);
  return false;
}

// Zeroes the output that the kernels add into.
bool clear_output(float* output, size_t bytes) {
  if (cudaMemset(output, 0, bytes) == cudaSuccess) return true;
  cudaGetLastError();
  zk::log_error(zk::errors::kKernelLaunch);
  return false;
}

zk_status_t single_row_product(const zk_ocu_op_weight_16x8_args_t& record,
                               const bq::SegmentLayout& layout, const Operands& operands) {
  if (!clear_output(operands.output, static_cast<size_t>(layout.rows) * sizeof(float))) {
    return ZK_STATUS_DEVICE_FAILURE;
  }
  float* permuted = nullptr;
  if (!allocate_scratch(&permuted, static_cast<size_t>(layout.columns) * sizeof(float))) {
    return ZK_STATUS_NO_MEMORY;
  }
  ZK_LAUNCH(permute_input_kernel, zk::Geometry::flat(layout.columns), nullptr, operands.input,
            operands.permutation, layout.columns, permuted);
  if (zk::launch_status() != ZK_STATUS_OK) {
    release_scratch(permuted, nullptr);
    return ZK_STATUS_DEVICE_FAILURE;
  }
  for (int32_t b = 1; b <= bq::kWidths; ++b) {
    const int32_t blocks = record.num_blocks[b - 1];
    if (blocks == 0) continue;
    bq::with_width(b, [&](auto width) {
      constexpr int kWidth = decltype(width)::value;
      const unsigned int quads = ceil_div(blocks, kGemvBlocksPerAddend);
      const zk::LaunchGeometry geometry{
          dim3(ceil_div(record.num_groups, kGemvGroups<kWidth>),
               quads < zk::kMaxGridExtent ? quads : zk::kMaxGridExtent),
          dim3(kGemvThreads)};
      ZK_LAUNCH(block_gemv_kernel<kWidth>, geometry, nullptr, permuted,
                static_cast<uint64_t>(8 * layout.blocks_before[b - 1]), operands.codes,
                static_cast<uint64_t>(layout.codes_before[b - 1]), operands.weights,
                static_cast<uint64_t>(layout.bytes_before[b - 1]), blocks, record.num_groups,
                operands.output);
    });
  }
  const zk_status_t status = zk::launch_status();
  release_scratch(permuted, nullptr);
  return status;
}

zk_status_t batched_product(zk_ocu_device* device, const zk_ocu_op_weight_16x8_args_t& record,
                            const bq::SegmentLayout& layout, const Operands& operands) {
  const int32_t rows = record.num_rows;
  const int32_t num_groups = record.num_groups;
  float* tiled = nullptr;
  if (!allocate_scratch(&tiled, static_cast<size_t>(layout.columns) * rows * sizeof(float))) {
    return ZK_STATUS_NO_MEMORY;
  }
  ZK_LAUNCH(permute_input_tiled_kernel, columns_by_rows(layout.columns, rows), nullptr,
            operands.input, operands.permutation, rows, layout.columns, tiled);
  if (zk::launch_status() != ZK_STATUS_OK) {
    release_scratch(tiled, nullptr);
    return ZK_STATUS_DEVICE_FAILURE;
  }
  const size_t output_bytes = static_cast<size_t>(layout.rows) * rows * sizeof(float);
  if (!clear_output(operands.output, output_bytes)) {
    release_scratch(tiled, nullptr);
    return ZK_STATUS_DEVICE_FAILURE;
  }

  // Each segment runs on device stream b - 1; the null stream's work before and after orders
  // the segments after the permutation and the clear, and before the untiling.
  const zk::LaunchGeometry decode_geometry{
      dim3(static_cast<unsigned int>(zk_ocu_device_multiprocessor_count(device))), dim3(1024)};
  const unsigned int row_tiles = ceil_div(rows, kGemmRows);
  const zk::LaunchGeometry gemm_geometry{
      dim3(ceil_div(num_groups, kGemmGroups),
           row_tiles < zk::kMaxGridExtent ? row_tiles : zk::kMaxGridExtent),
      dim3(kGemmThreads)};
  const zk::LaunchGeometry small_batch_geometry{dim3(ceil_div(num_groups, 16)),
                                                dim3(kSmallBatchThreads)};
  for (int32_t b = 1; b <= bq::kWidths; ++b) {
    const int32_t blocks = record.num_blocks[b - 1];
    if (blocks == 0) continue;
    const cudaStream_t stream = zk::device_stream(device, b - 1);
    float* scales = nullptr;
    const size_t scale_bytes = static_cast<size_t>(2 * blocks * num_groups) * sizeof(float);
    if (scale_bytes != 0 &&
        cudaMallocAsync(reinterpret_cast<void**>(&scales), scale_bytes, stream) != cudaSuccess) {
      cudaGetLastError();
      zk::log_error(zk::errors::kDeviceAllocation);
      release_scratch(tiled, nullptr);
      return ZK_STATUS_NO_MEMORY;
    }
    ZK_LAUNCH(decode_block_scales_kernel, decode_geometry, stream, scales, operands.codes,
              static_cast<uint64_t>(layout.codes_before[b - 1]), blocks, num_groups);
    const uint64_t input_offset =
        static_cast<uint64_t>(8 * rows) * static_cast<uint64_t>(layout.blocks_before[b - 1]);
    const uint64_t weight_offset = static_cast<uint64_t>(layout.bytes_before[b - 1]);
    bq::with_width(b, [&](auto width) {
      constexpr int kWidth = decltype(width)::value;
      if (rows > kSmallBatchRows) {
        ZK_LAUNCH(block_gemm_kernel<kWidth>, gemm_geometry, stream, tiled, input_offset, scales,
                  operands.weights, weight_offset, blocks, num_groups, rows, operands.output);
        return;
      }
      with_row_capacity(rows, [&](auto capacity) {
        ZK_LAUNCH((block_gemv_batch_kernel<kWidth, decltype(capacity)::value>),
                  small_batch_geometry, stream, tiled, input_offset, scales, operands.weights,
                  weight_offset, blocks, num_groups, rows, operands.output);
      });
    });
    // Launch errors are still pending here: a failed release joins them, for the launch
    // check after the loop.
    if (scales != nullptr) cudaFreeAsync(scales, stream);
  }
  const zk_status_t status = zk::launch_status();
  release_scratch(tiled, nullptr);
  if (status != ZK_STATUS_OK) return status;

  float* untiled = nullptr;
  if (!allocate_scratch(&untiled, output_bytes)) return ZK_STATUS_NO_MEMORY;
  ZK_LAUNCH(untile_output_kernel, columns_by_rows(layout.rows, rows), nullptr, operands.output,
            rows, layout.rows, untiled);
  zk_status_t result = zk::launch_status();
  if (result == ZK_STATUS_OK && cudaMemcpyAsync(operands.output, untiled, output_bytes,
                                                cudaMemcpyDeviceToDevice, nullptr) != cudaSuccess) {
    cudaGetLastError();
    zk::log_error(zk::errors::kCopyToDevice);
    result = ZK_STATUS_DEVICE_FAILURE;
  }
  release_scratch(untiled, nullptr);
  return result;
}

}  // namespace

zk_status_t vorel187(zk_ocu_device* device, zk_ocu_operator*, zk_ocu_op_weight_16x8_args_t* args) {
  const zk_ocu_op_weight_16x8_args_t record = *args;
  bq::SegmentLayout layout;
  if (!bq::plan_segments(record.num_groups, record.num_blocks, &layout)) {
    return ZK_STATUS_BAD_ARGUMENT;
  }
  // The tiled input and the output are indexed in 32 bits, and the output is cleared and
  // copied by its byte count.
  const int64_t rows = record.num_rows;
  if (rows < 0 || layout.columns * rows > INT32_MAX ||
      layout.rows * rows * int64_t{sizeof(float)} > INT32_MAX) {
    return ZK_STATUS_BAD_ARGUMENT;
  }
  const Operands operands{zk::operand<float>(record.output, record.output_offset),
                          zk::operand<const float>(record.input, record.input_offset),
                          zk::operand<const uint32_t>(record.permutation),
                          zk::operand<const uint16_t>(record.scales),
                          zk::operand<const uint8_t>(record.weights)};
  if (record.num_rows == 1) return single_row_product(record, layout, operands);
  return batched_product(device, record, layout, operands);
}
