// Every operator refuses a record with a negative extent, or with an element count its
// 32-bit indices cannot reach, with status 3 and no log record, before it launches, fills,
// copies or allocates anything; the buffers stay as they were.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using zk_test::error_log;

// kMin as a count or an extent is the most negative value a check must refuse, and kMax with 2
// columns gives a product past 2^31 - 1 although each extent alone fits.
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

// Declares no members of its own; device_ and the helpers operand, output, owned, result and
// expect_untouched used below are not declared here and come through zk_test::DeviceTest.
class ShapeChecksTest : public zk_test::DeviceTest {};

using ElementwiseOp = zk_status_t (*)(zk_ocu_device*, zk_ocu_operator*,
                                      zk_ocu_op_elementwise_args_t*);
using PairwiseOp = zk_status_t (*)(zk_ocu_device*, zk_ocu_operator*, zk_ocu_op_pairwise_args_t*);
using ScalarOp = zk_status_t (*)(zk_ocu_device*, zk_ocu_operator*,
                                 zk_ocu_op_elementwise_scalar_args_t*);
using BroadcastOp = zk_status_t (*)(zk_ocu_device*, zk_ocu_operator*,
                                    zk_ocu_op_pairwise_broadcast_args_t*);
using RowOp = zk_status_t (*)(zk_ocu_device*, zk_ocu_operator*,
                              zk_ocu_op_elementwise_broadcast_args_t*);
using GateOp = zk_status_t (*)(zk_ocu_device*, zk_ocu_operator*, zk_ocu_op_gate_args_t*);

// Counts of -256 and below used to turn into grids of millions of blocks whose wrapped thread
// indices reached memory before the buffers; -1 used to give an empty grid (status 7).
const int32_t kNegativeCounts[] = {-1, -255, -256, -257, -65536, kMin};

// (rows, cols) pairs with a negative extent, or a product beyond 2^31 - 1.
const std::pair<int32_t, int32_t> kBadMatrices[] = {{-1, 4},   {4, -1},        {-256, 1},
                                                    {1, -256}, {kMin, kMin},   {0, -1},
                                                    {-1, 0},   {65536, 65536}, {kMax, 2}};

