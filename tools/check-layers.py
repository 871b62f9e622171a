#!/usr/bin/env python3
"""Checks that the folders of src/ form one stack: a file may include headers
of its own folder and of the folders below it, never of one above it.

Every source under src/ must sit in a folder of the stack, and every quoted
include there must name a header of one. Prints one line per broken rule
(file, line, include, the two layers) and exits 1; exits 0 when the stack
holds. Runs alone (tools/check-layers.py) and in tools/test.sh before the
builds.
"""
import pathlib
import re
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


def main():
    root = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent
    files, faults = check(root / "src")
    for fault in faults:
        print(fault)
    if faults:
        print(f"layer check failed: {len(faults)} include(s) against the stack {' < '.join(LAYERS)}")
        return 1
    print(f"layer check passed: {len(files)} files, every include points down the stack")
    return 0


if __name__ == "__main__":
    sys.exit(main())
