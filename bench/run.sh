#!/bin/sh
# make bench: what ships, each beside an honest floor or a baseline measured in the same
# run.
#   1. the native libraries (release tree, Google Benchmark): decoding, listing, lookup,
#      extraction, and spihost's PNG writer against stb's on every picture of the set
#   2. the Windows DLLs under Wine (small host programs in the win32 tree)
#   3. the user's jobs as whole processes (hyperfine): one picture to PNG against ffmpeg
#      doing the same job, a batch extract --convert against plain extract and ffmpeg,
#      and the PNG sizes against optipng -o2 (each picture of bench/sample_pictures.cpp,
#      full and preview, and the whole set)
#   4. spihost mount and the gdk-pixbuf loader (bench/mount.sh)
# Exits 1 when a ratio misses its target.
set -eu
tree=$(cd "$1" && pwd)
source_dir=$(cd "$(dirname "$0")/.." && pwd)
win32=$(cd "$(dirname "$0")/../build/win32" && pwd)
status=0

# Five repetitions each, interleaved at random so that a busy spell of the machine does
# not fall on one side of a ratio only; the ratios use the medians.
flags="--benchmark_color=false --benchmark_repetitions=5 --benchmark_min_time=0.2 --benchmark_report_aggregates_only=true
       --benchmark_enable_random_interleaving=true"
cd "$tree"
echo "== heap use of a decode"
./decode_memory_check || status=1
echo
echo "== marusk (native, release)"
./picture_bench $flags || status=1
echo
echo "== toldrin (native, release)"
./archive_bench $flags || status=1
echo
echo "== spihost's PNG writer against stb's at level 8 (native, release)"
./png_bench $flags || status=1

echo
echo "== marusk.spi and toldrin.spi (32-bit Windows DLLs) under Wine"
(cd "$win32" && wine decode_timing.exe) || status=1
echo
(cd "$win32" && wine archive_timing.exe) || status=1

# ---------------------------------------------------------------------------------------
# Whole processes.
work=$tree/bench_work
rm -rf "$work"
mkdir -p "$work"
./write_pictures "$work"
spihost=$tree/spihost
raw="-f rawvideo -pixel_format bgr555be -video_size 640x224"

# median_of CSV: the median time (seconds) of each command in a hyperfine CSV export,
# one per line, in order.
median_of() {
    awk -F, 'NR > 1 { print $4 }' "$1"
}

# ratio_line LABEL MEASURED FLOOR TARGET: prints the ratio and whether it meets the target
# (or "-" for none); sets status when it does not.
ratio_line() {
    line=$(awk -v label="$1" -v m="$2" -v f="$3" -v t="$4" 'BEGIN {
        r = m / f
        verdict = (t == "-") ? "" : (r <= t ? "met" : "MISSED")
        printf "%-44s %12.1f %12.1f %8.2f %8s %s\n", label, m * 1e3, f * 1e3, r, (t == "-" ? "-" : "<= " t), verdict
    }')
    echo "$line"
    case $line in *MISSED) status=1 ;; esac
}

echo
echo "== one picture to PNG, whole processes (hyperfine; ffmpeg: rawvideo bgr555be, scaled to 640x448)"
results=""
kinds=$(cd "$work" && ls *.b16 | sed 's/\.b16$//')
for kind in $kinds; do
    hyperfine -N --warmup 3 --runs 20 --export-csv "$work/convert_$kind.csv" \
        "$spihost convert $work/$kind.b16 -o $work/$kind.png" \
        "ffmpeg -v error -y $raw -i $work/$kind.b16 -vf scale=640:448 $work/${kind}_ffmpeg.png" >/dev/null
    set -- $(median_of "$work/convert_$kind.csv")
    results="$results
spihost convert $kind ÷ ffmpeg|$1|$2|0.25"
done
printf "%-44s %12s %12s %8s %8s\n" "measured / baseline" "time (ms)" "base (ms)" "ratio" "target"
echo "$results" | while IFS='|' read -r label m f t; do
    [ -n "$label" ] && ratio_line "$label" "$m" "$f" "$t"
