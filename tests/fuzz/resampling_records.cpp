// Generators for the resizes, checked bit for bit against the references their tests use.
// Output extents and channels come from the fuzzer's shapes; input extents are drawn apart
// (each tensor is checked on its own), now and then empty or negative, which the operators
// refuse.
#include <algorithm>
#include <vector>

#include "../ops/resampling_reference.h"
#include "fuzz_registry.h"

namespace {

using zk_fuzz::Call;
using zk_fuzz::Operand;
using zk_fuzz::Shape;
using zk_fuzz::ShapeKind;
using zk_test::resampling::Image;

// A block per output position or pixel, each of 256 threads that the emulator runs one by
// one: outputs stay within 2^18 elements.
constexpr int64_t kBudget = 1 << 18;

// An input extent for `per_position` values each: within the budget, sometimes empty or
// negative.
int32_t input_extent(Call& call, int64_t per_position) {
  if (call.rng().chance(1, 16)) return call.rng().pick<int32_t>({0, -1, INT32_MIN});
  const int64_t limit = per_position > 0 ? kBudget / per_position : kBudget;
  return 1 + call.extent(static_cast<int32_t>(std::max<int64_t>(limit, 1)) - 1);
}

ZK_FUZZ_OPERATOR(vorel192) {
  const Shape s = call.shape(2, kBudget);
  const int32_t output_length = s[0];
  const int32_t channels = s[1];
  const int32_t input_length = input_extent(call, channels);
  const bool runnable = s.kind == ShapeKind::kRunnable && input_length >= 1;
  const std::vector<float> input =
      call.floats(runnable ? static_cast<size_t>(input_length) * channels : 0);
  const Operand in = call.input(input, 4, true);
  const Operand out = call.output(runnable ? s.elements() * 4 : 0, 4, true);
  auto& args = call.record<zk_ocu_op_interpolate_1d_args_t>();
  args = {out.buffer, in.buffer, output_length, input_length, channels};
  call.describe(zk_fuzz::fields(
      {{"output_length", output_length}, {"input_length", input_length}, {"channels", channels}}));
  call.shape_label(zk_fuzz::fields({{"output_length", output_length}, {"channels", channels}}));
  call.run([&call, &args] { return vorel192(call.device(), nullptr, &args); });
  if (!runnable) {
    call.expect_rejection();
    return;
  }
  call.expect_status({output_length > 0 ? ZK_STATUS_OK : ZK_STATUS_DEVICE_FAILURE});
  call.check([out, input, output_length, input_length, channels](Call& c) {
    c.expect_values(
        "linear resize",
        zk_test::resampling::linear_1d_reference(input, output_length, input_length, channels),
        c.values<float>(out));
  });
}

void resize_2d(Call& call, bool bicubic) {
  const Shape s = call.shape(3, kBudget);
  const Image to{s[0], s[1], s[2]};
  const int32_t width = input_extent(call, to.channels);
  const Image from{input_extent(call, int64_t{std::max(width, 1)} * to.channels), width,
                   to.channels};
  const bool runnable = s.kind == ShapeKind::kRunnable && from.height >= 1 && from.width >= 1;
  const std::vector<float> input = call.floats(runnable ? from.count() : 0);
  const Operand in = call.input(input, 4, true);
  const Operand out = call.output(runnable ? to.count() * 4 : 0, 4, true);
  auto& args = call.record<zk_ocu_op_interpolate_2d_args_t>();
  args = {out.buffer, in.buffer, to.height, to.width, from.height, from.width, from.channels};
  call.describe(zk_fuzz::fields({{"output_height", to.height},
                                 {"output_width", to.width},
                                 {"input_height", from.height},
                                 {"input_width", from.width},
                                 {"channels", to.channels}}));
  call.shape_label(zk_fuzz::fields(
      {{"output_height", to.height}, {"output_width", to.width}, {"channels", to.channels}}));
  call.run([&call, &args, bicubic] {
    return bicubic ? vorel264(call.device(), nullptr, &args)
                   : vorel329(call.device(), nullptr, &args);
  });
  if (!runnable) {
    call.expect_rejection();
    return;
  }
  call.expect_status({to.height > 0 && to.width > 0 ? ZK_STATUS_OK : ZK_STATUS_DEVICE_FAILURE});
  call.check([out, input, from, to, bicubic](Call& c) {
    c.expect_values(bicubic ? "bicubic resize" : "bilinear resize",
                    bicubic ? zk_test::resampling::bicubic_reference(input, from, to)
                            : zk_test::resampling::bilinear_reference(input, from, to),
                    c.values<float>(out));
  });
}

ZK_FUZZ_OPERATOR(vorel264) { resize_2d(call, true); }
ZK_FUZZ_OPERATOR(vorel329) { resize_2d(call, false); }

}  // namespace
