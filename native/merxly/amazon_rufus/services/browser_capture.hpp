// Login detection, deadlines and seed request capture of BrowserAttachService.
// Included by browser.cpp inside its anonymous namespace, after the attach
// frame helpers.
//
//   class BrowserAttachService:
//       def watch_login_and_capture_seed_request(self, *, asin, country, marketplace_url, page_url,
//                                                cdp_url, timeout_seconds, chrome_path=None,
//                                                launch_if_needed=True, close_browser=False) -> "dict":
//           launched_by_service = self._ensure_cdp_ready(...)       # attach frame, new_chrome=False
//           from playwright.sync_api import sync_playwright         # attach frame
//           deadline_at = time.monotonic() + max(1, timeout_seconds)
//           captured, registered_page_ids = [], set()
//           login_detected, product_page_opened, active_page, browser = False, False, None, None
//           with sync_playwright() as playwright:
//               try:
//                   browser = playwright.chromium.connect_over_cdp(cdp_url)   # attach frame
//                   context = browser.contexts[0] if browser.contexts else browser.new_context()
//                   def register_page(page: Any) -> None:
//                       if id(page) in registered_page_ids: return
//                       registered_page_ids.add(id(page))
//                       def on_request(request: Any) -> None: ...       # record_seed below
//                       page.on("request", on_request)
//                   for page in list(getattr(context, "pages", None) or []): register_page(page)
//                   on = getattr(context, "on", None)
//                   if callable(on): on("page", register_page)
//                   login_page = active_page = context.new_page()
//                   register_page(login_page)
//                   login_page.goto(marketplace_url, wait_until="domcontentloaded",
//                                   timeout=self._remaining_ms(deadline_at))
//                   login_page.bring_to_front(); self.current_page = login_page
//                   while time.monotonic() < deadline_at:
//                       if captured:
//                           state = context.storage_state()
//                           return {"storage_state": state if isinstance(state, dict) else {},
//                                   "seed_request": captured[0], "login_detected": login_detected}
//                       for page in list(getattr(context, "pages", None) or []): register_page(page)
//                       if not login_detected:
//                           login_detected = self._is_marketplace_logged_in(
//                               context=context, pages=list(getattr(context, "pages", None) or []),
//                               marketplace_url=marketplace_url)
//                       if login_detected and not product_page_opened:
//                           product_page = active_page = context.new_page()
//                           register_page(product_page)
//                           product_page.goto(page_url, wait_until="domcontentloaded",
//                                             timeout=self._remaining_ms(deadline_at))
//                           product_page.bring_to_front(); self.current_page = product_page
//                           product_page_opened = True
//                       self._wait_page_or_sleep(active_page, min(self._remaining_ms(deadline_at), 1000))
//               finally:
//                   if close_browser and launched_by_service and browser is not None:
//                       self._close_new_chrome(browser)
//           raise SeedRequestNotCapturedError(
//               f"未捕获 /rufus/cl/streaming。已监听目标国家站点登录页并等待 {max(1, timeout_seconds)} 秒；"
//               f"请确认 {country.strip().upper()} 站点已登录且目标商品页支持 Rufus: {page_url}")
//
//       def capture_seed_request(self, *, asin, country, page_url, cdp_url, timeout_seconds,
//                                new_chrome=False, keep_chrome_open=False, chrome_path=None,
//                                launch_if_needed=False, on_captured=None) -> "SeedRequestRecord":
//           launched_by_service = self._ensure_cdp_ready(...)       # attach frame, new_chrome as given
//           from playwright.sync_api import sync_playwright
//           deadline_ms = max(1, timeout_seconds) * 1000
//           captured, keep_open_after_capture, browser = [], False, None
//           with sync_playwright() as playwright:
//               browser = playwright.chromium.connect_over_cdp(cdp_url)
//               try:
//                   context = browser.contexts[0] if browser.contexts else browser.new_context()
//                   page = context.new_page()
//                   page.bring_to_front(); self.current_page = page
//                   def on_request(request: Any) -> None: ...           # record_seed below
//                   page.on("request", on_request)
//                   page.goto(page_url, wait_until="domcontentloaded", timeout=deadline_ms)
//                   page.wait_for_timeout(min(deadline_ms, 1000))
//                   if not captured:
//                       raise SeedRequestNotCapturedError(
//                           f"未捕获 /rufus/cl/streaming。请先执行 merxly amazon-rufus init {country.strip().upper()}"
//                           f"，并在新窗口登录 Amazon 后重试；同时确认目标站点支持 Rufus: {page_url}")
//                   seed = captured[0]
//                   if on_captured: keep_open_after_capture = bool(on_captured(page, seed))
//                   return seed
//               finally:
//                   if (launched_by_service and browser is not None and not keep_chrome_open
//                           and not keep_open_after_capture):
//                       self._close_new_chrome(browser)
//
//       # both listeners:
//       def on_request(request: Any) -> None:
//           request_url = str(getattr(request, "url", "") or "")
//           if captured or "/rufus/cl/streaming" not in request_url: return
//           request_body = str(getattr(request, "post_data", None) or "{}")
//           captured.append(SeedRequestRecord(
//               request_url=str(getattr(request, "url", "") or ""),
//               request_headers=dict(getattr(request, "headers", {}) or {}),
//               request_body=request_body,
//               page_url=str(getattr(page, "url", "") or page_url),
//               tab_id=self._extract_tab_id(str(getattr(request, "url", "") or ""), request_body),
//               asin=asin.strip().upper(), country=country.strip().upper(),
//               captured_at=int(time.time() * 1000.0)))
//
//       def _extract_tab_id(self, request_url, request_body) -> "str":
//           if "tabId=" in request_url: return request_url.split("tabId=", 1)[1].split("&", 1)[0]
//           try: payload = json.loads(request_body)
//           except json.JSONDecodeError: return ""
//           value = payload.get("tabId") or payload.get("tab_id")
//           return str(value) if value else ""
//
//       def _remaining_ms(self, deadline_at) -> "int":
//           return max(1, int((deadline_at - time.monotonic()) * 1000))
//
//       def _wait_page_or_sleep(self, page, timeout_ms) -> "None":
//           wait_for_timeout = getattr(page, "wait_for_timeout", None)
//           ms = max(1, timeout_ms)
//           if callable(wait_for_timeout): wait_for_timeout(ms)
//           else: time.sleep(ms / 1000)
//
//       def _is_marketplace_logged_in(self, *, context, pages, marketplace_url) -> "bool":
//           if self._has_marketplace_login_cookie(context, marketplace_url): return True
//           for page in pages:
//               text = self._read_account_nav_text(page)
//               if text and not self._looks_like_signed_out_text(text.strip().lower()): return True
//           return False
//
//       def _has_marketplace_login_cookie(self, context, marketplace_url) -> "bool":
//           host = (urlsplit(marketplace_url).hostname or "").lower()
//           storage_state = context.storage_state()
//           if not isinstance(storage_state, dict): return False
//           login_cookie_names = {"sso-state-main", "at-main"}
//           for cookie in storage_state.get("cookies", []):
//               if not isinstance(cookie, dict): continue
//               domain = str(cookie.get("domain") or "").strip().lower().lstrip(".")
//               name = str(cookie.get("name") or "").strip().lower()
//               if name in login_cookie_names and domain and (domain == host or host.endswith("." + domain)):
//                   return True
//           return False
//
//       def _read_account_nav_text(self, page) -> "str":
//           evaluate = getattr(page, "evaluate", None)
//           if not callable(evaluate): return ""
//           try: value = evaluate(ACCOUNT_TEXT_SCRIPT)
//           except Exception: return ""
//           return str(value) if value else ""
//
//       def _looks_like_signed_out_text(self, text) -> "bool":
//           return any(marker in text for marker in SIGNED_OUT_MARKERS)
#pragma once

