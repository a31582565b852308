"""export.h: the visibility macro of the shared library."""

from emit import common

PATH = "include/velt/iface/tincta/export.h"


def emit(model):
    w = common.start(model, PATH)
    w.line("// The library is built with hidden visibility; what its users may call is marked.")
    w.line('#define TINCTA_API __attribute__((visibility("default")))')
    w.line("// Members of exported classes that only the library itself calls.")
    w.line('#define TINCTA_LOCAL __attribute__((visibility("hidden")))')
    return common.finish(w, PATH)
