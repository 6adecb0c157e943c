// The encoder's forward pass, one library operator per network operation: embedding gather
// with the position rows, the token-type row, layer norms, linear layers, attention over one
// sentence per call, GELU, residual adds, mean pooling and L2 normalization. Sentences are
// processed in batches: the row-wise operations (linear layers, norms, adds, GELU) take all
// tokens of a batch at once, the gather, attention and pooling one sentence at a time. The host
// only uploads token ids and downloads the embeddings once at the end.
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
  // [SEP]), row i for sentence i. `progress` is called with the number of sentences whose work
  // has been queued.
  std::vector<float> encode(const std::vector<std::vector<int32_t>>& sentences,
                            const std::function<void(size_t)>& progress = {});

 private:
  // Sentences [first, first + count) of a batch, their tokens one after the other.
  struct Batch {
    size_t first = 0;
    size_t count = 0;
    std::vector<int32_t> offsets;  // first token of each sentence in the batch
    std::vector<int32_t> lengths;
    int32_t tokens = 0;
  };

  void linear(const LinearLayer& layer, const Buffer& input, const Buffer& output, int32_t tokens);
  void layer_norm(const Buffer& input, const Buffer& weight, const Buffer& bias,
                  const Buffer& output, int32_t tokens);
  void add(const Buffer& a, const Buffer& b, const Buffer& output, int32_t count);
  void copy(const Buffer& from, int64_t from_offset, const Buffer& to, int64_t to_offset,
            int64_t bytes);
  void attention(const Batch& batch);
  void encode_batch(const Batch& batch, const std::vector<Buffer>& ids, const Buffer& embeddings);

  Device& device_;
  const ModelConfig& config_;
  const ModelWeights& weights_;
  float epsilon_;
  // Activations of one batch ([tokens][hidden] or [tokens][intermediate]) and of one sentence.
  Buffer hidden_, normed_, query_, key_, value_, context_, projected_, intermediate_, pooled_;
  Buffer sentence_query_, sentence_key_, sentence_value_, sentence_context_;
  Buffer l2_weight_;
};

}  // namespace zk_embed
