// Staged attention: scores from float and 8-bit keys, the key interval mask, the row and
// column biases, the weighted sum of float and 8-bit values, and the whole pipeline with the
// row softmax between them. Each stage alone runs on inputs chosen so that its arithmetic
// is exact (sixteenths, 8-bit steps in 64ths), and is compared bit for bit with plain loops;
// the pipeline is held to an error bound against softmax attention in double.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using zk_test::error_log;
using zk_test::float_bits;
using zk_test::kInf;
using zk_test::kNaN;

constexpr double kUnitRoundoff = 0x1p-24;

struct Shape {
  int32_t batch_size;
  int32_t query_length;
  int32_t key_length;
  int32_t num_heads;
  int32_t num_kv_heads;
  int32_t head_dim;
  int32_t capacity;  // positions of the 8-bit store, at least key_length

  int32_t group() const { return num_heads / num_kv_heads; }
  size_t query_count() const {
    return static_cast<size_t>(batch_size) * query_length * num_heads * head_dim;
  }
  size_t key_count() const {
    return static_cast<size_t>(batch_size) * key_length * num_kv_heads * head_dim;
  }
  size_t store_count() const {
    return static_cast<size_t>(batch_size) * capacity * num_kv_heads * head_dim;
  }
  size_t score_count() const {
    return static_cast<size_t>(batch_size) * num_heads * query_length * key_length;
  }
  size_t query_at(int32_t a, int32_t b, int32_t h) const {
    return ((static_cast<size_t>(a) * query_length + b) * num_heads + h) * head_dim;
  }
  size_t key_at(int32_t a, int32_t k, int32_t h, int32_t positions) const {
    return ((static_cast<size_t>(a) * positions + k) * num_kv_heads + h / group()) * head_dim;
  }
  size_t score_at(int32_t a, int32_t h, int32_t b) const {
    return ((static_cast<size_t>(a) * num_heads + h) * query_length + b) * key_length;
  }
};

std::vector<float> multiples(size_t count, int32_t lo, int32_t hi, float unit, uint32_t seed) {
  std::mt19937 generator(seed);
  std::uniform_int_distribution<int32_t> steps(lo, hi);
  std::vector<float> values(count);
  for (float& v : values) v = static_cast<float>(steps(generator)) * unit;
  return values;
}

// An 8-bit key or value store: codes and (step, minimum) pairs per batch and position.
struct ByteStore {
  std::vector<uint8_t> codes;
  std::vector<float> params;

  // Position k of batch a, element e, decoded as the kernels do: one fused multiply-add.
  float decoded(const Shape& s, int32_t a, int32_t k, size_t element) const {
    const size_t pair = 2 * (static_cast<size_t>(a) * s.capacity + k);
    return std::fma(params[pair], static_cast<float>(codes[element]), params[pair + 1]);
  }
};

// Random codes, steps of 0 to 4 64ths (0 decodes every code to the minimum) and minima in
// sixteenths: every decoded value and its products with sixteenths are exact. Positions
// from key_length to capacity hold NaN pairs, which must not be read.
ByteStore random_store(const Shape& s, uint32_t seed) {
  std::mt19937 generator(seed);
  ByteStore store{std::vector<uint8_t>(s.store_count()),
                  std::vector<float>(2 * static_cast<size_t>(s.batch_size) * s.capacity, kNaN)};
  for (uint8_t& code : store.codes) code = static_cast<uint8_t>(generator());
  for (int32_t a = 0; a < s.batch_size; ++a) {
    for (int32_t k = 0; k < s.key_length; ++k) {
      const size_t pair = 2 * (static_cast<size_t>(a) * s.capacity + k);
      store.params[pair] = static_cast<float>(generator() % 5) / 64.0f;
      store.params[pair + 1] =
          static_cast<float>(static_cast<int32_t>(generator() % 33) - 16) / 16.0f;
    }
  }
  return store;
}

