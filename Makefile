# make        configure and build into build/
# make test   set up, build, then run every test (LABEL=unit: the fast part only)
# make demo   set up, build the programs, then the main job on a sandbox device
# make board  the demo's package through both stages on the emulated ARM board
# make bench  the write benchmarks (not part of the tests)
# make package  the Debian package of the host tools, in build/ (CPack)
# make setup  install the Debian packages the build and the tests need (tools/setup.sh)
#
# PRESET=arm, asan or fuzz: another build of CMakePresets.json, in build-PRESET/.
# Any CMake generator works (CMAKE_GENERATOR=Ninja make test).
PRESET ?= host
BUILD ?= $(if $(filter host,$(PRESET)),build,build-$(PRESET))
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
LABEL ?=

# No "Entering directory" lines from the make that cmake --build runs under
# the Makefile generator; other generators ignore it.
MAKEFLAGS += --no-print-directory

.PHONY: all setup configure build programs test demo board bench package clean

all: build

# Whatever is missing is installed (as root) or named, then the build goes on.
setup:
	@bash tools/setup.sh || true

# The commands of the README set the machine up first.
configure: $(if $(filter test demo board package,$(MAKECMDGOALS)),setup)
	@cmake --preset $(PRESET) -B $(BUILD) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The demo and the benchmark need the programs only, not the tests.
programs: configure
	@cmake --build $(BUILD) -j $(JOBS) --target updater mbr pkgtool devsim

# ctest shows no reason for a skipped test: where the board's pieces cannot
# be had here, the line that says how to get them is shown after the run.
test: build
	ctest --test-dir $(BUILD) --output-on-failure --no-tests=error -j $(JOBS) $(if $(LABEL),-L $(LABEL))
	@$(if $(filter-out board,$(LABEL)),true,sed 's/^board: /board tests skipped: /' $(BUILD)/board/unavailable 2>/dev/null || true)

demo: programs
	@bash tools/demo.sh $(BUILD)

# The board's pieces and the ARM cross compiler come from Debian's packages,
# once (tools/board/fetch.sh); the build is configured again to find the
# compiler, then builds the static ARM updater beside the programs.
board: configure
	@bash tools/board/fetch.sh --compiler $(BUILD)/board
	@cmake --preset $(PRESET) -B $(BUILD) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target updater mbr pkgtool devsim updater_arm
	@bash tools/demo.sh $(BUILD) --board

bench: programs
	@bash bench/run.sh $(BUILD)

# The tools and their manual pages, not the tests; then cpack, whose
# dpkg-shlibdeps names the package's dependencies.
package: configure
	@cmake --build $(BUILD) -j $(JOBS) --target pkgtool devsim mbr manpages
	@cd $(BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD)
