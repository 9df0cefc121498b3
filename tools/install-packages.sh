#!/usr/bin/env bash
# Installs the named Debian packages that are not installed yet (one
# apt-get update first). As another user than root it names the missing ones
# and fails instead.
set -euo pipefail
missing=()
for pkg in "$@"; do
    # A removed package can still be known to dpkg; only "installed" counts.
    [[ $(dpkg -s "$pkg" 2>&1) == *"Status: install ok installed"* ]] || missing+=("$pkg")
done
((${#missing[@]})) || exit 0
if [[ $(id -u) -ne 0 ]]; then
    echo "missing packages: ${missing[*]}" >&2
    echo "install them with: sudo apt-get install ${missing[*]}" >&2
    exit 1
fi
echo "installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y "${missing[@]}"
