/*
 * Builds the device copies of the model's weights. The constructor walks the embeddings and then
 * each encoder layer in order, reading every tensor from the safetensors file with the shape the
 * config implies and uploading it through upload. Linear layers go through linear. With bits_ 0 it
 * uploads the float32 matrix; otherwise it quantizes the matrix on the host into blocks and scale
 * codes, and for widths 3, 5, 6 and 7 it runs a plane-splitting pass on the device. linear also
 * adds to linear_weight_bytes_ and creates one identity permutation buffer per distinct input
 * width, which all layers of that width share.
 */
#include "weights.h"

#include <numeric>
#include <string>

#include "quantizer.h"

namespace zk_embed {

namespace {

// The byte count of a vector's contents, in the int64_t the Buffer calls take; for example, 384
// floats give 1536.
template <typename T>
int64_t byte_size(const std::vector<T>& values) {
  return static_cast<int64_t>(values.size() * sizeof(T));
}

}  // namespace

// Allocates a buffer of exactly the vector's size and copies the values into it.
Buffer ModelWeights::upload(const std::vector<float>& values) {
  Buffer buffer(&device_, byte_size(values));
  buffer.upload(values.data(), byte_size(values));
  return buffer;
}

LinearLayer ModelWeights::linear(const Safetensors& file, const std::string& prefix, int32_t inputs,
                                 int32_t outputs) {
  LinearLayer layer;
  layer.inputs = inputs;
  layer.outputs = outputs;
  // The weight is requested as {outputs, inputs}, which matches y = x W^T + b; for example, the
  // intermediate layer of a 384/1536 model asks for {1536, 384}.
  const std::vector<float> weight = file.tensor(prefix + ".weight", {outputs, inputs});
  layer.bias = upload(file.tensor(prefix + ".bias", {outputs}));
  // In float32 the counted size is 4 bytes per element, so a 384 x 384 matrix adds 589824 bytes.
  if (bits_ == 0) {
    layer.weight = upload(weight);
    linear_weight_bytes_ += byte_size(weight);
    return layer;
  }
  // Quantization happens on the host, and the blocks and scale codes then go to two separate
  // device buffers; matrix.bytes() is what the size total counts.
  const QuantizedMatrix matrix = quantize_matrix(weight.data(), outputs, inputs, bits_);
  layer.weight = Buffer(&device_, byte_size(matrix.blocks));
  layer.weight.upload(matrix.blocks.data(), byte_size(matrix.blocks));
  layer.scales = Buffer(&device_, byte_size(matrix.scales));
  layer.scales.upload(matrix.scales.data(), byte_size(matrix.scales));
  linear_weight_bytes_ += matrix.bytes();
  // The product reads widths 3, 5, 6 and 7 with their bit planes split apart.
  if (bits_ == 3 || bits_ == 5 || bits_ == 6 || bits_ == 7) {
    // The args are zero-initialized, so every num_blocks entry except the one at index bits_ - 1
    // stays 0. With 1536 outputs and 384 inputs this gives 96 groups and 48 blocks; the
    // constructor's multiple-of-16 check keeps outputs / 16 exact.
    zk_ocu_op_weight_16x8_preprocess_blocks_args_t args{};
    args.weights = layer.weight.get();
    args.num_groups = outputs / 16;
    args.num_blocks[bits_ - 1] = inputs / 8;
    device_.call("weight block preprocessing", "vorel252", device_.api().split_block_planes, args);
  }
  // The permutation is created the first time an input width is seen. Hidden 384 and intermediate
  // 1536 would give exactly two entries. Float32 layers never create one, so permutation() and its
  // at() throw std::out_of_range for them.
  if (permutations_.count(inputs) == 0) {
    std::vector<uint32_t> identity(static_cast<size_t>(inputs));
    std::iota(identity.begin(), identity.end(), 0u);
    Buffer permutation(&device_, byte_size(identity));
    permutation.upload(identity.data(), byte_size(identity));
    permutations_.emplace(inputs, std::move(permutation));
  }
  return layer;
}

ModelWeights::ModelWeights(Device& device, const Safetensors& file, const ModelConfig& config,
                           int bits)
    : device_(device), bits_(bits) {
  const int32_t hidden = config.hidden_size;
  const int32_t intermediate = config.intermediate_size;
  // Quantized layers divide their sizes by 16 and 8, so both widths must be multiples of 16 before
  // any tensor is read.
  if (bits != 0 && (hidden % 16 != 0 || intermediate % 16 != 0)) {
    throw Error("the quantized weights need hidden_size and intermediate_size in multiples of 16");
  }
  word_embeddings =
      upload(file.tensor("embeddings.word_embeddings.weight", {config.vocab_size, hidden}));
  position_embeddings =
      upload(file.tensor("embeddings.position_embeddings.weight", {config.max_positions, hidden}));
  token_type_embeddings = upload(
      file.tensor("embeddings.token_type_embeddings.weight", {config.type_vocab_size, hidden}));
  embedding_norm_weight = upload(file.tensor("embeddings.LayerNorm.weight", {hidden}));
  embedding_norm_bias = upload(file.tensor("embeddings.LayerNorm.bias", {hidden}));
  for (int32_t i = 0; i < config.num_layers; ++i) {
    // The prefix is "encoder.layer.0." for the first layer. The intermediate layer maps hidden to
    // intermediate, and output maps it back to hidden.
    const std::string prefix = "encoder.layer." + std::to_string(i) + ".";
    EncoderLayer layer;
    layer.query = linear(file, prefix + "attention.self.query", hidden, hidden);
    layer.key = linear(file, prefix + "attention.self.key", hidden, hidden);
    layer.value = linear(file, prefix + "attention.self.value", hidden, hidden);
    layer.attention_output = linear(file, prefix + "attention.output.dense", hidden, hidden);
    layer.attention_norm_weight =
        upload(file.tensor(prefix + "attention.output.LayerNorm.weight", {hidden}));
    layer.attention_norm_bias =
        upload(file.tensor(prefix + "attention.output.LayerNorm.bias", {hidden}));
    layer.intermediate = linear(file, prefix + "intermediate.dense", hidden, intermediate);
    layer.output = linear(file, prefix + "output.dense", intermediate, hidden);
    layer.output_norm_weight = upload(file.tensor(prefix + "output.LayerNorm.weight", {hidden}));
    layer.output_norm_bias = upload(file.tensor(prefix + "output.LayerNorm.bias", {hidden}));
    layers.push_back(std::move(layer));
  }
}

}  // namespace zk_embed
