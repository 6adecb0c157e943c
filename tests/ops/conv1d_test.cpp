// Int8 one-dimensional convolutions over int16 frames: across channels (tiled four-lane
// quads or the plain four-lane kernel), depthwise, and depthwise transposed. Results are
// exact 32-bit sums modulo 2^32, compared with 64-bit references reduced the same way.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "test_support.h"

namespace {

using zk_test::error_log;

// Byte offsets at which operands and output sit inside their buffers. The input offset of 8 keeps
// int16 input aligned for the tiled kernel's 8-byte reads, and the weight offset of 4 keeps int8
// filters aligned for its 4-byte reads. The failure checks look at the output from kOutputOffset
// onward.
constexpr int32_t kOutputOffset = 12;
constexpr int32_t kWeightOffset = 4;
constexpr int32_t kInputOffset = 8;

// Full-range values, or the most negative one everywhere, where products are largest.
std::vector<int16_t> signal(size_t count, uint32_t seed, bool extreme = false) {
  // A fixed seed makes each case's operands reproducible. Callers advance the seed before each
  // call, so input and filters of one case use different streams.
  std::mt19937 generator(seed);
  std::uniform_int_distribution<int32_t> value(-32768, 32767);
  std::vector<int16_t> values(count);
  // In the extreme form every product is (-32768) * (-128) = 2^22. A sum of 512 or more such
  // products passes 2^31 - 1 and wraps negative.
  for (int16_t& v : values) v = extreme ? int16_t{-32768} : static_cast<int16_t>(value(generator));
  return values;
}

// Mirrors signal for int8 filters. Together with an extreme signal, the extreme form makes every
// product the largest positive value.
std::vector<int8_t> filters(size_t count, uint32_t seed, bool extreme = false) {
  std::mt19937 generator(seed);
  std::uniform_int_distribution<int32_t> value(-128, 127);
  std::vector<int8_t> values(count);
  for (int8_t& v : values) v = extreme ? int8_t{-128} : static_cast<int8_t>(value(generator));
  return values;
}

// Keeps the low 32 bits of the exact sum through uint32, then reinterprets them as int32. Example:
// 600 products of 2^22 give 2516582400, which becomes -1778384896.
int32_t wrap(int64_t sum) { return static_cast<int32_t>(static_cast<uint32_t>(sum)); }

class Conv1dTest : public zk_test::DeviceTest {
 protected:
  // Checks the status and the log of a call expected to fail or to be rejected, and that
  // the output was not written.
  template <typename Call>
  void expect_failure(Call&& call, zk_status_t status, zk_ocu_buffer* out, size_t bytes,
                      const char* what) {
    // Empty outputs are reported as kernel failures and judged by expect_kernel_failure. Every
    // other status must be returned directly and must leave the error log empty.
    if (status == ZK_STATUS_DEVICE_FAILURE) {
      zk_test::expect_kernel_failure(call, what);
    } else {
      // The log is cleared first, so the emptiness check reflects only this call.
      zk_ocu_error_log_clear();
      EXPECT_EQ(call(), status) << what;
      EXPECT_TRUE(error_log().empty()) << what;
    }
    // Both paths require that the output bytes at kOutputOffset were left as they were.
    expect_untouched(out, kOutputOffset, bytes);
  }

