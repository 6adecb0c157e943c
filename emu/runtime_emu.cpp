// Host implementation of the runtime calls in cuda_emu.h, plus the emulator controls.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "emu/cuda_emu.h"
#include "emu/zk_emu.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// Marks bytes as unaddressable, so AddressSanitizer reports any later read or write of them;
// allocate applies it to the padding past each requested size.
#define ZK_EMU_ASAN_POISON(address, size) __asan_poison_memory_region(address, size)
#define ZK_EMU_ASAN_UNPOISON(address, size) __asan_unpoison_memory_region(address, size)
#else
// Without AddressSanitizer both macros expand to an empty expression, so the call sites compile
// unchanged and their arguments are never evaluated.
#define ZK_EMU_ASAN_POISON(address, size) static_cast<void>(0)
#define ZK_EMU_ASAN_UNPOISON(address, size) static_cast<void>(0)
#endif

namespace zk_emu {
namespace {

// Every device block starts on a 256-byte boundary and has its size rounded up to a multiple of
// 256, as std::aligned_alloc requires of its size argument.
constexpr size_t kAllocationAlignment = 256;
// What fresh device memory holds: the runtime does not clear it. All-ones bytes make every
// float in it a NaN, so that a kernel or copy that reads what nobody wrote shows in its results.
constexpr int kFreshMemoryPoison = 0xFF;
// The default device memory budget is 16 GiB; allocate refuses any request larger than this total
// minus the bytes already handed out.
constexpr uint64_t kDefaultGlobalMemory = 16ull << 30;

// The configuration a fresh process and zk_emu_reset start from: one device, 32-lane warps, grid
// limits equal to LaunchLimits' defaults and 48 KiB of shared memory per block.
zk_emu_device_config default_config() {
  zk_emu_device_config config{};
  config.device_count = 1;
  config.warp_size = 32;
  config.max_grid_size[0] = 2147483647;
  config.max_grid_size[1] = 65535;
  config.max_grid_size[2] = 65535;
  config.multiprocessor_count = 40;
  config.shared_memory_per_block = 48 * 1024;
  config.total_global_memory = kDefaultGlobalMemory;
  return config;
}

// An injected failure: the next `skip` counted calls succeed, then `count` calls fail with
// `error`, and then the entry is erased.
struct Fault {
  int32_t skip;
  int32_t count;
  cudaError_t error;
};

// Work queued on a non-null stream, not yet run.
struct StreamQueue {
  int32_t ordinal = 0;  // creation order since the last reset, from 1; the null stream is 0
  // Closures that drain pops from the front and runs one at a time, so each stream keeps its own
  // order.
  std::deque<std::function<void()>> pending;
};

// The log keeps the first 65536 launches since the last reset; later launches still run but are
// not recorded.
constexpr size_t kLaunchLogCapacity = 1 << 16;

// Everything the runtime keeps across calls. Kernels run on worker threads, but the
// runtime calls themselves come from the engine's threads, so one mutex suffices.
struct State {
  // Guards every field below. drain releases it before running each queued item, so other threads
  // can make runtime calls while that work runs.
  std::mutex mutex;
  zk_emu_device_config config = default_config();
  std::map<std::string, Fault> faults;
  std::map<std::string, int64_t> call_counts;
  // An ordered map, so device_range can find the one allocation that could contain an address with
  // a single upper_bound.
  std::map<uintptr_t, size_t> allocations;  // device address -> size asked for
  std::map<cudaStream_t, StreamQueue> streams;
  // The streams of the queued operations, in call order.
  std::deque<cudaStream_t> pending_order;
  // Ordinals are handed out as ++created_streams, so the first stream created after a reset gets
  // 1.
  int32_t created_streams = 0;
  // Counts drain calls; the count is mixed into each drain's choices, so successive drains under
  // the same non-zero seed interleave differently.
  uint64_t drains = 0;
  std::vector<zk_emu_launch_record> launch_log;
  // Sums the requested sizes, not the rounded ones, so the budget check counts only what callers
  // asked for.
  uint64_t allocated_bytes = 0;
};

// A function-local static is built on first use with thread-safe initialisation.
State& state() {
  static State instance;
  return instance;
}

// Per host thread: a failure shows only on the thread that recorded it. For queued work, that is
// whichever thread drains it.
thread_local cudaError_t last_error = cudaSuccess;
thread_local int current_device = 0;

// Counts the call and reports the injected failure due for it, if any.
cudaError_t take_fault(const char* call) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Each call is counted, including ones with no fault configured and ones that then fail, so
  // zk_emu_call_count sees every attempt.
  ++s.call_counts[call];
  auto it = s.faults.find(call);
  if (it == s.faults.end()) return cudaSuccess;
  Fault& fault = it->second;
  // Example: skip 2 and count 1 let calls one and two succeed, fail call three, and erase the
  // entry.
  if (fault.skip > 0) {
    --fault.skip;
    return cudaSuccess;
  }
  cudaError_t error = fault.error;
  if (--fault.count <= 0) s.faults.erase(it);
  return error;
}

// Keeps the last failure. A success never overwrites it; only cudaGetLastError clears it.
cudaError_t record(cudaError_t error) {
  if (error != cudaSuccess) last_error = error;
  return error;
}

// Device count check shared by every call that needs a working driver and GPU.
cudaError_t device_status() {
  const int32_t count = state().config.device_count;
  // A negative configured count stands for a missing driver and zero for a machine without a GPU;
  // both fail every call that checks here.
  if (count < 0) return cudaErrorInsufficientDriver;
  if (count == 0) return cudaErrorNoDevice;
  return cudaSuccess;
}

bool known_stream(cudaStream_t stream) {
  // The null stream always exists; any other handle is known only while it is in the map, from
  // cudaStreamCreate until cudaStreamDestroy.
  if (stream == nullptr) return true;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.streams.count(stream) != 0;
}

// ---------------------------------------------------------------------------------------------
// Streams. Work on a created (blocking) stream is queued; it runs when something waits for it:
// an operation on the legacy null stream (which waits for every blocking stream), a
// synchronisation, a release, a copy into pageable host memory. Queued work of different streams
// runs in call order under seed 0 and in a seed-chosen interleaving otherwise, each stream
// keeping its own order.

// One drain at a time: the queued work of a stream runs in order even with several host threads.
std::recursive_mutex& drain_mutex() {
  // Recursive, so a drain reached again on the same thread while queued work is running does not
  // deadlock.
  static std::recursive_mutex mutex;
  return mutex;
}

// Runs queued work: of `only` when it is not null, else of every stream.
void drain(cudaStream_t only) {
  // Held for the whole drain, including while the work runs, so drains from two host threads are
  // serialised rather than interleaved.
  std::lock_guard<std::recursive_mutex> drain_lock(drain_mutex());
  State& s = state();
  const uint64_t seed = schedule_seed();
  uint64_t choice;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // Mixes the drain count into the seed, so each drain starts its own pseudo-random sequence.
    choice = seed ^ (++s.drains * 0x9e3779b97f4a7c15ull);
  }
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      cudaStream_t next = nullptr;
      // A single-stream drain runs only that stream's items and stops when they run out, even if
      // other streams hold work queued earlier.
      if (only != nullptr) {
        auto it = s.streams.find(only);
        if (it == s.streams.end() || it->second.pending.empty()) return;
        next = only;
      } else if (s.pending_order.empty()) {
        return;
      } else if (seed == 0) {
        // With seed 0 the oldest queued item of any stream runs next, which is exactly call order.
        next = s.pending_order.front();
      } else {
        // One step of a 64-bit linear congruential generator; the high bits pick the entry. A
        // stream with more pending items is proportionally more likely to be chosen.
        choice = choice * 6364136223846793005ull + 1442695040888963407ull;
        next = s.pending_order[(choice >> 33) % s.pending_order.size()];
      }
      // Removes one entry for the chosen stream, matching the item about to be popped. The entry
      // always exists because in_stream_order pushes both together.
      s.pending_order.erase(std::find(s.pending_order.begin(), s.pending_order.end(), next));
      StreamQueue& queue = s.streams[next];
      work = std::move(queue.pending.front());
      queue.pending.pop_front();
    }
    // The work runs with the state mutex released, so calls it makes, such as record, and calls
    // from other threads do not block on it.
    work();
  }
}

