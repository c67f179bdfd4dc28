# The two entry points of the README. Each one configures and builds what it needs.
#   make demo   build the ovry tool and run its demo on loopback
#   make test   build and run every test: optimised (GCC), the argument-comment check (clang-tidy),
#               the -O3 build of the benchmarks (built, not run), AddressSanitizer+UBSan (Clang), ThreadSanitizer for the thread tests (Clang), then an
#               install/consume check, then every fuzz target for FUZZ_SECONDS (20) each
# Set WERROR=ON to turn warnings into errors (CI does).

WERROR ?= OFF
JOBS ?= $(shell nproc)
CONFIGURE = cmake --preset $(1) -DOVRY_WERROR=$(WERROR) >/dev/null
BUILD = cmake --build build/$(1) -j $(JOBS)
CTEST = ctest --test-dir build/$(1) --output-on-failure -j $(JOBS) --timeout 180

.PHONY: demo deps-demo test test-release test-tidy test-bench-build test-asan test-tsan test-install test-fuzz fuzz bench deps

# Installs missing Debian packages when it can (as root or through sudo -n), else names them.
deps:
	@scripts/check-deps.sh test

deps-demo:
	@scripts/check-deps.sh demo

demo: deps-demo
	$(call CONFIGURE,release)
	$(call BUILD,release) --target ovry
	build/release/tools/ovry/ovry demo

test: deps test-release test-tidy test-bench-build test-asan test-tsan test-install test-fuzz

test-release:
	$(call CONFIGURE,release)
	$(call BUILD,release)
	$(call CTEST,release)

test-asan:
	$(call CONFIGURE,asan)
	$(call BUILD,asan)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 $(call CTEST,asan)

test-tsan:
	$(call CONFIGURE,tsan)
	$(call BUILD,tsan)
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 $(call CTEST,tsan)

test-tidy:
	scripts/check-argument-comments.sh build/release

# The optimised build that the benchmarks measure, built only: -O3 inlines deeper than the tests'
# build, and GCC then warns where it did not.
test-bench-build:
	$(call CONFIGURE,bench)
	$(call BUILD,bench)

test-install:
	scripts/test-install.sh

# The libFuzzer programs of fuzz/ (Clang, ASan+UBSan); test-fuzz runs each for a bounded time.
fuzz:
	$(call CONFIGURE,fuzz)
	$(call BUILD,fuzz)

test-fuzz: fuzz
	scripts/run-fuzz.sh build/fuzz

bench: deps
	$(call CONFIGURE,bench)
	$(call BUILD,bench)
	@for b in build/bench/bench/bench_*; do echo "== $$b"; $$b; done
