// The model's weights on the device: read from model.safetensors with the shapes config.json
// implies, the linear layers either as float32 matrices or quantized at load into the
// block-quantized format, and uploaded once.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "library.h"
#include "model_files.h"

namespace zk_embed {

// A linear layer y = x W^T + b with W of [outputs][inputs].
struct LinearLayer {
  int32_t inputs = 0;
  int32_t outputs = 0;
  Buffer weight;  // float32 [outputs][inputs], or the blocks of the quantized form
  Buffer scales;  // the quantized form's scale codes
  Buffer bias;    // float32 [outputs]
};

struct EncoderLayer {
  LinearLayer query, key, value, attention_output, intermediate, output;
  Buffer attention_norm_weight, attention_norm_bias;
  Buffer output_norm_weight, output_norm_bias;
};

class ModelWeights {
 public:
  // `bits` 0 keeps the linear layers in float32; 1 to 8 quantizes them at that width.
  ModelWeights(Device& device, const Safetensors& file, const ModelConfig& config, int bits);

  int bits() const { return bits_; }
  // Bytes of the linear layers' weights on the device (blocks and scale codes, or float32).
  int64_t linear_weight_bytes() const { return linear_weight_bytes_; }
  // The identity column order of a quantized layer with `inputs` columns.
  const Buffer& permutation(int32_t inputs) const { return permutations_.at(inputs); }

  Buffer word_embeddings, position_embeddings, token_type_embeddings;
  Buffer embedding_norm_weight, embedding_norm_bias;
  std::vector<EncoderLayer> layers;

 private:
  Buffer upload(const std::vector<float>& values);
  LinearLayer linear(const Safetensors& file, const std::string& prefix, int32_t inputs,
                     int32_t outputs);

  Device& device_;
  int bits_;
  int64_t linear_weight_bytes_ = 0;
  std::map<int32_t, Buffer> permutations_;
};

}  // namespace zk_embed
