#!/usr/bin/env bash
# Screenshot of a textures overview page in headless Chromium, as the tests
# and the README use it:
#
#   tools/overview_screenshot.sh <folder with index.html> <out.png> [WIDTH,HEIGHT]
#
# The README's picture is made from the example model:
#   ./build/kestrelmod textures examples/head.Z /tmp/head-textures
#   tools/overview_screenshot.sh /tmp/head-textures docs/overview.png 1200,800
set -euo pipefail
page_dir=$1
out=$2
size=${3:-800,600}
browser=${CHROMIUM:-/usr/bin/chromium}

page=$(cd "$page_dir" && pwd)/index.html
[[ -r $page ]] || { echo "no index.html in $page_dir" >&2; exit 1; }
out_abs=$(cd "$(dirname "$out")" && pwd)/$(basename "$out")

# A fresh profile each time, so nothing of an earlier run is reused; the
# browser's caches go there too rather than into the home folder.
profile=$(mktemp -d "${TMPDIR:-/tmp}/kestrelmod-browser-XXXXXX")
trap 'rm -rf "$profile"' EXIT
rm -f "$out_abs"
# Its temporary files and its messages stay in the profile too, removed with it.
TMPDIR=$profile HOME=$profile XDG_CACHE_HOME=$profile/cache XDG_CONFIG_HOME=$profile/config \
timeout 120 "$browser" --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync \
    --user-data-dir="$profile" --screenshot="$out_abs" --window-size="$size" \
    --force-color-profile=srgb --hide-scrollbars "file://$page" >"$profile/browser.log" 2>&1 </dev/null || true
[[ -s $out_abs ]] || { echo "the browser wrote no screenshot" >&2; tail -n 20 "$profile/browser.log" >&2; exit 1; }
