# make        configure and build into build/
# make test   build, then run every test
# make demo   the main job on a sandbox device
# make bench  the write benchmarks (not part of the tests)
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=

.PHONY: all configure build programs test demo bench clean

all: build

configure:
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS) -- --no-print-directory

# The demo and the benchmark need the programs only, not the tests.
programs: configure
	@cmake --build $(BUILD) -j $(JOBS) --target updater mbr pkgtool devsim -- --no-print-directory

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

demo: programs
	@bash tools/demo.sh $(BUILD)

bench: programs
	@bash bench/run.sh $(BUILD)

clean:
	rm -rf $(BUILD)
