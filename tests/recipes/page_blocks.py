#!/usr/bin/python3
"""The command blocks of a man page source, as a reader copies them.

Every example block (.EX to .EE) must follow a marker comment:
    .\\" test: NAME        a block that the tests run as written
    .\\" not run: REASON   a block they cannot run
Blocks are printed with the roff escapes a reader never sees undone, and
the page's @NAME@ placeholders filled in from --set NAME=VALUE.

    page_blocks.py [--set NAME=VALUE]... PAGE NAME   the block NAME
    page_blocks.py [--set NAME=VALUE]... PAGE        the names of all blocks
"""
import re
import sys

# The escapes the pages use inside example blocks, and what they print.
ESCAPES = {r"\-": "-", r"\e": "\\", r"\(aq": "'", r"\(dq": '"', r"\(ti": "~",
           r"\(ha": "^", r"\&": ""}
ESCAPE = re.compile(r"\\(\(..|.)")
MARKER = re.compile(r'^\.\\"\s*(test|not run):\s*(\S.*)$')


class PageError(Exception):
    pass


def unescape(line, where):
    def one(match):
        text = match.group(0)
        if text not in ESCAPES:
            raise PageError(f"{where}: escape {text} has no plain form here")
        return ESCAPES[text]
    return ESCAPE.sub(one, line)


def fill(line, values, where):
    def one(match):
        name = match.group(1)
        if name not in values:
            raise PageError(f"{where}: @{name}@ is not given (--set {name}=...)")
        return values[name]
    return re.sub(r"@([A-Z0-9_]+)@", one, line)


def blocks(path):
    """Yields (kind, name, lines) for every example block of the page, each
    line with its place in the page."""
    marker = None
    block = None
    with open(path, encoding="utf-8") as page:
        for number, line in enumerate(page, 1):
            line = line.rstrip("\n")
            where = f"{path}:{number}"
            if block is not None:
                if line == ".EE":
                    yield marker[0], marker[1], block
                    marker, block = None, None
                elif line.startswith(".") and not line.startswith(r'.\"'):
                    raise PageError(f"{where}: request {line.split()[0]} inside an example")
                else:
                    block.append((unescape(line, where), where))
                continue
            found = MARKER.match(line)
            if found:
                marker = found.group(1), found.group(2).strip()
            elif line == ".EX":
                if marker is None:
                    raise PageError(f"{where}: example without a 'test:' or 'not run:' marker")
                block = []
            elif marker is not None and not line.startswith((".in", ".PP")):
                raise PageError(f"{where}: marker not followed by an example")


def main(argv):
    values = {}
    while len(argv) >= 2 and argv[0] == "--set":
        name, _, value = argv[1].partition("=")
        values[name] = value
        argv = argv[2:]
    if len(argv) not in (1, 2):
        print(__doc__, file=sys.stderr)
        return 2
    try:
        found = list(blocks(argv[0]))
        names = [name for kind, name, _ in found if kind == "test"]
        duplicates = {n for n in names if names.count(n) > 1}
        if duplicates:
            raise PageError(f"{argv[0]}: blocks named twice: {' '.join(sorted(duplicates))}")
        if len(argv) == 1:
            print("\n".join(names))
            return 0
        for kind, name, lines in found:
            if kind == "test" and name == argv[1]:
                sys.stdout.write("".join(fill(line, values, where) + "\n" for line, where in lines))
                return 0
        raise PageError(f"{argv[0]}: no block named {argv[1]}")
    except PageError as error:
        print(f"page_blocks: {error}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
