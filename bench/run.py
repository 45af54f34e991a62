"""Runs every benchmark in bench/ (files bench_*.py with a main()) and prints its ratios.

Benchmarks are not tests: they report, they never fail.
"""
import importlib.util
import pathlib
import sys


def main() -> None:
    here = pathlib.Path(__file__).parent
    only = set(sys.argv[1:])
    for path in sorted(here.glob("bench_*.py")):
        if only and path.stem not in only and path.stem.removeprefix("bench_") not in only:
            continue
        spec = importlib.util.spec_from_file_location(path.stem, path)
        mod = importlib.util.module_from_spec(spec)
        sys.modules[spec.name] = mod
        spec.loader.exec_module(mod)
        print(f"== {path.stem}")
        mod.main()


if __name__ == "__main__":
    main()
