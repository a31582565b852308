"""The one error type of the generator: a problem at a line of an input file (the IDL, or the
README whose contract opens interfaces.h)."""


class IdlError(Exception):
    def __init__(self, filename, line, message):
        super().__init__("%s:%d: %s" % (filename, line, message))
        self.filename = filename
        self.line = line
        self.message = message


class IdlErrors(Exception):
    """Several problems found at once (the checks report all of them)."""

    def __init__(self, errors):
        super().__init__("\n".join(str(e) for e in errors))
        self.errors = list(errors)
