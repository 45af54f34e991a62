// Google Trends rows written as a one-sheet XLSX workbook.
//
//   import json
//   from dataclasses import dataclass
//   from numbers import Real
//   from pathlib import Path
//   from typing import Any
//   from merxly.google_trends.domain.exceptions import GoogleTrendsConfigError
//   from merxly.google_trends.domain.models import GoogleTrendsExportResult
//
//   @dataclass(frozen=True)
//   class ExportColumn:
//       title: "str"; source: "str | None" = None
//       transform: "str | None" = None; fallback_source: "str | None" = None
//
//   INTEREST_TIME_COLUMNS = [ExportColumn("日期", "date"), ...]   # and five more tables
//
//   def export_rows_to_xlsx(*, rows, output_path, scenario, geo="US", params=None):
//       try:
//           from openpyxl import Workbook
//           from openpyxl.styles import Font, PatternFill
//           from openpyxl.utils import get_column_letter
//       except ModuleNotFoundError as exc:
//           raise GoogleTrendsConfigError("缺少 openpyxl 依赖，无法导出 XLSX") from exc
//       normalized_rows = [_normalize_row(row) for row in rows]
//       columns = _columns_for_scenario(scenario, normalized_rows)
//       output_path.parent.mkdir(parents=True, exist_ok=True)
//       workbook = Workbook(); sheet = workbook.active
//       sheet.title = _safe_sheet_title(_sheet_title(scenario=scenario, geo=geo,
//                                                    params=params or {}, rows=rows))
//       header_fill = PatternFill("solid", fgColor="EAF2F8"); header_font = Font(bold=True)
//       for i, column in enumerate(columns, start=1):
//           cell = sheet.cell(row=1, column=i, value=column.title)
//           _keep_text(cell, column.title)
//           cell.font = header_font; cell.fill = header_fill
//       for r, row in enumerate(normalized_rows, start=2):
//           for i, column in enumerate(columns, start=1):
//               value = _cell_value(_column_value(row, column))
//               cell = sheet.cell(row=r, column=i, value=value)
//               _keep_text(cell, value)
//               _apply_number_format(cell)
//       sheet.freeze_panes = "A2"
//       for i, column in enumerate(columns, start=1):
//           sheet.column_dimensions[get_column_letter(i)].width = _column_width(column.title)
//       _save_replacing(workbook, output_path)
//       resolved = output_path.resolve()
//       return GoogleTrendsExportResult(path=str(resolved), filename=resolved.name,
//                                       url=resolved.as_uri())
//
//   # Not a module attribute: texts (formula-like "=..." or "#N/A" included) stay texts.
//   def _keep_text(cell, value):
//       if isinstance(value, (str, bytes)) and cell.data_type != "s":
//           cell.data_type = "s"
//
//   # Not a module attribute. A regular file with one name (or none yet) is replaced
//   # whole: the workbook goes to a new file beside it, which takes over the old
//   # file's owner, group and mode and is moved over it only when complete, so a
//   # failed save leaves an existing file whole. Anything else (a FIFO, a device, a
//   # file with several hard links) and a folder that refuses the new file, the
//   # owner or the rename is written in place, as openpyxl alone would. The target
//   # is the real path: a symbolic link is written through, a loop raises.
//   def _save_replacing(workbook, output_path):
//       target = os.path.realpath(os.fsdecode(output_path))   # every path checked as str
//       try:
//           old = os.stat(target)
//       except FileNotFoundError:
//           old = None
//       if old and not (stat.S_ISREG(old.st_mode) and old.st_nlink == 1):
//           return workbook.save(target)
//       temporary = os.path.join(os.path.dirname(target),
//                                f".{os.path.basename(target)[:32]}.{os.urandom(8).hex()}.tmp")
//       try:
//           io.open(temporary, "xb").close()      # mode as for any new file (umask)
//       except PermissionError:
//           return workbook.save(target)
//       try:
//           kept = True
//           if old and os.name != "nt":             # no owners, and a mere read-only flag, on Windows
//               try:
//                   if ids(os.stat(temporary)) != ids(old):   # ids: (st_uid, st_gid)
//                       os.chown(temporary, old.st_uid, old.st_gid)
//                   os.chmod(temporary, stat.S_IMODE(old.st_mode))   # after chown, which drops set-id bits
//               except PermissionError:             # the owner or the mode cannot be kept
//                   kept = False
//           if kept:
//               workbook.save(temporary)
//               try:
//                   return os.replace(temporary, target)
//               except PermissionError:             # a sticky folder, for one
//                   pass
//       except BaseException:
//           with contextlib.suppress(OSError):
//               os.remove(temporary)
//           raise
//       with contextlib.suppress(OSError):
//           os.remove(temporary)
//       workbook.save(target)
//
//   def _columns_for_scenario(scenario, rows):        # by the scenario text
//   def _with_dynamic_keyword_columns(base, rows, *, skip):  # base + scalar row keys
//   def _merge_columns(base, rows):                   # base + _fields not read by base
//   def _generic_columns(rows):                       # _fields, else GENERIC_COLUMNS
//   def _fields(rows):                                # <= 24 scalar keys, first seen
//   def _normalize_row(row): return row if isinstance(row, dict) else {"value": row}
//   def _column_value(row, column):                   # source / fallback / transform
//   def _get_value(row, field):                       # dotted path through dicts, lists
//   def _cell_value(value):                           # bool -> 是/否, dict/list -> JSON
//   def _apply_number_format(cell):                   # "#,##0" / "#,##0.00" for numbers
//   def _sheet_title(*, scenario, geo, params, rows): # Trends-GEO-scenario-target(n)
//   def _safe_sheet_title(value):                     # forbidden chars out, <= 31, no ' at the ends
//   def _column_width(title):                         # 38, 20, or 2*len+4 in [12, 24]
//   def _title_for_field(field):                      # Chinese title of a row key
//   def _first(value): return value[0] if isinstance(value, list) and value else value
//   def _is_blank(value): return value is None or value == ""
#include "rt/rt.hpp"
#include "rt/vocab.hpp"