// ---- small pieces ---------------------------------------------------------------

// max(1, value)
Ref at_least_one(PyObject* value) {
  Ref one = rt::integer(1);
  return greater(value, one) ? Ref::borrow(value) : std::move(one);
}

// min(value, 1000)
Ref at_most_1000(PyObject* value) {
  Ref cap = rt::integer(1000);
  return less(cap, value) ? std::move(cap) : Ref::borrow(value);
}

// str(value), always of the exact text type (the result annotations say "str").
Ref exact_text(PyObject* value) {
  Ref text = rt::str_of(value);
  if (PyUnicode_CheckExact(text.get())) return text;
  return Ref::steal(PyUnicode_FromObject(text));
}

// text.strip().upper()
Ref normalized_code(PyObject* text) { return rt::call_method(rt::call_method(text, S("strip")), S("upper")); }

Ref monotonic_now(Call& c) { return rt::call_method(c.global(S("time")), S("monotonic")); }

// list(getattr(context, "pages", None) or [])
Ref open_pages(PyObject* context) {
  Ref pages = rt::getattr_opt(context, S("pages"));
  if (!pages || !rt::truthy(pages)) return rt::new_list();
  return Ref::steal(PySequence_List(pages));
}

// ---- the request listener ------------------------------------------------------------

// str(getattr(request, "url", "") or "")
Ref request_url_text(PyObject* request) {
  Ref url = rt::getattr_opt(request, S("url"));
  if (!url || !rt::truthy(url)) return Ref::borrow(S(""));
  return rt::str_of(url);
}

