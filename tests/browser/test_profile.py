import types

import pytest

from merxly.amazon_rufus.domain.exceptions import ChromeCdpUnavailableError
from merxly.amazon_rufus.services import browser

SVC = browser.BrowserAttachService()
NOT_OURS = "拒绝删除非 merxly Rufus Chrome profile"
NOT_RUFUS = "拒绝删除非 Rufus 调试 Chrome profile"


@pytest.fixture
def profiles(home):
    return home / ".merxly" / "chrome-profiles"


def make_profile(root, port):
    folder = root / f"amazon-rufus-{port}"
    (folder / "Default").mkdir(parents=True)
    (folder / "Default" / "Cookies").write_text("x")
    return folder


def test_nothing_to_delete_creates_nothing(home):
    assert SVC.clear_owned_profile() is False
    assert list(home.iterdir()) == []


def test_deletes_only_the_folder_of_its_port(profiles):
    default, other = make_profile(profiles, 9222), make_profile(profiles, 9333)
    (profiles / "unrelated").mkdir()
    assert SVC.clear_owned_profile(cdp_url="http://127.0.0.1:9333/") is True
    assert not other.exists() and default.exists()
    assert SVC.clear_owned_profile(cdp_url="http://127.0.0.1:9333/") is False
    assert SVC.clear_owned_profile() is True
    assert sorted(p.name for p in profiles.iterdir()) == ["unrelated"]


def test_a_file_in_the_folder_place_is_refused_and_kept(profiles):
    profiles.mkdir(parents=True)
    (profiles / "amazon-rufus-9222").write_text("file")
    with pytest.raises(ChromeCdpUnavailableError) as info:
        SVC.clear_owned_profile()
    assert info.value.args == ("merxly Rufus Chrome profile 不是目录，拒绝删除。",)
    assert (profiles / "amazon-rufus-9222").read_text() == "file"


def test_a_link_out_of_the_root_is_refused(profiles, tmp_path):
    outside = make_profile(tmp_path / "elsewhere", 9222)
    profiles.mkdir(parents=True)
    (profiles / "amazon-rufus-9222").symlink_to(outside)
    with pytest.raises(ChromeCdpUnavailableError) as info:
        SVC.clear_owned_profile()
    assert info.value.args == (NOT_OURS,) and isinstance(info.value.__cause__, ValueError)
    assert (profiles / "amazon-rufus-9222").is_symlink() and (outside / "Default" / "Cookies").exists()


def test_a_link_to_another_port_folder_is_refused(profiles):
    other = make_profile(profiles, 9333)
    (profiles / "amazon-rufus-9222").symlink_to(other)
    with pytest.raises(ChromeCdpUnavailableError) as info:
        SVC.clear_owned_profile()
    assert info.value.args == (NOT_RUFUS,) and info.value.__cause__ is None
    assert (profiles / "amazon-rufus-9222").is_symlink() and (other / "Default" / "Cookies").exists()


def test_a_dangling_link_to_outside_is_refused_not_reported_missing(profiles, tmp_path):
    profiles.mkdir(parents=True)
    (profiles / "amazon-rufus-9222").symlink_to(tmp_path / "gone")
    with pytest.raises(ChromeCdpUnavailableError, match=NOT_OURS):
        SVC.clear_owned_profile()


def test_a_linked_per_user_folder_is_accepted(home, tmp_path):
    real = tmp_path / "real-merxly"
    folder = make_profile(real / "chrome-profiles", 9222)
    (home / ".merxly").symlink_to(real)
    assert SVC.clear_owned_profile() is True
    assert not folder.exists() and (home / ".merxly").is_symlink()


def test_a_failed_deletion_names_the_cause(profiles, monkeypatch):
    make_profile(profiles, 9222)
    error = PermissionError(13, "in use")

    def rmtree(path):
        raise error

    monkeypatch.setattr(browser, "shutil", types.SimpleNamespace(rmtree=rmtree))
    with pytest.raises(ChromeCdpUnavailableError) as info:
        SVC.clear_owned_profile()
    assert info.value.args == ("无法删除 merxly Rufus Chrome profile，请先关闭对应调试 Chrome 后重试。",)
    assert info.value.__cause__ is error


def test_port_rule_errors_pass_unchanged(home):
    with pytest.raises(ValueError):
        SVC.clear_owned_profile(cdp_url="http://127.0.0.1:70000")


def test_the_port_comes_from_the_instance(profiles):
    folder = make_profile(profiles, 5)
    svc = browser.BrowserAttachService()
    svc._resolve_cdp_port = lambda url: 5
    assert svc.clear_owned_profile(cdp_url="anything") is True and not folder.exists()


def tree(folder):
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*"))


@pytest.mark.parametrize("port, message", [
    ("x/../../../victim", NOT_OURS),                              # climbs out of the root
    ("../..", NOT_RUFUS),                                         # back onto the root itself
    ("9222/..", NOT_RUFUS),
    ("9222/../../chrome-profiles/amazon-rufus-9222", NOT_RUFUS),  # lands on a real profile
    ("9222/Default", NOT_RUFUS),                                  # a folder inside a profile
    ("/", NOT_RUFUS),
])
def test_a_port_text_that_is_a_path_deletes_nothing(home, profiles, port, message):
    make_profile(profiles, 9222)
    (home / "victim" / "keep").mkdir(parents=True)
    before = tree(home)
    svc = browser.BrowserAttachService()
    svc._resolve_cdp_port = lambda url: port
    with pytest.raises(ChromeCdpUnavailableError) as info:
        svc.clear_owned_profile()
    assert info.value.args == (message,)
    assert tree(home) == before
