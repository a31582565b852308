"""The plain model of an interface definition.

The parser builds these objects with unresolved type references; build() resolves the types and
computes everything derived (method ids, accessor names, the protocol checksum) once, so that
emitters only read.
"""

import hashlib

import naming
# The kinds belong to the model's API: model.VALUE, model.VECTOR ...
from kinds import (BOOL, DOUBLE, ENUM, INT, INTERFACE, LIST_CLASS, PRIMITIVES, STRING,  # noqa: F401
                   VALUE, VECTOR, VENDARO_ENUM, VENDARO_ENUMS, VENDARO_PRINTABLE, VOID)

SERVICE = "service"
CLIENT = "client"


class TypeRef:
    """A use of a type. `written` is the IDL spelling; after build() `kind` and `decl` are set
    (decl is the Enum, Value, ListType or Interface, None for primitives and vendaro enums) and
    `name` is the resolved name: a field written vector<T> names the declared vector list type."""

    def __init__(self, written, line, element=None):
        self.written = written
        self.name = written
        self.line = line
        self.element = element  # TypeRef of T for a field written vector<T>
        self.kind = None
        self.decl = None

    def __repr__(self):
        return "TypeRef(%s, %s)" % (self.name, self.kind)

    @property
    def is_vendaro(self):
        return self.kind == VENDARO_ENUM

    @property
    def vendaro_name(self):
        """The enumeration's name inside the sibling library, such as RenderingIntent."""
        return self.name.split("::", 1)[1] if self.kind == VENDARO_ENUM else None


class Enumerator:
    def __init__(self, name, line, doc=()):
        self.name = name  # also its text
        self.line = line
        self.doc = tuple(doc)
        self.value = None  # 0..n-1, set by build()


class Enum:
    def __init__(self, name, enumerators, line, doc=()):
        self.name = name
        self.enumerators = enumerators
        self.line = line
        self.doc = tuple(doc)


class Field:
    def __init__(self, name, type, optional, line, doc=()):
        self.name = name  # as stored; the text form's label
        self.type = type
        self.optional = optional
        self.line = line
        self.doc = tuple(doc)
        self.index = None  # position in the value, from 0
        self.owner = None  # the Value
        self.accessor = None  # CMSet for CM_set: get<accessor>, set<accessor>, ...


class Value:
    def __init__(self, name, fields, line, doc=()):
        self.name = name
        self.fields = fields
        self.line = line
        self.doc = tuple(doc)

    @property
    def optional_fields(self):
        return [f for f in self.fields if f.optional]


class ListType:
    """A list class (is_class: a class holding one std::vector) or a vector alias."""

    def __init__(self, name, is_class, element, line, doc=()):
        self.name = name
        self.is_class = is_class
        self.element = element
        self.line = line
        self.doc = tuple(doc)


class Param:
    def __init__(self, name, type, out, line):
        self.name = name
        self.type = type
        self.out = out
        self.line = line


class Method:
    def __init__(self, name, params, result, line, doc=()):
        self.name = name
        self.params = params
        self.result = result
        self.line = line
        self.doc = tuple(doc)
        self.interface = None
        self.position = None  # from 0 within the interface
        self.id = None  # release id of the interface + 1 + position

    @property
    def in_params(self):
        return [p for p in self.params if not p.out]

    @property
    def out_param(self):
        outs = [p for p in self.params if p.out]
        return outs[0] if outs else None

    @property
    def returns_void(self):
        return self.result.kind == VOID


class Interface:
    def __init__(self, name, side, methods, line, doc=()):
        self.name = name  # IProfile
        self.side = side  # SERVICE or CLIENT: who implements it
        self.methods = methods
        self.line = line
        self.doc = tuple(doc)
        self.number = None  # 1-based position in declaration order
        self.release_id = None

    @property
    def short_name(self):
        """The name without its leading I (Profile), as the runtime and the messages use it."""
        return self.name[1:] if self.name.startswith("I") else self.name


class Model:
    def __init__(self, source, enums, values, lists, interfaces):
        self.source = source  # the IDL file's base name
        self.enums = enums
        self.values = values
        self.lists = lists
        self.interfaces = interfaces
        self.types = {}  # name -> declaration, first declaration wins
        self.checksum = None
        self.unresolved = []  # TypeRefs naming no known type
        # Not of the IDL: the lines of the comment that opens interfaces.h, from the README
        # (contract.py); none unless tinctagen is given one.
        self.contract = []

    @property
    def list_classes(self):
        return [l for l in self.lists if l.is_class]

    @property
    def vectors(self):
        return [l for l in self.lists if not l.is_class]

    @property
    def methods(self):
        return [m for i in self.interfaces for m in i.methods]

    def vector_of(self, element_name):
        """The declared vector list type whose element is named element_name, or None."""
        for l in self.vectors:
            if l.element.name == element_name:
                return l
        return None

    def type_refs(self):
        """Every type use in the model, in declaration order."""
        for l in self.lists:
            yield l.element
        for v in self.values:
            for f in v.fields:
                if f.type.element is not None:
                    yield f.type.element
                yield f.type
        for i in self.interfaces:
            for m in i.methods:
                yield m.result
                for p in m.params:
                    yield p.type

    def totals(self):
        methods = self.methods
        ids = [i.release_id for i in self.interfaces] + [m.id for m in methods]
        return {
            "enums": len(self.enums),
            "enumerators": sum(len(e.enumerators) for e in self.enums),
            "values": len(self.values),
            "fields": sum(len(v.fields) for v in self.values),
            "optional fields": sum(len(v.optional_fields) for v in self.values),
            "list classes": len(self.list_classes),
            "vectors": len(self.vectors),
            "interfaces": len(self.interfaces),
            "methods": len(methods),
            "first id": min(ids) if ids else 0,
            "last id": max(ids) if ids else 0,
            "out params": sum(1 for m in methods if m.out_param is not None),
            "void methods": sum(1 for m in methods if m.result.kind == VOID),
        }


