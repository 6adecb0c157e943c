// Launch geometry idioms, the launch helper and the launch check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emu/zk_emu.h"
#include "runtime/operator.cuh"

namespace {

// Threads at or past count return, so a grid rounded up to whole blocks writes only out[0] to
// out[count - 1]: flat(257) launches 512 threads and 255 of them return.
__global__ void write_index_kernel(int32_t count, int32_t* out) {
  const int32_t i = static_cast<int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i >= count) return;
  out[i] = i;
}

namespace tags {
struct Negate {};
}  // namespace tags

// Op is unused in the body; it only shapes the instantiated name that the misuse report gives.
template <typename Op>
__global__ void trap_kernel() {
  __trap();
}

template <int Width>
__global__ void widths_kernel() {}

struct GeometryCase {
  zk::LaunchGeometry geometry;
  dim3 grid;
  dim3 block;
};

// All three components are compared, so a helper that sets y or z wrongly fails even when x
// matches.
void expect_dim(const dim3& actual, const dim3& expected) {
  EXPECT_EQ(actual.x, expected.x);
  EXPECT_EQ(actual.y, expected.y);
  EXPECT_EQ(actual.z, expected.z);
}

TEST(LaunchGeometry, Idioms) {
  // flat(257) needs ceil(257 / 256) = 2 blocks and tiles(17, 8, 8) needs ceil(17 / 8) = 3 by 1;
  // the clamping idioms cut 70000 tiles in y, 70000 in x and 65536 in z to 65535; a zero count
  // gives an empty grid.
  const GeometryCase cases[] = {
      {zk::Geometry::flat(0), dim3(0), dim3(256)},
      {zk::Geometry::flat(1), dim3(1), dim3(256)},
      {zk::Geometry::flat(256), dim3(1), dim3(256)},
      {zk::Geometry::flat(257), dim3(2), dim3(256)},
      {zk::Geometry::blocks(0, 64), dim3(0), dim3(64)},
      {zk::Geometry::blocks(65, 64), dim3(2), dim3(64)},
      {zk::Geometry::tiles(17, 8, 8), dim3(3, 1), dim3(8, 8)},
      {zk::Geometry::tiles(16, 33, 16), dim3(1, 3), dim3(16, 16)},
      {zk::Geometry::tiles(1, 16 * 70000, 16, true), dim3(1, 65535), dim3(16, 16)},
      {zk::Geometry::rows(7, 512), dim3(7), dim3(512)},
      {zk::Geometry::clamped(70000, 3, 65536), dim3(65535, 3, 65535), dim3(256)},
  };
  for (const GeometryCase& c : cases) {
    expect_dim(c.geometry.grid, c.grid);
    expect_dim(c.geometry.block, c.block);
    EXPECT_EQ(c.geometry.shared_bytes, 0u);
  }
  // coordinates keeps 70000 in y unclamped and carries its block and 640 shared bytes through.
  const zk::LaunchGeometry coordinates = zk::Geometry::coordinates(2, 70000, 5, dim3(32, 4), 640);
  expect_dim(coordinates.grid, dim3(2, 70000, 5));
  expect_dim(coordinates.block, dim3(32, 4));
  EXPECT_EQ(coordinates.shared_bytes, 640u);
}

// SetUp resets the emulator and the error log so counts start at zero in each test, then makes the
// 1000-int32 buffer that TearDown passes to vorel55.
class LaunchCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zk_emu_reset();
    zk_ocu_error_log_clear();
    output_ = vorel30(nullptr, 1000 * sizeof(int32_t), 0);
    ASSERT_NE(output_, nullptr);
  }
  void TearDown() override { vorel55(nullptr, output_); }

  zk_ocu_buffer* output_ = nullptr;
};

TEST_F(LaunchCheckTest, LaunchRunsEveryElementOnce) {
  // Element 0 must keep its -1 and element i + 1 must hold i, so the offset of 4 shifts the view
  // by one int32 and no thread writes past count.
  std::vector<int32_t> sentinel(1000, -1);
  ASSERT_EQ(vorel300(nullptr, output_, sentinel.data(), 0, 4000), ZK_STATUS_OK);
  ZK_LAUNCH(write_index_kernel, zk::Geometry::flat(999), nullptr, 999,
            zk::operand<int32_t>(output_, 4));
  EXPECT_EQ(zk::launch_status(), ZK_STATUS_OK);
  std::vector<int32_t> result(1000);
  ASSERT_EQ(vorel273(nullptr, output_, result.data(), 0, 4000), ZK_STATUS_OK);
  EXPECT_EQ(result[0], -1);
  for (int32_t i = 0; i < 999; ++i) ASSERT_EQ(result[i + 1], i);
  EXPECT_EQ(zk_ocu_error_log_count(), 0);
}

TEST_F(LaunchCheckTest, EmptyGridIsAKernelFailure) {
  // An empty grid is reported as a device failure with one log line.
  ZK_LAUNCH(write_index_kernel, zk::Geometry::flat(0), nullptr, 0, zk::operand<int32_t>(output_));
  EXPECT_EQ(zk::launch_status(), ZK_STATUS_DEVICE_FAILURE);
  ASSERT_EQ(zk_ocu_error_log_count(), 1);
  EXPECT_STREQ(zk_ocu_error_log_text(0), "7727e45 0000033C: Failed to execute gpu kernel.");
  // The check consumed the error.
  EXPECT_EQ(zk::launch_status(), ZK_STATUS_OK);
}

