// Layout operations: the transpose of the two middle axes, zero padding and cropping.
// Nothing is computed, so everything is compared byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using zk_test::error_log;
using zk_test::log_line;

std::vector<uint8_t> random_bytes(size_t count, uint32_t seed) {
  std::mt19937 generator(seed);
  std::vector<uint8_t> bytes(count);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(generator());
  return bytes;
}

// Image geometry of a padding record, in bytes.
struct Images {
  int32_t batch;
  int32_t rows;
  int32_t cols;
  int32_t channels;
  size_t row_bytes() const { return 4u * static_cast<size_t>(channels) * cols; }
  size_t image_bytes() const { return row_bytes() * rows; }
  size_t bytes() const { return image_bytes() * batch; }
};

// The top-left min(rows) x min(row bytes) of every image of `from`, in images of `to`'s
// shape whose other bytes are zero.
std::vector<uint8_t> reshaped(const std::vector<uint8_t>& from, const Images& source,
                              const Images& to) {
  std::vector<uint8_t> result(to.bytes(), 0);
  const int32_t rows = std::min(source.rows, to.rows);
  const size_t width = std::min(source.row_bytes(), to.row_bytes());
  for (int32_t i = 0; i < to.batch; ++i) {
    for (int32_t r = 0; r < rows; ++r) {
      std::memcpy(&result[i * to.image_bytes() + r * to.row_bytes()],
                  &from[i * source.image_bytes() + r * source.row_bytes()], width);
    }
  }
  return result;
}

class LayoutTest : public zk_test::DeviceTest {
 protected:
  zk_status_t transpose(zk_ocu_buffer* out, zk_ocu_buffer* in, int32_t batch, int32_t rows,
                        int32_t cols, int32_t element_bytes, int32_t output_offset = 0,
                        int32_t input_offset = 0) {
    zk_ocu_op_transpose_args_t args{out,           in,          batch, rows, cols, element_bytes,
                                    output_offset, input_offset};
    return vorel115(device_, nullptr, &args);
  }
  zk_status_t pad_or_crop(bool crop, zk_ocu_buffer* out, zk_ocu_buffer* in, const Images& to,
                          const Images& from) {
    zk_ocu_op_padding_args_t args{out,     in,        to.batch,  to.rows,
                                  to.cols, from.rows, from.cols, from.channels};
    return crop ? vorel295(device_, nullptr, &args) : vorel317(device_, nullptr, &args);
  }
};

// Element (b, r, c) of the output is element (b, c, r) of the input, for elements of 1, 2,
// 4 and 8 bytes, odd sizes and sizes beyond the 256 threads, square and not, and extents
// beyond the 65535 blocks of the grid.
TEST_F(LayoutTest, Transpose) {
  struct Case {
    int32_t batch;
    int32_t rows;
    int32_t cols;
    int32_t element_bytes;
  };
  const Case cases[] = {
      {1, 3, 2, 4},     {2, 5, 5, 1},     {3, 4, 7, 2}, {2, 6, 6, 8}, {1, 9, 4, 8},
      {2, 3, 5, 3},     {1, 2, 3, 300},   {1, 1, 1, 1}, {2, 7, 3, 0},  // nothing to move
      {1, 65537, 2, 1}, {1, 2, 65537, 1},
  };
  constexpr int32_t kOutputOffset = 5;
  constexpr int32_t kInputOffset = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.batch << " x " << c.rows << " x " << c.cols << " x "
                                    << c.element_bytes << " bytes");
    zk_ocu_error_log_clear();
    const size_t bytes = static_cast<size_t>(c.batch) * c.rows * c.cols * c.element_bytes;
    const std::vector<uint8_t> input = random_bytes(bytes, 115);
    zk_ocu_buffer* in = operand(input, kInputOffset);
    zk_ocu_buffer* out = output(bytes, kOutputOffset);
    ASSERT_EQ(
        transpose(out, in, c.batch, c.rows, c.cols, c.element_bytes, kOutputOffset, kInputOffset),
        ZK_STATUS_OK);
    std::vector<uint8_t> expected(bytes);
    const size_t e = static_cast<size_t>(c.element_bytes);
    for (size_t b = 0; b < static_cast<size_t>(c.batch); ++b) {
      for (size_t r = 0; r < static_cast<size_t>(c.rows); ++r) {
        for (size_t col = 0; col < static_cast<size_t>(c.cols); ++col) {
          const size_t to = ((b * c.rows + r) * c.cols + col) * e;
          const size_t from = ((b * c.cols + col) * c.rows + r) * e;
          std::memcpy(&expected[to], &input[from], e);
        }
      }
    }
    EXPECT_EQ(result<uint8_t>(out, kOutputOffset, bytes), expected);
    EXPECT_TRUE(error_log().empty());
  }
}

