// The device side of CUDA C++ for the host build (ZK_EMU): qualifiers, built-in variables and
// types, warp and block synchronisation, atomics and intrinsics. Kernels compiled with g++
// against this header run under zk_emu::launch_kernel (emu/kernel_exec.h), which gives every
// CUDA thread its own fiber.
//
// Shared memory: a worker host thread runs one block at a time from its first thread to its
// last, so `__shared__` is `static thread_local`: every block a worker runs sees the same
// storage, private to that block while it runs. All of it lives in one section of the
// thread-local segment, which the executor fills with 0xCD before each block, so a read of
// shared memory nobody wrote sees the poison rather than an earlier block's values. Dynamic
// shared memory is a per-worker buffer, poisoned the same way.
#pragma once

// The standard headers below must be parsed before the qualifier macros exist: libstdc++'s
// shared_ptr uses __attribute__((__noinline__)), which the __noinline__ macro would break.
#include <math.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>

#define __global__
#define __device__
#define __host__
#define __constant__
#define __managed__
// `inline` is kept next to always_inline, so a helper defined in a header and included in several
// files does not break the one-definition rule on the host.
#define __forceinline__ inline __attribute__((always_inline))
#define __noinline__ __attribute__((noinline))
// GCC spells the no-alias qualifier `__restrict`, so the aliasing promise a kernel makes about its
// pointers still reaches the host optimiser.
#define __restrict__ __restrict
// Becomes a GCC alignment attribute, so for example `__align__(16) float a[4]` is placed on a
// 16-byte boundary as it would be on the device.
#define __align__(n) __attribute__((aligned(n)))
// Register and occupancy hints have no host meaning. Both expand to nothing, and their arguments
// are dropped without being evaluated.
#define __launch_bounds__(...)
#define __maxnreg__(count)
// `static` gives one object per declaration instead of one per call. `thread_local` gives each
// worker thread its own copy. The section attribute gathers every such array into zk_emu_shared,
// which is what lets the executor poison all of them with one fill. Because of `static`, `extern
// __shared__` cannot be written with this macro, since that would put two storage classes on one
// declaration. Dynamic shared memory goes through ZK_DYNAMIC_SHARED instead.
#define __shared__ static thread_local __attribute__((section("zk_emu_shared")))

// ---------------------------------------------------------------------------------------------
// Vector types with the alignment CUDA gives them.

#define ZK_EMU_VECTOR2(name, T, align) \
  struct alignas(align) name {         \
    T x, y;                            \
  };                                   \
  inline constexpr name make_##name(T x, T y) { return name{x, y}; }
// The three-element types keep their element's alignment, not a rounded-up one: int3 and float3
// are 12 bytes aligned to 4, so an array of them packs with no padding.
#define ZK_EMU_VECTOR3(name, T, align) \
  struct alignas(align) name {         \
    T x, y, z;                         \
  };                                   \
  inline constexpr name make_##name(T x, T y, T z) { return name{x, y, z}; }
#define ZK_EMU_VECTOR4(name, T, align) \
  struct alignas(align) name {         \
    T x, y, z, w;                      \
  };                                   \
  inline constexpr name make_##name(T x, T y, T z, T w) { return name{x, y, z, w}; }

// The third argument is both alignment and, through alignas, the minimum size. char2 is 2 bytes;
// short2 is 4; int2, uint2 and float2 are 8; int4, float4, double2 and the long long pairs are 16.
// This matches the strides device code expects when it reinterprets a float pointer as float4.
ZK_EMU_VECTOR2(char2, signed char, 2)
ZK_EMU_VECTOR4(char4, signed char, 4)
ZK_EMU_VECTOR2(uchar2, unsigned char, 2)
ZK_EMU_VECTOR4(uchar4, unsigned char, 4)
ZK_EMU_VECTOR2(short2, short, 4)
ZK_EMU_VECTOR4(short4, short, 8)
ZK_EMU_VECTOR2(ushort2, unsigned short, 4)
ZK_EMU_VECTOR4(ushort4, unsigned short, 8)
ZK_EMU_VECTOR2(int2, int, 8)
ZK_EMU_VECTOR3(int3, int, 4)
ZK_EMU_VECTOR4(int4, int, 16)
ZK_EMU_VECTOR2(uint2, unsigned int, 8)
ZK_EMU_VECTOR3(uint3, unsigned int, 4)
ZK_EMU_VECTOR4(uint4, unsigned int, 16)
ZK_EMU_VECTOR2(float2, float, 8)
ZK_EMU_VECTOR3(float3, float, 4)
ZK_EMU_VECTOR4(float4, float, 16)
ZK_EMU_VECTOR2(double2, double, 16)
ZK_EMU_VECTOR2(longlong2, long long, 16)
ZK_EMU_VECTOR2(ulonglong2, unsigned long long, 16)

#undef ZK_EMU_VECTOR2
#undef ZK_EMU_VECTOR3
#undef ZK_EMU_VECTOR4

struct dim3 {
  // Each dimension is an unsigned extent. A block or grid dimension that is not set explicitly
  // defaults to 1.
  unsigned int x, y, z;
  // The defaults let a launch with one integer work: dim3(256) is 256 x 1 x 1, and dim3() is a
  // single element.
  constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1)
      : x(vx), y(vy), z(vz) {}
  // These two conversions let a dim3 stand where a uint3 is expected and the reverse, so blockIdx
  // (uint3) and blockDim (dim3) mix in expressions as they do in CUDA.
  constexpr dim3(uint3 v) : x(v.x), y(v.y), z(v.z) {}
  constexpr operator uint3() const { return uint3{x, y, z}; }
};

// ---------------------------------------------------------------------------------------------
// Execution context. The executor (emu/kernel_exec.cpp) points tls_thread at the running
// fiber's coordinates on every switch.

