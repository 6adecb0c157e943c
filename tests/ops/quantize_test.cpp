// Row quantization: int16 codes with a scale per row, and uint8 codes with a (step,
// minimum) pair per row in a per-sequence store. The arithmetic is fixed, so codes and
// parameters are compared bit for bit with references written here: the int16 one repeats
// the defined float operations, the uint8 one rounds halves away from zero with std::round.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using zk_test::error_log;
using zk_test::float_bits;
using zk_test::kInf;
using zk_test::kNaN;
using zk_test::log_line;
using zk_test::uniform_floats;

constexpr int32_t kOutputOffset = 6;
constexpr int32_t kScalesOffset = 12;
constexpr int32_t kInputOffset = 20;

// A float maximum and minimum that skip NaNs, quiet or signalling (the host's std::fmax
// returns NaN for a signalling one).
float max_skipping_nan(float a, float b) { return std::isnan(a) || b > a ? b : a; }
float min_skipping_nan(float a, float b) { return std::isnan(a) || b < a ? b : a; }

// A signalling NaN (quiet bit clear) with a payload.
const float kSignallingNaN = zk_test::bits_float(0x7F800123u);

struct Int16Rows {
  std::vector<int16_t> codes;
  std::vector<float> scales;
};

// m the NaN-ignoring largest magnitude from -inf, s = 31 / m, codes (s x) 1024 truncated
// and saturated (NaN to 0), scale 1 / (s 131072).
Int16Rows quantize_i16_reference(const std::vector<float>& x, int32_t rows, int32_t dim) {
  Int16Rows out;
  for (int32_t r = 0; r < rows; ++r) {
    const float* row = x.data() + static_cast<size_t>(r) * dim;
    float m = -kInf;
    for (int32_t j = 0; j < dim; ++j) m = max_skipping_nan(m, std::fabs(row[j]));
    const float s = 31.0f / m;
    for (int32_t j = 0; j < dim; ++j) {
      const float v = (s * row[j]) * 1024.0f;
      int16_t code = 0;
      if (v >= 32767.0f) {
        code = 32767;
      } else if (v <= -32768.0f) {
        code = -32768;
      } else if (!std::isnan(v)) {
        code = static_cast<int16_t>(std::trunc(v));
      }
      out.codes.push_back(code);
    }
    out.scales.push_back(1.0f / (s * 131072.0f));
  }
  return out;
}

class QuantizeTest : public zk_test::DeviceTest {};