#include <cmath>
#include <iterator>
#include <utility>
#include <vector>

namespace {

using rt::Call;
using rt::Ref;

bool is_dict(PyObject* o) { return rt::isinstance(o, (PyObject*)&PyDict_Type); }
bool is_list(PyObject* o) { return rt::isinstance(o, (PyObject*)&PyList_Type); }
bool is_bool(PyObject* o) { return rt::isinstance(o, (PyObject*)&PyBool_Type); }
// Texts made through the legacy C API may still need their compact form.
PyObject* ready(PyObject* text) {
  if (PyUnicode_READY(text) < 0) rt::throw_error();
  return text;
}

// json.dumps(value, ensure_ascii=False), json read from the module at each call.
Ref json_text(Call& c, PyObject* value) {
  Ref dumps = rt::getattr(c.global(G("json")), S("dumps"));
  return rt::call(dumps, value, rt::kw(S("ensure_ascii"), Py_False));
}

// key, value = pair
std::pair<Ref, Ref> key_value(PyObject* pair) {
  if (PyTuple_CheckExact(pair) && PyTuple_GET_SIZE(pair) == 2)
    return {Ref::borrow(PyTuple_GET_ITEM(pair, 0)), Ref::borrow(PyTuple_GET_ITEM(pair, 1))};
  std::vector<Ref> items = rt::unpack(pair, 2);
  return {std::move(items[0]), std::move(items[1])};
}

// The scalar keys of the rows, first seen first: pairs whose value is a dict
// or a list, and keys in `skip`, are passed over; `limit` ends the scan early.
// `key in keys` is answered by a set beside the list while every key is a plain
// str (equal exactly when the set says so); any other key brings back the scan.
Ref scalar_keys(PyObject* rows, PyObject* skip, Py_ssize_t limit) {
  Ref keys = rt::new_list();
  Ref seen = rt::new_set();
  bool only_text = true;
  auto known = [&](PyObject* key) {
    if (only_text && PyUnicode_CheckExact(key)) return rt::check(PySet_Contains(seen, key)) != 0;
    return rt::contains(keys, key);
  };
  rt::for_each(rows, [&](PyObject* row) -> bool {
    bool full = false;
    rt::for_each(rt::call_method(row, S("items")), [&](PyObject* pair) -> bool {
      auto [key, value] = key_value(pair);
      if (skip && rt::check(PySet_Contains(skip, key))) return true;
      if (is_dict(value) || is_list(value)) return true;
      if (!known(key)) {
        rt::append(keys, key);
        if (only_text && PyUnicode_CheckExact(key.get()))
          rt::check(PySet_Add(seen, key));
        else
          only_text = false;
        full = limit && PyList_GET_SIZE(keys.get()) >= limit;
      }
      return !full;
    });
    return !full;
  });
  return keys;
}

// ExportColumn(title=_title_for_field(key), source=key)
Ref key_column(Call& c, PyObject* key) {
  Ref column_cls = c.global(G("ExportColumn"));
  Ref title = rt::call(c.global(G("_title_for_field")), key);
  return rt::call(column_cls, rt::kw(S("title"), title), rt::kw(S("source"), key));
}

// [*base]
Ref copy_of(PyObject* base) { return Ref::steal(PyList_GetSlice(base, 0, PyList_GET_SIZE(base))); }

// ---- export_rows_to_xlsx ------------------------------------------------------

// os.fspath(value) as text: bytes decoded as os.fsdecode does; TypeError for
// anything else. Every path that comes back from Python goes through here.
Ref fs_text(rt::Obj value) {
  Ref path = Ref::steal(PyOS_FSPath(value));
  if (PyUnicode_Check(path.get())) return path;
  return Ref::steal(PyUnicode_DecodeFSDefaultAndSize(PyBytes_AS_STRING(path.get()), PyBytes_GET_SIZE(path.get())));
}

long long int_field(PyObject* record, PyObject* name) {
  Ref value = rt::getattr(record, name);
  long long n = PyLong_AsLongLong(value);
  if (n == -1 && PyErr_Occurred()) rt::throw_error();
  return n;
}

// The stat module's S_IFMT and S_IFREG, the same on every platform.
constexpr long long kFileType = 0170000, kRegularFile = 0100000;

// try: f() except PermissionError: return False
template <class F>
bool unless_refused(F&& f) {
  return rt::attempt(
      [&] {
        f();
        return true;
      },
      [&](rt::Caught& e) {
        if (!e.is(PyExc_PermissionError)) e.rethrow();
        return false;
      });
}

// with contextlib.suppress(OSError): os.remove(path)
void discard(PyObject* os, PyObject* path) {
  rt::attempt([&] { return rt::call(rt::getattr(os, S("remove")), path); },
              [&](rt::Caught& e) -> Ref {
                if (!e.is(PyExc_OSError)) e.rethrow();
                return rt::none();
              });
}

// _save_replacing(workbook, output_path) of the sketch above.
void save_replacing(PyObject* workbook, PyObject* output_path) {
  Ref os = rt::import_module(S("os"));
  Ref os_path = rt::getattr(os, S("path"));
  auto path_call = [&](PyObject* name, auto&&... args) {
    return fs_text(rt::call(rt::getattr(os_path, name), args...));
  };
  Ref target = path_call(S("realpath"), fs_text(output_path));
  auto in_place = [&] { rt::call_method(workbook, S("save"), target); };

  Ref old = rt::attempt([&] { return rt::call(rt::getattr(os, S("stat")), target); },
                        [&](rt::Caught& e) -> Ref {
                          if (!e.is(PyExc_FileNotFoundError)) e.rethrow();
                          return Ref();
                        });
  if (old && ((int_field(old, S("st_mode")) & kFileType) != kRegularFile || int_field(old, S("st_nlink")) != 1))
    return in_place();

  Ref prefix = rt::slice_to(path_call(S("basename"), target), 32);
  Ref token = rt::call_method(rt::call(rt::getattr(os, S("urandom")), rt::integer(8)), S("hex"));
  Ref temporary =
      path_call(S("join"), path_call(S("dirname"), target), rt::fstring(S("."), prefix, S("."), token, S(".tmp")));
  if (!unless_refused([&] {
        rt::call_method(rt::call(rt::getattr(rt::import_module(S("io")), S("open")), temporary, S("xb")), S("close"));
      }))
    return in_place();  // a folder that takes no new file

  bool replaced = rt::attempt(
      [&] {
        // Owner and group first (chown clears the set-id bits), then the mode.
        if (old && !rt::str_eq(rt::getattr(os, S("name")), "nt")) {
          Ref fresh = rt::call(rt::getattr(os, S("stat")), temporary);
          long long uid = int_field(old, S("st_uid")), gid = int_field(old, S("st_gid"));
          long long mode = int_field(old, S("st_mode")) & 07777;
          bool kept = unless_refused([&] {
            if (int_field(fresh, S("st_uid")) != uid || int_field(fresh, S("st_gid")) != gid)
              rt::call(rt::getattr(os, S("chown")), temporary, rt::integer(uid), rt::integer(gid));
            rt::call(rt::getattr(os, S("chmod")), temporary, rt::integer(mode));
          });
          if (!kept) return false;
        }
        rt::call_method(workbook, S("save"), temporary);
        return unless_refused([&] { rt::call(rt::getattr(os, S("replace")), temporary, target); });
      },
      [&](rt::Caught& e) -> bool {
        {
          rt::Handling h(e);
          discard(os, temporary);
        }
        e.rethrow();
      });
  if (!replaced) {  // the file's owner cannot be kept, or the folder refuses the rename
    discard(os, temporary);
    in_place();
  }
}

// openpyxl takes a text that starts with "=" for a formula and one such as "#N/A"
// for an error value; the texts of search data are shown as written, never run.
void keep_text(PyObject* cell, PyObject* value) {
  if (!PyUnicode_Check(value) && !PyBytes_Check(value)) return;
  if (!rt::str_eq(rt::getattr(cell, S("data_type")), "s")) rt::setattr(cell, S("data_type"), S("s"));
}

Ref export_rows_to_xlsx(Call& c, PyObject* rows, PyObject* output_path, PyObject* scenario, PyObject* geo,
                        PyObject* params) {
  std::vector<Ref> openpyxl = rt::attempt(
      [&] {
        std::vector<Ref> found = rt::import_names(S("openpyxl"), {S("Workbook")}, c.globals());
        for (Ref& name : rt::import_names(S("openpyxl.styles"), {S("Font"), S("PatternFill")}, c.globals()))
          found.push_back(std::move(name));
        for (Ref& name : rt::import_names(S("openpyxl.utils"), {S("get_column_letter")}, c.globals()))
          found.push_back(std::move(name));
        return found;
      },
      [&](rt::Caught& e) -> std::vector<Ref> {
        if (!e.is(PyExc_ModuleNotFoundError)) e.rethrow();
        rt::Handling h(e);
        Ref error = rt::call(c.global(G("GoogleTrendsConfigError")), S("缺少 openpyxl 依赖，无法导出 XLSX"));
        rt::raise_from(error, e.value());
      });
  PyObject* workbook_cls = openpyxl[0];
  PyObject* font_cls = openpyxl[1];
  PyObject* fill_cls = openpyxl[2];
  PyObject* get_column_letter = openpyxl[3];

  Ref normalized_rows = rt::new_list();
  rt::for_each(rows, [&](PyObject* row) { rt::append(normalized_rows, rt::call(c.global(G("_normalize_row")), row)); });
  Ref columns = rt::call(c.global(G("_columns_for_scenario")), scenario, normalized_rows);

  Ref parent = rt::getattr(output_path, S("parent"));
  rt::call_method(parent, S("mkdir"), rt::kw(S("parents"), Py_True), rt::kw(S("exist_ok"), Py_True));

  Ref workbook = rt::call(workbook_cls);
  Ref sheet = rt::getattr(workbook, S("active"));
  Ref title_params = rt::or_else(params, [] { return rt::new_dict(); });
  Ref raw_title = rt::call(c.global(G("_sheet_title")), rt::kw(S("scenario"), scenario), rt::kw(S("geo"), geo),
                           rt::kw(S("params"), title_params), rt::kw(S("rows"), rows));
  rt::setattr(sheet, S("title"), rt::call(c.global(G("_safe_sheet_title")), raw_title));

  Ref header_fill = rt::call(fill_cls, S("solid"), rt::kw(S("fgColor"), S("EAF2F8")));
  Ref header_font = rt::call(font_cls, rt::kw(S("bold"), Py_True));

  // for i, column in enumerate(columns, start=1): each(i, column)
  auto each_column = [&](auto&& each) {
    long long i = 0;
    rt::for_each(columns, [&](PyObject* column) { each(rt::integer(++i), column); });
  };

  Ref first_row = rt::integer(1);
  each_column([&](const Ref& i, PyObject* column) {
    Ref title = rt::getattr(column, S("title"));
    Ref cell = rt::call_method(sheet, S("cell"), rt::kw(S("row"), first_row), rt::kw(S("column"), i),
                               rt::kw(S("value"), title));
    keep_text(cell, title);
    rt::setattr(cell, S("font"), header_font);
    rt::setattr(cell, S("fill"), header_fill);
  });

  long long r = 1;
  rt::for_each(normalized_rows, [&](PyObject* row) {
    Ref row_number = rt::integer(++r);
    each_column([&](const Ref& i, PyObject* column) {
      Ref raw = rt::call(c.global(G("_column_value")), row, column);
      Ref value = rt::call(c.global(G("_cell_value")), raw);
      Ref cell = rt::call_method(sheet, S("cell"), rt::kw(S("row"), row_number), rt::kw(S("column"), i),
                                 rt::kw(S("value"), value));
      keep_text(cell, value);
      rt::call(c.global(G("_apply_number_format")), cell);
    });
  });

  rt::setattr(sheet, S("freeze_panes"), S("A2"));

  each_column([&](const Ref& i, PyObject* column) {
    Ref width = rt::call(c.global(G("_column_width")), rt::getattr(column, S("title")));
    Ref dimensions = rt::getattr(sheet, S("column_dimensions"));
    Ref dimension = rt::item(dimensions, rt::call(get_column_letter, i));
    rt::setattr(dimension, S("width"), width);
  });

  save_replacing(workbook, output_path);

  Ref resolved = rt::call_method(output_path, S("resolve"));
  Ref path = rt::str_of(resolved);
  Ref filename = rt::getattr(resolved, S("name"));
  Ref url = rt::call_method(resolved, S("as_uri"));
  return rt::call(c.global(G("GoogleTrendsExportResult")), rt::kw(S("path"), path), rt::kw(S("filename"), filename),
                  rt::kw(S("url"), url));
}
RT_DEF(export_rows_to_xlsx_fn, "export_rows_to_xlsx", "export_rows_to_xlsx",
       "Export Google Trends rows to a user-friendly XLSX workbook.", "GoogleTrendsExportResult", export_rows_to_xlsx,
       rt::kwarg("rows", "list[dict[str, Any]]"), rt::kwarg("output_path", "Path"), rt::kwarg("scenario", "str"),
       rt::kwarg("geo", "str", rt::dflt("US")), rt::kwarg("params", "dict[str, Any] | None", rt::none_default));

// ---- column sets --------------------------------------------------------------

Ref columns_for_scenario(Call& c, PyObject* scenario, PyObject* rows) {
  // scenario == text; only an exact str is compared in place (a reassigned default may be anything).
  bool plain = PyUnicode_CheckExact(scenario);
  auto is = [&](const char* text) {
    if (plain) return PyUnicode_CompareWithASCIIString(scenario, text) == 0;
    Ref literal = rt::str(text);
    return rt::eq(scenario, literal);
  };

  auto keyword_columns = [&](PyObject* base_name, PyObject* skip_a, PyObject* skip_b) {
    Ref skip = rt::new_set();
    rt::check(PySet_Add(skip, skip_a));
    rt::check(PySet_Add(skip, skip_b));
    return rt::call(c.global(G("_with_dynamic_keyword_columns")), c.global(base_name), rows, rt::kw(S("skip"), skip));
  };
  if (is("interest-over-time")) return keyword_columns(S("INTEREST_TIME_COLUMNS"), S("date"), S("isPartial"));
  if (is("interest-by-region")) return keyword_columns(S("REGION_COLUMNS"), S("geo_name"), S("geoCode"));
  if (is("related-queries") || is("related-topics")) return c.global(G("RELATED_COLUMNS"));
  if (is("suggestions")) return c.global(G("SUGGESTION_COLUMNS"));
  if (is("trending-searches") || is("realtime-trending"))
    return rt::call(c.global(G("_merge_columns")), c.global(G("TRENDING_COLUMNS")), rows);
  return rt::call(c.global(G("_generic_columns")), rows);
}
RT_DEF(columns_for_scenario_fn, "_columns_for_scenario", "_columns_for_scenario", nullptr, "list[ExportColumn]",
       columns_for_scenario, rt::arg("scenario", "str"), rt::arg("rows", "list[dict[str, Any]]"));

Ref with_dynamic_keyword_columns(Call& c, PyObject* base, PyObject* rows, PyObject* skip) {
  Ref keys = scalar_keys(rows, skip, 0);
  Ref columns = copy_of(base);
  rt::for_each(keys, [&](PyObject* key) { rt::append(columns, key_column(c, key)); });
  return columns;
}
RT_DEF(with_dynamic_keyword_columns_fn, "_with_dynamic_keyword_columns", "_with_dynamic_keyword_columns", nullptr,
       "list[ExportColumn]", with_dynamic_keyword_columns, rt::arg("base", "list[ExportColumn]"),
       rt::arg("rows", "list[dict[str, Any]]"), rt::kwarg("skip", "set[str]"));

Ref merge_columns(Call& c, PyObject* base, PyObject* rows) {
  Ref existing = rt::new_set();
  rt::for_each(base, [&](PyObject* column) {
    Ref source = rt::getattr(column, S("source"));
    if (rt::truthy(source)) rt::check(PySet_Add(existing, source));
  });
  Ref columns = copy_of(base);
  rt::for_each(rt::call(c.global(G("_fields")), rows), [&](PyObject* field) {
    if (!rt::check(PySet_Contains(existing, field))) rt::append(columns, key_column(c, field));
  });
  return columns;
}
RT_DEF(merge_columns_fn, "_merge_columns", "_merge_columns", nullptr, "list[ExportColumn]", merge_columns,
       rt::arg("base", "list[ExportColumn]"), rt::arg("rows", "list[dict[str, Any]]"));

Ref generic_columns(Call& c, PyObject* rows) {
  Ref fields = rt::call(c.global(G("_fields")), rows);
  if (!rt::truthy(fields)) return c.global(G("GENERIC_COLUMNS"));
  Ref columns = rt::new_list();
  rt::for_each(fields, [&](PyObject* field) { rt::append(columns, key_column(c, field)); });
  return columns;
}
RT_DEF(generic_columns_fn, "_generic_columns", "_generic_columns", nullptr, "list[ExportColumn]", generic_columns,
       rt::arg("rows", "list[dict[str, Any]]"));

Ref fields(Call&, PyObject* rows) { return scalar_keys(rows, nullptr, 24); }
RT_DEF(fields_fn, "_fields", "_fields", nullptr, "list[str]", fields, rt::arg("rows", "list[dict[str, Any]]"));

// ---- cell values --------------------------------------------------------------

Ref normalize_row(Call&, PyObject* row) {
  if (is_dict(row)) return Ref::borrow(row);
  return rt::dict_of({{S("value"), row}});
}
RT_DEF(normalize_row_fn, "_normalize_row", "_normalize_row", nullptr, "dict[str, Any]", normalize_row,
       rt::arg("row", "Any"));

Ref column_value(Call& c, PyObject* row, PyObject* column) {
  Ref source = rt::getattr(column, S("source"));
  Ref value = rt::is_none(source) ? Ref::borrow(row) : rt::call(c.global(G("_get_value")), row, source);
  Ref fallback_source = rt::getattr(column, S("fallback_source"));
  if (rt::truthy(rt::call(c.global(G("_is_blank")), value)) && rt::truthy(fallback_source))
    value = rt::call(c.global(G("_get_value")), row, fallback_source);
  Ref transform = rt::getattr(column, S("transform"));
  if (rt::eq(transform, S("rowJson"))) return json_text(c, row);
  if (rt::eq(transform, S("bool"))) return Ref::borrow(rt::truthy(value) ? S("是") : S("否"));
  return value;
}
RT_DEF(column_value_fn, "_column_value", "_column_value", nullptr, "Any", column_value,
       rt::arg("row", "dict[str, Any]"), rt::arg("column", "ExportColumn"));

// str.isdigit(): at least one character, every one a digit.
bool all_digits(PyObject* text) {
  ready(text);
  Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  int kind = PyUnicode_KIND(text);
  const void* data = PyUnicode_DATA(text);
  for (Py_ssize_t i = 0; i < n; ++i)
    if (!Py_UNICODE_ISDIGIT(PyUnicode_READ(kind, data, i))) return false;
  return n > 0;
}

Ref get_value(Call&, PyObject* row, PyObject* field) {
  // A path without a full stop is its own one part: no split list needed.
  Ref parts = PyUnicode_FindChar(field, '.', 0, PyUnicode_GET_LENGTH(rt::exact_text(field, "field")), 1) < 0
                  ? rt::tuple(field)
                  : Ref::steal(PyUnicode_Split(field, S("."), -1));
  Ref current = Ref::borrow(row);
  Py_ssize_t n = PySequence_Fast_GET_SIZE(parts.get());
  for (Py_ssize_t k = 0; k < n; ++k) {
    Ref part = Ref::borrow(PySequence_Fast_GET_ITEM(parts.get(), k));
    if (is_dict(current)) {
      current = rt::get(current, part);
    } else if (is_list(current) && all_digits(part)) {
      Ref index = Ref::steal(PyLong_FromUnicodeObject(part, 10));
      Ref size = Ref::steal(PyLong_FromSsize_t(rt::len(current)));
      current = rt::lt(index, size) ? rt::item(current, index) : rt::none();
    } else {
      return rt::none();
    }
  }
  return current;
}
RT_DEF(get_value_fn, "_get_value", "_get_value", nullptr, "Any", get_value, rt::arg("row", "dict[str, Any]"),
       rt::arg("field", "str"));

Ref cell_value(Call& c, PyObject* value) {
  if (is_bool(value)) return Ref::borrow(rt::truthy(value) ? S("是") : S("否"));
  if (is_dict(value) || is_list(value)) return json_text(c, value);
  return Ref::borrow(value);
}
RT_DEF(cell_value_fn, "_cell_value", "_cell_value", nullptr, "Any", cell_value, rt::arg("value", "Any"));

Ref apply_number_format(Call& c, PyObject* cell) {
  Ref value = rt::getattr(cell, S("value"));
  if (is_bool(value) || !rt::isinstance(value, c.global(G("Real")))) return rt::none();
  Ref as_float = Ref::steal(PyNumber_Float(value));
  double d = PyFloat_AsDouble(as_float);
  if (d == -1.0 && PyErr_Occurred()) rt::throw_error();
  bool whole = std::isfinite(d) && std::floor(d) == d;
  rt::setattr(cell, S("number_format"), whole ? S("#,##0") : S("#,##0.00"));
  return rt::none();
}
RT_DEF(apply_number_format_fn, "_apply_number_format", "_apply_number_format", nullptr, "None", apply_number_format,
       rt::arg("cell"));

// ---- sheet title, widths, field titles ----------------------------------------

Ref sheet_title(Call& c, PyObject* scenario, PyObject* geo, PyObject* params, PyObject* rows) {
  // params.get("keyword") or _first(params.get("keywords")) or _first(params.get("kw_list")) or ""
  auto first_of = [&](PyObject* key) { return rt::call(c.global(G("_first")), rt::get(params, key)); };
  Ref target = rt::or_else(rt::get(params, S("keyword")), [&] {
    return rt::or_else(first_of(S("keywords")), [&] {
      return rt::or_else(first_of(S("kw_list")), [] { return Ref::borrow(S("")); });
    });
  });

  // f"-{target}" if target else ""
  Ref suffix = rt::truthy(target) ? rt::fstring(S("-"), target) : Ref::borrow(S(""));
  Ref count = Ref::steal(PyUnicode_FromFormat("(%zd)", PyList_GET_SIZE(rows)));
  return rt::concat({S("Trends-"), rt::truthy(geo) ? geo : S("GLOBAL"), S("-"), scenario, suffix, count});
}
RT_DEF(sheet_title_fn, "_sheet_title", "_sheet_title", nullptr, "str", sheet_title, rt::kwarg("scenario", "str"),
       rt::kwarg("geo", "str"), rt::kwarg("params", "dict[str, Any]"), rt::kwarg("rows", "list[Any]"));

Ref safe_sheet_title(Call&, PyObject* value) {
  constexpr Py_ssize_t kMaxTitle = 31;
  auto forbidden = [](Py_UCS4 ch) {
    return ch == '*' || ch == '/' || ch == ':' || ch == '?' || ch == '[' || ch == ']' || ch == '\\';
  };
  Py_ssize_t n = PyUnicode_GET_LENGTH(rt::exact_text(value, "value"));
  int kind = PyUnicode_KIND(value);
  const void* data = PyUnicode_DATA(value);
  std::vector<Py_UCS4> kept;
  kept.reserve((size_t)n);
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_UCS4 ch = PyUnicode_READ(kind, data, i);
    if (!forbidden(ch)) kept.push_back(ch);
  }
  if ((Py_ssize_t)kept.size() > kMaxTitle) kept.resize(kMaxTitle);
  // Excel refuses a sheet name that starts or ends with an apostrophe.
  auto first = kept.begin(), last = kept.end();
  while (first != last && *first == '\'') ++first;
  while (last != first && *(last - 1) == '\'') --last;
  if (first == last) return Ref::borrow(S("GoogleTrends"));
  return Ref::steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, &*first, last - first));
}
RT_DEF(safe_sheet_title_fn, "_safe_sheet_title", "_safe_sheet_title", nullptr, "str", safe_sheet_title,
       rt::arg("value", "str"));

