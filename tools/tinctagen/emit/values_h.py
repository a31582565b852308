"""values.h: the value classes. Their records (<Class>Impl) are only named here; records.h,
internal, defines them."""

import naming
from emit import common

PATH = "include/velt/iface/tincta/values.h"


def _all_field_params(v):
    return ", ".join("%s %s" % (naming.field_cpp_type(f), f.name) for f in v.fields)


def emit_class(w, v):
    impl = naming.impl_name(v)
    w.doc(v.doc)
    w.line("class TINCTA_API %s {" % v.name)
    w.line(" public:")
    with w.indent():
        w.line("%s();" % v.name)
        w.line("%s(%s);" % (v.name, _all_field_params(v)))
        w.line("%s(const %s& other);" % (v.name, v.name))
        w.line("%s(%s&& other) noexcept;" % (v.name, v.name))
        w.line("%s& operator=(const %s& other);" % (v.name, v.name))
        w.line("%s& operator=(%s&& other) noexcept;" % (v.name, v.name))
        w.line("~%s();" % v.name)
        w.blank()
        for f in v.fields:
            t = naming.cpp_type(f.type)
            w.doc(f.doc)
            w.line("%s %s() const;" % (t, naming.getter(f)))
            w.line("void %s(%s value);" % (naming.setter(f), t))
            if f.optional:
                w.line("bool %s() const;" % naming.has(f))
                w.line("void %s();" % naming.clear(f))
                w.line("%s %s(%s) const;" % (t, naming.get_or_default(f), naming.fallback_param(f)))
        w.blank()
        w.line("bool equals(const %s& other) const;" % v.name)
        w.line("bool lessThan(const %s& other) const;" % v.name)
        w.line("std::string toString() const;")
    w.blank()
    w.line(" private:")
    with w.indent():
        w.line("friend struct detail::Access;")
        w.blank()
        w.line("TINCTA_LOCAL void initImpl();")
        w.line("TINCTA_LOCAL std::shared_ptr<%s> deepCopyImpl() const;" % impl)
        w.line("TINCTA_LOCAL static std::shared_ptr<%s> cloneImpl(const %s& source);" % (impl, impl))
        w.blank()
        w.line("std::shared_ptr<%s> (*copyFunction)(const %s&);" % (impl, impl))
        w.line("std::shared_ptr<%s> impl;" % impl)
    w.line("};")
    w.blank()
    for op in ("==", "!=", "<", ">", "<=", ">="):
        w.line("TINCTA_API bool operator%s(const %s& a, const %s& b);" % (op, v.name, v.name))
    w.line("TINCTA_API std::ostream& operator<<(std::ostream& stream, const %s& value);" % v.name)
    w.blank()


def emit(model):
    refs = [f.type for v in model.values for f in v.fields]
    includes = [common.public_include("lists.h")]
    if common.uses_vendaro(refs):
        includes.append("#include <%s>" % naming.VENDARO_HEADER)
    w = common.start(model, PATH, system_includes=["iosfwd", "memory", "optional", "string", "vector"],
                     includes=includes)
    common.open_namespace(w)
    for v in model.values:
        w.line("struct %s;" % naming.impl_name(v))
    w.blank()
    for v in model.values:
        emit_class(w, v)
    common.close_namespace(w)
    return common.finish(w, PATH)