// [[a, b, c], [d, e, f]] of 4-byte elements becomes [[a, d], [b, e], [c, f]].
TEST_F(LayoutTest, TransposeExample) {
  const std::vector<float> input{1, 2, 3, 4, 5, 6};
  zk_ocu_buffer* out = output(input.size() * sizeof(float));
  ASSERT_EQ(transpose(out, operand(input), 1, 3, 2, 4), ZK_STATUS_OK);
  EXPECT_EQ(result<float>(out, 0, input.size()), (std::vector<float>{1, 4, 2, 5, 3, 6}));
}

// Padding puts every image in the top-left corner of a zeroed larger one; cropping takes
// the top-left corner back, so a pad followed by the crop with the shapes exchanged gives
// the input again.
TEST_F(LayoutTest, PadThenCrop) {
  struct Case {
    const char* name;
    Images small;
    Images large;
  };
  const Case cases[] = {
      {"equal sizes", {2, 3, 4, 2}, {2, 3, 4, 2}},
      {"one more row and column", {2, 3, 4, 3}, {2, 4, 5, 3}},
      {"rows only", {3, 2, 5, 1}, {3, 6, 5, 1}},
      {"columns only", {1, 4, 2, 2}, {1, 4, 9, 2}},
      {"from empty images", {2, 0, 0, 3}, {2, 2, 3, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zk_ocu_error_log_clear();
    const std::vector<uint8_t> input = random_bytes(c.small.bytes(), 317);
    zk_ocu_buffer* padded = output(c.large.bytes());
    ASSERT_EQ(pad_or_crop(false, padded, operand(input), c.large, c.small), ZK_STATUS_OK);
    const std::vector<uint8_t> got = result<uint8_t>(padded, 0, c.large.bytes());
    EXPECT_EQ(got, reshaped(input, c.small, c.large));

    zk_ocu_buffer* cropped = output(c.small.bytes());
    ASSERT_EQ(pad_or_crop(true, cropped, operand(got), c.small, c.large), ZK_STATUS_OK);
    EXPECT_EQ(result<uint8_t>(cropped, 0, c.small.bytes()), input);
    EXPECT_TRUE(error_log().empty());
  }
}

// A crop of arbitrary contents keeps the top-left corner of each image.
TEST_F(LayoutTest, Crop) {
  const Images from{3, 5, 4, 2};
  const Images to{3, 2, 3, 2};
  const std::vector<uint8_t> input = random_bytes(from.bytes(), 295);
  zk_ocu_buffer* out = output(to.bytes());
  ASSERT_EQ(pad_or_crop(true, out, operand(input), to, from), ZK_STATUS_OK);
  EXPECT_EQ(result<uint8_t>(out, 0, to.bytes()), reshaped(input, from, to));
  EXPECT_TRUE(error_log().empty());
}

// Three runtime calls per image for a pad and one for a crop; none for an empty batch.
TEST_F(LayoutTest, RuntimeCalls) {
  ZK_REQUIRE_EMULATOR();
  const Images small{3, 2, 2, 1};
  const Images large{3, 3, 3, 1};
  zk_ocu_buffer* in = operand(random_bytes(large.bytes(), 1));
  zk_ocu_buffer* out = output(large.bytes());
  const char* const calls[] = {"cudaMemcpy2DAsync", "cudaMemset2DAsync", "cudaMemsetAsync"};
  auto counts = [&] {
    std::vector<int64_t> values;
    for (const char* call : calls) values.push_back(zk_emu_call_count(call));
    return values;
  };
  auto added = [&](const std::vector<int64_t>& before) {
    std::vector<int64_t> values = counts();
    for (size_t i = 0; i < values.size(); ++i) values[i] -= before[i];
    return values;
  };
  std::vector<int64_t> before = counts();
  ASSERT_EQ(pad_or_crop(false, out, in, large, small), ZK_STATUS_OK);
  EXPECT_EQ(added(before), (std::vector<int64_t>{3, 3, 3}));
  before = counts();
  ASSERT_EQ(pad_or_crop(true, out, in, small, large), ZK_STATUS_OK);
  EXPECT_EQ(added(before), (std::vector<int64_t>{3, 0, 0}));
  before = counts();
  ASSERT_EQ(pad_or_crop(false, out, in, {0, 3, 3, 1}, {0, 2, 2, 1}), ZK_STATUS_OK);
  ASSERT_EQ(pad_or_crop(true, out, in, {0, 2, 2, 1}, {0, 3, 3, 1}), ZK_STATUS_OK);
  EXPECT_EQ(added(before), (std::vector<int64_t>{0, 0, 0}));
  EXPECT_TRUE(error_log().empty());
}

// A failing runtime call stops the operation: the images before it are complete, the
// failing one and those after it are not touched beyond the calls already made. The error
// is consumed, so the next operator succeeds.
TEST_F(LayoutTest, RuntimeFailures) {
  ZK_REQUIRE_EMULATOR();
  struct Case {
    const char* name;
    bool crop;
    const char* fault;
    int32_t skip;
    uint32_t code;
    const char* message;
    size_t complete_images;
    bool rest_untouched;  // the failing call was the first of its image
  };
  const Case cases[] = {
      {"pad, first copy", false, "cudaMemcpy2DAsync", 0, 0x33A, zk_test::kCopyToDevice, 0, true},
      {"pad, second copy", false, "cudaMemcpy2DAsync", 1, 0x33A, zk_test::kCopyToDevice, 1, true},
      {"pad, column fill", false, "cudaMemset2DAsync", 0, 0x33C, zk_test::kKernelFailed, 0, false},
      {"pad, row fill", false, "cudaMemsetAsync", 1, 0x33C, zk_test::kKernelFailed, 1, false},
      {"crop, first copy", true, "cudaMemcpy2DAsync", 0, 0x33A, zk_test::kCopyToDevice, 0, true},
      {"crop, last copy", true, "cudaMemcpy2DAsync", 2, 0x33A, zk_test::kCopyToDevice, 2, true},
  };
  const Images small{3, 2, 2, 2};
  const Images large{3, 3, 4, 2};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zk_ocu_error_log_clear();
    const Images& from = c.crop ? large : small;
    const Images& to = c.crop ? small : large;
    const std::vector<uint8_t> input = random_bytes(from.bytes(), 7);
    zk_ocu_buffer* out = output(to.bytes());
    zk_emu_inject_fault(c.fault, c.skip, 1, zk_test::kErrorInvalidValue);
    EXPECT_EQ(pad_or_crop(c.crop, out, operand(input), to, from), ZK_STATUS_DEVICE_FAILURE);
    EXPECT_EQ(error_log(), std::vector<std::string>{log_line(c.code, c.message)});
    const std::vector<uint8_t> got = result<uint8_t>(out, 0, to.bytes());
    const std::vector<uint8_t> expected = reshaped(input, from, to);
    const size_t done = c.complete_images * to.image_bytes();
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + done, expected.begin()));
    if (c.rest_untouched) {
      EXPECT_EQ(std::vector<uint8_t>(got.begin() + done, got.end()),
                std::vector<uint8_t>(got.size() - done, zk_test::kSentinelByte));
    }
    zk_ocu_error_log_clear();
    EXPECT_EQ(transpose(out, out, 1, 1, 1, 1), ZK_STATUS_OK) << "the error was consumed";
    EXPECT_TRUE(error_log().empty());
  }
}