// The store a row quantizer makes of float rows [batch][key_length][kv heads * head_dim]:
// per row, step = (max - min) / 255 and code = (x - min) / step rounded half away from zero.
ByteStore quantize(const Shape& s, const std::vector<float>& rows) {
  const size_t row_length = static_cast<size_t>(s.num_kv_heads) * s.head_dim;
  ByteStore store{std::vector<uint8_t>(s.store_count(), 0xEE),
                  std::vector<float>(2 * static_cast<size_t>(s.batch_size) * s.capacity, kNaN)};
  for (int32_t a = 0; a < s.batch_size; ++a) {
    for (int32_t k = 0; k < s.key_length; ++k) {
      const float* x = rows.data() + (static_cast<size_t>(a) * s.key_length + k) * row_length;
      const float lo = *std::min_element(x, x + row_length);
      const float hi = *std::max_element(x, x + row_length);
      const float step = (hi - lo) / 255.0f;
      uint8_t* codes = store.codes.data() + (static_cast<size_t>(a) * s.capacity + k) * row_length;
      for (size_t e = 0; e < row_length; ++e) {
        const float v = (x[e] - lo) / step;
        codes[e] = std::isnan(v) ? 0 : static_cast<uint8_t>(std::lround(v));
      }
      const size_t pair = 2 * (static_cast<size_t>(a) * s.capacity + k);
      store.params[pair] = step;
      store.params[pair + 1] = lo;
    }
  }
  return store;
}

// Float keys or values in the layout of the store, for the references.
std::vector<float> dequantize(const Shape& s, const ByteStore& store) {
  std::vector<float> values(s.key_count());
  for (int32_t a = 0; a < s.batch_size; ++a) {
    for (int32_t k = 0; k < s.key_length; ++k) {
      for (int32_t e = 0; e < s.num_kv_heads * s.head_dim; ++e) {
        const size_t row = static_cast<size_t>(s.num_kv_heads) * s.head_dim;
        values[(static_cast<size_t>(a) * s.key_length + k) * row + e] =
            store.decoded(s, a, k, (static_cast<size_t>(a) * s.capacity + k) * row + e);
      }
    }
  }
  return values;
}

// Exact dot products (sixteenths in, a 17-bit sum out) times the single-precision scale,
// rounded once.
std::vector<float> reference_scores(const Shape& s, const std::vector<float>& q,
                                    const std::vector<float>& k) {
  const double scale = 1.0f / std::sqrt(static_cast<float>(s.head_dim));
  std::vector<float> scores(s.score_count());
  for (int32_t a = 0; a < s.batch_size; ++a) {
    for (int32_t h = 0; h < s.num_heads; ++h) {
      for (int32_t b = 0; b < s.query_length; ++b) {
        for (int32_t c = 0; c < s.key_length; ++c) {
          double dot = 0.0;
          for (int32_t d = 0; d < s.head_dim; ++d) {
            dot += static_cast<double>(q[s.query_at(a, b, h) + d]) *
                   k[s.key_at(a, c, h, s.key_length) + d];
          }
          scores[s.score_at(a, h, b) + c] = static_cast<float>(dot * scale);
        }
      }
    }
  }
  return scores;
}

// Weighted sums of values over keys, in double.
std::vector<double> reference_output(const Shape& s, const std::vector<double>& weights,
                                     const std::vector<float>& v) {
  std::vector<double> out(s.query_count());
  for (int32_t a = 0; a < s.batch_size; ++a) {
    for (int32_t h = 0; h < s.num_heads; ++h) {
      for (int32_t b = 0; b < s.query_length; ++b) {
        for (int32_t d = 0; d < s.head_dim; ++d) {
          double sum = 0.0;
          for (int32_t k = 0; k < s.key_length; ++k) {
            sum += weights[s.score_at(a, h, b) + k] * v[s.key_at(a, k, h, s.key_length) + d];
          }
          out[s.query_at(a, b, h) + d] = sum;
        }
      }
    }
  }
  return out;
}

