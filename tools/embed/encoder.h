// The encoder's forward pass, one library operator per network operation: embedding gather
// with the position rows, the token-type row, layer norms, linear layers, attention over one
// sentence per call, GELU, residual adds, mean pooling and L2 normalization. The host only
// uploads token ids and downloads the embeddings once at the end.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "library.h"
#include "model_files.h"
#include "weights.h"

namespace zk_embed {

// Sentences never exceed this many tokens, [CLS] and [SEP] included.
constexpr int32_t kMaxTokens = 256;

class Encoder {
 public:
  Encoder(Device& device, const ModelConfig& config, const ModelWeights& weights);

  // One embedding of config.hidden_size floats per sentence (token ids framed by [CLS] and
  // [SEP]), row i for sentence i. `progress` is called after each sentence's work is queued.
  std::vector<float> encode(const std::vector<std::vector<int32_t>>& sentences,
                            const std::function<void(size_t)>& progress = {});

 private:
  void linear(const LinearLayer& layer, const Buffer& input, const Buffer& output, int32_t tokens);
  void layer_norm(const Buffer& input, const Buffer& weight, const Buffer& bias,
                  const Buffer& output, int32_t tokens);
  void add(const Buffer& a, const Buffer& b, const Buffer& output, int32_t count);
  void encode_sentence(const Buffer& ids, int32_t tokens, const Buffer& embeddings, int32_t row);

  Device& device_;
  const ModelConfig& config_;
  const ModelWeights& weights_;
  float epsilon_;
  // Activations, sized for the longest sentence of the call.
  Buffer hidden_, normed_, query_, key_, value_, context_, projected_, intermediate_;
  Buffer pooled_, l2_weight_;
};

}  // namespace zk_embed
