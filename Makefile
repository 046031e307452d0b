# The two everyday commands are `make demo` and `make test`; both set everything up
# on a fresh machine and are safe to run again.
SHELL := /bin/bash
VENV := .venv
PY := $(VENV)/bin/python
STAMP := $(VENV)/.requirements-stamp
CPP_BUILD := build/cpp
# Our own builds treat warnings as errors; a plain `pip install .` does not.
SKB_DEFINES := -C cmake.define.SKARVEL_WERROR=ON

.PHONY: demo demo-train demo-serve bench-serve bench-metrics bench-embed test lint format install cpp-test py-test bench bench-cpp bench-py bench-load bench-train bench-quality bench-ray sanitize-test fuzz venv clean

demo: install
	@$(PY) examples/demo.py

# Train a router from text: a small generated set of prompts with each model's True/False
# scores, embedded in process by all-MiniLM-L6-v2 (ONNX, from the model hub); judge it on
# test prompts (report and plot in build/demo/), find the cost bias for a budget, then
# add a sixth model without re-clustering. The embeddings cache spares re-embedding.
DEMO := build/demo
DEMO_EMBEDDER := onnx:Xenova/all-MiniLM-L6-v2?max_length=256
DEMO_TEXT := --embedder "$(DEMO_EMBEDDER)" --embeddings-cache $(DEMO)/embeddings-cache
demo-train: install
	@$(PY) examples/make_prompt_set.py $(DEMO)
	@$(VENV)/bin/skarvel train --prompts $(DEMO)/prompts.csv $(DEMO_TEXT) \
	  --prices $(DEMO)/prices.toml -o $(DEMO)/router.json --report $(DEMO)/train-report.json
	@$(VENV)/bin/skarvel evaluate $(DEMO)/router.json --prompts $(DEMO)/test_prompts.csv $(DEMO_TEXT) \
	  --report $(DEMO)/report.json --plot $(DEMO)/router.png
	@$(VENV)/bin/skarvel calibrate $(DEMO)/router.json --prompts $(DEMO)/test_prompts.csv \
	  $(DEMO_TEXT) --max-price 1
	@$(VENV)/bin/skarvel add-model $(DEMO)/router.json --prompts $(DEMO)/new_model.csv $(DEMO_TEXT) \
	  --prices $(DEMO)/new_prices.json -o $(DEMO)/router-plus.json
	@$(VENV)/bin/skarvel evaluate $(DEMO)/router-plus.json --prompts $(DEMO)/test_prompts.csv \
	  $(DEMO_TEXT) --report $(DEMO)/report-plus.json --plot $(DEMO)/router-plus.png

test: lint install cpp-test sanitize-test py-test

# Formatting (clang-format, ruff format) and linters (ruff, clang-tidy on src/) in check
# mode; `make format` rewrites what the formatters and ruff's fixes can.
lint: $(STAMP)
	@VENV=$(abspath $(VENV)) scripts/lint.sh check

format: $(STAMP)
	@VENV=$(abspath $(VENV)) scripts/lint.sh fix

venv: $(STAMP)

$(STAMP): requirements/build.txt requirements/test.txt requirements/lint.txt requirements/train.txt requirements/ray.txt \
  requirements/serve.txt requirements/embed.txt requirements/litellm.txt scripts/setup-venv.sh \
  scripts/setup-litellm-venv.sh
	@scripts/setup-venv.sh $(VENV)
	@touch $@

install: $(STAMP)
	@echo "Building and installing skarvel_core_ext"
	@$(PY) -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps $(SKB_DEFINES) . \
	  || { echo "error: building or installing the extension failed; see the output above" >&2; exit 1; }

cpp-test: $(STAMP)
	@scripts/ensure-gtest.sh
	@$(VENV)/bin/cmake -S . -B $(CPP_BUILD) -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
	  -DSKARVEL_BUILD_TESTS=ON -DSKARVEL_BUILD_MODULE=OFF -DSKARVEL_WERROR=ON \
	  -DPython_EXECUTABLE=$(abspath $(PY)) >/dev/null
	@$(VENV)/bin/cmake --build $(CPP_BUILD)
	@cd $(CPP_BUILD) && $(abspath $(VENV)/bin/ctest) --output-on-failure -j2

