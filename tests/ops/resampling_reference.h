// References of the resizes, shared by their tests and the record fuzzer: plain loops that
// take the coordinates, taps and weights in the defined order of float operations (one IEEE
// operation each, fused multiply-adds through std::fma), so that results compare bit for bit.
// Every tap is clamped into the input, the bilinear lower one included: for extents beyond
// 2^24 its corner-aligned coordinate can round up to the extent itself.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace zk_test::resampling {

// Clamps a tap index into [0, extent - 1], working in 64 bits so that window taps such as -2 or
// extent + 1 land on the edge pixel without overflowing; an extent of 0 yields -1.
inline int32_t clamp_index(int64_t index, int32_t extent) {
  return static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(index, 0), extent - 1));
}

// Half-pixel-centre linear resize of an interleaved [length][channels] array. For 8 samples to 3,
// ratio is 8/3 and output 1 reads src = 1.5 * 8/3 - 0.5 = 3.5, so below is 3, f is 0.5 and the
// taps are samples 3 and 4.
inline std::vector<float> linear_1d_reference(const std::vector<float>& input,
                                              int32_t output_length, int32_t input_length,
                                              int32_t channels) {
  std::vector<float> out(static_cast<size_t>(output_length) * channels);
  const float ratio = static_cast<float>(input_length) / static_cast<float>(output_length);
  for (int32_t o = 0; o < output_length; ++o) {
    // One fused rounding for ratio * (o + 0.5) - 0.5. A separate multiply and subtract would round
    // twice and could move the last bit of the coordinate.
    const float src = std::fma(ratio, static_cast<float>(o) + 0.5f, -0.5f);
    // The floor, not truncation, keeps negative coordinates on the left. For src = -0.25, below is
    // -1 and f is 0.75, and both taps then clamp to sample 0, so the output equals that sample.
    const float below = std::floor(src);
    const float f = src - below;
    const int64_t left = static_cast<int64_t>(below);
    const size_t tap0 = static_cast<size_t>(clamp_index(left, input_length)) * channels;
    const size_t tap1 = static_cast<size_t>(clamp_index(left + 1, input_length)) * channels;
    for (int32_t c = 0; c < channels; ++c) {
      // The right tap's product is rounded first and the left tap is fused onto it, giving (1 - f)
      // * a + round(f * b) with a single final rounding.
      out[static_cast<size_t>(o) * channels + c] =
          std::fma(1.0f - f, input[tap0 + c], f * input[tap1 + c]);
    }
  }
  return out;
}

// Cubic convolution kernel with a = -0.75 in Horner form, each step fused. For d = 0.5 the weight
// is 0.59375, and for d = 1.5 it is -0.09375, so the four weights at fraction 0.5 sum to 1. NaN
// and distances of 2 or more weigh 0.
inline float cubic(float d) {
  if (std::isnan(d) || d >= 2.0f) return 0.0f;
  if (d <= 1.0f) return std::fma(std::fma(1.25f, d, -2.25f) * d, d, 1.0f);
  return std::fma(std::fma(std::fma(-0.75f, d, 3.75f), d, -6.0f), d, 3.0f);
}

// Extents of an interleaved row-major [height][width][channels] image. count multiplies in size_t
// so that products past int32 do not overflow.
struct Image {
  int32_t height;
  int32_t width;
  int32_t channels;
  size_t count() const { return static_cast<size_t>(height) * width * channels; }
};

