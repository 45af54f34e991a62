// Keepa Best Sellers Object formatting helpers.
//
//   from dataclasses import dataclass
//   from typing import Any
//   from merxly.keepa.time import (keepa_minutes_to_unix_milliseconds,
//                                  keepa_minutes_to_unix_seconds, keepa_minutes_to_utc_iso)
//
//   DOMAIN_INFO = {1: ("US", "www.amazon.com"), 2: ("GB", "www.amazon.co.uk"), ...}
//   SITE_DOMAIN = {"US": 1, "GB": 2, "UK": 2, "DE": 3, ...}
//
//   @dataclass
//   class FormattedBestSellersExport:
//       list_rows: list[dict[str, Any]]
//       asin_rows: list[dict[str, Any]]
//       def extra_sheets(self):
//           return {"best_sellers_list": self.list_rows} if self.list_rows else {}
//       def to_dict(self):
//           return {"best_sellers_list": self.list_rows, "best_seller_asins": self.asin_rows}
//
//   def format_best_sellers_export(best_sellers, *, site="US", domain_id=None, category_id=None):
//       if not isinstance(best_sellers, dict): return None
//       list_row = format_best_sellers_object(best_sellers, site=site, domain_id=domain_id,
//                                             category_id=category_id)
//       return FormattedBestSellersExport(list_rows=[list_row],
//                                         asin_rows=_asin_rows(best_sellers, list_row))
//
//   def format_best_sellers_object(best_sellers, *, site="US", domain_id=None, category_id=None):
//       row = dict(best_sellers)
//       resolved = (_parse_int(best_sellers.get("domainId")) or _parse_int(domain_id)
//                   or SITE_DOMAIN.get(site.upper(), 1))
//       domain, host = (DOMAIN_INFO[resolved] if resolved in DOMAIN_INFO
//                       else (site.upper(), DOMAIN_INFO[1][1]))
//       category = best_sellers.get("categoryId") or category_id
//       asin_list = best_sellers.get("asinList")
//       row["rowSource"] = "bestSellersList"; row["domainId"] = resolved
//       row["domain"] = domain; row["amazonHost"] = host
//       if category is not None:
//           row["categoryId"] = str(category)
//           row["categoryUrl"] = f"https://{host}/b?node={category}"
//       if isinstance(asin_list, list):
//           row["asinCount"] = len(asin_list)
//           row["asinListJoined"] = ", ".join(str(a) for a in asin_list)
//       _add_keepa_time_fields(row, "lastUpdate")
//       row["bestSellersListRaw"] = best_sellers
//       return row
//
//   def _asin_rows(best_sellers, list_row):
//       asin_list = best_sellers.get("asinList")
//       if not isinstance(asin_list, list): return []
//       return [{"domainId": list_row.get("domainId"), ..., "asinCount": list_row.get("asinCount"),
//                "bestSellerRank": rank, "asin": str(entry), "rowSource": "bestSellersList"}
//               for rank, entry in enumerate(asin_list, start=1)]
//
//   def _add_keepa_time_fields(row, field):
//       value = row.get(field)
//       if not _is_valid_keepa_time(value): return
//       row[f"{field}UnixSeconds"] = keepa_minutes_to_unix_seconds(value)
//       row[f"{field}UnixMilliseconds"] = keepa_minutes_to_unix_milliseconds(value)
//       row[f"{field}Utc"] = keepa_minutes_to_utc_iso(value)
//
//   def _is_valid_keepa_time(value):
//       number = _parse_number(value)
//       return number is not None and number > 0
//
//   def _parse_number(value):
//       if value is None or isinstance(value, bool): return None
//       if isinstance(value, (int, float)): return float(value)
//       if isinstance(value, str):
//           if not value.strip(): return None
//           try: return float(value)
//           except ValueError: return None
//       return None
//
//   def _parse_int(value):
//       number = _parse_number(value)
//       if number is None or not math.isfinite(number): return None
//       return int(number)
#include "rt/rt.hpp"
#include "rt/vocab.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

namespace {

using rt::Call;
using rt::Ref;

constexpr const char* kRowSource = "bestSellersList";

// str(o); a plain text is its own str(), a plain int in the range of long long
// is written out here (int's str() is its decimal digits).
Ref text_of(PyObject* o) {
  if (PyUnicode_CheckExact(o)) return Ref::borrow(o);
  if (PyLong_CheckExact(o)) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (!overflow) {
      char digits[24];
      char* end = std::to_chars(digits, digits + sizeof digits, v).ptr;
      Ref text = Ref::steal(PyUnicode_New(end - digits, 127));
      std::memcpy(PyUnicode_DATA(text.get()), digits, (size_t)(end - digits));
      return text;
    }
  }
  return rt::str_of(o);
}

