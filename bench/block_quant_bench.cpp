// Speed of the block-quantized weight product (vorel187).
//
// Single row: 4096 x 4096 and 4096 x 14336 weights at 2, 4 and 8 bits, as effective memory
// bandwidth (weight, scale, input and output bytes over the time per call) next to a
// device-to-device copy (vorel292) measured in the same run. Batched: M = 2, 4, 8, 16, 64 and
// 256 rows on the same weights (up to 16 rows the small-batch kernel, above the tiled one), as
// GFLOP/s next to cuBLAS SGEMM on the dequantized float weights, whose result also serves as a
// check of the product.
//
// Against the emulated back end (--smoke) it runs tiny shapes once, without cuBLAS, to check
// that the program works.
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

#if ZK_BENCH_CUBLAS
#include <cublas_v2.h>
#include <cuda_runtime.h>
#endif

using namespace zk_bench;

namespace {

// Weights of one width b in 1, 2, 4 or 8 bits, whose packed and plane-split layouts agree.
struct Weights {
  // Rows and columns are N and K of the weight matrix. The layout works in groups of 16 rows and
  // blocks of 8 columns, and every shape in main has rows a multiple of 16 and columns a multiple
  // of 8.
  int32_t rows, columns, bits;
  // Packed codes. One block of 16 rows x 8 columns takes 16 * bits bytes, and within a block row r
  // occupies bits consecutive bytes holding its 8 codes of bits bits each, lowest code first.
  std::vector<uint8_t> blocks;
  // Two codes per block, offset first and step second, both decoded by scale_value.
  std::vector<uint16_t> scales;
  // Column order of the packed weights: permuted column j multiplies input column permutation[j].
  std::vector<uint32_t> permutation;

  // Sizes follow the layout. 4096 x 4096 at 4 bits gives 4096 * 4096 * 4 / 8 = 8 388 608 code
  // bytes and 256 * 512 * 2 = 262 144 scale codes.
  Weights(int32_t n, int32_t k, int32_t b, std::mt19937& random)
      : rows(n),
        columns(k),
        bits(b),
        blocks(static_cast<size_t>(n) * k * b / 8),
        scales(static_cast<size_t>(n / 16) * (k / 8) * 2),
        permutation(k) {
    // Every code byte is random, so all 2^bits code values occur.
    for (uint8_t& byte : blocks) byte = static_cast<uint8_t>(random());
    for (size_t i = 0; i < scales.size(); i += 2) {
      // The sign bit and exponent field 20 with a random 10-bit mantissa m give, through
      // scale_value, -m * 2^-15, between 0 and about -0.031.
      scales[i] = static_cast<uint16_t>(0x8000 | 20 << 10 | (random() & 0x3FF));  // offset
      // The step is positive with exponent field 18, so m * 2^-17, at most about 0.0078 per code
      // unit.
      scales[i + 1] = static_cast<uint16_t>(18 << 10 | (random() & 0x3FF));       // step
    }
    for (int32_t j = 0; j < k; ++j) permutation[j] = j;
    // The shuffle draws from the shared generator, so each Weights built in a run gets its own
    // column order.
    std::shuffle(permutation.begin(), permutation.end(), random);
  }

  size_t scale_bytes() const { return scales.size() * sizeof(uint16_t); }

  // Bit 15 is the sign, bits 10-14 the exponent e and bits 0-9 the integer mantissa; the value is
  // mantissa * 2^(e - 35). For example mantissa 512 with e = 20 gives 512 * 2^-15 = 0.015625, and
  // a zero mantissa gives zero whatever e is.
  static double scale_value(uint16_t code) {
    const double magnitude = std::ldexp(code & 0x3FF, ((code >> 10) & 31) - 35);
    return (code & 0x8000) != 0 ? -magnitude : magnitude;
  }

  // Row-major N x K in input column order: permuted column j is input column permutation[j].
  std::vector<float> dequantized() const {
    std::vector<float> matrix(static_cast<size_t>(rows) * columns);
    const int32_t column_blocks = columns / 8;
    for (int32_t n = 0; n < rows; ++n) {
      const int32_t g = n / 16, r = n % 16;
      for (int32_t c = 0; c < column_blocks; ++c) {
        // Blocks are stored group-major: all column blocks of row group g, then those of group g +
        // 1. The scale pair of a block uses the same block number.
        const size_t block = static_cast<size_t>(g) * column_blocks + c;
        const uint8_t* row = &blocks[block * 16 * bits + r * bits];
        uint64_t word = 0;
        // Joins the row's bits bytes little-endian into one word; 8-bit codes fill all 64 bits.
        for (int32_t i = 0; i < bits; ++i) word |= static_cast<uint64_t>(row[i]) << (8 * i);
        const double offset = scale_value(scales[2 * block]);
        const double step = scale_value(scales[2 * block + 1]);
        for (int32_t j = 0; j < 8; ++j) {
          // Code j is the j-th bits-wide field from the low end. With bits 2 and low byte 0xB4,
          // codes 0 to 3 are 0, 1, 3 and 2.
          const double q = static_cast<double>((word >> (j * bits)) & ((1u << bits) - 1));
          // Storing at column permutation[8c + j] undoes the permutation, so the float matrix
          // multiplies the input in its own order, as cuBLAS needs.
          matrix[static_cast<size_t>(n) * columns + permutation[8 * c + j]] =
              static_cast<float>(step * q + offset);
        }
      }
    }
    return matrix;
  }
};

// Holds the arguments of one call. It uploads and later frees the permutation, scales and codes;
// input and output stay with the caller.
struct Product {
  zk_ocu_op_weight_16x8_args_t args{};
  std::vector<zk_ocu_buffer*> owned;

