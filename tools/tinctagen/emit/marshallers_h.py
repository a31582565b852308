"""marshallers.h: the marshaller of every exchanged type, three static operations each."""

import naming
from emit import common, wire_common

PATH = "include/velt/iface/tincta/marshallers.h"


def emit(model):
    w = common.start(model, PATH, system_includes=["memory"],
                     includes=[common.public_include("export.h"), common.public_include("interfaces.h"),
                               common.public_include("lists.h")])
    w.lines_of(wire_common.SENDRA_FWD.splitlines())
    w.blank()
    common.open_namespace(w)
    for t in wire_common.exchanged(model):
        with w.block("class TINCTA_API %s" % t.marshaller, "};"):
            w.line(" public:")
            w.line("static void Encode(%s);" % t.encode_params())
            w.line("static %s Decode(%s);" % (t.cpp, t.decode_params()))
            w.line("static int SizeOf(%s);" % t.value_param())
        w.blank()
    common.close_namespace(w)
    return common.finish(w, PATH)
