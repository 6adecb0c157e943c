// The sentence encoder in double precision, written from the model's definition with plain
// loops: embeddings (word + position + token type 0), layer norm, six post-norm transformer
// layers (12-head softmax attention over the whole sentence, error-function GELU), mean pooling
// over the tokens and L2 normalization. It shares only the file reading with the engine.
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "embed/model_files.h"

namespace zk_test {

// Computes a reference sentence embedding in double precision, to compare against the engine. The
// constructor reads the configuration and every weight tensor once, widening each float to double.
// embed then runs the forward pass: embeddings, the configured number of post-norm layers, mean
// pooling and L2 normalization. The pass works on matrices with one row per token, using the
// static helpers linear, add, layer_norm and gelu. A Variant lets a caller swap the GELU form or
// override the layer-norm epsilon.
class ReferenceModel {
 public:
  // Deliberate departures, to show what the engine's tolerance catches.
  struct Variant {
    // Selects the tanh approximation in gelu instead of the error-function form.
    bool tanh_gelu = false;
    // Zero is a real override, since embed only falls back to the configured value when this is
    // negative.
    double layer_norm_eps = -1;  // < 0: the configured epsilon
  };

  explicit ReferenceModel(const std::string& directory) {
    const zk_embed::ModelPaths paths = zk_embed::model_paths(directory);
    config_ = zk_embed::read_config(paths.config);
    const zk_embed::Safetensors file(paths.weights);
    const int64_t h = config_.hidden_size, f = config_.intermediate_size;
    // Each tensor is requested with the shape the config implies, and the floats are copied into a
    // new double vector.
    auto load = [&](const std::string& name, std::vector<int64_t> shape) {
      const std::vector<float> values = file.tensor(name, shape);
      return std::vector<double>(values.begin(), values.end());
    };
    // The tables are flat and row-major, so the row for id i starts at i * h.
    word_ = load("embeddings.word_embeddings.weight", {config_.vocab_size, h});
    position_ = load("embeddings.position_embeddings.weight", {config_.max_positions, h});
    token_type_ = load("embeddings.token_type_embeddings.weight", {config_.type_vocab_size, h});
    norm_weight_ = load("embeddings.LayerNorm.weight", {h});
    norm_bias_ = load("embeddings.LayerNorm.bias", {h});
    for (int i = 0; i < config_.num_layers; ++i) {
      const std::string p = "encoder.layer." + std::to_string(i) + ".";
      Layer layer;
      layer.wq = load(p + "attention.self.query.weight", {h, h});
      layer.bq = load(p + "attention.self.query.bias", {h});
      layer.wk = load(p + "attention.self.key.weight", {h, h});
      layer.bk = load(p + "attention.self.key.bias", {h});
      layer.wv = load(p + "attention.self.value.weight", {h, h});
      layer.bv = load(p + "attention.self.value.bias", {h});
      layer.wo = load(p + "attention.output.dense.weight", {h, h});
      layer.bo = load(p + "attention.output.dense.bias", {h});
      layer.ln1_w = load(p + "attention.output.LayerNorm.weight", {h});
      layer.ln1_b = load(p + "attention.output.LayerNorm.bias", {h});
      // Weights are stored [outputs][inputs], so w1 ({f, h}) maps h inputs to f outputs and w2
      // ({h, f}) maps back to h.
      layer.w1 = load(p + "intermediate.dense.weight", {f, h});
      layer.b1 = load(p + "intermediate.dense.bias", {f});
      layer.w2 = load(p + "output.dense.weight", {h, f});
      layer.b2 = load(p + "output.dense.bias", {h});
      layer.ln2_w = load(p + "output.LayerNorm.weight", {h});
      layer.ln2_b = load(p + "output.LayerNorm.bias", {h});
      layers_.push_back(std::move(layer));
    }
  }

  const zk_embed::ModelConfig& config() const { return config_; }

