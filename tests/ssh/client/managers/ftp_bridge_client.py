#!/usr/bin/env python3
"""FTP client scenarios against the FTP-to-SFTP bridge, with python's ftplib
and raw sockets. Each scenario checks replies and the files the SFTP server
holds (the server's folder is local: --root), prints "ok <name>" per passed
scenario and exits non-zero with the failing check's message otherwise.

usage: ftp_bridge_client.py PORT ROOT SFTPDIR VERSION SCENARIO...
  ROOT     the server's folder on this machine
  SFTPDIR  the same folder as the SFTP server names it
  VERSION  the SFTP version the bridge negotiates (3 or 6)
"""
import ftplib
import hashlib
import os
import socket
import sys
import threading
import time

PORT = int(sys.argv[1])
ROOT = sys.argv[2]
SFTPDIR = sys.argv[3]
VERSION = int(sys.argv[4])
HOST = os.environ.get("FTP_HOST", "127.0.0.1")
SD = SFTPDIR.rstrip("/")


def connect(password="any"):
    f = ftplib.FTP()
    f.connect(HOST, PORT, timeout=60)
    f.login("user", password)
    f.cwd(SFTPDIR)
    return f


def local(name):
    return os.path.join(ROOT, name)


def expect_error(code, fn, *args):
    try:
        fn(*args)
    except ftplib.all_errors as e:
        assert str(e).startswith(str(code)), "expected %s, got %r" % (code, str(e))
        return str(e)
    raise AssertionError("expected %s, got success" % code)


def blob(n, seed):
    out = bytearray()
    h = hashlib.sha256(seed.encode()).digest()
    while len(out) < n:
        h = hashlib.sha256(h).digest()
        out += h
    return bytes(out[:n])


def retr(f, name, rest=None):
    chunks = []
    f.retrbinary("RETR " + name, chunks.append, rest=rest)
    return b"".join(chunks)


class Raw:
    """A control connection spoken byte by byte."""

    def __init__(self):
        self.s = socket.create_connection((HOST, PORT), timeout=30)
        self.buf = b""
        assert self.line().startswith(b"220 ")

    def send(self, data):
        self.s.sendall(data)

    def line(self):
        while b"\r\n" not in self.buf:
            d = self.s.recv(65536)
            if not d:
                raise EOFError("closed with %r" % self.buf)
            self.buf += d
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def reply(self):
        line = self.line()
        if line[3:4] == b"-":
            code = line[:3]
            while True:
                more = self.line()
                if more.startswith(code + b" "):
                    break
        return line

    def closed(self):
        try:
            while True:
                d = self.s.recv(65536)
                if not d:
                    return True
                self.buf += d
        except (ConnectionResetError, socket.timeout):
            return False


def scenario_login():
    r = Raw()
    for cmd, code in [(b"PWD", b"530"), (b"NOOP", b"200"), (b"SYST", b"215"), (b"REIN", b"220"),
                      (b"LANG fr", b"200"), (b"USERX", b"530"), (b"   ", b"530"), (b"USER a", b"331"),
                      (b"PASS whatever", b"230"), (b"USER a", b"230"), (b"PASS x", b"202"),
                      (b"USERX", b"502"), (b"   ", b"502"), (b"user b", b"230")]:
        r.send(cmd + b"\r\n")
        got = r.reply()
        assert got.startswith(code), (cmd, got)
    r.send(b"FEAT\r\n")
    feat = r.line()
    assert feat == b"211-Features:", feat
    lines = [r.line() for _ in range(9)]
    assert lines == [b" LANG EN*", b" UTF8", b" MDTM", b" SIZE", b" REST STREAM", b" TVFS", b" EPSV",
                     b" EPRT", b"211 End"], lines
    for opts, code in [(b"OPTS utf8 On", b"202"), (b"OPTS UTF8", b"501"), (b"OPTS UTF8  ON", b"501"),
                       (b"OPTS UTF8 off", b"504"), (b"OPTS MLST type;", b"501 Unrecognized option"),
                       (b"OPTS SIZE x", b"501 No options"), (b"OPTS", b"501 No option specified")]:
        r.send(opts + b"\r\n")
        got = r.reply()
        assert got.startswith(code), (opts, got)
    r.send(b"QUIT\r\nNOOP\r\n")
    assert r.reply() == b"221 Service closing control connection"
    assert r.closed()
    assert r.buf == b"", r.buf


