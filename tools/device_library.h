// The device library loaded at run time, as the engine loads it: the file next to the program,
// its symbols by export name, and the entry points every program that opens a device binds.
#pragma once

#include <string>

#include "zk_ocu.h"

#if defined(_WIN32)
// The including code uses std::min, std::max and numeric_limits<>::max().
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace zk_tools {

#if defined(_WIN32)
inline const char* const kCudaLibrary = "zk_ocu_impl_cuda_tavro.dll";
inline const char* const kEmulatedLibrary = "zk_ocu_impl_emu.dll";
#else
inline const char* const kCudaLibrary = "libzk_ocu_impl_cuda_tavro.so";
inline const char* const kEmulatedLibrary = "libzk_ocu_impl_emu.so";
#endif

// A loaded library file, closed with its handle.
class LibraryFile {
 public:
  LibraryFile() = default;
  LibraryFile(const LibraryFile&) = delete;
  LibraryFile& operator=(const LibraryFile&) = delete;
  ~LibraryFile() { close(); }

  // Opens `path`; on failure `problem` says why, as one line.
  bool open(const std::string& path, std::string& problem) {
    close();
#if defined(_WIN32)
    handle_ = LoadLibraryA(path.c_str());
    const std::string reason = handle_ == nullptr ? "error " + std::to_string(GetLastError()) : "";
#else
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    const char* error = handle_ == nullptr ? dlerror() : nullptr;
    const std::string reason = error != nullptr ? error : "";
#endif
    if (handle_ != nullptr) return true;
    problem = "cannot load the library " + path + (reason.empty() ? "" : ": " + reason);
    return false;
  }

  bool is_open() const { return handle_ != nullptr; }

  void* symbol(const char* name) const {
#if defined(_WIN32)
    return reinterpret_cast<void*>(GetProcAddress(handle_, name));
#else
    return dlsym(handle_, name);
#endif
  }

  void close() {
    if (handle_ == nullptr) return;
#if defined(_WIN32)
    FreeLibrary(handle_);
#else
    dlclose(handle_);
#endif
    handle_ = nullptr;
  }

 private:
#if defined(_WIN32)
  HMODULE handle_ = nullptr;
#else
  void* handle_ = nullptr;
#endif
};

// The plain-named entry points for listing GPUs, opening a device, moving bytes in and out of
// its buffers and reading the error log.
struct DeviceEntryPoints {
  decltype(&vorel110) list_gpus = nullptr;
  decltype(&vorel9) free_gpu_list = nullptr;
  decltype(&vorel209) open_device = nullptr;
  decltype(&vorel334) close_device = nullptr;
  decltype(&vorel30) create_buffer = nullptr;
  decltype(&vorel55) delete_buffer = nullptr;
  decltype(&vorel300) copy_to_device = nullptr;
  decltype(&vorel273) copy_from_device = nullptr;
  decltype(&zk_ocu_error_log_count) log_count = nullptr;
  decltype(&zk_ocu_error_log_text) log_text = nullptr;
  decltype(&zk_ocu_error_log_clear) log_clear = nullptr;
};

// Looks `name` up in `file` as `function`'s type; a missing name is added to `missing`, the
// names separated by commas.
template <typename Function>
void bind_entry_point(const LibraryFile& file, Function& function, const std::string& name,
                      const std::string& export_name, std::string& missing) {
  function = reinterpret_cast<Function>(file.symbol(export_name.c_str()));
  if (function == nullptr) missing += (missing.empty() ? "" : ", ") + name;
}

inline void bind_device_entry_points(const LibraryFile& file, DeviceEntryPoints& api,
                                     std::string& missing) {
  const auto bind = [&](auto& function, const char* name) {
    bind_entry_point(file, function, name, name, missing);
  };
  bind(api.list_gpus, "vorel110");
  bind(api.free_gpu_list, "vorel9");
  bind(api.open_device, "vorel209");
  bind(api.close_device, "vorel334");
  bind(api.create_buffer, "vorel30");
  bind(api.delete_buffer, "vorel55");
  bind(api.copy_to_device, "vorel300");
  bind(api.copy_from_device, "vorel273");
  bind(api.log_count, "zk_ocu_error_log_count");
  bind(api.log_text, "zk_ocu_error_log_text");
  bind(api.log_clear, "zk_ocu_error_log_clear");
}

}  // namespace zk_tools
