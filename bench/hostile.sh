#!/usr/bin/env bash
# The hostile probe: folders and file lists made to cost time and memory,
# each run through the tool under /usr/bin/time -v, its wall time and peak
# resident memory set against its bound. Prints a Markdown table; exits 1
# when a run passes its bound, ends in a way it must not (a crash, a success
# where a refusal is due) or a folder's own file changed.
#
#   bench/hostile.sh [BUILD_DIR]     (default: build; needs python3)
#
# Everything it makes lives in one scratch folder under $TMPDIR, removed at
# the end however the script ends.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
tool=$(realpath "${1:-build}")/kestrelmod
[[ -x $tool ]] || { echo "no tool at $tool: build first" >&2; exit 2; }
repo=$(pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/kestrelmod-hostile.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
MiB=$((1024 * 1024))
cores=$(nproc)
failed=0

# A fresh folder of the example model at $1.
folder() {
    rm -rf "$1"
    "$tool" unpack "$repo/examples/head.Z" "$1" >unpack.out
}

# probe NAME BOUND_BYTES INPUT_BYTES EXPECT -- COMMAND...: runs the command,
# its output in scratch; EXPECT is a text its standard output or error must
# hold ("" for none). Its processor time (user and system) may be at most
# 0.5 s and 25 ns per byte of INPUT_BYTES (the bytes it may read): time
# linear in the input, measured as processor time so that a loaded machine
# does not decide. Prints one table row.
probe() {
    local name=$1 bound=$2 input=$3 expect=$4
    local seconds
    seconds=$(echo "0.5 + $input * 0.000000025" | bc -l)
    shift 5
    local rc=0
    /usr/bin/time -v -o time.out "$@" >run.out 2>run.err || rc=$?
    local rss_kb wall cpu
    rss_kb=$(sed -n 's/.*Maximum resident set size (kbytes): //p' time.out)
    cpu=$(awk -F': ' '/User time|System time/ { s += $2 } END { printf "%.2f", s }' time.out)
    wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' time.out |
        awk -F: '{ s = 0; for (i = 1; i <= NF; ++i) s = s * 60 + $i; printf "%.2f", s }')
    local verdict="" said
    said=$({ head -c 200 run.out; head -c 200 run.err; } | tr '\n' ' ' | sed 's/|/\\|/g; s/  */ /g')
    if ((rc > 1)); then verdict+=" exit $rc"; fi
    if [[ -n $expect ]] && ! grep -qF -- "$expect" run.out run.err; then verdict+=" said otherwise"; fi
    if ((rss_kb * 1024 > bound)); then verdict+=" memory"; fi
    if awk -v w="$cpu" -v s="$seconds" 'BEGIN { exit !(w > s) }'; then verdict+=" time"; fi
    if [[ -n $verdict ]]; then
        verdict="FAIL:$verdict"
        failed=1
    else
        verdict=ok
    fi
    printf '| %s | %s s (%s s) | %.1f MiB | %.0f MiB, %.1f s | %s | %s |\n' "$name" "$cpu" "$wall" \
        "$(echo "$rss_kb / 1024" | bc -l)" "$(echo "$bound / $MiB" | bc -l)" "$seconds" "$verdict" "${said:0:120}"
}

# The bytes of all files of folder $1.
bytes() { du -sb --apparent-size "$1" | cut -f1; }

# The size of the largest file of folder $1.
largest() { find "$1" -type f -printf '%s\n' | sort -n | tail -1; }

# model.json of folder $1 with its nodes list replaced by the text in file $2.
with_nodes() {
    python3 - "$1/model.json" "$2" <<'EOF'
import sys
path, nodes = sys.argv[1], open(sys.argv[2]).read()
t = open(path).read()
start = t.index('"nodes": [')
end = t.index('\n  ],\n  "parts"') + 4
open(path, "w").write(t[:start] + '"nodes": ' + nodes + t[end:])
EOF
}

echo "| input | processor time (wall) | peak memory | bound: memory, processor time | verdict | what the tool said |"
echo "|---|---|---|---|---|---|"

