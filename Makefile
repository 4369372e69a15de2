# The two commands a user runs: `make demo` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps build demo-build test demo asan-test tsan-test fuzz-smoke install python python-env clean

all: build

deps:
	@bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

# What `make demo` and the Tour use: the library, the tools, the example
# packages and example program. `make test` builds the rest (tests and
# benchmarks) in the same directory.
DEMO_TARGETS = korvanrt korvanrt-run korvan-pack korvan_pack_examples ktesimulator korvanrt-serve run_model

demo-build: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS) --target $(DEMO_TARGETS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# Sanitizer builds: no benchmarks, -O1 and line tables only (reports keep
# their file:line, the build takes about half the time).
SANITIZER_BUILD = -DKORVANRT_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"

# The test suite under AddressSanitizer and UndefinedBehaviorSanitizer.
asan-test: deps
	cmake -S . -B build-asan -DKORVANRT_SANITIZE=address,undefined $(SANITIZER_BUILD)
	cmake --build build-asan -j $(JOBS)
	ctest --test-dir build-asan --output-on-failure -j $(JOBS)

# The suites that run threads (device engines, transaction runtime, debug
# client, hardware runner, sessions, profiling) under ThreadSanitizer; only
# they and what they link are built. TSAN_SUITES=... picks others.
TSAN_SUITES ?= qel_run_test txn_run_test txn_debug_client_test profiling_test hw_runner_test session_test tensor_pl_route_test serve_test
empty :=
space := $(empty) $(empty)
bar := |

tsan-test: deps
	cmake -S . -B build-tsan -DKORVANRT_SANITIZE=thread $(SANITIZER_BUILD)
	cmake --build build-tsan -j $(JOBS) --target $(TSAN_SUITES)
	ctest --test-dir build-tsan --output-on-failure -j $(JOBS) -L '^($(subst $(space),$(bar),$(strip $(TSAN_SUITES))))$$'

# The fuzz targets of fuzz/ (clang, ASan and UBSan), each run for about 30 s
# on its seed corpus; reproducers stay in build-fuzz/smoke/<target>/.
fuzz-smoke: deps
	JOBS=$(JOBS) bash scripts/fuzz-smoke.sh

# The demo: the convolution example run against its reference outputs (with
# its profile exported as a trace), then a short benchmark with two callers
# and the I/O tensor pool. Outputs go to $(BUILD)/demo.
RUN_TOOL = $(BUILD)/tools/run/korvanrt-run
DEMO_MODEL = $(BUILD)/examples/conv_bf16

demo: demo-build
	@rm -rf $(BUILD)/demo && mkdir -p $(BUILD)/demo
	@echo "== korvanrt-run info: what the package holds"
	@$(RUN_TOOL) info $(DEMO_MODEL)/conv_bf16
	@echo
	@echo "== korvanrt-run run: one inference, compared with the reference outputs"
	@$(RUN_TOOL) run $(DEMO_MODEL)/conv_bf16 --output-dir $(BUILD)/demo/outputs --profile $(BUILD)/demo/profile
	@echo
	@echo "== korvanrt-run bench: 2 callers, pooled I/O tensors, in-memory package"
	@$(RUN_TOOL) bench $(DEMO_MODEL)/conv_bf16.kpkg --cache-dir $(BUILD)/demo/cache --threads 2 --io pool \
	  --option num_of_trelmrt_threads=2 --warmup 20 --iterations 2000 --duration 10 \
	  --report $(BUILD)/demo/report.json
	@echo
	@echo "Demo passed: conv_bf16 matches its reference outputs."
	@echo "Trace: $(BUILD)/demo/profile/trace.json (open in https://ui.perfetto.dev or chrome://tracing)"

install: build
	cmake --install $(BUILD) --prefix $(or $(PREFIX),/usr/local)

# The Python package korvanrt as a wheel for the embedded interpreter's
# version, built offline into $(BUILD)/python/dist: the extension module,
# the runtime library and the emulated device library (korvanrt/lib/), and
# the reference model (korvan/). Install it with pip into an environment of
# that interpreter (python/README.md).
python: build
	cmake --build $(BUILD) --target korvanrt_python_wheel
	@ls $(BUILD)/python/dist/korvanrt-*.whl

# A Python environment for the reference runners (runner types tvg_be and
# tvg_mlir): VENV (default .venv) is made with the interpreter the runtime
# embeds when it does not exist, then the reference model and the runtime
# library are installed into its site-packages. Run with VIRTUAL_ENV=$(VENV).
VENV ?= $(CURDIR)/.venv
PYTHON ?= /usr/bin/python3

python-env: build
	test -x $(VENV)/bin/python || $(PYTHON) -m venv --system-site-packages $(VENV)
	cmake --install $(BUILD) --component python_env --prefix $(VENV)

clean:
	rm -rf build build-asan build-tsan build-fuzz
