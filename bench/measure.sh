#!/usr/bin/env bash
# Instruction counts of the tool against bare C floor programs, with
# callgrind (repeatable where wall time is not), check against validate, the
# time and peak memory of the commands on the crafted many-lists file, and
# check over 1,000 files on 8 threads against a shell loop of validate.
#
#   bench/measure.sh            build Release into build-bench/, measure, print the table
#   BUILD_DIR=dir bench/measure.sh
#
# Exits 1 when a target is missed.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD_DIR:-$root/build-bench}

"$root/tools/install-packages.sh" cmake g++ gcc zlib1g-dev libpng-dev libbenchmark-dev valgrind time

work=$(mktemp -d "${TMPDIR:-/tmp}/kestrelmod-measure-XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM HUP

echo "== build (Release) into $build" >&2
# Output the build or a run would print goes to files in the scratch folder.
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >"$work/cmake.log"
cmake --build "$build" -j4 --target kestrelmod kestrelmod_bench >>"$work/cmake.log"
cc -O2 -o "$work/floor_inflate" "$root/bench/floor_inflate.c" -lz
cc -O2 -o "$work/floor_edit" "$root/bench/floor_edit.c" -lz
km=$build/kestrelmod

cd "$work"
"$build/kestrelmod_bench" --write-models "$work" 2>"$work/models.log"
: >"$work/empty"

# Instructions executed by one run, start-up and loader included.
# usage: instructions NAME STDIN COMMAND...
instructions() {
    local name=$1 input=$2
    shift 2
    valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.$name" --log-file="$work/valgrind.$name" \
        "$@" <"$input" >"$work/stdout.$name"
    awk '/^summary:/ { print $2 }' "$work/callgrind.$name"
}

inspect_large=$(instructions inspect_large empty "$km" inspect large.Z)
validate_large=$(instructions validate_large empty "$km" validate large.Z)
check_large=$(instructions check_large empty "$km" check large.Z)
inspect_small=$(instructions inspect_small empty "$km" inspect small.Z)
validate_small=$(instructions validate_small empty "$km" validate small.Z)
floor_large=$(instructions floor_large empty ./floor_inflate large.Z)
floor_small=$(instructions floor_small empty ./floor_inflate small.Z)
edit_large=$(instructions edit_large large.request.json "$km" edit large.Z large.out.Z)
edit_small=$(instructions edit_small small.request.json "$km" edit small.Z small.out.Z)
floor_edit_large=$(instructions floor_edit_large empty ./floor_edit large.Z large.edited.img large.floor.Z)
floor_edit_small=$(instructions floor_edit_small empty ./floor_edit small.Z small.edited.img small.floor.Z)
# unpack of the large model, then pack of its folder; pack's floor is the
# edit floor over the image pack writes (the no-op write's image).
unpack_large=$(instructions unpack_large empty "$km" unpack large.Z large.dir)
pack_large=$(instructions pack_large empty "$km" pack large.dir large.packed.Z)
floor_pack_large=$(instructions floor_pack_large empty ./floor_edit large.Z large.unchanged.img large.packfloor.Z)

# The runs must have done their work, and the edit floor must have deflated
# the very image the edit wrote: same image and settings give the same bytes.
grep -q '"num_nodes": 255' stdout.validate_large
grep -qx '{"file": "large.Z", "ok": true, "problems": \[\]}' stdout.check_large
grep -q '"status": "ok"' stdout.edit_large
grep -q '"status": "ok"' stdout.edit_small
for m in large small; do
    cmp -s "$m.out.Z" "$m.floor.Z" || { echo "measure.sh: edit floor for $m did not write the edit's file" >&2; exit 1; }
done
grep -q '"status": "ok"' stdout.unpack_large
grep -q '"status": "ok"' stdout.pack_large
cmp -s large.packed.Z large.packfloor.Z || { echo "measure.sh: pack floor did not write pack's file" >&2; exit 1; }

status=0
row() {  # name tool floor target
    awk -v n="$1" -v t="$2" -v f="$3" -v g="$4" 'BEGIN {
        r = t / f
        verdict = g == "" ? "" : (r <= g ? "met (<= " g "x)" : "MISSED (> " g "x)")
        printf "| %-22s | %13d | %13d | %6.3fx | %s\n", n, t, f, r, verdict
        exit (g != "" && r > g)
    }' || status=1
}
echo
echo "Instruction counts (callgrind, whole process):"
echo
echo "| run                    |          tool |         floor |  ratio  | target"
echo "|------------------------|---------------|---------------|---------|-------"
row "inspect large.Z" "$inspect_large" "$floor_large" 0.80
row "validate large.Z" "$validate_large" "$floor_large" ""
row "edit large.Z" "$edit_large" "$floor_edit_large" 1.05
row "inspect small.Z" "$inspect_small" "$floor_small" ""
row "validate small.Z" "$validate_small" "$floor_small" 1.00
row "edit small.Z" "$edit_small" "$floor_edit_small" ""
row "unpack large.Z" "$unpack_large" "$floor_large" ""
row "pack large.dir" "$pack_large" "$floor_pack_large" 1.10

