// Sentence embeddings with all-MiniLM-L6-v2, run through the device library the way the engine
// runs a model: the library is loaded at run time, one GPU (or the emulated device) is opened,
// the weights are uploaded once and every step of the forward pass is one operator call. The
// host reads the files, tokenizes and prints.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "embed/encoder.h"
#include "embed/library.h"
#include "embed/model_files.h"
#include "embed/npy_file.h"
#include "embed/tokenizer.h"
#include "embed/weights.h"

namespace {

using zk_embed::Error;

const char* const kUsage =
    "usage: zk_ocu_embed [--model DIR] [--weights f32|q1...q8] [--input FILE]\n"
    "                    [--output FILE.npy] [--library PATH] [SENTENCE...]\n"
    "Embeds the sentences (from the arguments, from FILE one per line, or a built-in set)\n"
    "and prints their cosine similarities and the time spent in each library operator.\n";

const std::vector<std::string> kBuiltInSentences = {
    "A man is playing a guitar.",
    "Someone is playing an instrument.",
    "The cat sleeps on the warm windowsill.",
    "A kitten is napping in the sun.",
    "Stock markets fell sharply today.",
    "Share prices dropped this afternoon.",
};

// Up to this many sentences the whole similarity matrix is printed, beyond it the top pairs.
constexpr size_t kMatrixLimit = 8;
// Caps how many pairs are listed once the matrix would be too wide, whatever the number of
// sentences.
constexpr size_t kTopPairs = 10;

struct Options {
  std::string model;
  // 0 means f32; 1 to 8 is the quantized width, as parse_weights returns it.
  int bits = 0;
  std::string input;
  std::string output;
  std::string library;
  std::vector<std::string> sentences;
};

// A separate type so that main can print the usage text and exit with 2, while every other Error
// exits with 1.
class UsageError : public Error {
 public:
  using Error::Error;
};

// Splits only at '/'. A program name without a slash gives ".", so the default model path becomes
// "./../model-cache/...".
std::string directory_of(const std::string& program) {
  const size_t slash = program.find_last_of('/');
  return slash == std::string::npos ? std::string(".") : program.substr(0, slash);
}

int parse_weights(const std::string& text) {
  if (text == "f32") return 0;
  // Accepts exactly "q" followed by a single digit from 1 to 8. "q0", "q9" and "q10" all fall
  // through to the error.
  if (text.size() == 2 && text[0] == 'q' && text[1] >= '1' && text[1] <= '8') return text[1] - '0';
  throw UsageError("--weights takes f32 or q1 to q8, not \"" + text + "\"");
}

Options parse(int argc, char** argv) {
  Options options;
  // The default model directory is resolved relative to the executable, not to the working
  // directory.
  options.model = directory_of(argv[0]) + "/../model-cache/all-MiniLM-L6-v2";
  bool sentences_only = false;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    // Arguments that do not start with '-' are sentences, and so are empty arguments and a lone
    // "-". After "--", every argument is a sentence, including "--help".
    if (sentences_only || argument.empty() || argument[0] != '-' || argument == "-") {
      options.sentences.push_back(argument);
      continue;
    }
    if (argument == "--") {
      sentences_only = true;
      continue;
    }
    if (argument == "--help" || argument == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    // Every option other than --help takes the next argument as its value, even when that argument
    // starts with '-'. For example, "--model --input" sets the model to "--input".
    if (i + 1 >= argc) throw UsageError(argument + " needs a value");
    const std::string value = argv[++i];
    if (argument == "--model") {
      options.model = value;
    } else if (argument == "--weights") {
      options.bits = parse_weights(value);
    } else if (argument == "--input") {
      options.input = value;
    } else if (argument == "--output") {
      options.output = value;
    } else if (argument == "--library") {
      options.library = value;
    } else {
      throw UsageError("unknown option " + argument);
    }
  }
  // The check runs after the loop, so the order of --input and the sentences does not matter.
  if (!options.input.empty() && !options.sentences.empty()) {
    throw UsageError("give the sentences either as arguments or with --input, not both");
  }
  return options;
}

// Every line becomes a sentence, empty ones included, so the row count of the output matches the
// line count of the file.
std::vector<std::string> read_sentences(const std::string& path) {
  std::ifstream file(path);
  if (!file) throw Error("cannot read the input file " + path);
  std::vector<std::string> sentences;
  std::string line;
  while (std::getline(file, line)) {
    // Strips the '\r' of CRLF files so that it does not reach the tokenizer.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    sentences.push_back(line);
  }
  // getline ends by setting failbit at end of file, which is expected; only bad() marks a real
  // read error.
  if (file.bad()) throw Error("cannot read the input file " + path);
  return sentences;
}

// Accumulates in double over the `dim` floats of rows a and b. If either row has zero norm, the
// result is 0 rather than NaN.
double cosine(const std::vector<float>& embeddings, size_t dim, size_t a, size_t b) {
  double dot = 0, norm_a = 0, norm_b = 0;
  for (size_t k = 0; k < dim; ++k) {
    const double x = embeddings[a * dim + k], y = embeddings[b * dim + k];
    dot += x * y;
    norm_a += x * x;
    norm_b += y * y;
  }
  return norm_a > 0 && norm_b > 0 ? dot / std::sqrt(norm_a * norm_b) : 0.0;
}

std::string shortened(const std::string& text, size_t limit) {
  // The result keeps limit - 3 bytes and adds "..."; for example, a 100-byte sentence shortened to
  // 60 becomes 57 bytes plus the dots. The limit must be at least 3.
  return text.size() <= limit ? text : text.substr(0, limit - 3) + "...";
}

void print_similarities(const std::vector<std::string>& sentences,
                        const std::vector<float>& embeddings, size_t dim) {
  const size_t n = sentences.size();
  // Up to 8 sentences, the full n x n matrix is printed with 1-based numbers, including the
  // diagonal of self-similarities.
  if (n <= kMatrixLimit) {
    std::printf("\ncosine similarity of the embeddings:\n      ");
    for (size_t j = 0; j < n; ++j) std::printf("%7zu", j + 1);
    std::printf("\n");
    for (size_t i = 0; i < n; ++i) {
      std::printf("  %3zu ", i + 1);
      for (size_t j = 0; j < n; ++j) std::printf("%7.3f", cosine(embeddings, dim, i, j));
      std::printf("   %s\n", shortened(sentences[i], 60).c_str());
    }
    return;
  }
  struct Pair {
    double similarity;
    size_t a, b;
  };
  std::vector<Pair> pairs;
  // Every unordered pair with i < j is scored, which makes n(n-1)/2 pairs; 9 sentences give 36
  // pairs, of which 10 are shown.
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = i + 1; j < n; ++j) pairs.push_back({cosine(embeddings, dim, i, j), i, j});
  }
  const size_t shown = std::min(kTopPairs, pairs.size());
  // Only the first `shown` pairs are sorted, in descending similarity. The order among equal
  // similarities is unspecified.
  std::partial_sort(pairs.begin(), pairs.begin() + shown, pairs.end(),
                    [](const Pair& x, const Pair& y) { return x.similarity > y.similarity; });
  std::printf("\nthe %zu most similar of %zu sentence pairs (cosine similarity):\n", shown,
              pairs.size());
  for (size_t k = 0; k < shown; ++k) {
    const Pair& pair = pairs[k];
    std::printf("  %6.3f  %zu: %s\n          %zu: %s\n", pair.similarity, pair.a + 1,
                shortened(sentences[pair.a], 70).c_str(), pair.b + 1,
                shortened(sentences[pair.b], 70).c_str());
  }
}

