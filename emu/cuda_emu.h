// The slice of the CUDA runtime API that the library uses, implemented on the host.
// Same names and meanings as the real runtime. Work on the legacy null stream runs at once,
// after all work queued on the created (blocking) streams; work on a created stream is queued
// and runs, in that stream's order, when something waits for it (a null-stream operation, a
// synchronisation, a release, a copy into host memory). Queued work of different streams runs
// in call order, or interleaved as the schedule seed chooses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>

#include "emu/cuda_error.h"
#include "emu/device_emu.h"
#include "emu/kernel_exec.h"

typedef struct zk_emu_stream* cudaStream_t;

enum cudaMemcpyKind {
  cudaMemcpyHostToHost = 0,
  cudaMemcpyHostToDevice = 1,
  cudaMemcpyDeviceToHost = 2,
  cudaMemcpyDeviceToDevice = 3,
  cudaMemcpyDefault = 4,
};

// The fields of the runtime's properties record that the library reads.
struct cudaDeviceProp {
  char name[256];
  size_t totalGlobalMem;
  size_t sharedMemPerBlock;
  int warpSize;
  int maxThreadsPerBlock;
  int maxThreadsDim[3];
  int maxGridSize[3];
  int major;
  int minor;
  int multiProcessorCount;
  int maxThreadsPerMultiProcessor;
  size_t sharedMemPerMultiprocessor;
};

cudaError_t cudaGetDeviceCount(int* count);
cudaError_t cudaGetDeviceProperties(cudaDeviceProp* properties, int device);
cudaError_t cudaSetDevice(int device);
cudaError_t cudaGetDevice(int* device);
cudaError_t cudaDriverGetVersion(int* version);
cudaError_t cudaRuntimeGetVersion(int* version);
cudaError_t cudaDeviceSynchronize();

cudaError_t cudaGetLastError();
cudaError_t cudaPeekAtLastError();
const char* cudaGetErrorString(cudaError_t error);
const char* cudaGetErrorName(cudaError_t error);

cudaError_t cudaStreamCreate(cudaStream_t* stream);
cudaError_t cudaStreamDestroy(cudaStream_t stream);
cudaError_t cudaStreamSynchronize(cudaStream_t stream);

cudaError_t cudaMalloc(void** pointer, size_t size);
cudaError_t cudaFree(void* pointer);
cudaError_t cudaMallocAsync(void** pointer, size_t size, cudaStream_t stream);
cudaError_t cudaFreeAsync(void* pointer, cudaStream_t stream);

cudaError_t cudaMemcpy(void* destination, const void* source, size_t count, cudaMemcpyKind kind);
cudaError_t cudaMemcpyAsync(void* destination, const void* source, size_t count,
                            cudaMemcpyKind kind, cudaStream_t stream = nullptr);
cudaError_t cudaMemcpy2DAsync(void* destination, size_t destination_pitch, const void* source,
                              size_t source_pitch, size_t width, size_t height, cudaMemcpyKind kind,
                              cudaStream_t stream = nullptr);
cudaError_t cudaMemset(void* destination, int value, size_t count);
cudaError_t cudaMemsetAsync(void* destination, int value, size_t count,
                            cudaStream_t stream = nullptr);
cudaError_t cudaMemset2DAsync(void* destination, size_t pitch, int value, size_t width,
                              size_t height, cudaStream_t stream = nullptr);

namespace zk_emu {

// Validates the stream and the geometry, runs the grid, and records a failure as the
// calling thread's last error, as a real launch does.
void launch(const char* kernel_name, dim3 grid, dim3 block, size_t dynamic_shared_bytes,
            cudaStream_t stream, const std::function<void()>& thread_body);

// A span of device memory a stand-in for a device library will touch.
struct DeviceRange {
  const void* pointer;
  size_t bytes;
};

// Starts a call of a stand-in for a device library function (emu/cub_emu.h): counts it
// under `call` and takes the failure injected for it, then checks the device and that every
// non-empty range lies inside one device allocation (cudaErrorIllegalAddress otherwise, the
// fault the library's kernels would meet). A failure is returned and recorded as the
// calling thread's last error, except an injected cudaErrorInvalidValue: that stands for the
// library's own argument checks, which return it without the runtime knowing.
cudaError_t begin_library_call(const char* call, std::initializer_list<DeviceRange> ranges);

// The library's host allocations, routed here so that tests can make them fail and count the
// releases ("free" in zk_emu_call_count).
void* host_malloc(size_t size);
void* host_calloc(size_t count, size_t size);
void host_free(void* pointer);

}  // namespace zk_emu