Ref column_width(Call&, PyObject* title) {
  auto holds_any = [&](std::initializer_list<PyObject*> texts) {
    for (PyObject* t : texts)
      if (rt::check(PyUnicode_Contains(title, t))) return true;
    return false;
  };
  if (holds_any({S("相关"), S("原始"), S("搜索词"), S("标题")})) return rt::integer(38);
  if (holds_any({S("日期"), S("地区"), S("关键词"), S("topic")})) return rt::integer(20);
  Py_ssize_t width = PyUnicode_GET_LENGTH(ready(title)) * 2 + 4;
  return rt::integer(width < 12 ? 12 : width > 24 ? 24 : width);
}
RT_DEF(column_width_fn, "_column_width", "_column_width", nullptr, "int", column_width, rt::arg("title", "str"));

struct FieldTitle {
  const char* key;
  const char* title;
};
constexpr FieldTitle kFieldTitles[] = {
    {"date", "日期"},     {"geo_name", "地区"},    {"geoCode", "地区代码"}, {"keyword", "关键词"},
    {"query", "相关查询"}, {"topic_title", "相关主题"}, {"value", "值"},          {"rank", "排名"},
    {"search_term", "搜索词"}, {"traffic", "traffic"}, {"isPartial", "是否部分数据"},
};