def scenario_lines():
    r = Raw()
    r.send(b"USER u\r\nPASS p\r\n")
    r.reply()
    r.reply()
    # Every line ending gives one reply; empty lines give none.
    r.send(b"NOOP\r\nNOOP\nNOOP\rNOOP\r\r\n\nNOOP\r\n\r\n")
    for _ in range(5):
        assert r.reply() == b"200 OK"
    # Eleven lines in one packet all run.
    r.send(b"NOOP\r\n" * 11)
    for _ in range(11):
        assert r.reply() == b"200 OK"
    # A line of 32768 bytes runs.
    r.send(b"NOOP " + b"x" * (32768 - 5) + b"\r\n")
    assert r.reply() == b"200 OK"
    r.send(b"NOOP\r\n")
    assert r.reply() == b"200 OK"
    # 32769 bytes end the session without a reply.
    r.send(b"NOOP " + b"x" * (32769 - 5) + b"\r\n")
    r.closed()
    assert r.buf == b"", r.buf
    # So does an endless line without any line end.
    r = Raw()
    try:
        r.send(b"y" * 40000)
    except OSError:
        pass
    r.closed()
    assert r.buf == b"", r.buf
    # A client that sends its last commands together with the end of its
    # input gets their replies, and then the connection is closed.
    r = Raw()
    r.send(b"USER u\r\nPASS p\r\nNOOP\r\nSYST\r\n")
    r.s.shutdown(socket.SHUT_WR)
    assert r.closed()
    assert r.buf == b"331 User name OK, need password\r\n230 User logged in\r\n200 OK\r\n215 UNIX\r\n", r.buf


def scenario_directories():
    f = connect()
    assert f.pwd() == SFTPDIR
    f.mkd("sub")
    assert os.path.isdir(local("sub"))
    expect_error(550, f.mkd, "sub")
    assert f.cwd("sub").startswith("250")
    assert f.pwd() == SD + "/sub"
    assert f.sendcmd("CDUP").startswith("250")
    assert f.pwd() == SFTPDIR
    assert f.sendcmd("XCWD sub").startswith("250")
    assert f.sendcmd("XCUP").startswith("250")
    assert f.sendcmd("CWD").startswith('250 "%s"' % SFTPDIR)
    expect_error(501, f.sendcmd, "XCWD")
    with open(local("plain"), "wb") as w:
        w.write(b"x")
    expect_error(550, f.cwd, "plain")
    assert f.pwd() == SFTPDIR
    if VERSION == 3:
        # A quotation mark in the path is doubled (kro-host refuses such
        # names, as the system it stands for does).
        os.mkdir(local('q"d'))
        f.cwd('q"d')
        assert f.sendcmd("PWD") == '257 "%s/q""d" is current directory' % SD
        f.cwd("..")
        f.rmd('q"d')
    f.rmd("sub")
    assert not os.path.exists(local("sub"))
    expect_error(550, f.rmd, "sub")
    expect_error(501, f.sendcmd, "MKD")
    f.quit()


