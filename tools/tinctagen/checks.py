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

# Names a method cannot have, because a generated class derived from every interface declares them
# as well: the proxy (emit/proxies_h.py), with the members it overrides of the runtime's
# sendra::IProxy, and the recording fake of testing/fakes.h. (The stubs hold an implementation
# rather than derive from it, so sendra::IStub's names are free.)
PROXY_MEMBERS = frozenset((
    "GetConnectionHandler", "Release", "GetObjectId", "IncreaseReferenceCount", "objectId",
    "connectionHandler", "brokers", "moduleId", "referenceCount", "mutex",
))
FAKE_MEMBERS = frozenset(("hooks_",))
# Names a parameter cannot have: a local of every proxy method with a result (emit/proxy_cpp.py)
# and the recording fake's member, which the parameter would hide.
RESERVED_PARAMS = frozenset(("kSite", "hooks_"))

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
        if not decls:
            self.error(1, "the definition declares nothing; it needs at least the root interface "
                       "'interface %s implemented_by service'" % naming.ROOT_INTERFACE)
            return self.errors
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
        self.check_root()
        self.check_marshaller_names()
        self.check_cycles()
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
            clash = self.method_clash(i, meth.name)
            if clash:
                self.error(meth.line, "method '%s' of '%s' clashes with %s" % (meth.name, i.name, clash))
            elif meth.name in self.model.types:
                self.error(meth.line, "method '%s' has the name of a type" % meth.name)
            self.unique(meth.params, "parameter")
            outs = [p for p in meth.params if p.out]
            if len(outs) > 1:
                self.error(outs[1].line, "method '%s' has more than one out parameter" % meth.name)
            elif outs and meth.params[-1] is not outs[0]:
                self.error(outs[0].line, "the out parameter of '%s' must be the last" % meth.name)
            for p in meth.params:
                self.name(p.name, p.line, "parameter")
                if p.name in RESERVED_PARAMS:
                    self.error(p.line, "parameter '%s' is reserved for the generated code" % p.name)
                elif p.name in self.model.types:
                    self.error(p.line, "parameter '%s' has the name of a type" % p.name)
                if p.type.kind == m.VOID:
                    self.error(p.line, "parameter '%s' cannot be void" % p.name)
            if i.side == m.CLIENT and (not meth.returns_void or outs):
                self.error(meth.line, "method '%s' of callback interface '%s' must return void and "
                           "have no out parameter" % (meth.name, i.name))

    def method_clash(self, i, name):
        """What a method of that name would clash with in the generated code, or None."""
        n = i.short_name
        if name == "release":
            return "the interface's release id (%s in methodids.h)" % naming.release_id_name(i)
        if i.name == naming.ROOT_INTERFACE and name in naming.ROOT_ENTRY_POINTS:
            return "the static entry point %s::%s of the root interface" % (i.name, name)
        if name in PROXY_MEMBERS:
            return "a member of the generated proxy %sProxy (a sendra::IProxy)" % n
        if name in FAKE_MEMBERS:
            return "a member of the generated Recording%s (testing/fakes.h)" % n
        if name == i.name:
            return "the interface's own name"
        if name in (n + "Proxy", "Recording" + n):
            return "the generated class %s, whose constructor it would be" % name
        return None

    def check_root(self):
        """The hand-written connector (src/connector.h, src/tinctaconnector.cpp) defines the root
        interface's static entry points, registers its stub and decodes it from the bootstrap
        reply: the definition must declare it, implemented by the service."""
        root = self.model.types.get(naming.ROOT_INTERFACE)
        if root is None:
            decls = self.model.enums + self.model.values + self.model.lists + self.model.interfaces
            line = min(d.line for d in decls)
            self.error(line, "the definition has no root interface: the library's connector needs "
                       "'interface %s implemented_by service'" % naming.ROOT_INTERFACE)
        elif not isinstance(root, m.Interface):
            self.error(root.line, "'%s' is the root interface's name; it cannot name another declaration"
                       % naming.ROOT_INTERFACE)
        elif root.side != m.SERVICE:
            self.error(root.line, "the root interface '%s' must be implemented_by service" % root.name)

    def check_marshaller_names(self):
        """An interface's marshaller is named after its short name (IFoo: FooMarshaller), anything
        else's after its name: the two must not meet."""
        others = {d.name: d for d in self.model.enums + self.model.values + self.model.lists}
        for i in self.model.interfaces:
            other = others.get(i.short_name)
            if other is not None:
                self.error(i.line, "interface '%s' and '%s' (line %d) would both have the marshaller '%sMarshaller'"
                           % (i.name, other.name, other.line, i.short_name))

    def check_cycles(self):
        """A value's record holds every non-optional value field itself, so constructing a value
        that holds itself that way (directly or through others) never ends. An optional field
        starts empty, and so does a list, which may hold its own value."""
        edges = {}
        for v in self.model.values:
            edges[v.name] = [f for f in v.fields
                             if f.type.kind == m.VALUE and not f.optional and f.type.decl is not None]
        reported = set()
        for v in self.model.values:
            if v.name in reported or self.model.types.get(v.name) is not v:
                continue
            path = self.cycle_from(v.name, edges)
            if path:
                reported.update(f.owner.name for f in path)
                chain = " -> ".join("%s.%s" % (f.owner.name, f.name) for f in path)
                self.error(path[0].line, "value '%s' holds itself through non-optional fields (%s -> %s); "
                           "make one of them optional or a list" % (v.name, chain, v.name))

    @staticmethod
    def cycle_from(start, edges):
        """The fields of a shortest path from value start back to itself, or None (breadth first,
        without recursion)."""
        previous = {}
        queue = [start]
        for name in queue:
            for f in edges.get(name, ()):
                target = f.type.decl.name
                if target == start:
                    path = [f]
                    while name != start:
                        f = previous[name]
                        path.append(f)
                        name = f.owner.name
                    return path[::-1]
                if target not in previous:
                    previous[target] = f
                    queue.append(target)
        return None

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