namespace zk_emu {

// The running block's dynamic shared memory; null outside a kernel.
void* dynamic_shared_memory();

namespace detail {

// One record per running block. It is shared by that block's threads through ThreadCoords::block,
// so only thread_idx is stored per fiber.
struct BlockCoords {
  uint3 block_idx;
  dim3 block_dim;
  dim3 grid_dim;
  // The worker's dynamic shared buffer, poisoned before each block. dynamic_shared_memory() hands
  // this out to ZK_DYNAMIC_SHARED.
  void* dynamic_shared;
};

struct ThreadCoords {
  uint3 thread_idx;
  // Points at the running block's BlockCoords and does not own it; it is valid only while that
  // block runs.
  const BlockCoords* block;
};

// The emulated library is loaded with dlopen by engines, so its thread-locals (this and
// every kernel's __shared__ arrays) must stay in dynamic TLS; the build uses TLS
// descriptors to keep the access cheap.
inline thread_local ThreadCoords* tls_thread = nullptr;

// These read through tls_thread, which starts out null and is set only by the executor. threadIdx,
// blockIdx, blockDim and gridDim are therefore usable only inside a running kernel body.
inline const uint3& thread_idx() { return tls_thread->thread_idx; }
inline const uint3& block_idx() { return tls_thread->block->block_idx; }
inline const dim3& block_dim() { return tls_thread->block->block_dim; }
inline const dim3& grid_dim() { return tls_thread->block->grid_dim; }

// Selects what warp_op does once the lanes meet. The shuffles carry their source lane, delta or
// lane mask in `operand`. Every other kind is called with operand 0 by the wrappers below.
enum class WarpOp : int {
  kShflIdx,
  kShflUp,
  kShflDown,
  kShflXor,
  kSyncWarp,
  kBallot,
  kAny,
  kAll,
  kMatchAny,
  kMatchAll,
  kReduceAdd,
  kReduceMinSigned,
  kReduceMaxSigned,
  kReduceMinUnsigned,
  kReduceMaxUnsigned,
  kReduceAnd,
  kReduceOr,
  kReduceXor,
};

// Rendezvous of the lanes named in mask; every lane passes its own value, operand and width.
uint64_t warp_op(WarpOp op, unsigned mask, uint64_t value, int64_t operand, int width);
// Backs __activemask: the lanes of the calling warp that have not exited.
unsigned active_mask();

// kPlain serves __syncthreads. kCount, kAnd and kOr serve the three predicate variants, whose
// result sync_block returns as an int.
enum class BarrierKind : int { kPlain, kCount, kAnd, kOr };
// The call site identifies the barrier so that a block split over two of them is reported.
int sync_block(const char* file, int line, BarrierKind kind, int predicate);

// Receives the call site from __trap and never returns to the kernel.
[[noreturn]] void trap(const char* file, int line);

// Packs a 4- or 8-byte value into the 64-bit slot warp_op exchanges. A 4-byte value is
// zero-extended, for example 1.0f becomes 0x3F800000. memcpy copies the bits without breaking
// aliasing rules.
template <typename T>
inline uint64_t to_bits(T v) {
  static_assert(sizeof(T) == 4 || sizeof(T) == 8, "warp exchange carries 4 or 8 bytes");
  if constexpr (sizeof(T) == 4) {
    uint32_t b;
    std::memcpy(&b, &v, 4);
    return b;
  } else {
    uint64_t b;
    std::memcpy(&b, &v, 8);
    return b;
  }
}

// The inverse of to_bits. For a 4-byte T only the low 32 bits are used, so a float survives the
// round trip bit for bit, NaN payloads included. Call it only with 4- or 8-byte types, the ones
// to_bits accepts.
template <typename T>
inline T from_bits(uint64_t b) {
  T v;
  if constexpr (sizeof(T) == 4) {
    const uint32_t lo = static_cast<uint32_t>(b);
    std::memcpy(&v, &lo, 4);
  } else {
    std::memcpy(&v, &b, 8);
  }
  return v;
}

}  // namespace detail
}  // namespace zk_emu

// Stands in for `extern __shared__ type name[]`. It declares a local pointer to the running
// block's dynamic buffer, which is null outside a kernel.
#define ZK_DYNAMIC_SHARED(type, name) \
  type* name = reinterpret_cast<type*>(::zk_emu::dynamic_shared_memory())

// Each expands to a call returning a const reference, so `threadIdx.x` reads work and assignments
// to it do not compile.
#define threadIdx (::zk_emu::detail::thread_idx())
#define blockIdx (::zk_emu::detail::block_idx())
#define blockDim (::zk_emu::detail::block_dim())
#define gridDim (::zk_emu::detail::grid_dim())
// Fixed at 32; it is the default width of every shuffle and the width passed for ballots, votes,
// matches and reductions.
inline constexpr int warpSize = 32;

// ---------------------------------------------------------------------------------------------
// Block and warp synchronisation.

#define __syncthreads() \
  static_cast<void>(    \
      ::zk_emu::detail::sync_block(__FILE__, __LINE__, ::zk_emu::detail::BarrierKind::kPlain, 1))
// Unlike __syncthreads, whose result the cast to void discards, these three return sync_block's
// int, so they can be used as expressions. Each thread's predicate is evaluated before it enters
// the barrier.
#define __syncthreads_count(pred) \
  ::zk_emu::detail::sync_block(__FILE__, __LINE__, ::zk_emu::detail::BarrierKind::kCount, (pred))
#define __syncthreads_and(pred) \
  ::zk_emu::detail::sync_block(__FILE__, __LINE__, ::zk_emu::detail::BarrierKind::kAnd, (pred))
#define __syncthreads_or(pred) \
  ::zk_emu::detail::sync_block(__FILE__, __LINE__, ::zk_emu::detail::BarrierKind::kOr, (pred))
#define __trap() ::zk_emu::detail::trap(__FILE__, __LINE__)

// The default full mask is all 32 lanes, as in CUDA. The value and operand slots are unused, so 0
// is passed.
inline void __syncwarp(unsigned mask = 0xffffffffu) {
  ::zk_emu::detail::warp_op(::zk_emu::detail::WarpOp::kSyncWarp, mask, 0, 0, 32);
}

// Lanes of the warp that have not exited: what a converged warp reports.
inline unsigned __activemask() { return ::zk_emu::detail::active_mask(); }

// All workers share one host memory, so a single sequentially consistent fence serves the block,
// device and system scopes alike.
inline void __threadfence() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
inline void __threadfence_block() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
inline void __threadfence_system() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

// Every value crosses the warp as its raw bits, through to_bits and from_bits, so floats and
// doubles arrive unchanged. Each lane passes its own src_lane, delta or lane_mask in the operand
// slot. __match_all_sync also sets *pred to 1 exactly when warp_op returned a nonzero mask.
#define ZK_EMU_SHUFFLES(T)                                                                         \
  inline T __shfl_sync(unsigned mask, T var, int src_lane, int width = warpSize) {                 \
    return ::zk_emu::detail::from_bits<T>(                                                         \
        ::zk_emu::detail::warp_op(::zk_emu::detail::WarpOp::kShflIdx, mask,                        \
                                  ::zk_emu::detail::to_bits(var), src_lane, width));               \
  }                                                                                                \
  inline T __shfl_up_sync(unsigned mask, T var, unsigned int delta, int width = warpSize) {        \
    return ::zk_emu::detail::from_bits<T>(::zk_emu::detail::warp_op(                               \
        ::zk_emu::detail::WarpOp::kShflUp, mask, ::zk_emu::detail::to_bits(var), delta, width));   \
  }                                                                                                \
  inline T __shfl_down_sync(unsigned mask, T var, unsigned int delta, int width = warpSize) {      \
    return ::zk_emu::detail::from_bits<T>(::zk_emu::detail::warp_op(                               \
        ::zk_emu::detail::WarpOp::kShflDown, mask, ::zk_emu::detail::to_bits(var), delta, width)); \
  }                                                                                                \
  inline T __shfl_xor_sync(unsigned mask, T var, int lane_mask, int width = warpSize) {            \
    return ::zk_emu::detail::from_bits<T>(                                                         \
        ::zk_emu::detail::warp_op(::zk_emu::detail::WarpOp::kShflXor, mask,                        \
                                  ::zk_emu::detail::to_bits(var), lane_mask, width));              \
  }                                                                                                \
  inline unsigned __match_any_sync(unsigned mask, T value) {                                       \
    return static_cast<unsigned>(::zk_emu::detail::warp_op(::zk_emu::detail::WarpOp::kMatchAny,    \
                                                           mask, ::zk_emu::detail::to_bits(value), \
                                                           0, warpSize));                          \
  }                                                                                                \
  inline unsigned __match_all_sync(unsigned mask, T value, int* pred) {                            \
    const unsigned r = static_cast<unsigned>(                                                      \
        ::zk_emu::detail::warp_op(::zk_emu::detail::WarpOp::kMatchAll, mask,                       \
                                  ::zk_emu::detail::to_bits(value), 0, warpSize));                 \
    *pred = r != 0;                                                                                \
    return r;                                                                                      \
  }

