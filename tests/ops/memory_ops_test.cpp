// Memory operations: the device-to-device copy, the zero fill and the in-place row shift.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using zk_test::error_log;
using zk_test::log_line;

// Fills count bytes from a Mersenne Twister seeded with seed, so a given seed yields the same
// bytes on every run; distinct seeds keep source, target and initial contents apart.
std::vector<uint8_t> random_bytes(size_t count, uint32_t seed) {
  std::mt19937 generator(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<uint8_t> bytes(count);
  for (uint8_t& value : bytes) value = static_cast<uint8_t>(byte(generator));
  return bytes;
}

// Picks the operator a case calls: kCopy calls vorel292, kFill calls vorel323 and kShift calls
// vorel74.
enum class MemoryOp { kCopy, kFill, kShift };

class MemoryOpsTest : public zk_test::DeviceTest {};

// Copies and fills change exactly their byte range, at their offsets.
TEST_F(MemoryOpsTest, CopyAndFill) {
  // Offsets are byte offsets into the target and the source, and fills ignore input_offset; every
  // case keeps offset plus size within kBytes, for example 95 + 1 = 96.
  struct Case {
    const char* name;
    MemoryOp op;
    int32_t size;
    int32_t output_offset;
    int32_t input_offset;
  };
  constexpr int32_t kBytes = 96;
  const Case cases[] = {
      {"copy", MemoryOp::kCopy, 40, 5, 17},
      {"copy to the last byte", MemoryOp::kCopy, 1, 95, 3},
      {"copy from the last byte", MemoryOp::kCopy, 1, 2, 95},
      {"copy of the whole buffer", MemoryOp::kCopy, kBytes, 0, 0},
      {"empty copy", MemoryOp::kCopy, 0, 9, 11},
      {"fill", MemoryOp::kFill, 33, 7, 0},
      {"fill of the last byte", MemoryOp::kFill, 1, 95, 0},
      {"empty fill", MemoryOp::kFill, 0, 3, 0},
  };
  // One source serves every case, so the check after the loop shows that no copy wrote into it.
  const std::vector<uint8_t> source_bytes = random_bytes(kBytes, 1);
  const std::vector<uint8_t> initial = random_bytes(kBytes, 2);
  zk_ocu_buffer* source = operand(source_bytes);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zk_ocu_error_log_clear();
    // Each case gets a fresh target holding the same initial bytes, so one case's writes cannot
    // leak into the next case's expectation.
    zk_ocu_buffer* target = operand(initial);
    std::vector<uint8_t> expected = initial;
    zk_status_t status;
    if (c.op == MemoryOp::kCopy) {
      zk_ocu_op_copy_args_t args{target, source, c.size, c.output_offset, c.input_offset};
      status = vorel292(device_, nullptr, &args);
      // The host reference changes the same byte range in expected; with size 0, memcpy and memset
      // change nothing, so the empty cases expect the buffer unchanged.
      std::memcpy(&expected[c.output_offset], &source_bytes[c.input_offset], c.size);
    } else {
      zk_ocu_op_zero_args_t args{target, c.size, c.output_offset};
      status = vorel323(device_, nullptr, &args);
      std::memset(&expected[c.output_offset], 0, c.size);
    }
    EXPECT_EQ(status, ZK_STATUS_OK);
    EXPECT_EQ(result<uint8_t>(target, 0, kBytes), expected);
    // The log was cleared at the top of this case, so an empty log means this one call logged
    // nothing.
    EXPECT_TRUE(error_log().empty());
  }
  EXPECT_EQ(result<uint8_t>(source, 0, kBytes), source_bytes);
}

