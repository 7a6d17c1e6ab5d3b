#!/usr/bin/env python3
"""Checks that the documentation's links lead somewhere.

Every relative link of a Markdown file ([text](path), [text](path#anchor),
[text](#anchor)) must name a file or folder that exists, and its anchor a
heading of that file (its slug, as the repository's web view makes it:
lower case, punctuation but `-` and `_` dropped, blanks as `-`, a repeated
heading numbered `-1`, `-2`, ...) or an `<a id="...">` in it. Outside
Markdown (the man page, code comments, tests, scripts) a reference such as
`docs/remote-mount.md#races` or `README.md#the-log` is held to the same
rule, read from the file's own folder or from the top of the tree.

    scripts/check-doc-links.py [SOURCE_DIR]   check the tree (default: this one)
    scripts/check-doc-links.py --self-test    show that a broken anchor, a
                                              missing file and a link to a
                                              heading inside a code block
                                              are caught

Exit status 0 when every link resolves, 1 with one line per broken link.
"""

import os
import re
import sys
import tempfile

# Folders that hold no documentation or references to it.
SKIPPED_DIRS = {".git", ".github", "__pycache__", "corpus"}
TEXT_EXTS = (".md", ".h", ".hpp", ".cpp", ".cc", ".c", ".py", ".sh", ".txt",
             ".cmake", ".1", ".expect", "")
MAX_BYTES = 1 << 20

LINK_RE = re.compile(r"\[(?:[^\[\]]|\[[^\]]*\])*\]\(([^()\s]+)(?:\s+\"[^\"]*\")?\)")
REF_RE = re.compile(r"((?:[A-Za-z0-9_.-]+/)*[A-Za-z0-9_.-]+\.md)#([A-Za-z0-9_-]+)")
HEADING_RE = re.compile(r"^ {0,3}(#{1,6})\s+(.*?)\s*#*\s*$")
ANCHOR_RE = re.compile(r"<a\s+(?:id|name)=\"([^\"]+)\"")
FENCE_RE = re.compile(r"^ {0,3}(```+|~~~+)")


def slug(text):
    """The anchor the repository's web view gives a heading."""
    text = re.sub(r"<[^>]+>", "", text)            # inline HTML
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", text)  # links: their text
    text = text.lower()
    text = "".join(c for c in text if c.isalnum() or c in " -_")
    return text.replace(" ", "-")


ANCHORS = {}


def prose_lines(path):
    """(line number, line) of a Markdown file, each line of a fenced code
    block (its fences too) given as an empty line, so that no heading or
    link is read inside one. One more empty line ends the file."""
    fence = None
    with open(path, encoding="utf-8") as f:
        lines = list(enumerate(f, 1))
    for number, line in lines:
        m = FENCE_RE.match(line)
        if m:
            mark = m.group(1)
            if fence is None:
                fence = mark[0] * 3
            elif mark.startswith(fence):
                fence = None
            line = "\n"
        elif fence is not None:
            line = "\n"
        yield number, line
    yield len(lines) + 1, "\n"


def anchors_of(path):
    """Every anchor of a Markdown file: its headings' slugs and its ids."""
    if path in ANCHORS:
        return ANCHORS[path]
    found = set()
    counts = {}
    for _, line in prose_lines(path):
        found.update(ANCHOR_RE.findall(line))
        m = HEADING_RE.match(line)
        if m:
            base = slug(m.group(2))
            n = counts.get(base, 0)
            counts[base] = n + 1
            found.add(base if n == 0 else "%s-%d" % (base, n))
    ANCHORS[path] = found
    return found


def markdown_links(path):
    """(line number, target) of each link outside code blocks and spans.

    A link's text may run over a line end, so each paragraph is read whole;
    a code span holds no link (a link's text may hold a code span)."""
    paragraph = []  # (line number, text)
    for number, line in prose_lines(path):
        if line.strip():
            paragraph.append((number, line))
            continue
        if paragraph:
            first = paragraph[0][0]
            text = "".join(l for _, l in paragraph)
            text = re.sub(r"`[^`]*`", lambda m: "\n" * m.group(0).count("\n"), text)
            for m in LINK_RE.finditer(text):
                yield first + text.count("\n", 0, m.start()), m.group(1)
            paragraph = []


