// Generators for the row and column operations and the per-row top-k gating.
#include <algorithm>
#include <vector>

#include "fuzz_registry.h"

namespace {

using zk_fuzz::Call;
using zk_fuzz::Operand;
using zk_fuzz::Shape;
using zk_fuzz::ShapeKind;

constexpr int64_t kBudget = 1 << 22;

// The per-row operators run one block per row: at most 2^22 threads in all, so that a call of
// many short rows stays quick on the emulator (65536 rows and more remain reachable).
Shape row_shape(Call& call, int32_t block_threads) {
  Shape s = call.shape(2, kBudget);
  const int32_t row_limit = (1 << 22) / block_threads;
  if (s.kind == ShapeKind::kRunnable && s[0] > row_limit) s.extents[0] = call.extent(row_limit);
  return s;
}

using RowOp = zk_status_t (*)(zk_ocu_device*, zk_ocu_operator*,
                              zk_ocu_op_elementwise_broadcast_args_t*);

std::string describe(const zk_ocu_op_elementwise_broadcast_args_t& args) {
  return zk_fuzz::fields({{"rows", args.rows},
                          {"cols", args.cols},
                          {"output_offset", args.output_offset},
                          {"input_offset", args.input_offset}});
}

// A column reduction of a rows x cols input into cols floats: the record, its description and
// the call. Returns the output.
template <typename T>
Operand column_reduction(Call& call, const Shape& s, const std::vector<T>& input, RowOp op) {
  const Operand in = call.input(input);
  const Operand out = call.output(s.count(1) * 4, 4);
  auto& args = call.record<zk_ocu_op_elementwise_broadcast_args_t>();
  args = {out.buffer, in.buffer, s[0], s[1], out.offset, in.offset};
  call.describe(describe(args));
  call.shape_label(zk_fuzz::fields({{"rows", s[0]}, {"cols", s[1]}}));
  call.run([&call, &args, op] { return op(call.device(), nullptr, &args); });
  return out;
}

// Reverses every row of the output in place; the input is not read.
ZK_FUZZ_OPERATOR(vorel27) {
  const Shape s = row_shape(call, 256);
  const size_t rows = s.count(0);
  const size_t cols = s.count(1);
  const std::vector<float> data = call.floats(rows * cols);
  const Operand matrix = call.inout(data);
  auto& args = call.record<zk_ocu_op_elementwise_broadcast_args_t>();
  args = {matrix.buffer, nullptr, s[0], s[1], matrix.offset, 0};
  call.describe(describe(args));
  call.shape_label(zk_fuzz::fields({{"rows", s[0]}, {"cols", s[1]}}));
  call.run([&call, &args] { return vorel27(call.device(), nullptr, &args); });
  call.check([=](Call& c) {
    std::vector<float> expected(data.size());
    for (size_t r = 0; r < rows; ++r) {
      for (size_t k = 0; k < cols; ++k) expected[r * cols + k] = data[r * cols + cols - 1 - k];
    }
    c.expect_values("reversed rows", expected, c.values<float>(matrix));
  });
}

// Column means: the running float sum top to bottom, then one division by the row count.
ZK_FUZZ_OPERATOR(vorel217) {
  const Shape s = call.shape(2, kBudget);
  const size_t rows = s.count(0);
  const size_t cols = s.count(1);
  const std::vector<float> input = call.floats(rows * cols);
  const Operand out = column_reduction(call, s, input, vorel217);
  call.check([=](Call& c) {
    std::vector<float> expected(cols);
    for (size_t k = 0; k < cols; ++k) {
      float acc = 0.0f;
      for (size_t r = 0; r < rows; ++r) acc = input[r * cols + k] + acc;
      expected[k] = acc / static_cast<float>(rows);
    }
    c.expect_values("column means", expected, c.values<float>(out));
  });
}

// q10 column sums: exact in 64 bits, rounded once, scaled by 2^-10.
ZK_FUZZ_OPERATOR(vorel268) {
  const Shape s = call.shape(2, kBudget);
  const size_t rows = s.count(0);
  const size_t cols = s.count(1);
  const std::vector<int16_t> input = call.int16s(rows * cols);
  const Operand out = column_reduction(call, s, input, vorel268);
  call.check([=](Call& c) {
    std::vector<float> expected(cols);
    for (size_t k = 0; k < cols; ++k) {
      int64_t sum = 0;
      for (size_t r = 0; r < rows; ++r) sum += input[r * cols + k];
      expected[k] = static_cast<float>(sum) * 0.0009765625f;
    }
    c.expect_values("q10 column sums", expected, c.values<float>(out));
  });
}

ZK_FUZZ_OPERATOR(vorel2) {
  const Shape s = row_shape(call, 512);
  const std::vector<float> input = call.floats(s.elements());
  const bool in_place = call.rng().chance(1, 4);
  const Operand in = in_place ? call.inout(input) : call.input(input);
  const Operand out = in_place ? in : call.output(input.size() * 4, 4);
  auto& args = call.record<zk_ocu_op_elementwise_broadcast_args_t>();
  args = {out.buffer, in.buffer, s[0], s[1], out.offset, in.offset};
  call.describe(describe(args));
  call.shape_label(zk_fuzz::fields({{"rows", s[0]}, {"cols", s[1]}}));
  call.run([&call, &args] { return vorel2(call.device(), nullptr, &args); });
}

// Rows of cols + 2 floats in and out.
ZK_FUZZ_OPERATOR(vorel128) {
  Shape s = row_shape(call, 128);
  if (s.kind == ShapeKind::kRunnable && int64_t{s[0]} * (int64_t{s[1]} + 2) > kBudget) {
    s.extents[0] = 1;
  }
  const size_t elements = s.kind == ShapeKind::kRunnable
                              ? static_cast<size_t>(s[0]) * (static_cast<size_t>(s[1]) + 2)
                              : 0;
  const std::vector<float> input = call.floats(elements);
  const Operand in = call.input(input);
  const Operand out = call.output(elements * 4, 4);
  auto& args = call.record<zk_ocu_op_elementwise_broadcast_args_t>();
  args = {out.buffer, in.buffer, s[0], s[1], out.offset, in.offset};
  call.describe(describe(args));
  call.shape_label(zk_fuzz::fields({{"rows", s[0]}, {"cols", s[1]}}));
  call.run([&call, &args] { return vorel128(call.device(), nullptr, &args); });
}

// The gating records name their buffers without offsets. `top_k` is at most `cols`, now and
// then beyond it or negative (refused with 3).
using GateOp = zk_status_t (*)(zk_ocu_device*, zk_ocu_operator*, zk_ocu_op_gate_args_t*);

void gate(Call& call, GateOp op) {
  // Each row is scanned once per selected entry: rows * cols * top_k stays near 2^22.
  const Shape s = call.shape(2, 1 << 16);
  const int32_t rows = s[0];
  const int32_t cols = s[1];
  const int64_t scanned = std::max<int64_t>(1, static_cast<int64_t>(s.elements()));
  int32_t top_k =
      s.kind == ShapeKind::kRunnable
          ? call.extent(static_cast<int32_t>(std::min<int64_t>(cols, (1 << 22) / scanned)))
          : 1;
  if (call.rng().chance(1, 32)) {
    top_k = call.rng().pick<int32_t>({-1, cols + 1, INT32_MIN});
    call.expect_rejection();
  }
  const size_t selected = s.kind == ShapeKind::kRunnable && top_k >= 0 && top_k <= cols
                              ? static_cast<size_t>(rows) * static_cast<size_t>(top_k)
                              : 0;
  const Operand logits = call.input(call.floats(s.elements()), 4, true);
  const Operand indices = call.output(selected * 4, 4, true);
  const Operand weights = call.output(selected * 4, 4, true);
  auto& args = call.record<zk_ocu_op_gate_args_t>();
  args = {indices.buffer, weights.buffer, logits.buffer, rows, top_k, cols};
  call.describe(zk_fuzz::fields({{"rows", rows}, {"top_k", top_k}, {"cols", cols}}));
  call.shape_label(call.description());
  call.run([&call, &args, op] { return op(call.device(), nullptr, &args); });
}

ZK_FUZZ_OPERATOR(vorel113) { gate(call, vorel113); }
ZK_FUZZ_OPERATOR(vorel180) { gate(call, vorel180); }

}  // namespace