class StagedAttentionTest : public zk_test::DeviceTest {
 protected:
  // Float rows [batch][key_length][kv heads * head_dim] quantized on the device by the
  // library's row quantizer into a store of `capacity` positions: the codes and pairs
  // buffers, and the store as downloaded, for the references.
  struct DeviceStore {
    zk_ocu_buffer* codes;
    zk_ocu_buffer* params;
    ByteStore contents;
  };
  DeviceStore quantize_on_device(const Shape& s, const std::vector<float>& rows) {
    const size_t pairs = 2 * static_cast<size_t>(s.batch_size) * s.capacity;
    DeviceStore store{output(s.store_count()), output(pairs * sizeof(float)), {}};
    zk_ocu_op_quantize_u8_args_t args{store.codes,
                                      store.params,
                                      operand(rows),
                                      s.capacity,
                                      0,
                                      s.batch_size,
                                      s.key_length,
                                      s.num_kv_heads * s.head_dim,
                                      0};
    EXPECT_EQ(vorel339(device_, nullptr, &args), ZK_STATUS_OK);
    store.contents.codes = download<uint8_t>(store.codes, 0, s.store_count());
    store.contents.params = download<float>(store.params, 0, pairs);
    return store;
  }

  // Scores of `s` through the float (store == nullptr) or the 8-bit form.
  zk_status_t scores(const Shape& s, zk_ocu_buffer* out, zk_ocu_buffer* q, zk_ocu_buffer* k,
                     zk_ocu_buffer* params) {
    if (params == nullptr) {
      zk_ocu_op_sdpa_scores_args_t args{
          out,       q, k, s.batch_size, s.query_length, s.key_length, s.num_heads, s.num_kv_heads,
          s.head_dim};
      return vorel189(device_, nullptr, &args);
    }
    zk_ocu_op_sdpa_scores_u8_args_t args{
        out,          q,          k,           params,         s.batch_size, s.query_length,
        s.key_length, s.capacity, s.num_heads, s.num_kv_heads, s.head_dim};
    return vorel201(device_, nullptr, &args);
  }

  zk_status_t weighted(const Shape& s, zk_ocu_buffer* out, zk_ocu_buffer* w, zk_ocu_buffer* v,
                       zk_ocu_buffer* params) {
    if (params == nullptr) {
      zk_ocu_op_sdpa_output_args_t args{
          out,       w, v, s.batch_size, s.query_length, s.key_length, s.num_heads, s.num_kv_heads,
          s.head_dim};
      return vorel64(device_, nullptr, &args);
    }
    zk_ocu_op_sdpa_output_u8_args_t args{
        out,          w,          v,           params,         s.batch_size, s.query_length,
        s.key_length, s.capacity, s.num_heads, s.num_kv_heads, s.head_dim};
    return vorel179(device_, nullptr, &args);
  }
};

const Shape kShapes[] = {
    {1, 3, 5, 8, 2, 16, 7},   // heads 0-3 read kv head 0, heads 4-7 kv head 1
    {2, 2, 3, 8, 8, 80, 3},   // lanes 0-15 hold three dimensions; a full store
    {1, 1, 4, 4, 1, 128, 9},  // four heads on one kv head
    {2, 2, 6, 2, 1, 32, 6},
};

