// Int8 linear layers on int16 activations, written (vorel142) or added to the output
// (vorel344): exact sums modulo 2^32, the bias scaled by 1024, a rounding shift by 7 and
// int16 saturation, compared with an independent 64-bit reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "test_support.h"

namespace {

using zk_test::error_log;

using LinearOp = zk_status_t (*)(zk_ocu_device*, zk_ocu_operator*, zk_ocu_op_linear_int8_args_t*);

// Byte offsets of the output and input inside their buffers. They are passed in every record and
// used when the results are read back. The "misaligned input" case below overrides the input
// offset with 2.
constexpr int32_t kOutputOffset = 6;
constexpr int32_t kInputOffset = 8;

// Input is rows x depth, weight is cols x depth (one contiguous row of weights per output column),
// output is rows x cols.
struct Shape {
  int32_t rows;
  int32_t cols;
  int32_t depth;
};

// R = floor((S + 1024 bias + 64) / 128) with S and the sum wrapped to 32 bits.
int32_t rescaled(int64_t exact_sum, int8_t bias) {
  // The exact 64-bit sum is reduced modulo 2^32 to a signed value. For example, 600 products of
  // -32768 and -128 give 2516582400, which wraps to -1778384896.
  const int64_t wrapped = static_cast<int32_t>(static_cast<uint32_t>(exact_sum));
  // 1024 times the bias is added, and the total wraps to 32 bits again.
  const int32_t biased = static_cast<int32_t>(static_cast<uint32_t>(wrapped + 1024 * bias));
  // The rounding constant 64 is added under the same 32-bit wrap before the shift by 7 is
  // emulated.
  const int64_t rounded =
      static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(int64_t{biased} + 64)));
  // Integer division truncates toward zero, so negatives use -((-r + 127) / 128) to get the floor.
  // For example, S = -192 gives r = -128, so the result is -1: the -1.5 case rounds toward +inf. S
  // = -65 gives r = -1, so the result is also -1.
  return static_cast<int32_t>(rounded >= 0 ? rounded / 128 : -((-rounded + 127) / 128));
}

// Clamps into [-32768, 32767]. Callers pass 64-bit values, so the clamp sees sums that int16
// arithmetic would have overflowed.
int16_t saturated(int64_t value) {
  return static_cast<int16_t>(std::min<int64_t>(32767, std::max<int64_t>(-32768, value)));
}

// When `old` is non-null (the vorel344 form), each rescaled value is added to the old element
// before saturation. Otherwise the rescaled value is saturated alone.
std::vector<int16_t> linear_reference(const Shape& s, const std::vector<int16_t>& input,
                                      const std::vector<int8_t>& weight,
                                      const std::vector<int8_t>& bias,
                                      const std::vector<int16_t>* old) {
  std::vector<int16_t> out(static_cast<size_t>(s.rows) * s.cols);
  for (int32_t m = 0; m < s.rows; ++m) {
    for (int32_t n = 0; n < s.cols; ++n) {
      int64_t sum = 0;
      for (int32_t k = 0; k < s.depth; ++k) {
        // Each product and the running sum stay in 64 bits. All wrapping is applied once, in
        // rescaled().
        sum += int64_t{input[static_cast<size_t>(m) * s.depth + k]} *
               weight[static_cast<size_t>(n) * s.depth + k];
      }
      const size_t i = static_cast<size_t>(m) * s.cols + n;
      const int64_t r = rescaled(sum, bias[n]);
      // int16 plus int64 is computed in 64 bits. So old 32767 plus 1 saturates to 32767 and does
      // not overflow.
      out[i] = saturated(old != nullptr ? (*old)[i] + r : r);
    }
  }
  return out;
}

// Draws uniformly from the inclusive range [lo, hi] and casts each value to T. The same seed
// always yields the same values.
template <typename T>
std::vector<T> uniform(size_t count, int32_t lo, int32_t hi, uint32_t seed) {
  std::mt19937 generator(seed);
  std::uniform_int_distribution<int32_t> value(lo, hi);
  std::vector<T> values(count);
  for (T& v : values) v = static_cast<T>(value(generator));
  return values;
}

class LinearInt8Test : public zk_test::DeviceTest {
 protected:
  // The record carries offsets only for the output (always kOutputOffset) and the input. Weight
  // and bias are addressed from their buffers' start.
  zk_ocu_op_linear_int8_args_t record(zk_ocu_buffer* out, zk_ocu_buffer* input,
                                      zk_ocu_buffer* weight, zk_ocu_buffer* bias, const Shape& s,
                                      int32_t input_offset = kInputOffset) {
    return {out, input, weight, bias, s.rows, s.cols, s.depth, kOutputOffset, input_offset};
  }