// Runs `work` in the stream's order: at once on the null stream, after everything queued
// before it on any stream; queued on another stream.
void in_stream_order(cudaStream_t stream, std::function<void()> work) {
  // Legacy null-stream behaviour: everything queued on any stream runs first, then the work runs
  // synchronously on the caller.
  if (stream == nullptr) {
    drain(nullptr);
    work();
    return;
  }
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Both containers are updated under one lock, keeping pending_order's entries in step with each
  // stream's pending queue.
  s.streams[stream].pending.push_back(std::move(work));
  s.pending_order.push_back(stream);
}

int32_t stream_ordinal(cudaStream_t stream) {
  // Returns -1 for an unknown handle; launch turns that into cudaErrorInvalidResourceHandle.
  if (stream == nullptr) return 0;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.streams.find(stream);
  return it == s.streams.end() ? -1 : it->second.ordinal;
}

// True when [pointer, pointer + count) lies inside one device allocation.
bool device_range(const void* pointer, size_t count) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  const uintptr_t address = reinterpret_cast<uintptr_t>(pointer);
  // The first allocation that starts after the address; the one before it is the only candidate
  // that could contain it.
  auto it = s.allocations.upper_bound(address);
  if (it == s.allocations.begin()) return false;
  --it;
  // Comparing offsets avoids computing address + count, which could wrap. Example: a 256-byte
  // block at 0x1000 accepts 0x10ff with count 1 (offset 255, with 1 byte left) but rejects 0x10ff
  // with count 2.
  return address - it->first <= it->second && count <= it->second - (address - it->first);
}

