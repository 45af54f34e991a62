// Login detection, deadlines and seed request capture of BrowserAttachService.
// Included by browser.cpp inside its anonymous namespace, after the attach
// frame helpers.
#pragma once

[[noreturn]] inline Ref capture_not_implemented(Call&) {
  rt::raise_message(PyExc_NotImplementedError, "not implemented yet");
}

RT_FUNCTION(watch_login_and_capture_seed_request_fn, "watch_login_and_capture_seed_request",
            "BrowserAttachService.watch_login_and_capture_seed_request",
            "监听登录页，登录后捕获首个 Rufus streaming 请求。", "dict", capture_not_implemented, rt::self_arg(),
            rt::kwarg("asin", "str"), rt::kwarg("country", "str"), rt::kwarg("marketplace_url", "str"),
            rt::kwarg("page_url", "str"), rt::kwarg("cdp_url", "str"), rt::kwarg("timeout_seconds", "int"),
            rt::kwarg("chrome_path", "str | None", rt::none_default),
            rt::kwarg("launch_if_needed", "bool", rt::dflt(true)),
            rt::kwarg("close_browser", "bool", rt::dflt(false)));

RT_FUNCTION(capture_seed_request_fn, "capture_seed_request", "BrowserAttachService.capture_seed_request",
            "捕获首个 Rufus streaming 请求。", "SeedRequestRecord", capture_not_implemented, rt::self_arg(),
            rt::kwarg("asin", "str"), rt::kwarg("country", "str"), rt::kwarg("page_url", "str"),
            rt::kwarg("cdp_url", "str"), rt::kwarg("timeout_seconds", "int"),
            rt::kwarg("new_chrome", "bool", rt::dflt(false)), rt::kwarg("keep_chrome_open", "bool", rt::dflt(false)),
            rt::kwarg("chrome_path", "str | None", rt::none_default),
            rt::kwarg("launch_if_needed", "bool", rt::dflt(false)),
            rt::kwarg("on_captured", "Callable[[Any, SeedRequestRecord], bool | None] | None", rt::none_default));

RT_FUNCTION(extract_tab_id_fn, "_extract_tab_id", "BrowserAttachService._extract_tab_id",
            "从 URL 或 body 中提取 tabId。", "str", capture_not_implemented, rt::self_arg(),
            rt::arg("request_url", "str"), rt::arg("request_body", "str"));

RT_FUNCTION(remaining_ms_fn, "_remaining_ms", "BrowserAttachService._remaining_ms", "计算距离截止时间剩余的毫秒数。",
            "int", capture_not_implemented, rt::self_arg(), rt::arg("deadline_at", "float"));

RT_FUNCTION(wait_page_or_sleep_fn, "_wait_page_or_sleep", "BrowserAttachService._wait_page_or_sleep",
            "优先用 Playwright page 等待，测试替身缺失时退回 sleep。", "None", capture_not_implemented,
            rt::self_arg(), rt::arg("page", "Any"), rt::arg("timeout_ms", "int"));

RT_FUNCTION(is_marketplace_logged_in_fn, "_is_marketplace_logged_in", "BrowserAttachService._is_marketplace_logged_in",
            "通过登录态 Cookie key 或 Amazon 顶部工具区文本判断登录完成。", "bool", capture_not_implemented,
            rt::self_arg(), rt::kwarg("context", "Any"), rt::kwarg("pages", "list[Any]"),
            rt::kwarg("marketplace_url", "str"));

RT_FUNCTION(has_marketplace_login_cookie_fn, "_has_marketplace_login_cookie",
            "BrowserAttachService._has_marketplace_login_cookie", "检查当前 CDP context 是否已有目标站点登录态 Cookie key。",
            "bool", capture_not_implemented, rt::self_arg(), rt::arg("context", "Any"),
            rt::arg("marketplace_url", "str"));

RT_FUNCTION(read_account_nav_text_fn, "_read_account_nav_text", "BrowserAttachService._read_account_nav_text",
            "读取 Amazon 顶部工具区文本，失败时返回空字符串。", "str", capture_not_implemented, rt::self_arg(),
            rt::arg("page", "Any"));

RT_FUNCTION(looks_like_signed_out_text_fn, "_looks_like_signed_out_text",
            "BrowserAttachService._looks_like_signed_out_text", "识别常见未登录文案。", "bool", capture_not_implemented,
            rt::self_arg(), rt::arg("text", "str"));