  // Runs `op` on the given operands and compares every element with the reference; the
  // residual form starts from `old`.
  void check(LinearOp op, const Shape& s, const std::vector<int16_t>& input,
             const std::vector<int8_t>& weight, const std::vector<int8_t>& bias,
             const std::vector<int16_t>& old, int32_t input_offset = kInputOffset,
             int32_t weight_offset = 0) {
    // The form is chosen by comparing the function pointer. For the residual form, the output
    // buffer is preloaded with `old`, so the operator adds to it.
    const bool residual = op == vorel344;
    const size_t count = static_cast<size_t>(s.rows) * s.cols;
    zk_ocu_buffer* out =
        residual ? operand(old, kOutputOffset) : output(count * sizeof(int16_t), kOutputOffset);
    // The weight and bias records have no offsets: a weight at an unaligned address is a
    // view of a buffer from a later address (operators read only a buffer's address).
    zk_ocu_buffer* weight_buffer = operand(weight, weight_offset);
    // A stack copy of the buffer record whose address is advanced by weight_offset. It only has to
    // outlive the op call below.
    zk_ocu_buffer shifted = *weight_buffer;
    shifted.address += static_cast<uint64_t>(weight_offset);
    zk_ocu_op_linear_int8_args_t args =
        record(out, operand(input, input_offset), &shifted, operand(bias), s, input_offset);
    ASSERT_EQ(op(device_, nullptr, &args), ZK_STATUS_OK);
    // The reference receives the unshifted weight vector, because `shifted` presents exactly those
    // bytes to the operator.
    EXPECT_EQ(result<int16_t>(out, kOutputOffset, count),
              linear_reference(s, input, weight, bias, residual ? &old : nullptr));
    EXPECT_TRUE(error_log().empty());
  }
};

// Plain and quad kernels on random full-range operands: K % 4 == 0 with aligned operands
// takes the quads (from N = 1024 for the residual form), anything else the plain kernel;
// misaligned operands must take the plain kernel, whose results are identical.
TEST_F(LinearInt8Test, PlainAndQuadKernels) {
  struct Case {
    const char* name;
    Shape shape;
    int32_t input_offset = kInputOffset;
    int32_t weight_offset = 0;
  };
  const Case cases[] = {
      {"K 64: quads, plain below 1024 columns for the residual form", {3, 40, 64}},
      {"N 1000", {2, 1000, 64}},
      {"N 1024: quads for both", {2, 1024, 64}},
      {"K 66: plain", {3, 1030, 66}},
      {"K 3: fewer products than lanes", {2, 17, 3}},
      {"K 200: quads beyond the lanes", {2, 20, 200}},
      {"misaligned input", {2, 1024, 64}, 2},
      {"misaligned weight", {2, 1024, 64}, kInputOffset, 1},
      {"K 0: the rounded bias", {2, 33, 0}},
  };
  // Pre-incremented before each draw, so every operand of every case gets its own seed.
  uint32_t seed = 142;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Shape& s = c.shape;
    // Small activations keep most results inside the int16 range.
    const auto input = uniform<int16_t>(static_cast<size_t>(s.rows) * s.depth, -300, 300, ++seed);
    const auto weight = uniform<int8_t>(static_cast<size_t>(s.cols) * s.depth, -128, 127, ++seed);
    const auto bias = uniform<int8_t>(s.cols, -128, 127, ++seed);
    // Old values span the whole int16 range, so many residual sums saturate.
    const auto old = uniform<int16_t>(static_cast<size_t>(s.rows) * s.cols, -32768, 32767, ++seed);
    // Both forms run on identical operands, so their results differ only by the addition of `old`.
    for (LinearOp op : {vorel142, vorel344}) {
      SCOPED_TRACE(op == vorel142 ? "vorel142" : "vorel344");
      check(op, s, input, weight, bias, old, c.input_offset, c.weight_offset);
    }
  }
}

// 600 products of -32768 and -128 wrap the sum past 2^31 in every kernel.
TEST_F(LinearInt8Test, SumsWrap) {
  // K 600 with N 1024 takes the quads in both forms; N 20 takes them only in vorel142; K 601 takes
  // the plain kernel in both. The wrapped sum is -1778384896, which rescales to -13893632 and
  // saturates to -32768. An unwrapped sum would saturate to 32767 instead.
  for (const Shape& s : {Shape{1, 1024, 600}, Shape{1, 20, 600}, Shape{1, 20, 601}}) {
    SCOPED_TRACE(testing::Message() << s.cols << " x " << s.depth);
    const std::vector<int16_t> input(s.depth, -32768);
    const std::vector<int8_t> weight(static_cast<size_t>(s.cols) * s.depth, -128);
    const std::vector<int8_t> bias(s.cols, 0);
    const std::vector<int16_t> old(s.cols, 100);
    for (LinearOp op : {vorel142, vorel344}) check(op, s, input, weight, bias, old);
  }
}

