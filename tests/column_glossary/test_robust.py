import pytest

from merxly.seller_sprite.export import column_glossary as cg
from tests.support.robust import assert_no_leak, assert_only_python_errors, callables_of

CALLABLES = callables_of(cg)


def test_every_callable_is_covered():
    assert set(CALLABLES) == {"load_column_glossary", "_discover_reference_root", "_load_markdown_tables",
                              "_parse_markdown_row", "_split_field_names", "_is_field_name", "_clean_desc"}


@pytest.mark.parametrize("name", sorted(CALLABLES))
def test_arbitrary_arguments_give_python_errors(name):
    assert_only_python_errors(CALLABLES[name])


def test_repeated_calls_do_not_leak(tmp_path, monkeypatch):
    (tmp_path / "sub").mkdir()
    (tmp_path / "a.md").write_text("| 字段 | 说明 |\n|---|---|\n| asin | 码 |\n| items[].x / y | 类型 | 说明 |\n",
                                   encoding="utf-8")
    (tmp_path / "sub" / "b.md").write_bytes(b"\xef\xbb\xbf| bad\xff | z |\r\n| `q` | \t w \x0b|\n")
    monkeypatch.setattr(cg, "_discover_reference_root", lambda: None)
    row, cell, sub = "| badge.{bestSeller,amazonChoice} | t | " + "长" * 50 + " |", "`a` / b, c.d", type("S", (str,), {})("x")
    bad_root = object()

    def calls():
        cg.load_column_glossary(tmp_path)
        cg.load_column_glossary()
        cg._parse_markdown_row(row)
        cg._split_field_names(cell)
        cg._is_field_name(cell)
        cg._clean_desc(row)
        for fn, args in ((cg._parse_markdown_row, (sub,)), (cg._clean_desc, (None,)),
                         (cg.load_column_glossary, (bad_root,)), (cg._split_field_names, (row, row)),
                         (cg._load_markdown_tables, (tmp_path / "missing",))):
            try:
                fn(*args)
            except (TypeError, AttributeError):
                pass

    assert_no_leak(calls, tmp_path, row, cell, sub, bad_root, n=100_000 // 12)
