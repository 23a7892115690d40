# 32-bit x86: Debian's i686 cross compiler against the i386 multiarch libraries (Tcl,
# GoogleTest, Google Benchmark from `apt-get install tcl8.6-dev:i386 ...`).  The host kernel
# runs the results directly; the Tcl suite runs under a tclsh built here for the target,
# since a 32-bit package cannot be loaded into the host's 64-bit tclsh.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
# Multiarch: the target's libraries and package configurations live in /usr/lib/i386-linux-gnu.
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
# pkg-config must describe the target's libraries, not the host's of the same name.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig)
# Without SSE in the baseline, GCC notes that returning a 16-byte vector by value has another
# ABI; the vector helpers are inline and internal, so no call crosses such a boundary.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