done | tee "$work/convert.txt"
grep -q MISSED "$work/convert.txt" && status=1

echo
echo "== spihost list and extract against floors doing the same work (hyperfine, whole processes)"
./spihost_floors make "$work/bindlist.tbl" 1000000 16
./spihost_floors make "$work/bindsmall.tbl" 10000 64
hyperfine -N --warmup 1 --runs 5 --export-csv "$work/list.csv" \
    "$spihost list $work/bindlist.tbl" "./spihost_floors list $work/bindlist.tbl" >/dev/null
hyperfine --warmup 2 --runs 10 --export-csv "$work/small.csv" \
    --prepare "rm -rf $work/small_spihost $work/small_floor; mkdir -p $work/small_floor" \
    "$spihost extract -q $work/bindsmall.tbl -C $work/small_spihost" \
    "./spihost_floors write $work/bindsmall.tbl $work/small_floor" >/dev/null
printf "%-44s %12s %12s %8s %8s\n" "measured / floor" "time (ms)" "floor (ms)" "ratio" "target"
{
    set -- $(median_of "$work/list.csv")
    ratio_line "spihost list, 1,000,000 records" "$1" "$2" 1.3
    set -- $(median_of "$work/small.csv")
    ratio_line "spihost extract, 10,000 entries of 64 bytes" "$1" "$2" 1.6
} | tee "$work/archive_jobs.txt"
grep -q MISSED "$work/archive_jobs.txt" && status=1
# Peak memory of the listing against its list block, (1,000,000 + 1) x 428 bytes.
peak_kib=$(./spihost_floors peak "$spihost" list "$work/bindlist.tbl")
awk -v k="$peak_kib" 'BEGIN {
    block = 1000001 * 428 / 1024; r = k / block
    printf "%-44s %9d KiB %9d KiB %8.2f %8s %s\n", "spihost list peak memory ÷ list block", k, block, r, "<= 1.2", r <= 1.2 ? "met" : "MISSED"
}' | tee "$work/list_memory.txt"
grep -q MISSED "$work/list_memory.txt" && status=1

echo
echo "== spihost pack and replace, durable, against floors writing the same bytes (hyperfine)"
# 200 files of varied sizes, 64 MiB in all. The floors write the same bytes through the
# same 1 MiB buffer (spihost_floors concat / append), once flushed to the disk (fsync of
# the files and the folder), as spihost flushes them, and once not: their difference is
# what durability costs.
mkdir -p "$work/packin" "$work/packed" "$work/floor"
i=0
while [ $i -lt 200 ]; do
    head -c $(( 335544 * (50 + (i * 37) % 100) / 100 )) /dev/urandom > "$work/packin/$(printf 'F%03d.BIN' $i)"
    i=$((i + 1))
done
hyperfine -N --warmup 1 --runs 10 --export-csv "$work/pack.csv" \
    --prepare "rm -f $work/packed/bind0.tbl $work/packed/bind0.dat $work/floor/all.dat $work/floor/all.dat.tbl" \
    "$spihost pack -q $work/packin -o $work/packed/bind0.tbl" \
    "sh -c './spihost_floors concat $work/floor/all.dat 0 $work/packin/*'" \
    "sh -c './spihost_floors concat $work/floor/all.dat 1 $work/packin/*'" >/dev/null
# replace: one picture-sized entry into the 64 MiB archive, against appending it.
"$spihost" pack -q "$work/packin" -o "$work/bindr.tbl"
head -c 286720 /dev/urandom > "$work/picture.bin"
hyperfine -N --warmup 1 --runs 20 --export-csv "$work/replace.csv" \
    --prepare "sh -c 'cp $work/bindr.tbl $work/bindr.dat $work/packed/ && cp $work/bindr.dat $work/floor/all.dat'" \
    "$spihost replace -q $work/packed/bindr.tbl F007.BIN=$work/picture.bin" \
    "./spihost_floors append $work/floor/all.dat 0 $work/picture.bin" \
    "./spihost_floors append $work/floor/all.dat 1 $work/picture.bin" >/dev/null