# ---- model.json bombs
for n in 1000000 8000000; do
    folder F
    python3 -c "import sys; sys.stdout.write('[' + ','.join(['{}'] * $n) + ']')" >nodes.txt
    with_nodes F nodes.txt
    size=$(stat -c %s F/model.json)
    probe "model.json of $n empty objects ($((size / 1000)) KB)" $((64 * MiB + size)) $(bytes F) "more than 256 nodes" -- \
        "$tool" pack F out.Z
done
folder F
python3 -c "import sys; sys.stdout.write('{\"x\": [' + ','.join(['{}'] * 8000000) + ']}')" >F/model.json
probe "8,000,000 empty objects under an unknown key" $((64 * MiB + $(largest F))) $(bytes F) "x: unknown key" -- "$tool" pack F out.Z
for n in 40000 100000; do
    folder F
    python3 -c "import sys; sys.stdout.write('{' + ', '.join('\"k%d\": 0' % i for i in range($n)) + '}')" >F/model.json
    probe "$n distinct keys at the top" $((64 * MiB + $(largest F))) $(bytes F) "k0: unknown key" -- "$tool" pack F out.Z
    folder F
    python3 - "$n" <<'EOF'
import sys
n = int(sys.argv[1])
t = open("F/model.json").read()
keys = "{" + ", ".join('"k%d": 0' % i for i in range(n)) + "}"
open("F/model.json", "w").write(t.replace('"root": 0,', '"root": ' + keys + ",", 1))
EOF
    probe "$n distinct keys as the root's value" $((64 * MiB + $(largest F))) $(bytes F) "more than 256 keys in one object" -- \
        "$tool" pack F out.Z
done
folder F
printf '\0{"not": "json"' >>F/model.json
probe "a NUL byte after model.json's object" $((64 * MiB)) $(bytes F) "a NUL byte" -- "$tool" pack F out.Z
folder F
python3 -c "import sys; sys.stdout.write('[' * 2000000 + ']' * 2000000)" >F/model.json
probe "2,000,000 levels of nesting" $((64 * MiB + $(largest F))) $(bytes F) "nested deeper than" -- "$tool" pack F out.Z
folder F
python3 -c "import sys; sys.stdout.write('{' + '\"modeldef\": {' * 1000000 + '}' * 1000001)" >F/model.json
probe "1,000,000 objects nested under known keys" $((64 * MiB + $(largest F))) $(bytes F) "unknown key" -- "$tool" pack F out.Z

# ---- huge strings in model.json
for what in raw_rodata root; do
    folder F
    python3 - "$what" <<'EOF'
import sys
what = sys.argv[1]
t = open("F/model.json").read()
s = '"' + "00" * (100 * 1024 * 1024) + '"'
if what == "raw_rodata":
    i = t.index('"raw_rodata": "') + len('"raw_rodata": ')
    j = t.index('"', i + 1) + 1
    t = t[:i] + s + t[j:]
else:
    t = t.replace('"root": 0,', '"root": ' + s + ",", 1)
open("F/model.json", "w").write(t)
EOF
    probe "a 200 MiB string as $what" $((64 * MiB + $(largest F))) $(bytes F) "" -- "$tool" pack F out.Z
done

folder F
python3 - <<'EOF'
t = open("F/model.json").read()
keys = "{" + ", ".join('"%s": 0' % (("k%03d" % i) + "x" * (1024 * 1024 - 10)) for i in range(200)) + "}"
open("F/model.json", "w").write(t.replace('"root": 0,', '"root": ' + keys + ",", 1))
EOF
probe "200 keys of 1 MiB as the root's value" $((64 * MiB + $(largest F))) $(bytes F) "more key text than any model holds" -- \
    "$tool" pack F out.Z
folder F
python3 - <<'EOF'
t = open("F/model.json").read()
half = "a" * (2 * (8 * 1024 * 1024 + 1))
for k in range(4):
    t = t.replace('"png": "texture-0%d.png"' % k, '"texdata": "%s"' % half)