// long and unsigned long get their own overloads. On the host they are distinct types from long
// long even when both are 64 bits, so a shuffle of a long would otherwise be ambiguous.
ZK_EMU_SHUFFLES(int)
ZK_EMU_SHUFFLES(unsigned int)
ZK_EMU_SHUFFLES(long)
ZK_EMU_SHUFFLES(unsigned long)
ZK_EMU_SHUFFLES(long long)
ZK_EMU_SHUFFLES(unsigned long long)
ZK_EMU_SHUFFLES(float)
ZK_EMU_SHUFFLES(double)
#undef ZK_EMU_SHUFFLES

inline unsigned __ballot_sync(unsigned mask, int predicate) {
  // The predicate is reduced to 0 or 1 before the exchange, so each lane contributes one bit
  // whatever nonzero value it passed. The 64-bit result is cut to 32 bits.
  return static_cast<unsigned>(::zk_emu::detail::warp_op(::zk_emu::detail::WarpOp::kBallot, mask,
                                                         predicate != 0, 0, warpSize));
}
// As with the ballot, any nonzero predicate counts as true; only the 0-or-1 form reaches warp_op.
inline int __any_sync(unsigned mask, int predicate) {
  return static_cast<int>(
      ::zk_emu::detail::warp_op(::zk_emu::detail::WarpOp::kAny, mask, predicate != 0, 0, warpSize));
}
// Receives the same 0-or-1 normalisation as __any_sync, so the vote sees the predicate's truth
// rather than its value.
inline int __all_sync(unsigned mask, int predicate) {
  return static_cast<int>(
      ::zk_emu::detail::warp_op(::zk_emu::detail::WarpOp::kAll, mask, predicate != 0, 0, warpSize));
}

// The value travels as its 32-bit pattern, so an int -1 arrives as 0xffffffff. That is why min and
// max have separate signed and unsigned WarpOps: unsigned max picks -1 over 5, signed max picks 5.
#define ZK_EMU_REDUCE(name, T, op)                                                        \
  inline T name(unsigned mask, T value) {                                                 \
    return static_cast<T>(static_cast<uint32_t>(::zk_emu::detail::warp_op(                \
        ::zk_emu::detail::WarpOp::op, mask, static_cast<uint32_t>(value), 0, warpSize))); \
  }
// Overload resolution on the value's type selects the WarpOp. The bitwise reductions exist only
// for unsigned, so an int argument to __reduce_and_sync converts to unsigned first.
ZK_EMU_REDUCE(__reduce_add_sync, unsigned, kReduceAdd)
ZK_EMU_REDUCE(__reduce_add_sync, int, kReduceAdd)
ZK_EMU_REDUCE(__reduce_min_sync, unsigned, kReduceMinUnsigned)
ZK_EMU_REDUCE(__reduce_min_sync, int, kReduceMinSigned)
ZK_EMU_REDUCE(__reduce_max_sync, unsigned, kReduceMaxUnsigned)
ZK_EMU_REDUCE(__reduce_max_sync, int, kReduceMaxSigned)
ZK_EMU_REDUCE(__reduce_and_sync, unsigned, kReduceAnd)
ZK_EMU_REDUCE(__reduce_or_sync, unsigned, kReduceOr)
ZK_EMU_REDUCE(__reduce_xor_sync, unsigned, kReduceXor)
#undef ZK_EMU_REDUCE

// ---------------------------------------------------------------------------------------------
// Atomics: sequentially consistent GCC builtins, safe across the worker host threads.

namespace zk_emu {
namespace detail {

// Keeps the sign, so -1e-40f becomes -0.0f; normal numbers, zeros, infinities and NaN pass
// through.
inline float flush_subnormal(float x) {
  return std::fpclassify(x) == FP_SUBNORMAL ? std::copysign(0.0f, x) : x;
}

// A compare-and-swap loop. When the exchange fails, __atomic_compare_exchange reloads `old` with
// the value now stored, so f is applied again to fresh data. It returns the value seen before the
// successful update, as CUDA atomics do. f may run several times, so it must have no side effects.
template <typename T, typename F>
inline T atomic_update(T* address, F f) {
  T old;
  __atomic_load(address, &old, __ATOMIC_SEQ_CST);
  T desired = f(old);
  while (!__atomic_compare_exchange(address, &old, &desired, false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_SEQ_CST)) {
    desired = f(old);
  }
  return old;
}

}  // namespace detail
}  // namespace zk_emu

// Operations the GCC builtins provide directly. Each returns the previous contents, matching the
// CUDA atomic it names.
#define ZK_EMU_ATOMIC_FETCH(name, builtin, T) \
  inline T name(T* address, T val) { return builtin(address, val, __ATOMIC_SEQ_CST); }
ZK_EMU_ATOMIC_FETCH(atomicAdd, __atomic_fetch_add, int)
ZK_EMU_ATOMIC_FETCH(atomicAdd, __atomic_fetch_add, unsigned int)
ZK_EMU_ATOMIC_FETCH(atomicAdd, __atomic_fetch_add, unsigned long long)
ZK_EMU_ATOMIC_FETCH(atomicSub, __atomic_fetch_sub, int)
ZK_EMU_ATOMIC_FETCH(atomicSub, __atomic_fetch_sub, unsigned int)
ZK_EMU_ATOMIC_FETCH(atomicAnd, __atomic_fetch_and, int)
ZK_EMU_ATOMIC_FETCH(atomicAnd, __atomic_fetch_and, unsigned int)
ZK_EMU_ATOMIC_FETCH(atomicAnd, __atomic_fetch_and, unsigned long long)
ZK_EMU_ATOMIC_FETCH(atomicOr, __atomic_fetch_or, int)
ZK_EMU_ATOMIC_FETCH(atomicOr, __atomic_fetch_or, unsigned int)
ZK_EMU_ATOMIC_FETCH(atomicOr, __atomic_fetch_or, unsigned long long)
ZK_EMU_ATOMIC_FETCH(atomicXor, __atomic_fetch_xor, int)
ZK_EMU_ATOMIC_FETCH(atomicXor, __atomic_fetch_xor, unsigned int)
ZK_EMU_ATOMIC_FETCH(atomicXor, __atomic_fetch_xor, unsigned long long)
#undef ZK_EMU_ATOMIC_FETCH

#define ZK_EMU_ATOMIC_UPDATE(name, T, expr)                                         \
  inline T name(T* address, T val) {                                                \
    return ::zk_emu::detail::atomic_update(address, [val](T old) { return expr; }); \
  }
// The hardware's float atomic addition flushes subnormal operands and results to zero.
ZK_EMU_ATOMIC_UPDATE(atomicAdd, float,
                     ::zk_emu::detail::flush_subnormal(::zk_emu::detail::flush_subnormal(old) +
                                                       ::zk_emu::detail::flush_subnormal(val)))
