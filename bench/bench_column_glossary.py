"""Reading the rows of a 500-row Markdown field table: the native
``_parse_markdown_row`` against the same function in plain Python."""
from __future__ import annotations

import re
import timeit

import merxly.seller_sprite.export.column_glossary as native


def _parse_markdown_row(line: str) -> tuple[str, str] | None:
    if not line.startswith("|") or "---" in line:
        return None
    parts = [p.strip().strip("`") for p in line.strip().strip("|").split("|")]
    if len(parts) < 2 or parts[0] in {"字段", "参数", "Field"}:
        return None
    field = parts[0]
    desc = _clean_desc(parts[-1] if len(parts) >= 3 else parts[1])
    if not field or not desc:
        return None
    return field, desc


def _clean_desc(value: str) -> str:
    return re.sub(r"\s+", " ", value).strip()[:40]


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


if __name__ == "__main__":
    main()