  // A record over fresh operands at the fixed offsets: the output, the filters and the input,
  // the extents in record order, then the three offsets.
  template <typename Args, typename... Extents>
  Args record(zk_ocu_buffer* out, const std::vector<int8_t>& weight,
              const std::vector<int16_t>& input, Extents... extents) {
    // Aggregate initialisation, so the order here must match the field order of each args struct:
    // output, filters, input, extents, then the three offsets.
    return Args{out,
                operand(weight, kWeightOffset),
                operand(input, kInputOffset),
                extents...,
                kOutputOffset,
                kWeightOffset,
                kInputOffset};
  }
};

// Fields appear in the order the conv1d record takes its extents.
struct Conv1dShape {
  int32_t frames;
  int32_t out_channels;
  int32_t in_channels;
  int32_t kernel_size;
};

// output[t][o] = sum over taps and input channels of input[t + tap][c] * weight[o][tap][c].
std::vector<int32_t> conv1d_reference(const Conv1dShape& s, const std::vector<int16_t>& input,
                                      const std::vector<int8_t>& weight) {
  // Output is frame-major [frames][out_channels], input is [frames + K - 1][in_channels] and
  // weight is [out][tap][in]. This is a valid convolution without padding.
  std::vector<int32_t> out(static_cast<size_t>(s.frames) * s.out_channels);
  for (int32_t t = 0; t < s.frames; ++t) {
    for (int32_t o = 0; o < s.out_channels; ++o) {
      // Each product is at most 2^22 in magnitude, so a 64-bit sum is exact for any shape tested
      // here.
      int64_t sum = 0;
      for (int32_t tap = 0; tap < s.kernel_size; ++tap) {
        for (int32_t c = 0; c < s.in_channels; ++c) {
          // Example: t = 2, tap = 1, C_in = 8 reads input row 3, element 3 * 8 + c.
          sum += int64_t{input[static_cast<size_t>(t + tap) * s.in_channels + c]} *
                 weight[(static_cast<size_t>(o) * s.kernel_size + tap) * s.in_channels + c];
        }
      }
      // Reducing once at the end gives the same value as 32-bit wrapping after each addition,
      // because addition modulo 2^32 does not depend on order.
      out[static_cast<size_t>(t) * s.out_channels + o] = wrap(sum);
    }
  }
  return out;
}

// C_in % 4 == 0 with aligned operands takes the tiled kernel, anything else the plain one;
// misaligned operands must take the plain kernel (the tiled one would fault reading them in
// 8- and 4-byte groups on a GPU, and the sanitizers report it here).
TEST_F(Conv1dTest, AcrossChannels) {
  // Offsets default to the aligned ones. Only the misalignment cases override them.
  struct Case {
    const char* name;
    Conv1dShape shape;
    int32_t input_offset = kInputOffset;
    int32_t weight_offset = kWeightOffset;
    bool extreme = false;
  };
  // C_in of 8, 4 and 12 are multiples of 4, while 6, 1 and 5 force the plain kernel. The
  // misaligned cases reuse the first tiled shape, so only the offset changes the path. Each wrap
  // case sums C_in * K = 600 products. A zero C_in or K still has outputs, which the reference
  // fills with 0.
  const Case cases[] = {
      {"tiled, two frame tiles, a partial channel tile", {17, 20, 8, 3}},
      {"four lanes, C_in 6", {17, 20, 6, 3}},
      {"tiled, one tile", {16, 16, 4, 1}},
      {"tiled, long filter", {5, 3, 12, 9}},
      {"four lanes, C_in 1", {9, 5, 1, 7}},
      {"four lanes, C_in 5", {3, 33, 5, 2}},
      {"misaligned input", {17, 20, 8, 3}, 2},
      {"misaligned weight", {17, 20, 8, 3}, kInputOffset, 1},
      {"tiled, sums wrap", {3, 2, 8, 75}, kInputOffset, kWeightOffset, true},
      {"four lanes, sums wrap", {3, 2, 6, 100}, kInputOffset, kWeightOffset, true},
      {"no input channels", {4, 3, 0, 3}},
      {"no taps", {4, 3, 8, 0}},
  };
  // Pre-increment means the first case uses seeds 36 and 37, and each later case uses the next
  // two.
  uint32_t seed = 35;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Conv1dShape& s = c.shape;
    // A valid convolution needs K - 1 extra frames. K = 0 is guarded so it gives just the output
    // frames. Example: {17, 20, 8, 3} needs 19 frames of 8 channels, 152 values.
    const int32_t input_frames = s.frames + (s.kernel_size > 0 ? s.kernel_size - 1 : 0);
    const std::vector<int16_t> input =
        signal(static_cast<size_t>(input_frames) * s.in_channels, ++seed, c.extreme);
    const std::vector<int8_t> weight = filters(
        static_cast<size_t>(s.out_channels) * s.kernel_size * s.in_channels, ++seed, c.extreme);
    const std::vector<int32_t> expected = conv1d_reference(s, input, weight);
    // The output holds exactly the expected int32 elements, placed at kOutputOffset.
    zk_ocu_buffer* out = output(expected.size() * sizeof(int32_t), kOutputOffset);
    // Built inline rather than through record because the operand offsets vary per case, and each
    // offset must match the one the operand was placed at.
    zk_ocu_op_conv1d_args_t args{out,
                                 operand(weight, c.weight_offset),
                                 operand(input, c.input_offset),
                                 s.frames,
                                 s.out_channels,
                                 s.in_channels,
                                 s.kernel_size,
                                 kOutputOffset,
                                 c.weight_offset,
                                 c.input_offset};
    // ASSERT ends the test on a bad status, since comparing an unwritten output would only add
    // noise.
    ASSERT_EQ(vorel35(device_, nullptr, &args), ZK_STATUS_OK);
    EXPECT_EQ(result<int32_t>(out, kOutputOffset, expected.size()), expected);
    // Every extreme product is positive, so a negative sum proves the case really wrapped.
    if (c.extreme) EXPECT_LT(expected[0], 0) << "the sums wrap";
    EXPECT_TRUE(error_log().empty());
  }
}

