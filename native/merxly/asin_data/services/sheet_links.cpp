// Client for ASIN report file lookup.
//
//   from dataclasses import dataclass
//   from typing import Any, Callable
//   import httpx
//   from merxly.auth import AuthClient, OPS_URL
//   from merxly.mcp.context import get_mcp_request_headers
//   from merxly.shared.exceptions import RemoteError
//   from merxly.shared.http import parse_remote_response
//
//   DEFAULT_SHEET_LINKS_ENDPOINT = "/dataMetrics/v1/asin-sheet-links"
//   DEFAULT_TIMEOUT = 20
//
//   class AsinReportFileError(RemoteError): code = "ASIN_REPORT_FILE_ERROR"
//   class AsinReportFileHttpError(AsinReportFileError):
//       code = "ASIN_REPORT_FILE_HTTP_ERROR"
//       def __init__(self, status_code: int, message: str):
//           super().__init__(message); self.status_code = status_code
//       def to_dict(self) -> dict:
//           payload = super().to_dict(); payload["status_code"] = self.status_code; return payload
//   class AsinReportFileBusinessError(AsinReportFileError): ...likewise with business_code...
//   class AsinReportFileBadJsonError(AsinReportFileError): code = "ASIN_REPORT_FILE_BAD_JSON"
//   class AsinReportFileNotFoundError(AsinReportFileError):
//       def __init__(self, *, asin: str, site: str, message: str | None = None):
//           super().__init__(message or f"取数服务异常：未找到 ASIN 报告地址（ASIN={asin}，站点={site}）")
//           self.asin = asin; self.site = site
//       def to_dict(self) -> dict: ...base view, then "asin" and "site"...
//
//   @dataclass(frozen=True)
//   class AsinReportFile:
//       asin: str; site: str; url: str | None; record: dict[str, Any] | None; raw: dict[str, Any]
//
//   class AsinReportFileClient:
//       def __init__(self, *, auth_client=None, endpoint=DEFAULT_SHEET_LINKS_ENDPOINT,
//                    http_get=None, ops_url=None) -> None:
//           self.auth_client = auth_client or AuthClient()
//           self.endpoint = endpoint
//           self.http_get = http_get or httpx.get
//           base = ops_url or OPS_URL
//           if base == "":   # OPS_URL is the environment's at import; the settings file is read now
//               base = merxly.auth.config.get_ops_system_url(required=False)
//           self.ops_url = _sheet_links_base_url(base)
//
//       def fetch(self, *, asin: str, site: str) -> AsinReportFile:
//           normalized_asin, normalized_site = asin.strip().upper(), site.strip().upper()
//           headers, cookies = self.auth_client.build_request_auth("ops")
//           headers.update(get_mcp_request_headers())
//           if (name := _refused_header(headers, cookies)) is not None:   # never shows the value
//               raise httpx.LocalProtocolError(f"Illegal header value for {name} (value not shown)")
//           response = self.http_get(self._resolve_endpoint(),
//                                    params={"asin": normalized_asin, "site": normalized_site},
//                                    headers=headers, cookies=cookies, timeout=DEFAULT_TIMEOUT)
//           payload = parse_remote_response(response, http_error_cls=AsinReportFileHttpError,
//                                           business_error_cls=AsinReportFileBusinessError,
//                                           bad_json_error_cls=AsinReportFileBadJsonError)
//           data = payload.get("data")
//           record = _select_record(payload if data is None else data,
//                                   asin=normalized_asin, site=normalized_site)
//           if isinstance(record, dict) and not _is_for(record, normalized_asin, normalized_site):
//               record = None   # a list's fallback: another product's record, and its file
//           return AsinReportFile(asin=normalized_asin, site=normalized_site,
//                                 url=_extract_report_url(record),
//                                 record=record if isinstance(record, dict) else None, raw=payload)
//
//       def _resolve_endpoint(self) -> str:
//           text = self.endpoint.strip()
//           if text.startswith(("http://", "https://")): return text
//           if not text.startswith("/"): text = f"/{text}"
//           return f"{self.ops_url}{text}"
//
//   def _select_record(data, *, asin: str, site: str):
//       if isinstance(data, dict):
//           for key in ("record", "report", "file", "latest"):
//               if isinstance(data.get(key), dict): return data.get(key)
//           for key in ("items", "records", "list", "rows", "data"):
//               if isinstance(data.get(key), list): return _select_record(data.get(key), asin=asin, site=site)
//           return data
//       if not isinstance(data, list): return data
//       fallback = data[0] if data else None
//       for item in data:
//           if not isinstance(item, dict): continue
//           if _is_for(item, asin, site): return item
//       return fallback
//
//   def _is_for(item, asin, site):   # not a module attribute
//       item_asin = str(item.get("asin") or item.get("ASIN") or "").strip().upper()
//       item_site = str(item.get("site") or item.get("country") or item.get("站点")
//                       or item.get("国家") or "").strip().upper()
//       return (not item_asin or item_asin == asin) and (not item_site or item_site == site)
//
//   def _sheet_links_base_url(ops_url: str) -> str:
//       base = ops_url.rstrip("/")
//       return base[:-4] if base.endswith("/api") else base
//
//   def _extract_report_url(record) -> str | None:
//       if not isinstance(record, dict): return None
//       for key in ("file_url", "fileUrl", "url", "download_url", "downloadUrl",
//                   "report_url", "reportUrl", "aliyun_url", "aliyunUrl"):
//           value = record.get(key)
//           if isinstance(value, str) and value.strip(): return value.strip()
//       for key in ("file", "report", "data"):
//           url = _extract_report_url(record.get(key))
//           if isinstance(url, str) and url: return url   # only a non-empty text
//       return None
#include "rt/rt.hpp"
#include "rt/vocab.hpp"