bool is_device_pointer(const void* pointer) { return device_range(pointer, 0); }

cudaError_t check_copy(void* destination, const void* source, size_t count, cudaMemcpyKind kind) {
  // A zero-byte copy succeeds before any other check, even with null pointers or an invalid kind.
  if (count == 0) return cudaSuccess;
  if (destination == nullptr || source == nullptr) return cudaErrorInvalidValue;
  // With an explicit kind, the side of each pointer comes from the kind alone; only
  // cudaMemcpyDefault looks the pointer up among the allocations.
  const bool destination_on_device = kind == cudaMemcpyHostToDevice ||
                                     kind == cudaMemcpyDeviceToDevice ||
                                     (kind == cudaMemcpyDefault && is_device_pointer(destination));
  const bool source_on_device = kind == cudaMemcpyDeviceToHost ||
                                kind == cudaMemcpyDeviceToDevice ||
                                (kind == cudaMemcpyDefault && is_device_pointer(source));
  if (kind < cudaMemcpyHostToHost || kind > cudaMemcpyDefault) {
    return cudaErrorInvalidMemcpyDirection;
  }
  // Each device-side range must lie wholly inside one allocation; host-side pointers are not
  // checked.
  if (destination_on_device && !device_range(destination, count)) return cudaErrorInvalidValue;
  if (source_on_device && !device_range(source, count)) return cudaErrorInvalidValue;
  return cudaSuccess;
}

size_t aligned_size(size_t size) {
  // Rounds up to a multiple of 256: 1 becomes 256, 256 stays 256, and 257 becomes 512.
  return (size + kAllocationAlignment - 1) / kAllocationAlignment * kAllocationAlignment;
}

cudaError_t allocate(const char* call, void** pointer, size_t size) {
  // A null output pointer fails before take_fault, so the call is not counted.
  if (pointer == nullptr) return record(cudaErrorInvalidValue);
  if (cudaError_t error = take_fault(call)) return record(error);
  if (cudaError_t error = device_status()) return record(error);
  *pointer = nullptr;
  // A zero-byte request succeeds with a null pointer and uses no budget. *pointer was nulled
  // above, so every later failure also leaves it null.
  if (size == 0) return cudaSuccess;
  State& s = state();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (size > s.config.total_global_memory - s.allocated_bytes) {
      return record(cudaErrorMemoryAllocation);
    }
  }
  const size_t rounded = aligned_size(size);
  // The rounded size is passed because aligned_alloc needs a multiple of the alignment.
  void* memory = std::aligned_alloc(kAllocationAlignment, rounded);
  if (memory == nullptr) return record(cudaErrorMemoryAllocation);
  // Only the requested bytes get the poison pattern; the padding is left as it is and is guarded
  // by the AddressSanitizer poisoning instead.
  std::memset(memory, kFreshMemoryPoison, size);
  // The rounding is the allocator's alignment, not the caller's memory: AddressSanitizer reports
  // an access to any byte past `size`.
  ZK_EMU_ASAN_POISON(static_cast<unsigned char*>(memory) + size, rounded - size);
  std::lock_guard<std::mutex> lock(s.mutex);
  // Stores the requested size, so device_range treats the padding as outside the allocation.
  s.allocations[reinterpret_cast<uintptr_t>(memory)] = size;
  s.allocated_bytes += size;
  *pointer = memory;
  return cudaSuccess;
}