  Product(const Weights& w, int32_t num_rows, zk_ocu_buffer* input, zk_ocu_buffer* output) {
    args.output = output;
    args.input = input;
    args.permutation = keep(upload(w.permutation.data(), w.permutation.size() * 4));
    args.scales = keep(upload(w.scales.data(), w.scale_bytes()));
    args.weights = keep(upload(w.blocks.data(), w.blocks.size()));
    args.num_rows = num_rows;
    args.num_groups = w.rows / 16;
    // num_blocks is indexed by width minus one, and args{} zeroed every entry, so only this
    // width's entry is nonzero. A 4-bit matrix with 4096 columns sets num_blocks[3] = 512.
    args.num_blocks[w.bits - 1] = w.columns / 8;
  }
  ~Product() {
    for (zk_ocu_buffer* buffer : owned) vorel55(device, buffer);
  }
  // Records an uploaded buffer for the destructor and returns it, so uploads can be written
  // inline.
  zk_ocu_buffer* keep(zk_ocu_buffer* buffer) {
    owned.push_back(buffer);
    return buffer;
  }
  void run() { check(vorel187(device, nullptr, &args), "vorel187"); }
};

struct Shape {
  int32_t rows, columns;
};

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
  check(vorel209(0, &device), "opening device 0");
  std::mt19937 random(2024);

  const std::vector<Shape> shapes =
      smoke ? std::vector<Shape>{{256, 512}} : std::vector<Shape>{{4096, 4096}, {4096, 14336}};
  // In the smoke run, 2 and 16 stay within the small-batch range and 65 lies above it, so both
  // kernels run once.
  const std::vector<int32_t> batches =
      smoke ? std::vector<int32_t>{2, 16, 65} : std::vector<int32_t>{2, 4, 8, 16, 64, 256};
  const int32_t bit_widths[] = {2, 4, 8};
  const int warmup = smoke ? 0 : 3;
  const int iterations = smoke ? 1 : 50;

  // Measured once before any product and used as the 100 % reference on every single-row line.
  const double copy_bandwidth =
      zk_bench::copy_bandwidth(smoke ? (1u << 20) : (256u << 20), warmup, iterations);

