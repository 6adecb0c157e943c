// The engine's quantizer, read back through the test suite's own decoding of the block format
// (tests/ops/block_quant_weights.h): exact matrices stay exact, every code is the nearest
// one for its block's offset and step, and the search never does worse than min/max ranges.
#include "embed/quantizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "embed/error.h"
#include "ops/block_quant_weights.h"

namespace {

namespace bq = zk_test::block_quant;

// Per-element weights and codes sit in matrix order; offsets and steps sit in block order g *
// column_blocks + c.
struct Decoded {
  std::vector<double> weights;         // [rows][columns]
  std::vector<double> offsets, steps;  // per block
  std::vector<uint32_t> codes;         // [rows][columns]
};

// Each block covers 16 rows by 8 columns, 128 values, taking 16 * b bytes of codes and two scale
// codes, offset then step. Value v lies at row 16g + v / 8 and column 8c + v % 8: v = 13 is row
// 16g + 1, column 8c + 5. Its weight is step * code + offset.
Decoded decode(const zk_embed::QuantizedMatrix& matrix) {
  const int b = matrix.bits;
  const int32_t column_blocks = matrix.columns / 8;
  Decoded decoded;
  decoded.weights.resize(static_cast<size_t>(matrix.rows) * matrix.columns);
  decoded.codes.resize(decoded.weights.size());
  for (int32_t g = 0; g < matrix.rows / 16; ++g) {
    for (int32_t c = 0; c < column_blocks; ++c) {
      const size_t index = static_cast<size_t>(g) * column_blocks + c;
      const bq::BlockCodes codes = bq::unpack_block(matrix.blocks.data() + index * 16 * b, b);
      const double offset = bq::scale_value(matrix.scales[2 * index]);
      const double step = bq::scale_value(matrix.scales[2 * index + 1]);
      decoded.offsets.push_back(offset);
      decoded.steps.push_back(step);
      for (int v = 0; v < 128; ++v) {
        const size_t at = static_cast<size_t>(16 * g + v / 8) * matrix.columns + 8 * c + v % 8;
        decoded.codes[at] = codes[v];
        decoded.weights[at] = step * codes[v] + offset;
      }
    }
  }
  return decoded;
}

std::vector<float> laplace_matrix(int32_t rows, int32_t columns, uint32_t seed) {
  std::mt19937 engine(seed);
  std::vector<float> values(static_cast<size_t>(rows) * columns);
  // Laplace-distributed, heavy-tailed like trained weights, and deterministic across standard
  // libraries (unlike the std distributions).
  auto uniform = [&] { return (static_cast<double>(engine() >> 8) + 0.5) / (1 << 24); };
  for (float& value : values) value = static_cast<float>(0.02 * std::log(uniform() / uniform()));
  return values;
}

// Squared error of one block under plain min/max ranges with nearest codes.
double min_max_error(const std::vector<float>& w, int32_t columns, int32_t g, int32_t c, int b) {
  double low = INFINITY, high = -INFINITY;
  for (int v = 0; v < 128; ++v) {
    const double x = w[static_cast<size_t>(16 * g + v / 8) * columns + 8 * c + v % 8];
    low = std::min(low, x);
    high = std::max(high, x);
  }
  // The b-bit codes run from 0 to top, so the step spreads the block's range over top intervals:
  // at b = 2, top = 3.
  const double top = (1 << b) - 1;
  const double offset = bq::scale_value(bq::nearest_scale_code(low));
  const double step = bq::scale_value(bq::nearest_scale_code((high - low) / top));
  double error = 0;
  for (int v = 0; v < 128; ++v) {
    const double x = w[static_cast<size_t>(16 * g + v / 8) * columns + 8 * c + v % 8];
    // Codes are clamped because the offset and step are rounded to scale codes and can leave edge
    // values just outside [0, top].
    const double q = std::clamp(std::nearbyint((x - offset) / step), 0.0, top);
    error += (x - (step * q + offset)) * (x - (step * q + offset));
  }
  return error;
}

TEST(Quantizer, ScaleCodesMatchTheFormat) {
  for (double value : {0.0, 1.0, -1.0, 0.0123, -0.000456, 3.0e-11, 63.9, 1.0e6, 2.5e-13}) {
    const uint16_t code = zk_embed::nearest_scale_code(value);
    EXPECT_EQ(code, bq::nearest_scale_code(value)) << value;
    EXPECT_EQ(zk_embed::scale_code_value(code), bq::scale_value(code)) << value;
  }
}

// Every block is built from representable offsets and steps with codes 0 and the top present, so
// the quantizer has to reproduce each float exactly.
TEST(Quantizer, RepresentableMatricesStayExact) {
  for (int b = 1; b <= 8; ++b) {
    const int32_t rows = 32, columns = 24;
    std::vector<float> w(static_cast<size_t>(rows) * columns);
    bq::Random random(static_cast<uint32_t>(b));
    for (int32_t g = 0; g < rows / 16; ++g) {
      for (int32_t c = 0; c < columns / 8; ++c) {
        const double offset = bq::scale_value(bq::make_scale_code(true, 20, 700 + 3 * c + g));
        const double step = bq::scale_value(bq::make_scale_code(false, 16, 600 + 5 * c + g));
        for (int v = 0; v < 128; ++v) {
          // Codes 0 and the top in every block, so that min and max span the whole range.
          const uint32_t q = v == 0 ? 0 : v == 1 ? (1u << b) - 1 : random.below(1u << b);
          w[static_cast<size_t>(16 * g + v / 8) * columns + 8 * c + v % 8] =
              static_cast<float>(step * q + offset);
        }
      }
    }
    const Decoded decoded = decode(zk_embed::quantize_matrix(w.data(), rows, columns, b));
    for (size_t i = 0; i < w.size(); ++i) {
      ASSERT_EQ(decoded.weights[i], static_cast<double>(w[i])) << "bits " << b << " element " << i;
    }
  }
}

TEST(Quantizer, NearestCodesAndNoWorseThanMinMax) {
  const int32_t rows = 48, columns = 64;
  const std::vector<float> w = laplace_matrix(rows, columns, 7);
  for (int b = 1; b <= 8; ++b) {
    const zk_embed::QuantizedMatrix matrix = zk_embed::quantize_matrix(w.data(), rows, columns, b);
    // 48 / 16 = 3 row groups times 64 / 8 = 8 column blocks make 24 blocks; at b = 4 that is 24 *
    // 64 = 1536 bytes of codes and 48 scale codes.
    ASSERT_EQ(matrix.blocks.size(), static_cast<size_t>(rows / 16) * (columns / 8) * 16 * b);
    ASSERT_EQ(matrix.scales.size(), static_cast<size_t>(rows / 16) * (columns / 8) * 2);
    const Decoded decoded = decode(matrix);
    const double top = (1 << b) - 1;
    double searched = 0, min_max = 0;
    for (int32_t g = 0; g < rows / 16; ++g) {
      for (int32_t c = 0; c < columns / 8; ++c) {
        const size_t block = static_cast<size_t>(g) * (columns / 8) + c;
        const double offset = decoded.offsets[block], step = decoded.steps[block];
        ASSERT_GT(step, 0) << "bits " << b << " block " << block;
        double error = 0;
        for (int v = 0; v < 128; ++v) {
          const size_t at = static_cast<size_t>(16 * g + v / 8) * columns + 8 * c + v % 8;
          const double nearest = std::clamp(std::nearbyint((w[at] - offset) / step), 0.0, top);
          // Each stored code must be the nearest one under its block's own offset and step,
          // leaving only those two to the search.
          ASSERT_EQ(decoded.codes[at], nearest) << "bits " << b << " element " << at;
          error += (w[at] - decoded.weights[at]) * (w[at] - decoded.weights[at]);
        }
        const double plain = min_max_error(w, columns, g, c, b);
        // Each block on its own must do at least as well as the min/max baseline, not only the
        // matrix in total.
        EXPECT_LE(error, plain) << "bits " << b << " block " << block;
        searched += error;
        min_max += plain;
      }
    }
    // At 4 bits the search pays off clearly on heavy-tailed weights (measured: 0.86 of the
    // min/max error).
    if (b == 4) EXPECT_LT(searched, 0.9 * min_max) << searched << " vs " << min_max;
  }
}

TEST(Quantizer, RejectsShapesOutsideTheBlockGrid) {
  const std::vector<float> w(16 * 16, 0.5f);
  // Rows not a multiple of 16, columns not a multiple of 8, and widths 0 and 9 outside 1 to 8.
  for (auto [rows, columns, bits] :
       {std::tuple{15, 16, 4}, {16, 12, 4}, {16, 16, 0}, {16, 16, 9}}) {
    EXPECT_THROW(zk_embed::quantize_matrix(w.data(), rows, columns, bits), zk_embed::Error);
  }
  // A constant block is exact with a zero step.
  const Decoded decoded = decode(zk_embed::quantize_matrix(w.data(), 16, 16, 3));
  for (double value : decoded.weights) EXPECT_EQ(value, 0.5);
}

}  // namespace
