# A thin wrapper over CMake. `make demo` and `make test` are the two set-up
# commands; everything else is plain cmake (see README.md).
BUILD ?= build
JOBS ?= $(shell nproc)
WERROR ?= ON
CMAKE_FLAGS ?=
# DEPS=skip leaves out the check for the Debian packages of packages.txt.
DEPS ?= install

# Hostile-input builds, each in a folder of its own, both with clang.
CLANGXX ?= clang++-14
CLANG ?= clang-14
SANITIZE_BUILD ?= build-sanitize
FUZZ_BUILD ?= build-fuzz
# Seconds each fuzz target runs for.
FUZZ_SECONDS ?= 60
# Extra libFuzzer options, e.g. FUZZ_FLAGS=-runs=1000000
FUZZ_FLAGS ?=

# Sanitizer reports halt the run with a stack trace.
ASAN_OPTS = detect_stack_use_after_return=1:strict_string_checks=1
UBSAN_OPTS = print_stacktrace=1:halt_on_error=1
SANITIZER_ENV = ASAN_OPTIONS=$(ASAN_OPTS) UBSAN_OPTIONS=$(UBSAN_OPTS)

.PHONY: all deps configure build build-tool demo test install package clean sanitize fuzz fuzz-build

all: build

# Installs the Debian packages that are missing (see scripts/install-deps);
# quick and silent when all are there.
deps:
ifneq ($(DEPS),skip)
	@scripts/install-deps
endif

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DSTAGEFIT_WERROR=$(WERROR) $(CMAKE_FLAGS)

# Everything: the tool, its man page, the tests and the benchmarks.
build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The tool alone, without GoogleTest and the tests.
build-tool: configure
	cmake --build $(BUILD) -j $(JOBS) --target stagefit

# Runs stagefit on a copy of the bundled sample in the build folder; the
# tracked examples/sample.swf is never touched.
demo: build-tool
	mkdir -p $(BUILD)/demo
	cp examples/sample.swf $(BUILD)/demo/sample.swf
	rm -f $(BUILD)/demo/sample.swf.bak
	$(BUILD)/stagefit $(BUILD)/demo/sample.swf
	@echo "rewritten: $(BUILD)/demo/sample.swf (original kept as sample.swf.bak)"

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

install: build
	cmake --install $(BUILD)

# The Debian package, $(BUILD)/stagefit_VERSION_ARCH.deb.
package: build
	cd $(BUILD) && cpack -G DEB

# The whole test suite, library and binary built with AddressSanitizer and
# UndefinedBehaviorSanitizer. The corpus tests start the binary some 2,000
# times, and the leak check at each exit costs about 0.1 s here, so they run
# without it; every other test (the command-line ones included) checks leaks.
sanitize: deps
	cmake -S . -B $(SANITIZE_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=$(CLANGXX) -DCMAKE_C_COMPILER=$(CLANG) \
	  -DSTAGEFIT_SANITIZE=ON -DSTAGEFIT_WERROR=$(WERROR) $(CMAKE_FLAGS)
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	cd $(SANITIZE_BUILD) && $(SANITIZER_ENV) ctest --output-on-failure -j $(JOBS) -E '^Corpus[./]'
	cd $(SANITIZE_BUILD) && ASAN_OPTIONS=$(ASAN_OPTS):detect_leaks=0 UBSAN_OPTIONS=$(UBSAN_OPTS) ctest --output-on-failure -j $(JOBS) -R '^Corpus[./]'

fuzz-build: deps
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=$(CLANGXX) -DCMAKE_C_COMPILER=$(CLANG) \
	  -DSTAGEFIT_FUZZ=ON -DSTAGEFIT_TESTS=OFF -DSTAGEFIT_WERROR=$(WERROR) $(CMAKE_FLAGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	$(FUZZ_BUILD)/fuzz/make_seeds $(FUZZ_BUILD)/seeds/rewrite

# Runs both targets for FUZZ_SECONDS each. New inputs collect in
# $(FUZZ_BUILD)/corpus/; an input that breaks an invariant or crashes is
# saved in $(FUZZ_BUILD)/findings/ and fails the run.
fuzz: fuzz-build
	mkdir -p $(FUZZ_BUILD)/corpus/rewrite $(FUZZ_BUILD)/corpus/bit_stream $(FUZZ_BUILD)/findings
	$(SANITIZER_ENV) $(FUZZ_BUILD)/fuzz/rewrite_fuzzer -max_total_time=$(FUZZ_SECONDS) -max_len=4096 \
	  -timeout=10 -print_final_stats=1 -dict=fuzz/rewrite.dict \
	  -artifact_prefix=$(FUZZ_BUILD)/findings/rewrite- $(FUZZ_FLAGS) \
	  $(FUZZ_BUILD)/corpus/rewrite $(FUZZ_BUILD)/seeds/rewrite
	$(SANITIZER_ENV) $(FUZZ_BUILD)/fuzz/bit_stream_fuzzer -max_total_time=$(FUZZ_SECONDS) -max_len=512 \
	  -timeout=10 -print_final_stats=1 \
	  -artifact_prefix=$(FUZZ_BUILD)/findings/bit_stream- $(FUZZ_FLAGS) \
	  $(FUZZ_BUILD)/corpus/bit_stream

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(FUZZ_BUILD)
