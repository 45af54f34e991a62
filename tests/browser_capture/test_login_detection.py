"""Login detection: login cookies first, then the account area of each page."""

import pytest

SCRIPT = ("\n" + " " * 16 + "() => {\n"
          + " " * 18 + "const node = document.querySelector('#nav-tools');\n"
          + " " * 18 + "return node ? node.textContent : '';\n"
          + " " * 16 + "}\n" + " " * 16)


class Context:
    def __init__(self, state):
        self.state = state
        self.reads = 0

    def storage_state(self):
        self.reads += 1
        return self.state


class Page:
    def __init__(self, text, log=None):
        self.text, self.log, self.scripts = text, log, []

    def evaluate(self, script):
        self.scripts.append(script)
        if self.log is not None:
            self.log.append(self)
        if isinstance(self.text, BaseException):
            raise self.text
        return self.text


def cookies(*entries):
    return Context({"cookies": list(entries)})


class Sub(dict):
    pass


@pytest.mark.parametrize("entry, signed_in", [
    ({"name": "at-main", "domain": ".b.c"}, True),
    ({"name": "at-main", "domain": "b.c"}, True),
    ({"name": "sso-state-main", "domain": "a.b.c"}, True),
    ({"name": "at-main", "domain": "..a.b.c", "value": ""}, True),
    (Sub(name=" AT-MAIN ", domain=" .B.C "), True),
    ({"name": "at-main", "domain": "xb.c"}, False),
    ({"name": "at-main", "domain": "d.a.b.c"}, False),
    ({"name": "at-main", "domain": "..."}, False),
    ({"name": "at-main", "domain": ""}, False),
    ({"name": "at-main", "domain": None}, False),
    ({"name": "at-main"}, False),
    ({"name": "at-main-x", "domain": "a.b.c"}, False),
    ({"name": "session-id", "domain": "a.b.c"}, False),
    ([("name", "at-main"), ("domain", "a.b.c")], False),
])
def test_login_cookie_domain_must_cover_the_marketplace_host(service, entry, signed_in):
    context = cookies({"name": "x", "domain": "a.b.c"}, entry)
    assert service._has_marketplace_login_cookie(context, "https://A.b.c/ap/signin?x=1") is signed_in


@pytest.mark.parametrize("state", [None, [], "cookies", {}, {"origins": []}, {"cookies": ()}])
def test_storage_state_without_cookies_has_no_login(service, state):
    assert service._has_marketplace_login_cookie(Context(state), "https://a.b.c/") is False


def test_cookies_of_any_iterable_are_read_and_bad_ones_raise(service):
    entries = iter([{"name": "at-main", "domain": "a.b.c"}])
    assert service._has_marketplace_login_cookie(Context({"cookies": entries}), "https://a.b.c/") is True
    with pytest.raises(TypeError):
        service._has_marketplace_login_cookie(Context({"cookies": None}), "https://a.b.c/")
    with pytest.raises(ValueError):
        service._has_marketplace_login_cookie(cookies(), "https://[::1/")


def test_a_marketplace_url_without_host_matches_no_cookie(service):
    context = cookies({"name": "at-main", "domain": "a.b.c"})
    assert service._has_marketplace_login_cookie(context, "a.b.c/ap/signin") is False


def test_account_text_is_read_with_the_script_untrimmed(service):
    page = Page("  Hello, Tester\n")
    assert service._read_account_nav_text(page) == "  Hello, Tester\n"
    assert page.scripts == [SCRIPT] and len(SCRIPT) == 183


class StrSub(str):
    pass


class NotCallable:
    evaluate = "nope"


class Failing:
    @property
    def evaluate(self):
        raise RuntimeError("lookup")


@pytest.mark.parametrize("page, expected", [
    (None, ""), (object(), ""), (NotCallable(), ""),
    (Page(ValueError("gone")), ""), (Page(None), ""), (Page(0), ""), (Page(""), ""),
    (Page(42), "42"), (Page(StrSub("Hi")), "Hi"),
])
def test_account_text_is_empty_for_missing_or_failing_evaluation(service, page, expected):
    result = service._read_account_nav_text(page)
    assert result == expected and type(result) is str