// An injected failure of a release stands for an error the runtime reports from earlier
// work: the memory is still released, so tests of that path leak nothing.
cudaError_t release(const char* call, void* pointer, cudaStream_t stream) {
  // The fault is taken before the pointer check, so the call is counted. A null pointer then
  // returns the injected error, or success when there is none.
  const cudaError_t injected = take_fault(call);
  if (pointer == nullptr) return record(injected);
  State& s = state();
  size_t size;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.allocations.find(reinterpret_cast<uintptr_t>(pointer));
    // An unknown or already released address fails and frees nothing; this error takes precedence
    // over any injected one.
    if (it == s.allocations.end()) return record(cudaErrorInvalidValue);
    size = it->second;
    s.allocated_bytes -= size;
    s.allocations.erase(it);
  }
  // The address is gone at once; the memory only after the work queued before the release.
  in_stream_order(stream, [pointer, size] {
    // Makes the padding addressable again before the block goes back to the allocator. The same
    // size is used, so exactly the poisoned bytes are restored.
    ZK_EMU_ASAN_UNPOISON(static_cast<unsigned char*>(pointer) + size, aligned_size(size) - size);
    std::free(pointer);
  });
  return record(injected);
}

// Rows of a copy: height rows of width bytes, each pitch bytes after the previous one.
struct Rows {
  size_t width, height, destination_pitch, source_pitch;
};

// A copy in stream order. Pageable host memory behaves as the runtime makes it: a source is
// taken at the call, a destination is written before the call returns.
void copy_in_stream_order(void* destination, const void* source, const Rows& rows, bool from_host,
                          bool to_host, cudaStream_t stream) {
  auto* to = static_cast<unsigned char*>(destination);
  const auto* from = static_cast<const unsigned char*>(source);
  // A host destination or the null stream copies at once. On a created stream, only that stream is
  // drained first, so the host sees the data when the call returns.
  if (to_host || stream == nullptr) {
    drain(stream);  // the null stream waits for every stream
    for (size_t row = 0; row < rows.height; ++row) {
      // memmove, so overlapping source and destination ranges copy correctly.
      std::memmove(to + row * rows.destination_pitch, from + row * rows.source_pitch, rows.width);
    }
    return;
  }
  if (from_host) {
    // Snapshots the host rows packed, without pitch, so the caller may reuse its buffer as soon as
    // the call returns.
    std::vector<unsigned char> staged(rows.width * rows.height);
    for (size_t row = 0; row < rows.height; ++row) {
      std::memcpy(staged.data() + row * rows.width, from + row * rows.source_pitch, rows.width);
    }
    in_stream_order(stream, [to, rows, staged = std::move(staged)] {
      for (size_t row = 0; row < rows.height; ++row) {
        std::memcpy(to + row * rows.destination_pitch, staged.data() + row * rows.width,
                    rows.width);
      }
    });
    return;
  }
  // Device-to-device copies keep only the pointers, so they read whatever the source holds when
  // the work finally runs.
  in_stream_order(stream, [to, from, rows] {
    for (size_t row = 0; row < rows.height; ++row) {
      std::memmove(to + row * rows.destination_pitch, from + row * rows.source_pitch, rows.width);
    }
  });
}

bool host_side(const void* pointer, bool device_by_kind, cudaMemcpyKind kind) {
  // Example: cudaMemcpyHostToHost sets neither device flag, so both sides count as host and the
  // copy runs at once.
  if (kind == cudaMemcpyDefault) return !is_device_pointer(pointer);
  return !device_by_kind;
}

cudaError_t copy(const char* call, void* destination, const void* source, size_t count,
                 cudaMemcpyKind kind, cudaStream_t stream) {
  if (cudaError_t error = take_fault(call)) return record(error);
  if (!known_stream(stream)) return record(cudaErrorInvalidResourceHandle);
  if (cudaError_t error = check_copy(destination, source, count, kind)) return record(error);
  // Checked after validation, so a zero-byte copy on a bad stream still fails, but a valid one
  // queues nothing.
  if (count == 0) return cudaSuccess;
  const bool from_host =
      host_side(source, kind == cudaMemcpyDeviceToHost || kind == cudaMemcpyDeviceToDevice, kind);
  const bool to_host = host_side(
      destination, kind == cudaMemcpyHostToDevice || kind == cudaMemcpyDeviceToDevice, kind);
  // A one-dimensional copy is a single row whose pitches equal its width.
  copy_in_stream_order(destination, source, Rows{count, 1, count, count}, from_host, to_host,
                       stream);
  return cudaSuccess;
}

