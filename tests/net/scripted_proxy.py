#!/usr/bin/env python3
"""A proxy that follows scripts, for the proxy connector's tests.

Usage: scripted_proxy.py PORTFILE LOGDIR SCRIPTFILE

Listens on 127.0.0.1 (a port of the system's choice, written to PORTFILE).
SCRIPTFILE holds one scenario per line, steps separated by blanks; the n-th
connection (from 0) is served by line n, and every byte read on it is
logged (hex) to LOGDIR/n once the connection is over. Steps:
  R<n>      read exactly n bytes
  RH        read up to and including an empty line (CR LF CR LF)
  S<hex>    send these bytes (one write)
  P         pause 50 ms (so the next send arrives in another read)
  E         echo until the client's end of stream, then close
  H         read (and log) until the client closes its side
  C         close now
  NEXT      close this connection and go on with the next one
The whole run is bounded: it gives up after 100 seconds.
"""
import binascii
import os
import signal
import socket
import sys
import time


def serve(srv, steps, log):
    conn, _ = srv.accept()
    got = bytearray()
    try:
        for step in steps:
            if step == "RH":
                while not got.endswith(b"\r\n\r\n"):
                    c = conn.recv(1)
                    if not c:
                        break
                    got.extend(c)
            elif step.startswith("R"):
                n = int(step[1:])
                while n > 0:
                    c = conn.recv(n)
                    if not c:
                        break
                    got.extend(c)
                    n -= len(c)
            elif step.startswith("S"):
                conn.sendall(binascii.unhexlify(step[1:]))
            elif step == "P":
                time.sleep(0.05)
            elif step in ("E", "H"):
                while True:
                    c = conn.recv(65536)
                    if not c:
                        break
                    got.extend(c)
                    if step == "E":
                        conn.sendall(c)
            elif step == "C":
                break
            elif step == "NEXT":
                conn.close()
                conn, _ = srv.accept()
    except OSError:
        pass
    finally:
        conn.close()
        tmp = log + ".tmp"
        with open(tmp, "w") as f:
            f.write(binascii.hexlify(bytes(got)).decode())
        os.rename(tmp, log)


def main():
    portfile, logdir, script = sys.argv[1:4]
    signal.alarm(100)
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.bind(("127.0.0.1", 0))
    srv.listen(8)
    with open(portfile + ".tmp", "w") as f:
        f.write(str(srv.getsockname()[1]))
    os.rename(portfile + ".tmp", portfile)
    with open(script) as f:
        scenarios = [line.split() for line in f if line.strip()]
    for i, steps in enumerate(scenarios):
        serve(srv, steps, os.path.join(logdir, str(i)))


if __name__ == "__main__":
    main()
