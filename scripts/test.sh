#!/usr/bin/env bash
# Builds both libraries and runs the test suite on the emulated back end in three
# configurations, each under its own schedule seed (the order of blocks, of threads between
# synchronisation points and of work on different streams):
#   build/       plain, seed 0 (index order);
#   build-asan/  AddressSanitizer and UBSan, seed 1;
#   build-tsan/  ThreadSanitizer, every CUDA thread a fiber (the race check), seed 2.
# The CUDA library is built when nvcc is present, and its export table is checked too.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install_deps.sh
jobs=$(nproc)

# name, seed, gtest filter, cmake options...
run_configuration() {
  local name=$1 seed=$2 filter=$3
  shift 3
  local start=$SECONDS
  cmake -S . -B "build$name" -DZK_OCU_BUILD_TESTS=ON "$@"
  cmake --build "build$name" -j "$jobs"
  ZK_EMU_SCHEDULE_SEED=$seed GTEST_FILTER=$filter \
    ctest --test-dir "build$name" --output-on-failure --no-tests=error
  echo "configuration build$name (seed $seed): $((SECONDS - start)) s"
}

run_configuration "" 0 "*" -DCMAKE_BUILD_TYPE=Release -DZK_OCU_SANITIZE=OFF
run_configuration -asan 1 "*" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZK_OCU_SANITIZE=ON \
  -DZK_OCU_BUILD_CUDA=OFF -DZK_OCU_BUILD_TOOLS=OFF
# Every CUDA thread costs a fiber switch and vector-clock work here: the tables that launch
# millions of threads (wide broadcasts, the block-quantized products) take minutes each and
# are left to the other configurations.
run_configuration -tsan 2 "-BinaryTest.Broadcast:BlockQuantTest.*" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZK_OCU_SANITIZE=thread \
  -DZK_OCU_BUILD_CUDA=OFF -DZK_OCU_BUILD_TOOLS=OFF
