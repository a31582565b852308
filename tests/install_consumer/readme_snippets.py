#!/usr/bin/env python3
"""Keeps the README's code true: every C++ block of README.md must stand, line for line, in
readme_snippets.cpp (which the install check compiles against the installed package), and every
line of its CMake blocks in this folder's CMakeLists.txt (which the install check configures).

    readme_snippets.py README.md readme_snippets.cpp CMakeLists.txt

A block is an indented code block of the README (four spaces, or six inside a list item). It is
C++ when a line ends in ';', '{' or '}', CMake when every line is a CMake command, and anything
else (shell commands, the layout) is left alone. A C++ block may stand indented in the file, inside
a function, as long as it is indented as a whole. Exit status 1, with each block not found, when
the two have drifted apart.
"""

import re
import sys

CMAKE_COMMAND = re.compile(r"^[a-z_]+\(.*\)$")


def code_blocks(text):
    """(first line number, lines) of each indented code block, dedented."""
    blocks = []
    lines = text.splitlines()
    k = 0
    while k < len(lines):
        line = lines[k]
        previous_blank = k == 0 or not lines[k - 1].strip()
        depth = len(line) - len(line.lstrip())
        item = 2 if depth >= 6 and _in_list_item(lines, k) else 0
        if previous_blank and line.strip() and depth >= 4 + item and not line.lstrip().startswith("- "):
            indent = 4 + item
            start = k
            block = []
            while k < len(lines) and (not lines[k].strip() or lines[k].startswith(" " * indent)):
                block.append(lines[k][indent:].rstrip())
                k += 1
            while block and not block[-1]:
                block.pop()
            blocks.append((start + 1, block))
            continue
        k += 1
    return blocks


def _in_list_item(lines, k):
    """Whether line k lies within a list item ("- " at the margin, then lines indented by two)."""
    for j in range(k - 1, -1, -1):
        if lines[j].startswith("- "):
            return True
        if lines[j].strip() and not lines[j].startswith(" "):
            return False
    return False


def kind(block):
    if all(CMAKE_COMMAND.match(line) for line in block if line):
        return "cmake"
    if any(line.rstrip().endswith((";", "{", "}")) for line in block):
        return "c++"
    return None


def found_in(block, lines):
    """Whether block stands in lines as a contiguous run, indented as a whole by any amount."""
    for start in range(len(lines) - len(block) + 1):
        first = lines[start]
        if not first.endswith(block[0]) or first[: len(first) - len(block[0])].strip():
            continue
        indent = first[: len(first) - len(block[0])]
        if all((lines[start + n] == indent + want) if want else not lines[start + n].strip()
               for n, want in enumerate(block)):
            return True
    return False


def main(readme_path, cpp_path, cmake_path):
    with open(readme_path, encoding="utf-8") as f:
        readme = f.read()
    with open(cpp_path, encoding="utf-8") as f:
        cpp = f.read().splitlines()
    with open(cmake_path, encoding="utf-8") as f:
        cmake = [line.strip() for line in f.read().splitlines()]
    missing = []
    checked = 0
    for line, block in code_blocks(readme):
        what = kind(block)
        if what == "c++":
            checked += 1
            if not found_in(block, cpp):
                missing.append("%s:%d: this C++ block is not in %s as it stands:\n    %s"
                               % (readme_path, line, cpp_path, "\n    ".join(block)))
        elif what == "cmake":
            checked += 1
            for n, command in enumerate(block):
                if command and command not in cmake:
                    missing.append("%s:%d: not a line of %s: %s" % (readme_path, line + n, cmake_path, command))
    if checked == 0:
        missing.append("%s: no C++ or CMake block found" % readme_path)
    for problem in missing:
        print(problem, file=sys.stderr)
    if not missing:
        print("readme snippets: %d blocks as compiled" % checked)
    return 1 if missing else 0


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
