"""tostring.h: the free text conversions ToString and FromString."""

from emit import common

PATH = "include/velt/iface/tincta/tostring.h"


def emit(model):
    w = common.start(model, PATH, system_includes=["string"],
                     includes=[common.public_include("interfaces.h")])
    common.open_namespace(w)
    w.line("/// The text that the value's stream insertion writes into a fresh string stream. The library")
    w.line("/// holds the instances for the exchanged types, the interface and brokers pointers, int,")
    w.line("/// long long, double, bool and std::string.")
    w.line("template <typename T>")
    w.line("std::string ToString(const T& value);")
    w.blank()
    w.line("/// The enumerator whose text is exactly `text`; any other text is reported as fatal and gives")
    w.line("/// the first enumerator. Defined for the enumerations only.")
    w.line("template <typename T>")
    w.line("T FromString(const std::string& text);")
    w.blank()
    for e in model.enums:
        w.line("template <>")
        w.line("TINCTA_API %s FromString<%s>(const std::string& text);" % (e.name, e.name))
    common.close_namespace(w)
    return common.finish(w, PATH)
