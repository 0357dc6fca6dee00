# A thin wrapper over CMake. `make demo` and `make test` are the two set-up
# commands; everything else is plain cmake (see README.md).
BUILD ?= build
JOBS ?= $(shell nproc)
WERROR ?= ON
CMAKE_FLAGS ?=

.PHONY: all build demo test install clean

all: build

build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DSTAGEFIT_WERROR=$(WERROR) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

# Runs stagefit on a copy of the bundled sample in the build folder; the
# tracked examples/sample.swf is never touched.
demo: build
	mkdir -p $(BUILD)/demo
	cp examples/sample.swf $(BUILD)/demo/sample.swf
	rm -f $(BUILD)/demo/sample.swf.bak
	$(BUILD)/stagefit $(BUILD)/demo/sample.swf
	@echo "rewritten: $(BUILD)/demo/sample.swf (original kept as sample.swf.bak)"

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

install: build
	cmake --install $(BUILD)

clean:
	rm -rf $(BUILD)
