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
//           if url := _extract_report_url(record.get(key)): return url
//       return None
#include "rt/rt.hpp"

namespace {

using rt::Call;
using rt::Ref;

constexpr const char kDefaultEndpoint[] = "/dataMetrics/v1/asin-sheet-links";

// d.get(key): a missing key reads as None; a dict subclass's own `get` is honoured.
Ref get(PyObject* d, PyObject* key) {
  if (PyDict_CheckExact(d)) {
    Ref v = rt::dict_get(d, key);
    return v ? std::move(v) : rt::none();
  }
  return rt::call_method(d, S("get"), key);
}

// f"{value}"
Ref text_form(PyObject* value) { return Ref::steal(PyObject_Format(value, S(""))); }

// ---- the coded error family ------------------------------------------------

// super(), for a method whose class sits in its one closure cell (as __class__ does).
Ref super_of(Call& c) {
  PyObject* cls = PyCell_GET(c.closure(0));
  if (!cls) rt::raise_message(PyExc_RuntimeError, "super(): empty __class__ cell");
  return rt::call(reinterpret_cast<PyObject*>(&PySuper_Type), cls, c[0]);
}

// payload = super().to_dict(); payload[key] = self.key ...; return payload
Ref base_view_with(Call& c, std::initializer_list<PyObject*> keys) {
  Ref payload = rt::call_method(super_of(c), S("to_dict"));
  for (PyObject* key : keys) rt::set_item(payload, key, rt::getattr(c[0], key));
  return payload;
}

Ref http_error_init(Call& c) {
  rt::call_method(super_of(c), S("__init__"), c[2]);
  rt::setattr(c[0], S("status_code"), c[1]);
  return rt::none();
}
RT_FUNCTION(http_error_init_fn, "__init__", "AsinReportFileHttpError.__init__", nullptr, nullptr, http_error_init,
            rt::self_arg(), rt::arg("status_code", "int"), rt::arg("message", "str"));

Ref http_error_to_dict(Call& c) { return base_view_with(c, {S("status_code")}); }
RT_FUNCTION(http_error_to_dict_fn, "to_dict", "AsinReportFileHttpError.to_dict", nullptr, "dict", http_error_to_dict,
            rt::self_arg());

Ref business_error_init(Call& c) {
  rt::call_method(super_of(c), S("__init__"), c[2]);
  rt::setattr(c[0], S("business_code"), c[1]);
  return rt::none();
}
RT_FUNCTION(business_error_init_fn, "__init__", "AsinReportFileBusinessError.__init__", nullptr, nullptr,
            business_error_init, rt::self_arg(), rt::arg("business_code", "int | str"), rt::arg("message", "str"));

Ref business_error_to_dict(Call& c) { return base_view_with(c, {S("business_code")}); }
RT_FUNCTION(business_error_to_dict_fn, "to_dict", "AsinReportFileBusinessError.to_dict", nullptr, "dict",
            business_error_to_dict, rt::self_arg());

Ref not_found_init(Call& c) {
  PyObject* asin = c[1];
  PyObject* site = c[2];
  PyObject* message = c[3];
  Ref text = rt::truthy(message) ? Ref::borrow(message)
                                 : rt::concat({S("取数服务异常：未找到 ASIN 报告地址（ASIN="), text_form(asin),
                                               S("，站点="), text_form(site), S("）")});
  rt::call_method(super_of(c), S("__init__"), text);
  rt::setattr(c[0], S("asin"), asin);
  rt::setattr(c[0], S("site"), site);
  return rt::none();
}
RT_FUNCTION(not_found_init_fn, "__init__", "AsinReportFileNotFoundError.__init__", nullptr, nullptr, not_found_init,
            rt::self_arg(), rt::kwarg("asin", "str"), rt::kwarg("site", "str"),
            rt::kwarg("message", "str | None", rt::none_default));

Ref not_found_to_dict(Call& c) { return base_view_with(c, {S("asin"), S("site")}); }
RT_FUNCTION(not_found_to_dict_fn, "to_dict", "AsinReportFileNotFoundError.to_dict", nullptr, "dict",
            not_found_to_dict, rt::self_arg());

// class name(base): """doc"""; code = "..."; def __init__ ...; def to_dict ...
Ref error_class(rt::Module& m, const char* name, const char* doc, const char* code, PyObject* base,
                const rt::FuncSpec* init = nullptr, const rt::FuncSpec* to_dict = nullptr) {
  Ref cell = Ref::steal(PyCell_New(nullptr));
  Ref closure = rt::tuple(cell);
  Ref bases = rt::tuple(base);
  rt::ClassBuilder cls(m, name, doc, bases);
  cls.attr("code", rt::str(code));
  if (init) cls.attr("__init__", m.function(*init, closure));
  if (to_dict) cls.attr("to_dict", m.function(*to_dict, closure));
  Ref built = cls.build();
  rt::check(PyCell_Set(cell, built));
  m.set(rt::str(name), built);
  return built;
}

// ---- what a record states ---------------------------------------------------------

// text.strip().upper()
Ref normalized(PyObject* text) { return rt::call_method(rt::call_method(text, S("strip")), S("upper")); }

// str(record.get(k1) or record.get(k2) or ... or "").strip().upper()
Ref stated(PyObject* record, std::initializer_list<PyObject*> keys) {
  for (PyObject* key : keys) {
    Ref value = get(record, key);
    if (rt::truthy(value)) return normalized(rt::str_of(value));
  }
  return normalized(S(""));
}

// not stated or stated == wanted
bool matches(PyObject* stated_value, PyObject* wanted) {
  if (!rt::truthy(stated_value)) return true;
  return rt::truthy(Ref::steal(PyObject_RichCompare(stated_value, wanted, Py_EQ)));
}

// Whether a record states no ASIN or site other than these (both worked out).
bool is_for(PyObject* record, PyObject* asin, PyObject* site) {
  Ref record_asin = stated(record, {S("asin"), S("ASIN")});
  Ref record_site = stated(record, {S("site"), S("country"), S("站点"), S("国家")});
  bool asin_matches = matches(record_asin, asin);
  bool site_matches = matches(record_site, site);
  return asin_matches && site_matches;
}

// ---- the client ----------------------------------------------------------------

Ref client_init(Call& c) {
  PyObject* self = c[0];
  PyObject* auth_client = c[1];
  PyObject* endpoint = c[2];
  PyObject* http_get = c[3];
  PyObject* ops_url = c[4];
  rt::setattr(self, S("auth_client"),
              rt::truthy(auth_client) ? Ref::borrow(auth_client) : rt::call(c.global(S("AuthClient"))));
  rt::setattr(self, S("endpoint"), endpoint);
  rt::setattr(self, S("http_get"),
              rt::truthy(http_get) ? Ref::borrow(http_get) : rt::getattr(c.global(S("httpx")), S("get")));
  Ref base = rt::truthy(ops_url) ? Ref::borrow(ops_url) : c.global(S("OPS_URL"));
  // OPS_URL holds only what the environment said at import; a URL kept in
  // the settings file is read now.
  if (PyUnicode_CheckExact(base.get()) && PyUnicode_GET_LENGTH(base.get()) == 0) {
    Ref configured = rt::import_from(S("merxly.auth.config"), S("get_ops_system_url"));
    base = rt::call(configured, rt::kw(S("required"), Py_False));
  }
  rt::setattr(self, S("ops_url"), rt::call(c.global(S("_sheet_links_base_url")), base));
  return rt::none();
}
RT_FUNCTION(client_init_fn, "__init__", "AsinReportFileClient.__init__", nullptr, "None", client_init,
            rt::self_arg(), rt::kwarg("auth_client", "AuthClient | None", rt::none_default),
            rt::kwarg("endpoint", "str", rt::dflt(kDefaultEndpoint)),
            rt::kwarg("http_get", "Callable[..., httpx.Response] | None", rt::none_default),
            rt::kwarg("ops_url", "str | None", rt::none_default));

Ref fetch(Call& c) {
  PyObject* self = c[0];
  Ref normalized_asin = normalized(c[1]);
  Ref normalized_site = normalized(c[2]);

  Ref auth = rt::call_method(rt::getattr(self, S("auth_client")), S("build_request_auth"), S("ops"));
  std::vector<Ref> pair = rt::unpack(auth, 2);
  Ref& headers = pair[0];
  Ref& cookies = pair[1];
  Ref update = rt::getattr(headers, S("update"));
  rt::call(update, rt::call(c.global(S("get_mcp_request_headers"))));

  Ref url = rt::call_method(self, S("_resolve_endpoint"));
  Ref params = rt::new_dict();
  rt::dict_set(params, S("asin"), normalized_asin);
  rt::dict_set(params, S("site"), normalized_site);
  // A credential that httpx would refuse (a pasted line break) is named,
  // never shown: httpx's error and its debug log carry the whole value.
  rt::check_header_values(c.global(S("httpx")), headers, cookies);
  Ref response = rt::call(rt::getattr(self, S("http_get")), url, rt::kw(S("params"), params),
                          rt::kw(S("headers"), headers), rt::kw(S("cookies"), cookies),
                          rt::kw(S("timeout"), c.global(S("DEFAULT_TIMEOUT"))));

  Ref payload = rt::call(c.global(S("parse_remote_response")), response,
                         rt::kw(S("http_error_cls"), c.global(S("AsinReportFileHttpError"))),
                         rt::kw(S("business_error_cls"), c.global(S("AsinReportFileBusinessError"))),
                         rt::kw(S("bad_json_error_cls"), c.global(S("AsinReportFileBadJsonError"))));
  Ref data = rt::call_method(payload, S("get"), S("data"));
  PyObject* searched = rt::is_none(data) ? payload.get() : data.get();
  Ref record = rt::call(c.global(S("_select_record")), searched, rt::kw(S("asin"), normalized_asin),
                        rt::kw(S("site"), normalized_site));
  // Without a matching record a list gives its first one: a record that
  // states another ASIN or site is no answer for this one, nor is its file.
  if (PyDict_Check(record.get()) && !is_for(record, normalized_asin, normalized_site)) record = rt::none();

  Ref report_url = rt::call(c.global(S("_extract_report_url")), record);
  PyObject* kept = PyDict_Check(record.get()) ? record.get() : Py_None;
  return rt::call(c.global(S("AsinReportFile")), rt::kw(S("asin"), normalized_asin),
                  rt::kw(S("site"), normalized_site), rt::kw(S("url"), report_url), rt::kw(S("record"), kept),
                  rt::kw(S("raw"), payload));
}
RT_FUNCTION(fetch_fn, "fetch", "AsinReportFileClient.fetch", nullptr, "AsinReportFile", fetch, rt::self_arg(),
            rt::kwarg("asin", "str"), rt::kwarg("site", "str"));

Ref resolve_endpoint(Call& c) {
  Ref text = rt::call_method(rt::getattr(c[0], S("endpoint")), S("strip"));
  Ref absolute = rt::tuple(S("http://"), S("https://"));
  if (rt::truthy(rt::call_method(text, S("startswith"), absolute))) return text;
  if (!rt::truthy(rt::call_method(text, S("startswith"), S("/")))) text = rt::concat({S("/"), text_form(text)});
  Ref ops_url = rt::getattr(c[0], S("ops_url"));
  return rt::concat({text_form(ops_url), text_form(text)});
}
RT_FUNCTION(resolve_endpoint_fn, "_resolve_endpoint", "AsinReportFileClient._resolve_endpoint", nullptr, "str",
            resolve_endpoint, rt::self_arg());

// ---- record selection and URL extraction -------------------------------------

Ref select_record(Call& c) {
  PyObject* data = c[0];
  PyObject* asin = c[1];
  PyObject* site = c[2];
  if (PyDict_Check(data)) {
    for (PyObject* key : {S("record"), S("report"), S("file"), S("latest")}) {
      Ref value = get(data, key);
      if (PyDict_Check(value.get())) return value;
    }
    for (PyObject* key : {S("items"), S("records"), S("list"), S("rows"), S("data")}) {
      Ref value = get(data, key);
      if (PyList_Check(value.get()))
        return rt::call(c.global(S("_select_record")), value, rt::kw(S("asin"), asin), rt::kw(S("site"), site));
    }
    return Ref::borrow(data);
  }
  if (!PyList_Check(data)) return Ref::borrow(data);

  Ref fallback = rt::truthy(data) ? rt::item(data, Py_ssize_t(0)) : rt::none();
  Ref found;
  rt::for_each(data, [&](PyObject* item) -> bool {
    if (!PyDict_Check(item)) return true;
    if (is_for(item, asin, site)) {
      found = Ref::borrow(item);
      return false;
    }
    return true;
  });
  return found ? std::move(found) : std::move(fallback);
}
RT_FUNCTION(select_record_fn, "_select_record", "_select_record", nullptr, "Any", select_record,
            rt::arg("data", "Any"), rt::kwarg("asin", "str"), rt::kwarg("site", "str"));

Ref sheet_links_base_url(Call& c) {
  Ref base = rt::call_method(c[0], S("rstrip"), S("/"));
  if (PyUnicode_CheckExact(base.get()) && rt::check((int)PyUnicode_Tailmatch(base, S("/api"), 0, PY_SSIZE_T_MAX, 1)))
    return Ref::steal(PyUnicode_Substring(base, 0, PyUnicode_GET_LENGTH(base.get()) - 4));
  return base;
}
RT_FUNCTION(sheet_links_base_url_fn, "_sheet_links_base_url", "_sheet_links_base_url", nullptr, "str",
            sheet_links_base_url, rt::arg("ops_url", "str"));

Ref extract_report_url(Call& c) {
  PyObject* record = c[0];
  if (!PyDict_Check(record)) return rt::none();
  for (PyObject* key : {S("file_url"), S("fileUrl"), S("url"), S("download_url"), S("downloadUrl"), S("report_url"),
                        S("reportUrl"), S("aliyun_url"), S("aliyunUrl")}) {
    Ref value = get(record, key);
    if (!PyUnicode_Check(value.get())) continue;
    Ref stripped = rt::call_method(value, S("strip"));
    if (rt::truthy(stripped)) return stripped;
  }
  for (PyObject* key : {S("file"), S("report"), S("data")}) {
    Ref extract = c.global(S("_extract_report_url"));
    Ref url = rt::call(extract, get(record, key));
    if (PyUnicode_Check(url.get()) && PyUnicode_GET_LENGTH(url.get()) > 0) return url;
  }
  return rt::none();
}
RT_FUNCTION(extract_report_url_fn, "_extract_report_url", "_extract_report_url", nullptr, "str | None",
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

  m.set(S("DEFAULT_SHEET_LINKS_ENDPOINT"), rt::str(kDefaultEndpoint));
  m.set(S("DEFAULT_TIMEOUT"), rt::integer(20));

  Ref base = error_class(m, "AsinReportFileError", "ASIN report file lookup error.", "ASIN_REPORT_FILE_ERROR",
                         m.get(S("RemoteError")));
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
  Ref frozen = rt::call(m.get(S("dataclass")), rt::kw(S("frozen"), Py_True));
  m.set(S("AsinReportFile"), rt::call(frozen, result.build()));

  rt::ClassBuilder client(m, "AsinReportFileClient",
                          "Fetch latest ASIN report file URL from the ops data-metrics service.");
  client.method(client_init_fn).method(fetch_fn).method(resolve_endpoint_fn);
  m.set(S("AsinReportFileClient"), client.build());

  m.def(select_record_fn);
  m.def(sheet_links_base_url_fn);
  m.def(extract_report_url_fn);
}

}  // namespace

RT_MODULE(sheet_links, "Client for ASIN report file lookup.", exec)
