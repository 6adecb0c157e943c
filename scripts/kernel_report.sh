#!/usr/bin/env bash
# Static performance report of the CUDA library's kernels (registers, spills, shared memory,
# occupancy on sm_75 and sm_90, and the block-quantized product's instruction counts and the
# ceilings they imply). Builds the CUDA library in build-cuda/ if needed and fetches NVIDIA's
# cuobjdump and nvdisasm from PyPI into that build tree. No GPU is needed.
#   scripts/kernel_report.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-cuda}
tools_version=13.5.37

command -v nvcc >/dev/null || { echo "kernel_report: nvcc is needed to build the CUDA library" >&2; exit 1; }
scripts/install_deps.sh
apt_missing=()
for tool in unzip python3; do command -v "$tool" >/dev/null || apt_missing+=("$tool"); done
if [ ${#apt_missing[@]} -gt 0 ]; then
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${apt_missing[@]}" >/dev/null
fi

library=$build/bin/libzk_ocu_impl_cuda_tavro.so
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DZK_OCU_BUILD_EMU=OFF \
    -DZK_OCU_BUILD_TESTS=OFF -DZK_OCU_BUILD_TOOLS=OFF >/dev/null
fi
cmake --build "$build" -j "$(nproc)" --target zk_ocu_cuda >/dev/null

tools=$build/cuda-binutils
# cuobjdump prints machine code through nvdisasm, which it finds beside itself.
if [ ! -x "$tools/bin/cuobjdump" ] || [ ! -x "$tools/bin/nvdisasm" ]; then
  wheels=$build/cuda-binutils-wheels
  mkdir -p "$tools/bin"
  for tool in cuobjdump nvdisasm; do
    python3 -m pip download --quiet --no-deps -d "$wheels" "nvidia-cuda-$tool==$tools_version"
    unzip -qo "$wheels"/nvidia_cuda_"$tool"-*.whl -d "$wheels/unpacked"
    cp "$(find "$wheels/unpacked" -type f -name "$tool" | head -1)" "$tools/bin/$tool"
    chmod +x "$tools/bin/$tool"
  done
fi

PATH=$(dirname "$(command -v nvcc)"):$PATH python3 bench/kernel_report.py "$library" --tools "$tools/bin"
