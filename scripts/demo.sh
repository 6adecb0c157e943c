#!/usr/bin/env bash
# The library's main job: fetches the sentence-embedding model into the build tree if it is not
# cached, builds, and runs zk_ocu_embed on its built-in sentences. It loads the library as the
# engine does, on the GPU when there is one and on the emulated device otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install_deps.sh
model=$(scripts/fetch_model.sh build/model-cache)
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DZK_OCU_BUILD_TOOLS=ON >/dev/null
cmake --build build -j "$(nproc)" --target zk_ocu_embed zk_ocu_info >/dev/null
build/bin/zk_ocu_embed --model "$model" "$@"