open("F/model.json", "w").write(t)
EOF
probe "four textures' hex of 8 MiB each" $((64 * MiB + $(largest F))) $(bytes F) "model image too large" -- "$tool" pack F out.Z

# ---- node files
folder F
python3 -c "
import sys
line = '0123456789abcdef0123456789abcdef\n'
sys.stdout.write(line * (200 * 1024 * 1024 // len(line)))" >F/nodes/004.vtx
probe "200 MiB of vertex lines in one node file" $((64 * MiB + $(largest F))) $(bytes F) "model image too large" -- \
    "$tool" pack F out.Z
folder F
python3 -c "
import sys
sys.stdout.write(('# ' + 'x' * 1000 + '\n') * (200 * 1024))" >F/nodes/004.vtx
probe "200 MiB of comment lines in one node file" $((64 * MiB + $(largest F))) $(bytes F) "" -- "$tool" pack F out.Z
folder F
python3 -c "import sys; sys.stdout.write('0' * (200 * 1024 * 1024))" >F/nodes/004-opa.dl
probe "one line of 200 MiB of hex digits in a list file" $((64 * MiB + $(largest F))) $(bytes F) "expected 16 hex digits" -- \
    "$tool" pack F out.Z
folder F
python3 -c "import sys; sys.stdout.write('0123456789abcdef ' * (12 * 1024 * 1024) + '\n')" >F/nodes/004-opa.dl
probe "a list line of 12 million words" $((64 * MiB + $(largest F))) $(bytes F) "not a hex digit" -- "$tool" pack F out.Z
folder F
python3 -c "
import sys; sys.stdout.write('e700000000000000\nfd100000 @tex:0+0x' + '9' * (200 * 1024 * 1024) + '\n')" >F/nodes/004-opa.dl
probe "a reference with a 200 MiB number" $((64 * MiB + $(largest F))) $(bytes F) "not a reference" -- "$tool" pack F out.Z
folder F
python3 -c "
for i in range(20000): open('F/nodes/x%05d.dl' % i, 'w').write('e700000000000000\n')"
probe "20,000 list files no node names" $((64 * MiB)) $(bytes F) '"status": "ok"' -- "$tool" pack F out.Z
folder F
python3 -c "
import sys
sys.stdout.write(('# ' + 'x' * 1000 + '\n') * (60 * 1024))" >F/nodes/big.txt
python3 - <<'EOF'
import json
t = open("F/model.json").read()
nodes = []
for i in range(256):
    nodes.append('{"id": %d, "type_num": 24, "parent": -1, "child": -1, "next": -1, "prev": -1, "rodata": '
                 '{"numvertices": 0, "numcolours": 0, "mcount": 0, "rwdataindex": 0, "opagdl": "nodes/big.txt", '
                 '"xlugdl": "nodes/big.txt", "vertices": "nodes/big.txt", "colours": "nodes/big.txt"}}' % i)
start = t.index('"nodes": [')
end = t.index('\n  ],\n  "parts"') + 4
t = t[:start] + '"nodes": [' + ", ".join(nodes) + "]" + t[end:]
t = t.replace('"root": 0,', '"root": 0,', 1)
open("F/model.json", "w").write(t)
EOF
probe "1,024 node files naming one 60 MiB file" $((64 * MiB + $(largest F))) $((256 * MiB)) "" -- "$tool" pack F out.Z
folder F
mkfifo F/nodes/fifo
sed -i 's#"nodes/004.vtx"#"nodes/fifo"#' F/model.json
probe "a FIFO named as a node file" $((64 * MiB)) $(bytes F) "is not a regular file" -- timeout 10 "$tool" pack F out.Z
folder F
if mknod F/nodes/zero c 1 5 2>mknod.err; then
    sed -i 's#"nodes/004.vtx"#"nodes/zero"#' F/model.json
    probe "a character device (the zero device) named as a node file" $((64 * MiB)) $(bytes F) "is not a regular file" -- \
        timeout 10 "$tool" pack F out.Z
fi

# ---- pictures
folder F
python3 - <<'EOF'
import struct, zlib
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
head = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 1 << 30, 1 << 30, 8, 6, 0, 0, 0))
open("F/texture-00.png", "wb").write(head + chunk(b"IDAT", zlib.compress(b"\0" * (1 << 20))) + chunk(b"IEND", b""))
EOF
probe "a picture claiming 2^30 x 2^30 pixels" $((64 * MiB)) $(bytes F) "image is 1073741824x1073741824" -- "$tool" pack F out.Z
folder F
python3 - <<'EOF'
import struct, zlib
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
t = open("F/texture-00.png", "rb").read()
# The picture of the right size with 200 MiB of text chunks before its end.
end = t.rindex(b"IEND") - 4
text = chunk(b"tEXt", b"note\0" + b"x" * (1 << 20))
open("F/texture-00.png", "wb").write(t[:end] + text * 200 + t[end:])
EOF
probe "a 16x16 picture carrying 200 MiB of text chunks" $((64 * MiB + $(largest F))) $(bytes F) "" -- "$tool" pack F out.Z