cudaError_t fill(const char* call, void* destination, size_t pitch, int value, size_t width,
                 size_t height, cudaStream_t stream) {
  if (cudaError_t error = take_fault(call)) return record(error);
  if (!known_stream(stream)) return record(cudaErrorInvalidResourceHandle);
  // Zero-sized fills succeed before the range check, so even a null destination is accepted.
  if (width == 0 || height == 0) return cudaSuccess;
  if (width > pitch) return record(cudaErrorInvalidValue);
  // The span reaches the end of the last row. Example: pitch 512, width 100 and height 3 give 512
  // * 2 + 100 = 1124 bytes, all of which must lie in one device allocation.
  if (!device_range(destination, pitch * (height - 1) + width)) {
    return record(cudaErrorInvalidValue);
  }
  auto* to = static_cast<unsigned char*>(destination);
  in_stream_order(stream, [to, pitch, value, width, height] {
    // memset uses only the low byte of value.
    for (size_t row = 0; row < height; ++row) std::memset(to + row * pitch, value, width);
  });
  return cudaSuccess;
}

}  // namespace

// Returns nothing: every failure reaches the caller only through record, to be read with
// cudaGetLastError.
void launch(const char* kernel_name, dim3 grid, dim3 block, size_t dynamic_shared_bytes,
            cudaStream_t stream, const std::function<void()>& thread_body) {
  if (cudaError_t error = take_fault("cudaLaunchKernel")) {
    record(error);
    return;
  }
  if (cudaError_t error = device_status()) {
    record(error);
    return;
  }
  const int32_t ordinal = stream_ordinal(stream);
  if (ordinal < 0) {
    record(cudaErrorInvalidResourceHandle);
    return;
  }
  LaunchLimits limits;
  {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (int i = 0; i < 3; ++i) {
      // Negative configured limits are clamped to 0, which makes every launch fail the geometry
      // check.
      limits.max_grid[i] = static_cast<uint32_t>(std::max(s.config.max_grid_size[i], 0));
    }
    limits.shared_bytes_per_block =
        static_cast<size_t>(std::max(s.config.shared_memory_per_block, 0));
  }
  if (!valid_launch_geometry(grid, block, dynamic_shared_bytes, limits)) {
    record(cudaErrorInvalidConfiguration);
    return;
  }
  {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Logged when the launch is issued, so a launch that later fails while running still appears.
    // The dynamic shared size is narrowed to 32 bits.
    if (s.launch_log.size() < kLaunchLogCapacity) {
      s.launch_log.push_back(zk_emu_launch_record{kernel_name,
                                                  ordinal,
                                                  {grid.x, grid.y, grid.z},
                                                  {block.x, block.y, block.z},
                                                  static_cast<uint32_t>(dynamic_shared_bytes)});
    }
  }
  // A failure while running is the launch's on the null stream, as the launch check expects;
  // queued work reports it to whoever waits for it, as an asynchronous error.
  in_stream_order(stream, [=, body = thread_body] {
    record(launch_kernel(kernel_name, grid, block, dynamic_shared_bytes, body, limits));
  });
}

cudaError_t begin_library_call(const char* call, std::initializer_list<DeviceRange> ranges) {
  if (cudaError_t error = take_fault(call)) {
    // An injected cudaErrorInvalidValue is returned without becoming the thread's last error; any
    // other injected failure is recorded.
    return error == cudaErrorInvalidValue ? error : record(error);
  }
  if (cudaError_t error = device_status()) return record(error);
  for (const DeviceRange& range : ranges) {
    // Empty ranges are skipped. Any non-empty range that is not wholly inside one allocation fails
    // as cudaErrorIllegalAddress.
    if (range.bytes != 0 && !device_range(range.pointer, range.bytes)) {
      return record(cudaErrorIllegalAddress);
    }
  }
  return cudaSuccess;
}

void* host_malloc(size_t size) {
  // Any injected fault makes the allocation return null; the fault's error code is ignored.
  if (take_fault("malloc") != cudaSuccess) return nullptr;
  return std::malloc(size);
}

void* host_calloc(size_t count, size_t size) {
  if (take_fault("calloc") != cudaSuccess) return nullptr;
  return std::calloc(count, size);
}

void host_free(void* pointer) {
  // Freeing null is not counted, so the "free" count equals the non-null frees.
  if (pointer == nullptr) return;
  State& s = state();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.call_counts["free"];
  }
  std::free(pointer);
}

}  // namespace zk_emu

using namespace zk_emu;

cudaError_t cudaGetDeviceCount(int* count) {
  if (count == nullptr) return record(cudaErrorInvalidValue);
  *count = 0;
  if (cudaError_t error = take_fault("cudaGetDeviceCount")) return record(error);
  if (cudaError_t error = device_status()) return record(error);
  *count = state().config.device_count;
  return cudaSuccess;
}