TEST_F(QuantizeTest, Int16Rows) {
  struct Case {
    const char* name;
    int32_t rows;
    int32_t dim;
    std::vector<float> x;  // random when empty
    std::vector<int16_t> codes;
    std::vector<float> scales;  // checked when given
  };
  // With a largest magnitude of 31, s = 1 and 12.7 / 1024 scales to 12.7.
  const float scaled_12_7 = 12.7f / 1024.0f;
  const Case cases[] = {
      {"largest magnitude 2",
       1,
       4,
       {2.0f, -1.0f, 0.5f, -2.0f},
       {31744, -15872, 7936, -31744},
       {1.0f / (15.5f * 131072.0f)}},
      {"truncation", 1, 3, {31.0f, scaled_12_7, -scaled_12_7}, {31744, 12, -12}, {}},
      {"zeros", 1, 5, std::vector<float>(5, 0.0f), std::vector<int16_t>(5, 0), {0.0f}},
      {"infinity", 1, 3, {kInf, 1.0f, -kInf}, {0, 0, 0}, {kInf}},
      {"NaN ignored by the maximum", 1, 3, {kNaN, 1.0f, -2.0f}, {0, 15872, -31744}, {}},
      {"signalling NaN ignored by the maximum",
       1,
       4,
       {1.0f, kSignallingNaN, -2.0f, kSignallingNaN},
       {15872, 0, -31744, 0},
       {1.0f / (15.5f * 131072.0f)}},
      {"no columns", 2, 0, {}, {}, {-kInf, -kInf}},
      {"random, partial warps", 3, 45, {}, {}, {}},
      {"random, four passes and more", 2, 300, {}, {}, {}},
  };
  uint32_t seed = 294;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t count = static_cast<size_t>(c.rows) * c.dim;
    const std::vector<float> x =
        c.x.empty() && count != 0 ? uniform_floats(count, -8.0f, 8.0f, ++seed) : c.x;
    zk_ocu_buffer* out = output(count * sizeof(int16_t), kOutputOffset);
    zk_ocu_buffer* scales = output(c.rows * sizeof(float), kScalesOffset);
    zk_ocu_op_quantize_args_t args{out,           scales,      operand(x, kInputOffset),
                                   c.rows,        c.dim,       kOutputOffset,
                                   kScalesOffset, kInputOffset};
    ASSERT_EQ(vorel294(device_, nullptr, &args), ZK_STATUS_OK);
    EXPECT_TRUE(error_log().empty());
    const std::vector<int16_t> got_codes = result<int16_t>(out, kOutputOffset, count);
    const std::vector<float> got_scales = result<float>(scales, kScalesOffset, c.rows);
    const Int16Rows expected = quantize_i16_reference(x, c.rows, c.dim);
    EXPECT_EQ(got_codes, expected.codes);
    if (!c.codes.empty()) EXPECT_EQ(got_codes, c.codes);
    for (int32_t r = 0; r < c.rows; ++r) {
      EXPECT_EQ(float_bits(got_scales[r]), float_bits(expected.scales[r])) << "row " << r;
      if (!c.scales.empty()) EXPECT_EQ(float_bits(got_scales[r]), float_bits(c.scales[r]));
    }
  }
}

// Codes of one row: the minimum and maximum from the first element, step (max - min) / 255,
// each code the nearest integer to (x - min) / step with halves away from zero (NaN to 0),
// low 8 bits kept.
void quantize_u8_row_reference(const float* x, int32_t dim, uint8_t* codes, float* step_minimum) {
  float maximum = x[0];
  float minimum = x[0];
  for (int32_t j = 0; j < dim; ++j) {
    maximum = max_skipping_nan(maximum, x[j]);
    minimum = min_skipping_nan(minimum, x[j]);
  }
  const float step = (maximum - minimum) / 255.0f;
  for (int32_t j = 0; j < dim; ++j) {
    const float v = (x[j] - minimum) / step;
    codes[j] = std::isnan(v) ? 0 : static_cast<uint8_t>(static_cast<int32_t>(std::round(v)));
  }
  step_minimum[0] = step;
  step_minimum[1] = minimum;
}