TEST_F(Conv1dTest, AcrossChannelsFailures) {
  struct Case {
    const char* name;
    Conv1dShape shape;
    zk_status_t status;
  };
  // Zero frames or zero output channels leave an empty output, reported as a device failure. Each
  // "2^31" shape hits exactly 2^31: filter 2^11 * 2^10 * 2^10, and per-channel filter length K *
  // C_in = 2^15 * 2^16 even with no output channels. Input is ((2^20 - 7) + 8 - 1) * 2^11 frames,
  // and output is 2^16 * 2^15. "largest input" keeps K * C_in at INT32_MAX, just below the limit,
  // and zero frames make the output empty.
  const Case cases[] = {
      {"tiled, no frames", {0, 4, 8, 2}, ZK_STATUS_DEVICE_FAILURE},
      {"tiled, no channels", {4, 0, 8, 2}, ZK_STATUS_DEVICE_FAILURE},
      {"four lanes, no frames", {0, 4, 6, 2}, ZK_STATUS_DEVICE_FAILURE},
      {"four lanes, no channels", {4, 0, 6, 2}, ZK_STATUS_DEVICE_FAILURE},
      {"negative frames", {-1, 4, 8, 2}, ZK_STATUS_BAD_ARGUMENT},
      {"negative channels", {4, -4, 6, 2}, ZK_STATUS_BAD_ARGUMENT},
      {"negative input channels", {4, 4, -8, 2}, ZK_STATUS_BAD_ARGUMENT},
      {"negative taps", {4, 4, 8, -2}, ZK_STATUS_BAD_ARGUMENT},
      {"2^31 filter elements", {1, 1 << 11, 1 << 10, 1 << 10}, ZK_STATUS_BAD_ARGUMENT},
      {"2^31 filter elements, no channels", {1, 0, 1 << 16, 1 << 15}, ZK_STATUS_BAD_ARGUMENT},
      {"2^31 input elements", {(1 << 20) - 7, 1, 1 << 11, 8}, ZK_STATUS_BAD_ARGUMENT},
      {"2^31 output elements", {1 << 16, 1 << 15, 0, 1}, ZK_STATUS_BAD_ARGUMENT},
      {"largest input", {0, 1, INT32_MAX, 1}, ZK_STATUS_DEVICE_FAILURE},
  };
  // Small constant operands are enough here; the shape after the loop needs at most 32 filter
  // values and 24 inputs.
  const std::vector<int16_t> input(64, 1);
  const std::vector<int8_t> weight(64, 1);
  zk_ocu_buffer* out = output(64, kOutputOffset);
  for (const Case& c : cases) {
    const Conv1dShape& s = c.shape;
    auto args = record<zk_ocu_op_conv1d_args_t>(out, weight, input, s.frames, s.out_channels,
                                                s.in_channels, s.kernel_size);
    expect_failure([&] { return vorel35(device_, nullptr, &args); }, c.status, out, 64, c.name);
  }
  // C_in 8 and 6 put one valid shape through each kernel, the tiled and the plain, for the
  // failed-launch check.
  for (int32_t in_channels : {8, 6}) {
    auto args = record<zk_ocu_op_conv1d_args_t>(out, weight, input, 2, 2, in_channels, 2);
    zk_test::expect_failed_launch_consumed([&] { return vorel35(device_, nullptr, &args); });
  }
}

