// Generators for the transpose, the zero padding and the crop, checked byte for byte. The
// padding shapes are drawn as the smaller image plus a few rows and columns; now and then
// the larger image is made the smaller, which both operators refuse.
#include <algorithm>
#include <vector>

#include "fuzz_registry.h"

namespace {

using zk_fuzz::Call;
using zk_fuzz::Operand;
using zk_fuzz::Shape;
using zk_fuzz::ShapeKind;

// The transpose runs a block per element, each of 256 threads that the emulator runs one
// by one: its tensors stay within 2^18 elements. The padding runs no kernel.
constexpr int64_t kGridBudget = 1 << 18;
constexpr int64_t kBudget = 1 << 22;

ZK_FUZZ_OPERATOR(vorel115) {
  const Shape s = call.shape(4, kGridBudget);
  const int32_t batch = s[0];
  const int32_t rows = s[1];
  const int32_t cols = s[2];
  const int32_t element_bytes = s[3];
  const std::vector<uint8_t> input = call.bytes(s.elements());
  const Operand in = call.input(input, 1);
  const Operand out = call.output(s.elements(), 1);
  auto& args = call.record<zk_ocu_op_transpose_args_t>();
  args = {out.buffer, in.buffer, batch, rows, cols, element_bytes, out.offset, in.offset};
  call.describe(zk_fuzz::fields({{"batch_size", batch},
                                 {"output_rows", rows},
                                 {"output_cols", cols},
                                 {"element_bytes", element_bytes},
                                 {"output_offset", out.offset},
                                 {"input_offset", in.offset}}));
  call.shape_label(zk_fuzz::fields({{"batch_size", batch},
                                    {"output_rows", rows},
                                    {"output_cols", cols},
                                    {"element_bytes", element_bytes}}));
  call.run([&call, &args] { return vorel115(call.device(), nullptr, &args); });
  // Only runnable shapes get a status and a content check here; every other kind returns after the
  // run.
  if (s.kind != ShapeKind::kRunnable) return;
  // With no batch, row or column there is nothing to launch, and the operator is expected to
  // report a device failure instead of OK.
  call.expect_status({batch > 0 && rows > 0 && cols > 0 ? ZK_STATUS_OK : ZK_STATUS_DEVICE_FAILURE});
  call.check([out, input, batch, rows, cols, element_bytes](Call& c) {
    std::vector<uint8_t> expected(input.size());
    const size_t e = static_cast<size_t>(element_bytes);
    for (size_t b = 0; b < static_cast<size_t>(batch); ++b) {
      for (size_t r = 0; r < static_cast<size_t>(rows); ++r) {
        for (size_t k = 0; k < static_cast<size_t>(cols); ++k) {
          // Each input matrix is cols × rows and each output matrix is rows × cols, both in units
          // of element_bytes. With batch 1, rows 2, cols 3 and one-byte elements, output (r 0, k
          // 1) at index 1 comes from input index (1 × 2 + 0) = 2.
          std::copy_n(input.begin() + ((b * cols + k) * rows + r) * e, e,
                      expected.begin() + ((b * rows + r) * cols + k) * e);
        }
      }
    }
    c.expect_values("transpose", expected, c.contents(out));
  });
}

// A batch of images whose elements are four bytes wide, so a row holds 4 × channels × cols bytes.
struct Images {
  int32_t batch;
  int32_t rows;
  int32_t cols;
  int32_t channels;
  size_t row_bytes() const { return size_t{4} * channels * cols; }
  size_t image_bytes() const { return row_bytes() * rows; }
  size_t bytes() const { return image_bytes() * batch; }
};

// The top-left corner common to both shapes of every image of `from`, in images of `to`'s
// shape that are zero elsewhere.
std::vector<uint8_t> reshaped(const std::vector<uint8_t>& from, const Images& source,
                              const Images& to) {
  // Zero-filled first, so every byte outside the copied corner stays zero, which is what padding
  // writes.
  std::vector<uint8_t> result(to.bytes(), 0);
  const size_t rows = static_cast<size_t>(std::min(source.rows, to.rows));
  // Taking the minimum of rows and row widths lets one routine serve both directions: padding
  // copies whole source rows, cropping cuts them short.
  const size_t width = std::min(source.row_bytes(), to.row_bytes());
  // Both shapes share the batch count here, so iterating over to.batch covers every source image.
  for (size_t i = 0; i < static_cast<size_t>(to.batch); ++i) {
    for (size_t r = 0; r < rows; ++r) {
      std::copy_n(from.begin() + i * source.image_bytes() + r * source.row_bytes(), width,
                  result.begin() + i * to.image_bytes() + r * to.row_bytes());
    }
  }
  return result;
}

void pad_or_crop(Call& call, bool crop) {
  // Extents are drawn within a quarter of kBudget so the larger shape built below usually still
  // fits.
  const Shape s = call.shape(4, kBudget / 4);
  const Images small{s[0], s[1], s[2], s[3]};
  Images large = small;
  const bool swapped = call.rng().chance(1, 16);
  if (s.kind == ShapeKind::kRunnable) {
    // A few more rows and columns, unless that leaves the budget.
    large.rows += call.extent(8);
    large.cols += call.extent(8);
    // The product is formed in 64 bits; if it passes kBudget, both shapes are made equal and the
    // call becomes a plain copy.
    if (int64_t{large.batch} * large.rows * large.cols * large.channels > kBudget) large = small;
  }
  const bool differ = large.rows != small.rows || large.cols != small.cols;
  // Swapping equal shapes is no error, so a swap is refused only when rows or columns really
  // differ.
  const bool refused = s.kind != ShapeKind::kRunnable || (swapped && differ);
  const Images& input_shape = (crop != swapped) ? large : small;
  // Crop reads the large image and writes the small one; padding does the reverse. A swap inverts
  // this, so padding is asked to shrink and crop to grow, which both refuse.
  const Images& output_shape = (crop != swapped) ? small : large;
  const std::vector<uint8_t> input =
      call.bytes(s.kind == ShapeKind::kRunnable ? input_shape.bytes() : 0);
  const Operand in = call.input(input, 4, true);
  const Operand out =
      call.output(s.kind == ShapeKind::kRunnable ? output_shape.bytes() : 0, 4, true);
  auto& args = call.record<zk_ocu_op_padding_args_t>();
  // Channels and batch are equal in both shapes, so either shape may supply them.
  args = {out.buffer,        in.buffer,        output_shape.batch, output_shape.rows,
          output_shape.cols, input_shape.rows, input_shape.cols,   small.channels};
  call.describe(zk_fuzz::fields({{"batch_size", small.batch},
                                 {"output_rows", output_shape.rows},
                                 {"output_cols", output_shape.cols},
                                 {"input_rows", input_shape.rows},
                                 {"input_cols", input_shape.cols},
                                 {"channels", small.channels}}));
  call.shape_label(zk_fuzz::fields({{"batch_size", small.batch},
                                    {"rows", small.rows},
                                    {"cols", small.cols},
                                    {"channels", small.channels}}));
  call.run([&call, &args, crop] {
    return crop ? vorel295(call.device(), nullptr, &args) : vorel317(call.device(), nullptr, &args);
  });
  // A refusal covers every non-runnable shape as well as a swapped pair of shapes that differ.
  if (refused) {
    call.expect_rejection();
    return;
  }
  call.expect_status({ZK_STATUS_OK});
  call.check([out, input, input_shape, output_shape, crop](Call& c) {
    c.expect_values(crop ? "crop" : "padding", reshaped(input, input_shape, output_shape),
                    c.contents(out));
  });
}

// Padding and crop share one generator and differ only in the operator called and in which shape
// is read.
ZK_FUZZ_OPERATOR(vorel317) { pad_or_crop(call, false); }
ZK_FUZZ_OPERATOR(vorel295) { pad_or_crop(call, true); }

}  // namespace
