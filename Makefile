# The two set-up commands of the README:
#   make run   install what is missing, build, run the daemon in the foreground
#   make test  install what is missing, build, run every test
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build test run bench clean

all: build

deps:
	./scripts/install-deps

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)

configure: deps $(BUILD_DIR)/build.ninja

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 300

run: build
	$(BUILD_DIR)/src/app/wendrift start

bench: build
	$(BUILD_DIR)/bench/rpc_bench
	$(BUILD_DIR)/bench/quic_bench
	$(BUILD_DIR)/bench/ssh_bench
	$(BUILD_DIR)/bench/tunnel_bench
	/usr/bin/python3 bench/proxy_bench $(BUILD_DIR)/src/app/wendrift

clean:
	rm -rf $(BUILD_DIR)