row "check large.Z" "$check_large" "$floor_large" 0.82

# check's target is 0.80x of validate as it was before the faster-read work, which
# was 1.024x the floor (bench/README.md): 0.82x the floor.
echo
echo "check against validate (instructions, whole process):"
echo
echo "| run                    |         check |      validate |  ratio  | target"
echo "|------------------------|---------------|---------------|---------|-------"
row "check large.Z" "$check_large" "$validate_large" ""

echo
echo "Crafted file (250 lists over one 16 MiB run), wall time and peak memory:"
echo
request='{"ops": [{"op": "add_toggle", "part_name": "HAT", "child_node_id": 1}]}'
for cmd in inspect validate edit check; do
    args=("$cmd" crafted.Z)
    [[ $cmd == edit ]] && args+=(crafted.out.Z)
    /usr/bin/time -f "%e %M" -o "time.$cmd" "$km" "${args[@]}" <<<"$request" >"out.$cmd" || true
    read -r secs kib < <(tail -n 1 "time.$cmd")  # a failed command adds a line before
    awk -v c="$cmd" -v s="$secs" -v k="$kib" 'BEGIN {
        ok = s < 2 && k < 64 * 1024
        printf "| %-8s | %6.2f s | %8d KiB | %s\n", c, s, k, ok ? "met (< 2 s, < 64 MiB)" : "MISSED"
        exit !ok
    }' || status=1
done

# 1,000 files: copies of both models, the edited large one, and variants with
# bytes after the stream or a wrong declared size (which check names).
mkdir many
for i in $(seq 0 999); do
    f=$(printf 'many/m%04d.Z' "$i")
    case $((i % 5)) in
        0) cp large.Z "$f" ;;
        1) cp small.Z "$f" ;;
        2) cp large.out.Z "$f" ;;
        3) { cat small.Z; printf '%*s' $((i % 97 + 1)) ''; } >"$f" ;;
        4) cp large.Z "$f"; printf '\x01' | dd of="$f" bs=1 seek=4 conv=notrunc status=none ;;
    esac
done
now() { date +%s.%N; }
start=$(now)
for f in many/*.Z; do "$km" validate "$f"; done >loop.out
loop=$(awk -v a="$start" -v b="$(now)" 'BEGIN { print b - a }')
start=$(now)
"$km" check -j 8 many/*.Z >check.many || true
checked=$(awk -v a="$start" -v b="$(now)" 'BEGIN { print b - a }')
[[ $(wc -l <check.many) -eq 1000 ]] || { echo "measure.sh: check did not print 1,000 lines" >&2; exit 1; }
echo
echo "1,000 files, wall time ($(nproc) cores):"
echo
awk -v l="$loop" -v c="$checked" -v n="$(nproc)" -v bad="$(grep -c '"ok": false' check.many)" 'BEGIN {
    r = l / c
    printf "| shell loop of validate | %7.2f s |\n", l
    printf "| check -j 8             | %7.2f s | %d files not ok |\n", c, bad
    verdict = n < 8 ? "(target judged on 8 cores)" : (r >= 30 ? "met (>= 30x)" : "MISSED (< 30x)")
    printf "| speed-up               | %6.1fx   | %s\n", r, verdict
    exit (n >= 8 && r < 30)
}' || status=1
exit $status
