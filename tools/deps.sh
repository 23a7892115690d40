#!/bin/sh
# The Debian packages each make target needs, in one place.
#
#   tools/deps.sh check GROUP...   installs what GROUP lacks when run as root on Debian (one
#                                  apt-get call, after apt-get update), saying so; otherwise
#                                  prints the exact command and fails.
#   tools/deps.sh list GROUP...    prints the packages, one a line.
#
# Groups: build (library, Tcl package, spectool and its server), demo, test, tcl9 (make
# test-tcl9, which fetches Tcl 9 itself), bench, fuzz, cross (the i386 and s390x legs; the
# i386 architecture must be added first), ci (all of them).
set -eu

group() {
    case $1 in
    build)
        # Compiler, CMake, Tcl 8.6 and its headers (plain tclsh comes with tcl).
        echo build-essential cmake pkg-config tcl tcl8.6 tcl8.6-dev
        # The analysis module's solver (headers only).
        echo libeigen3-dev
        # The exchange formats: HDF5 and N42 XML through their libraries.
        echo libhdf5-dev libpugixml-dev
        # spectool: pictures through cairo, arguments through CLI11, the server.
        echo libcairo2-dev libpng-dev fonts-dejavu-core libcli11-dev libmicrohttpd-dev zlib1g-dev
        ;;
    demo)
        group build
        # The viewer under a virtual X server.
        echo tk8.6 xvfb xauth
        ;;
    test)
        group demo
        echo libgtest-dev
        # The Python package and its Dask example.
        echo python3 python3-numpy python3-pytest python3-dask python3-distributed
        echo python3-setuptools python3-wheel python3-pip python3-venv
        # The web page, in a headless browser.
        echo chromium chromium-driver python3-selenium
        # The exchange formats read back by h5py.
        echo python3-h5py
        ;;
    tcl9)
        # Tk 9 takes its X libraries from tk8.6's; the retargeting script is Python.
        group demo
        echo libgtest-dev python3
        ;;
    bench) group build; echo libbenchmark-dev ;;
    fuzz) group build; echo clang libclang-rt-14-dev ;;
    cross)
        # 32-bit x86, and big-endian s390x under user-mode qemu (GoogleTest from source).
        echo g++-i686-linux-gnu tcl8.6-dev:i386 libgtest-dev:i386 libbenchmark-dev:i386
        echo g++-s390x-linux-gnu qemu-user-static googletest
        ;;
    ci) for g in test tcl9 bench fuzz cross; do group $g; done ;;
    *)
        echo "deps.sh: no group $1" >&2
        exit 2
        ;;
    esac
}

packages() {
    for g in "$@"; do group "$g"; done | tr ' ' '\n' | grep . | sort -u
}

# A package without an architecture must be there for this host's (or for all).
native=$(dpkg --print-architecture 2>/dev/null || :)
installed() {
    dpkg-query -W -f '${Architecture} ${db:Status-Status}\n' "$1" 2>/dev/null |
        grep -q -e "^$native installed\$" -e '^all installed$' -e "^${1#*:} installed\$"
}

[ $# -ge 2 ] || { echo "usage: deps.sh check|list GROUP..." >&2; exit 2; }
action=$1
shift
for g in "$@"; do group "$g" >/dev/null; done
case $action in
list) packages "$@" ;;
check)
    if ! command -v dpkg-query >/dev/null; then
        echo "deps.sh: not a Debian system; the needed packages are not checked" >&2
        exit 0
    fi
    missing=$(for p in $(packages "$@"); do installed "$p" || echo "$p"; done | tr '\n' ' ')
    missing=${missing% }
    [ -n "$missing" ] || exit 0
    command="apt-get install -y --no-install-recommends $missing"
    if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
        echo "deps.sh: installing the missing Debian packages: $missing"
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -q
        $command
    else
        echo "deps.sh: missing Debian packages for make $*. Install them with:" >&2
        echo "    sudo apt-get update && sudo $command" >&2
        exit 1
    fi
    ;;
*)
    echo "usage: deps.sh check|list GROUP..." >&2
    exit 2
    ;;
esac
