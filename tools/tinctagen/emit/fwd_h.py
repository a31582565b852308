"""fwd.h: a declaration of every name, so that a header needing only names stays cheap."""

from emit import common

PATH = "include/velt/iface/tincta/fwd.h"


def emit(model):
    w = common.start(model, PATH)
    w.line("namespace velt::hofkit::sendra {}")
    w.line("namespace velt::iface::vendaro {}")
    w.blank()
    common.open_namespace(w)
    w.line("namespace sendra = ::velt::hofkit::sendra;")
    w.line("namespace vendaro = ::velt::iface::vendaro;")
    w.blank()
    w.line("namespace detail {")
    w.line("struct Access;")
    w.line("}  // namespace detail")
    common.section(w, "enumerations")
    for e in model.enums:
        w.line("enum %s : int;" % e.name)
    common.section(w, "value classes")
    for v in model.values:
        w.line("class %s;" % v.name)
    common.section(w, "list classes")
    for l in model.list_classes:
        w.line("struct %s;" % l.name)
    common.section(w, "interfaces")
    w.line("struct InterfaceBrokers;")
    for i in model.interfaces:
        w.line("struct %s;" % i.name)
    common.close_namespace(w)
    return common.finish(w, PATH)
