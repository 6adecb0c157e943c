// Generators for the block-quantized weight product (single-row and batched paths) and the
// weight block preprocessing. Weights, scale codes and the permutation start at their
// buffers' addresses (the records have no offsets for them). The product accumulates with
// float atomics, so no reference is compared here; the operator tests cover the values.
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_registry.h"

namespace {

using zk_fuzz::Call;
using zk_fuzz::Operand;

constexpr int32_t kWidths = 8;

struct Weights {
  int32_t num_groups = 0;
  int32_t num_blocks[kWidths] = {};
  bool valid = true;  // false: a negative count or a total beyond 32-bit indexing
  bool long_segment = false;
  int64_t total_blocks = 0;
  int64_t weight_bytes = 0;
};

// Mostly a few small segments; now and then a long single segment of one of `long_blocks`
// column blocks (a grid-limit edge), a negative count or totals beyond 32 bits.
Weights pick_weights(Call& call, std::initializer_list<int32_t> long_blocks,
                     std::initializer_list<int32_t> long_widths) {
  Weights w;
  const uint64_t roll = call.rng().below(64);
  if (roll == 0) {
    w.valid = false;
    w.num_groups = call.rng().pick<int32_t>({-1, -16, INT32_MIN, 3});
    w.num_blocks[call.rng().below(kWidths)] = w.num_groups == 3 ? -1 : 2;
    return w;
  }
  if (roll == 1) {
    w.valid = false;
    w.num_groups = call.rng().pick<int32_t>({1 << 27, 134217727, 1 << 20, 65536});
    w.num_blocks[call.rng().below(kWidths)] = call.rng().pick<int32_t>({1 << 20, 65536, 1 << 30});
    return w;
  }
  if (roll == 2) {
    w.long_segment = true;
    w.num_groups = 1;
    w.num_blocks[call.rng().pick(long_widths) - 1] = call.rng().pick(long_blocks);
  } else {
    w.num_groups = call.extent(call.rng().chance(1, 8) ? 300 : 40);
    for (int32_t& blocks : w.num_blocks) {
      if (call.rng().chance(1, 3)) blocks = call.extent(call.rng().chance(1, 8) ? 300 : 12);
    }
  }
  for (int32_t b = 1; b <= kWidths; ++b) {
    w.total_blocks += w.num_blocks[b - 1];
    w.weight_bytes += int64_t{16} * b * w.num_blocks[b - 1] * w.num_groups;
  }
  return w;
}

std::string describe_blocks(const Weights& w) {
  std::string text = "num_groups=" + std::to_string(w.num_groups) + " num_blocks={";
  for (int32_t b = 0; b < kWidths; ++b) {
    text += (b == 0 ? "" : ",") + std::to_string(w.num_blocks[b]);
  }
  return text + "}";
}

ZK_FUZZ_OPERATOR(vorel187) {
  // Past the single-row path's 65535 x 4 column blocks.
  Weights w = pick_weights(call, {262140, 262141, 262144}, {1, 2, 3, 4, 5, 6, 7, 8});
  const int64_t columns = 8 * w.total_blocks;
  int32_t num_rows;
  if (call.rng().chance(1, 24)) {
    num_rows = call.rng().pick<int32_t>({-1, -65536, INT32_MIN});
    call.expect_rejection();
  } else if (w.valid && columns <= 64 && w.num_groups <= 16 && call.rng().chance(1, 48)) {
    // The batched path's row grid past its limit.
    num_rows = call.rng().pick<int32_t>({65535, 65536, 65537});
  } else if (w.long_segment) {
    num_rows = 1;
  } else {
    num_rows = call.rng().chance(1, 2) ? 1 : call.extent(columns > 512 ? 4 : 80);
  }
  if (!w.valid) call.expect_rejection();
  // Cost grows with rows x columns x groups; keep calls quick.
  if (w.valid && num_rows > 1 && num_rows * columns * std::max(1, w.num_groups) > (1 << 24)) {
    num_rows = 2;
  }
  const bool runnable = w.valid && num_rows >= 0;
  const size_t rows = runnable ? static_cast<size_t>(num_rows) : 0;
  const size_t k = runnable ? static_cast<size_t>(columns) : 0;
  const size_t n = runnable ? 16 * static_cast<size_t>(w.num_groups) : 0;
  std::vector<uint32_t> permutation(k);
  for (uint32_t& p : permutation) p = static_cast<uint32_t>(call.rng().below(k));
  std::vector<uint16_t> scales(runnable ? 2 * static_cast<size_t>(w.total_blocks) * w.num_groups
                                        : 0);
  for (uint16_t& code : scales) code = static_cast<uint16_t>(call.rng().next());
  const Operand input = call.input(call.floats(rows * k));
  const Operand output = call.output(rows * n * 4, 4);
  const Operand permutation_operand = call.input(permutation, 4, true);
  const Operand scale_operand = call.input(scales, 4, true);
  const Operand weight_operand =
      call.input(call.bytes(runnable ? static_cast<size_t>(w.weight_bytes) : 0), 16, true);
  auto& args = call.record<zk_ocu_op_weight_16x8_args_t>();
  args.output = output.buffer;
  args.input = input.buffer;
  args.permutation = permutation_operand.buffer;
  args.scales = scale_operand.buffer;
  args.weights = weight_operand.buffer;
  args.num_rows = num_rows;
  args.num_groups = w.num_groups;
  std::copy(w.num_blocks, w.num_blocks + kWidths, args.num_blocks);
  args.output_offset = output.offset;
  args.input_offset = input.offset;
  call.describe(
      zk_fuzz::fields({{"num_rows", num_rows}}) + " " + describe_blocks(w) + " " +
      zk_fuzz::fields({{"output_offset", output.offset}, {"input_offset", input.offset}}));
  call.shape_label(zk_fuzz::fields({{"num_rows", num_rows}}) + " " + describe_blocks(w));
  // Scratch allocation can fail only under fault injection; 1 stays in the set for a device
  // short of memory.
  if (runnable) call.expect_status({ZK_STATUS_OK, ZK_STATUS_DEVICE_FAILURE, ZK_STATUS_NO_MEMORY});
  call.run([&call, &args] { return vorel187(call.device(), nullptr, &args); });
}

ZK_FUZZ_OPERATOR(vorel252) {
  // Past the preprocessing's 65535 x 16 column blocks, at the widths it rewrites.
  const Weights w = pick_weights(call, {1048560, 1048561}, {3, 5, 6, 7});
  if (!w.valid) call.expect_rejection();
  const Operand weights =
      call.inout(call.bytes(w.valid ? static_cast<size_t>(w.weight_bytes) : 0), 16, true);
  auto& args = call.record<zk_ocu_op_weight_16x8_preprocess_blocks_args_t>();
  args.weights = weights.buffer;
  args.num_groups = w.num_groups;
  std::copy(w.num_blocks, w.num_blocks + kWidths, args.num_blocks);
  call.describe(describe_blocks(w));
  call.shape_label(describe_blocks(w));
  call.run([&call, &args] { return vorel252(call.device(), nullptr, &args); });
}

}  // namespace
