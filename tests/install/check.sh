#!/bin/sh
# Installs the build into a temporary prefix, builds the C example against that copy once
# through pkg-config and once through find_package, runs both, then uninstalls and expects
# nothing left.  Usage: check.sh source-folder build-folder
set -eu
src=$1
build=$2
tmp=$(mktemp -d)
manifest=$build/install_manifest.txt
# The manifest belongs to the user's own `make install`: keep it.
[ -f "$manifest" ] && cp "$manifest" "$tmp/manifest.saved"
cleanup() {
    if [ -f "$tmp/manifest.saved" ]; then cp "$tmp/manifest.saved" "$manifest"; else rm -f "$manifest"; fi
    rm -rf "$tmp"
}
trap cleanup EXIT
expect="channels 16-23: largest 510"

DESTDIR= cmake --install "$build" --prefix "$tmp/prefix" >/dev/null

# A versioned shared library, and a package that a plain tclsh finds through auto_path.
readelf -d "$tmp/prefix/lib/libvaravodededor.so.1" | grep -q 'SONAME.*\[libvaravodededor\.so\.1\]'
test "$(readlink "$tmp/prefix/lib/libvaravodededor.so")" = libvaravodededor.so.1
test "$(echo 'lappend auto_path '"$tmp/prefix/lib/tcltk"'; puts [package require VaraVodEdedor]' |
        "${TCLSH:-tclsh}")" = 1.0
# Where the Tcl 9 package was built (TCLSH9 names its interpreter), the same index loads it
# into tclsh9.0, from the build folder and from the install, through TCLLIBPATH as a user would.
if [ -n "${TCLSH9:-}" ]; then
    test -f "$tmp/prefix/lib/tcltk/varavodededor1.0/libtcl9varavodededor1.0.so"
    loads() { # TCLLIBPATH, the folder the library must come from
        test "$(echo 'puts [package require VaraVodEdedor]/[info tclversion]
                      puts [file dirname [lindex [lsearch -inline -index 1 [info loaded] Varavodededor] 0]]
                      ::Spectrum::Error 0' | TCLLIBPATH="$1" "$TCLSH9")" = "1.0/9.0
$2"
    }
    loads "$build" "$build"
    loads "$tmp/prefix/lib/tcltk" "$tmp/prefix/lib/tcltk/varavodededor1.0"
fi

# The installed spectool finds the installed library by itself: no TCLLIBPATH, no
# LD_LIBRARY_PATH, wherever the prefix lies.
mkdir "$tmp/data"
echo 'lappend auto_path '"$tmp/prefix/lib/tcltk"'; package require VaraVodEdedor
      ::Spectrum::New1D '"$tmp/data/energy"' 0 4 5
      ::Spectrum::Write1D '"$tmp/data/energy"' 0 4 [binary format n* {1 2 30 4}] 5 1' |
    "${TCLSH:-tclsh}"
env -u TCLLIBPATH -u LD_LIBRARY_PATH -u DISPLAY "$tmp/prefix/bin/spectool" ls "$tmp/data/*" |
    grep -q '^spectrum  energy'
env -u TCLLIBPATH -u LD_LIBRARY_PATH -u DISPLAY \
    "$tmp/prefix/bin/spectool" png "$tmp/data/energy" "$tmp/energy.png" >/dev/null
test -s "$tmp/energy.png"

# Only the public headers are installed, and each compiles alone as C.
inc=$tmp/prefix/include/varavodededor
test "$(cd "$inc" && find . -type f | sort | tr '\n' ' ')" = \
    "./analysis/kapanalysis.h ./api/kapaccess.h ./kapaccess.h ./kaptypes.h ./store/vornstore.h ./support/vornsupport.h ./vvformats.h ./window/kaptypes.h ./window/vornwindow.h "
for h in analysis/kapanalysis.h kapaccess.h kaptypes.h store/vornstore.h support/vornsupport.h window/vornwindow.h vvformats.h; do
    echo "#include \"$h\"" | cc -std=c11 -Wall -Werror -fsyntax-only -I"$inc" -x c -
done

# A C++ consumer of the type table: one dispatch names each code's C++ type, whose size is
# the one the library reports; built and run against the installed copy.
cat >"$tmp/types.cpp" <<'CPP'
#include <kapaccess.h>
#include <kaptypes.h>
#include <cstdio>
int main() {
    static_assert(kap::typeOf<float>() == KAP_TYPE_FLOAT32, "float is float32");
    static_assert(kap::typeSize(KAP_TYPE_INT16) == 2, "int16 is two bytes");
    int wrong = 0;
    kap::forEachType([&](auto tag) {
        if (int(sizeof(typename decltype(tag)::type)) != KAPtypeSize(tag.code)) ++wrong;
    });
    std::printf("%s %d\n", KAPtypeName(KAP_TYPE_UINT8), wrong);
    return wrong;
}
CPP
c++ -std=c++17 -Wall -Wextra -Werror -I"$inc" "$tmp/types.cpp" -L"$tmp/prefix/lib" \
    -Wl,-rpath,"$tmp/prefix/lib" -lvaravodededor -o "$tmp/types"
test "$("$tmp/types")" = "uint8 0"

# pkg-config; the run-time path comes from the package's libdir.
export PKG_CONFIG_PATH="$tmp/prefix/lib/pkgconfig"
sed 's|"api/kapaccess.h"|<kapaccess.h>|' "$src/examples/kapfill.c" >"$tmp/kapfill.c"
cc -std=c11 -Wall -Werror "$tmp/kapfill.c" $(pkg-config --cflags --libs varavodededor) \
    -Wl,-rpath,"$(pkg-config --variable=libdir varavodededor)" -o "$tmp/kapfill-pc"
"$tmp/kapfill-pc" "$tmp/pc.spec" | grep -q "$expect"

# find_package with the imported target.
mkdir "$tmp/project"
cp "$src/examples/kapfill.c" "$tmp/project/"
cat >"$tmp/project/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(kapuser C)
find_package(VaraVodEdedor 1.0 REQUIRED)
add_executable(kapfill kapfill.c)
target_link_libraries(kapfill PRIVATE VaraVodEdedor::varavodededor)
CMAKE
cmake -S "$tmp/project" -B "$tmp/project/build" -DCMAKE_PREFIX_PATH="$tmp/prefix" >/dev/null
cmake --build "$tmp/project/build" >/dev/null
"$tmp/project/build/kapfill" "$tmp/cmake.spec" | grep -q "$expect"

make -s -C "$src" uninstall BUILD_DIR="$build" >/dev/null
left=$(find "$tmp/prefix" -mindepth 1)
if [ -n "$left" ]; then
    echo "left behind after uninstall:"
    echo "$left"
    exit 1
fi
echo "installed copy builds and runs through pkg-config and find_package; uninstall leaves nothing"
