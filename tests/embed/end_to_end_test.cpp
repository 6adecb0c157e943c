// The engine end to end on the real model: its float32 embeddings against the double-precision
// reference of reference_model.h, its quantized embeddings against its float32 ones, and the
// messages of its failures.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "embed/encoder.h"
#include "embed/library.h"
#include "embed/model_files.h"
#include "embed/tokenizer.h"
#include "embed/weights.h"
#include "reference_model.h"
#include "zk_emu.h"

namespace {

// Under the sanitizers (the race check most of all) the emulated kernels run several times
// slower, so those runs embed two short sentences (the empty one and one of seven words) at two
// quantized widths: they still cover the smallest sentence, the batching of sentences and the
// full layer stack, so every kernel the engine uses.
#if ZK_OCU_TEST_SANITIZED
const std::vector<std::string> kSentences = {"A man is playing a guitar.", ""};
#else
const std::vector<std::string> kSentences = {
    "A man is playing a guitar.",
    "",
    "D\xc3\xa9j\xc3\xa0 vu: the caf\xc3\xa9's cr\xc3\xa8me br\xc3\xbbl\xc3\xa9"
    "e was "
    "\xe5\x8c\x97\xe4\xba\xac style!",
    "The quick brown fox jumps over the lazy dog near the riverbank at dawn.",
};
#endif

// Largest difference of any component of a float32 embedding from the reference. The engine's
// float32 rounding through six layers leaves about 1e-7 per component (measured: 8.9e-8 over
// the four sentences); 2e-6 leaves room for other GPUs' math libraries and summation orders
// while staying more than ten times below the smallest modelling mistake the test must catch
// (a layer-norm epsilon of 1e-5 instead of 1e-12 moves components by 3.6e-5, the tanh form of
// GELU by 2.1e-4; ToleranceCatchesModellingMistakes checks both against the reference).
constexpr double kF32Bound = 2e-6;

struct Width {
  int bits;
  double min_cosine;  // lowest cosine to the float32 embedding over the test's sentences
};
// The lowest cosines measured over the four sentences of the plain run were 0.317 (q2), 0.732,
// 0.877, 0.968, 0.990, 0.9968 and 0.9994 (q8), always for the empty sentence, whose two tokens
// average out the least quantization noise. The bounds allow about 20 % more 1 - cosine than
// measured, as headroom for other summation orders (the product accumulates with atomics on a
// GPU), and stay close enough to catch a misplaced block, scale or bit plane, which brings the
// cosine of every width far down. q8 is held to 0.999.
#if ZK_OCU_TEST_SANITIZED
const Width kWidths[] = {{4, 0.85}, {8, 0.999}};
#else
const Width kWidths[] = {{2, 0.20},  {3, 0.68},  {4, 0.85}, {5, 0.96},
                         {6, 0.988}, {7, 0.996}, {8, 0.999}};
#endif

std::string model_directory() { return ZK_OCU_MODEL_DIR; }

class EndToEnd : public ::testing::Test {
 protected:
  // Problems are kept for the tests to fail with: an exception here would only skip them.
  static void SetUpTestSuite() {
    try {
      paths_ = std::make_unique<zk_embed::ModelPaths>(zk_embed::model_paths(model_directory()));
      config_ = zk_embed::read_config(paths_->config);
      tokenizer_ =
          std::make_unique<zk_embed::Tokenizer>(zk_embed::read_vocabulary(paths_->vocabulary));
      file_ = std::make_unique<zk_embed::Safetensors>(paths_->weights);
    } catch (const zk_embed::Error& error) {
      problem_ = std::string("the model is not available: ") + error.what() +
                 " (scripts/test.sh fetches it with scripts/fetch_model.sh)";
      return;
    }
    for (const std::string& sentence : kSentences) {
      ids_.push_back(tokenizer_->encode(sentence, zk_embed::kMaxTokens));
    }
    try {
      device_ = std::make_unique<zk_embed::Device>(ZK_OCU_TEST_LIBRARY, "");
    } catch (const zk_embed::Error& error) {
      device_problem_ = error.what();
    }
  }
  static void TearDownTestSuite() {
    device_.reset();
    file_.reset();
  }
  void SetUp() override {
    if (!problem_.empty()) FAIL() << problem_;
  }
  static bool device_ready() { return device_ != nullptr; }

  static std::vector<float> embed(int bits) {
    const zk_embed::ModelWeights weights(*device_, *file_, config_, bits);
    zk_embed::Encoder encoder(*device_, config_, weights);
    return encoder.encode(ids_);
  }
  static const std::vector<float>& f32_embeddings() {
    static const std::vector<float> embeddings = embed(0);
    return embeddings;
  }