// sep.join(texts) for plain texts only (nothing in it runs Python code), as
// str.join makes it: one text alone is handed back as it is.
Ref join_texts(PyObject* sep, PyObject* const* texts, Py_ssize_t n) {
  if (n == 1) return Ref::borrow(texts[0]);
  // ASCII throughout, the usual case: lengths and bytes read straight off the objects.
  bool ascii = PyUnicode_IS_COMPACT_ASCII(sep);
  Py_ssize_t ascii_total = 0;
  for (Py_ssize_t i = 0; ascii && i < n; ++i)
    if ((ascii = PyUnicode_IS_COMPACT_ASCII(texts[i]))) ascii_total += PyUnicode_GET_LENGTH(texts[i]);
  if (ascii && n > 0) {
    Py_ssize_t sep_len = PyUnicode_GET_LENGTH(sep);
    ascii_total += sep_len * (n - 1);  // no overflow: every part is an object in memory
    Ref out = Ref::steal(PyUnicode_New(ascii_total, 127));
    char* at = static_cast<char*>(PyUnicode_DATA(out.get()));
    const char* sep_data = static_cast<const char*>(PyUnicode_DATA(sep));
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (i && sep_len) {
        std::memcpy(at, sep_data, (size_t)sep_len);
        at += sep_len;
      }
      Py_ssize_t len = PyUnicode_GET_LENGTH(texts[i]);
      std::memcpy(at, PyUnicode_DATA(texts[i]), (size_t)len);
      at += len;
    }
    return out;
  }
  Py_ssize_t sep_len = PyUnicode_GET_LENGTH(sep);
  Py_UCS4 max_char = n > 1 ? PyUnicode_MAX_CHAR_VALUE(sep) : 0;
  Py_ssize_t total = 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (PyUnicode_READY(texts[i]) < 0) rt::throw_error();
    Py_ssize_t len = PyUnicode_GET_LENGTH(texts[i]) + (i ? sep_len : 0);
    if (total > PY_SSIZE_T_MAX - len) rt::raise_message(PyExc_OverflowError, "join() result is too long for a Python string");
    total += len;
    Py_UCS4 c = PyUnicode_MAX_CHAR_VALUE(texts[i]);
    if (c > max_char) max_char = c;
  }
  Ref out = Ref::steal(PyUnicode_New(total, max_char));
  int kind = PyUnicode_KIND(out.get());
  char* data = static_cast<char*>(PyUnicode_DATA(out.get()));
  Py_ssize_t at = 0;
  // Texts of the result's width are copied as bytes, narrower ones widened.
  auto put = [&](PyObject* text) {
    Py_ssize_t len = PyUnicode_GET_LENGTH(text);
    if (PyUnicode_KIND(text) == kind) std::memcpy(data + at * kind, PyUnicode_DATA(text), (size_t)(len * kind));
    else _PyUnicode_FastCopyCharacters(out, at, text, 0, len);
    at += len;
  };
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (i && sep_len) put(sep);
    put(texts[i]);
  }
  return out;
}

bool is_instance_of(PyObject* o, PyTypeObject* exact) {
  return Py_IS_TYPE(o, exact) || rt::isinstance(o, (PyObject*)exact);
}

// for entry in seq: f(entry) -- a plain list by index (it may change under a
// callback, as list iteration allows), anything else through its iterator.
template <class F>
void each_entry(PyObject* seq, F&& f) {
  if (PyList_CheckExact(seq)) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq); ++i) {
      Ref entry = Ref::borrow(PyList_GET_ITEM(seq, i));
      f(entry.get());
    }
    return;
  }
  rt::for_each(seq, [&](PyObject* entry) { f(entry); });
}

Ref format_best_sellers_object(Call& c, PyObject* best_sellers, PyObject* site, PyObject* domain_id,
                               PyObject* category_id);
Ref asin_rows(Call& c, PyObject* best_sellers, PyObject* list_row);
Ref add_keepa_time_fields(Call& c, PyObject* row, PyObject* field);
Ref is_valid_keepa_time(Call& c, PyObject* value);
Ref parse_number(Call& c, PyObject* value);
Ref parse_int(Call& c, PyObject* value);

