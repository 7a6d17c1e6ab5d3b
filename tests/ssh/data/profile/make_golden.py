#!/usr/bin/env python3
"""Writes the golden client profile files of tests/ssh/data/profile/.

Each file is assembled here field by field, in the wire order and with the
version gates of the profile file's layout, independently of the C++ codec:
big-endian integers, texts as a 32-bit byte count and UTF-8 (UTF-16 low byte
first where the layout says so), booleans as one byte. Every version writes
the same settings wherever its layout has room for them, so that the tests
can say what each file must decode to (tests/ssh/TskConfigTest.cpp).

Secrets are left empty (a 32-bit zero) and no host key or keypair is stored:
those need sealed or generated material and are covered by the round-trip
tests instead. Run it from anywhere; it rewrites the .bin files next to it.
"""
import os
import struct

VERSIONS = ["3.04", "3.29", "4.13", "4.98", "5.00", "6.09", "6.50", "7.11", "8.50", "8.99", "9.00", "9.17"]


def at_least(v, lit):
    # Texts compared code unit by code unit; a prefix sorts first.
    return v >= lit


class W:
    def __init__(self):
        self.b = bytearray()

    def u8(self, x):
        self.b += struct.pack(">B", x)

    def flag(self, x):
        self.u8(1 if x else 0)

    def u16(self, x):
        self.b += struct.pack(">H", x)

    def u32(self, x):
        self.b += struct.pack(">I", x)

    def utf8(self, s):
        e = s.encode("utf-8")
        self.u32(len(e))
        self.b += e

    def utf16(self, s):
        e = s.encode("utf-16-le")
        self.u32(len(e))
        self.b += e

    def blob(self, x):
        self.u32(len(x))
        self.b += bytes(x)

    def port(self, v, n):
        if at_least(v, "3.05"):
            self.utf8(str(n))
        else:
            self.u32(n)

    def iface(self, v, text, legacy):
        if at_least(v, "4.99"):
            self.utf8(text)
        else:
            self.u32(legacy)


def logfont(height, face):
    f = bytearray(92)
    f[0:4] = struct.pack("<i", height)
    e = face.encode("utf-16-le")
    f[28:28 + len(e)] = e
    return bytes(f)


