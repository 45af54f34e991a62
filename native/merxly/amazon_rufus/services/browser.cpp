// Attaches to a local debuggable Chrome/Edge over the DevTools protocol, opens
// the marketplace sign-in and captures the seed request and storage state.
//
//   import json, os, shutil, subprocess, time
//   from pathlib import Path
//   from typing import Any, Callable
//   from urllib.parse import urlsplit
//   import httpx
//   from merxly.amazon_rufus.domain.exceptions import ChromeCdpUnavailableError, SeedRequestNotCapturedError
//   from merxly.amazon_rufus.domain.models import SeedRequestRecord
//
//   class BrowserAttachService:
//       def __init__(self) -> "None":
//           self.current_page = None
//
//       def open_marketplace_for_login(self, *, marketplace_url, cdp_url, timeout_seconds=30,
//                                      chrome_path=None, launch_if_needed=True) -> "None":
//           self._ensure_cdp_ready(cdp_url=cdp_url, timeout_seconds=min(max(timeout_seconds, 1), 10),
//                                  chrome_path=chrome_path, launch_if_needed=bool(launch_if_needed),
//                                  new_chrome=False)
//           try:
//               from playwright.sync_api import sync_playwright
//           except ImportError as exc:
//               raise ChromeCdpUnavailableError("缺少 Playwright，请安装 `merxly[amazon]`") from exc
//           with sync_playwright() as p:
//               try:
//                   browser = p.chromium.connect_over_cdp(cdp_url)
//               except Exception as exc:
//                   raise ChromeCdpUnavailableError(f"无法连接 Chrome CDP: {cdp_url}") from exc
//               context = browser.contexts[0] if browser.contexts else browser.new_context()
//               page = context.new_page()
//               page.goto(marketplace_url, wait_until="domcontentloaded", timeout=timeout_seconds * 1000)
//               page.bring_to_front()
//               self.current_page = page
//
//       def capture_storage_state(self, *, marketplace_url, cdp_url, timeout_seconds=30,
//                                 chrome_path=None, launch_if_needed=False) -> "dict":
//           ...the same frame...
//               pages = list(getattr(context, "pages", []) or [])
//               page = pages[0] if pages else context.new_page()
//               page.goto(...); page.bring_to_front(); self.current_page = page
//               state = context.storage_state()
//               return state if isinstance(state, dict) else {}
//
//       (watch_login_and_capture_seed_request, capture_seed_request and the login,
//        deadline and tab-id helpers: browser_capture.hpp)
//
//       def _ensure_cdp_ready(self, *, cdp_url, timeout_seconds, chrome_path, launch_if_needed,
//                             new_chrome) -> "bool":
//           launched_by_service = False
//           if new_chrome:
//               self._start_new_chrome(cdp_url=cdp_url, chrome_path=chrome_path); launched_by_service = True
//           elif launch_if_needed and not self._is_cdp_available(cdp_url):
//               self._start_new_chrome(cdp_url=cdp_url, chrome_path=chrome_path); launched_by_service = True
//           self._wait_for_cdp(cdp_url, timeout_seconds=timeout_seconds)
//           return launched_by_service
//
//       def _close_new_chrome(self, browser) -> "None":
//           try:
//               browser.new_browser_cdp_session().send("Browser.close")
//           except Exception:
//               close = getattr(browser, "close", None)
//               if callable(close): close()
//
//       def clear_owned_profile(self, *, cdp_url="http://127.0.0.1:9222") -> "bool":
//           expected_name = f"amazon-rufus-{self._resolve_cdp_port(cdp_url)}"
//           profiles_root = (Path.home() / ".merxly" / "chrome-profiles").resolve()
//           profile_dir = (profiles_root / expected_name).resolve()
//           try: profile_dir.relative_to(profiles_root)
//           except ValueError as exc: raise ChromeCdpUnavailableError("拒绝删除非 merxly Rufus Chrome profile") from exc
//           if profile_dir.name != expected_name: raise ChromeCdpUnavailableError("拒绝删除非 Rufus 调试 Chrome profile")
//           if not profile_dir.exists(): return False
//           if not profile_dir.is_dir(): raise ChromeCdpUnavailableError("merxly Rufus Chrome profile 不是目录，拒绝删除。")
//           try: shutil.rmtree(profile_dir)
//           except OSError as exc: raise ChromeCdpUnavailableError("无法删除 ...") from exc
//           return True
//
//       def _start_new_chrome(self, *, cdp_url, chrome_path) -> "None":
//           executable = self._resolve_chrome_path(chrome_path)
//           port = self._resolve_cdp_port(cdp_url)
//           profile_dir = Path.home() / ".merxly" / "chrome-profiles" / f"amazon-rufus-{port}"
//           profile_dir.mkdir(parents=True, exist_ok=True)
//           try:
//               subprocess.Popen([executable, f"--remote-debugging-port={port}", f"--user-data-dir={profile_dir}",
//                                 "--auto-open-devtools-for-tabs", "--no-first-run", "--no-default-browser-check"],
//                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
//           except OSError as exc:
//               raise ChromeCdpUnavailableError("无法启动 Chrome/Edge 调试窗口，...") from exc
//
//       def _resolve_chrome_path(self, chrome_path) -> "str":
//           if chrome_path:
//               candidate = Path(chrome_path).expanduser()
//               if candidate.exists(): return str(candidate)
//               raise ChromeCdpUnavailableError(f"指定的 Chrome 路径不存在: {chrome_path}")
//           for name in ("chrome.exe", "chrome", "msedge.exe", "msedge"):
//               if found := shutil.which(name): return found
//           candidates = [Path(os.environ.get(var, "")) / below for below in (chrome, edge) for var in (three)]
//           for candidate in candidates:
//               if candidate.exists(): return str(candidate)
//           raise ChromeCdpUnavailableError("未找到 Chrome/Edge 可执行文件，...")
//
//       def _is_cdp_available(self, cdp_url) -> "bool":
//           try: response = httpx.get(cdp_url.rstrip("/") + "/json/version", timeout=1)
//           except httpx.HTTPError: return False
//           return response.status_code < 500
//
//       def _wait_for_cdp(self, cdp_url, *, timeout_seconds) -> "None":
//           deadline = time.monotonic() + max(timeout_seconds, 1)
//           last_error = None
//           version_url = cdp_url.rstrip("/") + "/json/version"
//           while time.monotonic() < deadline:
//               try:
//                   response = httpx.get(version_url, timeout=1)
//               except httpx.HTTPError as exc:
//                   last_error = exc
//               else:
//                   if response.status_code < 500: return
//               time.sleep(0.25)
//           raise ChromeCdpUnavailableError(f"Chrome CDP 端点不可用: {cdp_url}") from last_error
//
//       def _resolve_cdp_port(self, cdp_url) -> "int":
//           return urlsplit(cdp_url).port or 9222
#include "rt/rt.hpp"

