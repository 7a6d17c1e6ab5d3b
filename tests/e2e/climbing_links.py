"""Link texts that pass through a link and then climb, made in order through
one session of a mount whose root holds the folders d and d/q and the link
d/s -> "." (THROUGH). A system resolves each name of a text, so a ".." after
a name climbs from wherever that name leads, now or later: each text must
be refused, or stand as the link asked for and lead below the root, also
once every later step is made.

One table for the local mount's test (linux_user_sftp.py: paramiko and
OpenSSH's sftp) and the remote mount's on each server
(remote_mount_servers.py: a version 6 LINK). What a test needs of a row:
the link's path below the root, its text, and whether the row is the step
that turns a folder into a link (text None); the checks are the helpers
below.
"""
import os

# The link the texts pass through, made before them (the local test makes
# it through its session, the remote one stands it on the server's disk).
THROUGH = ("d/s", ".")
# The folders of the root before the first row.
FOLDERS = ("d", "d/q")
# Eight times through d/s, then nine folders up: eight above d's folder.
DEEP = "/".join(["s"] * 8 + [".."] * 9)
# (link, text), in order. Text None: the folder at link is removed and made
# a link to "." (a text made through it before now climbs one more folder).
CLIMBING = (
    ("L1", "d/s/../../x"),
    ("d/L2", "s/../../x"),
    ("L3", "d/" + DEEP + "/x"),
    ("d/deep", DEEP + "/x"),
    ("chain", "d/s/../" * 40 + "../" * 40 + "etc/passwd"),
    ("d/t", "s/s/s/../.."),
    ("d/L4", "t/../../out"),
    # Made first with a name not there, then that name made a link up (out
    # of the root, then to it).
    ("d/L5", "e/x"),
    ("d/e", "../.."),
    ("d/e", ".."),
    ("d/L6", "q/../../x"),
    ("d/q", None),
    ("d/L7", "q/../../x"),
)


def below(root, path):
    """Whether path, its links followed on this machine, is the root or
    beneath it (root itself without links)."""
    real = os.path.realpath(path)
    return real == root or real.startswith(root + "/")


def row_wrong(root, link, text, made):
    """What is wrong after a row's request was answered (made: told
    success), or None: a link told made stands with its text and leads
    below the root; a refused one left no link with its text."""
    path = os.path.join(root, link)
    stands = os.path.islink(path) and os.readlink(path) == text
    if made and not stands:
        return "told made, not on the disk with its text"
    if made and not below(root, path):
        return "made, leading to " + os.path.realpath(path)
    if not made and stands:
        return "told refused, on the disk all the same"
    return None


def leading_out(root, links):
    """The links among those named (paths below root) that stand and lead
    out of it: "link -> where"."""
    return ["%s -> %s" % (n, os.path.realpath(os.path.join(root, n))) for n in links
            if os.path.lexists(os.path.join(root, n)) and not below(root, os.path.join(root, n))]


def texts_made(rows=CLIMBING):
    """The links of the rows that carry a text, each once, in order."""
    return list(dict.fromkeys(link for link, text in rows if text is not None))
