"""The call of a native function with one positional argument and a trivial
body, against a bare METH_FASTCALL C function doing the same work, both in one
extension compiled here with the flags of a release build."""
from __future__ import annotations

import importlib.machinery
import importlib.util
import pathlib
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import timeit

HERE = pathlib.Path(__file__).resolve().parent
RUNTIME = HERE.parent / "native" / "runtime"
NAME = "_call_overhead"


def build(out_dir: pathlib.Path):
    target = out_dir / (NAME + sysconfig.get_config_var("EXT_SUFFIX"))
    subprocess.run(
        ["g++", "-std=c++20", "-O3", "-DNDEBUG", "-fPIC", "-shared", "-fvisibility=hidden",
         "-fvisibility-inlines-hidden", f"-I{RUNTIME}", f"-I{sysconfig.get_paths()['include']}",
         f'-DRT_MODULE_NAME="{NAME}"', f'-DRT_MODULE_SHORT_NAME="{NAME}"', "-o", str(target),
         str(HERE / "call_overhead.cpp")], check=True)
    loader = importlib.machinery.ExtensionFileLoader(NAME, str(target))
    spec = importlib.util.spec_from_file_location(NAME, target, loader=loader)
    module = importlib.util.module_from_spec(spec)
    sys.modules[NAME] = module
    loader.exec_module(module)
    return module


def per_call(fn, number=2_000_000, repeat=7):
    namespace = {"f": fn, "a": object()}
    return min(timeit.repeat("f(a)", globals=namespace, number=number, repeat=repeat)) / number


def main() -> None:
    if shutil.which("g++") is None:
        print("call overhead: skipped (no g++)")
        return
    with tempfile.TemporaryDirectory(prefix="bench-call-") as tmp:
        module = build(pathlib.Path(tmp))
    native_times, bare_times = [], []
    for _ in range(3):  # interleaved, so drift hits both sides alike
        native_times.append(per_call(module.identity))
        bare_times.append(per_call(module.bare_identity))
    n, b = min(native_times), min(bare_times)
    print(f"{'call, 1 positional argument, trivial body':45} native {n * 1e9:6.1f} ns  bare METH_FASTCALL "
          f"{b * 1e9:6.1f} ns  ratio native/bare {n / b:.2f} (target <= 1.30)")


if __name__ == "__main__":
    main()