TEST_F(StagedAttentionTest, ScoresFromFloatAndByteKeys) {
  uint32_t seed = 189;
  for (const Shape& s : kShapes) {
    SCOPED_TRACE(testing::Message()
                 << "dim " << s.head_dim << " heads " << s.num_heads << "/" << s.num_kv_heads);
    const std::vector<float> q = multiples(s.query_count(), -16, 16, 1.0f / 16, ++seed);
    const std::vector<float> k = multiples(s.key_count(), -32, 32, 1.0f / 16, ++seed);
    zk_ocu_buffer* out = output(s.score_count() * sizeof(float));
    ASSERT_EQ(scores(s, out, operand(q), operand(k), nullptr), ZK_STATUS_OK);
    std::vector<float> got = result<float>(out, 0, s.score_count());
    std::vector<float> want = reference_scores(s, q, k);
    for (size_t e = 0; e < got.size(); ++e) {
      ASSERT_EQ(float_bits(got[e]), float_bits(want[e])) << "float keys, score " << e;
    }

    const ByteStore store = random_store(s, ++seed);
    out = output(s.score_count() * sizeof(float));
    ASSERT_EQ(scores(s, out, operand(q), operand(store.codes), operand(store.params)),
              ZK_STATUS_OK);
    got = result<float>(out, 0, s.score_count());
    want = reference_scores(s, q, dequantize(s, store));
    for (size_t e = 0; e < got.size(); ++e) {
      ASSERT_EQ(float_bits(got[e]), float_bits(want[e])) << "8-bit keys, score " << e;
    }
  }
}

// Weights in 256ths times values in sixteenths (or exact decoded bytes): the sums are exact.
TEST_F(StagedAttentionTest, OutputFromFloatAndByteValues) {
  uint32_t seed = 64;
  for (const Shape& s : kShapes) {
    SCOPED_TRACE(testing::Message()
                 << "dim " << s.head_dim << " heads " << s.num_heads << "/" << s.num_kv_heads);
    const std::vector<float> w = multiples(s.score_count(), 0, 256, 1.0f / 256, ++seed);
    const std::vector<double> weights(w.begin(), w.end());
    const std::vector<float> v = multiples(s.key_count(), -32, 32, 1.0f / 16, ++seed);
    const ByteStore store = random_store(s, ++seed);
    const struct {
      const char* form;
      zk_ocu_buffer* values;
      zk_ocu_buffer* params;
      std::vector<float> reference_values;
    } forms[] = {
        {"float values", operand(v), nullptr, v},
        {"8-bit values", operand(store.codes), operand(store.params), dequantize(s, store)}};
    for (const auto& form : forms) {
      zk_ocu_buffer* out = output(s.query_count() * sizeof(float));
      ASSERT_EQ(weighted(s, out, operand(w), form.values, form.params), ZK_STATUS_OK);
      const std::vector<float> got = result<float>(out, 0, s.query_count());
      const std::vector<double> want = reference_output(s, weights, form.reference_values);
      for (size_t e = 0; e < got.size(); ++e) {
        ASSERT_EQ(got[e], want[e]) << form.form << ", element " << e;
      }
    }
  }
}

// No keys: every output element is 0, in both forms.
TEST_F(StagedAttentionTest, OutputWithoutKeysIsZero) {
  const Shape s{1, 2, 0, 2, 1, 40, 0};
  zk_ocu_buffer* dummy = operand(std::vector<float>(4, kNaN));
  for (zk_ocu_buffer* params : {static_cast<zk_ocu_buffer*>(nullptr), dummy}) {
    zk_ocu_buffer* out = output(s.query_count() * sizeof(float));
    ASSERT_EQ(weighted(s, out, dummy, dummy, params), ZK_STATUS_OK);
    EXPECT_EQ(result<float>(out, 0, s.query_count()), std::vector<float>(s.query_count(), 0.0f));
  }
}