namespace {

using rt::Call;
using rt::Ref;

[[noreturn]] void raise_cdp_error(Call& c, PyObject* message, PyObject* cause = nullptr, bool chained = false) {
  Ref error = rt::call(c.global(S("ChromeCdpUnavailableError")), message);
  if (chained) rt::raise_from(error, cause);
  rt::raise(error);
}

// a < b, a > b
bool less(PyObject* a, PyObject* b) { return rt::check(PyObject_RichCompareBool(a, b, Py_LT)) != 0; }
bool greater(PyObject* a, PyObject* b) { return rt::check(PyObject_RichCompareBool(a, b, Py_GT)) != 0; }

// f"{value}"
Ref format(PyObject* value) { return Ref::steal(PyObject_Format(value, S(""))); }

// path / part
Ref joined(PyObject* path, PyObject* part) { return Ref::steal(PyNumber_TrueDivide(path, part)); }

// Path.home() / ".merxly" / "chrome-profiles"
Ref profiles_root(Call& c) {
  Ref home = rt::call_method(c.global(S("Path")), S("home"));
  return joined(joined(home, S(".merxly")), S("chrome-profiles"));
}

// cdp_url.rstrip("/") + "/json/version"
Ref version_url(PyObject* cdp_url) {
  Ref base = rt::call_method(cdp_url, S("rstrip"), S("/"));
  return rt::concat({base, S("/json/version")});
}

// httpx.get(version_url, timeout=1)
Ref probe(Call& c, PyObject* url) {
  Ref get = rt::getattr(c.global(S("httpx")), S("get"));
  Ref one = rt::integer(1);
  return rt::call(get, url, rt::kw(S("timeout"), one));
}

bool live_status(PyObject* response) {
  Ref status = rt::getattr(response, S("status_code"));
  Ref limit = rt::integer(500);
  return less(status, limit);
}

// ---- the attach frame ---------------------------------------------------------
// Shared with browser_capture.hpp (the watch and the product-page capture);
// keep these signatures stable. frame_automation_block tells whether the block
// ran to its end (false: its exit swallowed an error); callers may ignore it.

// Readiness step: the endpoint wait is the operation's timeout clamped to 1..10.
Ref frame_ensure_ready(Call& /*c*/, PyObject* self, PyObject* cdp_url, PyObject* timeout_seconds, PyObject* chrome_path,
                       PyObject* launch_if_needed, PyObject* new_chrome) {
  Ref low = rt::integer(1), high = rt::integer(10);
  Ref wait = less(timeout_seconds, low)      ? low.copy()
             : greater(timeout_seconds, high) ? high.copy()
                                              : Ref::borrow(timeout_seconds);
  Ref ensure = rt::getattr(self, S("_ensure_cdp_ready"));
  return rt::call(ensure, rt::kw(S("cdp_url"), cdp_url), rt::kw(S("timeout_seconds"), wait),
                  rt::kw(S("chrome_path"), chrome_path),
                  rt::kw(S("launch_if_needed"), rt::boolean(rt::truthy(launch_if_needed))),
                  rt::kw(S("new_chrome"), rt::boolean(rt::truthy(new_chrome))));
}

// from playwright.sync_api import sync_playwright -- at each call, never bound in the module.
Ref frame_import_sync_playwright(Call& c) {
  return rt::attempt(
      [&] {
        std::vector<Ref> names = rt::import_names(S("playwright.sync_api"), {S("sync_playwright")}, c.globals());
        return std::move(names[0]);
      },
      [&](rt::Caught& e) -> Ref {
        if (!e.is(PyExc_ImportError)) e.rethrow();
        rt::Handling h(e);
        raise_cdp_error(c, S("缺少 Playwright，请安装 `merxly[amazon]`"), e.value(), true);
      });
}

// with sync_playwright() as p: body(p)
// Returns false when the block raised and the exit suppressed the error.
template <class Body>
bool frame_automation_block(PyObject* sync_playwright, Body&& body) {
  Ref manager = rt::call(sync_playwright);
  return rt::with(manager, [&](PyObject* p) { body(p); });
}

// p.chromium.connect_over_cdp(cdp_url), any Exception reported as unreachable.
Ref frame_connect(Call& c, PyObject* handle, PyObject* cdp_url) {
  return rt::attempt(
      [&] {
        Ref chromium = rt::getattr(handle, S("chromium"));
        return rt::call_method(chromium, S("connect_over_cdp"), cdp_url);
      },
      [&](rt::Caught& e) -> Ref {
        if (!e.is(PyExc_Exception)) e.rethrow();
        rt::Handling h(e);
        raise_cdp_error(c, rt::concat({S("无法连接 Chrome CDP: "), cdp_url}), e.value(), true);
      });
}

// browser.contexts[0] if browser.contexts else browser.new_context()
Ref frame_context(PyObject* browser) {
  Ref contexts = rt::getattr(browser, S("contexts"));
  if (rt::truthy(contexts)) return rt::item(contexts, (Py_ssize_t)0);
  return rt::call_method(browser, S("new_context"));
}

// Page navigation timeout: seconds * 1000, unclamped.
Ref navigation_timeout_ms(PyObject* timeout_seconds) {
  Ref thousand = rt::integer(1000);
  return Ref::steal(PyNumber_Multiply(timeout_seconds, thousand));
}

// page.goto(url, wait_until="domcontentloaded", timeout=timeout_ms); page.bring_to_front()
void show_page(PyObject* page, PyObject* url, PyObject* timeout_ms) {
  rt::call_method(page, S("goto"), url, rt::kw(S("wait_until"), S("domcontentloaded")),
                  rt::kw(S("timeout"), timeout_ms));
  rt::call_method(page, S("bring_to_front"));
}

#include "browser_capture.hpp"

// ---- __init__ -----------------------------------------------------------------

Ref init(Call& c) {
  rt::setattr(c[0], S("current_page"), Py_None);
  return rt::none();
}
RT_FUNCTION(init_fn, "__init__", "BrowserAttachService.__init__", nullptr, "None", init, rt::self_arg());

// The attach frame of the two operations below, which share their arguments:
// readiness (never a new browser), the import, the block, the connection and
// the context; body(context) runs inside the block.
template <class Body>
bool attach(Call& c, Body&& body) {
  PyObject* self = c[0];
  PyObject* cdp_url = c[2];
  PyObject* timeout_seconds = c[3];
  PyObject* chrome_path = c[4];
  PyObject* launch_if_needed = c[5];

  frame_ensure_ready(c, self, cdp_url, timeout_seconds, chrome_path, launch_if_needed, Py_False);
  Ref sync_playwright = frame_import_sync_playwright(c);
  return frame_automation_block(sync_playwright, [&](PyObject* p) {
    Ref browser = frame_connect(c, p, cdp_url);
    Ref context = frame_context(browser);
    body(context.get());
  });
}

#define PAGE_OPERATION_PARAMS(launch_default)                                                          \
  rt::self_arg(), rt::kwarg("marketplace_url", "str"), rt::kwarg("cdp_url", "str"),                   \
      rt::kwarg("timeout_seconds", "int", rt::dflt(30)), rt::kwarg("chrome_path", "str | None", rt::none_default), \
      rt::kwarg("launch_if_needed", "bool", rt::dflt(launch_default))

// ---- open_marketplace_for_login -------------------------------------------------

Ref open_marketplace_for_login(Call& c) {
  PyObject* self = c[0];
  PyObject* marketplace_url = c[1];
  PyObject* timeout_seconds = c[3];

  attach(c, [&](PyObject* context) {
    Ref page = rt::call_method(context, S("new_page"));
    show_page(page, marketplace_url, navigation_timeout_ms(timeout_seconds));
    rt::setattr(self, S("current_page"), page);
  });
  return rt::none();
}
RT_FUNCTION(open_marketplace_for_login_fn, "open_marketplace_for_login", "BrowserAttachService.open_marketplace_for_login",
            "打开国家站点登录窗口并保留浏览器。", "None", open_marketplace_for_login, PAGE_OPERATION_PARAMS(true));

// ---- capture_storage_state ------------------------------------------------------

Ref capture_storage_state(Call& c) {
  PyObject* self = c[0];
  PyObject* marketplace_url = c[1];
  PyObject* timeout_seconds = c[3];

  Ref result;
  attach(c, [&](PyObject* context) {
    // pages = list(getattr(context, "pages", []) or [])
    Ref listed = rt::getattr_opt(context, S("pages"));
    Ref pages = listed && rt::truthy(listed) ? Ref::steal(PySequence_List(listed)) : rt::new_list();
    Ref page = rt::len(pages) ? rt::item(pages, (Py_ssize_t)0) : rt::call_method(context, S("new_page"));
    show_page(page, marketplace_url, navigation_timeout_ms(timeout_seconds));
    rt::setattr(self, S("current_page"), page);
    Ref state = rt::call_method(context, S("storage_state"));
    result = PyDict_Check(state.get()) ? std::move(state) : rt::new_dict();
  });
  // An exit that swallowed the error leaves no state: the function's None.
  return result ? std::move(result) : rt::none();
}
RT_FUNCTION(capture_storage_state_fn, "capture_storage_state", "BrowserAttachService.capture_storage_state",
            "捕获当前 CDP Chrome 上下文的 Playwright storage_state。", "dict", capture_storage_state,
            PAGE_OPERATION_PARAMS(false));

// ---- _ensure_cdp_ready ----------------------------------------------------------

Ref ensure_cdp_ready(Call& c) {
  PyObject* self = c[0];
  PyObject* cdp_url = c[1];
  PyObject* timeout_seconds = c[2];
  PyObject* chrome_path = c[3];
  PyObject* launch_if_needed = c[4];
  PyObject* new_chrome = c[5];

  auto start = [&] {
    Ref start_new_chrome = rt::getattr(self, S("_start_new_chrome"));
    rt::call(start_new_chrome, rt::kw(S("cdp_url"), cdp_url), rt::kw(S("chrome_path"), chrome_path));
  };
  bool launched_by_service = false;
  if (rt::truthy(new_chrome)) {
    start();
    launched_by_service = true;
  } else if (rt::truthy(launch_if_needed)) {
    Ref available = rt::call(rt::getattr(self, S("_is_cdp_available")), cdp_url);
    if (!rt::truthy(available)) {
      start();
      launched_by_service = true;
    }
  }
  Ref wait = rt::getattr(self, S("_wait_for_cdp"));
  rt::call(wait, cdp_url, rt::kw(S("timeout_seconds"), timeout_seconds));
  return rt::boolean(launched_by_service);
}
RT_FUNCTION(ensure_cdp_ready_fn, "_ensure_cdp_ready", "BrowserAttachService._ensure_cdp_ready",
            "在需要时启动调试 Chrome，并等待 CDP 可用。", "bool", ensure_cdp_ready, rt::self_arg(),
            rt::kwarg("cdp_url", "str"), rt::kwarg("timeout_seconds", "int"), rt::kwarg("chrome_path", "str | None"),
            rt::kwarg("launch_if_needed", "bool"), rt::kwarg("new_chrome", "bool"));

// ---- _close_new_chrome ----------------------------------------------------------

Ref close_new_chrome(Call& c) {
  PyObject* browser = c[1];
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
RT_FUNCTION(close_new_chrome_fn, "_close_new_chrome", "BrowserAttachService._close_new_chrome",
            "通过 CDP 关闭本次新开的 Chrome。", "None", close_new_chrome, rt::self_arg(), rt::arg("browser", "Any"));

// ---- clear_owned_profile --------------------------------------------------------

Ref clear_owned_profile(Call& c) {
  PyObject* self = c[0];
  PyObject* cdp_url = c[1];

  Ref port = rt::call(rt::getattr(self, S("_resolve_cdp_port")), cdp_url);
  Ref expected_name = rt::concat({S("amazon-rufus-"), format(port)});
  // Both sides resolved: links are judged by where they lead.
  Ref root = rt::call_method(profiles_root(c), S("resolve"));
  Ref profile_dir = rt::call_method(joined(root, expected_name), S("resolve"));

  rt::attempt([&] { return rt::call_method(profile_dir, S("relative_to"), root); },
              [&](rt::Caught& e) -> Ref {
                if (!e.is(PyExc_ValueError)) e.rethrow();
                rt::Handling h(e);
                raise_cdp_error(c, S("拒绝删除非 merxly Rufus Chrome profile"), e.value(), true);
              });
  Ref name = rt::getattr(profile_dir, S("name"));
  if (!rt::check(PyObject_RichCompareBool(name, expected_name, Py_EQ)))
    raise_cdp_error(c, S("拒绝删除非 Rufus 调试 Chrome profile"));
  if (!rt::truthy(rt::call_method(profile_dir, S("exists")))) return rt::boolean(false);
  if (!rt::truthy(rt::call_method(profile_dir, S("is_dir"))))
    raise_cdp_error(c, S("merxly Rufus Chrome profile 不是目录，拒绝删除。"));

  rt::attempt([&] { return rt::call_method(c.global(S("shutil")), S("rmtree"), profile_dir); },
              [&](rt::Caught& e) -> Ref {
                if (!e.is(PyExc_OSError)) e.rethrow();
                rt::Handling h(e);
                raise_cdp_error(c, S("无法删除 merxly Rufus Chrome profile，请先关闭对应调试 Chrome 后重试。"), e.value(),
                                true);
              });
  return rt::boolean(true);
}
RT_FUNCTION(clear_owned_profile_fn, "clear_owned_profile", "BrowserAttachService.clear_owned_profile",
            "删除 merxly 自己创建的 Rufus 调试 Chrome profile。", "bool", clear_owned_profile, rt::self_arg(),
            rt::kwarg("cdp_url", "str", rt::dflt("http://127.0.0.1:9222")));

// ---- _start_new_chrome ----------------------------------------------------------

Ref start_new_chrome(Call& c) {
  PyObject* self = c[0];
  PyObject* cdp_url = c[1];
  PyObject* chrome_path = c[2];

  Ref executable = rt::call(rt::getattr(self, S("_resolve_chrome_path")), chrome_path);
  Ref port = rt::call(rt::getattr(self, S("_resolve_cdp_port")), cdp_url);
  Ref port_text = format(port);
  Ref profile_dir = joined(profiles_root(c), rt::concat({S("amazon-rufus-"), port_text}));
  rt::call_method(profile_dir, S("mkdir"), rt::kw(S("parents"), Py_True), rt::kw(S("exist_ok"), Py_True));

  rt::attempt(
      [&] {
        Ref argv = rt::new_list();
        rt::append(argv, executable);
        rt::append(argv, rt::concat({S("--remote-debugging-port="), port_text}));
        rt::append(argv, rt::concat({S("--user-data-dir="), format(profile_dir)}));
        rt::append(argv, S("--auto-open-devtools-for-tabs"));
        rt::append(argv, S("--no-first-run"));
        rt::append(argv, S("--no-default-browser-check"));
        Ref subprocess = c.global(S("subprocess"));
        Ref devnull = rt::getattr(subprocess, S("DEVNULL"));
        // The process object is dropped: the browser outlives the call.
        rt::call_method(subprocess, S("Popen"), argv, rt::kw(S("stdout"), devnull), rt::kw(S("stderr"), devnull));
        return 0;
      },
      [&](rt::Caught& e) -> int {
        if (!e.is(PyExc_OSError)) e.rethrow();
        rt::Handling h(e);
        raise_cdp_error(c,
                        S("无法启动 Chrome/Edge 调试窗口，请确认本机已安装 Chrome 或 Edge，或使用 --chrome-path "
                          "指定可执行文件。"),
                        e.value(), true);
      });
  return rt::none();
}
RT_FUNCTION(start_new_chrome_fn, "_start_new_chrome", "BrowserAttachService._start_new_chrome",
            "新开一个固定 profile 的 Chromium 调试窗口。", "None", start_new_chrome, rt::self_arg(),
            rt::kwarg("cdp_url", "str"), rt::kwarg("chrome_path", "str | None"));

// ---- _resolve_chrome_path -------------------------------------------------------

Ref resolve_chrome_path(Call& c) {
  PyObject* chrome_path = c[1];

  if (rt::truthy(chrome_path)) {
    Ref candidate = rt::call_method(rt::call(c.global(S("Path")), chrome_path), S("expanduser"));
    if (rt::truthy(rt::call_method(candidate, S("exists")))) return rt::str_of(candidate);
    raise_cdp_error(c, rt::concat({S("指定的 Chrome 路径不存在: "), chrome_path}));
  }
  for (PyObject* name : {S("chrome.exe"), S("chrome"), S("msedge.exe"), S("msedge")}) {
    Ref found = rt::call_method(c.global(S("shutil")), S("which"), name);
    if (rt::truthy(found)) return found;
  }
  // The six install candidates, all Chrome folders before all Edge folders, built before any is tested.
  Ref candidates = rt::new_list();
  for (PyObject* below : {S("Google/Chrome/Application/chrome.exe"), S("Microsoft/Edge/Application/msedge.exe")}) {
    for (PyObject* variable : {S("ProgramFiles"), S("ProgramFiles(x86)"), S("LOCALAPPDATA")}) {
      Ref environ = rt::getattr(c.global(S("os")), S("environ"));
      Ref folder = rt::call_method(environ, S("get"), variable, S(""));
      rt::append(candidates, joined(rt::call(c.global(S("Path")), folder), below));
    }
  }
  Ref found;
  rt::for_each(candidates, [&](PyObject* candidate) {
    if (rt::truthy(rt::call_method(candidate, S("exists")))) found = rt::str_of(candidate);
    return !found;
  });
  if (found) return found;
  raise_cdp_error(c, S("未找到 Chrome/Edge 可执行文件，请先安装 Chrome 或 Edge，或使用 --chrome-path 指定可执行文件。"));
}
RT_FUNCTION(resolve_chrome_path_fn, "_resolve_chrome_path", "BrowserAttachService._resolve_chrome_path",
            "解析 Chrome/Edge 可执行文件路径。", "str", resolve_chrome_path, rt::self_arg(),
            rt::arg("chrome_path", "str | None"));

// ---- _is_cdp_available ----------------------------------------------------------

Ref is_cdp_available(Call& c) {
  Ref url = version_url(c[1]);
  Ref response = rt::attempt([&] { return probe(c, url); },
                             [&](rt::Caught& e) -> Ref {
                               if (!e.is(rt::getattr(c.global(S("httpx")), S("HTTPError")))) e.rethrow();
                               return Ref();
                             });
  if (!response) return rt::boolean(false);
  return rt::boolean(live_status(response));
}
RT_FUNCTION(is_cdp_available_fn, "_is_cdp_available", "BrowserAttachService._is_cdp_available",
            "探测 Chrome DevTools HTTP 端点是否可用。", "bool", is_cdp_available, rt::self_arg(),
            rt::arg("cdp_url", "str"));

// ---- _wait_for_cdp --------------------------------------------------------------

Ref wait_for_cdp(Call& c) {
  PyObject* cdp_url = c[1];
  PyObject* timeout_seconds = c[2];

  Ref one = rt::integer(1);
  Ref window = less(timeout_seconds, one) ? one.copy() : Ref::borrow(timeout_seconds);
  Ref start = rt::call_method(c.global(S("time")), S("monotonic"));
  Ref deadline = Ref::steal(PyNumber_Add(start, window));
  Ref last_error;
  Ref url = version_url(cdp_url);
  Ref pause = rt::floating(0.25);
  while (less(rt::call_method(c.global(S("time")), S("monotonic")), deadline)) {
    Ref response = rt::attempt([&] { return probe(c, url); },
                               [&](rt::Caught& e) -> Ref {
                                 if (!e.is(rt::getattr(c.global(S("httpx")), S("HTTPError")))) e.rethrow();
                                 last_error = Ref::borrow(e.value());
                                 return Ref();
                               });
    if (response && live_status(response)) return rt::none();
    rt::call_method(c.global(S("time")), S("sleep"), pause);
  }
  raise_cdp_error(c, rt::concat({S("Chrome CDP 端点不可用: "), cdp_url}), last_error.get(), true);
}
RT_FUNCTION(wait_for_cdp_fn, "_wait_for_cdp", "BrowserAttachService._wait_for_cdp", "等待 Chrome DevTools HTTP 端点可用。",
            "None", wait_for_cdp, rt::self_arg(), rt::arg("cdp_url", "str"), rt::kwarg("timeout_seconds", "int"));

// ---- _resolve_cdp_port ----------------------------------------------------------

Ref resolve_cdp_port(Call& c) {
  Ref parts = rt::call(c.global(S("urlsplit")), c[1]);
  Ref port = rt::getattr(parts, S("port"));
  if (rt::truthy(port)) return port;
  return rt::integer(9222);
}
RT_FUNCTION(resolve_cdp_port_fn, "_resolve_cdp_port", "BrowserAttachService._resolve_cdp_port", "从 CDP URL 中提取端口。",
            "int", resolve_cdp_port, rt::self_arg(), rt::arg("cdp_url", "str"));

// ---- module -----------------------------------------------------------------

void exec(rt::Module& m) {
  m.import(S("json"));
  m.import(S("os"));
  m.import(S("shutil"));
  m.import(S("subprocess"));
  m.import(S("time"));
  m.from_import(S("pathlib"), {S("Path")});
  m.from_import(S("typing"), {S("Any"), S("Callable")});
  m.from_import(S("urllib.parse"), {S("urlsplit")});
  m.import(S("httpx"));
  m.from_import(S("merxly.amazon_rufus.domain.exceptions"),
                {S("ChromeCdpUnavailableError"), S("SeedRequestNotCapturedError")});
  m.from_import(S("merxly.amazon_rufus.domain.models"), {S("SeedRequestRecord")});

  rt::ClassBuilder cls(m, "BrowserAttachService", "通过 Playwright CDP 连接本地 Chrome 并捕获 seed request。");
  // The storage state is handed back as Playwright gives it, a dict subclass included.
  Ref capture_storage_state_method = m.function(capture_storage_state_fn);
  rt::accept_result_subclasses(capture_storage_state_method);
  cls.method(init_fn)
      .method(open_marketplace_for_login_fn)
      .attr("capture_storage_state", capture_storage_state_method)
      .method(watch_login_and_capture_seed_request_fn)
      .method(capture_seed_request_fn)
      .method(ensure_cdp_ready_fn)
      .method(close_new_chrome_fn)
      .method(clear_owned_profile_fn)
      .method(start_new_chrome_fn)
      .method(resolve_chrome_path_fn)
      .method(is_cdp_available_fn)
      .method(wait_for_cdp_fn)
      .method(resolve_cdp_port_fn)
      .method(extract_tab_id_fn)
      .method(remaining_ms_fn)
      .method(wait_page_or_sleep_fn)
      .method(is_marketplace_logged_in_fn)
      .method(has_marketplace_login_cookie_fn)
      .method(read_account_nav_text_fn)
      .method(looks_like_signed_out_text_fn);
  m.set(S("BrowserAttachService"), cls.build());
}

}  // namespace

RT_MODULE(browser, "浏览器 attach 服务。", exec)