// name(args...) through the module attribute: while it is still the function
// made here from `impl`, its body runs without the call protocol.
template <class... A>
Ref call_found(PyObject* f, rt::Impl impl, A... args) {
  Ref result = rt::call_native(f, impl, {args...});
  return result ? std::move(result) : rt::call(f, args...);
}

template <class... A>
Ref call_global(Call& c, const rt::GlobalName& name, rt::Impl impl, A... args) {
  Ref f = c.global(name);
  return call_found(f, impl, args...);
}

// Whether f is a function of this module made from `impl`, so that what it
// would give is known without running it.
bool is_own(Call& c, PyObject* f, rt::Impl impl) {
  return Py_IS_TYPE(f, Py_TYPE(reinterpret_cast<PyObject*>(c.function()))) && rt::as_function(f)->spec->impl == impl;
}

// ---- FormattedBestSellersExport -------------------------------------------------

Ref extra_sheets(Call&, PyObject* self) {
  Ref list_rows = rt::getattr(self, S("list_rows"));
  Ref sheets = rt::new_dict();
  if (rt::truthy(list_rows)) rt::dict_set(sheets, S("best_sellers_list"), list_rows);
  return sheets;
}
RT_DEF(extra_sheets_fn, "extra_sheets", "FormattedBestSellersExport.extra_sheets", nullptr,
       "dict[str, list[dict[str, Any]]]", extra_sheets, rt::self_arg());

Ref to_dict(Call&, PyObject* self) {
  Ref list_rows = rt::getattr(self, S("list_rows"));
  Ref asin_rows = rt::getattr(self, S("asin_rows"));
  return rt::dict_of({{S("best_sellers_list"), list_rows}, {S("best_seller_asins"), asin_rows}});
}
RT_DEF(to_dict_fn, "to_dict", "FormattedBestSellersExport.to_dict", nullptr, "dict[str, Any]", to_dict,
       rt::self_arg());

// ---- format_best_sellers_export ----------------------------------------------------

// FormattedBestSellersExport(list_rows=..., asin_rows=...). The closure holds
// the record class made at import, its generated __init__ and that function's
// code: while the module attribute is still that class, with that __init__
// running that code, object.__new__ and plain attribute setting, the instance
// is made as that __init__ makes it (the two attributes set in order) without
// a round through the interpreter.
Ref make_record(Call& c, PyObject* list_rows, PyObject* asin_rows) {
  Ref cls = c.global(G("FormattedBestSellersExport"));
  auto* type = reinterpret_cast<PyTypeObject*>(cls.get());
  bool plain = cls.get() == c.closure(0) && Py_IS_TYPE(cls.get(), &PyType_Type) &&
               type->tp_new == PyBaseObject_Type.tp_new && type->tp_setattro == PyObject_GenericSetAttr &&
               !(type->tp_flags & Py_TPFLAGS_IS_ABSTRACT);
  if (plain) {
    PyObject* init = _PyType_Lookup(type, S("__init__"));
    plain = init == c.closure(1) && PyFunction_Check(init) && PyFunction_GET_CODE(init) == c.closure(2);
  }
  if (!plain) return rt::call(cls, rt::kw(S("list_rows"), list_rows), rt::kw(S("asin_rows"), asin_rows));
  // No collection while the instance is allocated: a finalizer it ran could
  // change the class between the check above and its use here. Each attribute
  // is then set as the __init__ sets it, through the class's current slot.
  int collecting = PyGC_Disable();
  PyObject* allocated = type->tp_alloc(type, 0);
  if (collecting) PyGC_Enable();
  Ref record = Ref::steal(allocated);
  rt::setattr(record, S("list_rows"), list_rows);
  rt::setattr(record, S("asin_rows"), asin_rows);
  return record;
}

Ref format_best_sellers_export(Call& c, PyObject* best_sellers, PyObject* site, PyObject* domain_id,
                               PyObject* category_id) {
  if (!is_instance_of(best_sellers, &PyDict_Type)) return rt::none();
  Ref object_fn = c.global(G("format_best_sellers_object"));
  Ref list_row =
      rt::call_native(object_fn, rt::adapt<format_best_sellers_object>, {best_sellers, site, domain_id, category_id});
  if (!list_row)
    list_row = rt::call(object_fn, best_sellers, rt::kw(S("site"), site), rt::kw(S("domain_id"), domain_id),
                        rt::kw(S("category_id"), category_id));
  Ref rows = call_global(c, G("_asin_rows"), rt::adapt<asin_rows>, best_sellers, list_row.get());
  Ref list_rows = rt::new_list(1);
  PyList_SET_ITEM(list_rows.get(), 0, list_row.release());
  return make_record(c, list_rows, rows);
}
RT_DEF(format_best_sellers_export_fn, "format_best_sellers_export", "format_best_sellers_export",
       "Format a Keepa Best Sellers Object into summary and ASIN tables.", "FormattedBestSellersExport | None",
       format_best_sellers_export, rt::arg("best_sellers", "Any"), rt::kwarg("site", "str", rt::dflt("US")),
       rt::kwarg("domain_id", "Any", rt::none_default), rt::kwarg("category_id", "Any", rt::none_default));

