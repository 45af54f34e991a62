// Seed request capture: the request listener of both capturing operations,
// the login watch, the product-page capture and the tab id of a request.
#include "service.hpp"

namespace rufus_browser {

// min(value, 1000)
static Ref at_most_1000(rt::Obj value) {
  Ref cap = rt::integer(1000);
  return rt::lt(cap, value) ? std::move(cap) : Ref::borrow(value);
}

// list(getattr(context, "pages", None) or [])
static Ref open_pages(rt::Obj context) {
  Ref pages = rt::getattr_opt(context, S("pages"));
  if (!pages || !rt::truthy(pages)) return rt::new_list();
  return Ref::steal(PySequence_List(pages.get()));
}

// ---- the request listener ------------------------------------------------------------
//
//   # both listeners; sites: (page_url,) in the product-page capture, (page_url, marketplace_url)
//   # in the watch
//   def on_request(request: Any) -> None:
//       try:
//           record_seed(request)
//       except Exception:
//           pass  # no record; the next seed request is processed in full again
//
//   def record_seed(request):
//       request_url = str(getattr(request, "url", "") or "")
//       if captured or "/rufus/cl/streaming" not in request_url: return
//       if not goes_to_marketplace(request_url, sites): return
//       request_body = str(getattr(request, "post_data", None) or "{}")
//       captured.append(SeedRequestRecord(
//           request_url=str(getattr(request, "url", "") or ""),
//           request_headers=dict(getattr(request, "headers", {}) or {}),
//           request_body=request_body,
//           page_url=str(getattr(page, "url", "") or page_url),
//           tab_id=self._extract_tab_id(str(getattr(request, "url", "") or ""), request_body),
//           asin=asin.strip().upper(), country=country.strip().upper(),
//           captured_at=int(time.time() * 1000.0)))
//

// str(getattr(request, "url", "") or "")
static Ref request_url_text(rt::Obj request) {
  Ref url = rt::getattr_opt(request, S("url"));
  if (!url || !rt::truthy(url)) return Ref::borrow(S(""));
  return rt::str_of(url);
}

//   def goes_to_marketplace(url, sites):
//       def port(parts):
//           p = parts.port
//           return p if p is not None else {"http": 80, "https": 443}.get(parts.scheme)
//       target = urlsplit(url)
//       for site in map(urlsplit, sites):
//           if not (target.hostname and site.hostname) or (target.scheme, port(target)) != (site.scheme, port(site)):
//               continue
//           domain = site.hostname.removeprefix("www.")
//           if target.hostname == site.hostname or target.hostname.endswith("." + domain): return True
//       return False

// The port a URL goes to: its own, else its scheme's.
static Ref effective_port(rt::Obj parts) {
  Ref port = rt::getattr(parts, S("port"));
  if (!rt::is_none(port)) return port;
  Ref scheme = rt::getattr(parts, S("scheme"));
  Ref http = rt::integer(80), https = rt::integer(443);
  Ref defaults = rt::dict_of({{S("http"), http}, {S("https"), https}});
  return rt::get(defaults, scheme);
}

// (a1, a2) != (b1, b2), as a tuple comparison decides it: the first pair that
// is not equal (identity counts as equal) answers with its own !=.
static bool pairs_differ(rt::Obj a1, rt::Obj b1, rt::Obj a2, rt::Obj b2) {
  if (!rt::check(PyObject_RichCompareBool(a1, b1, Py_EQ))) return rt::ne(a1, b1);
  if (!rt::check(PyObject_RichCompareBool(a2, b2, Py_EQ))) return rt::ne(a2, b2);
  return false;
}

// The replay sends the session cookie to the seed request's URL: only a request
// to the marketplace the operation opened may be one, never a third-party frame's.
static bool goes_to_marketplace(Call& c, rt::Obj url, rt::Obj sites) {
  Ref target = rt::call(c.global(G("urlsplit")), url);
  Ref host = rt::getattr(target, S("hostname"));
  if (!rt::truthy(host)) return false;
  Ref scheme = rt::getattr(target, S("scheme"));
  Ref port = effective_port(target);
  bool found = false;
  rt::for_each(sites, [&](PyObject* site_url) {
    Ref site = rt::call(c.global(G("urlsplit")), site_url);
    Ref site_host = rt::getattr(site, S("hostname"));
    if (!rt::truthy(site_host)) return true;
    Ref site_scheme = rt::getattr(site, S("scheme"));
    Ref site_port = effective_port(site);
    if (pairs_differ(scheme, site_scheme, port, site_port)) return true;
    Ref domain = rt::call_method(site_host, S("removeprefix"), S("www."));
    found = rt::eq(host, site_host) || rt::truthy(rt::call_method(host, S("endswith"), rt::add(S("."), domain)));
    return !found;
  });
  return found;
}

// The listener's closure, the same tuple for both operations. kSites: the URLs
// whose marketplace a seed request may go to.
enum ListenerCell : Py_ssize_t { kAsin, kCountry, kPageUrl, kPage, kCaptured, kSelf, kSites };

static void record_seed(Call& c, PyObject* request) {
  PyObject* asin = c.closure(kAsin);
  PyObject* country = c.closure(kCountry);
  PyObject* page_url = c.closure(kPageUrl);
  PyObject* page = c.closure(kPage);
  PyObject* captured = c.closure(kCaptured);
  PyObject* self = c.closure(kSelf);

  Ref request_url = request_url_text(request);
  if (rt::truthy(captured) || !rt::contains(request_url, S("/rufus/cl/streaming"))) return;
  if (!goes_to_marketplace(c, request_url, c.closure(kSites))) return;
  Ref post_data = rt::getattr_opt(request, S("post_data"));
  Ref request_body = post_data && rt::truthy(post_data) ? rt::str_of(post_data) : Ref::borrow(S("{}"));

  // Any error from here on leaves `captured` as it was: the record is appended last.
  Ref record_type = c.global(G("SeedRequestRecord"));
  Ref url_value = request_url_text(request);
  Ref headers = rt::getattr(request, S("headers"), Py_None);
  Ref headers_given = rt::truthy(headers) ? std::move(headers) : rt::new_dict();
  Ref headers_copy = rt::call((PyObject*)&PyDict_Type, headers_given);
  Ref page_reported = rt::getattr(page, S("url"), S(""));
  Ref record_page_url = rt::str_of(rt::truthy(page_reported) ? page_reported.get() : page_url);
  // Callee first, then its arguments, as Python evaluates a call (C++ leaves
  // the order of arguments open); the same below wherever a helper is called.
  Ref extract_tab_id = rt::getattr(self, S("_extract_tab_id"));
  Ref tab_id = rt::call(extract_tab_id, request_url_text(request), request_body);
  Ref record_asin = rt::upper(rt::strip(asin));
  Ref record_country = rt::upper(rt::strip(country));
  Ref wall = rt::call_method(c.global(G("time")), S("time"));
  Ref thousand = rt::floating(1000.0);
  Ref wall_ms = Ref::steal(PyNumber_Multiply(wall.get(), thousand.get()));
  Ref captured_at = Ref::steal(PyNumber_Long(wall_ms.get()));

  Ref record = rt::call(record_type, rt::kw(S("request_url"), url_value), rt::kw(S("request_headers"), headers_copy),
                        rt::kw(S("request_body"), request_body), rt::kw(S("page_url"), record_page_url),
                        rt::kw(S("tab_id"), tab_id), rt::kw(S("asin"), record_asin),
                        rt::kw(S("country"), record_country), rt::kw(S("captured_at"), captured_at));
  rt::append(captured, record);
}

static Ref on_request(Call& c, PyObject* request) {
  // Raised from here, the error would come back from Playwright's next call
  // and end the whole operation: a request that cannot be made a record is
  // passed over instead, and the next seed request gets its chance.
  rt::attempt(
      [&] {
        record_seed(c, request);
        return 0;
      },
      [&](rt::Caught& e) {
        if (!e.is(PyExc_Exception)) e.rethrow();
        return 0;
      });
  return rt::none();
}
RT_DEF(capture_on_request_fn, "on_request", "BrowserAttachService.capture_seed_request.<locals>.on_request",
       nullptr, "None", on_request, rt::arg("request", "Any"));
RT_DEF(watch_on_request_fn, "on_request",
       "BrowserAttachService.watch_login_and_capture_seed_request.<locals>.register_page.<locals>.on_request",
       nullptr, "None", on_request, rt::arg("request", "Any"));

// ---- watch_login_and_capture_seed_request ------------------------------------------
//
//   def watch_login_and_capture_seed_request(self, *, asin, country, marketplace_url, page_url,
//                                            cdp_url, timeout_seconds, chrome_path=None,
//                                            launch_if_needed=True, close_browser=False) -> "dict":
//       launched_by_service = self._ensure_cdp_ready(...)       # attach frame, new_chrome=False
//       from playwright.sync_api import sync_playwright         # attach frame
//       deadline_at = time.monotonic() + max(1, timeout_seconds)
//       captured, registered_page_ids = [], set()
//       login_detected, product_page_opened, active_page, browser = False, False, None, None
//       with sync_playwright() as playwright:
//           try:
//               browser = playwright.chromium.connect_over_cdp(cdp_url)   # attach frame
//               context = browser.contexts[0] if browser.contexts else browser.new_context()
//               def register_page(page: Any) -> None:
//                   if id(page) in registered_page_ids: return
//                   registered_page_ids.add(id(page))
//                   def on_request(request: Any) -> None: ...       # record_seed below
//                   page.on("request", on_request)
//               for page in list(getattr(context, "pages", None) or []): register_page(page)
//               on = getattr(context, "on", None)
//               if callable(on): on("page", register_page)
//               login_page = active_page = context.new_page()
//               register_page(login_page)
//               login_page.goto(marketplace_url, wait_until="domcontentloaded",
//                               timeout=self._remaining_ms(deadline_at))
//               login_page.bring_to_front(); self.current_page = login_page
//               while time.monotonic() < deadline_at:
//                   if captured:
//                       state = context.storage_state()
//                       return {"storage_state": state if isinstance(state, dict) else {},
//                               "seed_request": captured[0], "login_detected": login_detected}
//                   for page in list(getattr(context, "pages", None) or []): register_page(page)
//                   if not login_detected:
//                       login_detected = self._is_marketplace_logged_in(
//                           context=context, pages=list(getattr(context, "pages", None) or []),
//                           marketplace_url=marketplace_url)
//                   if login_detected and not product_page_opened:
//                       product_page = active_page = context.new_page()
//                       register_page(product_page)
//                       product_page.goto(page_url, wait_until="domcontentloaded",
//                                         timeout=self._remaining_ms(deadline_at))
//                       product_page.bring_to_front(); self.current_page = product_page
//                       product_page_opened = True
//                   self._wait_page_or_sleep(active_page, min(self._remaining_ms(deadline_at), 1000))
//           finally:
//               if close_browser and launched_by_service and browser is not None:
//                   self._close_new_chrome(browser)
//       raise SeedRequestNotCapturedError(
//           f"未捕获 /rufus/cl/streaming。已监听目标国家站点登录页并等待 {max(1, timeout_seconds)} 秒；"
//           f"请确认 {country.strip().upper()} 站点已登录且目标商品页支持 Rufus: {page_url}")
//

enum RegisterCell : Py_ssize_t {
  kPageIds, kWatchCaptured, kWatchAsin, kWatchCountry, kWatchPageUrl, kWatchSelf, kWatchSites
};

static Ref register_page(Call& c, PyObject* page) {
  PyObject* registered_page_ids = c.closure(kPageIds);

  Ref page_id = Ref::steal(PyLong_FromVoidPtr(page));
  if (rt::contains(registered_page_ids, page_id)) return rt::none();
  rt::check(PySet_Add(registered_page_ids, page_id.get()));
  Ref closure = rt::tuple(c.closure(kWatchAsin), c.closure(kWatchCountry), c.closure(kWatchPageUrl), page,
                          c.closure(kWatchCaptured), c.closure(kWatchSelf), c.closure(kWatchSites));
  Ref listener = c.nested(watch_on_request_fn, closure);
  rt::call_method(page, S("on"), S("request"), listener);
  return rt::none();
}
RT_DEF(register_page_fn, "register_page",
       "BrowserAttachService.watch_login_and_capture_seed_request.<locals>.register_page", nullptr, "None",
       register_page, rt::arg("page", "Any"));

static Ref watch_login_and_capture_seed_request(Call& c, PyObject* self, PyObject* asin, PyObject* country,
                                                PyObject* marketplace_url, PyObject* page_url, PyObject* cdp_url,
                                                PyObject* timeout_seconds, PyObject* chrome_path,
                                                PyObject* launch_if_needed, PyObject* close_browser) {
  Ref launched_by_service =
      frame_ensure_ready(self, cdp_url, timeout_seconds, chrome_path, launch_if_needed, Py_False);
  Ref sync_playwright = frame_import_sync_playwright(c);
  Ref now = monotonic_now(c);
  Ref watch_seconds = at_least_one(timeout_seconds);
  Ref deadline_at = rt::add(now, watch_seconds);

  Ref captured = rt::new_list();
  Ref registered_page_ids = rt::new_set();
  Ref login_detected = rt::boolean(false);
  bool product_page_opened = false;
  Ref active_page = rt::none();
  Ref browser = rt::none();
  Ref result;

  auto remaining_ms = [&] {
    Ref method = rt::getattr(self, S("_remaining_ms"));
    return rt::call(method, deadline_at);
  };

  bool completed = frame_automation_block(sync_playwright, [&](PyObject* playwright) {
    rt::attempt_finally(
        [&] {
          browser = frame_connect(c, playwright, cdp_url);
          Ref context = frame_context(browser);
          // In the watch a seed request may go to the product page's marketplace or the sign-in's.
          Ref sites = rt::tuple(page_url, marketplace_url);
          Ref register_closure = rt::tuple(registered_page_ids, captured, asin, country, page_url, self, sites);
          Ref register_page = c.nested(register_page_fn, register_closure);
          auto register_open_pages = [&] {
            Ref pages = open_pages(context);  // a list of our own
            rt::for_each_index(pages, [&](PyObject* page) { rt::call(register_page, page); });
          };
          auto open_tab = [&](PyObject* url) {
            Ref page = rt::call_method(context, S("new_page"));
            active_page = page.copy();
            rt::call(register_page, page);
            Ref goto_ = rt::getattr(page, S("goto"));
            Ref timeout_ms = remaining_ms();
            rt::call(goto_, url, rt::kw(S("wait_until"), S("domcontentloaded")), rt::kw(S("timeout"), timeout_ms));
            rt::call_method(page, S("bring_to_front"));
            rt::setattr(self, S("current_page"), page);
          };

          register_open_pages();
          Ref on = rt::getattr_opt(context, S("on"));
          if (on && rt::callable(on)) rt::call(on, S("page"), register_page);
          open_tab(marketplace_url);

          while (rt::lt(monotonic_now(c), deadline_at)) {
            if (rt::truthy(captured)) {
              Ref state = rt::call_method(context, S("storage_state"));
              Ref kept = rt::isinstance(state, &PyDict_Type) ? std::move(state) : rt::new_dict();
              Ref seed = rt::item(captured, (Py_ssize_t)0);
              result = rt::dict_of(
                  {{S("storage_state"), kept}, {S("seed_request"), seed}, {S("login_detected"), login_detected}});
              return;
            }
            register_open_pages();
            if (!rt::truthy(login_detected)) {
              Ref logged_in = rt::getattr(self, S("_is_marketplace_logged_in"));
              Ref pages = open_pages(context);
              login_detected = rt::call(logged_in, rt::kw(S("context"), context), rt::kw(S("pages"), pages),
                                        rt::kw(S("marketplace_url"), marketplace_url));
            }
            if (rt::truthy(login_detected) && !product_page_opened) {
              open_tab(page_url);
              product_page_opened = true;
            }
            Ref wait = rt::getattr(self, S("_wait_page_or_sleep"));
            rt::call(wait, active_page, at_most_1000(remaining_ms()));
          }
        },
        [&] {
          if (rt::truthy(close_browser) && rt::truthy(launched_by_service) && !rt::is_none(browser))
            rt::call(rt::getattr(self, S("_close_new_chrome")), browser);
        });
  });
  // An error the exit swallowed (a failed close after a capture included)
  // leaves the block as the deadline does.
  if (completed && result) return result;

  Ref code = rt::upper(rt::strip(country));
  Ref message = rt::fstring(S("未捕获 /rufus/cl/streaming。已监听目标国家站点登录页并等待 "), watch_seconds,
                            S(" 秒；请确认 "), code, S(" 站点已登录且目标商品页支持 Rufus: "), page_url);
  rt::raise(rt::call(c.global(G("SeedRequestNotCapturedError")), message));
}

BROWSER_METHOD(watch_login_and_capture_seed_request_fn, "watch_login_and_capture_seed_request",
               "BrowserAttachService.watch_login_and_capture_seed_request",
               "监听登录页，登录后捕获首个 Rufus streaming 请求。", "dict", watch_login_and_capture_seed_request,
               rt::self_arg(), rt::kwarg("asin", "str"), rt::kwarg("country", "str"), rt::kwarg("marketplace_url", "str"),
               rt::kwarg("page_url", "str"), rt::kwarg("cdp_url", "str"), rt::kwarg("timeout_seconds", "int"),
               rt::kwarg("chrome_path", "str | None", rt::none_default),
               rt::kwarg("launch_if_needed", "bool", rt::dflt(true)),
               rt::kwarg("close_browser", "bool", rt::dflt(false)));

// ---- capture_seed_request ------------------------------------------------------------
//
//   def capture_seed_request(self, *, asin, country, page_url, cdp_url, timeout_seconds,
//                            new_chrome=False, keep_chrome_open=False, chrome_path=None,
//                            launch_if_needed=False, on_captured=None) -> "SeedRequestRecord":
//       launched_by_service = self._ensure_cdp_ready(...)       # attach frame, new_chrome as given
//       from playwright.sync_api import sync_playwright
//       deadline_ms = max(1, timeout_seconds) * 1000
//       captured, keep_open_after_capture, browser = [], False, None
//       with sync_playwright() as playwright:
//           browser = playwright.chromium.connect_over_cdp(cdp_url)
//           try:
//               context = browser.contexts[0] if browser.contexts else browser.new_context()
//               page = context.new_page()
//               page.bring_to_front(); self.current_page = page
//               def on_request(request: Any) -> None: ...           # record_seed below
//               page.on("request", on_request)
//               page.goto(page_url, wait_until="domcontentloaded", timeout=deadline_ms)
//               page.wait_for_timeout(min(deadline_ms, 1000))
//               if not captured:
//                   raise SeedRequestNotCapturedError(
//                       f"未捕获 /rufus/cl/streaming。请先执行 merxly amazon-rufus init {country.strip().upper()}"
//                       f"，并在新窗口登录 Amazon 后重试；同时确认目标站点支持 Rufus: {page_url}")
//               seed = captured[0]
//               if on_captured: keep_open_after_capture = bool(on_captured(page, seed))
//               return seed
//           finally:
//               if (launched_by_service and browser is not None and not keep_chrome_open
//                       and not keep_open_after_capture):
//                   self._close_new_chrome(browser)
//

static Ref capture_seed_request(Call& c, PyObject* self, PyObject* asin, PyObject* country, PyObject* page_url,
                                PyObject* cdp_url, PyObject* timeout_seconds, PyObject* new_chrome,
                                PyObject* keep_chrome_open, PyObject* chrome_path, PyObject* launch_if_needed,
                                PyObject* on_captured) {
  Ref launched_by_service =
      frame_ensure_ready(self, cdp_url, timeout_seconds, chrome_path, launch_if_needed, new_chrome);
  Ref sync_playwright = frame_import_sync_playwright(c);
  Ref deadline_ms = navigation_timeout_ms(at_least_one(timeout_seconds));

  Ref captured = rt::new_list();
  bool keep_open_after_capture = false;
  Ref browser = rt::none();
  Ref seed;

  bool completed = frame_automation_block(sync_playwright, [&](PyObject* playwright) {
    browser = frame_connect(c, playwright, cdp_url);
    rt::attempt_finally(
        [&] {
          Ref context = frame_context(browser);
          Ref page = rt::call_method(context, S("new_page"));
          rt::call_method(page, S("bring_to_front"));
          rt::setattr(self, S("current_page"), page);
          // On this tab alone, before its first load.
          Ref sites = rt::tuple(page_url);
          Ref closure = rt::tuple(asin, country, page_url, page, captured, self, sites);
          Ref listener = c.nested(capture_on_request_fn, closure);
          rt::call_method(page, S("on"), S("request"), listener);
          rt::call_method(page, S("goto"), page_url, rt::kw(S("wait_until"), S("domcontentloaded")),
                          rt::kw(S("timeout"), deadline_ms));
          rt::call_method(page, S("wait_for_timeout"), at_most_1000(deadline_ms));

          if (!rt::truthy(captured)) {
            Ref code = rt::upper(rt::strip(country));
            Ref message = rt::fstring(S("未捕获 /rufus/cl/streaming。请先执行 merxly amazon-rufus init "), code,
                                      S("，并在新窗口登录 Amazon 后重试；同时确认目标站点支持 Rufus: "), page_url);
            rt::raise(rt::call(c.global(G("SeedRequestNotCapturedError")), message));
          }
          Ref first = rt::item(captured, (Py_ssize_t)0);
          if (rt::truthy(on_captured)) keep_open_after_capture = rt::truthy(rt::call(on_captured, page, first));
          seed = std::move(first);
        },
        [&] {
          if (rt::truthy(launched_by_service) && !rt::is_none(browser) && !rt::truthy(keep_chrome_open) &&
              !keep_open_after_capture)
          {
            Ref close = rt::getattr(self, S("_close_new_chrome"));
            rt::call(close, browser);
          }
        });
  });
  // An exit that swallowed an error (a failed close after a capture included)
  // leaves no record: the function's None.
  return completed && seed ? std::move(seed) : rt::none();
}

BROWSER_METHOD(capture_seed_request_fn, "capture_seed_request", "BrowserAttachService.capture_seed_request",
               "捕获首个 Rufus streaming 请求。", "SeedRequestRecord", capture_seed_request, rt::self_arg(),
               rt::kwarg("asin", "str"), rt::kwarg("country", "str"), rt::kwarg("page_url", "str"),
               rt::kwarg("cdp_url", "str"), rt::kwarg("timeout_seconds", "int"),
               rt::kwarg("new_chrome", "bool", rt::dflt(false)), rt::kwarg("keep_chrome_open", "bool", rt::dflt(false)),
               rt::kwarg("chrome_path", "str | None", rt::none_default),
               rt::kwarg("launch_if_needed", "bool", rt::dflt(false)),
               rt::kwarg("on_captured", "Callable[[Any, SeedRequestRecord], bool | None] | None", rt::none_default));

// ---- _extract_tab_id -------------------------------------------------------------
//
//   def _extract_tab_id(self, request_url, request_body) -> "str":
//       if "tabId=" in request_url: return request_url.split("tabId=", 1)[1].split("&", 1)[0]
//       try: payload = json.loads(request_body)
//       except json.JSONDecodeError: return ""
//       value = payload.get("tabId") or payload.get("tab_id")
//       return str(value) if value else ""
//

// The tab id of a body: json.loads(...), then "tabId" or "tab_id".
static Ref decoded_tab_id(Call& c, PyObject* request_body) {
  Ref payload = rt::attempt(
      [&] {
        Ref loads = rt::getattr(c.global(G("json")), S("loads"));
        return rt::call(loads, request_body);
      },
      [&](rt::Caught& e) -> Ref {
        if (!rt::excepts(e, [&] { return rt::getattr(c.global(G("json")), S("JSONDecodeError")); })) e.rethrow();
        return Ref();
      });
  if (!payload) return Ref::borrow(S(""));
  // A JSON value other than an object has no get(): that AttributeError goes to the caller.
  Ref value = rt::call_method(payload, S("get"), S("tabId"));
  if (!rt::truthy(value)) value = rt::call_method(payload, S("get"), S("tab_id"));
  if (!rt::truthy(value)) return Ref::borrow(S(""));
  return exact_text(value);
}

static Ref extract_tab_id(Call& c, PyObject* /*self*/, PyObject* request_url, PyObject* request_body) {
  // Anything but an exact str (a replaced default) gets its own `in` and `split`.
  if (!PyUnicode_CheckExact(request_url)) {
    if (rt::contains(request_url, S("tabId="))) {
      Ref one = rt::integer(1);
      Ref parts = rt::call_method(request_url, S("split"), S("tabId="), one);
      Ref after = rt::item(parts, (Py_ssize_t)1);
      Ref pieces = rt::call_method(after, S("split"), S("&"), one);
      return rt::item(pieces, (Py_ssize_t)0);
    }
    return decoded_tab_id(c, request_body);
  }
  Py_ssize_t size = PyUnicode_GetLength(request_url);
  if (size < 0) rt::throw_error();
  Py_ssize_t at = PyUnicode_Find(request_url, S("tabId="), 0, size, 1);
  if (at == -2) rt::throw_error();
  if (at >= 0) {
    Py_ssize_t start = at + 6;  // len("tabId=")
    Py_ssize_t end = PyUnicode_FindChar(request_url, '&', start, size, 1);
    if (end == -2) rt::throw_error();
    return Ref::steal(PyUnicode_Substring(request_url, start, end < 0 ? size : end));
  }
  return decoded_tab_id(c, request_body);
}
BROWSER_METHOD(extract_tab_id_fn, "_extract_tab_id", "BrowserAttachService._extract_tab_id",
               "从 URL 或 body 中提取 tabId。", "str", extract_tab_id, rt::self_arg(), rt::arg("request_url", "str"),
               rt::arg("request_body", "str"));

}  // namespace rufus_browser

