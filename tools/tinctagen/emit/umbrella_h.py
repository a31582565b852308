"""tincta.h: the umbrella over every generated public header, and over the parts of the platform
that a user of the interfaces needs beside them: the record sink (tovi) and, from the runtime,
IProxy with IsConnected (whether a proxy's connection still stands) and IsListening (whether a
registration listens)."""

from emit import common

PATH = "include/velt/iface/tincta/tincta.h"

PLATFORM_HEADERS = [
    "tovi/tovi.h",
    "velt/hofkit/sendra/iproxy.h",
    "velt/hofkit/sendra/runtime.h",
]


def emit(model):
    import emit as registry  # the registry imports this module; look it up late

    headers = [e.PATH[len("include/"):] for e in registry.EMITTERS
               if e.PATH.startswith("include/") and e.PATH.endswith(".h") and e.PATH != PATH]
    w = common.start(model, PATH, includes=["#include <%s>" % h for h in PLATFORM_HEADERS + headers])
    return common.finish(w, PATH)