// Records that cannot be run safely are refused with 3 before any call and without a log
// record: negative extents, images beyond the 32-bit byte range and, for padding, an output
// smaller than the input (the copy would run past the output's rows), for cropping a larger
// one (it would read past the input's). Empty transpose grids fail at the launch.
TEST_F(LayoutTest, RefusedShapes) {
  struct Case {
    const char* name;
    bool crop;
    Images to;
    Images from;
  };
  constexpr int32_t kBig = 1 << 15;
  const Case cases[] = {
      {"pad into fewer rows", false, {2, 2, 3, 1}, {2, 3, 3, 1}},
      {"pad into fewer columns", false, {2, 3, 2, 1}, {2, 3, 3, 1}},
      {"crop to more rows", true, {2, 4, 3, 1}, {2, 3, 3, 1}},
      {"crop to more columns", true, {2, 3, 4, 1}, {2, 3, 3, 1}},
      {"pad, negative batch", false, {-1, 3, 3, 1}, {-1, 2, 2, 1}},
      {"pad, negative input rows", false, {1, 3, 3, 1}, {1, -2, 2, 1}},
      {"pad, negative channels", false, {1, 3, 3, -1}, {1, 2, 2, -1}},
      {"crop, negative output columns", true, {1, 2, -2, 1}, {1, 3, 3, 1}},
      {"pad beyond 2^31 bytes", false, {2, kBig, kBig, 1}, {2, 1, 1, 1}},
      {"crop from beyond 2^31 bytes", true, {1, 1, 1, 1}, {1, kBig, kBig, 2}},
  };
  const std::vector<uint8_t> input = random_bytes(256, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zk_ocu_error_log_clear();
    const int64_t copies = zk_emu_call_count("cudaMemcpy2DAsync");
    zk_ocu_buffer* out = output(256);
    EXPECT_EQ(pad_or_crop(c.crop, out, operand(input), c.to, c.from), ZK_STATUS_BAD_ARGUMENT);
    EXPECT_TRUE(error_log().empty());
    EXPECT_EQ(zk_emu_call_count("cudaMemcpy2DAsync"), copies);
    expect_untouched(out, 0, 256);
  }
}