Ref title_for_field(Call&, PyObject* field) {
  bool plain = PyUnicode_CheckExact(field);  // else a reassigned default, compared by ==
  for (const FieldTitle& t : kFieldTitles) {
    if (plain ? PyUnicode_CompareWithASCIIString(field, t.key) == 0 : rt::eq(field, rt::str(t.key)))
      return rt::str(t.title);
  }
  return Ref::borrow(field);
}
RT_DEF(title_for_field_fn, "_title_for_field", "_title_for_field", nullptr, "str", title_for_field,
       rt::arg("field", "str"));

Ref first(Call&, PyObject* value) {
  if (is_list(value) && rt::truthy(value)) return rt::item(value, (Py_ssize_t)0);
  return Ref::borrow(value);
}
RT_DEF(first_fn, "_first", "_first", nullptr, "Any", first, rt::arg("value", "Any"));

Ref is_blank(Call&, PyObject* value) {
  if (rt::is_none(value)) return rt::boolean(true);
  return rt::compare(value, S(""), Py_EQ);
}
RT_DEF(is_blank_fn, "_is_blank", "_is_blank", nullptr, "bool", is_blank, rt::arg("value", "Any"));

// ---- module -------------------------------------------------------------------

struct ColumnRow {
  const char* title;
  const char* source;
  const char* transform;
  const char* fallback_source;
};
constexpr ColumnRow kInterestTime[] = {{"日期", "date", nullptr, nullptr},
                                       {"是否部分数据", "isPartial", "bool", nullptr}};
