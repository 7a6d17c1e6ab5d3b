#!/usr/bin/env python3
"""Checks that dependencies run one way: down the layer order.

Every top-level folder is one layer (one static library). A source file may
include headers of its own layer and of the layers below it, never of a layer
above or beside it; tests/<folder>/ is held to the rules of <folder>. The
library declarations in CMakeLists.txt (kro_library DEPS and
target_link_libraries between kro_ targets) are held to the same order, so
CMake declares no cycle.

    scripts/check-layers.py [SOURCE_DIR]   check the tree (default: this one)
    scripts/check-layers.py --self-test    show that an upward include and an
                                           upward library link are caught

Exit status 0 when the order holds, 1 with one line per violation otherwise.
A new top-level folder with sources must be added to LAYERS first. Tests may
also include a fuzz target's source, to replay its corpus.
"""

import os
import re
import sys
import tempfile

# Each layer and the layers directly below it that it may use; what those may
# use it may use too. Folders that do not exist yet keep their place so that
# they land in the right order.
LAYERS = {
    "platform": [],               # the Windows-style services on Linux
    "include": [],                # public C headers for plug-in modules; they use nothing of ours
    "modules": ["platform"],      # the cryptography module (modules/xe), loaded at run time
    "base": ["platform"],
    "framework": ["base"],
    "crypto": ["framework", "modules"],
    "net": ["framework"],
    "fsproto": ["crypto", "net"],  # message families
    "sftp": ["fsproto"],
    "link": ["fsproto"],
    "tls": ["crypto", "net"],
    "ssh": ["sftp"],              # messages, transport, connection, client
    "vfs": ["ssh", "link", "include"],  # the virtual file system and its providers
    "server": ["vfs", "tls"],     # front end and process entry
    # Programs and harnesses on top: they may use every library.
    "tools": ["server"],
    "bench": ["server"],
    "fuzz": ["server", "tools"],  # targets also drive the launcher's settings reader
}

# Folders that hold no code of a layer.
IGNORED = {"docs", "cmake", "scripts", ".git", ".ci", ".github"}

SOURCE_EXTS = (".h", ".hpp", ".cpp", ".cc", ".c", ".S", ".inc")
INCLUDE_RE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def below(layer):
    """The layers that `layer` may include, itself among them."""
    seen = set()
    todo = [layer]
    while todo:
        l = todo.pop()
        if l in seen:
            continue
        seen.add(l)
        todo.extend(LAYERS[l])
    return seen


def layer_of_file(rel):
    """(layer, is_test) of a path relative to the source root, or (None, _)."""
    parts = rel.split("/")
    if parts[0] == "tests":
        if len(parts) < 3:
            return None, True
        # tests/e2e drives the whole system; tests/xe is the module's own.
        name = {"e2e": "tools", "xe": "modules"}.get(parts[1], parts[1])
        return name, True
    return parts[0], False


def is_build_tree(path):
    return os.path.exists(os.path.join(path, "CMakeCache.txt")) or os.path.basename(path).startswith("build")


def source_files(root):
    for top in sorted(os.listdir(root)):
        path = os.path.join(root, top)
        if not os.path.isdir(path) or top in IGNORED or top.startswith(".") or is_build_tree(path):
            continue
        for d, dirs, files in os.walk(path):
            dirs[:] = sorted(x for x in dirs if not is_build_tree(os.path.join(d, x)))
            for f in sorted(files):
                if f.endswith(SOURCE_EXTS):
                    yield os.path.relpath(os.path.join(d, f), root).replace(os.sep, "/")


def check_includes(root):
    problems = []
    unknown = set()
    for rel in source_files(root):
        layer, is_test = layer_of_file(rel)
        if layer is None:
            continue
        if layer not in LAYERS:
            unknown.add(("tests/" if is_test else "") + layer)
            continue
        allowed = below(layer)
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as fh:
            for n, line in enumerate(fh, 1):
                m = INCLUDE_RE.match(line)
                if not m or "/" not in m.group(1):
                    continue  # a file beside the includer
                target = m.group(1).split("/")
                if target[0] == "tests":
                    if not is_test and layer not in ("bench", "fuzz"):  # benchmarks and fuzz targets drive code as tests do
                        problems.append(f"{rel}:{n}: library code includes test code \"{m.group(1)}\"")
                        continue
                    tl, _ = layer_of_file(m.group(1))
                elif target[0] == "fuzz" and is_test:
                    continue  # a test replays a fuzz target's corpus through the target itself
                else:
                    tl = target[0]
                if tl not in LAYERS:
                    continue  # not one of ours (a path below the includer's folder, a system header)
                if tl not in allowed:
                    problems.append(f"{rel}:{n}: {layer} may not include \"{m.group(1)}\" ({tl} is not below {layer})")
    for u in sorted(unknown):
        problems.append(f"{u}/: a folder with sources that has no place in the layer order (add it to LAYERS)")
    return problems


