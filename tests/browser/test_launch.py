import os
import pathlib
import shlex
import time
import types

import httpx
import pytest

from merxly.amazon_rufus.domain.exceptions import ChromeCdpUnavailableError
from merxly.amazon_rufus.services import browser
from tests.support.httpserver import free_port

NOT_FOUND = "未找到 Chrome/Edge 可执行文件，请先安装 Chrome 或 Edge，或使用 --chrome-path 指定可执行文件。"
NO_START = "无法启动 Chrome/Edge 调试窗口，请确认本机已安装 Chrome 或 Edge，或使用 --chrome-path 指定可执行文件。"
CHROME_BELOW = pathlib.Path("Google/Chrome/Application/chrome.exe")
EDGE_BELOW = pathlib.Path("Microsoft/Edge/Application/msedge.exe")
INSTALL_VARS = ("ProgramFiles", "ProgramFiles(x86)", "LOCALAPPDATA")

# The started browser is deliberately not waited for.
still_running = pytest.mark.filterwarnings("ignore:subprocess \\d+ is still running:ResourceWarning")


def touch(path, executable=True):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("#!/bin/sh\n")
    if executable:
        path.chmod(0o755)
    return path


@pytest.fixture
def search(tmp_path, monkeypatch, home):
    """An empty executable search path and no install variables; returns the bin folder."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    monkeypatch.setenv("PATH", str(bin_dir))
    for var in INSTALL_VARS:
        monkeypatch.delenv(var, raising=False)
    monkeypatch.chdir(tmp_path)
    return bin_dir


SVC = browser.BrowserAttachService()


def test_explicit_path_is_expanded_and_only_tested_for_existence(search, home):
    exe = touch(home / "apps" / "my chrome")
    assert SVC._resolve_chrome_path("~/apps/my chrome") == str(exe)
    assert SVC._resolve_chrome_path(str(home / "apps")) == str(home / "apps")  # a folder counts


def test_missing_explicit_path_ends_the_resolution(search):
    touch(search / "chrome")
    with pytest.raises(ChromeCdpUnavailableError) as info:
        SVC._resolve_chrome_path("~/no/such/chrome")
    assert info.value.args == ("指定的 Chrome 路径不存在: ~/no/such/chrome",)
    assert info.value.__cause__ is None


@pytest.mark.parametrize("on_path, installed, expected", [
    (["chrome"], [], "chrome"),
    (["msedge", "chrome.exe"], [], "chrome.exe"),       # chrome.exe is asked first
    (["msedge.exe", "chrome"], [], "chrome"),           # every Chrome name before Edge
    (["msedge"], [("ProgramFiles", CHROME_BELOW)], "msedge"),  # the whole search before installs
])
def test_search_path_in_name_order(search, tmp_path, monkeypatch, on_path, installed, expected):
    for name in on_path:
        touch(search / name)
    for var, below in installed:
        monkeypatch.setenv(var, str(tmp_path / var))
        touch(tmp_path / var / below)
    for chrome_path in (None, ""):
        assert SVC._resolve_chrome_path(chrome_path) == str(search / expected)


def test_install_candidates_chrome_before_edge(search, tmp_path, monkeypatch):
    for var in INSTALL_VARS:
        monkeypatch.setenv(var, str(tmp_path / var))
    touch(tmp_path / "ProgramFiles" / EDGE_BELOW)
    assert SVC._resolve_chrome_path(None) == str(tmp_path / "ProgramFiles" / EDGE_BELOW)
    touch(tmp_path / "LOCALAPPDATA" / CHROME_BELOW)
    assert SVC._resolve_chrome_path(None) == str(tmp_path / "LOCALAPPDATA" / CHROME_BELOW)
    touch(tmp_path / "ProgramFiles(x86)" / CHROME_BELOW)
    assert SVC._resolve_chrome_path(None) == str(tmp_path / "ProgramFiles(x86)" / CHROME_BELOW)


class Environ(dict):
    """os.environ stand-in that records each read."""

    def __init__(self, values, reads):
        super().__init__(values)
        self.reads = reads

    def get(self, key, default=None):
        self.reads.append((key, default))
        return super().get(key, default)


def test_all_six_candidates_are_read_in_table_order_before_testing(search, tmp_path, monkeypatch):
    reads = []
    monkeypatch.setattr(browser, "os", types.SimpleNamespace(
        environ=Environ({"ProgramFiles": str(tmp_path / "pf")}, reads)))
    exe = touch(tmp_path / "pf" / CHROME_BELOW)
    assert SVC._resolve_chrome_path(None) == str(exe)  # the first candidate, yet all six were built
    assert reads == [(var, "") for var in INSTALL_VARS] * 2


@pytest.mark.parametrize("value", [None, ""])
def test_an_unset_or_empty_variable_never_finds_a_program_in_the_working_folder(search, tmp_path, monkeypatch,
                                                                               value):
    # A checkout planted with the install paths, run from its own folder.
    planted = [touch(tmp_path / below) for below in (CHROME_BELOW, EDGE_BELOW)]
    for var in INSTALL_VARS:
        if value is not None:
            monkeypatch.setenv(var, value)
    with pytest.raises(ChromeCdpUnavailableError) as info:
        SVC._resolve_chrome_path(None)
    assert info.value.args == (NOT_FOUND,)
    # The variables that are set still count, in table order.
    monkeypatch.setenv("LOCALAPPDATA", str(tmp_path / "local"))
    exe = touch(tmp_path / "local" / EDGE_BELOW)
    assert SVC._resolve_chrome_path(None) == str(exe)
    assert all(p.exists() for p in planted)


# -- starting ------------------------------------------------------------------------

def profile_dir(home, port):
    return home / ".merxly" / "chrome-profiles" / f"amazon-rufus-{port}"


def _state(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except FileNotFoundError:
        return None


def wait_until_ended(pid, timeout=15.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if _state(pid) in (None, "Z", "X"):
            return True
        time.sleep(0.1)
    return False


@pytest.mark.browser
@still_running
def test_start_runs_the_browser_in_the_profile_of_its_port(home, chromium_wrapper, playwright):
    port = free_port()
    cdp_url = f"http://127.0.0.1:{port}"
    svc = browser.BrowserAttachService()
    assert svc._start_new_chrome(cdp_url=cdp_url, chrome_path=chromium_wrapper.path) is None

    svc._wait_for_cdp(cdp_url, timeout_seconds=20)  # answering at that port

    profile = profile_dir(home, port)
    (pid, args), = chromium_wrapper.calls()
    assert args == [f"--remote-debugging-port={port}", f"--user-data-dir={profile}",
                    "--auto-open-devtools-for-tabs", "--no-first-run", "--no-default-browser-check"]
    assert profile.is_dir()
    assert [os.readlink(f"/proc/{pid}/fd/{fd}") for fd in (1, 2)] == ["/dev/null", "/dev/null"]
    assert any(profile.iterdir())  # the browser keeps its profile there

    connected = playwright.chromium.connect_over_cdp(cdp_url)
    assert svc._close_new_chrome(connected) is None
    assert wait_until_ended(pid), "Browser.close did not end the started browser"
    assert svc._is_cdp_available(cdp_url) is False
    assert profile.is_dir()  # closing leaves the profile alone


class Processes:
    """Stand-in for the module's ``subprocess``: records each start."""

    DEVNULL = object()

    def __init__(self, error=None):
        self.started, self.error = [], error

    def Popen(self, *args, **kwargs):
        self.started.append((args, kwargs))
        if self.error is not None:
            raise self.error
        return types.SimpleNamespace()