// Entries outside [first, last] of each row become -inf in every matrix, the rest keep their
// values. Ranges reaching outside the row are cut at its ends: nothing else is written.
TEST_F(StagedAttentionTest, MaskKeepsTheAllowedInterval) {
  const struct Case {
    int32_t num_matrices;
    int32_t key_length;
    std::vector<int32_t> ranges;  // (first, last) per query row
  } cases[] = {
      {3, 7, {0, 6, 1, 1, 2, 5, 6, 6, 0, 9}},  // whole row, diagonal, inside, end, beyond
      // last < -1 after a row that keeps entries, empty intervals, first beyond the row last
      {2, 7, {1, 5, 4, -7, 3, 2, 7, 6, 0, -1, 12, 40}},
      {2, 600, {0, 599, 300, 300, -40, 20, 580, 700}},  // rows longer than the 256 threads
      {1, 1, {0, 0, 1, 0}},
      // last well below first: the entries between them are masked once, by one thread
      {2, 600, {5, 2, 400, 100}},
  };
  for (const Case& c : cases) {
    const int32_t query_length = static_cast<int32_t>(c.ranges.size() / 2);
    SCOPED_TRACE(testing::Message()
                 << c.num_matrices << " x " << query_length << " x " << c.key_length);
    const std::vector<float> values = multiples(
        static_cast<size_t>(c.num_matrices) * query_length * c.key_length, -99, 99, 0.5f, 153);
    std::vector<float> want = values;
    for (int32_t a = 0; a < c.num_matrices; ++a) {
      for (int32_t b = 0; b < query_length; ++b) {
        for (int32_t j = 0; j < c.key_length; ++j) {
          if (j < c.ranges[2 * b] || j > c.ranges[2 * b + 1]) {
            want[(static_cast<size_t>(a) * query_length + b) * c.key_length + j] = -kInf;
          }
        }
      }
    }
    zk_ocu_buffer* scores = operand(values);
    zk_ocu_op_sdpa_mask_apply_args_t args{scores, operand(c.ranges), c.num_matrices, query_length,
                                          c.key_length};
    ASSERT_EQ(vorel153(device_, nullptr, &args), ZK_STATUS_OK);
    EXPECT_EQ(result<float>(scores, 0, values.size()), want);
  }
}

// score + (row bias + column bias), with the biases summed first; more than 65535 matrices
// or rows make the blocks loop.
TEST_F(StagedAttentionTest, BiasAddsRowAndColumnTerms) {
  const struct Case {
    int32_t num_matrices;
    int32_t num_rows;
    int32_t num_columns;
  } cases[] = {{2, 3, 5}, {1, 2, 300}, {65537, 1, 2}, {1, 65537, 1}, {3, 4, 0}};
  uint32_t seed = 221;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.num_matrices << " x " << c.num_rows << " x " << c.num_columns);
    const size_t count = static_cast<size_t>(c.num_matrices) * c.num_rows * c.num_columns;
    // Biases of different magnitudes, so that the order of the two additions shows.
    const std::vector<float> s = multiples(count, -1000, 1000, 1.0f / 3, ++seed);
    const std::vector<float> rows =
        multiples(static_cast<size_t>(c.num_matrices) * c.num_rows, -1000, 1000, 1e3f, ++seed);
    const std::vector<float> columns =
        multiples(static_cast<size_t>(c.num_matrices) * c.num_columns, -1000, 1000, 1e-3f, ++seed);
    std::vector<float> want(count);
    for (int32_t a = 0; a < c.num_matrices; ++a) {
      for (int32_t b = 0; b < c.num_rows; ++b) {
        for (int32_t j = 0; j < c.num_columns; ++j) {
          const size_t e = (static_cast<size_t>(a) * c.num_rows + b) * c.num_columns + j;
          want[e] = s[e] + (rows[static_cast<size_t>(a) * c.num_rows + b] +
                            columns[static_cast<size_t>(a) * c.num_columns + j]);
        }
      }
    }
    zk_ocu_buffer* scores = operand(s);
    zk_ocu_op_sdpa_bias_apply_args_t args{scores,         operand(rows), operand(columns),
                                          c.num_matrices, c.num_rows,    c.num_columns};
    ASSERT_EQ(vorel221(device_, nullptr, &args), ZK_STATUS_OK);
    const std::vector<float> got = result<float>(scores, 0, count);
    for (size_t e = 0; e < count; ++e) ASSERT_EQ(float_bits(got[e]), float_bits(want[e])) << e;
  }
}

