// Kernel execution for the host build: runs a grid with CUDA's thread semantics on the CPU.
//
// Every CUDA thread of a block is a fiber; a block runs to completion on one host thread (a
// pooled worker or the launching thread), blocks of a grid run in parallel. Fibers switch only
// inside __syncthreads and the warp-synchronous intrinsics, so everything between two of those
// runs without interleaving within a block. Misuse that would hang or give undefined results on
// the hardware (bad shuffle masks, split barriers, deadlocks) stops the launch with a report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "emu/cuda_error.h"
#include "emu/device_emu.h"

namespace zk_emu {

// The device's launch limits; the runtime passes the configured device's.
struct LaunchLimits {
  uint32_t max_grid[3] = {0x7fffffffu, 65535u, 65535u};
  size_t shared_bytes_per_block = 48 * 1024;
};

// The geometry checks of launch_kernel on their own.
bool valid_launch_geometry(dim3 grid, dim3 block, size_t dynamic_shared_bytes,
                           const LaunchLimits& limits);

// Runs a whole grid synchronously on the calling thread plus worker threads.
// Validates the geometry like the hardware first; returns cudaErrorInvalidConfiguration and runs
// nothing when any grid extent is 0 or above the limit, a block extent is 0 or above
// 1024/1024/64, more than 1024 threads per block, or dynamic shared memory above the limit.
// Static plus dynamic shared memory above the limit fails the same way; a kernel's static
// share is measured at its first launch (the __shared__ variables its blocks write), so that
// launch runs before it fails and later ones fail at once.
// On a misuse stops the launch, records a report and returns cudaErrorLaunchFailure. An
// exception escaping thread_body also stops the launch and is rethrown here.
cudaError_t launch_kernel(const char* kernel_name, dim3 grid, dim3 block,
                          size_t dynamic_shared_bytes, const std::function<void()>& thread_body,
                          const LaunchLimits& limits = LaunchLimits{});

// The kernel's name as reports show it, template arguments filled in and namespaces left out
// ("map_kernel<ExpKernel>"), taken from the compiler's signature text of kernel_name<Kernel>,
// or from the symbol table at the kernel's address where that text leaves the arguments out.
std::string instantiated_kernel_name(const char* signature, const void* address);

template <auto Kernel>
const char* kernel_name() {
  static const std::string name =
      instantiated_kernel_name(__PRETTY_FUNCTION__, reinterpret_cast<const void*>(Kernel));
  return name.c_str();
}

// Defined in the race-check build (ThreadSanitizer), where code that races on purpose is
// reported wherever it runs.
#if defined(__SANITIZE_THREAD__)
#define ZK_EMU_RACE_CHECK 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZK_EMU_RACE_CHECK 1
#endif
#endif

// The running block's dynamic shared memory (16-byte aligned); null outside a kernel.
void* dynamic_shared_memory();

// The seed of the schedule (the order of blocks, the order in which a block's threads start and
// resume between synchronisation points) and of the fast intrinsics' approximations. 0, the
// default unless ZK_EMU_SCHEDULE_SEED names another, keeps blocks and threads in index order.
uint64_t schedule_seed();
void set_schedule_seed(uint64_t seed);
void reset_schedule_seed();

// Misuse reports since the last reset: count and the last message ("" when none; the pointer
// stays valid until the next report or reset).
int misuse_count();
const char* last_misuse_report();
void reset_misuse_reports();

}  // namespace zk_emu
