#!/usr/bin/python3
"""What the log keeps of STATs at each level, through kro-host and the
process: a STAT or LSTAT answered "no such file" tells that a name is not
there (sshfs asks so before it makes every name), so its record is written
only at the operations level, whether the local mount answers it or the
root finds no mount for the path; a STAT the root refuses for lack of
permission is written at the default level too.

  lookup_log_level.py KRO_HOST

Exit code 1 on any failure; every wait is bounded.
"""
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sftp_frames import (LSTAT, NO_SUCH_FILE, PERMISSION_DENIED, HostSession, check, s,  # noqa: E402
                         verdict)


def stat_lines(host, work, level):
    """The log lines of a session that looks up two names that are not
    there and one that it may not look at, at the level given; the
    replies are checked on the way."""
    pub, locked = os.path.join(work, "pub"), os.path.join(work, "locked")
    session = HostSession(host, work, None, log_name=level + ".log", level=level,
                          args=["--mount", "/pub=" + pub, "--mount", "/locked=" + locked + ":DeleteExist"])
    try:
        if not check(session.init(), level + ": the session starts"):
            return []
        session.request(LSTAT, s("/pub/missing"))
        check(session.status_of(session.reply(20)) == NO_SUCH_FILE, level + ": LSTAT of a missing name")
        check(session.stat(20, b"/nowhere/deeper") == NO_SUCH_FILE, level + ": STAT of a path in no mount")
        check(session.stat(20, b"/locked/f.txt") == PERMISSION_DENIED, level + ": STAT the mount does not allow")
        check(session.stat(20, b"/pub/f.txt") == 0, level + ": STAT of a file")
    finally:
        check(session.leave() is not None, level + ": kro-host ends with its client")
    deadline = time.monotonic() + 10
    while "session end" not in session.log_text() and time.monotonic() < deadline:
        time.sleep(0.05)
    text = session.log_text()
    check("session end" in text, level + ": the session's end is logged", text)
    return [line for line in text.splitlines() if " log " in line]


def main():
    host = sys.argv[1]
    with tempfile.TemporaryDirectory() as work:
        for name in ("pub", "locked"):
            os.mkdir(os.path.join(work, name))
            with open(os.path.join(work, name, "f.txt"), "w") as f:
                f.write("x")

        def naming(lines, path):
            return [line for line in lines if "path=" + path + ";" in line or line.endswith("path=" + path)
                    or "path=" + path + " " in line]

        lines = stat_lines(host, work, "sessions")
        check(not naming(lines, "/pub/missing"), "sessions: no line for the missing name", "\n".join(lines))
        check(not naming(lines, "/nowhere/deeper"), "sessions: no line for the path in no mount", "\n".join(lines))
        check(any("PermissionDenied" in line for line in naming(lines, "/locked/f.txt")),
              "sessions: the refusal for lack of permission is logged", "\n".join(lines))
        lines = stat_lines(host, work, "operations")
        for path in ("/pub/missing", "/nowhere/deeper"):
            check(any("NoSuch" in line for line in naming(lines, path)),
                  "operations: the lookup of " + path + " is logged", "\n".join(lines))
        check(any("PermissionDenied" in line for line in naming(lines, "/locked/f.txt")),
              "operations: the refusal for lack of permission is logged", "\n".join(lines))
    return verdict("lookup log level")


if __name__ == "__main__":
    sys.exit(main())
