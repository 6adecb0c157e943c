// Loads the library the way the engine does, lists the GPUs, opens one, prints its
// properties, round-trips a buffer and prints the error log. It takes the CUDA library
// when that finds a GPU, and the emulated one otherwise.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "device_library.h"
#include "zk_ocu.h"

namespace {

// Keeps the opened file together with the entry points bound from it; the entry points are used
// only while the file is open.
struct Library {
  zk_tools::LibraryFile file;
  zk_tools::DeviceEntryPoints api;
};

// Opens the library at `path` with every entry point this tool calls, or says on stderr why not.
bool load(Library& library, const std::string& path) {
  std::string problem;
  if (!library.file.open(path, problem)) {
    std::fprintf(stderr, "%s\n", problem.c_str());
    return false;
  }
  std::string missing;
  // bind_device_entry_points collects the names it could not find in `missing`. If any name is
  // missing, the file is closed and the library is skipped.
  zk_tools::bind_device_entry_points(library.file, library.api, missing);
  if (missing.empty()) return true;
  std::fprintf(stderr, "the library %s lacks the entry points %s\n", path.c_str(), missing.c_str());
  library.file.close();
  return false;
}

std::string directory_of(const char* program) {
  const std::string path(program);
  // Splits at either '/' or '\'; a program name without a separator gives ".".
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

void print_error_log(const zk_tools::DeviceEntryPoints& library) {
  std::printf("error log: %d entries\n", library.log_count());
  for (int i = 0; i < library.log_count(); ++i) std::printf("  %s\n", library.log_text(i));
}

// Lists the GPUs of `library`; true when it found at least one.
bool list_gpus(const zk_tools::DeviceEntryPoints& library) {
  char** names = nullptr;
  int32_t count = 0;
  // The status and count are printed even when listing fails, and the name list is handed back to
  // free_gpu_list in every case.
  const zk_status_t status = library.list_gpus(&names, &count);
  std::printf("listing: status %d, %d GPU(s)\n", static_cast<int>(status), count);
  for (int32_t i = 0; i < count; ++i) std::printf("  %s\n", names[i]);
  library.free_gpu_list(names, count);
  return status == ZK_STATUS_OK && count > 0;
}

int run(const zk_tools::DeviceEntryPoints& library) {
  zk_ocu_device* device = nullptr;
  // Only GPU 0 is opened. If that fails, the error log is printed and the tool exits with 1.
  const zk_status_t status = library.open_device(0, &device);
  std::printf("open gpu 0: status %d\n", static_cast<int>(status));
  if (status != ZK_STATUS_OK) {
    print_error_log(library);
    return 1;
  }
  const zk_ocu_device_properties& p = *device->properties;
  std::printf("  compute capability %d.%d, %d multiprocessors, %.1f GiB\n", p.major, p.minor,
              p.multiprocessor_count, static_cast<double>(p.total_global_memory) / (1 << 30));
  std::printf("  driver %d, runtime %d\n", p.driver_version, p.runtime_version);
  std::printf("  threads per block %d (%d x %d x %d), grid %d x %d x %d\n", p.max_threads_per_block,
              p.max_threads_dim[0], p.max_threads_dim[1], p.max_threads_dim[2], p.max_grid_size[0],
              p.max_grid_size[1], p.max_grid_size[2]);
  std::printf("  shared memory %d bytes per block, %d per multiprocessor\n",
              p.shared_memory_per_block, p.shared_memory_per_multiprocessor);

  std::vector<uint8_t> sent(4096), received(4096, 0);
  // The byte pattern i * 7 + 3 wraps modulo 256, so neighbouring bytes differ. Because `received`
  // starts at zero, a copy that writes nothing fails the comparison.
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 7 + 3);
  zk_ocu_buffer* buffer = library.create_buffer(device, static_cast<int32_t>(sent.size()), 0);
  // The && chain stops at the first failure, so a failed creation or upload skips the later
  // copies.
  bool round_trip =
      buffer != nullptr &&
      library.copy_to_device(device, buffer, sent.data(), 0, 4096) == ZK_STATUS_OK &&
      library.copy_from_device(device, buffer, received.data(), 0, 4096) == ZK_STATUS_OK &&
      received == sent;
  std::printf("buffer round trip of %zu bytes: %s\n", sent.size(), round_trip ? "ok" : "FAILED");
  library.delete_buffer(device, buffer);
  library.close_device(device);
  print_error_log(library);
  return round_trip ? 0 : 1;
}

}  // namespace

int main(int, char** argv) {
  const std::string directory = directory_of(argv[0]);
  // The CUDA library is tried first, then the emulated one. The first library that loads and lists
  // at least one GPU runs the test, and its result becomes the exit status. Any other library
  // prints its error log and the loop moves on.
  for (const char* name : {zk_tools::kCudaLibrary, zk_tools::kEmulatedLibrary}) {
    Library library;
    if (!load(library, directory + "/" + name)) continue;
    std::printf("library: %s\n", name);
    if (list_gpus(library.api)) return run(library.api);
    print_error_log(library.api);
  }
  // Reached only when neither library both loaded and listed a GPU.
  std::fprintf(stderr, "no usable library found next to %s\n", argv[0]);
  return 1;
}