// ---- format_best_sellers_object ----------------------------------------------------

// site.upper(), made at most once per call and only when needed.
struct UpperSite {
  PyObject* site;
  Ref upper;
  PyObject* get() {
    if (!upper) upper = rt::upper(site);
    return upper.get();
  }
};

// The Keepa domain id: the object's, else the argument's, else the site's (US when unknown).
Ref resolve_domain_id(Call& c, PyObject* best_sellers, PyObject* domain_id, UpperSite& site) {
  Ref object_id = rt::get(best_sellers, S("domainId"));
  Ref resolved = call_global(c, G("_parse_int"), rt::adapt<parse_int>, object_id.get());
  if (rt::truthy(resolved)) return resolved;
  resolved = call_global(c, G("_parse_int"), rt::adapt<parse_int>, domain_id);
  if (rt::truthy(resolved)) return resolved;
  Ref site_domain = c.global(G("SITE_DOMAIN"));
  PyObject* upper = site.get();
  Ref us = rt::integer(1);
  return rt::get(site_domain, upper, us);
}

Ref format_best_sellers_object(Call& c, PyObject* best_sellers, PyObject* site, PyObject* domain_id,
                               PyObject* category_id) {
  // dict(best_sellers) of an exact dict: one clone of its table, whatever its
  // size; the derived keys go in after it as the dict grows. Anything else is a
  // reassigned default, which binding hands on unchecked: dict() itself reads it.
  Ref row = PyDict_CheckExact(best_sellers) ? Ref::steal(PyDict_Copy(best_sellers))
                                            : rt::call(reinterpret_cast<PyObject*>(&PyDict_Type), best_sellers);
  UpperSite site_upper{site, nullptr};
  Ref resolved = resolve_domain_id(c, best_sellers, domain_id, site_upper);

  Ref domain_info = c.global(G("DOMAIN_INFO"));
  Ref pair;
  if (PyDict_CheckExact(domain_info.get())) pair = rt::dict_get(domain_info, resolved);
  else if (rt::contains(domain_info, resolved)) pair = rt::item(domain_info, resolved);
  if (!pair) {
    Ref one = rt::integer(1);
    Ref us_pair = rt::item(domain_info, one);
    Ref fallback_host = rt::item(us_pair, one);
    pair = rt::tuple(site_upper.get(), fallback_host);
  }
  Ref domain, host;
  if (PyTuple_CheckExact(pair.get()) && PyTuple_GET_SIZE(pair.get()) == 2) {
    domain = Ref::borrow(PyTuple_GET_ITEM(pair.get(), 0));
    host = Ref::borrow(PyTuple_GET_ITEM(pair.get(), 1));
  } else {
    std::vector<Ref> parts = rt::unpack(pair, 2);
    domain = std::move(parts[0]);
    host = std::move(parts[1]);
  }

  Ref category = rt::or_else(rt::get(best_sellers, S("categoryId")), [&] { return Ref::borrow(category_id); });
  Ref asin_list = rt::get(best_sellers, S("asinList"));

  rt::dict_set(row, S("rowSource"), S(kRowSource));
  rt::dict_set(row, S("domainId"), resolved);
  rt::dict_set(row, S("domain"), domain);
  rt::dict_set(row, S("amazonHost"), host);

  if (!rt::is_none(category)) {
    Ref category_id_text = text_of(category);
    rt::dict_set(row, S("categoryId"), category_id_text);
    // f"{x}" of a plain text is itself, of a plain int its str() just made:
    // those parts are joined as they stand.
    bool plain = PyUnicode_CheckExact(host.get()) &&
                 (PyUnicode_CheckExact(category.get()) || PyLong_CheckExact(category.get()));
    Ref url;
    if (plain) {
      PyObject* parts[] = {S("https://"), host, S("/b?node="), category_id_text};
      url = join_texts(S(""), parts, 4);
    } else {
      url = rt::fstring(S("https://"), host, S("/b?node="), category);
    }
    rt::dict_set(row, S("categoryUrl"), url);
  }

  if (is_instance_of(asin_list, &PyList_Type)) {
    Py_ssize_t count = PyList_CheckExact(asin_list.get()) ? PyList_GET_SIZE(asin_list.get()) : rt::len(asin_list);
    Ref count_obj = Ref::steal(PyLong_FromSsize_t(count));
    rt::dict_set(row, S("asinCount"), count_obj);
    // A list of plain texts joins as it stands (its items read in place: from
    // this check to the end of the join nothing runs Python code); anything
    // else is str()-ed first.
    bool plain = PyList_CheckExact(asin_list.get());
    for (Py_ssize_t i = 0; plain && i < PyList_GET_SIZE(asin_list.get()); ++i)
      plain = PyUnicode_CheckExact(PyList_GET_ITEM(asin_list.get(), i));
    Ref joined;
    if (plain) {
      joined = join_texts(S(", "), reinterpret_cast<PyListObject*>(asin_list.get())->ob_item,
                          PyList_GET_SIZE(asin_list.get()));
    } else {
      Ref texts = rt::new_list();
      each_entry(asin_list, [&](PyObject* entry) {
        Ref text = text_of(entry);
        rt::append(texts, text);
      });
      joined = Ref::steal(PyUnicode_Join(S(", "), texts));
    }
    rt::dict_set(row, S("asinListJoined"), joined);
  }

  call_global(c, G("_add_keepa_time_fields"), rt::adapt<add_keepa_time_fields>, row.get(), S("lastUpdate"));
  rt::dict_set(row, S("bestSellersListRaw"), best_sellers);
  return row;
}
RT_DEF(format_best_sellers_object_fn, "format_best_sellers_object", "format_best_sellers_object",
       "Return a Best Sellers Object copy with derived summary fields.", "dict[str, Any]",
       format_best_sellers_object, rt::arg("best_sellers", "dict[str, Any]"),
       rt::kwarg("site", "str", rt::dflt("US")), rt::kwarg("domain_id", "Any", rt::none_default),
       rt::kwarg("category_id", "Any", rt::none_default));

