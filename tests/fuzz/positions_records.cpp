// Generators for the position tables and lookups. Token ids, position rows and gather
// indices are the caller's to keep inside their tables, so the generators draw them inside;
// the adversarial part is the shapes (empty and grid-limit extents, empty tables) and the
// values. The gathers are checked bit for bit; the encoding table goes through the fast
// power and the math library, and only its first pair, whose angle is 0, is checked.
#include <algorithm>
#include <cmath>
#include <vector>

#include "fuzz_registry.h"

namespace {

using zk_fuzz::Call;
using zk_fuzz::Operand;
using zk_fuzz::Shape;
using zk_fuzz::ShapeKind;

constexpr int64_t kBudget = 1 << 22;
// The gathers launch a block per row or per pair, each of 256 threads that the emulator runs
// one by one: their shapes stay within fewer elements, so that blocks stay few.
constexpr int64_t kGridBudget = 1 << 18;

// Rows of `columns` elements a table may have within the budget, at least 1.
int32_t table_rows(Call& call, int32_t columns) {
  const int64_t limit = columns > 0 ? std::max<int64_t>(kBudget / 4 / columns, 1) : 64;
  return 1 + call.extent(static_cast<int32_t>(std::min<int64_t>(limit, 1 << 16)) - 1);
}

ZK_FUZZ_OPERATOR(vorel226) {
  const Shape s = call.shape(2, kBudget);
  const int32_t positions = s[0];
  const int32_t dim = s[1];
  const std::vector<float> constants = call.floats(2);
  const size_t pairs = s.kind == ShapeKind::kRunnable ? static_cast<size_t>(dim / 2) : 0;
  const std::vector<float> factor_values = call.floats(pairs);
  const Operand factors = call.input(factor_values);
  const Operand out = call.output(s.elements() * 4, 4);
  auto& args = call.record<zk_ocu_op_precompute_encoding_args_t>();
  args = {out.buffer, factors.buffer, constants[0],  constants[1], positions,
          dim,        out.offset,     factors.offset};
  call.describe(zk_fuzz::fields({{"num_positions", positions},
                                 {"dim", dim},
                                 {"output_offset", out.offset},
                                 {"freq_factors_offset", factors.offset}}));
  call.shape_label(zk_fuzz::fields({{"num_positions", positions}, {"dim", dim}}));
  call.run([&call, &args] { return vorel226(call.device(), nullptr, &args); });
  if (s.kind == ShapeKind::kRunnable) {
    call.expect_status({positions > 0 ? ZK_STATUS_OK : ZK_STATUS_DEVICE_FAILURE});
  }
  // Pair 0 of row 0: exponent 0 makes the power exactly 1 for a positive finite theta, and
  // the angle 0 / factor is a zero (signed as the factor) for any factor but 0 and NaN, so
  // the pair is the amplitude and that zero times it.
  const bool exact = pairs > 0 && constants[0] > 0.0f && std::isfinite(constants[0]) &&
                     factor_values[0] != 0.0f && !std::isnan(factor_values[0]);
  if (!exact) return;
  const std::vector<float> expected{constants[1], (0.0f / factor_values[0]) * constants[1]};
  call.check([out, expected](Call& c) {
    const std::vector<float> got = c.values<float>(out);
    c.expect_values("encoding row 0", expected, std::vector<float>(got.begin(), got.begin() + 2));
  });
}

ZK_FUZZ_OPERATOR(vorel206) {
  const Shape s = call.shape(3, kGridBudget);
  const int32_t queries = s[0];
  const int32_t keys = s[1];
  const int32_t dim = s[2];
  int32_t table_length = table_rows(call, dim);
  if (call.rng().chance(1, 16)) table_length = call.rng().pick<int32_t>({0, -1, INT32_MIN});
  const bool runnable = s.kind == ShapeKind::kRunnable && table_length >= 1;
  const std::vector<float> table =
      call.floats(runnable ? static_cast<size_t>(table_length) * dim : 0);
  const Operand table_operand = call.input(table, 4, true);
  const Operand out = call.output(runnable ? s.elements() * 4 : 0, 4, true);
  auto& args = call.record<zk_ocu_op_rel_pos_lookup_args_t>();
  args = {out.buffer, table_operand.buffer, queries, keys, dim, table_length};
  call.describe(zk_fuzz::fields({{"query_length", queries},
                                 {"key_length", keys},
                                 {"dim", dim},
                                 {"table_length", table_length}}));
  call.shape_label(
      zk_fuzz::fields({{"query_length", queries}, {"key_length", keys}, {"dim", dim}}));
  call.run([&call, &args] { return vorel206(call.device(), nullptr, &args); });
  if (!runnable) {
    call.expect_rejection();
    return;
  }
  call.expect_status({queries > 0 && keys > 0 ? ZK_STATUS_OK : ZK_STATUS_DEVICE_FAILURE});
  call.check([out, table, queries, keys, dim, table_length](Call& c) {
    const int64_t query_ratio = std::max(queries / keys, 1);
    const int64_t key_ratio = std::max(keys / queries, 1);
    std::vector<float> expected(static_cast<size_t>(queries) * keys * dim);
    for (int64_t q = 0; q < queries; ++q) {
      for (int64_t k = 0; k < keys; ++k) {
        const int64_t r = std::min<int64_t>(
            std::max<int64_t>(q * key_ratio - k * query_ratio + (keys - 1) * query_ratio, 0),
            table_length - 1);
        std::copy_n(table.begin() + r * dim, dim, expected.begin() + (q * keys + k) * dim);
      }
    }
    c.expect_values("relative-position rows", expected, c.values<float>(out));
  });
}

ZK_FUZZ_OPERATOR(vorel220) {
  const Shape s = call.shape(3, kGridBudget);
  const int32_t batch = s[0];
  const int32_t seq_len = s[1];
  const int32_t dim = s[2];
  const bool runnable = s.kind == ShapeKind::kRunnable;
  const int32_t vocabulary = table_rows(call, dim);
  const int32_t position_offset = call.extent(8);
  const size_t tokens = runnable ? static_cast<size_t>(batch) * seq_len : 0;
  std::vector<int32_t> ids(tokens);
  for (int32_t& id : ids) id = static_cast<int32_t>(call.rng().below(vocabulary));
  const size_t width = runnable ? static_cast<size_t>(dim) : 0;
  const std::vector<float> table = call.floats(vocabulary * width);
  const std::vector<float> positions =
      call.floats((runnable ? static_cast<size_t>(seq_len) + position_offset : 0) * width);
  const float scale = call.floats(1)[0];
  const Operand out = call.output(tokens * width * 4, 4, true);
  const Operand id_operand = call.input(ids, 4, true);
  const Operand table_operand = call.input(table, 4, true);
  const Operand position_operand = call.input(positions, 4, true);
  auto& args = call.record<zk_ocu_op_embedding_args_t>();
  args = {out.buffer,
          id_operand.buffer,
          table_operand.buffer,
          position_operand.buffer,
          scale,
          position_offset,
          batch,
          seq_len,
          dim};
  call.describe(zk_fuzz::fields({{"batch_size", batch},
                                 {"seq_len", seq_len},
                                 {"dim", dim},
                                 {"position_offset", position_offset},
                                 {"vocabulary", vocabulary}}));
  call.shape_label(zk_fuzz::fields({{"batch_size", batch}, {"seq_len", seq_len}, {"dim", dim}}));
  call.run([&call, &args] { return vorel220(call.device(), nullptr, &args); });
  if (!runnable) return;
  // The grid is (batch_size, seq_len) unclamped: empty or beyond the y limit, the launch fails.
  const bool launches = batch > 0 && seq_len > 0 && seq_len <= 65535;
  call.expect_status({launches ? ZK_STATUS_OK : ZK_STATUS_DEVICE_FAILURE});
  call.check([out, ids, table, positions, scale, position_offset, seq_len, width](Call& c) {
    std::vector<float> expected(ids.size() * width);
    for (size_t t = 0; t < ids.size(); ++t) {
      const size_t s = t % static_cast<size_t>(seq_len);
      for (size_t d = 0; d < width; ++d) {
        expected[t * width + d] = std::fma(table[ids[t] * width + d], scale,
                                           positions[(s + position_offset) * width + d]);
      }
    }
    c.expect_values("embedding", expected, c.values<float>(out));
  });
}

ZK_FUZZ_OPERATOR(vorel246) {
  const Shape s = call.shape(2, kGridBudget);
  const int32_t count = s[0];
  const int32_t row_bytes = s[1];
  const bool runnable = s.kind == ShapeKind::kRunnable;
  const int32_t rows = table_rows(call, row_bytes / 4 + 1);
  std::vector<int32_t> indices(runnable ? static_cast<size_t>(count) : 0);
  for (int32_t& index : indices) index = static_cast<int32_t>(call.rng().below(rows));
  const size_t width = runnable ? static_cast<size_t>(row_bytes) : 0;
  const std::vector<uint8_t> input = call.bytes(rows * width);
  const Operand out = call.output(indices.size() * width, 1, true);
  const Operand in = call.input(input, 1, true);
  const Operand index_operand = call.input(indices, 4, true);
  auto& args = call.record<zk_ocu_op_index_select_args_t>();
  args = {out.buffer, in.buffer, index_operand.buffer, count, row_bytes};
  call.describe(
      zk_fuzz::fields({{"num_indices", count}, {"row_bytes", row_bytes}, {"rows", rows}}));
  call.shape_label(zk_fuzz::fields({{"num_indices", count}, {"row_bytes", row_bytes}}));
  call.run([&call, &args] { return vorel246(call.device(), nullptr, &args); });
  if (!runnable) return;
  call.expect_status({count > 0 ? ZK_STATUS_OK : ZK_STATUS_DEVICE_FAILURE});
  call.check([out, input, indices, width](Call& c) {
    std::vector<uint8_t> expected(indices.size() * width);
    for (size_t r = 0; r < indices.size(); ++r) {
      std::copy_n(input.begin() + indices[r] * width, width, expected.begin() + r * width);
    }
    c.expect_values("index select", expected, c.contents(out));
  });
}

}  // namespace
