#!/usr/bin/env bash
# Builds both libraries and runs the test suite on the emulated back end in three
# configurations, each under its own schedule seed (the order of blocks, of threads between
# synchronisation points and of work on different streams):
#   build/       plain, seed 0 (index order);
#   build-asan/  AddressSanitizer and UBSan, seed 1, then the record fuzzer for a minute (seed
#                from ZK_OCU_FUZZ_SEED, default 1; tests/fuzz/README.md);
#   build-tsan/  the race check: ThreadSanitizer built by clang, every CUDA thread a fiber,
#                seed 2.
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

# name, seed, shards, cmake options... The boundary tests run as shards side by side: one
# process keeps both cores busy only in its large launches.
run_configuration() {
  local name=$1 seed=$2 shards=$3
  shift 3
  local start=$SECONDS
  cmake -S . -B "build$name" -DZK_OCU_BUILD_TESTS=ON -DZK_OCU_MODEL_DIR="$model" \
    -DZK_OCU_TEST_SHARDS="$shards" "$@"
  cmake --build "build$name" -j "$jobs"
  ZK_EMU_SCHEDULE_SEED=$seed ctest --test-dir "build$name" --output-on-failure --no-tests=error \
    -j "$jobs"
  echo "configuration build$name (seed $seed): $((SECONDS - start)) s"
}

run_configuration "" 0 3 -DCMAKE_BUILD_TYPE=Release -DZK_OCU_SANITIZE=OFF
run_configuration -asan 1 3 -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZK_OCU_SANITIZE=ON \
  -DZK_OCU_BUILD_CUDA=OFF -DZK_OCU_BUILD_TOOLS=OFF
build-asan/bin/zk_ocu_fuzz --seed "${ZK_OCU_FUZZ_SEED:-1}" --seconds 60
# clang's ThreadSanitizer keeps vector clocks of fixed size; g++'s grow with every fiber, which
# makes the race check several times slower there. Its shards are smaller, so that the few long
# tests (the grids past the launch limits) spread over both cores.
run_configuration -tsan 2 8 -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZK_OCU_SANITIZE=thread \
  -DZK_OCU_BUILD_CUDA=OFF -DZK_OCU_BUILD_TOOLS=OFF -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++
