# Thin wrapper around CMake.  `make test` runs every suite twice: a normal build in build/
# and an AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/.
JOBS  ?= $(shell nproc)
# Debian's tcl8.6 alone installs only tclsh8.6; plain tclsh comes with the package tcl.
TCLSH ?= $(firstword $(shell which tclsh tclsh8.6 2>/dev/null) tclsh)
# Build folder that `make install` installs from and `make uninstall` undoes.
BUILD_DIR ?= build

.PHONY: all build asan test soak demo bench install uninstall fuzz clean format test-i386 test-s390x \
        test-tcl9

all: build

build:
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build -j $(JOBS)

asan:
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DVORN_SANITIZE=ON
	cmake --build build-asan -j $(JOBS)

# demo and test first check for the Debian packages they need (tools/deps.sh): as root they
# install what is missing, otherwise they print the command that would.
test:
	@tools/deps.sh check test
	$(MAKE) --no-print-directory build asan
	ctest --test-dir build --output-on-failure
	ctest --test-dir build-asan --output-on-failure

# The other legs (cmake/*.cmake): 32-bit x86 runs natively, big-endian s390x under qemu;
# the s390x leg then trades spectrum files both ways with the host's package in build/.
# A test labelled skip-i386 or skip-s390x sits out that leg; tests see VORN_TEST_LEG.
test-i386:
	cmake -S . -B build-i386 -DCMAKE_TOOLCHAIN_FILE=cmake/i686-linux-gnu.cmake
	cmake --build build-i386 -j $(JOBS)
	readelf -h build-i386/libvaravodededor.so.1 | grep 'Class: *ELF32'
	VORN_TEST_LEG=i386 ctest --test-dir build-i386 --output-on-failure -LE skip-i386

test-s390x: build
	cmake -S . -B build-s390x -DCMAKE_TOOLCHAIN_FILE=cmake/s390x-linux-gnu.cmake \
	      -DVORN_PEER_BUILD=$(CURDIR)/build
	cmake --build build-s390x -j $(JOBS)
	VORN_TEST_LEG=s390x ctest --test-dir build-s390x --output-on-failure -LE skip-s390x

# The demo draws its pictures with spectool; its viewer section needs a display for Tk:
# without one, a virtual X server.
demo:
	@tools/deps.sh check demo
	$(MAKE) --no-print-directory build
	sh tests/view/withdisplay.sh $(TCLSH) examples/demo.tcl build

# The multi-process tests at length, outside CI: the timed run for SOAK_SECONDS, every
# round-based one SOAK_REPEAT times, normally and under the sanitizers (among them writes
# beside a re-creating neighbour); the kills amid whole-window writes SOAK_REPEAT times in
# both builds, since the sanitizers' copies tear counts; then look-ups beside growing texts
# with a guard page behind every mapping, and the fill stress.
SOAK_SECONDS ?= 60
SOAK_REPEAT ?= 20
soak: build asan
	VORN_SOAK_SECONDS=$(SOAK_SECONDS) build/tests/store_test_sharing --gtest_repeat=$(SOAK_REPEAT)
	VORN_SOAK_SECONDS=$(SOAK_SECONDS) build-asan/tests/store_test_sharing --gtest_repeat=2
	build/tests/store_test_sharing --gtest_filter=Sharing.KilledWritesLeaveEachCountWhole --gtest_repeat=$(SOAK_REPEAT)
	build-asan/tests/store_test_sharing --gtest_filter=Sharing.KilledWritesLeaveEachCountWhole --gtest_repeat=$(SOAK_REPEAT)
	VORN_SOAK_SECONDS=$(SOAK_SECONDS) build/tests/store_test_getspect --gtest_filter='GetSpect.LookupsBeside*'
	build/tests/api_test_kapfill --gtest_filter='KapFill.FourProcesses*:KapFill.Threads*:KapFill.DeletedOrRecreated*' --gtest_repeat=$(SOAK_REPEAT)

