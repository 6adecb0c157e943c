// The record fuzzer's interface for operator generators. Each operator family has its own
// `<family>_records.cpp` in this folder; a generator builds one call (a record consistent
// with the buffers it makes) and registers itself with ZK_FUZZ_OPERATOR, so that no central
// table names the operators. The driver (fuzz_driver.cpp) runs the call and checks it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "zk_ocu.h"

namespace zk_fuzz {

// splitmix64: a whole call is reproduced from its 64-bit seed.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [0, bound); bound > 0.
  uint64_t below(uint64_t bound) { return next() % bound; }
  // True with probability numerator / denominator.
  bool chance(uint64_t numerator, uint64_t denominator) { return below(denominator) < numerator; }
  template <typename T>
  T pick(std::initializer_list<T> values) {
    return values.begin()[below(values.size())];
  }

 private:
  uint64_t state_;
};

// How a shape relates to what the operator may run.
enum class ShapeKind {
  kRunnable,  // non-negative, within the fuzzer's element budget: buffers hold it
  kNegative,  // some extent is negative: the operator must return 3
  kTooLarge,  // the element count cannot be indexed in 32 bits: the operator must return 3
};

// Extents picked together; `kind` says what the call must do with them.
struct Shape {
  std::vector<int32_t> extents;
  ShapeKind kind = ShapeKind::kRunnable;
  int32_t operator[](size_t i) const { return extents[i]; }
  // Extent i as a count: the extent for a runnable shape, else 0.
  size_t count(size_t i) const {
    return kind == ShapeKind::kRunnable ? static_cast<size_t>(extents[i]) : 0;
  }
  // Elements the buffers hold: the product for a runnable shape, else 0.
  size_t elements() const;
};

// An operand of the call: its buffer and the byte offset the record names.
struct Operand {
  zk_ocu_buffer* buffer = nullptr;
  int32_t offset = 0;
  size_t index = 0;  // into the call's operand list
};

// One operator call under construction and, after the driver has run it, under check.
class Call {
 public:
  Call(zk_ocu_device* device, uint64_t seed);
  ~Call();
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  Rng& rng() { return rng_; }
  zk_ocu_device* device() const { return device_; }

  // A zeroed record owned by the call. The driver checks that the operator leaves it as the
  // generator wrote it.
  template <typename Record>
  Record& record() {
    record_bytes_.assign(sizeof(Record), 0);
    record_.reset(new Record{});
    record_size_ = sizeof(Record);
    return *static_cast<Record*>(record_.get());
  }

  // Adversarial extents with a product of at most `budget` elements when runnable; now and
  // then negative, or with a product beyond 32-bit indexing. A shape that is not runnable
  // makes the call expect status 3 (the generator may widen that afterwards).
  Shape shape(size_t dimensions, int64_t budget);
  // One adversarial extent in [0, limit] (small values, 2^k +- 1, multiples of 4, 16, 32,
  // 256 +- 1, grid-limit edges).
  int32_t extent(int32_t limit);

  // Values: mostly ordinary, with NaN payloads, infinities, signed zeros, subnormals and
  // extremes mixed in.
  std::vector<float> floats(size_t count);
  std::vector<int16_t> int16s(size_t count);
  std::vector<int32_t> int32s(size_t count);
  std::vector<uint8_t> bytes(size_t count);

  // Buffers. Each has a random byte offset (a multiple of `alignment`) of guard bytes before
  // the operand and either ends flush with the operand (an overrun reaches the allocation's
  // end, where AddressSanitizer sees it) or has guard bytes after it. An input must be left
  // unchanged; an output is filled with guard bytes; an in-out operand holds `data` and may
  // change. Outside the operand every byte must keep its value. Operands that a record names
  // without an offset field are placed `at_start` (offset 0).
  template <typename T>
  Operand input(const std::vector<T>& values, size_t alignment = sizeof(T), bool at_start = false) {
    return add(values.data(), values.size() * sizeof(T), alignment, Role::kInput, at_start);
  }
  template <typename T>
  Operand inout(const std::vector<T>& values, size_t alignment = sizeof(T), bool at_start = false) {
    return add(values.data(), values.size() * sizeof(T), alignment, Role::kInOut, at_start);
  }
  Operand output(size_t bytes, size_t alignment, bool at_start = false) {
    return add(nullptr, bytes, alignment, Role::kOutput, at_start);
  }

