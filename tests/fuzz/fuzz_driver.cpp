// The record fuzzer's driver: a seeded random search over the registered generators, each call
// checked for its status, its log records, misuse reports, balanced device allocations, an
// unchanged record and inputs, intact guard bytes, no runtime error left behind and, where the
// generator gives one, the reference values. See README.md.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fuzz_registry.h"
#include "zk_emu.h"
#include "zk_ocu.h"

// Set by AddressSanitizer/UBSan builds; null otherwise.
extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

namespace zk_fuzz {
namespace {

// The case being run, written out if the process dies in it (a crash or a sanitizer report),
// so that it can be replayed.
char g_current_case[1024] = "";

// Uses write rather than stdio because this runs inside a signal handler or a sanitizer death
// callback, where write is async-signal-safe.
void report_current_case() {
  const ssize_t written = write(STDERR_FILENO, g_current_case, std::strlen(g_current_case));
  (void)written;
}

// Restores the default action and raises the signal again, so the process still dies by the same
// signal once the case is printed.
void on_fatal_signal(int signal_number) {
  report_current_case();
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

// Set by SIGINT or SIGTERM: the run stops after the call in progress and prints its figures.
volatile std::sig_atomic_t g_stop = 0;

// Only sets the flag; the main loop polls it before drawing each call.
void on_stop_signal(int) { g_stop = 1; }

void install_crash_report() {
  std::signal(SIGINT, on_stop_signal);
  std::signal(SIGTERM, on_stop_signal);
  for (int signal_number : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
    std::signal(signal_number, on_fatal_signal);
  }
  // The weak declaration resolves to null when no sanitizer runtime is linked, so the callback is
  // registered only when one exists.
  if (__sanitizer_set_death_callback != nullptr) {
    __sanitizer_set_death_callback(report_current_case);
  }
}

// kGuardByte fills the lead and trail guards; kOutputByte prefills output operands, so unwritten
// output bytes stay recognisable.
constexpr uint8_t kGuardByte = 0xA5;
constexpr uint8_t kOutputByte = 0xCD;
constexpr size_t kTrailingGuard = 16;

std::vector<Entry>& registry() {
  // A function-local static, built on first use, so Registration objects in other translation
  // units can add entries during static initialization regardless of initialization order.
  static std::vector<Entry> entries;
  return entries;
}

// Extents that tend to sit on an edge of the geometry: powers of two and their neighbours,
// multiples of the vector widths and block sizes, and the grid limits.
const std::vector<int32_t>& edge_extents() {
  static const std::vector<int32_t> values = [] {
    std::vector<int32_t> v = {0,      1,      2,      3,      4,       5,      6,     7,     8,
                              12,     15,     16,     17,     24,      31,     32,    33,    48,
                              64,     96,     128,    160,    255,     256,    257,   511,   512,
                              513,    768,    1020,   1024,   4096,    65535,  65536, 65537, 65540,
                              262140, 262141, 524280, 524281, 1048560, 1048561};
    // Adds 2^k - 1 and 2^k + 1 for k = 3..22. The sort and dedupe leave a sorted unique list for
    // upper_bound in Call::extent.
    for (int k = 3; k <= 22; ++k) {
      v.push_back((1 << k) - 1);
      v.push_back((1 << k) + 1);
    }
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
  }();
  return values;
}

const int32_t kNegativeExtents[] = {
    -1,   -2,    -3,     -8,      -255,      -256,
    -257, -4096, -65536, -524280, -16777216, std::numeric_limits<int32_t>::min()};

// Pairs whose product exceeds 32-bit indexing, for shapes of two or more extents.
const std::pair<int32_t, int32_t> kOversizedPairs[] = {{65536, 65536},
                                                       {46341, 46341},
                                                       {2, 1073741824},
                                                       {std::numeric_limits<int32_t>::max(), 2},
                                                       {1048576, 4096}};

// memcpy reinterprets the bits without breaking strict aliasing.
float float_from_bits(uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

uint32_t log_code(const std::string& line) {
  // "7727e45 0000033C: message"
  const size_t space = line.find(' ');
  if (space == std::string::npos) return 0;
  // strtoul reads hex digits after the first space and stops at the colon. For the comment's line
  // it yields 0x33C. A line with no space yields 0.
  return static_cast<uint32_t>(std::strtoul(line.c_str() + space + 1, nullptr, 16));
}

std::vector<std::string> error_log() {
  std::vector<std::string> lines;
  // Keeps the runtime's log order, which verify relies on when it matches two records.
  for (int i = 0; i < zk_ocu_error_log_count(); ++i) lines.emplace_back(zk_ocu_error_log_text(i));
  return lines;
}

}  // namespace

size_t Shape::elements() const {
  // Any non-runnable shape counts as empty, so generators size their buffers at 0 elements for
  // rejected shapes.
  if (kind != ShapeKind::kRunnable) return 0;
  size_t product = 1;
  for (int32_t e : extents) product *= static_cast<size_t>(e);
  return product;
}

Registration::Registration(const char* name, Generator generator) {
  // Entries are appended in static-initialization order; registered_generators sorts them.
  registry().push_back({name, generator});
}

const std::vector<Entry>& registered_generators() {
  std::vector<Entry>& entries = registry();
  // Sorted by name on every call, so the same seed picks the same generator whatever order
  // registration happened in.
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return entries;
}

// Joins "name=value" pairs with single spaces. Example: {{"rows", 2}, {"cols", 3}} gives "rows=2
// cols=3".
std::string fields(std::initializer_list<std::pair<const char*, int64_t>> values) {
  std::string text;
  for (const auto& [name, value] : values) {
    if (!text.empty()) text += ' ';
    text += name;
    text += '=';
    text += std::to_string(value);
  }
  return text;
}

// Before a generator narrows it, a call accepts OK or device failure.
Call::Call(zk_ocu_device* device, uint64_t seed)
    : device_(device), rng_(seed), statuses_{ZK_STATUS_OK, ZK_STATUS_DEVICE_FAILURE} {}

Call::~Call() {
  // Releases every buffer the call created, including those a failed upload left behind.
  for (Buffer& b : buffers_) vorel55(device_, b.buffer);
}

// A limit of 0 or below gives 0. Half the draws are uniform in 0..min(limit, 40); the rest pick an
// edge extent no larger than limit.
int32_t Call::extent(int32_t limit) {
  if (limit <= 0) return 0;
  if (rng_.chance(1, 2)) return static_cast<int32_t>(rng_.below(std::min<uint64_t>(limit, 40) + 1));
  const std::vector<int32_t>& edges = edge_extents();
  const size_t usable =
      static_cast<size_t>(std::upper_bound(edges.begin(), edges.end(), limit) - edges.begin());
  return edges[rng_.below(usable)];
}

Shape Call::shape(size_t dimensions, int64_t budget) {
  Shape shape;
  shape.extents.assign(dimensions, 0);
  const uint64_t roll = rng_.below(32);
  // Rolls 0 and 1 of 32 (1/16) make a negative shape. Roll 2 makes a too-large shape only with two
  // or more dimensions; a 1-D shape falls through to runnable.
  if (roll < 2) {
    shape.kind = ShapeKind::kNegative;
    for (int32_t& e : shape.extents) e = extent(64);
    // Small random extents with one of them, chosen at random, replaced by a negative value.
    shape.extents[rng_.below(dimensions)] =
        kNegativeExtents[rng_.below(sizeof kNegativeExtents / sizeof kNegativeExtents[0])];
    expect_rejection();
    return shape;
  }
  if (roll < 3 && dimensions >= 2) {
    shape.kind = ShapeKind::kTooLarge;
    // The other extents are 1..4, so the oversized pair alone decides the overflow.
    for (int32_t& e : shape.extents) e = 1 + extent(3);
    const auto& pair =
        kOversizedPairs[rng_.below(sizeof kOversizedPairs / sizeof kOversizedPairs[0])];
    const size_t first = rng_.below(dimensions);
    // Always picks a different dimension than first. Example: two dimensions, first 1, gives (1 +
    // 1 + 0) % 2 = 0.
    const size_t second = (first + 1 + rng_.below(dimensions - 1)) % dimensions;
    shape.extents[first] = pair.first;
    shape.extents[second] = pair.second;
    expect_rejection();
    return shape;
  }
  // Most calls stay small so that many run; a few reach the grid-limit edges.
  const uint64_t tier = rng_.below(64);
  // Tiers: 52/64 of calls cap at 4096, 9/64 at 65536, 2/64 at 2^20 and 1/64 at 2^22, each further
  // capped by budget.
  const int64_t scale = tier < 52   ? (1 << 12)
                        : tier < 61 ? (1 << 16)
                        : tier < 63 ? (1 << 20)
                                    : (1 << 22);
  int64_t remaining = std::min<int64_t>(budget, scale);
  // A random order, so that any extent may be the large one.
  std::vector<size_t> order(dimensions);
  for (size_t i = 0; i < dimensions; ++i) order[i] = i;
  // A Fisher-Yates shuffle of the dimension order.
  for (size_t i = dimensions; i > 1; --i) std::swap(order[i - 1], order[rng_.below(i)]);
  for (size_t i : order) {
    const int32_t e = extent(static_cast<int32_t>(std::min<int64_t>(remaining, INT32_MAX)));
    shape.extents[i] = e;
    // Each extent is capped by what remains, and the remainder is divided down, so the product
    // never exceeds the cap. Example: remaining 4096, first extent 100, leaves 40 for the rest. A
    // zero extent leaves the remainder unchanged.
    if (e > 0) remaining /= e;
  }
  return shape;
}

std::vector<float> Call::floats(size_t count) {
  std::vector<float> values(count);
  for (float& v : values) {
    // Seven values in eight are ordinary.
    if (rng_.chance(7, 8)) {
      // Exact small binary fractions of either sign, over a modest range of magnitudes.
      const float mantissa = static_cast<float>(static_cast<int32_t>(rng_.below(1 << 12)) - 2048);
      // The mantissa lies in [-2048, 2047] and the exponent in [-16, 7], so each value is exact in
      // float. Example: mantissa 3, exponent -2 gives 0.75.
      v = std::ldexp(mantissa, static_cast<int>(rng_.below(24)) - 16);
      continue;
    }
    const uint32_t payload = static_cast<uint32_t>(rng_.next());
    // Twelve outcomes; case 11, the default, gives the smallest normal float.
    switch (rng_.below(12)) {
      case 0:
        v = 0.0f;
        break;
      case 1:
        v = -0.0f;
        break;
      case 2:
        v = std::numeric_limits<float>::infinity();
        break;
      case 3:
        v = -std::numeric_limits<float>::infinity();
        break;
      case 4:
        v = float_from_bits(0x7FC00000u | (payload & 0x3FFFFFu));
        break;  // quiet NaN
      case 5:
        // OR-ing in the low bit keeps the mantissa non-zero while the quiet bit stays clear, so
        // the value stays a NaN rather than becoming infinity.
        v = float_from_bits(0x7F800001u | (payload & 0x3FFFFEu));
        break;  // signalling
      case 6:
        v = float_from_bits(0xFFC00000u | (payload & 0x3FFFFFu));
        break;  // negative NaN
      case 7:
        v = float_from_bits(1u + (payload & 0x7FFFFEu));
        break;  // subnormal
      case 8:
        v = float_from_bits(0x80000001u | (payload & 0x7FFFFFu));
        break;  // subnormal
      case 9:
        v = std::numeric_limits<float>::max();
        break;
      case 10:
        v = -std::numeric_limits<float>::max();
        break;
      default:
        v = std::numeric_limits<float>::min();
        break;
    }
  }
  return values;
}

std::vector<int16_t> Call::int16s(size_t count) {
  std::vector<int16_t> values(count);
  for (int16_t& v : values) {
    // One value in eight is an edge value: the extremes, 0, plus or minus 1, or plus or minus
    // 16384.
    v = rng_.chance(7, 8) ? static_cast<int16_t>(rng_.next())
                          : rng_.pick<int16_t>({-32768, 32767, 0, -1, 1, -32767, 16384, -16384});
  }
  return values;
}

std::vector<int32_t> Call::int32s(size_t count) {
  std::vector<int32_t> values(count);
  for (int32_t& v : values) {
    // A random right shift of 0 to 32 bits before the cast spreads the magnitudes. Edge values
    // fill the other eighth.
    v = rng_.chance(7, 8) ? static_cast<int32_t>(rng_.next() >> rng_.below(33))
                          : rng_.pick<int32_t>({std::numeric_limits<int32_t>::min(),
                                                std::numeric_limits<int32_t>::max(), 0, -1, 1,
                                                16777217, -16777217});
  }
  return values;
}

std::vector<uint8_t> Call::bytes(size_t count) {
  std::vector<uint8_t> values(count);
  for (uint8_t& v : values) v = static_cast<uint8_t>(rng_.next());
  return values;
}

Operand Call::add(const void* data, size_t bytes, size_t alignment, Role role, bool at_start) {
  Buffer b;
  // Lead is 0 with at_start. Otherwise it is 0 one time in three, or alignment times 0..3, so
  // every offset is a multiple of alignment.
  b.lead = at_start || rng_.chance(1, 3) ? 0 : alignment * rng_.below(4);
  b.bytes = bytes;
  // Half the buffers get a 16-byte trailing guard; the others end where the operand ends.
  b.trail = rng_.chance(1, 2) ? 0 : kTrailingGuard;
  b.role = role;
  const size_t total = b.lead + b.bytes + b.trail;
  // The whole image starts as guard bytes; the operand region is then overwritten with the data,
  // or with kOutputByte for outputs.
  b.initial.assign(total, kGuardByte);
  if (role == Role::kOutput) {
    std::fill(b.initial.begin() + static_cast<std::ptrdiff_t>(b.lead),
              b.initial.begin() + static_cast<std::ptrdiff_t>(b.lead + b.bytes), kOutputByte);
  } else if (bytes != 0) {
    std::memcpy(b.initial.data() + b.lead, data, bytes);
  }
  b.buffer = vorel30(device_, static_cast<int32_t>(total), 0);
  if (b.buffer == nullptr) {
    // Failures are recorded and the buffer is still kept with a null handle. verify skips null
    // handles, and run_case does not invoke once a failure exists.
    fail("the fuzzer could not create a buffer of " + std::to_string(total) + " bytes");
  } else if (total != 0 && vorel300(device_, b.buffer, b.initial.data(), 0,
                                    static_cast<int32_t>(total)) != ZK_STATUS_OK) {
    fail("the fuzzer could not upload a buffer");
  }
  buffers_.push_back(std::move(b));
  // index is the buffer's position in buffers_; contents and verify use it to find the lead and
  // size again.
  return {buffers_.back().buffer, static_cast<int32_t>(buffers_.back().lead), buffers_.size() - 1};
}

std::vector<uint8_t> Call::contents(const Operand& operand) {
  const Buffer& b = buffers_[operand.index];
  std::vector<uint8_t> bytes(b.bytes);
  // Downloads only the operand region, starting at the lead; an empty operand skips the download.
  if (!bytes.empty() && vorel273(device_, b.buffer, bytes.data(), static_cast<int32_t>(b.lead),
                                 static_cast<int32_t>(b.bytes)) != ZK_STATUS_OK) {
    fail("the fuzzer could not download an operand");
  }
  return bytes;
}

std::string Call::hex(const void* value, size_t bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text = "0x";
  // Prints bytes from the last to the first. Example: bytes {0x01, 0x02} give "0x0201", the
  // little-endian value.
  for (size_t i = bytes; i-- > 0;) {
    const uint8_t byte = static_cast<const uint8_t*>(value)[i];
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

zk_status_t Call::invoke() {
  // The record is snapshotted just before the call, so verify can detect any write the operator
  // made to it.
  if (record_) std::memcpy(record_bytes_.data(), record_.get(), record_size_);
  return invoke_();
}

void Call::verify(zk_status_t status, const std::vector<std::string>& log, bool faulted) {
  // A call that must be rejected stays held to rejection even when an injected fault fired.
  const bool rejected_only = statuses_.size() == 1 && statuses_[0] == ZK_STATUS_BAD_ARGUMENT;
  const bool allowed =
      faulted && !rejected_only
          ? status == ZK_STATUS_OK || status == ZK_STATUS_NO_MEMORY ||
                status == ZK_STATUS_DEVICE_FAILURE
          : std::find(statuses_.begin(), statuses_.end(), status) != statuses_.end();
  if (!allowed) fail("unexpected status " + std::to_string(status));
  const bool logged = status == ZK_STATUS_DEVICE_FAILURE || status == ZK_STATUS_NO_MEMORY;
  // Any status other than device failure or no memory must leave the log empty.
  if (!logged && !log.empty()) fail("status " + std::to_string(status) + " with log records");
  if (logged) {
    // code is 0 unless there is exactly one record, so a device failure with two records never
    // matches.
    const uint32_t code = log.size() == 1 ? log_code(log[0]) : 0;
    // A scratch buffer that cannot be created logs the failed device allocation (0x339) before
    // the operator's own record (0x324).
    const bool scratch_failed =
        log.size() == 2 && log_code(log[0]) == 0x339 && log_code(log[1]) == 0x324;
    // A fault may hit a copy (0x33A) as well as a launch or fill (0x33C).
    const bool expected =
        status == ZK_STATUS_DEVICE_FAILURE
            ? code == failure_code_ || (faulted && (code == 0x33C || code == 0x33A))
            : code == 0x339 || code == 0x324 || scratch_failed;
    if (!expected) {
      std::string text = "status " + std::to_string(status) + " with log:";
      for (const std::string& line : log) text += " [" + line + "]";
      fail(text);
    }
  }
  if (record_ && std::memcmp(record_bytes_.data(), record_.get(), record_size_) != 0) {
    fail("the record was modified");
  }
  for (size_t i = 0; i < buffers_.size(); ++i) {
    const Buffer& b = buffers_[i];
    if (b.buffer == nullptr || b.initial.empty()) continue;
    std::vector<uint8_t> now(b.initial.size());
    if (vorel273(device_, b.buffer, now.data(), 0, static_cast<int32_t>(now.size())) !=
        ZK_STATUS_OK) {
      fail("the fuzzer could not download buffer " + std::to_string(i));
      continue;
    }
    // For inputs the operand region is included in the comparison, so it must be unchanged; for
    // outputs and inout operands only the guard bytes are compared.
    const size_t inner_begin = b.role == Role::kInput ? b.lead + b.bytes : b.lead;
    for (size_t k = 0; k < now.size(); ++k) {
      if (k >= inner_begin && k < b.lead + b.bytes) continue;
      if (now[k] != b.initial[k]) {
        fail("buffer " + std::to_string(i) + " changed at byte " + std::to_string(k) +
             (k < b.lead              ? " (guard before the operand)"
              : k >= b.lead + b.bytes ? " (guard after the operand)"
                                      : " (input)"));
        // Reports the first changed byte per buffer only.
        break;
      }
    }
  }
  // Reference values are compared only after a clean, unfaulted OK with no earlier failure.
  if (status == ZK_STATUS_OK && !faulted && reference_ && failures_.empty()) reference_(*this);
}

namespace {

struct Options {
  uint64_t seed = 1;
  double seconds = 60.0;
  // A non-zero count overrides the time limit; replay overrides both.
  uint64_t calls = 0;  // 0: until the time is up
  std::string only;    // operator name
  bool replay = false;
  uint64_t case_seed = 0;
  bool list = false;
  bool faults = true;
};

void usage() {
  std::fprintf(stderr,
               "usage: zk_ocu_fuzz [--seed N] [--seconds S] [--calls N] [--operator NAME]\n"
               "                   [--no-faults] [--case SEED --operator NAME] [--list]\n");
}

bool parse(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Consumes the next argument. A flag given without one leaves v null and falls through to the
    // usage error.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (arg == "--list") {
      options->list = true;
    } else if (arg == "--no-faults") {
      options->faults = false;
    } else if (arg == "--seed" && (v = value())) {
      options->seed = std::strtoull(v, nullptr, 0);
    } else if (arg == "--seconds" && (v = value())) {
      options->seconds = std::strtod(v, nullptr);
    } else if (arg == "--calls" && (v = value())) {
      options->calls = std::strtoull(v, nullptr, 0);
    } else if (arg == "--operator" && (v = value())) {
      options->only = v;
    } else if (arg == "--case" && (v = value())) {
      options->replay = true;
      options->case_seed = std::strtoull(v, nullptr, 0);
    } else {
      return false;
    }
  }
  // --case needs --operator, because the case seed alone does not say which generator to replay.
  return !(options->replay && options->only.empty());
}

struct Statistics {
  uint64_t calls = 0;
  std::map<zk_status_t, uint64_t> statuses;
  // The set holds distinct shape labels, so its size reports shape coverage per operator.
  std::set<std::string> shapes;
};

// A valid one-element call that reads the runtime's last error: it must succeed without a
// log record, or the call before it left an error behind.
class Probe {
 public:
  // An 8-byte buffer holding one float; the probe uses it as both input and output.
  explicit Probe(zk_ocu_device* device) : device_(device) {
    const float one = 1.0f;
    buffer_ = vorel30(device, 8, 0);
    vorel300(device, buffer_, &one, 0, sizeof one);
  }
  ~Probe() { vorel55(device_, buffer_); }
  bool clean() {
    // Clears the log before and after, so neither a stale record nor the probe's own record
    // reaches the next case.
    zk_ocu_error_log_clear();
    zk_ocu_op_elementwise_args_t args{buffer_, buffer_, 1, 4, 0};
    const zk_status_t status = vorel122(device_, nullptr, &args);
    const bool ok = status == ZK_STATUS_OK && zk_ocu_error_log_count() == 0;
    zk_ocu_error_log_clear();
    return ok;
  }

 private:
  zk_ocu_device* device_;
  zk_ocu_buffer* buffer_;
};

// The runtime calls through which operators allocate, release, fill, copy and launch; one
// call in eight gets one of them made to fail.
const char* const kFaultableCalls[] = {"cudaLaunchKernel", "cudaMallocAsync", "cudaFreeAsync",
                                       "cudaMemsetAsync",  "cudaMemset",      "cudaMemcpyAsync"};

struct Fault {
  const char* call = nullptr;
  int32_t skip = 0;
  // The call count taken when the fault is armed; fired() compares growth since then against skip.
  int64_t calls_before = 0;
  // Whether the fault hit its call.
  bool fired() const { return zk_emu_call_count(call) - calls_before > skip; }
};

// Counts synchronous and asynchronous allocations alike, so balance holds whichever form an
// operator uses.
int64_t allocations() {
  return zk_emu_call_count("cudaMallocAsync") + zk_emu_call_count("cudaMalloc");
}
int64_t releases() { return zk_emu_call_count("cudaFreeAsync") + zk_emu_call_count("cudaFree"); }

// Runs one call; returns its failures (empty when it passed).
std::vector<std::string> run_case(zk_ocu_device* device, Probe& probe, const Entry& entry,
                                  uint64_t case_seed, bool faults, Statistics* statistics,
                                  std::string* description) {
  Call call(device, case_seed);
  // The generator only builds the record and buffers; invoke runs the operator later.
  entry.generator(call);
  *description = call.description();
  const size_t used = std::strlen(g_current_case);
  // Appends to the crash text, which main has already reset for this case.
  std::snprintf(g_current_case + used, sizeof g_current_case - used, "  record: %s\n",
                description->c_str());
  // A generator that could not set up its buffers is never invoked.
  if (!call.failures().empty()) return call.failures();
  // The fault is drawn from the case seed too, so that a replay makes the same one.
  Rng fault_rng(case_seed ^ 0x5DEECE66Dull);
  Fault fault;
  if (faults && fault_rng.chance(1, 8)) {
    fault.call =
        kFaultableCalls[fault_rng.below(sizeof kFaultableCalls / sizeof kFaultableCalls[0])];
    fault.skip = static_cast<int32_t>(fault_rng.below(4));
    const size_t used = std::strlen(g_current_case);
    std::snprintf(g_current_case + used, sizeof g_current_case - used,
                  "  fault: %s fails after %d successful calls\n", fault.call, fault.skip);
    *description +=
        std::string(" [fault: ") + fault.call + " after " + std::to_string(fault.skip) + "]";
  }
  // Baselines are taken just before invoke, so setup allocations and misuse counts from earlier
  // calls are excluded.
  zk_ocu_error_log_clear();
  const int32_t misuse = zk_emu_misuse_count();
  const int64_t allocated = allocations();
  const int64_t released = releases();
  if (fault.call != nullptr) {
    fault.calls_before = zk_emu_call_count(fault.call);
    zk_emu_inject_fault(fault.call, fault.skip, 1, fault_rng.pick<int32_t>({1, 2}));
  }
  const zk_status_t status = call.invoke();
  const bool faulted = fault.call != nullptr && fault.fired();
  // Disarmed right after the operator, so the downloads in verify and the probe cannot be hit by
  // the fault.
  if (fault.call != nullptr) zk_emu_inject_fault(fault.call, 0, 0, 0);
  const std::vector<std::string> log = error_log();
  // A failed allocation made nothing; a failed release still released.
  const int64_t failed_allocations =
      faulted && std::strcmp(fault.call, "cudaMallocAsync") == 0 ? 1 : 0;
  // Each allocation the call made must be matched by a release within the same call.
  if (allocations() - allocated - failed_allocations != releases() - released) {
    call.fail("device allocations unbalanced: " + std::to_string(allocations() - allocated) +
              " made, " + std::to_string(releases() - released) + " released");
  }
  if (zk_emu_misuse_count() != misuse) {
    call.fail(std::string("misuse report: ") + zk_emu_last_misuse_report());
  }
  call.verify(status, log, faulted);
  // Runs after verify's downloads, so an error left by either the operator or those downloads is
  // caught.
  if (!probe.clean()) call.fail("a runtime error was left for the next call");
  ++statistics->calls;
  ++statistics->statuses[status];
  statistics->shapes.insert(call.shape_text());
  return call.failures();
}

}  // namespace
}  // namespace zk_fuzz

int main(int argc, char** argv) {
  using namespace zk_fuzz;
  Options options;
  if (!parse(argc, argv, &options)) {
    usage();
    // Exit code 2 for usage errors, an unknown generator or no device; 1 for a failing case.
    return 2;
  }
  std::vector<Entry> entries;
  for (const Entry& e : registered_generators()) {
    if (options.only.empty() || e.name == options.only) entries.push_back(e);
  }
  if (options.list) {
    for (const Entry& e : entries) std::printf("%s\n", e.name.c_str());
    return 0;
  }
  // Empty only when --operator matched no registered name.
  if (entries.empty()) {
    std::fprintf(stderr, "no generator named %s\n", options.only.c_str());
    return 2;
  }
  install_crash_report();
  zk_ocu_device* device = nullptr;
  if (vorel209(0, &device) != ZK_STATUS_OK) {
    std::fprintf(stderr, "could not open the emulated device\n");
    return 2;
  }
  int result = 0;
  {
    // Scoped so the probe's buffer is released before the device is closed at the end.
    Probe probe(device);
    std::map<std::string, Statistics> statistics;
    // One master stream picks both the generator and its case seed, so a run seed reproduces the
    // whole sequence.
    Rng master(options.seed);
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t i = 0;; ++i) {
      const double elapsed =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      // Replay stops after one call. With --operator required, the only entry is the named
      // generator, and the given case seed is reused.
      const bool done = options.replay       ? i == 1
                        : options.calls != 0 ? i == options.calls
                                             : elapsed >= options.seconds;
      if (done || g_stop != 0) {
        break;
      }
      const Entry& entry = entries[master.below(entries.size())];
      const uint64_t case_seed = options.replay ? options.case_seed : master.next();
      // Overwrites the crash text at each case start; run_case appends the record and any fault to
      // it.
      std::snprintf(g_current_case, sizeof g_current_case,
                    "died in %s case 0x%016" PRIx64 " (run seed %" PRIu64 ", call %" PRIu64
                    ")\n  replay: zk_ocu_fuzz --operator %s --case 0x%016" PRIx64 "\n",
                    entry.name.c_str(), case_seed, options.seed, i, entry.name.c_str(), case_seed);
      std::string description;
      const std::vector<std::string> failures = run_case(
          device, probe, entry, case_seed, options.faults, &statistics[entry.name], &description);
      if (!failures.empty()) {
        std::printf("FAILED %s case 0x%016" PRIx64 " (run seed %" PRIu64 ", call %" PRIu64 ")\n",
                    entry.name.c_str(), case_seed, options.seed, i);
        std::printf("  record: %s\n", description.c_str());
        for (const std::string& f : failures) std::printf("  %s\n", f.c_str());
        std::printf("  replay: zk_ocu_fuzz --operator %s --case 0x%016" PRIx64 "\n",
                    entry.name.c_str(), case_seed);
        result = 1;
        // Stops at the first failing case; its replay line is printed above.
        break;
      }
    }
    uint64_t total = 0;
    std::printf("%-10s %8s %8s  statuses\n", "operator", "calls", "shapes");
    for (const auto& [name, s] : statistics) {
      std::string statuses;
      for (const auto& [status, count] : s.statuses) {
        statuses += " " + std::to_string(status) + ":" + std::to_string(count);
      }
      std::printf("%-10s %8" PRIu64 " %8zu %s\n", name.c_str(), s.calls, s.shapes.size(),
                  statuses.c_str());
      total += s.calls;
    }
    std::printf("%" PRIu64 " calls over %zu operators, seed %" PRIu64 ": %s\n", total,
                statistics.size(), options.seed, result == 0 ? "no failure" : "FAILED");
  }
  // Closes the device last, after every Call and the probe have released their buffers.
  vorel334(device);
  return result;
}