// output[t][c] = sum over taps of input[t + tap][c] * weight[tap][c].
std::vector<int32_t> depthwise_reference(int32_t frames, int32_t channels, int32_t taps,
                                         const std::vector<int16_t>& input,
                                         const std::vector<int8_t>& weight) {
  // Layouts are input [frames + taps - 1][channels] and weight [tap][channels]. Each channel is
  // filtered on its own.
  std::vector<int32_t> out(static_cast<size_t>(frames) * channels);
  for (int32_t t = 0; t < frames; ++t) {
    for (int32_t c = 0; c < channels; ++c) {
      int64_t sum = 0;
      for (int32_t tap = 0; tap < taps; ++tap) {
        sum += int64_t{input[static_cast<size_t>(t + tap) * channels + c]} *
               weight[static_cast<size_t>(tap) * channels + c];
      }
      out[static_cast<size_t>(t) * channels + c] = wrap(sum);
    }
  }
  return out;
}

// The unrolled lengths 1, 3, 5, 7 and 9 and any other length through the general kernel;
// channels beyond the 32 lanes; an odd frame count leaves a thread row idle.
TEST_F(Conv1dTest, Depthwise) {
  struct Case {
    int32_t frames;
    int32_t channels;
    int32_t taps;
    bool extreme = false;
  };
  // Taps 1, 3, 5, 7 and 9 take the unrolled kernels, and 4, 2 and 13 the general one. Channels 33,
  // 70 and 40 exceed the 32 lanes, and frame counts 7, 5 and 3 are odd. Zero taps give zero sums.
  // 600 taps of 2^22 wrap.
  const Case cases[] = {
      {7, 5, 1},         {7, 33, 3}, {6, 70, 5}, {5, 32, 7}, {3, 1, 9},
      {7, 5, 4},         {4, 40, 2}, {2, 3, 13}, {5, 6, 0},  // no taps: zeros
      {2, 1, 600, true},                                     // sums wrap
  };
  uint32_t seed = 170;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.frames << " frames, " << c.channels << " channels, " << c.taps << " taps");
    // Same extra-frame rule as the channel convolution, with taps in place of the kernel size.
    const int32_t input_frames = c.frames + (c.taps > 0 ? c.taps - 1 : 0);
    const std::vector<int16_t> input =
        signal(static_cast<size_t>(input_frames) * c.channels, ++seed, c.extreme);
    const std::vector<int8_t> weight =
        filters(static_cast<size_t>(c.taps) * c.channels, ++seed, c.extreme);
    const std::vector<int32_t> expected =
        depthwise_reference(c.frames, c.channels, c.taps, input, weight);
    zk_ocu_buffer* out = output(expected.size() * sizeof(int32_t), kOutputOffset);
    // The depthwise record takes the extents as frames, channels, then taps.
    auto args =
        record<zk_ocu_op_conv1d_depthwise_args_t>(out, weight, input, c.frames, c.channels, c.taps);
    ASSERT_EQ(vorel170(device_, nullptr, &args), ZK_STATUS_OK);
    EXPECT_EQ(result<int32_t>(out, kOutputOffset, expected.size()), expected);
    if (c.extreme) EXPECT_LT(expected[0], 0) << "the sums wrap";
    EXPECT_TRUE(error_log().empty());
  }
}