TEST_F(ShapeChecksTest, RejectedBeforeAnyWork) {
  // A 16-byte input and output, flush against their guards; an empty buffer (no device
  // memory) where a null base would be offset.
  zk_ocu_buffer* in = operand(std::vector<float>{1.0f, -2.0f, 3.0f, -4.0f});
  // 16 bytes hold exactly the four floats of in, so out and in have the same size.
  zk_ocu_buffer* out = output(16);
  // This buffer goes only to the row operations, as their output, so their checks must refuse
  // before anything uses its base.
  zk_ocu_buffer* empty = owned(vorel30(device_, 0, 0));
  // Copying device_ into a local lets the [=] lambdas hold the device pointer itself instead of
  // reaching it through this.
  zk_ocu_device* device = device_;

  // The cases are collected first and run afterwards in one loop, so every operator meets the same
  // sequence of log clearing, call count snapshots and checks.
  struct Case {
    std::string name;
    std::function<zk_status_t()> call;
  };
  std::vector<Case> cases;
  // Each count in kNegativeCounts is paired with every operator that takes an element count; only
  // the count differs between the cases of one operator, and every offset is 0.
  for (int32_t count : kNegativeCounts) {
    const std::string suffix = " count " + std::to_string(count);
    for (ElementwiseOp op : {vorel298, vorel302, vorel60, vorel175, vorel123, vorel100, vorel194,
                             vorel248, vorel122, vorel244, vorel71, vorel278, vorel341, vorel245}) {
      // The lambdas capture out, in, op and count by value, so each case keeps its own operator
      // and count after the loops move on.
      cases.push_back({"map" + suffix, [=] {
                         zk_ocu_op_elementwise_args_t args{out, in, count, 0, 0};
                         return op(device, nullptr, &args);
                       }});
    }
    for (PairwiseOp op : {vorel159, vorel168, vorel103, vorel269, vorel196}) {
      cases.push_back({"pairwise" + suffix, [=] {
                         zk_ocu_op_pairwise_args_t args{out, in, in, count, 0, 0, 0};
                         return op(device, nullptr, &args);
                       }});
    }
    for (ScalarOp op : {vorel288, vorel176, vorel218, vorel152}) {
      cases.push_back({"scalar" + suffix, [=] {
                         zk_ocu_op_elementwise_scalar_args_t args{out, in, 2.0f, count, 0, 0};
                         return op(device, nullptr, &args);
                       }});
    }
    cases.push_back({"vorel124" + suffix, [=] {
                       zk_ocu_op_mulsv_args_t args{out, in, 1024, 0, count, 0, 0};
                       return vorel124(device, nullptr, &args);
                     }});
    cases.push_back({"vorel32" + suffix, [=] {
                       zk_ocu_op_lstm_cell_args_t args{out, out, in, count, 0, 8, 0};
                       return vorel32(device, nullptr, &args);
                     }});
    cases.push_back({"vorel292" + suffix, [=] {
                       zk_ocu_op_copy_args_t args{out, in, count, 0, 0};
                       return vorel292(device, nullptr, &args);
                     }});
    cases.push_back({"vorel323" + suffix, [=] {
                       zk_ocu_op_zero_args_t args{out, count, 0};
                       return vorel323(device, nullptr, &args);
                     }});
  }
  // Each pair is refused for a different reason: {65536, 65536} gives 2^32 elements and {kMax, 2}
  // gives 2^32 - 2, both beyond 2^31 - 1, while {0, -1} and {-1, 0} have a zero product but a
  // negative extent.
  for (const auto& matrix : kBadMatrices) {
    const int32_t rows = matrix.first;
    const int32_t cols = matrix.second;
    const std::string suffix = " rows " + std::to_string(rows) + " cols " + std::to_string(cols);
    for (BroadcastOp op :
         {vorel267, vorel322, vorel91, vorel107, vorel104, vorel61, vorel271, vorel283}) {
      cases.push_back({"broadcast" + suffix, [=] {
                         zk_ocu_op_pairwise_broadcast_args_t args{out, in, in, rows, cols, 0, 0, 0};
                         return op(device, nullptr, &args);
                       }});
    }
    for (RowOp op : {vorel27, vorel217, vorel268, vorel2, vorel128, vorel260}) {
      // Each row operation runs once with out and once with empty, so the nine pairs give 9 x 6 x
      // 2 = 108 row cases.
      for (zk_ocu_buffer* buffer : {out, empty}) {
        cases.push_back({"row operation" + suffix, [=] {
                           zk_ocu_op_elementwise_broadcast_args_t args{buffer, in, rows,
                                                                       cols,   0,  0};
                           return op(device, nullptr, &args);
                         }});
      }
    }
    for (GateOp op : {vorel113, vorel180}) {
      cases.push_back({"gating" + suffix, [=] {
                         zk_ocu_op_gate_args_t args{out, out, in, rows, 0, cols};
                         return op(device, nullptr, &args);
                       }});
    }
    cases.push_back({"vorel233" + suffix, [=] {
                       zk_ocu_op_shift_scale_args_t args{out, in, in, in, rows, cols, 0, 0};
                       return vorel233(device, nullptr, &args);
                     }});
    cases.push_back({"vorel74" + suffix, [=] {
                       zk_ocu_op_memmove_args_t args{out, rows, cols, 1};
                       return vorel74(device, nullptr, &args);
                     }});
  }
  // The spectrum's rows are cols + 2 floats long.
  cases.push_back({"vorel128 rows of 2^31 floats", [=] {
                     // With one row and cols = 2^31 - 2, each row is cols + 2 = 2^31 floats, one
                     // past 2^31 - 1, so only the spectrum's own row width makes this shape too
                     // large.
                     zk_ocu_op_elementwise_broadcast_args_t args{out, in, 1, kMax - 1, 0, 0};
                     return vorel128(device, nullptr, &args);
                   }});

  // Any launch, allocation, fill or copy made during a call raises one of these counts between the
  // two readings.
  const char* const kWork[] = {"cudaLaunchKernel", "cudaMallocAsync", "cudaMalloc",
                               "cudaMemsetAsync", "cudaMemcpyAsync"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zk_ocu_error_log_clear();
    std::vector<int64_t> before;
    // The counts are read immediately before the call, so earlier cases and setup do not affect
    // the comparison.
    for (const char* call : kWork) before.push_back(zk_emu_call_count(call));
    EXPECT_EQ(c.call(), ZK_STATUS_BAD_ARGUMENT);
    EXPECT_TRUE(error_log().empty());
    // Call counts are compared only on the emulator; elsewhere just the status and the empty log
    // are checked.
    if (zk_test::on_emulator()) {
      for (size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(zk_emu_call_count(kWork[i]), before[i]) << kWork[i];
      }
    }
  }
  // Checked once after every case has run: out keeps all 16 bytes and in still holds its four
  // values, so no refused call wrote either buffer.
  expect_untouched(out, 0, 16);
  EXPECT_EQ(result<float>(in, 0, 4), (std::vector<float>{1.0f, -2.0f, 3.0f, -4.0f}));
}

}  // namespace