// Half-pixel-centre bicubic resize. Each output pixel sums the 4 x 4 window of rows y0 - 1 to y0 +
// 2 and columns x0 - 1 to x0 + 2 around the floored source coordinate. Each weight is the product
// of the two axis kernels, and the taps are added with one fma each, row by row and then column by
// column.
inline std::vector<float> bicubic_reference(const std::vector<float>& input, const Image& in,
                                            const Image& out) {
  std::vector<float> result(out.count());
  const float scale_y = static_cast<float>(in.height) / static_cast<float>(out.height);
  const float scale_x = static_cast<float>(in.width) / static_cast<float>(out.width);
  for (int32_t oy = 0; oy < out.height; ++oy) {
    const float sy = std::fma(static_cast<float>(oy) + 0.5f, scale_y, -0.5f);
    const int64_t y0 = static_cast<int64_t>(std::floor(sy));
    for (int32_t ox = 0; ox < out.width; ++ox) {
      const float sx = std::fma(static_cast<float>(ox) + 0.5f, scale_x, -0.5f);
      const int64_t x0 = static_cast<int64_t>(std::floor(sx));
      // The loop counts out.channels while the input index strides by in.channels, so the two
      // images must carry the same channel count.
      for (int32_t c = 0; c < out.channels; ++c) {
        float acc = 0.0f;
        for (int64_t y = y0 - 1; y <= y0 + 2; ++y) {
          for (int64_t x = x0 - 1; x <= x0 + 2; ++x) {
            // Distances come from the unclamped tap position. At sy = -0.3 the rows -2 to 1 lie at
            // 1.7, 0.7, 0.3 and 1.3, and all four have nonzero weight. Rows -2 and -1 both clamp
            // to row 0, so the border pixel is counted with the weights of the taps outside the
            // image.
            const float weight = cubic(std::fabs(sy - static_cast<float>(y))) *
                                 cubic(std::fabs(sx - static_cast<float>(x)));
            const size_t at = (static_cast<size_t>(clamp_index(y, in.height)) * in.width +
                               clamp_index(x, in.width)) *
                                  in.channels +
                              c;
            acc = std::fma(input[at], weight, acc);
          }
        }
        result[(static_cast<size_t>(oy) * out.width + ox) * out.channels + c] = acc;
      }
    }
  }
  return result;
}

// Corner-aligned coordinate, multiplied then divided, which is two roundings. For 2 to 3, output 1
// reads 1 * 1 / 2 = 0.5. A single output row or column always reads coordinate 0, so it samples
// the first input row or column.
inline float corner(int32_t o, int32_t output_extent, int32_t input_extent) {
  if (output_extent < 2) return 0.0f;
  return static_cast<float>(input_extent - 1) * static_cast<float>(o) /
         static_cast<float>(output_extent - 1);
}

// Corner-aligned bilinear resize. Per axis, the floor gives the lower tap and the fraction. The
// four corners are combined in a fixed order: the top-right product is rounded first, then the
// top-left, bottom-left and bottom-right terms are fused on.
inline std::vector<float> bilinear_reference(const std::vector<float>& input, const Image& in,
                                             const Image& out) {
  std::vector<float> result(out.count());
  // The lambda indexes with the in.channels stride while the loop counts out.channels, so the
  // channel counts must match.
  auto v = [&](int64_t y, int64_t x, int32_t c) {
    return input[(static_cast<size_t>(y) * in.width + x) * in.channels + c];
  };
  for (int32_t oy = 0; oy < out.height; ++oy) {
    const float sy = corner(oy, out.height, in.height);
    const int64_t below_y = static_cast<int64_t>(std::floor(sy));
    // fy comes from the unclamped floor. When sy rounds up to in.height, fy is 0 and both taps
    // clamp to the last row, so the output is that row exactly.
    const float fy = sy - static_cast<float>(below_y);
    const int64_t y0 = clamp_index(below_y, in.height);
    const int64_t y1 = clamp_index(below_y + 1, in.height);
    for (int32_t ox = 0; ox < out.width; ++ox) {
      const float sx = corner(ox, out.width, in.width);
      const int64_t below_x = static_cast<int64_t>(std::floor(sx));
      const float fx = sx - static_cast<float>(below_x);
      const int64_t x0 = clamp_index(below_x, in.width);
      const int64_t x1 = clamp_index(below_x + 1, in.width);
      for (int32_t c = 0; c < out.channels; ++c) {
        float value = ((1.0f - fy) * fx) * v(y0, x1, c);
        value = std::fma((1.0f - fy) * (1.0f - fx), v(y0, x0, c), value);
        value = std::fma(fy * (1.0f - fx), v(y1, x0, c), value);
        value = std::fma(fy * fx, v(y1, x1, c), value);
        result[(static_cast<size_t>(oy) * out.width + ox) * out.channels + c] = value;
      }
    }
  }
  return result;
}

}  // namespace zk_test::resampling