echo
printf "%-44s %12s %12s %8s %8s\n" "measured / floor" "time (ms)" "floor (ms)" "ratio" "target"
{
    set -- $(median_of "$work/pack.csv")
    ratio_line "spihost pack, 64 MiB ÷ the same bytes flushed" "$1" "$3" 1.5
    ratio_line "  flushing: flushed ÷ not flushed" "$3" "$2" -
    set -- $(median_of "$work/replace.csv")
    ratio_line "spihost replace, 280 KiB into 64 MiB ÷ appended, flushed" "$1" "$3" 3
    ratio_line "  flushing: flushed ÷ not flushed" "$3" "$2" -
} | tee "$work/durable_jobs.txt"
grep -q MISSED "$work/durable_jobs.txt" && status=1

echo
echo "== batch: 500 pictures and 2,000 small entries (hyperfine, rounds of one run each, interleaved)"
rounds=5
for round in $(seq 0 $rounds); do
    # Round 0 warms the page cache and is not counted. Each command starts once what the
    # one before wrote is on the disk: the kernel's writing back of 500 pictures would
    # otherwise fall on the next command's time.
    hyperfine --runs 1 --export-csv "$work/batch_$round.csv" \
        --prepare "rm -rf $work/plain $work/converted $work/converted2 $work/ffmpeg; mkdir -p $work/ffmpeg; sync" \
        "$spihost extract $work/bindbatch.tbl -C $work/plain" \
        "$spihost extract $work/bindbatch.tbl --convert -j 1 -C $work/converted" \
        "ffmpeg -v error -y $raw -i $work/batch.raw -vf scale=640:448 $work/ffmpeg/%03d.png" \
        "$spihost extract $work/bindbatch.tbl --convert -j 2 -C $work/converted2" >/dev/null
done
rm -f "$work/batch_0.csv"
# The median over the rounds of each command, in order.
set -- $(awk -F, 'FNR > 1 { print FNR - 1, $4 }' "$work"/batch_*.csv | sort -k1,1n -k2,2g |
    awk '{ t[$1, ++n[$1]] = $2 } END { for (c = 1; c in n; ++c) print t[c, int((n[c] + 1) / 2)] }')
printf "%-44s %12s %12s %8s %8s\n" "measured / baseline" "time (ms)" "base (ms)" "ratio" "target"
{
    ratio_line "extract --convert -j 1 ÷ plain extract" "$2" "$1" 45
    ratio_line "extract --convert -j 1 ÷ ffmpeg (500 pictures)" "$2" "$3" -
    ratio_line "extract --convert -j 2 ÷ -j 1 (2 cores)" "$4" "$2" 0.6
} | tee "$work/batch.txt"
grep -q MISSED "$work/batch.txt" && status=1

echo
echo "== PNG sizes against optipng -o2 of the same pixels (every picture of the set, full and preview)"
printf "%-20s %12s %12s %8s %8s\n" "picture" "spihost" "optipng -o2" "ratio" "target"
for kind in $kinds; do
    "$spihost" convert -q "$work/$kind.b16" -o "$work/${kind}_full.png"
    "$spihost" convert -q "$work/$kind.b16" --preview -o "$work/${kind}_preview.png"
    for mode in full preview; do
        png=$work/${kind}_$mode.png
        cp "$png" "$work/opt.png"
        optipng -quiet -o2 "$work/opt.png"
        echo "$kind/$mode $(wc -c <"$png") $(wc -c <"$work/opt.png")"
        rm -f "$work/opt.png"
    done
done | awk '
    { r = $2 / $3; ours += $2; theirs += $3
      printf "%-20s %12d %12d %8.3f %8s %s\n", $1, $2, $3, r, "<= 1.15", r <= 1.15 ? "met" : "MISSED" }
    END { r = ours / theirs
      printf "%-20s %12d %12d %8.3f %8s %s\n", "whole set", ours, theirs, r, "<= 1.03", r <= 1.03 ? "met" : "MISSED" }' |
    tee "$work/sizes.txt"
grep -q MISSED "$work/sizes.txt" && status=1

. "$source_dir/bench/mount.sh"

rm -rf "$work"
exit $status
