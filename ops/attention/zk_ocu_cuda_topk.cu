// Top-k selection: the whole vector is sorted in descending order by the device-wide radix
// sort, with the positions as values, and the first k pairs are copied to the outputs.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "runtime/operator.cuh"
#include "runtime/radix_sort.cuh"

namespace {

// indices[i] = i for i < count.
__global__ void topk_iota_kernel(int32_t* indices, int32_t count) {
  const int32_t i = static_cast<int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i < count) indices[i] = i;
}

// The call's working memory, released in allocation order when the call ends; what was
// never allocated is not released.
struct TopkWorkspace {
  float* sorted_values = nullptr;
  int32_t* index_sequence = nullptr;
  int32_t* sorted_indices = nullptr;
  void* sort_storage = nullptr;

  ~TopkWorkspace() {
    for (void* memory : {static_cast<void*>(sorted_values), static_cast<void*>(index_sequence),
                         static_cast<void*>(sorted_indices), sort_storage}) {
      if (memory != nullptr) cudaFree(memory);
    }
  }
};

// Queues the selection; false as soon as a step fails, so that nothing runs on memory that
// is missing or on an index sequence that was not written.
bool select_top_k(const float* input, float* values, int32_t* indices, int32_t count, int32_t k,
                  TopkWorkspace& workspace) {
  const size_t count_bytes = static_cast<size_t>(static_cast<int64_t>(count)) * sizeof(float);
  if (cudaMalloc(reinterpret_cast<void**>(&workspace.sorted_values), count_bytes) != cudaSuccess ||
      cudaMalloc(reinterpret_cast<void**>(&workspace.index_sequence), count_bytes) != cudaSuccess ||
      cudaMalloc(reinterpret_cast<void**>(&workspace.sorted_indices), count_bytes) != cudaSuccess) {
    return false;
  }
  ZK_LAUNCH(topk_iota_kernel, zk::Geometry::flat(count), nullptr, workspace.index_sequence, count);
  // Peeked, not read: the launch check at the end consumes it. Without the index sequence
  // (or after an error left by earlier work) sorting would be wasted.
  if (cudaPeekAtLastError() != cudaSuccess) return false;
  size_t storage_bytes = 0;
  if (zk::sort_pairs_descending(nullptr, storage_bytes, input, workspace.sorted_values,
                                workspace.index_sequence, workspace.sorted_indices,
                                count) != cudaSuccess) {
    return false;
  }
  // At least a byte: a null workspace would make the sort call a second size query.
  if (cudaMalloc(&workspace.sort_storage, std::max<size_t>(storage_bytes, 1)) != cudaSuccess ||
      zk::sort_pairs_descending(workspace.sort_storage, storage_bytes, input,
                                workspace.sorted_values, workspace.index_sequence,
                                workspace.sorted_indices, count) != cudaSuccess) {
    return false;
  }
  const size_t k_bytes = static_cast<size_t>(static_cast<int64_t>(k)) * sizeof(float);
  return cudaMemcpy(values, workspace.sorted_values, k_bytes, cudaMemcpyDeviceToDevice) ==
             cudaSuccess &&
         cudaMemcpy(indices, workspace.sorted_indices, k_bytes, cudaMemcpyDeviceToDevice) ==
             cudaSuccess;
}

}  // namespace

// An empty vector, a negative k or one beyond the vector are rejected before anything is
// allocated. Every failure, whether the runtime recorded it or the sort only returned it,
// is consumed and reported once as a kernel failure.
zk_status_t vorel117(zk_ocu_device*, zk_ocu_operator*, zk_ocu_op_topk_args_t* args) {
  const int32_t count = args->count;
  const int32_t k = args->k;
  if (count < 1 || k < 0 || k > count) return ZK_STATUS_BAD_ARGUMENT;
  bool completed;
  {
    TopkWorkspace workspace;
    completed = select_top_k(zk::operand<const float>(args->input, args->input_offset),
                             zk::operand<float>(args->values, args->values_offset),
                             zk::operand<int32_t>(args->indices, args->indices_offset), count, k,
                             workspace);
  }
  const zk_status_t status = zk::launch_status();
  if (completed || status != ZK_STATUS_OK) return status;
  zk::log_error(zk::errors::kKernelLaunch);
  return ZK_STATUS_DEVICE_FAILURE;
}