def scenario_files():
    f = connect()
    data = blob(3 * 1024 * 1024 + 17, "files")
    with open(local("up.bin"), "wb"):
        pass
    import io
    f.storbinary("STOR up.bin", io.BytesIO(data))
    with open(local("up.bin"), "rb") as r:
        assert r.read() == data
    assert f.size("up.bin") == len(data)
    assert retr(f, "up.bin") == data
    # REST both ways.
    assert retr(f, "up.bin", rest=1000000) == data[1000000:]
    assert retr(f, "up.bin", rest=len(data)) == b""
    with open(local("resume.bin"), "wb") as w:
        w.write(data[:777])
    f.storbinary("STOR resume.bin", io.BytesIO(data[777:]), rest=777)
    with open(local("resume.bin"), "rb") as r:
        assert r.read() == data
    # REST then another command loses the offset.
    f.sendcmd("REST 100")
    f.sendcmd("NOOP")
    assert retr(f, "up.bin")[:10] == data[:10]
    # APPE.
    f.storbinary("APPE app.bin", io.BytesIO(data[:5000]))
    f.storbinary("APPE app.bin", io.BytesIO(data[5000:9000]))
    with open(local("app.bin"), "rb") as r:
        assert r.read() == data[:9000]
    # Empty files.
    f.storbinary("STOR empty.bin", io.BytesIO(b""))
    assert os.path.getsize(local("empty.bin")) == 0
    assert retr(f, "empty.bin") == b""
    expect_error(550, retr, f, "missing.bin")
    expect_error(501, f.sendcmd, "RETR")
    # RNFR/RNTO, DELE.
    f.sendcmd("RNFR app.bin")
    assert f.sendcmd("RNTO app2.bin").startswith("250")
    assert os.path.exists(local("app2.bin")) and not os.path.exists(local("app.bin"))
    f.sendcmd("RNFR app2.bin")
    f.sendcmd("NOOP")
    expect_error(503, f.sendcmd, "RNTO x")
    f.sendcmd("RNFR nothing")
    expect_error(553, f.sendcmd, "RNTO x")
    assert f.delete("app2.bin").startswith("250")
    expect_error(550, f.delete, "app2.bin")
    # SIZE refusals.
    expect_error(550, f.size, ".")
    f.sendcmd("TYPE A")
    expect_error(550, f.size, "up.bin")
    expect_error(501, f.sendcmd, "REST 5")
    f.sendcmd("TYPE I")
    f.quit()


def stor_raw(f, cmd, data, chunk=65536):
    """STOR without ftplib's own TYPE command, in chunks of the given size."""
    conn = f.transfercmd(cmd)
    for i in range(0, len(data), chunk):
        conn.sendall(data[i:i + chunk])
        if chunk < 16:
            time.sleep(0.001)
    conn.close()
    return f.voidresp()


def retr_raw(f, cmd):
    conn = f.transfercmd(cmd)
    got = b""
    while True:
        d = conn.recv(65536)
        if not d:
            break
        got += d
    conn.close()
    f.voidresp()
    return got


def scenario_ascii():
    f = connect()
    text = b"one\r\ntwo\r\n\r\nthree\r\nlast"
    f.sendcmd("TYPE A")
    # Small chunks split CR LF pairs between reads.
    stor_raw(f, "STOR text.txt", text, chunk=3)
    with open(local("text.txt"), "rb") as r:
        stored = r.read()
    # A version 3 server without a newline announcement keeps LF; a version
    # 6 server (kro-host) keeps CR LF, as version 4 and later define.
    nl = b"\n" if VERSION == 3 else b"\r\n"
    assert stored == text.replace(b"\r\n", nl), stored
    assert retr_raw(f, "RETR text.txt") == text
    # A CR that ends the upload is written as it is.
    stor_raw(f, "STOR cr.txt", b"a\r\nb\r")
    with open(local("cr.txt"), "rb") as r:
        assert r.read() == b"a" + nl + b"b\r"
    big = b"line of text\r\n" * 300000
    stor_raw(f, "STOR big.txt", big)
    with open(local("big.txt"), "rb") as r:
        assert r.read() == big.replace(b"\r\n", nl)
    assert retr_raw(f, "RETR big.txt") == big
    f.sendcmd("TYPE I")
    assert retr_raw(f, "RETR text.txt") == stored
    f.quit()


def scenario_listing():
    os.mkdir(local("list"))
    for name in ["a.txt", "B.TXT", "c.bin", "\u00e9t\u00e9.txt"]:
        with open(local("list/" + name), "wb") as w:
            w.write(b"1234")
    os.mkdir(local("list/dir"))
    os.mkdir(local("list/-x"))
    os.symlink("a.txt", local("list/link"))
    os.symlink("dir", local("list/dlink"))
    os.symlink("missing", local("list/dangling"))
    f = connect()
    f.cwd("list")
    names = set(f.nlst())
    assert {"a.txt", "B.TXT", "c.bin", "\u00e9t\u00e9.txt", "dir", "link"} <= names, names
    assert set(f.nlst("*.txt")) == {"a.txt", "B.TXT", "\u00e9t\u00e9.txt"}, f.nlst("*.txt")
    lines = []
    f.retrlines("LIST -la", lines.append)
    by = {l.split()[-1] if " -> " not in l else l.split(" -> ")[0].split()[-1]: l for l in lines}
    assert by["a.txt"].startswith("-"), by
    assert by["dir"].startswith("d"), by
    assert " -> " in by["link"] and by["link"].endswith("link -> a.txt"), by["link"]
    assert by["link"].startswith("l"), by["link"]
    assert by["dlink"].endswith("dlink -> dir"), by["dlink"]
    lines = []
    f.retrlines("LIST -la *.TXT", lines.append)
    assert len(lines) == 3, lines
    lines = []
    f.retrlines("LIST a.txt", lines.append)
    assert len(lines) == 1 and lines[0].endswith(" a.txt"), lines
    lines = []
    f.retrlines("LIST -x", lines.append)
    assert lines == [] or all(".." in l or l.split()[-1] in (".", "..") for l in lines), lines
    expect_error(550, f.retrlines, "LIST nothing-here", print)
    lines = []
    f.retrlines("NLST", lines.append)
    assert "link" in lines
    f.quit()


