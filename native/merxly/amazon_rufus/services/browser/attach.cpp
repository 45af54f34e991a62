// The attach frame shared by the four page operations, the constructor, and
// the two operations that only attach: the sign-in tab and the storage state.
#include "service.hpp"

namespace rufus_browser {

// ---- the attach frame ---------------------------------------------------------
//
//   self._ensure_cdp_ready(cdp_url=cdp_url, timeout_seconds=min(max(timeout_seconds, 1), 10),
//                          chrome_path=chrome_path, launch_if_needed=bool(launch_if_needed),
//                          new_chrome=...)
//   try:
//       from playwright.sync_api import sync_playwright
//   except ImportError as exc:
//       raise ChromeCdpUnavailableError("缺少 Playwright，请安装 `merxly[amazon]`") from exc
//   with sync_playwright() as p:
//       try:
//           browser = p.chromium.connect_over_cdp(cdp_url)
//       except Exception as exc:
//           raise ChromeCdpUnavailableError(f"无法连接 Chrome CDP: {cdp_url}") from exc
//       context = browser.contexts[0] if browser.contexts else browser.new_context()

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

Ref frame_context(PyObject* browser) {
  Ref contexts = rt::getattr(browser, S("contexts"));
  if (rt::truthy(contexts)) return rt::item(contexts, (Py_ssize_t)0);
  return rt::call_method(browser, S("new_context"));
}

// page.goto(url, wait_until="domcontentloaded", timeout=timeout_ms); page.bring_to_front()
static void show_page(PyObject* page, PyObject* url, rt::Obj timeout_ms) {
  rt::call_method(page, S("goto"), url, rt::kw(S("wait_until"), S("domcontentloaded")),
                  rt::kw(S("timeout"), timeout_ms));
  rt::call_method(page, S("bring_to_front"));
}

// The attach frame of the two operations below, which share their arguments:
// readiness (never a new browser), the import, the block, the connection and
// the context; body(context) runs inside the block.
template <class Body>
static bool attach(Call& c, Body&& body) {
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

// ---- __init__ -----------------------------------------------------------------
//
//   def __init__(self) -> "None":
//       self.current_page = None

static Ref init(Call& c) {
  rt::setattr(c[0], S("current_page"), Py_None);
  return rt::none();
}
BROWSER_METHOD(init_fn, "__init__", "BrowserAttachService.__init__", nullptr, "None", init, rt::self_arg());

// ---- open_marketplace_for_login -------------------------------------------------
//
//   def open_marketplace_for_login(self, *, marketplace_url, cdp_url, timeout_seconds=30,
//                                  chrome_path=None, launch_if_needed=True) -> "None":
//       ...the attach frame, new_chrome=False...
//           page = context.new_page()
//           # 0 would mean no time-out at all to Playwright: a stalled page would block for ever.
//           page.goto(marketplace_url, wait_until="domcontentloaded", timeout=max(1, timeout_seconds) * 1000)
//           page.bring_to_front()
//           self.current_page = page

static Ref open_marketplace_for_login(Call& c) {
  PyObject* self = c[0];
  PyObject* marketplace_url = c[1];
  PyObject* timeout_seconds = c[3];

  attach(c, [&](PyObject* context) {
    Ref page = rt::call_method(context, S("new_page"));
    show_page(page, marketplace_url, navigation_timeout_ms(at_least_one(timeout_seconds)));
    rt::setattr(self, S("current_page"), page);
  });
  return rt::none();
}
BROWSER_METHOD(open_marketplace_for_login_fn, "open_marketplace_for_login",
               "BrowserAttachService.open_marketplace_for_login", "打开国家站点登录窗口并保留浏览器。", "None",
               open_marketplace_for_login, PAGE_OPERATION_PARAMS(true));

// ---- capture_storage_state ------------------------------------------------------
//
//   def capture_storage_state(self, *, marketplace_url, cdp_url, timeout_seconds=30,
//                             chrome_path=None, launch_if_needed=False) -> "dict":
//       ...the attach frame, new_chrome=False...
//           pages = list(getattr(context, "pages", []) or [])
//           page = pages[0] if pages else context.new_page()
//           page.goto(..., timeout=max(1, timeout_seconds) * 1000)
//           page.bring_to_front(); self.current_page = page
//           state = context.storage_state()
//           return state if isinstance(state, dict) else {}

static Ref capture_storage_state(Call& c) {
  PyObject* self = c[0];
  PyObject* marketplace_url = c[1];
  PyObject* timeout_seconds = c[3];

  Ref result;
  attach(c, [&](PyObject* context) {
    Ref listed = rt::getattr_opt(context, S("pages"));
    Ref pages = listed && rt::truthy(listed) ? Ref::steal(PySequence_List(listed)) : rt::new_list();
    Ref page = rt::len(pages) ? rt::item(pages, (Py_ssize_t)0) : rt::call_method(context, S("new_page"));
    show_page(page, marketplace_url, navigation_timeout_ms(at_least_one(timeout_seconds)));
    rt::setattr(self, S("current_page"), page);
    Ref state = rt::call_method(context, S("storage_state"));
    result = PyDict_Check(state.get()) ? std::move(state) : rt::new_dict();
  });
  // An exit that swallowed the error leaves no state: the function's None.
  return result ? std::move(result) : rt::none();
}
BROWSER_METHOD(capture_storage_state_fn, "capture_storage_state", "BrowserAttachService.capture_storage_state",
               "捕获当前 CDP Chrome 上下文的 Playwright storage_state。", "dict", capture_storage_state,
               PAGE_OPERATION_PARAMS(false));

}  // namespace rufus_browser