// Scores, mask, bias, the row softmax and the output in sequence, with float keys and values
// and with row-quantized stores of the same keys and values (quantized in the test, and by
// the library's row quantizer); the reference is softmax attention in double over the float
// (or dequantized) keys and values, with the same mask and biases. Error bound per element,
// relative to sum_k p_k |v_kd|: a score of magnitude |s| is rounded (scale, two bias additions) to
// within 3u |s|, which a weight inherits as a relative error of twice that; the softmax's
// exponentials, sum and division and the output's fused sum over key_length terms add (key_length +
// 10) u. Doubled for the second-order terms.
TEST_F(StagedAttentionTest, PipelineMatchesSoftmaxAttention) {
  const Shape s{2, 5, 37, 8, 2, 32, 40};
  const int32_t matrices = s.batch_size * s.num_heads;
  const std::vector<float> q = multiples(s.query_count(), -16, 16, 1.0f / 16, 1);
  const std::vector<float> k = multiples(s.key_count(), -16, 16, 1.0f / 16, 2);
  const std::vector<float> v = multiples(s.key_count(), -32, 32, 1.0f / 16, 3);
  const std::vector<int32_t> ranges = {0, 36, 0, 0, 5, 30, 10, 40, 36, 36};
  const std::vector<float> row_bias =
      multiples(static_cast<size_t>(matrices) * s.query_length, -8, 8, 0.25f, 4);
  const std::vector<float> column_bias =
      multiples(static_cast<size_t>(matrices) * s.key_length, -8, 8, 0.25f, 5);
  const ByteStore key_store = quantize(s, k);
  const ByteStore value_store = quantize(s, v);
  const DeviceStore device_keys = quantize_on_device(s, k);
  const DeviceStore device_values = quantize_on_device(s, v);

  const struct {
    const char* form;
    std::vector<float> keys;
    std::vector<float> values;
    zk_ocu_buffer* key;
    zk_ocu_buffer* key_params;
    zk_ocu_buffer* value;
    zk_ocu_buffer* value_params;
  } forms[] = {
      {"float", k, v, operand(k), nullptr, operand(v), nullptr},
      {"8-bit", dequantize(s, key_store), dequantize(s, value_store), operand(key_store.codes),
       operand(key_store.params), operand(value_store.codes), operand(value_store.params)},
      {"8-bit from the library's row quantizer", dequantize(s, device_keys.contents),
       dequantize(s, device_values.contents), device_keys.codes, device_keys.params,
       device_values.codes, device_values.params},
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form.form);
    zk_ocu_buffer* score_buffer = output(s.score_count() * sizeof(float));
    ASSERT_EQ(scores(s, score_buffer, operand(q), form.key, form.key_params), ZK_STATUS_OK);
    zk_ocu_op_sdpa_mask_apply_args_t mask{score_buffer, operand(ranges), matrices, s.query_length,
                                          s.key_length};
    ASSERT_EQ(vorel153(device_, nullptr, &mask), ZK_STATUS_OK);
    zk_ocu_op_sdpa_bias_apply_args_t bias{score_buffer, operand(row_bias), operand(column_bias),
                                          matrices,     s.query_length,    s.key_length};
    ASSERT_EQ(vorel221(device_, nullptr, &bias), ZK_STATUS_OK);
    zk_ocu_op_elementwise_broadcast_args_t softmax{
        score_buffer, score_buffer, matrices * s.query_length, s.key_length, 0, 0};
    ASSERT_EQ(vorel2(device_, nullptr, &softmax), ZK_STATUS_OK);
    zk_ocu_buffer* out = output(s.query_count() * sizeof(float));
    ASSERT_EQ(weighted(s, out, score_buffer, form.value, form.value_params), ZK_STATUS_OK);
    const std::vector<float> got = result<float>(out, 0, s.query_count());

    const double scale = 1.0f / std::sqrt(static_cast<float>(s.head_dim));
    std::vector<double> weights(s.score_count());
    std::vector<double> relative(s.score_count() / s.key_length);
    for (int32_t a = 0; a < s.batch_size; ++a) {
      for (int32_t h = 0; h < s.num_heads; ++h) {
        for (int32_t b = 0; b < s.query_length; ++b) {
          const size_t row = s.score_at(a, h, b);
          const size_t matrix_row = static_cast<size_t>(a * s.num_heads + h) * s.query_length + b;
          double largest = -INFINITY;
          double magnitude = 0.0;
          for (int32_t c = 0; c < s.key_length; ++c) {
            double dot = 0.0;
            for (int32_t d = 0; d < s.head_dim; ++d) {
              dot += static_cast<double>(q[s.query_at(a, b, h) + d]) *
                     form.keys[s.key_at(a, c, h, s.key_length) + d];
            }
            const double score =
                dot * scale + row_bias[matrix_row] +
                column_bias[static_cast<size_t>(a * s.num_heads + h) * s.key_length + c];
            const bool allowed = c >= ranges[2 * b] && c <= ranges[2 * b + 1];
            weights[row + c] = allowed ? score : -INFINITY;
            if (allowed) largest = std::max(largest, score);
            magnitude = std::max(magnitude, std::fabs(score));
          }
          double total = 0.0;
          for (int32_t c = 0; c < s.key_length; ++c) {
            total += (weights[row + c] = std::exp(weights[row + c] - largest));
          }
          for (int32_t c = 0; c < s.key_length; ++c) weights[row + c] /= total;
          relative[row / s.key_length] =
              2.0 * (6.0 * magnitude + s.key_length + 10) * kUnitRoundoff;
        }
      }
    }
    const std::vector<double> want = reference_output(s, weights, form.values);
    for (int32_t a = 0; a < s.batch_size; ++a) {
      for (int32_t h = 0; h < s.num_heads; ++h) {
        for (int32_t b = 0; b < s.query_length; ++b) {
          const size_t row = s.score_at(a, h, b);
          for (int32_t d = 0; d < s.head_dim; ++d) {
            double size = 0.0;
            for (int32_t c = 0; c < s.key_length; ++c) {
              size +=
                  weights[row + c] * std::fabs(form.values[s.key_at(a, c, h, s.key_length) + d]);
            }
            const size_t e = s.query_at(a, b, h) + d;
            ASSERT_NEAR(got[e], want[e], relative[row / s.key_length] * size)
                << "batch " << a << " head " << h << " row " << b << " dim " << d;
          }
        }
      }
    }
  }
}

