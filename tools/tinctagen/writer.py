"""Building generated text, and writing it only when its bytes change (so a rebuild is a no-op)."""

import contextlib
import os


class Writer:
    INDENT = "  "

    def __init__(self):
        self.lines = []
        self.depth = 0

    def line(self, text=""):
        self.lines.append((self.INDENT * self.depth + text) if text else "")

    def lines_of(self, texts):
        for t in texts:
            self.line(t)

    def blank(self):
        if self.lines and self.lines[-1] != "":
            self.lines.append("")

    def doc(self, doc_lines):
        for d in doc_lines:
            self.line(("/// " + d) if d else "///")

    @contextlib.contextmanager
    def indent(self):
        self.depth += 1
        yield
        self.depth -= 1

    @contextlib.contextmanager
    def block(self, opener, closer="}"):
        self.line(opener + " {")
        self.depth += 1
        yield
        self.depth -= 1
        self.line(closer)

    def text(self):
        lines = list(self.lines)
        while lines and lines[-1] == "":
            lines.pop()
        return "\n".join(lines) + "\n"


def write_if_changed(path, text):
    """Write text to path unless the file already holds exactly these bytes. True if written."""
    data = text.encode("utf-8")
    try:
        with open(path, "rb") as f:
            if f.read() == data:
                return False
    except FileNotFoundError:
        pass
    directory = os.path.dirname(path)
    if directory:
        os.makedirs(directory, exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)
    return True