# Libraries built from tests/<folder>/ code, and the folder they are held to.
TEST_LIBRARIES = {"test_peers": "ssh"}


def check_cmake(root):
    """kro_library(<l> DEPS kro_<d>...) and target_link_libraries(kro_<l> ... kro_<d>)."""
    problems = []
    path = os.path.join(root, "CMakeLists.txt")
    if not os.path.exists(path):
        return problems
    text = open(path, encoding="utf-8").read()
    text = re.sub(r"#[^\n]*", "", text)
    decls = []
    for m in re.finditer(r"kro_library\(\s*([\w/]+)([^)]*)\)", text):
        args = m.group(2).split()
        deps = args[args.index("DEPS") + 1:] if "DEPS" in args else []
        decls.append((m.group(1), deps))
    for m in re.finditer(r"target_link_libraries\(\s*kro_(\w+)([^)]*)\)", text):
        decls.append((m.group(1), m.group(2).split()))
    for lib, deps in decls:
        lib = lib.split("/")[0]
        # A library of test code (the peers several test programs share) is
        # held to the rules of the highest folder whose tests it holds.
        lib = TEST_LIBRARIES.get(lib, lib)
        if lib not in LAYERS:
            problems.append(f"CMakeLists.txt: library kro_{lib} has no place in the layer order (add it to LAYERS)")
            continue
        allowed = below(lib)
        for d in deps:
            if not d.startswith("kro_"):
                continue
            dl = d[len("kro_"):]
            if dl in LAYERS and dl not in allowed:
                problems.append(f"CMakeLists.txt: kro_{lib} may not depend on {d} ({dl} is not below {lib})")
    return problems


def check(root):
    return check_includes(root) + check_cmake(root)


def self_test():
    """An upward include and an upward link are reported; a sound tree is not."""
    def tree(files):
        d = tempfile.mkdtemp(prefix="kro-layers-")
        for rel, body in files.items():
            p = os.path.join(d, rel)
            os.makedirs(os.path.dirname(p), exist_ok=True)
            with open(p, "w") as fh:
                fh.write(body)
        return d

    sound = {
        "platform/WinTypes.h": "#pragma once\n",
        "base/A.h": '#include "platform/WinTypes.h"\n#include "Local.h"\n#include <vector>\n',
        "framework/B.h": '#include "base/A.h"\n',
        "tests/framework/BTest.cpp": '#include "framework/B.h"\n#include "tests/base/Util.h"\n',
        "tests/base/Util.h": '#include "base/A.h"\n',
        "CMakeLists.txt": "kro_library(base DEPS kro_platform)\nkro_library(framework DEPS kro_base)\n",
    }
    cases = [
        ("sound tree", {}, 0),
        ("base includes the framework", {"base/C.cpp": '#include "framework/B.h"\n'}, 1),
        ("crypto and net are siblings", {"net/D.h": '#include "crypto/E.h"\n', "crypto/E.h": ""}, 1),
        ("a test includes above its folder", {"tests/base/T.cpp": '#include "framework/B.h"\n'}, 1),
        ("a test helper of a higher folder", {"tests/base/T.cpp": '#include "tests/framework/F.h"\n'}, 1),
        ("library code includes a test", {"base/T.cpp": '#include "tests/base/Util.h"\n'}, 1),
        ("a test replays a fuzz target", {"tests/base/R.cpp": '#include "fuzz/base_target.cpp"\n'}, 0),
        ("a folder outside the order", {"widgets/W.cpp": '#include "base/A.h"\n'}, 1),
        ("CMake cycle", {"CMakeLists.txt": sound["CMakeLists.txt"] + "target_link_libraries(kro_base PUBLIC kro_framework)\n"}, 1),
        ("CMake upward DEPS", {"CMakeLists.txt": "kro_library(framework DEPS kro_base kro_server)\n"}, 1),
    ]
    failed = 0
    for name, extra, want in cases:
        files = dict(sound)
        files.update(extra)
        got = check(tree(files))
        ok = len(got) == want
        failed += not ok
        print(f"{'ok  ' if ok else 'FAIL'} {name}: {len(got)} violation(s), {want} expected")
        for g in got:
            print("       " + g)
    return 1 if failed else 0


def main(argv):
    if len(argv) > 1 and argv[1] == "--self-test":
        return self_test()
    root = argv[1] if len(argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    problems = check(root)
    for p in problems:
        print(p)
    if problems:
        print(f"check-layers: {len(problems)} include(s) or link(s) against the layer order", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
