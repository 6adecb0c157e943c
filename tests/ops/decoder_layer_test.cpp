// One transformer decoder layer assembled from the library's operators alone, run over 8
// decode steps as an engine runs it: norm, block-quantized query/key/value projections,
// rotary embedding of queries and keys, key/value cache updates of a ring shorter than the
// sequence, cached attention, output projection and residual, norm, SiLU-gated feed-forward
// and residual. The norm is computed by the test (host side, float64) between the device
// steps. The residual stream after every step is held to a float64 reference of the same
// layer over exact (unquantized) keys and values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "ops/block_quant_weights.h"
#include "test_support.h"

namespace {

namespace bq = zk_test::block_quant;

constexpr int32_t kHidden = 64;
constexpr int32_t kHeads = 4;
constexpr int32_t kKvHeads = 2;
constexpr int32_t kHeadDim = 16;
constexpr int32_t kFeedForward = 128;
constexpr int32_t kCapacity = 6;  // shorter than the 8 steps: the window slides and wraps
constexpr int32_t kSteps = 8;
constexpr double kEpsilon = 1e-5;
// Inverse frequency ratio of theta 10000 over 8 pairs: ln(10000) / 8.
constexpr float kLogFreqStep = -1.1512925f;

std::vector<float> uniform(size_t count, float lo, float hi, uint32_t seed) {
  bq::Random random(seed);
  std::vector<float> values(count);
  for (float& v : values) v = lo + (hi - lo) * 0.5f * (random.symmetric() + 1.0f);
  return values;
}

// A rows x columns matrix quantized to a mix of block widths.
bq::Weights matrix(int32_t rows, int32_t columns, uint32_t seed) {
  const bq::Blocks widths =
      columns == 64 ? bq::Blocks{1, 1, 2, 2, 0, 0, 0, 2} : bq::Blocks{0, 2, 2, 4, 0, 2, 0, 6};
  return bq::quantize(uniform(static_cast<size_t>(rows) * columns, -0.25f, 0.25f, seed), rows / 16,
                      widths, seed + 1);
}

// ---- Float64 reference ----------------------------------------------------------------------

using Vector = std::vector<double>;

Vector product(const bq::Weights& w, const Vector& x) {
  Vector y(w.rows, 0.0);
  for (int32_t n = 0; n < w.rows; ++n) {
    for (int32_t j = 0; j < w.columns; ++j) y[n] += w.dequantized(n, j) * x[w.permutation[j]];
  }
  return y;
}

Vector rms_norm(const Vector& x, const std::vector<float>& weight) {
  double squares = 0.0;
  for (double v : x) squares += v * v;
  const double inverse = 1.0 / std::sqrt(squares / x.size() + kEpsilon);
  Vector y(x.size());
  for (size_t i = 0; i < x.size(); ++i) y[i] = x[i] * inverse * weight[i];
  return y;
}

// Pairs (i, i + 8) of every head turn by exp(i step) * position.
void rotate_heads(Vector& x, int32_t position) {
  const int32_t half = kHeadDim / 2;
  for (size_t base = 0; base < x.size(); base += kHeadDim) {
    for (int32_t i = 0; i < half; ++i) {
      const double angle = std::exp(i * static_cast<double>(kLogFreqStep)) * position;
      const double lo = x[base + i];
      const double hi = x[base + i + half];
      x[base + i] = std::cos(angle) * lo - std::sin(angle) * hi;
      x[base + i + half] = std::sin(angle) * lo + std::cos(angle) * hi;
    }
  }
}

struct Layer {
  bq::Weights query, key, value, out, gate, up, down;
  std::vector<float> norm1, norm2;
};

// The residual stream after each step; `window` is the number of cached positions each
// query sees.
std::vector<Vector> reference_layer(const Layer& layer, const std::vector<float>& tokens,
                                    int32_t window) {
  std::vector<Vector> keys, values, residuals;
  for (int32_t t = 0; t < kSteps; ++t) {
    Vector x(tokens.begin() + t * kHidden, tokens.begin() + (t + 1) * kHidden);
    const Vector h = rms_norm(x, layer.norm1);
    Vector q = product(layer.query, h);
    Vector k = product(layer.key, h);
    rotate_heads(q, t);
    rotate_heads(k, t);
    keys.push_back(k);
    values.push_back(product(layer.value, h));
    Vector attended(kHidden, 0.0);
    const int32_t first = std::max(0, t + 1 - window);
    for (int32_t head = 0; head < kHeads; ++head) {
      const int32_t kv = head / (kHeads / kKvHeads);
      Vector weights;
      for (int32_t p = first; p <= t; ++p) {
        double dot = 0.0;
        for (int32_t d = 0; d < kHeadDim; ++d) {
          dot += q[head * kHeadDim + d] * keys[p][kv * kHeadDim + d];
        }
        weights.push_back(dot / std::sqrt(static_cast<double>(kHeadDim)));
      }
      const double top = *std::max_element(weights.begin(), weights.end());
      double total = 0.0;
      for (double& e : weights) total += (e = std::exp(e - top));
      for (int32_t p = first; p <= t; ++p) {
        for (int32_t d = 0; d < kHeadDim; ++d) {
          attended[head * kHeadDim + d] +=
              weights[p - first] / total * values[p][kv * kHeadDim + d];
        }
      }
    }
    const Vector o = product(layer.out, attended);
    for (int32_t i = 0; i < kHidden; ++i) x[i] += o[i];
    const Vector h2 = rms_norm(x, layer.norm2);
    const Vector g = product(layer.gate, h2);
    const Vector u = product(layer.up, h2);
    Vector a(kFeedForward);
    for (int32_t i = 0; i < kFeedForward; ++i) a[i] = g[i] / (1.0 + std::exp(-g[i])) * u[i];
    const Vector d = product(layer.down, a);
    for (int32_t i = 0; i < kHidden; ++i) x[i] += d[i];
    residuals.push_back(x);
  }
  return residuals;
}

// ---- The layer on the device ------------------------------------------------------------------

class DecoderLayerTest : public zk_test::DeviceTest {
 protected:
  struct DeviceWeights {
    const bq::Weights* weights;
    zk_ocu_buffer* permutation;
    zk_ocu_buffer* scales;
    zk_ocu_buffer* blocks;
  };

