#!/usr/bin/env python3
"""An independent rendering of the connection-start obfuscation, for the
tests: the key of one direction from seed, keyword and direction label
(SHA-1 over seed and the first 16 bytes of keyword-then-label, then 6000
rounds of SHA-1 over the digest; RC4 keyed with the first 16 bytes), and a
reader of the handshake.

  obfs_derive.py keystream SEEDHEX KEYWORDHEX LABEL N   -> N keystream bytes, hex
  obfs_derive.py handshake KEYWORDHEX HEX               -> magic, padding, rest (hex)
"""
import hashlib
import sys

MAGIC = 0x0BF5CA7E


def derive_key(seed, keyword, label):
    kw = keyword[:16]
    h = hashlib.sha1(seed + kw + label[: 16 - len(kw)])
    d = h.digest()
    for _ in range(6000):
        d = hashlib.sha1(d).digest()
    return d[:16]


class RC4:
    def __init__(self, key):
        s = list(range(256))
        j = 0
        for i in range(256):
            j = (j + s[i] + key[i % len(key)]) & 0xFF
            s[i], s[j] = s[j], s[i]
        self.s, self.i, self.j = s, 0, 0

    def process(self, data):
        s, i, j = self.s, self.i, self.j
        out = bytearray(data)
        for k in range(len(out)):
            i = (i + 1) & 0xFF
            j = (j + s[i]) & 0xFF
            s[i], s[j] = s[j], s[i]
            out[k] ^= s[(s[i] + s[j]) & 0xFF]
        self.i, self.j = i, j
        return bytes(out)


def main(argv):
    if argv[1] == "keystream":
        seed, keyword, label, n = bytes.fromhex(argv[2]), bytes.fromhex(argv[3]), argv[4].encode(), int(argv[5])
        print(RC4(derive_key(seed, keyword, label)).process(bytes(n)).hex())
    elif argv[1] == "handshake":
        keyword, data = bytes.fromhex(argv[2]), bytes.fromhex(argv[3])
        rc4 = RC4(derive_key(data[:16], keyword, b"client_to_server"))
        head = rc4.process(data[16:24])
        magic, plen = int.from_bytes(head[:4], "big"), int.from_bytes(head[4:], "big")
        rc4.process(data[24 : 24 + plen])
        rest = rc4.process(data[24 + plen :])
        print("magic=%08x padding=%d rest=%s" % (magic, plen, rest.hex()))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
