// Speed of the transpose (vorel115) and of the token embedding gather (vorel220) as
// effective memory bandwidth (bytes read and written over the time per call), next to a
// device-to-device copy (vorel292) measured in the same run.
//
// Transpose: a 4096 x 4096 matrix of 4-byte and of 2-byte elements. Embedding: 4096 rows of
// 4096 floats gathered from a 4096-row table, each plus its position row.
//
// Against the emulated back end (--smoke) it runs tiny shapes once, to check that the
// program works.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench_support.h"
#include "zk_ocu.h"

using namespace zk_bench;

namespace {

void report(const char* what, double bytes, double seconds, double copy_bandwidth) {
  const double bandwidth = bytes / seconds / 1e9;
  std::printf("%-34s %10.1f %8.1f %7.0f%%\n", what, seconds * 1e6, bandwidth,
              100.0 * bandwidth / copy_bandwidth);
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
  check(vorel209(0, &device), "opening device 0");
  const int warmup = smoke ? 0 : 3;
  const int iterations = smoke ? 1 : 50;
  const int32_t side = smoke ? 64 : 4096;
  const size_t matrix_bytes = static_cast<size_t>(side) * side * 4;

  std::vector<uint8_t> data(matrix_bytes, 1);
  zk_ocu_buffer* from = upload(data.data(), matrix_bytes);
  zk_ocu_buffer* to = upload(data.data(), matrix_bytes);
  zk_ocu_op_copy_args_t copy{to, from, static_cast<int32_t>(matrix_bytes), 0, 0};
  const double copy_seconds = seconds_per_call(
      to, warmup, iterations, [&] { check(vorel292(device, nullptr, &copy), "vorel292"); });
  const double copy_bandwidth = 2.0 * matrix_bytes / copy_seconds / 1e9;
  std::printf("device-to-device copy of %zu MiB: %.1f GB/s (bytes read + written)\n\n",
              matrix_bytes >> 20, copy_bandwidth);
  std::printf("%-34s %10s %8s %8s\n", "operation", "us/call", "GB/s", "of copy");

  for (int32_t element_bytes : {4, 2}) {
    zk_ocu_op_transpose_args_t transpose{to, from, 1, side, side, element_bytes, 0, 0};
    const double seconds = seconds_per_call(
        to, warmup, iterations, [&] { check(vorel115(device, nullptr, &transpose), "vorel115"); });
    char what[64];
    std::snprintf(what, sizeof what, "transpose %d x %d, %d-byte", side, side, element_bytes);
    report(what, 2.0 * side * side * element_bytes, seconds, copy_bandwidth);
  }

  // The table and the position table are the two matrices; ids spread over the table.
  std::vector<int32_t> ids(static_cast<size_t>(side));
  for (int32_t i = 0; i < side; ++i) ids[i] = (i * 7919) % side;
  zk_ocu_buffer* id_buffer = upload(ids.data(), ids.size() * sizeof(int32_t));
  zk_ocu_buffer* output = upload(data.data(), matrix_bytes);
  zk_ocu_op_embedding_args_t embedding{output, id_buffer, from, to, 0.5f, 0, 1, side, side};
  const double seconds = seconds_per_call(output, warmup, iterations, [&] {
    check(vorel220(device, nullptr, &embedding), "vorel220");
  });
  char what[64];
  std::snprintf(what, sizeof what, "embedding %d rows of %d floats", side, side);
  report(what, 3.0 * matrix_bytes + ids.size() * sizeof(int32_t), seconds, copy_bandwidth);

  for (zk_ocu_buffer* buffer : {from, to, id_buffer, output}) vorel55(device, buffer);
  vorel334(device);
  return 0;
}
