# Big-endian s390x: the library and its GoogleTest suite only (no Tcl for the target), run
# under user-mode qemu.  GoogleTest is compiled from Debian's sources, since there are no
# s390x GoogleTest libraries to link against.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(CMAKE_C_COMPILER s390x-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER s390x-linux-gnu-g++)
# ctest puts the emulator before every test program; -L finds the target's loader and libc.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-s390x-static -L /usr/s390x-linux-gnu)
set(VORN_TCL OFF CACHE BOOL "")
set(VORN_BENCH OFF CACHE BOOL "")
set(VORN_GTEST_SOURCE /usr/src/googletest CACHE PATH "")
