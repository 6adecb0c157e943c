// Fiber-based kernel execution (see emu/kernel_exec.h).
//
// A worker host thread owns a pool of carriers: fixed-size stacks with a Boost.Context
// context. A carrier runs one CUDA thread after another; it stays with a thread only while that
// thread is suspended in a barrier or a warp rendezvous, so a block without synchronisation
// runs all its threads on a single carrier. The scheduler (the worker's own stack) resumes ready
// threads, starts unstarted ones, and diagnoses a deadlock when neither exists.

// Boost first: its configuration spells attributes with names that device_emu.h turns into
// macros (__noinline__).
#include "emu/kernel_exec.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/context/detail/fcontext.hpp>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <numeric>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define ZK_EMU_ASAN 1
#endif
// The race-check build compiles this file uninstrumented (the executor's own bookkeeping is
// shared between CUDA threads by design) and tells ThreadSanitizer which CUDA thread runs and
// where CUDA orders them.
#if defined(ZK_EMU_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

// Bounds of the section that holds every `__shared__` variable of this module (see
// emu/device_emu.h); the linker defines them. The anchor keeps the section present in a module
// without kernels of its own.
extern "C" {
extern __attribute__((visibility("hidden"))) unsigned char __start_zk_emu_shared[];
extern __attribute__((visibility("hidden"))) unsigned char __stop_zk_emu_shared[];
}
__shared__ unsigned char zk_emu_shared_anchor;

