# The two set-up commands of the README:
#   make run   install what is missing, build, run the daemon in the foreground
#   make test  install what is missing, build, run every test (a failed test
#              runs once more, against a few that depend on machine load)
#   make fuzz  build the fuzz targets with clang apart from the main build and
#              run each for FUZZ_SECONDS (60 by default)
#   make asan  the same suite built with ASan and UBSan in its own build directory
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60

.PHONY: all deps configure build test asan run bench fuzz clean

all: build

deps:
	./scripts/install-deps

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)

configure: deps $(BUILD_DIR)/build.ninja

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 300 --repeat until-pass:2

ASAN_DIR ?= build-asan
asan:
	$(MAKE) test BUILD_DIR=$(ASAN_DIR) CMAKE_FLAGS="$(CMAKE_FLAGS) -DWENDRIFT_SANITIZE=ON"

run: build
	$(BUILD_DIR)/src/app/wendrift start

bench: build
	$(BUILD_DIR)/bench/rpc_bench
	$(BUILD_DIR)/bench/quic_bench
	$(BUILD_DIR)/bench/ssh_bench
	$(BUILD_DIR)/bench/tunnel_bench
	/usr/bin/python3 bench/proxy_bench $(BUILD_DIR)/src/app/wendrift

fuzz: deps
	./scripts/install-fuzz-deps
	cmake -S fuzz -B $(FUZZ_DIR) -G Ninja -DCMAKE_CXX_COMPILER=clang++-14
	cmake --build $(FUZZ_DIR) -j $(JOBS)
	./scripts/run-fuzz $(FUZZ_DIR) $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD_DIR) $(FUZZ_DIR) $(ASAN_DIR)
