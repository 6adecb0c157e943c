/*
 * Turns tokenized sentences into one L2-normalized embedding row each by running the model's
 * layers as device operators. encode checks and uploads every sentence's ids and packs sentences
 * into batches of at most kMaxTokens tokens. It then sizes the shared activation buffers for the
 * largest batch and runs encode_batch on each batch. encode_batch writes its rows into one device
 * buffer at the batch's first sentence, and that buffer is downloaded once at the end. linear,
 * layer_norm, add and copy each fill one argument struct and pass it to device_.call. Because the
 * activation buffers are reused across layers and batches, the order of steps in encode_batch is
 * what keeps their contents valid.
 */
#include "encoder.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace zk_embed {

namespace {

// The limit is the smaller of kMaxTokens and config.max_positions, so max_positions 512 gives 256.
// Empty or longer sentences throw, as does any id outside [0, vocab_size); otherwise it returns
// the length as int32.
int32_t checked_tokens(const std::vector<int32_t>& ids, const ModelConfig& config) {
  const int32_t limit = std::min(kMaxTokens, config.max_positions);
  if (ids.empty() || static_cast<int64_t>(ids.size()) > limit) {
    throw Error("a sentence of " + std::to_string(ids.size()) + " tokens is outside 1 to " +
                std::to_string(limit));
  }
  for (int32_t id : ids) {
    if (id < 0 || id >= config.vocab_size)
      throw Error("token id " + std::to_string(id) + " is outside the vocabulary");
  }
  return static_cast<int32_t>(ids.size());
}

}  // namespace

Encoder::Encoder(Device& device, const ModelConfig& config, const ModelWeights& weights)
    : device_(device),
      config_(config),
      weights_(weights),
      epsilon_(static_cast<float>(config.layer_norm_eps)) {
  // Any other activation name throws, since encode_batch always runs the library's GELU operator.
  if (config.hidden_act != "gelu") {
    throw Error("the activation \"" + config.hidden_act +
                "\" is not supported: the encoder runs the error-function GELU (\"gelu\")");
  }
}

void Encoder::linear(const LinearLayer& layer, const Buffer& input, const Buffer& output,
                     int32_t tokens) {
  const EntryPoints& api = device_.api();
  // Zero bits means unquantized weights and a dense product; otherwise the block-quantized product
  // runs.
  if (weights_.bits() == 0) {
    zk_ocu_op_matmul_args_t args{};
    args.output = output.get();
    args.lhs = input.get();
    args.rhs = layer.weight.get();
    args.num_rows = tokens;
    args.num_cols = layer.outputs;
    args.depth = layer.inputs;
    device_.call("dense product", "vorel140", api.dense_product, args);
  } else {
    zk_ocu_op_weight_16x8_args_t args{};
    args.output = output.get();
    args.input = input.get();
    args.permutation = weights_.permutation(layer.inputs).get();
    args.scales = layer.scales.get();
    args.weights = layer.weight.get();
    args.num_rows = tokens;
    args.num_groups = layer.outputs / 16;
    // Only the slot for the weight width is set, and args{} leaves the others zero. For example,
    // inputs 768 gives 96 blocks of 8 and outputs 768 gives 48 groups of 16.
    args.num_blocks[weights_.bits() - 1] = layer.inputs / 8;
    device_.call("block-quantized product", "vorel187", api.block_product, args);
  }
  // The bias row is added in place to each of the `tokens` output rows.
  zk_ocu_op_pairwise_broadcast_args_t bias{};
  bias.output = output.get();
  bias.input_a = output.get();
  bias.input_b = layer.bias.get();
  bias.rows = tokens;
  bias.cols = layer.outputs;
  device_.call("bias add", "vorel267", api.add_per_column, bias);
}

void Encoder::layer_norm(const Buffer& input, const Buffer& weight, const Buffer& bias,
                         const Buffer& output, int32_t tokens) {
  zk_ocu_op_layer_norm_args_t args{};
  args.output = output.get();
  args.input = input.get();
  args.weight = weight.get();
  args.bias = bias.get();
  args.epsilon = epsilon_;
  args.num_rows = tokens;
  args.dim = config_.hidden_size;
  device_.call("layer norm", "vorel224", device_.api().layer_norm, args);
}

void Encoder::add(const Buffer& a, const Buffer& b, const Buffer& output, int32_t count) {
  zk_ocu_op_pairwise_args_t args{};
  args.output = output.get();
  args.input_a = a.get();
  args.input_b = b.get();
  args.count = count;
  device_.call("residual add", "vorel159", device_.api().add, args);
}

void Encoder::copy(const Buffer& from, int64_t from_offset, const Buffer& to, int64_t to_offset,
                   int64_t bytes) {
  zk_ocu_op_copy_args_t args{};
  args.output = to.get();
  args.input = from.get();
  // The copy operator takes 32-bit sizes and offsets, so the 64-bit values are narrowed here.
  args.size = static_cast<int32_t>(bytes);
  args.output_offset = static_cast<int32_t>(to_offset);
  args.input_offset = static_cast<int32_t>(from_offset);
  device_.call("device copy", "vorel292", device_.api().copy, args);
}