namespace zk_emu {
namespace {

namespace fctx = boost::context::detail;
using detail::BarrierKind;
using detail::WarpOp;

constexpr uint32_t kLanes = 32;
constexpr uint32_t kMaxBlockThreads = 1024;
constexpr uint32_t kMaxWarps = kMaxBlockThreads / kLanes;
constexpr int kSharedPoison = 0xCD;
// What a lane reads from a source lane outside the rendezvous: the hardware leaves it undefined.
constexpr uint64_t kUndefinedLaneValue = 0xCDCDCDCDCDCDCDCDull;
#ifdef ZK_EMU_ASAN
constexpr size_t kStackBytes = 1024 * 1024;  // instrumented frames are several times larger
#else
constexpr size_t kStackBytes = 256 * 1024;  // only the touched pages are committed
#endif

// ---------------------------------------------------------------------------------------------
// Race detection: every CUDA thread is a ThreadSanitizer fiber, switched without implied
// ordering; the happens-before edges are CUDA's (barriers, __syncwarp, block and launch
// boundaries). Shuffles, votes, matches and warp reductions bring their lanes together but
// order no memory, as on the GPU: shared memory reused after one of them alone is a race.
// Atomics are instrumented where the kernels use them. Nothing in other builds.

namespace race {
#if defined(ZK_EMU_TSAN)
void release(void* address) { __tsan_release(address); }
void acquire(void* address) { __tsan_acquire(address); }
void* current() { return __tsan_get_current_fiber(); }
void* create() { return __tsan_create_fiber(0); }
void destroy(void* fiber) { __tsan_destroy_fiber(fiber); }
void name(void* fiber, const char* text) { __tsan_set_fiber_name(fiber, text); }
void switch_to(void* fiber) {
  if (fiber != nullptr) __tsan_switch_to_fiber(fiber, __tsan_switch_to_fiber_no_sync);
}
constexpr bool kEnabled = true;
#else
void release(void*) {}
void acquire(void*) {}
void* current() { return nullptr; }
void* create() { return nullptr; }
void destroy(void*) {}
void name(void*, const char*) {}
void switch_to(void*) {}
constexpr bool kEnabled = false;
#endif
}  // namespace race

// ---------------------------------------------------------------------------------------------
// Reports.

std::mutex g_report_mutex;
int g_report_count = 0;
std::string g_last_report;

void record_report(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_report_mutex);
  ++g_report_count;
  g_last_report = text;
  std::fprintf(stderr, "%s\n", text.c_str());
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  char buffer[512];
  const int n = std::vsnprintf(buffer, sizeof buffer, fmt, args);
  va_end(args);
  return std::string(buffer, std::min<size_t>(n < 0 ? 0 : n, sizeof buffer - 1));
}

// "{0-15,17}"
std::string lanes_text(uint32_t mask) {
  std::string s = "{";
  for (uint32_t lane = 0; lane < kLanes;) {
    if (((mask >> lane) & 1u) == 0) {
      ++lane;
      continue;
    }
    uint32_t end = lane;
    while (end + 1 < kLanes && ((mask >> (end + 1)) & 1u) != 0) ++end;
    if (s.size() > 1) s += ",";
    s += end == lane ? format("%u", lane) : format("%u-%u", lane, end);
    lane = end + 1;
  }
  return s + "}";
}

const char* op_name(WarpOp op) {
  switch (op) {
    case WarpOp::kShflIdx:
      return "__shfl_sync";
    case WarpOp::kShflUp:
      return "__shfl_up_sync";
    case WarpOp::kShflDown:
      return "__shfl_down_sync";
    case WarpOp::kShflXor:
      return "__shfl_xor_sync";
    case WarpOp::kSyncWarp:
      return "__syncwarp";
    case WarpOp::kBallot:
      return "__ballot_sync";
    case WarpOp::kAny:
      return "__any_sync";
    case WarpOp::kAll:
      return "__all_sync";
    case WarpOp::kMatchAny:
      return "__match_any_sync";
    case WarpOp::kMatchAll:
      return "__match_all_sync";
    case WarpOp::kReduceAdd:
      return "__reduce_add_sync";
    case WarpOp::kReduceMinSigned:
    case WarpOp::kReduceMinUnsigned:
      return "__reduce_min_sync";
    case WarpOp::kReduceMaxSigned:
    case WarpOp::kReduceMaxUnsigned:
      return "__reduce_max_sync";
    case WarpOp::kReduceAnd:
      return "__reduce_and_sync";
    case WarpOp::kReduceOr:
      return "__reduce_or_sync";
    case WarpOp::kReduceXor:
      return "__reduce_xor_sync";
  }
  return "warp operation";
}

bool is_shuffle(WarpOp op) {
  return op == WarpOp::kShflIdx || op == WarpOp::kShflUp || op == WarpOp::kShflDown ||
         op == WarpOp::kShflXor;
}

// ---------------------------------------------------------------------------------------------
// Seeded choices: the schedule and the approximations of the fast intrinsics.

uint64_t mix(uint64_t z) {
  z += 0x9e3779b97f4a7c15ull;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

uint64_t seed_from_environment() {
  const char* text = std::getenv("ZK_EMU_SCHEDULE_SEED");
  return text != nullptr ? std::strtoull(text, nullptr, 0) : 0;
}

std::atomic<uint64_t>& seed_variable() {
  static std::atomic<uint64_t> seed{seed_from_environment()};
  return seed;
}

// Blocks in the order (stride * i + offset) mod total, stride coprime to total; the identity
// for seed 0.
struct BlockOrder {
  uint64_t stride = 1;
  uint64_t offset = 0;

  BlockOrder(uint64_t seed, uint64_t total) {
    if (seed == 0 || total < 2) return;
    offset = mix(seed) % total;
    stride = mix(seed ^ 0x5bd1e995u) % total | 1;
    while (std::gcd(stride, total) != 1) stride += 2;
  }

  uint64_t operator()(uint64_t i, uint64_t total) const {
    __extension__ typedef unsigned __int128 wide;
    return static_cast<uint64_t>((static_cast<wide>(stride) * i + offset) % total);
  }
};

// ---------------------------------------------------------------------------------------------
// State of a launch, a block, a thread.

struct Launch {
  const char* name = "";
  dim3 grid, block;
  size_t dynamic_bytes = 0;
  const std::function<void()>* body = nullptr;
  uint32_t block_threads = 0;
  uint64_t total_blocks = 0;
  uint64_t seed = 0;
  BlockOrder block_order{0, 0};
  std::atomic<uint64_t> next_block{0};
  std::atomic<bool> stop{false};
  // Race detection: released by the launching thread before any block, by every CUDA thread at
  // its end.
  char started = 0, ended = 0;
  uint64_t serial = 0;  // distinguishes launches, from 1
  // The first launch of a kernel measures its static shared memory: which variables each
  // worker's first block wrote (indices into shared_variables()).
  bool measure_static_shared = false;
  std::mutex touched_mutex;
  std::vector<bool> touched_variables;
  std::mutex exception_mutex;
  std::exception_ptr exception;
};

struct Worker;

struct Carrier {
  Worker* worker = nullptr;
  void* mapping = nullptr;
  size_t mapping_bytes = 0;
  char* stack_lo = nullptr;
  fctx::fcontext_t context = nullptr;
  uint32_t first_thread = 0;
  bool busy = false;
  struct ThreadCtx* current = nullptr;  // the CUDA thread on this carrier, if any
  void* asan_fake_stack = nullptr;
};

enum class State : uint8_t { kRunning, kAtBarrier, kInWarpOp, kExited };

struct ThreadCtx : detail::ThreadCoords {
  Carrier* carrier = nullptr;
  uint32_t linear = 0;
  State state = State::kRunning;
  // The pending warp operation's operands and result.
  WarpOp op = WarpOp::kSyncWarp;
  int width = 32;
  uint32_t mask = 0;
  uint64_t value = 0;
  int64_t operand = 0;
  uint64_t result = 0;
  void* fiber = nullptr;         // race detection: this CUDA thread's identity
  uint64_t fiber_named_for = 0;  // the launch whose kernel the fiber's name shows
};

// Lanes waiting in one warp rendezvous.
struct Group {
  uint32_t mask;
  uint32_t arrived;
  WarpOp op;
};

struct Warp {
  uint32_t existing;
  uint32_t exited;
  uint32_t group_count;
  std::array<Group, kLanes> groups;
};

struct Barrier {
  uint32_t arrived = 0;
  const char* file = "";
  int line = 0;
  BarrierKind kind = BarrierKind::kPlain;
  uint32_t count = 0;
  int result = 0;
  std::vector<ThreadCtx*> waiters;
  // Race detection: arrivals of barrier number `epoch` release slot epoch % 2, departures
  // acquire it; the next barrier cannot be reached before every thread has left this one.
  uint64_t epoch = 0;
  char epoch_sync[2] = {};
};

// FIFO of ready threads; a thread is queued at most once, so capacity kMaxBlockThreads suffices.
class ReadyQueue {
 public:
  bool empty() const { return head_ == tail_; }
  void clear() { head_ = tail_ = 0; }
  void push(ThreadCtx* t) { slots_[tail_++ % kMaxBlockThreads] = t; }
  ThreadCtx* pop() { return slots_[head_++ % kMaxBlockThreads]; }

 private:
  std::array<ThreadCtx*, kMaxBlockThreads> slots_{};
  uint32_t head_ = 0, tail_ = 0;
};

struct BlockRun;
uint32_t take_unstarted(BlockRun& b);

struct BlockRun {
  Launch* launch = nullptr;
  detail::BlockCoords coords{};
  uint32_t threads = 0;
  uint32_t warps = 0;
  uint32_t next_unstarted = 0;
  uint32_t exited = 0;
  // With a nonzero seed: the order in which threads start, and the generator that also orders
  // the threads a barrier or a warp rendezvous releases.
  std::vector<uint32_t> start_order;
  uint64_t random_state = 0;
  // Race detection: each lane releases its own slot on arriving at a warp rendezvous.
  std::array<char, kMaxBlockThreads> lane_sync{};
  // Released by the scheduler when a block starts, by every CUDA thread when it ends.
  char block_started = 0, block_ended = 0;
  std::vector<ThreadCtx> thread = std::vector<ThreadCtx>(kMaxBlockThreads);
  std::array<Warp, kMaxWarps> warp{};
  Barrier barrier;
  ReadyQueue ready;
};

uint32_t take_unstarted(BlockRun& b) {
  const uint32_t i = b.next_unstarted++;
  return b.start_order.empty() ? i : b.start_order[i];
}

uint64_t next_random(BlockRun& b) { return mix(b.random_state++); }

// Reorders the threads about to become ready, when a seed asks for it.
void shuffle_released(BlockRun& b, ThreadCtx** first, size_t count) {
  if (b.launch->seed == 0) return;
  for (size_t i = count; i > 1; --i) std::swap(first[i - 1], first[next_random(b) % i]);
}

void carrier_main(fctx::transfer_t from);

struct Worker {
  fctx::fcontext_t scheduler = nullptr;
  const void* scheduler_stack_bottom = nullptr;
  size_t scheduler_stack_size = 0;
  void* scheduler_fake_stack = nullptr;
  std::vector<std::unique_ptr<Carrier>> carriers;
  std::vector<Carrier*> idle;
  std::vector<Carrier*> by_thread;
  BlockRun block;
  void* shared = nullptr;
  size_t shared_bytes = 0;
  // This host thread's instance of the static shared section.
  unsigned char* static_shared = nullptr;
  void* own_fiber = nullptr;  // race detection: the host thread itself

  Worker() {
    block.barrier.waiters.reserve(kMaxBlockThreads);
    idle.reserve(kMaxBlockThreads + 1);
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker() {
    for (auto& c : carriers) munmap(c->mapping, c->mapping_bytes);
    if (shared != nullptr) ::operator delete (shared, std::align_val_t{16});
  }

  Carrier* acquire() {
    Carrier* c;
    if (!idle.empty()) {
      c = idle.back();
      idle.pop_back();
    } else {
      c = create();
    }
    c->busy = true;
    return c;
  }

  // Gives a carrier abandoned mid-thread a fresh context on its stack.
  void reset(Carrier* c) {
#ifdef ZK_EMU_ASAN
    __asan_unpoison_memory_region(c->stack_lo, kStackBytes);
#endif
    c->context = fctx::make_fcontext(c->stack_lo + kStackBytes, kStackBytes, &carrier_main);
    c->asan_fake_stack = nullptr;
    c->busy = false;
    if (!race::kEnabled) idle.push_back(c);
  }

  void remap_stack(Carrier* c) {
    mmap(c->stack_lo, kStackBytes, PROT_READ | PROT_WRITE,
         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
    reset(c);
  }

  // Race detection: thread slot `linear` always runs on the same carrier, so that a stack is
  // only ever reused by the same fiber.
  Carrier* dedicated(uint32_t linear) {
    if (by_thread.empty()) by_thread.resize(kMaxBlockThreads, nullptr);
    if (by_thread[linear] == nullptr) by_thread[linear] = create();
    by_thread[linear]->busy = true;
    return by_thread[linear];
  }

  void ensure_shared(size_t bytes) {
    if (shared != nullptr && shared_bytes == bytes) return;
    if (shared != nullptr) ::operator delete (shared, std::align_val_t{16});
    // Exactly the launch's size, so that AddressSanitizer sees overruns.
    shared = ::operator new (bytes, std::align_val_t{16});
    shared_bytes = bytes;
  }

 private:
  Carrier* create() {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    auto c = std::make_unique<Carrier>();
    c->mapping_bytes = kStackBytes + page;
    c->mapping = mmap(nullptr, c->mapping_bytes, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (c->mapping == MAP_FAILED) throw std::bad_alloc();
    // Guard page below the stack: an overflow faults instead of corrupting a neighbour.
    mprotect(c->mapping, page, PROT_NONE);
    c->worker = this;
    c->stack_lo = static_cast<char*>(c->mapping) + page;
    c->context = fctx::make_fcontext(c->stack_lo + kStackBytes, kStackBytes, &carrier_main);
    carriers.push_back(std::move(c));
    return carriers.back().get();
  }
};

struct TlsLookup {
  uintptr_t section;
  unsigned char* instance;
  std::string module_path;  // the program itself or a loaded library
};

// The dynamic linker's lookup of a module's thread-local block (the ABI's tls_index).
struct TlsIndex {
  unsigned long module;
  unsigned long offset;
};
extern "C" void* __tls_get_addr(TlsIndex* index);

int find_shared_instance(dl_phdr_info* info, size_t, void* data) {
  auto* lookup = static_cast<TlsLookup*>(data);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type != PT_TLS) continue;
    const uintptr_t image = info->dlpi_addr + header.p_vaddr;
    if (lookup->section < image || lookup->section >= image + header.p_memsz) continue;
    lookup->module_path = info->dlpi_name[0] != '\0' ? info->dlpi_name : "/proc/self/exe";
    if (info->dlpi_tls_data != nullptr) {
      lookup->instance =
          static_cast<unsigned char*>(info->dlpi_tls_data) + (lookup->section - image);
    } else {
      // A library loaded with dlopen: glibc reports no block for threads whose view of the
      // loaded modules it has not brought up to date, so ask the dynamic linker directly.
      TlsIndex index{info->dlpi_tls_modid, lookup->section - image};
      lookup->instance = static_cast<unsigned char*>(__tls_get_addr(&index));
    }
    return 1;
  }
  return 0;
}

// The calling thread's copy of the static shared section: the section's offset in the module's
// thread-local image applied to this thread's instance of that image.
unsigned char* static_shared_instance() {
  zk_emu_shared_anchor = 0;  // makes sure this thread's instance is allocated
  TlsLookup lookup{reinterpret_cast<uintptr_t>(__start_zk_emu_shared), nullptr, ""};
  dl_iterate_phdr(&find_shared_instance, &lookup);
  if (lookup.instance == nullptr) {
    std::fprintf(stderr, "zk_emu: the static shared memory section was not found\n");
    std::abort();
  }
  return lookup.instance;
}

size_t static_shared_bytes() {
  return static_cast<size_t>(__stop_zk_emu_shared - __start_zk_emu_shared);
}

// ---------------------------------------------------------------------------------------------
// Static shared memory per kernel. Every __shared__ variable of the module lives in the one
// section, so a kernel's share is measured rather than declared: the variables that its first
// blocks wrote over the poison, with their sizes from the module's symbol table. A variable a
// kernel only reads is a read of uninitialised shared memory, reported as such elsewhere.

struct SharedVariable {
  size_t offset;  // in the section
  size_t size;
};

using ElfHeader = ElfW(Ehdr);
using ElfSection = ElfW(Shdr);
using ElfSegment = ElfW(Phdr);
using ElfSymbol = ElfW(Sym);

// A module's file mapped for reading its section headers and symbol table.
class ModuleFile {
 public:
  explicit ModuleFile(const char* path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    const off_t length = lseek(fd, 0, SEEK_END);
    if (length > 0) {
      void* mapped = mmap(nullptr, static_cast<size_t>(length), PROT_READ, MAP_PRIVATE, fd, 0);
      if (mapped != MAP_FAILED) {
        base_ = static_cast<const unsigned char*>(mapped);
        length_ = static_cast<size_t>(length);
      }
    }
    close(fd);
  }
  ModuleFile(const ModuleFile&) = delete;
  ModuleFile& operator=(const ModuleFile&) = delete;
  ~ModuleFile() {
    if (base_ != nullptr) munmap(const_cast<unsigned char*>(base_), length_);
  }

  const ElfHeader* header() const { return reinterpret_cast<const ElfHeader*>(base_); }
  const ElfSection* sections() const {
    return reinterpret_cast<const ElfSection*>(base_ + header()->e_shoff);
  }

  // Index of the named section, 0 when there is none.
  size_t section_index(const char* name) const {
    if (base_ == nullptr) return 0;
    const char* names =
        reinterpret_cast<const char*>(base_ + sections()[header()->e_shstrndx].sh_offset);
    for (size_t i = 0; i < header()->e_shnum; ++i) {
      if (std::strcmp(names + sections()[i].sh_name, name) == 0) return i;
    }
    return 0;
  }

  // Start of the thread-local image in the module's addresses.
  uintptr_t tls_start() const {
    const auto* programs = reinterpret_cast<const ElfSegment*>(base_ + header()->e_phoff);
    for (int i = 0; i < header()->e_phnum; ++i) {
      if (programs[i].p_type == PT_TLS) return programs[i].p_vaddr;
    }
    return 0;
  }

  // Calls visit(symbol, name) for every entry of the symbol table (none when stripped).
  template <typename Visit>
  void each_symbol(Visit visit) const {
    if (base_ == nullptr) return;
    for (size_t i = 0; i < header()->e_shnum; ++i) {
      const ElfSection& table = sections()[i];
      if (table.sh_type != SHT_SYMTAB) continue;
      const char* names =
          reinterpret_cast<const char*>(base_ + sections()[table.sh_link].sh_offset);
      const auto* symbols = reinterpret_cast<const ElfSymbol*>(base_ + table.sh_offset);
      for (size_t k = 0; k < table.sh_size / sizeof(ElfSymbol); ++k) {
        visit(symbols[k], names + symbols[k].st_name);
      }
    }
  }

 private:
  const unsigned char* base_ = nullptr;
  size_t length_ = 0;
};

// The section's variables from the symbol table (thread-local symbols hold offsets in the TLS
// image). Without a symbol table each byte counts on its own.
std::vector<SharedVariable> read_shared_variables() {
  std::vector<SharedVariable> variables;
  TlsLookup lookup{reinterpret_cast<uintptr_t>(__start_zk_emu_shared), nullptr, ""};
  dl_iterate_phdr(&find_shared_instance, &lookup);
  if (!lookup.module_path.empty()) {
    const ModuleFile file(lookup.module_path.c_str());
    const size_t shared_index = file.section_index("zk_emu_shared");
    if (shared_index != 0) {
      const size_t section_offset = file.sections()[shared_index].sh_addr - file.tls_start();
      file.each_symbol([&](const ElfSymbol& symbol, const char*) {
        if (symbol.st_shndx == shared_index && symbol.st_size != 0 &&
            ELF64_ST_TYPE(symbol.st_info) == STT_TLS) {
          variables.push_back({symbol.st_value - section_offset, symbol.st_size});
        }
      });
    }
  }
  if (variables.empty()) {
    for (size_t i = 0; i < static_shared_bytes(); ++i) variables.push_back({i, 1});
  }
  return variables;
}

const std::vector<SharedVariable>& shared_variables() {
  static const std::vector<SharedVariable> variables = read_shared_variables();
  return variables;
}

// Marks the variables that the block just run on this worker wrote.
void note_touched_variables(Launch& launch, const unsigned char* instance) {
  const std::vector<SharedVariable>& variables = shared_variables();
  std::vector<size_t> touched;
  for (size_t i = 0; i < variables.size(); ++i) {
    const unsigned char* at = instance + variables[i].offset;
    for (size_t k = 0; k < variables[i].size; ++k) {
      if (at[k] != kSharedPoison) {
        touched.push_back(i);
        break;
      }
    }
  }
  std::lock_guard<std::mutex> lock(launch.touched_mutex);
  launch.touched_variables.resize(variables.size());
  for (size_t i : touched) launch.touched_variables[i] = true;
}

size_t touched_bytes(const Launch& launch) {
  const std::vector<SharedVariable>& variables = shared_variables();
  size_t total = 0;
  for (size_t i = 0; i < launch.touched_variables.size(); ++i) {
    if (launch.touched_variables[i]) total += variables[i].size;
  }
  return total;
}

// Static shared bytes of each kernel launched so far, by kernel name.
std::mutex g_static_shared_mutex;
std::unordered_map<std::string, size_t> g_static_shared_by_kernel;

// Fills shared memory with the poison. Under the race check the fill is hidden from
// ThreadSanitizer: a block's threads are ordered after the previous block's on this host
// thread anyway, and recording the whole section for every block would dominate the run.
void fill_poison(void* memory, size_t bytes) {
  if (!race::kEnabled) {
    std::memset(memory, kSharedPoison, bytes);
    return;
  }
  auto* to = static_cast<unsigned char*>(memory);
  constexpr uint64_t kWord = 0x0101010101010101ull * kSharedPoison;
  size_t i = 0;
  for (; i < bytes && reinterpret_cast<uintptr_t>(to + i) % 8 != 0; ++i) {
    static_cast<volatile unsigned char*>(to)[i] = kSharedPoison;
  }
  for (; i + 8 <= bytes; i += 8) *reinterpret_cast<volatile uint64_t*>(to + i) = kWord;
  for (; i < bytes; ++i) static_cast<volatile unsigned char*>(to)[i] = kSharedPoison;
}

Worker& this_worker() {
  thread_local std::unique_ptr<Worker> worker = std::make_unique<Worker>();
  return *worker;
}

// ---------------------------------------------------------------------------------------------
// Context switches. Carriers only ever switch to and from their worker's scheduler.

void resume([[maybe_unused]] Worker& w, Carrier* c) {
  if (c->current != nullptr) race::switch_to(c->current->fiber);
#ifdef ZK_EMU_ASAN
  __sanitizer_start_switch_fiber(&w.scheduler_fake_stack, c->stack_lo, kStackBytes);
#endif
  const fctx::transfer_t back = fctx::jump_fcontext(c->context, c);
#ifdef ZK_EMU_ASAN
  __sanitizer_finish_switch_fiber(w.scheduler_fake_stack, nullptr, nullptr);
#endif
  c->context = back.fctx;
}

// dying: this stack frame is abandoned and never resumed.
void to_scheduler(Carrier* c, bool dying) {
  Worker* w = c->worker;
  race::switch_to(w->own_fiber);
#ifdef ZK_EMU_ASAN
  __sanitizer_start_switch_fiber(dying ? nullptr : &c->asan_fake_stack, w->scheduler_stack_bottom,
                                 w->scheduler_stack_size);
#else
  static_cast<void>(dying);
#endif
  const fctx::transfer_t from = fctx::jump_fcontext(w->scheduler, nullptr);
#ifdef ZK_EMU_ASAN
  __sanitizer_finish_switch_fiber(c->asan_fake_stack, &w->scheduler_stack_bottom,
                                  &w->scheduler_stack_size);
#endif
  w->scheduler = from.fctx;
}

ThreadCtx& current_thread(const char* what) {
  if (detail::tls_thread == nullptr) {
    std::fprintf(stderr, "zk_emu: %s called outside a kernel\n", what);
    std::abort();
  }
  return *static_cast<ThreadCtx*>(detail::tls_thread);
}

void suspend(ThreadCtx& t) {
  detail::tls_thread = nullptr;
  to_scheduler(t.carrier, false);
  detail::tls_thread = &t;
}

// ---------------------------------------------------------------------------------------------
// Misuse.

std::string thread_text(const BlockRun& b, uint32_t linear) {
  const uint3 d = b.coords.block_dim;
  return format("thread (%u,%u,%u)", linear % d.x, (linear / d.x) % d.y, linear / (d.x * d.y));
}

std::string lane_text(const BlockRun& b, uint32_t linear) {
  return format("lane %u of warp %u (%s)", linear % kLanes, linear / kLanes,
                thread_text(b, linear).c_str());
}

// Stops the launch; only its first misuse is reported.
void report_misuse(BlockRun& b, const std::string& what) {
  Launch& launch = *b.launch;
  if (launch.stop.exchange(true)) return;
  const uint3 i = b.coords.block_idx;
  record_report(
      format("zk_emu: misuse in kernel '%s', block (%u,%u,%u): ", launch.name, i.x, i.y, i.z) +
      what);
}

// Leaves the failing thread's stack for good; the scheduler drops the whole block.
[[noreturn]] void abandon(ThreadCtx& t) {
  BlockRun& b = t.carrier->worker->block;
  race::release(&b.block_ended);
  detail::tls_thread = nullptr;
  to_scheduler(t.carrier, true);
  __builtin_unreachable();
}

void report_deadlock(BlockRun& b) {
  std::string what = "deadlock, no thread can continue:";
  const Barrier& br = b.barrier;
  if (br.arrived != 0) {
    what += format(" %u thread(s) wait at __syncthreads at %s:%d (first: %s);", br.arrived, br.file,
                   br.line, thread_text(b, br.waiters.front()->linear).c_str());
  }
  for (uint32_t w = 0; w < b.warps; ++w) {
    const Warp& wp = b.warp[w];
    for (uint32_t g = 0; g < wp.group_count; ++g) {
      const Group& grp = wp.groups[g];
      what += format(" warp %u lanes %s wait in %s with mask 0x%08x for lanes %s;", w,
                     lanes_text(grp.arrived).c_str(), op_name(grp.op), grp.mask,
                     lanes_text(grp.mask & ~grp.arrived).c_str());
    }
  }
  what.pop_back();
  report_misuse(b, what);
}

// ---------------------------------------------------------------------------------------------
// Barrier and warp rendezvous.

void release_barrier(BlockRun& b) {
  Barrier& br = b.barrier;
  switch (br.kind) {
    case BarrierKind::kPlain:
    case BarrierKind::kCount:
      br.result = static_cast<int>(br.count);
      break;
    case BarrierKind::kAnd:
      br.result = br.count == br.arrived;
      break;
    case BarrierKind::kOr:
      br.result = br.count != 0;
      break;
  }
  shuffle_released(b, br.waiters.data(), br.waiters.size());
  for (ThreadCtx* t : br.waiters) {
    t->state = State::kRunning;
    b.ready.push(t);
  }
  br.waiters.clear();
  br.arrived = 0;
  ++br.epoch;
}

bool same_site(const Barrier& br, const char* file, int line) {
  return line == br.line && (file == br.file || std::strcmp(file, br.file) == 0);
}

uint64_t shuffle_result(const Group& g, const ThreadCtx* lanes, uint32_t lane) {
  const ThreadCtx& t = lanes[lane];
  const int64_t width = t.width;
  const int64_t first = lane & ~static_cast<uint32_t>(width - 1);
  const int64_t last = first + width - 1;
  int64_t src = lane;
  bool own = false;
  switch (t.op) {
    case WarpOp::kShflIdx:
      src = first + static_cast<int64_t>(static_cast<uint64_t>(t.operand) &
                                         static_cast<uint64_t>(width - 1));
      break;
    case WarpOp::kShflUp:
      src = lane - t.operand;
      own = src < first;
      break;
    case WarpOp::kShflDown:
      src = lane + t.operand;
      own = src > last;
      break;
    case WarpOp::kShflXor:
      // Earlier segments are reachable, later ones are not.
      src = lane ^ (t.operand & 31);
      own = src > last;
      break;
    default:
      break;
  }
  if (own) return t.value;
  if (((g.mask >> src) & 1u) == 0) return kUndefinedLaneValue;
  return lanes[src].value;
}

void compute_results(const Group& g, ThreadCtx* lanes) {
  uint32_t set = 0;
  bool all_equal = true;
  uint32_t reduced = 0;
  bool first = true;
  for (uint32_t l = 0; l < kLanes; ++l) {
    if (((g.mask >> l) & 1u) == 0) continue;
    const uint64_t v = lanes[l].value;
    const uint32_t v32 = static_cast<uint32_t>(v);
    set |= (v != 0 ? 1u : 0u) << l;
    if (first) {
      reduced = v32;
    } else {
      all_equal = all_equal && v == lanes[__builtin_ctz(g.mask)].value;
      switch (g.op) {
        case WarpOp::kReduceAdd:
          reduced += v32;
          break;
        case WarpOp::kReduceMinSigned:
          reduced = static_cast<int32_t>(v32) < static_cast<int32_t>(reduced) ? v32 : reduced;
          break;
        case WarpOp::kReduceMaxSigned:
          reduced = static_cast<int32_t>(v32) > static_cast<int32_t>(reduced) ? v32 : reduced;
          break;
        case WarpOp::kReduceMinUnsigned:
          reduced = std::min(reduced, v32);
          break;
        case WarpOp::kReduceMaxUnsigned:
          reduced = std::max(reduced, v32);
          break;
        case WarpOp::kReduceAnd:
          reduced &= v32;
          break;
        case WarpOp::kReduceOr:
          reduced |= v32;
          break;
        case WarpOp::kReduceXor:
          reduced ^= v32;
          break;
        default:
          break;
      }
    }
    first = false;
  }
  for (uint32_t l = 0; l < kLanes; ++l) {
    if (((g.mask >> l) & 1u) == 0) continue;
    ThreadCtx& t = lanes[l];
    switch (g.op) {
      case WarpOp::kShflIdx:
      case WarpOp::kShflUp:
      case WarpOp::kShflDown:
      case WarpOp::kShflXor:
        t.result = shuffle_result(g, lanes, l);
        break;
      case WarpOp::kSyncWarp:
        t.result = 0;
        break;
      case WarpOp::kBallot:
        t.result = set;
        break;
      case WarpOp::kAny:
        t.result = set != 0;
        break;
      case WarpOp::kAll:
        t.result = set == g.mask;
        break;
      case WarpOp::kMatchAny: {
        uint32_t same = 0;
        for (uint32_t m = 0; m < kLanes; ++m) {
          if (((g.mask >> m) & 1u) != 0 && lanes[m].value == t.value) same |= 1u << m;
        }
        t.result = same;
        break;
      }
      case WarpOp::kMatchAll:
        t.result = all_equal ? g.mask : 0;
        break;
      default:
        t.result = reduced;
        break;
    }
  }
}

void finish_thread(BlockRun& b, ThreadCtx& t) {
  t.state = State::kExited;
  ++b.exited;
  Warp& wp = b.warp[t.linear / kLanes];
  const uint32_t bit = 1u << (t.linear % kLanes);
  wp.exited |= bit;
  for (uint32_t g = 0; g < wp.group_count; ++g) {
    const Group& grp = wp.groups[g];
    if ((grp.mask & bit) != 0) {
      report_misuse(b, format("%s exited while lanes %s wait for it in %s with mask 0x%08x",
                              lane_text(b, t.linear).c_str(), lanes_text(grp.arrived).c_str(),
                              op_name(grp.op), grp.mask));
      return;
    }
  }
  if (b.barrier.arrived != 0 && b.barrier.arrived == b.threads - b.exited) release_barrier(b);
}

// ---------------------------------------------------------------------------------------------
// Carriers and the per-block scheduler.

void start_thread(BlockRun& b, ThreadCtx& t, uint32_t linear, Carrier* c) {
  t.linear = linear;
  t.carrier = c;
  c->current = &t;
  t.state = State::kRunning;
  t.block = &b.coords;
  const uint3 d = b.coords.block_dim;
  if (d.y == 1 && d.z == 1) {
    t.thread_idx = uint3{linear, 0, 0};
  } else {
    const uint32_t rest = linear / d.x;
    t.thread_idx = uint3{linear % d.x, rest % d.y, rest / d.y};
  }
}

// Makes `t` ThreadSanitizer's running thread, named after the kernel, block and thread that
// reports should show, and orders it after the launch and the blocks before it on this worker.
// Everything it does after the switch, naming included, is the fiber's own work. The name
// (kernel and thread index) changes with the launch only: formatting it for every thread would
// dominate the run.
void enter_fiber(BlockRun& b, ThreadCtx& t) {
  if (t.fiber == nullptr) {
    t.fiber = race::create();
    t.fiber_named_for = 0;
  }
  race::switch_to(t.fiber);
  race::acquire(&b.block_started);
  if (t.fiber_named_for != b.launch->serial) {
    t.fiber_named_for = b.launch->serial;
    const std::string text = format("kernel '%s' ", b.launch->name) + thread_text(b, t.linear);
    race::name(t.fiber, text.c_str());
  }
}

// Runs the carrier's thread, then unstarted threads of the block while there are any.
void run_threads(Worker& w, Carrier* c) {
  BlockRun& b = w.block;
  Launch& launch = *b.launch;
  uint32_t linear = c->first_thread;
  for (;;) {
    ThreadCtx& t = b.thread[linear];
    start_thread(b, t, linear, c);
    if (race::kEnabled) enter_fiber(b, t);
    detail::tls_thread = &t;
    try {
      (*launch.body)();
    } catch (...) {
      std::lock_guard<std::mutex> lock(launch.exception_mutex);
      if (!launch.exception) launch.exception = std::current_exception();
      launch.stop.store(true);
    }
    detail::tls_thread = nullptr;
    race::release(&b.block_ended);
    c->current = nullptr;
    if (launch.stop.load(std::memory_order_relaxed)) return;
    finish_thread(b, t);
    if (launch.stop.load(std::memory_order_relaxed)) return;
    if (race::kEnabled || b.next_unstarted == b.threads) return;
    linear = take_unstarted(b);
  }
}

void carrier_main(fctx::transfer_t from) {
  Carrier* c = static_cast<Carrier*>(from.data);
  Worker* w = c->worker;
#ifdef ZK_EMU_ASAN
  __sanitizer_finish_switch_fiber(nullptr, &w->scheduler_stack_bottom, &w->scheduler_stack_size);
#endif
  w->scheduler = from.fctx;
  for (;;) {
    run_threads(*w, c);
    c->busy = false;
    if (!race::kEnabled) w->idle.push_back(c);
    to_scheduler(c, false);
  }
}

void run_block(Worker& w, Launch& launch, uint64_t index) {
  BlockRun& b = w.block;
  b.launch = &launch;
  const uint64_t gx = launch.grid.x, gy = launch.grid.y;
  b.coords.block_idx =
      uint3{static_cast<uint32_t>(index % gx), static_cast<uint32_t>((index / gx) % gy),
            static_cast<uint32_t>(index / (gx * gy))};
  b.coords.block_dim = launch.block;
  b.coords.grid_dim = launch.grid;
  b.coords.dynamic_shared = w.shared;
  b.threads = launch.block_threads;
  b.warps = (b.threads + kLanes - 1) / kLanes;
  b.next_unstarted = 0;
  b.exited = 0;
  b.start_order.clear();
  if (launch.seed != 0) {
    b.random_state = mix(launch.seed ^ mix(index));
    b.start_order.resize(b.threads);
    std::iota(b.start_order.begin(), b.start_order.end(), 0u);
    for (uint32_t i = b.threads; i > 1; --i) {
      std::swap(b.start_order[i - 1], b.start_order[next_random(b) % i]);
    }
  }
  for (uint32_t i = 0; i < b.warps; ++i) {
    const uint32_t lanes = std::min(kLanes, b.threads - i * kLanes);
    b.warp[i].existing = lanes == kLanes ? ~0u : (1u << lanes) - 1;
    b.warp[i].exited = 0;
    b.warp[i].group_count = 0;
  }
  b.barrier.arrived = 0;
  b.barrier.waiters.clear();
  b.ready.clear();
  // The poison is written after the previous block on this worker and before this one.
  race::acquire(&b.block_ended);
  fill_poison(w.shared, launch.dynamic_bytes);
  fill_poison(w.static_shared, static_shared_bytes());
  race::release(&b.block_started);

  while (!launch.stop.load(std::memory_order_relaxed)) {
    Carrier* c;
    if (!b.ready.empty()) {
      c = b.ready.pop()->carrier;
    } else if (b.next_unstarted < b.threads) {
      const uint32_t linear = take_unstarted(b);
      c = race::kEnabled ? w.dedicated(linear) : w.acquire();
      c->first_thread = linear;
    } else {
      if (b.exited != b.threads) report_deadlock(b);
      break;
    }
    resume(w, c);
  }
  if (launch.stop.load()) {
    for (auto& c : w.carriers) {
      if (c->busy) w.reset(c.get());
    }
    // Abandoned threads leave their fibers mid-call: their slots start afresh, on stacks
    // mapped anew so that no access of the old fiber is remembered against the new one.
    for (uint32_t i = 0; i < b.threads; ++i) {
      ThreadCtx& t = b.thread[i];
      if (t.fiber != nullptr && t.state != State::kExited) {
        // What the thread did before it was stopped is still before the launch's end.
        race::switch_to(t.fiber);
        race::release(&b.block_ended);
        race::switch_to(w.own_fiber);
        race::destroy(t.fiber);
        t.fiber = nullptr;
        w.remap_stack(t.carrier);
      }
    }
  }
}

// Race detection: the CUDA threads order themselves after the block's start and before its end;
// the scheduler carries the launch's start into every block and every block's end out to the
// launching thread, two edges per block rather than per thread.
void run_blocks(Worker& w, Launch& launch) {
  w.own_fiber = race::current();
  race::acquire(&launch.started);
  w.ensure_shared(launch.dynamic_bytes);
  if (w.static_shared == nullptr) w.static_shared = static_shared_instance();
  bool measured = false;
  while (!launch.stop.load(std::memory_order_relaxed)) {
    const uint64_t position = launch.next_block.fetch_add(1, std::memory_order_relaxed);
    if (position >= launch.total_blocks) break;
    run_block(w, launch, launch.block_order(position, launch.total_blocks));
    race::acquire(&w.block.block_ended);
    if (launch.measure_static_shared && !measured) {
      note_touched_variables(launch, w.static_shared);
      measured = true;
    }
  }
  race::release(&launch.ended);
}

// ---------------------------------------------------------------------------------------------
// Persistent worker threads that join the launching thread in taking blocks.

// A forked child (a death test, say) has only the forking thread: the pool's workers are gone,
// so launches there run on the calling thread alone.
std::atomic<bool> g_in_forked_child{false};
void mark_forked_child() { g_in_forked_child.store(true); }

class Pool {
 public:
  // Never destroyed: at exit the idle workers end with the process, and a forked child, which
  // has none of them, must not wait for them in a destructor.
  static Pool& instance() {
    static Pool* pool = new Pool;
    return *pool;
  }

  unsigned size() const { return static_cast<unsigned>(threads_.size()); }

  // Runs the launch on the calling thread and `helpers` workers.
  void run(Launch& launch, unsigned helpers) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      launch_ = &launch;
      wanted_ = helpers;
      finished_ = 0;
      ++generation_;
    }
    work_.notify_all();
    run_blocks(this_worker(), launch);
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return finished_ == wanted_; });
    launch_ = nullptr;
  }

 private:
  Pool() {
    pthread_atfork(nullptr, nullptr, &mark_forked_child);
    const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) workers_.push_back(std::make_unique<Worker>());
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this, i] { loop(i); });
  }

  void loop(unsigned id) {
    uint64_t seen = 0;
    for (;;) {
      Launch* launch;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        work_.wait(lock, [&] { return generation_ != seen && id < wanted_; });
        seen = generation_;
        launch = launch_;
      }
      run_blocks(*workers_[id], *launch);
      std::lock_guard<std::mutex> lock(mutex_);
      if (++finished_ == wanted_) done_.notify_one();
    }
  }

  std::mutex mutex_;
  std::condition_variable work_, done_;
  // Owned here rather than thread_local: they stay reachable in a forked child, which has
  // none of the threads.
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::thread> threads_;
  Launch* launch_ = nullptr;
  uint64_t generation_ = 0;
  unsigned wanted_ = 0;
  unsigned finished_ = 0;
};

}  // namespace