def _resolve(model, ref):
    if ref.element is not None:
        if ref.element.kind is None:
            if ref.element not in model.unresolved:
                _resolve(model, ref.element)
            if ref.element.kind is None:
                return  # the element's own error says it all
        target = model.vector_of(ref.element.name)
        if target is None:
            model.unresolved.append(ref)
            return
        ref.name = target.name
        ref.kind = VECTOR
        ref.decl = target
        return
    name = ref.written
    if name in PRIMITIVES:
        ref.kind = PRIMITIVES[name]
        return
    if name.startswith("vendaro::"):
        if name[len("vendaro::"):] in VENDARO_ENUMS:
            ref.kind = VENDARO_ENUM
        else:
            model.unresolved.append(ref)
        return
    decl = model.types.get(name)
    if decl is None:
        model.unresolved.append(ref)
        return
    ref.decl = decl
    if isinstance(decl, Enum):
        ref.kind = ENUM
    elif isinstance(decl, Value):
        ref.kind = VALUE
    elif isinstance(decl, ListType):
        ref.kind = LIST_CLASS if decl.is_class else VECTOR
    else:
        ref.kind = INTERFACE


def build(model):
    """Resolve every type and compute the derived facts. Unknown types are left with kind None
    and listed in model.unresolved for the checks to report."""
    for decl in model.enums + model.values + model.lists + model.interfaces:
        model.types.setdefault(decl.name, decl)
    for e in model.enums:
        for value, enumerator in enumerate(e.enumerators):
            enumerator.value = value
    for v in model.values:
        for index, f in enumerate(v.fields):
            f.index = index
            f.owner = v
            f.accessor = naming.accessor_suffix(f.name)
    # List elements first: vector<T> in a field resolves through them.
    for ref in model.type_refs():
        if ref.kind is None and ref not in model.unresolved:
            _resolve(model, ref)
    next_id = 1
    for number, i in enumerate(model.interfaces, 1):
        i.number = number
        i.release_id = next_id
        for position, m in enumerate(i.methods):
            m.interface = i
            m.position = position
            m.id = next_id + 1 + position
        next_id += 1 + len(i.methods)
    model.checksum = hashlib.md5(canonical_text(model).encode("utf-8")).hexdigest().upper()
    return model


def _type_text(ref):
    return ref.name if ref.kind is not None else "?" + ref.written


def canonical_text(model):
    """The model as text with everything that defines the protocol and the types, and nothing
    else: no comments, line numbers or parameter names (renaming a parameter changes nothing on
    the wire)."""
    out = []
    for e in model.enums:
        out.append("enum %s %s" % (e.name, " ".join(x.name for x in e.enumerators)))
    for v in model.values:
        out.append("value %s" % v.name)
        for f in v.fields:
            out.append("  %s%s %s" % ("optional " if f.optional else "", _type_text(f.type), f.name))
    for l in model.lists:
        out.append("list %s %s %s" % (l.name, "class" if l.is_class else "vector", _type_text(l.element)))
    for i in model.interfaces:
        out.append("interface %s %s %d" % (i.name, i.side, i.release_id))
        for m in i.methods:
            params = ", ".join(("out " if p.out else "") + _type_text(p.type) for p in m.params)
            out.append("  %d %s %s(%s)" % (m.id, _type_text(m.result), m.name, params))
    return "\n".join(out) + "\n"


def dump(model):
    """A readable listing of the resolved model, for --dump-model."""
    out = ["# model of %s, protocol checksum %s" % (model.source, model.checksum)]
    for key, count in model.totals().items():
        out.append("# %s: %d" % (key, count))
    for e in model.enums:
        out.append("enum %s" % e.name)
        for x in e.enumerators:
            out.append("  %d %s" % (x.value, x.name))
    for v in model.values:
        out.append("value %s" % v.name)
        for f in v.fields:
            out.append("  %d %s%s %s [%s] get%s" % (f.index, "optional " if f.optional else "",
                                                    _type_text(f.type), f.name, f.type.kind, f.accessor))
    for l in model.lists:
        out.append("list %s = %s %s [%s]" % (l.name, "class" if l.is_class else "vector",
                                            _type_text(l.element), l.element.kind))
    for i in model.interfaces:
        out.append("interface %s implemented_by %s release %d" % (i.name, i.side, i.release_id))
        for m in i.methods:
            params = ", ".join("%s%s %s [%s]" % ("out " if p.out else "", _type_text(p.type), p.name,
                                                 p.type.kind) for p in m.params)
            out.append("  %d %s %s(%s) [%s]" % (m.id, _type_text(m.result), m.name, params, m.result.kind))
    return "\n".join(out) + "\n"