  DeviceWeights upload_weights(const bq::Weights& w) {
    return {&w, operand(w.permutation), operand(w.scale_buffer()), operand(w.weight_bytes(true))};
  }

  zk_ocu_buffer* floats(int32_t count) { return output(static_cast<size_t>(count) * 4); }

  void project(const DeviceWeights& w, zk_ocu_buffer* in, zk_ocu_buffer* out) {
    zk_ocu_op_weight_16x8_args_t args{};
    args.output = out;
    args.input = in;
    args.permutation = w.permutation;
    args.scales = w.scales;
    args.weights = w.blocks;
    args.num_rows = 1;
    args.num_groups = w.weights->num_groups;
    for (int b = 0; b < 8; ++b) args.num_blocks[b] = w.weights->num_blocks[b];
    ASSERT_EQ(vorel187(device_, nullptr, &args), ZK_STATUS_OK);
  }

  void pairwise(zk_status_t (*op)(zk_ocu_device*, zk_ocu_operator*, zk_ocu_op_pairwise_args_t*),
                zk_ocu_buffer* out, zk_ocu_buffer* a, zk_ocu_buffer* b, int32_t count) {
    zk_ocu_op_pairwise_args_t args{out, a, b, count, 0, 0, 0};
    ASSERT_EQ(op(device_, nullptr, &args), ZK_STATUS_OK);
  }

  // The norm between device steps: the row is downloaded, normalized on the host in float64
  // and uploaded.
  void norm(zk_ocu_buffer* in, const std::vector<float>& weight, zk_ocu_buffer* out) {
    const std::vector<float> x = download<float>(in, 0, kHidden);
    const Vector y = rms_norm(Vector(x.begin(), x.end()), weight);
    const std::vector<float> rounded(y.begin(), y.end());
    ASSERT_EQ(vorel300(device_, out, rounded.data(), 0, kHidden * 4), ZK_STATUS_OK);
  }

  void rotate(zk_ocu_buffer* data, int32_t heads, int32_t position) {
    zk_ocu_op_rope_args_t args{data, data, 1, 1, heads, kHeadDim, position, kLogFreqStep};
    ASSERT_EQ(vorel311(device_, nullptr, &args), ZK_STATUS_OK);
  }

  struct Ring {
    zk_ocu_buffer* codes = nullptr;
    zk_ocu_buffer* steps = nullptr;
    zk_ocu_buffer* minimums = nullptr;
  };

  Ring ring() {
    return {output(kKvHeads * kCapacity * kHeadDim * sizeof(uint16_t)),
            floats(kKvHeads * kCapacity), floats(kKvHeads * kCapacity)};
  }