// The table shows, for each label, the call count, the total time and the time per call. The
// heading explains what the wall time measures on each kind of device.
void print_times(const zk_embed::Device& device, zk_embed::CallTimes& times) {
  std::printf("\nlibrary calls: host wall time around each call%s\n",
              device.emulated()
                  ? " (emulated device: the kernels run inside the call, so this is the CPU "
                    "time of their emulation)"
                  : "; operators only queue their work, which the final download waits for");
  std::printf("  %-38s %-11s %7s %12s %12s\n", "operation", "entry point", "calls", "total ms",
              "per call ms");
  for (const auto& [label, entry] : times.entries()) {
    std::printf("  %-38s %-11s %7lld %12.2f %12.4f\n", label.c_str(), entry.entry_point.c_str(),
                static_cast<long long>(entry.calls), entry.seconds * 1e3,
                entry.seconds * 1e3 / static_cast<double>(entry.calls));
  }
  std::printf("  %-38s %-11s %7s %12.2f\n", "total", "", "", times.total_seconds() * 1e3);
}

class ProgressBar {
 public:
  // The bar is drawn only for more than 4 sentences and only when stderr is a terminal. That also
  // guarantees total_ is nonzero for the division in update.
  explicit ProgressBar(size_t total) : total_(total), shown_(total > 4 && isatty(2) != 0) {}
  void update(size_t done) const {
    if (!shown_) return;
    constexpr size_t kWidth = 40;
    // For example, 3 of 10 done fills 3 * 40 / 10 = 12 of the 40 cells.
    const size_t filled = done * kWidth / total_;
    std::fprintf(stderr, "\r[%s%s] %zu/%zu", std::string(filled, '#').c_str(),
                 std::string(kWidth - filled, '.').c_str(), done, total_);
    // The newline comes only at completion, so the later output on stdout starts on a fresh line.
    if (done == total_) std::fprintf(stderr, "\n");
    std::fflush(stderr);
  }

