# patchclass: top-level commands. Each target installs what it needs (apt runs
# only when a package is missing), then configures with the CMake preset
# "release" and builds in build/.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps build test demo bench fuzz tables clean

all: build

deps:
	@scripts/install-deps.sh

build: deps
	cmake --preset release -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Classifies the bundled default input; leaves noisy.png and patchmap.png in demo-out/.
demo: build
	BUILD=$(BUILD) scripts/demo.sh

bench: deps
	BUILD=$(BUILD) scripts/bench.sh

fuzz: deps
	scripts/fuzz.sh

# Retrains the built-in mixture tables (src/mixture/tables_07.cpp) from the
# training images of Debian's python3-skimage.
tables: deps
	BUILD=$(BUILD) scripts/train-tables.sh

clean:
	rm -rf $(BUILD)