ZK_EMU_ATOMIC_UPDATE(atomicAdd, double, old + val)
ZK_EMU_ATOMIC_UPDATE(atomicMax, int, old < val ? val : old)
ZK_EMU_ATOMIC_UPDATE(atomicMax, unsigned int, old < val ? val : old)
ZK_EMU_ATOMIC_UPDATE(atomicMax, long long, old < val ? val : old)
ZK_EMU_ATOMIC_UPDATE(atomicMax, unsigned long long, old < val ? val : old)
ZK_EMU_ATOMIC_UPDATE(atomicMin, int, val < old ? val : old)
ZK_EMU_ATOMIC_UPDATE(atomicMin, unsigned int, val < old ? val : old)
ZK_EMU_ATOMIC_UPDATE(atomicMin, long long, val < old ? val : old)
ZK_EMU_ATOMIC_UPDATE(atomicMin, unsigned long long, val < old ? val : old)
ZK_EMU_ATOMIC_UPDATE(atomicInc, unsigned int, old >= val ? 0u : old + 1u)
ZK_EMU_ATOMIC_UPDATE(atomicDec, unsigned int, (old == 0u || old > val) ? val : old - 1u)
#undef ZK_EMU_ATOMIC_UPDATE

#define ZK_EMU_ATOMIC_EXCH(T)                                 \
  inline T atomicExch(T* address, T val) {                    \
    T old;                                                    \
    __atomic_exchange(address, &val, &old, __ATOMIC_SEQ_CST); \
    return old;                                               \
  }
ZK_EMU_ATOMIC_EXCH(int)
ZK_EMU_ATOMIC_EXCH(unsigned int)
ZK_EMU_ATOMIC_EXCH(unsigned long long)
ZK_EMU_ATOMIC_EXCH(float)
#undef ZK_EMU_ATOMIC_EXCH

#define ZK_EMU_ATOMIC_CAS(T)                                                                       \
  inline T atomicCAS(T* address, T compare, T val) {                                               \
    __atomic_compare_exchange(address, &compare, &val, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST); \
    return compare;                                                                                \
  }
ZK_EMU_ATOMIC_CAS(int)
ZK_EMU_ATOMIC_CAS(unsigned int)
ZK_EMU_ATOMIC_CAS(unsigned long long)
ZK_EMU_ATOMIC_CAS(unsigned short)
#undef ZK_EMU_ATOMIC_CAS

// ---------------------------------------------------------------------------------------------
// Conversions. Float to integer saturates to the destination range and maps NaN to 0, as the
// hardware does; all rounding is computed exactly, independent of the host rounding mode.

namespace zk_emu {
namespace detail {

// Nearest-even serves the _rn intrinsics, kZero _rz, kDown (toward minus infinity) _rd, and kUp
// (toward plus infinity) _ru.
enum class Round { kNearestEven, kZero, kDown, kUp };

// Exact: floor, trunc, ceil and the difference v - floor(v) need no rounding.
inline double round_integral(double v, Round mode) {
  switch (mode) {
    case Round::kZero:
      return std::trunc(v);
    case Round::kDown:
      return std::floor(v);
    case Round::kUp:
      return std::ceil(v);
    case Round::kNearestEven:
      break;
  }
  // For nearest-even, f is the floor and d the exact fractional part in [0, 1). Only d == 0.5
  // needs the tie rule.
  const double f = std::floor(v);
  const double d = v - f;
  if (d > 0.5) return f + 1.0;
  if (d < 0.5) return f;
  // A tie goes to the even neighbour. 2.5 gives f=2 and stays 2. 3.5 goes to 4. For -2.5, f=-3 and
  // fmod(-3, 2) is -1, nonzero, so the result is -2.
  return std::fmod(f, 2.0) == 0.0 ? f : f + 1.0;
}

// lo and hi_exclusive are powers of two (or 0), exact in double.
template <typename I>
inline I saturating_convert(double v, Round mode, double lo, double hi_exclusive) {
  // NaN is handled first because every comparison below is false for it, and the final cast of a
  // NaN to an integer is undefined.
  if (std::isnan(v)) return 0;
  const double r = round_integral(v, mode);
  // The limit check comes after rounding. For int, hi is 2^31, so __double2int_rn(2147483647.6)
  // rounds to 2^31 and saturates to INT_MAX, while 2147483647.4 stays 2147483647.
  if (r >= hi_exclusive) return std::numeric_limits<I>::max();
  // For int, lo is -2^31, which is itself representable, so only values below it saturate. For
  // unsigned, -0.7 with kZero truncates to -0.0, which is not below 0.0, and the result is 0.
  if (r < lo) return std::numeric_limits<I>::min();
  return static_cast<I>(r);
}

template <typename I>
inline I float_to_int(double v, Round mode) {
  // digits is 31 for int, 32 for unsigned int, 63 for long long and 64 for unsigned long long, so
  // hi is one past the largest value and exact as a double.
  const double hi = std::ldexp(1.0, std::numeric_limits<I>::digits);
  const double lo = std::numeric_limits<I>::is_signed ? -hi : 0.0;
  return saturating_convert<I>(v, mode, lo, hi);
}

// Integer magnitude to float: shifts to 24 significant bits and rounds the dropped bits.
inline float magnitude_to_float(uint64_t m, bool negative, Round mode) {
  // Zero maps to +0.0f even for the rounding modes that lean toward minus infinity.
  if (m == 0) return 0.0f;
  const int msb = 63 - __builtin_clzll(m);
  // A magnitude of at most 24 significant bits fits the float significand, so the plain conversion
  // is exact and the rounding mode does not matter.
  if (msb < 24) {
    const float f = static_cast<float>(m);
    return negative ? -f : f;
  }
  // The shift keeps the top 24 bits in q. rem holds the dropped bits and half is the weight of a
  // tie. For 2^24+1: shift=1, q=2^23, rem=1=half. That is a tie with q even, so the result stays
  // 16777216.
  const int shift = msb - 23;
  uint64_t q = m >> shift;
  const uint64_t rem = m & ((uint64_t{1} << shift) - 1);
  const uint64_t half = uint64_t{1} << (shift - 1);
  bool up = false;
  switch (mode) {
    case Round::kNearestEven:
      up = rem > half || (rem == half && (q & 1) != 0);
      break;
    case Round::kZero:
      break;
    case Round::kDown:
      up = rem != 0 && negative;
      break;
    case Round::kUp:
      up = rem != 0 && !negative;
      break;
  }
  // Rounding up can carry q to 2^24, as with 33554431 under kNearestEven. That value is still
  // exact in float, and the ldexp below scales it correctly.
  q += up ? 1 : 0;
  const float f = std::ldexp(static_cast<float>(q), shift);
  return negative ? -f : f;
}

// The magnitude is negated in unsigned arithmetic, so LLONG_MIN becomes 2^63 without signed
// overflow.
inline float signed_to_float(long long x, Round mode) {
  const uint64_t u = static_cast<uint64_t>(x);
  return magnitude_to_float(x < 0 ? uint64_t{0} - u : u, x < 0, mode);
}

// Rounds an exactly known double to float toward zero.
inline float double_to_float_rz(double exact) {
  // The conversion rounds to nearest, so this result is either the truncated value or one step
  // away from zero from it.
  float f = static_cast<float>(exact);
  // A finite value rounded up to infinity is pulled back to FLT_MAX with its sign, the largest
  // finite value truncation reaches.
  if (std::isinf(f) && !std::isinf(exact)) return std::copysign(FLT_MAX, f);
  // If rounding moved the magnitude above the exact value, one step toward zero gives the
  // truncated float.
  if (std::fabs(static_cast<double>(f)) > std::fabs(exact)) f = std::nextafter(f, 0.0f);
  return f;
}

}  // namespace detail
}  // namespace zk_emu