constexpr ColumnRow kRegion[] = {{"地区", "geo_name", nullptr, nullptr}, {"地区代码", "geoCode", nullptr, nullptr}};
constexpr ColumnRow kRelated[] = {{"关键词", "keyword", nullptr, nullptr},
                                  {"类型", "type", nullptr, nullptr},
                                  {"相关查询/主题", "query", nullptr, "topic_title"},
                                  {"值", "value", nullptr, nullptr},
                                  {"topic_mid", "topic_mid", nullptr, nullptr},
                                  {"topic_type", "topic_type", nullptr, nullptr}};
constexpr ColumnRow kSuggestion[] = {{"标题", "title", nullptr, nullptr},
                                     {"类型", "type", nullptr, nullptr},
                                     {"topic_mid", "mid", nullptr, nullptr}};
constexpr ColumnRow kTrending[] = {{"排名", "rank", nullptr, nullptr},
                                   {"搜索词", "search_term", nullptr, nullptr},
                                   {"traffic", "traffic", nullptr, nullptr}};
constexpr ColumnRow kGeneric[] = {{"关键词", "keyword", nullptr, nullptr},     {"日期", "date", nullptr, nullptr},
                                  {"地区", "geo_name", nullptr, nullptr},      {"搜索词", "search_term", nullptr, nullptr},
                                  {"搜索指数", "value", nullptr, nullptr},     {"原始数据", nullptr, "rowJson", nullptr}};

