// The device library as the engine sees it: loaded at run time, its entry points looked up by
// their export names, one device opened, buffers owned by small handles, and every operator call
// timed and checked in one place.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "device_library.h"
#include "error.h"
#include "zk_ocu.h"

namespace zk_embed {

// Operators with C++ linkage are exported under decorated names that carry the record type.
std::string decorated_operator_name(const std::string& name, const std::string& record);

// The entry points the engine calls: the device's, and one per operator it uses.
struct EntryPoints : zk_tools::DeviceEntryPoints {
  decltype(&vorel292) copy = nullptr;
  decltype(&vorel220) embedding = nullptr;
  decltype(&vorel267) add_per_column = nullptr;
  decltype(&vorel159) add = nullptr;
  decltype(&vorel224) layer_norm = nullptr;
  decltype(&vorel140) dense_product = nullptr;
  decltype(&vorel187) block_product = nullptr;
  decltype(&vorel252) split_block_planes = nullptr;
  decltype(&vorel46) attention = nullptr;
  decltype(&vorel175) gelu = nullptr;
  decltype(&vorel217) column_mean = nullptr;
  decltype(&vorel251) rms_norm = nullptr;
};

// Per-operator call counts and host wall time around the calls.
class CallTimes {
 public:
  struct Entry {
    std::string entry_point;
    int64_t calls = 0;
    double seconds = 0;
  };
  void add(const std::string& label, const std::string& entry_point, double seconds);
  const std::vector<std::pair<std::string, Entry>>& entries() const { return entries_; }
  double total_seconds() const;

 private:
  std::vector<std::pair<std::string, Entry>> entries_;  // in order of first call
};

class Device;

// A device buffer, deleted with its handle.
class Buffer {
 public:
  Buffer() = default;
  Buffer(Device* device, int64_t bytes);
  Buffer(Buffer&& other) noexcept { *this = std::move(other); }
  Buffer& operator=(Buffer&& other) noexcept;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() { release(); }

  zk_ocu_buffer* get() const { return buffer_; }
  int64_t bytes() const { return bytes_; }
  void upload(const void* data, int64_t bytes, int64_t offset = 0);
  void download(void* data, int64_t bytes, int64_t offset = 0) const;

 private:
  void release();
  Device* device_ = nullptr;
  zk_ocu_buffer* buffer_ = nullptr;
  int64_t bytes_ = 0;
};

// A loaded library with one open device.
class Device {
 public:
  // Loads the library at `path`, or, when `path` is empty, the CUDA library next to the
  // program when it finds a GPU and the emulated one otherwise. Opens GPU 0.
  Device(const std::string& path, const std::string& program_directory);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  const EntryPoints& api() const { return api_; }
  zk_ocu_device* handle() const { return device_; }
  const std::string& library_path() const { return library_path_; }
  const std::string& gpu_name() const { return gpu_name_; }
  bool emulated() const { return emulated_; }
  CallTimes& times() { return times_; }

  // Runs one operator call, timed under `label`; a failure ends in an Error with the log.
  template <typename Args>
  void call(const char* label, const char* entry_point,
            zk_status_t (*function)(zk_ocu_device*, zk_ocu_operator*, Args*), Args args) {
    const auto start = std::chrono::steady_clock::now();
    const zk_status_t status = function(device_, nullptr, &args);
    times_.add(label, entry_point, seconds_since(start));
    if (status != ZK_STATUS_OK) fail(std::string(label) + " (" + entry_point + ")", status);
  }

  // The library's error log, one line per record.
  std::vector<std::string> error_log() const;
  [[noreturn]] void fail(const std::string& what, int status) const;

 private:
  static double seconds_since(std::chrono::steady_clock::time_point start);
  bool load(const std::string& path, std::string& problem);
  void unload();

  zk_tools::LibraryFile file_;
  EntryPoints api_;
  zk_ocu_device* device_ = nullptr;
  std::string library_path_;
  std::string gpu_name_;
  bool emulated_ = false;
  CallTimes times_;
};

}  // namespace zk_embed
