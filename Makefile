# The two commands: `make test` and `make demo`. Both install what is missing first.
#
#   make test    build every configuration, run every test natively and under wine
#   make demo    the demo
#   make package the installers, archives and checksums into build/package/
#   make bench   benchmarks (release build)
#   make fuzz    every fuzz target for FUZZ_SECONDS (60) seconds, the random hosts for
#                FUZZ_EXECUTIONS (10^6) executions
#   make deps    install the Debian packages the build needs

SHELL := /bin/bash
.SHELLFLAGS := -eu -o pipefail -c

PRESETS := linux-debug windows-x64 linux-tsan linux-fuzz linux-release
# Seconds each fuzz target runs in `make fuzz` (the test run uses the build's own 15 s), and the
# executions the two random hosts run instead.
FUZZ_SECONDS ?= 60
FUZZ_EXECUTIONS ?= 1000000
JOBS ?= $(shell nproc)
# Build trees go to $(BUILD_ROOT)/<preset>; a second checkout or worker can use its own root.
BUILD_ROOT ?= build

PACKAGES := cmake ninja-build g++ pkg-config googletest libgtest-dev libgmock-dev \
            libbenchmark-dev libssl-dev openssl osslsigncode \
            g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev binutils-mingw-w64-x86-64 \
            wine64 dpf-source sox clang-19 libclang-rt-19-dev xvfb imagemagick \
            libcli11-dev libsndfile1-dev libfftw3-dev \
            libzip-dev libz-mingw-w64-dev nlohmann-json3-dev unzip wixl msitools \
            python3-jsonschema nsis lintian dpkg-dev

.PHONY: test demo package bench fuzz deps build $(addprefix build-,$(PRESETS) demo) clean

test: deps build
	@scripts/run-tests.sh $(BUILD_ROOT) linux-debug windows-x64 linux-tsan linux-fuzz

build: $(addprefix build-,$(PRESETS))

# A static pattern rule: make looks for no implicit rule for a phony target.
$(addprefix build-,$(PRESETS) demo): build-%:
	@cmake --preset $* -B $(BUILD_ROOT)/$* >/dev/null
	@cmake --build $(BUILD_ROOT)/$* -j $(JOBS)

# The demo and the benchmarks use the demo build: a release build with a throw-away CA, the
# reference engine signed by it and a registry file, all inside its build tree.
demo: deps build-demo
	@scripts/demo.sh $(BUILD_ROOT)/demo

# The signed Windows installers, the zip of the .clap, the Linux package and SHA256SUMS. The
# signer comes from VELMORA_SIGNING_PKCS12 / VELMORA_SIGNING_PASSWORD_FILE (docs/installing.md).
package: deps
	@scripts/package.sh $(BUILD_ROOT) $(JOBS)

DEMO_TREE = $(abspath $(BUILD_ROOT)/demo)
bench: deps build-demo
	@mkdir -p $(DEMO_TREE)/appdata
	@VELMORA_REGISTRY_FILE=$(DEMO_TREE)/registry.reg XDG_DATA_HOME=$(DEMO_TREE)/appdata \
	    $(DEMO_TREE)/bench/lyreon_bench

fuzz: deps build-linux-fuzz
	@scripts/run-fuzz.sh $(BUILD_ROOT)/linux-fuzz $(FUZZ_SECONDS) $(FUZZ_EXECUTIONS)

deps:
	@missing=$$(for p in $(PACKAGES); do \
	    dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || \
	    echo $$p; done); \
	if [ -n "$$missing" ]; then \
	    echo "make deps: downloading and installing Debian packages (about a minute):" \
	        $$missing; \
	    SUDO=$$( [ "$$(id -u)" = 0 ] || echo sudo ); \
	    $$SUDO apt-get update -qq; \
	    $$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
	        $$missing >/dev/null; \
	fi

clean:
	rm -rf $(BUILD_ROOT)
