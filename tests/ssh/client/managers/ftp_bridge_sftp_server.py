#!/usr/bin/env python3
"""A small scripted SFTP version 3 server on standard input and output for
the FTP bridge tests, run through "exec": what real servers seldom do on
demand. The root folder holds:
  f       100,000 bytes, read back at most 1,000 bytes per READ (short reads)
  nSIZE   the first SIZE bytes of f (up to 100,000), read back the same way
  ok      a file whose every READ is answered by status OK
  good    a link whose READLINK answers "target"
  bad     a link whose READLINK fails and whose STAT says directory
  worse   a link whose READLINK and STAT both fail
  open    a file (not listed) whose content is the number of other handles
          still open, in decimal: the bridge closes every handle it opens
"""
import os
import struct
import sys

out = sys.stdout.buffer
CONTENT = bytes((i * 7 + i // 251) & 255 for i in range(100000))
S_IFLNK, S_IFREG, S_IFDIR = 0o120000, 0o100000, 0o040000


def readn(n):
    data = b""
    while len(data) < n:
        chunk = os.read(0, n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def sstr(b):
    if isinstance(b, str):
        b = b.encode()
    return struct.pack(">I", len(b)) + b


def attrs(mode, size=None):
    flags = 0x4 | (0x1 if size is not None else 0) | 0x8
    body = struct.pack(">I", flags)
    if size is not None:
        body += struct.pack(">Q", size)
    return body + struct.pack(">III", mode, 1000000000, 1000000000)


def send(kind, body):
    out.write(struct.pack(">IB", len(body) + 1, kind) + body)
    out.flush()


def status(rid, code, msg=""):
    send(101, struct.pack(">II", rid, code) + sstr(msg) + sstr(""))


ENTRIES = [("f", attrs(S_IFREG | 0o644, len(CONTENT))), ("ok", attrs(S_IFREG | 0o644, 10)),
           ("good", attrs(S_IFLNK | 0o777)), ("bad", attrs(S_IFLNK | 0o777)), ("worse", attrs(S_IFLNK | 0o777))]


def main():
    listed = {}
    handles = set()  # open handles; each OPEN and OPENDIR gives a new one
    while True:
        head = readn(4)
        if head is None:
            return
        body = readn(struct.unpack(">I", head)[0])
        kind = body[0]
        if kind == 1:
            send(2, struct.pack(">I", 3))
            continue
        rid = struct.unpack(">I", body[1:5])[0]
        rest = body[5:]

        def string(at):
            n = struct.unpack(">I", rest[at:at + 4])[0]
            return rest[at + 4:at + 4 + n], at + 4 + n

        if kind == 16:  # REALPATH
            send(104, struct.pack(">II", rid, 1) + sstr("/") + sstr("/") + struct.pack(">I", 0))
        elif kind == 11:  # OPENDIR
            handle = b"D#%d" % rid
            handles.add(handle)
            listed[handle] = False
            send(102, struct.pack(">I", rid) + sstr(handle))
        elif kind == 12:  # READDIR
            handle, _ = string(0)
            if listed.get(handle):
                status(rid, 1, "end")
            else:
                listed[handle] = True
                names = b"".join(sstr(n) + sstr(n) + a for n, a in ENTRIES)
                send(104, struct.pack(">II", rid, len(ENTRIES)) + names)
        elif kind == 19:  # READLINK
            path, _ = string(0)
            if path == b"/good":
                send(104, struct.pack(">II", rid, 1) + sstr("target") + sstr("target") + struct.pack(">I", 0))
            else:
                status(rid, 2, "no link")
        elif kind == 17 or kind == 7:  # STAT, LSTAT
            path, _ = string(0)
            if path == b"/bad":
                send(105, struct.pack(">I", rid) + attrs(S_IFDIR | 0o755))
            elif path == b"/":
                send(105, struct.pack(">I", rid) + attrs(S_IFDIR | 0o755))
            else:
                status(rid, 2, "no such file")
        elif kind == 3:  # OPEN
            path, _ = string(0)
            if path in (b"/f", b"/ok", b"/open") or (path[:2] == b"/n" and path[2:].isdigit()):
                handle = path[1:] + b"#%d" % rid
                handles.add(handle)
                send(102, struct.pack(">I", rid) + sstr(handle))
            else:
                status(rid, 2, "no such file")
        elif kind == 5:  # READ
            handle, at = string(0)
            offset, length = struct.unpack(">QI", rest[at:at + 12])
            name = handle.split(b"#")[0]
            content = CONTENT[:int(name[1:])] if name[:1] == b"n" else CONTENT
            if name == b"open":
                content = b"%d" % (len(handles) - 1)
            if name == b"ok":
                status(rid, 0, "")
            elif offset >= len(content):
                status(rid, 1, "eof")
            else:
                send(103, struct.pack(">I", rid) + sstr(content[offset:offset + min(length, 1000)]))
        elif kind == 4:  # CLOSE
            handle, _ = string(0)
            handles.discard(handle)
            listed.pop(handle, None)
            status(rid, 0, "")
        else:
            status(rid, 8, "")


main()
