// The engine's quantizer into the library's block-quantized weight format: 16 x 8 blocks of
// b-bit codes, each block with its own offset and step (w = step * q + offset), both held as
// 16-bit scale codes ((-1)^s * m * 2^(e - 35), 10-bit mantissa m, 5-bit exponent e). All
// column blocks of a matrix get the same width and the identity column order; blocks are
// written in the packed layout (one little-endian bit stream of the 128 row-major codes).
#pragma once

#include <cstdint>
#include <vector>

namespace zk_embed {

// The scale code nearest to `value`, with the finest exponent that holds its mantissa.
uint16_t nearest_scale_code(double value);
double scale_code_value(uint16_t code);

struct QuantizedMatrix {
  int bits = 0;
  int32_t rows = 0;              // a multiple of 16
  int32_t columns = 0;           // a multiple of 8
  std::vector<uint8_t> blocks;   // block (g, c) at (g * columns / 8 + c) * 16 * bits bytes
  std::vector<uint16_t> scales;  // offset and step codes of block (g, c) at 2 (g * columns / 8 + c)
  int64_t bytes() const {
    return static_cast<int64_t>(blocks.size() + scales.size() * sizeof(uint16_t));
  }
};

// Quantizes a row-major [rows][columns] matrix at `bits` (1 to 8). Each block's offset and step
// minimise the block's squared error over a small set of clipped ranges, each refined by a
// least-squares fit of offset and step to its codes.
QuantizedMatrix quantize_matrix(const float* weights, int32_t rows, int32_t columns, int bits);

}  // namespace zk_embed