bool valid_launch_geometry(dim3 grid, dim3 block, size_t dynamic_bytes,
                           const LaunchLimits& limits) {
  const uint64_t block_threads = uint64_t{block.x} * block.y * block.z;
  return grid.x != 0 && grid.y != 0 && grid.z != 0 && grid.x <= limits.max_grid[0] &&
         grid.y <= limits.max_grid[1] && grid.z <= limits.max_grid[2] && block.x != 0 &&
         block.y != 0 && block.z != 0 && block.x <= 1024 && block.y <= 1024 && block.z <= 64 &&
         block_threads <= kMaxBlockThreads && dynamic_bytes <= limits.shared_bytes_per_block;
}

// ---------------------------------------------------------------------------------------------
// Entry points called from device code (emu/device_emu.h).

namespace detail {

uint64_t warp_op(WarpOp op, unsigned mask, uint64_t value, int64_t operand, int width) {
  ThreadCtx& t = current_thread(op_name(op));
  BlockRun& b = t.carrier->worker->block;
  const uint32_t warp_index = t.linear / kLanes;
  const uint32_t bit = 1u << (t.linear % kLanes);
  Warp& wp = b.warp[warp_index];
  const char* name = op_name(op);

  if (is_shuffle(op) && (width < 1 || width > 32 || (width & (width - 1)) != 0)) {
    report_misuse(b, format("%s by %s: width %d is not a power of two in 1..32", name,
                            lane_text(b, t.linear).c_str(), width));
    abandon(t);
  }
  if ((mask & bit) == 0) {
    report_misuse(b, format("%s by %s: mask 0x%08x does not include the calling lane", name,
                            lane_text(b, t.linear).c_str(), mask));
    abandon(t);
  }
  if ((mask & ~wp.existing) != 0) {
    report_misuse(b,
                  format("%s by %s: mask 0x%08x names lanes %s that do not exist (the warp "
                         "has %d lanes)",
                         name, lane_text(b, t.linear).c_str(), mask,
                         lanes_text(mask & ~wp.existing).c_str(), __builtin_popcount(wp.existing)));
    abandon(t);
  }
  if ((mask & wp.exited) != 0) {
    report_misuse(
        b, format("%s by %s: mask 0x%08x names lanes %s that have exited", name,
                  lane_text(b, t.linear).c_str(), mask, lanes_text(mask & wp.exited).c_str()));
    abandon(t);
  }

  Group* group = nullptr;
  for (uint32_t g = 0; g < wp.group_count; ++g) {
    Group& grp = wp.groups[g];
    if (grp.mask == mask && grp.op == op) {
      group = &grp;
    } else if ((grp.mask & bit) != 0 && (mask & grp.arrived) != 0) {
      // Each side waits for the other in a different rendezvous: they can never meet.
      report_misuse(b, format("lanes disagree: %s calls %s with mask 0x%08x while lanes %s wait "
                              "for it in %s with mask 0x%08x",
                              lane_text(b, t.linear).c_str(), name, mask,
                              lanes_text(grp.arrived).c_str(), op_name(grp.op), grp.mask));
      abandon(t);
    }
  }

  t.op = op;
  t.mask = mask;
  t.value = value;
  t.operand = operand;
  t.width = width;
  ThreadCtx* lanes = &b.thread[warp_index * kLanes];
  if (group == nullptr) {
    if (mask == bit) {
      compute_results(Group{mask, mask, op}, lanes);
      return t.result;
    }
    group = &wp.groups[wp.group_count++];
    *group = Group{mask, 0, op};
  }
  group->arrived |= bit;
  const bool orders_memory = op == WarpOp::kSyncWarp;
  if (orders_memory) race::release(&b.lane_sync[t.linear]);
  // After __syncwarp each lane has seen what every lane of the mask did before arriving.
  auto acquire_lanes = [&b, warp_index, mask, orders_memory] {
    if (!race::kEnabled || !orders_memory) return;
    for (uint32_t l = 0; l < kLanes; ++l) {
      if (((mask >> l) & 1u) != 0) race::acquire(&b.lane_sync[warp_index * kLanes + l]);
    }
  };
  if (group->arrived != mask) {
    t.state = State::kInWarpOp;
    suspend(t);
    acquire_lanes();
    return t.result;
  }
  const Group done = *group;
  *group = wp.groups[--wp.group_count];
  compute_results(done, lanes);
  std::array<ThreadCtx*, kLanes> released;
  size_t count = 0;
  for (uint32_t l = 0; l < kLanes; ++l) {
    if (((done.mask >> l) & 1u) == 0 || &lanes[l] == &t) continue;
    lanes[l].state = State::kRunning;
    released[count++] = &lanes[l];
  }
  shuffle_released(b, released.data(), count);
  for (size_t i = 0; i < count; ++i) b.ready.push(released[i]);
  acquire_lanes();
  return t.result;
}

unsigned active_mask() {
  ThreadCtx& t = current_thread("__activemask");
  const Warp& wp = t.carrier->worker->block.warp[t.linear / kLanes];
  return wp.existing & ~wp.exited;
}

int sync_block(const char* file, int line, BarrierKind kind, int predicate) {
  ThreadCtx& t = current_thread("__syncthreads");
  BlockRun& b = t.carrier->worker->block;
  Barrier& br = b.barrier;
  if (br.arrived == 0) {
    br.file = file;
    br.line = line;
    br.kind = kind;
    br.count = 0;
  } else if (!same_site(br, file, line)) {
    report_misuse(b, format("threads are at different barriers: %s reached __syncthreads at "
                            "%s:%d while %u thread(s) wait at %s:%d (first: %s)",
                            thread_text(b, t.linear).c_str(), file, line, br.arrived, br.file,
                            br.line, thread_text(b, br.waiters.front()->linear).c_str()));
    abandon(t);
  }
  ++br.arrived;
  br.count += predicate != 0 ? 1 : 0;
  char* epoch_sync = &br.epoch_sync[br.epoch % 2];
  race::release(epoch_sync);
  if (br.arrived == b.threads - b.exited) {
    release_barrier(b);
  } else {
    t.state = State::kAtBarrier;
    br.waiters.push_back(&t);
    suspend(t);
  }
  race::acquire(epoch_sync);
  return br.result;
}

float perturb_ulps(float rounded, uint64_t key, int max_ulps, Approx which) {
  if (!std::isfinite(rounded) || rounded == 0.0f || max_ulps <= 0) return rounded;
  const uint64_t h = mix(key ^ mix(schedule_seed() + static_cast<uint64_t>(which)));
  const int steps = static_cast<int>(h % static_cast<uint64_t>(2 * max_ulps + 1)) - max_ulps;
  const float direction = steps > 0 ? HUGE_VALF : -HUGE_VALF;
  float result = rounded;
  for (int i = 0; i < std::abs(steps); ++i) {
    const float next = std::nextafter(result, direction);
    if (!std::isfinite(next) || next == 0.0f) break;
    result = next;
  }
  return result;
}

float perturb_absolute(double exact, uint64_t key, double bound, Approx which) {
  if (!std::isfinite(exact)) return static_cast<float>(exact);
  const uint64_t h = mix(key ^ mix(schedule_seed() + static_cast<uint64_t>(which)));
  const double unit = static_cast<double>(h >> 11) * 0x1p-53 * 2.0 - 1.0;  // [-1, 1)
  float result = static_cast<float>(exact + bound * unit);
  // Rounding to float may carry it past the bound: step back toward the exact value.
  while (std::fabs(static_cast<double>(result) - exact) > bound) {
    result = std::nextafter(result, static_cast<float>(exact));
  }
  return result;
}

void trap(const char* file, int line) {
  ThreadCtx& t = current_thread("__trap");
  BlockRun& b = t.carrier->worker->block;
  report_misuse(b, format("__trap() at %s:%d by %s", file, line, thread_text(b, t.linear).c_str()));
  abandon(t);
}

}  // namespace detail

