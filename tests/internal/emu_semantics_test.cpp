// CUDA semantics of the host emulation: kernels written against emu/device_emu.h and run by
// zk_emu::launch_kernel. Expected values come from CUDA's documented rules, written out here.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "emu/device_emu.h"
#include "emu/kernel_exec.h"
#include "emu/zk_emu.h"

namespace {

// Mask naming all 32 lanes of a warp, used wherever a collective or shuffle involves the whole
// warp.
constexpr unsigned kFull = 0xffffffffu;

// Wraps any callable, including capturing lambdas, in a std::function so that every test can hand
// its kernel body to zk_emu::launch_kernel. The emulator runs that body for each thread of the
// grid and returns a cudaError_t that the tests compare against cudaSuccess or an expected failure
// code.
template <typename F>
cudaError_t launch(const char* name, dim3 grid, dim3 block, size_t shared_bytes, F body) {
  return zk_emu::launch_kernel(name, grid, block, shared_bytes, std::function<void()>(body));
}

// Distance in ulps between a float and the correctly rounded value of `exact`.
double ulps_from(float value, double exact) {
  // Rounding `exact` to float gives the reference that a correctly rounded result would equal, so
  // a distance of 0 means the value matches it exactly.
  const float rounded = static_cast<float>(exact);
  // The ulp is the gap from |rounded| up to the next float. For exact = 0.5 this is 2^-24, about
  // 5.96e-8, so a value of 0.5000001 lies about 1.68 ulps away.
  const double ulp = std::nextafter(std::fabs(rounded), std::numeric_limits<float>::infinity()) -
                     std::fabs(rounded);
  // Dividing the absolute difference by that gap expresses the error in ulps. Doing the arithmetic
  // in double keeps the subtraction exact for float inputs.
  return std::fabs(static_cast<double>(value) - static_cast<double>(rounded)) / ulp;
}

// Flattens threadIdx with x varying fastest, then y, then z, which is the order CUDA uses to group
// threads into warps.
unsigned linear_thread() {
  // Example: block (8,4,2) and thread (3,2,1) give 3 + 8 * (2 + 4 * 1) = 51, so that thread is
  // lane 19 of warp 1.
  return threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
}

// ---------------------------------------------------------------------------------------------
// Built-in variables and lane numbering.

__global__ void coordinates_kernel(unsigned* out) {
  // Linear index of the thread inside its block. Dividing it by 32 gives the warp and the
  // remainder gives the lane.
  const unsigned t = linear_thread();
  // Flattens blockIdx in the same x-fastest order, so blocks are numbered 0 to 11 for the 3x2x2
  // grid in the test below.
  const unsigned block = blockIdx.x + gridDim.x * (blockIdx.y + gridDim.y * blockIdx.z);
  const unsigned threads = blockDim.x * blockDim.y * blockDim.z;
  // Each thread owns two consecutive output words at an offset given by its global linear index.
  unsigned* o = out + 2 * (block * threads + t);
  // Storing index + 1 lets a zero left in the vector reveal a thread that never ran. A duplicate
  // run would be indistinguishable, but it would show up as a wrong index in someone else's pair
  // only if the coordinates were mixed up.
  o[0] = block * threads + t + 1;
  // Lane 0 of each warp holds the smallest linear index of that warp.
  o[1] = __shfl_sync(__activemask(), t, 0);
}

// Checks that every (block, thread) pair runs exactly once with consistent built-in variables, and
// that lane 0 of each warp is the thread with the smallest linear index in that warp.
TEST(EmuCoordinates, EveryThreadOnceAndLanesFollowLinearIndex) {
  // The hard-coded counts must match these shapes: 3 * 2 * 2 = 12 blocks and 8 * 4 * 2 = 64
  // threads per block.
  const dim3 grid(3, 2, 2), block(8, 4, 2);
  const unsigned threads = 64, blocks = 12;
  std::vector<unsigned> out(2 * threads * blocks, 0);
  unsigned* o = out.data();
  ASSERT_EQ(launch("coordinates", grid, block, 0, [=] { coordinates_kernel(o); }), cudaSuccess);
  for (unsigned i = 0; i < threads * blocks; ++i) {
    EXPECT_EQ(out[2 * i], i + 1) << i;
    // Example: global index 109 is thread 45 of block 1. That thread lies in warp 1, whose lane 0
    // is thread 32, so the expected value is 45 / 32 * 32 = 32.
    EXPECT_EQ(out[2 * i + 1], (i % threads) / 32 * 32) << i;
  }
}

// ---------------------------------------------------------------------------------------------
// Barriers.

constexpr int kRounds = 5;

// Each round every thread publishes a value, then reads its neighbour's after the barrier.
__global__ void barrier_rounds_kernel(unsigned* seen) {
  // Sized for 1024 threads, the largest block in the EmuBarrier instantiation. Larger blocks would
  // write past the array.
  __shared__ unsigned slot[1024];
  const unsigned n = blockDim.x * blockDim.y * blockDim.z;
  const unsigned t = linear_thread();
  for (int r = 0; r < kRounds; ++r) {
    // Encodes both the round and the thread. For example, round 3 of thread 5 stores 30005, so a
    // stale value from an earlier round cannot pass the check.
    slot[t] = r * 10000 + t;
    // The first barrier makes every thread's write for this round visible before any neighbour
    // reads it.
    __syncthreads();
    // The layout is block-major, then round, then thread. The read targets thread t + 1, wrapping
    // the last thread around to thread 0.
    seen[(blockIdx.x * kRounds + r) * n + t] = slot[(t + 1) % n];
    // The second barrier stops a fast thread from overwriting its slot with the next round's value
    // before its left neighbour has read the current one.
    __syncthreads();
  }
}

// `threads` must equal block.x * block.y * block.z. The test trusts it to size the buffer and
// bound its loop.
struct BlockShape {
  dim3 block;
  unsigned threads;
};

// Stream operators let gtest print readable parameter values when a parameterised case fails.
std::ostream& operator<<(std::ostream& os, const dim3& d) {
  return os << "(" << d.x << "," << d.y << "," << d.z << ")";
}
std::ostream& operator<<(std::ostream& os, const BlockShape& s) {
  return os << "block " << s.block;
}

// Parameterised over block shapes so that one barrier test covers full warps, partial warps,
// multi-dimensional blocks and the 1024-thread maximum.
class EmuBarrier : public ::testing::TestWithParam<BlockShape> {};

// Runs six blocks of the given shape and checks every slot of every round for the value the
// right-hand neighbour published.
TEST_P(EmuBarrier, WritesBeforeBarrierAreVisibleAfterIt) {
  const BlockShape shape = GetParam();
  const unsigned blocks = 6;
  std::vector<unsigned> seen(blocks * kRounds * shape.threads, 0);
  unsigned* s = seen.data();
  ASSERT_EQ(
      launch("barrier_rounds", dim3(blocks), shape.block, 0, [=] { barrier_rounds_kernel(s); }),
      cudaSuccess);
  for (unsigned b = 0; b < blocks; ++b) {
    for (int r = 0; r < kRounds; ++r) {
      for (unsigned t = 0; t < shape.threads; ++t) {
        // Example with the 40-thread shape: thread 39 in round 2 must see thread 0's value, 2 *
        // 10000 + 0 = 20000.
        ASSERT_EQ(seen[(b * kRounds + r) * shape.threads + t], r * 10000 + (t + 1) % shape.threads)
            << "block " << b << " round " << r << " thread " << t;
      }
    }
  }
}

// The 40-thread shape leaves a partial second warp of 8 lanes. The (8,4,2) shape exercises y and z
// in the linear index, and 1024 is the largest block the emulator accepts.
INSTANTIATE_TEST_SUITE_P(Shapes, EmuBarrier,
                         ::testing::Values(BlockShape{dim3(256), 256}, BlockShape{dim3(512), 512},
                                           BlockShape{dim3(40), 40}, BlockShape{dim3(8, 4, 2), 64},
                                           BlockShape{dim3(1024), 1024}));

// Threads that exit early no longer count at later barriers.
__global__ void early_exit_kernel(unsigned* seen) {
  __shared__ unsigned value;
  // Threads 100 to 255 leave before the barrier. The barrier must then release once the remaining
  // 100 threads arrive, or the launch would never finish.
  if (threadIdx.x >= 100) return;
  if (threadIdx.x == 0) value = 77;
  __syncthreads();
  // Every surviving thread must read 77, which proves that thread 0's write happened before the
  // barrier let the others through.
  seen[threadIdx.x] = value;
}

// Launches a 256-thread block in which only the first 100 threads reach the barrier.
TEST(EmuBarrierExit, ExitedThreadsDoNotBlockTheBarrier) {
  std::vector<unsigned> seen(100, 0);
  unsigned* s = seen.data();
  ASSERT_EQ(launch("early_exit", dim3(1), dim3(256), 0, [=] { early_exit_kernel(s); }),
            cudaSuccess);
  for (unsigned v : seen) EXPECT_EQ(v, 77u);
}

__global__ void barrier_reduce_kernel(int* out) {
  const int t = threadIdx.x;
  // Returns, to every thread, how many threads passed a true predicate. Among threads 0 to 199 the
  // multiples of 3 are 0, 3, ..., 198, which is 67 threads.
  out[t * 3 + 0] = __syncthreads_count(t % 3 == 0);
  // Every thread index is below 1000, so the AND is true for the whole block.
  out[t * 3 + 1] = __syncthreads_and(t < 1000);
  // Only thread 77 is true, which is enough for the OR to be true everywhere. The test checks for
  // a non-zero result rather than for 1.
  out[t * 3 + 2] = __syncthreads_or(t == 77);
}

// Checks that each of the three barrier reductions gives every thread the same block-wide result.
TEST(EmuBarrierReduce, CountAndOr) {
  const int n = 200;
  std::vector<int> out(3 * n, -1);
  int* o = out.data();
  ASSERT_EQ(launch("barrier_reduce", dim3(1), dim3(n), 0, [=] { barrier_reduce_kernel(o); }),
            cudaSuccess);
  for (int t = 0; t < n; ++t) {
    EXPECT_EQ(out[t * 3 + 0], 67) << t;  // multiples of 3 in 0..199
    EXPECT_NE(out[t * 3 + 1], 0) << t;
    EXPECT_NE(out[t * 3 + 2], 0) << t;
  }
}

// ---------------------------------------------------------------------------------------------
// Shuffles.

enum class Shfl { kIdx, kUp, kDown, kXor };

// Describes one shuffle to run on a full warp, plus the reference computation of the lane it
// should read.
struct ShflCase {
  Shfl kind;
  int width;
  int operand;      // srcLane, delta or lane mask
  int lane_stride;  // srcLane grows by this per lane (index mode only)
};

std::ostream& operator<<(std::ostream& os, const ShflCase& c) {
  // The array must follow the order of the Shfl enumerators, because the kind's integer value
  // indexes it.
  static const char* const kNames[] = {"idx", "up", "down", "xor"};
  return os << kNames[static_cast<int>(c.kind)] << " width " << c.width << " operand " << c.operand
            << " stride " << c.lane_stride;
}

// The documented rules, written with divisions rather than bit masks.
unsigned shfl_source(const ShflCase& c, unsigned lane) {
  // `start` is the first lane of the lane's width-sized group, and `pos` is the lane's position
  // inside that group. For example, lane 21 with width 8 gives start 16 and pos 5.
  const unsigned w = c.width, start = lane / w * w, pos = lane % w;
  switch (c.kind) {
    case Shfl::kIdx:
      // The source index wraps within the group. With width 32, operand 3 and stride 7, lane 5
      // asks for 3 + 35 = 38, which wraps to lane 6. With width 16 and operand 19, lane 20 reads
      // 16 + 3 = 19.
      return start + static_cast<unsigned>(c.operand + c.lane_stride * lane) % w;
    case Shfl::kUp:
      // A lane whose position is smaller than delta keeps its own value. With width 8 and delta 5,
      // lane 10 (pos 2) keeps 10, while lane 14 (pos 6) reads lane 9.
      return pos >= static_cast<unsigned>(c.operand) ? lane - c.operand : lane;
    case Shfl::kDown:
      // The source must stay inside the group. With width 16 and delta 4, lane 13 would reach 17,
      // which is outside, so it keeps its own value, while lane 3 reads lane 7.
      return pos + c.operand < w ? lane + c.operand : lane;
    case Shfl::kXor: {
      // Example with width 8 and mask 12: lane 5 gives 9, which is not below 8, so lane 5 keeps
      // its own value. Lane 13 gives 1, which is below 16, so it reads lane 1 in an earlier group.
      // With width 1 and mask 1, every lane keeps its own value.
      const unsigned src = lane ^ static_cast<unsigned>(c.operand);
      return src < start + w ? src : lane;  // earlier groups are reachable, later ones are not
    }
  }
  // Every enumerator returns inside the switch, so this return only gives the function a result
  // for a value outside the enum.
  return lane;
}

// Gives each lane a distinct, non-zero value. The kernel's zero-initialised result can therefore
// never match by accident.
template <typename T>
T lane_value(unsigned lane) {
  if constexpr (sizeof(T) == 8) {
    // For 8-byte types, lane + 1 appears in both 32-bit halves. A result that joined halves taken
    // from different lanes would therefore not equal any lane's value.
    return static_cast<T>((lane + 1) * 0x100000001ull + 0x4000000000000000ull);
  } else {
    // Produces the sequence 1, 4, 7, ... for lanes 0, 1, 2, and so on, so every lane's value is
    // unique within a warp.
    return static_cast<T>(lane * 3 + 1);
  }
}

// Every lane applies the case's shuffle to its own lane_value and stores the result at its lane
// index.
template <typename T>
__global__ void shfl_kernel(ShflCase c, T* out) {
  const unsigned lane = threadIdx.x;
  const T v = lane_value<T>(lane);
  // The result is value-initialised to zero, which no lane_value equals, so a shuffle kind that
  // was never run fails the check.
  T r{};
  switch (c.kind) {
    case Shfl::kIdx:
      // In index mode each lane passes its own source lane, which may exceed the width. The
      // emulator must wrap it the way shfl_source does.
      r = __shfl_sync(kFull, v, c.operand + c.lane_stride * static_cast<int>(lane), c.width);
      break;
    case Shfl::kUp:
      r = __shfl_up_sync(kFull, v, c.operand, c.width);
      break;
    case Shfl::kDown:
      r = __shfl_down_sync(kFull, v, c.operand, c.width);
      break;
    case Shfl::kXor:
      r = __shfl_xor_sync(kFull, v, c.operand, c.width);
      break;
  }
  out[lane] = r;
}

// The fixture supplies check<T>(), which one test per element type calls with the same ShflCase
// parameter.
class EmuShuffle : public ::testing::TestWithParam<ShflCase> {
 protected:
  template <typename T>
  void check() {
    const ShflCase c = GetParam();
    std::vector<T> out(32);
    T* o = out.data();
    ASSERT_EQ(launch("shfl", dim3(1), dim3(32), 0, [=] { shfl_kernel<T>(c, o); }), cudaSuccess);
    for (unsigned lane = 0; lane < 32; ++lane) {
      // Each lane's result must equal the value that shfl_source says the lane reads, computed
      // with the same lane_value formula.
      EXPECT_EQ(out[lane], lane_value<T>(shfl_source(c, lane))) << "lane " << lane;
    }
  }
};

// Each case runs with six element types, covering both 4-byte and 8-byte shuffles, signed and
// unsigned integers, and floating point.
TEST_P(EmuShuffle, Int) { check<int>(); }
TEST_P(EmuShuffle, Unsigned) { check<unsigned>(); }
TEST_P(EmuShuffle, Float) { check<float>(); }
TEST_P(EmuShuffle, LongLong) { check<long long>(); }
TEST_P(EmuShuffle, UnsignedLongLong) { check<unsigned long long>(); }
TEST_P(EmuShuffle, Double) { check<double>(); }

// The cases include operands at or beyond the width (19 with width 16, xor 16 with width 16, xor
// 12 with width 8) and width 1, where every lane must keep its own value.
INSTANTIATE_TEST_SUITE_P(
    Cases, EmuShuffle,
    ::testing::Values(ShflCase{Shfl::kIdx, 32, 5, 0}, ShflCase{Shfl::kIdx, 32, 3, 7},
                      ShflCase{Shfl::kIdx, 16, 3, 0}, ShflCase{Shfl::kIdx, 16, 19, 0},
                      ShflCase{Shfl::kIdx, 8, 2, 5}, ShflCase{Shfl::kUp, 32, 1, 0},
                      ShflCase{Shfl::kUp, 32, 31, 0}, ShflCase{Shfl::kUp, 16, 3, 0},
                      ShflCase{Shfl::kUp, 8, 5, 0}, ShflCase{Shfl::kUp, 8, 8, 0},
                      ShflCase{Shfl::kDown, 32, 1, 0}, ShflCase{Shfl::kDown, 32, 17, 0},
                      ShflCase{Shfl::kDown, 16, 4, 0}, ShflCase{Shfl::kDown, 8, 7, 0},
                      ShflCase{Shfl::kXor, 32, 1, 0}, ShflCase{Shfl::kXor, 32, 16, 0},
                      ShflCase{Shfl::kXor, 16, 8, 0}, ShflCase{Shfl::kXor, 16, 16, 0},
                      ShflCase{Shfl::kXor, 8, 3, 0}, ShflCase{Shfl::kXor, 8, 12, 0},
                      ShflCase{Shfl::kXor, 1, 1, 0}));

// ---------------------------------------------------------------------------------------------
// Partial warps and lane groups.

// A block of 40 threads: warp 1 has 8 lanes. Each warp sums its values with an xor butterfly
// that stays inside its own mask.
__global__ void partial_warp_kernel(int* sums, unsigned* ballots) {
  // The block has 40 threads. Threads 0 to 31 form a full warp, and threads 32 to 39 are lanes 0
  // to 7 of a second warp.
  const unsigned t = threadIdx.x, lane = t % 32;
  const bool tail = t >= 32;
  // The tail warp's mask must name only its 8 existing lanes, or the emulator reports a misuse.
  const unsigned mask = tail ? 0xffu : kFull;
  int v = static_cast<int>(t) + 1;
  // The xor butterfly halves the offset from 16 in the full warp and from 4 in the tail. After
  // log2(lanes) steps every lane holds the sum of its warp: 1 + ... + 32 = 528, and 33 + ... + 40
  // = 292.
  for (int offset = tail ? 4 : 16; offset > 0; offset /= 2) v += __shfl_xor_sync(mask, v, offset);
  sums[t] = v;
  // In the full warp lanes 0, 3, ..., 30 vote, which gives 0x49249249. In the tail only lanes 0, 3
  // and 6 exist, which gives 0b01001001.
  ballots[t] = __ballot_sync(mask, lane % 3 == 0);
  // Thread 35 is in the tail warp only, so only the tail sets bit 0. Every thread is below 40, so
  // both warps set bit 1. The expected 3 and 2 rely on both calls returning exactly 1 when true.
  ballots[40 + t] = __any_sync(mask, t == 35) | (__all_sync(mask, t < 40) << 1);
}

TEST(EmuPartialWarp, BlockOfFortyWithMatchingMasks) {
  std::vector<int> sums(40);
  std::vector<unsigned> ballots(80);
  int* s = sums.data();
  unsigned* b = ballots.data();
  ASSERT_EQ(launch("partial_warp", dim3(1), dim3(40), 0, [=] { partial_warp_kernel(s, b); }),
            cudaSuccess);
  for (unsigned t = 0; t < 40; ++t) {
    const bool tail = t >= 32;
    // Expected sums: (33 + 40) * 8 / 2 = 292 for the tail warp and 32 * 33 / 2 = 528 for the full
    // warp.
    EXPECT_EQ(sums[t], tail ? (33 + 40) * 8 / 2 : 32 * 33 / 2) << t;
    EXPECT_EQ(ballots[t], tail ? 0b01001001u : 0x49249249u) << t;
    EXPECT_EQ(ballots[40 + t], tail ? 3u : 2u) << t;
  }
}

// Reading a lane outside the mask is undefined on the hardware; the emulator returns a
// recognisable pattern so that code relying on it goes wrong visibly.
__global__ void outside_mask_kernel(unsigned* out) {
  // Only lanes 0 to 7 take part, and they pass a mask of exactly those lanes.
  const unsigned lane = threadIdx.x;
  if (lane >= 8) return;
  // Lanes 0 to 3 read lanes 4 to 7, inside the mask. Lanes 4 to 7 reach lanes 8 to 11, which are
  // outside the mask and have already returned.
  out[lane] = __shfl_down_sync(0xffu, lane, 4);
}

TEST(EmuPartialWarp, SourceOutsideTheMaskReadsThePoisonPattern) {
  std::vector<unsigned> out(8);
  unsigned* o = out.data();
  ASSERT_EQ(launch("outside_mask", dim3(1), dim3(32), 0, [=] { outside_mask_kernel(o); }),
            cudaSuccess);
  for (unsigned lane = 0; lane < 8; ++lane) {
    // Lanes 0 to 3 get lane + 4. Lanes 4 to 7 must see the emulator's poison word rather than any
    // real lane's value.
    EXPECT_EQ(out[lane], lane < 4 ? lane + 4 : 0xCDCDCDCDu) << lane;
  }
}

// Lanes 0-15 and 16-31 shuffle at the same time, each half with its own mask and operation.
__global__ void half_warp_kernel(int* out) {
  // Each lane's value is lane * 10, so the lane it came from can be read back from the result.
  const int lane = threadIdx.x;
  const int v = lane * 10;
  if (lane < 16) {
    // With width 16, index 3 in the lower half means lane 3, so every lower lane gets 30.
    out[lane] = __shfl_sync(0x0000ffffu, v, 3, 16);
  } else {
    // In the upper half with delta 2, lanes 16 and 17 keep their own values and lane 20 reads lane
    // 18's 180.
    out[lane] = __shfl_up_sync(0xffff0000u, v, 2, 16);
  }
}

TEST(EmuLaneGroups, TwoHalfWarpsWithDifferentMasks) {
  std::vector<int> out(32);
  int* o = out.data();
  ASSERT_EQ(launch("half_warp", dim3(1), dim3(32), 0, [=] { half_warp_kernel(o); }), cudaSuccess);
  for (int lane = 0; lane < 16; ++lane) EXPECT_EQ(out[lane], 30) << lane;
  for (int lane = 16; lane < 32; ++lane) {
    // Checks the up-shuffle rule for the upper half: the first two lanes keep their own values,
    // and the others read the lane two below them.
    EXPECT_EQ(out[lane], lane < 18 ? lane * 10 : (lane - 2) * 10) << lane;
  }
}

// While lanes 0-15 already wait in a full-warp __syncwarp, lanes 16-31 first synchronise among
// themselves: a different mask that overlaps the pending one is legitimate.
__global__ void nested_sync_kernel(int* out) {
  // The shared array lets the upper lanes exchange values through memory, ordered only by the
  // __syncwarp calls.
  __shared__ int stage[32];
  const int lane = threadIdx.x;
  stage[lane] = lane;
  if (lane >= 16) {
    // This sync makes the upper lanes' initial writes visible to one another before any of them
    // reads a partner's slot.
    __syncwarp(0xffff0000u);
    // The expression 47 - lane pairs the upper lanes mirror-wise: lane 16 with 31, lane 17 with
    // 30, and so on. Each slot still holds its index, so every partner value is 47 - lane.
    const int partner = stage[47 - lane];
    // This second sync makes every upper lane read its partner before any lane adds to its own
    // slot. Without it, a lane could read a slot that already held the sum.
    __syncwarp(0xffff0000u);
    stage[lane] += partner;
  }
  // All 32 lanes meet here. This also publishes the upper sums, each lane + (47 - lane) = 47, to
  // the lower lanes.
  __syncwarp();
  // Each lane reads the mirror slot 31 - lane. Lower lanes therefore read an upper slot holding
  // 47, and upper lanes read a lower slot still holding its own index.
  out[lane] = stage[31 - lane];
}

TEST(EmuLaneGroups, OverlappingMasksInSequence) {
  std::vector<int> out(32);
  int* o = out.data();
  ASSERT_EQ(launch("nested_sync", dim3(1), dim3(32), 0, [=] { nested_sync_kernel(o); }),
            cudaSuccess);
  for (int lane = 0; lane < 32; ++lane) {
    const int src = 31 - lane;
    // For example, lane 0 reads slot 31, which holds 47, and lane 20 reads slot 11, which holds
    // 11.
    EXPECT_EQ(out[lane], src >= 16 ? 47 : src) << lane;
  }
}

// The warp-wide match and reduce intrinsics that the EmuCollective cases cover.
enum class Collective {
  kMatchAny,
  kMatchAll,
  kReduceAdd,
  kReduceMinInt,
  kReduceMaxUnsigned,
  kReduceXor
};

// Gives the expected results for lane 0 and lane 31 only. These are enough to separate each
// collective from its wrong variants.
struct CollectiveCase {
  Collective kind;
  unsigned expected_lane0;
  unsigned expected_lane31;
};

__global__ void collective_kernel(Collective kind, unsigned* out) {
  const unsigned lane = threadIdx.x;
  unsigned r = 0;
  switch (kind) {
    case Collective::kMatchAny:
      // Lanes with equal lane % 4 match. Lane 0 matches lanes 0, 4, ..., 28, giving 0x11111111,
      // and lane 31 matches lanes 3, 7, ..., 31, giving 0x88888888.
      r = __match_any_sync(kFull, lane % 4);
      break;
    case Collective::kMatchAll: {
      int pred = -1;
      // With 32 lanes, lane < 40 is always true, so every lane passes 5.0. The result must be the
      // full mask with pred set to 1. If pred stays at -1 or becomes 0, bit 0 flips and the check
      // fails.
      r = __match_all_sync(kFull, lane < 40 ? 5.0 : 1.0, &pred) ^ (pred == 1 ? 0u : 1u);
      break;
    }
    case Collective::kReduceAdd:
      // The sum of lane * 1000 over lanes 0 to 31 is 496 * 1000 = 496000.
      r = __reduce_add_sync(kFull, lane * 1000u);
      break;
    case Collective::kReduceMinInt:
      // The smallest value is -7, from lane 0. An unsigned comparison would pick lane 7's 0
      // instead, so this case proves the int overload compares as signed.
      r = static_cast<unsigned>(__reduce_min_sync(kFull, static_cast<int>(lane) - 7));
      break;
    case Collective::kReduceMaxUnsigned:
      // Lane 9's 0xfffffff0 would be negative as an int. It wins only under unsigned comparison.
      r = __reduce_max_sync(kFull, lane == 9 ? 0xfffffff0u : lane);
      break;
    case Collective::kReduceXor:
      // Each lane contributes a distinct bit, so the XOR sets all 32 bits.
      r = __reduce_xor_sync(kFull, 1u << lane);
      break;
  }
  out[lane] = r;
}

std::ostream& operator<<(std::ostream& os, const CollectiveCase& c) {
  return os << "collective " << static_cast<int>(c.kind);
}

// Runs each collective on one full warp and compares lanes 0 and 31 with the case's expectations.
class EmuCollective : public ::testing::TestWithParam<CollectiveCase> {};

TEST_P(EmuCollective, FirstAndLastLane) {
  const CollectiveCase c = GetParam();
  std::vector<unsigned> out(32);
  unsigned* o = out.data();
  ASSERT_EQ(launch("collective", dim3(1), dim3(32), 0, [=] { collective_kernel(c.kind, o); }),
            cudaSuccess);
  // Lanes 0 and 31 are compared because the expected values are specified for them only.
  EXPECT_EQ(out[0], c.expected_lane0);
  EXPECT_EQ(out[31], c.expected_lane31);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EmuCollective,
    ::testing::Values(CollectiveCase{Collective::kMatchAny, 0x11111111u, 0x88888888u},
                      CollectiveCase{Collective::kMatchAll, kFull, kFull},
                      CollectiveCase{Collective::kReduceAdd, 496000u, 496000u},
                      CollectiveCase{Collective::kReduceMinInt, static_cast<unsigned>(-7),
                                     static_cast<unsigned>(-7)},
                      CollectiveCase{Collective::kReduceMaxUnsigned, 0xfffffff0u, 0xfffffff0u},
                      CollectiveCase{Collective::kReduceXor, kFull, kFull}));

// ---------------------------------------------------------------------------------------------
// Shared memory.

std::mutex g_ids_mutex;
// Records the host threads that ran thread 0 of some block. The mutex is needed because blocks run
// concurrently on several workers.
std::set<std::thread::id> g_ids;

// Each block repeatedly fills its own static array and checks a value written by another thread of
// the same block.
__global__ void private_shared_kernel(int* mismatches) {
  __shared__ int slot[256];
  const int t = threadIdx.x, n = blockDim.x;
  if (t == 0) {
    // Only thread 0 records, which keeps the lock to once per block.
    std::lock_guard<std::mutex> lock(g_ids_mutex);
    g_ids.insert(std::this_thread::get_id());
  }
  for (int r = 0; r < 3; ++r) {
    // Tags each value with block, thread and round. For example, block 7, thread 3, round 2 stores
    // 7005. A value left by another block or round then fails the comparison.
    slot[t] = static_cast<int>(blockIdx.x) * 1000 + t + r;
    __syncthreads();
    // Offset 37 makes threads read across warp boundaries. With n = 256, thread 230 reads thread
    // 11.
    const int other = (t + 37) % n;
    // The counter is shared by all 4096 blocks, so increments must be atomic.
    if (slot[other] != static_cast<int>(blockIdx.x) * 1000 + other + r) atomicAdd(mismatches, 1);
    __syncthreads();
  }
}

TEST(EmuSharedMemory, StaticSharedIsPrivateToEachBlock) {
  // The set is global and would keep ids from an earlier run in the same process, so it is emptied
  // first.
  g_ids.clear();
  int mismatches = 0;
  int* m = &mismatches;
  ASSERT_EQ(launch("private_shared", dim3(4096), dim3(256), 0, [=] { private_shared_kernel(m); }),
            cudaSuccess);
  EXPECT_EQ(mismatches, 0);
  // Fewer than two distinct host threads would mean the blocks never overlapped, and shared memory
  // privacy would then go untested.
  EXPECT_GE(g_ids.size(), 2u) << "blocks should have run on several host threads";
}

// Each block reads its shared word before writing it: the previous block's value must not show.
__global__ void unwritten_shared_kernel(unsigned* seen) {
  // Both variables are read before any write in the block, so they show whatever the emulator
  // placed there before the block started.
  __shared__ unsigned cell;
  __shared__ unsigned char other[100];
  if (threadIdx.x == 0) {
    // Only thread 0 reads and writes, so no barrier is needed within the block.
    seen[2 * blockIdx.x] = cell;
    seen[2 * blockIdx.x + 1] = other[99];
    cell = blockIdx.x;
    other[99] = 1;
  }
}

TEST(EmuSharedMemory, StaticSharedIsPoisonedBeforeEveryBlock) {
  const unsigned blocks = 64;
  // Two launches check that the poison is restored even after an earlier launch wrote real values
  // into the same variables.
  for (int run = 0; run < 2; ++run) {
    std::vector<unsigned> seen(2 * blocks, 0);
    unsigned* s = seen.data();
    ASSERT_EQ(
        launch("unwritten_shared", dim3(blocks), dim3(32), 0, [=] { unwritten_shared_kernel(s); }),
        cudaSuccess);
    for (unsigned b = 0; b < blocks; ++b) {
      // The 4-byte variable must read as four 0xCD bytes and the byte array as a single 0xCD byte.
      // The block number written by an earlier block must never appear.
      EXPECT_EQ(seen[2 * b], 0xCDCDCDCDu) << "block " << b;
      EXPECT_EQ(seen[2 * b + 1], 0xCDu) << "block " << b;
    }
  }
}

// Checks the dynamic shared area three ways: its bytes are poisoned before first use, it is
// 16-byte aligned, and it works for a tree reduction.
__global__ void dynamic_shared_kernel(unsigned* poisoned, int* sums, unsigned* misaligned) {
  // The buffer names the dynamic shared bytes requested at launch, which are n * sizeof(int) here,
  // viewed as ints.
  ZK_DYNAMIC_SHARED(int, buffer);
  const unsigned t = threadIdx.x, n = blockDim.x;
  unsigned char first_byte;
  // Each thread inspects the first byte of its own int. memcpy reads the raw byte whatever the
  // buffer's element type.
  std::memcpy(&first_byte, reinterpret_cast<unsigned char*>(buffer) + t * sizeof(int), 1);
  if (first_byte == 0xCD) atomicAdd(poisoned, 1u);
  // The address is checked against 16-byte alignment. The misaligned counter must stay at 0 across
  // all blocks.
  if (reinterpret_cast<uintptr_t>(buffer) % 16 != 0) atomicAdd(misaligned, 1u);
  __syncthreads();  // everyone has looked at the poison before it is overwritten
  buffer[t] = static_cast<int>(t + blockIdx.x);
  __syncthreads();
  // The halving loop needs n to be a power of two. With n = 128 the strides are 64, 32, ..., 1,
  // and the barrier after each step keeps a step from reading a partial sum.
  for (unsigned stride = n / 2; stride > 0; stride /= 2) {
    if (t < stride) buffer[t] += buffer[t + stride];
    __syncthreads();
  }
  if (t == 0) sums[blockIdx.x] = buffer[0];
}

TEST(EmuSharedMemory, DynamicSharedIsPoisonedAlignedAndUsable) {
  const unsigned n = 128, blocks = 64;
  unsigned poisoned = 0, misaligned = 0;
  std::vector<int> sums(blocks);
  unsigned* p = &poisoned;
  unsigned* ma = &misaligned;
  int* s = sums.data();
  ASSERT_EQ(launch("dynamic_shared", dim3(blocks), dim3(n), n * sizeof(int),
                   [=] { dynamic_shared_kernel(p, s, ma); }),
            cudaSuccess);
  // Every thread of every block must have found poison, which is 128 * 64 = 8192 hits.
  EXPECT_EQ(poisoned, n * blocks);
  EXPECT_EQ(misaligned, 0u);
  for (unsigned b = 0; b < blocks; ++b)
    EXPECT_EQ(sums[b], static_cast<int>(n * (n - 1) / 2 + n * b));
  // Outside a running kernel the accessor must return nullptr, so the launch must not leave a
  // stale pointer behind.
  EXPECT_EQ(zk_emu::dynamic_shared_memory(), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Atomics.

struct AtomicTotals {
  // Each field is hit once by each of the 524288 threads through a different atomic, so each
  // checks its own operation under contention.
  int int_sum;
  unsigned long long ull_sum;
  float float_sum;
  double double_sum;
  int max_value;
  unsigned min_value;
  unsigned cas_count;
  unsigned or_bits;
  unsigned and_bits;
  int sub_total;
  unsigned inc_counter;
};

__global__ void atomics_kernel(AtomicTotals* a) {
  // `i` runs from 0 to 524287 across the grid.
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  // The total is about 262 million, which fits in an int. The expected value is accumulated in
  // long long for safety.
  atomicAdd(&a->int_sum, static_cast<int>(i % 1000));
  // Each thread adds 2^33. The total, 2^19 * 2^33 = 2^52, fits in 64 bits and needs carries into
  // the upper word.
  atomicAdd(&a->ull_sum, 1ull << 33);
  // Every partial sum is a multiple of 0.5 no larger than 2^18, and all such values are exact in
  // float. The final value is therefore the same whatever order the threads add in.
  atomicAdd(&a->float_sum, 0.5f);
  atomicAdd(&a->double_sum, 0.25);
  // The product i * 7 stays below 3.7 million, so it does not overflow. The maximum of the
  // remainders is computed on the host the same way.
  atomicMax(&a->max_value, static_cast<int>(i * 7 % 100003));
  // The smallest value comes from the last thread: 5000000 - 524287 = 4475713.
  atomicMin(&a->min_value, 5000000u - i);
  // Reads the current value atomically by adding zero. This becomes the first guess for the
  // compare-and-swap loop.
  unsigned old = atomicAdd(&a->cas_count, 0u), seen;
  while ((seen = atomicCAS(&a->cas_count, old, old + 1)) != old) old = seen;
  // The values of i % 32 cover bits 0 to 31, so the result is the full mask.
  atomicOr(&a->or_bits, 1u << (i % 32));
  // The values of i % 31 clear bits 0 to 30 only. Bit 31 survives, which leaves 0x80000000.
  atomicAnd(&a->and_bits, ~(1u << (i % 31)));
  atomicSub(&a->sub_total, 3);
  // With limit 999 the counter wraps to 0 after reaching 999, so it ends at n mod 1000 = 288.
  atomicInc(&a->inc_counter, 999u);
}

TEST(EmuAtomics, ManyBlocksOnSeveralWorkers) {
  const unsigned blocks = 2048, threads = 256, n = blocks * threads;
  AtomicTotals a{};
  // The min and AND fields start at all ones, the identity values for those operations.
  a.min_value = ~0u;
  a.and_bits = ~0u;
  AtomicTotals* pa = &a;
  ASSERT_EQ(launch("atomics", dim3(blocks), dim3(threads), 0, [=] { atomics_kernel(pa); }),
            cudaSuccess);
  // The int sum and the maximum are recomputed serially on the host from the same formulas the
  // kernel uses.
  long long expected_int = 0;
  int expected_max = 0;
  for (unsigned i = 0; i < n; ++i) {
    expected_int += i % 1000;
    expected_max = std::max(expected_max, static_cast<int>(i * 7 % 100003));
  }
  EXPECT_EQ(a.int_sum, expected_int);
  EXPECT_EQ(a.ull_sum, static_cast<unsigned long long>(n) << 33);
  // The exact comparison is valid because every intermediate float sum is exact, as noted for the
  // kernel.
  EXPECT_EQ(a.float_sum, n * 0.5f);
  EXPECT_EQ(a.double_sum, n * 0.25);
  EXPECT_EQ(a.max_value, expected_max);
  EXPECT_EQ(a.min_value, 5000000u - (n - 1));
  EXPECT_EQ(a.cas_count, n);
  EXPECT_EQ(a.or_bits, kFull);
  EXPECT_EQ(a.and_bits, 0x80000000u);
  EXPECT_EQ(a.sub_total, -3 * static_cast<int>(n));
  EXPECT_EQ(a.inc_counter, n % 1000);
}

TEST(EmuAtomics, ReturnOldValues) {
  int i = 5;
  unsigned u = 7;
  float f = 1.5f;
  unsigned long long ull = 3;
  EXPECT_EQ(atomicExch(&i, 9), 5);
  EXPECT_EQ(atomicExch(&f, 2.5f), 1.5f);
  EXPECT_EQ(atomicCAS(&u, 6u, 1u), 7u);  // no match: unchanged
  EXPECT_EQ(u, 7u);
  EXPECT_EQ(atomicCAS(&u, 7u, 1u), 7u);
  EXPECT_EQ(u, 1u);
  EXPECT_EQ(atomicCAS(&ull, 3ull, 4ull), 3ull);
  // From 1, the decrement returns 1 and stores 0. From 0, the next call returns 0 and stores the
  // limit 4, because a value of 0 or above the limit is reset to the limit.
  EXPECT_EQ(atomicDec(&u, 4u), 1u);
  EXPECT_EQ(atomicDec(&u, 4u), 0u);
  // Shows the wrap from 0 to the limit.
  EXPECT_EQ(u, 4u);  // wraps to the limit from 0
  EXPECT_EQ(i, 9);
  EXPECT_EQ(f, 2.5f);
  EXPECT_EQ(ull, 4ull);
}

// ---------------------------------------------------------------------------------------------
// Launch configuration.

struct GeometryCase {
  // `valid` states whether the launch should pass configuration checks. It decides which error
  // code and which ran count the test expects.
  dim3 grid, block;
  size_t shared;
  bool valid;
};

// A valid launch stops at once: its first thread traps, so even the largest grid is cheap.
__global__ void trap_first_kernel(int* ran) {
  // Records that at least one thread started before the trap ended the launch.
  atomicAdd(ran, 1);
  __trap();
}

std::ostream& operator<<(std::ostream& os, const GeometryCase& c) {
  return os << "grid " << c.grid << " block " << c.block << " shared " << c.shared;
}

class EmuGeometry : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(EmuGeometry, ValidatedLikeTheHardware) {
  const GeometryCase c = GetParam();
  int ran = 0;
  int* r = &ran;
  const cudaError_t e =
      launch("geometry", c.grid, c.block, c.shared, [=] { trap_first_kernel(r); });
  if (c.valid) {
    // A valid configuration starts running and is then stopped by the trap, so the launch reports
    // cudaErrorLaunchFailure rather than success.
    EXPECT_EQ(e, cudaErrorLaunchFailure);
    EXPECT_GE(ran, 1);
  } else {
    EXPECT_EQ(e, cudaErrorInvalidConfiguration);
    EXPECT_EQ(ran, 0);
  }
  // The trap leaves a misuse report behind. Clearing it keeps later tests that count reports
  // starting from zero.
  zk_emu::reset_misuse_reports();
}

// The limits these cases imply: grid x up to 0x7fffffff, grid y and z up to 65535, block x and y
// up to 1024, block z up to 64, at most 1024 threads per block (33 * 32 and 16 * 16 * 5 fail), and
// at most 49152 bytes of shared memory. Zero in any dimension is invalid.
INSTANTIATE_TEST_SUITE_P(
    Limits, EmuGeometry,
    ::testing::Values(
        GeometryCase{dim3(1), dim3(1), 0, true}, GeometryCase{dim3(0), dim3(1), 0, false},
        GeometryCase{dim3(1, 0), dim3(1), 0, false}, GeometryCase{dim3(1, 1, 0), dim3(1), 0, false},
        GeometryCase{dim3(0x7ffffffeu), dim3(1), 0, true},
        GeometryCase{dim3(0x7fffffffu), dim3(1), 0, true},
        GeometryCase{dim3(0x80000000u), dim3(1), 0, false},
        GeometryCase{dim3(1, 65534), dim3(1), 0, true},
        GeometryCase{dim3(1, 65535), dim3(1), 0, true},
        GeometryCase{dim3(1, 65536), dim3(1), 0, false},
        GeometryCase{dim3(1, 1, 65535), dim3(1), 0, true},
        GeometryCase{dim3(1, 1, 65536), dim3(1), 0, false},
        GeometryCase{dim3(1), dim3(0), 0, false}, GeometryCase{dim3(1), dim3(1, 0), 0, false},
        GeometryCase{dim3(1), dim3(1, 1, 0), 0, false}, GeometryCase{dim3(1), dim3(1023), 0, true},
        GeometryCase{dim3(1), dim3(1024), 0, true}, GeometryCase{dim3(1), dim3(1025), 0, false},
        GeometryCase{dim3(1), dim3(1, 1024), 0, true},
        GeometryCase{dim3(1), dim3(1, 1025), 0, false},
        GeometryCase{dim3(1), dim3(1, 1, 63), 0, true},
        GeometryCase{dim3(1), dim3(1, 1, 64), 0, true},
        GeometryCase{dim3(1), dim3(1, 1, 65), 0, false},
        GeometryCase{dim3(1), dim3(32, 32), 0, true}, GeometryCase{dim3(1), dim3(33, 32), 0, false},
        GeometryCase{dim3(1), dim3(16, 16, 4), 0, true},
        GeometryCase{dim3(1), dim3(16, 16, 5), 0, false},
        GeometryCase{dim3(1), dim3(1), 49151, true}, GeometryCase{dim3(1), dim3(1), 49152, true},
        GeometryCase{dim3(1), dim3(1), 49153, false}));

// Static shared memory counts against the limit with the dynamic share, the variables of the
// device functions a kernel calls included: 24 KiB of the kernel's own plus 16 KiB of a helper's.
__device__ float* helper_words() {
  // The helper returns its shared array, so the kernel can use it like its own.
  __shared__ float words[4096];
  return words;
}

__global__ void static_shared_kernel(int* out) {
  // 6144 floats is 24 KiB. Together with the helper's array the kernel uses 40 KiB, which leaves 8
  // KiB of dynamic space under the 48 KiB limit.
  __shared__ float own[6144];
  float* helper = helper_words();
  own[threadIdx.x] = 1.0f;
  helper[threadIdx.x] = 2.0f;
  __syncthreads();
  out[blockIdx.x * blockDim.x + threadIdx.x] =
      static_cast<int>(own[threadIdx.x] + helper[threadIdx.x]);
}

TEST(EmuLaunchLimits, StaticSharedMemoryCountsWithTheDynamic) {
  struct Case {
    const char* kernel;
    size_t dynamic_bytes;
    cudaError_t expected;
    bool runs;
  };
  // The kernel name is what the emulator remembers. The same body under "static_shared_first" is
  // measured anew: it runs once and only then fails for 8196 dynamic bytes, its next launch is
  // rejected before running, and 0 dynamic bytes then succeeds.
  const Case cases[] = {
      {"static_shared", 0, cudaSuccess, true},  // the first launch measures 40 KiB
      {"static_shared", 8 * 1024, cudaSuccess, true},
      {"static_shared", 8 * 1024 + 1, cudaErrorInvalidConfiguration, false},
      // Too much at the first launch: found only once the kernel has run.
      {"static_shared_first", 8 * 1024 + 4, cudaErrorInvalidConfiguration, true},
      {"static_shared_first", 8 * 1024 + 4, cudaErrorInvalidConfiguration, false},
      {"static_shared_first", 0, cudaSuccess, true},
  };
  for (const Case& c : cases) {
    std::vector<int> out(64, 0);
    int* o = out.data();
    EXPECT_EQ(
        launch(c.kernel, dim3(2), dim3(32), c.dynamic_bytes, [=] { static_shared_kernel(o); }),
        c.expected)
        << c.kernel << " with " << c.dynamic_bytes << " dynamic bytes";
    // Each thread stores 1 + 2 = 3 when the body ran. A vector of zeros shows that it never
    // started.
    EXPECT_EQ(out, std::vector<int>(64, c.runs ? 3 : 0)) << c.kernel;
  }
}

// ---------------------------------------------------------------------------------------------
// Misuse reports.

enum class Misuse {
  kExitedBeforeCall,
  kExitedWhileWaiting,
  kNonexistentLane,
  kMaskWithoutSelf,
  kDisagreeingMasks,
  kDisagreeingOperations,
  kWidthNotPowerOfTwo,
  kWidthZero,
  kWidthAboveWarp,
  kDifferentBarriers,
  kDeadlock,
  kTrap,
};

// Only block 2 misbehaves, so that the report must name the right block.
__global__ void misuse_kernel(Misuse kind, int* sink) {
  // Blocks other than 2 leave at once, so a report must name block (2,0,0) to be correct.
  if (blockIdx.x != 2) return;
  const unsigned lane = threadIdx.x % 32;
  int v = static_cast<int>(threadIdx.x);
  switch (kind) {
    case Misuse::kExitedBeforeCall:
      // Lane 0 exits before the other lanes call a shuffle whose mask still names lane 0.
      if (lane == 0) return;
      v = __shfl_sync(kFull, v, 1);
      break;
    case Misuse::kExitedWhileWaiting:
      // Lane 31 exits while lanes 0 to 30 may already be waiting for it inside the full-mask
      // shuffle.
      if (lane == 31) return;
      v = __shfl_sync(kFull, v, 1);
      break;
    case Misuse::kNonexistentLane:
      // Launched with 40 threads, warp 1 has only lanes 0 to 7, yet the full mask names lanes 8 to
      // 31 as well.
      __syncwarp(kFull);  // launched with 40 threads: warp 1 has 8 lanes
      break;
    case Misuse::kMaskWithoutSelf:
      // Lane 0 syncs with a mask that names only lane 1, not itself.
      if (lane == 0) __syncwarp(0x2u);
      break;
    case Misuse::kDisagreeingMasks:
      // Lane 0 passes 0x3 while lanes 1 and 2 pass 0x7, so the lanes disagree about who takes
      // part.
      if (lane < 3) v = __shfl_sync(lane == 0 ? 0x3u : 0x7u, v, 0);
      break;
    case Misuse::kDisagreeingOperations:
      // Lanes 0 and 1 agree on the mask but call different collectives, __syncwarp and
      // __ballot_sync.
      if (lane == 0) {
        __syncwarp(0x3u);
      } else if (lane == 1) {
        v = static_cast<int>(__ballot_sync(0x3u, 1));
      }
      break;
    case Misuse::kWidthNotPowerOfTwo:
      // A width of 12 is not a power of two. The widths 0 and 64 below are reported with the same
      // message.
      v = __shfl_xor_sync(kFull, v, 1, 12);
      break;
    case Misuse::kWidthZero:
      v = __shfl_down_sync(kFull, v, 1, 0);
      break;
    case Misuse::kWidthAboveWarp:
      v = __shfl_up_sync(kFull, v, 1, 64);
      break;
    case Misuse::kDifferentBarriers:
      // The two branches call __syncthreads at separate places in the code. Threads 0 to 15 and 16
      // to 31 wait at different barriers, which is reported as a misuse.
      if (threadIdx.x < 16) {
        __syncthreads();
      } else {
        __syncthreads();
      }
      break;
    case Misuse::kDeadlock:
      // With two threads, thread 0 waits for lane 1 in the shuffle while thread 1 waits at the
      // block barrier for thread 0, so neither can proceed.
      if (threadIdx.x == 0) {
        v = __shfl_sync(0x3u, v, 1);
      } else {
        __syncthreads();
      }
      break;
    case Misuse::kTrap:
      if (threadIdx.x == 5) __trap();
      break;
  }
  // The store keeps `v` in use. The sink holds 64 ints, which is enough for the largest block of
  // 40 threads.
  sink[threadIdx.x] = v;
}

// `expected` is a fragment that the report must contain under index order, the schedule used with
// seed 0.
struct MisuseCase {
  const char* kernel;
  Misuse kind;
  unsigned threads;
  const char* expected;
};

std::ostream& operator<<(std::ostream& os, const MisuseCase& c) { return os << c.kernel; }

class EmuMisuse : public ::testing::TestWithParam<MisuseCase> {};

// The texts name the lanes that index order meets first; any other order must still report.
TEST_P(EmuMisuse, ReportedNotHung) {
  // Each misuse kind runs under seed 0 and seed 5. Only seed 0 has a predictable report text,
  // while seed 5 must still produce a report.
  const MisuseCase c = GetParam();
  // The second seed reorders execution. The report must still name the kernel and the block, even
  // though the lanes it names may differ.
  for (uint64_t seed : {0, 5}) {
    zk_emu::set_schedule_seed(seed);
    zk_emu::reset_misuse_reports();
    std::vector<int> sink(64);
    int* s = sink.data();
    const Misuse kind = c.kind;
    // Four blocks are launched so that block 2, the only faulty one, exists.
    EXPECT_EQ(launch(c.kernel, dim3(4), dim3(c.threads), 0, [=] { misuse_kernel(kind, s); }),
              cudaErrorLaunchFailure);
    // Exactly one report is expected per failed launch, even though several threads of block 2 may
    // be stuck.
    EXPECT_EQ(zk_emu::misuse_count(), 1);
    const std::string report = zk_emu::last_misuse_report();
    EXPECT_NE(report.find(std::string("kernel '") + c.kernel + "'"), std::string::npos) << report;
    EXPECT_NE(report.find("block (2,0,0)"), std::string::npos) << report;
    // The exact text is checked only under seed 0, whose index order fixes which lanes the report
    // mentions first.
    if (seed == 0) EXPECT_NE(report.find(c.expected), std::string::npos) << report;
    // The report must fit on one line.
    EXPECT_EQ(report.find('\n'), std::string::npos) << report;
    zk_emu::reset_misuse_reports();
    EXPECT_EQ(zk_emu::misuse_count(), 0);
    EXPECT_STREQ(zk_emu::last_misuse_report(), "");
  }
  zk_emu::reset_schedule_seed();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EmuMisuse,
    ::testing::Values(
        MisuseCase{"exited_before", Misuse::kExitedBeforeCall, 32,
                   "lane 1 of warp 0 (thread (1,0,0)): mask 0xffffffff names lanes {0} that "
                   "have exited"},
        MisuseCase{"exited_while_waiting", Misuse::kExitedWhileWaiting, 32,
                   "lane 31 of warp 0 (thread (31,0,0)) exited while lanes {0-30} wait for it in "
                   "__shfl_sync"},
        MisuseCase{"nonexistent", Misuse::kNonexistentLane, 40,
                   "lane 0 of warp 1 (thread (32,0,0)): mask 0xffffffff names lanes {8-31} that "
                   "do not exist"},
        MisuseCase{"without_self", Misuse::kMaskWithoutSelf, 32,
                   "mask 0x00000002 does not include the calling lane"},
        MisuseCase{"disagreeing_masks", Misuse::kDisagreeingMasks, 32,
                   "lanes disagree: lane 1 of warp 0 (thread (1,0,0)) calls __shfl_sync with mask "
                   "0x00000007 while lanes {0} wait for it in __shfl_sync with mask 0x00000003"},
        MisuseCase{"disagreeing_ops", Misuse::kDisagreeingOperations, 32,
                   "calls __ballot_sync with mask 0x00000003 while lanes {0} wait for it in "
                   "__syncwarp"},
        MisuseCase{"width_12", Misuse::kWidthNotPowerOfTwo, 32,
                   "__shfl_xor_sync by lane 0 of warp 0 (thread (0,0,0)): width 12 is not a power "
                   "of two"},
        MisuseCase{"width_0", Misuse::kWidthZero, 32, "width 0 is not a power of two"},
        MisuseCase{"width_64", Misuse::kWidthAboveWarp, 32, "width 64 is not a power of two"},
        MisuseCase{"split_barrier", Misuse::kDifferentBarriers, 32,
                   "threads are at different barriers: thread (16,0,0) reached __syncthreads"},
        MisuseCase{"deadlock", Misuse::kDeadlock, 2,
                   "deadlock, no thread can continue: 1 thread(s) wait at __syncthreads"},
        MisuseCase{"trap", Misuse::kTrap, 32, "__trap() at"}));

// Checks that a misuse stops the rest of the grid and that the worker threads stay usable for the
// next launch.
TEST(EmuMisuseRecovery, GridStopsAndLaterLaunchesRun) {
  zk_emu::reset_misuse_reports();
  int blocks_run = 0;
  int* br = &blocks_run;
  std::vector<int> sink(32);
  int* s = sink.data();
  // 20000 blocks, of which only block 2 deadlocks. Counting the blocks that started shows whether
  // the launch gave up early.
  const unsigned grid = 20000;
  EXPECT_EQ(launch("stops_early", dim3(grid), dim3(32), 0,
                   [=] {
                     if (threadIdx.x == 0) atomicAdd(br, 1);
                     // Every block runs the deadlock case, but only block 2 gets past the early
                     // return in misuse_kernel.
                     misuse_kernel(Misuse::kDeadlock, s);
                   }),
            cudaErrorLaunchFailure);
  // If every block had run, the failure would not have cut the grid short.
  EXPECT_LT(blocks_run, static_cast<int>(grid));
  // Abandoned fibers must not disturb the next launch on the same workers.
  std::vector<unsigned> seen(6 * kRounds * 256);
  unsigned* sn = seen.data();
  ASSERT_EQ(launch("after_misuse", dim3(6), dim3(256), 0, [=] { barrier_rounds_kernel(sn); }),
            cudaSuccess);
  // Index (1 * kRounds + 0) * 256 + 255 is block 1, round 0, thread 255. That thread reads thread
  // 0's value 0 * 10000 + 0 = 0.
  EXPECT_EQ(seen[kRounds * 256 + 255], 0u);  // block 1, round 0: thread 255 reads thread 0
  EXPECT_EQ(seen[256 + 255], 10000u);        // block 0, round 1
  // The report from the failed launch is still the only one, so the clean launch added none.
  EXPECT_EQ(zk_emu::misuse_count(), 1);
  zk_emu::reset_misuse_reports();
}

// An exception thrown by one thread (block 3, thread 5) after a barrier must end the launch and
// reach the caller. The next launch must run all 128 of its threads.
TEST(EmuExceptions, EscapingExceptionStopsLaunchAndIsRethrown) {
  EXPECT_THROW(launch("throws", dim3(64), dim3(64), 0,
                      [] {
                        __syncthreads();
                        // The barrier comes before the throw, so other threads of the block are
                        // already past the barrier when the exception starts.
                        if (blockIdx.x == 3 && threadIdx.x == 5) throw std::runtime_error("boom");
                      }),
               std::runtime_error);
  int ok = 0;
  int* p = &ok;
  // Two blocks of 64 threads must each add 1, giving exactly 128.
  EXPECT_EQ(launch("after_throw", dim3(2), dim3(64), 0, [=] { atomicAdd(p, 1); }), cudaSuccess);
  EXPECT_EQ(ok, 128);
}

// gtest death tests fork: the child has no pool workers and must still run multi-block grids.
TEST(EmuForkedChild, LaunchesRunWithoutThePool) {
#if defined(ZK_EMU_RACE_CHECK)
  GTEST_SKIP() << "ThreadSanitizer ignores synchronisation in a child forked from threads";
#endif
  // The first launch makes sure the worker pool exists before the fork. The child then inherits
  // the pool's state but not its threads.
  int warm = 0;
  int* pw = &warm;
  // 8 blocks of 32 threads give 256 increments.
  ASSERT_EQ(launch("warm_pool", dim3(8), dim3(32), 0, [=] { atomicAdd(pw, 1); }), cudaSuccess);
  ASSERT_EQ(warm, 256);
  // The child runs a 64-block grid. It exits 0 only if all 64 * 32 = 2048 threads incremented the
  // counter.
  EXPECT_EXIT(
      {
        alarm(10);  // a launch waiting for workers that do not exist fails instead of hanging
        int n = 0;
        int* pn = &n;
        const cudaError_t e = launch("in_child", dim3(64), dim3(32), 0, [=] { atomicAdd(pn, 1); });
        std::exit(e == cudaSuccess && n == 64 * 32 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------------------------
// Conversion and arithmetic intrinsics (plain functions: no launch needed).

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// Holds the expected results for nearest-even, toward-zero, downward and upward rounding.
struct F2ICase {
  float x;
  int rn, rz, rd, ru;
};

// Prints only the input value, which is enough to identify a failing row.
std::ostream& operator<<(std::ostream& os, const F2ICase& c) { return os << c.x; }

class EmuFloatToInt : public ::testing::TestWithParam<F2ICase> {};

TEST_P(EmuFloatToInt, AllRoundingModes) {
  const F2ICase c = GetParam();
  EXPECT_EQ(__float2int_rn(c.x), c.rn) << c.x;
  EXPECT_EQ(__float2int_rz(c.x), c.rz) << c.x;
  EXPECT_EQ(__float2int_rd(c.x), c.rd) << c.x;
  EXPECT_EQ(__float2int_ru(c.x), c.ru) << c.x;
}

constexpr int kIntMax = std::numeric_limits<int>::max();
constexpr int kIntMin = std::numeric_limits<int>::min();

// The rows cover ties to even (0.5 gives 0 and 2.5 gives 2), the float just below 0.5, a .5 value
// near 2^22, the largest float below 2^31, saturation to INT_MAX and INT_MIN, infinities, and NaN,
// which gives 0.
INSTANTIATE_TEST_SUITE_P(
    Table, EmuFloatToInt,
    ::testing::Values(F2ICase{0.5f, 0, 0, 0, 1}, F2ICase{1.5f, 2, 1, 1, 2},
                      F2ICase{2.5f, 2, 2, 2, 3}, F2ICase{-0.5f, 0, 0, -1, 0},
                      F2ICase{-1.5f, -2, -1, -2, -1}, F2ICase{-2.5f, -2, -2, -3, -2},
                      F2ICase{0.49999997f, 0, 0, 0, 1}, F2ICase{-0.0f, 0, 0, 0, 0},
                      F2ICase{4194305.5f, 4194306, 4194305, 4194305, 4194306},
                      F2ICase{2147483520.0f, 2147483520, 2147483520, 2147483520, 2147483520},
                      F2ICase{2147483648.0f, kIntMax, kIntMax, kIntMax, kIntMax},
                      F2ICase{-2147483648.0f, kIntMin, kIntMin, kIntMin, kIntMin},
                      F2ICase{-2147483904.0f, kIntMin, kIntMin, kIntMin, kIntMin},
                      F2ICase{1e20f, kIntMax, kIntMax, kIntMax, kIntMax},
                      F2ICase{-1e20f, kIntMin, kIntMin, kIntMin, kIntMin},
                      F2ICase{kInf, kIntMax, kIntMax, kIntMax, kIntMax},
                      F2ICase{-kInf, kIntMin, kIntMin, kIntMin, kIntMin},
                      F2ICase{kNaN, 0, 0, 0, 0}));

// Negative inputs saturate to 0 for unsigned results. The 64-bit toward-zero conversion keeps
// values up to 2^63 exactly and saturates beyond that.
TEST(EmuConversions, OtherFloatToIntegerForms) {
  constexpr unsigned kUintMax = std::numeric_limits<unsigned>::max();
  constexpr long long kLlMax = std::numeric_limits<long long>::max();
  constexpr long long kLlMin = std::numeric_limits<long long>::min();
  // Each row gives unsigned results for nearest and toward-zero rounding, and a long long result
  // for toward-zero rounding.
  const struct {
    float x;
    unsigned u_rn, u_rz;
    long long ll_rz;
  } cases[] = {
      {2.5f, 2u, 2u, 2},
      {3.5f, 4u, 3u, 3},
      {-1.0f, 0u, 0u, -1},
      {-0.7f, 0u, 0u, 0},
      {4294967040.0f, 4294967040u, 4294967040u, 4294967040ll},
      {4294967296.0f, kUintMax, kUintMax, 4294967296ll},
      {9223372036854775808.0f, kUintMax, kUintMax, kLlMax},
      {-9223372036854775808.0f, 0u, 0u, kLlMin},
      {-1e30f, 0u, 0u, kLlMin},
      {kNaN, 0u, 0u, 0},
      {kInf, kUintMax, kUintMax, kLlMax},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(__float2uint_rn(c.x), c.u_rn) << c.x;
    EXPECT_EQ(__float2uint_rz(c.x), c.u_rz) << c.x;
    EXPECT_EQ(__float2ll_rz(c.x), c.ll_rz) << c.x;
  }
}

// Above 2^24, floats are spaced 2 apart. 16777217 lies halfway between 16777216 and 16777218 and
// rounds to the even mantissa, 16777216.
TEST(EmuConversions, IntegerToFloat) {
  const struct {
    long long x;
    float rn;
  } signed_cases[] = {
      {16777216, 16777216.0f},
      {16777217, 16777216.0f},  // tie: to even
      {16777219, 16777220.0f},
      {16777221, 16777220.0f},  // tie: to even
      {-16777217, -16777216.0f},
      {2147483647, 2147483648.0f},
      {-2147483648LL, -2147483648.0f},
      {0, 0.0f},
      {-1, -1.0f},
  };
  for (const auto& c : signed_cases) {
    EXPECT_EQ(__int2float_rn(static_cast<int>(c.x)), c.rn) << c.x;
    EXPECT_EQ(__ll2float_rn(c.x), c.rn) << c.x;
  }
  // Toward-zero rounding drops the odd unit: 16777219 becomes 16777218, with the same magnitude
  // for the negative input.
  EXPECT_EQ(__int2float_rz(16777219), 16777218.0f);
  EXPECT_EQ(__int2float_rz(-16777219), -16777218.0f);
  // 4294967295 lies within half a spacing of 2^32, so it rounds up to 2^32.
  EXPECT_EQ(__uint2float_rn(4294967295u), 4294967296.0f);
  EXPECT_EQ(__uint2float_rn(16777217u), 16777216.0f);
  // 2^53 + 1 lies far below half of the float spacing at 2^53, so it rounds down to 2^53.
  EXPECT_EQ(__ll2float_rn((1LL << 53) + 1), 9007199254740992.0f);
  EXPECT_EQ(__ll2float_rn(std::numeric_limits<long long>::max()), 9223372036854775808.0f);
  // At 2^40 the float spacing is 2^17. Adding 2^16 alone would be an exact tie, and the extra 1
  // pushes the value past it, so the result rounds up to 2^40 + 2^17.
  EXPECT_EQ(__ll2float_rn((1LL << 40) + (1LL << 16) + 1), 0x1.000002p40f);  // above the tie
}

// `expected` is the sum of `a` and `b` truncated toward zero. A NaN expected value means any NaN
// is accepted.
struct BinaryCase {
  float a, b, expected;
};

std::ostream& operator<<(std::ostream& os, const BinaryCase& c) {
  return os << std::hexfloat << c.a << " + " << c.b;
}

class EmuAddRz : public ::testing::TestWithParam<BinaryCase> {};

// Besides the value, the sign bit is compared, so a negative zero cannot stand in for 1 + (-1) =
// +0.
TEST_P(EmuAddRz, TruncatesExactSum) {
  const BinaryCase c = GetParam();
  const float r = __fadd_rz(c.a, c.b);
  if (std::isnan(c.expected)) {
    EXPECT_TRUE(std::isnan(r));
  } else {
    EXPECT_EQ(r, c.expected) << std::hexfloat << c.a << " + " << c.b;
    // signbit separates +0 from -0, which compare equal under EXPECT_EQ.
    EXPECT_EQ(std::signbit(r), std::signbit(c.expected));
  }
}

// For example, 1 + 1.5 * 2^-24 is 0.75 of an ulp above 1. Rounding to nearest goes up, but
// truncation stays at 1. FLT_MAX + FLT_MAX truncates to FLT_MAX instead of overflowing to
// infinity.
INSTANTIATE_TEST_SUITE_P(
    Table, EmuAddRz,
    ::testing::Values(BinaryCase{1.0f, 0x1.8p-24f, 1.0f},           // nearest would round up
                      BinaryCase{-1.0f, -0x1.8p-24f, -1.0f},        // symmetric
                      BinaryCase{1.0f, -0x1p-25f, 0x1.fffffep-1f},  // nearest: tie back to 1
                      BinaryCase{1.0f, 0x1p-23f, 0x1.000002p0f},    // exact
                      BinaryCase{0x1p24f, 1.0f, 0x1p24f}, BinaryCase{0x1p24f, 3.0f, 0x1.000002p24f},
                      BinaryCase{FLT_MAX, FLT_MAX, FLT_MAX},
                      BinaryCase{-FLT_MAX, -FLT_MAX, -FLT_MAX}, BinaryCase{1.0f, -1.0f, 0.0f},
                      BinaryCase{0x1p-149f, 0x1p-149f, 0x1p-148f}, BinaryCase{kInf, 1.0f, kInf},
                      BinaryCase{kInf, -kInf, kNaN}));

TEST(EmuArithmetic, OtherRoundedOperations) {
  EXPECT_EQ(__fsub_rz(1.0f, 0x1p-25f), 0x1.fffffep-1f);
  // The exact product 3 + 3 * 2^-23 is 1.5 ulps above 3 at this exponent. Truncation keeps 1 ulp,
  // while nearest rounding goes to 2 ulps.
  EXPECT_EQ(__fmul_rz(3.0f, 0x1.000002p0f), 0x1.800002p1f);  // nearest gives 0x1.800004p1
  EXPECT_EQ(__fmul_rn(3.0f, 0x1.000002p0f), 0x1.800004p1f);
  EXPECT_EQ(__fmul_rz(-3.0f, 0x1.000002p0f), -0x1.800002p1f);
  // Toward-zero rounding never overflows to infinity and never underflows a non-zero product to
  // zero.
  EXPECT_EQ(__fmul_rz(FLT_MAX, 2.0f), FLT_MAX);
  // 1.5 times the smallest subnormal truncates back to that subnormal.
  EXPECT_EQ(__fmul_rz(0x1p-149f, 1.5f), 0x1p-149f);
  EXPECT_EQ(__fadd_rn(1.0f, 0x1.8p-24f), 0x1.000002p0f);
  // The exact value (1 + 2^-12)^2 - 1 = 2^-11 + 2^-24 is representable. Rounding the product first
  // would lose the 2^-24 term as a tie to even and leave 2^-11.
  EXPECT_EQ(__fmaf_rn(0x1.001p0f, 0x1.001p0f, -1.0f), 0x1.0008p-11f);  // one rounding, not two
  EXPECT_EQ(__fdiv_rn(1.0f, 3.0f), 1.0f / 3.0f);
  EXPECT_EQ(__frcp_rn(4.0f), 0.25f);
  // The correctly rounded square root of 2 in float.
  EXPECT_EQ(__fsqrt_rn(2.0f), 0x1.6a09e6p0f);
  // Approximations: within their 2 ulps, not necessarily exact.
  EXPECT_LE(ulps_from(rsqrtf(4.0f), 0.5), 2.0);
  // For divisors above 2^126 the fast division returns 0, and infinity divided by such a divisor
  // gives NaN.
  EXPECT_EQ(__fdividef(1.0f, 0x1p127f), 0.0f);
  EXPECT_TRUE(std::isnan(__fdividef(kInf, 0x1p127f)));
  EXPECT_LE(ulps_from(__fdividef(6.0f, 3.0f), 2.0), 2.0);
  // NaN saturates to 0, and values outside [0, 1] clamp to the nearer end.
  EXPECT_EQ(__saturatef(kNaN), 0.0f);
  EXPECT_EQ(__saturatef(-1.0f), 0.0f);
  EXPECT_EQ(__saturatef(2.0f), 1.0f);
  EXPECT_EQ(__saturatef(0.25f), 0.25f);
  // A NaN operand is ignored, so the other operand is returned.
  EXPECT_EQ(min(3.0f, kNaN), 3.0f);
  EXPECT_EQ(max(-1, 4u), 0xffffffffu);  // mixed signedness compares as unsigned
  EXPECT_EQ(min(-1, -4), -4);
}

// Packs two 16-bit halves, `lo` in bits 0 to 15 and `hi` in bits 16 to 31. Negative `lo` is masked
// so that its sign bits do not spill into the high half.
int pack16(int lo, int hi) {
  return static_cast<int>((static_cast<unsigned>(lo) & 0xffffu) |
                          (static_cast<unsigned>(hi) << 16));
}
// Packs four bytes, b0 lowest. All but the top byte are masked to 8 bits, and b3's excess bits
// shift out past bit 31.
int pack8(int b0, int b1, int b2, int b3) {
  return static_cast<int>(
      (static_cast<unsigned>(b0) & 0xffu) | ((static_cast<unsigned>(b1) & 0xffu) << 8) |
      ((static_cast<unsigned>(b2) & 0xffu) << 16) | (static_cast<unsigned>(b3) << 24));
}

// The signed forms multiply the two 16-bit halves of `a` by bytes 0 and 1 of `b` (lo) or by bytes
// 2 and 3 (hi), then add `c`. Sums that pass the int range wrap modulo 2^32, as in the INT_MAX and
// INT_MIN rows.
TEST(EmuIntegerIntrinsics, DotProducts) {
  const struct {
    int a, b, c, lo, hi;
  } cases[] = {
      {pack16(-3, 1000), pack8(-128, 127, 5, -7), 10, 10 + 384 + 127000, 10 - 15 - 7000},
      {pack16(32767, 32767), pack8(127, 127, -128, -128), kIntMax, -2139160831, 2139095295},
      {pack16(32767, 32767), pack8(127, 127, -128, -128), kIntMin, -2139160830, 2139095296},
      {pack16(-32768, -32768), pack8(-128, -128, 1, 1), 0, 8388608, -65536},
      {0, pack8(1, 2, 3, 4), -5, -5, -5},
  };
  for (const auto& c : cases) {
    // First row: lo = 10 + (-3)(-128) + 1000 * 127, and hi = 10 + (-3) * 5 + 1000 * (-7).
    EXPECT_EQ(__dp2a_lo(c.a, c.b, c.c), c.lo);
    EXPECT_EQ(__dp2a_hi(c.a, c.b, c.c), c.hi);
  }
  // The unsigned overload reads the halves and bytes as unsigned, so 0xffff counts as 65535 rather
  // than -1.
  EXPECT_EQ(__dp2a_lo(0x0002ffffu, 0x00000301u, 7u), 7u + 65535u * 1u + 2u * 3u);
  // The high form uses bytes 2 and 3 of b, here 0x03 and 0xff, giving 65535 * 3 + 2 * 255.
  EXPECT_EQ(__dp2a_hi(0x0002ffffu, 0xff030000u, 7u), 7u + 65535u * 3u + 2u * 255u);
  // Multiplies the four byte pairs, each byte read as signed, and adds them to c: 5 - 12 - 21 - 32
  // + 100 = 40.
  EXPECT_EQ(__dp4a(pack8(1, -2, 3, -4), pack8(5, 6, -7, 8), 100), 100 + 5 - 12 - 21 - 32);
}

// Each 16-bit half adds with signed saturation, independently of the other. 30000 + 10000 clamps
// to 32767, and -30000 - 10000 clamps to -32768.
TEST(EmuIntegerIntrinsics, SaturatingHalfwordAdd) {
  const struct {
    int a_lo, a_hi, b_lo, b_hi, r_lo, r_hi;
  } cases[] = {
      {30000, -30000, 10000, -10000, 32767, -32768},
      {32767, -32768, 1, -1, 32767, -32768},
      {-5, 7, 3, -9, -2, -2},
      {-32768, 32767, 32767, -32768, -1, -1},
      {100, 0, -200, 0, -100, 0},
  };
  for (const auto& c : cases) {
    // The operands go in and the result comes out as unsigned words. The expected halves are
    // packed the same way, so both halves are checked in one comparison.
    EXPECT_EQ(__vaddss2(static_cast<unsigned>(pack16(c.a_lo, c.a_hi)),
                        static_cast<unsigned>(pack16(c.b_lo, c.b_hi))),
              static_cast<unsigned>(pack16(c.r_lo, c.r_hi)));
  }
}

TEST(EmuIntegerIntrinsics, BitsAndMultiplies) {
  // Selector nibbles index the eight bytes of {b:a}, with bytes 0 to 3 from a and 4 to 7 from b.
  // The nibbles 0, 4, 1, 5 select 0x00, 0x44, 0x11, 0x55, from low byte to high.
  EXPECT_EQ(__byte_perm(0x33221100u, 0x77665544u, 0x5140u), 0x55114400u);
  // Only the low 3 bits of each of the low four nibbles count. f, e, d, c become 7, 6, 5, 4, which
  // select 0x77, 0x66, 0x55, 0x44, and the upper selector half is ignored.
  EXPECT_EQ(__byte_perm(0x33221100u, 0x77665544u, 0xffffcdefu), 0x44556677u);  // 3 bits used
  // Four nibbles of 0xf plus the final 1 give 4 * 4 + 1 = 17 set bits.
  EXPECT_EQ(__popc(0xf0f0f0f1u), 17);
  EXPECT_EQ(__clz(0), 32);
  EXPECT_EQ(__clz(1), 31);
  EXPECT_EQ(__clz(-1), 0);
  // The bit position counts from 1, so 0 means no bit is set. 12 is 0b1100, whose lowest set bit
  // is bit 3.
  EXPECT_EQ(__ffs(0), 0);
  EXPECT_EQ(__ffs(static_cast<int>(0x80000000u)), 32);
  EXPECT_EQ(__ffs(12), 3);
  EXPECT_EQ(__brev(1u), 0x80000000u);
  EXPECT_EQ(__brev(0x12345678u), 0x1e6a2c48u);
  EXPECT_EQ(__mul24(-1, 5), -5);
  // Only 24 bits are used, so 0x00800000 reads as -2^23, and the product with 2 is -2^24.
  EXPECT_EQ(__mul24(0x00800000, 2), -16777216);    // bit 23 is the sign
  // The bits above bit 23 are dropped, leaving 3 * 5.
  EXPECT_EQ(__mul24(0x7f000003, 0x01000005), 15);  // bits above 23 are ignored
  // (2^32 - 1)^2 = 2^64 - 2^33 + 1, whose upper 32 bits are 2^32 - 2.
  EXPECT_EQ(__umulhi(0xffffffffu, 0xffffffffu), 0xfffffffeu);
  EXPECT_EQ(__mulhi(-1, 1), -1);
  // (-2^31)^2 = 2^62, whose upper 32 bits are 2^30.
  EXPECT_EQ(__mulhi(kIntMin, kIntMin), 1 << 30);
  EXPECT_EQ(__umul64hi(~0ull, ~0ull), 0xfffffffffffffffeull);
  // -2^63 * 2 = -2^64, whose upper 64 bits are all ones, that is, -1.
  EXPECT_EQ(__mul64hi(std::numeric_limits<long long>::min(), 2), -1);
  // The left funnel shift treats hi:lo as 64 bits and returns the upper word: 0x1_80000000 << 1
  // gives 0x3. The clamped form below limits the shift to 32.
  EXPECT_EQ(__funnelshift_l(0x80000000u, 0x1u, 1), 0x3u);
  // A clamped shift of 40 counts as 32, so the whole low word moves up and the result is
  // 0x80000000.
  EXPECT_EQ(__funnelshift_lc(0x80000000u, 0x1u, 40), 0x80000000u);
  // The right funnel shift returns the lower word: 0x3_00000001 >> 1 = 0x1_80000000 gives
  // 0x80000000.
  EXPECT_EQ(__funnelshift_r(0x1u, 0x3u, 1), 0x80000000u);
  EXPECT_EQ(__float_as_uint(1.0f), 0x3f800000u);
  EXPECT_EQ(__int_as_float(0x40490fdb), 3.14159274f);
  EXPECT_EQ(__double_as_longlong(1.0), 0x3ff0000000000000LL);
}

// ---------------------------------------------------------------------------------------------
// Throughput.

__global__ void saxpy_kernel(int n, float a, const float* x, float* y) {
  // The guard matters only when n is not a multiple of the block size. Here 2^24 divides into
  // exactly 65536 blocks of 256 threads.
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) y[i] = a * x[i] + y[i];
}

TEST(EmuTiming, SixteenMillionThreads) {
#if defined(ZK_EMU_RACE_CHECK)
  GTEST_SKIP() << "every CUDA thread is a ThreadSanitizer fiber here";
#endif
  // 2^24 elements at 256 threads per block give 65536 blocks, which matches the printed label.
  const int n = 1 << 24;
  std::vector<float> x(n), y(n);
  for (int i = 0; i < n; ++i) {
    x[i] = static_cast<float>(i % 1024);
    y[i] = 1.0f;
  }
  const float* px = x.data();
  float* py = y.data();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(launch("saxpy", dim3(n / 256), dim3(256), 0, [=] { saxpy_kernel(n, 2.0f, px, py); }),
            cudaSuccess);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("saxpy, 65536 blocks of 256 threads: %.3f s\n", seconds);
  // Samples every 4099th element. Each sample holds a * x + y = 2 * (i % 1024) + 1.
  for (int i = 0; i < n; i += 4099) ASSERT_EQ(y[i], 2.0f * (i % 1024) + 1.0f) << i;
  // The whole launch must finish within ten seconds.
  EXPECT_LT(seconds, 10.0);
}

// ---------------------------------------------------------------------------------------------
// Fast intrinsics and float atomics as the hardware computes them.

struct ApproxCase {
  // `fast` is the emulated intrinsic, and `exact` computes the double reference it is compared
  // against.
  const char* name;
  std::function<float(float)> fast;
  std::function<double(double)> exact;
  float lo, hi;
  // Documented bound for x: in ulps, or absolute when `absolute` is set.
  std::function<double(float)> bound;
  // When set, the bound is an absolute difference from the exact value. Otherwise it is measured
  // in ulps by ulps_from.
  bool absolute;
};

// Each case gives the interval of x to test and the allowed error. For __expf the bound grows with
// |x|: at x = 10 it is 2 + floor(11.73) = 13 ulps.
std::vector<ApproxCase> approx_cases() {
  return {
      {"__expf", [](float x) { return __expf(x); }, [](double x) { return std::exp(x); }, -80.f,
       80.f, [](float x) { return 2.0 + std::floor(std::fabs(1.173 * x)); }, false},
      {"__exp10f", [](float x) { return __exp10f(x); }, [](double x) { return std::pow(10.0, x); },
       -30.f, 30.f, [](float x) { return 2.0 + std::floor(std::fabs(2.97 * x)); }, false},
      {"__logf near 1", [](float x) { return __logf(x); }, [](double x) { return std::log(x); },
       0.5f, 2.f, [](float) { return std::exp2(-21.41); }, true},
      {"__logf", [](float x) { return __logf(x); }, [](double x) { return std::log(x); }, 2.5f,
       1e30f, [](float) { return 3.0; }, false},
      {"__log2f near 1", [](float x) { return __log2f(x); }, [](double x) { return std::log2(x); },
       0.5f, 2.f, [](float) { return std::exp2(-22.0); }, true},
      {"__log10f", [](float x) { return __log10f(x); }, [](double x) { return std::log10(x); },
       1e-30f, 0.4f, [](float) { return 3.0; }, false},
      {"__sinf", [](float x) { return __sinf(x); }, [](double x) { return std::sin(x); }, -3.14f,
       3.14f, [](float) { return std::exp2(-21.41); }, true},
      {"__cosf", [](float x) { return __cosf(x); }, [](double x) { return std::cos(x); }, -3.14f,
       3.14f, [](float) { return std::exp2(-21.19); }, true},
      {"rsqrtf", [](float x) { return rsqrtf(x); }, [](double x) { return 1.0 / std::sqrt(x); },
       1e-30f, 1e30f, [](float) { return 2.0; }, false},
      {"__fdividef", [](float x) { return __fdividef(x, 3.0f); }, [](double x) { return x / 3.0; },
       -1e30f, 1e30f, [](float) { return 2.0; }, false},
  };
}

// Inputs spread over [lo, hi], geometrically where the range spans decades.
std::vector<float> sample_inputs(float lo, float hi) {
  // Returns 2001 points, both ends included.
  std::vector<float> xs;
  const int n = 2000;
  // A geometric spread is used only for positive ranges spanning more than a factor of 100, such
  // as 1e-30 to 0.4. Ranges that include zero or negatives, like -80 to 80, stay linear.
  const bool geometric = lo > 0.0f && hi / lo > 100.0f;
  for (int i = 0; i <= n; ++i) {
    const double t = static_cast<double>(i) / n;
    // With the geometric spread, point i is lo * (hi / lo)^(i / n). Consecutive points then differ
    // by a constant factor, so every decade receives about the same number of samples.
    xs.push_back(static_cast<float>(geometric ? lo * std::pow(static_cast<double>(hi) / lo, t)
                                              : lo + (hi - lo) * t));
  }
  return xs;
}

TEST(EmuApproximations, WithinTheDocumentedErrorAndNotExact) {
  // Runs under two seeds, since the injected error depends on the schedule seed, as the next test
  // shows.
  for (uint64_t seed : {0ull, 7ull}) {
    zk_emu::set_schedule_seed(seed);
    for (const ApproxCase& c : approx_cases()) {
      int moved = 0;
      for (float x : sample_inputs(c.lo, c.hi)) {
        const float value = c.fast(x);
        const double exact = c.exact(static_cast<double>(x));
        // Counts the inputs where the fast result differs from the correctly rounded one.
        if (static_cast<float>(exact) != value) ++moved;
        if (c.absolute) {
          ASSERT_LE(std::fabs(static_cast<double>(value) - exact), c.bound(x))
              << c.name << " " << x;
        } else {
          ASSERT_LE(ulps_from(value, exact), c.bound(x)) << c.name << " " << x;
        }
        // Calling again with the same input under the same seed must give the same value.
        ASSERT_EQ(value, c.fast(x)) << c.name << ": the same input gives the same result";
      }
      // More than 200 of the 2001 samples must differ from the correctly rounded value, which
      // proves the emulation does not just compute the accurate function.
      EXPECT_GT(moved, 200) << c.name << " should not return the accurate value";
    }
  }
  zk_emu::reset_schedule_seed();
}

TEST(EmuApproximations, TheSeedChoosesTheError) {
  int differ = 0;
  // For each input the seed is switched between the two calls, so any difference comes from the
  // seed alone.
  for (float x : sample_inputs(1.0f, 50.0f)) {
    zk_emu::set_schedule_seed(1);
    const float first = __expf(x);
    zk_emu::set_schedule_seed(2);
    differ += first != __expf(x);
  }
  zk_emu::reset_schedule_seed();
  // Seeds 1 and 2 must give different __expf results for over 500 of the 2001 inputs.
  EXPECT_GT(differ, 500);
}

TEST(EmuAtomics, FloatAddFlushesSubnormals) {
  // 1000 times the smallest subnormal is still subnormal, below the smallest normal float.
  const float tiny = std::numeric_limits<float>::denorm_min() * 1000.0f;
  const float min_normal = std::numeric_limits<float>::min();
  struct Case {
    float start, add, expected;
  };
  // A subnormal operand counts as zero, and a subnormal result becomes zero. Sums of normal values
  // are kept exactly.
  const Case cases[] = {
      {0.0f, tiny, 0.0f},                           // subnormal operand
      {1.5f * min_normal, -min_normal, 0.0f},       // subnormal result
      {1.0f, tiny, 1.0f},                           // the operand counts as zero
      {min_normal, min_normal, 2.0f * min_normal},  // normal results are exact sums
  };
  for (const Case& c : cases) {
    float value = c.start;
    // The atomic returns the value stored before the addition, whatever the flush does to the new
    // value.
    EXPECT_EQ(atomicAdd(&value, c.add), c.start);
    EXPECT_EQ(value, c.expected) << c.start << " + " << c.add;
  }
}

// The race check reports the faulty kernels below wherever they run; its own tests run them
// where the report is expected.
#if defined(ZK_EMU_RACE_CHECK)
constexpr bool kRaceCheck = true;
#else
// Tests that depend on whether the ThreadSanitizer build is active check this flag at run time and
// skip instead of failing.
constexpr bool kRaceCheck = false;
#endif

// ---------------------------------------------------------------------------------------------
// Seeded schedules. Each faulty kernel below gives the right answer in index order and a wrong
// one in some other order, which a seed must expose.

constexpr uint64_t kSeeds[] = {1, 2, 3, 4, 5, 6, 7, 8};

// Thread 0 publishes a value that the others read without a barrier.
__global__ void missing_barrier_kernel(int* seen) {
  // Nothing orders thread 0's write before the other threads' reads. Under index order the write
  // happens first anyway, so all 64 threads see 42.
  __shared__ int value;
  if (threadIdx.x == 0) value = 42;
  // Without a barrier, a thread that runs before thread 0 reads the poison value instead of 42.
  seen[threadIdx.x] = value;
}

// Lane 0 publishes to lane 1 without __syncwarp.
__global__ void missing_syncwarp_kernel(int* seen) {
  // Lane 1 can read the mailbox before lane 0 has written it, because nothing orders the two
  // accesses.
  __shared__ int mailbox[2];
  if (threadIdx.x == 0) mailbox[0] = 7;
  if (threadIdx.x == 1) seen[0] = mailbox[0];
}

// The first block to run claims the slot.
__global__ void first_block_wins_kernel(unsigned* ticket, unsigned* order) {
  // The ticket counts blocks in the order their thread 0 ran. order[b] is the position at which
  // block b started.
  if (threadIdx.x == 0) order[blockIdx.x] = atomicAdd(ticket, 1u);
}

// The same publication with the barrier: right under every order.
__global__ void with_barrier_kernel(int* seen) {
  __shared__ int value;
  if (threadIdx.x == 0) value = 42;
  __syncthreads();
  seen[threadIdx.x] = value;
}

// Launches one block under the given seed and returns what each thread stored. The seed stays set
// afterwards, so callers must reset it.
template <typename Kernel>
std::vector<int> run_seen(uint64_t seed, unsigned threads, Kernel kernel) {
  // The seed set here takes effect for the launch below.
  zk_emu::set_schedule_seed(seed);
  std::vector<int> seen(threads, 0);
  int* s = seen.data();
  EXPECT_EQ(launch("seen", dim3(1), dim3(threads), 0, [=] { kernel(s); }), cudaSuccess);
  return seen;
}

TEST(EmuSchedule, SeedZeroKeepsIndexOrder) {
  if (kRaceCheck) GTEST_SKIP() << "a race: reported by the race check";
  // Seed 0 keeps index order, under which both faulty kernels happen to give the right answer.
  EXPECT_EQ(run_seen(0, 64, missing_barrier_kernel), std::vector<int>(64, 42));
  EXPECT_EQ(run_seen(0, 2, missing_syncwarp_kernel)[0], 7);
  zk_emu::reset_schedule_seed();
}

TEST(EmuSchedule, SomeSeedExposesAMissingBarrier) {
  if (kRaceCheck) GTEST_SKIP() << "a race: reported by the race check";
  int failing_seeds = 0;
  // Counts the seeds whose schedule lets a reader run before thread 0's write.
  for (uint64_t seed : kSeeds)
    failing_seeds += run_seen(seed, 64, missing_barrier_kernel) != std::vector<int>(64, 42);
  EXPECT_GT(failing_seeds, 0);
  for (uint64_t seed : kSeeds) {
    EXPECT_EQ(run_seen(seed, 64, with_barrier_kernel), std::vector<int>(64, 42)) << seed;
  }
  zk_emu::reset_schedule_seed();
}

TEST(EmuSchedule, SomeSeedExposesAMissingSyncwarp) {
  if (kRaceCheck) GTEST_SKIP() << "a race: reported by the race check";
  int failing_seeds = 0;
  for (uint64_t seed : kSeeds) failing_seeds += run_seen(seed, 2, missing_syncwarp_kernel)[0] != 7;
  EXPECT_GT(failing_seeds, 0);
  zk_emu::reset_schedule_seed();
}

TEST(EmuSchedule, SomeSeedRunsBlocksOutOfOrder) {
  const unsigned blocks = 256;
  int late_first_block = 0;
  for (uint64_t seed : kSeeds) {
    zk_emu::set_schedule_seed(seed);
    unsigned ticket = 0;
    std::vector<unsigned> order(blocks, ~0u);
    unsigned* t = &ticket;
    unsigned* o = order.data();
    ASSERT_EQ(launch("first_block_wins", dim3(blocks), dim3(32), 0,
                     [=] { first_block_wins_kernel(t, o); }),
              cudaSuccess);
    // Every block ran once whatever the order.
    std::vector<unsigned> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    for (unsigned i = 0; i < blocks; ++i) ASSERT_EQ(sorted[i], i);
    // A ticket of 32 or more for block 0 means at least 32 other blocks ran before it.
    late_first_block += order[0] >= 32;
  }
  EXPECT_GT(late_first_block, 0);
  zk_emu::reset_schedule_seed();
}

// ---------------------------------------------------------------------------------------------
// Race check (the ThreadSanitizer build): accesses of different CUDA threads to one location,
// one of them a write, without synchronisation between them are reported, naming the kernel
// and the threads' indices. Each faulty kernel runs in a child process, which the report must not
// stop; the kernels with their synchronisation run here, where any report fails the run.

// Two threads write one global word.
__global__ void racy_global_kernel(int* word) {
  // Threads 0 and 1 store different values to the same word with nothing ordering the stores.
  if (threadIdx.x < 2) *word = static_cast<int>(threadIdx.x);
}

// Lanes 0 and 1 both write their slots, then each reads the other's after __syncwarp.
__global__ void syncwarp_exchange_kernel(int* seen) {
  // Launched with exactly two threads, so the slot indices 0 and 1 and the reads from 1 -
  // threadIdx.x stay in range.
  __shared__ int slot[2];
  slot[threadIdx.x] = static_cast<int>(threadIdx.x) + 1;
  __syncwarp(0x3u);
  // Thread 0 reads thread 1's 2 and thread 1 reads thread 0's 1. The __syncwarp above orders these
  // reads after both writes.
  seen[threadIdx.x] = slot[1 - threadIdx.x];
}

// Lanes exchange through a shuffle and an atomic counter; nothing shared is written plainly.
__global__ void shuffle_and_atomic_kernel(int* total) {
  // The xor partner's index is exchanged through registers, not shared memory.
  const int v = __shfl_xor_sync(0xffffffffu, static_cast<int>(threadIdx.x), 1);
  atomicAdd(total, v);
}

// Lane 0 overwrites a slot that the other lanes read, with only a shuffle between: a shuffle
// exchanges registers but orders no memory, so this needs a __syncwarp.
__global__ void reuse_after_shuffle_kernel(int* seen) {
  // Reads `slot` written before a __syncwarp, then lane 0 writes it again with only a shuffle
  // after the reads.
  __shared__ int slot;
  if (threadIdx.x == 0) slot = 1;
  __syncwarp();
  seen[threadIdx.x] = slot;
  const int partner = __shfl_xor_sync(0xffffffffu, seen[threadIdx.x], 1);
  // This second write is ordered by nothing after the other lanes' reads above.
  if (threadIdx.x == 0) slot = partner + 1;
}

struct RaceCase {
  const char* kernel;
  unsigned threads;
  // The kernel body to run, given the output buffer. It is wrapped for launch inside the child
  // process.
  std::function<void(int*)> body;
};

class EmuRaceCheck : public ::testing::TestWithParam<RaceCase> {};

// Each faulty kernel runs in a death-test child. The child exits 0 after the launch, and its
// output must contain a ThreadSanitizer race report naming the kernel and a thread index.
TEST_P(EmuRaceCheck, UnsynchronisedAccessesAreReported) {
  if (!kRaceCheck) GTEST_SKIP() << "needs the ThreadSanitizer build";
  const RaceCase c = GetParam();
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  // The regex requires the ThreadSanitizer data race header followed by the kernel name in quotes
  // and "thread (".
  EXPECT_EXIT(
      {
        std::vector<int> out(64, 0);
        int* o = out.data();
        const auto body = c.body;
        launch(c.kernel, dim3(1), dim3(c.threads), 0, [=] { body(o); });
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      std::string("ThreadSanitizer: data race.*kernel '") + c.kernel + "' thread \\(");
}

// The name generator uses each kernel name as the test suffix, so these names must stay valid
// gtest identifiers.
INSTANTIATE_TEST_SUITE_P(
    Faulty, EmuRaceCheck,
    ::testing::Values(RaceCase{"missing_barrier", 64, [](int* o) { missing_barrier_kernel(o); }},
                      RaceCase{"missing_syncwarp", 2, [](int* o) { missing_syncwarp_kernel(o); }},
                      RaceCase{"racy_global", 32, [](int* o) { racy_global_kernel(o); }},
                      RaceCase{"reuse_after_shuffle", 32,
                               [](int* o) { reuse_after_shuffle_kernel(o); }}),
    [](const ::testing::TestParamInfo<RaceCase>& info) { return std::string(info.param.kernel); });

// These kernels order every shared access. They run in every build, and in the ThreadSanitizer
// build any race report here fails the run.
TEST(EmuRaceFree, SynchronisedKernelsAreNotReported) {
  for (uint64_t seed : {0, 3}) {
    zk_emu::set_schedule_seed(seed);
    EXPECT_EQ(run_seen(seed, 64, with_barrier_kernel), std::vector<int>(64, 42));
    // Thread 0 reads thread 1's 2, and thread 1 reads thread 0's 1.
    EXPECT_EQ(run_seen(seed, 2, syncwarp_exchange_kernel), (std::vector<int>{2, 1}));
    int total = 0;
    int* t = &total;
    ASSERT_EQ(
        launch("shuffle_and_atomic", dim3(4), dim3(64), 0, [=] { shuffle_and_atomic_kernel(t); }),
        cudaSuccess);
    // Each block's sum is a permutation of 0 to 63, which is 2016. Four blocks give 8064.
    EXPECT_EQ(total, 4 * (63 * 64 / 2));
  }
  zk_emu::reset_schedule_seed();
}

}  // namespace
