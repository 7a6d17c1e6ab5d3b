#!/usr/bin/env python3
"""A separate Python implementation of the passphrase-encryption formats,
used to make the frozen ciphertexts of AesPhmTest.cpp: the current format
(with the plain HMAC derivation and with the memory-hard one) from a fixed
salt, and a legacy-format ciphertext. With --check FILE it recomputes them
and compares with the quoted hex texts of FILE that follow "// frozen"."""
import hashlib
import hmac
import os
import re
import sys

try:
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
except ImportError:
    print("python3-cryptography is missing: skipped")
    sys.exit(77)

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import busybeaver_port  # noqa: E402


def derive(salt, passphrase, w):
    if w == 0:
        return hmac.new(salt, passphrase, hashlib.sha512).digest()
    return busybeaver_port.derive(salt, passphrase, 1 << w)


def encrypt(passphrase, plaintext, w, salt, flags=None):
    if flags is None:
        flags = 0 if w == 0 else (w << 2 | 1)
    head = b"\x00" * 4 + bytes([flags]) + salt
    keys = derive(salt, passphrase, w)
    k1, k2 = keys[:32], keys[32:]
    k = 16 - len(plaintext) % 16
    padded = plaintext + bytes([k - 1]) * k
    tag = hmac.new(k2, head + padded, hashlib.sha512).digest()[:48]
    iv = hmac.new(k2, tag, hashlib.sha512).digest()[:16]
    enc = Cipher(algorithms.AES(k1), modes.CTR(iv)).encryptor()
    return head + enc.update(padded) + enc.finalize() + tag


def legacy(passphrase, plaintext, filler, salt8):
    key = hashlib.sha256(passphrase).digest()
    h = hashlib.sha256(salt8).digest()
    iv = bytes(a ^ b for a, b in zip(h[:16], h[16:]))
    body = filler + plaintext
    import warnings
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        enc = Cipher(algorithms.AES(key), modes.CFB(iv)).encryptor()
    ct = enc.update(body) + enc.finalize() + salt8
    return ct + hmac.new(key, ct, hashlib.sha1).digest()


SALT16 = bytes(range(0x10, 0x20))
SALT31 = bytes(range(0x40, 0x5F))


def vectors():
    # filler of the legacy case: 5 bytes, the first's low bits give q - 3 = 2
    filler = bytes([0x72, 1, 2, 3, 4])
    return [
        encrypt(b"secret", b"", 0, SALT16),
        encrypt(b"secret", b"fifteen bytes!!", 0, SALT16),
        encrypt(b"secret", b"sixteen bytes!!!", 0, SALT31),
        encrypt(b"", b"no passphrase", 0, SALT16),
        encrypt(b"hard", b"memory-hard", 4, SALT16),
        # bit 0 clear: the plain HMAC derivation whatever bits 2-6 say
        encrypt(b"secret", b"flags 0x50", 0, SALT16, flags=0x50),
        legacy(b"old secret", b"legacy plaintext of some length", filler, b"saltsalt"),
    ]


def main():
    rows = [v.hex() for v in vectors()]
    if "--check" in sys.argv:
        with open(sys.argv[sys.argv.index("--check") + 1]) as f:
            text = f.read()
        frozen = re.findall(r'// frozen\s*\n\s*"([0-9a-f]+)"', text)
        if frozen != rows:
            for want, got in zip(frozen, rows):
                print(("ok  " if want == got else "BAD ") + got)
            print("frozen %d, computed %d" % (len(frozen), len(rows)))
            return 1
        print("all %d ciphertexts equal" % len(rows))
        return 0
    for r in rows:
        print(r)
    return 0


if __name__ == "__main__":
    sys.exit(main())