// Transposes the launcher refuses (3, no record) or the launch rejects (7, one record),
// and a failed launch that is consumed.
TEST_F(LayoutTest, TransposeFailures) {
  struct Case {
    const char* name;
    int32_t batch;
    int32_t rows;
    int32_t cols;
    int32_t element_bytes;
    zk_status_t status;
  };
  const Case cases[] = {
      {"negative batch", -1, 2, 2, 4, ZK_STATUS_BAD_ARGUMENT},
      {"negative rows", 1, -2, 2, 4, ZK_STATUS_BAD_ARGUMENT},
      {"negative element", 1, 2, 2, -4, ZK_STATUS_BAD_ARGUMENT},
      {"beyond 2^31 bytes", 2, 1 << 15, 1 << 15, 1, ZK_STATUS_BAD_ARGUMENT},
      {"no matrices", 0, 2, 2, 4, ZK_STATUS_DEVICE_FAILURE},
      {"no rows", 1, 0, 2, 4, ZK_STATUS_DEVICE_FAILURE},
      {"no columns", 1, 2, 0, 4, ZK_STATUS_DEVICE_FAILURE},
  };
  const std::vector<uint8_t> input = random_bytes(64, 5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zk_ocu_error_log_clear();
    zk_ocu_buffer* out = output(64);
    EXPECT_EQ(transpose(out, operand(input), c.batch, c.rows, c.cols, c.element_bytes), c.status);
    if (c.status == ZK_STATUS_DEVICE_FAILURE) {
      EXPECT_EQ(error_log(), std::vector<std::string>{log_line(0x33C, zk_test::kKernelFailed)});
    } else {
      EXPECT_TRUE(error_log().empty());
    }
    expect_untouched(out, 0, 64);
  }
  zk_ocu_buffer* in = operand(input);
  zk_ocu_buffer* out = output(64);
  zk_test::expect_failed_launch_consumed([&] { return transpose(out, in, 2, 4, 2, 4); });
}

}  // namespace
