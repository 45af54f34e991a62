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
# libstdc++ is preloaded too: ASan intercepts __cxa_throw only when it can
# find the real one at start-up, and the interpreter does not link it.
libstdcxx=$(readlink -f "$(g++ -print-file-name=libstdc++.so)")
export PYTHONPATH=$PWD/$site
export PYTHONMALLOC=malloc
# Reports go to files: pytest captures the test's stderr, and an aborting
# process would take the report with it.
logs=$PWD/build/asan-logs
rm -rf "$logs" && mkdir -p "$logs"
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:halt_on_error=1:log_path=$logs/asan
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=$logs/ubsan
export MERXLY_SANITIZED=1
status=0
LD_PRELOAD="$libasan $libstdcxx" .venv/bin/python -X dev -m pytest -p no:cacheprovider "$@" || status=$?
if compgen -G "$logs/*" >/dev/null; then
  echo "sanitizer reports:" >&2
  cat "$logs"/* >&2
  [ "$status" != 0 ] || status=1
fi
exit "$status"