def scenario_times_and_modes():
    f = connect()
    with open(local("t.txt"), "wb") as w:
        w.write(b"t")
    os.utime(local("t.txt"), (0, 951782400))
    assert f.sendcmd("MDTM t.txt") == "213 20000229000000"
    assert f.sendcmd("MDTM 20010203040506 t.txt") == "200 File modification time set"
    assert int(os.stat(local("t.txt")).st_mtime) == 981173106
    expect_error(550, f.sendcmd, "MDTM 2001020304050 t.txt")
    expect_error(550, f.sendcmd, "MDTM 19691231235959 t.txt")
    expect_error(501, f.sendcmd, "MDTM")
    assert f.sendcmd("SITE CHMOD 640 t.txt").startswith("200")
    if VERSION == 3:
        # kro-host keeps only what its file attributes can hold.
        assert os.stat(local("t.txt")).st_mode & 0o777 == 0o640
    expect_error(501, f.sendcmd, "SITE CHMOD 0755 t.txt")
    expect_error(501, f.sendcmd, "SITE CHMOD 78 t.txt")
    expect_error(501, f.sendcmd, "SITE chmod 644")
    expect_error(501, f.sendcmd, "SITE HELP")
    expect_error(501, f.sendcmd, "SITE")
    if VERSION < 4:
        expect_error(501, f.sendcmd, "SITE CHOWN root t.txt")
    else:
        import grp
        import pwd
        me = pwd.getpwuid(os.getuid()).pw_name
        group = grp.getgrgid(os.getgid()).gr_name
        # The owner and group names reach the version 6 server, which may
        # refuse the change (kro-host grants no privilege to change owners).
        for spec in [me, ":" + group, "%s:%s" % (me, group)]:
            try:
                got = f.sendcmd("SITE CHOWN %s t.txt" % spec)
            except ftplib.all_errors as e:
                got = str(e)
            assert got.startswith("200") or got.startswith("501 Server sent error code PermissionDenied"), got
        expect_error(550, f.sendcmd, "SITE CHOWN %s missing.txt" % me)
        assert os.stat(local("t.txt")).st_uid == os.getuid()
    for cmd, code in [("STRU r", "504"), ("STRU F", "200"), ("MODE b", "504"), ("mode s", "200"),
                      ("TYPE", "504"), ("TYPE L 8", "504"), ("TYPE A N", "200"), ("TYPE I", "200"),
                      ("PORT 1,2,3", "501"), ("EPRT |3|x|1|", "522"), ("ABOR", "226 Nothing to abort")]:
        try:
            got = f.sendcmd(cmd)
        except ftplib.all_errors as e:
            got = str(e)
        assert got.startswith(code), (cmd, got)
    f.sendcmd("PASV")
    assert f.sendcmd("ABOR") == "226 Passive mode exited"
    f.quit()