// A float widens to double exactly, so float_to_int rounds the true input. For example
// __float2int_rn(-2.5f) is -2 and __float2int_rd(-2.5f) is -3.
inline int __float2int_rn(float x) {
  return ::zk_emu::detail::float_to_int<int>(x, ::zk_emu::detail::Round::kNearestEven);
}
inline int __float2int_rz(float x) {
  return ::zk_emu::detail::float_to_int<int>(x, ::zk_emu::detail::Round::kZero);
}
inline int __float2int_rd(float x) {
  return ::zk_emu::detail::float_to_int<int>(x, ::zk_emu::detail::Round::kDown);
}
inline int __float2int_ru(float x) {
  return ::zk_emu::detail::float_to_int<int>(x, ::zk_emu::detail::Round::kUp);
}
// Negative inputs saturate to 0: -3.7f truncates to -3, which is below lo=0.
inline unsigned int __float2uint_rn(float x) {
  return ::zk_emu::detail::float_to_int<unsigned int>(x, ::zk_emu::detail::Round::kNearestEven);
}
inline unsigned int __float2uint_rz(float x) {
  return ::zk_emu::detail::float_to_int<unsigned int>(x, ::zk_emu::detail::Round::kZero);
}
inline long long __float2ll_rn(float x) {
  return ::zk_emu::detail::float_to_int<long long>(x, ::zk_emu::detail::Round::kNearestEven);
}
inline long long __float2ll_rz(float x) {
  return ::zk_emu::detail::float_to_int<long long>(x, ::zk_emu::detail::Round::kZero);
}
inline unsigned long long __float2ull_rz(float x) {
  return ::zk_emu::detail::float_to_int<unsigned long long>(x, ::zk_emu::detail::Round::kZero);
}
inline int __double2int_rn(double x) {
  return ::zk_emu::detail::float_to_int<int>(x, ::zk_emu::detail::Round::kNearestEven);
}
inline int __double2int_rz(double x) {
  return ::zk_emu::detail::float_to_int<int>(x, ::zk_emu::detail::Round::kZero);
}
// For 33554431, which has 25 significant bits, the _rn form sees a tie with q odd and rounds up to
// 33554432. The _rz form below drops the bit and gives 33554430.
inline float __int2float_rn(int x) {
  return ::zk_emu::detail::signed_to_float(x, ::zk_emu::detail::Round::kNearestEven);
}
inline float __int2float_rz(int x) {
  return ::zk_emu::detail::signed_to_float(x, ::zk_emu::detail::Round::kZero);
}
inline float __uint2float_rn(unsigned int x) {
  return ::zk_emu::detail::magnitude_to_float(x, false, ::zk_emu::detail::Round::kNearestEven);
}
inline float __ll2float_rn(long long x) {
  return ::zk_emu::detail::signed_to_float(x, ::zk_emu::detail::Round::kNearestEven);
}
inline float __ull2float_rn(unsigned long long x) {
  return ::zk_emu::detail::magnitude_to_float(x, false, ::zk_emu::detail::Round::kNearestEven);
}

// These reinterpret bits through memcpy with no numeric conversion: __int_as_float(0x3F800000) is
// 1.0f.
inline float __int_as_float(int x) {
  return ::zk_emu::detail::from_bits<float>(static_cast<uint32_t>(x));
}
inline float __uint_as_float(unsigned int x) { return ::zk_emu::detail::from_bits<float>(x); }
inline int __float_as_int(float x) {
  return static_cast<int>(static_cast<uint32_t>(::zk_emu::detail::to_bits(x)));
}
inline unsigned int __float_as_uint(float x) {
  return static_cast<uint32_t>(::zk_emu::detail::to_bits(x));
}
// The same reinterpretation at 64 bits, through the 8-byte path of from_bits and to_bits.
inline double __longlong_as_double(long long x) {
  return ::zk_emu::detail::from_bits<double>(static_cast<uint64_t>(x));
}
inline long long __double_as_longlong(double x) {
  return static_cast<long long>(::zk_emu::detail::to_bits(x));
}

// ---------------------------------------------------------------------------------------------
// Floating-point arithmetic intrinsics. The _rn forms are the host's IEEE operations (the
// build uses -ffp-contract=off, so none is fused); the _rz forms are computed exactly.

inline float __fadd_rn(float a, float b) { return a + b; }
inline float __fsub_rn(float a, float b) { return a - b; }
inline float __fmul_rn(float a, float b) { return a * b; }
inline float __fdiv_rn(float a, float b) { return a / b; }
inline float __frcp_rn(float x) { return 1.0f / x; }
// std::sqrt on float is correctly rounded under IEEE, which is what _rn requires.
inline float __fsqrt_rn(float x) { return std::sqrt(x); }
// std::fma rounds once, unlike a*b+c, which with contraction off rounds twice.
inline float __fmaf_rn(float a, float b, float c) { return std::fma(a, b, c); }
inline double __dadd_rn(double a, double b) { return a + b; }
inline double __dmul_rn(double a, double b) { return a * b; }
inline double __fma_rn(double a, double b, double c) { return std::fma(a, b, c); }

// Round-to-nearest sum plus its exact error (TwoSum); a nonzero error of the opposite sign
// means the sum was rounded away from zero, so one step back toward zero truncates it.
inline float __fadd_rz(float a, float b) {
  // In round-to-nearest a finite sum can overflow to infinity; truncation never leaves the finite
  // range, so the sum becomes signed FLT_MAX. An infinite or NaN operand keeps the IEEE result.
  float s = a + b;
  if (!std::isfinite(s)) {
    return std::isfinite(a) && std::isfinite(b) ? std::copysign(FLT_MAX, s) : s;
  }
  const float bv = s - a;
  // Without overflow, a + b equals s + err exactly, so the sign of err shows on which side the
  // rounded s lies.
  const float err = (a - (s - bv)) + (b - bv);
  // With a=1 and b=3*2^-25, s rounds up to 1+2^-23 and err is -2^-25. Its sign is opposite to s,
  // so s steps back to 1, the truncated sum.
  if (err != 0.0f && ((s > 0.0f) != (err > 0.0f))) s = std::nextafter(s, 0.0f);
  return s;
}
// Negating a float is exact, so subtraction inherits the addition's truncation.
inline float __fsub_rz(float a, float b) { return __fadd_rz(a, -b); }
// A product of two floats is exact in double.
inline float __fmul_rz(float a, float b) {
  // Two 24-bit significands multiply to at most 48 bits, which fits double's 53, so the only
  // rounding is the truncation to float.
  return ::zk_emu::detail::double_to_float_rz(static_cast<double>(a) * static_cast<double>(b));
}