struct Table {
  const char* name;
  const ColumnRow* begin;
  const ColumnRow* end;
};
#define TABLE(name, rows) Table{name, std::begin(rows), std::end(rows)}
constexpr Table kTables[] = {
    TABLE("INTEREST_TIME_COLUMNS", kInterestTime), TABLE("REGION_COLUMNS", kRegion),
    TABLE("RELATED_COLUMNS", kRelated),           TABLE("SUGGESTION_COLUMNS", kSuggestion),
    TABLE("TRENDING_COLUMNS", kTrending),         TABLE("GENERIC_COLUMNS", kGeneric),
};
#undef TABLE

void exec(rt::Module& m) {
  m.import(S("json"));
  m.from_import(S("dataclasses"), {S("dataclass")});
  m.from_import(S("numbers"), {S("Real")});
  m.from_import(S("pathlib"), {S("Path")});
  m.from_import(S("typing"), {S("Any")});
  m.from_import(S("merxly.google_trends.domain.exceptions"), {S("GoogleTrendsConfigError")});
  m.from_import(S("merxly.google_trends.domain.models"), {S("GoogleTrendsExportResult")});

  rt::ClassBuilder cls(m, "ExportColumn", nullptr);
  cls.field("title", "str");
  for (const char* field : {"source", "transform", "fallback_source"}) cls.field(field, "str | None", Py_None);
  Ref column_cls = rt::dataclass(m, cls, rt::kw(S("frozen"), Py_True));
  m.set(S("ExportColumn"), column_cls);

  auto text_or_none = [](const char* s) { return s ? rt::str(s) : rt::none(); };
  for (const Table& t : kTables) {
    Ref list = rt::new_list();
    for (const ColumnRow* r = t.begin; r != t.end; ++r)
      rt::append(list, rt::call(column_cls, rt::kw(S("title"), rt::str(r->title)),
                                rt::kw(S("source"), text_or_none(r->source)),
                                rt::kw(S("transform"), text_or_none(r->transform)),
                                rt::kw(S("fallback_source"), text_or_none(r->fallback_source))));
    m.set(rt::str(t.name), list);
  }

  for (const rt::FuncSpec* spec :
       {&export_rows_to_xlsx_fn, &columns_for_scenario_fn, &with_dynamic_keyword_columns_fn, &merge_columns_fn,
        &generic_columns_fn, &fields_fn, &normalize_row_fn, &column_value_fn, &get_value_fn, &cell_value_fn,
        &apply_number_format_fn, &sheet_title_fn, &safe_sheet_title_fn, &column_width_fn, &title_for_field_fn,
        &first_fn, &is_blank_fn})
    m.def(*spec);
}

}  // namespace

RT_MODULE(xlsx, "Google Trends XLSX export.", exec)
