"""Reading a cell's value from a row: normalization, dotted paths, fallback, conversions."""
import decimal

import pytest

import merxly.google_trends.export.xlsx as xl

C = xl.ExportColumn
NESTED = {"a": {"b": [10, 20], "0": "zero-key"}, "t": (1, 2), "s": "text", "l": [{"x": 1}, [5]]}


@pytest.mark.parametrize("path, expected", [
    ("a.b.1", 20), ("a.b.0", 10), ("a.b.2", None), ("a.b.-1", None), ("a.b", [10, 20]), ("a.c", None),
    ("a.c.d", None), ("a.0", "zero-key"),          # a dict is read by key, digits or not
    ("t.0", None), ("s.0", None), ("s", "text"),    # tuples and texts are never indexed
    ("l.0.x", 1), ("l.1.0", 5), ("l.x", None), ("l. 0", None), ("l.01", [5]),
    ("l." + "9" * 40, None), ("l.\u0661", [5]),    # a huge index; an Arabic-Indic digit is decimal
    ("", None), ("a..b", None), ("missing", None),
])
def test_dotted_path_lookup(path, expected):
    assert xl._get_value(NESTED, path) == expected


def test_dotted_path_edges():
    assert xl._get_value(NESTED, "a.b") is NESTED["a"]["b"]
    assert xl._get_value({"": {"": 1}}, ".") == 1 and xl._get_value({"": 2}, "") == 2
    assert xl._get_value({"a.b": 1}, "a.b") is None  # a key holding a full stop is out of reach

    class Looking(dict):
        def get(self, key):
            return f"got {key}"

    class Short(list):
        def __len__(self):
            return 1

    assert xl._get_value({"d": Looking()}, "d.k") == "got k"
    assert xl._get_value({"l": Short([1, 2])}, "l.1") is None
    with pytest.raises(ValueError, match="invalid literal for int"):
        xl._get_value({"l": [1]}, "l.\u00b2")  # passes isdigit, no decimal number
    for row, field in [(type("D", (dict,), {})(), "a"), ({}, type("S", (str,), {})("a")), ({}, None)]:
        with pytest.raises(TypeError):
            xl._get_value(row, field)


def test_normalize_row():
    row = {"a": 1}
    assert xl._normalize_row(row) is row
    for value in (None, "t", 3, [1], (1,)):
        assert xl._normalize_row(value) == {"value": value}
    with pytest.raises(TypeError, match=r"_normalize_row\(\) returned incorrect type"):
        xl._normalize_row(type("D", (dict,), {})())


RELATED = xl.RELATED_COLUMNS[2]
PARTIAL = xl.INTEREST_TIME_COLUMNS[1]
RAW = xl.GENERIC_COLUMNS[5]


@pytest.mark.parametrize("column, row, expected", [
    (RELATED, {"query": "", "topic_title": "topic"}, "topic"),
    (RELATED, {"query": None, "topic_title": "topic"}, "topic"),
    (RELATED, {"topic_title": "topic"}, "topic"),
    (RELATED, {"query": 0, "topic_title": "topic"}, 0),
    (RELATED, {"query": " ", "topic_title": "topic"}, " "),
    (RELATED, {"query": False, "topic_title": "topic"}, False),
    (RELATED, {"query": [], "topic_title": "topic"}, []),
    (RELATED, {}, None),
    (RELATED, {"query": "", "topic_title": ""}, ""),
    (PARTIAL, {"isPartial": True}, "是"),
    (PARTIAL, {"isPartial": False}, "否"),
    (PARTIAL, {"isPartial": None}, "否"),
    (PARTIAL, {}, "否"),
    (PARTIAL, {"isPartial": "false"}, "是"),
    (RAW, {"value": "纯文本"}, '{"value": "纯文本"}'),
    (RAW, {"a": [1, 2], "b": {"c": None}}, '{"a": [1, 2], "b": {"c": null}}'),
    (C("j", "a", "rowJson", "b"), {"a": 1, "b": 2}, '{"a": 1, "b": 2}'),
    (C("x", "a", "other"), {"a": 5}, 5),
    (C("x", "", "bool"), {"": 0}, "否"),
])
def test_column_value(column, row, expected):
    assert xl._column_value(row, column) == expected


def test_column_value_identity_and_stand_ins():
    row = {"a": [1]}
    assert xl._column_value(row, C("whole")) is row
    assert xl._column_value(row, C("a", "a")) is row["a"]

    class Stand:
        source, fallback_source, transform = "a", None, None

    assert xl._column_value(row, Stand()) is row["a"]
    with pytest.raises(AttributeError):
        xl._column_value(row, object())
    with pytest.raises(TypeError):
        xl._column_value(row, C("x", 1))               # a source that is not text
    with pytest.raises(TypeError):
        xl._column_value({"a": None}, C("x", "a", fallback_source=2))
    assert xl._column_value({"a": 1}, C("x", "a", fallback_source=2)) == 1  # not blank: fallback never read
    with pytest.raises(TypeError, match="not JSON serializable"):
        xl._column_value({"s": {1}}, RAW)


def test_column_value_uses_module_names(monkeypatch):
    calls = []
    monkeypatch.setattr(xl, "_is_blank", lambda value: calls.append(value) or True)
    assert xl._column_value({"query": "q", "topic_title": "t"}, RELATED) == "t"
    assert calls == ["q"]

    class Json:
        @staticmethod
        def dumps(value, **kw):
            return ("dumped", kw)

    monkeypatch.setattr(xl, "json", Json)
    assert xl._column_value({}, RAW) == ("dumped", {"ensure_ascii": False})


@pytest.mark.parametrize("value, expected", [
    ([], []), ([7], 7), ([7, 8], 7), ((7,), (7,)), ("ab", "ab"), (None, None), ({"a": 1}, {"a": 1}),
])
def test_first(value, expected):
    assert xl._first(value) == expected


def test_first_returns_the_argument_itself():
    empty = []
    assert xl._first(empty) is empty


@pytest.mark.parametrize("value, blank", [
    (None, True), ("", True), (" ", False), (0, False), (False, False), ([], False), ({}, False),
    (decimal.Decimal(0), False), ("0", False),
])
def test_is_blank(value, blank):
    assert xl._is_blank(value) is blank


def test_is_blank_uses_equality_with_the_empty_text():
    class LikeEmpty:
        def __eq__(self, other):
            return other == ""

    assert xl._is_blank(LikeEmpty()) is True
