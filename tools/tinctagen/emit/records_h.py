"""records.h (internal): the implementation records <Class>Impl, fields in declaration order."""

import model as m
import naming
from emit import common

PATH = "src/records.h"

_ZEROED = (m.INT, m.BOOL, m.DOUBLE, m.ENUM, m.VENDARO_ENUM)


def member(f):
    init = "{}" if f.type.kind in _ZEROED and not f.optional else ""
    return "%s %s%s;" % (naming.field_cpp_type(f), f.name, init)


def emit(model):
    w = common.start(model, PATH, system_includes=["memory", "optional", "string", "vector"],
                     includes=[common.public_include("values.h")])
    common.open_namespace(w)
    for v in model.values:
        with w.block("struct %s" % naming.impl_name(v), "};"):
            w.line("virtual ~%s();" % naming.impl_name(v))
            for f in v.fields:
                w.line(member(f))
        w.blank()
    common.close_namespace(w)
    return common.finish(w, PATH)
