// Speed of split-sequence attention (vorel46).
//
// Decoding: one query row over 4 K to 64 K keys (batch 1, 32 heads on 8 kv heads, head_dim
// 128), as effective bandwidth over the key and value bytes next to a device-to-device copy
// (vorel292) of the same bytes measured in the same run. Prefill: 512 query rows over 512
// keys, as GFLOP/s of the two products.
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

zk_ocu_buffer* random_buffer(size_t count, std::mt19937& random) {
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  std::vector<float> data(count);
  for (float& v : data) v = value(random);
  const int32_t bytes = static_cast<int32_t>(count * sizeof(float));
  zk_ocu_buffer* buffer = vorel30(device, bytes, 0);
  if (buffer == nullptr) fail("buffer creation");
  check(vorel300(device, buffer, data.data(), 0, bytes), "upload");
  return buffer;
}

struct Attention {
  zk_ocu_op_sdpa_args_t args{};

  Attention(int32_t query_length, int32_t key_length, int32_t num_heads, int32_t num_kv_heads,
            int32_t head_dim, std::mt19937& random) {
    const size_t queries = static_cast<size_t>(query_length) * num_heads * head_dim;
    const size_t keys = static_cast<size_t>(key_length) * num_kv_heads * head_dim;
    args = {random_buffer(queries, random),
            random_buffer(queries, random),
            random_buffer(keys, random),
            random_buffer(keys, random),
            1,
            query_length,
            key_length,
            num_heads,
            num_kv_heads,
            head_dim};
  }
  ~Attention() {
    for (zk_ocu_buffer* buffer : {args.output, args.query, args.key, args.value}) {
      vorel55(device, buffer);
    }
  }
  void run() { check(vorel46(device, nullptr, &args), "vorel46"); }
  double key_value_bytes() const {
    return 2.0 * args.key_length * args.num_kv_heads * args.head_dim * sizeof(float);
  }
};

void decode(int32_t key_length, int warmup, int iterations, std::mt19937& random) {
  Attention attention(1, key_length, 32, 8, 128, random);
  const double seconds =
      seconds_per_call(attention.args.output, warmup, iterations, [&] { attention.run(); });
  // The copy moves the key bytes out and back in: as many bytes as attention reads.
  const int32_t copy_bytes = static_cast<int32_t>(attention.key_value_bytes() / 2);
  zk_ocu_buffer* copy_target = vorel30(device, copy_bytes, 0);
  if (copy_target == nullptr) fail("buffer creation");
  zk_ocu_op_copy_args_t copy{copy_target, attention.args.key, copy_bytes, 0, 0};
  const double copy_seconds = seconds_per_call(copy_target, warmup, iterations, [&] {
    check(vorel292(device, nullptr, &copy), "vorel292");
  });
  vorel55(device, copy_target);
  std::printf("decode  %6d keys  %9.1f us  %7.1f GB/s  (copy %7.1f GB/s)\n", key_length,
              seconds * 1e6, attention.key_value_bytes() / seconds / 1e9,
              2.0 * copy_bytes / copy_seconds / 1e9);
}

void prefill(int32_t length, int32_t num_heads, int32_t num_kv_heads, int32_t head_dim, int warmup,
             int iterations, std::mt19937& random) {
  Attention attention(length, length, num_heads, num_kv_heads, head_dim, random);
  const double seconds =
      seconds_per_call(attention.args.output, warmup, iterations, [&] { attention.run(); });
  const double flops = 4.0 * length * length * num_heads * static_cast<double>(head_dim);
  std::printf("prefill %4d x %4d  %9.1f us  %7.1f GFLOP/s\n", length, length, seconds * 1e6,
              flops / seconds / 1e9);
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
  check(vorel209(0, &device), "device open");
  std::mt19937 random(46);
  if (smoke) {
    Attention attention(3, 70, 4, 2, 16, random);
    attention.run();
    synchronize(attention.args.output);
    prefill(8, 2, 1, 32, 0, 1, random);
  } else {
    for (int32_t keys = 4096; keys <= 65536; keys *= 2) decode(keys, 3, 20, random);
    prefill(512, 32, 8, 128, 2, 10, random);
  }
  vorel334(device);
  std::printf("ok\n");
  return 0;
}
