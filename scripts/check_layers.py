#!/usr/bin/env python3
"""Fails when a core file includes a header of a subsystem its own does not depend on.

Usage: check_layers.py LAYERS_TXT SRC_ROOT

LAYERS_TXT has one line per library, written by CMake from taskmill_cc_library():
    NAME OWNED DEPS
OWNED is a comma-separated list of directories ("mill/") or files ("providers/types.h")
under SRC_ROOT; a file entry wins over its directory. DEPS is a comma-separated list of the
libraries it uses ("-" or empty for none). Unit tests (*_test.cc) link the whole core and
are not checked.
"""

import re
import sys
from pathlib import Path

INCLUDE = re.compile(r'^\s*#\s*include\s+"taskmill/([^"]+)"', re.M)


def parse(layers_txt):
    owners_dir, owners_file, deps = {}, {}, {}
    for line in Path(layers_txt).read_text().splitlines():
        parts = line.split(" ")
        if not line.strip():
            continue
        name, owned = parts[0], parts[1]
        deps[name] = {d for d in (parts[2] if len(parts) > 2 else "").split(",") if d not in ("", "-")}
        for item in owned.split(","):
            (owners_dir if item.endswith("/") else owners_file)[item.rstrip("/")] = name
    return owners_dir, owners_file, deps


def owner(path, owners_dir, owners_file):
    if path in owners_file:
        return owners_file[path]
    return owners_dir.get(path.split("/", 1)[0])


def closure(deps):
    """Every library reachable from each one; a cycle in the declarations is an error."""
    done, result = set(), {}

    def visit(name, trail):
        if name in trail:
            sys.exit("layers: a cycle in the declared dependencies: " + " -> ".join(trail + [name]))
        if name in done:
            return result[name]
        reach = set()
        for dep in deps.get(name, ()):
            if dep not in deps:
                sys.exit(f"layers: {name} depends on {dep}, which is not a library")
            reach |= {dep} | visit(dep, trail + [name])
        done.add(name)
        result[name] = reach
        return reach

    for name in deps:
        visit(name, [])
    return result


def main():
    layers_txt, root = sys.argv[1], Path(sys.argv[2])
    owners_dir, owners_file, deps = parse(layers_txt)
    allowed = closure(deps)
    problems = []
    for path in sorted(root.rglob("*")):
        if path.suffix not in (".h", ".cc") or path.name.endswith("_test.cc"):
            continue
        rel = path.relative_to(root).as_posix()
        mine = owner(rel, owners_dir, owners_file)
        if mine is None:
            problems.append(f"{rel}: no library owns this directory; add it in CMakeLists.txt")
            continue
        for included in INCLUDE.findall(path.read_text(encoding="utf-8", errors="replace")):
            theirs = owner(included, owners_dir, owners_file)
            if theirs is None or theirs == mine or theirs in allowed[mine]:
                continue
            problems.append(f"{rel}: includes taskmill/{included}, but {mine} does not depend "
                            f"on {theirs} (add it to DEPS if the layers allow it)")
    for p in problems:
        print(p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
