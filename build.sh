#!/usr/bin/env bash
# Builds kestrelmod into build/. Run as root on a fresh Debian machine, it
# first installs the packages the build needs.
#
#   ./build.sh              everything: the tool, the tests, the tools around them
#   ./build.sh kestrelmod   only the named targets (each argument is one --target)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"

packages=(cmake g++ zlib1g-dev libpng-dev nlohmann-json3-dev)
tests=ON
if [[ $# -eq 1 && $1 == kestrelmod ]]; then
    # The tool alone needs no test framework; use it when it is there already.
    [[ $(dpkg -s libgtest-dev 2>&1) == *"Status: install ok installed"* ]] || tests=OFF
else
    packages+=(libgtest-dev)
fi
tools/install-packages.sh "${packages[@]}"

targets=()
for t in "$@"; do targets+=(--target "$t"); done

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DKESTRELMOD_TESTS="$tests"
cmake --build build -j"$(nproc)" "${targets[@]}"
