// The calls shared by the elementwise maps of both families: draw the in-place or aliasing
// choice, the operands and the record, run the operator and, when `reference` is given, check
// every element.
#pragma once

#include <vector>

#include "fuzz_registry.h"

namespace zk_fuzz {

using ElementwiseOp = zk_status_t (*)(zk_ocu_device*, zk_ocu_operator*,
                                      zk_ocu_op_elementwise_args_t*);

template <typename In, typename Out>
void map_call(Call& call, const Shape& s, const std::vector<In>& input, ElementwiseOp op,
              Out (*reference)(In), const char* what) {
  // Same-sized element types may run in place.
  const bool in_place = sizeof(In) == sizeof(Out) && call.rng().chance(1, 4);
  const Operand in = in_place ? call.inout(input) : call.input(input);
  const Operand out = in_place ? in : call.output(input.size() * sizeof(Out), sizeof(Out));
  auto& args = call.record<zk_ocu_op_elementwise_args_t>();
  args = {out.buffer, in.buffer, s[0], out.offset, in.offset};
  call.describe(fields({{"count", s[0]},
                        {"output_offset", out.offset},
                        {"input_offset", in.offset},
                        {"in_place", in_place}}));
  call.shape_label(fields({{"count", s[0]}}));
  call.run([&call, &args, op] { return op(call.device(), nullptr, &args); });
  if (reference == nullptr) return;
  call.check([out, input, reference, what](Call& c) {
    std::vector<Out> expected(input.size());
    for (size_t i = 0; i < input.size(); ++i) expected[i] = reference(input[i]);
    c.expect_values(what, expected, c.values<Out>(out));
  });
}

using PairwiseOp = zk_status_t (*)(zk_ocu_device*, zk_ocu_operator*, zk_ocu_op_pairwise_args_t*);

// Two inputs of one type, one output; the output may be either input.
template <typename T>
void pairwise_call(Call& call, const Shape& s, const std::vector<T>& a, const std::vector<T>& b,
                   PairwiseOp op, T (*reference)(T, T), const char* what) {
  const uint64_t alias = call.rng().below(4);  // 0: a, 1: b, else none
  const Operand in_a = alias == 0 ? call.inout(a) : call.input(a);
  const Operand in_b = alias == 1 ? call.inout(b) : call.input(b);
  const Operand out = alias == 0   ? in_a
                      : alias == 1 ? in_b
                                   : call.output(a.size() * sizeof(T), sizeof(T));
  auto& args = call.record<zk_ocu_op_pairwise_args_t>();
  args = {out.buffer, in_a.buffer, in_b.buffer, s[0], out.offset, in_a.offset, in_b.offset};
  call.describe(fields({{"count", s[0]},
                        {"output_offset", out.offset},
                        {"input_a_offset", in_a.offset},
                        {"input_b_offset", in_b.offset},
                        {"alias", static_cast<int64_t>(alias)}}));
  call.shape_label(fields({{"count", s[0]}}));
  call.run([&call, &args, op] { return op(call.device(), nullptr, &args); });
  call.check([out, a, b, reference, what](Call& c) {
    std::vector<T> expected(a.size());
    for (size_t i = 0; i < a.size(); ++i) expected[i] = reference(a[i], b[i]);
    c.expect_values(what, expected, c.values<T>(out));
  });
}

}  // namespace zk_fuzz