cudaError_t launch_kernel(const char* kernel_name, dim3 grid, dim3 block,
                          size_t dynamic_shared_bytes, const std::function<void()>& thread_body,
                          const LaunchLimits& limits) {
  if (!valid_launch_geometry(grid, block, dynamic_shared_bytes, limits)) {
    return cudaErrorInvalidConfiguration;
  }
  if (detail::tls_thread != nullptr) {
    record_report(
        format("zk_emu: misuse: kernel '%s' launched from inside a kernel, which the "
               "emulator does not support",
               kernel_name));
    return cudaErrorLaunchFailure;
  }
  // Launches are synchronous; one grid at a time keeps the worker pool simple.
  static std::mutex launch_mutex;
  std::lock_guard<std::mutex> lock(launch_mutex);

  Launch launch;
  launch.name = kernel_name;
  launch.grid = grid;
  launch.block = block;
  launch.dynamic_bytes = dynamic_shared_bytes;
  launch.body = &thread_body;
  launch.block_threads = block.x * block.y * block.z;
  launch.total_blocks = uint64_t{grid.x} * grid.y * grid.z;
  launch.seed = schedule_seed();
  static std::atomic<uint64_t> launches{0};
  launch.serial = ++launches;
  launch.block_order = BlockOrder(launch.seed, launch.total_blocks);

  {
    std::lock_guard<std::mutex> shared_lock(g_static_shared_mutex);
    const auto known = g_static_shared_by_kernel.find(kernel_name);
    if (known == g_static_shared_by_kernel.end()) {
      launch.measure_static_shared = true;
    } else if (known->second + dynamic_shared_bytes > limits.shared_bytes_per_block) {
      return cudaErrorInvalidConfiguration;
    }
  }

  race::release(&launch.started);
  if (launch.total_blocks == 1 || g_in_forked_child.load()) {
    run_blocks(this_worker(), launch);
  } else {
    Pool& pool = Pool::instance();
    pool.run(launch,
             static_cast<unsigned>(std::min<uint64_t>(pool.size(), launch.total_blocks - 1)));
  }
  race::acquire(&launch.ended);
  if (launch.exception) std::rethrow_exception(launch.exception);
  if (launch.stop.load()) return cudaErrorLaunchFailure;
  if (launch.measure_static_shared) {
    const size_t static_bytes = touched_bytes(launch);
    {
      std::lock_guard<std::mutex> shared_lock(g_static_shared_mutex);
      g_static_shared_by_kernel.emplace(kernel_name, static_bytes);
    }
    // Found only now that the kernel has run: the launch still fails, as on the GPU, though
    // its blocks have done their work.
    if (static_bytes + dynamic_shared_bytes > limits.shared_bytes_per_block) {
      return cudaErrorInvalidConfiguration;
    }
  }
  return cudaSuccess;
}

