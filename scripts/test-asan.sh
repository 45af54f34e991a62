#!/usr/bin/env bash
# Runs the test suite against a sanitizer build (ASan + UBSan) of the modules.
# The sanitized package is installed into build/asan-site, which shadows the
# package of .venv through PYTHONPATH; libasan is preloaded because the
# interpreter itself is not instrumented.
set -euo pipefail
cd "$(dirname "$0")/.."
site=build/asan-site
.venv/bin/python -m pip install -q --no-deps --no-build-isolation --upgrade --target "$site" \
  -C cmake.define.MERXLY_SANITIZE=ON -C build-dir=build/asan -C cmake.build-type=RelWithDebInfo .
libasan=$(g++ -print-file-name=libasan.so)
export PYTHONPATH=$PWD/$site
export PYTHONMALLOC=malloc
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:halt_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export MERXLY_SANITIZED=1
LD_PRELOAD=$libasan exec .venv/bin/python -X dev -m pytest -p no:cacheprovider "$@"