// The hardware's fast approximations. Each returns the accurate value moved by a seeded,
// input-dependent amount within the maximum error CUDA documents for it, so that code relying on
// their last bits fails here as it would on a GPU. Bounds in ulps are relative to the correctly
// rounded result; absolute bounds apply on the documented range.
namespace zk_emu {
namespace detail {

// Each approximation passes its own Approx together with a key made from its input bits.
// __fdividef's key holds both operands, __powf's key is its intermediate e.
enum class Approx : int { kExp, kExp10, kLog, kLog2, kLog10, kSin, kCos, kExp2, kDivide, kRsqrt };

// `rounded` moved by up to `max_ulps` ulps; finite results stay finite.
float perturb_ulps(float rounded, uint64_t key, int max_ulps, Approx which);
// `exact` moved by up to `bound`, then rounded to float.
float perturb_absolute(double exact, uint64_t key, double bound, Approx which);

// Near x=1 the logarithm is near 0 and an ulps bound would shrink toward nothing, so inputs in
// [0.5, 2] use the absolute bound. For example __logf(1.0f) may move up to 2^-21.41 from 0.
inline float approx_log(double exact, float x, double bound_near_one, int max_ulps, Approx which) {
  if (x >= 0.5f && x <= 2.0f) return perturb_absolute(exact, to_bits(x), bound_near_one, which);
  return perturb_ulps(static_cast<float>(exact), to_bits(x), max_ulps, which);
}

}  // namespace detail
}  // namespace zk_emu

// The ulps allowance grows with |x|: x=10 gives 2+floor(11.73)=13, x=0 gives 2. It is capped at
// 64.
inline float __expf(float x) {
  const float bound = 2.0f + std::floor(std::fabs(1.173f * x));
  return ::zk_emu::detail::perturb_ulps(
      static_cast<float>(std::exp(static_cast<double>(x))), ::zk_emu::detail::to_bits(x),
      bound > 64.0f ? 64 : static_cast<int>(bound), ::zk_emu::detail::Approx::kExp);
}
// Same scheme with a steeper slope: x=1 allows 2+floor(2.97)=4 ulps, x=-3 allows 10.
inline float __exp10f(float x) {
  const float bound = 2.0f + std::floor(std::fabs(2.97f * x));
  return ::zk_emu::detail::perturb_ulps(
      static_cast<float>(std::pow(10.0, static_cast<double>(x))), ::zk_emu::detail::to_bits(x),
      bound > 64.0f ? 64 : static_cast<int>(bound), ::zk_emu::detail::Approx::kExp10);
}
inline float __logf(float x) {
  return ::zk_emu::detail::approx_log(std::log(static_cast<double>(x)), x, std::exp2(-21.41), 3,
                                      ::zk_emu::detail::Approx::kLog);
}
inline float __log2f(float x) {
  return ::zk_emu::detail::approx_log(std::log2(static_cast<double>(x)), x, 0x1p-22, 2,
                                      ::zk_emu::detail::Approx::kLog2);
}
inline float __log10f(float x) {
  return ::zk_emu::detail::approx_log(std::log10(static_cast<double>(x)), x, 0x1p-24, 3,
                                      ::zk_emu::detail::Approx::kLog10);
}
// Documented on [-pi, pi]; the same absolute bound is applied beyond, where the hardware is
// worse still.
inline float __sinf(float x) {
  // The exact sine is taken in double and moved by at most 2^-21.41 before rounding to float.
  return ::zk_emu::detail::perturb_absolute(std::sin(static_cast<double>(x)),
                                            ::zk_emu::detail::to_bits(x), std::exp2(-21.41),
                                            ::zk_emu::detail::Approx::kSin);
}
inline float __cosf(float x) {
  return ::zk_emu::detail::perturb_absolute(std::cos(static_cast<double>(x)),
                                            ::zk_emu::detail::to_bits(x), std::exp2(-21.19),
                                            ::zk_emu::detail::Approx::kCos);
}
// Two separate calls, so the results match __sinf(x) and __cosf(x) bit for bit.
inline void __sincosf(float x, float* s, float* c) {
  *s = __sinf(x);
  *c = __cosf(x);
}
// Like the hardware, 0 (NaN for an infinite numerator) when 2^126 < |y| < 2^128; within 2 ulps
// elsewhere.
inline float __fdividef(float x, float y) {
  // Multiplying by x / y keeps a NaN numerator NaN and gives a signed zero otherwise. For example
  // 1.0f / 2^127 gives 0.
  if (std::isfinite(y) && std::fabs(y) > 0x1p126f) {
    return std::isinf(x) ? std::numeric_limits<float>::quiet_NaN() : 0.0f * (x / y);
  }
  // The key combines both operands, x in the high 32 bits and y in the low, so swapping them
  // perturbs differently.
  return ::zk_emu::detail::perturb_ulps(
      x / y, ::zk_emu::detail::to_bits(x) << 32 | ::zk_emu::detail::to_bits(y), 2,
      ::zk_emu::detail::Approx::kDivide);
}
// The compositions the hardware uses.
inline float __tanf(float x) { return __fmul_rn(__sinf(x), __frcp_rn(__cosf(x))); }
// The error of the approximated __log2f, scaled by y, feeds into e. The exp2 step then adds its
// own 2 ulps, keyed on e, so the error compounds through the composition.
inline float __powf(float x, float y) {
  const float e = __fmul_rn(y, __log2f(x));
  return ::zk_emu::detail::perturb_ulps(static_cast<float>(std::exp2(static_cast<double>(e))),
                                        ::zk_emu::detail::to_bits(e), 2,
                                        ::zk_emu::detail::Approx::kExp2);
}
// NaN maps to 0; everything else is clamped to [0, 1].
inline float __saturatef(float x) {
  if (std::isnan(x)) return 0.0f;
  return x < 0.0f ? 0.0f : (x > 1.0f ? 1.0f : x);
}
// The reciprocal square root is formed in double, rounded to float, then moved within 2 ulps.
inline float rsqrtf(float x) {
  return ::zk_emu::detail::perturb_ulps(static_cast<float>(1.0 / std::sqrt(static_cast<double>(x))),
                                        ::zk_emu::detail::to_bits(x), 2,
                                        ::zk_emu::detail::Approx::kRsqrt);
}
// The double form is not perturbed; it is rounded twice, in the square root and in the division.
inline double rsqrt(double x) { return 1.0 / std::sqrt(x); }

// ---------------------------------------------------------------------------------------------
// Integer intrinsics: unsigned arithmetic wherever the hardware wraps.

