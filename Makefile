# make demo   installs, builds, starts the sandbox realm and tours the tool
# make test   installs, builds and runs the whole test suite
# make bench  runs the benchmarks under bench/
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps configure build test demo bench clean

all: build

deps:
	bash scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: configure
	ninja -C $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

demo: build
	bash scripts/demo.sh $(BUILD)

bench: build
	bash bench/run-all.sh $(BUILD)

clean:
	rm -rf $(BUILD)
