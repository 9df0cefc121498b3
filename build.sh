#!/usr/bin/env bash
# Builds kestrelmod and its tests into build/. Run as root on a fresh Debian
# machine, it first installs the packages the build needs.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"

tools/install-packages.sh cmake g++ zlib1g-dev libpng-dev libgtest-dev

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"$(nproc)"