def scenario_data_modes():
    import io
    data = blob(200000, "modes")
    with open(local("m.bin"), "wb") as w:
        w.write(data)
    f = connect()
    # Passive, extended passive, active with PORT and with EPRT.
    f.set_pasv(True)
    assert retr(f, "m.bin") == data
    f.sendcmd("EPSV")  # a listener the next command replaces
    f.af = socket.AF_INET6  # makes ftplib use EPSV
    assert retr(f, "m.bin") == data
    f.af = socket.AF_INET
    f.set_pasv(False)
    assert retr(f, "m.bin") == data
    f.storbinary("STOR m2.bin", io.BytesIO(data))
    # EPRT by hand.
    srv = socket.create_server(("127.0.0.1", 0))
    port = srv.getsockname()[1]
    assert f.sendcmd("EPRT |1|127.0.0.1|%d|" % port).startswith("200")
    f.putcmd("RETR m.bin")
    conn, _ = srv.accept()
    assert f.getresp().startswith("150")
    got = b""
    while True:
        d = conn.recv(65536)
        if not d:
            break
        got += d
    conn.close()
    assert f.voidresp().startswith("226")
    assert got == data
    # A passive listener with nobody connecting gives up after 10 seconds.
    f.set_pasv(True)
    f.sendcmd("PASV")
    f.putcmd("RETR m.bin")
    assert f.getresp().startswith("150")
    t0 = time.time()
    resp = f.getmultiline()
    assert resp.startswith("425 Data connection failed to open in time"), resp
    assert 8 < time.time() - t0 < 20
    f.quit()
    with open(local("m2.bin"), "rb") as r:
        assert r.read() == data


def scenario_pasv_foreign():
    # A connection to the passive port from another address is refused; the
    # client's own connection still gets the data.
    data = blob(1000, "foreign")
    with open(local("f.bin"), "wb") as w:
        w.write(data)
    f = connect()
    resp = f.sendcmd("PASV")
    nums = resp[resp.index("(") + 1:resp.index(")")].split(",")
    port = int(nums[4]) * 256 + int(nums[5])
    intruder = socket.socket()
    intruder.bind(("127.0.0.2", 0))
    intruder.connect(("127.0.0.1", port))
    intruder.settimeout(5)
    f.putcmd("RETR f.bin")
    assert f.getresp().startswith("150")
    got = b""
    try:
        got = intruder.recv(100)
    except (ConnectionResetError, socket.timeout):
        pass
    assert got == b"", got
    mine = socket.create_connection(("127.0.0.1", port))
    received = b""
    while True:
        d = mine.recv(65536)
        if not d:
            break
        received += d
    assert f.voidresp().startswith("226")
    assert received == data
    f.quit()


def scenario_abort_and_quit():
    data = blob(64 * 1024 * 1024, "abort")
    with open(local("big.bin"), "wb") as w:
        w.write(data)
    f = connect()
    conn = f.transfercmd("RETR big.bin")
    conn.recv(65536)
    f.putcmd("ABOR")
    conn.close()
    # The transfer answers 426 then 226 (or ends first with its own error).
    first = f.getline()
    assert first.startswith("426") or first.startswith("226"), first
    if first.startswith("426"):
        second = f.getline()
        assert second.startswith("226"), second
    assert f.sendcmd("NOOP") == "200 OK"
    # QUIT during a transfer waits for the transfer's own reply.
    conn = f.transfercmd("RETR big.bin")
    f.putcmd("QUIT")
    got = 0
    while True:
        d = conn.recv(1 << 20)
        if not d:
            break
        got += len(d)
    conn.close()
    assert got == len(data)
    assert f.getline().startswith("226")
    assert f.getline() == "221 Service closing control connection"
    # A STOR whose data connection is reset answers 426; what was written
    # stays for a resume.
    f = connect()
    conn = f.transfercmd("STOR reset.bin")
    conn.sendall(data[:1 << 20])
    time.sleep(0.5)
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    conn.close()
    resp = f.getmultiline()
    assert resp.startswith("426"), resp
    kept = os.path.getsize(local("reset.bin"))
    assert 0 < kept <= 1 << 20, kept
    f.quit()


def scenario_ipv6():
    # Run with FTP_HOST=::1: EPSV and EPRT carry the data, PASV is refused.
    import io
    data = blob(300000, "ipv6")
    f = connect()
    assert f.af == socket.AF_INET6
    expect_error(500, f.sendcmd, "PASV")
    f.storbinary("STOR six.bin", io.BytesIO(data))
    assert retr(f, "six.bin") == data
    f.set_pasv(False)
    assert retr(f, "six.bin") == data
    expect_error(501, f.sendcmd, "EPRT |1|::1|2000|")
    f.quit()
    with open(local("six.bin"), "rb") as r:
        assert r.read() == data


