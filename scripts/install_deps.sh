#!/usr/bin/env bash
# Installs the Debian packages the build needs, if any is missing.
set -euo pipefail
# clang and its runtimes build the race-check configuration: its ThreadSanitizer keeps vector
# clocks of fixed size, where g++'s grow with every CUDA thread's fiber.
packages=(cmake g++ make libgtest-dev libboost-context-dev ccache binutils nlohmann-json3-dev
  libutf8proc-dev pkg-config unzip clang libclang-rt-14-dev)
missing=()
for package in "${packages[@]}"; do
  dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
fi
