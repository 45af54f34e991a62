// What the units of the browser module share: small helpers, the attach
// frame, and the method specs that module.cpp puts into the class.
// Everything here stays inside the library (hidden visibility).
#pragma once

#include "rt/rt.hpp"
#include "rt/vocab.hpp"

#include <utility>

namespace rufus_browser {

using rt::Call;
using rt::Ref;

// RT_DEF under a name that other units of the module can see.
#define BROWSER_METHOD(var, ...) \
  RT_DEF(var##_spec_, __VA_ARGS__); \
  const ::rt::FuncSpec& var = var##_spec_

// ---- small pieces ---------------------------------------------------------------

// raise ChromeCdpUnavailableError(message) [from cause]
[[noreturn]] inline void raise_cdp_error(Call& c, rt::Obj message, PyObject* cause = nullptr, bool chained = false) {
  Ref error = rt::call(c.global(G("ChromeCdpUnavailableError")), message);
  if (chained) rt::raise_from(error, cause);
  rt::raise(error);
}

// max(1, value)
inline Ref at_least_one(rt::Obj value) {
  Ref one = rt::integer(1);
  return rt::gt(value, one) ? Ref::borrow(value) : std::move(one);
}

// str(value), always of the exact text type (the result annotations say "str").
inline Ref exact_text(rt::Obj value) {
  Ref text = rt::str_of(value);
  if (PyUnicode_CheckExact(text.get())) return text;
  return Ref::steal(PyUnicode_FromObject(text.get()));
}

// Page navigation timeout: seconds * 1000.
inline Ref navigation_timeout_ms(rt::Obj timeout_seconds) {
  Ref thousand = rt::integer(1000);
  return Ref::steal(PyNumber_Multiply(timeout_seconds, thousand.get()));
}

inline Ref monotonic_now(Call& c) { return rt::call_method(c.global(G("time")), S("monotonic")); }

// Path.home() / ".merxly" / "chrome-profiles"
inline Ref profiles_root(Call& c) {
  Ref home = rt::call_method(c.global(G("Path")), S("home"));
  Ref merxly = rt::truediv(home, S(".merxly"));
  return rt::truediv(merxly, S("chrome-profiles"));
}

// ---- the attach frame (attach.cpp) ------------------------------------------------
// frame_automation_block tells whether the block ran to its end (false: its
// exit swallowed an error); callers may ignore it.

// Readiness step: the endpoint wait is the operation's timeout clamped to 1..10.
Ref frame_ensure_ready(rt::Obj self, rt::Obj cdp_url, rt::Obj timeout_seconds, rt::Obj chrome_path,
                       rt::Obj launch_if_needed, rt::Obj new_chrome);

// from playwright.sync_api import sync_playwright -- at each call, never bound in the module.
Ref frame_import_sync_playwright(Call& c);

// with sync_playwright() as p: body(p)
template <class Body>
bool frame_automation_block(rt::Obj sync_playwright, Body&& body) {
  Ref manager = rt::call(sync_playwright);
  return rt::with(manager, [&](PyObject* p) { body(p); });
}

// p.chromium.connect_over_cdp(cdp_url), any Exception reported as unreachable.
Ref frame_connect(Call& c, rt::Obj handle, rt::Obj cdp_url);

// browser.contexts[0] if browser.contexts else browser.new_context()
Ref frame_context(rt::Obj browser);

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
