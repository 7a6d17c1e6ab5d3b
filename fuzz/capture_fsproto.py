#!/usr/bin/python3
"""Seeds of the file-system packet target: one packet of every request type,
sent to kro-host in the file-system mode through a tee, so that the seeds
are the bytes the server took (and answered).

  fuzz/capture_fsproto.py [BUILD_DIR]        (default: build)
writes fuzz/corpus/fsproto_packet/request-<Class>.

Each request's content is the seed of its class in
fuzz/corpus/fsproto_message/, in the envelope the packets carry: length,
"QtKroPlainRequest", then the envelope (id, type, content, internal flag).
"""
import os
import select
import struct
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "build"))
messages = os.path.join(here, "corpus", "fsproto_message")
out = os.path.join(here, "corpus", "fsproto_packet")

REQUESTS = {
    "QtKroOpen": 3, "QtKroClose": 4, "QtKroRead": 5, "QtKroWrite": 6, "QtKroFStat": 8, "QtKroSetStat": 9,
    "QtKroFSetStat": 10, "QtKroOpenDir": 11, "QtKroReadDir": 12, "QtKroRemove": 13, "QtKroMkDir": 14,
    "QtKroRmDir": 15, "QtKroRealPath": 16, "QtKroStat": 17, "QtKroRename": 18, "QtKroReadLink": 19,
    "QtKroLink": 21, "QtKroBlock": 22, "QtKroUnblock": 23, "QtKroTextSeek": 1001, "QtKroCheckFileHandle": 2001,
    "QtKroCheckFileName": 2002, "QtKroSpaceAvail": 2003, "QtKroHomeDir": 2004, "QtKroFileCopy": 2005,
    "QtKroDataCopy": 2006, "QtKroNativePath": 3001, "QtKroFSync": 4001, "QtKroStatvfs": 4002,
    "QtKroFStatvfs": 4003, "QtKroPosixPerm": 9001, "QtKroClientVersion": 9002, "QtKroChangePassword": 9003,
}


def string(b):
    return struct.pack(">I", len(b)) + b


def packet(request_id, cls):
    with open(os.path.join(messages, cls), "rb") as f:
        seed = f.read()
    content = seed[1 + seed[0]:]
    body = struct.pack(">II", request_id, REQUESTS[cls]) + string(cls.encode()) + content + b"\x00"
    rest = string(b"QtKroPlainRequest") + struct.pack(">I", len(body)) + body
    return struct.pack(">I", 4 + len(rest)) + rest


def answer(p, root):
    """The bytes the server writes for one packet in a session of its own."""
    host = subprocess.Popen([os.path.join(build, "kro-host"), "--root", root, "kro"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    host.stdin.write(p)
    host.stdin.flush()
    got = b""
    deadline = time.time() + 5
    while time.time() < deadline:
        r, _, _ = select.select([host.stdout], [], [], 0.1)
        if not r:
            continue
        chunk = os.read(host.stdout.fileno(), 65536)
        if not chunk:
            break
        got += chunk
        if len(got) >= 4 and len(got) >= struct.unpack(">I", got[:4])[0]:
            break
    host.stdin.close()
    host.wait(timeout=10)
    return got


def main():
    root = tempfile.mkdtemp(prefix="kro-capture-fs.")
    os.makedirs(out, exist_ok=True)
    silent = []
    for i, cls in enumerate(sorted(REQUESTS)):
        p = packet(i + 1, cls)
        with open(os.path.join(out, "request-" + cls), "wb") as f:
            f.write(p)
        if not answer(p, root):
            silent.append(cls)
    print("%d packets; no answer to: %s" % (len(REQUESTS), ", ".join(silent) or "none"))


main()