def check_target(root, source, base_dir, target, errors, where):
    if re.match(r"^[a-z][a-z0-9+.-]*:", target) or target.startswith("//"):
        return  # an absolute address: not ours to check
    path_part, _, anchor = target.partition("#")
    if path_part:
        dest = os.path.normpath(os.path.join(base_dir, path_part))
    else:
        dest = source
    if not os.path.exists(dest):
        errors.append("%s: %s: no such file" % (where, target))
        return
    if not anchor:
        return
    if not dest.endswith(".md") or not os.path.isfile(dest):
        errors.append("%s: %s: an anchor into a file that is not Markdown" % (where, target))
        return
    if anchor not in anchors_of(dest):
        errors.append("%s: %s: no heading or id \"%s\" in %s" % (
            where, target, anchor, os.path.relpath(dest, root)))


def check(root):
    root = os.path.abspath(root)
    ANCHORS.clear()
    errors = []
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in SKIPPED_DIRS
                         and not d.startswith("build"))
        for name in sorted(files):
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, root)
            ext = os.path.splitext(name)[1]
            if ext not in TEXT_EXTS or os.path.getsize(path) > MAX_BYTES:
                continue
            if os.path.samefile(path, __file__):
                continue  # its self-test's links are broken on purpose
            if name.endswith(".md"):
                for number, target in markdown_links(path):
                    check_target(root, path, folder, target, errors,
                                 "%s:%d" % (rel, number))
                continue
            try:
                with open(path, encoding="utf-8") as f:
                    lines = f.readlines()
            except (UnicodeDecodeError, OSError):
                continue
            for number, line in enumerate(lines, 1):
                for m in REF_RE.finditer(line):
                    ref, anchor = m.group(1), m.group(2)
                    # Read from the file's folder, else from the top.
                    base = folder
                    if not os.path.exists(os.path.join(folder, ref)):
                        base = root
                    check_target(root, path, base, "%s#%s" % (ref, anchor),
                                 errors, "%s:%d" % (rel, number))
    return errors


def self_test():
    with tempfile.TemporaryDirectory() as tmp:
        os.makedirs(os.path.join(tmp, "docs"))
        os.makedirs(os.path.join(tmp, "tools"))

        def write(rel, text):
            with open(os.path.join(tmp, rel), "w", encoding="utf-8") as f:
                f.write(text)

        write("README.md",
              "# Front\n\nSee [the log](docs/log.md#the-log), [ids](docs/log.md#kept),\n"
              "[twice](docs/log.md#status-1), [here](#front) and `[not a link](#gone)`.\n")
        write("docs/log.md",
              "# The log\n\n## Status\n\n## Status\n\n- <a id=\"kept\"></a>Kept.\n\n"
              "```\n# Inside a block\n```\n\n[Back](../README.md#front)\n")
        write("tools/main.cpp", "// See docs/log.md#status, the rule.\n")
        good = check(tmp)
        if good:
            print("self-test: a sound tree was refused:\n  " + "\n  ".join(good))
            return 1
        cases = [
            # (file, text appended, what the complaint must name)
            ("README.md", "[Gone](docs/log.md#the-lgo)\n", "the-lgo"),
            ("README.md", "[Gone](#no-such)\n", "no-such"),
            ("README.md", "A [link over\na line end](#over-the-end) here.\n", "README.md:5: #over-the-end"),
            ("README.md", "[Gone](docs/missing.md)\n", "docs/missing.md: no such file"),
            ("docs/log.md", "[Code](#inside-a-block)\n", "inside-a-block"),
            ("docs/log.md", "[Third](#status-2)\n", "status-2"),
            ("tools/main.cpp", "// docs/log.md#stauts\n", "stauts"),
        ]
        failed = 0
        for rel, extra, expected in cases:
            path = os.path.join(tmp, rel)
            with open(path, encoding="utf-8") as f:
                before = f.read()
            write(rel, before + extra)
            errors = check(tmp)
            write(rel, before)
            if not any(expected in e for e in errors):
                print("self-test: not caught: %s in %s (found: %s)" % (
                    extra.strip(), rel, errors))
                failed = 1
        if not failed:
            print("self-test: every broken link was caught")
        return failed


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    root = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    errors = check(root)
    for e in errors:
        print(e)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