// Records the kernels cannot run are refused with 3, without a log record or a launch.
TEST_F(StagedAttentionTest, RejectsRecordsItCannotRun) {
  ZK_REQUIRE_EMULATOR();
  zk_ocu_buffer* dummy = output(64);
  const struct Case {
    Shape shape;
    const char* why;
  } head_cases[] = {
      {{1, 1, 4, 8, 0, 16, 4}, "no kv heads"},
      {{1, 1, 4, 8, 3, 16, 4}, "kv heads not dividing the heads"},
      {{1, 1, 4, 8, -1, 16, 4}, "negative kv heads"},
      {{-1, 1, 4, 1, 1, 16, 4}, "negative batch"},
      {{1, -1, 4, 1, 1, 16, 4}, "negative query rows"},
      {{1, 1, -4, 1, 1, 16, 4}, "negative keys"},
      {{1, 1, 4, -1, 1, 16, 4}, "negative heads"},
      {{1, 1, 4, 1, 1, -16, 4}, "negative dimensions"},
      {{1, 1 << 16, 1 << 16, 1, 1, 1, 1 << 16}, "2^32 scores"},
      {{1, 1, 1 << 16, 1, 1, 1 << 16, 1 << 16}, "2^32 key elements"},
  };
  const int64_t launches = zk_emu_call_count("cudaLaunchKernel");
  for (const Case& c : head_cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(scores(c.shape, dummy, dummy, dummy, nullptr), ZK_STATUS_BAD_ARGUMENT);
    EXPECT_EQ(scores(c.shape, dummy, dummy, dummy, dummy), ZK_STATUS_BAD_ARGUMENT);
    EXPECT_EQ(weighted(c.shape, dummy, dummy, dummy, nullptr), ZK_STATUS_BAD_ARGUMENT);
    EXPECT_EQ(weighted(c.shape, dummy, dummy, dummy, dummy), ZK_STATUS_BAD_ARGUMENT);
  }
  // A store with fewer positions than keys: only the 8-bit forms have one.
  const Shape short_store{1, 1, 4, 1, 1, 16, 3};
  EXPECT_EQ(scores(short_store, dummy, dummy, dummy, dummy), ZK_STATUS_BAD_ARGUMENT);
  EXPECT_EQ(weighted(short_store, dummy, dummy, dummy, dummy), ZK_STATUS_BAD_ARGUMENT);

  const int32_t mask_shapes[][3] = {{-1, 1, 4}, {1, -1, 4}, {1, 1, -4}, {1 << 16, 1 << 16, 1}};
  // Without columns the row biases alone would still be indexed past 32 bits.
  zk_ocu_op_sdpa_bias_apply_args_t wide_bias{dummy, dummy, dummy, 1 << 16, 1 << 16, 0};
  EXPECT_EQ(vorel221(device_, nullptr, &wide_bias), ZK_STATUS_BAD_ARGUMENT);
  for (const auto& m : mask_shapes) {
    zk_ocu_op_sdpa_mask_apply_args_t mask{dummy, dummy, m[0], m[1], m[2]};
    EXPECT_EQ(vorel153(device_, nullptr, &mask), ZK_STATUS_BAD_ARGUMENT);
    zk_ocu_op_sdpa_bias_apply_args_t bias{dummy, dummy, dummy, m[0], m[1], m[2]};
    EXPECT_EQ(vorel221(device_, nullptr, &bias), ZK_STATUS_BAD_ARGUMENT);
  }
  EXPECT_EQ(zk_emu_call_count("cudaLaunchKernel"), launches);
  EXPECT_TRUE(error_log().empty());
  expect_untouched(dummy, 0, 64);
}

