"""methodids.h (internal): the wire numbering of the interface methods and the protocol checksum."""

import naming
from emit import common

PATH = "src/methodids.h"


def emit(model):
    w = common.start(model, PATH)
    common.open_namespace(w)
    w.line("// Identifies this interface definition; the service announces it at registration.")
    w.line('inline constexpr char kProtocolChecksum[] = "%s";' % model.checksum)
    w.blank()
    w.line("// Id 0 is the bootstrap request; each interface's block starts with its release id.")
    w.line("inline constexpr int kBootstrapId = 0;")
    for i in model.interfaces:
        w.blank()
        w.line("inline constexpr int %s = %d;" % (naming.release_id_name(i), i.release_id))
        for meth in i.methods:
            w.line("inline constexpr int %s = %d;" % (naming.method_id_name(meth), meth.id))
    common.close_namespace(w)
    return common.finish(w, PATH)
