"""tinctastructimpl.cpp: the value classes' bodies: records, copy and move, accessors,
comparisons, text forms. Each body is a few calls into src/valuesupport.h."""

import model as m
import naming
from emit import common

PATH = "src/tinctastructimpl.cpp"
SOURCE_NAME = "src/tinctastructimpl.cpp"  # what fatal reports name as their source


_COPIED = (m.INT, m.BOOL, m.DOUBLE, m.ENUM, m.VENDARO_ENUM)


def _move_in(f, source):
    """Numbers and enumerations are copied; strings, lists, values and pointers are moved in."""
    return source if f.type.kind in _COPIED else "std::move(%s)" % source


def emit_lifecycle(w, v):
    c, impl = v.name, naming.impl_name(v)
    w.line("%s::~%s() = default;" % (impl, impl))
    w.blank()
    w.line("%s::%s() { initImpl(); }" % (c, c))
    w.blank()
    params = ", ".join("%s %s" % (naming.field_cpp_type(f), f.name) for f in v.fields)
    with w.block("%s::%s(%s)" % (c, c, params)):
        w.line("initImpl();")
        for f in v.fields:
            w.line("impl->%s = %s;" % (f.name, _move_in(f, f.name)))
    w.blank()
    w.line("%s::%s(const %s& other) : copyFunction(other.copyFunction), impl(other.deepCopyImpl()) {}"
           % (c, c, c))
    w.blank()
    w.line("%s::%s(%s&& other) noexcept : copyFunction(other.copyFunction), impl(std::move(other.impl)) {}"
           % (c, c, c))
    w.blank()
    with w.block("%s& %s::operator=(const %s& other)" % (c, c, c)):
        with w.block("if (this != &other)"):
            w.line("std::shared_ptr<%s> record = other.deepCopyImpl();" % impl)
            w.line("copyFunction = other.copyFunction;")
            w.line("impl = std::move(record);")
        w.line("return *this;")
    w.blank()
    with w.block("%s& %s::operator=(%s&& other) noexcept" % (c, c, c)):
        with w.block("if (this != &other)"):
            w.line("copyFunction = other.copyFunction;")
            w.line("impl = std::move(other.impl);")
        w.line("return *this;")
    w.blank()
    w.line("%s::~%s() = default;" % (c, c))
    w.blank()
    with w.block("void %s::initImpl()" % c):
        w.line("copyFunction = &%s::cloneImpl;" % c)
        w.line("impl = std::make_shared<%s>();" % impl)
    w.blank()
    with w.block("std::shared_ptr<%s> %s::deepCopyImpl() const" % (impl, c)):
        w.line("return impl ? copyFunction(*impl) : nullptr;")
    w.blank()
    with w.block("std::shared_ptr<%s> %s::cloneImpl(const %s& source)" % (impl, c, impl)):
        w.line("return std::make_shared<%s>(source);" % impl)
    w.blank()


def emit_accessors(w, v):
    c = v.name
    for f in v.fields:
        t = naming.cpp_type(f.type)
        field = "support::Record(impl).%s" % f.name
        if f.optional:
            function = naming.qualified("%s::%s" % (c, naming.getter(f)))
            with w.block("%s %s::%s() const" % (t, c, naming.getter(f))):
                w.line('return support::GetOptional(%s, kSourceFile, __LINE__, "%s");' % (field, function))
        else:
            w.line("%s %s::%s() const { return %s; }" % (t, c, naming.getter(f), field))
        with w.block("void %s::%s(%s value)" % (c, naming.setter(f), t)):
            w.line("if (!impl) initImpl();")
            w.line("impl->%s = %s;" % (f.name, _move_in(f, "value")))
        if f.optional:
            w.line("bool %s::%s() const { return %s.has_value(); }" % (c, naming.has(f), field))
            with w.block("void %s::%s()" % (c, naming.clear(f))):
                w.line("if (!impl) initImpl();")
                w.line("impl->%s.reset();" % f.name)
            with w.block("%s %s::%s(%s) const" % (t, c, naming.get_or_default(f), naming.fallback_param(f))):
                w.line("const auto& field = %s;" % field)
                w.line("return field ? *field : fallback;")
        w.blank()


def emit_comparisons(w, v):
    c = v.name
    with w.block("bool %s::equals(const %s& other) const" % (c, c)):
        w.line("const auto& a = support::Record(impl);")
        w.line("const auto& b = support::Record(other.impl);")
        terms = ["support::Equal(a.%s, b.%s)" % (f.name, f.name) for f in v.fields]
        w.line("return " + terms[0] + (" &&" if len(terms) > 1 else ";"))
        for n, term in enumerate(terms[1:], 2):
            w.line("       " + term + (" &&" if n < len(terms) else ";"))
    w.blank()
    with w.block("bool %s::lessThan(const %s& other) const" % (c, c)):
        w.line("const auto& a = support::Record(impl);")
        w.line("const auto& b = support::Record(other.impl);")
        for f in v.fields:
            w.line("if (!support::Equal(a.%s, b.%s)) return support::Less(a.%s, b.%s);"
                   % (f.name, f.name, f.name, f.name))
        w.line("return false;")
    w.blank()
    w.line("bool operator==(const %s& a, const %s& b) { return a.equals(b); }" % (c, c))
    w.line("bool operator!=(const %s& a, const %s& b) { return !(a == b); }" % (c, c))
    w.line("bool operator<(const %s& a, const %s& b) { return a.lessThan(b); }" % (c, c))
    w.line("bool operator>(const %s& a, const %s& b) { return b < a; }" % (c, c))
    w.line("bool operator<=(const %s& a, const %s& b) { return !(b < a); }" % (c, c))
    w.line("bool operator>=(const %s& a, const %s& b) { return !(a < b); }" % (c, c))
    w.blank()


def emit_text(w, v):
    c = v.name
    with w.block("std::string %s::toString() const" % c):
        w.line("std::ostringstream stream;")
        w.line('stream << "%s";' % c)
        for f in v.fields:
            if f.optional:
                w.line('if (%s()) stream << "; %s=" << %s();' % (naming.has(f), f.name, naming.getter(f)))
                w.line("else stream << \"; %s='none'\";" % f.name)
            else:
                w.line('stream << "; %s=" << %s();' % (f.name, naming.getter(f)))
        w.line("return stream.str();")
    w.blank()
    w.line("std::ostream& operator<<(std::ostream& stream, const %s& value) { return stream << value.toString(); }"
           % c)
    w.blank()


def emit(model):
    w = common.start(model, PATH, header=False, system_includes=["memory", "ostream", "sstream", "string", "utility"],
                     includes=['#include "records.h"', '#include "valuesupport.h"'])
    common.open_namespace(w)
    w.line("namespace {")
    w.line('constexpr char kSourceFile[] = "%s";' % SOURCE_NAME)
    w.line("}  // namespace")
    for v in model.values:
        common.section(w, v.name)
        emit_lifecycle(w, v)
        emit_accessors(w, v)
        emit_comparisons(w, v)
        emit_text(w, v)
    common.close_namespace(w)
    return common.finish(w, PATH, header=False)