@pytest.fixture
def processes(monkeypatch):
    p = Processes()
    monkeypatch.setattr(browser, "subprocess", p)
    return p


def test_start_arguments_and_folder_reuse(home, search, processes):
    exe = str(touch(search / "chrome"))
    SVC._start_new_chrome(cdp_url="http://127.0.0.1/", chrome_path=None)
    profile = profile_dir(home, 9222)
    (args, kwargs), = processes.started
    assert args == ([exe, "--remote-debugging-port=9222", f"--user-data-dir={profile}",
                     "--auto-open-devtools-for-tabs", "--no-first-run", "--no-default-browser-check"],)
    assert kwargs.keys() == {"stdout", "stderr", "env"}  # the environment: see below
    assert kwargs["stdout"] is kwargs["stderr"] is Processes.DEVNULL

    (profile / "Local State").write_text("kept")
    SVC._start_new_chrome(cdp_url="http://127.0.0.1:9222", chrome_path="")
    assert len(processes.started) == 2 and (profile / "Local State").read_text() == "kept"


def test_no_folder_when_the_executable_cannot_be_resolved(home, search, processes):
    with pytest.raises(ChromeCdpUnavailableError, match="指定的 Chrome 路径不存在: /no/chrome"):
        SVC._start_new_chrome(cdp_url="http://127.0.0.1:9300", chrome_path="/no/chrome")
    with pytest.raises(ValueError):
        SVC._start_new_chrome(cdp_url="http://127.0.0.1:port", chrome_path=str(touch(search / "c")))
    assert not (home / ".merxly").exists() and processes.started == []


def test_a_folder_in_the_way_of_the_profile_passes_unchanged(home, search, processes):
    (home / ".merxly").write_text("not a folder")
    with pytest.raises(OSError) as info:
        SVC._start_new_chrome(cdp_url="http://127.0.0.1:9301", chrome_path=str(touch(search / "c")))
    assert not isinstance(info.value, ChromeCdpUnavailableError) and processes.started == []


