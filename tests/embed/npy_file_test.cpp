// The .npy file of the embeddings, byte by byte.
#include "embed/npy_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "embed/error.h"

namespace {

TEST(NpyFile, HeaderAndData) {
  const std::string path = ::testing::TempDir() + "zk_embed_test.npy";
  const std::vector<float> values = {1.0f, -2.5f, 0.125f, 3.0f, 0.0f, -0.0f};
  zk_embed::write_npy(path, values, 2, 3);
  std::ifstream file(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::remove(path.c_str());
  const std::string dict = "{'descr': '<f4', 'fortran_order': False, 'shape': (2, 3), }";
  // 10 bytes of magic, version and header length (118), then the 59-byte dict padded with
  // spaces and a newline to 128 bytes in all.
  const std::string header = std::string("\x93NUMPY\x01\x00\x76\x00", 10) + dict +
                             std::string(128 - 10 - dict.size() - 1, ' ') + "\n";
  ASSERT_EQ(bytes.size(), 128 + values.size() * 4);
  EXPECT_EQ(bytes.substr(0, 128), header);
  EXPECT_EQ(std::memcmp(bytes.data() + 128, values.data(), values.size() * 4), 0);
}

TEST(NpyFile, UnwritablePath) {
  try {
    zk_embed::write_npy("/nonexistent/out.npy", {1.0f}, 1, 1);
    ADD_FAILURE() << "no error";
  } catch (const zk_embed::Error& error) {
    EXPECT_STREQ(error.what(), "cannot write the output file /nonexistent/out.npy");
  }
}

}  // namespace
