// What the engine says when its input is wrong: model folders, malformed files, libraries that
// cannot be loaded or open no device, and operator failures with the library's error log.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "embed/encoder.h"
#include "embed/error.h"
#include "embed/library.h"
#include "embed/model_files.h"
#include "embed/weights.h"
#include "zk_emu.h"

namespace {

// The Error `call` throws, or a failure.
template <typename Call>
std::string error_of(Call&& call) {
  // Only a zk_embed::Error is caught and its message returned; any other exception leaves the
  // test. When the call returns normally, a non-fatal failure is recorded and the empty string
  // returned, so the comparison that follows fails too and the test goes on.
  try {
    call();
  } catch (const zk_embed::Error& error) {
    return error.what();
  }
  ADD_FAILURE() << "no error";
  return "";
}

class TemporaryFolder {
 public:
  TemporaryFolder() {
    // mkdtemp replaces the six X's in place and creates the directory, so the pattern must be a
    // writable array rather than a string literal.
    char pattern[] = "/tmp/zk_embed_test_XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TemporaryFolder() {
    // Only the files made through write are removed before the folder, because rmdir removes only
    // an empty directory; the results of both calls are ignored.
    for (const std::string& file : files_) std::remove(file.c_str());
    rmdir(path_.c_str());
  }
  std::string write(const std::string& name, const std::string& contents) {
    const std::string file = path_ + "/" + name;
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete when its path is returned. Writing an existing name truncates and replaces it, as
    // ModelFolderAndConfig does with config.json.
    std::ofstream(file, std::ios::binary) << contents;
    files_.push_back(file);
    return file;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::vector<std::string> files_;
};

// The values are written as raw 4-byte floats whatever dtype says, so the F16 tensor h of two
// elements holds one float's four bytes.
struct TensorSpec {
  std::string dtype;
  std::vector<int64_t> shape;
  std::vector<float> values;
};

// An 8-byte little-endian header length, the JSON header, the data.
std::string safetensors(const std::map<std::string, TensorSpec>& tensors) {
  // Opening the header with the metadata entry lets every tensor entry be appended with a leading
  // comma.
  std::string header = "{\"__metadata__\": {\"format\": \"pt\"}";
  std::string data;
  // std::map visits names in sorted order, which fixes the order of the tensors in the data;
  // data_offsets count bytes from the start of the data, not of the file.
  for (const auto& [name, tensor] : tensors) {
    std::string shape;
    for (int64_t extent : tensor.shape)
      shape += (shape.empty() ? "" : ",") + std::to_string(extent);
    const size_t begin = data.size();
    data.append(reinterpret_cast<const char*>(tensor.values.data()), tensor.values.size() * 4);
    header += ", \"" + name + "\": {\"dtype\": \"" + tensor.dtype + "\", \"shape\": [" + shape +
              "], \"data_offsets\": [" + std::to_string(begin) + ", " +
              std::to_string(data.size()) + "]}";
  }
  header += "}";
  std::string file(8, '\0');
  // The header length goes out least significant byte first: a 300-byte header gives 2C 01
  // followed by six zero bytes.
  for (int i = 0; i < 8; ++i) file[i] = static_cast<char>((header.size() >> (8 * i)) & 0xFF);
  return file + header + data;
}

TEST(EngineFiles, SafetensorsTensorsAndTheirProblems) {
  TemporaryFolder folder;
  const std::string path =
      folder.write("model.safetensors",
                   safetensors({{"a", {"F32", {2, 2}, {1, 2, 3, 4}}}, {"h", {"F16", {2}, {0}}}}));
  const zk_embed::Safetensors file(path);
  EXPECT_EQ(file.tensor("a", {2, 2}), (std::vector<float>{1, 2, 3, 4}));
  EXPECT_EQ(error_of([&] { file.tensor("b", {2, 2}); }), path + " has no tensor b");
  EXPECT_EQ(error_of([&] { file.tensor("a", {4}); }),
            path + ": tensor a has shape [2, 2], expected [4]");
  EXPECT_EQ(error_of([&] { file.tensor("h", {2}); }), path + ": tensor h is F16, expected F32");

  const std::string whole = safetensors({{"a", {"F32", {2, 2}, {1, 2, 3, 4}}}});
  struct Case {
    const char* name;
    std::string contents;
    std::string message;
  };
  // "abc" is shorter than the 8-byte length prefix; 0xff claims 255 header bytes where two follow;
  // "{x" is two bytes of broken JSON; cutting four bytes drops the last float of a, so its offsets
  // [0, 16] pass the 12 bytes of data left.
  const Case cases[] = {
      {"short", "abc", " is too short to be a safetensors file"},
      {"header past the end", std::string("\xff\x00\x00\x00\x00\x00\x00\x00{}", 10),
       ": the header length 255 runs past the end of the file"},
      {"header not JSON", std::string("\x02\x00\x00\x00\x00\x00\x00\x00{x", 10),
       ": the header is not valid JSON"},
      {"data cut off", whole.substr(0, whole.size() - 4),
       ": the data of tensor a lies outside the file"},
  };
  for (const Case& c : cases) {
    const std::string broken = folder.write(std::string(c.name) + ".safetensors", c.contents);
    // The braces make a temporary that is destroyed at once; only whether its constructor throws
    // matters.
    const std::string message = error_of([&] { zk_embed::Safetensors{broken}; });
    // rfind(..., 0) == 0 tests that the message starts with the path and the expected text, so the
    // engine may append detail after it.
    EXPECT_EQ(message.rfind(broken + c.message, 0), 0u) << c.name << ": " << message;
  }
  EXPECT_EQ(error_of([&] { zk_embed::Safetensors{folder.path() + "/none"}; }),
            "cannot read " + folder.path() + "/none");
}

TEST(EngineFiles, ModelFolderAndConfig) {
  EXPECT_EQ(error_of([] { zk_embed::model_paths("/nonexistent/model"); }),
            "the model folder /nonexistent/model does not exist (run scripts/fetch_model.sh, or "
            "give --model DIR)");
  TemporaryFolder folder;
  // With config.json and model.safetensors present, the message names vocab.txt as the missing
  // file.
  folder.write("config.json", "{\"hidden_size\": 32}");
  folder.write("model.safetensors", "");
  EXPECT_EQ(error_of([&] { zk_embed::model_paths(folder.path()); }),
            "the model folder " + folder.path() + " has no vocab.txt");
  const std::string config = folder.path() + "/config.json";
  // The config holds only hidden_size, and the message names vocab_size.
  EXPECT_EQ(error_of([&] { zk_embed::read_config(config); }),
            config + ": \"vocab_size\" is missing or not a positive integer");
  // The truncated JSON overwrites the file; only the message's start is compared, since the
  // parser's detail may follow it.
  folder.write("config.json", "{\"hidden_size\": ");
  EXPECT_EQ(
      error_of([&] { zk_embed::read_config(config); }).rfind(config + " is not valid JSON", 0), 0u);
}

// A model small enough to build by hand: one layer, hidden 32, two heads.
struct TinyModel {
  // Every tensor of a one-layer encoder is written with the shapes the config implies, linear
  // weights as [out, in], and the config is read back from the written file so both agree.
  explicit TinyModel(TemporaryFolder& folder) {
    folder.write("config.json",
                 "{\"vocab_size\": 10, \"hidden_size\": 32, \"num_hidden_layers\": 1, "
                 "\"num_attention_heads\": 2, \"intermediate_size\": 64, "
                 "\"max_position_embeddings\": 8, \"type_vocab_size\": 2, "
                 "\"layer_norm_eps\": 1e-12, \"hidden_act\": \"gelu\"}");
    std::map<std::string, TensorSpec> tensors;
    auto add = [&](const std::string& name, std::vector<int64_t> shape) {
      int64_t count = 1;
      for (int64_t extent : shape) count *= extent;
      std::vector<float> values(static_cast<size_t>(count));
      // The values cycle through -0.25, -0.125, 0, ..., 0.5 with period seven; for example i = 9
      // gives 2 / 8 - 0.25 = 0.
      for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 7) / 8 - 0.25f;
      tensors[name] = {"F32", shape, values};
    };
    add("embeddings.word_embeddings.weight", {10, 32});
    add("embeddings.position_embeddings.weight", {8, 32});
    add("embeddings.token_type_embeddings.weight", {2, 32});
    add("embeddings.LayerNorm.weight", {32});
    add("embeddings.LayerNorm.bias", {32});
    const std::string p = "encoder.layer.0.";
    for (const char* name : {"attention.self.query", "attention.self.key", "attention.self.value",
                             "attention.output.dense"}) {
      add(p + name + ".weight", {32, 32});
      add(p + name + ".bias", {32});
    }
    add(p + "intermediate.dense.weight", {64, 32});
    add(p + "intermediate.dense.bias", {64});
    add(p + "output.dense.weight", {32, 64});
    add(p + "output.dense.bias", {32});
    for (const char* name : {"attention.output.LayerNorm", "output.LayerNorm"}) {
      add(p + name + ".weight", {32});
      add(p + name + ".bias", {32});
    }
    weights = folder.write("model.safetensors", safetensors(tensors));
    config = zk_embed::read_config(folder.path() + "/config.json");
  }
  std::string weights;
  zk_embed::ModelConfig config;
};

// The emulated library's controls, reached the way the engine reaches the library.
class EmulatorControls {
 public:
  // dlopen of a path already loaded in the process returns the same loaded object, so settings
  // made here reach the library that Device opens by the same path.
  EmulatorControls() : handle_(dlopen(ZK_OCU_EMU_LIBRARY, RTLD_NOW | RTLD_LOCAL)) {}
  ~EmulatorControls() {
    if (handle_ != nullptr) {
      // Resetting the emulator keeps a changed device count or a pending fault from reaching later
      // tests; the dlsym results are used unchecked.
      reinterpret_cast<decltype(&zk_emu_reset)>(dlsym(handle_, "zk_emu_reset"))();
      dlclose(handle_);
    }
  }
  bool available() const { return handle_ != nullptr; }
  // The current configuration is read first so that only the device count changes.
  void set_device_count(int32_t count) const {
    zk_emu_device_config config{};
    reinterpret_cast<decltype(&zk_emu_get_device_config)>(
        dlsym(handle_, "zk_emu_get_device_config"))(&config);
    config.device_count = count;
    reinterpret_cast<decltype(&zk_emu_set_device_config)>(
        dlsym(handle_, "zk_emu_set_device_config"))(&config);
  }
  // skip counts the matching calls passed over before the fault: the tests use 0 to fail the next
  // kernel launch and 1 the one after it.
  void inject_fault(const char* call, int32_t skip) const {
    reinterpret_cast<decltype(&zk_emu_inject_fault)>(dlsym(handle_, "zk_emu_inject_fault"))(
        call, skip, 1, 1);
  }

