"""Recursive-descent parser: tokens -> model objects with unresolved type references.

Grammar (README.md in this folder has the prose, and the rules that checks.py adds):
    file      := decl*
    decl      := enum | value | list | interface
    enum      := 'enum' NAME '{' NAME {',' NAME} [','] '}'
    value     := 'value' NAME '{' field+ '}'
    field     := ['optional'] ftype NAME ';'
    list      := 'list' NAME '=' ('class' | 'vector') type ';'
    interface := 'interface' NAME 'implemented_by' ('service' | 'client') '{' method* '}'
    method    := type NAME '(' [param {',' param}] ')' ';'
    param     := ['out'] type NAME
    ftype     := type | 'vector' '<' type '>'
    type      := NAME | 'vendaro' '::' NAME
"""

import os

import lexer
import model as m
from errors import IdlError


class Parser:
    def __init__(self, tokens, filename):
        self.tokens = tokens
        self.pos = 0
        self.filename = filename

    # --- token helpers ---
    def peek(self, offset=0):
        return self.tokens[min(self.pos + offset, len(self.tokens) - 1)]

    def advance(self):
        token = self.tokens[self.pos]
        if token.kind != lexer.EOF:
            self.pos += 1
        return token

    def error(self, token, message):
        return IdlError(self.filename, token.line, message, token.column)

    def describe(self, token):
        return "end of file" if token.kind == lexer.EOF else "'%s'" % token.text

    def expect(self, text, what=None):
        token = self.peek()
        if token.text != text or token.kind == lexer.EOF:
            raise self.error(token, "expected '%s'%s, found %s" % (
                text, " " + what if what else "", self.describe(token)))
        return self.advance()

    def accept(self, text):
        token = self.peek()
        if token.kind != lexer.EOF and token.text == text:
            return self.advance()
        return None

    def name(self, what):
        token = self.peek()
        if token.kind != lexer.IDENT:
            raise self.error(token, "expected %s, found %s" % (what, self.describe(token)))
        return self.advance()

    # --- grammar ---
    def parse_file(self):
        enums, values, lists, interfaces = [], [], [], []
        while self.peek().kind != lexer.EOF:
            token = self.peek()
            if token.text == "enum":
                enums.append(self.parse_enum())
            elif token.text == "value":
                values.append(self.parse_value())
            elif token.text == "list":
                lists.append(self.parse_list())
            elif token.text == "interface":
                interfaces.append(self.parse_interface())
            else:
                raise self.error(token, "expected 'enum', 'value', 'list' or 'interface', found %s"
                                 % self.describe(token))
        source = os.path.basename(self.filename)
        return m.Model(source, enums, values, lists, interfaces)

    def parse_enum(self):
        start = self.advance()
        name = self.name("an enumeration name")
        self.expect("{", "after the enumeration name")
        enumerators = []
        while not self.accept("}"):
            token = self.name("an enumerator or '}'")
            enumerators.append(m.Enumerator(token.text, token.line, token.doc))
            if not self.accept(","):
                self.expect("}", "or ',' after an enumerator")
                break
        if not enumerators:
            raise self.error(name, "enumeration '%s' has no enumerators" % name.text)
        return m.Enum(name.text, enumerators, start.line, start.doc)

    def parse_value(self):
        start = self.advance()
        name = self.name("a value class name")
        self.expect("{", "after the value class name")
        fields = []
        while not self.accept("}"):
            first = self.peek()
            optional = False
            if first.text == "optional" and self.peek(1).kind == lexer.IDENT:
                self.advance()
                optional = True
            ftype = self.parse_type(allow_vector=True)
            fname = self.name("a field name")
            self.expect(";", "after the field")
            fields.append(m.Field(fname.text, ftype, optional, fname.line, first.doc))
        if not fields:
            raise self.error(name, "value class '%s' has no fields" % name.text)
        return m.Value(name.text, fields, start.line, start.doc)

    def parse_list(self):
        start = self.advance()
        name = self.name("a list type name")
        self.expect("=", "after the list type name")
        kind = self.peek()
        if kind.text not in ("class", "vector") or kind.kind != lexer.IDENT:
            raise self.error(kind, "expected 'class' or 'vector', found %s" % self.describe(kind))
        self.advance()
        element = self.parse_type(allow_vector=False)
        self.expect(";", "after the list type")
        return m.ListType(name.text, kind.text == "class", element, start.line, start.doc)

    def parse_interface(self):
        start = self.advance()
        name = self.name("an interface name")
        self.expect("implemented_by", "after the interface name")
        side = self.peek()
        if side.text not in (m.SERVICE, m.CLIENT) or side.kind != lexer.IDENT:
            raise self.error(side, "expected 'service' or 'client', found %s" % self.describe(side))
        self.advance()
        self.expect("{", "after the implementing side")
        methods = []
        while not self.accept("}"):
            methods.append(self.parse_method())
        return m.Interface(name.text, side.text, methods, start.line, start.doc)

    def parse_method(self):
        first = self.peek()
        result = self.parse_type(allow_vector=False)
        name = self.name("a method name")
        self.expect("(", "after the method name")
        params = []
        if not self.accept(")"):
            while True:
                out = False
                if self.peek().text == "out" and self.peek(1).kind == lexer.IDENT:
                    self.advance()
                    out = True
                ptype = self.parse_type(allow_vector=False)
                pname = self.name("a parameter name")
                params.append(m.Param(pname.text, ptype, out, pname.line))
                if self.accept(")"):
                    break
                self.expect(",", "or ')' after a parameter")
        self.expect(";", "after the method")
        return m.Method(name.text, params, result, name.line, first.doc)

    def parse_type(self, allow_vector):
        token = self.name("a type")
        if token.text == "vector" and self.peek().text == "<":
            if not allow_vector:
                raise self.error(token, "vector<T> is only allowed as a field type; use the list type's name")
            self.advance()
            element = self.parse_type(allow_vector=False)
            self.expect(">", "after the vector's element type")
            return m.TypeRef("vector<%s>" % element.written, token.line, element)
        if self.accept("::"):
            if token.text != "vendaro":
                raise self.error(token, "unknown namespace '%s'" % token.text)
            inner = self.name("a type after 'vendaro::'")
            return m.TypeRef("vendaro::" + inner.text, token.line)
        return m.TypeRef(token.text, token.line)


def parse(text, filename):
    return Parser(lexer.tokenize(text, filename), filename).parse_file()


def decode(data, filename):
    """The text of an IDL file's bytes, which must be UTF-8; else an IdlError at the first byte
    that is not (its column counts characters from the line's start)."""
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError as e:
        line_start = data.rfind(b"\n", 0, e.start) + 1
        line = data.count(b"\n", 0, e.start) + 1
        column = len(data[line_start:e.start].decode("utf-8", "replace")) + 1
        raise IdlError(filename, line, "the file is not UTF-8 (byte 0x%02x)" % data[e.start], column) from None


def parse_file(path):
    with open(path, "rb") as f:
        data = f.read()
    # Line ends as a text-mode read gives them: \r\n and \r become \n.
    text = decode(data, path).replace("\r\n", "\n").replace("\r", "\n")
    return parse(text, path)
