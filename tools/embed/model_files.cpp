/*
 * Reads a model folder. model_paths checks that the three files exist, read_config takes the
 * encoder dimensions with range checks, and read_vocabulary keeps one token per line. Safetensors
 * indexes a weights file. Its constructor reads only the 8-byte length and the JSON header,
 * checking each tensor's byte range against the file size. tensor() then reopens the file on each
 * call and reads one tensor after checking its name, shape, type and byte count. Every failure
 * throws an Error naming the file.
 */
#include "model_files.h"

#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "error.h"

namespace zk_embed {

namespace {

// For example {2, 3} gives "[2, 3]", and an empty shape gives "[]".
std::string shape_text(const std::vector<int64_t>& shape) {
  std::string text = "[";
  for (size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + "]";
}

bool is_regular_file(const std::string& path) {
  // stat follows symbolic links, so a link to a regular file passes.
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

}  // namespace

ModelPaths model_paths(const std::string& directory) {
  struct stat status {};
  if (stat(directory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
    throw Error("the model folder " + directory +
                " does not exist (run scripts/fetch_model.sh, or give --model DIR)");
  }
  // The directory is joined with "/" as given, so a trailing slash yields a doubled one, which
  // stat accepts.
  ModelPaths paths{directory + "/config.json", directory + "/vocab.txt",
                   directory + "/model.safetensors"};
  for (const std::string* path : {&paths.config, &paths.vocabulary, &paths.weights}) {
    // substr drops the directory and its separator to name the missing file, as in "vocab.txt".
    if (!is_regular_file(*path))
      throw Error("the model folder " + directory + " has no " +
                  path->substr(directory.size() + 1));
  }
  return paths;
}

ModelConfig read_config(const std::string& path) {
  std::ifstream file(path);
  if (!file) throw Error("cannot read " + path);
  nlohmann::json json;
  try {
    json = nlohmann::json::parse(file);
  } catch (const nlohmann::json::exception& error) {
    throw Error(path + " is not valid JSON: " + error.what());
  }
  ModelConfig config;
  auto integer = [&](const char* key, int32_t& value) {
    // contains is tested first so that operator[] never inserts a key; the range 1 to 2^30 is
    // checked on the int64 value, so the int32 read below cannot wrap.
    if (!json.contains(key) || !json[key].is_number_integer() || json[key].get<int64_t>() < 1 ||
        json[key].get<int64_t>() > (1 << 30)) {
      throw Error(path + ": \"" + key + "\" is missing or not a positive integer");
    }
    value = json[key].get<int32_t>();
  };
  integer("vocab_size", config.vocab_size);
  integer("hidden_size", config.hidden_size);
  integer("num_hidden_layers", config.num_layers);
  integer("num_attention_heads", config.num_heads);
  integer("intermediate_size", config.intermediate_size);
  integer("max_position_embeddings", config.max_positions);
  integer("type_vocab_size", config.type_vocab_size);
  // Any JSON number passes here, an integer 0 included.
  if (!json.contains("layer_norm_eps") || !json["layer_norm_eps"].is_number() ||
      json["layer_norm_eps"].get<double>() < 0) {
    throw Error(path + ": \"layer_norm_eps\" is missing or not a non-negative number");
  }
  config.layer_norm_eps = json["layer_norm_eps"].get<double>();
  if (!json.contains("hidden_act") || !json["hidden_act"].is_string()) {
    throw Error(path + ": \"hidden_act\" is missing");
  }
  // Only its presence and type are checked; the value is kept as given.
  config.hidden_act = json["hidden_act"].get<std::string>();
  // num_heads is at least 1 by now, so the remainder cannot divide by zero.
  if (config.hidden_size % config.num_heads != 0) {
    throw Error(path + ": hidden_size " + std::to_string(config.hidden_size) +
                " is not a multiple of num_attention_heads " + std::to_string(config.num_heads));
  }
  return config;
}

std::vector<std::string> read_vocabulary(const std::string& path) {
  std::ifstream file(path);
  if (!file) throw Error("cannot read " + path);
  std::vector<std::string> tokens;
  std::string line;
  while (std::getline(file, line)) {
    // Drops the carriage return of CRLF lines.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Empty lines are kept so that each token's index stays equal to its line number.
    tokens.push_back(line);
  }
  if (tokens.empty()) throw Error(path + " holds no tokens");
  return tokens;
}

Safetensors::Safetensors(const std::string& path) : path_(path) {
  // Opening at the end lets tellg give the file size, which bounds every offset below.
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  if (!file) throw Error("cannot read " + path);
  const uint64_t file_size = static_cast<uint64_t>(file.tellg());
  file.seekg(0);
  unsigned char length_bytes[8] = {};
  if (file_size < 8 || !file.read(reinterpret_cast<char*>(length_bytes), 8)) {
    throw Error(path + " is too short to be a safetensors file");
  }
  uint64_t header_length = 0;
  // The 8 bytes are little-endian and are assembled from the last one down: bytes 10 01 00 00 00
  // 00 00 00 give 0x0110 = 272.
  for (int i = 7; i >= 0; --i) header_length = header_length << 8 | length_bytes[i];
  // file_size is at least 8 here, so the subtraction cannot wrap.
  if (header_length > file_size - 8) {
    throw Error(path + ": the header length " + std::to_string(header_length) +
                " runs past the end of the file");
  }
  std::string header(header_length, '\0');
  if (!file.read(header.data(), static_cast<std::streamsize>(header_length))) {
    throw Error("cannot read the header of " + path);
  }
  // Tensor data_offsets are relative to this point, just past the header.
  data_start_ = 8 + header_length;
  nlohmann::json json;
  try {
    json = nlohmann::json::parse(header);
  } catch (const nlohmann::json::exception& error) {
    throw Error(path + ": the header is not valid JSON: " + error.what());
  }
  if (!json.is_object()) throw Error(path + ": the header is not a JSON object");
  for (const auto& [name, value] : json.items()) {
    // The optional __metadata__ entry describes no tensor.
    if (name == "__metadata__") continue;
    Entry entry;
    try {
      entry.dtype = value.at("dtype").get<std::string>();
      entry.shape = value.at("shape").get<std::vector<int64_t>>();
      const auto offsets = value.at("data_offsets").get<std::vector<uint64_t>>();
      // The empty message never surfaces: the catch below replaces it, and also turns JSON type
      // errors into one message naming the tensor.
      if (offsets.size() != 2) throw Error("");
      entry.begin = offsets[0];
      entry.end = offsets[1];
    } catch (const std::exception&) {
      throw Error(path + ": the header entry of tensor " + name + " is malformed");
    }
    // data_start_ is at most file_size, so the subtraction cannot wrap; a tensor may end exactly
    // at the end of the file.
    if (entry.begin > entry.end || entry.end > file_size - data_start_) {
      throw Error(path + ": the data of tensor " + name + " lies outside the file");
    }
    entries_[name] = entry;
  }
}

std::vector<float> Safetensors::tensor(const std::string& name,
                                       const std::vector<int64_t>& shape) const {
  const auto found = entries_.find(name);
  if (found == entries_.end()) throw Error(path_ + " has no tensor " + name);
  const Entry& entry = found->second;
  // Shapes compare element by element, so [6] does not match [1, 6].
  if (entry.shape != shape) {
    throw Error(path_ + ": tensor " + name + " has shape " + shape_text(entry.shape) +
                ", expected " + shape_text(shape));
  }
  if (entry.dtype != "F32") {
    throw Error(path_ + ": tensor " + name + " is " + entry.dtype + ", expected F32");
  }
  // An empty shape gives a count of 1, a single value; shape {2, 3} needs 6 values, 24 bytes.
  uint64_t count = 1;
  for (int64_t extent : shape) count *= static_cast<uint64_t>(extent);
  if (entry.end - entry.begin != count * sizeof(float)) {
    throw Error(path_ + ": tensor " + name + " holds " + std::to_string(entry.end - entry.begin) +
                " bytes, expected " + std::to_string(count * sizeof(float)));
  }
  // A fresh stream is opened on each call; the constructor keeps no stream open.
  std::ifstream file(path_, std::ios::binary);
  file.seekg(static_cast<std::streamoff>(data_start_ + entry.begin));
  std::vector<float> values(count);
  static_assert(sizeof(float) == 4, "float32 tensors");
  if (!file.read(reinterpret_cast<char*>(values.data()),
                 static_cast<std::streamsize>(count * sizeof(float)))) {
    throw Error("cannot read tensor " + name + " from " + path_);
  }
  // The file is little-endian, as is every machine the library runs on.
  return values;
}

}  // namespace zk_embed