// Launch failures, and shapes the device cannot launch, end in 7 with one kernel record.
TEST_F(StagedAttentionTest, LaunchFailures) {
  const Shape s{1, 2, 3, 2, 1, 16, 3};
  // Inputs and results in separate buffers: the kernels that do run must not race.
  zk_ocu_buffer* data = operand(std::vector<float>(64, 0.0f));
  zk_ocu_buffer* result = operand(std::vector<float>(64, 0.0f));
  zk_ocu_buffer* ranges = operand(std::vector<int32_t>{0, 1, 0, 1});
  zk_ocu_op_sdpa_mask_apply_args_t mask{result, ranges, 1, 2, 3};
  zk_ocu_op_sdpa_bias_apply_args_t bias{result, data, data, 1, 2, 3};
  const std::function<zk_status_t()> calls[] = {
      [&] { return scores(s, result, data, data, nullptr); },
      [&] { return scores(s, result, data, data, data); },
      [&] { return vorel153(device_, nullptr, &mask); },
      [&] { return vorel221(device_, nullptr, &bias); },
      [&] { return weighted(s, result, data, data, nullptr); },
      [&] { return weighted(s, result, data, data, data); },
  };
  for (const auto& call : calls) zk_test::expect_failed_launch_consumed(call);

  const Shape too_many_heads{1, 1, 1, 33, 1, 16, 1};  // 33 warps: 1056 threads a block
  const Shape too_wide{1, 1, 1, 1, 1, 1025, 1};       // 33 warps of dimensions
  zk_test::expect_kernel_failure(
      [&] { return scores(too_many_heads, result, data, data, nullptr); }, "33 heads");
  zk_test::expect_kernel_failure([&] { return weighted(too_wide, result, data, data, nullptr); },
                                 "1025 dimensions");
}

}  // namespace
