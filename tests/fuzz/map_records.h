// The call shared by the one-input, one-output maps: draws the in-place choice, the operands and
// the record, runs the operator and, when `reference` is given, checks every element.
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

}  // namespace zk_fuzz