TEST_F(Conv1dTest, DepthwiseFailures) {
  struct Case {
    const char* name;
    int32_t frames;
    int32_t channels;
    int32_t taps;
    zk_status_t status;
  };
  // Taps 3 and 4 reach the empty-output failure through the unrolled and the general kernel. The
  // limits are exact: taps * channels = 2^15 * 2^16, and input ((2^20 - 2) + 3 - 1) * 2^11 = 2^31.
  const Case cases[] = {
      {"no frames, unrolled", 0, 4, 3, ZK_STATUS_DEVICE_FAILURE},
      {"no frames, general", 0, 4, 4, ZK_STATUS_DEVICE_FAILURE},
      {"negative frames", -1, 4, 3, ZK_STATUS_BAD_ARGUMENT},
      {"negative channels", 2, -4, 3, ZK_STATUS_BAD_ARGUMENT},
      {"negative taps", 2, 4, -3, ZK_STATUS_BAD_ARGUMENT},
      {"2^31 filter elements", 0, 1 << 16, 1 << 15, ZK_STATUS_BAD_ARGUMENT},
      {"2^31 input elements", (1 << 20) - 2, 1 << 11, 3, ZK_STATUS_BAD_ARGUMENT},
  };
  const std::vector<int16_t> input(64, 1);
  const std::vector<int8_t> weight(64, 1);
  zk_ocu_buffer* out = output(64, kOutputOffset);
  for (const Case& c : cases) {
    auto args =
        record<zk_ocu_op_conv1d_depthwise_args_t>(out, weight, input, c.frames, c.channels, c.taps);
    expect_failure([&] { return vorel170(device_, nullptr, &args); }, c.status, out, 64, c.name);
  }
  // One valid shape for each of the unrolled and general kernels.
  for (int32_t taps : {3, 4}) {
    auto args = record<zk_ocu_op_conv1d_depthwise_args_t>(out, weight, input, 2, 2, taps);
    zk_test::expect_failed_launch_consumed([&] { return vorel170(device_, nullptr, &args); });
  }
}

// The scatter form: input frame i adds input[i][c] * weight[tap][c] into output frame
// i * S + tap, over (T_in - 1) * S + K frames.
std::vector<int32_t> transposed_reference(int32_t input_frames, int32_t channels, int32_t taps,
                                          int32_t stride, const std::vector<int16_t>& input,
                                          const std::vector<int8_t>& weight) {
  // Example: {4, 5, 6, 2} gives 3 * 2 + 6 = 12 frames. The caller only calls this with at least
  // one input frame.
  const int32_t frames = (input_frames - 1) * stride + taps;
  std::vector<int64_t> sums(static_cast<size_t>(frames) * channels, 0);
  for (int32_t i = 0; i < input_frames; ++i) {
    for (int32_t tap = 0; tap < taps; ++tap) {
      for (int32_t c = 0; c < channels; ++c) {
        // Example: with stride 2, input frame 3 and tap 1 add into output frame 7.
        sums[static_cast<size_t>(i * stride + tap) * channels + c] +=
            int64_t{input[static_cast<size_t>(i) * channels + c]} *
            weight[static_cast<size_t>(tap) * channels + c];
      }
    }
  }
  std::vector<int32_t> out(sums.size());
  for (size_t i = 0; i < sums.size(); ++i) out[i] = wrap(sums[i]);
  return out;
}

