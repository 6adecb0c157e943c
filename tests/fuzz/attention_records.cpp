// Generators for the attention operators: split-sequence attention, the staged scores, mask,
// bias and output, and Gaussian attention. Their records carry no offsets, so every operand
// starts its buffer. Shapes are drawn per field and kept to a small amount of work (the
// emulator runs every lane); now and then one field is made one the operator must refuse,
// and the buffers are then empty. The mask and bias have plain references.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "fuzz_registry.h"

namespace {

using zk_fuzz::Call;
using zk_fuzz::Operand;

// Warp-sized steps (a key for a query row and head, per 32 dimensions) a call may take.
constexpr int64_t kWorkBudget = 1 << 12;

// True when no extent is negative and the product is at most INT32_MAX (or an extent is 0).
bool fits32(std::initializer_list<int64_t> extents) {
  int64_t product = 1;
  for (const int64_t e : extents) {
    if (e < 0) return false;
  }
  for (const int64_t e : extents) {
    if (e == 0) return true;
    if (product > INT32_MAX / e) return false;
    product *= e;
  }
  return true;
}

// Attention shapes: batch, query rows, keys, heads as kv heads times a small group (sometimes
// more than a block's 32 warps), dimensions and 8-bit store positions.
struct AttentionShape {
  int32_t batch_size;
  int32_t query_length;
  int32_t key_length;
  int32_t num_heads;
  int32_t num_kv_heads;
  int32_t head_dim;
  int32_t capacity;