# The C++ tests again under AddressSanitizer and UndefinedBehaviorSanitizer (clang),
# then a bounded libFuzzer pass over both readers and the engine.
FUZZ_SECONDS ?= 30
sanitize-test: $(STAMP)
	@cxx=$$(scripts/ensure-clang.sh) && $(VENV)/bin/cmake -S . -B build/sanitize -G Ninja \
	  -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) -DCMAKE_CXX_COMPILER=$$cxx \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSKARVEL_SANITIZE=ON -DSKARVEL_BUILD_FUZZ=ON \
	  -DSKARVEL_BUILD_TESTS=ON -DSKARVEL_BUILD_MODULE=OFF -DSKARVEL_WERROR=ON \
	  -DPython_EXECUTABLE=$(abspath $(PY)) >/dev/null
	@$(VENV)/bin/cmake --build build/sanitize
	@cd build/sanitize && $(abspath $(VENV)/bin/ctest) --output-on-failure -j2
	@scripts/fuzz.sh build/sanitize $(FUZZ_SECONDS)

# Longer fuzzing by hand: make fuzz FUZZ_SECONDS=600
fuzz: sanitize-test

# nanobind reports instances still alive at interpreter exit on stderr; any such
# report fails the run.
py-test: install
	@mkdir -p build && set -o pipefail && $(PY) -m pytest 2>&1 | tee build/pytest.log
	@! grep -q "nanobind: leaked" build/pytest.log || { echo "error: nanobind reported leaks at exit" >&2; exit 1; }

# Benchmarks print figures and ratios; they are never part of `make test`.
bench: bench-cpp bench-py bench-load

BENCH_CONFIGURE = $(VENV)/bin/cmake -S . -B build/bench -G Ninja \
	  -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) -DSKARVEL_BUILD_BENCH=ON \
	  -DSKARVEL_BUILD_MODULE=OFF -DPython_EXECUTABLE=$(abspath $(PY)) >/dev/null

bench-cpp: $(STAMP)
	@$(BENCH_CONFIGURE)
	@$(VENV)/bin/cmake --build build/bench
	@build/bench/bench/skarvel_bench
	@echo
	@build/bench/bench/skarvel_bench_filter

# The peers (faiss, scikit-learn, threadpoolctl) are for the benchmark only.
BENCH_STAMP := $(VENV)/.bench-requirements-stamp
$(BENCH_STAMP): requirements/bench.txt $(STAMP)
	@echo "Installing the benchmark's pinned peers (requirements/bench.txt)"
	@$(PY) -m pip install -q --disable-pip-version-check -r requirements/bench.txt \
	  || { echo "error: installing requirements/bench.txt failed; see pip's message above" >&2; exit 1; }
	@touch $@

# bench-py first builds the C++ survivors counter if it can (a build without that tool
# still benchmarks; survivors are then reported as unavailable). NumPy's BLAS runs
# without OPENBLAS_CORETYPE / OPENBLAS_L2_SIZE, which can force a slow kernel.
# Extra arguments: make bench-py BENCH_PY_ARGS="--save old.json" (see bench/bench_route.py).
BENCH_PY_ARGS ?=
bench-py: install $(BENCH_STAMP)
	@mkdir -p build; survivors=; \
	if { $(BENCH_CONFIGURE) && $(VENV)/bin/cmake --build build/bench --target skarvel_survivors; } \
	    >build/bench-survivors.log 2>&1; then \
	  survivors="--survivors build/bench/bench/skarvel_survivors"; \
	else echo "note: skarvel_survivors was not built (see build/bench-survivors.log)"; fi; \
	env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE $(PY) bench/bench_route.py $$survivors $(BENCH_PY_ARGS)
	@env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE $(PY) bench/bench_router.py

