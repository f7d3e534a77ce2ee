# make bench, part of bench/run.sh (sourced there, in the release tree, after the inputs of
# the whole-process benchmarks are written): spihost mount and the gdk-pixbuf loader, each
# against its floor in the same run. Uses run.sh's $work, $spihost, $source_dir,
# ratio_line, median_of and status.

mnt=$work/mnt
mkdir -p "$mnt"
unmount_bench() { fusermount3 -u -z "$mnt" 2>/dev/null || true; }
trap unmount_bench EXIT

# Waits (10 s at most) until the mount is there.
wait_mounted() {
    for _ in $(seq 200); do mountpoint -q "$mnt" && return 0; sleep 0.05; done
    echo "the mount did not appear" >&2
    return 1
}

echo
if [ ! -w /dev/fuse ] || ! command -v fusermount3 >/dev/null; then
    echo "== spihost mount: SKIPPED, no usable /dev/fuse or fusermount3 on this machine"
else
    echo "== spihost mount against floors doing the same work (hyperfine, whole processes)"
    ./mount_floors big "$work/bindbig.tbl"
    ./mount_floors many "$work/bindmany.tbl" 100000

    # Reading a 256 MiB entry through the mount, against dd reading the same bytes from
    # the data file (both from the page cache: the kernel keeps what it read of an entry
    # for as long as the archive is unchanged, so after the warm-up runs the mount's reads
    # come from memory too). The first read after mounting goes through spihost: it is
    # timed on its own, without a target.
    "$spihost" mount "$work/bindbig.tbl" "$mnt" 2>>"$work/mount.err"
    hyperfine -N --runs 1 --export-csv "$work/mount_first.csv" "dd if=$mnt/BIG.BIN of=/dev/null bs=1M" >/dev/null
    fusermount3 -u "$mnt"
    # A third reader shows what the kernel's page size costs: the mount's cached pages are
    # 4 KiB each (this kernel gives a FUSE file no larger folios), the data file's are
    # large; the same bytes written to an ext4 file in 4 KiB pieces are cached in 4 KiB
    # pages too.
    dd if="$work/bindbig.dat" of="$work/big4k.bin" bs=4k iflag=skip_bytes skip=4097 count=65536 2>/dev/null
    "$spihost" mount "$work/bindbig.tbl" "$mnt" 2>>"$work/mount.err"
    hyperfine -N --warmup 2 --runs 10 --export-csv "$work/mount_read.csv" \
        "dd if=$mnt/BIG.BIN of=/dev/null bs=1M" \
        "dd if=$work/bindbig.dat of=/dev/null bs=1M iflag=skip_bytes skip=4097 count=256" \
        "dd if=$work/big4k.bin of=/dev/null bs=1M" >/dev/null
    fusermount3 -u "$mnt"
    rm -f "$work/big4k.bin"

    # The mount's memory for 100,000 entries, right after mounting (no picture made).
    # (Its names include some alike, shown as NAME_2 with a warning each: not shown here.)
    "$spihost" mount -f "$work/bindmany.tbl" "$mnt" 2>>"$work/mount.err" &
    mount_pid=$!
    wait_mounted
    rss_kib=$(awk '/^VmRSS:/ { print $2 }' "/proc/$mount_pid/status")
    # The floor of ls -l: plain files with the names and sizes the mount shows (sparse).
    ./mount_floors copy-listing "$mnt" "$work/plainmany"
    fusermount3 -u "$mnt"
    wait "$mount_pid"

    # ls -l of the freshly mounted archive (each run mounts it anew, untimed, and lets the
    # previous mount's process end first), and of the plain folder.
    hyperfine --warmup 1 --runs 10 --export-csv "$work/mount_ls.csv" \
        --prepare "fusermount3 -u $mnt 2>/dev/null; sleep 0.2; $spihost mount $work/bindmany.tbl $mnt 2>/dev/null" \
        "ls -l $mnt" "ls -l $work/plainmany" >/dev/null
    fusermount3 -u "$mnt"

    # The first read of a picture's NAME.png (each run mounts anew, untimed, once the
    # previous mount's process has ended), against spihost convert of the same entry as a
    # whole process. bindbatch's pictures P00000
    # to P00003 are the photo, art, gradient and random samples.
    n=0
    for kind in photo art gradient random; do
        hyperfine --warmup 1 --runs 30 --export-csv "$work/mount_png_$kind.csv" \
            --prepare "fusermount3 -u $mnt 2>/dev/null; sleep 0.2; $spihost mount $work/bindbatch.tbl $mnt" \
            "cat $mnt/P0000$n.png" \
            "$spihost convert $work/$kind.b16 -o $work/${kind}_convert.png" >/dev/null
        fusermount3 -u "$mnt"
        n=$((n + 1))
    done

    printf "%-44s %12s %12s %8s %8s\n" "measured / floor" "time (ms)" "floor (ms)" "ratio" "target"
    {
        set -- $(median_of "$work/mount_read.csv")
        ratio_line "read 256 MiB entry: mount ÷ dd of data file" "$1" "$2" 1.25
        ratio_line "  the same bytes in 4 KiB pages (ext4) ÷ dd" "$3" "$2" -
        ratio_line "  the mount ÷ the bytes in 4 KiB pages" "$1" "$3" -
        first=$(median_of "$work/mount_first.csv")
        ratio_line "  the first read after mounting ÷ the same" "$first" "$2" -
        set -- $(median_of "$work/mount_ls.csv")
        ratio_line "ls -l, 100,000 entries: mount ÷ plain files" "$1" "$2" 2
        for kind in photo art gradient random; do
            set -- $(median_of "$work/mount_png_$kind.csv")
            ratio_line "first read of NAME.png ÷ convert ($kind)" "$1" "$2" 1
        done
    } | tee "$work/mount.txt"
    awk -v k="$rss_kib" 'BEGIN {
        per = k * 1024 / 100000
        printf "%-44s %9d KiB %9.0f B/e %8.2f %8s %s\n", "mount memory, 100,000 entries (VmRSS)", k, per, per / 400,
               "<= 400 B", per <= 400 ? "met" : "MISSED"
    }' | tee -a "$work/mount.txt"
    grep -q MISSED "$work/mount.txt" && status=1
fi

# gdk-pixbuf loading a B16 picture through the loader, against loading the PNG that
# convert writes of it, with a loader cache and MIME database made here.
echo
echo "== gdk-pixbuf: a .b16 through our loader against the same picture as convert's PNG (native, release)"
pixbuf_loaders=$(pkg-config --variable=gdk_pixbuf_moduledir gdk-pixbuf-2.0)
"$(pkg-config --variable=gdk_pixbuf_query_loaders gdk-pixbuf-2.0)" "$pixbuf_loaders"/*.so "$tree/libpixbufloader-b16.so" \
    >"$work/loaders.cache"
mkdir -p "$work/share/mime/packages" "$work/pixbuf"
cp "$source_dir/tools/desktop/x-b16.xml" "$work/share/mime/packages/"
update-mime-database "$work/share/mime" >/dev/null 2>&1
for kind in photo art gradient random; do
    cp "$work/$kind.b16" "$work/pixbuf/"
    "$spihost" convert -q "$work/$kind.b16" -o "$work/pixbuf/$kind.png"
done
GDK_PIXBUF_MODULE_FILE=$work/loaders.cache XDG_DATA_DIRS=$work/share:/usr/share \
    ./pixbuf_bench "$work/pixbuf" $flags || status=1
trap - EXIT
unmount_bench
