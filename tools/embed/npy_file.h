// NumPy's .npy format, version 1.0, for a float32 matrix.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace zk_embed {

// Writes `values`, row-major [rows][columns], to `path`; an Error names a file it cannot write.
void write_npy(const std::string& path, const std::vector<float>& values, size_t rows,
               size_t columns);

}  // namespace zk_embed
