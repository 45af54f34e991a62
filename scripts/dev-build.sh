#!/usr/bin/env bash
# Quick in-place build of single modules for development:
#   scripts/dev-build.sh native/merxly/keepa/toplist_shaper.cpp [...]
#   scripts/dev-build.sh native/merxly/amazon_rufus/services/browser   (a module folder)
# puts the library next to the Python sources under src/, so that
#   PYTHONPATH=src .venv/bin/python -m pytest tests/<module>
# tests it without rebuilding (or breaking) the other modules.
set -euo pipefail
cd "$(dirname "$0")/.."
py=.venv/bin/python
inc=$($py -c 'import sysconfig; print(sysconfig.get_paths()["include"])')
suffix=$($py -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))')
for src in "$@"; do
  src=${src%/}
  if [ -d "$src" ]; then
    sources=("$src"/*.cpp)
    rel=${src#native/}
  else
    sources=("$src")
    rel=${src#native/}
    rel=${rel%.cpp}
  fi
  name=$(basename "$rel")
  dotted=${rel//\//.}
  out=src/$rel$suffix
  g++ -std=c++20 -O1 -g -fPIC -shared -fvisibility=hidden -fvisibility-inlines-hidden \
    -Wall -Wextra -Werror=return-type ${MERXLY_DEV_CXXFLAGS:-} \
    -Inative/runtime -I"$inc" \
    -DRT_MODULE_NAME="\"$dotted\"" -DRT_MODULE_SHORT_NAME="\"$name\"" \
    -Wl,--exclude-libs,ALL -Wl,--version-script=native/exports.map -o "$out.tmp" "${sources[@]}"
  mv "$out.tmp" "$out"
  echo "built $out"
done