  std::printf("single row: effective bandwidth of weights + scales + input + output\n");
  std::printf("%6s %6s %4s %10s %8s %8s\n", "N", "K", "bits", "us/call", "GB/s", "of copy");
  for (const Shape& shape : shapes) {
    const std::vector<float> x = random_floats(shape.columns, random);
    zk_ocu_buffer* input = upload(x.data(), x.size() * 4);
    // The starting contents are the first rows floats of x, which holds columns floats. This
    // relies on rows not exceeding columns, which holds for every shape here.
    zk_ocu_buffer* output = upload(x.data(), static_cast<size_t>(shape.rows) * 4);
    for (int32_t bits : bit_widths) {
      // Fresh weights for each width draw on the shared generator, so the batched section below
      // sees different weights.
      const Weights w(shape.rows, shape.columns, bits, random);
      Product product(w, 1, input, output);
      const double seconds = seconds_per_call(output, warmup, iterations, [&] { product.run(); });
      // Counts each byte once. For 4096 x 4096 at 4 bits: 8 388 608 code bytes + 524 288 scale
      // bytes + 4 * 8192 input and output bytes = 8 945 664 bytes per call.
      const double bytes = static_cast<double>(w.blocks.size() + w.scale_bytes()) +
                           4.0 * (shape.columns + shape.rows);
      std::printf("%6d %6d %4d %10.1f %8.1f %7.0f%%\n", shape.rows, shape.columns, bits,
                  seconds * 1e6, bytes / seconds / 1e9,
                  100.0 * bytes / seconds / 1e9 / copy_bandwidth);
    }
    vorel55(device, input);
    vorel55(device, output);
  }

#if ZK_BENCH_CUBLAS
  cublasHandle_t cublas;
  if (cublasCreate(&cublas) != CUBLAS_STATUS_SUCCESS) fail("cublasCreate");
  std::printf("\nbatched: 2 M N K flops per call; cuBLAS SGEMM on the dequantized weights\n");
  std::printf("%4s %6s %6s %4s %10s %9s %10s %9s %8s %10s\n", "M", "N", "K", "bits", "us/call",
              "GFLOP/s", "cuBLAS us", "GFLOP/s", "speedup", "max error");
#else
  std::printf("\nbatched: 2 M N K flops per call\n");
  std::printf("%4s %6s %6s %4s %10s %9s\n", "M", "N", "K", "bits", "us/call", "GFLOP/s");
#endif
  for (const Shape& shape : shapes) {
    for (int32_t bits : bit_widths) {
      const Weights w(shape.rows, shape.columns, bits, random);
#if ZK_BENCH_CUBLAS
      // Dequantized once per width and shared by every batch size, so cuBLAS multiplies the same
      // values the packed kernel decodes.
      const std::vector<float> dequantized = w.dequantized();
      zk_ocu_buffer* float_weights = upload(dequantized.data(), dequantized.size() * 4);
#endif
      for (int32_t m : batches) {
        const std::vector<float> x = random_floats(static_cast<size_t>(m) * shape.columns, random);
        zk_ocu_buffer* input = upload(x.data(), x.size() * 4);
        const size_t output_bytes = static_cast<size_t>(m) * shape.rows * 4;
        // The zeros give both result buffers known starting contents and set the size of the host
        // vectors for the downloads.
        std::vector<float> zeros(static_cast<size_t>(m) * shape.rows, 0.0f);
        zk_ocu_buffer* output = upload(zeros.data(), output_bytes);
        Product product(w, m, input, output);
        const double seconds = seconds_per_call(output, warmup, iterations, [&] { product.run(); });
        const double flops = 2.0 * m * shape.rows * shape.columns;
#if ZK_BENCH_CUBLAS
        zk_ocu_buffer* reference = upload(zeros.data(), output_bytes);
        // Row-major C[M][N] = X[M][K] W[N][K]^T is column-major C^T = W^T' X^T.
        const float one = 1.0f, zero = 0.0f;
        auto address = [](zk_ocu_buffer* b) {
          return reinterpret_cast<float*>(static_cast<uintptr_t>(b->address));
        };
        const double cublas_seconds = seconds_per_call(output, warmup, iterations, [&] {
          // The weights are read as a column-major K x N with leading dimension K and transposed
          // to N x K. The input is a column-major K x M, and the column-major N x M result with
          // leading dimension N has the same bytes as row-major M x N.
          if (cublasSgemm(cublas, CUBLAS_OP_T, CUBLAS_OP_N, shape.rows, m, shape.columns, &one,
                          address(float_weights), shape.columns, address(input), shape.columns,
                          &zero, address(reference), shape.rows) != CUBLAS_STATUS_SUCCESS) {
            fail("cublasSgemm");
          }
        });
        // Both downloads follow the timed loops, so they compare the results of the last call of
        // each.
        std::vector<float> ours(zeros.size()), theirs(zeros.size());
        check(vorel273(device, output, ours.data(), 0, static_cast<int32_t>(output_bytes)),
              "download");
        check(vorel273(device, reference, theirs.data(), 0, static_cast<int32_t>(output_bytes)),
              "download");
        // The error is the largest absolute difference divided by the largest absolute reference
        // value, so it is relative to the whole output, not per element.
        double largest = 0.0, error = 0.0;
        for (size_t i = 0; i < ours.size(); ++i) {
          largest = std::max(largest, std::fabs(static_cast<double>(theirs[i])));
          error = std::max(error, std::fabs(static_cast<double>(ours[i]) - theirs[i]));
        }
        std::printf("%4d %6d %6d %4d %10.1f %9.0f %10.1f %9.0f %7.2fx %10.2e\n", m, shape.rows,
                    shape.columns, bits, seconds * 1e6, flops / seconds / 1e9, cublas_seconds * 1e6,
                    flops / cublas_seconds / 1e9, cublas_seconds / seconds, error / largest);
        vorel55(device, reference);
#else
        std::printf("%4d %6d %6d %4d %10.1f %9.2f\n", m, shape.rows, shape.columns, bits,
                    seconds * 1e6, flops / seconds / 1e9);
#endif
        vorel55(device, input);
        vorel55(device, output);
      }
#if ZK_BENCH_CUBLAS
      vorel55(device, float_weights);
#endif
    }
  }
#if ZK_BENCH_CUBLAS
  cublasDestroy(cublas);
#endif
  vorel334(device);
  return 0;
}
