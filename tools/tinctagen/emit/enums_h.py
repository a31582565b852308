"""enums.h: the enumerations with their stream operators."""

from emit import common

PATH = "include/velt/iface/tincta/enums.h"


def emit(model):
    w = common.start(model, PATH, system_includes=["iosfwd"],
                     includes=[common.public_include("export.h"), common.public_include("fwd.h")])
    common.open_namespace(w)
    for e in model.enums:
        w.doc(e.doc)
        with w.block("enum %s : int" % e.name, "};"):
            for x in e.enumerators:
                w.doc(x.doc)
                w.line(x.name + ",")
        w.line("TINCTA_API std::ostream& operator<<(std::ostream& stream, const %s& value);" % e.name)
        w.line("TINCTA_API std::istream& operator>>(std::istringstream& stream, %s& value);" % e.name)
        w.blank()
    common.close_namespace(w)
    return common.finish(w, PATH)
