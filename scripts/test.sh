#!/usr/bin/env bash
# Builds both libraries and runs the test suite twice on the emulated back end: plain
# (build/) and under AddressSanitizer and UBSan (build-asan/), then the record fuzzer for a
# minute under the sanitizers (seed from ZK_OCU_FUZZ_SEED, default 1; tests/fuzz/README.md).
# The CUDA library is built when nvcc is present, and its export table is checked too. The
# suite includes the embedding engine's end-to-end tests on the real model, fetched first.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install_deps.sh
jobs=$(nproc)
# The embedding engine's end-to-end tests run the real model; both builds read one copy.
if ! model=$(scripts/fetch_model.sh build/model-cache); then
  echo "test.sh: the sentence-embedding model could not be fetched, and the end-to-end tests" \
    "need it (see the messages above)" >&2
  exit 1
fi
model="$PWD/$model"

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DZK_OCU_BUILD_TESTS=ON -DZK_OCU_SANITIZE=OFF \
  -DZK_OCU_MODEL_DIR="$model"
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure --no-tests=error

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZK_OCU_SANITIZE=ON \
  -DZK_OCU_BUILD_CUDA=OFF -DZK_OCU_BUILD_TOOLS=OFF -DZK_OCU_BUILD_TESTS=ON -DZK_OCU_MODEL_DIR="$model"
cmake --build build-asan -j "$jobs"
ctest --test-dir build-asan --output-on-failure --no-tests=error
build-asan/bin/zk_ocu_fuzz --seed "${ZK_OCU_FUZZ_SEED:-1}" --seconds 60
