// Speed of the dense float product (vorel140) and the two-dimensional convolution (vorel208)
// next to the vendor libraries on the same shapes in the same run: cuBLAS SGEMM for the
// product (a 64 x 4096 x 4096 projection and the 1 x 384 x 384 and 128 x 384 x 1536
// products of an encoder layer, as rows x columns x depth) and cuDNN for the convolution
// (an image stem: 1 x 3 x 224 x 224, 64 filters of 7 x 7, stride 2, padding 3). Each line
// gives both times, their ratio (vendor time over ours) and the largest difference of the
// results relative to the largest vendor value.
//
// Against the emulated back end (--smoke) it runs small shapes once, without the vendor
// libraries, to check that the program works.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "bench_support.h"
#include "zk_ocu.h"

#if ZK_BENCH_VENDOR
#include <cublas_v2.h>
#include <cuda_runtime.h>
#include <cudnn.h>
#endif

using namespace zk_bench;

namespace {

// Float-vector version of the shared upload. A temporary argument lives until the full expression
// ends, so callers pass random_floats(...) directly.
zk_ocu_buffer* upload(const std::vector<float>& values) {
  const int32_t bytes = static_cast<int32_t>(values.size() * sizeof(float));
  zk_ocu_buffer* buffer = vorel30(device, bytes, 0);
  if (buffer == nullptr) fail("buffer creation");
  check(vorel300(device, buffer, values.data(), 0, bytes), "upload");
  return buffer;
}

// Synchronous download of count floats, used for the comparison after both timed loops.
std::vector<float> download(zk_ocu_buffer* buffer, size_t count) {
  std::vector<float> values(count);
  check(vorel273(device, buffer, values.data(), 0, static_cast<int32_t>(count * sizeof(float))),
        "download");
  return values;
}

#if ZK_BENCH_VENDOR
// Takes the buffer's device address as a raw float pointer for cuBLAS and cuDNN.
float* address(zk_ocu_buffer* buffer) {
  return reinterpret_cast<float*>(static_cast<uintptr_t>(buffer->address));
}

// Largest |ours - theirs| over the largest |theirs|.
double relative_difference(zk_ocu_buffer* ours, zk_ocu_buffer* theirs, size_t count) {
  const std::vector<float> a = download(ours, count);
  const std::vector<float> b = download(theirs, count);
  double largest = 0.0, difference = 0.0;
  for (size_t i = 0; i < count; ++i) {
    largest = std::max(largest, std::fabs(static_cast<double>(b[i])));
    difference = std::max(difference, std::fabs(static_cast<double>(a[i]) - b[i]));
  }
  // When every reference value is zero, the absolute difference is returned instead of dividing by
  // zero.
  return largest > 0.0 ? difference / largest : difference;
}
#endif

// Rows, cols and depth are M, N and K: lhs is M x K, rhs is N x K and the output is M x N.
struct MatmulShape {
  int32_t rows, cols, depth;
};

struct ConvShape {
  int32_t batch, in_channels, height, width, out_channels, kernel, stride, padding;
  // Usual convolution output size with integer division. The stem gives (224 + 6 - 7) / 2 + 1 =
  // 112, and the smoke shape gives (12 + 6 - 7) / 2 + 1 = 6.
  int32_t out_height() const { return (height + 2 * padding - kernel) / stride + 1; }
  int32_t out_width() const { return (width + 2 * padding - kernel) / stride + 1; }
};

void bench_matmul(const MatmulShape& s, int warmup, int iterations, std::mt19937& random) {
  const size_t count = static_cast<size_t>(s.rows) * s.cols;
  zk_ocu_buffer* lhs = upload(random_floats(static_cast<size_t>(s.rows) * s.depth, random));
  // The right operand is stored as N rows of K, so both operands run along depth.
  zk_ocu_buffer* rhs = upload(random_floats(static_cast<size_t>(s.cols) * s.depth, random));
  zk_ocu_buffer* out = upload(std::vector<float>(count, 0.0f));
  zk_ocu_op_matmul_args_t args{out, lhs, rhs, s.rows, s.cols, s.depth, 0, 0, 0};
  const double seconds = seconds_per_call(
      out, warmup, iterations, [&] { check(vorel140(device, nullptr, &args), "vorel140"); });
  // Counts 2 M N K flops: 64 x 4096 x 4096 is about 2.15e9 per call.
  const double gflops = 2.0 * count * s.depth / seconds / 1e9;
#if ZK_BENCH_VENDOR
  cublasHandle_t cublas;
  // The handle is created per shape, outside the timed loop, and destroyed after the report.
  if (cublasCreate(&cublas) != CUBLAS_STATUS_SUCCESS) fail("cublasCreate");
  // A separate zeroed buffer keeps the vendor result apart from ours for the comparison.
  zk_ocu_buffer* reference = upload(std::vector<float>(count, 0.0f));
  // Row-major out[M][N] = lhs[M][K] rhs[N][K]^T is column-major out^T = rhs lhs^T.
  const float one = 1.0f, zero = 0.0f;
  // Timed with the same warmup and iterations as ours and synchronized through the same buffer.
  const double vendor_seconds = seconds_per_call(out, warmup, iterations, [&] {
    // rhs is read as column-major K x N with leading dimension depth and transposed. lhs is
    // column-major K x M. The N x M result with leading dimension cols is the row-major M x N
    // output.
    if (cublasSgemm(cublas, CUBLAS_OP_T, CUBLAS_OP_N, s.cols, s.rows, s.depth, &one, address(rhs),
                    s.depth, address(lhs), s.depth, &zero, address(reference),
                    s.cols) != CUBLAS_STATUS_SUCCESS) {
      fail("cublasSgemm");
    }
  });
  // The ratio is vendor time over ours, so above 1 means vorel140 was faster. The difference is
  // taken from the last results of both.
  std::printf(
      "vorel140 %5d x %5d x %5d %10.1f us %8.0f GFLOP/s | cuBLAS %10.1f us | ratio %5.2f"
      " | difference %.1e\n",
      s.rows, s.cols, s.depth, seconds * 1e6, gflops, vendor_seconds * 1e6,
      vendor_seconds / seconds, relative_difference(out, reference, count));
  vorel55(device, reference);
  cublasDestroy(cublas);
#else
  std::printf("vorel140 %5d x %5d x %5d %10.1f us %8.2f GFLOP/s\n", s.rows, s.cols, s.depth,
              seconds * 1e6, gflops);
#endif
  vorel55(device, lhs);
  vorel55(device, rhs);
  vorel55(device, out);
}

#if ZK_BENCH_VENDOR
// Ends the program through fail, with the library's error log, on any cuDNN status other than
// success.
void check_cudnn(cudnnStatus_t status, const char* what) {
  if (status != CUDNN_STATUS_SUCCESS) fail(what);
}

// cuDNN's fastest forward algorithm for the shape, with its workspace, timed like ours.
double cudnn_seconds(const ConvShape& s, zk_ocu_buffer* in, zk_ocu_buffer* weight,
                     zk_ocu_buffer* out, int warmup, int iterations) {
  cudnnHandle_t handle;
  check_cudnn(cudnnCreate(&handle), "cudnnCreate");
  cudnnTensorDescriptor_t input_desc, output_desc;
  cudnnFilterDescriptor_t filter_desc;
  cudnnConvolutionDescriptor_t conv_desc;
  check_cudnn(cudnnCreateTensorDescriptor(&input_desc), "tensor descriptor");
  check_cudnn(cudnnCreateTensorDescriptor(&output_desc), "tensor descriptor");
  check_cudnn(cudnnCreateFilterDescriptor(&filter_desc), "filter descriptor");
  check_cudnn(cudnnCreateConvolutionDescriptor(&conv_desc), "convolution descriptor");
  check_cudnn(cudnnSetTensor4dDescriptor(input_desc, CUDNN_TENSOR_NCHW, CUDNN_DATA_FLOAT, s.batch,
                                         s.in_channels, s.height, s.width),
              "input shape");
  check_cudnn(cudnnSetTensor4dDescriptor(output_desc, CUDNN_TENSOR_NCHW, CUDNN_DATA_FLOAT, s.batch,
                                         s.out_channels, s.out_height(), s.out_width()),
              "output shape");
  // The filter shape out x in x kernel x kernel matches the weight buffer that bench_conv2d
  // uploads.
  check_cudnn(cudnnSetFilter4dDescriptor(filter_desc, CUDNN_DATA_FLOAT, CUDNN_TENSOR_NCHW,
                                         s.out_channels, s.in_channels, s.kernel, s.kernel),
              "filter shape");
  // Padding and stride are the same in both directions, dilation is 1, and cross-correlation means
  // the filter is not flipped.
  check_cudnn(cudnnSetConvolution2dDescriptor(conv_desc, s.padding, s.padding, s.stride, s.stride,
                                              1, 1, CUDNN_CROSS_CORRELATION, CUDNN_DATA_FLOAT),
              "convolution");
  // Asks for a single ranked result; best receives the first entry.
  int found = 0;
  cudnnConvolutionFwdAlgoPerf_t best;
  check_cudnn(cudnnGetConvolutionForwardAlgorithm_v7(handle, input_desc, filter_desc, conv_desc,
                                                     output_desc, 1, &found, &best),
              "algorithm choice");
  void* workspace = nullptr;
  // Allocates a workspace only when the chosen algorithm needs one. When none is allocated, the
  // pointer stays null and cudaFree on it does nothing.
  if (best.memory != 0 && cudaMalloc(&workspace, best.memory) != cudaSuccess) fail("workspace");
  const float one = 1.0f, zero = 0.0f;
  // Descriptors, algorithm and workspace are settled before this, so only the forward calls are
  // timed.
  const double seconds = seconds_per_call(out, warmup, iterations, [&] {
    check_cudnn(cudnnConvolutionForward(handle, &one, input_desc, address(in), filter_desc,
                                        address(weight), conv_desc, best.algo, workspace,
                                        best.memory, &zero, output_desc, address(out)),
                "cudnnConvolutionForward");
  });
  // Teardown runs after timing, in the reverse order of creation.
  cudaFree(workspace);
  cudnnDestroyConvolutionDescriptor(conv_desc);
  cudnnDestroyFilterDescriptor(filter_desc);
  cudnnDestroyTensorDescriptor(output_desc);
  cudnnDestroyTensorDescriptor(input_desc);
  cudnnDestroy(handle);
  return seconds;
}
#endif

void bench_conv2d(const ConvShape& s, int warmup, int iterations, std::mt19937& random) {
  // Count of output floats. For the stem this is 64 * 112 * 112 = 802 816.
  const size_t count =
      static_cast<size_t>(s.batch) * s.out_channels * s.out_height() * s.out_width();
  zk_ocu_buffer* in = upload(
      random_floats(static_cast<size_t>(s.batch) * s.in_channels * s.height * s.width, random));
  zk_ocu_buffer* weight = upload(random_floats(
      static_cast<size_t>(s.out_channels) * s.in_channels * s.kernel * s.kernel, random));
  zk_ocu_buffer* out = upload(std::vector<float>(count, 0.0f));
  // Argument order: output, input, weights, stride, padding, then batch, output channels, input
  // channels, height, width, and the kernel size twice for rows and columns.
  zk_ocu_op_conv2d_args_t args{out,       in,      weight,         s.stride,
                               s.padding, s.batch, s.out_channels, s.in_channels,
                               s.height,  s.width, s.kernel,       s.kernel};
  const double seconds = seconds_per_call(
      out, warmup, iterations, [&] { check(vorel208(device, nullptr, &args), "vorel208"); });
#if ZK_BENCH_VENDOR
  zk_ocu_buffer* reference = upload(std::vector<float>(count, 0.0f));
  // cuDNN reads the same input and weight buffers and writes into its own zeroed buffer, so the
  // two outputs can be compared element by element.
  const double vendor_seconds = cudnn_seconds(s, in, weight, reference, warmup, iterations);
  std::printf(
      "vorel208 %d x %d x %d x %d, %d filters %d x %d, stride %d %10.1f us | cuDNN %10.1f"
      " us | ratio %5.2f | difference %.1e\n",
      s.batch, s.in_channels, s.height, s.width, s.out_channels, s.kernel, s.kernel, s.stride,
      seconds * 1e6, vendor_seconds * 1e6, vendor_seconds / seconds,
      relative_difference(out, reference, count));
  vorel55(device, reference);
#else
  std::printf("vorel208 %d x %d x %d x %d, %d filters %d x %d, stride %d %10.1f us\n", s.batch,
              s.in_channels, s.height, s.width, s.out_channels, s.kernel, s.kernel, s.stride,
              seconds * 1e6);
#endif
  vorel55(device, in);
  vorel55(device, weight);
  vorel55(device, out);
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
  check(vorel209(0, &device), "opening device 0");
  std::mt19937 random(140);
  const int warmup = smoke ? 0 : 3;
  const int iterations = smoke ? 1 : 20;

  const std::vector<MatmulShape> products =
      smoke ? std::vector<MatmulShape>{{2, 24, 40}}
            : std::vector<MatmulShape>{{64, 4096, 4096}, {1, 384, 384}, {128, 384, 1536}};
  for (const MatmulShape& s : products) bench_matmul(s, warmup, iterations, random);

  // The smoke stem keeps the kernel, stride and padding of the full stem, shrinking only the image
  // to 12 x 12 and the filters to 4.
  const ConvShape stem =
      smoke ? ConvShape{1, 3, 12, 12, 4, 7, 2, 3} : ConvShape{1, 3, 224, 224, 64, 7, 2, 3};
  bench_conv2d(stem, warmup, iterations, random);

  // Closes the device after every buffer of both benchmarks has been freed.
  vorel334(device);
  return 0;
}