  // The normalized embedding of one sentence given as token ids.
  std::vector<double> embed(const std::vector<int32_t>& ids) const { return embed(ids, Variant()); }
  // Ids index word_ directly and token t uses position row t. Ids must therefore be below
  // vocab_size, and the sentence no longer than max_positions.
  std::vector<double> embed(const std::vector<int32_t>& ids, const Variant& variant) const {
    const size_t t_count = ids.size();
    const size_t h = config_.hidden_size;
    const double eps =
        variant.layer_norm_eps >= 0 ? variant.layer_norm_eps : config_.layer_norm_eps;
    Matrix x(t_count, std::vector<double>(h));
    for (size_t t = 0; t < t_count; ++t) {
      for (size_t d = 0; d < h; ++d) {
        // token_type_[d] is row 0 of the token-type table, because every token has type 0.
        x[t][d] = word_[ids[t] * h + d] + position_[t * h + d] + token_type_[d];
      }
    }
    x = layer_norm(x, norm_weight_, norm_bias_, eps);
    // Integer division, for example h = 384 with 12 heads gives head_dim 32, and each head owns
    // columns [head * 32, head * 32 + 32).
    const size_t heads = config_.num_heads, head_dim = h / heads;
    for (const Layer& layer : layers_) {
      const Matrix q = linear(x, layer.wq, layer.bq), k = linear(x, layer.wk, layer.bk),
                   v = linear(x, layer.wv, layer.bv);
      Matrix context(t_count, std::vector<double>(h, 0.0));
      for (size_t head = 0; head < heads; ++head) {
        for (size_t i = 0; i < t_count; ++i) {
          std::vector<double> scores(t_count);
          // The row maximum is subtracted before exp so that the largest exponent is 0. The shift
          // cancels when dividing by total.
          double highest = -INFINITY;
          for (size_t j = 0; j < t_count; ++j) {
            double dot = 0;
            for (size_t d = head * head_dim; d < (head + 1) * head_dim; ++d)
              dot += q[i][d] * k[j][d];
            // Scaled by the square root of the head width, for example 32 gives a divisor of about
            // 5.657.
            scores[j] = dot / std::sqrt(static_cast<double>(head_dim));
            highest = std::max(highest, scores[j]);
          }
          double total = 0;
          // Each score is replaced in place by its shifted exponential while the sum is taken.
          for (double& s : scores) total += (s = std::exp(s - highest));
          for (size_t j = 0; j < t_count; ++j) {
            for (size_t d = head * head_dim; d < (head + 1) * head_dim; ++d) {
              // There is no mask, so every token attends to every token. Heads write disjoint
              // column ranges of a zeroed row, so the result is the heads' outputs side by side.
              context[i][d] += scores[j] / total * v[j][d];
            }
          }
        }
      }
      // Post-norm: the attention output is added to the layer's input x before normalizing.
      x = layer_norm(add(linear(context, layer.wo, layer.bo), x), layer.ln1_w, layer.ln1_b, eps);
      Matrix inner = linear(x, layer.w1, layer.b1);
      for (auto& row : inner) {
        for (double& value : row) value = gelu(value, variant.tanh_gelu);
      }
      // The residual here is the x produced by the first normalization, not the layer input.
      x = layer_norm(add(linear(inner, layer.w2, layer.b2), x), layer.ln2_w, layer.ln2_b, eps);
    }
    std::vector<double> pooled(h, 0.0);
    for (const auto& row : x) {
      // Dividing each term by t_count while summing gives the mean over tokens.
      for (size_t d = 0; d < h; ++d) pooled[d] += row[d] / static_cast<double>(t_count);
    }
    double norm = 0;
    for (double value : pooled) norm += value * value;
    norm = std::sqrt(norm);
    // Dividing by the Euclidean norm makes the returned vector unit length.
    for (double& value : pooled) value /= norm;
    return pooled;
  }

 private:
  using Matrix = std::vector<std::vector<double>>;
  struct Layer {
    std::vector<double> wq, bq, wk, bk, wv, bv, wo, bo, ln1_w, ln1_b, w1, b1, w2, b2, ln2_w, ln2_b;
  };

  // y = x W^T + b, W stored [outputs][inputs].
  static Matrix linear(const Matrix& x, const std::vector<double>& w,
                       const std::vector<double>& b) {
    // The input width is recovered from the sizes. For example, w1 has f * h entries and b1 has f,
    // so inputs = h.
    const size_t outputs = b.size(), inputs = w.size() / outputs;
    Matrix y(x.size(), std::vector<double>(outputs));
    for (size_t t = 0; t < x.size(); ++t) {
      for (size_t o = 0; o < outputs; ++o) {
        double sum = b[o];
        for (size_t i = 0; i < inputs; ++i) sum += x[t][i] * w[o * inputs + i];
        y[t][o] = sum;
      }
    }
    return y;
  }

  // Takes a by value and returns it with b added element by element; b needs at least a's shape.
  static Matrix add(Matrix a, const Matrix& b) {
    for (size_t t = 0; t < a.size(); ++t) {
      for (size_t d = 0; d < a[t].size(); ++d) a[t][d] += b[t][d];
    }
    return a;
  }

  static Matrix layer_norm(Matrix x, const std::vector<double>& weight,
                           const std::vector<double>& bias, double eps) {
    for (auto& row : x) {
      double mean = 0, variance = 0;
      for (double value : row) mean += value;
      mean /= static_cast<double>(row.size());
      for (double value : row) variance += (value - mean) * (value - mean);
      // Population variance: the sum is divided by the row size, not by size - 1.
      variance /= static_cast<double>(row.size());
      for (size_t d = 0; d < row.size(); ++d) {
        // eps sits inside the square root, so a constant row gives (0 / sqrt(eps)) * weight +
        // bias, which is the bias.
        row[d] = (row[d] - mean) / std::sqrt(variance + eps) * weight[d] + bias[d];
      }
    }
    return x;
  }

  static double gelu(double x, bool tanh_form) {
    if (tanh_form) {
      const double pi = std::acos(-1.0);
      return 0.5 * x * (1 + std::tanh(std::sqrt(2 / pi) * (x + 0.044715 * x * x * x)));
    }
    return 0.5 * x * (1 + std::erf(x / std::sqrt(2.0)));
  }

  zk_embed::ModelConfig config_;
  std::vector<double> word_, position_, token_type_, norm_weight_, norm_bias_;
  // One entry per configured layer, in file order, applied in that order by embed.
  std::vector<Layer> layers_;
};

}  // namespace zk_test
