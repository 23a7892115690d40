# Thin wrapper around CMake.  `make test` runs every suite twice: a normal build in build/
# and an AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/.
JOBS  ?= $(shell nproc)
TCLSH ?= tclsh

.PHONY: all build asan test demo bench install clean format

all: build

build:
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build -j $(JOBS)

asan:
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DVORN_SANITIZE=ON
	cmake --build build-asan -j $(JOBS)

test: build asan
	ctest --test-dir build --output-on-failure
	ctest --test-dir build-asan --output-on-failure

# The demo ends with pictures, for which Tk needs a display: without one, a virtual X server.
demo: build
	sh tests/view/withdisplay.sh $(TCLSH) examples/demo.tcl build

bench: build
	cmake --build build -j $(JOBS) --target bench
	bench/run.sh build

install: build
	cmake --install build

clean:
	rm -rf build build-asan

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')