// Every row moves toward its start as a sequential byte-by-byte move would move it, for
// distances below, at and above the 32 lanes of the block, and rows whose moved part
// does not fill the last step.
TEST_F(MemoryOpsTest, RowShift) {
  struct Case {
    int32_t rows;
    int32_t row_bytes;
    int32_t distance;
  };
  const Case cases[] = {
      {1, 10, 3},    {3, 101, 5},  {2, 64, 1},  {5, 77, 31}, {2, 100, 32}, {2, 200, 40},
      {4, 1000, 33}, {300, 50, 7}, {2, 20, 19}, {2, 20, 20}, {2, 20, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.rows << " rows of " << c.row_bytes << " bytes, distance " << c.distance);
    zk_ocu_error_log_clear();
    const size_t bytes = static_cast<size_t>(c.rows) * c.row_bytes;
    std::vector<uint8_t> initial(bytes);
    // Index mod 251 repeats only every 251 bytes, so a byte taken from a nearby wrong position
    // shows up as a mismatch.
    for (size_t i = 0; i < initial.size(); ++i) initial[i] = static_cast<uint8_t>(i % 251);
    zk_ocu_buffer* data = operand(initial);

    std::vector<uint8_t> expected = initial;
    for (int32_t r = 0; r < c.rows; ++r) {
      uint8_t* row = &expected[static_cast<size_t>(r) * c.row_bytes];
      // Byte t takes byte t + distance of its own row in increasing t, so each source byte is read
      // before it is overwritten. The last distance bytes keep their values, and when distance is
      // at least row_bytes the loop never runs, leaving the row unchanged, as in the 20-byte rows
      // shifted by 20 and 50.
      for (int32_t t = 0; t + c.distance < c.row_bytes; ++t) row[t] = row[t + c.distance];
    }

    zk_ocu_op_memmove_args_t args{data, c.rows, c.row_bytes, c.distance};
    EXPECT_EQ(vorel74(device_, nullptr, &args), ZK_STATUS_OK);
    const std::vector<uint8_t> shifted = result<uint8_t>(data, 0, initial.size());
    EXPECT_EQ(shifted, expected);
    // For the one row of 10 bytes shifted by 3, bytes 3..9 move to positions 0..6, and positions
    // 7..9 keep 7, 8, 9.
    if (c.row_bytes == 10 && c.distance == 3) {
      EXPECT_EQ(std::vector<uint8_t>(shifted.begin(), shifted.begin() + 10),
                (std::vector<uint8_t>{3, 4, 5, 6, 7, 8, 9, 7, 8, 9}));
    }
    EXPECT_TRUE(error_log().empty());
  }
}

// A failed copy, fill or launch leaves the bytes alone, logs one record and consumes the
// runtime's error, so that the next operator succeeds.
TEST_F(MemoryOpsTest, Failures) {
  struct Case {
    const char* name;
    MemoryOp op;
    int32_t rows;
    int32_t distance;
    const char* fault;  // runtime call made to fail, or null
    uint32_t code;
    const char* message;
  };
  const Case cases[] = {
      {"copy", MemoryOp::kCopy, 0, 0, "cudaMemcpyAsync", 0x33A, zk_test::kCopyToDevice},
      {"fill", MemoryOp::kFill, 0, 0, "cudaMemsetAsync", 0x33C, zk_test::kKernelFailed},
      {"shift launch", MemoryOp::kShift, 2, 3, "cudaLaunchKernel", 0x33C, zk_test::kKernelFailed},
      {"shift by 0", MemoryOp::kShift, 2, 0, nullptr, 0x33C, zk_test::kKernelFailed},
      {"shift by -3", MemoryOp::kShift, 2, -3, nullptr, 0x33C, zk_test::kKernelFailed},
      {"shift of no rows", MemoryOp::kShift, 0, 3, nullptr, 0x33C, zk_test::kKernelFailed},
  };
  constexpr int32_t kBytes = 64;
  const std::vector<uint8_t> initial = random_bytes(kBytes, 3);
  zk_ocu_buffer* source = operand(random_bytes(kBytes, 4));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases that inject a runtime fault need the emulator and are skipped elsewhere; the shift
    // cases without a fault run on any device.
    if (c.fault != nullptr && !zk_test::on_emulator()) continue;
    zk_ocu_error_log_clear();
    zk_ocu_buffer* data = operand(initial);
    // Arms the emulator so that the named runtime call fails with kErrorInvalidValue.
    if (c.fault != nullptr) zk_emu_inject_fault(c.fault, 0, 1, zk_test::kErrorInvalidValue);
    zk_status_t status;
    if (c.op == MemoryOp::kCopy) {
      // Copies 16 bytes from source offset 8 to data offset 4, within both 64-byte buffers.
      zk_ocu_op_copy_args_t args{data, source, 16, 4, 8};
      status = vorel292(device_, nullptr, &args);
    } else if (c.op == MemoryOp::kFill) {
      zk_ocu_op_zero_args_t args{data, 16, 4};
      status = vorel323(device_, nullptr, &args);
    } else {
      // The case expects a distance of 0, a negative distance and zero rows to return a device
      // failure with the kernel-failed record, not a bad-argument status.
      zk_ocu_op_memmove_args_t args{data, c.rows, 32, c.distance};
      status = vorel74(device_, nullptr, &args);
    }
    EXPECT_EQ(status, ZK_STATUS_DEVICE_FAILURE);
    EXPECT_EQ(error_log(), std::vector<std::string>{log_line(c.code, c.message)});
    EXPECT_EQ(result<uint8_t>(data, 0, kBytes), initial);

    // A valid shift right after the failure must return OK while the log still holds only the
    // failure's record, so the failed call left no pending error behind.
    zk_ocu_op_memmove_args_t next{data, 2, 32, 3};
    EXPECT_EQ(vorel74(device_, nullptr, &next), ZK_STATUS_OK);
    EXPECT_EQ(error_log().size(), 1u);
  }
}

}  // namespace