def profile_body(v):
    w = W()
    # login
    w.utf8(" golden.example \t")
    w.u32(2222)
    if at_least(v, "6.22"):
        w.flag(True)
        w.u32(0)  # obfuscation keyword: empty
    if at_least(v, "4.11"):
        w.utf8("host/golden")
    if at_least(v, "3.30"):
        w.flag(True)
        w.flag(True)
    w.utf8("alice")
    if at_least(v, "3.30"):
        w.u8(2)
    w.u32(0)  # password: empty
    w.flag(False)
    if at_least(v, "7.16"):
        w.flag(False)
    if at_least(v, "6.10"):
        w.u8(3)
    if at_least(v, "3.30"):
        w.u32(5)
        w.utf8("pam")
    if at_least(v, "3.63"):
        for x in (True, False, True, False):
            w.flag(x)
    if at_least(v, "8.11"):
        w.u8(2)
    # options, part 1
    if at_least(v, "3.07"):
        w.u8(1)
        w.u32(30)
        w.flag(True)
    else:
        w.flag(True)
    if at_least(v, "9.00"):
        w.u8(2)
        w.u8(0)
    else:
        w.flag(True)
        w.flag(False)
    # terminal
    if at_least(v, "3.21"):
        w.utf8("vt100")
        w.flag(False)
    if at_least(v, "4.38"):
        w.u32(1252)
    if at_least(v, "4.52"):
        w.u32(120)
        w.u32(40)
        w.u32(2000)
        w.u8(3)
    if at_least(v, "4.37"):
        w.flag(False)
    if at_least(v, "6.13"):
        w.u8(0)
    if at_least(v, "4.41") and not at_least(v, "4.52"):
        w.flag(True)  # dropped
    if at_least(v, "4.52"):
        w.flag(True)
        w.utf8("top")
    if at_least(v, "4.28"):
        w.flag(True)
        w.utf8(":5")
        w.blob([1, 2, 3])
    if at_least(v, "9.00"):
        w.utf8("10.0.0.1")
    if at_least(v, "4.52"):
        w.flag(True)  # alt backspace
        w.flag(True)  # application cursor keys, as stored
        w.flag(True)  # alt function keys
    if at_least(v, "6.46"):
        w.flag(True)
    if at_least(v, "6.14"):
        w.b += bytes(range(64))
    if at_least(v, "6.15"):
        w.flag(True)
    if at_least(v, "9.00"):
        w.u8(1)
        w.utf8("/rec")
        w.utf8("p")
        w.utf8("T1")
        w.utf8("T2")
    # console settings inside the profile
    if at_least(v, "8.11") and not at_least(v, "9.00"):
        w.flag(False)
        w.blob(logfont(-13, "Courier"))
        for x in (False, False, True, False, True, False):
            w.flag(x)
        w.u8(1)
    # options, part 2
    w.utf8("echo hi")
    w.flag(True)
    if at_least(v, "6.17"):
        w.u8(1)
    # remote desktop
    if at_least(v, "3.29"):
        w.utf8("rd.example")
        w.u32(3390)
    if at_least(v, "3.26") and not at_least(v, "4.22"):
        w.utf8("/f /w:800 /h:600 Office")
    if at_least(v, "4.22"):
        w.utf8("Office")
        w.flag(True)
        w.flag(True)
        w.u32(800)
        w.u32(600)
        w.flag(False)
        w.flag(True)
        if at_least(v, "9.00"):
            w.utf8("/admin")
            w.u8(1)
            w.u8(1)
            w.u8(1)
        if at_least(v, "6.23"):
            w.u8(1)
        w.flag(False)
        if at_least(v, "6.23"):
            w.utf8("CORP")
        if at_least(v, "6.16"):
            w.utf8("bob")
            w.u32(0)
            w.flag(False)
        if at_least(v, "9.00"):
            w.utf8("x:i:1")
    # options, part 3
    if at_least(v, "4.11"):
        w.flag(False)
    if at_least(v, "3.30"):
        w.flag(True)
    if at_least(v, "4.29"):
        w.flag(False)
    if at_least(v, "8.11"):
        w.flag(True)
    if at_least(v, "9.00"):
        w.utf8("192.0.2.1")
    # SSH
    if at_least(v, "4.99"):
        for s in ("curve25519-sha256", "curve25519-sha256,diffie-hellman-group14-sha1", "ssh-ed25519", "ssh-ed25519",
                  "aes128-ctr", "aes128-ctr", "hmac-sha2-256", "hmac-sha2-256", "none", "none,zlib"):
            w.utf8(s)
    else:
        w.flag(True)  # aes256
        w.flag(False)
        if at_least(v, "3.07"):
            w.flag(True)  # aes128
            w.flag(False)
        for x in (False, False, False, False, False):
            w.flag(x)  # blowfish, 3des, arcfour, cast128, none
        if at_least(v, "4.27"):
            w.u8(1)
        for x in (True, False, False, False, False):
            w.flag(x)  # hmac-sha1, md5, sha1-96, md5-96, none
        w.flag(False)  # zlib
        w.flag(True)  # none
        if at_least(v, "3.30"):
            w.flag(True)
            w.flag(False)
            w.flag(True)
        if at_least(v, "3.07"):
            w.u8(0)
    if at_least(v, "8.43"):
        w.u8(2)
    w.u32(60)
    if at_least(v, "3.09"):
        w.flag(False)
    if at_least(v, "9.00"):
        w.u32(3072)
    # port forwarding
    if at_least(v, "4.14"):
        w.flag(True)
    w.u32(1)
    w.flag(True)
    w.iface(v, "127.0.0.1", 0x7F000001)
    w.port(v, 8080)
    w.utf8("db.internal")
    w.port(v, 5432)
    if at_least(v, "3.62"):
        w.utf8("db")
    if at_least(v, "4.14"):
        w.flag(False)
    w.u32(1)
    w.flag(False)
    w.iface(v, "0.0.0.0", 0)
    w.port(v, 9090)
    w.utf8("localhost")
    w.port(v, 80)
    if at_least(v, "9.00"):
        w.utf8("10.1.1.1")
    if at_least(v, "3.62"):
        w.utf8("web")
    # proxy forwarding
    if at_least(v, "3.31"):
        w.flag(True)
        w.iface(v, "127.0.0.1", 0x7F000001)
        w.utf8("1081")
        w.iface(v, "0.0.0.0", 0)
        if at_least(v, "4.99"):
            w.utf8("::")
        if at_least(v, "3.32"):
            w.flag(False)
            w.iface(v, "0.0.0.0", 0)
        if at_least(v, "4.99"):
            w.flag(False)
            w.utf8("::")
    # FTP bridge
    if at_least(v, "3.21"):
        w.flag(False)
        w.iface(v, "127.0.0.1", 0x7F000001)
        w.utf8("2121")
        if at_least(v, "4.99"):
            w.blob([9, 9])
            w.utf8("50000")
            w.utf8("50010")
        if at_least(v, "9.00"):
            w.utf8("127.0.0.1")
        w.utf8("\r\n")
        if at_least(v, "4.99"):
            w.utf8("/home")
    # drive mapping
    if at_least(v, "9.00"):
        w.flag(True)
        w.u16(0x5A)
        w.flag(True)
    # SFTP panes
    if at_least(v, "3.23"):
        w.flag(False)
    if at_least(v, "3.25"):
        w.flag(False)
    if at_least(v, "3.23"):
        w.flag(False)
        w.utf16("C:\\data")
        w.flag(True)
        w.flag(False)
        w.utf16("/srv")
        w.flag(True)
        w.flag(False)
    if at_least(v, "3.64"):
        w.u8(2)
        for x in (True, True, True, False):
            w.flag(x)  # resume, overwrite, enqueue paused (stored 1), follow
        w.u8(1)
        for x in (False, False, False, True):
            w.flag(x)
    if at_least(v, "3.64") and not at_least(v, "6.10"):
        # local work dirs, local modes, remote work dirs, remote modes
        # ref-a twice (the later one counts), out of key order; ref-b has
        # no remote side and is dropped.
        w.u32(4)
        for ref, d in (("ref-c", "/c-local"), ("ref-a", "/a-old"), ("ref-b", "/b-local"), ("ref-a", "/a-local")):
            w.utf8(ref)
            w.u32(1000)
            w.utf16(d)
        w.u32(1)
        w.utf8("ref-a")
        w.u32(1000)
        w.u8(3)
        w.u32(2)
        for ref, d in (("ref-a", "/a-remote"), ("ref-c", "/c")):
            w.utf8(ref)
            w.u32(1000)
            w.utf16(d)
        w.u32(1)
        w.utf8("ref-a")
        w.u32(1000)
        w.u8(4)
    if at_least(v, "7.12"):
        w.flag(True)
        w.u32(0o644)
        w.flag(True)
        w.u32(0o755)
    if at_least(v, "4.50"):
        w.u32(256)
    if at_least(v, "9.00"):
        w.utf8("sftp")
        w.u8(3)
    if at_least(v, "8.24"):
        w.utf8("golden " + v)
    return bytes(w.b)