TEST_F(LaunchCheckTest, AnEarlierUnconsumedErrorIsReportedByTheNextLaunch) {
  void* memory = nullptr;
  // Nothing consumes the cudaMalloc error, so the check after a valid four-element launch reports
  // it as that launch's failure.
  zk_emu_inject_fault("cudaMalloc", 0, 1, 2);
  EXPECT_NE(cudaMalloc(&memory, 16), cudaSuccess);
  ZK_LAUNCH(write_index_kernel, zk::Geometry::flat(4), nullptr, 4, zk::operand<int32_t>(output_));
  EXPECT_EQ(zk::launch_status(), ZK_STATUS_DEVICE_FAILURE);
  EXPECT_EQ(zk_ocu_error_log_count(), 1);
}

// A buffer's release is not examined, but its failure is not left for the next call either.
TEST_F(LaunchCheckTest, AFailedBufferReleaseIsNotLeftForTheNextLaunch) {
  zk_ocu_buffer* scratch = vorel30(nullptr, 16, 0);
  zk_emu_inject_fault("cudaFreeAsync", 0, 1, 1);
  vorel55(nullptr, scratch);
  // The count shows the release reached the fault, so the OK below means the error was consumed,
  // not never raised.
  EXPECT_EQ(zk_emu_call_count("cudaFreeAsync"), 1);
  ZK_LAUNCH(write_index_kernel, zk::Geometry::flat(4), nullptr, 4, zk::operand<int32_t>(output_));
  EXPECT_EQ(zk::launch_status(), ZK_STATUS_OK);
  EXPECT_EQ(zk_ocu_error_log_count(), 0);
}

TEST(KernelNames, TemplateArgumentsSpelledOutWithoutNamespaces) {
  EXPECT_STREQ(ZK_KERNEL_NAME(write_index_kernel), "write_index_kernel");
  EXPECT_STREQ(ZK_KERNEL_NAME(widths_kernel<4>), "widths_kernel<4>");
  EXPECT_STREQ(ZK_KERNEL_NAME(trap_kernel<tags::Negate>), "trap_kernel<Negate>");
}

TEST_F(LaunchCheckTest, MisuseReportNamesTheInstantiatedKernel) {
  // The geometry is parenthesized because the comma in its braces would otherwise split the macro
  // arguments; the trap fails the launch and the emulator records one misuse.
  ZK_LAUNCH(trap_kernel<tags::Negate>, (zk::LaunchGeometry{dim3(1), dim3(1)}), nullptr);
  EXPECT_EQ(zk::launch_status(), ZK_STATUS_DEVICE_FAILURE);
  EXPECT_EQ(zk_emu_misuse_count(), 1);
  const std::string report = zk_emu_last_misuse_report();
  EXPECT_NE(report.find("kernel 'trap_kernel<Negate>'"), std::string::npos) << report;
  zk_emu_reset();
}

// The configured device's grid and shared memory limits apply, not the built-in ones.
TEST_F(LaunchCheckTest, ConfiguredLimitsAreApplied) {
  zk_emu_device_config config;
  zk_emu_get_device_config(&config);
  config.max_grid_size[0] = 100;
  config.max_grid_size[1] = 3;
  config.max_grid_size[2] = 2;
  config.shared_memory_per_block = 1024;
  zk_emu_set_device_config(&config);
  struct Case {
    dim3 grid;
    unsigned int shared_bytes;
    zk_status_t status;
  };
  // Each case sits on a limit, and is accepted, or one past a single limit, and is rejected: 101
  // in x, 4 in y, 3 in z, 1025 shared bytes.
  const Case cases[] = {
      {dim3(100, 3, 2), 1024, ZK_STATUS_OK},     {dim3(101), 0, ZK_STATUS_DEVICE_FAILURE},
      {dim3(1, 4), 0, ZK_STATUS_DEVICE_FAILURE}, {dim3(1, 1, 3), 0, ZK_STATUS_DEVICE_FAILURE},
      {dim3(1), 1025, ZK_STATUS_DEVICE_FAILURE},
  };
  for (const Case& c : cases) {
    ZK_LAUNCH(write_index_kernel, (zk::LaunchGeometry{c.grid, dim3(1), c.shared_bytes}), nullptr, 0,
              zk::operand<int32_t>(output_));
    EXPECT_EQ(zk::launch_status(), c.status) << c.grid.x << " " << c.shared_bytes;
  }
  zk_ocu_error_log_clear();
}

}  // namespace

// The shape checks every launcher makes: a count is judged by its whole product, so an empty
// extent anywhere makes it fit, and a negative one never does.
TEST(ShapeChecks, CountsAreJudgedByTheirProduct) {
  // 65536 * 32767 = 2147418112 fits in int32 while 65536 * 32768 = 2^31 does not; a zero extent
  // makes the product fit and -1 fails even beside a zero.
  static_assert(zk::count_fits_int32(65536, 32767, 1));
  static_assert(!zk::count_fits_int32(65536, 32768, 1));
  static_assert(zk::count_fits_int32(65536, 32768, 0));
  static_assert(zk::count_fits_int32(0, 65536, 32768));
  static_assert(!zk::count_fits_int32(-1, 0));
  static_assert(zk::extents_non_negative(0, 2, INT32_MAX) && !zk::extents_non_negative(3, -1));
  EXPECT_TRUE(zk::count_fits_int32(INT32_MAX));
}