namespace {

// The demangled name, parameters left out, of the function at `address` from its module's
// symbol table; "" when it is not there.
std::string function_name_at(const void* address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return "";
  const ModuleFile module(info.dli_fname);
  const ModuleFile program("/proc/self/exe");
  const ModuleFile& file = module.header() != nullptr ? module : program;
  if (file.header() == nullptr) return "";
  const uintptr_t wanted =
      reinterpret_cast<uintptr_t>(address) -
      (file.header()->e_type == ET_EXEC ? 0 : reinterpret_cast<uintptr_t>(info.dli_fbase));
  std::string mangled;
  file.each_symbol([&](const ElfSymbol& symbol, const char* name) {
    if (mangled.empty() && ELF64_ST_TYPE(symbol.st_info) == STT_FUNC && symbol.st_value == wanted) {
      mangled = name;
    }
  });
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  if (demangled == nullptr) return "";
  std::string text(demangled);
  std::free(demangled);
  // Drop the return type that function templates mangle (kernels return void) and the
  // parameter list, the parenthesised group that ends the text.
  if (text.compare(0, 5, "void ") == 0) text.erase(0, 5);
  int depth = 0;
  for (size_t i = text.size(); i-- > 0;) {
    depth += text[i] == ')' ? 1 : text[i] == '(' ? -1 : 0;
    if (depth == 0) {
      text.erase(i);
      break;
    }
  }
  return text;
}

}  // namespace

