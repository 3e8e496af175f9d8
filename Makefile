# The two commands: `make test` and `make demo`. Both install what is missing first.
#
#   make test    build every configuration, run every test natively and under wine
#   make demo    the demo
#   make bench   benchmarks (release build)
#   make fuzz    every fuzz target for FUZZ_SECONDS (60) seconds
#   make deps    install the Debian packages the build needs

SHELL := /bin/bash
.SHELLFLAGS := -eu -o pipefail -c

PRESETS := linux-debug windows-x64 linux-tsan linux-fuzz linux-release
# Seconds each fuzz target runs in `make fuzz` (the test run uses the build's own 15 s).
FUZZ_SECONDS ?= 60
JOBS ?= $(shell nproc)
# Build trees go to $(BUILD_ROOT)/<preset>; a second checkout or worker can use its own root.
BUILD_ROOT ?= build

PACKAGES := cmake ninja-build g++ pkg-config googletest libgtest-dev libgmock-dev \
            libbenchmark-dev libssl-dev openssl osslsigncode \
            g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev binutils-mingw-w64-x86-64 \
            wine64 dpf-source clang-19 libclang-rt-19-dev

.PHONY: test demo bench fuzz deps build $(addprefix build-,$(PRESETS)) clean

test: deps build
	@scripts/run-tests.sh $(BUILD_ROOT) linux-debug windows-x64 linux-tsan linux-fuzz

build: $(addprefix build-,$(PRESETS))

# A static pattern rule: make looks for no implicit rule for a phony target.
$(addprefix build-,$(PRESETS)): build-%:
	@cmake --preset $* -B $(BUILD_ROOT)/$* >/dev/null
	@cmake --build $(BUILD_ROOT)/$* -j $(JOBS)

demo: deps build-linux-release
	@echo "make demo: the demo plays a phrase through the plug-in and the reference engine;"
	@echo "it arrives with the reference engine. The release module is built:"
	@ls -1 "$(BUILD_ROOT)/linux-release/src/Bravuna Lyreon.clap"

bench: deps build-linux-release
	@$(BUILD_ROOT)/linux-release/bench/lyreon_bench

fuzz: deps build-linux-fuzz
	@scripts/run-fuzz.sh $(BUILD_ROOT)/linux-fuzz $(FUZZ_SECONDS)

deps:
	@missing=$$(for p in $(PACKAGES); do \
	    dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || \
	    echo $$p; done); \
	if [ -n "$$missing" ]; then \
	    echo "installing: $$missing"; \
	    SUDO=$$( [ "$$(id -u)" = 0 ] || echo sudo ); \
	    $$SUDO apt-get update -qq; \
	    DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq --no-install-recommends \
	        $$missing >/dev/null; \
	fi

clean:
	rm -rf $(BUILD_ROOT)
