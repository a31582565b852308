"""codecs.h (internal): what the wire templates of src/detail need per type: the fields of each
value class in declaration order, and the side, names and broker operations of each interface."""

import kinds
import naming
from emit import common

PATH = "src/codecs.h"


def _plain_values(model):
    """The value classes with no interface reference in them, at any depth: their parts need no
    connection to be encoded."""
    plain = {}

    def is_plain(ref):
        if ref.kind == kinds.INTERFACE:
            return False
        if ref.kind == kinds.VENDARO_ENUM:
            return False  # the sibling library's marshallers write these
        if ref.kind == kinds.VALUE:
            return value_plain(ref.decl)
        if ref.kind in (kinds.LIST_CLASS, kinds.VECTOR):
            return is_plain(ref.decl.element)
        return True

    def value_plain(value):
        if value.name not in plain:
            plain[value.name] = False  # values do not contain themselves; this only ends a cycle
            plain[value.name] = all(is_plain(f.type) for f in value.fields)
        return plain[value.name]

    return {v.name: value_plain(v) for v in model.values}


def emit(model):
    w = common.start(model, PATH, system_includes=["memory", "utility"],
                     includes=[common.public_include("broker.h"), '#include "records.h"',
                               '#include "detail/refcodec.h"'])
    w.line("namespace %s::detail {" % naming.NAMESPACE)
    common.section(w, "value classes")
    plain = _plain_values(model)
    for v in model.values:
        with w.block("template <>\nstruct Fields<%s>" % v.name, "};"):
            w.line("static constexpr bool kPlain = %s;" % ("true" if plain[v.name] else "false"))
            w.line("template <class R, class F>")
            calls = " ".join("f(record.%s);" % f.name for f in v.fields)
            w.line("static void Each(R& record, F&& f) { %s }" % calls)
        w.line("template <>")
        w.line("struct Codec<%s> : ValueCodec<%s> {};" % (v.name, v.name))
        w.blank()
    common.section(w, "interfaces")
    for i in model.interfaces:
        n = i.short_name
        with w.block("template <>\nstruct InterfaceTraits<%s>" % i.name, "};"):
            w.line('static constexpr const char* kName = "%s";' % n)
            w.line("static constexpr bool kImplementedByService = %s;" % ("true" if i.side == "service" else "false"))
            w.line('static constexpr const char* kDecodeFunction = "%s";' % naming.qualified(n + "Marshaller::Decode"))
            w.line('static constexpr const char* kDecodeFailure = "Failed to decode %s";' % n)
            w.line("static std::shared_ptr<sendra::IProxy> MakeProxy(InterfaceBroker& broker, int objectId,")
            w.line("    std::shared_ptr<sendra::ConnectionHandler> handler, std::shared_ptr<InterfaceBrokers> brokers) {")
            w.line("  return broker.make%sProxy(objectId, std::move(handler), std::move(brokers));" % n)
            w.line("}")
            w.line("static std::shared_ptr<sendra::IStub> MakeStub(InterfaceBroker& broker, void* object, int objectId,")
            w.line("    std::shared_ptr<sendra::ConnectionHandler> handler, std::shared_ptr<InterfaceBrokers> brokers,")
            w.line("    std::shared_ptr<%s> implementation) {" % i.name)
            w.line("  return broker.make%sStub(object, objectId, std::move(handler), std::move(brokers), std::move(implementation));" % n)
            w.line("}")
            w.line("static std::shared_ptr<%s> Instance(InterfaceBroker& broker, std::shared_ptr<sendra::IStub> stub) {" % i.name)
            w.line("  return broker.get%sInstance(std::move(stub));" % n)
            w.line("}")
        w.blank()
    w.line("}  // namespace %s::detail" % naming.NAMESPACE)
    return common.finish(w, PATH)
