# Thin wrapper around CMake.  `make test` runs every suite twice: a normal build in build/
# and an AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/.
JOBS  ?= $(shell nproc)
TCLSH ?= tclsh
# Build folder that `make install` installs from and `make uninstall` undoes.
BUILD_DIR ?= build

.PHONY: all build asan test demo bench install uninstall fuzz clean format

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

# DESTDIR stages the installation; PREFIX, when given, replaces the configured prefix.
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD_DIR) $(if $(PREFIX),--prefix "$(PREFIX)")

# Removes every file the last `make install` installed (same DESTDIR), then each folder
# left empty, up to the prefix, which the pkg-config file's place tells.
uninstall:
	@test -f $(BUILD_DIR)/install_manifest.txt || \
	  { echo "uninstall: no $(BUILD_DIR)/install_manifest.txt; nothing was installed from $(BUILD_DIR)/" >&2; exit 1; }
	@prefix=$$(sed -n 's|/lib/pkgconfig/varavodededor\.pc$$||p' $(BUILD_DIR)/install_manifest.txt); \
	while IFS= read -r f || [ -n "$$f" ]; do \
	  rm -f "$(DESTDIR)$$f" && echo "-- Removed: $(DESTDIR)$$f"; \
	  d=$$(dirname "$$f"); \
	  while [ "$$d" != "$$prefix" ] && [ "$$d" != / ] && rmdir "$(DESTDIR)$$d" 2>/dev/null; do \
	    d=$$(dirname "$$d"); \
	  done; \
	done < $(BUILD_DIR)/install_manifest.txt

# Each libFuzzer harness for FUZZ_SECONDS, then executions and coverage per harness.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS = fuzz_spectrum fuzz_rle fuzz_pattern
fuzz:
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_FUZZ=ON
	cmake --build build-fuzz -j $(JOBS) --target $(FUZZ_TARGETS)
	tests/fuzz/run.sh build-fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build build-asan build-fuzz

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')
