"""The call of a native function with one positional argument and a trivial
body, against a bare METH_FASTCALL C function doing the same work, both in one
extension compiled here with the flags of a release build."""
from __future__ import annotations

import importlib.machinery
import importlib.util
import pathlib
import shutil
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import timeit

HERE = pathlib.Path(__file__).resolve().parent
RUNTIME = HERE.parent / "native" / "runtime"
NAME = "_call_overhead"


def build(out_dir: pathlib.Path, source: str = "call_overhead.cpp", name: str = NAME):
    """Compiles bench/<source> into extension `name` with a release build's flags and loads it."""
    target = out_dir / (name + sysconfig.get_config_var("EXT_SUFFIX"))
    subprocess.run(
        ["g++", "-std=c++20", "-O3", "-DNDEBUG", "-fPIC", "-shared", "-fvisibility=hidden",
         "-fvisibility-inlines-hidden", f"-I{RUNTIME}", f"-I{sysconfig.get_paths()['include']}",
         f'-DRT_MODULE_NAME="{name}"', f'-DRT_MODULE_SHORT_NAME="{name}"', "-o", str(target),
         str(HERE / source)], check=True)
    loader = importlib.machinery.ExtensionFileLoader(name, str(target))
    spec = importlib.util.spec_from_file_location(name, target, loader=loader)
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    loader.exec_module(module)
    return module


def per_call(fn, number=1_000_000, repeat=5):
    namespace = {"f": fn, "a": object()}
    return min(timeit.repeat("f(a)", globals=namespace, number=number, repeat=repeat)) / number


def main() -> None:
    if shutil.which("g++") is None:
        print("call overhead: skipped (no g++)")
        return
    with tempfile.TemporaryDirectory(prefix="bench-call-") as tmp:
        module = build(pathlib.Path(tmp))
    native_times, bare_times, ratios = [], [], []
    for _ in range(7):  # interleaved, so drift hits both sides alike
        native, bare = per_call(module.identity), per_call(module.bare_identity)
        native_times.append(native)
        bare_times.append(bare)
        ratios.append(native / bare)
    # The median of the rounds' ratios: one round slowed by the machine moves it least.
    ratio = statistics.median(ratios)
    print(f"{'call, 1 positional argument, trivial body':45} native {min(native_times) * 1e9:6.1f} ns  "
          f"bare METH_FASTCALL {min(bare_times) * 1e9:6.1f} ns  ratio native/bare {ratio:.2f} (target <= 1.30)")

if __name__ == "__main__":
    main()