cudaError_t cudaGetDeviceProperties(cudaDeviceProp* properties, int device) {
  if (properties == nullptr) return record(cudaErrorInvalidValue);
  if (cudaError_t error = take_fault("cudaGetDeviceProperties")) return record(error);
  if (cudaError_t error = device_status()) return record(error);
  const zk_emu_device_config config = state().config;
  // Checked against the configured count, so only ordinals 0 to device_count - 1 are accepted.
  if (device < 0 || device >= config.device_count) return record(cudaErrorInvalidDevice);
  *properties = cudaDeviceProp{};
  std::snprintf(properties->name, sizeof properties->name, "Emulated GPU %d", device);
  properties->totalGlobalMem = config.total_global_memory;
  properties->sharedMemPerBlock = static_cast<size_t>(config.shared_memory_per_block);
  properties->warpSize = config.warp_size;
  properties->maxThreadsPerBlock = 1024;
  properties->maxThreadsDim[0] = 1024;
  properties->maxThreadsDim[1] = 1024;
  properties->maxThreadsDim[2] = 64;
  std::copy(config.max_grid_size, config.max_grid_size + 3, properties->maxGridSize);
  // Every emulated device reports compute capability 7.5, whatever the configuration holds.
  properties->major = 7;
  properties->minor = 5;
  properties->multiProcessorCount = config.multiprocessor_count;
  properties->maxThreadsPerMultiProcessor = 1024;
  properties->sharedMemPerMultiprocessor = 64 * 1024;
  return cudaSuccess;
}

cudaError_t cudaSetDevice(int device) {
  if (cudaError_t error = take_fault("cudaSetDevice")) return record(error);
  if (cudaError_t error = device_status()) return record(error);
  if (device < 0 || device >= state().config.device_count) return record(cudaErrorInvalidDevice);
  // current_device is thread_local, so each host thread keeps its own selection, starting at 0.
  current_device = device;
  return cudaSuccess;
}

cudaError_t cudaGetDevice(int* device) {
  if (device == nullptr) return record(cudaErrorInvalidValue);
  if (cudaError_t error = take_fault("cudaGetDevice")) return record(error);
  if (cudaError_t error = device_status()) return record(error);
  *device = current_device;
  return cudaSuccess;
}

cudaError_t cudaDriverGetVersion(int* version) {
  if (version == nullptr) return record(cudaErrorInvalidValue);
  if (cudaError_t error = take_fault("cudaDriverGetVersion")) return record(error);
  *version = state().config.device_count < 0 ? 0 : 13000;
  return cudaSuccess;
}

cudaError_t cudaRuntimeGetVersion(int* version) {
  if (version == nullptr) return record(cudaErrorInvalidValue);
  if (cudaError_t error = take_fault("cudaRuntimeGetVersion")) return record(error);
  *version = 13000;
  return cudaSuccess;
}

cudaError_t cudaDeviceSynchronize() {
  // Runs all queued work first. Failures of that work are recorded as this thread's last error,
  // but the value returned here is only the injected fault, if any.
  drain(nullptr);
  return record(take_fault("cudaDeviceSynchronize"));
}

cudaError_t cudaGetLastError() {
  // Reads and clears; cudaPeekAtLastError below reads without clearing.
  const cudaError_t error = last_error;
  last_error = cudaSuccess;
  return error;
}

cudaError_t cudaPeekAtLastError() { return last_error; }

