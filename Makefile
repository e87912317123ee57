# Everything starts here: `make run` and `make test` on a fresh Debian 12.
BUILD_DIR ?= build
ASAN_DIR ?= build-asan
TSAN_DIR ?= build-tsan
JOBS ?= $(shell nproc)
# Warnings are errors in every build this file makes (CI builds through it).
CMAKE_FLAGS ?=
override CMAKE_FLAGS += -DOMBRIX_WERROR=ON
CTEST_FLAGS ?=
# Sanitized tests run slower and several start servers and simulators:
# fewer at once keeps their time-outs meaningful.
SAN_JOBS ?= $(shell n=$$(nproc); echo $$(( n < 4 ? n : 4 )))

export QT_QPA_PLATFORM ?= offscreen

.PHONY: all bootstrap configure build test run test-asan test-tsan bench fuzz soak format clean package

all: build

bootstrap:
	@scripts/bootstrap

configure: bootstrap
	@cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) $(CTEST_FLAGS)

# A .deb per role of everything built, $(BUILD_DIR)/<package>_<version>_<arch>.deb
# (`sudo apt install ./build/ombrix_*.deb ...`; README: which package holds what).
package: build
	@cmake --build $(BUILD_DIR) --target package

# The same tests built with AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: bootstrap
	@cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOMBRIX_SANITIZE=address,undefined $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(ASAN_DIR) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(ASAN_DIR) --output-on-failure -j $(SAN_JOBS) $(CTEST_FLAGS)

# Every test that runs threads (labelled `threads`: handles, servers, the
# simulator, the window against it, Python) built with ThreadSanitizer.
test-tsan: bootstrap
	@cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOMBRIX_SANITIZE=thread $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(TSAN_DIR) -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1 ctest --test-dir $(TSAN_DIR) --output-on-failure -j $(SAN_JOBS) -L threads $(CTEST_FLAGS)

# libFuzzer targets (clang, AddressSanitizer, UndefinedBehaviorSanitizer),
# FUZZ_SECONDS each.
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
fuzz: bootstrap
	@CC=clang-14 CXX=clang++-14 cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DOMBRIX_BUILD_FUZZ=ON -DOMBRIX_BUILD_TESTS=OFF -DOMBRIX_SANITIZE=address,undefined >/dev/null
	@cmake --build $(FUZZ_DIR) -j $(JOBS) --target $$(cmake --build $(FUZZ_DIR) --target help | sed -n 's/^\(fuzz_[a-z_]*\):.*/\1/p' | grep -v _replay)
	@FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/run-fuzz $(FUZZ_DIR)

# ombrixd polled and worked by two clients for SOAK_SECONDS (default 600),
# its memory and descriptors sampled; not part of `make test`
# (docs/reliability.md).
soak: build
	@scripts/soak $(BUILD_DIR)

# Benchmarks; results and how to read them: docs/performance.md.
BENCH_DIR ?= build-bench
bench: bootstrap
	@cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DOMBRIX_BUILD_BENCH=ON -DOMBRIX_BUILD_TESTS=OFF >/dev/null
	@cmake --build $(BENCH_DIR) -j $(JOBS)
	@scripts/run-bench $(BENCH_DIR)

# The front panel on a simulated instrument.
run: build
	@QT_QPA_PLATFORM= scripts/run-demo $(BUILD_DIR)

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(TSAN_DIR) $(FUZZ_DIR) $(BENCH_DIR)