TEST_F(Conv1dTest, TransposedDepthwise) {
  struct Case {
    int32_t input_frames;
    int32_t channels;
    int32_t taps;
    int32_t stride;
    int32_t frames;  // output frames the operator writes
    bool extreme = false;
  };
  // Every frame count in this table equals (T_in + K / S - 1) * S. When S divides K this matches
  // the reference's (T_in - 1) * S + K. It also covers T_in = 0, where the reference is not used.
  const Case cases[] = {
      {4, 5, 6, 2, 12},               // three taps per phase
      {5, 20, 9, 3, 21},              // channels beyond the 16 lanes
      {3, 7, 4, 4, 12},               // one tap per phase: no overlap
      {6, 3, 3, 1, 8},                // stride 1: a plain full convolution
      {1, 4, 4, 2, 4},                // one input frame
      {0, 3, 6, 2, 4},                // no input: (0 + 3 - 1) * 2 frames of zeros
      {3, 2, 0, 1, 2},                // no taps: two frames of zeros
      {600, 1, 1200, 2, 2398, true},  // frame 1198 sums 600 products: they wrap
  };
  uint32_t seed = 62;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.input_frames << " frames, " << c.channels << " channels, "
                                    << c.taps << " taps, stride " << c.stride);
    const std::vector<int16_t> input =
        signal(static_cast<size_t>(c.input_frames) * c.channels, ++seed, c.extreme);
    const std::vector<int8_t> weight =
        filters(static_cast<size_t>(c.taps) * c.channels, ++seed, c.extreme);
    // Zero input frames keep these zeros, which the operator must also write.
    std::vector<int32_t> expected(static_cast<size_t>(c.frames) * c.channels, 0);
    if (c.input_frames > 0) {
      expected = transposed_reference(c.input_frames, c.channels, c.taps, c.stride, input, weight);
    }
    // Checks that each table frame count agrees with the reference's length.
    ASSERT_EQ(expected.size(), static_cast<size_t>(c.frames) * c.channels);
    zk_ocu_buffer* out = output(expected.size() * sizeof(int32_t), kOutputOffset);
    auto args = record<zk_ocu_op_conv1d_transposed_depthwise_args_t>(
        out, weight, input, c.input_frames, c.channels, c.taps, c.stride);
    ASSERT_EQ(vorel62(device_, nullptr, &args), ZK_STATUS_OK);
    EXPECT_EQ(result<int32_t>(out, kOutputOffset, expected.size()), expected);
    // Frame 1198 receives input frames 0 to 599, which is 600 products of 2^22.
    if (c.extreme) EXPECT_LT(expected[1198], 0) << "the sums wrap";
    EXPECT_TRUE(error_log().empty());
  }
}

// A filter length that the stride does not divide, and a stride below 1 (which the
// divisibility test would divide by), are rejected before launching, without a record.
TEST_F(Conv1dTest, TransposedDepthwiseFailures) {
  struct Case {
    const char* name;
    int32_t input_frames;
    int32_t channels;
    int32_t taps;
    int32_t stride;
    zk_status_t status;
  };
  // For the empty grids, T_in = 0 with one or zero steps of K / S leaves no output frames. The
  // limits are exact: 2^20 * 2 frames times 2^10 channels, 2^16 * 2^15 frames with no channels,
  // and a filter of 2^15 * 2^16.
  const Case cases[] = {
      {"K mod S of 1", 4, 5, 5, 2, ZK_STATUS_BAD_ARGUMENT},
      {"stride 0", 4, 5, 6, 0, ZK_STATUS_BAD_ARGUMENT},
      {"negative stride", 4, 5, 6, -2, ZK_STATUS_BAD_ARGUMENT},
      {"negative frames", -4, 5, 6, 2, ZK_STATUS_BAD_ARGUMENT},
      {"negative channels", 4, -5, 6, 2, ZK_STATUS_BAD_ARGUMENT},
      {"negative taps", 4, 5, -6, 2, ZK_STATUS_BAD_ARGUMENT},
      {"one step: an empty grid", 0, 5, 2, 2, ZK_STATUS_DEVICE_FAILURE},
      {"no steps: an empty grid", 0, 5, 0, 1, ZK_STATUS_DEVICE_FAILURE},
      {"2^31 output elements", 1 << 20, 1 << 10, 2, 2, ZK_STATUS_BAD_ARGUMENT},
      {"2^31 output frames", 1 << 16, 0, 1 << 15, 1 << 15, ZK_STATUS_BAD_ARGUMENT},
      {"2^31 filter elements", 0, 1 << 16, 1 << 15, 1, ZK_STATUS_BAD_ARGUMENT},
  };
  const std::vector<int16_t> input(64, 1);
  const std::vector<int8_t> weight(64, 1);
  zk_ocu_buffer* out = output(64, kOutputOffset);
  for (const Case& c : cases) {
    auto args = record<zk_ocu_op_conv1d_transposed_depthwise_args_t>(
        out, weight, input, c.input_frames, c.channels, c.taps, c.stride);
    expect_failure([&] { return vorel62(device_, nullptr, &args); }, c.status, out, 64, c.name);
  }
  // A valid shape, with K = 4 divisible by S = 2, for the failed-launch check.
  auto args = record<zk_ocu_op_conv1d_transposed_depthwise_args_t>(out, weight, input, 2, 2, 4, 2);
  zk_test::expect_failed_launch_consumed([&] { return vorel62(device_, nullptr, &args); });
}

}  // namespace