namespace {

using rt::Call;
using rt::Ref;

constexpr const char kDefaultEndpoint[] = "/dataMetrics/v1/asin-sheet-links";

// ---- the coded error family ------------------------------------------------

// super().__init__(message)
void super_init(Call& c, PyObject* self, PyObject* message) {
  Ref base = rt::super(c, self);
  rt::call_method(base, S("__init__"), message);
}

// payload = super().to_dict(); payload[key] = self.key ...; return payload
Ref base_view_with(Call& c, PyObject* self, std::initializer_list<PyObject*> keys) {
  Ref base = rt::super(c, self);
  Ref payload = rt::call_method(base, S("to_dict"));
  for (PyObject* key : keys) {
    Ref value = rt::getattr(self, key);
    rt::set_item(payload, key, value);
  }
  return payload;
}

// def __init__(self, status_code: int, message: str):
//     super().__init__(message); self.status_code = status_code
Ref http_error_init(Call& c, PyObject* self, PyObject* status_code, PyObject* message) {
  super_init(c, self, message);
  rt::setattr(self, S("status_code"), status_code);
  return rt::none();
}
RT_DEF(http_error_init_fn, "__init__", "AsinReportFileHttpError.__init__", nullptr, nullptr, http_error_init,
       rt::self_arg(), rt::arg("status_code", "int"), rt::arg("message", "str"));

// def to_dict(self) -> dict: ...the base view, then "status_code"...
Ref http_error_to_dict(Call& c, PyObject* self) { return base_view_with(c, self, {S("status_code")}); }
RT_DEF(http_error_to_dict_fn, "to_dict", "AsinReportFileHttpError.to_dict", nullptr, "dict", http_error_to_dict,
       rt::self_arg());

// def __init__(self, business_code: int | str, message: str):
//     super().__init__(message); self.business_code = business_code
Ref business_error_init(Call& c, PyObject* self, PyObject* business_code, PyObject* message) {
  super_init(c, self, message);
  rt::setattr(self, S("business_code"), business_code);
  return rt::none();
}
RT_DEF(business_error_init_fn, "__init__", "AsinReportFileBusinessError.__init__", nullptr, nullptr,
       business_error_init, rt::self_arg(), rt::arg("business_code", "int | str"), rt::arg("message", "str"));

// def to_dict(self) -> dict: ...the base view, then "business_code"...
Ref business_error_to_dict(Call& c, PyObject* self) { return base_view_with(c, self, {S("business_code")}); }
RT_DEF(business_error_to_dict_fn, "to_dict", "AsinReportFileBusinessError.to_dict", nullptr, "dict",
       business_error_to_dict, rt::self_arg());

// def __init__(self, *, asin: str, site: str, message: str | None = None):
//     super().__init__(message or f"取数服务异常：未找到 ASIN 报告地址（ASIN={asin}，站点={site}）")
//     self.asin = asin; self.site = site
Ref not_found_init(Call& c, PyObject* self, PyObject* asin, PyObject* site, PyObject* message) {
  Ref text = rt::or_else(message, [&] {
    return rt::fstring(S("取数服务异常：未找到 ASIN 报告地址（ASIN="), asin, S("，站点="), site, S("）"));
  });
  super_init(c, self, text);
  rt::setattr(self, S("asin"), asin);
  rt::setattr(self, S("site"), site);
  return rt::none();
}
RT_DEF(not_found_init_fn, "__init__", "AsinReportFileNotFoundError.__init__", nullptr, nullptr, not_found_init,
       rt::self_arg(), rt::kwarg("asin", "str"), rt::kwarg("site", "str"),
       rt::kwarg("message", "str | None", rt::none_default));

// def to_dict(self) -> dict: ...the base view, then "asin" and "site"...
Ref not_found_to_dict(Call& c, PyObject* self) { return base_view_with(c, self, {S("asin"), S("site")}); }
RT_DEF(not_found_to_dict_fn, "to_dict", "AsinReportFileNotFoundError.to_dict", nullptr, "dict", not_found_to_dict,
       rt::self_arg());

// class name(base): """doc"""; code = "..."; def __init__ ...; def to_dict ...
Ref error_class(rt::Module& m, const char* name, const char* doc, const char* code, PyObject* base,
                const rt::FuncSpec* init = nullptr, const rt::FuncSpec* to_dict = nullptr) {
  rt::ClassCell cell;
  Ref closure = cell.closure();
  Ref bases = rt::tuple(base);
  rt::ClassBuilder cls(m, name, doc, bases);
  Ref code_text = rt::str(code);
  cls.attr("code", code_text);
  if (init) {
    Ref method = m.function(*init, closure);
    cls.attr("__init__", method);
  }
  if (to_dict) {
    Ref method = m.function(*to_dict, closure);
    cls.attr("to_dict", method);
  }
  Ref built = cell.build(cls);
  Ref key = rt::str(name);
  m.set(key, built);
  return built;
}

// ---- what a record states ---------------------------------------------------------

// None and a value of an exact JSON type are what their type says: their
// __class__ is that type, so isinstance needs no lookup of it.
bool plain(PyObject* o) {
  return o == Py_None || PyUnicode_CheckExact(o) || PyDict_CheckExact(o) || PyList_CheckExact(o) ||
         PyLong_CheckExact(o) || PyBool_Check(o) || PyFloat_CheckExact(o);
}

// isinstance(o, cls): a real instance answers at once, anything else through its
// __class__ (a proxy such as MagicMock(spec=dict) passes, and is then read with
// the generic operations).
// `real` is the type-flag test of an instance (subclasses included).
bool claims(PyObject* o, bool real, PyTypeObject* cls) { return real || (!plain(o) && rt::isinstance(o, cls)); }
bool is_dict(PyObject* o) { return claims(o, PyDict_Check(o), &PyDict_Type); }
bool is_list(PyObject* o) { return claims(o, PyList_Check(o), &PyList_Type); }
bool is_text(PyObject* o) { return claims(o, PyUnicode_Check(o), &PyUnicode_Type); }

// An ASCII space as str.strip() sees it (str.isspace() of one character).
constexpr bool ascii_space(Py_UCS1 ch) { return ch == ' ' || (ch >= '\t' && ch <= '\r') || (ch >= 0x1c && ch <= 0x1f); }

// `not t or t == wanted` for t = text.strip().upper(), text an exact ASCII str
// and wanted an exact str, read in place: neither can run Python code, and the
// worked-out text is never built (two fewer allocations and method calls a record).
bool ascii_matches(PyObject* text, PyObject* wanted) {
  const Py_UCS1* s = PyUnicode_1BYTE_DATA(text);
  Py_ssize_t begin = 0, end = PyUnicode_GET_LENGTH(text);
  while (begin < end && ascii_space(s[begin])) ++begin;
  while (end > begin && ascii_space(s[end - 1])) --end;
  if (begin == end) return true;
  if (PyUnicode_READY(wanted) < 0) rt::throw_error();
  if (!PyUnicode_IS_ASCII(wanted) || PyUnicode_GET_LENGTH(wanted) != end - begin) return false;
  const Py_UCS1* w = PyUnicode_1BYTE_DATA(wanted);
  for (Py_ssize_t i = begin; i < end; ++i) {
    Py_UCS1 ch = s[i];
    if (ch >= 'a' && ch <= 'z') ch = Py_UCS1(ch - 'a' + 'A');
    if (ch != w[i - begin]) return false;
  }
  return true;
}

// str(record.get(k1) or record.get(k2) or ... or "").strip().upper()
// An exact ASCII str is kept as it comes (`pending`) and worked out where it is
// compared: for it strip() and upper() run no Python code, so the order of
// what Python code runs is the same. Anything else is worked out now.
struct Stated {
  Ref text;
  bool pending;
};
Stated stated(PyObject* record, std::initializer_list<PyObject*> keys) {
  Ref value;
  for (PyObject* key : keys) {
    value = rt::get(record, key);
    if (rt::truthy(value)) break;
    value = nullptr;
  }
  Ref text = value ? rt::str_of(value) : Ref::borrow(S(""));
  if (PyUnicode_CheckExact(text.get())) {
    if (PyUnicode_READY(text.get()) < 0) rt::throw_error();
    if (PyUnicode_IS_ASCII(text.get())) return {std::move(text), true};
  }
  Ref stripped = rt::strip(text);
  return {rt::upper(stripped), false};
}

// not stated or stated == wanted
bool matches(const Stated& s, PyObject* wanted) {
  if (s.pending && PyUnicode_CheckExact(wanted)) return ascii_matches(s.text, wanted);
  Ref text = s.text.copy();
  if (s.pending) {
    Ref stripped = rt::strip(text);
    text = rt::upper(stripped);
  }
  return !rt::truthy(text) || rt::eq(text, wanted);
}

// _is_for(record, asin, site): whether a record states no ASIN or site other
// than these (both worked out).
bool is_for(PyObject* record, PyObject* asin, PyObject* site) {
  Stated record_asin = stated(record, {S("asin"), S("ASIN")});
  Stated record_site = stated(record, {S("site"), S("country"), S("站点"), S("国家")});
  return matches(record_asin, asin) && matches(record_site, site);
}

// ---- the client ----------------------------------------------------------------

// def __init__(self, *, auth_client=None, endpoint=DEFAULT_SHEET_LINKS_ENDPOINT, http_get=None, ops_url=None):
//     self.auth_client = auth_client or AuthClient(); self.endpoint = endpoint
//     self.http_get = http_get or httpx.get
//     base = ops_url or OPS_URL
//     if base == "": base = merxly.auth.config.get_ops_system_url(required=False)
//     self.ops_url = _sheet_links_base_url(base)
Ref client_init(Call& c, PyObject* self, PyObject* auth_client, PyObject* endpoint, PyObject* http_get,
                PyObject* ops_url) {
  Ref auth = rt::or_else(auth_client, [&] {
    Ref cls = c.global(G("AuthClient"));
    return rt::call(cls);
  });
  rt::setattr(self, S("auth_client"), auth);
  rt::setattr(self, S("endpoint"), endpoint);
  Ref get = rt::or_else(http_get, [&] {
    Ref httpx = c.global(G("httpx"));
    return rt::getattr(httpx, S("get"));
  });
  rt::setattr(self, S("http_get"), get);
  Ref base = rt::or_else(ops_url, [&] { return c.global(G("OPS_URL")); });
  // OPS_URL holds only what the environment said at import; a URL kept in
  // the settings file is read now.
  if (rt::eq(base, S(""))) {
    Ref configured = rt::import_from(S("merxly.auth.config"), S("get_ops_system_url"));
    base = rt::call(configured, rt::kw(S("required"), Py_False));
  }
  Ref base_url = c.global(G("_sheet_links_base_url"));
  Ref url = rt::call(base_url, base);
  rt::setattr(self, S("ops_url"), url);
  return rt::none();
}
RT_DEF(client_init_fn, "__init__", "AsinReportFileClient.__init__", nullptr, "None", client_init, rt::self_arg(),
       rt::kwarg("auth_client", "AuthClient | None", rt::none_default),
       rt::kwarg("endpoint", "str", rt::dflt(kDefaultEndpoint)),
       rt::kwarg("http_get", "Callable[..., httpx.Response] | None", rt::none_default),
       rt::kwarg("ops_url", "str | None", rt::none_default));

// def fetch(self, *, asin: str, site: str) -> AsinReportFile: ...as sketched above...
Ref fetch(Call& c, PyObject* self, PyObject* asin, PyObject* site) {
  Ref asin_stripped = rt::strip(asin);
  Ref normalized_asin = rt::upper(asin_stripped);
  Ref site_stripped = rt::strip(site);
  Ref normalized_site = rt::upper(site_stripped);

  Ref auth_client = rt::getattr(self, S("auth_client"));
  Ref auth = rt::call_method(auth_client, S("build_request_auth"), S("ops"));
  std::vector<Ref> pair = rt::unpack(auth, 2);
  Ref& headers = pair[0];
  Ref& cookies = pair[1];
  Ref update = rt::getattr(headers, S("update"));
  Ref request_headers = c.global(G("get_mcp_request_headers"));
  Ref mcp_headers = rt::call(request_headers);
  rt::call(update, mcp_headers);
  // A credential that httpx would refuse (a pasted line break) is named,
  // never shown: httpx's error and its debug log carry the whole value.
  Ref httpx = c.global(G("httpx"));
  rt::check_header_values(httpx, headers, cookies);

  Ref http_get = rt::getattr(self, S("http_get"));
  Ref url = rt::call_method(self, S("_resolve_endpoint"));
  Ref params = rt::dict_of({{S("asin"), normalized_asin}, {S("site"), normalized_site}});
  Ref timeout = c.global(G("DEFAULT_TIMEOUT"));
  Ref response = rt::call(http_get, url, rt::kw(S("params"), params), rt::kw(S("headers"), headers),
                          rt::kw(S("cookies"), cookies), rt::kw(S("timeout"), timeout));

  Ref parse = c.global(G("parse_remote_response"));
  Ref http_error = c.global(G("AsinReportFileHttpError"));
  Ref business_error = c.global(G("AsinReportFileBusinessError"));
  Ref bad_json_error = c.global(G("AsinReportFileBadJsonError"));
  Ref payload = rt::call(parse, response, rt::kw(S("http_error_cls"), http_error),
                         rt::kw(S("business_error_cls"), business_error),
                         rt::kw(S("bad_json_error_cls"), bad_json_error));
  Ref data = rt::get(payload, S("data"));
  PyObject* searched = rt::is_none(data) ? payload.get() : data.get();
  Ref select = c.global(G("_select_record"));
  Ref record = rt::call(select, searched, rt::kw(S("asin"), normalized_asin), rt::kw(S("site"), normalized_site));
  // Without a matching record a list gives its first one: a record that
  // states another ASIN or site is no answer for this one, nor is its file.
  if (is_dict(record) && !is_for(record, normalized_asin, normalized_site)) record = rt::none();

  Ref extract = c.global(G("_extract_report_url"));
  Ref report_url = rt::call(extract, record);
  PyObject* kept = is_dict(record) ? record.get() : Py_None;
  Ref result_cls = c.global(G("AsinReportFile"));
  return rt::call(result_cls, rt::kw(S("asin"), normalized_asin), rt::kw(S("site"), normalized_site),
                  rt::kw(S("url"), report_url), rt::kw(S("record"), kept), rt::kw(S("raw"), payload));
}
RT_DEF(fetch_fn, "fetch", "AsinReportFileClient.fetch", nullptr, "AsinReportFile", fetch, rt::self_arg(),
       rt::kwarg("asin", "str"), rt::kwarg("site", "str"));

// def _resolve_endpoint(self) -> str:
//     text = self.endpoint.strip()
//     if text.startswith(("http://", "https://")): return text
//     if not text.startswith("/"): text = f"/{text}"
//     return f"{self.ops_url}{text}"
Ref resolve_endpoint(Call&, PyObject* self) {
  Ref endpoint = rt::getattr(self, S("endpoint"));
  Ref text = rt::strip(endpoint);
  Ref absolute = rt::tuple(S("http://"), S("https://"));
  if (rt::startswith(text, absolute)) return text;
  if (!rt::startswith(text, S("/"))) text = rt::fstring(S("/"), text);
  Ref ops_url = rt::getattr(self, S("ops_url"));
  return rt::fstring(ops_url, text);
}
RT_DEF(resolve_endpoint_fn, "_resolve_endpoint", "AsinReportFileClient._resolve_endpoint", nullptr, "str",
       resolve_endpoint, rt::self_arg());

// ---- record selection and URL extraction -------------------------------------

// def _select_record(data, *, asin: str, site: str): ...as sketched above...
Ref select_record(Call& c, PyObject* data, PyObject* asin, PyObject* site) {
  if (is_dict(data)) {
    for (PyObject* key : {S("record"), S("report"), S("file"), S("latest")}) {
      Ref value = rt::get(data, key);
      if (is_dict(value)) return value;
    }
    for (PyObject* key : {S("items"), S("records"), S("list"), S("rows"), S("data")}) {
      Ref value = rt::get(data, key);
      if (!is_list(value)) continue;
      Ref select = c.global(G("_select_record"));
      return rt::call(select, value, rt::kw(S("asin"), asin), rt::kw(S("site"), site));
    }
    return Ref::borrow(data);
  }
  if (!is_list(data)) return Ref::borrow(data);

  Ref fallback = rt::truthy(data) ? rt::item(data, Py_ssize_t(0)) : rt::none();
  Ref found;
  // Each item is held by the loop while its keys are read and compared.
  rt::for_each(data, [&](PyObject* item) -> bool {
    if (!is_dict(item) || !is_for(item, asin, site)) return true;
    found = Ref::borrow(item);
    return false;
  });
  return found ? std::move(found) : std::move(fallback);
}
RT_DEF(select_record_fn, "_select_record", "_select_record", nullptr, "Any", select_record, rt::arg("data", "Any"),
       rt::kwarg("asin", "str"), rt::kwarg("site", "str"));

// text.endswith(suffix) in a condition: an exact str is compared in place, any
// other text (a caller's own rstrip may give one) asks its own endswith.
bool endswith(PyObject* text, PyObject* suffix) {
  if (PyUnicode_CheckExact(text)) return rt::check((int)PyUnicode_Tailmatch(text, suffix, 0, PY_SSIZE_T_MAX, 1)) != 0;
  return rt::truthy(rt::call_method(text, S("endswith"), suffix));
}

// def _sheet_links_base_url(ops_url: str) -> str:
//     base = ops_url.rstrip("/")
//     return base[:-4] if base.endswith("/api") else base
Ref sheet_links_base_url(Call&, PyObject* ops_url) {
  Ref base = rt::call_method(ops_url, S("rstrip"), S("/"));
  if (endswith(base, S("/api"))) return rt::slice_to(base, -4);
  return base;
}
RT_DEF(sheet_links_base_url_fn, "_sheet_links_base_url", "_sheet_links_base_url", nullptr, "str",
       sheet_links_base_url, rt::arg("ops_url", "str"));

// def _extract_report_url(record) -> str | None: ...as sketched above...
Ref extract_report_url(Call& c, PyObject* record) {
  if (!is_dict(record)) return rt::none();
  for (PyObject* key : {S("file_url"), S("fileUrl"), S("url"), S("download_url"), S("downloadUrl"), S("report_url"),
                        S("reportUrl"), S("aliyun_url"), S("aliyunUrl")}) {
    Ref value = rt::get(record, key);
    if (!is_text(value)) continue;
    Ref stripped = rt::strip(value);
    if (rt::truthy(stripped)) return stripped;
  }
  for (PyObject* key : {S("file"), S("report"), S("data")}) {
    Ref extract = c.global(G("_extract_report_url"));
    Ref nested = rt::get(record, key);
    Ref url = rt::call(extract, nested);
    if (is_text(url) && rt::truthy(url)) return url;
  }
  return rt::none();
}
RT_DEF(extract_report_url_fn, "_extract_report_url", "_extract_report_url", nullptr, "str | None",
       extract_report_url, rt::arg("record", "Any"));

// ---- the module ------------------------------------------------------------------

void exec(rt::Module& m) {
  m.from_import(S("dataclasses"), {S("dataclass")});
  m.from_import(S("typing"), {S("Any"), S("Callable")});
  m.import(S("httpx"));
  m.from_import(S("merxly.auth"), {S("AuthClient"), S("OPS_URL")});
  m.from_import(S("merxly.mcp.context"), {S("get_mcp_request_headers")});
  m.from_import(S("merxly.shared.exceptions"), {S("RemoteError")});
  m.from_import(S("merxly.shared.http"), {S("parse_remote_response")});

  Ref endpoint = rt::str(kDefaultEndpoint);
  m.set(S("DEFAULT_SHEET_LINKS_ENDPOINT"), endpoint);
  Ref timeout = rt::integer(20);
  m.set(S("DEFAULT_TIMEOUT"), timeout);

  Ref remote_error = m.get(S("RemoteError"));
  Ref base = error_class(m, "AsinReportFileError", "ASIN report file lookup error.", "ASIN_REPORT_FILE_ERROR",
                         remote_error);
  error_class(m, "AsinReportFileHttpError", "HTTP error from ASIN report file lookup.", "ASIN_REPORT_FILE_HTTP_ERROR",
              base, &http_error_init_fn, &http_error_to_dict_fn);
  error_class(m, "AsinReportFileBusinessError", "Business error from ASIN report file lookup.",
              "ASIN_REPORT_FILE_BUSINESS_ERROR", base, &business_error_init_fn, &business_error_to_dict_fn);
  error_class(m, "AsinReportFileBadJsonError", "Invalid JSON returned by ASIN report file lookup.",
              "ASIN_REPORT_FILE_BAD_JSON", base);
  error_class(m, "AsinReportFileNotFoundError", "Required ASIN report file URL was not returned.",
              "ASIN_REPORT_FILE_NOT_FOUND", base, &not_found_init_fn, &not_found_to_dict_fn);

  rt::ClassBuilder result(m, "AsinReportFile", nullptr);
  result.field("asin", "str")
      .field("site", "str")
      .field("url", "str | None")
      .field("record", "dict[str, Any] | None")
      .field("raw", "dict[str, Any]");
  Ref result_cls = rt::dataclass(m, result, rt::kw(S("frozen"), Py_True));
  m.set(S("AsinReportFile"), result_cls);

  rt::ClassBuilder client(m, "AsinReportFileClient",
                          "Fetch latest ASIN report file URL from the ops data-metrics service.");
  client.method(client_init_fn).method(fetch_fn).method(resolve_endpoint_fn);
  Ref client_cls = client.build();
  m.set(S("AsinReportFileClient"), client_cls);

  m.def(select_record_fn);
  m.def(sheet_links_base_url_fn);
  m.def(extract_report_url_fn);
}

}  // namespace

RT_MODULE(sheet_links, "Client for ASIN report file lookup.", exec)