// ---- _asin_rows ---------------------------------------------------------------------

// Keys an ASIN row carries over from the summary row, in row order.
constexpr int kCarried = 8;

Ref asin_rows(Call&, PyObject* best_sellers, PyObject* list_row) {
  Ref rows = rt::new_list();
  Ref asin_list = rt::get(best_sellers, S("asinList"));
  if (!is_instance_of(asin_list, &PyList_Type)) return rows;

  // A row is a copy of the one before, with its own rank and ASIN, while
  // neither that row nor the summary row has changed since it was made or read:
  // any hook (an entry's str(), the list's iterator, a finalizer of a dropped
  // entry) may change either, or empty `rows`, and a dict's version tag moves
  // on every change. Both tags are compared right before the copy, with no
  // Python code in between, and the row copied from is held here.
  PyObject* const carried[kCarried] = {S("domainId"),   S("domain"),     S("amazonHost"),    S("categoryId"),
                                       S("categoryUrl"), S("lastUpdate"), S("lastUpdateUtc"), S("asinCount")};
  auto version_of = [](PyObject* d) { return reinterpret_cast<PyDictObject*>(d)->ma_version_tag; };
  // Binding hands a reassigned default on unchecked: only an exact dict has a tag.
  bool summary_tracked = PyDict_CheckExact(list_row);
  Ref previous;
  uint64_t previous_version = 0, summary_version = 0;
  Py_ssize_t rank = 0;
  PyObject* rank_key = S("bestSellerRank");
  PyObject* asin_key = S("asin");
  PyObject* row_source_key = S("rowSource");
  PyObject* row_source = S(kRowSource);
  each_entry(asin_list, [&](PyObject* entry) {
    bool fresh = !previous || !summary_tracked || version_of(list_row) != summary_version ||
                 version_of(previous) != previous_version;
    Ref row;
    if (fresh) {
      if (summary_tracked) summary_version = version_of(list_row);  // before the reads, which may run a key's __eq__
      row = Ref::steal(_PyDict_NewPresized(kCarried + 3));
      for (PyObject* key : carried) {
        Ref value = rt::get(list_row, key);
        rt::dict_set(row, key, value);
      }
    } else {
      row = Ref::steal(PyDict_Copy(previous));
    }
    Ref rank_obj = Ref::steal(PyLong_FromSsize_t(++rank));
    Ref asin = text_of(entry);
    rt::dict_set(row, rank_key, rank_obj);
    rt::dict_set(row, asin_key, asin);
    if (fresh) rt::dict_set(row, row_source_key, row_source);
    rt::append(rows, row);
    previous_version = version_of(row);
    previous = std::move(row);
  });
  return rows;
}
RT_DEF(asin_rows_fn, "_asin_rows", "_asin_rows", nullptr, "list[dict[str, Any]]", asin_rows,
       rt::arg("best_sellers", "dict[str, Any]"), rt::arg("list_row", "dict[str, Any]"));

