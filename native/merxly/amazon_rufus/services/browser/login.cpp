// Login detection and the deadlines of the login watch.
#include "service.hpp"

namespace rufus_browser {

// ---- _remaining_ms ---------------------------------------------------------------
//
//   def _remaining_ms(self, deadline_at) -> "int":
//       return max(1, int((deadline_at - time.monotonic()) * 1000))
//

static Ref remaining_ms(Call& c, PyObject* /*self*/, PyObject* deadline_at) {
  Ref now = monotonic_now(c);
  Ref left = Ref::steal(PyNumber_Subtract(deadline_at, now.get()));
  // Truncated, never rounded: 1234.9 ms left are 1234.
  Ref thousand = rt::floating(1000.0);
  Ref scaled = Ref::steal(PyNumber_Multiply(left.get(), thousand.get()));
  Ref millis = Ref::steal(PyNumber_Long(scaled.get()));
  return at_least_one(millis);
}
BROWSER_METHOD(remaining_ms_fn, "_remaining_ms", "BrowserAttachService._remaining_ms", "计算距离截止时间剩余的毫秒数。",
               "int", remaining_ms, rt::self_arg(), rt::arg("deadline_at", "float"));

// ---- _wait_page_or_sleep ---------------------------------------------------------
//
//   def _wait_page_or_sleep(self, page, timeout_ms) -> "None":
//       wait_for_timeout = getattr(page, "wait_for_timeout", None)
//       ms = max(1, timeout_ms)
//       if callable(wait_for_timeout): wait_for_timeout(ms)
//       else: time.sleep(ms / 1000)
//

static Ref wait_page_or_sleep(Call& c, PyObject* /*self*/, PyObject* page, PyObject* timeout_ms) {
  Ref wait_for_timeout = rt::getattr(page, S("wait_for_timeout"), Py_None);
  Ref ms = at_least_one(timeout_ms);
  // The page's own wait keeps Playwright delivering events; a stand-in without one sleeps.
  if (rt::callable(wait_for_timeout)) {
    rt::call(wait_for_timeout, ms);
    return rt::none();
  }
  Ref seconds = rt::truediv(ms, rt::integer(1000));
  rt::call_method(c.global(G("time")), S("sleep"), seconds);
  return rt::none();
}
BROWSER_METHOD(wait_page_or_sleep_fn, "_wait_page_or_sleep", "BrowserAttachService._wait_page_or_sleep",
               "优先用 Playwright page 等待，测试替身缺失时退回 sleep。", "None", wait_page_or_sleep, rt::self_arg(),
               rt::arg("page", "Any"), rt::arg("timeout_ms", "int"));

// ---- _is_marketplace_logged_in ---------------------------------------------------
//
//   def _is_marketplace_logged_in(self, *, context, pages, marketplace_url) -> "bool":
//       if self._has_marketplace_login_cookie(context, marketplace_url): return True
//       i = 0
//       while i < len(pages):            # by index, the length read again at each step
//           page = pages[i]; i += 1
//           text = self._read_account_nav_text(page)
//           if text and not self._looks_like_signed_out_text(text.strip().lower()): return True
//       return False
//

static Ref is_marketplace_logged_in(Call&, PyObject* self, PyObject* context, PyObject* pages,
                                    PyObject* marketplace_url) {
  Ref has_cookie_method = rt::getattr(self, S("_has_marketplace_login_cookie"));
  Ref has_cookie = rt::call(has_cookie_method, context, marketplace_url);
  if (rt::truthy(has_cookie)) return rt::boolean(true);
  // The length is read again at each step: the calls below may change the list.
  // Generic reads: a replaced default of `pages` need not be a list.
  for (Py_ssize_t i = 0; i < rt::len(pages); ++i) {
    Ref page = rt::item(pages, i);
    Ref read_text = rt::getattr(self, S("_read_account_nav_text"));
    Ref text = rt::call(read_text, page);
    if (!rt::truthy(text)) continue;
    Ref normalized = rt::lower(rt::strip(text));
    Ref looks_signed_out = rt::getattr(self, S("_looks_like_signed_out_text"));
    Ref signed_out = rt::call(looks_signed_out, normalized);
    if (!rt::truthy(signed_out)) return rt::boolean(true);
  }
  return rt::boolean(false);
}
BROWSER_METHOD(is_marketplace_logged_in_fn, "_is_marketplace_logged_in", "BrowserAttachService._is_marketplace_logged_in",
               "通过登录态 Cookie key 或 Amazon 顶部工具区文本判断登录完成。", "bool", is_marketplace_logged_in,
               rt::self_arg(), rt::kwarg("context", "Any"), rt::kwarg("pages", "list[Any]"),
               rt::kwarg("marketplace_url", "str"));

// ---- _has_marketplace_login_cookie -----------------------------------------------
//
//   def _has_marketplace_login_cookie(self, context, marketplace_url) -> "bool":
//       host = (urlsplit(marketplace_url).hostname or "").lower()
//       storage_state = context.storage_state()
//       if not isinstance(storage_state, dict): return False
//       login_cookie_names = {"sso-state-main", "at-main"}
//       for cookie in storage_state.get("cookies", []):   # a list or tuple by index
//           if not isinstance(cookie, dict): continue
//           domain = str(cookie.get("domain") or "").strip().lower().lstrip(".")
//           name = str(cookie.get("name") or "").strip().lower()
//           if name in login_cookie_names and domain and (domain == host or host.endswith("." + domain)):
//               return True
//       return False
//

// str(cookie.get(key) or "").strip().lower()
static Ref cookie_field(rt::Obj cookie, rt::Obj key) {
  Ref value = rt::get(cookie, key);
  Ref text = rt::str_of(rt::truthy(value) ? value.get() : S(""));
  return rt::lower(rt::strip(text));
}

static Ref has_marketplace_login_cookie(Call& c, PyObject* /*self*/, PyObject* context, PyObject* marketplace_url) {
  Ref parts = rt::call(c.global(G("urlsplit")), marketplace_url);
  Ref hostname = rt::getattr(parts, S("hostname"));
  Ref host = rt::lower(rt::truthy(hostname) ? hostname.get() : S(""));
  Ref storage_state = rt::call_method(context, S("storage_state"));
  if (!rt::isinstance(storage_state, &PyDict_Type)) return rt::boolean(false);

  Ref login_cookie_names = rt::new_set();
  rt::check(PySet_Add(login_cookie_names.get(), S("sso-state-main")));
  rt::check(PySet_Add(login_cookie_names.get(), S("at-main")));

  Ref no_cookies = rt::new_list();
  Ref cookies = rt::get(storage_state, S("cookies"), no_cookies);
  bool found = false;
  auto test = [&](PyObject* cookie) -> bool {
    if (!rt::isinstance(cookie, &PyDict_Type)) return true;
    Ref domain_text = cookie_field(cookie, S("domain"));
    Ref domain = rt::call_method(domain_text, S("lstrip"), S("."));
    Ref name = cookie_field(cookie, S("name"));
    if (!rt::contains(login_cookie_names, name) || !rt::truthy(domain)) return true;
    found = rt::eq(domain, host) || rt::truthy(rt::call_method(host, S("endswith"), rt::add(S("."), domain)));
    return !found;
  };
  if (rt::isinstance(cookies, &PyList_Type) || rt::isinstance(cookies, &PyTuple_Type))
    rt::for_each_index(cookies, test);
  else
    rt::for_each(cookies, test);
  return rt::boolean(found);
}
BROWSER_METHOD(has_marketplace_login_cookie_fn, "_has_marketplace_login_cookie",
               "BrowserAttachService._has_marketplace_login_cookie", "检查当前 CDP context 是否已有目标站点登录态 Cookie key。",
               "bool", has_marketplace_login_cookie, rt::self_arg(), rt::arg("context", "Any"),
               rt::arg("marketplace_url", "str"));

// ---- _read_account_nav_text ------------------------------------------------------
//
//   def _read_account_nav_text(self, page) -> "str":
//       evaluate = getattr(page, "evaluate", None)
//       if not callable(evaluate): return ""
//       try: value = evaluate(ACCOUNT_TEXT_SCRIPT)
//       except Exception: return ""
//       return str(value) if value else ""
//

// A function without arguments, evaluated in the page: the text of Amazon's account area.
#define ACCOUNT_TEXT_SCRIPT                                                  \
  "\n"                                                                       \
  "                () => {\n"                                                \
  "                  const node = document.querySelector('#nav-tools');\n"   \
  "                  return node ? node.textContent : '';\n"                 \
  "                }\n"                                                      \
  "                "

static Ref read_account_nav_text(Call&, PyObject* /*self*/, PyObject* page) {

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
BROWSER_METHOD(read_account_nav_text_fn, "_read_account_nav_text", "BrowserAttachService._read_account_nav_text",
               "读取 Amazon 顶部工具区文本，失败时返回空字符串。", "str", read_account_nav_text, rt::self_arg(),
               rt::arg("page", "Any"));

// ---- _looks_like_signed_out_text -------------------------------------------------
//
//   def _looks_like_signed_out_text(self, text) -> "bool":
//       return any(marker in text for marker in SIGNED_OUT_MARKERS)

static Ref looks_like_signed_out_text(Call&, PyObject* /*self*/, PyObject* text) {
  // Plain code-point substrings, in this order; the caller has lower-cased and trimmed.
  for (PyObject* marker : {S("sign in"), S("signin"), S("log in"), S("login"), S("identif\u00edcate"),
                           S("identificate"), S("identificarse"), S("iniciar sesi\u00f3n"), S("登录"), S("登入"),
                           S("サインイン"), S("ログイン"), S("anmelden"), S("einloggen"), S("connexion"),
                           S("se connecter")})
    if (rt::contains(text, marker)) return rt::boolean(true);
  return rt::boolean(false);
}
BROWSER_METHOD(looks_like_signed_out_text_fn, "_looks_like_signed_out_text",
               "BrowserAttachService._looks_like_signed_out_text", "识别常见未登录文案。", "bool",
               looks_like_signed_out_text, rt::self_arg(), rt::arg("text", "str"));

}  // namespace rufus_browser
