// Generators for the memory operations, the unary float functions and the binary arithmetic.
// References are plain host arithmetic (one IEEE operation per element, the host's libm for
// the exponential and logarithm, as the emulated library uses it).
#include <cmath>
#include <cstring>
#include <vector>

#include "fuzz_registry.h"
#include "map_records.h"

namespace {

using zk_fuzz::Call;
using zk_fuzz::ElementwiseOp;
using zk_fuzz::Operand;
using zk_fuzz::Shape;
using zk_fuzz::ShapeKind;

// Shared cap for Call::shape on the product of extents; it equals the largest size tier shape()
// can draw (1 << 22), so that tier is reached unclipped.
constexpr int64_t kBudget = 1 << 22;

// Only the float, int16_t and int32_t specializations below are defined, so elementwise with any
// other input type has no definition to link against.
template <typename T>
std::vector<T> random_values(Call& call, size_t count);
template <>
std::vector<float> random_values<float>(Call& call, size_t count) {
  return call.floats(count);
}
template <>
std::vector<int16_t> random_values<int16_t>(Call& call, size_t count) {
  return call.int16s(count);
}
template <>
std::vector<int32_t> random_values<int32_t>(Call& call, size_t count) {
  return call.int32s(count);
}

// ---------------------------------------------------------------------------------------------
// Memory operations.

ZK_FUZZ_OPERATOR(vorel292) {
  // One extent, the byte count. shape() never draws a too-large kind for one dimension; a negative
  // kind already set the expected status to rejection, and elements() is then 0, so both operands
  // are empty.
  const Shape s = call.shape(1, kBudget);
  const Operand in = call.input(call.bytes(s.elements()), 1);
  const Operand out = call.output(s.elements(), 1);
  auto& args = call.record<zk_ocu_op_copy_args_t>();
  // Fields in the record's order: output, input, byte count, output offset, input offset. With
  // alignment 1, an offset may be any of 0 to 3 bytes.
  args = {out.buffer, in.buffer, s[0], out.offset, in.offset};
  call.describe(zk_fuzz::fields(
      {{"size", s[0]}, {"output_offset", out.offset}, {"input_offset", in.offset}}));
  call.shape_label(zk_fuzz::fields({{"size", s[0]}}));
  // The single log code that verify accepts with ZK_STATUS_DEVICE_FAILURE even when no fault
  // fired.
  call.failure_code(0x33A);
  call.run([&call, &args] { return vorel292(call.device(), nullptr, &args); });
  // Narrows the default set (OK or device failure) to OK for every runnable size. verify still
  // accepts OK, no memory or device failure when an injected fault fired.
  if (s.kind == ShapeKind::kRunnable) call.expect_status({ZK_STATUS_OK});
  // contents reads only the operand's bytes, between the lead guard and the trailing guard, so the
  // copy is compared byte for byte with what was uploaded.
  call.check([in, out](Call& c) { c.expect_values("copy", c.contents(in), c.contents(out)); });
}

ZK_FUZZ_OPERATOR(vorel323) {
  const Shape s = call.shape(1, kBudget);
  // Random starting bytes, so any byte the fill leaves untouched shows as a mismatch against the
  // all-zero expectation.
  const Operand out = call.inout(call.bytes(s.elements()), 1);
  auto& args = call.record<zk_ocu_op_zero_args_t>();
  args = {out.buffer, s[0], out.offset};
  call.describe(zk_fuzz::fields({{"size", s[0]}, {"output_offset", out.offset}}));
  call.shape_label(zk_fuzz::fields({{"size", s[0]}}));
  call.run([&call, &args] { return vorel323(call.device(), nullptr, &args); });
  if (s.kind == ShapeKind::kRunnable) call.expect_status({ZK_STATUS_OK});
  // Captured by value because the check runs after this generator has returned.
  const size_t bytes = s.elements();
  call.check([out, bytes](Call& c) {
    c.expect_values("zero fill", std::vector<uint8_t>(bytes, 0), c.contents(out));
  });
}

// The row shift reads its rows from the buffer's start: no offset field.
ZK_FUZZ_OPERATOR(vorel74) {
  // One block of up to 32 threads per row: at most 2^22 threads in all.
  Shape s = call.shape(2, kBudget);
  // Rows above 131072 are redrawn from extent(131072); 131072 rows x 32 threads = 2^22. The new
  // value never exceeds the old one, so the product stays within budget.
  if (s.kind == ShapeKind::kRunnable && s[0] > 131072) s.extents[0] = call.extent(131072);
  const std::vector<uint8_t> data = call.bytes(s.elements());
  // One call in sixteen takes a non-positive distance; otherwise 1 plus extent(80), which is at
  // least 1.
  const int32_t distance = call.rng().chance(1, 16)
                               ? call.rng().pick<int32_t>({0, -1, -32, INT32_MIN})
                               : 1 + call.extent(80);
  // at_start puts the rows at offset 0, since the record has no offset to point past a lead guard.
  const Operand rows = call.inout(data, 1, true);
  auto& args = call.record<zk_ocu_op_memmove_args_t>();
  args = {rows.buffer, s[0], s[1], distance};
  call.describe(zk_fuzz::fields({{"rows", s[0]}, {"row_bytes", s[1]}, {"distance", distance}}));
  call.shape_label(zk_fuzz::fields({{"rows", s[0]}, {"row_bytes", s[1]}, {"distance", distance}}));
  call.run([&call, &args] { return vorel74(call.device(), nullptr, &args); });
  // OK is required only for rows that exist and a positive distance. Zero rows or a non-positive
  // distance keep the default set, OK or device failure, and no rejection is demanded.
  if (s.kind == ShapeKind::kRunnable && s[0] > 0 && distance > 0) {
    call.expect_status({ZK_STATUS_OK});
  }
  call.check([rows, data, s, distance](Call& c) {
    // Starts from the uploaded bytes; the last `distance` bytes of each row are never written by
    // the loop and keep their old values.
    std::vector<uint8_t> expected = data;
    const int64_t width = s[1];
    for (int64_t r = 0; r < s[0]; ++r) {
      uint8_t* row = expected.data() + r * width;
      // Reads ahead of the write position, so each source byte is read before it is overwritten.
      // Example: width 5, distance 2, row abcde becomes cdede.
      for (int64_t t = 0; t + distance < width; ++t) row[t] = row[t + distance];
    }
    c.expect_values("row shift", expected, c.contents(rows));
  });
}

// ---------------------------------------------------------------------------------------------
// One input, one output, elementwise. `reference` may be null (no cheap reference).

template <typename In, typename Out>
void elementwise(Call& call, ElementwiseOp op, Out (*reference)(In)) {
  // A 1-D shape; random_values draws one value of type In per element, matched to the operator's
  // input type.
  const Shape s = call.shape(1, kBudget);
  zk_fuzz::map_call(call, s, random_values<In>(call, s.elements()), op, reference, "elementwise");
}

// NaN fails x > 0 and gives 0, and -0.0 also gives +0.0, so the reference fixes both cases.
float relu(float x) { return x > 0.0f ? x : 0.0f; }
float exponential(float x) { return std::exp(x); }
float logarithm(float x) { return std::log(x); }
// Rounds to nearest above 2^24. For example, int32s can yield 16777217, which becomes 16777216.0f.
float int_to_float(int32_t v) { return static_cast<float>(v); }

ZK_FUZZ_OPERATOR(vorel122) { elementwise<float, float>(call, vorel122, relu); }
ZK_FUZZ_OPERATOR(vorel298) { elementwise<float, float>(call, vorel298, exponential); }
ZK_FUZZ_OPERATOR(vorel302) { elementwise<float, float>(call, vorel302, logarithm); }
ZK_FUZZ_OPERATOR(vorel248) { elementwise<int32_t, float>(call, vorel248, int_to_float); }
// The six operators from here on pass no reference, so only the driver's status, log, allocation,
// record and guard checks apply to them.
ZK_FUZZ_OPERATOR(vorel60) { elementwise<float, float>(call, vorel60, nullptr); }
ZK_FUZZ_OPERATOR(vorel175) { elementwise<float, float>(call, vorel175, nullptr); }
ZK_FUZZ_OPERATOR(vorel123) { elementwise<float, float>(call, vorel123, nullptr); }
ZK_FUZZ_OPERATOR(vorel100) { elementwise<float, float>(call, vorel100, nullptr); }
ZK_FUZZ_OPERATOR(vorel194) { elementwise<float, float>(call, vorel194, nullptr); }
ZK_FUZZ_OPERATOR(vorel244) { elementwise<float, float>(call, vorel244, nullptr); }

// ---------------------------------------------------------------------------------------------
// Pairwise and scalar arithmetic.

void pairwise(Call& call, zk_fuzz::PairwiseOp op, float (*reference)(float, float)) {
  const Shape s = call.shape(1, kBudget);
  // a and b are drawn independently, so a divisor may be zero, infinite or NaN; the host's IEEE
  // result is what the operator must match.
  const std::vector<float> a = call.floats(s.elements());
  const std::vector<float> b = call.floats(s.elements());
  zk_fuzz::pairwise_call(call, s, a, b, op, reference, "pairwise");
}

float add(float a, float b) { return a + b; }
float sub(float a, float b) { return a - b; }
float mul(float a, float b) { return a * b; }
float div(float a, float b) { return a / b; }

ZK_FUZZ_OPERATOR(vorel159) { pairwise(call, vorel159, add); }
ZK_FUZZ_OPERATOR(vorel168) { pairwise(call, vorel168, sub); }
ZK_FUZZ_OPERATOR(vorel103) { pairwise(call, vorel103, mul); }
ZK_FUZZ_OPERATOR(vorel269) { pairwise(call, vorel269, div); }

using ScalarOp = zk_status_t (*)(zk_ocu_device*, zk_ocu_operator*,
                                 zk_ocu_op_elementwise_scalar_args_t*);

// `reference` takes (element, scalar).
void scalar(Call& call, ScalarOp op, float (*reference)(float, float)) {
  const Shape s = call.shape(1, kBudget);
  const std::vector<float> input = call.floats(s.elements());
  // The scalar comes from the same mix as the elements, so it too may be NaN, infinite or
  // subnormal.
  const float value = call.floats(1)[0];
  // One call in four aliases output and input: the same buffer and offset.
  const bool in_place = call.rng().chance(1, 4);
  const Operand in = in_place ? call.inout(input) : call.input(input);
  // Four bytes per float, at 4-byte alignment, so output offsets are multiples of 4.
  const Operand out = in_place ? in : call.output(input.size() * 4, 4);
  auto& args = call.record<zk_ocu_op_elementwise_scalar_args_t>();
  args = {out.buffer, in.buffer, value, s[0], out.offset, in.offset};
  uint32_t scalar_bits;
  // The bit pattern is logged rather than the float, so NaN payloads and signed zeros replay
  // exactly.
  std::memcpy(&scalar_bits, &value, 4);
  call.describe(zk_fuzz::fields({{"count", s[0]},
                                 {"scalar_bits", scalar_bits},
                                 {"output_offset", out.offset},
                                 {"input_offset", in.offset},
                                 {"in_place", in_place}}));
  call.shape_label(zk_fuzz::fields({{"count", s[0]}}));
  call.run([&call, &args, op] { return op(call.device(), nullptr, &args); });
  // expected is built from the saved input copy, so an in-place call that overwrote its input is
  // still checked against the original values.
  call.check([out, input, value, reference](Call& c) {
    std::vector<float> expected(input.size());
    for (size_t i = 0; i < input.size(); ++i) expected[i] = reference(input[i], value);
    c.expect_values("scalar", expected, c.values<float>(out));
  });
}

// Operands reversed: the result is scalar minus element. For example, element 2 and scalar 5 give
// 3. divide_by likewise gives scalar / element.
float subtract_from(float x, float scalar) { return scalar - x; }
float divide_by(float x, float scalar) { return scalar / x; }

// add and mul are commutative, so the pairwise references serve unchanged for (element, scalar).
ZK_FUZZ_OPERATOR(vorel288) { scalar(call, vorel288, add); }
ZK_FUZZ_OPERATOR(vorel176) { scalar(call, vorel176, subtract_from); }
ZK_FUZZ_OPERATOR(vorel218) { scalar(call, vorel218, mul); }
ZK_FUZZ_OPERATOR(vorel152) { scalar(call, vorel152, divide_by); }

// ---------------------------------------------------------------------------------------------
// Broadcast arithmetic: [rows][cols] with a per-row or per-column vector.

using BroadcastOp = zk_status_t (*)(zk_ocu_device*, zk_ocu_operator*,
                                    zk_ocu_op_pairwise_broadcast_args_t*);

// kRow takes one vector value per row (b[r]); kColumn takes one per column (b[k]).
enum class Along { kRow, kColumn };

// One rounding for a*b+out. It can differ from mul then add whenever the product is not exact in
// float.
float multiply_accumulate(float a, float b, float out) { return std::fma(a, b, out); }

// `accumulate` reads the output too: out = fma(a, b, out).
void broadcast(Call& call, BroadcastOp op, Along along, float (*reference)(float, float),
               bool accumulate = false) {
  const Shape s = call.shape(2, kBudget);
  const size_t rows = s.count(0);
  const size_t cols = s.count(1);
  const std::vector<float> a = call.floats(rows * cols);
  // The vector's length follows Along: rows values for kRow, cols values for kColumn.
  const std::vector<float> b = call.floats(along == Along::kRow ? rows : cols);
  // Drawn on every call but used only when accumulate is set, as the output's starting contents.
  const std::vector<float> initial = call.floats(rows * cols);
  // Accumulating calls never run in place, because their output must be a separate buffer that
  // holds `initial`.
  const bool in_place = !accumulate && call.rng().chance(1, 4);
  const Operand in_a = in_place ? call.inout(a) : call.input(a);
  const Operand in_b = call.input(b);
  const Operand out = in_place     ? in_a
                      : accumulate ? call.inout(initial)
                                   : call.output(a.size() * 4, 4);
  auto& args = call.record<zk_ocu_op_pairwise_broadcast_args_t>();
  // Record order: output, a, b, rows, cols, then the three offsets in that same order.
  args = {out.buffer, in_a.buffer, in_b.buffer, s[0], s[1], out.offset, in_a.offset, in_b.offset};
  call.describe(zk_fuzz::fields({{"rows", s[0]},
                                 {"cols", s[1]},
                                 {"output_offset", out.offset},
                                 {"input_a_offset", in_a.offset},
                                 {"input_b_offset", in_b.offset},
                                 {"in_place", in_place}}));
  call.shape_label(zk_fuzz::fields({{"rows", s[0]}, {"cols", s[1]}}));
  call.run([&call, &args, op] { return op(call.device(), nullptr, &args); });
  call.check([=](Call& c) {
    std::vector<float> expected(a.size());
    for (size_t r = 0; r < rows; ++r) {
      for (size_t k = 0; k < cols; ++k) {
        const size_t i = r * cols + k;
        const float v = b[along == Along::kRow ? r : k];
        // In accumulate mode `reference` is never called, so it may be null.
        expected[i] = accumulate ? multiply_accumulate(a[i], v, initial[i]) : reference(a[i], v);
      }
    }
    c.expect_values("broadcast", expected, c.values<float>(out));
  });
}

ZK_FUZZ_OPERATOR(vorel267) { broadcast(call, vorel267, Along::kColumn, add); }
ZK_FUZZ_OPERATOR(vorel322) { broadcast(call, vorel322, Along::kRow, add); }
ZK_FUZZ_OPERATOR(vorel91) { broadcast(call, vorel91, Along::kColumn, sub); }
ZK_FUZZ_OPERATOR(vorel107) { broadcast(call, vorel107, Along::kRow, sub); }
ZK_FUZZ_OPERATOR(vorel104) { broadcast(call, vorel104, Along::kColumn, mul); }
ZK_FUZZ_OPERATOR(vorel61) { broadcast(call, vorel61, Along::kRow, mul); }
ZK_FUZZ_OPERATOR(vorel271) { broadcast(call, vorel271, Along::kColumn, div); }
// Column-broadcast fused multiply-add into the existing output; the null reference is unused
// because accumulate is true.
ZK_FUZZ_OPERATOR(vorel283) { broadcast(call, vorel283, Along::kColumn, nullptr, true); }

}  // namespace
