"""The contract that opens interfaces.h, read from the README's section "The contract", so that the
header and the README say one thing.

The section is a small Markdown subset: paragraphs, list items ("- " and lines indented by two)
and code blocks (indented by four inside their container). Everything from the first list item to
the next heading goes into the header: each paragraph re-wrapped to the width of the sources and
without emphasis marks, each code block as it stands. What comes before the first item speaks of
the README itself and stays there. Anything else (a table, a sub-heading, deeper nesting) is an
error, so that the header never silently drops part of the text.
"""

import textwrap

from errors import IdlError

HEADING = "## The contract"
WIDTH = 97  # with "// " in front, the column limit of the sources


def _section(lines, path):
    """(line number, text) of the lines after the heading up to the next heading."""
    try:
        start = lines.index(HEADING)
    except ValueError:
        raise IdlError(path, 1, "no section %r" % HEADING) from None
    body = []
    for number in range(start + 1, len(lines)):
        if lines[number].startswith(("# ", "## ")):
            break
        body.append((number + 1, lines[number]))
    return body


def _blocks(body, path):
    """The section from its first list item on, as ("text", joined lines) and ("code", lines)
    blocks, with ("break", None) before every block but the first."""
    first = next((k for k, (_, line) in enumerate(body) if line.startswith("- ")), None)
    if first is None:
        raise IdlError(path, body[0][0] if body else 1, "the contract has no list items")
    blocks = []
    text = []
    code = []

    def flush():
        if text:
            blocks.append(("text", " ".join(text)))
            text.clear()
        while code and not code[-1]:
            code.pop()
        if code:
            blocks.append(("code", list(code)))
            code.clear()

    def begin():
        flush()
        if blocks:
            blocks.append(("break", None))

    indent = 0  # of the container: 2 inside a list item
    blank = True  # the line before was blank
    for number, line in body[first:]:
        stripped = line.lstrip()
        depth = len(line) - len(stripped)
        if not stripped:
            if code:
                code.append("")
            else:
                flush()
        elif line.startswith("- "):
            begin()
            indent = 2
            text.append(stripped[2:])
        elif depth >= indent + 4 and (blank or code):
            if not code:
                begin()
            code.append(line[indent + 4:].rstrip())
        elif stripped.startswith(("|", "- ", "* ", "#")) or depth not in (0, indent):
            raise IdlError(path, number, "the contract has a line that interfaces.h cannot carry: "
                           + stripped[:40])
        else:
            if depth == 0 and indent and blank:
                indent = 0  # a paragraph after the list
            if code or blank:
                begin()
            text.append(stripped)
        blank = not stripped
    flush()
    return blocks


def comment_lines(blocks):
    """The lines of the header's comment, without the leading "// "; "" separates paragraphs."""
    out = []
    for kind, content in blocks:
        if kind == "break":
            if out and out[-1] != "":
                out.append("")
        elif kind == "text":
            out.extend(textwrap.wrap(content.replace("**", ""), WIDTH, break_on_hyphens=False,
                                     break_long_words=False))
        else:
            out.extend("  " + line if line else "" for line in content)
    return out


def parse(text, path="README.md"):
    return comment_lines(_blocks(_section(text.splitlines(), path), path))


def read(path):
    with open(path, encoding="utf-8") as f:
        return parse(f.read(), path)