// The attention operator reads whole buffers, so each sentence's queries, keys and values are
// copied out of the batch and its result copied back.
void Encoder::attention(const Batch& batch) {
  // With hidden 768 a row is 3072 bytes, so a sentence starting at token 10 of the batch starts at
  // byte 30720.
  const int64_t row_bytes = config_.hidden_size * static_cast<int64_t>(sizeof(float));
  for (size_t s = 0; s < batch.count; ++s) {
    const int64_t offset = batch.offsets[s] * row_bytes;
    const int64_t bytes = batch.lengths[s] * row_bytes;
    copy(query_, offset, sentence_query_, 0, bytes);
    copy(key_, offset, sentence_key_, 0, bytes);
    copy(value_, offset, sentence_value_, 0, bytes);
    zk_ocu_op_sdpa_args_t args{};
    args.output = sentence_context_.get();
    args.query = sentence_query_.get();
    args.key = sentence_key_.get();
    args.value = sentence_value_.get();
    // One sentence per call with equal query and key lengths, and as many key/value heads as query
    // heads; 768 hidden over 12 heads gives head_dim 64.
    args.batch_size = 1;
    args.query_length = batch.lengths[s];
    args.key_length = batch.lengths[s];
    args.num_heads = config_.num_heads;
    args.num_kv_heads = config_.num_heads;
    args.head_dim = config_.hidden_size / config_.num_heads;
    device_.call("attention", "vorel46", device_.api().attention, args);
    // The sentence's result goes back to the same rows of context_, which feeds the attention
    // output layer.
    copy(sentence_context_, 0, context_, offset, bytes);
  }
}

void Encoder::encode_batch(const Batch& batch, const std::vector<Buffer>& ids,
                           const Buffer& embeddings) {
  const EntryPoints& api = device_.api();
  const int32_t hidden = config_.hidden_size;
  const int32_t tokens = batch.tokens;
  const int64_t row_bytes = hidden * static_cast<int64_t>(sizeof(float));

  // The gather writes from the start of its output, one sentence at a time.
  for (size_t s = 0; s < batch.count; ++s) {
    // sentence_context_ serves as scratch here and is free before attention uses it.
    // position_offset 0 makes each sentence's positions start at 0.
    zk_ocu_op_embedding_args_t gather{};
    gather.output = sentence_context_.get();
    gather.ids = ids[batch.first + s].get();
    gather.table = weights_.word_embeddings.get();
    gather.position_table = weights_.position_embeddings.get();
    gather.scale = 1.0f;
    gather.position_offset = 0;
    gather.batch_size = 1;
    gather.seq_len = batch.lengths[s];
    gather.dim = hidden;
    device_.call("embedding gather", "vorel220", api.embedding, gather);
    copy(sentence_context_, 0, hidden_, batch.offsets[s] * row_bytes, batch.lengths[s] * row_bytes);
  }
  // Single sentences are all of token type 0.
  zk_ocu_op_pairwise_broadcast_args_t token_type{};
  token_type.output = hidden_.get();
  token_type.input_a = hidden_.get();
  token_type.input_b = weights_.token_type_embeddings.get();
  token_type.rows = tokens;
  token_type.cols = hidden;
  // The same hidden-wide row is added to every one of the batch's token rows.
  device_.call("token-type add", "vorel267", api.add_per_column, token_type);
  layer_norm(hidden_, weights_.embedding_norm_weight, weights_.embedding_norm_bias, normed_,
             tokens);

  // normed_ holds each layer's input and receives its output.
  for (const EncoderLayer& layer : weights_.layers) {
    // All three projections read normed_, so it must not change until attention has run.
    linear(layer.query, normed_, query_, tokens);
    linear(layer.key, normed_, key_, tokens);
    linear(layer.value, normed_, value_, tokens);
    attention(batch);
    linear(layer.attention_output, context_, projected_, tokens);
    // The residual reads normed_ before the following layer_norm overwrites it; reversing these
    // two steps would add the normalized output to itself.
    add(projected_, normed_, hidden_, tokens * hidden);
    layer_norm(hidden_, layer.attention_norm_weight, layer.attention_norm_bias, normed_, tokens);

    linear(layer.intermediate, normed_, intermediate_, tokens);
    zk_ocu_op_elementwise_args_t gelu{};
    gelu.output = intermediate_.get();
    gelu.input = intermediate_.get();
    gelu.count = tokens * config_.intermediate_size;
    // GELU runs in place over every token's intermediate activations.
    device_.call("GELU", "vorel175", api.gelu, gelu);
    linear(layer.output, intermediate_, projected_, tokens);
    add(projected_, normed_, hidden_, tokens * hidden);
    layer_norm(hidden_, layer.output_norm_weight, layer.output_norm_bias, normed_, tokens);
  }

  for (size_t s = 0; s < batch.count; ++s) {
    // Each sentence's rows are averaged into row s of pooled_, which is indexed by position within
    // the batch and sized for the batch with the most sentences.
    zk_ocu_op_elementwise_broadcast_args_t mean{};
    mean.output = pooled_.get();
    mean.input = normed_.get();
    mean.rows = batch.lengths[s];
    mean.cols = hidden;
    mean.output_offset = static_cast<int32_t>(s * row_bytes);
    mean.input_offset = static_cast<int32_t>(batch.offsets[s] * row_bytes);
    device_.call("mean pooling", "vorel217", api.column_mean, mean);
  }
  // x / |x| = (x * rsqrt(mean of squares)) * 1 / sqrt(dim); the epsilon only keeps a zero
  // vector zero.
  zk_ocu_op_norm_args_t l2{};
  l2.output = embeddings.get();
  l2.input = pooled_.get();
  l2.weight = l2_weight_.get();
  l2.epsilon = 1e-24f;
  l2.num_rows = static_cast<int32_t>(batch.count);
  l2.dim = hidden;
  // Rows land at the batch's first sentence index, so with first 5 and hidden 768 writing starts
  // at byte 15360 of embeddings.
  l2.output_offset = static_cast<int32_t>(batch.first * row_bytes);
  device_.call("L2 normalization", "vorel251", api.rms_norm, l2);
}

