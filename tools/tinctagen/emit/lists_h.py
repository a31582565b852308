"""lists.h: the list classes, the vector list types and their stream operators."""

import naming
from emit import common

PATH = "include/velt/iface/tincta/lists.h"


def emit(model):
    w = common.start(model, PATH, system_includes=["iosfwd", "memory", "string", "vector"],
                     includes=[common.public_include("enums.h")])
    common.open_namespace(w)
    for l in model.list_classes:
        vector = naming.vector_cpp(l)
        w.doc(l.doc)
        with w.block("struct TINCTA_API %s : %s" % (l.name, vector), "};"):
            w.line("using %s::vector;" % vector)
        w.blank()
    for l in model.vectors:
        w.doc(l.doc)
        w.line("using %s = %s;" % (l.name, naming.vector_cpp(l)))
    w.blank()
    for l in model.lists:
        w.line("TINCTA_API std::ostream& operator<<(std::ostream& stream, const %s& list);" % l.name)
    common.close_namespace(w)
    return common.finish(w, PATH)