// The listener's closure, the same tuple for both operations.
enum ListenerCell : Py_ssize_t { kAsin, kCountry, kPageUrl, kPage, kCaptured, kSelf };

Ref on_request(Call& c) {
  PyObject* request = c[0];
  PyObject* asin = c.closure(kAsin);
  PyObject* country = c.closure(kCountry);
  PyObject* page_url = c.closure(kPageUrl);
  PyObject* page = c.closure(kPage);
  PyObject* captured = c.closure(kCaptured);
  PyObject* self = c.closure(kSelf);

  Ref request_url = request_url_text(request);
  if (rt::truthy(captured) || !rt::contains(request_url, S("/rufus/cl/streaming"))) return rt::none();
  Ref post_data = rt::getattr_opt(request, S("post_data"));
  Ref request_body = post_data && rt::truthy(post_data) ? rt::str_of(post_data) : Ref::borrow(S("{}"));

  // Any error from here on leaves `captured` as it was: the record is appended last.
  Ref record_type = c.global(S("SeedRequestRecord"));
  Ref url_value = request_url_text(request);
  Ref headers = rt::getattr(request, S("headers"), Py_None);
  Ref headers_copy = rt::call((PyObject*)&PyDict_Type, rt::truthy(headers) ? headers.get() : rt::new_dict().get());
  Ref page_reported = rt::getattr(page, S("url"), S(""));
  Ref record_page_url = rt::str_of(rt::truthy(page_reported) ? page_reported.get() : page_url);
  // Callee first, then its arguments, as Python evaluates a call (C++ leaves
  // the order of arguments open); the same below wherever a helper is called.
  Ref extract_tab_id = rt::getattr(self, S("_extract_tab_id"));
  Ref tab_id = rt::call(extract_tab_id, request_url_text(request), request_body);
  Ref record_asin = normalized_code(asin);
  Ref record_country = normalized_code(country);
  Ref wall = rt::call_method(c.global(S("time")), S("time"));
  Ref captured_at = Ref::steal(PyNumber_Long(Ref::steal(PyNumber_Multiply(wall, rt::floating(1000.0)))));

  Ref record = rt::call(record_type, rt::kw(S("request_url"), url_value), rt::kw(S("request_headers"), headers_copy),
                        rt::kw(S("request_body"), request_body), rt::kw(S("page_url"), record_page_url),
                        rt::kw(S("tab_id"), tab_id), rt::kw(S("asin"), record_asin),
                        rt::kw(S("country"), record_country), rt::kw(S("captured_at"), captured_at));
  rt::append(captured, record);
  return rt::none();
}
RT_FUNCTION(capture_on_request_fn, "on_request", "BrowserAttachService.capture_seed_request.<locals>.on_request",
            nullptr, "None", on_request, rt::arg("request", "Any"));
RT_FUNCTION(watch_on_request_fn, "on_request",
            "BrowserAttachService.watch_login_and_capture_seed_request.<locals>.register_page.<locals>.on_request",
            nullptr, "None", on_request, rt::arg("request", "Any"));

// ---- watch_login_and_capture_seed_request ------------------------------------------

enum RegisterCell : Py_ssize_t { kPageIds, kWatchCaptured, kWatchAsin, kWatchCountry, kWatchPageUrl, kWatchSelf };