bench: build
	cmake --build build -j $(JOBS) --target bench
	bench/run.sh build

# Both Tcl packages, 8.6 and 9.0, from one build folder: Tcl 9 comes from the host where it has
# Tcl 9's headers, otherwise from Debian 13's packages (tools/tcl9.sh, into build-tcl9/tcl9).
# Runs every Tcl suite under tclsh9.0, the script both interpreters must print alike, and the
# installed copy under both; then the commands again under ASan + UBSan (build-tcl9-asan).
TCL9 = -DVORN_TCL9_ROOT="$$root" -DVORN_TCLSH9=$(CURDIR)/build-tcl9/tcl9/tclsh9.0
test-tcl9:
	@tools/deps.sh check tcl9
	root=$$(tools/tcl9.sh build-tcl9/tcl9) && \
	cmake -S . -B build-tcl9 -DCMAKE_BUILD_TYPE=RelWithDebInfo $(TCL9) && \
	cmake -S . -B build-tcl9-asan -DCMAKE_BUILD_TYPE=Debug -DVORN_SANITIZE=ON $(TCL9)
	cmake --build build-tcl9 -j $(JOBS) --target varavodededor varavodededor_tcl9 spectool
	cmake --build build-tcl9-asan -j $(JOBS) --target varavodededor varavodededor_tcl9
	ctest --test-dir build-tcl9 --output-on-failure --no-tests=error -L tcl9
	ctest --test-dir build-tcl9-asan --output-on-failure --no-tests=error -L tcl9

# DESTDIR stages the installation; PREFIX, when given, replaces the configured prefix.
# BUILD_DIR=build-tcl9 installs both Tcl packages after make test-tcl9.
install: $(if $(filter build,$(BUILD_DIR)),build)
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD_DIR) $(if $(PREFIX),--prefix "$(PREFIX)")

# Removes every file the last `make install` installed (same DESTDIR), with the bytecode
# Python compiled from it, then each folder left empty, up to the prefix, which the pkg-config file's place tells.
uninstall:
	@test -f $(BUILD_DIR)/install_manifest.txt || \
	  { echo "uninstall: no $(BUILD_DIR)/install_manifest.txt; nothing was installed from $(BUILD_DIR)/" >&2; exit 1; }
	@prefix=$$(sed -n 's|/lib/pkgconfig/varavodededor\.pc$$||p' $(BUILD_DIR)/install_manifest.txt); \
	while IFS= read -r f || [ -n "$$f" ]; do \
	  rm -f "$(DESTDIR)$$f" && echo "-- Removed: $(DESTDIR)$$f"; \
	  d=$$(dirname "$$f"); \
	  case "$$f" in *.py) rm -f "$(DESTDIR)$$d/__pycache__/$$(basename "$$f" .py)".*.pyc; \
	                      rmdir "$(DESTDIR)$$d/__pycache__" 2>/dev/null || :;; esac; \
	  while [ "$$d" != "$$prefix" ] && [ "$$d" != / ] && rmdir "$(DESTDIR)$$d" 2>/dev/null; do \
	    d=$$(dirname "$$d"); \
	  done; \
	done < $(BUILD_DIR)/install_manifest.txt

# Each libFuzzer harness for FUZZ_SECONDS, then executions and coverage per harness.
FUZZ_SECONDS ?= 60
FUZZ_FORMATS = hdf5 cnf spc chn radware n42 iaea mat text
FUZZ_TARGETS = fuzz_spectrum fuzz_rle fuzz_pattern fuzz_fill fuzz_render fuzz_serve \
               $(addprefix fuzz_formats_,$(FUZZ_FORMATS))
fuzz:
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_FUZZ=ON
	cmake --build build-fuzz -j $(JOBS) --target $(FUZZ_TARGETS)
	tests/fuzz/run.sh build-fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build build-asan build-fuzz build-i386 build-s390x build-tcl9 build-tcl9-asan

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')
