// The model folder: config.json, vocab.txt and model.safetensors (an 8-byte little-endian
// header length, a JSON header naming each tensor's type, shape and byte range, then the raw
// tensor data). Every problem is reported as an Error naming the file and what is wrong.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zk_embed {

struct ModelConfig {
  int32_t vocab_size = 0;
  int32_t hidden_size = 0;
  int32_t num_layers = 0;
  int32_t num_heads = 0;
  int32_t intermediate_size = 0;
  int32_t max_positions = 0;
  int32_t type_vocab_size = 0;
  double layer_norm_eps = 0;
  std::string hidden_act;
};

// Reads the encoder's dimensions from config.json.
ModelConfig read_config(const std::string& path);

// One token per line; the line number is the token id.
std::vector<std::string> read_vocabulary(const std::string& path);

class Safetensors {
 public:
  explicit Safetensors(const std::string& path);

  // The float32 tensor `name`, which must have exactly `shape`.
  std::vector<float> tensor(const std::string& name, const std::vector<int64_t>& shape) const;

 private:
  struct Entry {
    std::string dtype;
    std::vector<int64_t> shape;
    uint64_t begin = 0;
    uint64_t end = 0;
  };
  std::string path_;
  std::map<std::string, Entry> entries_;
  uint64_t data_start_ = 0;
};

// The three files of a model folder.
struct ModelPaths {
  std::string config, vocabulary, weights;
};
// Checks that `directory` holds the three files.
ModelPaths model_paths(const std::string& directory);

}  // namespace zk_embed
