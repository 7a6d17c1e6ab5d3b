#!/usr/bin/env python3
"""A separate Python implementation of the memory-hard derivation, kept to
check the C++ one: it prints the frozen vectors that the C++ tests also hold,
and with --check compares itself against them."""
import hashlib
import hmac
import struct
import sys

SIZE = 65536
GUARD = b"\xfd" * 8
PRIME = 0xFFFFFFFB
M64 = (1 << 64) - 1


def sha512(b):
    return hashlib.sha512(b).digest()


def hmac512(key, msg):
    return hmac.new(key, msg, hashlib.sha512).digest()


class Machine:
    """Two bytearrays and the interpreter that runs over them."""

    def __init__(self, prog, data):
        self.bufs = [prog, data]
        self.p = 0  # index of the program buffer in bufs

    def word(self, buf, off, big, size=8):
        chunk = bytes(buf[off:off + size])
        return int.from_bytes(chunk, "big" if big else "little")

    def put(self, buf, off, value, big):
        # written in the order opposite to the one the instruction reads
        buf[off:off + 8] = (value & M64).to_bytes(8, "little" if big else "big")

    def run(self, steps, threshold):
        a = i = acc = 0
        while i != steps:
            P = self.bufs[self.p]
            D = self.bufs[1 - self.p]
            if a + 3 > SIZE:
                a = 0
                P[0] = (P[0] + 1) & 0xFF
            b = P[a]
            f = (b & 15) + 1
            big = bool(b & 0x10)
            e = self.word(P, a + 1, big, 2)
            if b & 0x20:
                e = (e + a) % SIZE
            P[a + 1] = (P[a + 1] + 1) & 0xFF
            nxt = a + 1
            hi, lo = b >> 4, b & 7
            if hi == lo:
                P[a] = (b + 1) & 0xFF
                a = e
                if i >= threshold:
                    self.p = 1 - self.p
                i += 1
                continue
            if a + 4 + 8 * f > SIZE:
                a = 0
                P[0] = (P[0] + 1) & 0xFF
                continue
            g = e if e + 8 * f <= SIZE else (e + 8 * f - 1) % SIZE
            if g == a + 4:
                for j in range(f):
                    self.put(D, g + 8 * j, ~self.word(D, g + 8 * j, big), big)
            else:
                sel = self.word(D, a, big, 4)
                for j in range(f):
                    dst, src = a + 4 + 8 * j, g + 8 * j
                    v = self.word(D, dst, big)
                    A = self.word(D, src, big)
                    if hi == lo + 1:
                        if i < threshold:
                            self.put(D, src, ~v, big)
                            self.put(D, dst, A, big)
                        else:
                            pd = self.word(P, dst, big)
                            ps = self.word(P, src, big)
                            self.put(D, src, pd, big)
                            self.put(D, dst, ps, big)
                            self.put(P, src, v, big)
                            self.put(P, dst, A, big)
                    else:
                        t1 = (((A >> 32) * (v & 0xFFFFFFFF)) >> 4) % PRIME
                        t2 = (((v >> 32) * (A & 0xFFFFFFFF)) >> 4) % PRIME
                        acc = (acc + (t1 | (t2 << 32))) & M64
                        kind = sel & 3
                        if kind == 0:
                            r = v + A
                        elif kind == 1:
                            s = acc % 64
                            r = ~v if s == 0 else (v >> s) | (v << (64 - s))
                        elif kind == 2:
                            r = v ^ A
                        else:
                            r = acc
                        self.put(D, dst, r, big)
                    sel >>= 2
            a = nxt
            i += 1


def derive(salt, passphrase, steps):
    S = sha512(salt)
    H = hmac512(salt, passphrase)
    b2 = [None] * 1024
    b2[1023] = sha512(S)
    for k in range(1022, -1, -1):
        b2[k] = sha512(b2[k + 1] + S)
    X = sha512(b2[0] + S)
    b1 = [None] * 1024
    b1[1023] = hmac512(X, H)
    for k in range(1022, -1, -1):
        b1[k] = sha512(b1[k + 1] + H)
    B1 = bytearray(b"".join(b1))
    B2 = bytearray(b"".join(b2))
    Machine(B2, B1).run(steps, steps // 4)
    area = GUARD + bytes(B1) + GUARD + bytes(B2) + GUARD
    K = sha512(area) + sha512(S)
    return hmac512(K, H)


# (salt, passphrase, steps) -> hex of the 64-byte output. The same table is
# in BusyBeaverTest.cpp.
CASES = [
    (b"0123456789abcdef", b"", 0),
    (b"0123456789abcdef", b"password", 0),
    (b"0123456789abcdef", b"password", 1),
    (b"0123456789abcdef", b"password", 1000),
    (b"salt-of-31-bytes-for-the-check", b"correct horse battery staple", 4096),
    (bytes(range(24)), b"\x00\xff" * 40, 65536),
]


def main():
    rows = [derive(s, p, n).hex() for s, p, n in CASES]
    if "--check" in sys.argv:
        # The frozen table of the C++ tests: every quoted 128-digit hex text,
        # in order of appearance.
        import re
        with open(sys.argv[sys.argv.index("--check") + 1]) as f:
            expected = re.findall(r'"([0-9a-f]{128})"', f.read())
        if expected != rows:
            for want, got in zip(expected, rows):
                print(("ok  " if want == got else "BAD ") + got)
            return 1
        print("all %d vectors equal" % len(rows))
        return 0
    for r in rows:
        print(r)
    return 0


if __name__ == "__main__":
    sys.exit(main())
