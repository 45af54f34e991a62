// Attaches to a local debuggable Chrome/Edge over the DevTools protocol, opens
// the marketplace sign-in and captures the seed request and storage state.
// This unit starts the module; the methods live in the other units of the
// folder, each beside its Python sketch.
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
//       __init__, open_marketplace_for_login, capture_storage_state   attach.cpp
//       watch_login_and_capture_seed_request, capture_seed_request    capture.cpp
//       _ensure_cdp_ready, _close_new_chrome                          readiness.cpp
//       clear_owned_profile                                           profile.cpp
//       _start_new_chrome, _resolve_chrome_path                       launch.cpp
//       _is_cdp_available, _wait_for_cdp, _resolve_cdp_port           readiness.cpp
//       _extract_tab_id                                               capture.cpp
//       _remaining_ms, _wait_page_or_sleep, the login detection       login.cpp
#include "service.hpp"

namespace rufus_browser {

static void exec(rt::Module& m) {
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
  // The storage state is handed back as Playwright gives it: whatever passes
  // isinstance(state, dict), a subclass or a proxy, unchanged; the body never
  // returns anything else, so its "dict" annotation needs no enforcing.
  Ref capture_storage_state_method = m.function(capture_storage_state_fn);
  rt::as_function(capture_storage_state_method)->ret = rt::Check{};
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

}  // namespace rufus_browser

RT_MODULE(browser, "浏览器 attach 服务。", rufus_browser::exec)
