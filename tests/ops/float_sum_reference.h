// References for float sums formed by warps: operands whose roundings show, the butterfly
// order of the warp reductions, and an exact sum with the magnitude its error bounds scale by.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace zk_test {

constexpr double kUnitRoundoff = 0x1p-24;

// Values m * 2^e with m uniform in [-1, 1) and e in [-6, 6]: the spread of magnitudes makes
// the order of the roundings visible.
inline std::vector<float> spread_floats(size_t count, uint32_t seed) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> mantissa(-1.0f, 1.0f);
  std::uniform_int_distribution<int> exponent(-6, 6);
  std::vector<float> values(count);
  for (float& v : values) v = std::ldexp(mantissa(generator), exponent(generator));
  return values;
}

// What lane 0 holds after the exclusive-or butterfly over a power-of-two group of values:
// for s = size / 2 .. 1, every lane adds the value of lane l xor s.
inline float butterfly_sum(std::vector<float> values) {
  for (size_t s = values.size() / 2; s > 0; s /= 2) {
    std::vector<float> next(values.size());
    for (size_t lane = 0; lane < values.size(); ++lane)
      next[lane] = values[lane] + values[lane ^ s];
    values = next;
  }
  return values[0];
}

// Float products are exact in double; the double sum's own error is far below the bounds
// the tests use.
struct ExactSum {
  double value = 0.0;
  double magnitude = 0.0;  // sum of |terms|

  void add_product(float a, float b) {
    const double product = static_cast<double>(a) * b;
    value += product;
    magnitude += std::fabs(product);
  }
};

}  // namespace zk_test