 private:
  size_t total_;
  bool shown_;
};

int run(const Options& options, const std::string& program_directory) {
  // Sentences come from the input file if one is given, otherwise from the arguments, otherwise
  // from the built-in set.
  std::vector<std::string> sentences = options.sentences;
  if (!options.input.empty()) sentences = read_sentences(options.input);
  if (options.input.empty() && options.sentences.empty()) sentences = kBuiltInSentences;

  const zk_embed::ModelPaths paths = zk_embed::model_paths(options.model);
  const zk_embed::ModelConfig config = zk_embed::read_config(paths.config);
  const zk_embed::Tokenizer tokenizer(zk_embed::read_vocabulary(paths.vocabulary));
  const zk_embed::Safetensors file(paths.weights);
  std::vector<std::vector<int32_t>> ids;
  size_t token_count = 0;
  // Encoding is capped by max_positions so that every token position has a row in the position
  // embeddings.
  const size_t max_tokens = std::min<size_t>(zk_embed::kMaxTokens, config.max_positions);
  // All sentences are tokenized before the device is opened, so file and vocabulary problems
  // surface without loading the library.
  for (const std::string& sentence : sentences) {
    ids.push_back(tokenizer.encode(sentence, max_tokens));
    token_count += ids.back().size();
  }

  zk_embed::Device device(options.library, program_directory);
  std::printf("library: %s\n", device.library_path().c_str());
  std::printf("device:  %s%s\n", device.gpu_name().c_str(),
              device.emulated() ? " (emulated on the host CPU: no GPU in use)" : "");
  const auto load_start = std::chrono::steady_clock::now();
  // The timed load includes reading the tensors, any host quantization, the uploads and the
  // preprocessing calls.
  const zk_embed::ModelWeights weights(device, file, config, options.bits);
  const double load_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - load_start).count();
  std::printf("model:   %s: %d layers, hidden %d, %d heads\n", options.model.c_str(),
              config.num_layers, config.hidden_size, config.num_heads);
  std::printf("weights: %s, linear layers %.1f MiB, loaded in %.2f s\n",
              options.bits == 0 ? "f32" : ("q" + std::to_string(options.bits)).c_str(),
              static_cast<double>(weights.linear_weight_bytes()) / (1 << 20), load_seconds);
  std::printf("input:   %zu sentences, %zu tokens\n", sentences.size(), token_count);

  zk_embed::Encoder encoder(device, config, weights);
  const ProgressBar progress(sentences.size());
  // The call times are reset here so that the operator calls made while loading do not appear in
  // the per-operator table.
  device.times() = zk_embed::CallTimes();
  const auto start = std::chrono::steady_clock::now();
  // Returns one row of `dim` floats per sentence, back to back; the callback reports the number of
  // sentences done so far.
  const std::vector<float> embeddings =
      encoder.encode(ids, [&](size_t done) { progress.update(done); });
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  const size_t dim = static_cast<size_t>(config.hidden_size);
  // With no sentences, the similarity output is skipped, but the timing table and the summary are
  // still printed.
  if (!sentences.empty()) print_similarities(sentences, embeddings, dim);
  print_times(device, device.times());
  std::printf("\nembedded %zu sentence%s in %.2f s%s\n", sentences.size(),
              sentences.size() == 1 ? "" : "s", seconds,
              device.emulated() ? " on the emulated device" : "");
  if (!options.output.empty()) {
    // Writes a float32 array of sentences.size() rows and dim columns.
    zk_embed::write_npy(options.output, embeddings, sentences.size(), dim);
    std::printf("embeddings written to %s (float32 [%zu, %zu])\n", options.output.c_str(),
                sentences.size(), dim);
  }
  return 0;
}

}  // namespace

// Exits with 0 on success, 2 on a usage error (printing the usage text), and 1 on any other
// exception.
int main(int argc, char** argv) {
  try {
    const Options options = parse(argc, argv);
    return run(options, directory_of(argv[0]));
  } catch (const UsageError& error) {
    std::fprintf(stderr, "zk_ocu_embed: %s\n%s", error.what(), kUsage);
    return 2;
  } catch (const std::exception& error) {
    // stdout is flushed first so that the buffered report appears before the error message on
    // stderr.
    std::fflush(stdout);
    std::fprintf(stderr, "zk_ocu_embed: %s\n", error.what());
    return 1;
  }
}