 private:
  void* handle_;
};

TEST(EngineLibrary, LibrariesThatCannotServe) {
  // An unloadable path is reported as the first attempt, indented under the heading line.
  const std::string missing = error_of([] { zk_embed::Device("/nonexistent/libzk.so", ""); });
  EXPECT_EQ(missing.rfind(
                "no usable device library:\n  cannot load the library /nonexistent/libzk.so", 0),
            0u)
      << missing;
  if (!ZK_OCU_TEST_EMULATED) GTEST_SKIP() << "needs the emulator's controls";
  const EmulatorControls emulator;
  ASSERT_TRUE(emulator.available());
  // With no devices the message carries the listing's status and the emulator's log record.
  emulator.set_device_count(0);
  // The listing's own log record follows the message.
  EXPECT_EQ(
      error_of([] { zk_embed::Device(ZK_OCU_EMU_LIBRARY, ""); }),
      std::string("no usable device library:\n  the library ") + ZK_OCU_EMU_LIBRARY +
          " lists no GPU (status 0)\n    7727e45 00000334: Failed to communicate with device.");
  // One device again, so the listing succeeds and the injected launch failure is what stops
  // opening.
  emulator.set_device_count(1);
  // Opening runs a test kernel; its launch fails.
  emulator.inject_fault("cudaLaunchKernel", 0);
  const std::string refused = error_of([] { zk_embed::Device(ZK_OCU_EMU_LIBRARY, ""); });
  EXPECT_EQ(
      refused.rfind(std::string("the library ") + ZK_OCU_EMU_LIBRARY + " failed to open gpu:0", 0),
      0u)
      << refused;
}

TEST(EngineLibrary, FailedOperatorReportsTheErrorLog) {
  if (!ZK_OCU_TEST_EMULATED) GTEST_SKIP() << "needs the emulator's fault injection";
  TemporaryFolder folder;
  const TinyModel model(folder);
  const EmulatorControls emulator;
  zk_embed::Device device(ZK_OCU_EMU_LIBRARY, "");
  const zk_embed::Safetensors file(model.weights);
  const zk_embed::ModelWeights weights(device, file, model.config, 0);
  zk_embed::Encoder encoder(device, model.config, weights);
  // One sentence of three token ids, all below the tiny model's vocab_size of 10.
  const std::vector<float> embedding = encoder.encode({{2, 5, 3}});
  double norm = 0;
  for (float value : embedding) norm += static_cast<double>(value) * value;
  // The squared norm of the output is compared with 1, so the embedding is expected at unit
  // length.
  EXPECT_NEAR(norm, 1.0, 1e-5);
  // The token-type add is the second kernel of a sentence.
  emulator.inject_fault("cudaLaunchKernel", 1);
  EXPECT_EQ(error_of([&] {
              encoder.encode({{2, 5, 3}});
            }),
            "token-type add (vorel267) failed with status 7; the library's error log:\n"
            "  7727e45 0000033C: Failed to execute gpu kernel.");
  // After the failed call the same encoder still reports the id outside the vocabulary by name; 11
  // is past vocab_size 10.
  EXPECT_EQ(error_of([&] {
              encoder.encode({{2, 11, 3}});
            }),
            "token id 11 is outside the vocabulary");
}

TEST(EngineLibrary, WrongTensorShapeNamesTheTensor) {
  if (!ZK_OCU_TEST_EMULATED) GTEST_SKIP() << "runs on the emulated library";
  TemporaryFolder folder;
  TinyModel model(folder);
  // The config now disagrees with the file's 64-row intermediate weight, and ModelWeights must
  // name that tensor with both shapes.
  model.config.intermediate_size = 48;
  zk_embed::Device device(ZK_OCU_EMU_LIBRARY, "");
  const zk_embed::Safetensors file(model.weights);
  EXPECT_EQ(error_of([&] { zk_embed::ModelWeights(device, file, model.config, 0); }),
            model.weights +
                ": tensor encoder.layer.0.intermediate.dense.weight has shape [64, 32], expected "
                "[48, 32]");
}

}  // namespace
