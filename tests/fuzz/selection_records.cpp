// Generator for top-k selection. The reference is a stable sort in the order the radix sort
// gives floats: negative NaNs lowest (a higher bit pattern lower), then the numbers by value
// with -0.0 equal to +0.0, then positive NaNs (a higher bit pattern higher).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <vector>

#include "fuzz_registry.h"

namespace {

using zk_fuzz::Call;
using zk_fuzz::Operand;
using zk_fuzz::Shape;
using zk_fuzz::ShapeKind;

// Caps the generated element count, so one reference sort stays at most about a million entries.
constexpr int64_t kBudget = 1 << 20;

// memcpy reads the bit pattern without aliasing a float as an integer. +0.0 and -0.0 give
// different bits.
uint32_t bits_of(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// True when `a` comes before `b` in descending order. Classes rank negative NaNs 0, numbers 1 and
// positive NaNs 2. Among numbers, -0.0 and +0.0 compare equal, so neither ranks above the other
// and the stable sort keeps their input order. Among negative NaNs a lower pattern ranks higher:
// 0xFFC00001 comes before 0xFFC00002.
bool ranks_above(float a, float b) {
  auto nan_class = [](float x) { return std::isnan(x) ? (std::signbit(x) ? 0 : 2) : 1; };
  const int class_a = nan_class(a);
  const int class_b = nan_class(b);
  if (class_a != class_b) return class_a > class_b;
  if (class_a == 1) return a > b;
  return class_a == 2 ? bits_of(a) > bits_of(b) : bits_of(a) < bits_of(b);
}

// (count); k mostly within [0, count], now and then outside it.
ZK_FUZZ_OPERATOR(vorel117) {
  const Shape s = call.shape(1, kBudget);
  const int32_t count = s[0];
  // With count 0, or a non-runnable negative count, k starts at 0 and no draw is made.
  int32_t k =
      count <= 0 ? 0 : static_cast<int32_t>(call.rng().below(static_cast<uint64_t>(count) + 1));
  // One call in four forces the edge values k = count or k = 1.
  if (call.rng().chance(1, 4)) k = call.rng().chance(1, 2) ? count : 1;
  // One call in sixteen forces k out of range. count + 1 does not overflow, since count stays
  // within the 2^20 budget.
  if (call.rng().chance(1, 16)) k = call.rng().chance(1, 2) ? -1 : count + 1;
  // A runnable call needs at least one element and 0 <= k <= count.
  const bool runnable = s.kind == ShapeKind::kRunnable && count >= 1 && k >= 0 && k <= count;
  const size_t selected = runnable ? static_cast<size_t>(k) : 0;
  const std::vector<float> x = call.floats(s.elements());
  const Operand in = call.input(x);
  const Operand values = call.output(selected * sizeof(float), sizeof(float));
  const Operand indices = call.output(selected * sizeof(int32_t), sizeof(int32_t));
  auto& args = call.record<zk_ocu_op_topk_args_t>();
  args = {in.buffer, values.buffer, indices.buffer, count,
          k,         in.offset,     values.offset,  indices.offset};
  call.describe(zk_fuzz::fields({{"count", count},
                                 {"k", k},
                                 {"input_offset", in.offset},
                                 {"values_offset", values.offset},
                                 {"indices_offset", indices.offset}}));
  call.shape_label(zk_fuzz::fields({{"count", count}, {"k", k}}));
  call.run([&call, &args] { return vorel117(call.device(), nullptr, &args); });
  if (!runnable) call.expect_rejection();
  // The reference sorts positions by their values, so ties keep the lower position first.
  call.check([values, indices, x, selected](Call& c) {
    std::vector<int32_t> order(x.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](int32_t a, int32_t b) { return ranks_above(x[a], x[b]); });
    // The first `selected` ranked positions are the expected indices. With a refused call,
    // selected is 0 and both expected vectors are empty.
    order.resize(selected);
    std::vector<uint32_t> expected_bits;
    // Values are compared as bits, so NaN payloads and the sign of zero must match exactly.
    for (int32_t i : order) expected_bits.push_back(bits_of(x[i]));
    c.expect_values("indices", order, c.values<int32_t>(indices));
    c.expect_values("values", expected_bits, c.values<uint32_t>(values));
  });
}

}  // namespace
