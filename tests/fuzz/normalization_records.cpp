// Generators for the layer normalization family, the vector norms and the row quantizers.
// The channel and column norms and both quantizers have fixed arithmetic and get bit-exact
// references (plain host float operations in the kernels' order). The row norms use the
// hardware's approximate reciprocal square root, whose last bits are not the host's: they
// get no value reference here, only the driver's checks of status, log, guards and misuse.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "fuzz_registry.h"

namespace {

using zk_fuzz::Call;
using zk_fuzz::Operand;
using zk_fuzz::Shape;
using zk_fuzz::ShapeKind;

// The row kernels run 512 threads per row, whatever its length: fewer elements keep them
// affordable in the emulator.
constexpr int64_t kRowBudget = 1 << 13;
// Element budget for the channel norm, the column norm and both quantizers, 128 times the row
// budget.
constexpr int64_t kBudget = 1 << 20;

// The maximum and minimum the kernels fold with: a NaN operand, quiet or signalling, is
// ignored (the host's fmax gives NaN for a signalling one).
float max_ignoring_nan(float a, float b) {
  // A NaN on either side yields the other operand: max_ignoring_nan(NaN, 3) is 3, and with two
  // NaNs the second, NaN, comes back.
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  // On equal operands, such as +0.0 and -0.0, the comparison is false and b is returned, so the
  // result's sign follows the argument order.
  return a > b ? a : b;
}
float min_ignoring_nan(float a, float b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return a < b ? a : b;
}

// With epsilon 0, a column whose elements are all equal gives acc 0 in column_statistics and rstd
// = 1 / sqrt(0), which is infinity.
float epsilon(Call& call) { return call.rng().pick<float>({1e-5f, 1e-6f, 0.0f, 1.0f, 1e-12f}); }

// ---------------------------------------------------------------------------------------------
// Row layer norms and the root-mean-square norm: (num_rows, dim).

ZK_FUZZ_OPERATOR(vorel224) {
  // Two extents, s[0] rows of s[1] elements, kept within the row budget.
  const Shape s = call.shape(2, kRowBudget);
  const auto dim = static_cast<int32_t>(s.count(1));
  const Operand in = call.input(call.floats(s.elements()));
  // Weight and bias hold one value per column and are shared by every row.
  const Operand weight = call.input(call.floats(dim));
  const Operand bias = call.input(call.floats(dim));
  const Operand out = call.output(s.elements() * sizeof(float), sizeof(float));
  auto& args = call.record<zk_ocu_op_layer_norm_args_t>();
  args = {out.buffer, in.buffer,  weight.buffer, bias.buffer,   epsilon(call), s[0],
          s[1],       out.offset, in.offset,     weight.offset, bias.offset};
  call.describe(zk_fuzz::fields({{"num_rows", s[0]},
                                 {"dim", s[1]},
                                 {"output_offset", out.offset},
                                 {"input_offset", in.offset},
                                 {"weight_offset", weight.offset},
                                 {"bias_offset", bias.offset}}));
  call.shape_label(zk_fuzz::fields({{"num_rows", s[0]}, {"dim", s[1]}}));
  call.run([&call, &args] { return vorel224(call.device(), nullptr, &args); });
}

ZK_FUZZ_OPERATOR(vorel261) {
  const Shape s = call.shape(2, kRowBudget);
  const Operand in = call.input(call.floats(s.elements()));
  const Operand out = call.output(s.elements() * sizeof(float), sizeof(float));
  auto& args = call.record<zk_ocu_op_layer_norm_non_affine_args_t>();
  // The non-affine record has no weight or bias, only input, output and epsilon.
  args = {out.buffer, in.buffer, epsilon(call), s[0], s[1], out.offset, in.offset};
  call.describe(zk_fuzz::fields({{"num_rows", s[0]},
                                 {"dim", s[1]},
                                 {"output_offset", out.offset},
                                 {"input_offset", in.offset}}));
  call.shape_label(zk_fuzz::fields({{"num_rows", s[0]}, {"dim", s[1]}}));
  call.run([&call, &args] { return vorel261(call.device(), nullptr, &args); });
}

ZK_FUZZ_OPERATOR(vorel251) {
  const Shape s = call.shape(2, kRowBudget);
  const Operand in = call.input(call.floats(s.elements()));
  // A weight per column and no bias.
  const Operand weight = call.input(call.floats(s.count(1)));
  const Operand out = call.output(s.elements() * sizeof(float), sizeof(float));
  auto& args = call.record<zk_ocu_op_norm_args_t>();
  args = {out.buffer, in.buffer,  weight.buffer, epsilon(call), s[0],
          s[1],       out.offset, in.offset,     weight.offset};
  call.describe(zk_fuzz::fields({{"num_rows", s[0]},
                                 {"dim", s[1]},
                                 {"output_offset", out.offset},
                                 {"input_offset", in.offset},
                                 {"weight_offset", weight.offset}}));
  call.shape_label(zk_fuzz::fields({{"num_rows", s[0]}, {"dim", s[1]}}));
  call.run([&call, &args] { return vorel251(call.device(), nullptr, &args); });
}

// ---------------------------------------------------------------------------------------------
// Channel-axis norms: statistics over the channels of one column, in three passes.

struct ColumnStatistics {
  float mean;
  // Reciprocal of sqrt(variance + epsilon).
  float rstd;
};

// `x(c)` is the column's element of channel c.
template <typename Element>
ColumnStatistics column_statistics(int32_t channels, float epsilon, Element x) {
  // With no channels both loops are skipped and mean is 0 / 0, but the callers then have no
  // elements that use it.
  const float n = static_cast<float>(channels);
  float sum = 0.0f;
  // Plain float additions in channel order, one rounding per step, so a different order could
  // change the last bits.
  for (int32_t c = 0; c < channels; ++c) sum += x(c);
  const float mean = sum / n;
  float acc = 0.0f;
  // Each squared deviation is fused into the sum with one rounding; the variance divides by n, not
  // n - 1. Example: x = 1, 3 gives mean 2, acc 2, variance 1 and, with epsilon 0, rstd 1.
  for (int32_t c = 0; c < channels; ++c) acc = std::fma(x(c) - mean, x(c) - mean, acc);
  return {mean, 1.0f / std::sqrt(acc / n + epsilon)};
}

// (batch_size, channels, length); no offsets.
ZK_FUZZ_OPERATOR(vorel40) {
  // Three extents: batch, channels (the normalized axis, at stride length) and length.
  const Shape s = call.shape(3, kBudget);
  const auto channels = static_cast<int32_t>(s.count(1));
  const std::vector<float> x = call.floats(s.elements());
  const std::vector<float> weight = call.floats(channels);
  const std::vector<float> bias = call.floats(channels);
  const Operand in = call.input(x, sizeof(float), true);
  const Operand w = call.input(weight, sizeof(float), true);
  const Operand b = call.input(bias, sizeof(float), true);
  const Operand out = call.output(s.elements() * sizeof(float), sizeof(float), true);
  const float eps = epsilon(call);
  auto& args = call.record<zk_ocu_op_layer_norm_batch_args_t>();
  args = {out.buffer, in.buffer, w.buffer, b.buffer, eps, s[0], s[1], s[2]};
  call.describe(zk_fuzz::fields({{"batch_size", s[0]}, {"channels", s[1]}, {"length", s[2]}}));
  call.shape_label(zk_fuzz::fields({{"batch_size", s[0]}, {"channels", s[1]}, {"length", s[2]}}));
  call.run([&call, &args] { return vorel40(call.device(), nullptr, &args); });
  // The lambda copies x, weight, bias and the shape, so the check does not depend on the
  // generator's locals.
  call.check([out, x, weight, bias, s, eps](Call& c) {
    const int32_t length = s[2];
    std::vector<float> expected = c.values<float>(out);  // rows of no channels stay unwritten
    for (int64_t batch = 0; batch < s[0]; ++batch) {
      for (int32_t p = 0; p < length; ++p) {
        // Index of channel 0 at position p of a batch entry; at(ch) steps by length. Example: 3
        // channels, length 4, batch 1, p 2 gives first 14 and at(1) 18.
        const size_t first = static_cast<size_t>(batch) * s[1] * length + p;
        auto at = [&](int32_t ch) { return first + static_cast<size_t>(ch) * length; };
        const ColumnStatistics st =
            column_statistics(s[1], eps, [&](int32_t ch) { return x[at(ch)]; });
        for (int32_t ch = 0; ch < s[1]; ++ch) {
          // The product rstd * (x - mean) is rounded first, then the weight multiply and bias add
          // are fused in one rounding.
          expected[at(ch)] = std::fma(weight[ch], st.rstd * (x[at(ch)] - st.mean), bias[ch]);
        }
      }
    }
    c.expect_values("channel layer norm", expected, c.values<float>(out));
  });
}

// q10 as the column norm and the int16 quantizer store it: truncated, saturated, NaN to 0.
int16_t to_q10(float x) {
  // Scaling by 1024 leaves 10 fraction bits: 0.5 becomes 512, and -1.0005 becomes about -1024.5,
  // which truncates to -1024.
  const float v = x * 1024.0f;
  // Saturating before the cast keeps every converted value inside int16: 40.0 gives 40960 and
  // stores 32767.
  if (v >= 32767.0f) return 32767;
  if (v <= -32768.0f) return -32768;
  // NaN fails both comparisons and lands here; infinities were caught by the saturation tests.
  return std::isnan(v) ? 0 : static_cast<int16_t>(std::trunc(v));
}

// (channels, length); no offsets.
ZK_FUZZ_OPERATOR(vorel239) {
  // The statistics run down the s[0] channels of each of the s[1] columns.
  const Shape s = call.shape(2, kBudget);
  const std::vector<float> x = call.floats(s.elements());
  const Operand in = call.input(x, sizeof(float), true);
  const Operand out = call.output(s.elements() * sizeof(int16_t), sizeof(int16_t), true);
  const float eps = epsilon(call);
  auto& args = call.record<zk_ocu_op_norm_non_affine_args_t>();
  args = {out.buffer, in.buffer, eps, s[0], s[1]};
  call.describe(zk_fuzz::fields({{"channels", s[0]}, {"length", s[1]}}));
  call.shape_label(zk_fuzz::fields({{"channels", s[0]}, {"length", s[1]}}));
  call.run([&call, &args] { return vorel239(call.device(), nullptr, &args); });
  call.check([out, x, s, eps](Call& c) {
    const int32_t length = s[1];
    std::vector<int16_t> expected(x.size());
    for (int32_t col = 0; col < length; ++col) {
      // Element of channel k in column col, rows being length apart.
      auto at = [&](int32_t k) { return static_cast<size_t>(k) * length + col; };
      const ColumnStatistics st = column_statistics(s[0], eps, [&](int32_t k) { return x[at(k)]; });
      // There is no weight or bias, so normalized values of magnitude about 32 or more saturate.
      for (int32_t k = 0; k < s[0]; ++k) expected[at(k)] = to_q10(st.rstd * (x[at(k)] - st.mean));
    }
    c.expect_values("column norm", expected, c.values<int16_t>(out));
  });
}

// ---------------------------------------------------------------------------------------------
// Quantizers.

// (num_rows, dim).
ZK_FUZZ_OPERATOR(vorel294) {
  const Shape s = call.shape(2, kBudget);
  const std::vector<float> x = call.floats(s.elements());
  const Operand in = call.input(x);
  const Operand out = call.output(s.elements() * sizeof(int16_t), sizeof(int16_t));
  // One float scale per row.
  const Operand scales = call.output(s.count(0) * sizeof(float), sizeof(float));
  auto& args = call.record<zk_ocu_op_quantize_args_t>();
  args = {out.buffer, scales.buffer, in.buffer, s[0], s[1], out.offset, scales.offset, in.offset};
  call.describe(zk_fuzz::fields({{"num_rows", s[0]},
                                 {"dim", s[1]},
                                 {"output_offset", out.offset},
                                 {"scales_offset", scales.offset},
                                 {"input_offset", in.offset}}));
  call.shape_label(zk_fuzz::fields({{"num_rows", s[0]}, {"dim", s[1]}}));
  call.run([&call, &args] { return vorel294(call.device(), nullptr, &args); });
  call.check([out, scales, x, s](Call& c) {
    std::vector<int16_t> codes(x.size());
    std::vector<float> row_scales(static_cast<size_t>(s[0]));
    for (int32_t r = 0; r < s[0]; ++r) {
      const float* row = x.data() + static_cast<size_t>(r) * s[1];
      // Starting at -inf, a row with no elements or only NaNs leaves m at -inf, so factor is -0
      // and every code becomes to_q10 of NaN or of zero, that is 0.
      float m = -INFINITY;
      for (int32_t j = 0; j < s[1]; ++j) m = max_ignoring_nan(m, std::fabs(row[j]));
      // The row's largest magnitude maps to 31: with m = 2, factor is 15.5 and an element 2 stores
      // 31 * 1024 = 31744. An all-zero row gives an infinite factor and codes of to_q10(NaN),
      // which are 0.
      const float factor = 31.0f / m;
      for (int32_t j = 0; j < s[1]; ++j) {
        codes[static_cast<size_t>(r) * s[1] + j] = to_q10(factor * row[j]);
      }
      // Example: factor 15.5 gives 1 / 2031616; an infinite factor gives a scale of 0.
      row_scales[r] = 1.0f / (factor * 131072.0f);
    }
    c.expect_values("int16 codes", codes, c.values<int16_t>(out));
    c.expect_values("scales", row_scales, c.values<float>(scales));
  });
}

// (batch_size, num_rows, dim) of new rows, stored at `position` of a store of `capacity` rows
// per batch entry. Now and then the position or the row length is one the operator refuses.
ZK_FUZZ_OPERATOR(vorel339) {
  const Shape s = call.shape(3, kBudget);
  // Shapes of any other kind must be refused.
  const bool runnable = s.kind == ShapeKind::kRunnable;
  const int64_t spare = call.extent(8);
  // Capacity is the new rows plus spare ones, clamped so that a large num_rows plus spare stays an
  // int32.
  const int32_t capacity =
      static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(s[1]) + spare, INT32_MAX));
  // Drawn in [0, spare], so position + num_rows never exceeds capacity; no draw is made when spare
  // is 0.
  int32_t position = static_cast<int32_t>(spare == 0 ? 0 : call.rng().below(spare + 1));
  // Rows of length 0 are refused as well.
  bool refused = !runnable || s[2] == 0;
  // One draw in 16 makes the position negative (-1 to -4), another puts it one past the last that
  // fits.
  const uint64_t misplace = call.rng().below(16);
  if (misplace == 0) {
    position = -1 - static_cast<int32_t>(call.rng().below(4));
    refused = true;
  } else if (misplace == 1) {
    position = static_cast<int32_t>(spare) + 1;
    refused = true;
  }
  // Non-runnable shapes get an empty store.
  const size_t store_rows = runnable ? static_cast<size_t>(s[0]) * capacity : 0;
  const size_t row_length = runnable ? static_cast<size_t>(s[2]) : 0;
  const std::vector<float> x = call.floats(s.elements());
  const std::vector<uint8_t> initial_codes = call.bytes(store_rows * row_length);
  // Two floats per store row: the step, then the minimum.
  const std::vector<float> initial_params = call.floats(store_rows * 2);
  const Operand in = call.input(x);
  // The store starts with drawn bytes, so rows outside the written range must keep them unchanged.
  const Operand out = call.inout(initial_codes, 1, true);
  const Operand params = call.inout(initial_params, sizeof(float), true);
  auto& args = call.record<zk_ocu_op_quantize_u8_args_t>();
  // Only the input carries an offset.
  args = {out.buffer, params.buffer, in.buffer, capacity, position, s[0], s[1], s[2], in.offset};
  call.describe(zk_fuzz::fields({{"batch_size", s[0]},
                                 {"capacity", capacity},
                                 {"position", position},
                                 {"num_rows", s[1]},
                                 {"dim", s[2]},
                                 {"input_offset", in.offset}}));
  call.shape_label(zk_fuzz::fields({{"batch_size", s[0]}, {"num_rows", s[1]}, {"dim", s[2]}}));
  call.run([&call, &args] { return vorel339(call.device(), nullptr, &args); });
  if (refused) call.expect_rejection();
  call.check([out, params, x, s, capacity, position, initial_codes, initial_params](Call& c) {
    // Expected values start from the initial store, and only rows position to position + num_rows
    // - 1 of each batch entry are overwritten.
    std::vector<uint8_t> codes = initial_codes;
    std::vector<float> step_minimum = initial_params;
    const int32_t dim = s[2];
    for (int64_t b = 0; b < s[0]; ++b) {
      for (int32_t y = 0; y < s[1]; ++y) {
        const float* row = x.data() + (static_cast<size_t>(b) * s[1] + y) * dim;
        // Example: capacity 10, position 3, b 1, y 2 gives store row 15.
        const size_t store_row = static_cast<size_t>(b) * capacity + position + y;
        // Starting from row[0] is harmless when it is NaN: the first non-NaN element then replaces
        // it.
        float maximum = row[0];
        float minimum = row[0];
        for (int32_t j = 0; j < dim; ++j) {
          maximum = max_ignoring_nan(maximum, row[j]);
          minimum = min_ignoring_nan(minimum, row[j]);
        }
        // The step maps [minimum, maximum] onto 0..255: minimum 0 and maximum 25.5 give step 0.1,
        // and an element 10 gives code 100.
        const float step = (maximum - minimum) / 255.0f;
        for (int32_t j = 0; j < dim; ++j) {
          const float v = (row[j] - minimum) / step;
          // A constant row has step 0 and v = 0 / 0, as does an all-NaN row; both store 0.
          codes[store_row * dim + j] =
              std::isnan(v) ? 0 : static_cast<uint8_t>(static_cast<int32_t>(std::round(v)));
        }
        step_minimum[2 * store_row] = step;
        step_minimum[2 * store_row + 1] = minimum;
      }
    }
    c.expect_values("uint8 codes", codes, c.values<uint8_t>(out));
    // Which zero the maximum or minimum of +0.0 and -0.0 is depends on the order of the
    // comparisons, so the sign of a zero parameter is not compared.
    std::vector<float> got = c.values<float>(params);
    for (size_t i = 0; i < got.size(); ++i) {
      // Since -0.0 == 0.0 is true, either sign of a zero is accepted by giving it the expected
      // value's bits.
      if (got[i] == 0.0f && step_minimum[i] == 0.0f) got[i] = step_minimum[i];
    }
    c.expect_values("step and minimum", step_minimum, got);
  });
}

}  // namespace