def last_sftp_store(v):
    w = W()
    w.u32(1)
    w.utf8("srv")
    w.utf8("/l")
    w.utf8("/r")
    if at_least(v, "6.24"):
        w.u32(1)
        w.utf8("/l/old")
        w.u32(0)
    w.u32(1)
    w.utf8("srv")
    w.u8(1)
    w.u8(2)
    return bytes(w.b)


def proxy_settings():
    w = W()
    w.flag(False)  # useGlobalProxySettings
    w.u8(1)  # writer's format version
    w.u8(1)  # extended version
    w.flag(True)
    w.utf8("proxy.example")
    w.u32(3128)
    w.u8(2)  # HTTP CONNECT
    w.utf8("pu")
    w.u32(0)  # password: empty
    w.flag(True)
    w.u32(2)
    w.u8(0)
    w.u32(5)
    w.u32(0x0A000000)
    w.u8(8)
    w.u8(2)
    w.utf8("*.corp.example")
    w.u8(0)  # no jump proxy
    w.utf8("")
    return bytes(w.b)


def keypairs(v):
    w = W()
    if at_least(v, "7.12"):
        w.u32(1)
        w.u32(0)  # an empty entry: no keypair
    else:
        w.u32(0)
    return bytes(w.b)


def console_settings(v):
    w = W()
    w.utf8("Cascadia Mono")
    w.u32(11)
    for x in (False, False, True, False, True, False):
        w.flag(x)
    w.u8(2)
    w.u8(1)
    w.u8(1)
    if at_least(v, "9.17"):
        w.flag(True)
        w.flag(False)
        w.u8(2)
    return bytes(w.b)


def golden(v):
    w = W()
    w.utf8("Pontivare " + v)
    if not at_least(v, "6.10"):
        return bytes(w.b) + profile_body(v)
    sections = []
    if at_least(v, "7.12"):
        sections.append(bytes([2, 0]))  # built-in keys, do not ask
    sections += [profile_body(v), last_sftp_store(v), proxy_settings(), keypairs(v), struct.pack(">I", 0)]
    if at_least(v, "9.00"):
        sections.append(console_settings(v))
        w.u32(len(sections))
    for s in sections:
        w.u32(len(s))
    for s in sections:
        w.b += s
    return bytes(w.b)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    for v in VERSIONS:
        with open(os.path.join(here, "profile-%s.bin" % v), "wb") as f:
            f.write(golden(v))


if __name__ == "__main__":
    main()