inline int __popc(unsigned int x) { return __builtin_popcount(x); }
inline int __popcll(unsigned long long x) { return __builtin_popcountll(x); }
// Zero is special-cased because __builtin_clz(0) is undefined.
inline int __clz(int x) { return x == 0 ? 32 : __builtin_clz(static_cast<unsigned>(x)); }
inline int __clzll(long long x) {
  return x == 0 ? 64 : __builtin_clzll(static_cast<unsigned long long>(x));
}
// Returns the 1-based position of the lowest set bit, or 0 when none is set, as the builtin
// defines for 0.
inline int __ffs(int x) { return __builtin_ffs(x); }
inline int __ffsll(long long x) { return __builtin_ffsll(x); }
// Swaps adjacent bits, then pairs, nibbles, bytes and finally halves, so 1 becomes 0x80000000.
inline unsigned int __brev(unsigned int x) {
  x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
  x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
  x = ((x >> 4) & 0x0f0f0f0fu) | ((x & 0x0f0f0f0fu) << 4);
  x = ((x >> 8) & 0x00ff00ffu) | ((x & 0x00ff00ffu) << 8);
  return (x >> 16) | (x << 16);
}
// The reversed low word becomes the high word and the reversed high word the low.
inline unsigned long long __brevll(unsigned long long x) {
  return (static_cast<unsigned long long>(__brev(static_cast<unsigned>(x))) << 32) |
         __brev(static_cast<unsigned>(x >> 32));
}
// Products of the low 24 bits (sign-extended for the signed form), low 32 bits kept.
inline int __mul24(int x, int y) {
  // Shifting left 8 and then arithmetically right 8 sign-extends bit 23. 0x00800000 becomes
  // -8388608, and the top byte of the input is ignored. The 48-bit product fits int64, and only
  // its low 32 bits are returned.
  const int64_t a = static_cast<int32_t>(static_cast<uint32_t>(x) << 8) >> 8;
  const int64_t b = static_cast<int32_t>(static_cast<uint32_t>(y) << 8) >> 8;
  return static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(a * b)));
}
// A 24x24-bit product can reach 2^48; unsigned arithmetic wraps it to the low 32 bits.
inline unsigned int __umul24(unsigned int x, unsigned int y) {
  return (x & 0xffffffu) * (y & 0xffffffu);
}
// For 0xffffffff times 0xffffffff the high word is 0xfffffffe.
inline unsigned int __umulhi(unsigned int x, unsigned int y) {
  return static_cast<unsigned>((static_cast<uint64_t>(x) * y) >> 32);
}
// GCC shifts a negative int64 arithmetically, so the high word of -1 times 1 is -1.
inline int __mulhi(int x, int y) { return static_cast<int>((static_cast<int64_t>(x) * y) >> 32); }
namespace zk_emu {
namespace detail {
// __extension__ keeps -pedantic from rejecting the 128-bit types that hold a full 64x64-bit
// product.
__extension__ typedef unsigned __int128 uint128;
__extension__ typedef __int128 int128;
}  // namespace detail
}  // namespace zk_emu
inline unsigned long long __umul64hi(unsigned long long x, unsigned long long y) {
  return static_cast<unsigned long long>((static_cast<::zk_emu::detail::uint128>(x) * y) >> 64);
}
inline long long __mul64hi(long long x, long long y) {
  return static_cast<long long>((static_cast<::zk_emu::detail::int128>(x) * y) >> 64);
}
// The sum is formed in 64 bits, so it cannot overflow, and the shift floors it: __hadd(-3, 0) is
// -2 and __hadd(INT_MAX, INT_MAX) is INT_MAX.
inline int __hadd(int x, int y) { return static_cast<int>((static_cast<int64_t>(x) + y) >> 1); }
// Adding 1 before the shift rounds halves upward: __rhadd(3, 4) is 4.
inline int __rhadd(int x, int y) {
  return static_cast<int>((static_cast<int64_t>(x) + y + 1) >> 1);
}
inline unsigned int __uhadd(unsigned int x, unsigned int y) {
  return static_cast<unsigned>((static_cast<uint64_t>(x) + y) >> 1);
}
inline unsigned int __urhadd(unsigned int x, unsigned int y) {
  return static_cast<unsigned>((static_cast<uint64_t>(x) + y + 1) >> 1);
}
// The difference is taken in unsigned arithmetic, so |INT_MIN - INT_MAX| is 0xffffffff without
// overflow. Adding z wraps modulo 2^32.
inline unsigned int __sad(int x, int y, unsigned int z) {
  const uint32_t d = x > y ? static_cast<uint32_t>(x) - static_cast<uint32_t>(y)
                           : static_cast<uint32_t>(y) - static_cast<uint32_t>(x);
  return d + z;
}
inline unsigned int __usad(unsigned int x, unsigned int y, unsigned int z) {
  return (x > y ? x - y : y - x) + z;
}
// The shift is taken modulo 32 over {hi:lo}. lo=0x80000000, hi=1, shift=1 gives 3, and shift=33
// gives the same 3.
inline unsigned int __funnelshift_l(unsigned int lo, unsigned int hi, unsigned int shift) {
  const uint64_t v = (static_cast<uint64_t>(hi) << 32) | lo;
  return static_cast<unsigned>((v << (shift & 31)) >> 32);
}
// The _lc form clamps the shift to 32 instead, so any shift of 32 or more returns lo unchanged.
inline unsigned int __funnelshift_lc(unsigned int lo, unsigned int hi, unsigned int shift) {
  const uint64_t v = (static_cast<uint64_t>(hi) << 32) | lo;
  return static_cast<unsigned>((v << (shift < 32 ? shift : 32)) >> 32);
}
// Right funnel shift returns the low word of {hi:lo} >> (shift mod 32); the _rc form below clamps
// to 32, returning hi.
inline unsigned int __funnelshift_r(unsigned int lo, unsigned int hi, unsigned int shift) {
  const uint64_t v = (static_cast<uint64_t>(hi) << 32) | lo;
  return static_cast<unsigned>(v >> (shift & 31));
}
inline unsigned int __funnelshift_rc(unsigned int lo, unsigned int hi, unsigned int shift) {
  const uint64_t v = (static_cast<uint64_t>(hi) << 32) | lo;
  return static_cast<unsigned>(v >> (shift < 32 ? shift : 32));
}

// Result byte n is byte (s >> 4n) & 7 of the eight bytes {y:x}, x holding bytes 0..3.
inline unsigned int __byte_perm(unsigned int x, unsigned int y, unsigned int s) {
  // Only the low three bits of each selector nibble are used. s=0x3210 returns x, and s=0x7654
  // returns y.
  const uint64_t bytes = (static_cast<uint64_t>(y) << 32) | x;
  unsigned int r = 0;
  for (int n = 0; n < 4; ++n) {
    const unsigned sel = (s >> (4 * n)) & 7u;
    r |= static_cast<unsigned>((bytes >> (8 * sel)) & 0xffu) << (8 * n);
  }
  return r;
}

