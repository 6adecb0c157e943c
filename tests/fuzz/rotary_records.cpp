// Generators for the rotary embeddings: the table-driven encoding of the attention family
// (reference: the pair rotation with its fixed roundings), the rotation by position angles,
// the multimodal cosine/sine table and the vision patch rotation (these three go through
// the math library's transcendentals and are checked for status, log, guards and misuse).
#include <cmath>
#include <vector>

#include "fuzz_registry.h"

namespace {

using zk_fuzz::Call;
using zk_fuzz::Operand;
using zk_fuzz::Shape;
using zk_fuzz::ShapeKind;

// Every block of these kernels has 256 threads, and the grids grow with the shape: a small
// budget keeps the emulated calls quick.
constexpr int64_t kBudget = 1 << 14;

// Builds one attention-encode call: a batch x sequence x heads x head_dim float tensor rotated in
// place by consecutive table rows, with the expected status and, when the call can run, a host
// reference for every element.
ZK_FUZZ_OPERATOR(vorel73) {
  const Shape s = call.shape(4, kBudget);  // batch, sequence, heads, head_dim
  const int32_t head_dim = s[3];
  // The stride is head_dim plus a drawn extra, so a row is normally at least as wide as the
  // head_dim floats read from it.
  int32_t table_stride = head_dim + call.extent(8);
  // A stride of -1 or INT32_MIN makes the call non-runnable. A stride of 0 stays runnable: every
  // position then reads the same row.
  if (call.rng().chance(1, 16)) table_stride = call.rng().pick<int32_t>({-1, INT32_MIN, 0});
  int32_t position = call.extent(64);
  // Negative positions are refused below. With INT32_MAX, the end of the last row only fits in 32
  // bits when the stride is 0.
  if (call.rng().chance(1, 16)) position = call.rng().pick<int32_t>({-1, INT32_MIN, INT32_MAX});
  // The reference tests `interleaved != 0`, so -7 takes the interleaved layout just as 1 does.
  const int32_t interleaved = call.rng().pick<int32_t>({0, 1, -7});
  // Rows position, ..., position + sequence - 1 of the table are read, each up to head_dim
  // floats from its start.
  const int64_t rows_before_last = static_cast<int64_t>(position) + s[1] - 1;
  // Only the rows actually read are counted. Example: position 2, sequence 3, stride 10, head_dim
  // 8 gives rows_before_last 4 and 4 * 10 + 8 = 48 floats. An empty sequence needs no table.
  const int64_t table_floats = s[1] > 0 ? rows_before_last * table_stride + head_dim : 0;
  // The end of the row after the last one must fit in int32. This keeps every table offset the
  // kernel forms within 32 bits.
  const bool runnable = s.kind == ShapeKind::kRunnable && table_stride >= 0 && position >= 0 &&
                        (rows_before_last + 1) * table_stride + head_dim <= INT32_MAX;
  // Both the tensor and the table are generated only when the table fits the budget; otherwise
  // both vectors stay empty.
  const bool table_fits = runnable && table_floats <= kBudget;
  const std::vector<float> data = call.floats(table_fits ? s.elements() : 0);
  const std::vector<float> table = call.floats(table_fits ? table_floats : 0);
  const Operand tensor = call.inout(data, 4, true);
  const Operand angles = call.input(table, 4, true);
  // The record is edited in place below, after describe() has captured the drawn values, so the
  // description keeps the drawn sequence and position.
  auto& args = call.record<zk_ocu_op_attention_encode_args_t>();
  args = {tensor.buffer, angles.buffer, s[0],     s[1],       s[2],
          head_dim,      table_stride,  position, interleaved};
  call.describe(zk_fuzz::fields({{"batch_size", s[0]},
                                 {"sequence_length", s[1]},
                                 {"num_heads", s[2]},
                                 {"head_dim", head_dim},
                                 {"table_stride", table_stride},
                                 {"position", position},
                                 {"interleaved", interleaved}}));
  call.shape_label(zk_fuzz::fields({{"batch_size", s[0]},
                                    {"sequence_length", s[1]},
                                    {"num_heads", s[2]},
                                    {"head_dim", head_dim}}));
  // A table too large for the budget: the call is not made with it.
  if (runnable && !table_fits) {
    // A sequence length of 0 leaves no rows to read, and it turns the run into the empty-grid case
    // expected at the status check.
    args.sequence_length = 0;
    args.position = 0;
  }
  call.run([&call, &args] { return vorel73(call.device(), nullptr, &args); });
  // Refused records get no status or value expectation beyond the rejection.
  if (!runnable) {
    call.expect_rejection();
    return;
  }
  // An empty batch, sequence or head count makes an empty grid.
  const bool empty_grid = args.batch_size == 0 || args.sequence_length == 0 || args.num_heads == 0;
  // The status is read from the record after any zeroing, so an oversized table is expected to
  // fail as an empty grid.
  call.expect_status({empty_grid ? ZK_STATUS_DEVICE_FAILURE : ZK_STATUS_OK});
  if (empty_grid) return;
  // The check holds a copy of the record, not the reference into the call.
  const zk_ocu_op_attention_encode_args_t r = args;
  call.check([tensor, data, table, r](Call& c) {
    std::vector<float> expected = data;
    // An odd head_dim leaves the last element unrotated in both layouts. Example: head_dim 5 gives
    // half 2; the pairs are (0,2),(1,3) or (0,1),(2,3), and element 4 keeps its value.
    const int32_t half = r.head_dim / 2;
    for (int64_t a = 0; a < r.batch_size; ++a) {
      for (int64_t b = 0; b < r.sequence_length; ++b) {
        for (int64_t n = 0; n < r.num_heads; ++n) {
          // The tensor is laid out as [batch][sequence][head][head_dim].
          float* head =
              expected.data() + ((a * r.sequence_length + b) * r.num_heads + n) * r.head_dim;
          // Token b uses the table row of absolute position b + position; only its first 2 * half
          // floats are read.
          const float* row = table.data() + (b + r.position) * r.table_stride;
          for (int32_t j = 0; j < half; ++j) {
            // The interleaved layout pairs neighbours (2j, 2j+1); the split layout pairs j with j
            // + half. Both are references into `expected`, so the rotation is written in place.
            float& x0 = r.interleaved != 0 ? head[2 * j] : head[j];
            float& x1 = r.interleaved != 0 ? head[2 * j + 1] : head[j + half];
            // The two outputs round differently. `first` rounds both products and then subtracts.
            // `second` rounds x1 * row[2j] and adds x0 * row[2j + 1] to it with a single rounding
            // through fma.
            const float first = x0 * row[2 * j] - x1 * row[2 * j + 1];
            const float second = std::fma(x0, row[2 * j + 1], x1 * row[2 * j]);
            // Both results are computed from the unrotated x0 and x1 before either is stored.
            // Storing x0 first would feed its new value into `second`.
            x0 = first;
            x1 = second;
          }
        }
      }
    }
    c.expect_values("rotary encoding", expected, c.values<float>(tensor));
  });
}

// Builds a position-rotation call, in place or into a separate output. Only its status is
// predicted; no values are checked.
ZK_FUZZ_OPERATOR(vorel311) {
  const Shape s = call.shape(4, 1 << 12);  // batch, seq_len, heads, head_dim
  // Subtracting 50 makes negative offsets reachable.
  int32_t position_offset = call.extent(100) - 50;
  if (call.rng().chance(1, 16)) {
    // These offsets probe the rejection edge. INT32_MAX - 3 is accepted with seq_len 3 (sum
    // INT32_MAX) and refused with seq_len 4 (sum INT32_MAX + 1).
    position_offset = call.rng().pick<int32_t>({INT32_MIN, INT32_MAX, INT32_MAX - 3});
  }
  const float log_freq_step = call.floats(1)[0];
  const std::vector<float> data = call.floats(s.elements());
  const bool in_place = call.rng().chance(1, 2);
  const Operand in = in_place ? call.inout(data, 4, true) : call.input(data, 4, true);
  // In place, the output operand is the input operand itself.
  const Operand out = in_place ? in : call.output(data.size() * 4, 4, true);
  auto& args = call.record<zk_ocu_op_rope_args_t>();
  args = {out.buffer, in.buffer, s[0], s[1], s[2], s[3], position_offset, log_freq_step};
  call.describe(zk_fuzz::fields({{"batch_size", s[0]},
                                 {"seq_len", s[1]},
                                 {"num_heads", s[2]},
                                 {"head_dim", s[3]},
                                 {"position_offset", position_offset},
                                 {"in_place", in_place}}));
  call.shape_label(zk_fuzz::fields(
      {{"batch_size", s[0]}, {"seq_len", s[1]}, {"num_heads", s[2]}, {"head_dim", s[3]}}));
  call.run([&call, &args] { return vorel311(call.device(), nullptr, &args); });
  // Non-runnable shapes get no status expectation here.
  if (s.kind != ShapeKind::kRunnable) return;
  // The widening to 64 bits keeps the sum from overflowing when the offset is near INT32_MAX.
  if (static_cast<int64_t>(position_offset) + s[1] > INT32_MAX) {
    call.expect_rejection();
    return;
  }
  // The grid is (batch, positions, pairs), unclamped.
  const bool unlaunchable = s[0] == 0 || s[1] == 0 || s[3] < 2 || s[1] > 65535 || s[3] / 2 > 65535;
  call.expect_status({unlaunchable ? ZK_STATUS_DEVICE_FAILURE : ZK_STATUS_OK});
}

// Builds a multimodal cosine/sine table call for tokens x dim floats, fed by three int32 positions
// per token. Only the status is predicted: failure for zero tokens, success otherwise.
ZK_FUZZ_OPERATOR(vorel125) {
  const Shape s = call.shape(2, kBudget);  // tokens, dim
  // Subtracting 8 lets both axis limits be negative or zero.
  const int32_t axis1_limit = call.extent(64) - 8;
  const int32_t axis2_limit = call.extent(64) - 8;
  // In three calls of four, theta is one of three fixed bases; otherwise it is any float the
  // generator yields.
  const float theta =
      call.rng().chance(3, 4) ? call.rng().pick<float>({10000.0f, 1e6f, 2.0f}) : call.floats(1)[0];
  const Operand out = call.output(s.elements() * 4, 4);
  const size_t tokens = s.count(0);
  const Operand positions = call.input(call.int32s(tokens * 3), 4, true);
  auto& args = call.record<zk_ocu_op_interleaved_mrope_compute_args_t>();
  // The output offset is passed in the record, so the kernel must write from that offset into the
  // buffer.
  args = {out.buffer, positions.buffer, axis1_limit, axis2_limit, theta, s[0], s[1], out.offset};
  call.describe(zk_fuzz::fields({{"num_tokens", s[0]},
                                 {"dim", s[1]},
                                 {"axis1_limit", axis1_limit},
                                 {"axis2_limit", axis2_limit},
                                 {"output_offset", out.offset}}));
  call.shape_label(zk_fuzz::fields({{"num_tokens", s[0]}, {"dim", s[1]}}));
  call.run([&call, &args] { return vorel125(call.device(), nullptr, &args); });
  if (s.kind != ShapeKind::kRunnable) return;
  call.expect_status({s[0] == 0 ? ZK_STATUS_DEVICE_FAILURE : ZK_STATUS_OK});
}

// Builds a vision-patch rotation call. Window sizes that are not positive, or whose products
// overflow int32, must be refused; otherwise zero tokens or heads give a device failure.
ZK_FUZZ_OPERATOR(vorel15) {
  const Shape s = call.shape(3, kBudget);  // tokens, heads, head_dim
  auto window = [&call] {
    // The rare values probe refusal: 0, -1 and INT32_MIN are not positive, and 65536 squares past
    // int32.
    return call.rng().chance(1, 12) ? call.rng().pick<int32_t>({0, -1, INT32_MIN, 65536})
                                    : 1 + call.extent(6);
  };
  const int32_t merge_size = window();
  const int32_t merged_height = window();
  const int32_t merged_width = window();
  const float theta = call.rng().chance(3, 4) ? 10000.0f : call.floats(1)[0];
  const std::vector<float> data = call.floats(s.elements());
  const bool in_place = call.rng().chance(1, 2);
  const Operand in = in_place ? call.inout(data, 4, true) : call.input(data, 4, true);
  const Operand out = in_place ? in : call.output(data.size() * 4, 4, true);
  auto& args = call.record<zk_ocu_op_vision_rope_args_t>();
  args = {out.buffer, in.buffer, s[0], s[1], s[2], theta, merge_size, merged_height, merged_width};
  call.describe(zk_fuzz::fields({{"num_tokens", s[0]},
                                 {"num_heads", s[1]},
                                 {"head_dim", s[2]},
                                 {"merge_size", merge_size},
                                 {"merged_height", merged_height},
                                 {"merged_width", merged_width},
                                 {"in_place", in_place}}));
  call.shape_label(
      zk_fuzz::fields({{"num_tokens", s[0]}, {"num_heads", s[1]}, {"head_dim", s[2]}}));
  call.run([&call, &args] { return vorel15(call.device(), nullptr, &args); });
  if (s.kind != ShapeKind::kRunnable) return;
  // The products are formed in int64 so the check itself cannot overflow.
  const int64_t side = merge_size;
  if (merge_size < 1 || merged_height < 1 || merged_width < 1 ||
      side * side * merged_width > INT32_MAX || side * merged_height > INT32_MAX) {
    call.expect_rejection();
    return;
  }
  // head_dim 0 is not expected to fail.
  call.expect_status({s[0] == 0 || s[1] == 0 ? ZK_STATUS_DEVICE_FAILURE : ZK_STATUS_OK});
}

}  // namespace