std::string instantiated_kernel_name(const char* signature, const void* address) {
  // "... [with auto Kernel = zk::map_kernel<{anonymous}::ExpKernel>]" from one compiler,
  // "... [Kernel = &zk::map_kernel]" from another, whose template arguments the symbol table
  // supplies.
  const char* marker = std::strstr(signature, "Kernel = ");
  if (marker == nullptr) return signature;
  std::string text(marker + std::strlen("Kernel = "));
  if (!text.empty() && text.back() == ']') text.pop_back();
  if (!text.empty() && text.front() == '&') text.erase(0, 1);
  if (text.find('<') == std::string::npos) {
    const std::string full = function_name_at(address);
    if (full.find('<') != std::string::npos) text = full;
  }
  for (const char* anonymous : {"{anonymous}::", "(anonymous namespace)::"}) {
    for (size_t at; (at = text.find(anonymous)) != std::string::npos;) {
      text.erase(at, std::strlen(anonymous));
    }
  }
  // Each "::" takes the qualifier before it along.
  std::string name;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 2, "::") == 0) {
      while (!name.empty() &&
             (std::isalnum(static_cast<unsigned char>(name.back())) != 0 || name.back() == '_')) {
        name.pop_back();
      }
      ++i;
    } else {
      name += text[i];
    }
  }
  return name;
}

void* dynamic_shared_memory() {
  return detail::tls_thread != nullptr ? detail::tls_thread->block->dynamic_shared : nullptr;
}

uint64_t schedule_seed() { return seed_variable().load(std::memory_order_relaxed); }

void set_schedule_seed(uint64_t seed) { seed_variable().store(seed); }

void reset_schedule_seed() { seed_variable().store(seed_from_environment()); }

int misuse_count() {
  std::lock_guard<std::mutex> lock(g_report_mutex);
  return g_report_count;
}

const char* last_misuse_report() {
  std::lock_guard<std::mutex> lock(g_report_mutex);
  return g_last_report.c_str();
}

void reset_misuse_reports() {
  std::lock_guard<std::mutex> lock(g_report_mutex);
  g_report_count = 0;
  g_last_report.clear();
}

}  // namespace zk_emu
