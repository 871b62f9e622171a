#!/usr/bin/env python3
"""Checks that the folders of src/ form one stack: a file may include headers
of its own folder and of the folders below it, never of one above it.

Every source under src/ must sit in a folder of the stack, and every quoted
include there must name a header of one. Also, no two paths of the
repository (the files git tracks and their folders) may differ only by
case: a checkout on a case-insensitive file system (the default on macOS
and Windows) would keep only one of them. Prints one line per broken rule
(file, line, include, the two layers; or the paths that clash) and exits 1;
exits 0 when all holds. Runs alone (tools/check-layers.py [ROOT]) and in
tools/test.sh before the builds.
"""
import collections
import pathlib
import re
import subprocess
import sys

# The folders of src/, bottom to top.
LAYERS = [
    "Util",
    "Records",
    "Logging",
    "Brelm",
    "State",
    "Scripting",
    "Lua",
    "AscensionLog",
    "HardcodedGameStuff",
    "proxy",
    "TarnwickServer",
    "Startup",
]

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def check(src):
    rank = {name: index for index, name in enumerate(LAYERS)}
    faults = []
    files = sorted(p for p in src.rglob("*") if p.is_file() and p.suffix in (".h", ".cpp"))
    for path in files:
        relative = path.relative_to(src)
        shown = path.relative_to(src.parent)
        own = relative.parts[0] if len(relative.parts) > 1 else None
        if own not in rank:
            faults.append(f"{shown}: lies in no layer (the layers are the folders {', '.join(LAYERS)})")
            continue
        with path.open(encoding="utf-8", errors="replace") as text:
            for number, line in enumerate(text, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                target = match.group(1).split("/")[0]
                if target not in rank:
                    faults.append(f'{shown}:{number}: #include "{match.group(1)}" names no layer folder')
                elif rank[target] > rank[own]:
                    faults.append(f'{shown}:{number}: #include "{match.group(1)}": layer {own} includes '
                                  f"layer {target}, which lies above it")
    return files, faults


def tracked_paths(root):
    """The files git tracks below root and the folders above them; None,
    with a line that says why, outside a git checkout."""
    try:
        listed = subprocess.run(["git", "-C", str(root), "ls-files", "-z"], capture_output=True, check=True)
    except (OSError, subprocess.CalledProcessError) as error:
        print(f"case check skipped: git cannot list the files of {root}: {error}")
        return None
    paths = set()
    for name in listed.stdout.decode("utf-8", errors="surrogateescape").split("\0"):
        if not name:
            continue
        parts = name.split("/")
        for end in range(1, len(parts) + 1):
            paths.add("/".join(parts[:end]))
    return paths


def case_clashes(root):
    """The groups of tracked paths that differ only by case, each sorted,
    in path order; None when there are no tracked paths to look at."""
    paths = tracked_paths(root)
    if paths is None:
        return None
    groups = collections.defaultdict(list)
    for path in paths:
        groups[path.casefold()].append(path)
    return sorted(sorted(group) for group in groups.values() if len(group) > 1)


def main():
    root = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent
    files, faults = check(root / "src")
    clashes = case_clashes(root)
    cases_checked = clashes is not None
    clashes = clashes or []
    for fault in faults:
        print(fault)
    for clash in clashes:
        print(f"{' and '.join(clash)}: differ only by case; a case-insensitive file system keeps one of them")
    if faults:
        print(f"layer check failed: {len(faults)} include(s) against the stack {' < '.join(LAYERS)}")
    if clashes:
        print(f"layer check failed: {len(clashes)} group(s) of paths that differ only by case")
    if faults or clashes:
        return 1
    cases = ", no paths differ only by case" if cases_checked else ""
    print(f"layer check passed: {len(files)} files, every include points down the stack{cases}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
