/*
 * Binds the device library's exports into EntryPoints and wraps them in a Device, which owns the
 * loaded file and one open device, and in Buffers, which own device allocations. The Device
 * constructor tries candidate libraries in turn. It keeps the first that binds every entry point
 * and lists a GPU, then opens GPU 0. Buffer copies and operator calls are timed into the Device's
 * CallTimes before their status is checked. Every failed status goes through Device::fail, which
 * throws an Error carrying the library's error log. A Buffer keeps a raw Device pointer and
 * releases its handle through it, so its Device must outlive it.
 */
#include "library.h"

#include <limits>

namespace zk_embed {

namespace {

// Itanium C++ ABI: zk_status_t NAME(zk_ocu_device*, zk_ocu_operator*, RECORD*).
std::string length_prefixed(const std::string& name) { return std::to_string(name.size()) + name; }

}  // namespace

// The mangled name of a function with three pointer parameters: the return type is not encoded,
// and each name is written as its length in decimal followed by its text, so name "f" with record
// "r" gives "_Z1fP13zk_ocu_deviceP15zk_ocu_operatorP1r".
std::string decorated_operator_name(const std::string& name, const std::string& record) {
  return "_Z" + length_prefixed(name) + "P" + length_prefixed("zk_ocu_device") + "P" +
         length_prefixed("zk_ocu_operator") + "P" + length_prefixed(record);
}

void CallTimes::add(const std::string& label, const std::string& entry_point, double seconds) {
  // Entries are matched by label with a linear scan, which keeps them in order of first call; a
  // later call under a known label keeps the entry point recorded first.
  for (auto& [name, entry] : entries_) {
    if (name == label) {
      ++entry.calls;
      entry.seconds += seconds;
      return;
    }
  }
  entries_.push_back({label, Entry{entry_point, 1, seconds}});
}

double CallTimes::total_seconds() const {
  double total = 0;
  // Sums every label, so upload and download time count alongside the operators.
  for (const auto& entry : entries_) total += entry.second.seconds;
  return total;
}

Buffer::Buffer(Device* device, int64_t bytes) : device_(device), bytes_(bytes) {
  // The library takes sizes as int32, so the accepted range is 1 to 2^31 - 1 bytes; zero is
  // refused too.
  if (bytes <= 0 || bytes > std::numeric_limits<int32_t>::max()) {
    throw Error("a device buffer of " + std::to_string(bytes) +
                " bytes is beyond what the library can hold");
  }
  buffer_ = device->api().create_buffer(device->handle(), static_cast<int32_t>(bytes), 0);
  if (buffer_ == nullptr) {
    // create_buffer returns no status, so 1 is passed to fail, which throws; a constructed Buffer
    // therefore always holds a handle.
    device->fail("creating a device buffer of " + std::to_string(bytes) + " bytes (vorel30)", 1);
  }
}

Buffer& Buffer::operator=(Buffer&& other) noexcept {
  // The self-move guard keeps release from freeing the very handle that would be copied back;
  // otherwise the current handle is freed first, through the current Device.
  if (this != &other) {
    release();
    device_ = other.device_;
    buffer_ = other.buffer_;
    bytes_ = other.bytes_;
    // Clearing the source stops its destructor from deleting the handle now owned here.
    other.buffer_ = nullptr;
    other.bytes_ = 0;
  }
  return *this;
}

void Buffer::release() {
  // The handle is cleared so a second release, or the destructor after a move, does nothing.
  if (buffer_ != nullptr) device_->api().delete_buffer(device_->handle(), buffer_);
  buffer_ = nullptr;
}

void Buffer::upload(const void* data, int64_t bytes, int64_t offset) {
  // A zero-byte copy returns before the bounds check and never reaches the library.
  if (bytes == 0) return;
  // Once offset + bytes is within bytes_, which is at most 2^31 - 1, the int32 casts below cannot
  // truncate.
  if (offset < 0 || bytes < 0 || offset + bytes > bytes_) throw Error("upload beyond a buffer");
  const auto start = std::chrono::steady_clock::now();
  const zk_status_t status = device_->api().copy_to_device(
      device_->handle(), buffer_, data, static_cast<int32_t>(offset), static_cast<int32_t>(bytes));
  // Recorded before the status check, so failed copies are counted and timed too.
  device_->times().add(
      "upload", "vorel300",
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  if (status != ZK_STATUS_OK) device_->fail("upload (vorel300)", status);
}

void Buffer::download(void* data, int64_t bytes, int64_t offset) const {
  if (bytes == 0) return;
  if (offset < 0 || bytes < 0 || offset + bytes > bytes_) throw Error("download beyond a buffer");
  const auto start = std::chrono::steady_clock::now();
  const zk_status_t status = device_->api().copy_from_device(
      device_->handle(), buffer_, data, static_cast<int32_t>(offset), static_cast<int32_t>(bytes));
  // As in upload, the time is recorded under this label before the status check, failures
  // included.
  device_->times().add(
      "download (waits for the queued work)", "vorel273",
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  if (status != ZK_STATUS_OK) device_->fail("download (vorel273)", status);
}

double Device::seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool Device::load(const std::string& path, std::string& problem) {
  if (!file_.open(path, problem)) return false;
  library_path_ = path;
  // A library is taken as emulated when it exports zk_emu_inject_fault.
  emulated_ = file_.symbol("zk_emu_inject_fault") != nullptr;
  // Every binding appends the names it cannot find to missing, so one problem message lists all of
  // them.
  std::string missing;
  zk_tools::bind_device_entry_points(file_, api_, missing);
  // Plain entry points are looked up under their own names, operators under
  // decorated_operator_name.
  auto bind = [&](auto& function, const std::string& name) {
    zk_tools::bind_entry_point(file_, function, name, name, missing);
  };
  auto bind_operator = [&](auto& function, const std::string& name, const std::string& record) {
    zk_tools::bind_entry_point(file_, function, name, decorated_operator_name(name, record),
                               missing);
  };
  bind(api_.copy, "vorel292");
  bind_operator(api_.embedding, "vorel220", "zk_ocu_op_embedding_args_t");
  bind_operator(api_.add_per_column, "vorel267", "zk_ocu_op_pairwise_broadcast_args_t");
  bind_operator(api_.add, "vorel159", "zk_ocu_op_pairwise_args_t");
  bind_operator(api_.layer_norm, "vorel224", "zk_ocu_op_layer_norm_args_t");
  bind_operator(api_.dense_product, "vorel140", "zk_ocu_op_matmul_args_t");
  bind_operator(api_.block_product, "vorel187", "zk_ocu_op_weight_16x8_args_t");
  bind_operator(api_.split_block_planes, "vorel252",
                "zk_ocu_op_weight_16x8_preprocess_blocks_args_t");
  bind_operator(api_.attention, "vorel46", "zk_ocu_op_sdpa_args_t");
  bind_operator(api_.gelu, "vorel175", "zk_ocu_op_elementwise_args_t");
  bind_operator(api_.column_mean, "vorel217", "zk_ocu_op_elementwise_broadcast_args_t");
  bind_operator(api_.rms_norm, "vorel251", "zk_ocu_op_norm_args_t");
  // On failure the file is left open; the constructor unloads it.
  if (!missing.empty()) {
    problem = "the library " + path + " lacks the entry points " + missing;
    return false;
  }
  return true;
}

void Device::unload() { file_.close(); }

Device::Device(const std::string& path, const std::string& program_directory) {
  std::vector<std::string> candidates;
  // An explicit path is the only candidate; otherwise the CUDA library is tried before the
  // emulated one.
  if (!path.empty()) {
    candidates.push_back(path);
  } else {
    candidates.push_back(program_directory + "/" + zk_tools::kCudaLibrary);
    candidates.push_back(program_directory + "/" + zk_tools::kEmulatedLibrary);
  }
  std::string problems;
  for (const std::string& candidate : candidates) {
    std::string problem;
    if (!load(candidate, problem)) {
      problems += "\n  " + problem;
      // Unloading after each failure means file_.is_open() after the loop shows that a candidate
      // succeeded.
      unload();
      continue;
    }
    char** names = nullptr;
    int32_t count = 0;
    const zk_status_t status = api_.list_gpus(&names, &count);
    if (status == ZK_STATUS_OK && count > 0) {
      // The name is copied before the list is freed; only the first GPU's name is kept, matching
      // open_device(0) below.
      gpu_name_ = names[0];
      api_.free_gpu_list(names, count);
      break;
    }
    // The list is freed even when the status failed or the count is zero, whenever the library
    // returned one.
    if (names != nullptr) api_.free_gpu_list(names, count);
    problems += "\n  the library " + candidate + " lists no GPU (status " +
                std::to_string(static_cast<int>(status)) + ")";
    // The library's log lines explain why it listed no GPU; they are indented under its problem
    // line.
    for (const std::string& line : error_log()) problems += "\n    " + line;
    unload();
  }
  // Every failure path in the loop unloads, so an open file means the loop stopped on a usable
  // library.
  if (!file_.is_open()) throw Error("no usable device library:" + problems);
  // Cleared so that the log read after a failed open holds only that call's records.
  api_.log_clear();
  const zk_status_t status = api_.open_device(0, &device_);
  if (status != ZK_STATUS_OK) {
    std::string message = "the library " + library_path_ + " failed to open " + gpu_name_ +
                          " (status " + std::to_string(static_cast<int>(status)) + ")";
    for (const std::string& line : error_log()) message += "\n  " + line;
    device_ = nullptr;
    // A throwing constructor gets no destructor call, so the library is unloaded here.
    unload();
    throw Error(message);
  }
}

Device::~Device() {
  // The device is closed before unloading, since close_device is one of the library's entry
  // points.
  if (device_ != nullptr) api_.close_device(device_);
  unload();
}

std::vector<std::string> Device::error_log() const {
  std::vector<std::string> lines;
  // log_count is queried on every pass; null records are skipped, so fewer lines than records may
  // come back.
  for (int i = 0; i < api_.log_count(); ++i) {
    const char* line = api_.log_text(i);
    if (line != nullptr) lines.emplace_back(line);
  }
  return lines;
}

void Device::fail(const std::string& what, int status) const {
  // The message ends with the log or a note that it is empty, so every failure says whether the
  // library explained it.
  std::string message = what + " failed with status " + std::to_string(status);
  const std::vector<std::string> log = error_log();
  message += log.empty() ? std::string("; the library's error log is empty")
                         : std::string("; the library's error log:");
  for (const std::string& line : log) message += "\n  " + line;
  throw Error(message);
}

}  // namespace zk_embed