// ---- _add_keepa_time_fields ------------------------------------------------------------

Ref add_keepa_time_fields(Call& c, PyObject* row, PyObject* field) {
  Ref value = rt::get(row, field);
  Ref valid = call_global(c, G("_is_valid_keepa_time"), rt::adapt<is_valid_keepa_time>, value.get());
  if (!rt::truthy(valid)) return rt::none();
  // The one field in use gets its keys as interned constants, hashed once.
  bool last_update = field == S("lastUpdate") || rt::str_eq(field, "lastUpdate");
  auto store = [&](PyObject* known_key, const char* suffix, const rt::GlobalName& converter_name) {
    Ref converter = c.global(converter_name);
    Ref result = rt::call(converter, value);
    Ref key = last_update ? Ref::borrow(known_key) : Ref::steal(PyUnicode_FromFormat("%U%s", field, suffix));
    rt::dict_set(row, key, result);
  };
  store(S("lastUpdateUnixSeconds"), "UnixSeconds", G("keepa_minutes_to_unix_seconds"));
  store(S("lastUpdateUnixMilliseconds"), "UnixMilliseconds", G("keepa_minutes_to_unix_milliseconds"));
  store(S("lastUpdateUtc"), "Utc", G("keepa_minutes_to_utc_iso"));
  return rt::none();
}
RT_DEF(add_keepa_time_fields_fn, "_add_keepa_time_fields", "_add_keepa_time_fields", nullptr, "None",
       add_keepa_time_fields, rt::arg("row", "dict[str, Any]"), rt::arg("field", "str"));

// ---- _is_valid_keepa_time ------------------------------------------------------------------

Ref is_valid_keepa_time(Call& c, PyObject* value) {
  Ref reader = c.global(G("_parse_number"));
  // This module's own reading makes a float of a plain number: its sign is known without it.
  if (is_own(c, reader, rt::adapt<parse_number>)) {
    rt::RecursionGuard depth;
    if (value == Py_None || PyBool_Check(value)) return rt::boolean(false);
    if (PyFloat_CheckExact(value)) return rt::boolean(PyFloat_AS_DOUBLE(value) > 0);
    if (PyLong_CheckExact(value)) return rt::boolean(_PyLong_Sign(value) > 0);
  }
  Ref number = call_found(reader, rt::adapt<parse_number>, value);
  if (rt::is_none(number)) return rt::boolean(false);
  if (PyFloat_CheckExact(number.get())) return rt::boolean(PyFloat_AS_DOUBLE(number.get()) > 0);
  Ref zero = rt::integer(0);
  return rt::compare(number, zero, Py_GT);
}
RT_DEF(is_valid_keepa_time_fn, "_is_valid_keepa_time", "_is_valid_keepa_time", nullptr, "bool",
       is_valid_keepa_time, rt::arg("value", "Any"));

// ---- _parse_number -----------------------------------------------------------------------------

bool blank(PyObject* text) {
  if (!PyUnicode_CheckExact(text)) {
    Ref stripped = rt::strip(text);
    return !rt::truthy(stripped);
  }
  if (PyUnicode_READY(text) < 0) rt::throw_error();
  int kind = PyUnicode_KIND(text);
  const void* data = PyUnicode_DATA(text);
  for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(text); i < n; ++i)
    if (!Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, i))) return false;
  return true;
}

enum class Reading { Number, NoNumber, Undecided };

