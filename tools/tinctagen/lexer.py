"""Turns IDL text into tokens with line numbers; `///` comment lines ride on the next token."""

import re

from errors import IdlError

IDENT = "ident"
PUNCT = "punct"
EOF = "eof"

PUNCTUATION = ("::", "{", "}", "(", ")", ";", ",", "=", "<", ">")

_IDENT_RE = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")


class Token:
    __slots__ = ("kind", "text", "line", "column", "doc")

    def __init__(self, kind, text, line, doc=(), column=None):
        self.kind = kind
        self.text = text
        self.line = line
        self.column = column  # from 1
        self.doc = tuple(doc)

    def __repr__(self):
        return "Token(%s, %r, %d)" % (self.kind, self.text, self.line)


def tokenize(text, filename):
    tokens = []
    doc = []
    line = 1
    line_start = 0  # offset of the current line's first character
    pos = 0
    end = len(text)
    while pos < end:
        ch = text[pos]
        if ch == "\n":
            line += 1
            pos += 1
            line_start = pos
            continue
        if ch in " \t\r\f\v":
            pos += 1
            continue
        if text.startswith("//", pos):
            stop = text.find("\n", pos)
            if stop < 0:
                stop = end
            comment = text[pos:stop]
            if comment.startswith("///") and not comment.startswith("////"):
                body = comment[3:]
                doc.append(body[1:] if body.startswith(" ") else body)
            else:
                # A plain comment between doc lines and their declaration ends the doc block.
                doc = []
            pos = stop
            continue
        match = _IDENT_RE.match(text, pos)
        if match:
            tokens.append(Token(IDENT, match.group(0), line, doc, pos - line_start + 1))
            doc = []
            pos = match.end()
            continue
        for punct in PUNCTUATION:
            if text.startswith(punct, pos):
                tokens.append(Token(PUNCT, punct, line, doc, pos - line_start + 1))
                doc = []
                pos += len(punct)
                break
        else:
            column = pos - line_start + 1
            if ch == ":":
                raise IdlError(filename, line, "expected '::'", column)
            raise IdlError(filename, line, "unexpected character %r" % ch, column)
    tokens.append(Token(EOF, "", line, (), pos - line_start + 1))
    return tokens
