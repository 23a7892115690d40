#!/bin/sh
# Makes a Tcl 9.0 interpreter and its headers available for the Tcl 9 package.
# Usage: tools/tcl9.sh DIR
#
# Where the host has tclsh9.0 and the Tcl 9 headers (Debian 13 and later), DIR/tclsh9.0 is a
# link to the system's.  On Debian 12, Debian 13's binary packages are fetched through an apt
# configuration of DIR's own (sources, lists and cache under DIR/apt; the system's sources
# and installed packages are neither read nor touched), unpacked with dpkg -x into DIR/root,
# and DIR/tclsh9.0 is a wrapper that runs that interpreter.  Either way the last line printed
# is the prefix holding include/tcl9.0, for -DVORN_TCL9_ROOT (the only line on standard
# output; everything else goes to standard error).  Running it again reuses what
# is there.
set -eu
dir=$(mkdir -p "$1" && cd "$1" && pwd)
suite=trixie
mirror=${VORN_TCL9_MIRROR:-http://deb.debian.org/debian}
packages="libtcl9.0 tcl9.0 tcl9.0-dev libtommath1 libtk9.0"
multiarch=$(gcc -print-multiarch 2>/dev/null || echo x86_64-linux-gnu)

if command -v tclsh9.0 >/dev/null && [ -f /usr/include/tcl9.0/tcl.h ]; then
    ln -sf "$(command -v tclsh9.0)" "$dir/tclsh9.0"
    echo /usr
    exit 0
fi

root=$dir/root

# Debian 13's libtcl9.0.so asks libm for fmod@GLIBC_2.38 (its Tk library for fmod and fmodf
# too), a version Debian 12's C library lacks; both exist there at the architecture's first
# version (GLIBC_2.2.5 on x86-64), the one every earlier build bound to.  The copy in DIR/lib
# takes that one version need, retargeted: its entry in .gnu.version_r gets the name offset
# and hash of that version.  Any other need newer than this host's C library is an error, not
# something to patch.
retarget() {
    mkdir -p "$dir/lib"
    host=$(getconf GNU_LIBC_VERSION | sed 's/.* //')
    syms=$(readelf --dyn-syms -W "$1" | grep -o '[A-Za-z_0-9]*@GLIBC_[0-9.]*' | sort -u |
           while IFS=@ read -r sym version; do
               newest=$(printf '%s\n%s\n' "${version#GLIBC_}" "$host" | sort -V | tail -n 1)
               [ "$newest" = "$host" ] || echo "$sym@$version"
           done | grep -v -x -e 'fmod@GLIBC_2.38' -e 'fmodf@GLIBC_2.38' || :)
    if [ -n "$syms" ]; then
        echo "tcl9.sh: $1 needs" $syms "beyond C library $host;" \
             "only fmod and fmodf at GLIBC_2.38 can be retargeted" >&2
        exit 1
    fi
    libm=$(gcc -print-file-name=libm.so.6)
    base=$(readelf --dyn-syms -W "$libm" | sed -n 's/.* fmod@@*\(GLIBC_[0-9.]*\)$/\1/p' |
           sort -V | head -n 1)
    python3 - "$1" "$dir/lib/$(basename "$1")" "$base" <<'PYTHON'
import struct, sys

def elf_hash(name):
    h = 0
    for c in name:
        h = ((h << 4) + c) & 0xFFFFFFFF
        g = h & 0xF0000000
        if g:
            h ^= g >> 24
        h &= ~g & 0xFFFFFFFF
    return h

data = bytearray(open(sys.argv[1], "rb").read())
assert data[:4] == b"\x7fELF", "no ELF file"
wide = data[4] == 2
end = "<" if data[5] == 1 else ">"
shoff, = struct.unpack_from(end + ("Q" if wide else "I"), data, 0x28 if wide else 0x20)
shentsize, shnum = struct.unpack_from(end + "HH", data, 0x3A if wide else 0x2E)
sections = []
for i in range(shnum):
    at = shoff + i * shentsize
    if wide:
        _, kind, _, _, off, size, link = struct.unpack_from(end + "IIQQQQI", data, at)
    else:
        _, kind, _, _, off, size, link = struct.unpack_from(end + "IIIIIII", data, at)
    sections.append((kind, off, size, link))
SHT_GNU_verneed = 0x6FFFFFFE
verneed = [s for s in sections if s[0] == SHT_GNU_verneed]
assert len(verneed) == 1, "no version needs"
_, need, _, link = verneed[0]
strtab = sections[link][1]

def string(offset):
    start = strtab + offset
    return bytes(data[start:data.index(0, start)])

old, new = b"GLIBC_2.38", sys.argv[3].encode()
new_name = None
patched = 0
while True:
    _, count, file_name, aux, next_need = struct.unpack_from(end + "HHIII", data, need)
    entries = []
    at = need + aux
    for _ in range(count):
        entries.append(at)
        _, _, _, name, next_aux = struct.unpack_from(end + "IHHII", data, at)
        if string(name) == new:
            new_name = name
        at += next_aux
    if string(file_name) == b"libm.so.6":
        for at in entries:
            h, flags, other, name, next_aux = struct.unpack_from(end + "IHHII", data, at)
            if string(name) == old:
                targets = (at, flags, other, next_aux)
                patched += 1
    if next_need == 0:
        break
    need += next_need
assert patched == 1 and new_name is not None, "no single libm GLIBC_2.38 need to retarget"
at, flags, other, next_aux = targets
struct.pack_into(end + "IHHII", data, at, elf_hash(new), flags, other, new_name, next_aux)
open(sys.argv[2], "wb").write(data)
PYTHON
}
if [ ! -f "$dir/done" ]; then
    apt=$dir/apt
    rm -rf "$root" "$apt"
    mkdir -p "$apt/sources.list.d" "$apt/preferences.d" "$apt/state/lists/partial" \
             "$apt/cache/archives/partial" "$apt/debs" "$root"
    : >"$apt/state/status"
    echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror $suite main" \
        >"$apt/sources.list"
    arch=$(dpkg --print-architecture)
    set -- -q -o Dir::Etc::sourcelist="$apt/sources.list" \
           -o Dir::Etc::sourceparts="$apt/sources.list.d" \
           -o Dir::Etc::preferencesparts="$apt/preferences.d" \
           -o Dir::Etc::preferences="$apt/preferences" \
           -o Dir::State="$apt/state" -o Dir::State::status="$apt/state/status" \
           -o Dir::Cache="$apt/cache" -o APT::Architecture="$arch" \
           -o APT::Architectures="$arch" -o APT::Sandbox::User=root \
           -o Debug::NoLocking=1
    echo "tcl9.sh: fetching $packages from Debian $suite into $dir" >&2
    apt-get "$@" update >&2
    (cd "$apt/debs" && apt-get "$@" download $packages >&2) ||
        (cd "$apt/debs" && apt-get "$@" download $(echo $packages | sed 's/ libtk9.0//') >&2)
    for deb in "$apt/debs"/*.deb; do dpkg -x "$deb" "$root"; done
    retarget "$root/usr/lib/$multiarch/libtcl9.0.so"
    # Tk 9, where the archive has it: its package index, found through the auto_path entry
    # beside tclsh9.0's script library, loads the retargeted copy; Tk finds its scripts in
    # ../tk9.0 from Tcl's.
    tk=$root/usr/lib/$multiarch/libtcl9tk9.0.so
    if [ -f "$tk" ]; then
        retarget "$tk"
        mkdir -p "$root/usr/lib/tk9.0-index"
        sed "s|/usr/lib/$multiarch|$dir/lib|" \
            "$root/usr/lib/tcltk/$multiarch/tk9.0/pkgIndex.tcl" >"$root/usr/lib/tk9.0-index/pkgIndex.tcl"
    fi
    ln -sf "$root/usr/lib/$multiarch/libtommath.so.1" "$dir/lib/"
    # tclsh9.0 finds its script library beside itself (../lib/tcl9.0), so no TCL_LIBRARY
    # leaks into the 8.6 interpreters a test may start; its modules (tcltest among them) lie
    # where Debian's copy names a fixed path, so the module path comes from Tcl 9's own
    # variable, which 8.6 does not read.
    cat >"$dir/tclsh9.0" <<WRAPPER
#!/bin/sh
export LD_LIBRARY_PATH="$dir/lib\${LD_LIBRARY_PATH:+:\$LD_LIBRARY_PATH}"
export TCL9_0_TM_PATH="$root/usr/lib/tcl9.0/tcl9"
exec "$root/usr/bin/tclsh9.0" "\$@"
WRAPPER
    chmod +x "$dir/tclsh9.0"
    echo 'puts "tcl9.sh: tclsh9.0 [info patchlevel] runs"' | "$dir/tclsh9.0" >&2
    touch "$dir/done"
fi
echo "$root/usr"