// What `None if not text.strip() else float(text)` (None for ValueError) gives
// for a plain ASCII text without underscores, decided without raising: float()
// strips the ASCII blanks (a text that str.strip() empties is no number either)
// and reads [sign] digits [. digits] [e [sign] digits], with a digit somewhere
// before the exponent, or [sign] inf / infinity / nan in any letter case.
// Other texts (digits and blanks of other scripts, underscores) are read by
// float() itself.
Reading read_plain_text(PyObject* text, double& number) {
  if (!PyUnicode_CheckExact(text) || !PyUnicode_IS_COMPACT_ASCII(text)) return Reading::Undecided;
  const char* begin = static_cast<const char*>(PyUnicode_DATA(text));
  const char* end = begin + PyUnicode_GET_LENGTH(text);
  auto space = [](char ch) { return ch == ' ' || (ch >= '\t' && ch <= '\r'); };
  auto digit = [](char ch) { return ch >= '0' && ch <= '9'; };
  while (begin < end && space(*begin)) ++begin;
  while (end > begin && space(end[-1])) --end;
  if (std::memchr(begin, '_', (size_t)(end - begin))) return Reading::Undecided;

  const char* p = begin;
  bool negative = p < end && *p == '-';
  if (p < end && (*p == '+' || *p == '-')) ++p;
  const char* mantissa = p;
  while (p < end && digit(*p)) ++p;
  bool digits = p > mantissa;
  if (p < end && *p == '.') {
    const char* fraction = ++p;
    while (p < end && digit(*p)) ++p;
    digits = digits || p > fraction;
  } else if (!digits) {
    // (ch | 0x20) is the lower case of a letter and a letter only for a letter.
    auto word = [&](std::string_view w) {
      if (end - p != (Py_ssize_t)w.size()) return false;
      for (size_t i = 0; i < w.size(); ++i)
        if ((p[i] | 0x20) != w[i]) return false;
      return true;
    };
    if (word("inf") || word("infinity")) number = negative ? -HUGE_VAL : HUGE_VAL;
    else if (word("nan")) number = std::copysign(std::numeric_limits<double>::quiet_NaN(), negative ? -1.0 : 1.0);
    else return Reading::NoNumber;
    return Reading::Number;
  }
  if (!digits) return Reading::NoNumber;
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    const char* exponent = p;
    while (p < end && digit(*p)) ++p;
    if (p == exponent) return Reading::NoNumber;
  }
  if (p != end) return Reading::NoNumber;

  // Both readings round correctly, so they agree; from_chars reports a result
  // beyond the double range, which float() makes an infinity or a zero.
  const char* from = *begin == '+' ? begin + 1 : begin;
  auto [stop, error] = std::from_chars(from, end, number);
  if (error == std::errc() && stop == end) return Reading::Number;
  std::string copy(begin, end);
  char* parsed = nullptr;
  number = PyOS_string_to_double(copy.c_str(), &parsed, nullptr);
  if (PyErr_Occurred()) rt::throw_error();
  return parsed == copy.c_str() + copy.size() ? Reading::Number : Reading::NoNumber;
}

Ref parse_number(Call&, PyObject* value) {
  if (value == Py_None || PyBool_Check(value)) return rt::none();
  if (PyFloat_CheckExact(value)) return Ref::borrow(value);
  if (PyLong_Check(value) || PyFloat_Check(value)) {
    // An int beyond the float range reads as an infinity of its sign.
    return rt::attempt([&] { return Ref::steal(PyNumber_Float(value)); },
                       [&](rt::Caught& e) {
                         if (!PyLong_Check(value) || !e.is(PyExc_OverflowError)) e.rethrow();
                         return rt::floating(_PyLong_Sign(value) < 0 ? -HUGE_VAL : HUGE_VAL);
                       });
  }
  if (PyUnicode_Check(value)) {
    double number;
    switch (read_plain_text(value, number)) {
      case Reading::Number: return rt::floating(number);
      case Reading::NoNumber: return rt::none();
      case Reading::Undecided: break;
    }
    if (blank(value)) return rt::none();
    return rt::attempt([&] { return Ref::steal(PyNumber_Float(value)); },
                       [&](rt::Caught& e) {
                         if (!e.is(PyExc_ValueError)) e.rethrow();
                         return rt::none();
                       });
  }
  return rt::none();
}
RT_DEF(parse_number_fn, "_parse_number", "_parse_number", nullptr, "float | None", parse_number,
       rt::arg("value", "Any"));

// ---- _parse_int -----------------------------------------------------------------------------------

Ref whole_number(double d) { return std::isfinite(d) ? Ref::steal(PyLong_FromDouble(d)) : rt::none(); }

