// What the benchmark programs share: the device they measure, failure reports, uploads,
// synchronisation and timing.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "zk_ocu.h"

namespace zk_bench {

inline zk_ocu_device* device = nullptr;

// Ends the program with the failed step and the library's error log.
[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "%s failed\n", what);
  for (int i = 0; i < zk_ocu_error_log_count(); ++i) {
    std::fprintf(stderr, "  %s\n", zk_ocu_error_log_text(i));
  }
  std::exit(1);
}

inline void check(zk_status_t status, const char* what) {
  if (status != ZK_STATUS_OK) fail(what);
}

inline zk_ocu_buffer* upload(const void* data, size_t bytes) {
  zk_ocu_buffer* buffer = vorel30(device, static_cast<int32_t>(bytes), 0);
  if (buffer == nullptr) fail("buffer creation");
  check(vorel300(device, buffer, data, 0, static_cast<int32_t>(bytes)), "upload");
  return buffer;
}

// Waits for everything queued: a synchronous download waits for the null stream, which
// waits for the device's other streams.
inline void synchronize(zk_ocu_buffer* any) {
  float value;
  check(vorel273(device, any, &value, 0, sizeof value), "download");
}

// Seconds per call of `run`, after `warmup` unmeasured calls.
template <typename F>
double seconds_per_call(zk_ocu_buffer* any, int warmup, int iterations, F&& run) {
  for (int i = 0; i < warmup; ++i) run();
  synchronize(any);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < iterations; ++i) run();
  synchronize(any);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return elapsed.count() / iterations;
}

// The same-run baseline: bandwidth (bytes read plus written, GB/s) of a device-to-device copy
// of `bytes`, printed and returned.
inline double copy_bandwidth(size_t bytes, int warmup, int iterations) {
  const std::vector<uint8_t> data(bytes, 1);
  zk_ocu_buffer* from = upload(data.data(), bytes);
  zk_ocu_buffer* to = upload(data.data(), bytes);
  zk_ocu_op_copy_args_t copy{to, from, static_cast<int32_t>(bytes), 0, 0};
  const double seconds = seconds_per_call(
      to, warmup, iterations, [&] { check(vorel292(device, nullptr, &copy), "vorel292"); });
  vorel55(device, from);
  vorel55(device, to);
  const double bandwidth = 2.0 * bytes / seconds / 1e9;
  std::printf("device-to-device copy of %zu MiB: %.1f GB/s (bytes read + written)\n\n", bytes >> 20,
              bandwidth);
  return bandwidth;
}

inline std::vector<float> random_floats(size_t count, std::mt19937& random) {
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> values(count);
  for (float& v : values) v = uniform(random);
  return values;
}

}  // namespace zk_bench