// Every row of the store outside [position, position + num_rows) of each batch entry keeps
// its sentinel; the rows inside match the reference.
TEST_F(QuantizeTest, Uint8Store) {
  struct Case {
    const char* name;
    int32_t batch;
    int32_t capacity;
    int32_t position;
    int32_t num_rows;
    int32_t dim;
    std::vector<float> x;  // random when empty
    std::vector<uint8_t> codes;
    std::vector<float> params;
  };
  // Minimum 0 and maximum 255 make the step 1: halves go away from zero, and the float just
  // below a half stays below it.
  const float below_half = std::nextafter(0.5f, 0.0f);
  const Case cases[] = {
      {"step 1",
       1,
       1,
       0,
       1,
       7,
       {0.0f, 255.0f, 2.5f, 0.5f, below_half, 254.5f, 1.5f},
       {0, 255, 3, 1, 0, 255, 2},
       {1.0f, 0.0f}},
      {"constant row",
       1,
       1,
       0,
       1,
       4,
       std::vector<float>(4, -3.25f),
       std::vector<uint8_t>(4, 0),
       {0.0f, -3.25f}},
      {"NaN first", 1, 1, 0, 1, 3, {kNaN, 1.0f, 256.0f}, {0, 0, 255}, {1.0f, 1.0f}},
      {"signalling NaNs",
       1,
       1,
       0,
       1,
       4,
       {kSignallingNaN, 1.0f, kSignallingNaN, 256.0f},
       {0, 0, 0, 255},
       {1.0f, 1.0f}},
      {"position inside the store", 2, 6, 2, 3, 45, {}, {}, {}},
      {"whole store", 3, 2, 0, 2, 100, {}, {}, {}},
      {"last rows", 1, 5, 4, 1, 33, {}, {}, {}},
  };
  uint32_t seed = 339;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t in_count = static_cast<size_t>(c.batch) * c.num_rows * c.dim;
    const size_t store_rows = static_cast<size_t>(c.batch) * c.capacity;
    const std::vector<float> x = c.x.empty() ? uniform_floats(in_count, -3.0f, 5.0f, ++seed) : c.x;
    zk_ocu_buffer* out = output(store_rows * c.dim);
    zk_ocu_buffer* params = output(store_rows * 2 * sizeof(float));
    zk_ocu_op_quantize_u8_args_t args{out,        params,     operand(x, kInputOffset),
                                      c.capacity, c.position, c.batch,
                                      c.num_rows, c.dim,      kInputOffset};
    ASSERT_EQ(vorel339(device_, nullptr, &args), ZK_STATUS_OK);
    EXPECT_TRUE(error_log().empty());
    const std::vector<uint8_t> got_codes = result<uint8_t>(out, 0, store_rows * c.dim);
    const std::vector<float> got_params = result<float>(params, 0, store_rows * 2);
    const float sentinel = zk_test::sentinel_float();
    for (int32_t b = 0; b < c.batch; ++b) {
      for (int32_t row = 0; row < c.capacity; ++row) {
        SCOPED_TRACE(testing::Message() << "batch " << b << ", store row " << row);
        const size_t store_row = static_cast<size_t>(b) * c.capacity + row;
        std::vector<uint8_t> codes(c.dim, zk_test::kSentinelByte);
        float step_minimum[2] = {sentinel, sentinel};
        const int32_t y = row - c.position;
        if (0 <= y && y < c.num_rows) {
          const float* in_row = x.data() + (static_cast<size_t>(b) * c.num_rows + y) * c.dim;
          quantize_u8_row_reference(in_row, c.dim, codes.data(), step_minimum);
        }
        const auto first = got_codes.begin() + static_cast<std::ptrdiff_t>(store_row * c.dim);
        EXPECT_EQ(std::vector<uint8_t>(first, first + c.dim), codes);
        EXPECT_EQ(float_bits(got_params[2 * store_row]), float_bits(step_minimum[0]));
        EXPECT_EQ(float_bits(got_params[2 * store_row + 1]), float_bits(step_minimum[1]));
      }
    }
    if (!c.codes.empty()) EXPECT_EQ(got_codes, c.codes);
    if (!c.params.empty()) {
      EXPECT_EQ(float_bits(got_params[0]), float_bits(c.params[0]));
      EXPECT_EQ(float_bits(got_params[1]), float_bits(c.params[1]));
    }
  }
}