Ref register_page(Call& c) {
  PyObject* page = c[0];
  PyObject* registered_page_ids = c.closure(kPageIds);

  Ref page_id = Ref::steal(PyLong_FromVoidPtr(page));
  if (rt::contains(registered_page_ids, page_id)) return rt::none();
  rt::check(PySet_Add(registered_page_ids, page_id));
  Ref listener = c.nested(watch_on_request_fn, rt::tuple(c.closure(kWatchAsin), c.closure(kWatchCountry),
                                                         c.closure(kWatchPageUrl), page, c.closure(kWatchCaptured),
                                                         c.closure(kWatchSelf)));
  rt::call_method(page, S("on"), S("request"), listener);
  return rt::none();
}
RT_FUNCTION(register_page_fn, "register_page",
            "BrowserAttachService.watch_login_and_capture_seed_request.<locals>.register_page", nullptr, "None",
            register_page, rt::arg("page", "Any"));

Ref watch_login_and_capture_seed_request(Call& c) {
  PyObject* self = c[0];
  PyObject* asin = c[1];
  PyObject* country = c[2];
  PyObject* marketplace_url = c[3];
  PyObject* page_url = c[4];
  PyObject* cdp_url = c[5];
  PyObject* timeout_seconds = c[6];
  PyObject* chrome_path = c[7];
  PyObject* launch_if_needed = c[8];
  PyObject* close_browser = c[9];

  Ref launched_by_service =
      frame_ensure_ready(c, self, cdp_url, timeout_seconds, chrome_path, launch_if_needed, Py_False);
  Ref sync_playwright = frame_import_sync_playwright(c);
  Ref watch_seconds = at_least_one(timeout_seconds);
  Ref deadline_at = Ref::steal(PyNumber_Add(monotonic_now(c), watch_seconds));

  Ref captured = rt::new_list();
  Ref registered_page_ids = rt::new_set();
  Ref login_detected = rt::boolean(false);
  bool product_page_opened = false;
  Ref active_page = rt::none();
  Ref browser = rt::none();
  Ref result;

  auto remaining_ms = [&] { return rt::call(rt::getattr(self, S("_remaining_ms")), deadline_at); };

  bool completed = frame_automation_block(sync_playwright, [&](PyObject* playwright) {
    rt::attempt_finally(
        [&] {
          browser = frame_connect(c, playwright, cdp_url);
          Ref context = frame_context(browser);
          Ref register_page = c.nested(register_page_fn, rt::tuple(registered_page_ids, captured, asin, country,
                                                                    page_url, self));
          auto register_open_pages = [&] {
            Ref pages = open_pages(context);
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pages.get()); ++i)
              rt::call(register_page, rt::item(pages, i));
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

          while (less(monotonic_now(c), deadline_at)) {
            if (rt::truthy(captured)) {
              Ref state = rt::call_method(context, S("storage_state"));
              result = rt::new_dict();
              rt::dict_set(result, S("storage_state"), PyDict_Check(state.get()) ? state.get() : rt::new_dict().get());
              rt::dict_set(result, S("seed_request"), rt::item(captured, (Py_ssize_t)0));
              rt::dict_set(result, S("login_detected"), login_detected);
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

  Ref message = rt::concat({S("未捕获 /rufus/cl/streaming。已监听目标国家站点登录页并等待 "), format(watch_seconds),
                            S(" 秒；请确认 "), normalized_code(country), S(" 站点已登录且目标商品页支持 Rufus: "), page_url});
  rt::raise(rt::call(c.global(S("SeedRequestNotCapturedError")), message));
}

RT_FUNCTION(watch_login_and_capture_seed_request_fn, "watch_login_and_capture_seed_request",
            "BrowserAttachService.watch_login_and_capture_seed_request",
            "监听登录页，登录后捕获首个 Rufus streaming 请求。", "dict", watch_login_and_capture_seed_request,
            rt::self_arg(), rt::kwarg("asin", "str"), rt::kwarg("country", "str"), rt::kwarg("marketplace_url", "str"),
            rt::kwarg("page_url", "str"), rt::kwarg("cdp_url", "str"), rt::kwarg("timeout_seconds", "int"),
            rt::kwarg("chrome_path", "str | None", rt::none_default),
            rt::kwarg("launch_if_needed", "bool", rt::dflt(true)),
            rt::kwarg("close_browser", "bool", rt::dflt(false)));

// ---- capture_seed_request ------------------------------------------------------------

Ref capture_seed_request(Call& c) {
  PyObject* self = c[0];
  PyObject* asin = c[1];
  PyObject* country = c[2];
  PyObject* page_url = c[3];
  PyObject* cdp_url = c[4];
  PyObject* timeout_seconds = c[5];
  PyObject* new_chrome = c[6];
  PyObject* keep_chrome_open = c[7];
  PyObject* chrome_path = c[8];
  PyObject* launch_if_needed = c[9];
  PyObject* on_captured = c[10];

  Ref launched_by_service =
      frame_ensure_ready(c, self, cdp_url, timeout_seconds, chrome_path, launch_if_needed, new_chrome);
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
          Ref listener = c.nested(capture_on_request_fn, rt::tuple(asin, country, page_url, page, captured, self));
          rt::call_method(page, S("on"), S("request"), listener);
          rt::call_method(page, S("goto"), page_url, rt::kw(S("wait_until"), S("domcontentloaded")),
                          rt::kw(S("timeout"), deadline_ms));
          rt::call_method(page, S("wait_for_timeout"), at_most_1000(deadline_ms));

          if (!rt::truthy(captured)) {
            Ref message = rt::concat({S("未捕获 /rufus/cl/streaming。请先执行 merxly amazon-rufus init "),
                                      normalized_code(country),
                                      S("，并在新窗口登录 Amazon 后重试；同时确认目标站点支持 Rufus: "), page_url});
            rt::raise(rt::call(c.global(S("SeedRequestNotCapturedError")), message));
          }
          Ref first = rt::item(captured, (Py_ssize_t)0);
          if (rt::truthy(on_captured)) keep_open_after_capture = rt::truthy(rt::call(on_captured, page, first));
          seed = std::move(first);
        },
        [&] {
          if (rt::truthy(launched_by_service) && !rt::is_none(browser) && !rt::truthy(keep_chrome_open) &&
              !keep_open_after_capture)
            rt::call(rt::getattr(self, S("_close_new_chrome")), browser);
        });
  });
  // An exit that swallowed an error (a failed close after a capture included)
  // leaves no record: the function's None.
  return completed && seed ? std::move(seed) : rt::none();
}

RT_FUNCTION(capture_seed_request_fn, "capture_seed_request", "BrowserAttachService.capture_seed_request",
            "捕获首个 Rufus streaming 请求。", "SeedRequestRecord", capture_seed_request, rt::self_arg(),
            rt::kwarg("asin", "str"), rt::kwarg("country", "str"), rt::kwarg("page_url", "str"),
            rt::kwarg("cdp_url", "str"), rt::kwarg("timeout_seconds", "int"),
            rt::kwarg("new_chrome", "bool", rt::dflt(false)), rt::kwarg("keep_chrome_open", "bool", rt::dflt(false)),
            rt::kwarg("chrome_path", "str | None", rt::none_default),
            rt::kwarg("launch_if_needed", "bool", rt::dflt(false)),
            rt::kwarg("on_captured", "Callable[[Any, SeedRequestRecord], bool | None] | None", rt::none_default));

// ---- _extract_tab_id -------------------------------------------------------------

Ref extract_tab_id(Call& c) {
  PyObject* request_url = c[1];
  PyObject* request_body = c[2];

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

  Ref loads = rt::getattr(c.global(S("json")), S("loads"));
  Ref payload = rt::attempt([&] { return rt::call(loads, request_body); },
                            [&](rt::Caught& e) -> Ref {
                              rt::Handling h(e);
                              Ref decode_error = rt::getattr(c.global(S("json")), S("JSONDecodeError"));
                              if (!e.is(decode_error)) e.rethrow();
                              return Ref();
                            });
  if (!payload) return Ref::borrow(S(""));
  // A JSON value other than an object has no get(): that AttributeError goes to the caller.
  Ref value = rt::call(rt::getattr(payload, S("get")), S("tabId"));
  if (!rt::truthy(value)) value = rt::call(rt::getattr(payload, S("get")), S("tab_id"));
  if (!rt::truthy(value)) return Ref::borrow(S(""));
  return exact_text(value);
}
RT_FUNCTION(extract_tab_id_fn, "_extract_tab_id", "BrowserAttachService._extract_tab_id",
            "从 URL 或 body 中提取 tabId。", "str", extract_tab_id, rt::self_arg(), rt::arg("request_url", "str"),
            rt::arg("request_body", "str"));

// ---- _remaining_ms ---------------------------------------------------------------

Ref remaining_ms(Call& c) {
  PyObject* deadline_at = c[1];
  Ref left = Ref::steal(PyNumber_Subtract(deadline_at, monotonic_now(c)));
  // Truncated, never rounded: 1234.9 ms left are 1234.
  Ref millis = Ref::steal(PyNumber_Long(Ref::steal(PyNumber_Multiply(left, rt::floating(1000.0)))));
  return at_least_one(millis);
}
RT_FUNCTION(remaining_ms_fn, "_remaining_ms", "BrowserAttachService._remaining_ms", "计算距离截止时间剩余的毫秒数。",
            "int", remaining_ms, rt::self_arg(), rt::arg("deadline_at", "float"));

// ---- _wait_page_or_sleep ---------------------------------------------------------

Ref wait_page_or_sleep(Call& c) {
  PyObject* page = c[1];
  PyObject* timeout_ms = c[2];

  Ref wait_for_timeout = rt::getattr(page, S("wait_for_timeout"), Py_None);
  Ref ms = at_least_one(timeout_ms);
  // The page's own wait keeps Playwright delivering events; a stand-in without one sleeps.
  if (rt::callable(wait_for_timeout)) {
    rt::call(wait_for_timeout, ms);
    return rt::none();
  }
  Ref seconds = Ref::steal(PyNumber_TrueDivide(ms, rt::integer(1000)));
  rt::call_method(c.global(S("time")), S("sleep"), seconds);
  return rt::none();
}
RT_FUNCTION(wait_page_or_sleep_fn, "_wait_page_or_sleep", "BrowserAttachService._wait_page_or_sleep",
            "优先用 Playwright page 等待，测试替身缺失时退回 sleep。", "None", wait_page_or_sleep, rt::self_arg(),
            rt::arg("page", "Any"), rt::arg("timeout_ms", "int"));

// ---- _is_marketplace_logged_in ---------------------------------------------------

Ref is_marketplace_logged_in(Call& c) {
  PyObject* self = c[0];
  PyObject* context = c[1];
  PyObject* pages = c[2];
  PyObject* marketplace_url = c[3];

  Ref has_cookie = rt::call(rt::getattr(self, S("_has_marketplace_login_cookie")), context, marketplace_url);
  if (rt::truthy(has_cookie)) return rt::boolean(true);
  // The length is read again at each step: the calls below may change the list.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pages); ++i) {
    Ref page = Ref::borrow(PyList_GET_ITEM(pages, i));
    Ref text = rt::call(rt::getattr(self, S("_read_account_nav_text")), page);
    if (!rt::truthy(text)) continue;
    Ref normalized = rt::call_method(rt::call_method(text, S("strip")), S("lower"));
    Ref signed_out = rt::call(rt::getattr(self, S("_looks_like_signed_out_text")), normalized);
    if (!rt::truthy(signed_out)) return rt::boolean(true);
  }
  return rt::boolean(false);
}
RT_FUNCTION(is_marketplace_logged_in_fn, "_is_marketplace_logged_in", "BrowserAttachService._is_marketplace_logged_in",
            "通过登录态 Cookie key 或 Amazon 顶部工具区文本判断登录完成。", "bool", is_marketplace_logged_in,
            rt::self_arg(), rt::kwarg("context", "Any"), rt::kwarg("pages", "list[Any]"),
            rt::kwarg("marketplace_url", "str"));

