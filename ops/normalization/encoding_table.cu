// Position encoding table: row n holds, for every frequency pair i, the cosine and sine of
// n / (freq_factors[i] * theta^(2i / dim)), both times an amplitude.
#include <cstdint>

#include "runtime/operator.cuh"

namespace {

// Pair i of position n. The power of theta is the fast one (hardware base-2 logarithm and
// exponential); cosine and sine are the accurate ones, sharing their range reduction.
__device__ __forceinline__ void encoding_pair(float* row, int32_t i, int32_t position, float dim_f,
                                              float log2_theta, float freq_factor,
                                              float amplitude) {
  const float exponent = __fdiv_rn(__int2float_rn(2 * i), dim_f);
  const float power = exp2f(__fmul_rn(exponent, log2_theta));
  const float angle = __fdiv_rn(__int2float_rn(position), __fmul_rn(freq_factor, power));
  float sine;
  float cosine;
  sincosf(angle, &sine, &cosine);
  row[2 * i] = __fmul_rn(cosine, amplitude);
  row[2 * i + 1] = __fmul_rn(sine, amplitude);
}

// Blocks stride over positions; thread t computes pairs t, t + blockDim.x, ... below
// dim / 2. With an odd dim the last float of each row is left alone.
__global__ void encoding_table_kernel(float* output, int32_t dim, int32_t num_positions,
                                      float theta, const float* freq_factors, float amplitude) {
  const float log2_theta = __log2f(theta);
  const float dim_f = __int2float_rn(dim);
  const int32_t pairs = dim / 2;
  for (int32_t n = static_cast<int32_t>(blockIdx.x); n < num_positions;
       n += static_cast<int32_t>(gridDim.x)) {
    float* row = output + static_cast<int64_t>(n * dim);
    for (int32_t i = static_cast<int32_t>(threadIdx.x); i < pairs;
         i += static_cast<int32_t>(blockDim.x)) {
      encoding_pair(row, i, n, dim_f, log2_theta, freq_factors[i], amplitude);
    }
  }
}

}  // namespace

zk_status_t vorel226(zk_ocu_device*, zk_ocu_operator*, zk_ocu_op_precompute_encoding_args_t* args) {
  if (!zk::count_fits_int32(args->num_positions, args->dim)) return ZK_STATUS_BAD_ARGUMENT;
  return ZK_RUN_KERNEL(encoding_table_kernel, zk::Geometry::clamped(args->num_positions),
                       zk::operand<float>(args->output, args->output_offset), args->dim,
                       args->num_positions, args->theta,
                       zk::operand<const float>(args->freq_factors, args->freq_factors_offset),
                       args->amplitude);
}
