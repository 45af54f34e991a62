#!/usr/bin/env bash
# Idempotent set-up: Python 3.10 venv in .venv, pinned dependencies, Debian's
# chromium, and the package built and installed. A second run only rebuilds
# what changed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

find_python() {
  local candidates=()
  if [ -n "${MERXLY_PYTHON:-}" ]; then candidates+=("$MERXLY_PYTHON"); fi
  if command -v pyenv >/dev/null 2>&1; then
    local pr; pr=$(pyenv root)
    for p in "$pr"/versions/3.10.*/bin/python3.10; do [ -x "$p" ] && candidates+=("$p"); done
  fi
  for p in "$HOME"/.pyenv/versions/3.10.*/bin/python3.10 /usr/bin/python3.10 /usr/local/bin/python3.10; do
    [ -x "$p" ] && candidates+=("$p")
  done
  for p in "${candidates[@]}"; do
    if "$p" -c 'import sys, sysconfig, os; sys.exit(0 if sys.version_info[:2] == (3, 10) and os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")) else 1)' 2>/dev/null; then
      echo "$p"; return 0
    fi
  done
  return 1
}

if [ ! -x .venv/bin/python ] || ! .venv/bin/python -c 'import sys; sys.exit(sys.version_info[:2] != (3, 10))' 2>/dev/null; then
  if ! py=$(find_python); then
    echo "setup: Python 3.10 with its development headers (Python.h) was not found." >&2
    echo "setup: install it with pyenv (pyenv install 3.10) or set MERXLY_PYTHON to a python3.10 that has its headers." >&2
    exit 1
  fi
  rm -rf .venv
  "$py" -m venv .venv
fi

stamp=.venv/.requirements.sha256
want=$(sha256sum requirements.txt | cut -d' ' -f1)
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
  .venv/bin/python -m pip install -q --upgrade pip
  .venv/bin/python -m pip install -q -r requirements.txt
  echo "$want" > "$stamp"
fi

if ! command -v chromium >/dev/null 2>&1; then
  if [ "$(id -u)" = 0 ]; then apt_get="apt-get"; else apt_get="sudo apt-get"; fi
  $apt_get update -q
  DEBIAN_FRONTEND=noninteractive $apt_get install -y -q chromium
fi

# The package itself: an incremental CMake build kept under build/. Modules
# built in place by scripts/dev-build.sh would be packed over the real ones.
find "$root/src" -name '*.so' -delete
.venv/bin/python -m pip install -q --no-deps --no-build-isolation "$root"