def scenario_scripted():
    # Against ftp_bridge_sftp_server.py, run by the bridge with "exec".
    content = bytes((i * 7 + i // 251) & 255 for i in range(100000))
    f = connect()
    lines = []
    f.retrlines("LIST", lines.append)
    by = {l.split()[-1] if " -> " not in l else l.split(" -> ")[0].split()[-1]: l for l in lines}
    assert by["good"].startswith("l") and by["good"].endswith(" good -> target"), by["good"]
    assert by["bad"].startswith("d") and by["bad"].endswith(" bad"), by["bad"]
    # Neither answer: the type becomes unknown (5), which the long form
    # shows as a plain entry, no longer as a link.
    assert by["worse"].startswith("-") and by["worse"].endswith(" worse"), by["worse"]
    assert by["f"].startswith("-") and " 100000 " in by["f"], by["f"]
    # Short reads: the file still arrives whole and in order.
    assert retr(f, "f") == content
    assert retr(f, "f", rest=12345) == content[12345:]
    # Files that end while READs sent before a short read are still out
    # (the first READ is 12,288 bytes, six go out): their end-of-file
    # answers come before the gap is read again, and must not end it.
    for size in (500, 5000, 12288, 30000, 73728):
        got = retr(f, "n%d" % size)
        assert got == content[:size], (size, len(got))
    assert retr(f, "n5000", rest=100) == content[100:5000]
    # A READ answered by status OK is a failure.
    msg = expect_error(451, retr, f, "ok")
    assert msg.startswith("451 Error retrieving file, SFTP server sent error code Ok"), msg
    assert f.sendcmd("NOOP") == "200 OK"
    # An active transfer whose data connection never opens.
    closed = socket.socket()
    closed.bind(("127.0.0.1", 0))
    port = closed.getsockname()[1]
    closed.close()
    assert f.sendcmd("PORT 127,0,0,1,%d,%d" % (port >> 8, port & 255)).startswith("200")
    f.putcmd("RETR f")
    assert f.getresp().startswith("150")
    resp = f.getmultiline()
    assert resp.startswith("425 Error opening data connection"), resp
    # Every handle of the transfers above was closed, however they ended.
    f.set_pasv(True)
    assert retr(f, "open") == b"0"
    f.quit()


def scenario_concurrent():
    # Several control connections at once, each with its own SFTP channel
    # on the one SSH connection, moving data both ways.
    import io
    data = blob(1500000, "shared")
    with open(local("shared.bin"), "wb") as w:
        w.write(data)
    errors = []

    def session(n):
        try:
            f = connect()
            mine = blob(700000 + n, "mine%d" % n)
            f.storbinary("STOR mine%d.bin" % n, io.BytesIO(mine))
            for _ in range(3):
                assert retr(f, "shared.bin") == data
            assert retr(f, "mine%d.bin" % n) == mine
            f.quit()
        except Exception as e:  # reported below
            errors.append("session %d: %r" % (n, e))

    threads = [threading.Thread(target=session, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors


def scenario_password():
    # The bridge was started with the password "secret".
    f = ftplib.FTP()
    f.connect(HOST, PORT, timeout=30)
    t0 = time.time()
    expect_error(530, f.login, "u", "wrong")
    assert time.time() - t0 >= 0.9
    expect_error(530, f.login, "u", "wrong")
    f.login("u", "secret")
    f.quit()
    f = ftplib.FTP()
    f.connect(HOST, PORT, timeout=30)
    expect_error(530, f.login, "u", "a")
    expect_error(530, f.login, "u", "b")
    expect_error(421, f.login, "u", "c")


def run(cmd, stdin=None, both=False):
    """The program's output; with both, its standard error follows."""
    import subprocess
    p = subprocess.run(cmd, input=stdin, capture_output=True, timeout=300)
    assert p.returncode == 0, (cmd, p.returncode, p.stdout[-2000:], p.stderr[-2000:])
    return p.stdout + p.stderr if both else p.stdout


def sha(path):
    with open(path, "rb") as r:
        return hashlib.sha256(r.read()).hexdigest()


def peer_files(tag):
    os.makedirs(os.path.join(ROOT, tag), exist_ok=True)
    work = os.path.join(os.path.dirname(ROOT), "client-" + tag)
    os.makedirs(work, exist_ok=True)
    src = os.path.join(work, "src.bin")
    with open(src, "wb") as w:
        w.write(blob(2 * 1024 * 1024 + 5, tag))
    text = os.path.join(work, "text.txt")
    with open(text, "wb") as w:
        w.write(b"alpha\nbeta\n" * 1000)
    return work, src, text


def scenario_curl():
    work, src, text = peer_files("curl")
    url = "ftp://u:p@%s:%d/curl/" % (HOST, PORT)
    for mode, extra in [("epsv", []), ("pasv", ["--disable-epsv"]), ("eprt", ["-P", "-"]),
                        ("port", ["-P", "-", "--disable-eprt"])]:
        run(["curl", "-sS", "--fail"] + extra + ["-T", src, url + mode + ".bin"])
        assert sha(local("curl/" + mode + ".bin")) == sha(src), mode
        out = os.path.join(work, mode + ".out")
        run(["curl", "-sS", "--fail"] + extra + ["-o", out, url + mode + ".bin"])
        assert sha(out) == sha(src), mode
    # Resume a download and an upload, append, list, names.
    with open(os.path.join(work, "src.bin"), "rb") as r:
        data = r.read()
    part = os.path.join(work, "part.out")
    with open(part, "wb") as w:
        w.write(data[:100000])
    run(["curl", "-sS", "--fail", "-C", "-", "-o", part, url + "epsv.bin"])
    assert sha(part) == sha(src)
    with open(local("curl/up.bin"), "wb") as w:
        w.write(data[:123456])
    run(["curl", "-sS", "--fail", "-C", "-", "-T", src, url + "up.bin"])
    assert sha(local("curl/up.bin")) == sha(src)
    run(["curl", "-sS", "--fail", "-a", "-T", text, url + "app.txt"])
    run(["curl", "-sS", "--fail", "-a", "-T", text, url + "app.txt"])
    with open(text, "rb") as r:
        assert open(local("curl/app.txt"), "rb").read() == r.read() * 2
    names = run(["curl", "-sS", "--fail", "-l", url]).decode().split()
    assert "epsv.bin" in names and "app.txt" in names, names
    listing = run(["curl", "-sS", "--fail", url]).decode()
    assert any(l.startswith("-") and l.endswith(" epsv.bin") for l in listing.splitlines()), listing
    # An ASCII download (curl may turn the wire's CR LF back into LF; the
    # wire itself is checked by the ascii scenario).
    out = os.path.join(work, "ascii.out")
    run(["curl", "-sS", "--fail", "-B", "-o", out, url + "app.txt"])
    assert open(out, "rb").read().replace(b"\r\n", b"\n") == (b"alpha\nbeta\n" * 1000) * 2
    run(["curl", "-sS", "--fail", "-Q", "-DELE app.txt", url])
    assert not os.path.exists(local("curl/app.txt"))
    # SIZE and MDTM.
    os.utime(local("curl/epsv.bin"), (0, 951782400))
    head = run(["curl", "-sS", "--fail", "-I", url + "epsv.bin"]).decode()
    assert "Content-Length: %d" % len(data) in head, head
    assert "Last-Modified: Tue, 29 Feb 2000 00:00:00 GMT" in head, head
    # MKD (and CWD into it), RNFR/RNTO, SITE CHMOD, RMD.
    run(["curl", "-sS", "--fail", "--ftp-create-dirs", "-T", text, url + "new/t.txt"])
    assert os.path.isdir(local("curl/new")) and os.path.exists(local("curl/new/t.txt"))
    run(["curl", "-sS", "--fail", "-Q", "-RNFR new/t.txt", "-Q", "-RNTO new/u.txt", "-Q", "-SITE CHMOD 600 new/u.txt",
         "-Q", "-DELE new/u.txt", "-Q", "-RMD new", url])
    assert not os.path.exists(local("curl/new"))


def scenario_lftp():
    work, src, text = peer_files("lftp")
    with open(src, "rb") as r:
        data = r.read()
    script = ("set ftp:ssl-allow no; set net:max-retries 1; set net:timeout 30; set ftp:passive-mode %s; "
              "set ftp:prefer-epsv %s; cd lftp; pwd; put %s -o a.bin; get a.bin -o %s/a.out; "
              "get -c a.bin -o %s/part.out; put -c %s -o r.bin; mkdir d; mv a.bin d/b.bin; cls -1 d; nlist d; "
              "quote MDTM d/b.bin; quote SIZE d/b.bin; site chmod 600 d/b.bin; cd d; cd ..; rm d/b.bin; rm r.bin; "
              "rmdir d; quit")
    for passive, epsv in [("on", "yes"), ("on", "no"), ("off", "no")]:
        # A partial download and a partial upload to resume (REST).
        with open(os.path.join(work, "part.out"), "wb") as w:
            w.write(data[:100000])
        with open(local("lftp/r.bin"), "wb") as w:
            w.write(data[:123456])
        out = run(["lftp", "-d", "-u", "u,p", "-p", str(PORT), "-e",
                   script % (passive, epsv, src, work, work, src), HOST], both=True).decode(errors="replace")
        assert "b.bin" in out, out
        assert "REST 100000" in out and "REST 123456" in out, out
        assert "213 " in out, out
        assert sha(os.path.join(work, "a.out")) == sha(src)
        assert sha(os.path.join(work, "part.out")) == sha(src)
        assert not os.path.exists(local("lftp/d")) and not os.path.exists(local("lftp/r.bin"))
    # lftp's ASCII mode converts on its own side and sends TYPE I; the text
    # still comes back as it was.
    out = run(["lftp", "-u", "u,p", "-p", str(PORT), "-e",
               "set ftp:ssl-allow no; cd lftp; put -a %s -o t.txt; get -a t.txt -o %s/t.out; ls; quit" % (text, work),
               HOST]).decode()
    assert "t.txt" in out
    with open(text, "rb") as r:
        assert open(os.path.join(work, "t.out"), "rb").read() == r.read()


def scenario_tnftp():
    work, src, text = peer_files("tnftp")
    with open(src, "rb") as r:
        data = r.read()
    with open(os.path.join(work, "r.out"), "wb") as w:
        w.write(data[:100000])
    commands = ("user u p\nbinary\ncd tnftp\npwd\nput %s b.bin\nget b.bin %s/b.out\nreget b.bin %s/r.out\n"
                "ascii\nput %s t.txt\nget t.txt %s/t.out\nappend %s a.txt\nappend %s a.txt\nbinary\n"
                "passive off\nget b.bin %s/c.out\nepsv4 off\nget b.bin %s/d.out\npassive on\nget b.bin %s/e.out\n"
                "epsv4 on\nmodtime b.bin\nsize b.bin\nmkdir d\nrename b.bin d/b.bin\nchmod 600 d/b.bin\n"
                "cd d\ncdup\nnlist d\ndir\ndelete d/b.bin\nrmdir d\nquit\n"
                % (src, work, work, text, work, text, text, work, work, work))
    out = run(["tnftp", "-n", "-d", HOST, str(PORT)], stdin=commands.encode(), both=True).decode(errors="replace")
    for name in ["b.out", "r.out", "c.out", "d.out", "e.out"]:
        assert sha(os.path.join(work, name)) == sha(src), name
    # Every data command of the passive and active kinds was used.
    for cmd in ["---> EPSV", "---> PASV", "---> EPRT", "---> PORT", "---> REST 100000", "---> APPE", "---> MKD",
                "---> RNFR", "---> SITE CHMOD", "---> MDTM", "---> SIZE", "---> NLST", "---> CDUP", "---> RMD"]:
        assert cmd in out, (cmd, out)
    # tnftp sends CR LF; the server keeps its own newline.
    nl = b"\n" if VERSION == 3 else b"\r\n"
    with open(text, "rb") as r:
        original = r.read()
    assert open(local("tnftp/t.txt"), "rb").read() == original.replace(b"\n", nl)
    assert open(os.path.join(work, "t.out"), "rb").read() == original
    assert open(local("tnftp/a.txt"), "rb").read() == original.replace(b"\n", nl) * 2
    assert "d/b.bin" in out or "b.bin" in out, out
    assert not os.path.exists(local("tnftp/d"))


SCENARIOS = {name[len("scenario_"):]: fn for name, fn in globals().items() if name.startswith("scenario_")}

if __name__ == "__main__":
    for name in sys.argv[5:]:
        SCENARIOS[name]()
        print("ok", name, flush=True)
