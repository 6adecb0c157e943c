/*
 * Splits a matrix into 16 x 8 blocks and searches 16 clipped value ranges for each block. It fits
 * each range by rounding offset and step to scale codes, improves the fit by least squares, and
 * keeps the one of least squared error. Every candidate is scored against decoded scale-code
 * values, so its error includes the rounding of offset and step. The chosen codes are bit-packed,
 * and two scale codes are stored per block.
 */
#include "quantizer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "error.h"

namespace zk_embed {

namespace {

constexpr int kBlockRows = 16;
constexpr int kBlockColumns = 8;
constexpr int kBlockSize = kBlockRows * kBlockColumns;
// Clipped ranges tried per block: each end moves inwards by 0 to kClipSteps - 1 units of
// range / kClipUnits.
constexpr int kClipSteps = 4;
// With a range of 24, unit is 1 and each end moves in by 0, 1, 2 or 3.
constexpr double kClipUnits = 24.0;

using Block = std::array<double, kBlockSize>;

struct Fit {
  uint16_t offset_code = 0;
  uint16_t step_code = 0;
  // Infinite so that any evaluated fit beats a default one.
  double error = INFINITY;
  std::array<uint32_t, kBlockSize> codes{};
};

// Codes of `block` under the representable offset and step, and their squared error.
Fit evaluate(const Block& block, uint16_t offset_code, uint16_t step_code, uint32_t top) {
  Fit fit;
  fit.offset_code = offset_code;
  fit.step_code = step_code;
  const double offset = scale_code_value(offset_code);
  const double step = scale_code_value(step_code);
  fit.error = 0;
  for (int v = 0; v < kBlockSize; ++v) {
    // A zero or negative step puts every value at code 0, leaving the block to the offset alone.
    double q = step > 0 ? std::nearbyint((block[v] - offset) / step) : 0.0;
    // Values outside the range take the end codes, which is what makes a range clipped.
    q = std::clamp(q, 0.0, static_cast<double>(top));
    fit.codes[v] = static_cast<uint32_t>(q);
    const double residual = block[v] - (step * q + offset);
    fit.error += residual * residual;
  }
  return fit;
}

Fit fit_range(const Block& block, double low, double high, uint32_t top) {
  // For example, 2 bits give top 3, and low -1 with high 2 gives step 1, so -1, 0, 1 and 2 take
  // codes 0 to 3.
  const double step = (high - low) / top;
  return evaluate(block, nearest_scale_code(low), nearest_scale_code(step), top);
}

// The offset and step of least squared error for fixed codes, then the codes again.
Fit refine(const Block& block, const Fit& fit, uint32_t top) {
  // Sums for the normal equations of the linear fit v = step * q + offset over the 128 values.
  double sum_q = 0, sum_qq = 0, sum_v = 0, sum_qv = 0;
  for (int v = 0; v < kBlockSize; ++v) {
    const double q = fit.codes[v];
    sum_q += q;
    sum_qq += q * q;
    sum_v += block[v];
    sum_qv += q * block[v];
  }
  // This equals 128 squared times the variance of the codes, so it is zero when all codes are
  // equal and there is no step to fit.
  const double determinant = kBlockSize * sum_qq - sum_q * sum_q;
  if (determinant <= 0) return fit;
  const double step = (kBlockSize * sum_qv - sum_q * sum_v) / determinant;
  // Only a positive step keeps codes increasing with value; the negated test also rejects NaN.
  if (!(step > 0)) return fit;
  const double offset = (sum_v - step * sum_q) / kBlockSize;
  const Fit refined = evaluate(block, nearest_scale_code(offset), nearest_scale_code(step), top);
  // The refined fit is kept only if it lowers the error, so refining never makes a fit worse.
  return refined.error < fit.error ? refined : fit;
}

Fit quantize_block(const Block& block, int bits) {
  const uint32_t top = (1u << bits) - 1;
  const auto [low_it, high_it] = std::minmax_element(block.begin(), block.end());
  const double low = *low_it, high = *high_it;
  // Step code 0 decodes to 0, so this baseline puts the whole block at the offset nearest its
  // minimum; a constant block keeps it.
  Fit best = evaluate(block, nearest_scale_code(low), 0, top);
  if (high == low) return best;
  const double unit = (high - low) / kClipUnits;
  // The first candidate, with raise 0 and lower 0, is the full range; the strict comparison keeps
  // the earlier of equal fits.
  for (int raise = 0; raise < kClipSteps; ++raise) {
    for (int lower = 0; lower < kClipSteps; ++lower) {
      Fit fit = fit_range(block, low + raise * unit, high - lower * unit, top);
      fit = refine(block, fit, top);
      if (fit.error < best.error) best = fit;
    }
  }
  return best;
}

void pack_block(const Fit& fit, int bits, uint8_t* bytes) {
  // 128 codes of bits bits fill 16 * bits bytes; they are zeroed first because bits are only ever
  // set.
  std::fill(bytes, bytes + 16 * bits, 0);
  for (int v = 0; v < kBlockSize; ++v) {
    for (int bit = 0; bit < bits; ++bit) {
      if ((fit.codes[v] >> bit) & 1u) {
        // Bit b of code v lands at stream position v * bits + b, least significant first: with 3
        // bits, bit 1 of code 2 is position 7, the top bit of byte 0.
        const int position = v * bits + bit;
        bytes[position / 8] = static_cast<uint8_t>(bytes[position / 8] | 1u << (position % 8));
      }
    }
  }
}

}  // namespace

double scale_code_value(uint16_t code) {
  // Bits 0-9 hold the mantissa, 10-14 the exponent and 15 the sign; 0x6600 has exponent 25 and
  // mantissa 512, so 512 * 2^-10 = 0.5.
  const double magnitude = std::ldexp(static_cast<double>(code & 0x3FF), ((code >> 10) & 31) - 35);
  return (code & 0x8000) != 0 ? -magnitude : magnitude;
}

uint16_t nearest_scale_code(double value) {
  const uint16_t sign = value < 0 ? 0x8000 : 0;
  const double magnitude = std::fabs(value);
  // Exponents run from the finest step, 2^-35, upward, and the first whose rounded mantissa fits
  // in 10 bits wins: 0.5 gives mantissa 1024 at exponent 24, so it stops at exponent 25 with 512.
  for (int exponent = 0; exponent < 32; ++exponent) {
    const double mantissa = std::nearbyint(std::ldexp(magnitude, 35 - exponent));
    if (mantissa <= 1023) {
      return static_cast<uint16_t>(sign | exponent << 10 | static_cast<int>(mantissa));
    }
  }
  // Magnitudes above 1023 * 2^-4 = 63.9375 saturate to the largest code.
  return static_cast<uint16_t>(sign | 31 << 10 | 1023);
}

QuantizedMatrix quantize_matrix(const float* weights, int32_t rows, int32_t columns, int bits) {
  if (bits < 1 || bits > 8 || rows <= 0 || columns <= 0 || rows % kBlockRows != 0 ||
      columns % kBlockColumns != 0) {
    throw Error("cannot quantize a " + std::to_string(rows) + " x " + std::to_string(columns) +
                " matrix at " + std::to_string(bits) + " bits");
  }
  QuantizedMatrix matrix;
  matrix.bits = bits;
  matrix.rows = rows;
  matrix.columns = columns;
  const int32_t groups = rows / kBlockRows;
  const int32_t column_blocks = columns / kBlockColumns;
  // Each block takes 16 * bits bytes and two scale codes, and the blocks of one row group are
  // contiguous.
  matrix.blocks.resize(static_cast<size_t>(groups) * column_blocks * 16 * bits);
  matrix.scales.resize(static_cast<size_t>(groups) * column_blocks * 2);
  Block block{};
  for (int32_t g = 0; g < groups; ++g) {
    for (int32_t c = 0; c < column_blocks; ++c) {
      for (int v = 0; v < kBlockSize; ++v) {
        // Value v of a block lies at row v / 8 and column v % 8 within it, so v = 9 is one row
        // down and one column right.
        const int64_t row = static_cast<int64_t>(g) * kBlockRows + v / kBlockColumns;
        block[v] =
            weights[row * columns + static_cast<int64_t>(c) * kBlockColumns + v % kBlockColumns];
      }
      const Fit fit = quantize_block(block, bits);
      const size_t index = static_cast<size_t>(g) * column_blocks + c;
      pack_block(fit, bits, matrix.blocks.data() + index * 16 * bits);
      matrix.scales[2 * index] = fit.offset_code;
      matrix.scales[2 * index + 1] = fit.step_code;
    }
  }
  return matrix;
}

}  // namespace zk_embed
