// What the units of the browser module share: small helpers, the attach
// frame, and the method specs that module.cpp puts into the class.
// Everything here stays inside the library (hidden visibility).
#pragma once

#include "rt/rt.hpp"

#include <utility>

namespace rufus_browser {

using rt::Call;
using rt::Ref;

// RT_FUNCTION under a name that other units of the module can see.
#define BROWSER_METHOD(var, ...)   \
  RT_FUNCTION(var##_spec_, __VA_ARGS__); \
  const ::rt::FuncSpec& var = var##_spec_

// ---- small pieces ---------------------------------------------------------------

// raise ChromeCdpUnavailableError(message) [from cause]
[[noreturn]] inline void raise_cdp_error(Call& c, rt::Obj message, PyObject* cause = nullptr, bool chained = false) {
  Ref error = rt::call(c.global(S("ChromeCdpUnavailableError")), message);
  if (chained) rt::raise_from(error, cause);
  rt::raise(error);
}

// a < b, a > b
inline bool less(rt::Obj a, rt::Obj b) { return rt::check(PyObject_RichCompareBool(a, b, Py_LT)) != 0; }
inline bool greater(PyObject* a, PyObject* b) { return rt::check(PyObject_RichCompareBool(a, b, Py_GT)) != 0; }

// f"{value}"
inline Ref format(PyObject* value) { return Ref::steal(PyObject_Format(value, S(""))); }

// path / part
inline Ref joined(rt::Obj path, rt::Obj part) { return Ref::steal(PyNumber_TrueDivide(path, part)); }

// max(1, value)
inline Ref at_least_one(PyObject* value) {
  Ref one = rt::integer(1);
  return greater(value, one) ? Ref::borrow(value) : std::move(one);
}

// str(value), always of the exact text type (the result annotations say "str").
inline Ref exact_text(PyObject* value) {
  Ref text = rt::str_of(value);
  if (PyUnicode_CheckExact(text.get())) return text;
  return Ref::steal(PyUnicode_FromObject(text));
}

// Page navigation timeout: seconds * 1000.
inline Ref navigation_timeout_ms(rt::Obj timeout_seconds) {
  Ref thousand = rt::integer(1000);
  return Ref::steal(PyNumber_Multiply(timeout_seconds, thousand));
}

inline Ref monotonic_now(Call& c) { return rt::call_method(c.global(S("time")), S("monotonic")); }

// Path.home() / ".merxly" / "chrome-profiles"
inline Ref profiles_root(Call& c) {
  Ref home = rt::call_method(c.global(S("Path")), S("home"));
  return joined(joined(home, S(".merxly")), S("chrome-profiles"));
}

// ---- the attach frame (attach.cpp) ------------------------------------------------
// frame_automation_block tells whether the block ran to its end (false: its
// exit swallowed an error); callers may ignore it.

// Readiness step: the endpoint wait is the operation's timeout clamped to 1..10.
Ref frame_ensure_ready(Call& c, PyObject* self, PyObject* cdp_url, PyObject* timeout_seconds, PyObject* chrome_path,
                       PyObject* launch_if_needed, PyObject* new_chrome);

// from playwright.sync_api import sync_playwright -- at each call, never bound in the module.
Ref frame_import_sync_playwright(Call& c);

// with sync_playwright() as p: body(p)
template <class Body>
bool frame_automation_block(PyObject* sync_playwright, Body&& body) {
  Ref manager = rt::call(sync_playwright);
  return rt::with(manager, [&](PyObject* p) { body(p); });
}

// p.chromium.connect_over_cdp(cdp_url), any Exception reported as unreachable.
Ref frame_connect(Call& c, PyObject* handle, PyObject* cdp_url);

// browser.contexts[0] if browser.contexts else browser.new_context()
Ref frame_context(PyObject* browser);

// ---- the methods, in the order of the class body ------------------------------------

extern const rt::FuncSpec& init_fn;                                  // attach.cpp
extern const rt::FuncSpec& open_marketplace_for_login_fn;            // attach.cpp
extern const rt::FuncSpec& capture_storage_state_fn;                 // attach.cpp
extern const rt::FuncSpec& watch_login_and_capture_seed_request_fn;  // capture.cpp
extern const rt::FuncSpec& capture_seed_request_fn;                  // capture.cpp
extern const rt::FuncSpec& ensure_cdp_ready_fn;                      // readiness.cpp
extern const rt::FuncSpec& close_new_chrome_fn;                      // readiness.cpp
extern const rt::FuncSpec& clear_owned_profile_fn;                   // profile.cpp
extern const rt::FuncSpec& start_new_chrome_fn;                      // launch.cpp
extern const rt::FuncSpec& resolve_chrome_path_fn;                   // launch.cpp
extern const rt::FuncSpec& is_cdp_available_fn;                      // readiness.cpp
extern const rt::FuncSpec& wait_for_cdp_fn;                          // readiness.cpp
extern const rt::FuncSpec& resolve_cdp_port_fn;                      // readiness.cpp
extern const rt::FuncSpec& extract_tab_id_fn;                        // capture.cpp
extern const rt::FuncSpec& remaining_ms_fn;                          // login.cpp
extern const rt::FuncSpec& wait_page_or_sleep_fn;                    // login.cpp
extern const rt::FuncSpec& is_marketplace_logged_in_fn;              // login.cpp
extern const rt::FuncSpec& has_marketplace_login_cookie_fn;          // login.cpp
extern const rt::FuncSpec& read_account_nav_text_fn;                 // login.cpp
extern const rt::FuncSpec& looks_like_signed_out_text_fn;            // login.cpp

}  // namespace rufus_browser
