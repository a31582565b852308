"""tincta_tostring.cpp: enumerator texts with operator<<, FromString and operator>>; the list
types' operator<<; ToString with its explicit instances."""

import naming
from emit import common

PATH = "src/tincta_tostring.cpp"
SOURCE_NAME = "src/tincta_tostring.cpp"  # what fatal reports name as their source

PRIMITIVES = ("int", "double", "std::string", "long long", "bool")


def to_string_types(model):
    """The types whose ToString the library holds, in a fixed order."""
    types = list(PRIMITIVES)
    types += ["std::shared_ptr<%s>" % i.name for i in model.interfaces]
    types.append("std::shared_ptr<InterfaceBrokers>")
    types += [l.name for l in model.vectors]
    types += [v.name for v in model.values]
    types += [l.name for l in model.list_classes]
    types += [e.name for e in model.enums]
    return types


def texts_name(e):
    return "k%sTexts" % e.name


def emit_enum(w, e):
    first = e.enumerators[0].name
    w.line("std::ostream& operator<<(std::ostream& stream, const %s& value) {" % e.name)
    w.line('  return support::WriteEnum(stream, value, %s, "unknown %s");' % (texts_name(e), e.name))
    w.line("}")
    w.blank()
    w.line("template <>")
    with w.block("%s FromString<%s>(const std::string& text)" % (e.name, e.name)):
        w.line("const int index = support::FindText(text, %s);" % texts_name(e))
        w.line("if (index >= 0) return static_cast<%s>(index);" % e.name)
        w.line('tovi_rekka_log(kSourceFile, __LINE__, "%s", "%s",' % (naming.qualified("FromString"), naming.COMPONENT))
        w.line('               tovi_rekka_fatal(1, %d, "Value is not a %s: %%s", text.c_str()));'
               % (naming.FATAL_CODE, e.name))
        w.line("return %s;" % first)
    w.blank()
    w.line("std::istream& operator>>(std::istringstream& stream, %s& value) {" % e.name)
    w.line("  return support::ReadEnum(stream, value);")
    w.line("}")
    w.blank()


def emit(model):
    w = common.start(model, PATH, header=False, system_includes=["istream", "ostream", "sstream", "string", "vector"],
                     includes=[common.public_include("tostring.h"), '#include "valuesupport.h"',
                               "#include <%s>" % naming.TOVI_HEADER])
    common.open_namespace(w)
    w.line("namespace {")
    w.line('constexpr char kSourceFile[] = "%s";' % SOURCE_NAME)
    w.blank()
    for e in model.enums:
        w.line("constexpr const char* %s[] = {" % texts_name(e))
        for x in e.enumerators:
            w.line('    "%s",' % x.name)
        w.line("};")
    w.line("}  // namespace")
    common.section(w, "enumerations")
    for e in model.enums:
        emit_enum(w, e)
    common.section(w, "list types")
    for l in model.lists:
        w.line("std::ostream& operator<<(std::ostream& stream, const %s& list) { return support::WriteList(stream, list); }"
               % l.name)
    common.section(w, "ToString")
    w.line("template <typename T>")
    with w.block("std::string ToString(const T& value)"):
        w.line("std::ostringstream stream;")
        w.line("stream << value;")
        w.line("return stream.str();")
    w.blank()
    for t in to_string_types(model):
        w.line("template TINCTA_API std::string ToString<%s>(const %s&);" % (t, t))
    common.close_namespace(w)
    return common.finish(w, PATH, header=False)
