"""Cost of a Trends workbook export against its floor: openpyxl writing the same
cells (values, header style, number formats, widths, frozen panes) directly,
with every value and format worked out beforehand."""
from __future__ import annotations

import tempfile
import timeit
from pathlib import Path

from openpyxl import Workbook
from openpyxl.styles import Font, PatternFill
from openpyxl.utils import get_column_letter

import merxly.google_trends.export.xlsx as xl


def interest_rows(n):
    return [{"date": f"2024-{1 + i // 28 % 12:02}-{1 + i % 28:02}", "isPartial": i == n - 1,
             "phone": i % 100, "tablet": (i * 7) % 100, "laptop": i / 3, "watch": 0, "tv": 50}
            for i in range(n)]


def related_rows(n):
    return [{"keyword": "phone", "type": "top" if i % 2 else "rising", "query": "" if i % 3 else f"q{i}",
             "topic_title": f"主题{i}", "value": i * 10, "topic_mid": f"/m/{i}", "topic_type": "Topic",
             "link": {"url": f"/trends/{i}"}} for i in range(n)]


def planned_cells(rows, scenario):
    """What the export writes, worked out once: titles, widths and (value, format) cells."""
    normalized = [xl._normalize_row(r) for r in rows]
    columns = xl._columns_for_scenario(scenario, normalized)
    cells = []
    for row in normalized:
        planned = []
        for column in columns:
            value = xl._cell_value(xl._column_value(row, column))
            fmt = None
            if isinstance(value, (int, float)) and not isinstance(value, bool):
                fmt = "#,##0" if float(value).is_integer() else "#,##0.00"
            planned.append((value, fmt))
        cells.append(planned)
    title = xl._safe_sheet_title(xl._sheet_title(scenario=scenario, geo="US", params={}, rows=rows))
    return title, [c.title for c in columns], [xl._column_width(c.title) for c in columns], cells


def write_directly(path, title, headers, widths, cells):
    workbook = Workbook()
    sheet = workbook.active
    sheet.title = title
    fill = PatternFill("solid", fgColor="EAF2F8")
    font = Font(bold=True)
    for i, header in enumerate(headers, start=1):
        cell = sheet.cell(row=1, column=i, value=header)
        cell.font = font
        cell.fill = fill
    for r, planned in enumerate(cells, start=2):
        for i, (value, fmt) in enumerate(planned, start=1):
            cell = sheet.cell(row=r, column=i, value=value)
            if fmt:
                cell.number_format = fmt
    sheet.freeze_panes = "A2"
    for i, width in enumerate(widths, start=1):
        sheet.column_dimensions[get_column_letter(i)].width = width
    workbook.save(path)


def best(fn, number, repeat=5):
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number


def main() -> None:
    with tempfile.TemporaryDirectory(prefix="bench-xlsx-") as tmp:
        out = Path(tmp)
        cases = [("interest-over-time", interest_rows(260), 5), ("related-queries", related_rows(200), 5),
                 ("other (generic rule)", related_rows(200), 5), ("interest-over-time", interest_rows(10), 30)]
        for scenario, rows, number in cases:
            plan = planned_cells(rows, scenario)
            export = best(lambda: xl.export_rows_to_xlsx(rows=rows, output_path=out / "native.xlsx",
                                                         scenario=scenario), number)
            floor = best(lambda: write_directly(out / "floor.xlsx", *plan), number)
            cells = len(rows) * len(plan[1])
            label = f"{scenario} ({len(rows)} rows, {cells} cells)"
            print(f"{label:45} export {export * 1e3:7.2f} ms  openpyxl {floor * 1e3:7.2f} ms  "
                  f"ratio export/openpyxl {export / floor:.2f}")


if __name__ == "__main__":
    main()