namespace {
struct ErrorText {
  cudaError_t error;
  const char* name;
  const char* text;
};
// Searched linearly; codes missing from the table fall back to the defaults in the two functions
// below.
constexpr ErrorText kErrorTexts[] = {
    {cudaSuccess, "cudaSuccess", "no error"},
    {cudaErrorInvalidValue, "cudaErrorInvalidValue", "invalid argument"},
    {cudaErrorMemoryAllocation, "cudaErrorMemoryAllocation", "out of memory"},
    {cudaErrorInitializationError, "cudaErrorInitializationError", "initialization error"},
    {cudaErrorInvalidConfiguration, "cudaErrorInvalidConfiguration",
     "invalid configuration argument"},
    {cudaErrorInvalidPitchValue, "cudaErrorInvalidPitchValue", "invalid pitch argument"},
    {cudaErrorInvalidDevicePointer, "cudaErrorInvalidDevicePointer", "invalid device pointer"},
    {cudaErrorInvalidMemcpyDirection, "cudaErrorInvalidMemcpyDirection",
     "invalid copy direction for memcpy"},
    {cudaErrorInsufficientDriver, "cudaErrorInsufficientDriver",
     "CUDA driver version is insufficient for CUDA runtime version"},
    {cudaErrorNoDevice, "cudaErrorNoDevice", "no CUDA-capable device is detected"},
    {cudaErrorInvalidDevice, "cudaErrorInvalidDevice", "invalid device ordinal"},
    {cudaErrorNoKernelImageForDevice, "cudaErrorNoKernelImageForDevice",
     "no kernel image is available for execution on the device"},
    {cudaErrorInvalidResourceHandle, "cudaErrorInvalidResourceHandle", "invalid resource handle"},
    {cudaErrorIllegalAddress, "cudaErrorIllegalAddress",
     "an illegal memory access was encountered"},
    {cudaErrorLaunchOutOfResources, "cudaErrorLaunchOutOfResources",
     "too many resources requested for launch"},
    {cudaErrorLaunchFailure, "cudaErrorLaunchFailure", "unspecified launch failure"},
    {cudaErrorUnknown, "cudaErrorUnknown", "unknown error"},
};

const ErrorText* find_error_text(cudaError_t error) {
  for (const ErrorText& entry : kErrorTexts) {
    if (entry.error == error) return &entry;
  }
  return nullptr;
}
}  // namespace

const char* cudaGetErrorString(cudaError_t error) {
  const ErrorText* entry = find_error_text(error);
  return entry != nullptr ? entry->text : "unrecognized error code";
}

const char* cudaGetErrorName(cudaError_t error) {
  const ErrorText* entry = find_error_text(error);
  return entry != nullptr ? entry->name : "cudaErrorUnknown";
}

cudaError_t cudaStreamCreate(cudaStream_t* stream) {
  if (stream == nullptr) return record(cudaErrorInvalidValue);
  if (cudaError_t error = take_fault("cudaStreamCreate")) return record(error);
  if (cudaError_t error = device_status()) return record(error);
  // A stream only needs an identity; its queue lives in the state.
  cudaStream_t created = reinterpret_cast<cudaStream_t>(std::malloc(1));
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // The map entry is created here, which is what makes the handle known to known_stream.
  s.streams[created].ordinal = ++s.created_streams;
  *stream = created;
  return cudaSuccess;
}

// An injected failure still destroys the stream, as when the runtime reports an error left by
// earlier work.
cudaError_t cudaStreamDestroy(cudaStream_t stream) {
  const cudaError_t injected = take_fault("cudaStreamDestroy");
  // The null stream cannot be destroyed. An unknown handle fails with the injected error if one is
  // due, otherwise with an invalid handle.
  if (stream == nullptr || !known_stream(stream)) {
    return record(injected != cudaSuccess ? injected : cudaErrorInvalidResourceHandle);
  }
  // The work already queued still runs.
  drain(stream);
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Checked again under the lock, because another thread may have removed the stream since the
  // first check.
  if (s.streams.erase(stream) == 0) return record(cudaErrorInvalidResourceHandle);
  std::free(stream);
  return record(injected);
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
  if (cudaError_t error = take_fault("cudaStreamSynchronize")) return record(error);
  if (!known_stream(stream)) return record(cudaErrorInvalidResourceHandle);
  // The null stream drains every stream; a created stream drains only its own queue.
  drain(stream);
  return cudaSuccess;
}

cudaError_t cudaMalloc(void** pointer, size_t size) {
  return allocate("cudaMalloc", pointer, size);
}

cudaError_t cudaFree(void* pointer) { return release("cudaFree", pointer, nullptr); }

cudaError_t cudaMallocAsync(void** pointer, size_t size, cudaStream_t stream) {
  // Only the stream is checked: the memory is allocated at once and is usable before work already
  // queued on that stream has run.
  if (!known_stream(stream)) return record(cudaErrorInvalidResourceHandle);
  return allocate("cudaMallocAsync", pointer, size);
}

cudaError_t cudaFreeAsync(void* pointer, cudaStream_t stream) {
  if (!known_stream(stream)) return record(cudaErrorInvalidResourceHandle);
  return release("cudaFreeAsync", pointer, stream);
}

cudaError_t cudaMemcpy(void* destination, const void* source, size_t count, cudaMemcpyKind kind) {
  return copy("cudaMemcpy", destination, source, count, kind, nullptr);
}

cudaError_t cudaMemcpyAsync(void* destination, const void* source, size_t count,
                            cudaMemcpyKind kind, cudaStream_t stream) {
  return copy("cudaMemcpyAsync", destination, source, count, kind, stream);
}

