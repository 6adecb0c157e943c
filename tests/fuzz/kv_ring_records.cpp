// Generators for the compressed key/value ring: the cache updates (8- and 16-bit codes) and
// the cached attention over it. The update's reference repeats the quantization of each row
// (minimum and maximum with NaNs ignored, step, codes rounded half away from zero and
// saturated to 32 bits before their low bits are kept). The attention has no cheap exact
// reference (its softmax goes through expf); its calls are checked for status, log, guards
// and misuse.
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "fuzz_registry.h"

namespace {

using zk_fuzz::Call;
using zk_fuzz::Operand;
using zk_fuzz::Shape;
using zk_fuzz::ShapeKind;

constexpr int64_t kBudget = 1 << 16;

// A ring size up to 1 + `limit`: mostly small, now and then none or negative.
int32_t pick_capacity(Call& call, int32_t limit) {
  if (call.rng().chance(1, 16)) return call.rng().pick<int32_t>({0, -1, INT32_MIN});
  return 1 + call.extent(limit);
}

// A start position: mostly small, now and then negative or at the end of the 32-bit range.
int32_t pick_position(Call& call) {
  if (call.rng().chance(1, 16)) {
    return call.rng().pick<int32_t>({-1, INT32_MIN, INT32_MAX, INT32_MAX - 1, INT32_MAX - 300});
  }
  return call.extent(1000);
}

// Ring rows, sized to `heads` x `capacity` when that is a usable ring.
int64_t ring_rows(int32_t heads, int32_t capacity) {
  return heads > 0 && capacity > 0 ? static_cast<int64_t>(heads) * capacity : 0;
}

bool fits(int64_t count) { return count <= INT32_MAX; }

// Code of a quotient: plus a half with its sign, truncated (exact in double), saturated to
// the 32-bit range; NaN gives 0.
int32_t code_of(float v) {
  if (std::isnan(v)) return 0;
  const double rounded = std::trunc(static_cast<double>(v) + std::copysign(0.5, v));
  if (rounded >= 2147483648.0) return INT32_MAX;
  if (rounded < -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(rounded);
}

// Zeros of either sign read as +0: which one a minimum keeps depends on the lanes' order.
std::vector<float> unsigned_zeros(std::vector<float> values) {
  for (float& v : values) {
    if (v == 0.0f) v = 0.0f;
  }
  return values;
}

template <typename Code>
void update(Call& call,
            zk_status_t (*op)(zk_ocu_device*, zk_ocu_operator*, zk_ocu_op_update_kv_args_t*)) {
  const Shape s = call.shape(3, kBudget);  // tokens, heads, head_dim
  const int32_t tokens = s[0];
  const int32_t heads = s[1];
  const int32_t head_dim = s[2];
  int32_t capacity = pick_capacity(call, 300);
  const int32_t position = pick_position(call);
  // Keep the ring within the budget.
  if (capacity > 0 && heads > 0 && head_dim > 0) {
    const int64_t most = kBudget / (static_cast<int64_t>(heads) * head_dim);
    if (capacity > most) capacity = static_cast<int32_t>(most < 1 ? 1 : most);
  }
  const int64_t rows = ring_rows(heads, capacity);
  const bool runnable = s.kind == ShapeKind::kRunnable && heads > 0 && capacity > 0 &&
                        position >= 0 && fits(rows * head_dim) &&
                        static_cast<int64_t>(position) + tokens <= INT32_MAX;
  const size_t ring_elements = runnable ? static_cast<size_t>(rows * head_dim) : 0;
  const size_t ring_slots = runnable ? static_cast<size_t>(rows) : 0;

  std::vector<Code> codes(ring_elements);
  const std::vector<uint8_t> code_bytes = call.bytes(ring_elements * sizeof(Code));
  if (!codes.empty()) std::memcpy(codes.data(), code_bytes.data(), code_bytes.size());
  const std::vector<float> steps = call.floats(ring_slots);
  const std::vector<float> minimums = call.floats(ring_slots);
  const std::vector<float> input = call.floats(s.elements());
  const Operand cache = call.inout(codes, sizeof(Code), true);
  const Operand cache_scale = call.inout(steps, 4, true);
  const Operand cache_min = call.inout(minimums, 4, true);
  const Operand in = call.input(input, 4, true);
  auto& args = call.record<zk_ocu_op_update_kv_args_t>();
  args = {cache.buffer, cache_scale.buffer, cache_min.buffer, in.buffer, heads,
          tokens,       head_dim,           position,         capacity};
  call.describe(zk_fuzz::fields({{"num_heads", heads},
                                 {"num_tokens", tokens},
                                 {"head_dim", head_dim},
                                 {"position", position},
                                 {"capacity", capacity}}));
  call.shape_label(zk_fuzz::fields({{"num_heads", heads},
                                    {"num_tokens", tokens},
                                    {"head_dim", head_dim},
                                    {"capacity", capacity}}));
  call.run([&call, &args, op] { return op(call.device(), nullptr, &args); });
  if (!runnable) {
    call.expect_rejection();
    return;
  }
  // An empty row makes an empty block, which the launch check reports.
  call.expect_status({head_dim == 0 ? ZK_STATUS_DEVICE_FAILURE : ZK_STATUS_OK});
  // Two tokens of one call that share a slot race; the reference covers calls without.
  if (head_dim == 0 || tokens > capacity) return;
  call.check([=](Call& c) {
    std::vector<Code> expected_codes = codes;
    std::vector<float> expected_steps = steps;
    std::vector<float> expected_minimums = minimums;
    constexpr float levels = static_cast<float>(std::numeric_limits<Code>::max());
    // The lanes' folds as the kernel forms them (a power of two of lanes, at most 32, each
    // from the identities over elements j, j + lanes, ...), then combined: the emulator's
    // fminf and fmaxf are the host's, for which a signalling NaN gives NaN, so the order
    // of the folds matters there.
    int32_t lanes = 1;
    while (lanes < head_dim && lanes < 32) lanes *= 2;
    const float inf = std::numeric_limits<float>::infinity();
    for (int32_t t = 0; t < tokens; ++t) {
      for (int32_t h = 0; h < heads; ++h) {
        const float* row = &input[(static_cast<size_t>(t) * heads + h) * head_dim];
        float lo = inf;
        float hi = -inf;
        for (int32_t j = 0; j < lanes; ++j) {
          float lane_lo = inf;
          float lane_hi = -inf;
          for (int32_t d = j; d < head_dim; d += lanes) {
            lane_lo = std::fmin(lane_lo, row[d]);
            lane_hi = std::fmax(lane_hi, row[d]);
          }
          lo = j == 0 ? lane_lo : std::fmin(lo, lane_lo);
          hi = j == 0 ? lane_hi : std::fmax(hi, lane_hi);
        }
        const float step = (hi - lo) / levels;
        const size_t slot = static_cast<size_t>(h) * capacity + (position + t) % capacity;
        for (int32_t d = 0; d < head_dim; ++d) {
          expected_codes[slot * head_dim + d] = static_cast<Code>(code_of((row[d] - lo) / step));
        }
        expected_steps[slot] = step;
        expected_minimums[slot] = lo;
      }
    }
    c.expect_values("codes", expected_codes, c.values<Code>(cache));
    c.expect_values("steps", unsigned_zeros(expected_steps),
                    unsigned_zeros(c.values<float>(cache_scale)));
    c.expect_values("minimums", unsigned_zeros(expected_minimums),
                    unsigned_zeros(c.values<float>(cache_min)));
  });
}

ZK_FUZZ_OPERATOR(vorel321) { update<uint8_t>(call, vorel321); }
ZK_FUZZ_OPERATOR(vorel41) { update<uint16_t>(call, vorel41); }

// Query heads and head_dim come from the shape; queries, cache heads, ring size and position
// are picked around the rules (cache heads dividing the query heads, a ring slot, a
// non-negative position). Few queries, heads and keys keep the 512-thread blocks, one per
// multiprocessor and query, affordable on the emulator; the unit tests cover the chunks.
template <typename Code>
void attend(Call& call, zk_status_t (*op)(zk_ocu_device*, zk_ocu_operator*,
                                          zk_ocu_op_attention_attend_args_t*)) {
  const Shape s = call.shape(2, 1 << 8);  // heads, head_dim
  const int32_t heads = s[0];
  const int32_t head_dim = s[1];
  int32_t queries = call.rng().pick<int32_t>({0, 1, 1, 2});
  if (call.rng().chance(1, 32)) queries = call.rng().pick<int32_t>({-1, INT32_MIN});
  // A shape beyond 32-bit indexing stays beyond it with queries.
  if (s.kind == ShapeKind::kTooLarge && queries < 1) queries = 1;
  int32_t kv_heads = 1;
  if (heads > 0) {
    kv_heads = heads;
    while (kv_heads > 1 && call.rng().chance(1, 2)) {
      const int32_t half = kv_heads / 2;
      if (half * 2 != kv_heads) break;
      kv_heads = half;
    }
  }
  if (call.rng().chance(1, 16)) kv_heads = call.rng().pick<int32_t>({0, -1, 3, heads + 1});
  int32_t capacity = pick_capacity(call, 40);
  const int32_t position = pick_position(call);
  if (capacity > 0 && kv_heads > 0 && head_dim > 0) {
    const int64_t most = kBudget / (static_cast<int64_t>(kv_heads) * head_dim);
    if (capacity > most) capacity = static_cast<int32_t>(most < 1 ? 1 : most);
  }
  const int64_t last = static_cast<int64_t>(position) + queries + 1;
  const int64_t w = last < capacity ? last : capacity;
  const bool valid = s.kind == ShapeKind::kRunnable && queries >= 0 && capacity > 0 &&
                     position >= 0 && kv_heads > 0 && heads % kv_heads == 0 && last <= INT32_MAX &&
                     fits(ring_rows(kv_heads, capacity) * head_dim) &&
                     fits(512 * static_cast<int64_t>(heads) * w);
  const size_t query_elements = valid ? s.elements() * queries : 0;
  const size_t rows = valid ? static_cast<size_t>(ring_rows(kv_heads, capacity)) : 0;
  std::vector<Code> key_codes(rows * head_dim);
  std::vector<Code> value_codes(rows * head_dim);
  const std::vector<uint8_t> key_bytes = call.bytes(key_codes.size() * sizeof(Code));
  const std::vector<uint8_t> value_bytes = call.bytes(value_codes.size() * sizeof(Code));
  if (!key_codes.empty()) std::memcpy(key_codes.data(), key_bytes.data(), key_bytes.size());
  if (!value_codes.empty()) std::memcpy(value_codes.data(), value_bytes.data(), value_bytes.size());

  const Operand out = call.output(query_elements * 4, 4, true);
  const Operand query = call.input(call.floats(query_elements), 4, true);
  const Operand key_cache = call.input(key_codes, sizeof(Code), true);
  const Operand key_min = call.input(call.floats(rows), 4, true);
  const Operand key_scale = call.input(call.floats(rows), 4, true);
  const Operand value_cache = call.input(value_codes, sizeof(Code), true);
  const Operand value_min = call.input(call.floats(rows), 4, true);
  const Operand value_scale = call.input(call.floats(rows), 4, true);
  auto& args = call.record<zk_ocu_op_attention_attend_args_t>();
  args = {out.buffer,       query.buffer,
          key_cache.buffer, key_min.buffer,
          key_scale.buffer, value_cache.buffer,
          value_min.buffer, value_scale.buffer,
          queries,          capacity,
          position,         heads,
          kv_heads,         head_dim};
  call.describe(zk_fuzz::fields({{"num_queries", queries},
                                 {"capacity", capacity},
                                 {"position", position},
                                 {"num_heads", heads},
                                 {"num_kv_heads", kv_heads},
                                 {"head_dim", head_dim}}));
  call.shape_label(zk_fuzz::fields({{"num_queries", queries},
                                    {"num_heads", heads},
                                    {"num_kv_heads", kv_heads},
                                    {"head_dim", head_dim}}));
  call.run([&call, &args, op] { return op(call.device(), nullptr, &args); });
  if (!valid) {
    call.expect_rejection();
  } else if (queries == 0) {
    call.expect_status({ZK_STATUS_OK});
  } else if (heads == 0) {
    // No heads make an empty softmax grid, which the launch check reports.
    call.expect_status({ZK_STATUS_DEVICE_FAILURE});
  } else {
    call.expect_status({ZK_STATUS_OK});
  }
}

ZK_FUZZ_OPERATOR(vorel320) { attend<uint8_t>(call, vorel320); }
ZK_FUZZ_OPERATOR(vorel20) { attend<uint16_t>(call, vorel20); }

}  // namespace
