#!/usr/bin/env bash
# Builds kestrelmod and its tests into build/. Run as root on a fresh Debian
# machine, it first installs the packages the build needs.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"

needed=(cmake g++ zlib1g-dev libgtest-dev)
missing=()
for pkg in "${needed[@]}"; do
    # A removed package can still be known to dpkg; only "installed" counts.
    [[ $(dpkg -s "$pkg" 2>/dev/null) == *"Status: install ok installed"* ]] || missing+=("$pkg")
done

if ((${#missing[@]})); then
    if [[ $(id -u) -ne 0 ]]; then
        echo "build.sh: missing packages: ${missing[*]}" >&2
        echo "build.sh: install them with: sudo apt-get install ${missing[*]}" >&2
        exit 1
    fi
    echo "build.sh: installing ${missing[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get update
    apt-get install -y "${missing[@]}"
fi

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"$(nproc)"
