// Speed of the compressed key/value ring: the 8-bit cache update (vorel321) for 1 and 512
// tokens, and the cached attention (vorel320) decoding one query over 32 K cached positions
// with 32 query heads, 8 cache heads and head_dim 128. Each is reported as bandwidth over the
// ring bytes it touches (codes, steps and minimums; for the update also the float rows read)
// next to a device-to-device copy (vorel292) measured in the same run.
//
// Against the emulated back end (--smoke) it runs tiny shapes once, to check that the
// program works.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "bench_support.h"
#include "zk_ocu.h"

using namespace zk_bench;

namespace {

// One 8-bit ring of `heads` x `capacity` rows of `head_dim` codes, filled by updates.
struct Ring {
  zk_ocu_buffer* codes;
  zk_ocu_buffer* steps;
  zk_ocu_buffer* minimums;
  size_t bytes;

  Ring(int32_t heads, int32_t capacity, int32_t head_dim) {
    const size_t rows = static_cast<size_t>(heads) * capacity;
    const std::vector<uint8_t> zeros(rows * head_dim, 0);
    codes = upload(zeros.data(), rows * head_dim);
    steps = upload(zeros.data(), rows * 4);
    minimums = upload(zeros.data(), rows * 4);
    bytes = rows * (head_dim + 8);
  }
  ~Ring() {
    vorel55(device, codes);
    vorel55(device, steps);
    vorel55(device, minimums);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
  check(vorel209(0, &device), "opening device 0");
  std::mt19937 random(2024);
  const int warmup = smoke ? 0 : 3;
  const int iterations = smoke ? 1 : 50;

  const double copy_bandwidth =
      zk_bench::copy_bandwidth(smoke ? (1u << 20) : (256u << 20), warmup, iterations);

  const int32_t heads = smoke ? 4 : 32;
  const int32_t kv_heads = smoke ? 2 : 8;
  const int32_t head_dim = smoke ? 16 : 128;
  const int32_t capacity = smoke ? 64 : 32768;
  Ring keys(kv_heads, capacity, head_dim);
  Ring values(kv_heads, capacity, head_dim);

  std::printf("8-bit cache update, %d heads of %d: bandwidth over rows read + ring bytes written\n",
              kv_heads, head_dim);
  std::printf("%8s %10s %8s %8s\n", "tokens", "us/call", "GB/s", "of copy");
  for (int32_t tokens : {1, smoke ? 32 : 512}) {
    const std::vector<float> rows =
        random_floats(static_cast<size_t>(tokens) * kv_heads * head_dim, random);
    zk_ocu_buffer* input = upload(rows.data(), rows.size() * 4);
    zk_ocu_op_update_kv_args_t update{
        keys.codes, keys.steps, keys.minimums, input, kv_heads, tokens, head_dim, 0, capacity};
    const double seconds = seconds_per_call(keys.codes, warmup, iterations, [&] {
      check(vorel321(device, nullptr, &update), "vorel321");
    });
    const double bytes = static_cast<double>(tokens) * kv_heads * (5.0 * head_dim + 8.0);
    std::printf("%8d %10.2f %8.1f %7.0f%%\n", tokens, seconds * 1e6, bytes / seconds / 1e9,
                100.0 * bytes / seconds / 1e9 / copy_bandwidth);
    vorel55(device, input);
  }

  // Fill both rings completely, then decode the query after the last position.
  const int32_t fill = smoke ? 32 : 512;
  const std::vector<float> rows =
      random_floats(static_cast<size_t>(fill) * kv_heads * head_dim, random);
  zk_ocu_buffer* input = upload(rows.data(), rows.size() * 4);
  for (int32_t position = 0; position < capacity; position += fill) {
    for (Ring* ring : {&keys, &values}) {
      zk_ocu_op_update_kv_args_t update{ring->codes, ring->steps, ring->minimums, input,   kv_heads,
                                        fill,        head_dim,    position,       capacity};
      check(vorel321(device, nullptr, &update), "vorel321");
    }
  }
  const std::vector<float> q = random_floats(static_cast<size_t>(heads) * head_dim, random);
  zk_ocu_buffer* query = upload(q.data(), q.size() * 4);
  zk_ocu_buffer* output = upload(q.data(), q.size() * 4);
  zk_ocu_op_attention_attend_args_t attend{
      output,       query, keys.codes, keys.minimums, keys.steps, values.codes, values.minimums,
      values.steps, 1,     capacity,   capacity - 1,  heads,      kv_heads,     head_dim};
  const double seconds = seconds_per_call(
      output, warmup, iterations, [&] { check(vorel320(device, nullptr, &attend), "vorel320"); });
  const double bytes = static_cast<double>(keys.bytes + values.bytes);
  std::printf(
      "\n8-bit cached attention, 1 query over %d positions, %d heads, %d cache heads of "
      "%d: %.1f us/call, %.1f GB/s over the ring bytes (%.0f%% of copy)\n",
      capacity, heads, kv_heads, head_dim, seconds * 1e6, bytes / seconds / 1e9,
      100.0 * bytes / seconds / 1e9 / copy_bandwidth);

  vorel55(device, input);
  vorel55(device, query);
  vorel55(device, output);
  vorel334(device);
  return 0;
}