folder F
python3 - <<'EOF'
import struct, zlib
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
t = open("F/texture-00.png", "rb").read()
first = t.index(b"IDAT") - 4
pos, data = 8, b""
while pos < len(t):
    n = struct.unpack(">I", t[pos:pos + 4])[0]
    if t[pos + 4:pos + 8] == b"IDAT":
        data += t[pos + 8:pos + 8 + n]
    pos += 12 + n
# The picture's data a byte a chunk, then 16 million empty ones.
idat = b"".join(chunk(b"IDAT", data[k:k + 1]) for k in range(len(data))) + chunk(b"IDAT", b"") * (16 << 20)
open("F/texture-00.png", "wb").write(t[:first] + idat + chunk(b"IEND", b""))
bomb = zlib.compress(b"\0" * (1 << 30), 9)
text = chunk(b"zTXt", b"note\0\0" + bomb) + chunk(b"iTXt", b"note\0\1\0\0\0" + bomb)
open("bomb.png", "wb").write(t[:first] + text * 100 + t[first:])
EOF
probe "a picture in 16 million IDAT chunks (200 MB)" $((64 * MiB + $(largest F))) $(bytes F) '"status": "ok"' -- \
    "$tool" pack F out.Z
folder F
cp bomb.png F/texture-00.png
probe "a picture with 200 compressed text chunks of 1 GiB each" $((64 * MiB + $(largest F))) $(bytes F) '"status": "ok"' -- \
    "$tool" pack F out.Z
probe "set-texture of the picture with compressed text chunks" $((64 * MiB)) $(stat -c %s bomb.png) '"status": "ok"' -- \
    "$tool" set-texture "$repo/examples/head.Z" 0 bomb.png set.Z

# ---- edit requests (at most 64 KiB)
python3 -c "import sys; sys.stdout.write('{\"ops\": [' + '[' * 32000 + ']' * 32000 + ']}')" >request.json
probe "edit request of 32,000 nested lists" $((64 * MiB)) 65536 "no ops found" -- \
    sh -c '"$1" edit "$2" edit.Z <request.json' sh "$tool" "$repo/examples/head.Z"
python3 -c "import sys; sys.stdout.write('{\"ops\": [' + ','.join(['{}'] * 2000000) + ']}')" >request.json
probe "edit request of 2,000,000 empty objects (6 MB)" $((64 * MiB)) 65536 "edit request too large" -- \
    sh -c '"$1" edit "$2" edit.Z <request.json' sh "$tool" "$repo/examples/head.Z"

# ---- where pack writes
folder F
cp F/model.json model.before
probe "pack F F/model.json" $((64 * MiB)) $(bytes F) "output file is inside the folder being packed" -- \
    "$tool" pack F F/model.json
