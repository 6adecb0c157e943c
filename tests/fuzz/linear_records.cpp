// Generators for the dense products, the int8 convolutions, the two-dimensional convolution
// and the int8 linear layers. Float results are compared bit for bit with references that
// repeat the kernels' order of operations; integer results with exact 64-bit sums reduced
// modulo 2^32.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "../ops/float_sum_reference.h"
#include "fuzz_registry.h"

namespace {

using zk_fuzz::Call;
using zk_fuzz::Operand;
using zk_fuzz::Shape;
using zk_fuzz::ShapeKind;

// Every call runs one thread per (a few) products on the emulator: a small budget keeps
// calls quick.
constexpr int64_t kBudget = 1 << 14;

// True when the product of the extents (all non-negative) is a 32-bit indexable count.
bool fits(std::initializer_list<int64_t> extents) {
  // A zero extent empties the product, so the count fits whatever the other extents are. Each
  // factor is tested before it is multiplied, which keeps the product itself from overflowing. For
  // example, {65536, 32768} fails because 65536 exceeds INT32_MAX / 32768 = 65535.
  int64_t product = 1;
  for (const int64_t e : extents) {
    if (e == 0) return true;
    if (product > INT32_MAX / e) return false;
    product *= e;
  }
  return true;
}

// The extents a call uses, together with whether the call is executed and its results are
// expected.
struct Extents {
  std::vector<int32_t> e;
  bool runnable;  // non-negative and within every count the operator indexes
  int32_t operator[](size_t i) const { return e[i]; }
};

// The fuzzer's oversized shapes put two large extents anywhere; where the operator indexes
// no count that contains both (`fits` says so), the call runs with those extents made small.
template <typename Fits>
Extents pick_extents(Call& call, size_t dimensions, Fits operator_fits, int64_t budget = kBudget) {
  Shape s = call.shape(dimensions, budget);
  // An oversized shape whose every indexed count still fits is not rejected, so it runs with each
  // extent above 64 redrawn small. Either OK or a device failure is accepted for such a call.
  if (s.kind == ShapeKind::kTooLarge && operator_fits(s.extents)) {
    for (int32_t& e : s.extents) {
      if (e > 64) e = call.extent(64);
    }
    call.expect_status({ZK_STATUS_OK, ZK_STATUS_DEVICE_FAILURE});
    return {s.extents, true};
  }
  // Any other shape keeps the fuzzer's own verdict: it is runnable only if drawn as runnable.
  return {s.extents, s.kind == ShapeKind::kRunnable};
}

size_t count(bool runnable, std::initializer_list<int64_t> extents) {
  // Zero when the call will not run, so rejected or oversized shapes allocate no buffers.
  if (!runnable) return 0;
  size_t product = 1;
  for (const int64_t e : extents) product *= static_cast<size_t>(e);
  return product;
}

std::vector<int8_t> int8s(Call& call, size_t n) {
  const std::vector<uint8_t> raw = call.bytes(n);
  // Each byte is converted by value, so 0 to 127 keep their value and 200 becomes -56.
  return std::vector<int8_t>(raw.begin(), raw.end());
}

// Keeps the low 32 bits and reads them as signed: 2^31 becomes INT32_MIN and 2^32 + 5 becomes 5,
// matching a kernel that accumulates in 32-bit integers.
int32_t wrap(int64_t sum) { return static_cast<int32_t>(static_cast<uint32_t>(sum)); }

void expect_success_unless(Call& call, bool empty_grid) {
  call.expect_status({empty_grid ? ZK_STATUS_DEVICE_FAILURE : ZK_STATUS_OK});
}

// Lane l chains fma over k = l, l + 32, ...; the warp adds the lanes by butterflies.
float warp_dot(const float* left, const float* right, int64_t length) {
  // Lanes past the length keep zero. With length 70, lane 5 chains k = 5, 37, 69 in that order,
  // and the order matters because the result is compared bit for bit.
  std::vector<float> lanes(32, 0.0f);
  for (int64_t k = 0; k < length; ++k) lanes[k % 32] = std::fma(left[k], right[k], lanes[k % 32]);
  return zk_test::butterfly_sum(lanes);
}

// ---------------------------------------------------------------------------------------------
// Dense products.

ZK_FUZZ_OPERATOR(vorel140) {
  const Extents s = pick_extents(call, 3, [](const std::vector<int32_t>& e) {
    // Each pair is the size of one operand: output m × n, left m × k, right n × k.
    return fits({e[0], e[1]}) && fits({e[0], e[2]}) && fits({e[1], e[2]});
  });
  const int64_t m = s[0], n = s[1], k = s[2];
  const std::vector<float> lhs = call.floats(count(s.runnable, {m, k}));
  // Both operands are row-major with depth innermost, so output (i, j) is the dot product of row i
  // of lhs and row j of rhs.
  const std::vector<float> rhs = call.floats(count(s.runnable, {n, k}));
  const Operand l = call.input(lhs);
  const Operand r = call.input(rhs);
  const Operand out = call.output(count(s.runnable, {m, n}) * 4, 4);
  auto& args = call.record<zk_ocu_op_matmul_args_t>();
  args = {out.buffer, l.buffer, r.buffer, s[0], s[1], s[2], out.offset, l.offset, r.offset};
  call.describe(zk_fuzz::fields({{"num_rows", m},
                                 {"num_cols", n},
                                 {"depth", k},
                                 {"output_offset", out.offset},
                                 {"lhs_offset", l.offset},
                                 {"rhs_offset", r.offset}}));
  call.shape_label(zk_fuzz::fields({{"num_rows", m}, {"num_cols", n}, {"depth", k}}));
  call.run([&call, &args] { return vorel140(call.device(), nullptr, &args); });
  // Zero m or n leaves an empty grid, which is expected to fail. Zero depth still succeeds, and
  // warp_dot then yields zero.
  if (s.runnable) expect_success_unless(call, m == 0 || n == 0);
  call.check([out, lhs, rhs, m, n, k](Call& c) {
    std::vector<float> expected(static_cast<size_t>(m * n));
    for (int64_t i = 0; i < m; ++i) {
      for (int64_t j = 0; j < n; ++j) {
        expected[i * n + j] = warp_dot(lhs.data() + i * k, rhs.data() + j * k, k);
      }
    }
    c.expect_values("matmul", expected, c.values<float>(out));
  });
}

ZK_FUZZ_OPERATOR(vorel281) {
  // Any non-zero mode, including -3, selects the same batching as 1 in the reference below.
  const int32_t mode = call.rng().pick<int32_t>({0, 1, -3});
  const Extents s = pick_extents(call, 5, [mode](const std::vector<int32_t>& e) {
    // The three counts are the left operand a·b·c·e, the output a·b·c·d and the right operand
    // batch·d·e, where batch is b or c depending on the mode.
    return fits({e[0], e[1], e[2], e[4]}) && fits({e[0], e[1], e[2], e[3]}) &&
           fits({mode != 0 ? e[1] : e[2], e[3], e[4]});
  });
  const int64_t a = s[0], b = s[1], c = s[2], d = s[3], e = s[4];
  // The extent of the left operand that indexes the right operand's batches: b for a non-zero
  // mode, c for mode 0.
  const int64_t batch = mode != 0 ? b : c;
  const std::vector<float> lhs = call.floats(count(s.runnable, {a, b, c, e}));
  const std::vector<float> rhs = call.floats(count(s.runnable, {batch, d, e}));
  const Operand l = call.input(lhs, 4, true);
  const Operand r = call.input(rhs, 4, true);
  const Operand out = call.output(count(s.runnable, {a, b, c, d}) * 4, 4, true);
  auto& args = call.record<zk_ocu_op_einsum_args_t>();
  args = {out.buffer, l.buffer, r.buffer, mode, s[0], s[1], s[2], s[3], s[4]};
  call.describe(zk_fuzz::fields(
      {{"mode", mode}, {"dim_a", a}, {"dim_b", b}, {"dim_c", c}, {"dim_d", d}, {"dim_e", e}}));
  call.shape_label(zk_fuzz::fields(
      {{"mode", mode != 0}, {"dim_a", a}, {"dim_b", b}, {"dim_c", c}, {"dim_d", d}, {"dim_e", e}}));
  call.run([&call, &args] { return vorel281(call.device(), nullptr, &args); });
  // Only a, b and c size the launch; zero d or e does not make the grid empty.
  if (s.runnable) expect_success_unless(call, a == 0 || b == 0 || c == 0);
  call.check([out, lhs, rhs, mode, a, b, c, d, e](Call& call_after) {
    std::vector<float> expected(static_cast<size_t>(a * b * c * d));
    for (int64_t cell = 0; cell < a * b * c; ++cell) {
      // Cells run over (a, b, c) in row-major order. With b 2 and c 3, cell 4 has b index (4 / 3)
      // % 2 = 1 and c index 4 % 3 = 1, and cell 5 has indices 1 and 2.
      const int64_t row = mode != 0 ? (cell / c) % b : cell % c;
      for (int64_t j = 0; j < d; ++j) {
        expected[cell * d + j] = warp_dot(lhs.data() + cell * e, rhs.data() + (row * d + j) * e, e);
      }
    }
    call_after.expect_values("einsum", expected, call_after.values<float>(out));
  });
}

// ---------------------------------------------------------------------------------------------
// Int8 one-dimensional convolutions.

int64_t frames_read(int64_t frames, int64_t taps) {
  // A valid convolution reads taps - 1 frames past the last output frame: 10 output frames with 3
  // taps read 12. No output frames read nothing, and taps of 0 or less add nothing.
  return frames == 0 ? 0 : frames + std::max<int64_t>(taps - 1, 0);
}

ZK_FUZZ_OPERATOR(vorel35) {
  const Extents s = pick_extents(call, 4, [](const std::vector<int32_t>& e) {
    // The counts are the output, the whole weight, one output channel's weight and the input, in
    // that order.
    return fits({e[0], e[1]}) && fits({e[1], e[3], e[2]}) && fits({e[3], e[2]}) &&
           fits({frames_read(e[0], e[3]), e[2]});
  });
  const int64_t frames = s[0], channels = s[1], in_channels = s[2], taps = s[3];
  const int64_t input_frames = frames_read(frames, taps);
  // Weights are laid out as channels × taps × in_channels, and the input is int16 frames ×
  // in_channels.
  const std::vector<int8_t> weight = int8s(call, count(s.runnable, {channels, taps, in_channels}));
  const std::vector<int16_t> input = call.int16s(count(s.runnable, {input_frames, in_channels}));
  // Groups of 8 and 4 bytes when aligned so; otherwise the plain kernel must be taken.
  const Operand w = call.input(weight, call.rng().pick<size_t>({1, 4}));
  const Operand x = call.input(input, call.rng().pick<size_t>({2, 8}));
  const Operand out = call.output(count(s.runnable, {frames, channels}) * 4, 4);
  auto& args = call.record<zk_ocu_op_conv1d_args_t>();
  args = {out.buffer, w.buffer, x.buffer, s[0], s[1], s[2], s[3], out.offset, w.offset, x.offset};
  call.describe(zk_fuzz::fields({{"output_length", frames},
                                 {"out_channels", channels},
                                 {"in_channels", in_channels},
                                 {"kernel_size", taps},
                                 {"output_offset", out.offset},
                                 {"weight_offset", w.offset},
                                 {"input_offset", x.offset}}));
  call.shape_label(zk_fuzz::fields({{"output_length", frames},
                                    {"out_channels", channels},
                                    {"in_channels", in_channels},
                                    {"kernel_size", taps}}));
  call.run([&call, &args] { return vorel35(call.device(), nullptr, &args); });
  // Zero frames or output channels empty the grid; zero taps or input channels still succeed, with
  // zero sums.
  if (s.runnable) expect_success_unless(call, frames == 0 || channels == 0);
  call.check([out, weight, input, frames, channels, in_channels, taps](Call& c) {
    // Consecutive frames are contiguous, so the window of frame t is the length values from t ×
    // in_channels on. With 2 input channels and 3 taps, frame 1 reads indices 2 through 7, in the
    // same tap-major order as the weight row.
    const int64_t length = taps * in_channels;
    std::vector<int32_t> expected(static_cast<size_t>(frames * channels));
    for (int64_t t = 0; t < frames; ++t) {
      for (int64_t o = 0; o < channels; ++o) {
        int64_t sum = 0;
        for (int64_t k = 0; k < length; ++k) {
          sum += int64_t{input[t * in_channels + k]} * weight[o * length + k];
        }
        expected[t * channels + o] = wrap(sum);
      }
    }
    c.expect_values("conv1d", expected, c.values<int32_t>(out));
  });
}

ZK_FUZZ_OPERATOR(vorel170) {
  const Extents s = pick_extents(call, 3, [](const std::vector<int32_t>& e) {
    // Weights are taps × channels, tap-major, unlike the full convolution; the input spans
    // frames_read frames of every channel.
    return fits({e[2], e[1]}) && fits({frames_read(e[0], e[2]), e[1]});
  });
  const int64_t frames = s[0], channels = s[1], taps = s[2];
  const std::vector<int8_t> weight = int8s(call, count(s.runnable, {taps, channels}));
  const std::vector<int16_t> input =
      call.int16s(count(s.runnable, {frames_read(frames, taps), channels}));
  const Operand w = call.input(weight, 1);
  const Operand x = call.input(input);
  const Operand out = call.output(count(s.runnable, {frames, channels}) * 4, 4);
  auto& args = call.record<zk_ocu_op_conv1d_depthwise_args_t>();
  args = {out.buffer, w.buffer, x.buffer, s[0], s[1], s[2], out.offset, w.offset, x.offset};
  call.describe(zk_fuzz::fields({{"output_length", frames},
                                 {"channels", channels},
                                 {"kernel_size", taps},
                                 {"output_offset", out.offset},
                                 {"weight_offset", w.offset},
                                 {"input_offset", x.offset}}));
  call.shape_label(
      zk_fuzz::fields({{"output_length", frames}, {"channels", channels}, {"kernel_size", taps}}));
  call.run([&call, &args] { return vorel170(call.device(), nullptr, &args); });
  // Only zero frames leave an empty grid here.
  if (s.runnable) expect_success_unless(call, frames == 0);
  call.check([out, weight, input, frames, channels, taps](Call& c) {
    std::vector<int32_t> expected(static_cast<size_t>(frames * channels));
    for (int64_t t = 0; t < frames; ++t) {
      for (int64_t ch = 0; ch < channels; ++ch) {
        int64_t sum = 0;
        for (int64_t k = 0; k < taps; ++k) {
          // Each channel is filtered on its own, with tap k of channel ch at weight k × channels +
          // ch.
          sum += int64_t{input[(t + k) * channels + ch]} * weight[k * channels + ch];
        }
        expected[t * channels + ch] = wrap(sum);
      }
    }
    c.expect_values("depthwise", expected, c.values<int32_t>(out));
  });
}

// Extents (T_in, C, P) with a stride S and K = P * S; now and then a stride below 1 or a K
// that S does not divide, which the operator rejects.
ZK_FUZZ_OPERATOR(vorel62) {
  // Stride is drawn before the shape so the fits check can use it; a rejection below may replace
  // it afterwards.
  int32_t stride = 1 + call.extent(8);
  const Extents s = pick_extents(call, 3, [stride](const std::vector<int32_t>& e) {
    // An input of T_in frames convolved with P phase taps yields T_in + P - 1 steps of stride
    // frames each, clamped at zero.
    const int64_t steps = std::max<int64_t>(int64_t{e[0]} + e[2] - 1, 0);
    return fits({e[0], e[1]}) && fits({int64_t{e[2]} * stride, e[1]}) &&
           fits({steps, stride, e[1]}) && int64_t{e[2]} * stride <= INT32_MAX;
  });
  const int64_t input_frames = s[0], channels = s[1], phase_taps = s[2];
  // A negative P stays the negative filter length; a K beyond 32 bits is cut to INT32_MAX.
  int64_t taps = phase_taps < 0 ? phase_taps : std::min<int64_t>(phase_taps * stride, INT32_MAX);
  bool rejected = !s.runnable;
  // One call in 16 gets a non-positive stride. Otherwise, for strides above 1, one in 16 moves K
  // by one so that the stride no longer divides it. With stride 1 every K divides, which is why
  // that case is excluded.
  if (call.rng().chance(1, 16)) {
    stride = call.rng().pick<int32_t>({0, -1, -2, INT32_MIN});
    rejected = true;
  } else if (s.runnable && stride > 1 && call.rng().chance(1, 16)) {
    taps = taps + 1 <= INT32_MAX ? taps + 1 : taps - 1;
    rejected = true;
  }
  // Buffers are filled only for calls expected to run, so rejected calls carry empty operands.
  const bool runs = s.runnable && !rejected;
  // Steps come from P, not from the altered K. With T_in 4, P 3 and S 2 there are 6 steps, so 12
  // output frames per channel; the last write lands at 3 × 2 + 5 = 11.
  const int64_t steps = std::max<int64_t>(input_frames + phase_taps - 1, 0);
  const std::vector<int8_t> weight = int8s(call, count(runs, {taps, channels}));
  const std::vector<int16_t> input = call.int16s(count(runs, {input_frames, channels}));
  const Operand w = call.input(weight, 1);
  const Operand x = call.input(input);
  const Operand out = call.output(count(runs, {steps, stride, channels}) * 4, 4);
  auto& args = call.record<zk_ocu_op_conv1d_transposed_depthwise_args_t>();
  // Narrowing taps is exact: it is either a negative int32 P or was limited to INT32_MAX above.
  args = {out.buffer, w.buffer,   x.buffer, s[0],    s[1], static_cast<int32_t>(taps),
          stride,     out.offset, w.offset, x.offset};
  call.describe(zk_fuzz::fields({{"input_length", input_frames},
                                 {"channels", channels},
                                 {"kernel_size", taps},
                                 {"stride", stride},
                                 {"output_offset", out.offset},
                                 {"weight_offset", w.offset},
                                 {"input_offset", x.offset}}));
  call.shape_label(zk_fuzz::fields({{"input_length", input_frames},
                                    {"channels", channels},
                                    {"kernel_size", taps},
                                    {"stride", stride}}));
  call.run([&call, &args] { return vorel62(call.device(), nullptr, &args); });
  if (rejected) {
    call.expect_rejection();
  } else {
    // T_in + P below 2 makes steps zero, so the grid is empty.
    expect_success_unless(call, input_frames + phase_taps < 2);
  }
  call.check([out, weight, input, input_frames, channels, taps, stride, steps](Call& c) {
    std::vector<int64_t> sums(static_cast<size_t>(steps * stride * channels), 0);
    for (int64_t i = 0; i < input_frames; ++i) {
      for (int64_t tap = 0; tap < taps; ++tap) {
        for (int64_t ch = 0; ch < channels; ++ch) {
          // A scatter: input frame i adds tap tap into output frame i × stride + tap, so
          // overlapping taps add up. With stride 2, frame 1 and tap 3 land on output frame 5. Sums
          // are exact in 64 bits and wrapped last.
          sums[(i * stride + tap) * channels + ch] +=
              int64_t{input[i * channels + ch]} * weight[tap * channels + ch];
        }
      }
    }
    std::vector<int32_t> expected(sums.size());
    std::transform(sums.begin(), sums.end(), expected.begin(), wrap);
    c.expect_values("transposed depthwise", expected, c.values<int32_t>(out));
  });
}

// ---------------------------------------------------------------------------------------------
// Two-dimensional convolution: extents (N, C_out, C_in, H, W, KH, KW) with a stride and a
// padding drawn apart, now and then below 1 and negative (rejected).

// Padding and one block per output element multiply the work of a shape: a smaller budget.
constexpr int64_t kConv2dBudget = 1 << 11;

// Output height and width, with fits_counts true only when every count the operator indexes stays
// within 32 bits.
struct Conv2dGeometry {
  int64_t out_height, out_width;
  bool fits_counts;
};

Conv2dGeometry conv2d_geometry(const std::vector<int32_t>& e, int64_t stride, int64_t padding) {
  const int64_t padded_h = e[3] + 2 * padding, padded_w = e[4] + 2 * padding;
  // The output extent is (padded - kernel) / stride + 1 with C++ division. With H 5, padding 1, KH
  // 3 and stride 2 the padded height is 7 and oh is 3.
  const int64_t oh = (padded_h - e[5]) / stride + 1, ow = (padded_w - e[6]) / stride + 1;
  // The counts are the padded and output extents, one output channel's weight, the whole weight,
  // the input, the image count n × c_out and the output.
  const bool counts = padded_h <= INT32_MAX && padded_w <= INT32_MAX && oh <= INT32_MAX &&
                      ow <= INT32_MAX && fits({e[2], e[5], e[6]}) &&
                      fits({e[1], e[2], e[5], e[6]}) && fits({e[0], e[2], e[3], e[4]}) &&
                      fits({e[0], e[1]}) &&
                      fits({e[0], e[1], std::max<int64_t>(oh, 0), std::max<int64_t>(ow, 0)});
  return {oh, ow, counts};
}

ZK_FUZZ_OPERATOR(vorel208) {
  // Stride and padding are drawn before the shape because the fits check depends on both.
  int32_t stride = 1 + call.extent(3);
  int32_t padding = call.extent(3);
  const Extents s = pick_extents(
      call, 7,
      [stride, padding](const std::vector<int32_t>& e) {
        return conv2d_geometry(e, stride, padding).fits_counts;
      },
      kConv2dBudget);
  bool rejected = !s.runnable;
  // The rejection overrides come after the fits check, which saw the valid stride and padding; at
  // most one of the two is made invalid.
  if (call.rng().chance(1, 16)) {
    stride = call.rng().pick<int32_t>({0, -1, INT32_MIN});
    rejected = true;
  } else if (call.rng().chance(1, 16)) {
    padding = call.rng().pick<int32_t>({-1, -3, INT32_MIN});
    rejected = true;
  }
  const bool runs = s.runnable && !rejected;
  const Conv2dGeometry g =
      runs ? conv2d_geometry(s.e, stride, padding) : Conv2dGeometry{0, 0, true};
  const int64_t n = s[0], c_out = s[1], c_in = s[2], h = s[3], w = s[4], kh = s[5], kw = s[6];
  // A kernel wider than the padded input gives a negative extent here, which is clamped to an
  // empty output.
  const int64_t oh = std::max<int64_t>(g.out_height, 0), ow = std::max<int64_t>(g.out_width, 0);
  const std::vector<float> input = call.floats(count(runs, {n, c_in, h, w}));
  const std::vector<float> weight = call.floats(count(runs, {c_out, c_in, kh, kw}));
  const Operand x = call.input(input, 4, true);
  const Operand f = call.input(weight, 4, true);
  const Operand out = call.output(count(runs, {n, c_out, oh, ow}) * 4, 4, true);
  auto& args = call.record<zk_ocu_op_conv2d_args_t>();
  args = {out.buffer, x.buffer, f.buffer, stride, padding, s[0],
          s[1],       s[2],     s[3],     s[4],   s[5],    s[6]};
  call.describe(zk_fuzz::fields({{"stride", stride},
                                 {"padding", padding},
                                 {"batch_size", n},
                                 {"out_channels", c_out},
                                 {"in_channels", c_in},
                                 {"input_height", h},
                                 {"input_width", w},
                                 {"kernel_height", kh},
                                 {"kernel_width", kw}}));
  call.shape_label(zk_fuzz::fields({{"stride", stride},
                                    {"padding", padding},
                                    {"in_channels", c_in},
                                    {"kernel_height", kh},
                                    {"kernel_width", kw}}));
  call.run([&call, &args] { return vorel208(call.device(), nullptr, &args); });
  if (rejected) {
    call.expect_rejection();
  } else {
    // The grid is empty when there are no images, n × c_out, or no output rows or columns.
    expect_success_unless(call, n * c_out == 0 || oh == 0 || ow == 0);
  }
  call.check([out, input, weight, n, c_out, c_in, h, w, kh, kw, oh, ow, stride, padding](Call& c) {
    const int64_t length = c_in * kh * kw;
    // One block uses the reduction length rounded up to whole warps, at least 32 and at most 256
    // threads. A length of 27 gives 32, 100 gives 128 and 1000 gives 256.
    const int64_t threads = std::min<int64_t>(256, length == 0 ? 32 : (length + 31) / 32 * 32);
    std::vector<float> expected;
    for (int64_t image = 0; image < n * c_out; ++image) {
      const int64_t b = image / c_out, o = image % c_out;
      for (int64_t y = 0; y < oh; ++y) {
        for (int64_t x = 0; x < ow; ++x) {
          std::vector<float> partial(static_cast<size_t>(threads), 0.0f);
          for (int64_t k = 0; k < length; ++k) {
            // The reduction index k runs over (input channel, kernel row, kernel column). When
            // threads is below 256, k % 256 equals k, so each element keeps its own slot; beyond
            // 256 the terms wrap around the slots in order.
            const int64_t ci = k / (kh * kw), tap = k % (kh * kw);
            const int64_t iy = y * stride - padding + tap / kw;
            const int64_t ix = x * stride - padding + tap % kw;
            // Taps that fall in the padding are skipped rather than multiplied by zero, so their
            // slots are left untouched, as in the kernel.
            if (iy < 0 || iy >= h || ix < 0 || ix >= w) continue;
            float& p = partial[k % 256];
            p = std::fma(input[((b * c_in + ci) * h + iy) * w + ix], weight[o * length + k], p);
          }
          // Each warp folds its 32 partials by butterflies. Up to 8 warp sums are then folded the
          // same way, and warps that are not used add zero.
          std::vector<float> warps(8, 0.0f);
          for (int64_t wi = 0; wi < threads / 32; ++wi) {
            warps[wi] = zk_test::butterfly_sum(
                std::vector<float>(partial.begin() + 32 * wi, partial.begin() + 32 * (wi + 1)));
          }
          expected.push_back(zk_test::butterfly_sum(warps));
        }
      }
    }
    c.expect_values("conv2d", expected, c.values<float>(out));
  });
}

// ---------------------------------------------------------------------------------------------
// Int8 linear layers.

using LinearOp = zk_status_t (*)(zk_ocu_device*, zk_ocu_operator*, zk_ocu_op_linear_int8_args_t*);

// A residual layer adds into the existing output, so the output buffer starts from old instead of
// being write-only.
void linear_int8(Call& call, LinearOp op, bool residual) {
  const Extents s = pick_extents(call, 3, [](const std::vector<int32_t>& e) {
    return fits({e[0], e[2]}) && fits({e[1], e[2]}) && fits({e[0], e[1]});
  });
  const int64_t m = s[0], n = s[1], k = s[2];
  const std::vector<int16_t> input = call.int16s(count(s.runnable, {m, k}));
  const std::vector<int8_t> weight = int8s(call, count(s.runnable, {n, k}));
  // One int8 bias per output column.
  const std::vector<int8_t> bias = int8s(call, count(s.runnable, {n}));
  const std::vector<int16_t> old =
      residual ? call.int16s(count(s.runnable, {m, n})) : std::vector<int16_t>{};
  // The quad kernels need 8-byte input groups; at other offsets the plain kernel runs.
  const Operand x = call.input(input, call.rng().pick<size_t>({2, 8}));
  const Operand w = call.input(weight, 1, true);
  const Operand b = call.input(bias, 1, true);
  const Operand out = residual ? call.inout(old) : call.output(count(s.runnable, {m, n}) * 2, 2);
  auto& args = call.record<zk_ocu_op_linear_int8_args_t>();
  args = {out.buffer, x.buffer, w.buffer, b.buffer, s[0], s[1], s[2], out.offset, x.offset};
  call.describe(zk_fuzz::fields({{"num_rows", m},
                                 {"num_cols", n},
                                 {"depth", k},
                                 {"output_offset", out.offset},
                                 {"input_offset", x.offset}}));
  call.shape_label(zk_fuzz::fields({{"num_rows", m}, {"num_cols", n}, {"depth", k}}));
  call.run([&call, &args, op] { return op(call.device(), nullptr, &args); });
  // Besides an empty m or n, more than 65535 rows is also expected to fail.
  if (s.runnable) expect_success_unless(call, m == 0 || n == 0 || m > 65535);
  call.check([out, input, weight, bias, old, m, n, k, residual](Call& c) {
    std::vector<int16_t> expected(static_cast<size_t>(m * n));
    for (int64_t i = 0; i < m; ++i) {
      for (int64_t j = 0; j < n; ++j) {
        int64_t sum = 0;
        for (int64_t q = 0; q < k; ++q) sum += int64_t{input[i * k + q]} * weight[j * k + q];
        // The bias is scaled by 1024 and added to the wrapped 32-bit sum; that total is wrapped to
        // 32 bits again.
        const int64_t biased = wrap(int64_t{wrap(sum)} + 1024 * bias[j]);
        const int64_t rounded = wrap(biased + 64);
        // Adding 64 and then dividing toward minus infinity rounds to the nearest multiple of 128,
        // halves upward. Biased 192 gives 2, and biased -192 gives -128 / 128 = -1.
        int64_t r = rounded >= 0 ? rounded / 128 : -((-rounded + 127) / 128);
        if (residual) r += old[i * n + j];
        // Any residual is added before the clamp, so one saturation to int16 covers both the
        // product and the old value.
        expected[i * n + j] = static_cast<int16_t>(std::clamp<int64_t>(r, -32768, 32767));
      }
    }
    c.expect_values("linear int8", expected, c.values<int16_t>(out));
  });
}

// Both linear layers share one generator: vorel142 writes a fresh output, and vorel344 adds into
// the existing one.
ZK_FUZZ_OPERATOR(vorel142) { linear_int8(call, vorel142, false); }
ZK_FUZZ_OPERATOR(vorel344) { linear_int8(call, vorel344, true); }

}  // namespace