std::vector<float> Encoder::encode(const std::vector<std::vector<int32_t>>& sentences,
                                   const std::function<void(size_t)>& progress) {
  const int32_t hidden = config_.hidden_size;
  std::vector<float> result(sentences.size() * static_cast<size_t>(hidden));
  // With no sentences the empty result returns before any device work.
  if (sentences.empty()) return result;
  // Every sentence's ids go up before the first operator, so that nothing waits for the device
  // until the embeddings come back. Batches hold up to kMaxTokens tokens, so that any sentence
  // fits one.
  std::vector<Buffer> ids;
  std::vector<Batch> batches;
  for (size_t i = 0; i < sentences.size(); ++i) {
    const int32_t tokens = checked_tokens(sentences[i], config_);
    ids.emplace_back(&device_, tokens * static_cast<int64_t>(sizeof(int32_t)));
    ids.back().upload(sentences[i].data(), tokens * static_cast<int64_t>(sizeof(int32_t)));
    // A sentence that would push the batch past kMaxTokens starts a new batch. A batch at 200
    // tokens given a 60-token sentence reaches 260 > 256, so the new batch starts with first = i.
    if (batches.empty() || batches.back().tokens + tokens > kMaxTokens) {
      batches.emplace_back();
      batches.back().first = i;
    }
    Batch& batch = batches.back();
    ++batch.count;
    // A sentence's offset is the batch's token count before the sentence is added.
    batch.offsets.push_back(batch.tokens);
    batch.lengths.push_back(tokens);
    batch.tokens += tokens;
  }
  // The activation buffers are sized for the largest batch, so every batch fits them without
  // reallocation.
  int64_t most_tokens = 0, most_sentences = 0;
  for (const Batch& batch : batches) {
    most_tokens = std::max<int64_t>(most_tokens, batch.tokens);
    most_sentences = std::max<int64_t>(most_sentences, static_cast<int64_t>(batch.count));
  }
  const int64_t row_bytes = hidden * static_cast<int64_t>(sizeof(float));
  // These are allocated anew on each encode call, replacing buffers left from any earlier call.
  for (Buffer* buffer : {&hidden_, &normed_, &query_, &key_, &value_, &context_, &projected_,
                         &sentence_query_, &sentence_key_, &sentence_value_, &sentence_context_}) {
    *buffer = Buffer(&device_, most_tokens * row_bytes);
  }
  intermediate_ = Buffer(
      &device_, most_tokens * config_.intermediate_size * static_cast<int64_t>(sizeof(float)));
  pooled_ = Buffer(&device_, most_sentences * row_bytes);
  l2_weight_ = Buffer(&device_, row_bytes);
  // rms_norm computes x * rsqrt(mean of squares) * weight, and a weight of 1/sqrt(hidden), about
  // 0.0361 for 768, turns that into x / |x|.
  const std::vector<float> l2_weight(hidden, static_cast<float>(1.0 / std::sqrt(double(hidden))));
  l2_weight_.upload(l2_weight.data(), row_bytes);
  Buffer embeddings(&device_, static_cast<int64_t>(result.size() * sizeof(float)));

  for (const Batch& batch : batches) {
    encode_batch(batch, ids, embeddings);
    // Progress counts the sentences through the end of this batch, reported once its work is
    // queued.
    if (progress) progress(batch.first + batch.count);
  }
  // This single download is where the host gets results back.
  embeddings.download(result.data(), static_cast<int64_t>(result.size() * sizeof(float)));
  return result;
}

}  // namespace zk_embed