cmp -s model.before F/model.json || { echo "F/model.json changed" >&2; failed=1; }
folder F
cp F/model.json model.before
ln F/model.json out-linked.Z
probe "pack F out.Z, out.Z a hard link to F/model.json" $((64 * MiB)) $(bytes F) '"status": "ok"' -- \
    "$tool" pack F out-linked.Z
cmp -s model.before F/model.json || { echo "F/model.json changed through its hard link" >&2; failed=1; }

# ---- the link swap race: packs while a loop swaps nodes/ with a link to
# an outside copy whose vertices differ
folder F
"$tool" pack F inside.Z >pack.out
rm -rf outside && cp -r F/nodes outside
sed -i '1s/^\(........\)/ffffffff/' outside/004.vtx
(
    cd F
    while [[ -e ../swapping ]]; do
        mv nodes nodes.real && ln -s ../outside nodes && rm nodes && mv nodes.real nodes
    done
) &
touch swapping
swapper=$!
outside=0 refused=0 same=0 runs=500
start=$(date +%s.%N)
for ((i = 0; i < runs; ++i)); do
    if "$tool" pack F race.Z >race.out 2>&1; then
        if cmp -s race.Z inside.Z; then same=$((same + 1)); else outside=$((outside + 1)); fi
    else
        refused=$((refused + 1))
    fi
done
end=$(date +%s.%N)
rm swapping
wait "$swapper" || true
verdict=ok
((outside == 0)) || { verdict=FAIL; failed=1; }
printf '| %d packs while nodes/ is swapped with a link out | %.2f s in all | - | none read from outside | %s | %d as inside, %d refused, %d read outside |\n' \
    "$runs" "$(echo "$end - $start" | bc -l)" "$verdict" "$same" "$refused" "$outside"

# ---- check
mkdir -p many
python3 -c "
import shutil
for i in range(8000): shutil.copyfile('$repo/examples/head.Z', 'many/%d.Z' % i)"
for j in 1 8 1024; do
    probe "check -j $j of 8,000 copies of the example" $((64 * MiB)) $((8000 * $(stat -c %s many/0.Z))) "" -- "$tool" check -j "$j" many/*.Z
done
mkdir -p inflating
python3 - <<'EOF'
import struct, zlib
c = zlib.compressobj(9, zlib.DEFLATED, -15)
data = c.compress(b"\0" * 0xFFFFFF) + c.flush()
open("inflating/0.Z", "wb").write(b"\x11\x73" + (0xFFFFFF).to_bytes(3, "big") + data)
EOF
for ((i = 1; i < 300; ++i)); do ln inflating/0.Z "inflating/$i.Z"; done
for j in 8 256; do
    threads=$((j < 2 * cores ? j : 2 * cores))
    probe "check -j $j of 300 files inflating to 16 MiB" $((64 * MiB + 2 * 16 * MiB * threads)) $((300 * 16 * MiB)) "" -- \
        "$tool" check -j "$j" inflating/*.Z
done
cp "$repo/examples/head.Z" hole.Z
truncate -s +4G hole.Z
for cmd in validate inspect; do
    probe "$cmd of the example followed by a 4 GiB hole" $((64 * MiB)) 0 "" -- "$tool" "$cmd" hole.Z
done
probe "check of the example followed by a 4 GiB hole" $((64 * MiB)) 0 "" -- "$tool" check hole.Z
# A list longer than the usual limit on arguments, near the most the system
# takes whatever the stack limit (6 MiB of names and pointers): there is no
# other way to give check its files.
ulimit -s 65536
ln -s many m
names=()
for ((i = 0; i < 300000; ++i)); do names+=("m/$((i % 8000)).Z"); done
probe "check -j 8 of 300,000 names (5 MB of arguments)" $((64 * MiB + 6 * MiB)) $((300000 * $(stat -c %s many/0.Z))) "" -- \
    "$tool" check -j 8 "${names[@]}"
long=$(printf 'a%.0s' $(seq 1 100000))
probe "check of a name 100,000 bytes long" $((64 * MiB)) 0 "" -- "$tool" check "$long"
exit "$failed"