Ref parse_int(Call& c, PyObject* value) {
  Ref reader = c.global(G("_parse_number"));
  Ref number;
  if (is_own(c, reader, rt::adapt<parse_number>)) {
    // This module's own reading, without its call (counted as one): a plain int
    // that a float holds exactly comes back as it is, a plain text is read in place.
    rt::RecursionGuard depth;
    if (PyLong_CheckExact(value)) {
      int overflow = 0;
      long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
      constexpr long long kExact = 1LL << 53;
      if (!overflow && v <= kExact && v >= -kExact) return Ref::borrow(value);
    } else if (PyUnicode_CheckExact(value)) {
      double d;
      switch (read_plain_text(value, d)) {
        case Reading::Number: return whole_number(d);
        case Reading::NoNumber: return rt::none();
        case Reading::Undecided: break;
      }
    }
    number = parse_number(c, value);
  } else {
    number = rt::call(reader, value);
  }
  if (rt::is_none(number)) return number;
  if (PyLong_CheckExact(number.get())) return number;
  if (PyFloat_CheckExact(number.get())) return whole_number(PyFloat_AS_DOUBLE(number.get()));
  double d = PyFloat_AsDouble(number);
  if (d == -1.0 && PyErr_Occurred()) rt::throw_error();
  if (!std::isfinite(d)) return rt::none();
  return Ref::steal(PyNumber_Long(number));
}
RT_DEF(parse_int_fn, "_parse_int", "_parse_int", nullptr, "int | None", parse_int, rt::arg("value", "Any"));

// ---- the module -----------------------------------------------------------------------------------

struct Domain {
  int id;
  const char* country;
  const char* host;
};
constexpr Domain kDomains[] = {
    {1, "US", "www.amazon.com"}, {2, "GB", "www.amazon.co.uk"}, {3, "DE", "www.amazon.de"},
    {4, "FR", "www.amazon.fr"},  {5, "JP", "www.amazon.co.jp"}, {6, "CA", "www.amazon.ca"},
    {8, "IT", "www.amazon.it"},  {9, "ES", "www.amazon.es"},    {10, "IN", "www.amazon.in"},
    {11, "MX", "www.amazon.com.mx"}, {12, "BR", "www.amazon.com.br"},
};

struct Site {
  const char* code;
  int id;
};
constexpr Site kSites[] = {{"US", 1}, {"GB", 2}, {"UK", 2}, {"DE", 3},  {"FR", 4},  {"JP", 5},
                           {"CA", 6}, {"IT", 8}, {"ES", 9}, {"IN", 10}, {"MX", 11}, {"BR", 12}};

void exec(rt::Module& m) {
  m.from_import(S("dataclasses"), {S("dataclass")});
  m.from_import(S("typing"), {S("Any")});
  m.from_import(S("merxly.keepa.time"), {S("keepa_minutes_to_unix_milliseconds"), S("keepa_minutes_to_unix_seconds"),
                                         S("keepa_minutes_to_utc_iso")});

  Ref domain_info = rt::new_dict();
  for (const Domain& d : kDomains) {
    Ref id = rt::integer(d.id);
    Ref pair = rt::tuple(rt::str(d.country), rt::str(d.host));
    rt::dict_set(domain_info, id, pair);
  }
  m.set(S("DOMAIN_INFO"), domain_info);

  Ref site_domain = rt::new_dict();
  for (const Site& s : kSites) {
    Ref code = rt::str(s.code);
    Ref id = rt::integer(s.id);
    rt::dict_set(site_domain, code, id);
  }
  m.set(S("SITE_DOMAIN"), site_domain);

  rt::ClassBuilder cls(m, "FormattedBestSellersExport", nullptr);
  cls.field("list_rows", "list[dict[str, Any]]").field("asin_rows", "list[dict[str, Any]]");
  cls.method(extra_sheets_fn).method(to_dict_fn);
  Ref record = rt::dataclass(m, cls);
  m.set(S("FormattedBestSellersExport"), record);

  Ref generated_init = rt::getattr(record, S("__init__"));
  Ref export_closure = rt::tuple(record, generated_init, rt::getattr(generated_init, S("__code__")));
  Ref export_fn = m.function(format_best_sellers_export_fn, export_closure);
  m.set(S("format_best_sellers_export"), export_fn);
  m.def(format_best_sellers_object_fn);
  m.def(asin_rows_fn);
  m.def(add_keepa_time_fields_fn);
  m.def(is_valid_keepa_time_fn);
  m.def(parse_number_fn);
  m.def(parse_int_fn);
}

}  // namespace

RT_MODULE(toplist_shaper, "Keepa Best Sellers Object formatting helpers.", exec)
