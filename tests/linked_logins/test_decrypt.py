import base64
import binascii

import pytest

from merxly.shared import linked_logins as ll
from tests.support import assert_not_shown

from .helpers import KEY, OTHER_KEY, encrypt, encrypt_bytes

decrypt = ll.decrypt_integration_account_value
BAD_JSON = ll.IntegrationAccountBadJsonError
B64_MSG = "集成账号字段不是有效的 base64"
LENGTH_MSG = "集成账号字段密文长度非法"
DECRYPT_MSG = "集成账号字段解密失败，请检查密钥或密文"


def b64(raw: bytes) -> str:
    return base64.b64encode(raw).decode()


@pytest.mark.parametrize("text", ["seller@example.com", "密码：张三 123", "", "x" * 16, "p" * 100])
def test_round_trip(text):
    assert decrypt(encrypt(text), KEY) == text


def test_empty_text_is_one_block_of_padding():
    field = encrypt_bytes(b"")
    assert len(base64.b64decode(field)) == 32
    assert decrypt(field, KEY) == ""


def test_whitespace_inside_the_base64_is_skipped():
    field = encrypt("hello world", iv=b"\x00" * 16)
    spread = "\n".join(field[i:i + 7] for i in range(0, len(field), 7)) + " \r\n"
    assert decrypt(spread, KEY) == "hello world"


def test_empty_passphrase_is_an_ordinary_key():
    assert decrypt(encrypt("v", ""), "") == "v"
    with pytest.raises(BAD_JSON):
        decrypt(encrypt("v", ""), "x")


@pytest.mark.parametrize("field, message, cause", [
    ("", LENGTH_MSG, None),
    ("   \n", LENGTH_MSG, None),
    ("-_-_", LENGTH_MSG, None),                   # URL-safe characters are skipped, not translated
    (b64(b"\x01" * 16), LENGTH_MSG, None),
    ("密文", B64_MSG, ValueError),                 # not ASCII
    ("abc", B64_MSG, binascii.Error),             # bad padding
    (encrypt("v", OTHER_KEY), DECRYPT_MSG, ValueError),
])
def test_converted_failures(field, message, cause):
    with pytest.raises(BAD_JSON) as info:
        decrypt(field, KEY)
    error = info.value
    assert str(error) == message and error.code == "INTEGRATION_ACCOUNT_BAD_JSON"
    if cause is None:
        assert error.__cause__ is None and error.__context__ is None
    else:
        assert isinstance(error.__cause__, cause) and error.__suppress_context__


@pytest.mark.parametrize("field, passphrase", [
    (encrypt_bytes(b"secret-pw\xff\xfe"), KEY),    # the plain text is not UTF-8
    (encrypt("v"), "secret-key\ud800"),            # the passphrase cannot be encoded
])
def test_codec_failures_become_the_decryption_error_without_the_texts(field, passphrase):
    # The codec's own error would keep the whole password or passphrase in its `object`.
    with pytest.raises(BAD_JSON) as info:
        decrypt(field, passphrase)
    error = info.value
    assert str(error) == DECRYPT_MSG
    assert error.__cause__ is None and error.__context__ is None
    assert_not_shown(["secret-pw", "secret-key"], error)


@pytest.mark.parametrize("field", [b64(b"\x01" * 17), b64(b"\x01" * 40)])
def test_ciphertext_of_part_blocks_keeps_the_ciphers_error(field):
    with pytest.raises(ValueError) as info:
        decrypt(field, KEY)
    assert not isinstance(info.value, ll.IntegrationAccountError)


@pytest.mark.parametrize("args", [(None, KEY), ("x", None), (type("S", (str,), {})("x"), KEY), (b"x", KEY)])
def test_arguments_must_be_exact_texts(args):
    with pytest.raises(TypeError, match="has incorrect type"):
        decrypt(*args)


def test_module_names_are_read_at_each_call(monkeypatch):
    class Decoder:
        def b64decode(self, text):
            raise LookupError("decoder down")

    monkeypatch.setattr(ll, "base64", Decoder())
    with pytest.raises(BAD_JSON, match=B64_MSG) as info:
        decrypt("AAAA", KEY)
    assert isinstance(info.value.__cause__, LookupError)

    class Refused(ll.IntegrationAccountBadJsonError):
        pass

    monkeypatch.undo()
    monkeypatch.setattr(ll, "IntegrationAccountBadJsonError", Refused)
    with pytest.raises(Refused, match=LENGTH_MSG):
        decrypt("", KEY)


def test_cipher_parts_are_made_in_source_order(monkeypatch):
    seen = []

    def recording(name, real):
        def make(*args):
            seen.append(name)
            return real(*args)
        return make

    monkeypatch.setattr(ll, "algorithms", type("A", (), {"AES": staticmethod(recording("AES", ll.algorithms.AES))}))
    monkeypatch.setattr(ll, "modes", type("M", (), {"CBC": staticmethod(recording("CBC", ll.modes.CBC))}))
    monkeypatch.setattr(ll, "Cipher", recording("Cipher", ll.Cipher))
    with pytest.raises(AttributeError, match="block_size"):  # the stand-in AES class has none
        decrypt(encrypt("v"), KEY)
    assert seen == ["AES", "CBC", "Cipher"]
