"""The one error type of the generator: a problem at a line of an input file (the IDL, or the
README whose contract opens interfaces.h)."""


class IdlError(Exception):
    """`file:line: message`, or `file:line:column: message` where the column is known (the lexer's
    and the parser's errors; columns count characters from 1)."""

    def __init__(self, filename, line, message, column=None):
        where = "%s:%d" % (filename, line) if column is None else "%s:%d:%d" % (filename, line, column)
        super().__init__("%s: %s" % (where, message))
        self.filename = filename
        self.line = line
        self.column = column
        self.message = message


class IdlErrors(Exception):
    """Several problems found at once (the checks report all of them)."""

    def __init__(self, errors):
        super().__init__("\n".join(str(e) for e in errors))
        self.errors = list(errors)
