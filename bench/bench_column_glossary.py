"""Reading the rows of a 500-row Markdown field table: the native
``_parse_markdown_row`` against the same function in plain Python; then the
per-call cost of the other text helpers against their Python twins."""
from __future__ import annotations

import pathlib
import sys
import timeit

import merxly.seller_sprite.export.column_glossary as native

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))  # the repository root, for tests.support
from tests.support import twins  # noqa: E402
from tests.support.twins import _parse_markdown_row  # noqa: E402


def table(rows: int) -> list[str]:
    lines = ["| 字段 | 类型 | 说明 |", "| --- | --- | --- |"]
    lines += [f"| `field{i}` | string | 第 {i} 个字段的  说明，\t含空白 |" for i in range(rows)]
    return lines + ["", "正文一行，不是表格。"]


def main() -> None:
    lines = table(500)
    native_fn = native._parse_markdown_row
    assert [native_fn(x) for x in lines] == [_parse_markdown_row(x) for x in lines]
    native_times, python_times = [], []
    for _ in range(7):  # interleaved, so drift hits both sides alike
        native_times.append(timeit.timeit(lambda: [native_fn(x) for x in lines], number=20))
        python_times.append(timeit.timeit(lambda: [_parse_markdown_row(x) for x in lines], number=20))
    n, p = min(native_times) / 20, min(python_times) / 20
    print(f"{'_parse_markdown_row, 500-row table':45} native {n * 1e3:7.3f} ms  python {p * 1e3:7.3f} ms  "
          f"python/native {p / n:.2f}x (target >= 3x)")

    cases = [
        ("_clean_desc, a table's description", "_clean_desc", ("第 7 个字段的  说明，\t含空白",)),
        ("_split_field_names, a cell naming 3 fields", "_split_field_names", ("items[].asin / badge.{a, b}",)),
        ("_is_field_name('nodeLabel.path')", "_is_field_name", ("nodeLabel.path",)),
    ]
    for label, name, args in cases:
        native_fn, python_fn = getattr(native, name), getattr(twins, name)
        assert native_fn(*args) == python_fn(*args)
        n = min(timeit.repeat(lambda: native_fn(*args), number=50_000, repeat=7)) / 50_000
        p = min(timeit.repeat(lambda: python_fn(*args), number=50_000, repeat=7)) / 50_000
        print(f"{label:45} native {n * 1e9:7.1f} ns  python {p * 1e9:7.1f} ns  python/native {p / n:.2f}x "
              f"(target >= 1x)")


if __name__ == "__main__":
    main()