cudaError_t cudaMemcpy2DAsync(void* destination, size_t destination_pitch, const void* source,
                              size_t source_pitch, size_t width, size_t height, cudaMemcpyKind kind,
                              cudaStream_t stream) {
  if (cudaError_t error = take_fault("cudaMemcpy2DAsync")) return record(error);
  if (!known_stream(stream)) return record(cudaErrorInvalidResourceHandle);
  if (width == 0 || height == 0) return cudaSuccess;
  // Each row must fit within both pitches, or the copy fails as an invalid pitch.
  if (width > destination_pitch || width > source_pitch) {
    return record(cudaErrorInvalidPitchValue);
  }
  // Each row is validated on its own, so every device-side row must lie inside an allocation,
  // though not necessarily the same one.
  for (size_t row = 0; row < height; ++row) {
    unsigned char* to = static_cast<unsigned char*>(destination) + row * destination_pitch;
    const unsigned char* from = static_cast<const unsigned char*>(source) + row * source_pitch;
    if (cudaError_t error = check_copy(to, from, width, kind)) return record(error);
  }
  const bool from_host =
      host_side(source, kind == cudaMemcpyDeviceToHost || kind == cudaMemcpyDeviceToDevice, kind);
  const bool to_host = host_side(
      destination, kind == cudaMemcpyHostToDevice || kind == cudaMemcpyDeviceToDevice, kind);
  copy_in_stream_order(destination, source, Rows{width, height, destination_pitch, source_pitch},
                       from_host, to_host, stream);
  return cudaSuccess;
}

cudaError_t cudaMemset(void* destination, int value, size_t count) {
  // A one-dimensional fill is a single row whose pitch equals its width.
  return fill("cudaMemset", destination, count, value, count, 1, nullptr);
}

cudaError_t cudaMemsetAsync(void* destination, int value, size_t count, cudaStream_t stream) {
  return fill("cudaMemsetAsync", destination, count, value, count, 1, stream);
}

cudaError_t cudaMemset2DAsync(void* destination, size_t pitch, int value, size_t width,
                              size_t height, cudaStream_t stream) {
  return fill("cudaMemset2DAsync", destination, pitch, value, width, height, stream);
}

extern "C" {

void zk_emu_reset(void) {
  // Queued work runs first, under the old configuration. Allocations and streams survive the
  // reset, while new stream ordinals restart at 1.
  drain(nullptr);
  State& s = state();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.launch_log.clear();
    s.created_streams = 0;
    s.config = default_config();
    s.faults.clear();
    s.call_counts.clear();
  }
  // Clears only the calling thread's last error; other threads keep theirs.
  last_error = cudaSuccess;
  reset_misuse_reports();
  reset_schedule_seed();
}

void zk_emu_get_device_config(zk_emu_device_config* config) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  *config = s.config;
}

void zk_emu_set_device_config(const zk_emu_device_config* config) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.config = *config;
}

void zk_emu_inject_fault(const char* call, int32_t skip, int32_t count, int32_t error) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // A count of 0 or less removes any fault configured for the call instead of adding one.
  if (count <= 0) {
    s.faults.erase(call);
    return;
  }
  // A fault always fails its call; 0 (as passed for host allocations) means out of memory.
  const cudaError_t failure =
      error == cudaSuccess ? cudaErrorMemoryAllocation : static_cast<cudaError_t>(error);
  // A negative skip is treated as 0, so the very next call fails.
  s.faults[call] = Fault{std::max(skip, 0), count, failure};
}

int64_t zk_emu_call_count(const char* call) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.call_counts.find(call);
  return it == s.call_counts.end() ? 0 : it->second;
}

int32_t zk_emu_misuse_count(void) { return misuse_count(); }

const char* zk_emu_last_misuse_report(void) { return last_misuse_report(); }

void zk_emu_set_schedule_seed(uint64_t seed) { set_schedule_seed(seed); }

uint64_t zk_emu_schedule_seed(void) { return schedule_seed(); }

int32_t zk_emu_launch_count(void) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Never more than the log capacity, even when more launches have run.
  return static_cast<int32_t>(s.launch_log.size());
}

int32_t zk_emu_launch_at(int32_t index, zk_emu_launch_record* entry) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Returns -1, leaving the entry untouched, for a null entry or an index outside the log.
  if (entry == nullptr || index < 0 || static_cast<size_t>(index) >= s.launch_log.size()) {
    return -1;
  }
  *entry = s.launch_log[static_cast<size_t>(index)];
  return 0;
}

}  // extern "C"
