#!/bin/sh
# Installs what one kind of build needs on a Debian 12 machine, when it is missing, and
# prepares the Wine prefix the Windows tree runs in. Quiet when there is nothing to do.
#   sh tools/setup.sh native|win32|bench|fuzz|valgrind|dist ...
set -eu

packages="make cmake g++"
wine=no
for target in "${@:-native win32}"; do
    for t in $target; do
        case $t in
            native) packages="$packages googletest libgtest-dev libstb-dev libdeflate-dev libpng-dev zlib1g-dev libclang-common-14-dev locales
                              pkg-config libgdk-pixbuf-2.0-dev libgdk-pixbuf2.0-bin shared-mime-info libfuse3-dev fuse3 strace" ;;
            win32) packages="$packages googletest libstb-dev g++-mingw-w64-i686 binutils-mingw-w64-i686
                             libz-mingw-w64-dev wine wine32:i386 locales"; wine=yes ;;
            bench) packages="$packages libbenchmark-dev libstb-dev libdeflate-dev libpng-dev zlib1g-dev hyperfine optipng ffmpeg" ;;
            fuzz) packages="$packages clang libclang-rt-14-dev libstb-dev libdeflate-dev" ;;
            valgrind) packages="$packages valgrind googletest libgtest-dev libstb-dev libdeflate-dev libpng-dev zlib1g-dev libclang-common-14-dev" ;;
            dist) packages="$packages zip" ;;
            *) echo "setup: unknown target $t" >&2; exit 2 ;;
        esac
    done
done

missing=""
for p in $packages; do
    case " $missing " in *" $p "*) continue ;; esac
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

if [ -n "$missing" ]; then
    echo "setup: installing$missing"
    if [ "$(id -u)" -eq 0 ]; then
        sudo=""
    elif command -v sudo >/dev/null 2>&1; then
        sudo="sudo"
    else
        echo "setup: these packages are missing and I am not root:$missing" >&2
        exit 1
    fi
    # 32-bit Wine needs the i386 architecture.
    case "$missing" in *:i386*)
        if ! dpkg --print-foreign-architectures | grep -qx i386; then
            $sudo dpkg --add-architecture i386
        fi ;;
    esac
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends $missing >/dev/null
fi

# The Japanese locale lets the tests run Wine with code page 932 as its ANSI code page.
if [ "$wine" = yes ] && ! locale -a 2>/dev/null | grep -qi '^ja_JP\.utf8$'; then
    echo "setup: generating the ja_JP.UTF-8 locale"
    if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
    $sudo sh -c 'grep -q "^ja_JP.UTF-8 UTF-8" /etc/locale.gen 2>/dev/null || echo "ja_JP.UTF-8 UTF-8" >> /etc/locale.gen; locale-gen >/dev/null'
fi

[ "$wine" = yes ] || exit 0

# The Wine prefix: created once, quietly, without the optional .NET and HTML add-ons.
prefix=${WINEPREFIX:-$(pwd)/build/wineprefix}
if [ ! -f "$prefix/system.reg" ]; then
    echo "setup: creating the Wine prefix in $prefix"
    mkdir -p "$prefix"
    WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" wineboot -i >/dev/null 2>&1 || true
    WINEPREFIX="$prefix" wineserver -w
fi

# Serial and parallel ports of the prefix lead to plain files inside it, never to this
# machine's own devices: a program under test that opens COM1 or LPT1 writes a file that
# can be looked at. Wine links its ports again each time its server starts, from the
# registry key below, so the key names a target for every one of them.
devices="$prefix/devices"
if [ ! -f "$devices/ports.reg" ]; then
    mkdir -p "$devices"
    {
        printf 'REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Wine\\Ports]\n'
        for n in 1 2 3 4 5 6 7 8 9; do
            : > "$devices/com$n"
            : > "$devices/lpt$n"
            printf '"COM%s"="%s"\n"LPT%s"="%s"\n' "$n" "$devices/com$n" "$n" "$devices/lpt$n"
        done
    } > "$devices/ports.reg.new"
    WINEPREFIX="$prefix" WINEDEBUG=-all wine regedit /S "$devices/ports.reg.new" >/dev/null 2>&1
    # The server reads the ports when it starts: end this one now rather than wait for it.
    WINEPREFIX="$prefix" wineserver -k 2>/dev/null || true
    for n in 1 2 3 4 5 6 7 8 9; do
        ln -sfn "$devices/com$n" "$prefix/dosdevices/com$n"
        ln -sfn "$devices/lpt$n" "$prefix/dosdevices/lpt$n"
    done
    mv "$devices/ports.reg.new" "$devices/ports.reg"
fi