namespace zk_emu {
namespace detail {

// The casts through int16_t and int8_t sign-extend the chosen half or byte; the unsigned forms
// below mask it instead.
inline int32_t half_signed(uint32_t v, int i) {
  return static_cast<int16_t>(static_cast<uint16_t>(v >> (16 * i)));
}
inline int32_t byte_signed(uint32_t v, int i) {
  return static_cast<int8_t>(static_cast<uint8_t>(v >> (8 * i)));
}
inline uint32_t half_unsigned(uint32_t v, int i) { return (v >> (16 * i)) & 0xffffu; }
inline uint32_t byte_unsigned(uint32_t v, int i) { return (v >> (8 * i)) & 0xffu; }

// Two 16x8 products of the halves of a with bytes first_byte, first_byte+1 of b, added to c
// with 32-bit wraparound.
inline int dp2a_signed(int a, int b, int c, int first_byte) {
  const uint32_t ua = static_cast<uint32_t>(a), ub = static_cast<uint32_t>(b);
  // Each 16x8 product is below 2^23 in magnitude and fits int32. The sum is formed in uint32 so
  // that wraparound is defined.
  const uint32_t p0 = static_cast<uint32_t>(half_signed(ua, 0) * byte_signed(ub, first_byte));
  const uint32_t p1 = static_cast<uint32_t>(half_signed(ua, 1) * byte_signed(ub, first_byte + 1));
  return static_cast<int>(static_cast<uint32_t>(c) + p0 + p1);
}
inline unsigned dp2a_unsigned(unsigned a, unsigned b, unsigned c, int first_byte) {
  return c + half_unsigned(a, 0) * byte_unsigned(b, first_byte) +
         half_unsigned(a, 1) * byte_unsigned(b, first_byte + 1);
}

// op receives sign-extended halves and its result is masked to 16 bits. No carry crosses halves:
// adding 1 to 0x0000ffff gives 0x00000000.
template <typename Op>
inline unsigned per_half(unsigned a, unsigned b, Op op) {
  unsigned r = 0;
  for (int i = 0; i < 2; ++i) {
    r |= (static_cast<unsigned>(op(half_signed(a, i), half_signed(b, i))) & 0xffffu) << (16 * i);
  }
  return r;
}
inline int32_t saturate16(int32_t v) { return v < -32768 ? -32768 : (v > 32767 ? 32767 : v); }

}  // namespace detail
}  // namespace zk_emu

// The _lo form takes bytes 0 and 1 of srcB; the _hi form below takes bytes 2 and 3. Both pair them
// with the two halves of srcA.
inline int __dp2a_lo(int srcA, int srcB, int c) {
  return ::zk_emu::detail::dp2a_signed(srcA, srcB, c, 0);
}
inline int __dp2a_hi(int srcA, int srcB, int c) {
  return ::zk_emu::detail::dp2a_signed(srcA, srcB, c, 2);
}
inline unsigned int __dp2a_lo(unsigned int srcA, unsigned int srcB, unsigned int c) {
  return ::zk_emu::detail::dp2a_unsigned(srcA, srcB, c, 0);
}
inline unsigned int __dp2a_hi(unsigned int srcA, unsigned int srcB, unsigned int c) {
  return ::zk_emu::detail::dp2a_unsigned(srcA, srcB, c, 2);
}
// The four 8x8 products are each at most 2^14 in magnitude. They are accumulated in uint32 so a
// sum past INT_MAX wraps as on the device.
inline int __dp4a(int srcA, int srcB, int c) {
  uint32_t acc = static_cast<uint32_t>(c);
  for (int i = 0; i < 4; ++i) {
    acc += static_cast<uint32_t>(::zk_emu::detail::byte_signed(static_cast<uint32_t>(srcA), i) *
                                 ::zk_emu::detail::byte_signed(static_cast<uint32_t>(srcB), i));
  }
  return static_cast<int>(acc);
}
inline unsigned int __dp4a(unsigned int srcA, unsigned int srcB, unsigned int c) {
  for (int i = 0; i < 4; ++i) {
    c += ::zk_emu::detail::byte_unsigned(srcA, i) * ::zk_emu::detail::byte_unsigned(srcB, i);
  }
  return c;
}
// Each half saturates separately: 0x7fff plus 0x0001 in the low half stays 0x7fff.
inline unsigned int __vaddss2(unsigned int a, unsigned int b) {
  return ::zk_emu::detail::per_half(
      a, b, [](int32_t x, int32_t y) { return ::zk_emu::detail::saturate16(x + y); });
}
inline unsigned int __vsubss2(unsigned int a, unsigned int b) {
  return ::zk_emu::detail::per_half(
      a, b, [](int32_t x, int32_t y) { return ::zk_emu::detail::saturate16(x - y); });
}
inline unsigned int __vadd2(unsigned int a, unsigned int b) {
  return ::zk_emu::detail::per_half(a, b, [](int32_t x, int32_t y) { return x + y; });
}
inline unsigned int __vsub2(unsigned int a, unsigned int b) {
  return ::zk_emu::detail::per_half(a, b, [](int32_t x, int32_t y) { return x - y; });
}

// Read-only cache loads have no host counterpart; this is a plain dereference.
template <typename T>
inline T __ldg(const T* p) {
  return *p;
}

// ---------------------------------------------------------------------------------------------
// min / max with the overload set device code has (mixed signedness compares as unsigned).

#define ZK_EMU_MINMAX(R, A, B)                                                            \
  inline R min(A a, B b) {                                                                \
    return static_cast<R>(a) < static_cast<R>(b) ? static_cast<R>(a) : static_cast<R>(b); \
  }                                                                                       \
  inline R max(A a, B b) {                                                                \
    return static_cast<R>(a) < static_cast<R>(b) ? static_cast<R>(b) : static_cast<R>(a); \
  }
// A mixed pair compares in the unsigned type: min(-1, 1u) converts -1 to 4294967295, so the result
// is 1u.
ZK_EMU_MINMAX(int, int, int)
ZK_EMU_MINMAX(unsigned int, unsigned int, unsigned int)
ZK_EMU_MINMAX(unsigned int, int, unsigned int)
ZK_EMU_MINMAX(unsigned int, unsigned int, int)
ZK_EMU_MINMAX(long, long, long)
ZK_EMU_MINMAX(unsigned long, unsigned long, unsigned long)
ZK_EMU_MINMAX(unsigned long, long, unsigned long)
ZK_EMU_MINMAX(unsigned long, unsigned long, long)
ZK_EMU_MINMAX(long long, long long, long long)
ZK_EMU_MINMAX(unsigned long long, unsigned long long, unsigned long long)
ZK_EMU_MINMAX(unsigned long long, long long, unsigned long long)
ZK_EMU_MINMAX(unsigned long long, unsigned long long, long long)
#undef ZK_EMU_MINMAX
inline float min(float a, float b) { return std::fmin(a, b); }
// fmin and fmax return the number when one operand is NaN: max(NaN, 2.0f) is 2.0f.
inline float max(float a, float b) { return std::fmax(a, b); }
inline double min(double a, double b) { return std::fmin(a, b); }
inline double max(double a, double b) { return std::fmax(a, b); }
// A float mixed with a double widens exactly, and the result is double.
inline double min(float a, double b) { return std::fmin(static_cast<double>(a), b); }
inline double max(float a, double b) { return std::fmax(static_cast<double>(a), b); }
inline double min(double a, float b) { return std::fmin(a, static_cast<double>(b)); }
inline double max(double a, float b) { return std::fmax(a, static_cast<double>(b)); }
// Plain comparisons, with no mixed-signedness overloads: an int passed here converts to unsigned
// first.
inline unsigned int umin(unsigned int a, unsigned int b) { return a < b ? a : b; }
inline unsigned int umax(unsigned int a, unsigned int b) { return a < b ? b : a; }
inline long long llmin(long long a, long long b) { return a < b ? a : b; }
inline long long llmax(long long a, long long b) { return a < b ? b : a; }
// As with umin, an ordinary comparison with the first operand returned on a tie.
inline unsigned long long ullmin(unsigned long long a, unsigned long long b) {
  return a < b ? a : b;
}
inline unsigned long long ullmax(unsigned long long a, unsigned long long b) {
  return a < b ? b : a;
}
