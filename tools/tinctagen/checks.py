"""Checks on a built model. Each returns IdlErrors; check() gathers them all, sorted by line."""

import model as m
import naming
from errors import IdlError

# The real definition's totals; the build of idl/tincta.idl asks for them (--expect-totals) so that
# a drifting IDL fails the build.
EXPECTED_TOTALS = {
    "enums": 31,
    "enumerators": 176,
    "values": 52,
    "fields": 196,
    "optional fields": 29,
    "list classes": 12,
    "vectors": 23,
    "interfaces": 33,
    "methods": 284,
    "first id": 1,
    "last id": 317,
    "out params": 11,
    "void methods": 96,
}

# Names the generated code takes for itself.
RESERVED_NAMES = frozenset((
    "InterfaceBroker", "InterfaceBrokers", "MakeInterfaceBrokers", "IServerConnector", "ToString",
    "FromString", "ProxyFactory", "StubFactory", "detail", "sendra", "vendaro", "std", "vector",
    "optional", "Access", "support",
))
RESERVED_SUFFIXES = ("Impl", "Proxy", "Stub", "Marshaller")
# Members of the value classes; a field (and so an all-field constructor parameter) of such a
# name would hide them.
RESERVED_FIELDS = frozenset(("impl", "copyFunction", "initImpl", "deepCopyImpl", "cloneImpl"))

LIST_CLASS_ELEMENTS = (m.INT, m.BOOL, m.STRING, m.ENUM)
VECTOR_ELEMENTS = (m.VALUE, m.LIST_CLASS, m.INTERFACE)


class _Checker:
    def __init__(self, model, filename):
        self.model = model
        self.filename = filename
        self.errors = []

    def error(self, line, message):
        self.errors.append(IdlError(self.filename, line, message))

    def name(self, name, line, what):
        if name in naming.CXX_KEYWORDS:
            self.error(line, "%s '%s' is a C++ keyword" % (what, name))

    def unique(self, items, what, key=lambda x: x.name):
        seen = {}
        for item in items:
            k = key(item)
            if k in seen:
                self.error(item.line, "duplicate %s '%s' (first at line %d)" % (what, k, seen[k]))
            else:
                seen[k] = item.line

    def run(self, expect_totals):
        model = self.model
        decls = model.enums + model.values + model.lists + model.interfaces
        self.unique(sorted(decls, key=lambda d: d.line), "declaration")
        for d in decls:
            self.name(d.name, d.line, "name")
            if d.name in m.PRIMITIVES or d.name in RESERVED_NAMES or d.name.endswith(RESERVED_SUFFIXES):
                self.error(d.line, "'%s' is reserved for the generated code" % d.name)
        self.unique([x for e in model.enums for x in e.enumerators], "enumerator")
        for ref in model.unresolved:
            if ref.element is not None:
                self.error(ref.line, "no vector list type holds '%s'" % ref.element.written)
            else:
                self.error(ref.line, "unknown type '%s'" % ref.written)
        for e in model.enums:
            self.check_enum(e)
        for v in model.values:
            self.check_value(v)
        for l in model.lists:
            self.check_list(l)
        for i in model.interfaces:
            self.check_interface(i)
        if expect_totals and not self.errors:
            self.check_totals()
        return sorted(self.errors, key=lambda e: e.line)

    def check_enum(self, e):
        prefix = e.name.upper() + "_"
        for x in e.enumerators:
            self.name(x.name, x.line, "enumerator")
            if not x.name.startswith(prefix) or len(x.name) == len(prefix):
                self.error(x.line, "enumerator '%s' must begin with '%s'" % (x.name, prefix))

    def check_value(self, v):
        self.unique(v.fields, "field")
        self.unique(v.fields, "accessor name", key=lambda f: naming.getter(f))
        for f in v.fields:
            self.name(f.name, f.line, "field")
            if f.name in RESERVED_FIELDS:
                self.error(f.line, "field '%s' is reserved for the generated code" % f.name)
            if f.name in self.model.types:
                self.error(f.line, "field '%s' has the name of a type" % f.name)
            kind = f.type.kind
            if kind == m.VOID:
                self.error(f.line, "a field cannot be void")
            elif kind == m.VENDARO_ENUM and f.type.vendaro_name not in m.VENDARO_PRINTABLE:
                self.error(f.line, "'%s' has no text form and cannot be a field" % f.type.name)

    def check_list(self, l):
        kind = l.element.kind
        if kind is None:
            return
        allowed = LIST_CLASS_ELEMENTS if l.is_class else VECTOR_ELEMENTS
        if kind not in allowed:
            self.error(l.line, "a %s cannot hold '%s'" % (
                "list class" if l.is_class else "vector list type", l.element.name))
        elif kind == m.LIST_CLASS and l.element.decl is l:
            self.error(l.line, "list type '%s' holds itself" % l.name)

    def check_interface(self, i):
        if not i.name.startswith("I") or len(i.name) < 2:
            self.error(i.line, "interface name '%s' must begin with 'I'" % i.name)
        self.unique(i.methods, "method")
        for meth in i.methods:
            self.name(meth.name, meth.line, "method")
            self.unique(meth.params, "parameter")
            outs = [p for p in meth.params if p.out]
            if len(outs) > 1:
                self.error(outs[1].line, "method '%s' has more than one out parameter" % meth.name)
            elif outs and meth.params[-1] is not outs[0]:
                self.error(outs[0].line, "the out parameter of '%s' must be the last" % meth.name)
            for p in meth.params:
                self.name(p.name, p.line, "parameter")
                if p.type.kind == m.VOID:
                    self.error(p.line, "parameter '%s' cannot be void" % p.name)
            if i.side == m.CLIENT and (not meth.returns_void or outs):
                self.error(meth.line, "method '%s' of callback interface '%s' must return void and "
                           "have no out parameter" % (meth.name, i.name))

    def check_totals(self):
        totals = self.model.totals()
        first = {
            "enums": self.model.enums, "enumerators": self.model.enums, "values": self.model.values,
            "fields": self.model.values, "optional fields": self.model.values,
            "list classes": self.model.lists, "vectors": self.model.lists,
        }
        for key, expected in EXPECTED_TOTALS.items():
            if totals[key] != expected:
                decls = first.get(key, self.model.interfaces)
                line = decls[0].line if decls else 1
                if key.endswith(" id"):
                    message = "the definition's %s is %d, expected %d" % (key, totals[key], expected)
                else:
                    message = "the definition has %d %s, expected %d" % (totals[key], key, expected)
                self.error(line, message)


def check(model, filename, expect_totals=False):
    return _Checker(model, filename).run(expect_totals)