// ---- _has_marketplace_login_cookie -----------------------------------------------

// str(cookie.get(key) or "").strip().lower()
Ref cookie_field(PyObject* cookie, PyObject* key) {
  Ref value = rt::call_method(cookie, S("get"), key);
  Ref text = rt::str_of(rt::truthy(value) ? value.get() : S(""));
  return rt::call_method(rt::call_method(text, S("strip")), S("lower"));
}

Ref has_marketplace_login_cookie(Call& c) {
  PyObject* context = c[1];
  PyObject* marketplace_url = c[2];

  Ref hostname = rt::getattr(rt::call(c.global(S("urlsplit")), marketplace_url), S("hostname"));
  Ref host = rt::call_method(rt::truthy(hostname) ? hostname.get() : S(""), S("lower"));
  Ref storage_state = rt::call_method(context, S("storage_state"));
  if (!PyDict_Check(storage_state.get())) return rt::boolean(false);

  Ref login_cookie_names = rt::new_set();
  rt::check(PySet_Add(login_cookie_names, S("sso-state-main")));
  rt::check(PySet_Add(login_cookie_names, S("at-main")));

  Ref cookies = rt::call_method(storage_state, S("get"), S("cookies"), rt::new_list());
  bool found = false;
  rt::for_each(cookies, [&](PyObject* cookie) -> bool {
    if (!PyDict_Check(cookie)) return true;
    Ref held = Ref::borrow(cookie);
    Ref domain = rt::call_method(cookie_field(held, S("domain")), S("lstrip"), S("."));
    Ref name = cookie_field(held, S("name"));
    if (!rt::contains(login_cookie_names, name) || !rt::truthy(domain)) return true;
    found = rt::check(PyObject_RichCompareBool(domain, host, Py_EQ)) ||
            rt::truthy(rt::call_method(host, S("endswith"), rt::concat({S("."), domain})));
    return !found;
  });
  return rt::boolean(found);
}
RT_FUNCTION(has_marketplace_login_cookie_fn, "_has_marketplace_login_cookie",
            "BrowserAttachService._has_marketplace_login_cookie", "检查当前 CDP context 是否已有目标站点登录态 Cookie key。",
            "bool", has_marketplace_login_cookie, rt::self_arg(), rt::arg("context", "Any"),
            rt::arg("marketplace_url", "str"));

