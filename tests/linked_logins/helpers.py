"""Encrypted account fields made the way the ops system makes them."""
import base64
import hashlib

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

# Test passphrases only: the installation's real one is a setting.
KEY = base64.b64encode(b"k" * 32).decode()
OTHER_KEY = base64.b64encode(b"o" * 32).decode()


def encrypt_bytes(plain: bytes, passphrase: str = KEY, iv: bytes = None) -> str:
    # A fixed IV per text keeps the wrong-passphrase cases deterministic (a
    # random one gives valid padding by chance about once in 256 tries).
    iv = hashlib.sha256(b"iv" + plain).digest()[:16] if iv is None else iv
    padder = padding.PKCS7(128).padder()
    data = padder.update(plain) + padder.finalize()
    key = hashlib.sha256(passphrase.encode("utf-8")).digest()
    encryptor = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return base64.b64encode(iv + encryptor.update(data) + encryptor.finalize()).decode()


def encrypt(text: str, passphrase: str = KEY, iv: bytes = None) -> str:
    return encrypt_bytes(text.encode("utf-8"), passphrase, iv)