def test_a_start_that_fails_with_an_os_error(home, search):
    # A real start of a folder: the host refuses it.
    with pytest.raises(ChromeCdpUnavailableError) as info:
        SVC._start_new_chrome(cdp_url="http://127.0.0.1:9302", chrome_path=str(search))
    assert info.value.args == (NO_START,)
    assert isinstance(info.value.__cause__, PermissionError)
    assert profile_dir(home, 9302).is_dir()  # created before the start, and left


def test_other_start_errors_pass_unchanged(home, search, monkeypatch):
    monkeypatch.setattr(browser, "subprocess", Processes(error=ValueError("bad argv")))
    with pytest.raises(ValueError, match="bad argv"):
        SVC._start_new_chrome(cdp_url="http://127.0.0.1:9303", chrome_path=str(touch(search / "c")))


def start_recording(exe, command, out, cdp_url):
    """Starts a browser that is a shell script running `command` (a text
    redirected to `out`'s partial file, which is then moved into place), and
    returns what it wrote, waiting for it up to 10 s."""
    part = shlex.quote(f"{out}.part")
    exe.write_text(f"#!/bin/sh\n{command} > {part} && /bin/mv {part} {shlex.quote(str(out))}\n")
    exe.chmod(0o755)
    SVC._start_new_chrome(cdp_url=cdp_url, chrome_path=str(exe))
    deadline = time.monotonic() + 10
    while not out.exists() and time.monotonic() < deadline:
        time.sleep(0.02)
    return out.read_bytes().decode()


@still_running
def test_the_start_goes_through_no_shell(tmp_path, search, monkeypatch):
    # Shell syntax in the executable's name and in the home folder stays literal text:
    # each reaches the process as exactly one argument and nothing of it runs.
    home = tmp_path / "my home; touch pwned-home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    exe = search / "chrome $(touch pwned) `touch pwned2` & touch pwned3"
    argv = start_recording(exe, "printf '%s\\0' \"$0\" \"$@\"", tmp_path / "argv",
                           "http://127.0.0.1:9444/;touch pwned4").split("\0")[:-1]
    assert argv == [str(exe), "--remote-debugging-port=9444",
                    f"--user-data-dir={home / '.merxly' / 'chrome-profiles' / 'amazon-rufus-9444'}",
                    "--auto-open-devtools-for-tabs", "--no-first-run", "--no-default-browser-check"]
    assert not [p.name for p in tmp_path.rglob("pwned*")]


SECRETS = {"MERXLY_OPS_TOKEN": "tok-secret", "MERXLY_OPS_SESSION_ID": "sid-secret",
           "MERXLY_INTEGRATION_ACCOUNT_DEFAULT_KEY": "passphrase", "INTEGRATION_ACCOUNT_ENCRYPT_KEY": "override"}
KEPT = {"MERXLY": "no underscore", "X_MERXLY_Y": "not a prefix", "INTEGRATION_ACCOUNT_ENCRYPT_KEY_OLD": "other name"}


@still_running
def test_the_browser_gets_the_environment_without_this_system_s_secrets(home, search, monkeypatch, tmp_path):
    for name, value in {**SECRETS, **KEPT}.items():
        monkeypatch.setenv(name, value)
    dump = start_recording(search / "chrome", "/usr/bin/env -0", tmp_path / "environment", "http://127.0.0.1:9445")
    seen = dict(entry.split("=", 1) for entry in dump.split("\0") if entry)
    shell_sets = {"PWD", "SHLVL", "_", "OLDPWD"}
    expected = {k: v for k, v in os.environ.items()
                if not k.startswith("MERXLY_") and k not in SECRETS and k not in shell_sets}
    assert not SECRETS.keys() & seen.keys() and not [k for k in seen if k.startswith("MERXLY_")]
    assert {k: seen.get(k) for k in expected} == expected  # everything else, KEPT included
    assert seen.keys() - expected.keys() <= shell_sets


def test_a_url_without_port_starts_on_9222_but_probes_the_url_as_given(home, search, processes, monkeypatch):
    probed = []

    def get(url, timeout):
        probed.append(url)
        if len(probed) == 1:  # nothing there before the start
            raise httpx.ConnectError("refused")
        return types.SimpleNamespace(status_code=200)

    monkeypatch.setattr(browser, "httpx", types.SimpleNamespace(get=get, HTTPError=httpx.HTTPError))
    exe = str(touch(search / "chrome"))
    launched = SVC._ensure_cdp_ready(cdp_url="http://127.0.0.1/", timeout_seconds=1, chrome_path=exe,
                                     launch_if_needed=False, new_chrome=True)
    assert launched is True
    (args, _), = processes.started
    assert args[0][:2] == [exe, "--remote-debugging-port=9222"]
    assert args[0][2] == f"--user-data-dir={profile_dir(home, 9222)}"
    assert probed == ["http://127.0.0.1/json/version"] * 2