// ---- _read_account_nav_text ------------------------------------------------------

// A function without arguments, evaluated in the page: the text of Amazon's account area.
#define ACCOUNT_TEXT_SCRIPT                                                  \
  "\n"                                                                       \
  "                () => {\n"                                                \
  "                  const node = document.querySelector('#nav-tools');\n"   \
  "                  return node ? node.textContent : '';\n"                 \
  "                }\n"                                                      \
  "                "

Ref read_account_nav_text(Call& c) {
  PyObject* page = c[1];

  Ref evaluate = rt::getattr(page, S("evaluate"), Py_None);
  if (!rt::callable(evaluate)) return Ref::borrow(S(""));
  Ref value = rt::attempt([&] { return rt::call(evaluate, S(ACCOUNT_TEXT_SCRIPT)); },
                          [&](rt::Caught& e) -> Ref {
                            if (!e.is(PyExc_Exception)) e.rethrow();
                            return Ref();
                          });
  if (!value || !rt::truthy(value)) return Ref::borrow(S(""));
  return exact_text(value);
}
#undef ACCOUNT_TEXT_SCRIPT
RT_FUNCTION(read_account_nav_text_fn, "_read_account_nav_text", "BrowserAttachService._read_account_nav_text",
            "读取 Amazon 顶部工具区文本，失败时返回空字符串。", "str", read_account_nav_text, rt::self_arg(),
            rt::arg("page", "Any"));

// ---- _looks_like_signed_out_text -------------------------------------------------

Ref looks_like_signed_out_text(Call& c) {
  PyObject* text = c[1];
  // Plain code-point substrings, in this order; the caller has lower-cased and trimmed.
  for (PyObject* marker : {S("sign in"), S("signin"), S("log in"), S("login"), S("identif\u00edcate"),
                           S("identificate"), S("identificarse"), S("iniciar sesi\u00f3n"), S("登录"), S("登入"),
                           S("サインイン"), S("ログイン"), S("anmelden"), S("einloggen"), S("connexion"),
                           S("se connecter")})
    if (rt::contains(text, marker)) return rt::boolean(true);
  return rt::boolean(false);
}
RT_FUNCTION(looks_like_signed_out_text_fn, "_looks_like_signed_out_text",
            "BrowserAttachService._looks_like_signed_out_text", "识别常见未登录文案。", "bool",
            looks_like_signed_out_text, rt::self_arg(), rt::arg("text", "str"));
