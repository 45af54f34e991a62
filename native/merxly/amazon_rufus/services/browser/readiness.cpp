// The DevTools endpoint: its port, one probe, the wait for it, the readiness
// step of the page operations, and closing a browser the service started.
#include "service.hpp"

namespace rufus_browser {

// cdp_url.rstrip("/") + "/json/version"
static Ref version_url(rt::Obj cdp_url) {
  Ref base = rt::call_method(cdp_url, S("rstrip"), S("/"));
  return rt::add(base, S("/json/version"));
}

// httpx.get(version_url, timeout=1)
static Ref probe(Call& c, rt::Obj url) {
  Ref get = rt::getattr(c.global(G("httpx")), S("get"));
  Ref one = rt::integer(1);
  return rt::call(get, url, rt::kw(S("timeout"), one));
}

static bool live_status(rt::Obj response) {
  Ref status = rt::getattr(response, S("status_code"));
  Ref limit = rt::integer(500);
  return rt::lt(status, limit);
}

// except httpx.HTTPError:  -- the class read from the module's httpx while `e` is handled
static bool http_error(Call& c, const rt::Caught& e) {
  return rt::excepts(e, [&] { return rt::getattr(c.global(G("httpx")), S("HTTPError")); });
}

// ---- _ensure_cdp_ready ----------------------------------------------------------
//
//   def _ensure_cdp_ready(self, *, cdp_url, timeout_seconds, chrome_path, launch_if_needed,
//                         new_chrome) -> "bool":
//       launched_by_service = False
//       if new_chrome:
//           # A browser already there keeps the port: the one started now is not the one that answers.
//           answered_before = self._is_cdp_available(cdp_url)
//           self._start_new_chrome(cdp_url=cdp_url, chrome_path=chrome_path)
//           launched_by_service = not answered_before
//       elif launch_if_needed and not self._is_cdp_available(cdp_url):
//           self._start_new_chrome(cdp_url=cdp_url, chrome_path=chrome_path); launched_by_service = True
//       self._wait_for_cdp(cdp_url, timeout_seconds=timeout_seconds)
//       return launched_by_service

static Ref ensure_cdp_ready(Call&, PyObject* self, PyObject* cdp_url, PyObject* timeout_seconds,
                            PyObject* chrome_path, PyObject* launch_if_needed, PyObject* new_chrome) {
  auto start = [&] {
    Ref start_new_chrome = rt::getattr(self, S("_start_new_chrome"));
    rt::call(start_new_chrome, rt::kw(S("cdp_url"), cdp_url), rt::kw(S("chrome_path"), chrome_path));
  };
  auto available = [&] {
    Ref is_cdp_available = rt::getattr(self, S("_is_cdp_available"));
    return rt::truthy(rt::call(is_cdp_available, cdp_url));
  };
  bool launched_by_service = false;
  if (rt::truthy(new_chrome)) {
    // A second browser cannot take a port that is already served: whatever
    // answers there after the start is somebody else's, never to be closed.
    bool answered_before = available();
    start();
    launched_by_service = !answered_before;
  } else if (rt::truthy(launch_if_needed)) {
    if (!available()) {
      start();
      launched_by_service = true;
    }
  }
  Ref wait = rt::getattr(self, S("_wait_for_cdp"));
  rt::call(wait, cdp_url, rt::kw(S("timeout_seconds"), timeout_seconds));
  return rt::boolean(launched_by_service);
}
BROWSER_METHOD(ensure_cdp_ready_fn, "_ensure_cdp_ready", "BrowserAttachService._ensure_cdp_ready",
               "在需要时启动调试 Chrome，并等待 CDP 可用。", "bool", ensure_cdp_ready, rt::self_arg(),
               rt::kwarg("cdp_url", "str"), rt::kwarg("timeout_seconds", "int"),
               rt::kwarg("chrome_path", "str | None"), rt::kwarg("launch_if_needed", "bool"),
               rt::kwarg("new_chrome", "bool"));

// ---- _close_new_chrome ----------------------------------------------------------
//
//   def _close_new_chrome(self, browser) -> "None":
//       try:
//           browser.new_browser_cdp_session().send("Browser.close")
//       except Exception:
//           close = getattr(browser, "close", None)
//           if callable(close): close()

static Ref close_new_chrome(Call&, PyObject* /*self*/, PyObject* browser) {
  rt::attempt(
      [&] {
        Ref session = rt::call_method(browser, S("new_browser_cdp_session"));
        rt::call_method(session, S("send"), S("Browser.close"));
        return 0;
      },
      [&](rt::Caught& e) {
        if (!e.is(PyExc_Exception)) e.rethrow();
        rt::Handling h(e);
        Ref close = rt::getattr_opt(browser, S("close"));
        if (close && rt::callable(close)) rt::call(close);
        return 0;
      });
  return rt::none();
}
BROWSER_METHOD(close_new_chrome_fn, "_close_new_chrome", "BrowserAttachService._close_new_chrome",
               "通过 CDP 关闭本次新开的 Chrome。", "None", close_new_chrome, rt::self_arg(), rt::arg("browser", "Any"));

// ---- _is_cdp_available ----------------------------------------------------------
//
//   def _is_cdp_available(self, cdp_url) -> "bool":
//       try: response = httpx.get(cdp_url.rstrip("/") + "/json/version", timeout=1)
//       except httpx.HTTPError: return False
//       return response.status_code < 500

static Ref is_cdp_available(Call& c, PyObject* /*self*/, PyObject* cdp_url) {
  Ref url = version_url(cdp_url);
  Ref response = rt::attempt([&] { return probe(c, url); },
                             [&](rt::Caught& e) -> Ref {
                               if (!http_error(c, e)) e.rethrow();
                               return Ref();
                             });
  if (!response) return rt::boolean(false);
  return rt::boolean(live_status(response));
}
BROWSER_METHOD(is_cdp_available_fn, "_is_cdp_available", "BrowserAttachService._is_cdp_available",
               "探测 Chrome DevTools HTTP 端点是否可用。", "bool", is_cdp_available, rt::self_arg(),
               rt::arg("cdp_url", "str"));

// ---- _wait_for_cdp --------------------------------------------------------------
//
//   def _wait_for_cdp(self, cdp_url, *, timeout_seconds) -> "None":
//       deadline = time.monotonic() + max(timeout_seconds, 1)
//       last_error = None
//       version_url = cdp_url.rstrip("/") + "/json/version"
//       while time.monotonic() < deadline:
//           try:
//               response = httpx.get(version_url, timeout=1)
//           except httpx.HTTPError as exc:
//               last_error = exc
//           else:
//               if response.status_code < 500: return
//           time.sleep(0.25)
//       raise ChromeCdpUnavailableError(f"Chrome CDP 端点不可用: {cdp_url}") from last_error

static Ref wait_for_cdp(Call& c, PyObject* /*self*/, PyObject* cdp_url, PyObject* timeout_seconds) {
  // max(timeout_seconds, 1)
  Ref one = rt::integer(1);
  Ref window = rt::gt(one, timeout_seconds) ? one.copy() : Ref::borrow(timeout_seconds);
  Ref start = monotonic_now(c);
  Ref deadline = rt::add(start, window);
  Ref last_error;
  Ref url = version_url(cdp_url);
  Ref pause = rt::floating(0.25);
  while (rt::lt(monotonic_now(c), deadline)) {
    Ref response = rt::attempt([&] { return probe(c, url); },
                               [&](rt::Caught& e) -> Ref {
                                 if (!http_error(c, e)) e.rethrow();
                                 last_error = Ref::borrow(e.value());
                                 return Ref();
                               });
    if (response && live_status(response)) return rt::none();
    rt::call_method(c.global(G("time")), S("sleep"), pause);
  }
  raise_cdp_error(c, rt::fstring(S("Chrome CDP 端点不可用: "), cdp_url), last_error.get(), true);
}
BROWSER_METHOD(wait_for_cdp_fn, "_wait_for_cdp", "BrowserAttachService._wait_for_cdp",
               "等待 Chrome DevTools HTTP 端点可用。", "None", wait_for_cdp, rt::self_arg(), rt::arg("cdp_url", "str"),
               rt::kwarg("timeout_seconds", "int"));

// ---- _resolve_cdp_port ----------------------------------------------------------
//
//   def _resolve_cdp_port(self, cdp_url) -> "int":
//       return urlsplit(cdp_url).port or 9222

static Ref resolve_cdp_port(Call& c, PyObject* /*self*/, PyObject* cdp_url) {
  Ref parts = rt::call(c.global(G("urlsplit")), cdp_url);
  Ref port = rt::getattr(parts, S("port"));
  if (rt::truthy(port)) return port;
  return rt::integer(9222);
}
BROWSER_METHOD(resolve_cdp_port_fn, "_resolve_cdp_port", "BrowserAttachService._resolve_cdp_port",
               "从 CDP URL 中提取端口。", "int", resolve_cdp_port, rt::self_arg(), rt::arg("cdp_url", "str"));

}  // namespace rufus_browser
