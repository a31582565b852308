"""tincta.h: the umbrella over every generated public header."""

from emit import common

PATH = "include/velt/iface/tincta/tincta.h"


def emit(model):
    import emit as registry  # the registry imports this module; look it up late

    headers = [e.PATH for e in registry.EMITTERS
               if e.PATH.startswith("include/") and e.PATH.endswith(".h") and e.PATH != PATH]
    w = common.start(model, PATH, includes=["#include <%s>" % h[len("include/"):] for h in headers])
    return common.finish(w, PATH)
