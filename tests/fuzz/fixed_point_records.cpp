// Generators for the 16-bit fixed-point operators, the recurrent cell and the q10 softmax.
// References are plain integer arithmetic where the operator uses no table.
#include <algorithm>
#include <vector>

#include "fuzz_registry.h"
#include "map_records.h"

namespace {

using zk_fuzz::Call;
using zk_fuzz::ElementwiseOp;
using zk_fuzz::Operand;
using zk_fuzz::Shape;
using zk_fuzz::ShapeKind;

// The same 1 << 22 cap on the product of extents as the other generators.
constexpr int64_t kBudget = 1 << 22;

// Clamps to the int16 range. Example: 40000 becomes 32767, -40000 becomes -32768.
int16_t saturate(int64_t v) { return static_cast<int16_t>(std::clamp<int64_t>(v, -32768, 32767)); }

// int16 in, Out out; `reference` may be null (a table lookup).
template <typename Out>
void int16_map(Call& call, ElementwiseOp op, Out (*reference)(int16_t)) {
  const Shape s = call.shape(1, kBudget);
  zk_fuzz::map_call(call, s, call.int16s(s.elements()), op, reference, "fixed-point map");
}

// q10 means 10 fractional bits, so the value is divided by 1024. Example: 1536 becomes 1.5. Every
// int16 divided by 1024 is exact in float.
float q10_to_float(int16_t v) { return static_cast<float>(v) / 1024.0f; }
// Negative values and zero map to 0; positive values pass through unchanged.
int16_t relu_int16(int16_t v) { return v > 0 ? v : 0; }

ZK_FUZZ_OPERATOR(vorel71) { int16_map<float>(call, vorel71, q10_to_float); }
ZK_FUZZ_OPERATOR(vorel245) { int16_map<int16_t>(call, vorel245, relu_int16); }
// Null reference: these two operators get only the driver's checks.
ZK_FUZZ_OPERATOR(vorel278) { int16_map<int16_t>(call, vorel278, nullptr); }
ZK_FUZZ_OPERATOR(vorel341) { int16_map<int16_t>(call, vorel341, nullptr); }

// Saturating int16 addition; the word path needs 4-byte aligned operands, so offsets of 2
// bytes (and odd counts) take the element path.
int16_t saturating_add(int16_t a, int16_t b) { return saturate(int64_t{a} + b); }

ZK_FUZZ_OPERATOR(vorel196) {
  const Shape s = call.shape(1, kBudget);
  const std::vector<int16_t> a = call.int16s(s.elements());
  const std::vector<int16_t> b = call.int16s(s.elements());
  // saturating_add widens to int64 before clamping. Example: -32768 + -1 = -32769, which saturates
  // to -32768.
  zk_fuzz::pairwise_call(call, s, a, b, vorel196, saturating_add, "saturating addition");
}

ZK_FUZZ_OPERATOR(vorel124) {
  const Shape s = call.shape(1, kBudget);
  const std::vector<int16_t> input = call.int16s(s.elements());
  const int16_t scalar = call.int16s(1)[0];
  // Zero appears twice, so about half the calls round. Any non-zero value, including -3, disables
  // rounding.
  const int32_t no_rounding = call.rng().pick<int32_t>({0, 0, 1, -3});
  const bool in_place = call.rng().chance(1, 4);
  const Operand in = in_place ? call.inout(input) : call.input(input);
  // Two bytes per int16 at 2-byte alignment, so offsets may be 2 mod 4.
  const Operand out = in_place ? in : call.output(input.size() * 2, 2);
  auto& args = call.record<zk_ocu_op_mulsv_args_t>();
  args = {out.buffer, in.buffer, scalar, no_rounding, s[0], out.offset, in.offset};
  call.describe(zk_fuzz::fields({{"count", s[0]},
                                 {"scalar", scalar},
                                 {"no_rounding", no_rounding},
                                 {"output_offset", out.offset},
                                 {"input_offset", in.offset},
                                 {"in_place", in_place}}));
  call.shape_label(zk_fuzz::fields({{"count", s[0]}}));
  call.run([&call, &args] { return vorel124(call.device(), nullptr, &args); });
  call.check([out, input, scalar, no_rounding](Call& c) {
    // 512 is half of 1024, so a zero flag rounds halves upward before the floor division.
    const int64_t rounding = no_rounding == 0 ? 512 : 0;
    std::vector<int16_t> expected(input.size());
    for (size_t i = 0; i < input.size(); ++i) {
      // Floor division by 1024 is the arithmetic shift.
      const int64_t product = int64_t{input[i]} * scalar + rounding;
      // Example: input 3, scalar 200 gives 600 + 512 = 1112, which becomes 1; without rounding 600
      // becomes 0. Input -3 with rounding gives -88, which floors to -1.
      expected[i] = saturate(product >= 0 ? product / 1024 : -((-product + 1023) / 1024));
    }
    c.expect_values("q10 scaling", expected, c.values<int16_t>(out));
  });
}

// `shift` and `scale` have no offset fields.
ZK_FUZZ_OPERATOR(vorel233) {
  const Shape s = call.shape(2, kBudget);
  const size_t rows = s.count(0);
  const size_t cols = s.count(1);
  const std::vector<int16_t> input = call.int16s(rows * cols);
  // shift and scale hold one value per column and are indexed by k in the reference.
  const std::vector<int16_t> shift = call.int16s(cols);
  const std::vector<int16_t> scale = call.int16s(cols);
  const bool in_place = call.rng().chance(1, 4);
  const Operand in = in_place ? call.inout(input) : call.input(input);
  const Operand out = in_place ? in : call.output(input.size() * 2, 2);
  // at_start places them at offset 0, since the record carries no offsets for them.
  const Operand shift_operand = call.input(shift, 2, true);
  const Operand scale_operand = call.input(scale, 2, true);
  auto& args = call.record<zk_ocu_op_shift_scale_args_t>();
  args = {out.buffer, in.buffer, shift_operand.buffer, scale_operand.buffer,
          s[0],       s[1],      out.offset,           in.offset};
  call.describe(zk_fuzz::fields({{"rows", s[0]},
                                 {"cols", s[1]},
                                 {"output_offset", out.offset},
                                 {"input_offset", in.offset},
                                 {"in_place", in_place}}));
  call.shape_label(zk_fuzz::fields({{"rows", s[0]}, {"cols", s[1]}}));
  call.run([&call, &args] { return vorel233(call.device(), nullptr, &args); });
  // Every runnable shape with both extents positive runs, however many rows.
  if (rows > 0 && cols > 0) call.expect_status({ZK_STATUS_OK});
  call.check([=](Call& c) {
    std::vector<int16_t> expected(input.size());
    for (size_t r = 0; r < rows; ++r) {
      for (size_t k = 0; k < cols; ++k) {
        // No rounding term here. Example: input 100, shift -28, scale 2048 give 128 * 2048 =
        // 262144, and 262144 / 1024 = 256.
        const int64_t product = (int64_t{input[r * cols + k]} - shift[k]) * scale[k];
        expected[r * cols + k] =
            saturate(product >= 0 ? product / 1024 : -((-product + 1023) / 1024));
      }
    }
    c.expect_values("shift and scale", expected, c.values<int16_t>(out));
  });
}

// The gates are three consecutive [count] vectors in one operand, rewritten in place.
ZK_FUZZ_OPERATOR(vorel32) {
  // The budget is divided by 3 because the gates operand holds three int16 vectors of s[0] each,
  // so it stays under 1 << 22 elements.
  const Shape s = call.shape(1, kBudget / 3);
  const Operand out = call.output(s.elements() * 2, 2);
  // State and gates are inout, so verify checks only their guard bytes; the values are not checked
  // here.
  const Operand state = call.inout(call.int16s(s.elements()));
  const Operand gates = call.inout(call.int16s(3 * s.elements()));
  auto& args = call.record<zk_ocu_op_lstm_cell_args_t>();
  args = {out.buffer, state.buffer, gates.buffer, s[0], out.offset, state.offset, gates.offset};
  call.describe(zk_fuzz::fields({{"count", s[0]},
                                 {"output_offset", out.offset},
                                 {"state_offset", state.offset},
                                 {"gates_offset", gates.offset}}));
  call.shape_label(zk_fuzz::fields({{"count", s[0]}}));
  // No check is registered, so only the driver's status, log and guard checks apply.
  call.run([&call, &args] { return vorel32(call.device(), nullptr, &args); });
}

ZK_FUZZ_OPERATOR(vorel260) {
  // One 256-thread block per row: at most 2^22 threads in all, so that a call of many short
  // rows stays quick on the emulator.
  Shape s = call.shape(2, kBudget);
  // Rows above 16384 are redrawn within 16384; 16384 x 256 = 2^22 threads.
  if (s.kind == ShapeKind::kRunnable && s[0] > 16384) s.extents[0] = call.extent(16384);
  const std::vector<int16_t> input = call.int16s(s.elements());
  const Operand in = call.input(input);
  // The output takes four bytes per input element at 4-byte alignment.
  const Operand out = call.output(input.size() * 4, 4);
  auto& args = call.record<zk_ocu_op_elementwise_broadcast_args_t>();
  args = {out.buffer, in.buffer, s[0], s[1], out.offset, in.offset};
  call.describe(zk_fuzz::fields({{"rows", s[0]},
                                 {"cols", s[1]},
                                 {"output_offset", out.offset},
                                 {"input_offset", in.offset}}));
  call.shape_label(zk_fuzz::fields({{"rows", s[0]}, {"cols", s[1]}}));
  call.run([&call, &args] { return vorel260(call.device(), nullptr, &args); });
}

}  // namespace