  int64_t queries() const { return int64_t{batch_size} * query_length * num_heads * head_dim; }
  int64_t stored(int32_t positions) const {
    return int64_t{batch_size} * positions * num_kv_heads * head_dim;
  }
  int64_t scores() const { return int64_t{batch_size} * num_heads * query_length * key_length; }
  // What every attention operator refuses: negative extents, kv heads that do not divide the
  // heads, and query, key and score tensors past 32-bit indexing.
  bool refused_by_all(int32_t positions) const {
    return !fits32({batch_size, query_length, key_length, num_heads, num_kv_heads, head_dim,
                    positions}) ||
           num_kv_heads < 1 || num_heads % num_kv_heads != 0 ||
           !fits32({batch_size, query_length, num_heads, head_dim}) ||
           !fits32({batch_size, positions, num_kv_heads, head_dim}) ||
           !fits32({batch_size, positions, 2}) ||
           !fits32({batch_size, num_heads, query_length, key_length});
  }
};

// A shape within the work budget; one call in eight has a field the operators may refuse.
AttentionShape attention_shape(Call& call, int32_t max_head_dim) {
  const int32_t kv = 1 + static_cast<int32_t>(call.rng().below(3));
  const int32_t group =
      call.rng().chance(1, 16) ? 33 : 1 + static_cast<int32_t>(call.rng().below(4));
  AttentionShape s{1 + static_cast<int32_t>(call.rng().below(2)),
                   call.extent(9),
                   call.extent(600),
                   kv * group,
                   kv,
                   call.extent(max_head_dim),
                   0};
  while (int64_t{s.batch_size} * s.query_length * s.key_length * s.num_heads *
             (s.head_dim / 32 + 1) >
         kWorkBudget) {
    s.key_length /= 2;
  }
  s.capacity = s.key_length + static_cast<int32_t>(call.rng().below(3));
  if (call.rng().chance(1, 8)) {
    switch (call.rng().below(6)) {
      case 0:
        s.num_kv_heads = call.rng().pick<int32_t>({0, -1, INT32_MIN});
        break;
      case 1:
        s.num_heads = 8, s.num_kv_heads = 3;
        break;
      case 2:
        s.capacity = s.key_length - 1 - static_cast<int32_t>(call.rng().below(4));
        break;
      case 3:
        s.batch_size = call.rng().pick<int32_t>({-1, INT32_MIN});
        break;
      case 4:
        s.head_dim = -1 - static_cast<int32_t>(call.rng().below(64));
        break;
      default:
        s.query_length = s.key_length = s.capacity = 1 << 16;
        s.head_dim = 1 << 12;
        break;
    }
  }
  return s;
}

size_t count(bool refused, int64_t elements) { return refused ? 0 : static_cast<size_t>(elements); }

std::string describe(const AttentionShape& s) {
  return zk_fuzz::fields({{"batch_size", s.batch_size},
                          {"query_length", s.query_length},
                          {"key_length", s.key_length},
                          {"capacity", s.capacity},
                          {"num_heads", s.num_heads},
                          {"num_kv_heads", s.num_kv_heads},
                          {"head_dim", s.head_dim}});
}

std::string label(const AttentionShape& s) {
  return zk_fuzz::fields(
      {{"key_length", s.key_length}, {"num_heads", s.num_heads}, {"head_dim", s.head_dim}});
}

// ---------------------------------------------------------------------------------------------
// Split-sequence attention. Beyond the shared refusals it refuses no keys, no dimensions,
// scratch past 32-bit sizes and a head_dim whose shared memory passes the device's 48 KiB.

ZK_FUZZ_OPERATOR(vorel46) {
  AttentionShape s = attention_shape(call, 140);
  if (call.rng().chance(1, 16) && s.query_length >= 0 && s.key_length >= 0) {
    s.query_length = std::min(s.query_length, 1);
    s.key_length = std::min(s.key_length, 2);
    s.head_dim = call.rng().pick<int32_t>({2816, 2817});
  }
  const bool refused = s.refused_by_all(s.key_length) || s.key_length < 1 || s.head_dim < 1 ||
                       s.head_dim > 2816 || s.queries() * 20 > INT32_MAX;
  const std::vector<float> q = call.floats(count(refused, s.queries()));
  const size_t kv_count = count(refused, s.stored(s.key_length));
  const Operand out = call.output(q.size() * sizeof(float), 4, true);
  const Operand query = call.input(q, 4, true);
  const Operand key = call.input(call.floats(kv_count), 4, true);
  const Operand value = call.input(call.floats(kv_count), 4, true);
  auto& args = call.record<zk_ocu_op_sdpa_args_t>();
  args = {out.buffer,     query.buffer, key.buffer,  value.buffer,   s.batch_size,
          s.query_length, s.key_length, s.num_heads, s.num_kv_heads, s.head_dim};
  call.describe(describe(s));
  call.shape_label(label(s));
  call.run([&call, &args] { return vorel46(call.device(), nullptr, &args); });
  if (refused) call.expect_rejection();
}

// ---------------------------------------------------------------------------------------------
// Staged scores and output, float and 8-bit forms.

template <bool kBytes>
void staged_scores(Call& call) {
  const AttentionShape s = attention_shape(call, 140);
  const int32_t positions = kBytes ? s.capacity : s.key_length;
  const bool refused = s.refused_by_all(positions) || (kBytes && s.capacity < s.key_length);
  const Operand out = call.output(count(refused, s.scores()) * sizeof(float), 4, true);
  const Operand query = call.input(call.floats(count(refused, s.queries())), 4, true);
  const size_t key_elements = count(refused, s.stored(positions));
  const Operand key = kBytes ? call.input(call.bytes(key_elements), 1, true)
                             : call.input(call.floats(key_elements), 4, true);
  call.describe(describe(s));
  call.shape_label(label(s));
  if (kBytes) {
    const Operand params =
        call.input(call.floats(count(refused, int64_t{2} * s.batch_size * s.capacity)), 4, true);
    auto& args = call.record<zk_ocu_op_sdpa_scores_u8_args_t>();
    args = {out.buffer,   query.buffer, key.buffer,  params.buffer,  s.batch_size, s.query_length,
            s.key_length, s.capacity,   s.num_heads, s.num_kv_heads, s.head_dim};
    call.run([&call, &args] { return vorel201(call.device(), nullptr, &args); });
  } else {
    auto& args = call.record<zk_ocu_op_sdpa_scores_args_t>();
    args = {out.buffer,   query.buffer, key.buffer,     s.batch_size, s.query_length,
            s.key_length, s.num_heads,  s.num_kv_heads, s.head_dim};
    call.run([&call, &args] { return vorel189(call.device(), nullptr, &args); });
  }
  if (refused) call.expect_rejection();
}

ZK_FUZZ_OPERATOR(vorel189) { staged_scores<false>(call); }
ZK_FUZZ_OPERATOR(vorel201) { staged_scores<true>(call); }

// head_dim up to 1100: more than 1024 threads of dimensions fail the launch.
template <bool kBytes>
void staged_output(Call& call) {
  const AttentionShape s = attention_shape(call, 1100);
  const int32_t positions = kBytes ? s.capacity : s.key_length;
  const bool refused = s.refused_by_all(positions) || (kBytes && s.capacity < s.key_length);
  const Operand out = call.output(count(refused, s.queries()) * sizeof(float), 4, true);
  const Operand weights = call.input(call.floats(count(refused, s.scores())), 4, true);
  const size_t value_elements = count(refused, s.stored(positions));
  const Operand value = kBytes ? call.input(call.bytes(value_elements), 1, true)
                               : call.input(call.floats(value_elements), 4, true);
  call.describe(describe(s));
  call.shape_label(label(s));
  if (kBytes) {
    const Operand params =
        call.input(call.floats(count(refused, int64_t{2} * s.batch_size * s.capacity)), 4, true);
    auto& args = call.record<zk_ocu_op_sdpa_output_u8_args_t>();
    args = {out.buffer,   weights.buffer, value.buffer, params.buffer,
            s.batch_size, s.query_length, s.key_length, s.capacity,
            s.num_heads,  s.num_kv_heads, s.head_dim};
    call.run([&call, &args] { return vorel179(call.device(), nullptr, &args); });
  } else {
    auto& args = call.record<zk_ocu_op_sdpa_output_args_t>();
    args = {out.buffer,   weights.buffer, value.buffer,   s.batch_size, s.query_length,
            s.key_length, s.num_heads,    s.num_kv_heads, s.head_dim};
    call.run([&call, &args] { return vorel64(call.device(), nullptr, &args); });
  }
  if (refused) call.expect_rejection();
}

ZK_FUZZ_OPERATOR(vorel64) { staged_output<false>(call); }
ZK_FUZZ_OPERATOR(vorel179) { staged_output<true>(call); }

// ---------------------------------------------------------------------------------------------
// Mask and bias: the score tensor in place, with plain references.

// Extents of a score tensor with at most 2^14 rows' worth of blocks when runnable. A tensor
// without scores keeps its other extents small, as its blocks still run (or have biases to
// read); the mask keeps rows past 65535, as its launch then fails at once.
struct ScoreTensor {
  int32_t matrices;
  int32_t rows;
  int32_t columns;
  bool runnable;
};

ScoreTensor score_tensor(Call& call, bool keep_unlaunchable_rows) {
  const zk_fuzz::Shape s = call.shape(3, 1 << 14);
  ScoreTensor t{s[0], s[1], s[2], s.kind == zk_fuzz::ShapeKind::kRunnable};
  if (t.runnable && s.elements() == 0) {
    t.matrices = std::min(t.matrices, 3);
    if (!keep_unlaunchable_rows || t.rows <= 65535) t.rows = std::min(t.rows, 300);
    t.columns = std::min(t.columns, 300);
  }
  return t;
}

ZK_FUZZ_OPERATOR(vorel153) {
  const ScoreTensor t = score_tensor(call, true);
  const size_t elements =
      t.runnable ? static_cast<size_t>(int64_t{t.matrices} * t.rows * t.columns) : 0;
  // Ranges are read only by launched blocks: at most 65535 rows.
  const size_t range_rows = t.runnable ? static_cast<size_t>(std::min(t.rows, 65535)) : 0;
  std::vector<int32_t> ranges = call.int32s(2 * range_rows);
  for (int32_t& bound : ranges) {
    if (call.rng().chance(3, 4)) bound = static_cast<int32_t>(call.rng().below(t.columns + 3)) - 1;
  }
  const std::vector<float> before = call.floats(elements);
  const Operand scores = call.inout(before, 4, true);
  const Operand range_operand = call.input(ranges, 4, true);
  auto& args = call.record<zk_ocu_op_sdpa_mask_apply_args_t>();
  args = {scores.buffer, range_operand.buffer, t.matrices, t.rows, t.columns};
  const std::string text = zk_fuzz::fields(
      {{"num_matrices", t.matrices}, {"query_length", t.rows}, {"key_length", t.columns}});
  call.describe(text);
  call.shape_label(text);
  call.run([&call, &args] { return vorel153(call.device(), nullptr, &args); });
  call.check([scores, before, ranges, t](Call& c) {
    std::vector<float> expected = before;
    for (size_t e = 0; e < expected.size(); ++e) {
      const size_t row = (e / t.columns) % t.rows;
      const int64_t j = static_cast<int64_t>(e % t.columns);
      if (j < ranges[2 * row] || j > ranges[2 * row + 1]) expected[e] = -INFINITY;
    }
    c.expect_values("mask", expected, c.values<float>(scores));
  });
}

ZK_FUZZ_OPERATOR(vorel221) {
  const ScoreTensor t = score_tensor(call, false);
  const auto sized = [&t](int32_t a, int32_t b) {
    return t.runnable ? static_cast<size_t>(int64_t{a} * b) : 0;
  };
  const std::vector<float> before = call.floats(sized(t.matrices, t.rows) * t.columns);
  const std::vector<float> row_bias = call.floats(sized(t.matrices, t.rows));
  const std::vector<float> column_bias = call.floats(sized(t.matrices, t.columns));
  const Operand scores = call.inout(before, 4, true);
  const Operand row_operand = call.input(row_bias, 4, true);
  const Operand column_operand = call.input(column_bias, 4, true);
  auto& args = call.record<zk_ocu_op_sdpa_bias_apply_args_t>();
  args = {scores.buffer, row_operand.buffer, column_operand.buffer, t.matrices, t.rows, t.columns};
  const std::string text = zk_fuzz::fields(
      {{"num_matrices", t.matrices}, {"num_rows", t.rows}, {"num_columns", t.columns}});
  call.describe(text);
  call.shape_label(text);
  call.run([&call, &args] { return vorel221(call.device(), nullptr, &args); });
  call.check([scores, before, row_bias, column_bias, t](Call& c) {
    std::vector<float> expected = before;
    for (size_t e = 0; e < expected.size(); ++e) {
      const size_t matrix = e / (static_cast<size_t>(t.rows) * t.columns);
      const size_t row = (e / t.columns) % t.rows;
      const size_t column = e % t.columns;
      expected[e] =
          before[e] + (row_bias[matrix * t.rows + row] + column_bias[matrix * t.columns + column]);
    }
    c.expect_values("bias", expected, c.values<float>(scores));
  });
}

// ---------------------------------------------------------------------------------------------
// Gaussian attention: windows may be negative (refused), anchors anything.

ZK_FUZZ_OPERATOR(vorel236) {
  const int32_t outputs = call.extent(100);
  const int32_t inputs = call.extent(300);
  const int32_t channels = call.rng().chance(1, 16) ? 1025 : call.extent(64);
  int32_t after =
      call.rng().chance(1, 8) ? call.rng().pick<int32_t>({INT32_MAX, 1 << 20}) : call.extent(40);
  int32_t before =
      call.rng().chance(1, 8) ? call.rng().pick<int32_t>({INT32_MAX, 1 << 20}) : call.extent(40);
  const bool refused = call.rng().chance(1, 12);
  if (refused)
    (call.rng().chance(1, 2) ? after : before) = call.rng().pick<int32_t>({-1, INT32_MIN});
  const size_t output_count = refused ? 0 : static_cast<size_t>(outputs) * channels;
  const size_t input_count = refused ? 0 : static_cast<size_t>(inputs) * channels;
  std::vector<int32_t> anchors = call.int32s(refused ? 0 : static_cast<size_t>(outputs));
  for (int32_t& anchor : anchors) {
    if (call.rng().chance(3, 4)) anchor = static_cast<int32_t>(call.rng().below(inputs + 2)) - 1;
  }
  const Operand out = call.output(output_count * sizeof(float), 4, true);
  const Operand input = call.input(call.floats(input_count), 4, true);
  const Operand widths = call.input(call.floats(refused ? 0 : inputs), 4, true);
  const Operand centers = call.input(call.floats(refused ? 0 : inputs), 4, true);
  const Operand anchor_operand = call.input(anchors, 4, true);
  auto& args = call.record<zk_ocu_op_gaussian_attention_args_t>();
  args = {out.buffer, input.buffer, widths.buffer, centers.buffer, anchor_operand.buffer,
          outputs,    inputs,       channels,      after,          before};
  call.describe(zk_fuzz::fields({{"num_outputs", outputs},
                                 {"num_inputs", inputs},
                                 {"channels", channels},
                                 {"window_after", after},
                                 {"window_before", before}}));
  call.shape_label(
      zk_fuzz::fields({{"num_outputs", outputs}, {"num_inputs", inputs}, {"channels", channels}}));
  call.run([&call, &args] { return vorel236(call.device(), nullptr, &args); });
  if (refused) call.expect_rejection();
}

}  // namespace