def test_account_text_lets_other_errors_through(service):
    class Stop(BaseException):
        pass

    with pytest.raises(Stop):
        service._read_account_nav_text(Page(Stop()))
    with pytest.raises(RuntimeError, match="lookup"):
        service._read_account_nav_text(Failing())


def test_account_text_of_a_real_page(service, chromium, playwright):
    browser = playwright.chromium.connect_over_cdp(chromium.cdp_url)
    page = browser.contexts[0].new_page()
    page.set_content('<div id="nav-tools"> Hello, Tester <span>Orders</span></div>')
    assert service._read_account_nav_text(page) == " Hello, Tester Orders"
    page.set_content("<p>no account area</p>")
    assert service._read_account_nav_text(page) == ""


MARKERS = ["sign in", "signin", "log in", "login", "identif\u00edcate", "identificate", "identificarse",
           "iniciar sesi\u00f3n", "登录", "登入", "サインイン", "ログイン", "anmelden", "einloggen", "connexion",
           "se connecter"]


@pytest.mark.parametrize("marker", MARKERS)
def test_each_signed_out_marker_is_recognised(service, marker):
    assert service._looks_like_signed_out_text(f"hello, {marker} »") is True


@pytest.mark.parametrize("text", ["", "Sign In", "hello, tester", "identifi\u0301cate", "LOGIN", "sign\u00a0in"])
def test_texts_without_a_marker_as_written(service, text):
    assert service._looks_like_signed_out_text(text) is False


def test_login_cookie_decides_without_asking_pages(service):
    log = []
    context = cookies({"name": "at-main", "domain": ".amazon.co.jp"})
    assert service._is_marketplace_logged_in(context=context, pages=[Page("x", log)],
                                             marketplace_url="https://www.amazon.co.jp/") is True
    assert log == []


@pytest.mark.parametrize("texts, signed_in, asked", [
    ([], False, 0),
    (["", "Hello, Sign in", ValueError("boom"), "Hallo, Anmelden"], False, 4),
    (["Hello, SIGN IN", "Hello, Tester", "never asked"], True, 2),
    (["   "], True, 1),
    ([None, "\n Bonjour, Marie \n"], True, 2),
])
def test_pages_are_asked_in_order_until_one_is_signed_in(service, texts, signed_in, asked):
    log = []
    pages = [Page(t, log) for t in texts]
    result = service._is_marketplace_logged_in(context=cookies(), pages=pages,
                                               marketplace_url="https://www.amazon.com/")
    assert result is signed_in
    assert log == pages[:asked]


def test_login_decision_goes_through_the_instance(service):
    calls = []
    service._has_marketplace_login_cookie = lambda *a, **k: calls.append(("cookie", a, k))
    service._read_account_nav_text = lambda *a, **k: calls.append(("text", a, k)) or " Sign In "
    service._looks_like_signed_out_text = lambda *a, **k: calls.append(("out", a, k)) or 0
    page = object()
    assert service._is_marketplace_logged_in(context="ctx", pages=[page], marketplace_url="u") is True
    assert calls == [("cookie", ("ctx", "u"), {}), ("text", (page,), {}), ("out", ("sign in",), {})]


def test_the_page_walk_follows_a_list_that_changes_under_it(service):
    pages = []

    class Shrinking(Page):
        def evaluate(self, script):
            pages.clear()
            return ""

    class Growing(Page):
        def evaluate(self, script):
            pages.append(Page("Hello, Tester"))
            return "Hello, sign in"

    pages[:] = [Shrinking(""), Page("Hello, Tester")]
    assert service._is_marketplace_logged_in(context=cookies(), pages=pages, marketplace_url="https://a/") is False
    pages[:] = [Growing("")]
    assert service._is_marketplace_logged_in(context=cookies(), pages=pages, marketplace_url="https://a/") is True
