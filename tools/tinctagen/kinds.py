"""Kinds of a resolved type use (TypeRef.kind), shared by the model and the naming."""

INT = "int"
BOOL = "bool"
DOUBLE = "double"
STRING = "string"
VOID = "void"
ENUM = "enum"
VENDARO_ENUM = "vendaro-enum"
VALUE = "value"
LIST_CLASS = "listclass"
VECTOR = "vector"
INTERFACE = "interface"

PRIMITIVES = {"int": INT, "bool": BOOL, "double": DOUBLE, "string": STRING, "void": VOID}

VENDARO_ENUMS = (
    "RenderingIntent",
    "BlackpointCompensation",
    "ForceBlackOverprint",
    "ImageMoireReduction",
    "OverruleEmbeddedProfileIntent",
)
# The sibling library gives a text form (operator<<) to these only.
VENDARO_PRINTABLE = ("RenderingIntent", "BlackpointCompensation")