// Shapes the quantizers cannot run return 3 before any launch, without a record: negative
// extents, rows outside their batch entry's store, empty uint8 rows, counts beyond 32-bit
// indices. Empty grids, more than 65535 uint8 rows and failed launches return 7 with 0x33C.
TEST_F(QuantizeTest, ShapesAndFailures) {
  struct Case {
    const char* name;
    int32_t extents[5];  // int16: rows, dim; uint8: batch, capacity, position, num_rows, dim
    const char* fault;
    zk_status_t status;
  };
  constexpr zk_status_t kOk = ZK_STATUS_OK;
  constexpr zk_status_t kBad = ZK_STATUS_BAD_ARGUMENT;
  constexpr zk_status_t kFailed = ZK_STATUS_DEVICE_FAILURE;
  const Case int16_cases[] = {
      {"valid", {2, 4}, nullptr, kOk},
      {"negative rows", {-1, 4}, nullptr, kBad},
      {"negative dim", {2, -4}, nullptr, kBad},
      {"beyond 32-bit indices", {65536, 32768}, nullptr, kBad},
      {"no rows", {0, 4}, nullptr, kFailed},
      {"failed launch", {2, 4}, "cudaLaunchKernel", kFailed},
  };
  const Case uint8_cases[] = {
      {"valid", {2, 2, 1, 1, 4}, nullptr, kOk},
      {"negative position", {2, 2, -1, 1, 4}, nullptr, kBad},
      {"rows past the capacity", {2, 2, 1, 2, 4}, nullptr, kBad},
      {"position past the capacity", {2, 2, 3, 0, 4}, nullptr, kBad},
      {"empty rows", {2, 2, 0, 1, 0}, nullptr, kBad},
      {"negative batch", {-1, 2, 0, 1, 4}, nullptr, kBad},
      {"negative capacity", {2, -2, 0, 1, 4}, nullptr, kBad},
      {"negative rows", {2, 2, 0, -1, 4}, nullptr, kBad},
      {"negative dim", {2, 2, 0, 1, -4}, nullptr, kBad},
      {"store beyond 32-bit indices", {65536, 65536, 0, 1, 1}, nullptr, kBad},
      {"no batch", {0, 2, 0, 1, 4}, nullptr, kFailed},
      {"no rows", {2, 2, 0, 0, 4}, nullptr, kFailed},
      {"more rows than the grid allows", {1, 65536, 0, 65536, 1}, nullptr, kFailed},
      {"failed launch", {2, 2, 1, 1, 4}, "cudaLaunchKernel", kFailed},
  };
  constexpr size_t kOutputBytes = 64;
  zk_ocu_buffer* in = operand(std::vector<float>(16, 1.0f));
  const std::vector<std::string> kernel_failed{log_line(0x33C, zk_test::kKernelFailed)};
  auto check = [&](const Case& c, auto run) {
    SCOPED_TRACE(c.name);
    if (c.fault != nullptr && !zk_test::on_emulator()) return;
    zk_ocu_error_log_clear();
    zk_ocu_buffer* out = output(kOutputBytes);
    zk_ocu_buffer* side = output(kOutputBytes);
    const int64_t launches = zk_emu_call_count("cudaLaunchKernel");
    if (c.fault != nullptr) zk_emu_inject_fault(c.fault, 0, 1, zk_test::kErrorInvalidValue);
    EXPECT_EQ(run(c.extents, out, side), c.status);
    if (c.status == kBad) EXPECT_EQ(zk_emu_call_count("cudaLaunchKernel"), launches) << "launched";
    EXPECT_EQ(error_log(), c.status == kFailed ? kernel_failed : std::vector<std::string>{});
    if (c.status == kOk) {
      EXPECT_NE(result<uint8_t>(side, 0, kOutputBytes), std::vector<uint8_t>(kOutputBytes, 0xCD));
      return;
    }
    expect_untouched(out, 0, kOutputBytes);
    expect_untouched(side, 0, kOutputBytes);
    if (c.fault == nullptr) return;
    zk_ocu_error_log_clear();
    EXPECT_EQ(run(c.extents, out, side), ZK_STATUS_OK) << "the failure was consumed";
    EXPECT_TRUE(error_log().empty());
  };
  for (const Case& c : int16_cases) {
    check(c, [&](const int32_t* e, zk_ocu_buffer* out, zk_ocu_buffer* scales) {
      zk_ocu_op_quantize_args_t args{out, scales, in, e[0], e[1], 0, 0, 0};
      return vorel294(device_, nullptr, &args);
    });
  }
  for (const Case& c : uint8_cases) {
    check(c, [&](const int32_t* e, zk_ocu_buffer* out, zk_ocu_buffer* params) {
      zk_ocu_op_quantize_u8_args_t args{out, params, in, e[1], e[2], e[0], e[3], e[4], 0};
      return vorel339(device_, nullptr, &args);
    });
  }
}

}  // namespace
