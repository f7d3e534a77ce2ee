#!/bin/sh
# make soak: spihost's writing killed at random moments, again and again, and two runs at
# once, with what each left checked by the next run. Not part of make test (it takes
# minutes and its timing is random); the figures it prints go into the README.
#   sh tests/soak.sh SPIHOST [RUNS] [MIB] [SPIHOST.EXE]
# Every count but "runs" and "killed" must be 0. With SPIHOST.EXE, pack and replace are
# killed under Wine as well (RUNS / 5 times each).
set -u

spihost=$(realpath "$1")
runs=${2:-200}
mib=${3:-64}
exe=${4:+$(realpath "$4")}
work=$(mktemp -d "${TMPDIR:-/tmp}/spihost-soak.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1

# An archive of 200 entries of varied sizes ($mib MiB in all), and the files of a new
# version of it: pack makes the new archive from them, replace puts two of them in.
mkdir in new
i=0
while [ $i -lt 200 ]; do
    size=$(( (mib * 1048576 / 200) * (50 + (i * 37) % 100) / 100 ))
    head -c $size /dev/urandom > in/$(printf 'F%03d.BIN' $i)
    i=$((i + 1))
done
cp in/* new/
head -c 700000 /dev/urandom > new/F010.BIN
head -c 6000 /dev/urandom > new/F087.BIN
mkdir old
"$spihost" pack -q in -o old/bind0.tbl || exit 1
"$spihost" pack -q new -o newer.tbl || exit 1

digest() { # the archive as spihost reads it: its listing and every entry's bytes
    { "$spihost" list --json "$1" && "$spihost" extract -q -O "$1"; } 2>/dev/null | md5sum | cut -d' ' -f1
}
old=$(digest old/bind0.tbl)
packed=$(digest newer.tbl)
mkdir probe && cp old/bind0.* probe/ &&
    "$spihost" replace -q probe/bind0.tbl F010.BIN=new/F010.BIN F087.BIN=new/F087.BIN || exit 1
replaced=$(digest probe/bind0.tbl)

now_ms() { date +%s%3N; }
time_of() { # milliseconds a run takes, unkilled
    rm -rf a && mkdir a && cp old/bind0.* a/
    start=$(now_ms)
    sh -c "$1" >/dev/null 2>&1
    echo $(( $(now_ms) - start ))
}
random_below() { od -An -N4 -tu4 /dev/urandom | awk -v n="$1" '{ print $1 % (n > 0 ? n : 1) }'; }
sleep_ms() { sleep "$(awk -v m="$1" 'BEGIN { printf "%.3f", m / 1000 }')"; }

# Kills `command` (run on a fresh copy of the old archive in a/) at a random moment within
# its usual time, then lets `verify` complete or undo what it left, and counts.
soak_kills() {
    name=$1 command=$2 promised=$3
    span=$(time_of "$command")
    killed=0 mixed=0 false_ok=0 verify_wrong=0 leftovers=0
    n=0
    while [ $n -lt $runs ]; do
        rm -rf a && mkdir a && cp old/bind0.* a/
        sh -c "exec $command" >/dev/null 2>a.err &
        pid=$!
        sleep_ms "$(random_below $((span * 12 / 10)))"
        kill -9 $pid 2>/dev/null && killed=$((killed + 1))
        wait $pid 2>/dev/null
        status=$?
        "$spihost" verify a/bind0.tbl >/dev/null 2>&1 || verify_wrong=$((verify_wrong + 1))
        got=$(digest a/bind0.tbl)
        [ "$got" = "$old" ] || [ "$got" = "$promised" ] || mixed=$((mixed + 1))
        [ $status -eq 0 ] && [ "$got" != "$promised" ] && false_ok=$((false_ok + 1))
        left=$(ls -A a | grep -c -v '^bind0\.\(tbl\|dat\)$')
        leftovers=$((leftovers + left))
        n=$((n + 1))
    done
    echo "$name: runs $runs, killed $killed (run time ${span} ms), mixed archives $mixed, success not on disk $false_ok, verify disagreeing $verify_wrong, leftovers after the next run $leftovers"
}

soak_kills "replace" "'$spihost' replace -q a/bind0.tbl F010.BIN=new/F010.BIN F087.BIN=new/F087.BIN" "$replaced"
soak_kills "pack" "'$spihost' pack -q new -o a/bind0.tbl" "$packed"
if [ -n "$exe" ] && command -v wine >/dev/null 2>&1; then
    all=$runs
    runs=${SOAK_WINE_RUNS:-$((all / 5))}
    wine "$exe" plugins >/dev/null 2>&1 # the Wine session, started before the clock runs
    soak_kills "replace under Wine" "wine '$exe' replace -q a/bind0.tbl F010.BIN=new/F010.BIN F087.BIN=new/F087.BIN" "$replaced"
    soak_kills "pack under Wine" "wine '$exe' pack -q new -o a/bind0.tbl" "$packed"
    runs=$all
fi

# extract into a fresh folder, killed: no file under an entry's name may be cut short, and
# the next extract -k completes the folder and takes the leftovers.
span=$(time_of "'$spihost' extract -q old/bind0.tbl -C x")
killed=0 truncated=0 left=0 failed=0
n=0
while [ $n -lt $runs ]; do
    rm -rf x
    "$spihost" extract -q old/bind0.tbl -C x >/dev/null 2>&1 &
    pid=$!
    sleep_ms "$(random_below $((span * 12 / 10)))"
    kill -9 $pid 2>/dev/null && killed=$((killed + 1))
    wait $pid 2>/dev/null
    if [ -d x ]; then
        for f in x/*; do
            [ -f "$f" ] || continue
            cmp -s "$f" "in/$(basename "$f")" || truncated=$((truncated + 1))
        done
    fi
    "$spihost" extract -q -k old/bind0.tbl -C x >/dev/null 2>&1 || failed=$((failed + 1))
    left=$((left + $(ls -A x | grep -c '^\.')))
    [ "$(ls x | wc -l)" -eq 200 ] || failed=$((failed + 1))
    n=$((n + 1))
done
echo "extract: runs $runs, killed $killed (run time ${span} ms), files cut short under their names $truncated, leftovers after extract -k $left, extract -k not completing $failed"

# Two replaces at once, of different entries: both must arrive.
pairs=$((runs / 4 + 10))
lost=0 failed=0
head -c 5000 /dev/urandom > one.bin
head -c 9000 /dev/urandom > two.bin
n=0
while [ $n -lt $pairs ]; do
    rm -rf a && mkdir a && cp old/bind0.* a/
    "$spihost" replace -q a/bind0.tbl F001.BIN=one.bin 2>/dev/null & p1=$!
    "$spihost" replace -q a/bind0.tbl F002.BIN=two.bin 2>/dev/null & p2=$!
    wait $p1 || failed=$((failed + 1))
    wait $p2 || failed=$((failed + 1))
    "$spihost" extract -q a/bind0.tbl F001.BIN F002.BIN -C y >/dev/null 2>&1
    { cmp -s y/F001.BIN one.bin && cmp -s y/F002.BIN two.bin; } || lost=$((lost + 1))
    rm -rf y
    n=$((n + 1))
done
echo "two replaces at once: pairs $pairs, an update lost $lost, a run failed $failed"

# extract during replace: the entries come from one version (one run reads them all).
bytes_of() { "$spihost" extract -q -O "$1" 2>/dev/null | md5sum | cut -d' ' -f1; }
rm -rf a && mkdir a && cp old/bind0.* a/
old_bytes=$(bytes_of a/bind0.tbl)
"$spihost" replace -q a/bind0.tbl F010.BIN=new/F010.BIN F087.BIN=new/F087.BIN
replaced_bytes=$(bytes_of a/bind0.tbl)
mixed=0
n=0
while [ $n -lt $pairs ]; do
    rm -rf a && mkdir a && cp old/bind0.* a/
    "$spihost" replace -q a/bind0.tbl F010.BIN=new/F010.BIN F087.BIN=new/F087.BIN 2>/dev/null &
    p1=$!
    sleep_ms "$(random_below 40)"
    got=$(bytes_of a/bind0.tbl)
    wait $p1
    [ "$got" = "$old_bytes" ] || [ "$got" = "$replaced_bytes" ] || mixed=$((mixed + 1))
    n=$((n + 1))
done
echo "reading during replace: runs $pairs, a mix of versions read $mixed"