  void append(const Ring& ring, zk_ocu_buffer* rows, int32_t position) {
    zk_ocu_op_update_kv_args_t args{ring.codes, ring.steps, ring.minimums, rows,     kKvHeads,
                                    1,          kHeadDim,   position,      kCapacity};
    ASSERT_EQ(vorel41(device_, nullptr, &args), ZK_STATUS_OK);
  }
};

// Bound: every device step rounds in float (products of up to 128 terms accumulated with
// float atomics, relative error within about 128 u of the magnitudes), the 16-bit ring
// stores each key and value within half a step (1 / 131070 of its row's range), and the
// transcendentals are within a few ulps; the norms have unit gain and the softmax weights
// move by at most the score error, so one step stays well within 1e-4 of the largest
// element of the residual stream. Steps past the ring's capacity are also checked to
// differ from a reference without the sliding window by far more than that bound, so the
// comparison sees which positions are attended.
TEST_F(DecoderLayerTest, EightDecodeSteps) {
  Layer layer{matrix(kHidden, kHidden, 1),
              matrix(kKvHeads * kHeadDim, kHidden, 3),
              matrix(kKvHeads * kHeadDim, kHidden, 5),
              matrix(kHidden, kHidden, 7),
              matrix(kFeedForward, kHidden, 9),
              matrix(kFeedForward, kHidden, 11),
              matrix(kHidden, kFeedForward, 13),
              uniform(kHidden, 0.5f, 1.5f, 15),
              uniform(kHidden, 0.5f, 1.5f, 16)};
  const std::vector<float> tokens = uniform(kSteps * kHidden, -2.0f, 2.0f, 17);
  const std::vector<Vector> expected = reference_layer(layer, tokens, kCapacity);
  const std::vector<Vector> unwindowed = reference_layer(layer, tokens, kSteps);

  const DeviceWeights query = upload_weights(layer.query), key = upload_weights(layer.key),
                      value = upload_weights(layer.value), out = upload_weights(layer.out),
                      gate = upload_weights(layer.gate), up = upload_weights(layer.up),
                      down = upload_weights(layer.down);
  zk_ocu_buffer* x = floats(kHidden);
  zk_ocu_buffer* h = floats(kHidden);
  zk_ocu_buffer* q = floats(kHidden);
  zk_ocu_buffer* k = floats(kKvHeads * kHeadDim);
  zk_ocu_buffer* v = floats(kKvHeads * kHeadDim);
  zk_ocu_buffer* attended = floats(kHidden);
  zk_ocu_buffer* projected = floats(kHidden);
  zk_ocu_buffer* g = floats(kFeedForward);
  zk_ocu_buffer* u = floats(kFeedForward);
  zk_ocu_buffer* a = floats(kFeedForward);
  const Ring keys = ring(), values = ring();

  for (int32_t t = 0; t < kSteps; ++t) {
    SCOPED_TRACE(testing::Message() << "step " << t);
    ASSERT_EQ(vorel300(device_, x, &tokens[t * kHidden], 0, kHidden * 4), ZK_STATUS_OK);
    norm(x, layer.norm1, h);
    project(query, h, q);
    project(key, h, k);
    project(value, h, v);
    rotate(q, kHeads, t);
    rotate(k, kKvHeads, t);
    append(keys, k, t);
    append(values, v, t);
    zk_ocu_op_attention_attend_args_t attend{attended,
                                             q,
                                             keys.codes,
                                             keys.minimums,
                                             keys.steps,
                                             values.codes,
                                             values.minimums,
                                             values.steps,
                                             1,
                                             kCapacity,
                                             t,
                                             kHeads,
                                             kKvHeads,
                                             kHeadDim};
    ASSERT_EQ(vorel20(device_, nullptr, &attend), ZK_STATUS_OK);
    project(out, attended, projected);
    pairwise(vorel159, x, x, projected, kHidden);
    norm(x, layer.norm2, h);
    project(gate, h, g);
    project(up, h, u);
    zk_ocu_op_elementwise_args_t silu{a, g, kFeedForward, 0, 0};
    ASSERT_EQ(vorel123(device_, nullptr, &silu), ZK_STATUS_OK);
    pairwise(vorel103, a, a, u, kFeedForward);
    project(down, a, projected);
    pairwise(vorel159, x, x, projected, kHidden);
    EXPECT_TRUE(zk_test::error_log().empty());

    const std::vector<float> got = result<float>(x, 0, kHidden);
    double largest = 0.0;
    for (double e : expected[t]) largest = std::max(largest, std::fabs(e));
    const double bound = 1e-4 * largest;
    double error = 0.0;
    double window_effect = 0.0;
    for (int32_t i = 0; i < kHidden; ++i) {
      error = std::max(error, std::fabs(got[i] - expected[t][i]));
      window_effect = std::max(window_effect, std::fabs(got[i] - unwindowed[t][i]));
    }
    EXPECT_LE(error, bound);
    if (t >= kCapacity) EXPECT_GT(window_effect, 100.0 * bound);
  }
}

}  // namespace
