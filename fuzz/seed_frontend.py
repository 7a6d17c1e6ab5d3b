#!/usr/bin/python3
"""Turns recorded client streams into inputs of the front-end fuzz target.

Each client packet of a recording becomes one step of client bytes, and
every packet that carries a request is followed by one file-system response
to the oldest pending request, of the type its request expects (a handle
for OPEN and OPENDIR, data for READ, names for READDIR, attributes for the
STAT family, a name for REALPATH and READLINK, the extended replies for
their extensions, a status for the rest). The responses' contents are the
seeds of fuzz/corpus/fsproto_message/.

  fuzz/seed_frontend.py RECORDING.c2s...
writes fuzz/corpus/sftp_frontend/<name>.
"""
import os
import struct
import sys

here = os.path.dirname(os.path.abspath(__file__))
messages = os.path.join(here, "corpus", "fsproto_message")
out = os.path.join(here, "corpus", "sftp_frontend")

# Index into the target's response types and the content's class.
RESPONSES = {
    "Status": (0, "QtKroStatus"), "Handle": (1, "QtKroHandle"), "Data": (2, "QtKroData"),
    "Names": (3, "QtKroNames"), "Attrs": (4, "QtKroAttrs"), "Name": (5, "QtKroName"),
    "CheckFileReply": (7, "QtKroCheckFileReply"), "SpaceAvailReply": (8, "QtKroSpaceAvailReply"),
    "StatvfsReply": (9, "QtKroStatvfsReply"),
}


def content(cls):
    with open(os.path.join(messages, cls), "rb") as f:
        b = f.read()
    return b[1 + b[0]:]


def expected(ptype, ext):
    if ptype in (3, 11):
        return "Handle"
    if ptype == 5:
        return "Data"
    if ptype == 12:
        return "Names"
    if ptype in (7, 8, 17):
        return "Attrs"
    if ptype in (16, 19):
        return "Name"
    if ptype == 200:
        if ext.startswith((b"statvfs", b"fstatvfs")):
            return "StatvfsReply"
        if ext.startswith(b"space-available"):
            return "SpaceAvailReply"
        if ext.startswith(b"check-file"):
            return "CheckFileReply"
    return "Status"


def packets(stream):
    i = 0
    while i + 4 <= len(stream):
        n = struct.unpack(">I", stream[i:i + 4])[0]
        if i + 4 + n > len(stream):
            return
        yield stream[i:i + 4 + n]
        i += 4 + n


def session(stream, settings=0):
    b = bytes([settings])
    for p in packets(stream):
        b += b"\x00" + struct.pack(">H", len(p)) + p
        if len(p) < 9 or p[4] == 1:
            continue
        ext = b""
        if p[4] == 200 and len(p) >= 13:
            n = struct.unpack(">I", p[9:13])[0]
            ext = p[13:13 + n]
        index, cls = RESPONSES[expected(p[4], ext)]
        c = bytes([index]) + content(cls)
        b += b"\x01" + struct.pack(">H", len(c)) + c
    return b


os.makedirs(out, exist_ok=True)
for path in sys.argv[1:]:
    with open(path, "rb") as f:
        stream = f.read()
    name = os.path.basename(path).rsplit(".", 1)[0]
    with open(os.path.join(out, name), "wb") as f:
        f.write(session(stream))
