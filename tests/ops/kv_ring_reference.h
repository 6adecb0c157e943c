// Host model of the compressed key/value ring: rows of codes with a float step and minimum
// per (head, slot), written at slot (position + token) mod capacity. Its quantization is
// written from the format's definition with plain float arithmetic; std::round on the
// float quotient is the rounding to nearest with halves away from zero.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "test_support.h"

namespace zk_test {

template <typename Code>
struct HostRing {
  static constexpr float kLevels = static_cast<float>(std::numeric_limits<Code>::max());

  int32_t heads;
  int32_t capacity;
  int32_t head_dim;
  std::vector<Code> codes;
  std::vector<float> steps;
  std::vector<float> minimums;

  // A ring whose every byte holds the sentinel, as the fixture's output buffers do.
  HostRing(int32_t heads_, int32_t capacity_, int32_t head_dim_)
      : heads(heads_), capacity(capacity_), head_dim(head_dim_) {
    codes.resize(static_cast<size_t>(heads) * capacity * head_dim);
    steps.resize(static_cast<size_t>(heads) * capacity);
    minimums.resize(steps.size());
    std::memset(codes.data(), kSentinelByte, codes.size() * sizeof(Code));
    std::fill(steps.begin(), steps.end(), sentinel_float());
    std::fill(minimums.begin(), minimums.end(), sentinel_float());
  }

  // Stores input[t][h][:] for t < tokens as the rows of position + t.
  void append(const std::vector<float>& input, int32_t tokens, int32_t position) {
    for (int32_t t = 0; t < tokens; ++t) {
      for (int32_t h = 0; h < heads; ++h) {
        const float* row = &input[(static_cast<size_t>(t) * heads + h) * head_dim];
        const size_t destination = static_cast<size_t>(h) * capacity + (position + t) % capacity;
        float lo = row[0];
        float hi = row[0];
        for (int32_t d = 1; d < head_dim; ++d) {
          lo = std::min(lo, row[d]);
          hi = std::max(hi, row[d]);
        }
        const float step = (hi - lo) / kLevels;
        for (int32_t d = 0; d < head_dim; ++d) {
          // A constant row has step 0: every code is 0.
          const int32_t code =
              step == 0.0f ? 0 : static_cast<int32_t>(std::round((row[d] - lo) / step));
          codes[destination * head_dim + d] = static_cast<Code>(code);
        }
        steps[destination] = step;
        minimums[destination] = lo;
      }
    }
  }

  // The stored element of (head, slot, d), decoded exactly.
  double decoded(int32_t head, int32_t slot, int32_t d) const {
    const size_t row = static_cast<size_t>(head) * capacity + slot;
    return static_cast<double>(steps[row]) * codes[row * head_dim + d] + minimums[row];
  }
};

}  // namespace zk_test
