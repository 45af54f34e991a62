"""The row parser and the description cleaner scan the text natively; these
tests hold them to the plain Python they stand for, on arbitrary tables."""
import re

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from merxly.seller_sprite.export import column_glossary as cg
from tests.support import twins


# Every whitespace character is below U+3001.
SPACES = [chr(c) for c in range(0x3001) if chr(c).isspace()]
NEAR_SPACES = ["\u200b", "\u180e", "\ufeff", "\x00", "\ud800", "\udfff"]  # not whitespace, or lone surrogates
SPECIAL = SPACES + NEAR_SPACES + list("|`-\\* /,._{}aZ09") + [
    "字段", "参数", "Field", "--", "长", "\U0001f600", "items[].", "badge.{", "ıK", "é"]
pieces = st.one_of(st.sampled_from(SPECIAL), st.characters())


def texts(min_size=0, max_size=14):
    return st.lists(pieces, min_size=min_size, max_size=max_size).map("".join)


cells = st.one_of(texts(), st.sampled_from(["字段", "参数", "Field", "", " ` ", "`x`"]), texts(35, 60))
rows = st.builds(lambda head, bars, items, tail: head + bars + "|".join(items) + bars[::-1] + tail,
                 st.text(st.sampled_from(SPACES + ["|"]), max_size=2), st.sampled_from(["|", "||", "| "]),
                 st.lists(cells, max_size=6), st.text(st.sampled_from(SPACES + ["|", "`", "x"]), max_size=3))
lines = st.one_of(rows, texts(max_size=40))


def same(native, python):
    assert native == python
    assert type(native) is type(python)
    if isinstance(native, tuple):
        assert [type(x) for x in native] == [str, str]


@settings(max_examples=300, deadline=None)
@given(table=st.lists(lines, max_size=12))
def test_rows_of_arbitrary_tables_parse_as_in_python(table):
    for line in table:
        same(cg._parse_markdown_row(line), twins._parse_markdown_row(line))


@settings(max_examples=400, deadline=None)
@given(value=st.one_of(cells, texts(max_size=100)))
def test_descriptions_clean_as_in_python(value):
    same(cg._clean_desc(value), twins._clean_desc(value))


name_cells = st.lists(st.one_of(texts(max_size=6), st.from_regex(r"[A-Za-z][A-Za-z0-9_.]{0,5}", fullmatch=True)),
                      max_size=5).flatmap(lambda parts: st.sampled_from(["/", ",", " / ", "}"]).map(
                          lambda sep: sep.join(parts)))


@settings(max_examples=400, deadline=None)
@given(value=st.one_of(name_cells, texts(max_size=30)))
def test_field_names_split_as_in_python(value):
    same(cg._split_field_names(value), twins._split_field_names(value))
    for piece in re.split(r"[/,]", value) + [value]:
        assert cg._is_field_name(piece) is twins._is_field_name(piece)


def test_each_character_strips_and_collapses_as_in_python():
    for ch in [chr(c) for c in range(0x3001)] + NEAR_SPACES[-2:] + ["\U0001f600", "\U000e0020"]:
        for text in (ch + "a" + ch + ch + "b" + ch, "`" + ch + "`"):
            line = "|" + text + "|" + text + "|"
            assert (ch, cg._parse_markdown_row(line)) == (ch, twins._parse_markdown_row(line))
            assert (ch, cg._clean_desc(text)) == (ch, twins._clean_desc(text))
        for text in ("a" + ch, ch + "a", "x" + ch + "/" + ch + "y"):
            assert (ch, cg._is_field_name(text)) == (ch, twins._is_field_name(text))
            assert (ch, cg._split_field_names(text)) == (ch, twins._split_field_names(text))


def _other_sub(pattern, repl, string, count=0, flags=0):
    return "patched"


def _other_split(pattern, string, maxsplit=0, flags=0):
    return ["patched", "x/y"]


def _other_fullmatch(pattern, string, flags=0):
    return None


@pytest.mark.parametrize("target, name, value", [
    pytest.param(re, "sub", lambda pattern, repl, string: "fake", id="re.sub"),
    pytest.param(re.sub, "__defaults__", (1, 0), id="re.sub.__defaults__"),
    pytest.param(re.sub, "__code__", _other_sub.__code__, id="re.sub.__code__"),
    pytest.param(re, "split", lambda pattern, string: ["fake", "b"], id="re.split"),
    pytest.param(re.split, "__defaults__", (1, 0), id="re.split.__defaults__"),
    pytest.param(re.split, "__code__", _other_split.__code__, id="re.split.__code__"),
    pytest.param(re, "fullmatch", lambda pattern, string: None, id="re.fullmatch"),
    pytest.param(re.fullmatch, "__code__", _other_fullmatch.__code__, id="re.fullmatch.__code__"),
])
def test_rebound_re_functions_are_used(monkeypatch, target, name, value):
    text, cell = "  a \t b  c  ", "a / b.c, d"
    expected = (twins._clean_desc(text), twins._parse_markdown_row("| f |" + text + "|"),
                twins._split_field_names(cell), twins._is_field_name("a"))
    monkeypatch.setattr(target, name, value)
    patched = (twins._clean_desc(text), twins._parse_markdown_row("| f |" + text + "|"),
               twins._split_field_names(cell), twins._is_field_name("a"))
    assert patched != expected
    assert (cg._clean_desc(text), cg._parse_markdown_row("| f |" + text + "|"), cg._split_field_names(cell),
            cg._is_field_name("a")) == patched


def test_rebound_is_field_name_is_asked_for_each_stripped_piece(monkeypatch):
    seen = []
    monkeypatch.setattr(cg, "_is_field_name", lambda piece: seen.append(piece) or piece != "b")
    assert cg._split_field_names(" a /b,, items[].c ") == ["a", "", "c"]
    assert seen == ["a", "b", "", "c"]


def test_rebound_clean_desc_is_called_before_the_field_test(monkeypatch):
    seen = []

    class Refuses:
        def __bool__(self):
            raise RuntimeError("truth of the description")

    def clean(value):
        seen.append(value)
        return Refuses()

    monkeypatch.setattr(cg, "_clean_desc", clean)
    assert cg._parse_markdown_row("| `` | d1 |") is None   # empty field: the description's truth is not asked
    with pytest.raises(RuntimeError, match="truth of the description"):
        cg._parse_markdown_row("| f | b | d2 |")
    assert seen == ["d1", "d2"]
