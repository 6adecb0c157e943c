// Speed of the row layer normalization (vorel224) and the root-mean-square normalization
// (vorel251) on 4096 x 4096 floats, as effective bandwidth (input, output, weight and bias
// bytes over the time per call) next to a device-to-device copy (vorel292) measured in the
// same run; and of top-k selection (vorel117) on 1 M values next to a direct call of the CUB
// sort it is built on, also measured in the same run.
//
// Against the emulated back end (--smoke) it runs small shapes once, without CUB, to check
// that the program works.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "bench_support.h"
#include "zk_ocu.h"

#if ZK_BENCH_CUB
#include "cub_sort_baseline.h"
#endif

using namespace zk_bench;

namespace {}  // namespace

int main(int argc, char** argv) {
  const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
  check(vorel209(0, &device), "opening device 0");
  std::mt19937 random(2025);
  const int warmup = smoke ? 0 : 3;
  const int iterations = smoke ? 1 : 50;
  const int32_t rows = smoke ? 8 : 4096;
  const int32_t dim = smoke ? 1000 : 4096;
  const int32_t topk_count = smoke ? 5000 : (1 << 20);
  const size_t matrix_bytes = static_cast<size_t>(rows) * dim * sizeof(float);

  std::vector<uint8_t> copy_data(matrix_bytes, 1);
  zk_ocu_buffer* copy_from = upload(copy_data.data(), matrix_bytes);
  zk_ocu_buffer* copy_to = upload(copy_data.data(), matrix_bytes);
  zk_ocu_op_copy_args_t copy{copy_to, copy_from, static_cast<int32_t>(matrix_bytes), 0, 0};
  const double copy_seconds = seconds_per_call(
      copy_to, warmup, iterations, [&] { check(vorel292(device, nullptr, &copy), "vorel292"); });
  const double copy_bandwidth = 2.0 * matrix_bytes / copy_seconds / 1e9;
  std::printf("device-to-device copy of %zu KiB: %.1f GB/s (bytes read + written)\n\n",
              matrix_bytes >> 10, copy_bandwidth);

  const std::vector<float> x = random_floats(static_cast<size_t>(rows) * dim, random);
  const std::vector<float> weight = random_floats(dim, random);
  zk_ocu_buffer* input = upload(x.data(), matrix_bytes);
  zk_ocu_buffer* output = upload(x.data(), matrix_bytes);
  zk_ocu_buffer* weights = upload(weight.data(), dim * sizeof(float));
  zk_ocu_buffer* bias = upload(weight.data(), dim * sizeof(float));
  zk_ocu_op_layer_norm_args_t layer_norm{output, input, weights, bias, 1e-5f, rows,
                                         dim,    0,     0,       0,    0};
  zk_ocu_op_norm_args_t rms_norm{output, input, weights, 1e-6f, rows, dim, 0, 0, 0};
  struct Row {
    const char* name;
    double seconds;
    double bytes;
  };
  const Row norms[] = {
      {"vorel224 layer norm",
       seconds_per_call(output, warmup, iterations,
                        [&] { check(vorel224(device, nullptr, &layer_norm), "vorel224"); }),
       2.0 * matrix_bytes + 2.0 * dim * sizeof(float)},
      {"vorel251 rms norm",
       seconds_per_call(output, warmup, iterations,
                        [&] { check(vorel251(device, nullptr, &rms_norm), "vorel251"); }),
       2.0 * matrix_bytes + 1.0 * dim * sizeof(float)},
  };
  std::printf("%d x %d rows: effective bandwidth of input + output + weight (+ bias)\n", rows, dim);
  std::printf("%-22s %10s %8s %8s\n", "operator", "us/call", "GB/s", "of copy");
  for (const Row& row : norms) {
    const double bandwidth = row.bytes / row.seconds / 1e9;
    std::printf("%-22s %10.1f %8.1f %7.0f%%\n", row.name, row.seconds * 1e6, bandwidth,
                100.0 * bandwidth / copy_bandwidth);
  }

  const std::vector<float> values = random_floats(topk_count, random);
  zk_ocu_buffer* topk_input = upload(values.data(), values.size() * sizeof(float));
  zk_ocu_buffer* topk_values = upload(values.data(), values.size() * sizeof(float));
  zk_ocu_buffer* topk_indices = upload(values.data(), values.size() * sizeof(float));
  for (int32_t k : {1, 64, topk_count}) {
    zk_ocu_op_topk_args_t topk{topk_input, topk_values, topk_indices, topk_count, k, 0, 0, 0};
    const double seconds = seconds_per_call(topk_values, warmup, iterations, [&] {
      check(vorel117(device, nullptr, &topk), "vorel117");
    });
    std::printf("\nvorel117 top-%d of %d values: %.1f us/call", k, topk_count, seconds * 1e6);
#if ZK_BENCH_CUB
    const float* keys = reinterpret_cast<const float*>(static_cast<uintptr_t>(topk_input->address));
    const double cub_seconds = cub_sort_seconds_per_call(keys, topk_count, warmup, iterations);
    if (cub_seconds < 0.0) fail("the direct CUB sort");
    std::printf(", direct CUB sort %.1f us/call (%.2fx)", cub_seconds * 1e6, seconds / cub_seconds);
#endif
  }
  std::printf("\n");

  for (zk_ocu_buffer* buffer :
       {copy_from, copy_to, input, output, weights, bias, topk_input, topk_values, topk_indices}) {
    vorel55(device, buffer);
  }
  vorel334(device);
  return 0;
}
