#!/usr/bin/env python3
"""A stand-in for KroServer64 that the launcher's tests start with --exe.

It reads the control pipe (descriptor 3) and standard input as frames and
behaves as FAKE_MODE says:
  echo       copies the control bytes to FAKE_DIR/ctrl and the standard-input
             bytes to FAKE_DIR/stdin, sends every QtBytes payload back, and
             at the end of input sends FAKE_DIR/errframes on standard error,
             then QtExitCode FAKE_EXIT and QtSubsysStdEof on standard output
             (with FAKE_EARLY_ERR=1 the errframes go out at once instead, after
             the control message)
  malformed  writes a frame whose size is 3 on standard output and waits
  flood      writes FAKE_MB MiB of QtBytes on standard output while a second
             thread writes FAKE_DIR/errframes 1000 times on standard error and
             then creates FAKE_DIR/logs-done
"""
import os
import struct
import sys
import threading
import time

mode = os.environ["FAKE_MODE"]
d = os.environ.get("FAKE_DIR", "/tmp")


def frame(name, body):
    n = name.encode()
    return struct.pack(">II", 8 + len(n) + len(body), len(n)) + n + body


def write_all(fd, data):
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def read_frames(fd, sink):
    buf = b""
    while True:
        chunk = os.read(fd, 65536)
        if not chunk:
            return
        sink.append(chunk)
        buf += chunk
        while len(buf) >= 8:
            size, nlen = struct.unpack(">II", buf[:8])
            if len(buf) < size:
                break
            yield buf[8:8 + nlen].decode(), buf[8 + nlen:size]
            buf = buf[size:]


def err_frames():
    with open(os.path.join(d, "errframes"), "rb") as f:
        return f.read()


if mode == "echo":
    ctrl = []
    for _ in read_frames(3, ctrl):
        break
    with open(os.path.join(d, "ctrl"), "wb") as f:
        f.write(b"".join(ctrl))
    early = os.environ.get("FAKE_EARLY_ERR") == "1"
    if early:
        write_all(2, err_frames())
    seen = []
    for name, body in read_frames(0, seen):
        if name == "QtBytes":
            write_all(1, frame("QtBytes", body))
        elif name == "QtSubsysStdEof":
            break
    with open(os.path.join(d, "stdin"), "wb") as f:
        f.write(b"".join(seen))
    if not early:
        write_all(2, err_frames())
    write_all(1, frame("QtExitCode", struct.pack(">II", 4, int(os.environ.get("FAKE_EXIT", "0")))))
    write_all(1, frame("QtSubsysStdEof", struct.pack(">I", 0)))
    sys.exit(0)

if mode == "malformed":
    write_all(1, struct.pack(">I", 3) + b"abc")
    time.sleep(60)
    sys.exit(0)

if mode == "flood":
    logs = err_frames()

    def log_writer():
        for _ in range(1000):
            write_all(2, logs)
        open(os.path.join(d, "logs-done"), "w").close()

    t = threading.Thread(target=log_writer)
    t.start()
    block = frame("QtBytes", struct.pack(">I", 1 << 16) + b"x" * (1 << 16))
    for _ in range(int(os.environ["FAKE_MB"]) * 16):
        write_all(1, block)
    t.join()
    write_all(1, frame("QtSubsysStdEof", struct.pack(">I", 0)))
    sys.exit(0)