# Loading MessagePack checkpoints from files and bytes against plain copies.
bench-load: install
	@$(PY) bench/bench_load.py

# Training on 200,000 x 384 embeddings, 8 models, k = 64 with default settings.
bench-train: install
	@$(PY) bench/bench_train.py

# Routing quality on real labelled prompts, default training against simple routers
# (k-fold cross-validation; see bench/bench_quality.py); not part of `make test` or `make
# bench`. The data folder: make bench-quality REALDATA=folder (on the project's build
# machines the shared set lies at ../shared/realdata, used when it exists); extra options:
# BENCH_QUALITY_ARGS="--clusters 16 --json build/bench-quality.json".
REALDATA ?= $(wildcard ../shared/realdata)
bench-quality:
	@if [ -z "$(REALDATA)" ]; then \
	  echo "bench-quality: skipped, no data folder (give REALDATA=folder)"; \
	elif [ ! -d "$(REALDATA)" ]; then \
	  echo "bench-quality: skipped, REALDATA=$(REALDATA) is not a folder"; \
	else $(MAKE) --no-print-directory install && \
	  $(PY) bench/bench_quality.py --data "$(REALDATA)" $(BENCH_QUALITY_ARGS); fi

# The service under load on loopback (bounded in requests and seconds); not part of `make bench`.
bench-serve: install
	@scripts/ensure-wrk.sh
	@$(PY) bench/bench_serve.py
	@$(PY) bench/bench_metrics.py

# What the metrics cost a request, with one worker and with --workers N (in process).
bench-metrics: install
	@$(PY) bench/bench_metrics.py

# The onnx embedder against sentence-transformers' recorded figure, and /v1/route on text
# with and without the batching window (downloads all-MiniLM-L6-v2 once).
bench-embed: install
	@$(PY) bench/bench_embed.py

# Serves examples/checkpoint.msgpack with a fake upstream, sends a few requests, stops both.
demo-serve: install
	@$(PY) examples/demo_serve.py

# Starts a local Ray instance (loopback only, two CPUs); not part of `make bench`.
bench-ray: install
	@$(PY) bench/bench_ray.py

clean:
	rm -rf build $(VENV)

# ---- aarch64 ------------------------------------------------------------------------
# The C++ core and its tests cross-built for aarch64 (Debian's g++-aarch64-linux-gnu) and
# run under qemu-user, both installed when missing; test_golden checks the golden table
# of the x86-64 build bit for bit. Part of `make test` (about two minutes from scratch).
.PHONY: test-aarch64
test: test-aarch64
test-aarch64: $(STAMP)
	@VENV=$(abspath $(VENV)) scripts/test-aarch64.sh

# ---- wheels -------------------------------------------------------------------------
# manylinux_2_28 wheels for x86-64 and aarch64 in build/wheels/dist, built with Zig's
# toolchain (requirements/wheels.txt) and checked with auditwheel; then the x86-64 wheel
# is installed into a fresh environment and passes the Python tests, and the aarch64
# wheel's extension, imported by Debian 13's aarch64 CPython under qemu, routes exactly
# like it. Not part of `make test` (the first run builds Zig's C++ runtime for both
# targets, several minutes).
.PHONY: wheels
WHEELS_STAMP := $(VENV)/.wheels-requirements-stamp
$(WHEELS_STAMP): requirements/wheels.txt $(STAMP)
	@echo "Installing the wheel tools (requirements/wheels.txt)"
	@$(PY) -m pip install -q --disable-pip-version-check -r requirements/wheels.txt \
	  || { echo "error: installing requirements/wheels.txt failed; see pip's message above" >&2; exit 1; }
	@touch $@
wheels: $(WHEELS_STAMP)
	@VENV=$(abspath $(VENV)) scripts/build-wheels.sh
	@VENV=$(abspath $(VENV)) scripts/test-wheel.sh
	@VENV=$(abspath $(VENV)) scripts/check-aarch64-wheel.sh