// The rounding and saturation examples, one element each: S is input * weight (or 256 such
// products), the result halves toward +inf.
TEST_F(LinearInt8Test, RoundingAndSaturation) {
  struct Case {
    const char* name;
    int16_t x;
    int8_t w;
    int32_t depth;
    int8_t bias;
    int16_t old;
    int16_t written;  // vorel142
    int16_t added;    // vorel344
  };
  // "bias 3 alone" has depth 0, so S is 0, and (3072 + 64) / 128 = 24.5 floors to 24. "bias -1
  // alone" gives -960 / 128 = -7.5, which floors to -8. For "saturates high", S = 256 * 32767 *
  // 127 = 1065320704, which still fits 32 bits but rescales far above 32767.
  const Case cases[] = {
      {"S -64", -64, 1, 1, 0, 5, 0, 5},
      {"S -65", -65, 1, 1, 0, 5, -1, 4},
      {"S 63", 63, 1, 1, 0, 5, 0, 5},
      {"S 64", 64, 1, 1, 0, 5, 1, 6},
      {"S -192: -1.5 rounds up", -192, 1, 1, 0, 0, -1, -1},
      {"bias 3 alone", 0, 0, 0, 3, 0, 24, 24},
      {"bias -1 alone", 0, 0, 0, -1, 0, -8, -8},
      {"saturates high", 32767, 127, 256, 0, 0, 32767, 32767},
      {"saturates low", 32767, -128, 256, 0, 0, -32768, -32768},
      {"old 32767 plus 1", 64, 1, 1, 0, 32767, 1, 32767},
      {"old -32768 minus 1", -65, 1, 1, 0, -32768, -1, -32768},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Shape s{1, 1, c.depth};
    const std::vector<int16_t> input(c.depth, c.x);
    const std::vector<int8_t> weight(c.depth, c.w);
    const std::vector<int8_t> bias{c.bias};
    for (LinearOp op : {vorel142, vorel344}) {
      const bool residual = op == vorel344;
      // For vorel344, the single output element starts as c.old at kOutputOffset.
      zk_ocu_buffer* out = residual ? operand(std::vector<int16_t>{c.old}, kOutputOffset)
                                    : output(sizeof(int16_t), kOutputOffset);
      zk_ocu_op_linear_int8_args_t args =
          record(out, operand(input, kInputOffset), operand(weight), operand(bias), s);
      ASSERT_EQ(op(device_, nullptr, &args), ZK_STATUS_OK);
      EXPECT_EQ(result<int16_t>(out, kOutputOffset, 1)[0], residual ? c.added : c.written)
          << (residual ? "vorel344" : "vorel142");
    }
  }
}

// Zero rows or columns pass the checks and fail at the launch with a log record. Negative extents,
// and element counts of 2^31 (65536 x 32768), are refused with no record. "largest weight"
// (INT32_MAX weight elements) is still in range, so it reaches the launch. Depths 4 and 3 select
// the quad and plain paths.
TEST_F(LinearInt8Test, ShapeFailures) {
  struct Case {
    const char* name;
    Shape shape;
    zk_status_t status;
  };
  const Case cases[] = {
      {"no rows", {0, 4, 4}, ZK_STATUS_DEVICE_FAILURE},
      {"no columns", {2, 0, 4}, ZK_STATUS_DEVICE_FAILURE},
      {"no rows, plain", {0, 4, 3}, ZK_STATUS_DEVICE_FAILURE},
      {"negative rows", {-2, 4, 4}, ZK_STATUS_BAD_ARGUMENT},
      {"negative columns", {2, -4, 4}, ZK_STATUS_BAD_ARGUMENT},
      {"negative depth", {2, 4, -4}, ZK_STATUS_BAD_ARGUMENT},
      {"2^31 input elements", {1 << 16, 0, 1 << 15}, ZK_STATUS_BAD_ARGUMENT},
      {"2^31 weight elements", {0, 1 << 16, 1 << 15}, ZK_STATUS_BAD_ARGUMENT},
      {"2^31 output elements", {1 << 16, 1 << 15, 0}, ZK_STATUS_BAD_ARGUMENT},
      {"largest weight", {0, 1, INT32_MAX}, ZK_STATUS_DEVICE_FAILURE},
  };
  const std::vector<int16_t> values(16, 1);
  const std::vector<int8_t> bytes(16, 1);
  // One output buffer is shared by every case. The untouched check after each call shows that no
  // failing call wrote any of its 32 bytes.
  zk_ocu_buffer* out = output(32, kOutputOffset);
  for (const Case& c : cases) {
    for (LinearOp op : {vorel142, vorel344}) {
      zk_ocu_op_linear_int8_args_t args =
          record(out, operand(values, kInputOffset), operand(bytes), operand(bytes), c.shape);
      auto call = [&] { return op(device_, nullptr, &args); };
      if (c.status == ZK_STATUS_DEVICE_FAILURE) {
        zk_test::expect_kernel_failure(call, c.name);
      } else {
        // Cleared before the call, so the empty-log check covers this call alone.
        zk_ocu_error_log_clear();
        EXPECT_EQ(call(), c.status) << c.name;
        EXPECT_TRUE(error_log().empty()) << c.name;
      }
      expect_untouched(out, kOutputOffset, 32);
    }
  }
  // A failed launch must be consumed on both paths (depth 4 for quads, 3 for plain) of both forms.
  for (LinearOp op : {vorel142, vorel344}) {
    for (int32_t depth : {4, 3}) {
      zk_ocu_op_linear_int8_args_t args =
          record(out, operand(values, kInputOffset), operand(bytes), operand(bytes), {1, 2, depth});
      zk_test::expect_failed_launch_consumed([&] { return op(device_, nullptr, &args); });
    }
  }
}

}  // namespace
