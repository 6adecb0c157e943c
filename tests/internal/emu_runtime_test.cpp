// The emulated runtime calls: last-error rules, argument validation, streams, faults.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "emu/cuda_emu.h"
#include "emu/zk_emu.h"

namespace {

// Each test starts from a reset emulator, so faults, configuration, logs and the last error from
// earlier tests do not carry over.
class EmuRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override { zk_emu_reset(); }
};

// Under the reset configuration, device 7 is refused. Peek reports the error and leaves it; Get
// reports it and clears it, so the second Get returns success.
TEST_F(EmuRuntimeTest, LastErrorIsReadAndCleared) {
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(cudaSetDevice(7), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  // The error strings and names are the runtime's fixed texts and are compared exactly.
  EXPECT_STREQ(cudaGetErrorString(cudaErrorInvalidConfiguration), "invalid configuration argument");
  EXPECT_STREQ(cudaGetErrorName(cudaErrorInvalidDevice), "cudaErrorInvalidDevice");
}

// The error set on this thread is invisible to a new thread, and reading it there does not clear
// it here.
TEST_F(EmuRuntimeTest, LastErrorIsPerHostThread) {
  EXPECT_EQ(cudaSetDevice(7), cudaErrorInvalidDevice);
  cudaError_t other_thread_error = cudaErrorUnknown;
  std::thread([&] { other_thread_error = cudaGetLastError(); }).join();
  EXPECT_EQ(other_thread_error, cudaSuccess);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
}

TEST_F(EmuRuntimeTest, DeviceCountWithoutDriverOrGpu) {
  zk_emu_device_config config;
  zk_emu_get_device_config(&config);
  // Starting at -1 shows that the count is written as 0 even when the call fails.
  int count = -1;
  for (const auto& [device_count, error] :
       {std::pair{-1, cudaErrorInsufficientDriver}, std::pair{0, cudaErrorNoDevice}}) {
    // A negative configured count is reported as a missing driver; zero is reported as no device.
    config.device_count = device_count;
    zk_emu_set_device_config(&config);
    EXPECT_EQ(cudaGetDeviceCount(&count), error);
    EXPECT_EQ(count, 0);
  }
  // Clears the error left by the failing queries.
  cudaGetLastError();
}

TEST_F(EmuRuntimeTest, CopiesAreValidatedAgainstAllocations) {
  void* device = nullptr;
  ASSERT_EQ(cudaMalloc(&device, 64), cudaSuccess);
  std::vector<unsigned char> host(128, 1);
  auto* bytes = static_cast<unsigned char*>(device);
  EXPECT_EQ(cudaMemcpy(device, host.data(), 64, cudaMemcpyHostToDevice), cudaSuccess);
  // Offset 60 plus 4 bytes ends exactly at the 64-byte end; offset 61 runs one byte past it.
  EXPECT_EQ(cudaMemcpy(bytes + 60, host.data(), 4, cudaMemcpyHostToDevice), cudaSuccess);
  EXPECT_EQ(cudaMemcpy(bytes + 61, host.data(), 4, cudaMemcpyHostToDevice), cudaErrorInvalidValue);
  EXPECT_EQ(cudaMemcpy(host.data(), device, 65, cudaMemcpyDeviceToHost), cudaErrorInvalidValue);
  // A null pointer is refused for a nonzero size; with size 0, even two null pointers are
  // accepted.
  EXPECT_EQ(cudaMemcpy(nullptr, device, 4, cudaMemcpyDeviceToHost), cudaErrorInvalidValue);
  EXPECT_EQ(cudaMemcpy(nullptr, nullptr, 0, cudaMemcpyDeviceToHost), cudaSuccess);
  // 32 + 33 = 65 bytes, one past the allocation.
  EXPECT_EQ(cudaMemsetAsync(bytes + 32, 0, 33), cudaErrorInvalidValue);
  // Pitch 16, width 8, height 4 writes bytes 0-7, 16-23, 32-39 and 48-55 with 7; the last row ends
  // at 56 <= 64.
  EXPECT_EQ(cudaMemset2DAsync(device, 16, 7, 8, 4), cudaSuccess);
  // A width of 17 exceeds the pitch of 16 and is refused.
  EXPECT_EQ(cudaMemset2DAsync(device, 16, 7, 17, 2), cudaErrorInvalidValue);
  // Four 8-byte rows are gathered from source pitch 16 into a packed host pitch of 8. host[0]
  // through host[31] therefore all hold the 7s set above.
  EXPECT_EQ(cudaMemcpy2DAsync(host.data(), 8, device, 16, 8, 4, cudaMemcpyDeviceToHost),
            cudaSuccess);
  EXPECT_EQ(host[0], 7);
  EXPECT_EQ(host[31], 7);
  // A row of 9 bytes cannot fit the destination pitch of 8, which gives a pitch error rather than
  // an invalid value.
  EXPECT_EQ(cudaMemcpy2DAsync(host.data(), 8, device, 16, 9, 4, cudaMemcpyDeviceToHost),
            cudaErrorInvalidPitchValue);
  // Only the exact pointer returned by the allocation can be freed; an interior pointer is
  // refused.
  EXPECT_EQ(cudaFree(bytes + 1), cudaErrorInvalidValue);
  EXPECT_EQ(cudaFree(device), cudaSuccess);
  EXPECT_EQ(cudaFree(nullptr), cudaSuccess);
  // Clears the errors left by the refused calls.
  cudaGetLastError();
}

// A destroyed stream handle is stale: destroying it again or allocating on it gives an invalid
// resource handle.
TEST_F(EmuRuntimeTest, StreamsAreCheckedHandles) {
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  void* device = nullptr;
  ASSERT_EQ(cudaMallocAsync(&device, 16, stream), cudaSuccess);
  EXPECT_EQ(cudaMemsetAsync(device, 0, 16, stream), cudaSuccess);
  EXPECT_EQ(cudaFreeAsync(device, stream), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(stream), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaMallocAsync(&device, 16, stream), cudaErrorInvalidResourceHandle);
  cudaGetLastError();
}

// A destruction made to fail still destroys the stream (the failure stands for an error left
// by earlier work), so that the handle is not leaked.
TEST_F(EmuRuntimeTest, FailedStreamDestructionStillDestroys) {
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  // The arguments skip no calls and fail one, so only this destruction reports the injected error.
  zk_emu_inject_fault("cudaStreamDestroy", 0, 1, cudaErrorInvalidValue);
  EXPECT_EQ(cudaStreamDestroy(stream), cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  // The handle is already gone, which shows the failed destruction still removed it.
  EXPECT_EQ(cudaStreamSynchronize(stream), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaStreamDestroy(stream), cudaErrorInvalidResourceHandle);
  cudaGetLastError();
}

// The arguments skip one call and then fail two; the fourth call succeeds again. Faulted calls are
// still counted, giving 4.
TEST_F(EmuRuntimeTest, FaultsSkipThenFailThenStop) {
  zk_emu_inject_fault("cudaSetDevice", 1, 2, cudaErrorInvalidValue);
  EXPECT_EQ(cudaSetDevice(0), cudaSuccess);
  EXPECT_EQ(cudaSetDevice(0), cudaErrorInvalidValue);
  EXPECT_EQ(cudaSetDevice(0), cudaErrorInvalidValue);
  EXPECT_EQ(cudaSetDevice(0), cudaSuccess);
  EXPECT_EQ(zk_emu_call_count("cudaSetDevice"), 4);
  cudaGetLastError();
}

TEST_F(EmuRuntimeTest, AllocationBeyondGlobalMemoryFails) {
  zk_emu_device_config config;
  zk_emu_get_device_config(&config);
  // With a 1024-byte device, 1000 + 100 bytes cannot both be live; after the first is freed, the
  // 100 bytes fit.
  config.total_global_memory = 1024;
  zk_emu_set_device_config(&config);
  void* first = nullptr;
  void* second = nullptr;
  EXPECT_EQ(cudaMalloc(&first, 1000), cudaSuccess);
  EXPECT_EQ(cudaMalloc(&second, 100), cudaErrorMemoryAllocation);
  EXPECT_EQ(cudaFree(first), cudaSuccess);
  EXPECT_EQ(cudaMalloc(&second, 100), cudaSuccess);
  EXPECT_EQ(cudaFree(second), cudaSuccess);
  cudaGetLastError();
}

// Fresh allocations, ordinary and stream-ordered, hold all-ones bytes: NaN as floats.
TEST_F(EmuRuntimeTest, FreshAllocationsHoldNaN) {
  void* plain = nullptr;
  void* ordered = nullptr;
  ASSERT_EQ(cudaMalloc(&plain, 12), cudaSuccess);
  ASSERT_EQ(cudaMallocAsync(&ordered, 12, nullptr), cudaSuccess);
  // Both allocation paths are expected to hold 0xFF in every byte.
  for (void* memory : {plain, ordered}) {
    std::vector<unsigned char> bytes(12, 0);
    ASSERT_EQ(cudaMemcpy(bytes.data(), memory, 12, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(bytes, std::vector<unsigned char>(12, 0xFF));
  }
  EXPECT_EQ(cudaFree(plain), cudaSuccess);
  EXPECT_EQ(cudaFreeAsync(ordered, nullptr), cudaSuccess);
}

// Writes one byte, so the launch touches exactly the index under test.
__global__ void store_byte_kernel(unsigned char* bytes, int index) { bytes[index] = 1; }

// The allocation is exactly its size: one byte past it is an error even though the allocator's
// 256-byte alignment leaves room there. Only AddressSanitizer can see it.
TEST_F(EmuRuntimeTest, OneByteOverrunByAKernelIsReported) {
#if defined(__SANITIZE_ADDRESS__)
  void* device = nullptr;
  // A 37-byte allocation: index 36 is its last byte and 37 is the first byte past it.
  ASSERT_EQ(cudaMalloc(&device, 37), cudaSuccess);
  auto* bytes = static_cast<unsigned char*>(device);
  auto run = [bytes](int index) {
    zk_emu::launch("store_byte_kernel", dim3(1), dim3(1), 0, nullptr,
                   [=] { store_byte_kernel(bytes, index); });
    return cudaGetLastError();
  };
  EXPECT_EQ(run(36), cudaSuccess);
  // The death test runs the overrun in a child process, and the message must name a
  // poisoned-memory access.
  EXPECT_DEATH(run(37), "use-after-poison");
  EXPECT_EQ(cudaFree(device), cudaSuccess);
#else
  GTEST_SKIP() << "needs the AddressSanitizer build";
#endif
}

// ---------------------------------------------------------------------------------------------
// Streams. Device memory is host memory here, so a test can look at it before the work that
// writes it has run.

class EmuStreamTest : public EmuRuntimeTest {
 protected:
  // The base reset runs first. The 64 fresh bytes hold 0xFF, which the stream tests use to tell
  // queued work from finished work.
  void SetUp() override {
    EmuRuntimeTest::SetUp();
    ASSERT_EQ(cudaMalloc(&device_, kBytes), cudaSuccess);
    bytes_ = static_cast<unsigned char*>(device_);
    for (cudaStream_t& stream : streams_) ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  }
  // Streams are destroyed before the memory is freed, and the reset afterwards clears the launch
  // log and any faults.
  void TearDown() override {
    for (cudaStream_t stream : streams_) EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
    EXPECT_EQ(cudaFree(device_), cudaSuccess);
    zk_emu_reset();
  }

  static constexpr size_t kBytes = 64;
  void* device_ = nullptr;
  unsigned char* bytes_ = nullptr;
  cudaStream_t streams_[2] = {};
};

// Work queued on stream 0 runs only when stream 0 itself is synchronised, and in queue order: 64
// ones, then 8 twos over them. Byte 8 keeps its 1.
TEST_F(EmuStreamTest, WorkOnAStreamWaitsUntilSomethingWaitsForIt) {
  ASSERT_EQ(cudaMemsetAsync(device_, 1, kBytes, streams_[0]), cudaSuccess);
  ASSERT_EQ(cudaMemsetAsync(device_, 2, 8, streams_[0]), cudaSuccess);
  EXPECT_EQ(bytes_[0], 0xFF) << "queued, not run";
  ASSERT_EQ(cudaStreamSynchronize(streams_[1]), cudaSuccess);
  EXPECT_EQ(bytes_[0], 0xFF) << "another stream's synchronisation does not run it";
  ASSERT_EQ(cudaStreamSynchronize(streams_[0]), cudaSuccess);
  EXPECT_EQ(bytes_[0], 2) << "in the stream's order";
  EXPECT_EQ(bytes_[8], 1);
}

// Work on the null stream first runs what every stream has queued, then itself, and finishes
// within the call. Byte 0 ends as 2, byte 4 keeps stream 0's 1, and byte 8 has stream 1's 3.
TEST_F(EmuStreamTest, TheNullStreamWaitsForEveryStream) {
  ASSERT_EQ(cudaMemsetAsync(device_, 1, 8, streams_[0]), cudaSuccess);
  ASSERT_EQ(cudaMemsetAsync(bytes_ + 8, 3, 8, streams_[1]), cudaSuccess);
  ASSERT_EQ(cudaMemsetAsync(device_, 2, 4, nullptr), cudaSuccess);
  EXPECT_EQ(bytes_[0], 2);
  EXPECT_EQ(bytes_[4], 1);
  EXPECT_EQ(bytes_[8], 3);
}

// The host source is read when the call is made, so the later sixes never arrive. The copy back
// into host memory runs its stream's queued work before the call returns, so back[0] sees the 7
// without a synchronisation.
TEST_F(EmuStreamTest, CopiesIntoHostMemoryWaitForTheirStreamAndSourcesAreTakenAtTheCall) {
  std::vector<unsigned char> host(kBytes, 5);
  ASSERT_EQ(cudaMemcpyAsync(device_, host.data(), kBytes, cudaMemcpyHostToDevice, streams_[0]),
            cudaSuccess);
  host.assign(kBytes, 6);  // the copy already holds the fives
  ASSERT_EQ(cudaMemsetAsync(device_, 7, 4, streams_[0]), cudaSuccess);
  std::vector<unsigned char> back(kBytes, 0);
  ASSERT_EQ(cudaMemcpyAsync(back.data(), device_, kBytes, cudaMemcpyDeviceToHost, streams_[0]),
            cudaSuccess);
  EXPECT_EQ(back[0], 7);
  EXPECT_EQ(back[4], 5);
}

// Each seed picks an order for the two streams' work. Seed 0 runs in call order, so stream 1's 2
// lands last. Over seeds 0 to 7, each stream is expected to land last at least once.
TEST_F(EmuStreamTest, TheSeedInterleavesDifferentStreams) {
  std::set<unsigned char> winners;
  for (uint64_t seed = 0; seed < 8; ++seed) {
    zk_emu_set_schedule_seed(seed);
    ASSERT_EQ(cudaMemsetAsync(device_, 1, kBytes, streams_[0]), cudaSuccess);
    ASSERT_EQ(cudaMemsetAsync(device_, 2, kBytes, streams_[1]), cudaSuccess);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    if (seed == 0) EXPECT_EQ(bytes_[0], 2) << "seed 0 keeps the call order";
    winners.insert(bytes_[0]);
  }
  EXPECT_EQ(winners, (std::set<unsigned char>{1, 2}));
}

// Memory released on a stream outlives the work queued before the release.
TEST_F(EmuStreamTest, ReleaseWaitsForEarlierWorkOnItsStream) {
  // The release is queued after the memset and the copy on stream 0. The pointer is refused for
  // new work at once, yet after synchronisation the copy has already moved scratch's zeros into
  // device_.
  void* scratch = nullptr;
  ASSERT_EQ(cudaMallocAsync(&scratch, 32, streams_[0]), cudaSuccess);
  ASSERT_EQ(cudaMemsetAsync(scratch, 0, 32, streams_[0]), cudaSuccess);
  ASSERT_EQ(cudaMemcpyAsync(device_, scratch, 32, cudaMemcpyDeviceToDevice, streams_[0]),
            cudaSuccess);
  ASSERT_EQ(cudaFreeAsync(scratch, streams_[0]), cudaSuccess);
  EXPECT_EQ(cudaMemsetAsync(scratch, 0, 32, streams_[1]), cudaErrorInvalidValue);
  // Clears the error of the refused memset.
  cudaGetLastError();
  ASSERT_EQ(cudaStreamSynchronize(streams_[0]), cudaSuccess);
  EXPECT_EQ(bytes_[0], 0);
}

__global__ void nothing_kernel() {}

// Only accepted launches are logged, in launch order. The test expects streams_[1] to be logged as
// stream 2 and the null stream as 0. Indices past the end or negative return -1, and the reset
// empties the log.
TEST_F(EmuStreamTest, TheLaunchLogRecordsKernelStreamAndGeometry) {
  auto run = [](dim3 grid, dim3 block, size_t shared, cudaStream_t stream) {
    zk_emu::launch("nothing_kernel", grid, block, shared, stream, [] { nothing_kernel(); });
  };
  run(dim3(3, 2, 1), dim3(64), 16, streams_[1]);
  run(dim3(1), dim3(32, 2), 0, nullptr);
  // A zero grid dimension is an invalid configuration; it sets the last error and adds no log
  // entry.
  run(dim3(0), dim3(32), 0, nullptr);  // rejected: not logged
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
  ASSERT_EQ(zk_emu_launch_count(), 2);
  zk_emu_launch_record entry{};
  ASSERT_EQ(zk_emu_launch_at(0, &entry), 0);
  EXPECT_STREQ(entry.kernel, "nothing_kernel");
  EXPECT_EQ(entry.stream, 2);
  EXPECT_EQ(entry.grid[0], 3u);
  EXPECT_EQ(entry.grid[1], 2u);
  EXPECT_EQ(entry.block[0], 64u);
  EXPECT_EQ(entry.shared_bytes, 16u);
  ASSERT_EQ(zk_emu_launch_at(1, &entry), 0);
  EXPECT_EQ(entry.stream, 0);
  EXPECT_EQ(entry.block[1], 2u);
  EXPECT_EQ(zk_emu_launch_at(2, &entry), -1);
  EXPECT_EQ(zk_emu_launch_at(-1, &entry), -1);
  zk_emu_reset();
  EXPECT_EQ(zk_emu_launch_count(), 0);
}

}  // namespace
