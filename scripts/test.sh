#!/usr/bin/env bash
# Builds both libraries and runs the test suite on the emulated back end in three
# configurations, each under its own schedule seed (the order of blocks, of threads between
# synchronisation points and of work on different streams):
#   build/       plain, seed 0 (index order);
#   build-asan/  AddressSanitizer and UBSan, seed 1, then the record fuzzer for a minute (seed
#                from ZK_OCU_FUZZ_SEED, default 1; tests/fuzz/README.md);
#   build-tsan/  ThreadSanitizer, every CUDA thread a fiber (the race check), seed 2; only
#                with ZK_OCU_TEST_RACE_CHECK=1, as it takes far longer.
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

# name, seed, gtest filter, ctest exclusion, cmake options...
run_configuration() {
  local name=$1 seed=$2 filter=$3 exclude=$4
  shift 4
  local start=$SECONDS
  cmake -S . -B "build$name" -DZK_OCU_BUILD_TESTS=ON -DZK_OCU_MODEL_DIR="$model" "$@"
  cmake --build "build$name" -j "$jobs"
  ZK_EMU_SCHEDULE_SEED=$seed GTEST_FILTER=$filter \
    ctest --test-dir "build$name" --output-on-failure --no-tests=error ${exclude:+-E "$exclude"}
  echo "configuration build$name (seed $seed): $((SECONDS - start)) s"
}

run_configuration "" 0 "*" "" -DCMAKE_BUILD_TYPE=Release -DZK_OCU_SANITIZE=OFF
run_configuration -asan 1 "*" "" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZK_OCU_SANITIZE=ON \
  -DZK_OCU_BUILD_CUDA=OFF -DZK_OCU_BUILD_TOOLS=OFF
build-asan/bin/zk_ocu_fuzz --seed "${ZK_OCU_FUZZ_SEED:-1}" --seconds 60
# The race check is run on request (ZK_OCU_TEST_RACE_CHECK=1): every CUDA thread costs a fiber
# switch and vector-clock work there, and the suite takes far longer than the other two. The
# tables that launch millions of threads (wide broadcasts, the block-quantized products) and
# the end-to-end model runs are left to the other configurations.
if [ "${ZK_OCU_TEST_RACE_CHECK:-0}" = 1 ]; then
  run_configuration -tsan 2 "-BinaryTest.Broadcast:BlockQuantTest.*" "zk_ocu_embed" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZK_OCU_SANITIZE=thread \
    -DZK_OCU_BUILD_CUDA=OFF -DZK_OCU_BUILD_TOOLS=OFF
else
  echo "race check (build-tsan/) not run: ZK_OCU_TEST_RACE_CHECK=1 runs it"
fi
