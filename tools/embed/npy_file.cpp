#include "npy_file.h"

#include <fstream>

#include "error.h"

namespace zk_embed {

// Magic, version 1.0, a 16-bit little-endian header length, then a Python dict literal padded
// with spaces and ended by a newline so that the data starts at a multiple of 64 bytes.
void write_npy(const std::string& path, const std::vector<float>& values, size_t rows,
               size_t columns) {
  std::string header = "{'descr': '<f4', 'fortran_order': False, 'shape': (" +
                       std::to_string(rows) + ", " + std::to_string(columns) + "), }";
  const size_t unpadded = 10 + header.size() + 1;
  header.append((64 - unpadded % 64) % 64, ' ');
  header += '\n';
  std::ofstream file(path, std::ios::binary);
  const char magic[8] = {'\x93', 'N', 'U', 'M', 'P', 'Y', 1, 0};
  const char length[2] = {static_cast<char>(header.size() & 0xFF),
                          static_cast<char>(header.size() >> 8)};
  file.write(magic, sizeof magic);
  file.write(length, sizeof length);
  file << header;
  file.write(reinterpret_cast<const char*>(values.data()),
             static_cast<std::streamsize>(values.size() * sizeof(float)));
  file.close();
  if (!file) throw Error("cannot write the output file " + path);
}

}  // namespace zk_embed