  static std::string problem_;
  static std::string device_problem_;
  static std::unique_ptr<zk_embed::ModelPaths> paths_;
  static zk_embed::ModelConfig config_;
  static std::unique_ptr<zk_embed::Tokenizer> tokenizer_;
  static std::unique_ptr<zk_embed::Safetensors> file_;
  static std::vector<std::vector<int32_t>> ids_;
  static std::unique_ptr<zk_embed::Device> device_;
};

std::string EndToEnd::problem_;
std::string EndToEnd::device_problem_;
std::unique_ptr<zk_embed::ModelPaths> EndToEnd::paths_;
zk_embed::ModelConfig EndToEnd::config_;
std::unique_ptr<zk_embed::Tokenizer> EndToEnd::tokenizer_;
std::unique_ptr<zk_embed::Safetensors> EndToEnd::file_;
std::vector<std::vector<int32_t>> EndToEnd::ids_;
std::unique_ptr<zk_embed::Device> EndToEnd::device_;

double max_abs_difference(const std::vector<double>& a, const std::vector<double>& b) {
  double largest = 0;
  for (size_t i = 0; i < a.size(); ++i) largest = std::max(largest, std::fabs(a[i] - b[i]));
  return largest;
}

TEST_F(EndToEnd, TokenizerUsesTheModelVocabulary) {
  EXPECT_EQ(tokenizer_->encode("Hello, WORLD!", zk_embed::kMaxTokens),
            (std::vector<int32_t>{101, 7592, 1010, 2088, 999, 102}));
}

TEST_F(EndToEnd, F32MatchesTheReference) {
  ASSERT_TRUE(device_ready()) << device_problem_;
  const zk_test::ReferenceModel reference(model_directory());
  const std::vector<float>& embeddings = f32_embeddings();
  const size_t dim = static_cast<size_t>(config_.hidden_size);
  double largest = 0;
  for (size_t s = 0; s < ids_.size(); ++s) {
    const std::vector<double> expected = reference.embed(ids_[s]);
    const std::vector<double> actual(embeddings.begin() + s * dim,
                                     embeddings.begin() + (s + 1) * dim);
    const double difference = max_abs_difference(actual, expected);
    EXPECT_LE(difference, kF32Bound) << "sentence " << s << ": \"" << kSentences[s] << "\"";
    largest = std::max(largest, difference);
  }
  std::printf("f32: largest component difference to the reference %.3g over %zu sentences\n",
              largest, ids_.size());
}

TEST_F(EndToEnd, ToleranceCatchesModellingMistakes) {
  const zk_test::ReferenceModel reference(model_directory());
  const std::vector<double> expected = reference.embed(ids_[0]);
  zk_test::ReferenceModel::Variant tanh_gelu, loose_epsilon;
  tanh_gelu.tanh_gelu = true;
  loose_epsilon.layer_norm_eps = 1e-5;
  for (const auto& [name, variant] :
       {std::pair{"tanh GELU", tanh_gelu}, std::pair{"epsilon 1e-5", loose_epsilon}}) {
    const double difference = max_abs_difference(reference.embed(ids_[0], variant), expected);
    std::printf("%s moves the reference by %.3g\n", name, difference);
    EXPECT_GT(difference, 10 * kF32Bound) << name;
  }
}

TEST_F(EndToEnd, QuantizedWidthsStayCloseToF32) {
  ASSERT_TRUE(device_ready()) << device_problem_;
  const std::vector<float>& reference = f32_embeddings();
  const size_t dim = static_cast<size_t>(config_.hidden_size);
  std::printf("width  weight bytes  lowest cosine  mean cosine  seconds\n");
  for (const Width& width : kWidths) {
    const auto start = std::chrono::steady_clock::now();
    const zk_embed::ModelWeights weights(*device_, *file_, config_, width.bits);
    zk_embed::Encoder encoder(*device_, config_, weights);
    const std::vector<float> embeddings = encoder.encode(ids_);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double lowest = 1, sum = 0;
    for (size_t s = 0; s < ids_.size(); ++s) {
      double dot = 0, norm_a = 0, norm_b = 0;
      for (size_t k = s * dim; k < (s + 1) * dim; ++k) {
        dot += static_cast<double>(embeddings[k]) * reference[k];
        norm_a += static_cast<double>(embeddings[k]) * embeddings[k];
        norm_b += static_cast<double>(reference[k]) * reference[k];
      }
      const double cosine = dot / std::sqrt(norm_a * norm_b);
      EXPECT_GE(cosine, width.min_cosine) << "q" << width.bits << " sentence " << s;
      lowest = std::min(lowest, cosine);
      sum += cosine;
    }
    std::printf("q%d     %12lld  %13.5f  %11.5f  %7.1f\n", width.bits,
                static_cast<long long>(weights.linear_weight_bytes()), lowest,
                sum / static_cast<double>(ids_.size()), seconds);
  }
}

}  // namespace