  // What the call runs, how it is described on failure, and its shape for the statistics.
  void run(std::function<zk_status_t()> invoke) { invoke_ = std::move(invoke); }
  void describe(const std::string& text) { description_ = text; }
  void shape_label(const std::string& text) { shape_label_ = text; }
  const std::string& description() const { return description_; }
  const std::string& shape_text() const { return shape_label_; }

  // The statuses the call may return (by default 0 or 7, and 3 for a rejected shape) and the
  // log code its status-7 path pushes (0x33C unless named).
  void expect_status(std::initializer_list<zk_status_t> statuses) { statuses_ = statuses; }
  void expect_rejection() { statuses_ = {ZK_STATUS_BAD_ARGUMENT}; }
  void failure_code(uint32_t code) { failure_code_ = code; }
  // Checks the results against a reference after a successful call.
  void check(std::function<void(Call&)> reference) { reference_ = std::move(reference); }

  // After the call: the operand's bytes as they are now.
  std::vector<uint8_t> contents(const Operand& operand);
  template <typename T>
  std::vector<T> values(const Operand& operand) {
    const std::vector<uint8_t> raw = contents(operand);
    std::vector<T> result(raw.size() / sizeof(T));
    if (!result.empty()) std::memcpy(result.data(), raw.data(), result.size() * sizeof(T));
    return result;
  }
  // Compares bit for bit, reporting the first difference; float NaNs match any NaN (which NaN
  // an operation on two NaNs gives depends on operand order, and a GPU gives its canonical one).
  template <typename T>
  void expect_values(const char* what, const std::vector<T>& expected,
                     const std::vector<T>& actual) {
    if (expected.size() != actual.size()) {
      fail(std::string(what) + ": element count differs");
      return;
    }
    for (size_t i = 0; i < expected.size(); ++i) {
      if (std::memcmp(&expected[i], &actual[i], sizeof(T)) != 0 &&
          !(is_nan(expected[i]) && is_nan(actual[i]))) {
        fail(std::string(what) + ": element " + std::to_string(i) + " is " +
             hex(&actual[i], sizeof(T)) + ", the reference " + hex(&expected[i], sizeof(T)));
        return;
      }
    }
  }
  void fail(const std::string& what) { failures_.push_back(what); }
  template <typename T>
  static bool is_nan(T value) {
    if constexpr (std::is_floating_point_v<T>) {
      return value != value;
    } else {
      return false;
    }
  }
  // The bytes of a value in hexadecimal, most significant first.
  static std::string hex(const void* value, size_t bytes);

  // Used by the driver.
  zk_status_t invoke();
  // `faulted`: a runtime call was made to fail during the call; any failure status is then
  // allowed (with its one log record), values are not compared, and outputs may hold anything.
  void verify(zk_status_t status, const std::vector<std::string>& log, bool faulted);
  const std::vector<std::string>& failures() const { return failures_; }

 private:
  enum class Role { kInput, kOutput, kInOut };
  struct Buffer {
    zk_ocu_buffer* buffer;
    size_t lead;
    size_t bytes;
    size_t trail;
    Role role;
    std::vector<uint8_t> initial;  // the whole allocation as uploaded
  };
  Operand add(const void* data, size_t bytes, size_t alignment, Role role, bool at_start);

  zk_ocu_device* device_;
  Rng rng_;
  std::vector<Buffer> buffers_;
  std::shared_ptr<void> record_;
  std::vector<uint8_t> record_bytes_;
  size_t record_size_ = 0;
  std::function<zk_status_t()> invoke_;
  std::function<void(Call&)> reference_;
  std::vector<zk_status_t> statuses_;
  uint32_t failure_code_ = 0x33C;
  std::string description_;
  std::string shape_label_;
  std::vector<std::string> failures_;
};

using Generator = void (*)(Call&);

// Adds a generator to the registry; the driver lists them sorted by name.
struct Registration {
  Registration(const char* name, Generator generator);
};

struct Entry {
  std::string name;
  Generator generator;
};
const std::vector<Entry>& registered_generators();

// Formats "name=value" pairs for descriptions and shape labels.
std::string fields(std::initializer_list<std::pair<const char*, int64_t>> values);

}  // namespace zk_fuzz

// Defines and registers the generator of one operator entry point:
//   ZK_FUZZ_OPERATOR(vorel159) { ... build the call through `call` ... }
#define ZK_FUZZ_OPERATOR(name)                                                               \
  static void zk_fuzz_generate_##name(::zk_fuzz::Call& call);                                \
  static const ::zk_fuzz::Registration zk_fuzz_registration_##name(#name,                    \
                                                                   zk_fuzz_generate_##name); \
  static void zk_fuzz_generate_##name(::zk_fuzz::Call& call)
